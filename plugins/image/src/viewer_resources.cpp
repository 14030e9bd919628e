// What the viewer takes from the plug-in's own resources: the toolbar's
// image strip, the tooltip strings, the toolbar painted in the runtime's
// colour, and the display's textured background tinted by that colour.
#include "viewer.h"

#include <commctrl.h>

#include <cstring>

namespace zimage {

namespace {

constexpr int kStripBitmap = 1000, kStripImages = 37;
constexpr int kTextureBitmap = 10, kTextureWidth = 200, kTextureHeight = 100;
constexpr DWORD kTextureBytes = 10000;  // 200 x 100 at four bits, rows of 100 bytes

// Shifts a palette entry by the channel's distance from 128, in int so that it can be clamped:
// entry 100 with channel 192 gives 164, entry 200 gives 264 and is cut to 255. Channel 128 changes
// nothing.
uint8_t Tint(uint8_t entry, uint32_t channel) {
  int v = int(entry) + int(channel & 0xFF) - 128;
  return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
}

}  // namespace

bool AddToolbarImages(HWND toolbar) {
  TBADDBITMAP add = {g_plugin.module, UINT_PTR(kStripBitmap)};
  return SendMessageA(toolbar, TB_ADDBITMAP, WPARAM(kStripImages), LPARAM(&add)) != -1;
}

// Answers null when the texture is missing or has another format. Otherwise the brush belongs to
// the caller, who must delete it.
HBRUSH CreateViewerBrushes(bool white, uint32_t hostColour) {
  if (white) return CreateSolidBrush(RGB(255, 255, 255));
  HRSRC found = FindResourceA(g_plugin.module, MAKEINTRESOURCEA(kTextureBitmap), (LPCSTR)RT_BITMAP);
  HGLOBAL loaded = found ? LoadResource(g_plugin.module, found) : nullptr;
  const uint8_t* data = loaded ? (const uint8_t*)LockResource(loaded) : nullptr;
  DWORD size = found ? SizeofResource(g_plugin.module, found) : 0;
  if (!data || size < sizeof(BITMAPINFOHEADER)) return nullptr;
  // Header and colours lie next to each other, as a BITMAPINFO with 16 colours does, so the struct
  // can be cast to one below.
  struct {
    BITMAPINFOHEADER header;
    RGBQUAD colours[16];
  } info;
  memcpy(&info.header, data, sizeof info.header);
  const BITMAPINFOHEADER& h = info.header;
  DWORD offset = h.biSize + sizeof info.colours;
  // The copies below use fixed sizes, so the format must match exactly. With a 40-byte header the
  // pixels begin at 40 + 64 = 104, and the resource needs at least 10104 bytes.
  if (h.biSize < sizeof h || h.biBitCount != 4 || h.biWidth != kTextureWidth || h.biHeight != kTextureHeight ||
      h.biCompression != BI_RGB || size < offset + kTextureBytes)
    return nullptr;
  // The resource's header may be longer than the part copied; the size must describe the copy,
  // whose colours follow at once.
  info.header.biSize = sizeof info.header;
  info.header.biClrUsed = 16;
  memcpy(info.colours, data + h.biSize, sizeof info.colours);
  COLORREF c = hostColour != 0xFFFFFFFFu ? COLORREF(hostColour) : GetSysColor(COLOR_BTNFACE);
  for (RGBQUAD& q : info.colours) {
    q.rgbRed = Tint(q.rgbRed, GetRValue(c));
    q.rgbGreen = Tint(q.rgbGreen, GetGValue(c));
    q.rgbBlue = Tint(q.rgbBlue, GetBValue(c));
  }
  void* bits = nullptr;
  HBITMAP section = CreateDIBSection(g_doc ? g_doc->scratch : nullptr, (const BITMAPINFO*)&info, DIB_RGB_COLORS,
                                     &bits, nullptr, 0);
  if (!section || !bits) {
    if (section) DeleteObject(section);
    return nullptr;
  }
  memcpy(bits, data + offset, kTextureBytes);
  GdiFlush();
  // The brush keeps its own copy of the pattern: the section goes again.
  HBRUSH brush = CreatePatternBrush(section);
  DeleteObject(section);
  return brush;
}

// The tooltip's id doubles as the string's resource id. Each text goes into the notification's own
// buffer, and hinst is cleared because lpszText then points to a text, not to a resource.
LRESULT ViewerNotify(const NMHDR* n) {
  if (!n) return 1;
  if (n->code == TTN_GETDISPINFOA) {
    auto* t = (NMTTDISPINFOA*)n;
    t->szText[0] = 0;
    LoadStringA(g_plugin.module, UINT(n->idFrom), t->szText, int(sizeof t->szText));
    t->lpszText = t->szText;
    t->hinst = nullptr;
    return 1;
  }
  if (n->code == TTN_GETDISPINFOW) {
    auto* t = (NMTTDISPINFOW*)n;
    // An id without a string then shows no tip instead of what the buffer held before.
    t->szText[0] = 0;
    // LoadStringW counts characters, not bytes, hence the division.
    LoadStringW(g_plugin.module, UINT(n->idFrom), t->szText, int(sizeof t->szText / sizeof t->szText[0]));
    t->lpszText = t->szText;
    t->hinst = nullptr;
    return 1;
  }
  if (n->code == UINT(NM_CUSTOMDRAW) && n->hwndFrom == g_viewer.toolbar && g_viewer.toolbarBrush) {
    auto* d = (NMTBCUSTOMDRAW*)n;
    if (d->nmcd.dwDrawStage == CDDS_PREPAINT) {
      RECT r = {};
      GetClientRect(g_viewer.toolbar, &r);
      FillRect(d->nmcd.hdc, &r, g_viewer.toolbarBrush);
      // Without this answer the toolbar would not send the item stage handled below.
      return CDRF_NOTIFYITEMDRAW;
    }
    if (d->nmcd.dwDrawStage == CDDS_ITEMPREPAINT) {
      d->clrBtnFace = COLORREF(g_viewer.hostColour);
      return CDRF_NOTIFYITEMDRAW;
    }
  }
  return 1;
}

}  // namespace zimage
