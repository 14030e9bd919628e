// Region B's scrolling: the bar messages, the bar decision after a layout
// and bringing a named element into view.
#include "body_scroll.h"

#include <algorithm>

#include "event_queue.h"
#include "palette.h"
#include "region_windows.h"
#include "render.h"

namespace vorka {

// The one scroll state for region B. The bar update, the requests after a layout and the bar
// messages all change it in place, so none of them keeps a copy of a position.
BodyScroll Body;

namespace {

// The program's absolute request, written by the evaluator when it
// publishes B and taken by the next layout here.
volatile LONG g_request_x = -1, g_request_y = -1;

// Limits a 64-bit size to 0..INT32_MAX, since the bar's fields are 32 bits. Empty content passed
// as content - 1 = -1 becomes 0.
int32_t Clamp32(int64_t v) { return static_cast<int32_t>(std::max<int64_t>(0, std::min<int64_t>(v, INT32_MAX))); }

int32_t LineStep() { return GetFontMetrics(DefaultFontIndex()).height + 1; }

// One bar: shown with range and page when needed, emptied and hidden when
// it is no longer needed but was shown.
void SetBar(HWND window, int bar, bool needed, bool wasShown, int64_t content, int64_t visible, int32_t pos) {
  SCROLLINFO si = {};
  si.cbSize = sizeof si;
  si.fMask = SIF_RANGE | SIF_PAGE | SIF_POS;
  if (needed) {
    // nMax is inclusive: content 500 in a view of 200 gives range 0..499 and page 200, so the bar
    // stops at 300, the same value as content - visible.
    si.nMax = Clamp32(content - 1);
    si.nPage = static_cast<UINT>(Clamp32(visible));
    si.nPos = pos;
    SetScrollInfo(window, bar, &si, TRUE);
  } else if (wasShown) {
    SetScrollInfo(window, bar, &si, TRUE);
    ShowScrollBar(window, bar, FALSE);
  }
}

}  // namespace

// With t 500, e 20, s and v 200, f 0, m 900 and p 0, 'I' answers 500, 'S' answers 320 (the target
// ends at the lower edge) and centring answers 410. The result always stays within 0..m.
int32_t ScrollIntoViewPosition(char mode, int64_t t, int64_t e, int64_t s, int64_t v, int64_t f, int64_t m,
                               int64_t p) {
  if (m < 0) m = 0;
  int64_t n;
  if (mode == 'I') {
    n = std::min(m, t);
  } else if (mode == 'S') {
    // A target in the frozen part, or already whole between the frozen part and the far edge,
    // keeps the current position.
    if (t < f || (f + p <= t && t <= p + v - e)) n = p;
    else if (t > p + v - e) n = t - v + e;
    else n = t - f;
    n = std::min(n, m);
  } else {
    if ((2 * m + s - e) / 2 < t) n = m;
    else if ((s - e) / 2 >= t) n = 0;
    else n = (2 * t - s + e) / 2;
  }
  // A frozen header must not cover the target.
  if (mode != 'S' && f > 0 && n != 0) n = std::min(n, t - f);
  return Clamp32(std::min(n, m));
}

// Each bar takes room from the other direction, so the height is tested again once the horizontal
// bar is in. With bars 17 thick, content 310 x 190 in 300 x 200 first needs only the horizontal
// bar; that leaves 183 rows, so the vertical one comes too.
bool UpdateRegionBScrollBars(HWND window, int64_t W, int64_t H, int w, int h) {
  int vw = BarMetrics.verticalWidth, hh = BarMetrics.horizontalHeight;
  bool vertical = H > h;
  if (vertical) w -= vw;
  bool horizontal = W > w;
  if (horizontal) {
    h -= hh;
    if (!vertical && H > h) {
      vertical = true;
      w -= vw;
    }
  }
  // Read before the fields are overwritten: SetBar hides only a bar that was shown.
  bool wasV = Body.vBar != 0, wasH = Body.hBar != 0;
  Body.vBar = vertical ? vw : 0;
  Body.hBar = horizontal ? hh : 0;
  Body.vMax = vertical ? Clamp32(H - h) : 0;
  Body.hMax = horizontal ? Clamp32(W - w) : 0;
  // Content that shrank would otherwise leave the view past its end.
  Body.vPos = std::min(Body.vPos, Body.vMax);
  Body.hPos = std::min(Body.hPos, Body.hMax);
  SetBar(window, SB_VERT, vertical, wasV, H, h, Body.vPos);
  SetBar(window, SB_HORZ, horizontal, wasH, W, w, Body.hPos);
  return horizontal != wasH;
}

// Uses the bar sizes and maxima that UpdateRegionBScrollBars stores, so that has to run first for
// the same layout. The absolute request comes last and therefore wins over a target.
void ApplyRegionBScrollRequests(const RegionCache& cache, int regionWidth, int regionHeight, bool newImage) {
  if (newImage) Body.targetMode = 0;
  if (cache.targetMode) {
    Body.targetMode = cache.targetMode;
    std::copy(cache.target, cache.target + 4, Body.target);
  }
  Body.frozenWidth = cache.frozenWidth;
  Body.frozenHeight = cache.frozenHeight;
  int visibleW = regionWidth - Body.vBar, visibleH = regionHeight - Body.hBar;
  if (Body.targetMode) {
    char mode = Body.targetMode;
    Body.hPos = ScrollIntoViewPosition(mode, Body.target[0], Body.target[2], regionWidth, visibleW, Body.frozenWidth,
                                       Body.hMax, Body.hPos);
    Body.vPos = ScrollIntoViewPosition(mode, Body.target[1], Body.target[3], regionHeight, visibleH,
                                       Body.frozenHeight, Body.vMax, Body.vPos);
    // A target serves one layout; kept, it would pull the view back after the user scrolled.
    Body.targetMode = 0;
  }
  // The exchange reads and clears in one step, so a request is neither applied twice nor lost when
  // a new one arrives meanwhile.
  int32_t x = static_cast<int32_t>(InterlockedExchange(&g_request_x, -1));
  int32_t y = static_cast<int32_t>(InterlockedExchange(&g_request_y, -1));
  if (x == -2) {
    Body.hPos = Body.vPos = 0;
  } else {
    if (x >= 0) Body.hPos = std::min(x, Body.hMax);
    if (y >= 0) Body.vPos = std::min(y, Body.vMax);
  }
}

void TakeBodyScrollRequest(int32_t first, int32_t second) {
  if (first != -1) InterlockedExchange(&g_request_x, first);
  if (second != -1) InterlockedExchange(&g_request_y, second);
}

void ScrollRegionB(HWND window, bool vertical, int code) {
  int32_t& pos = vertical ? Body.vPos : Body.hPos;
  int32_t max = vertical ? Body.vMax : Body.hMax;
  RECT wr;
  GetWindowRect(window, &wr);
  int64_t size = vertical ? wr.bottom - wr.top : wr.right - wr.left;
  int64_t frozen = vertical ? Body.frozenHeight : Body.frozenWidth;
  // The window rectangle includes the bar lying across this direction, so a page step takes it
  // off: 300 high with a 17 bar and 40 frozen moves by 243.
  int64_t bar = vertical ? Body.hBar : Body.vBar;
  int64_t p = pos;
  switch (code) {
    case SB_LINEUP: p = std::max<int64_t>(0, p - LineStep()); break;
    case SB_LINEDOWN: p = std::min<int64_t>(max, p + LineStep()); break;
    case SB_PAGEUP: p = p > size ? p - size + frozen + bar : 0; break;
    case SB_PAGEDOWN: p = p + size > max ? max : p + size - frozen - bar; break;
    case SB_THUMBPOSITION:
    case SB_THUMBTRACK: {
      // The message carries only 16 bits of the thumb; the bar has all 32.
      SCROLLINFO si = {};
      si.cbSize = sizeof si;
      si.fMask = SIF_TRACKPOS;
      if (GetScrollInfo(window, vertical ? SB_VERT : SB_HORZ, &si)) p = si.nTrackPos;
      ++Body.dragCount;
      break;
    }
    case SB_TOP: p = 0; break;
    case SB_BOTTOM: p = max; break;
    default: Body.dragCount = 0; break;
  }
  pos = static_cast<int32_t>(std::max<int64_t>(0, std::min<int64_t>(p, max)));
  *ActivityFlagAddress() = 0;
  SetScrollPos(window, vertical ? SB_VERT : SB_HORZ, pos, TRUE);
  RefreshRegionWindow(window, true);
}

// Pending requests go too, or they would move the next window's first layout.
void ForgetBodyScroll() {
  Body = BodyScroll();
  InterlockedExchange(&g_request_x, -1);
  InterlockedExchange(&g_request_y, -1);
}

}  // namespace vorka
