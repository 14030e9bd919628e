// The services of the main window's frame: title, icon, system-menu items,
// the tray icon and its popup menu, show states, the clipboard, template
// menus and sound. Shared by the window built-ins and the main window
// procedure.
#pragma once
#include <cstdint>
#include <string>

namespace vorka {

// Main thread, from InstallDisplay: the request kinds, the tray hooks of
// the runtime, and the window these services act on.
void InstallWindowServices(void* main_window, void* instance);
// Evaluator thread, from InstallDisplayBuiltins.
void InstallWindowServiceBuiltins();
// The main window procedure's share: system-menu and popup-menu commands,
// the tray icon's callback and the logoff question; true with the answer
// when the message was handled.
bool WindowServicesMessage(void* hwnd, uint32_t message, uintptr_t wparam, intptr_t lparam, intptr_t* answer);

// The tray icon: mode 1 adds it, another mode changes it; raises error 80
// when its message cannot be registered (evaluator thread only then).
void AddTrayIcon(int mode);
// Removes the icon when shown; show 1 also shows the main window.
void RemoveTrayIcon(int show);
bool TrayIconShown();
// The runtime's start-up, shut-down and restart hooks.
// Main thread: the value of a menu event (263, 264); false for other codes.
bool MenuEventText(int32_t code, std::string* out);
void AddTrayIconService();
void RemoveTrayIconService();

// Text and bitmaps to the clipboard (the bitmap is owned by the clipboard
// afterwards, or deleted when it could not take it).
bool SetClipboardText(const uint8_t* text, uint32_t length);
bool SetClipboardBitmap(void* bitmap);

// The screen-area copy: the main window, the region windows' pointer
// messages (true when taken), Ctrl+C and Ctrl+Shift+C (character 3) while a
// capture is on, and its end.
void InstallScreenCapture(void* main_window);
bool ScreenCaptureRegionMessage(void* window, uint32_t message, uintptr_t wparam, intptr_t lparam);
bool ScreenCaptureKey(uintptr_t character);
bool ScreenCaptureActive();
void EndScreenCapture();

// The full-screen state and the About and help items go with a display
// close or reset (main thread).
void ForgetWindowServiceState(bool reset);

}  // namespace vorka
