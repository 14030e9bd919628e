// The region windows in the main window: their arrangement for a client
// size, the layout-pending mask whose last paint sets the layout-done
// event, the refresh after a new image or a scroll, and the request that
// hides, restores and moves regions.
#include "region_windows.h"

#include <uxtheme.h>

#include <algorithm>

#include "eval/value.h"
#include "render/render.h"

namespace vorka {

extern volatile uint32_t DisplayRequestError;
extern HANDLE DisplayLayoutDone;

RegionWindowSet DisplayWindows;
// Bit 1 << id is set for a region window that still has to paint, so the ids 4 to 24 use every
// fourth bit.
volatile uint32_t LayoutPendingMask = 0;
volatile uint32_t LayoutDoneCount = 0;
// True only while PlaceControls sends its WM_SIZE; the arrangement then also shows the windows it
// moves.
bool PlacingControls = false;
ScrollBarMetrics BarMetrics = {};

namespace {

// The count goes up before the event is set, so a thread woken by the event already finds the new
// count.
void SignalLayoutDone() {
  ++LayoutDoneCount;
  if (DisplayLayoutDone) SetEvent(DisplayLayoutDone);
}

// Tests the window's own WS_VISIBLE style, not that of its parents as IsWindowVisible would.
bool HasClientArea(HWND window) {
  RECT r;
  return window && (GetWindowLongA(window, GWL_STYLE) & WS_VISIBLE) && GetClientRect(window, &r) &&
         r.right > r.left && r.bottom > r.top;
}

// The id of a region letter of PlaceControls, 0 for another byte.
int32_t PlacedRegion(uint8_t letter) {
  // Setting bit 0x20 folds upper case into lower: 'H' (0x48) becomes 'h' (0x68). B has no letter
  // here, so a request cannot hide it.
  switch (letter | 0x20) {
    case 'h': return kRegionH;
    case 'n': return kRegionN;
    case 'a': return kRegionA;
    case 'f': return kRegionF;
    case 'm': return kRegionM;
    default: return 0;
  }
}

}  // namespace

// Slots 1 to 6 hold the regions with ids 4 to 24. The main window is not searched, so it answers
// -1, as does null.
int32_t WindowRegion(HWND window) {
  for (int slot = 1; slot <= 6; ++slot)
    if (window && DisplayWindows.region[slot] == window) return slot * 4;
  return -1;
}

void SignalLayoutDoneIfSettled() {
  if (LayoutPendingMask == 0) SignalLayoutDone();
}

void RegionPainted(int32_t id) {
  if (id < 0 || id > 31) return;
  uint32_t bit = 1u << id;
  // A repaint outside a pending layout stops here; only the paint that clears the last bit
  // signals.
  if (!(LayoutPendingMask & bit)) return;
  LayoutPendingMask &= ~bit;
  if (LayoutPendingMask == 0) SignalLayoutDone();
}

void LoadScrollBarMetrics() {
  BarMetrics.halfCursorWidth = GetSystemMetrics(SM_CXCURSOR) / 2;
  BarMetrics.halfCursorHeight = GetSystemMetrics(SM_CYCURSOR) / 2;
  BarMetrics.verticalWidth = GetSystemMetrics(SM_CXVSCROLL);
  BarMetrics.horizontalHeight = GetSystemMetrics(SM_CYHSCROLL);
  BarMetrics.verticalArrowHeight = GetSystemMetrics(SM_CYVSCROLL);
  // The old theme handle is closed before a new one replaces it, so repeated calls do not leak it.
  if (BarMetrics.theme) CloseThemeData(static_cast<HTHEME>(BarMetrics.theme));
  BarMetrics.theme = DisplayWindows.main ? OpenThemeData(DisplayWindows.main, L"SCROLLBAR") : nullptr;
}

// The quantities of the arrangement follow the display options: g twice
// the splitter width, s the separator a border colour draws, t the thin
// lines, b the grip bar's border and y0 the top offset. Regions take their
// records' sizes (0 while hidden or not measured).
bool ArrangeRegionWindows(int W, int H, uintptr_t kind) {
  RegionWindowSet& d = DisplayWindows;
  if (kind != SIZE_RESTORED && kind != SIZE_MAXIMIZED) return false;
  if (WindowType < 0 || !d.main || !d.outerPane || W <= 0 || H <= 0) return false;
  UINT flags = SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOCOPYBITS;
  RegionRecord& rb = d.records[1];
  RegionRecord& rh = d.records[2];
  RegionRecord& rf = d.records[3];
  RegionRecord& rm = d.records[4];
  RegionRecord& rn = d.records[5];
  RegionRecord& ra = d.records[6];
  d.records[0].width = W;
  d.records[0].height = H;
  const int g = 2 * d.splitterWidth;
  const int sep = (d.borderColour >= 0 && !d.thinBorders) ? 2 : 0;
  const int t = d.thinBorders ? 1 : 0;
  const int b = (WindowType == 5 || d.gripBar) ? 3 : 0;
  const int y0 = (WindowType == 4 || WindowType == 5) ? (d.gripBar ? 8 : 0) : (d.thinBorders ? 0 : sep / 2);
  const bool aAbove = d.aPlacement == 2, aBelow = d.aPlacement == 3;
  const bool aBeside = d.aPlacement == 0 || d.aPlacement == 1;
  const bool nOut = d.nOutside;
  // What is left for B and its surroundings. With H = 600, sep = 2, y0 = 1, b = 0, g = 4, region H
  // 40 high and F 20 high, ch goes 599, 557, 535, and B gets 531.
  int cw = W - 2 * b;
  if (rm.width) cw = std::max(0, cw - rm.width - sep);
  int ch = H - y0 - 2 * b;
  if (rh.height) ch -= rh.height + sep;
  if (rn.height && nOut) ch -= rn.height + sep;
  if (ra.height && (aAbove || aBelow)) ch -= ra.height + sep;
  if (rf.height) ch -= rf.height + sep;
  rm.height = H - y0 - 2 * b;
  rh.width = rf.width = cw;
  // A thin line takes a pixel only where a region with a size borders B on that side.
  const int lineTop = t && (rh.height || (ra.height && aAbove)) ? 1 : 0;
  const int lineBottom = t && (rf.height || (ra.height && aBelow)) ? 1 : 0;
  const int lineM = t && rm.width ? 1 : 0;
  const int lineA = t && ra.width && aBeside ? 1 : 0;
  ch -= lineTop + lineBottom;
  const int linesX = lineM + lineA, linesY = lineTop + lineBottom;
  rb.width = std::max(0, cw - linesX - g);
  rb.height = std::max(0, ch - g);
  // With swapped mouse buttons M stands at the left edge and the other regions start to its right.
  const bool mLeft = GetSystemMetrics(SM_SWAPBUTTON) != 0;
  int x = 0, mx;
  if (mLeft) {
    mx = 0;
    x = rm.width ? rm.width + sep : 0;
  } else {
    mx = W - 2 * b - rm.width;
  }
  x += b;
  // F starts here even when A on the left moves x on, because F runs below both A and B.
  const int x4 = x;
  int y = y0 + b;
  uint32_t placed = 0;
  // An id of -1 marks a pane: it gets no placed bit, and since -1 / 4 is 0 it follows the hidden
  // flag of record 0. A null `after` leaves the z-order alone.
  auto move = [&](int32_t id, HWND w, HWND after, int px, int py, int pw, int ph) {
    if (!w) return;
    UINT f = after ? flags & ~SWP_NOZORDER : flags;
    if (PlacingControls && (id == kRegionB || !d.records[id / 4].hidden)) f |= SWP_SHOWWINDOW;
    SetWindowPos(w, after, px, py, pw, ph, f);
    if (id >= 0) placed |= 1u << id;
  };
  auto place = [&](int32_t id, int px, int py, int pw, int ph) {
    RegionRecord& rec = d.records[id / 4];
    rec.left = px;
    rec.top = py;
    move(id, d.region[id / 4], nullptr, px, py, pw, ph);
  };
  place(kRegionH, x, y, rh.width, rh.height);
  // A region of height 0 takes no separator either, so hiding it leaves no gap.
  if (rh.height) y += rh.height + sep;
  const int nOutside = nOut && rn.height ? rn.height + sep : 0;
  if (aAbove) {
    ra.width = rh.width;
    place(kRegionA, x, y, ra.width, ra.height);
    if (ra.height) y += ra.height + sep;
  } else if (aBelow) {
    ra.width = rh.width;
    // A is placed before B, so its top is worked out ahead from the heights that y passes further
    // down.
    place(kRegionA, x, y + rb.height + sep + g + linesY + nOutside, ra.width, ra.height);
  } else {
    // B gives up A's width only if it has that much, which keeps its width from going negative. A
    // then spans the height of B, its lines and an outside N.
    if (ra.width <= rb.width) rb.width -= ra.width;
    ra.height = rb.height + g + linesY + nOutside;
    if (d.aPlacement == 0) {
      place(kRegionA, x, y, ra.width, ra.height);
      x += ra.width;
    } else {
      place(kRegionA, x + rb.width + g + linesX, y, ra.width, ra.height);
    }
  }
  if (nOut) {
    rn.width = rb.width + d.splitterWidth + linesX;
    place(kRegionN, x + d.splitterWidth, y, rn.width, rn.height);
    if (rn.height) y += rn.height + sep;
  }
  // With no height left, B, its panes and an inside N stay where they are and get no pending bit.
  if (rb.height) {
    if (d.gripFlipped) y = b;
    const int leftLine = (d.aPlacement == 0 ? lineA : 0) + (mLeft ? lineM : 0);
    move(-1, d.outerPane, HWND_BOTTOM, x + leftLine, y + lineTop, rb.width + g, rb.height + g);
    move(-1, d.innerPane, nullptr, 0, 0, rb.width + g, rb.height + g);
    int nInside = 0;
    // An inside N takes its rows from the top of B: with N 30 high and B 531, B moves to 30 and
    // keeps 501. The minimum stops B's height at 0.
    if (!nOut && d.region[5]) {
      rn.width = rb.width;
      rn.left = rn.top = 0;
      move(kRegionN, d.region[5], nullptr, 0, 0, rn.width, rn.height);
      nInside = std::min(rn.height, rb.height);
      rb.height -= nInside;
    }
    move(kRegionB, d.region[1], HWND_BOTTOM, 0, nInside, rb.width, rb.height);
    rb.left = x;
    rb.top = y;
    // The top line lies above B as the bottom one below it: both are
    // passed, so F keeps the line between it and B.
    y += lineTop + rb.height + nInside + g + sep + lineBottom;
  }
  if (aBelow && ra.height) y += ra.height + sep;
  place(kRegionF, x4, y, rf.width, rf.height);
  place(kRegionM, mx, y0, rm.width, rm.height);
  // Runs after all moves, so the mask holds every window that will paint before any of them does.
  // Bits left from an earlier arrangement stay set.
  for (int slot = 1; slot <= 6; ++slot) {
    HWND w = d.region[slot];
    if (!w || !(placed & (1u << (slot * 4)))) continue;
    // A window without a client area never paints: no bit for it, so the
    // wait for the layout ends.
    if (HasClientArea(w)) LayoutPendingMask |= 1u << (slot * 4);
    InvalidateRegionOfWindow(w);
  }
  // Nothing will paint, so no RegionPainted call would end the wait.
  if (LayoutPendingMask == 0) SignalLayoutDone();
  return true;
}

namespace {

// The elements of a list value: up to `count` spans, answers how many.
int SplitList(const uint8_t* p, const uint8_t* end, const uint8_t** starts, const uint8_t** ends, int count) {
  if (p >= end || *p != kListOpen) return -1;
  ++p;
  int n = 0;
  const uint8_t* s = p;
  int depth = 0;
  for (; p < end; ++p) {
    if (*p == kListOpen) ++depth;
    else if (*p == kListClose && depth) --depth;
    else if (depth == 0 && (*p == kListSeparator || *p == kListClose)) {
      if (n < count) {
        starts[n] = s;
        ends[n] = p;
      }
      ++n;
      s = p + 1;
      if (*p == kListClose) break;
    }
  }
  return std::min(n, count);
}

// The arrangement places an inside N at 0, 0 of the inner pane and an outside N in main window
// coordinates, so the parent has to change before the WM_SIZE.
void ReparentN(bool inside) {
  RegionWindowSet& d = DisplayWindows;
  HWND n = d.region[5];
  if (!n) return;
  HWND parent = inside ? d.innerPane : d.main;
  if (parent && GetParent(n) != parent) SetParent(n, parent);
}

}  // namespace

// A lone nil byte only asks whether there is a display. Otherwise up to three elements are applied
// in order, so a letter in both the first and second ends up restored. Answers 0 with
// DisplayRequestError set when the request is refused.
int32_t PlaceControls(const uint8_t* start, const uint8_t* end) {
  RegionWindowSet& d = DisplayWindows;
  if (start < end && end - start == 1 && *start == kNilByte) return DisplayState == -1 ? 0 : 1;
  const uint8_t* s[3] = {};
  const uint8_t* e[3] = {};
  int n = SplitList(start, end, s, e, 3);
  if (n < 0) {
    DisplayRequestError = 3;
    return 0;
  }
  bool changed = false;
  bool shown = DisplayState != -1;
  // Checked before any record changes, so a refused request has no effect. The third element is
  // allowed without a display: its choices are kept for the next arrangement.
  for (int k = 0; k < 2 && k < n; ++k)
    if (s[k] < e[k] && !shown) {
      // Hiding and restoring need a laid-out display.
      DisplayRequestError = 51;
      return 0;
    }
  // 1: hide.
  if (n >= 1)
    for (const uint8_t* p = s[0]; p < e[0]; ++p) {
      int32_t id = PlacedRegion(*p);
      if (!id) continue;
      RegionRecord& rec = d.records[id / 4];
      if (rec.hidden) continue;
      rec.hidden = true;
      // Clears the size the arrangement tests: the width for M, the height for H, N and F, and
      // both for A, which can be a column or a row.
      if (id == kRegionA) rec.width = rec.height = 0;
      else if (id == kRegionM) rec.width = 0;
      else rec.height = 0;
      if (d.region[id / 4]) ShowWindow(d.region[id / 4], SW_HIDE);
      changed = true;
    }
  // 2: restore.
  if (n >= 2)
    for (const uint8_t* p = s[1]; p < e[1]; ++p) {
      int32_t id = PlacedRegion(*p);
      if (!id) continue;
      RegionRecord& rec = d.records[id / 4];
      if (!rec.hidden) continue;
      rec.hidden = false;
      // The arrangement overwrites widths and heights, so the natural size is the one to return
      // to. The window itself is shown later, when the arrangement moves it.
      rec.width = rec.naturalWidth;
      rec.height = rec.naturalHeight;
      MarkRegionDirty(id, 1);
      changed = true;
    }
  // 3: where N and A go.
  if (n >= 3)
    for (const uint8_t* p = s[2]; p < e[2]; ++p) {
      // Clearing bit 0x20 folds to upper case, so 'o' and 'O' mean the same.
      uint8_t c = static_cast<uint8_t>(*p & ~0x20);
      if (c == 'O' || c == 'I') {
        bool outside = c == 'O';
        if (d.nOutside != outside) {
          d.nOutside = outside;
          ReparentN(!outside);
          changed = changed || shown;
        }
        continue;
      }
      int placement = c == 'A' ? 2 : c == 'B' ? 3 : c == 'L' ? 0 : c == 'R' ? 1 : -1;
      if (placement < 0 || placement == d.aPlacement) continue;
      d.aPlacement = placement;
      if (!shown) continue;
      RegionRecord& ra = d.records[6];
      // A new place also brings back a hidden A. Its natural size is needed because a row had its
      // width stretched and a column its height.
      ra.hidden = false;
      ra.width = ra.naturalWidth;
      ra.height = ra.naturalHeight;
      changed = true;
    }
  if (changed && d.main) {
    RECT r;
    GetClientRect(d.main, &r);
    PlacingControls = true;
    // SendMessage returns only after WM_SIZE has been handled, so PlacingControls covers the whole
    // arrangement; a posted message would arrive after the flag was cleared.
    SendMessageA(d.main, WM_SIZE, IsZoomed(d.main) ? SIZE_MAXIMIZED : SIZE_RESTORED,
                 MAKELPARAM(r.right - r.left, r.bottom - r.top));
    PlacingControls = false;
  }
  return 1;
}

}  // namespace vorka
