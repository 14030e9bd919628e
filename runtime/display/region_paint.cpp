// The WM_PAINT of every region window: the region is rendered into a
// bitmap of its size in one shared memory DC and copied to the window in
// one BitBlt, so a repaint never shows a half-drawn image. Region B paints
// with its scroll offsets and frozen panes over the main display; the
// regions' highlight rectangles are blended over the result.
#include <windows.h>

#include <algorithm>
#include <string>

#include "item_scroll_bar.h"
#include "main_image.h"
#include "media_items.h"
#include "pointer_input.h"
#include "region_windows.h"
#include "render/body_scroll.h"
#include "render/frames.h"
#include "render/palette.h"
#include "render/render.h"
#include "render/text_objects.h"

namespace vorka {

volatile uint32_t OverlayMask = 0;
volatile uint8_t OverlayAlpha = 128;
volatile uint32_t MainDisplayFlags = 0;

namespace {

constexpr uint8_t kOverlayColour = 71;
constexpr uint8_t kBodyBackground = 0x3e;

// One memory DC for every region paint, with the bitmap it was made with
// kept aside so that it goes back after each paint.
struct SharedPaintDC {
  HDC dc = nullptr;
  HGDIOBJ original = nullptr;
} g_paint;

HDC PaintDC() {
  if (!g_paint.dc) {
    HDC screen = GetDC(nullptr);
    g_paint.dc = CreateCompatibleDC(screen);
    ReleaseDC(nullptr, screen);
  }
  return g_paint.dc;
}

// Selects a fresh screen-compatible bitmap of w x h into the paint DC.
HBITMAP SelectPaintBitmap(HDC window, int w, int h) {
  HDC dc = PaintDC();
  HBITMAP bm = dc ? CreateCompatibleBitmap(window, w, h) : nullptr;
  if (!bm) return nullptr;
  HGDIOBJ old = SelectObject(dc, bm);
  if (!g_paint.original) g_paint.original = old;
  return bm;
}

void ReleasePaintBitmap(HBITMAP bm) {
  if (g_paint.original) SelectObject(g_paint.dc, g_paint.original);
  DeleteObject(bm);
}

void FillIndex(HDC dc, int w, int h, uint8_t index) {
  RECT all = {0, 0, w, h};
  if (HBRUSH b = GetColorBrush(index)) FillRect(dc, &all, b);
}

// The state the paint entries take (and reset), and a new layout when the
// state asks for one or the box changed. Answers the layout error.
uint32_t TakeAndLayOut(PassSetup& s, RegionCache& c, int w, int h, bool* laidOut, bool* newImage) {
  uint32_t state = static_cast<uint32_t>(InterlockedExchange(reinterpret_cast<volatile LONG*>(&c.state), 0));
  *newImage = state == kNewImage;
  *laidOut = false;
  if (state == kNewImage) {
    std::string image;
    if (!LoadRegionImage(s.id, &image)) return 0;
    // A new image brings its own text objects.
    ReleaseDllTextObjects(s.id);
    *laidOut = true;
    return RelayoutRegion(s, c, &image, w, h);
  }
  if (state || !c.measured || c.boxWidth != static_cast<uint32_t>(w) || c.boxHeight != static_cast<uint32_t>(h)) {
    *laidOut = true;
    return RelayoutRegion(s, c, nullptr, w, h);
  }
  return 0;
}

// Regions H, F, M, N and A: an image larger than its window is laid out
// at full size and squeezed into it.
uint32_t PaintRegionWindow(int32_t id, int w, int h, HWND window, HDC dc) {
  RegionCache& c = RegionCacheFor(id);
  PassSetup s = {id, window, MeasureDC(), w, h, w, false};
  bool laidOut = false, newImage = false;
  uint32_t error = TakeAndLayOut(s, c, w, h, &laidOut, &newImage);
  s.dc = dc;
  bool stretch = c.passMode == 2 && c.layoutWidth && c.layoutHeight;
  if (stretch) {
    int lw = static_cast<int>(c.layoutWidth), lh = static_cast<int>(c.layoutHeight);
    HDC mem = CreateCompatibleDC(dc);
    HBITMAP bm = mem ? CreateCompatibleBitmap(dc, lw, lh) : nullptr;
    if (mem && bm) {
      HGDIOBJ old = SelectObject(mem, bm);
      s.dc = mem;
      PaintRegionItems(s, c, mem, 0, 0, nullptr);
      StretchBlt(dc, 0, 0, w, h, mem, 0, 0, lw, lh, SRCCOPY);
      SelectObject(mem, old);
    } else {
      // Too large to scale: painted unscaled and clipped instead.
      stretch = false;
    }
    if (bm) DeleteObject(bm);
    if (mem) DeleteDC(mem);
  }
  if (!stretch) PaintRegionItems(s, c, dc, 0, 0, nullptr);
  return error;
}

// Region 0 over w x h; with the tile flag its image is repeated over the
// whole area, starting from a centred copy.
void PaintMainDisplay(HDC dc, int w, int h) {
  RegionCache& c = RegionCacheFor(kRegionMain);
  PassSetup s = {kRegionMain, DisplayWindows.main, MeasureDC(), w, h, w, false};
  bool laidOut = false, newImage = false;
  uint32_t error = TakeAndLayOut(s, c, w, h, &laidOut, &newImage);
  if (error) RaiseRegionError(c, error);
  s.dc = dc;
  if (!(MainDisplayFlags & kMainImageTiled) || !c.width || !c.height) {
    PaintRegionItems(s, c, dc, 0, 0, nullptr);
    return;
  }
  int iw = static_cast<int>(std::min<uint32_t>(c.width, static_cast<uint32_t>(w)));
  int ih = static_cast<int>(std::min<uint32_t>(c.height, static_cast<uint32_t>(h)));
  // The layout centres the image in the window: the copy at (cx, cy) is
  // the one the others repeat.
  int cx = (w - iw) / 2, cy = (h - ih) / 2;
  PaintRegionItems(s, c, dc, 0, 0, nullptr);
  if (iw <= 0 || ih <= 0) return;
  // Left and right of the centred copy along its row, then that row up and
  // down the window.
  int x0 = cx - ((cx + iw - 1) / iw) * iw;
  for (int x = x0; x < w; x += iw)
    if (x != cx) BitBlt(dc, x, cy, iw, ih, dc, cx, cy, SRCCOPY);
  int y0 = cy - ((cy + ih - 1) / ih) * ih;
  for (int y = y0; y < h; y += ih)
    if (y != cy) BitBlt(dc, 0, y, w, ih, dc, 0, cy, SRCCOPY);
}

// Region B's items in their panes: with frozen rows or columns and an
// offset in that direction, the headers keep their place while the body
// scrolls under them.
void PaintBodyPanes(PassSetup& s, RegionCache& c, HDC dc, int w, int h) {
  int fw = std::min<int>(c.frozenWidth, w), fh = std::min<int>(c.frozenHeight, h);
  int hp = Body.hPos, vp = Body.vPos;
  if (!((fh > 0 && vp) || (fw > 0 && hp))) {
    RECT clip = {0, 0, w, h};
    PaintRegionItems(s, c, dc, hp, vp, &clip);
    return;
  }
  struct Pane {
    RECT r;
    int dx, dy;
  } panes[4] = {{{fw, fh, w, h}, hp, vp}, {{fw, 0, w, fh}, hp, 0}, {{0, fh, fw, h}, 0, vp}, {{0, 0, fw, fh}, 0, 0}};
  // A DB band's rows, where they show below the frozen rows, go with the
  // body across the frozen columns: the left band loses them.
  RECT band = {0, std::max<int>(fh, c.bandTop - vp), fw, std::min<int>(h, c.bandBottom - vp)};
  bool banded = fw > 0 && band.bottom > band.top;
  if (banded) panes[0].r.left = 0;
  for (int k = 0; k < 4; ++k) {
    const Pane& p = panes[k];
    if (p.r.right <= p.r.left || p.r.bottom <= p.r.top) continue;
    HRGN rgn = CreateRectRgnIndirect(&p.r);
    if (rgn && banded && (k == 0 || k == 2)) {
      // The body keeps its own columns plus the band; the left band keeps
      // its rows outside the band.
      HRGN strip = CreateRectRgnIndirect(&band);
      if (k == 0) {
        RECT own = {fw, fh, w, h};
        HRGN body = CreateRectRgnIndirect(&own);
        if (strip && body) CombineRgn(rgn, body, strip, RGN_OR);
        if (body) DeleteObject(body);
      } else if (strip) {
        CombineRgn(rgn, rgn, strip, RGN_DIFF);
      }
      if (strip) DeleteObject(strip);
    }
    SelectClipRgn(dc, rgn);
    PaintRegionItems(s, c, dc, p.dx, p.dy, &p.r);
    SelectClipRgn(dc, nullptr);
    if (rgn) DeleteObject(rgn);
  }
}

// Region B: laid out for its client area, the bars decided (a bar that
// comes or goes changes the client area, so B is placed once more), the
// layout's scroll target applied. *w and *h become the client area left.
uint32_t LayOutBody(HWND window, int* w, int* h) {
  RegionCache& c = RegionCacheFor(kRegionB);
  PassSetup s = {kRegionB, window, MeasureDC(), *w, *h, *w, false};
  bool laidOut = false, newImage = false;
  uint32_t error = TakeAndLayOut(s, c, *w, *h, &laidOut, &newImage);
  if (!laidOut || error) return error;
  RECT wr;
  GetWindowRect(window, &wr);
  int fullW = wr.right - wr.left, fullH = wr.bottom - wr.top;
  for (int round = 0; round < 2 && !error; ++round) {
    UpdateRegionBScrollBars(window, c.width, c.height, fullW, fullH);
    RECT cr;
    GetClientRect(window, &cr);
    *w = cr.right;
    *h = cr.bottom;
    if (c.boxWidth == static_cast<uint32_t>(*w) && c.boxHeight == static_cast<uint32_t>(*h)) break;
    s.width = s.windowWidth = *w;
    s.height = *h;
    error = RelayoutRegion(s, c, nullptr, *w, *h);
  }
  ApplyRegionBScrollRequests(c, fullW, fullH, newImage);
  if (Body.vBar) SetScrollPos(window, SB_VERT, Body.vPos, TRUE);
  if (Body.hBar) SetScrollPos(window, SB_HORZ, Body.hPos, TRUE);
  return error;
}

// Whether a box of region B's items runs across the line where its frozen
// rows or columns end: part of it would scroll and part stay. Region A
// keeps no frozen panes.
bool BodyBoxCrossesFrozenPane(int32_t regionId, const RECT& box) {
  if (regionId != kRegionB) return false;
  const RegionCache& c = RegionCacheFor(kRegionB);
  return (c.frozenHeight > 0 && box.top < c.frozenHeight && box.bottom > c.frozenHeight) ||
         (c.frozenWidth > 0 && box.left < c.frozenWidth && box.right > c.frozenWidth);
}

// Region B's items with the scroll offsets, over the main display.
void PaintBodyRegion(HWND window, HDC dc, int w, int h) {
  RegionCache& c = RegionCacheFor(kRegionB);
  CrossesFrozenPane = c.frozenWidth > 0 || c.frozenHeight > 0 ? BodyBoxCrossesFrozenPane : nullptr;
  if (!MainDisplayFlags) FillIndex(dc, w, h, kBodyBackground);
  else PaintMainDisplay(dc, w, h);
  PassSetup s = {kRegionB, window, dc, w, h, w, false};
  PaintBodyPanes(s, c, dc, w, h);
}

// The highlight rectangles of the region's mark records, blended over the
// paint DC: the records without a box index, and those of the hover-
// highlight item under the pointer.
void BlendHighlights(HDC dc, int32_t id, const RegionCache& c, int w, int h) {
  if (c.marks.size() < 5) return;
  HDC scratch = CreateCompatibleDC(dc);
  HBITMAP bm = scratch ? CreateCompatibleBitmap(dc, w, h) : nullptr;
  if (!bm) {
    if (scratch) DeleteDC(scratch);
    return;
  }
  HGDIOBJ old = SelectObject(scratch, bm);
  FillIndex(scratch, w, h, kOverlayColour);
  BLENDFUNCTION blend = {AC_SRC_OVER, 0, OverlayAlpha, 0};
  int fw = id == kRegionB ? c.frozenWidth : 0, fh = id == kRegionB ? c.frozenHeight : 0;
  uint32_t hovered = HoverHighlightRecord(id);
  for (size_t k = 0; k + 5 <= c.marks.size(); k += 5) {
    if (c.marks[k] != 0xFFFFFFFFu && c.marks[k] != hovered) continue;
    int64_t l = static_cast<int32_t>(c.marks[k + 1]), t = static_cast<int32_t>(c.marks[k + 2]);
    int64_t r = static_cast<int32_t>(c.marks[k + 3]), b = static_cast<int32_t>(c.marks[k + 4]);
    if (id == kRegionB) {
      // Moved by the offsets; a rectangle of the scrolled area is cut where
      // it would pass under a header.
      if (l >= fw) {
        l = std::max<int64_t>(l - Body.hPos, fw);
        r -= Body.hPos;
      }
      if (t >= fh) {
        t = std::max<int64_t>(t - Body.vPos, fh);
        b -= Body.vPos;
      }
    } else {
      if (c.width > static_cast<uint32_t>(w)) {
        l = l * w / c.width;
        r = r * w / c.width;
      }
      if (c.height > static_cast<uint32_t>(h)) {
        t = t * h / c.height;
        b = b * h / c.height;
      }
    }
    l = std::max<int64_t>(l, 0);
    t = std::max<int64_t>(t, 0);
    r = std::min<int64_t>(r, w);
    b = std::min<int64_t>(b, h);
    if (r <= l || b <= t) continue;
    int x = static_cast<int>(l), y = static_cast<int>(t), cw = static_cast<int>(r - l), ch = static_cast<int>(b - t);
    AlphaBlend(dc, x, y, cw, ch, scratch, x, y, cw, ch, blend);
  }
  SelectObject(scratch, old);
  DeleteObject(bm);
  DeleteDC(scratch);
}

bool g_in_pass = false;

}  // namespace

void PaintDisplay(HWND window, int32_t id) {
  PAINTSTRUCT ps;
  HDC wdc = BeginPaint(window, &ps);
  // B's two panes are covered by region B; nothing paints without a
  // display.
  if (!wdc || id < kRegionB || WindowType < 0) {
    EndPaint(window, &ps);
    return;
  }
  if (g_in_pass) {
    // A paint sent from inside another region's pass comes again after it.
    EndPaint(window, &ps);
    InvalidateRect(window, nullptr, FALSE);
    return;
  }
  g_in_pass = true;
  ItemScrollRegionPainted();
  RECT cr;
  GetClientRect(window, &cr);
  int w = cr.right, h = cr.bottom;
  uint32_t error = 0;
  RegionCache& c = RegionCacheFor(id);
  if (w > 0 && h > 0) {
    if (id == kRegionB) error = LayOutBody(window, &w, &h);
    HBITMAP bm = w > 0 && h > 0 ? SelectPaintBitmap(wdc, w, h) : nullptr;
    if (bm) {
      if (id == kRegionB) PaintBodyRegion(window, PaintDC(), w, h);
      else error = PaintRegionWindow(id, w, h, window, PaintDC());
      if (OverlayMask & (1u << (id / 4))) BlendHighlights(PaintDC(), id, c, w, h);
      ExcludePlayingVideo(window, wdc);
      BitBlt(wdc, 0, 0, w, h, PaintDC(), 0, 0, SRCCOPY);
      ReleasePaintBitmap(bm);
    }
  }
  g_in_pass = false;
  PlayWindowMedia(window);
  RegionPaintFinished(window);
  RegionPainted(id);
  EndPaint(window, &ps);
  // The error reaches the program after the window is valid again.
  RaiseRegionError(c, error);
}

}  // namespace vorka
