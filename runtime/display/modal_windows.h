// Modal windows of types 1..7 over the main display: the main thread's open
// and close with the state swap of the level beneath, and the built-ins.
#pragma once
#include <cstdint>
#include <string>

namespace vorka {

// Main thread, once the main window exists: request kind 7.
void InstallModalWindows(void* main_window);
// Evaluator thread: LW AW MW FW NW HW.
void InstallModalBuiltins();
// Opens (the request's value the options) or closes a modal window of the
// type; the evaluator's built-ins and the main thread itself call it.
int32_t RequestModalWindow(int32_t type, bool closing);
// Evaluator thread: closes the open modal windows from the top down (CW and
// KW over a modal window).
void CloseAllModalWindows();
// Evaluator thread: CW and KW end the exit mode a type-6 window left and a
// prepared wait window.
void ForgetModalStates();
// Set while a type-4 window with option 'I' or 'A' is current: only region
// B takes images.
extern volatile bool ModalBodyOnly;

// The deferred wait window (UW, Wu): timer 11 of the main window presents
// it; the main thread opens its type-7 window through the modal code.
constexpr uintptr_t kDeferredWindowTimer = 11;
void PresentDeferredWindow(void* main_window);
int32_t OpenDeferredModalWindow(const std::string& options);
// Evaluator thread, while the wait window is prepared: a region's image and
// the title go into its record (true) instead of the display.
bool QueueDeferredImage(int32_t id, const uint8_t* image, uint32_t length);
bool QueueDeferredTitle(const uint8_t* text, uint32_t length);
// Evaluator thread: CW and KW end a prepared wait window.
void ForgetDeferredWindow();
void InstallWaitWindowBuiltins();

// The dim alpha an options element asks for: 1..240 as given, 0 or above
// 240 the default 120; -1 (absent) no dimming.
int32_t ModalDimAlpha(int64_t given);
// The layered alpha after a fade step that leaves `counter` of five.
uint8_t FadeAlpha(int counter);

}  // namespace vorka
