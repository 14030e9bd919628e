// The main display's region windows as the main thread keeps them: the
// windows, where each region lies, the options the arrangement reads, and
// the routines that arrange, refresh, hide and restore them and scroll
// region B. Main thread only.
#pragma once
#include <windows.h>

#include <cstdint>

#include "display.h"

namespace vorka {

// Where a region lies in the main window, its current size and the size
// its image asks for; index 0 is the main window's client area.
struct RegionRecord {
  int left, top, width, height;
  int naturalWidth, naturalHeight;
  // Hidden by the program: size 0 until restored.
  bool hidden;
};

struct RegionWindowSet {
  HWND main = nullptr;
  // By id / 4: 1 B .. 6 A.
  HWND region[7] = {};
  // Region B's outer and inner pane.
  HWND outerPane = nullptr, innerPane = nullptr;
  RegionRecord records[7] = {};
  // Options the arrangement reads, at their reset values.
  int splitterWidth = 0;  // the stored margin: 0 until Iw sets one
  int32_t borderColour = -1;
  bool thinBorders = false;
  bool gripBar = false;
  bool gripFlipped = false;
  int aPlacement = 3;  // 0 left, 1 right, 2 above, 3 below
  bool nOutside = false;
};
extern RegionWindowSet DisplayWindows;

// Bit n for region id n: the windows an arrangement moved that have not
// painted since. The last paint sets the layout-done event.
extern volatile uint32_t LayoutPendingMask;
// How often the layout-done event was set (a diagnostic the tests read).
extern volatile uint32_t LayoutDoneCount;
// Set while a PlaceControls request runs: the arrangement then also shows
// the windows it places.
extern bool PlacingControls;

// Region of a window: 4..24, -1 for none (also for B's panes).
int32_t WindowRegion(HWND window);
// Sets the layout-done event when nothing is pending.
void SignalLayoutDoneIfSettled();
// Clears a region's pending bit after its paint.
void RegionPainted(int32_t id);

// A region's window to be painted again; keepMedia after scrolls. The
// caret of an edit control in it stays hidden until the window painted
// (RegionPaintFinished), a screen-area selection ends, a tooltip it owns
// goes, and unless keepMedia its media devices close.
void RefreshRegionWindow(HWND window, bool keepMedia);
void RegionPaintFinished(HWND window);
// Marks the window's region for a new layout and invalidates it whole.
void InvalidateRegionOfWindow(HWND window);
// Request 14: hide, restore and move regions; answers the answer length
// (0 empty, 1 nil, -1 the value unchanged). Raises through the request
// error.
int32_t PlaceControls(const uint8_t* start, const uint8_t* end);

// Scroll-bar metrics of the system, loaded at start-up and when window
// metrics change.
struct ScrollBarMetrics {
  int halfCursorWidth, halfCursorHeight;
  int verticalWidth, horizontalHeight, verticalArrowHeight;
  void* theme;  // HTHEME of "SCROLLBAR" on the main window
};
extern ScrollBarMetrics BarMetrics;
void LoadScrollBarMetrics();

}  // namespace vorka
