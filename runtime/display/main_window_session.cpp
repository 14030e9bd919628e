// The end of the user's session and display changes as the main window
// meets them: while Windows logs off or shuts down, the main thread keeps
// serving the evaluator's requests (its shut-down closes the display and
// unloads plug-ins through them) until the runtime's shut-down is under way.
#include <windows.h>

#include "display.h"
#include "event_queue.h"
#include "gui_request.h"
#include "host/errors.h"
#include "main_window_options.h"

namespace vorka {

namespace {

// Wakes the end-session loop's blocking message wait every 100 ms.
constexpr UINT_PTR kEndSessionTimer = 5;
constexpr UINT kEndSessionTimerMs = 100;

bool g_in_end_session = false;

// Serves GUI requests while the error state is 0: requests by the event,
// window messages dispatched in between, thread messages dropped.
void RunEndSessionLoop() {
  HANDLE request = static_cast<HANDLE>(GuiRequestEventHandle());
  while (ErrorState.flag == 0) {
    DWORD r = request ? MsgWaitForMultipleObjects(1, &request, FALSE, 10, QS_ALLINPUT) : WAIT_TIMEOUT;
    if (r == WAIT_OBJECT_0) {
      GuiRequestExecute();
      continue;
    }
    if (ErrorState.flag != 0) break;
    MSG m;
    if (GetMessageA(&m, nullptr, 0, 0) != 1) break;
    if (!m.hwnd) continue;
    TranslateMessage(&m);
    DispatchMessageA(&m);
  }
}

void OnEndSession(HWND hwnd) {
  if (g_in_end_session) return;
  g_in_end_session = true;
  InterlockedExchange(ExitRequestedAddress(), 1);
  if (void* wake = EventQueueWakeEvent()) SetEvent(static_cast<HANDLE>(wake));
  SetTimer(hwnd, kEndSessionTimer, kEndSessionTimerMs, nullptr);
  RunEndSessionLoop();
  KillTimer(hwnd, kEndSessionTimer);
  g_in_end_session = false;
}

}  // namespace

bool MainWindowSessionMessage(HWND hwnd, UINT msg, WPARAM wp, LRESULT* answer) {
  switch (msg) {
    case WM_ENDSESSION:
      if (!wp) return false;
      OnEndSession(hwnd);
      *answer = 0;
      return true;
    case WM_DISPLAYCHANGE:
      OnDisplayChange();
      return false;
    case WM_TIMER:
      // Only wakes the end-session loop.
      if (wp != kEndSessionTimer) return false;
      *answer = 0;
      return true;
    default:
      return false;
  }
}

}  // namespace vorka
