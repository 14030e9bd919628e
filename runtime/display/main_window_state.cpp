// The main window's cursor and input-language messages: the cursor shows
// the wait cursor once the busy delay ran out, and the window cannot be
// restored from the taskbar while no display is open.
#include <windows.h>

#include "display.h"
#include "event_queue.h"
#include "sets/set_registry.h"

namespace vorka {

uintptr_t RegionWindowHandle(int32_t id);

namespace {

// 1 while the busy cursor is due: from start-up until the evaluator first
// waits, and again when the busy delay runs out.
volatile LONG g_busy = 1;
volatile LONG g_input_charset = 0;

// Main thread, or any thread for a change of the flag: region B's window
// is asked to set the cursor again.
void BusyCursorChanged(int busy) {
  InterlockedExchange(&g_busy, busy ? 1 : 0);
  if (HWND body = reinterpret_cast<HWND>(RegionWindowHandle(kRegionB))) PostMessageA(body, WM_SETCURSOR,
                                                                                     reinterpret_cast<WPARAM>(body),
                                                                                     MAKELPARAM(HTCLIENT, 0));
}

}  // namespace

void UpdateCursor() { SetCursor(LoadCursorA(nullptr, g_busy ? IDC_WAIT : IDC_ARROW)); }

uint32_t InputLanguageCharset() { return static_cast<uint32_t>(g_input_charset); }

void InstallBusyCursor() { BusyCursorHook = BusyCursorChanged; }

bool MainWindowStateMessage(UINT msg, WPARAM wp, LRESULT* answer) {
  switch (msg) {
    case WM_QUERYOPEN:
      if (WindowWorkSet != kNoSet) return false;
      *answer = 0;
      return true;
    case WM_INPUTLANGCHANGE: {
      LONG charset = wp == ARABIC_CHARSET || wp == HEBREW_CHARSET ? static_cast<LONG>(wp) : 0;
      InterlockedExchange(&g_input_charset, charset);
      return false;
    }
    case WM_SETCURSOR:
      // The class has no cursor: the default sets only the frame's cursors.
      UpdateCursor();
      return false;
    default:
      return false;
  }
}

}  // namespace vorka
