// The program hears when the runtime's window becomes the active window
// (262) and when it stops being it (261). Activation that moves between the
// runtime's own windows (a modal window opened over the main window or
// closed again, a message box, a plug-in's window) leaves the runtime
// active and tells the program nothing.
#include <windows.h>

#include "display.h"
#include "event_queue.h"
#include "item_scroll_bar.h"
#include "window_services.h"

namespace vorka {

// A window the focus service of the plug-ins gave the focus: true (and the
// window forgotten) when `focus` is that window.
bool ForgetPluginFocusWindow(void* focus);

namespace {

constexpr uint32_t kEventDeactivated = 261;
constexpr uint32_t kEventActivated = 262;

// 1 while one of the runtime's windows is the active window.
bool g_active = false;

void Post(uint32_t code) {
  if (EventQueueMutexHandle()) PostEvent(code);
}

bool OwnWindow(HWND window) {
  DWORD process = 0;
  return window && GetWindowThreadProcessId(window, &process) && process == GetCurrentProcessId();
}

}  // namespace

void OnActivate() {
  if (g_active) return;
  // Requests may come while the user works the bar again.
  if (ItemScrollBarShown()) SetItemScrollActive(true);
  g_active = true;
  Post(kEventActivated);
}

// `hwnd` is the current main window; the focus is that of the moment it
// loses the activation.
void OnDeactivate(HWND hwnd) {
  EndScreenCapture();
  if (!g_active) return;
  HWND focus = GetFocus();
  // A plug-in's own window took the focus: the runtime stays active.
  if (focus && ForgetPluginFocusWindow(focus)) return;
  g_active = false;
  // A changed edit value reaches the program before the deactivation.
  if (EditModifiedHook && EditModifiedHook()) Post(kEventEditChanged);
  Post(kEventDeactivated);
  SendMessageA(hwnd, WM_CANCELMODE, 0, 0);
}

// WM_ACTIVATE of the current main window: `other` is the window that gains
// (or loses) the activation, null when the system does not name it.
void MainWindowActivationChanged(HWND hwnd, bool activated, HWND other) {
  if (activated) OnActivate();
  else if (!OwnWindow(other)) OnDeactivate(hwnd);
}

}  // namespace vorka
