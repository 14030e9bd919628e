// The shared item scroll bar: one vertical "SCROLLBAR" control that the
// pointer code lays over an item whose image carries a scroll record
// {total|visible|position} while the pointer rests on it. Its steps (and
// the wheel over such an item) reach the program as presses on the item
// whose path ends with the new position. Main thread only.
#pragma once
#include <windows.h>

#include <cstdint>

namespace vorka {

struct HitResult;

// The control, created hidden on first use with region B's window as its
// first parent; null while region B has no window. A failed creation sets
// the request error 80.
HWND CreateScrollBarControl();
// DestroyRegionWindows: the control goes (it would with its parent anyway).
void DestroyItemScrollBar();

// A pointer move hit `item` in the region window `window` (region `id`):
// the bar is laid over an item with a scroll record (when total - 1 >=
// visible) and hidden when the pointer left such an item.
void ItemScrollBarHover(HWND window, int32_t id, const HitResult& item);
void HideItemScrollBar();
bool ItemScrollBarShown();
// Region refresh: the bar shown over `window` goes with its item, unless
// the requests travel through the bar's own scroll loop now.
void HideItemScrollBarOfRefresh(HWND window);
bool IsItemScrollBar(HWND window);

// WM_VSCROLL of a region window from the control.
void OnItemScrollBar(HWND window, int code);
// The wheel over an item with a scroll record: true when it was taken
// (else the body scrolls).
bool ItemScrollBarWheel(WPARAM wp, LPARAM lp);

// The flag that sends GUI requests through the posted message while the
// system's scroll loop of the bar runs.
void SetItemScrollActive(bool on);
// The region paint: the flag goes unless the bar holds the pointer (its
// scroll loop still runs and still dispatches the requests).
void ItemScrollRegionPainted();

}  // namespace vorka
