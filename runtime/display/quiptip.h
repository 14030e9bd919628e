// The Quiptip: the tooltip window that shows an item's tooltip list (the
// tooltip member of its region) rendered as a display image, after the
// pointer has rested on the item for the tooltip delay. The GUI thread
// renders it from a private copy of the tooltip, never through the
// off-window region the evaluator's Pi and print bands publish. Main
// thread only.
#pragma once
#include <cstdint>
#include <string>

namespace vorka {

// From the display's open, once the tooltip window exists.
void SetQuiptipWindow(void* window);
// The tooltip window's procedure.
intptr_t QuiptipWindowMessage(void* hwnd, uint32_t message, uintptr_t wparam, intptr_t lparam);
// The region windows' procedure, before anything else sees the message:
// presses and scrolls hide the tooltip; the owner's WM_MOUSELEAVE hides it
// and forgets the hovered item (true: handled).
bool QuiptipRegionMessage(void* hwnd, uint32_t message, uintptr_t wparam, intptr_t lparam);
// The main window's keys, wheel, focus loss and non-client presses hide it.
void QuiptipMainWindowMessage(uint32_t message);

// The pointer moved onto another item of a region window; `path` is the
// hit path as a list ({letter|i|j...}, NUL-terminated). Looks the path up
// in the region's tooltip list, dropping trailing elements; a tooltip
// other than the one shown starts the delay, none hides a shown one.
void FindTooltipForPath(void* window, const char* path);

// The truncated text cell under the pointer: its full text, the cell's
// top-left in screen coordinates, and whether the text is wider than the
// main window (it is then wrapped). `Pend...` starts the tooltip delay for
// it (the full text shows alone, or with the item's tooltip list under the
// expansion's resting mode); `Show...` shows it at once (a press on the
// expansion spot).
void PendTruncatedText(void* window, const std::string& text, int32_t left, int32_t top, bool wide, bool rtl,
                       int alignment);
bool ShowTruncatedTextNow(void* window, const std::string& text, int32_t left, int32_t top, bool wide, bool rtl,
                          int alignment);

// Hides the tooltip and frees its picture; the content is remembered, so
// the same tooltip is not shown again until the pointer reaches another
// item.
void HideTooltip();
// A region window is refreshed: a tooltip it owns goes, and its pending
// item is forgotten.
void HideTooltipOfWindow(void* window);
// The display closes: nothing is shown or pending afterwards.
void ForgetQuiptip();
// Any thread, before the bitmap slots are deleted (shut-down, restart):
// the tooltip's slot is no longer its own, so it never frees a slot that
// is handed out again.
void ForgetTooltipPicture();

}  // namespace vorka
