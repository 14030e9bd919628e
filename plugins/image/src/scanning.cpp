// Scanning into the viewer through the platform's TWAIN source manager: the
// manager opened with the frame window, a source chosen by the user, opened
// and enabled with its own interface; while it is enabled every message of
// the frame passes the manager first, and the images it offers are inserted
// after the current page.
#include <cstring>

#include "image.h"
#include "scanning.h"
#include "viewer.h"
#include "vorka/twain_defs.h"

namespace zimage {

namespace {

struct TwainState {
  HMODULE manager = nullptr;
  DSMENTRYPROC entry = nullptr;
  TW_IDENTITY app = {};
  TW_IDENTITY source = {};
  HWND frame = nullptr;
  bool managerOpen = false, sourceOpen = false, enabled = false;
  bool showUi = true;
};
TwainState g_twain;

TW_UINT16 Call(pTW_IDENTITY dest, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) {
  return g_twain.entry ? g_twain.entry(&g_twain.app, dest, dg, dat, msg, data) : TW_UINT16(TWRC_FAILURE);
}

void TwainAppIdentity(TW_IDENTITY& id) {
  memset(&id, 0, sizeof id);
  id.Version.MajorNum = 1;
  id.Version.MinorNum = 1;
  id.Version.Language = 2;  // English
  id.Version.Country = 0;
  id.ProtocolMajor = 1;
  id.ProtocolMinor = 7;
  id.SupportedGroups = DG_SUPPORTED_CONTROL_IMAGE;
}

bool EndTwainTransfer() {
  TW_PENDINGXFERS p = {};
  return Call(&g_twain.source, DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &p) == TWRC_SUCCESS && p.Count != 0;
}

void ResetTwainTransfers() {
  TW_PENDINGXFERS p = {};
  Call(&g_twain.source, DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &p);
  Call(&g_twain.source, DG_CONTROL, DAT_PENDINGXFERS, MSG_RESET, &p);
}

uint32_t Dpi(const TW_FIX32& f) { return f.Whole > 0 ? uint32_t(f.Whole) : 96; }

// One image of the source as a page at index; false when a step failed (the
// transfers are then reset).
bool InsertScannedDib(uint32_t index) {
  TW_IMAGEINFO info = {};
  if (Call(&g_twain.source, DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info) != TWRC_SUCCESS) {
    ResetTwainTransfers();
    return false;
  }
  TW_UINT32 handle = 0;
  if (Call(&g_twain.source, DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &handle) != TWRC_XFERDONE) {
    ResetTwainTransfers();
    return false;
  }
  // The handle comes from the source: the DIB is checked against the
  // handle's own size before any pixel is read (InsertMemoryImage).
  HGLOBAL h = (HGLOBAL)(uintptr_t)handle;
  SIZE_T size = h ? GlobalSize(h) : 0;
  uint8_t* dib = size ? (uint8_t*)GlobalLock(h) : nullptr;
  bool ok = false;
  if (dib) {
    BITMAPINFOHEADER header;
    if (size >= sizeof header) {
      memcpy(&header, dib, sizeof header);
      // The page takes the resolution the source reports (the handle is
      // ours now): written into the header so that the page's zoom follows it.
      header.biXPelsPerMeter = LONG((Dpi(info.XResolution) * 10000 + 127) / 254);
      header.biYPelsPerMeter = LONG((Dpi(info.YResolution) * 10000 + 127) / 254);
      memcpy(dib, &header, sizeof header);
      if (header.biSize == 40 && size <= 0xFFFFFFFFu &&
          InsertMemoryImage(dib, uint32_t(size), index, "")) {
        SetPageResolution(index, int32_t(Dpi(info.YResolution)), int32_t(Dpi(info.XResolution)));
        ok = true;
      }
    }
    GlobalUnlock(h);
  }
  if (h) GlobalFree(h);
  if (!ok) ResetTwainTransfers();
  return ok;
}

// Every image the source has ready, in order after the current page.
void TransferAllImages(uint32_t index) {
  while (InsertScannedDib(index)) {
    ++index;
    if (!EndTwainTransfer()) break;
  }
}

}  // namespace

bool TwainSourceEnabled() { return g_twain.enabled; }

bool LoadTwainManager(HWND frame) {
  if (g_twain.managerOpen) return true;
  // The normal search path: the platform's manager, or one beside the program.
  g_twain.manager = LoadLibraryA("Twain_32.dll");
  if (!g_twain.manager) return false;
  // Only DSM_Entry is called; the manager's dialog entries are not needed
  // (newer managers do not export them).
  g_twain.entry = (DSMENTRYPROC)(void*)GetProcAddress(g_twain.manager, "DSM_Entry");
  TwainAppIdentity(g_twain.app);
  g_twain.frame = frame;
  if (!g_twain.entry || Call(nullptr, DG_CONTROL, DAT_PARENT, MSG_OPENDSM, &g_twain.frame) != TWRC_SUCCESS) {
    FreeLibrary(g_twain.manager);
    g_twain = TwainState();
    return false;
  }
  g_twain.managerOpen = true;
  return true;
}

bool SelectTwainSource() {
  if (!g_twain.managerOpen) return false;
  TW_IDENTITY chosen = {};
  if (Call(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_USERSELECT, &chosen) != TWRC_SUCCESS) return false;
  memset(&g_twain.source, 0, sizeof g_twain.source);
  memcpy(g_twain.source.ProductName, chosen.ProductName, sizeof chosen.ProductName);
  g_twain.source.ProductName[sizeof g_twain.source.ProductName - 1] = 0;
  return true;
}

bool OpenTwainSource() {
  if (!g_twain.managerOpen || g_twain.sourceOpen || !g_twain.source.ProductName[0]) return false;
  g_twain.source.Id = 0;
  if (Call(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &g_twain.source) != TWRC_SUCCESS) return false;
  g_twain.sourceOpen = true;
  return true;
}

bool EnableTwainSource(bool showUi) {
  if (!g_twain.sourceOpen || g_twain.enabled) return false;
  TW_USERINTERFACE ui = {};
  ui.ShowUI = showUi ? 1 : 0;
  ui.ModalUI = 1;
  ui.hParent = g_twain.frame;
  if (Call(&g_twain.source, DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui) != TWRC_SUCCESS) {
    CloseTwainSource();
    return false;
  }
  g_twain.showUi = showUi;
  g_twain.enabled = true;
  return true;
}

void DisableTwainSource() {
  if (!g_twain.enabled) return;
  TW_USERINTERFACE ui = {};
  ui.ShowUI = g_twain.showUi ? 1 : 0;
  ui.ModalUI = 1;
  ui.hParent = g_twain.frame;
  Call(&g_twain.source, DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui);
  g_twain.enabled = false;
}

void CloseTwainSource() {
  DisableTwainSource();
  if (!g_twain.sourceOpen) return;
  Call(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &g_twain.source);
  g_twain.sourceOpen = false;
}

void UnloadTwainManager() {
  if (!g_twain.manager) return;
  CloseTwainSource();
  if (g_twain.managerOpen) Call(nullptr, DG_CONTROL, DAT_PARENT, MSG_CLOSEDSM, &g_twain.frame);
  FreeLibrary(g_twain.manager);
  g_twain = TwainState();
}

bool ScanPage(HWND frame) {
  // A source already open is not chosen or opened again.
  if (g_twain.sourceOpen) return g_twain.enabled || EnableTwainSource(true);
  return LoadTwainManager(frame) && SelectTwainSource() && OpenTwainSource() && EnableTwainSource(true);
}

int AcquireFromScanner(HWND window, UINT message, WPARAM w, LPARAM l) {
  if (!g_twain.enabled) return 0;
  MSG m = {};
  m.hwnd = window;
  m.message = message;
  m.wParam = w;
  m.lParam = l;
  TW_EVENT event = {};
  event.pEvent = &m;
  event.TWMessage = MSG_NULL;
  if (Call(&g_twain.source, DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT, &event) == TWRC_NOTDSEVENT) return 0;
  switch (event.TWMessage) {
    case MSG_NULL: return 1;
    case MSG_XFERREADY:
      TransferAllImages(g_doc && g_doc->count ? g_doc->current + 1 : 0);
      RefreshView();
      return 1;
    case MSG_CLOSEDSREQ: CloseTwainSource(); return 1;
    default: return 0;
  }
}

}  // namespace zimage
