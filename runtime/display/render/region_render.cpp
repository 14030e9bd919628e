// The region caches and the entries that paint a region window, render the
// off-window region into a bitmap slot and measure it. Everything but the
// commit runs on the main thread, one pass at a time.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "palette.h"
#include "render.h"
#include "slots.h"

namespace vorka {

extern HANDLE DisplayMutex;
// A layout error met while painting: the paint ends first, and the
// evaluator raises it at its next window request.
volatile uint32_t DisplayPaintError = 0;

namespace {

RegionCache g_cache[8];
CRITICAL_SECTION& Section() {
  static CRITICAL_SECTION cs;
  static bool ready = [] {
    InitializeCriticalSection(&cs);
    return true;
  }();
  (void)ready;
  return cs;
}

// Lays out `image` for setup into a scratch cache and takes it over only
// when both passes complete, so an error keeps what was shown.
uint32_t Relayout(const PassSetup& s, RegionCache& c, std::string* image, int w, int h) {
  RegionCache scratch;
  scratch.working = image ? *image : c.working;
  try {
    MeasureRegionImage(s, scratch);
    LayoutRegionItems(s, scratch, w, h);
  } catch (const LayoutError& e) {
    // The previous layout stays and counts as the one for this size, so the
    // error is raised once, not at every repaint.
    c.boxWidth = static_cast<uint32_t>(w);
    c.boxHeight = static_cast<uint32_t>(h);
    c.measured = true;
    return e.number;
  }
  c.working.swap(scratch.working);
  c.sizes.swap(scratch.sizes);
  c.items.swap(scratch.items);
  c.hitMap.swap(scratch.hitMap);
  c.marks.swap(scratch.marks);
  c.width = scratch.width;
  c.height = scratch.height;
  c.boxWidth = scratch.boxWidth;
  c.boxHeight = scratch.boxHeight;
  c.layoutWidth = scratch.layoutWidth;
  c.layoutHeight = scratch.layoutHeight;
  c.passMode = scratch.passMode;
  c.deferred = scratch.deferred;
  c.measured = true;
  return 0;
}

// The committed image, or false when the display mutex stays taken for 5 s;
// the region is then marked again, so the image shows at the next paint.
bool LoadRegionImage(int32_t id, std::string* out) {
  DWORD w = DisplayMutex ? WaitForSingleObject(DisplayMutex, 5000) : WAIT_OBJECT_0;
  if (w != WAIT_OBJECT_0 && w != WAIT_ABANDONED) {
    MarkRegionDirty(id, kNewImage);
    return false;
  }
  EnterCriticalSection(&Section());
  *out = RegionCacheFor(id).committed;
  LeaveCriticalSection(&Section());
  if (DisplayMutex) ReleaseMutex(DisplayMutex);
  return true;
}

void Raise(uint32_t number) {
  if (number) InterlockedCompareExchange(reinterpret_cast<volatile LONG*>(&DisplayPaintError), static_cast<LONG>(number), 0);
}

// Each committed image's layout error reaches the program once, from
// whichever pass meets it first.
void RaiseForImage(RegionCache& c, uint32_t number) {
  if (!number || c.errorReported) return;
  c.errorReported = true;
  Raise(number);
}

// Region B's scroll state: positions and maxima in pixels, and the sizes of
// the bars now shown (0 when hidden).
struct BodyScroll {
  int hPos = 0, hMax = 0, vPos = 0, vMax = 0;
  int vBar = 0, hBar = 0;
} g_body;

// Fixes the bars for content W x H in a window of full size w x h (bars
// included): a vertical bar when H exceeds h, then a horizontal one when W
// exceeds what is left, then the vertical one after all when the horizontal
// bar took the room. Answers whether a bar appeared or went.
bool UpdateRegionBScrollBars(HWND window, int W, int H, int w, int h) {
  int vw = GetSystemMetrics(SM_CXVSCROLL), hh = GetSystemMetrics(SM_CYHSCROLL);
  bool vertical = H > h;
  int visibleW = w - (vertical ? vw : 0);
  bool horizontal = W > visibleW;
  int visibleH = h - (horizontal ? hh : 0);
  if (horizontal && !vertical && H > visibleH) {
    vertical = true;
    visibleW = w - vw;
  }
  bool changed = vertical != (g_body.vBar != 0) || horizontal != (g_body.hBar != 0);
  g_body.vBar = vertical ? vw : 0;
  g_body.hBar = horizontal ? hh : 0;
  g_body.vMax = vertical ? H - visibleH : 0;
  g_body.hMax = horizontal ? W - visibleW : 0;
  g_body.vPos = std::max(0, std::min(g_body.vPos, g_body.vMax));
  g_body.hPos = std::max(0, std::min(g_body.hPos, g_body.hMax));
  SCROLLINFO si = {};
  si.cbSize = sizeof si;
  si.fMask = SIF_RANGE | SIF_PAGE | SIF_POS;
  si.nMin = 0;
  si.nMax = vertical ? H - 1 : 0;
  si.nPage = vertical ? static_cast<UINT>(visibleH) : 0;
  si.nPos = g_body.vPos;
  SetScrollInfo(window, SB_VERT, &si, TRUE);
  si.nMax = horizontal ? W - 1 : 0;
  si.nPage = horizontal ? static_cast<UINT>(visibleW) : 0;
  si.nPos = g_body.hPos;
  SetScrollInfo(window, SB_HORZ, &si, TRUE);
  if (changed) {
    ShowScrollBar(window, SB_VERT, vertical);
    ShowScrollBar(window, SB_HORZ, horizontal);
  }
  return changed;
}

}  // namespace

// WM_VSCROLL / WM_HSCROLL of region B: the new position by the code, then
// a repaint.
void ScrollRegionB(HWND window, bool vertical, int code) {
  int& pos = vertical ? g_body.vPos : g_body.hPos;
  int max = vertical ? g_body.vMax : g_body.hMax;
  RECT r;
  GetClientRect(window, &r);
  int size = vertical ? r.bottom : r.right;
  int step = GetFontMetrics(DefaultFontIndex()).height + 1;
  switch (code) {
    case SB_LINEUP: pos = std::max(0, pos - step); break;
    case SB_LINEDOWN: pos = std::min(max, pos + step); break;
    case SB_PAGEUP: pos = pos > size ? pos - size : 0; break;
    case SB_PAGEDOWN: pos = pos + size > max ? max : pos + size; break;
    case SB_THUMBPOSITION:
    case SB_THUMBTRACK: {
      SCROLLINFO si = {};
      si.cbSize = sizeof si;
      si.fMask = SIF_TRACKPOS;
      GetScrollInfo(window, vertical ? SB_VERT : SB_HORZ, &si);
      pos = std::max(0, std::min(max, si.nTrackPos));
      break;
    }
    case SB_TOP: pos = 0; break;
    case SB_BOTTOM: pos = max; break;
    default: return;
  }
  SetScrollPos(window, vertical ? SB_VERT : SB_HORZ, pos, TRUE);
  InvalidateRect(window, nullptr, FALSE);
}

void ForgetBodyScroll() { g_body = BodyScroll(); }

RegionCache& RegionCacheFor(int32_t id) { return g_cache[(id / 4) & 7]; }

void MarkRegionDirty(int32_t id, uint32_t level) {
  volatile LONG* state = reinterpret_cast<volatile LONG*>(&RegionCacheFor(id).state);
  for (;;) {
    LONG now = *state;
    if (static_cast<uint32_t>(now) >= level) return;
    if (InterlockedCompareExchange(state, static_cast<LONG>(level), now) == now) return;
  }
}

void CommitRegionImage(int32_t id, const uint8_t* image, uint32_t length) {
  if (id < 0 || id > kRegionOffWindowId || id % 4) return;
  EnterCriticalSection(&Section());
  RegionCacheFor(id).committed.assign(reinterpret_cast<const char*>(image), length);
  RegionCacheFor(id).errorReported = false;
  ++RegionCacheFor(id).generation;
  LeaveCriticalSection(&Section());
  MarkRegionDirty(id, kNewImage);
}

void ForgetRegionImages() {
  EnterCriticalSection(&Section());
  for (RegionCache& c : g_cache) {
    std::string().swap(c.committed);
    c = RegionCache();
  }
  LeaveCriticalSection(&Section());
}

// A modal window's open and close: the caches of the display beneath and
// B's scroll state change places with the saved ones, under the lock the
// evaluator commits through.
void SwapRegionCaches(RegionCache* saved, int* scroll) {
  EnterCriticalSection(&Section());
  for (int k = 0; k < 8; ++k) std::swap(g_cache[k], saved[k]);
  int mine[6] = {g_body.hPos, g_body.hMax, g_body.vPos, g_body.vMax, g_body.vBar, g_body.hBar};
  g_body.hPos = scroll[0];
  g_body.hMax = scroll[1];
  g_body.vPos = scroll[2];
  g_body.vMax = scroll[3];
  g_body.vBar = scroll[4];
  g_body.hBar = scroll[5];
  for (int k = 0; k < 6; ++k) scroll[k] = mine[k];
  LeaveCriticalSection(&Section());
}

// The region as its window shows it now (B with its scroll positions) into
// dc at (0, 0), from the items already laid out; false when there are none.
bool PaintRegionSnapshot(HWND window, int32_t id, HDC dc) {
  RegionCache& c = RegionCacheFor(id);
  RECT cr;
  GetClientRect(window, &cr);
  if (!c.measured || c.items.empty() || cr.right <= 0 || cr.bottom <= 0) return false;
  PassSetup s = {id, window, dc, cr.right, cr.bottom, cr.right, false};
  if (id == 4) {
    RECT all = {0, 0, cr.right, cr.bottom};
    FillRect(dc, &all, GetColorBrush(0x3e));
  }
  int dx = id == 4 ? g_body.hPos : 0, dy = id == 4 ? g_body.vPos : 0;
  try {
    PaintRegionItems(s, c, dc, dx, dy, nullptr);
  } catch (...) {
    return false;
  }
  return true;
}

void PaintDisplay(HWND window, int32_t id) {
  PAINTSTRUCT ps;
  HDC wdc = BeginPaint(window, &ps);
  static bool inPass = false;
  if (!wdc || inPass) {
    EndPaint(window, &ps);
    return;
  }
  inPass = true;
  RECT cr;
  GetClientRect(window, &cr);
  int w = cr.right - cr.left, h = cr.bottom - cr.top;
  RegionCache& c = RegionCacheFor(id);
  uint32_t state = static_cast<uint32_t>(InterlockedExchange(reinterpret_cast<volatile LONG*>(&c.state), 0));
  PassSetup s = {id, window, MeasureDC(), w, h, w, false};
  uint32_t error = 0;
  if (state == kNewImage) {
    std::string image;
    if (LoadRegionImage(id, &image)) error = Relayout(s, c, &image, w, h);
  } else if (state || !c.measured || c.boxWidth != static_cast<uint32_t>(w) ||
             c.boxHeight != static_cast<uint32_t>(h)) {
    // The layout depends on the window's size.
    error = Relayout(s, c, nullptr, w, h);
  }
  int dx = 0, dy = 0;
  if (id == 4 && !error) {
    // The bars take room from the window: their sizes come back to the full
    // size before deciding again.
    int fullW = w + g_body.vBar, fullH = h + g_body.hBar;
    if (UpdateRegionBScrollBars(window, static_cast<int>(c.width), static_cast<int>(c.height), fullW, fullH)) {
      GetClientRect(window, &cr);
      w = cr.right - cr.left;
      h = cr.bottom - cr.top;
    }
    dx = g_body.hPos;
    dy = g_body.vPos;
  }
  if (w > 0 && h > 0) {
    int lw = w, lh = h;
    bool stretch = c.passMode == 2 && c.layoutWidth && c.layoutHeight;
    if (stretch) {
      lw = static_cast<int>(c.layoutWidth);
      lh = static_cast<int>(c.layoutHeight);
    }
    HDC mem = CreateCompatibleDC(wdc);
    HBITMAP bm = mem ? CreateCompatibleBitmap(wdc, lw, lh) : nullptr;
    if (!bm && stretch) {
      // Too large to scale: painted unscaled and clipped instead.
      stretch = false;
      lw = w;
      lh = h;
      bm = mem ? CreateCompatibleBitmap(wdc, lw, lh) : nullptr;
    }
    if (mem && bm) {
      HGDIOBJ old = SelectObject(mem, bm);
      if (id == 4) {
        RECT all = {0, 0, lw, lh};
        FillRect(mem, &all, GetColorBrush(0x3e));
      }
      RECT clip = {0, 0, lw, lh};
      s.dc = mem;
      PaintRegionItems(s, c, mem, dx, dy, c.passMode == 1 ? &clip : nullptr);
      if (stretch)
        StretchBlt(wdc, 0, 0, w, h, mem, 0, 0, lw, lh, SRCCOPY);
      else
        BitBlt(wdc, 0, 0, w, h, mem, 0, 0, SRCCOPY);
      SelectObject(mem, old);
    }
    if (bm) DeleteObject(bm);
    if (mem) DeleteDC(mem);
  }
  inPass = false;
  EndPaint(window, &ps);
  RaiseForImage(c, error);
}

int32_t RenderRegionToBitmap(const uint8_t* start, const uint8_t* end, uint32_t* error) {
  RegionCache c;
  c.working.assign(reinterpret_cast<const char*>(start), static_cast<size_t>(end - start));
  PassSetup s = {kRegionOffWindowId, nullptr, MeasureDC(), 0, 0, 0, true};
  try {
    MeasureRegionImage(s, c);
  } catch (const LayoutError& e) {
    *error = e.number;
    return -1;
  }
  int32_t slot = TakeRenderSlot(c.width, c.height);
  if (slot == -1) return -1;
  if (slot == -2) {
    *error = 72;
    return -1;
  }
  BitmapSlot& bs = SlotAt(static_cast<uint32_t>(slot));
  s.dc = bs.dc;
  try {
    LayoutRegionItems(s, c, static_cast<int>(c.width), static_cast<int>(c.height));
  } catch (const LayoutError& e) {
    UnlockSlots();
    FreeBitmapSlot(static_cast<uint32_t>(slot));
    *error = e.number;
    return -1;
  }
  PaintRegionItems(s, c, bs.dc, 0, 0, nullptr);
  GdiFlush();
  UnlockSlots();
  return slot;
}

int32_t RenderRegionSize(const uint8_t* start, const uint8_t* end, uint8_t* answer, uint32_t capacity,
                         uint32_t* error) {
  RegionCache c;
  c.working.assign(reinterpret_cast<const char*>(start), static_cast<size_t>(end - start));
  PassSetup s = {kRegionOffWindowId, nullptr, MeasureDC(), 0, 0, 0, false};
  try {
    MeasureRegionImage(s, c);
  } catch (const LayoutError& e) {
    *error = e.number;
    return 0;
  }
  char text[40];
  int n = snprintf(text, sizeof text, "\x01%u\x03%u\x02", c.width, c.height);
  if (n < 0 || static_cast<uint32_t>(n) > capacity) return 0;
  std::memcpy(answer, text, static_cast<size_t>(n));
  return n;
}

bool NaturalRegionSize(int32_t id, int windowWidth, uint32_t* width, uint32_t* height) {
  *width = *height = 0;
  std::string image;
  EnterCriticalSection(&Section());
  image = RegionCacheFor(id).committed;
  LeaveCriticalSection(&Section());
  if (image.empty()) return false;
  RegionCache c;
  c.working.swap(image);
  PassSetup s = {id, nullptr, MeasureDC(), windowWidth, 0, windowWidth, false};
  try {
    MeasureRegionImage(s, c);
  } catch (const LayoutError& e) {
    RaiseForImage(RegionCacheFor(id), e.number);
    return false;
  }
  *width = c.width;
  *height = c.height;
  return true;
}

}  // namespace vorka
