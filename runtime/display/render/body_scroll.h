// Region B's scroll state and the rules that move it: the scroll-bar
// messages, the bar decision after a layout, and bringing an element into
// view. Main thread only.
#pragma once
#include <windows.h>

#include <cstdint>

namespace vorka {

struct RegionCache;

struct BodyScroll {
  int32_t hPos = 0, hMax = 0, vPos = 0, vMax = 0;
  // Rows and columns that do not scroll (from the layout).
  int32_t frozenWidth = 0, frozenHeight = 0;
  // Sizes of the bars now shown, 0 when hidden.
  int32_t vBar = 0, hBar = 0;
  // The element to bring into view after the next layout: x, y, extent x,
  // extent y and the mode letter (0 none).
  int32_t target[4] = {};
  char targetMode = 0;
  // An absolute position asked by the program: -1 none, -2 the origin.
  int32_t requestX = -1, requestY = -1;
  // Thumb messages since the last end of a scroll.
  uint32_t dragCount = 0;
};
extern BodyScroll Body;

// The new position for one direction: target t with extent e, region size
// s, visible size v, frozen size f, maximum m, current position p. Mode 'I'
// puts the target at the start, 'S' moves as little as shows it, others
// centre it.
int32_t ScrollIntoViewPosition(char mode, int64_t t, int64_t e, int64_t s, int64_t v, int64_t f, int64_t m,
                               int64_t p);

// After a layout of B with content W x H in a window whose client area
// without bars is w x h: decides the bars, sets their ranges and shows or
// hides them. Answers whether the horizontal bar came or went.
bool UpdateRegionBScrollBars(HWND window, int64_t W, int64_t H, int w, int h);
// After a layout of B: the target the layout named (when `newImage`, the
// remembered one is dropped first), then the program's absolute request.
void ApplyRegionBScrollRequests(const RegionCache& cache, int regionWidth, int regionHeight, bool newImage);

// WM_VSCROLL / WM_HSCROLL of region B's window.
void ScrollRegionB(HWND window, bool vertical, int code);
// Region B's window went: positions back to the origin.
void ForgetBodyScroll();
// The program's pending absolute position (TB), taken over when it
// publishes B: each value only when set, -2 in the first the origin.
void TakeBodyScrollRequest(int32_t first, int32_t second);

}  // namespace vorka
