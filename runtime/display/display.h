// The runtime's display: the window classes beside the main window's, the
// main display and its region windows, and the GUI-request kinds that open,
// lay out, close and measure them on the main thread.
#pragma once
#include <cstdint>

namespace vorka {

// Region ids as the requests carry them; built-ins name them b h f m n a.
constexpr int32_t kRegionMain = 0, kRegionB = 4, kRegionH = 8, kRegionF = 12, kRegionM = 16, kRegionN = 20,
                  kRegionA = 24, kRegionOffWindow = 28;

// -1 no window, 0 the main display, 1..7 the open modal window.
extern volatile int32_t WindowType;
// -1 not shown, 1 shown, 0 only the notification-area icon.
extern volatile int32_t DisplayState;
extern volatile int32_t FirstLayoutPending;
// -1 once laid out and shown; 0 after a close or reset.
extern volatile int32_t WindowShownFlag;

// Main thread, at start-up: the display, tooltip and FO classes.
bool RegisterDisplayWindowClasses(void* instance);
// Main thread, once the main window exists: the request kinds the display
// serves, the event it sets when a layout is complete and the evaluator's
// interrupt that a click in a cancel area sets.
void InstallDisplay(void* main_window, void* layout_done_event, void* interrupt_event = nullptr);
// The main window procedure's share of the display: keys, Alt, close, size
// and the move-size loop; true with the window procedure's answer when the
// message was handled.
bool DisplayMainWindowMessage(void* hwnd, uint32_t message, uintptr_t wparam, intptr_t lparam, intptr_t* answer);

// Main thread: offered every key the main window gets, by its compared
// number (a function key 15-26, + 192 with Shift); true when it was the
// dump key and has been served (no key event then). Null: none.
extern bool (*FunctionKeyHook)(int32_t number);
// Main thread: the wait or the normal cursor, as the busy flag says.
void UpdateCursor();
// The charset of the input language: 178, 177 or 0.
uint32_t InputLanguageCharset();

// The key table's number of a virtual key; -1 for keys outside it.
int32_t KeyTableCode(uintptr_t vk);

// At shut-down and before an evaluator restart: the bitmap slots.
void FreeDisplayGdiResources();

// Places the region windows inside the main window's client area of
// width x height; `kind` the WM_SIZE type (only restored and maximised
// arrange); false when nothing was arranged.
bool ArrangeRegionWindows(int width, int height, uintptr_t kind);
// The show command the first show applies (SW's letters store it).
int StoredShowCommand();
void StoreShowCommand(int command);
// True inside the main window's move-size loop.
bool MainWindowInSizeMove();

// Printing: the request on the main thread, the built-ins on the evaluator.
void InstallPrinting();
void InstallPrintingBuiltins();
// BZ, the region dump.
void InstallRegionDumpBuiltin();

// Main thread, the current main window's paint while a notification
// window (type 5) is open; true with the answer when handled.
bool MainBackgroundMessage(void* hwnd, uint32_t message, intptr_t* answer);
// Qk, the focus region's letter.
void InstallFocusRegionBuiltin();

// Main thread: request kind 3, Ig's colours and fonts.
void InstallDisplayCodeQuery();

// Evaluator thread.
void InstallDisplayBuiltins();
void InstallDisplayCodeQueryBuiltin();
// The first layout of an opened display: lays it out, shows it and waits at
// most 1000 ms for it; nothing when no layout is pending.
void RequestLayoutAndWait();

}  // namespace vorka
