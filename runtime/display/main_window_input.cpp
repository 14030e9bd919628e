// The main window procedure's input and frame cases: keys with their event
// codes, the Alt key, the two-stage close and the resize events.
#include <windows.h>

#include <climits>

#include "item_scroll_bar.h"
#include "display.h"
#include "event_queue.h"
#include "host/files/files.h"
#include "pointer_input.h"

namespace vorka {

uintptr_t RegionWindowHandle(int32_t id);
void OnDeactivate(HWND hwnd);
void MainWindowActivationChanged(HWND hwnd, bool activated, HWND other);

// Set by the program to take Ctrl and function-key combinations as the
// extended codes.
volatile int32_t ExtendedKeyCodes = 0;
// The function key (code, + 192 with Shift) that writes dumps: -1 none.
volatile int32_t DumpKey = -1;
bool (*FunctionKeyHook)(int32_t number) = nullptr;

// The key table's number of a virtual key (arrows, page keys, Home, End,
// Insert, Delete, F1-F12); -1 for other keys.
int32_t KeyTableCode(uintptr_t vk) {
  switch (vk) {
    case VK_LEFT: return 0;
    case VK_RIGHT: return 1;
    case VK_PRIOR: return 2;
    case VK_NEXT: return 3;
    case VK_UP: return 4;
    case VK_DOWN: return 5;
    case VK_HOME: return 6;
    case VK_END: return 7;
    case VK_INSERT: return 12;
    case VK_DELETE: return 14;
    default: break;
  }
  if (vk >= VK_F1 && vk <= VK_F12) return static_cast<int32_t>(vk - VK_F1) + 15;
  return -1;
}

namespace {

// 1 restored by a mouse choice of the system menu, -1 while a Windows key is held.
int32_t g_restore_flag = 0;
bool g_alt_flag = false;
uint32_t g_key_repeat = 0;
// 1 inside a move-size loop, 0 after a frame change in it, -1 after a loop without one.
int32_t g_size_move = 0;

void Post(uint32_t code) {
  if (EventQueueMutexHandle()) PostEvent(code);
}

void WakeEvaluator() {
  if (void* wake = EventQueueWakeEvent()) SetEvent(static_cast<HANDLE>(wake));
}

LRESULT OnKeyDown(WPARAM vk) {
  if (vk > 0x7F) return 0;
  if (vk == VK_LWIN || vk == VK_RWIN) {
    g_restore_flag = -1;
    return 1;
  }
  int32_t code = KeyTableCode(vk);
  if (code < 0) return 1;
  bool ctrl = GetKeyState(VK_CONTROL) < 0, shift = GetKeyState(VK_SHIFT) < 0;
  bool extended = ExtendedKeyCodes != 0;
  int32_t compared;
  if (code < 15) {
    if (ctrl) code += extended ? 330 : 128;
    compared = code;
  } else if (shift) {
    // The dump key keeps its plain Shift form whatever the code style.
    compared = code + 192;
    code += extended ? 373 : 192;
  } else {
    if (extended && ctrl) code += 361;
    compared = code;
  }
  bool dumpKey = compared == DumpKey || (code >= 15 && FunctionKeyHook && FunctionKeyHook(compared));
  if (!dumpKey) Post(static_cast<uint32_t>(code));
  *ActivityFlagAddress() = 0;
  ++g_key_repeat;
  return 0;
}

void OnKeyUp(WPARAM vk) {
  if (vk == VK_SNAPSHOT) Post(265);
  else if (vk == VK_MENU && g_alt_flag) {
    g_alt_flag = false;
    Post(269);
  } else if (vk == VK_LWIN || vk == VK_RWIN) {
    g_restore_flag = 0;
  }
}

// Characters: Shift+Tab is 11; with the extended codes a line feed stays 10
// only while Enter is held (Ctrl+J is 359), and another control character
// with Ctrl held gets 349 added.
void OnChar(WPARAM ch) {
  *ActivityFlagAddress() = 0;
  uint32_t code = static_cast<uint32_t>(ch);
  bool shift = GetKeyState(VK_SHIFT) < 0, ctrl = GetKeyState(VK_CONTROL) < 0;
  if (code == 9 && shift) {
    code = 11;
  } else if (ExtendedKeyCodes) {
    if (code == 10) {
      if (GetKeyState(VK_RETURN) >= 0) code = 359;
    } else if (code < 27 && ctrl) {
      code += 349;
    }
  }
  Post(code);
}

// The window that had the focus when the main window was deactivated gets
// it back on activation.
HWND g_saved_focus = nullptr;

void OnActivate(HWND hwnd, WPARAM wp) {
  if (LOWORD(wp) != WA_INACTIVE) {
    if (g_saved_focus && IsWindow(g_saved_focus) && IsChild(hwnd, g_saved_focus)) SetFocus(g_saved_focus);
  } else {
    HWND focus = GetFocus();
    if (focus && (focus == hwnd || IsChild(hwnd, focus))) g_saved_focus = focus;
    SendMessageA(hwnd, WM_CANCELMODE, 0, 0);
  }
}

// The first close asks the program to stop; a second one while that request
// is pending ends the main loop. The window itself is never destroyed here.
void OnClose() {
  volatile long* requested = ExitRequestedAddress();
  if (!*requested) InterlockedExchange(requested, 1);
  else InterlockedExchange(MainLoopStopAddress(), 1);
  WakeEvaluator();
}

// The wheel scrolls region B's body: the line code once per wheel line the
// system is set to (3 when the setting cannot be read), one page step for
// the page setting, then the end of the scroll. Towards the user is down.
void ScrollBodyByWheel(WPARAM wp) {
  HWND body = reinterpret_cast<HWND>(RegionWindowHandle(kRegionB));
  if (!body) return;
  LONG style = GetWindowLongA(body, GWL_STYLE);
  UINT message;
  if (style & WS_VSCROLL) message = WM_VSCROLL;
  else if (style & WS_HSCROLL) message = WM_HSCROLL;
  else return;
  UINT lines = 3;
  if (!SystemParametersInfoA(SPI_GETWHEELSCROLLLINES, 0, &lines, 0)) lines = 3;
  bool down = static_cast<short>(HIWORD(wp)) < 0;
  WPARAM code;
  if (lines == WHEEL_PAGESCROLL) {
    code = down ? SB_PAGEDOWN : SB_PAGEUP;
    lines = 1;
  } else {
    code = down ? SB_LINEDOWN : SB_LINEUP;
  }
  for (UINT k = 0; k < lines; ++k) PostMessageA(body, message, code, 0);
  PostMessageA(body, message, SB_ENDSCROLL, 0);
}

// The wheel over an item with a scroll record moves that item's position;
// anywhere else it scrolls the body.
void OnMouseWheel(WPARAM wp, LPARAM lp) {
  if (!ItemScrollBarWheel(wp, lp)) ScrollBodyByWheel(wp);
}

// Files dropped from the shell: the drop kept before is finished, the new
// one kept for the file-name built-ins, and the program told.
void PostDropEvent(WPARAM drop) {
  KeepDroppedFiles(reinterpret_cast<void*>(drop));
  Post(260);
}

}  // namespace

bool MainWindowInSizeMove() { return g_size_move == 1; }

bool MainWindowInputMessage(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp, LRESULT* answer) {
  *answer = 0;
  switch (msg) {
    case WM_KEYDOWN:
      *answer = OnKeyDown(wp);
      return true;
    case WM_KEYUP:
      OnKeyUp(wp);
      g_key_repeat = 0;
      return true;
    case WM_SYSKEYDOWN:
      if (wp == VK_MENU && !g_alt_flag) {
        g_alt_flag = true;
        Post(268);
        return true;
      }
      return false;
    case WM_SYSKEYUP: {
      bool alt_held = (lp & (1 << 29)) != 0;
      if (wp == VK_MENU && !alt_held && g_alt_flag) {
        g_alt_flag = false;
        Post(269);
        return true;
      }
      if (wp == VK_LEFT && alt_held) {
        g_alt_flag = false;
        Post(27);
        return true;
      }
      return false;
    }
    case WM_SYSCHAR:
      if (!g_alt_flag) return false;
      Post(static_cast<uint32_t>(wp));
      return true;
    case WM_MOUSEWHEEL:
      OnMouseWheel(wp, lp);
      return true;
    case WM_DROPFILES:
      PostDropEvent(wp);
      return true;
    case WM_CLOSE:
      OnClose();
      return true;
    case WM_CANCELMODE:
      // Ends a held button's capture and auto-repeat.
      OnRegionCancelMode();
      return true;
    case WM_CHAR:
      OnChar(wp);
      return true;
    case WM_ACTIVATE:
      OnActivate(hwnd, wp);
      MainWindowActivationChanged(hwnd, LOWORD(wp) != WA_INACTIVE, reinterpret_cast<HWND>(lp));
      *answer = 0;
      return true;
    case WM_SYSCOMMAND:
      if ((wp & 0xFFF0) == SC_CLOSE) {
        // As the first close, whatever is pending.
        InterlockedExchange(ExitRequestedAddress(), 1);
        WakeEvaluator();
        return true;
      }
      if ((wp & 0xFFF0) == SC_RESTORE && lp) g_restore_flag = 1;
      if ((wp & 0xFFF0) == SC_MINIMIZE) OnDeactivate(hwnd);
      return false;
    case WM_SIZE:
      HideItemScrollBar();
      ArrangeRegionWindows(LOWORD(lp), HIWORD(lp), wp);
      if (wp == SIZE_MINIMIZED) {
        g_restore_flag = 0;
      } else if (wp == SIZE_MAXIMIZED || (wp == SIZE_RESTORED && g_restore_flag)) {
        if (g_restore_flag == 1) g_restore_flag = 0;
        Post(266);
      }
      return true;
    case WM_ENTERSIZEMOVE:
      g_size_move = 1;
      return true;
    case WM_EXITSIZEMOVE:
      // The system may apply the new size only after the loop: then the
      // next frame change reports it.
      if (g_size_move == 1) {
        g_size_move = -1;
      } else {
        Post(266);
        g_size_move = 0;
      }
      return true;
    case WM_NCCALCSIZE:
      if (g_size_move == -1) Post(266);
      g_size_move = 0;
      *answer = DefWindowProcA(hwnd, msg, wp, lp);
      return true;
    default:
      return false;
  }
}

}  // namespace vorka
