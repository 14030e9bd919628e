// What an error raised on the main (GUI) thread must settle before the error
// machinery acts: the recovery leaves the window procedure by a jump, so a
// thread that sent the message being handled would wait for its reply
// forever, and a menu whose loop was running would stay on the screen. An
// evaluator waiting for a request is not woken here: it would run on beside
// the recovery, which ends or replaces it (and forgets the request).
#include <windows.h>

#include <vector>

#include "gui_request.h"

namespace vorka {

namespace {

constexpr char kMenuWindowClass[] = "#32768";

BOOL CALLBACK CollectMenuWindow(HWND w, LPARAM list) {
  char name[16] = {};
  if (GetClassNameA(w, name, sizeof name) && lstrcmpA(name, kMenuWindowClass) == 0)
    reinterpret_cast<std::vector<HWND>*>(list)->push_back(w);
  return TRUE;
}

}  // namespace

void SettleGuiThreadForError() {
  // The sender gets its answer (0) now; the reply is owed only once.
  DWORD sent = InSendMessageEx(nullptr);
  if ((sent & (ISMEX_SEND | ISMEX_CALLBACK)) && !(sent & ISMEX_REPLIED)) ReplyMessage(0);
  // EndMenu only asks the menu loop to end, and the jump never returns to
  // it: the loop's popups go with it, as the loop itself would remove them
  // (their destruction also ends the thread's menu mode).
  EndMenu();
  std::vector<HWND> menus;
  EnumThreadWindows(GetCurrentThreadId(), CollectMenuWindow, reinterpret_cast<LPARAM>(&menus));
  for (HWND w : menus) DestroyWindow(w);
  if (!menus.empty()) ReleaseCapture();
}

}  // namespace vorka
