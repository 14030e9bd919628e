// Drag and drop on the main thread: the drag a program starts during a
// press (request kind 1, letter 'I'), the float window that carries its
// image, the drop-target table built from the regions' hit maps, the drop
// on this runtime's own targets and the clipboard protocol towards another
// runtime's main window; the receiver's side of that protocol; Wi on the
// evaluator thread.
#include "drag_drop.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dispatch/dispatch.h"
#include "display.h"
#include "eval/datastack.h"
#include "eval/evaluator.h"
#include "eval/listvalue.h"
#include "event_queue.h"
#include "gui_request.h"
#include "pointer_input.h"
#include "region_windows.h"
#include "render/palette.h"
#include "render/render.h"
#include "render/slots.h"
#include "sets/set_registry.h"
#include "window_services.h"

namespace vorka {

extern HANDLE DisplayMutex;
extern volatile uint32_t DisplayRequestError;
int32_t DisplayRequest(GuiRequestKind kind, uint32_t argument);
const std::string& PointerQueryAnswer();

namespace {

constexpr char kFloatClass[] = "VorkaJX FloatWindow";
constexpr char kDragMessageName[] = "VORKA.DRAGDROPMSG";
constexpr char kAcceptEventPrefix[] = "TALVORIN.VORKA.DDOK.";
constexpr uint32_t kDropEvent = 273;
constexpr uint32_t kFirstTargetMember = 43;
constexpr WPARAM kStepTicket = 1, kStepPayload = static_cast<WPARAM>(-2), kStepDrop = static_cast<WPARAM>(-1);
constexpr WPARAM kStepMove = WM_MOUSEMOVE, kStepLeftUp = WM_LBUTTONUP, kStepRightUp = WM_RBUTTONUP;
// A receiver that does not answer within this time is no target.
constexpr UINT kStepTimeoutMs = 2000;
constexpr Byte kNoTargets = 0xFF;
constexpr Byte kPayloadNul = 0x04;

UINT g_message = 0;
HANDLE g_ended = nullptr;     // set when a float window goes

// ---- The drag (sender) ----
std::string g_payload;  // NUL bytes as 0x04
std::string g_data;     // {{p1}|...}, the one byte 0xFF, or empty for none
std::string g_saved;    // the user's clipboard text
bool g_has_saved = false;
uint32_t g_ticket = 0;
std::vector<DropTargetRecord> g_table;
size_t g_body_start = 0;
volatile HWND g_float = nullptr;
int32_t g_slot = -1;
bool g_own_slot = false;
POINT g_hot = {};
BYTE g_alpha = 255;
LPCSTR g_cursor = IDC_ARROW;
volatile LONG g_accepted = 0;
volatile LONG g_waits = 0;  // the drag has targets or data: Wi waits for its end
int32_t g_answer = 0;       // the target under the pointer
std::string g_dropped;      // 'O' of event 273
bool g_escape_taken = false;

// ---- The receiver ----
uint32_t g_last_ticket = 0;
int g_received = 0;  // 0 no data, 1 data without targets, 2 targets
int32_t g_release_answer = 0;
bool g_has_release = false;

HWND MainWindow() { return DisplayWindows.main; }

// The clipboard's text bounded by its block; false when it cannot be read.
bool ReadClipboardText(std::string* out) {
  out->clear();
  if (!OpenClipboard(MainWindow())) return false;
  bool ok = true;
  if (HANDLE h = GetClipboardData(CF_TEXT)) {
    SIZE_T size = GlobalSize(h);
    if (const char* p = static_cast<const char*>(GlobalLock(h))) {
      try {
        out->assign(p, strnlen(p, size));
      } catch (...) {
        ok = false;
      }
      GlobalUnlock(h);
    } else {
      ok = false;
    }
  }
  CloseClipboard();
  return ok;
}

void EmptyRuntimeClipboard() {
  if (!OpenClipboard(MainWindow())) return;
  EmptyClipboard();
  CloseClipboard();
}

bool HasHitMap(const std::vector<uint32_t>& w) {
  return w.size() >= 11 && w[5] != 0xFFFFFFFFu && w[10] == 1;
}

// ---- The drop-target table ----

DropTargetPlacement PlacementOf(HWND window, int32_t id, const RegionCache& c) {
  DropTargetPlacement p;
  POINT o = {0, 0};
  MapWindowPoints(window, MainWindow(), &o, 1);
  RECT cr;
  GetClientRect(window, &cr);
  p.originX = o.x;
  p.originY = o.y;
  p.width = cr.right;
  p.height = cr.bottom;
  if (id == kRegionB) {
    p.scrollX = GetScrollPos(window, SB_HORZ);
    p.scrollY = GetScrollPos(window, SB_VERT);
    p.frozenWidth = c.frozenWidth;
    p.frozenHeight = c.frozenHeight;
  } else if (c.hitMap.size() >= 4 && c.hitMap[0] && c.hitMap[1] &&
             (c.hitMap[0] != c.hitMap[2] || c.hitMap[1] != c.hitMap[3])) {
    p.windowWidth = static_cast<int32_t>(c.hitMap[0]);
    p.windowHeight = static_cast<int32_t>(c.hitMap[1]);
    p.imageWidth = static_cast<int32_t>(c.hitMap[2]);
    p.imageHeight = static_cast<int32_t>(c.hitMap[3]);
  }
  return p;
}

// The region's records, the display mutex held. A member that is not a
// complete list gives none.
void CollectRegion(int32_t id, const std::string& data) {
  HWND window = DisplayWindows.region[id / 4];
  if (!window || WindowWorkSet == kNoSet) return;
  uint32_t member = kFirstTargetMember + static_cast<uint32_t>(id / 4);
  SetMember* m = GetSetMember(WindowWorkSet, member);
  if (!m || m->kind == 'r' || m->kind == 'a' || m->kind == 'X' || !m->data ||
      !WellFormedList(m->data, m->data + m->length))
    return;
  OutputMemberCursor cursor = {nullptr, nullptr, nullptr};
  if (!FindOutputMember(&cursor, WindowWorkSet, member)) return;
  const RegionCache& c = RegionCacheFor(id);
  HitMapIndex index;
  index.Build(c.hitMap.data(), c.hitMap.size());
  const Byte* d = reinterpret_cast<const Byte*>(data.data());
  CollectRegionDropTargets(&cursor, member, d, d + data.size(), index, PlacementOf(window, id, c), &g_table);
}

bool LockDisplay() {
  DWORD w = DisplayMutex ? WaitForSingleObject(DisplayMutex, 5000) : WAIT_OBJECT_0;
  return w == WAIT_OBJECT_0 || w == WAIT_ABANDONED;
}
void UnlockDisplay() {
  if (DisplayMutex) ReleaseMutex(DisplayMutex);
}

// H, F, M, N and A first, then B, whose start is kept for its rebuild.
void BuildDropTargets(const std::string& data) {
  g_table.clear();
  g_body_start = 0;
  if (data.empty() || static_cast<Byte>(data[0]) != kListOpen || !LockDisplay()) return;
  try {
    for (int32_t id : {kRegionH, kRegionF, kRegionM, kRegionN, kRegionA}) CollectRegion(id, data);
    g_body_start = g_table.size();
    CollectRegion(kRegionB, data);
  } catch (...) {
    g_table.clear();
  }
  UnlockDisplay();
}

// The first target containing the client point (bounds inclusive); 0 none.
uint32_t TargetAt(POINT p) {
  for (const DropTargetRecord& r : g_table) {
    if (!r.top && !r.bottom && !r.left && !r.right) continue;
    if (static_cast<LONG>(r.left) <= p.x && p.x <= static_cast<LONG>(r.right) &&
        static_cast<LONG>(r.top) <= p.y && p.y <= static_cast<LONG>(r.bottom))
      return r.code;
  }
  return 0;
}

// ---- The float window ----

void PaintFloatWindow(HWND w) {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(w, &ps);
  RECT cr;
  GetClientRect(w, &cr);
  FillRect(dc, &cr, GetColorBrush(68));
  LockSlots();
  if (g_slot >= 0) {
    BitmapSlot& s = SlotAt(static_cast<uint32_t>(g_slot));
    if (s.dc)
      TransparentBlt(dc, 0, 0, static_cast<int>(s.width), static_cast<int>(s.height), s.dc, 0, 0,
                     static_cast<int>(s.width), static_cast<int>(s.height), TableColor(67));
  }
  UnlockSlots();
  EndPaint(w, &ps);
}

LRESULT CALLBACK FloatWindowProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  try {
    switch (msg) {
      case WM_PAINT:
        PaintFloatWindow(w);
        return 0;
      case WM_NCHITTEST:
        return HTTRANSPARENT;
      case WM_DESTROY:
        if (g_own_slot && g_slot >= 0) FreeBitmapSlot(static_cast<uint32_t>(g_slot));
        g_slot = -1;
        g_own_slot = false;
        g_float = nullptr;
        if (g_ended) SetEvent(g_ended);
        return 0;
      default:
        return DefWindowProcA(w, msg, wp, lp);
    }
  } catch (...) {
    return 0;
  }
}

bool RegisterFloatClass() {
  static bool done = false;
  if (done) return true;
  WNDCLASSA wc = {};
  wc.style = CS_SAVEBITS;
  wc.lpfnWndProc = FloatWindowProc;
  wc.hInstance = GetModuleHandleA(nullptr);
  wc.hbrBackground = GetSysColorBrush(COLOR_BTNFACE);
  wc.lpszClassName = kFloatClass;
  done = RegisterClassA(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
  return done;
}

// Creates the float window at the pointer, or moves it there; false (and
// error 80 for the request) when it cannot be made.
bool ShowFloatWindow() {
  if (g_slot < 0) return false;
  POINT p;
  GetCursorPos(&p);
  if (g_float) {
    SetWindowPos(g_float, HWND_TOPMOST, p.x - g_hot.x, p.y - g_hot.y, 0, 0,
                 SWP_NOSIZE | SWP_NOACTIVATE | SWP_NOOWNERZORDER);
    return true;
  }
  uint32_t width = 0, height = 0;
  LockSlots();
  BitmapSlot& s = SlotAt(static_cast<uint32_t>(g_slot));
  width = s.width;
  height = s.height;
  UnlockSlots();
  // The main window holds the pointer from here to the release, over
  // other runtimes' windows too.
  if (!g_data.empty()) {
    SetCapture(MainWindow());
    StopPressRepeat();
  }
  HWND w = RegisterFloatClass()
               ? CreateWindowExA(WS_EX_NOPARENTNOTIFY | WS_EX_TOPMOST | WS_EX_TRANSPARENT | WS_EX_LAYERED |
                                     WS_EX_NOINHERITLAYOUT | WS_EX_NOACTIVATE,
                                 kFloatClass, "", WS_POPUP, p.x - g_hot.x, p.y - g_hot.y, static_cast<int>(width),
                                 static_cast<int>(height), MainWindow(), nullptr, GetModuleHandleA(nullptr), nullptr)
               : nullptr;
  if (!w) {
    DisplayRequestError = 80;
    return false;
  }
  g_float = w;
  SetLayeredWindowAttributes(w, TableColor(68), g_alpha, LWA_COLORKEY | LWA_ALPHA);
  ShowWindow(w, SW_SHOWNOACTIVATE);
  EnableWindow(w, FALSE);
  return true;
}

// ---- Drop tooltips: a target whose entry starts with a list shows it
// half a cursor away from the pointer, rendered from a private copy ----

bool TargetEntry(uint32_t code, std::string* first, std::string* path);

HWND g_tip = nullptr;
int32_t g_tip_slot = -1;
uint32_t g_tip_code = 0;
POINT g_tip_point = {};

LRESULT CALLBACK DropTooltipProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  try {
    switch (msg) {
      case WM_PAINT: {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(w, &ps);
        LockSlots();
        if (g_tip_slot >= 0) {
          BitmapSlot& s = SlotAt(static_cast<uint32_t>(g_tip_slot));
          if (s.dc) BitBlt(dc, 0, 0, static_cast<int>(s.width), static_cast<int>(s.height), s.dc, 0, 0, SRCCOPY);
        }
        UnlockSlots();
        EndPaint(w, &ps);
        return 0;
      }
      case WM_NCHITTEST:
        return HTTRANSPARENT;
      default:
        return DefWindowProcA(w, msg, wp, lp);
    }
  } catch (...) {
    return 0;
  }
}

void HideDropTooltip() {
  if (g_tip) DestroyWindow(g_tip);
  g_tip = nullptr;
  if (g_tip_slot >= 0) FreeBitmapSlot(static_cast<uint32_t>(g_tip_slot));
  g_tip_slot = -1;
  g_tip_code = 0;
}

// Shows the entry of `code` (a member and offset of this runtime) at the
// pointer, or only moves the one shown; false when the code names no
// entry here (nothing is shown then).
bool ShowDropTooltip(uint32_t code, POINT screen) {
  POINT at = {screen.x + GetSystemMetrics(SM_CXCURSOR) / 2, screen.y + GetSystemMetrics(SM_CYCURSOR) / 2};
  if (g_tip && code == g_tip_code) {
    if (at.x != g_tip_point.x || at.y != g_tip_point.y)
      SetWindowPos(g_tip, HWND_TOPMOST, at.x, at.y, 0, 0, SWP_NOSIZE | SWP_NOACTIVATE);
    g_tip_point = at;
    return true;
  }
  HideDropTooltip();
  std::string content, path;
  if (!TargetEntry(code & ~kDropTooltipBit, &content, &path)) return false;
  uint32_t error = 0;
  const Byte* b = reinterpret_cast<const Byte*>(content.data());
  int32_t slot = RenderRegionToBitmap(b, b + content.size(), &error);
  if (slot < 0) return false;
  g_tip_slot = slot;
  LockSlots();
  int w = static_cast<int>(SlotAt(static_cast<uint32_t>(slot)).width);
  int h = static_cast<int>(SlotAt(static_cast<uint32_t>(slot)).height);
  UnlockSlots();
  g_tip = CreateWindowExA(WS_EX_TOPMOST | WS_EX_NOACTIVATE | WS_EX_TOOLWINDOW, "VorkaJX Quiptip", "",
                          WS_POPUP | WS_DISABLED, at.x, at.y, w, h, MainWindow(), nullptr, GetModuleHandleA(nullptr),
                          nullptr);
  if (!g_tip) {
    HideDropTooltip();
    return false;
  }
  SetWindowLongPtrA(g_tip, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(DropTooltipProc));
  ShowWindow(g_tip, SW_SHOWNOACTIVATE);
  g_tip_code = code;
  g_tip_point = at;
  return true;
}

// ---- Protocol towards another runtime ----

bool SendStep(HWND target, WPARAM step, LPARAM value, DWORD_PTR* answer) {
  *answer = 0;
  // The sender keeps answering messages sent to it meanwhile: the
  // receiver's clipboard reads need its clipboard owner to answer.
  return SendMessageTimeoutA(target, g_message, step, value, SMTO_ABORTIFHUNG | SMTO_NORMAL, kStepTimeoutMs,
                             answer) != 0;
}

bool AcceptsDrops(HWND target) {
  DWORD pid = 0;
  GetWindowThreadProcessId(target, &pid);
  char name[48];
  snprintf(name, sizeof name, "%s%lu", kAcceptEventPrefix, static_cast<unsigned long>(pid));
  HANDLE e = OpenEventA(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, name);
  if (!e) return false;
  CloseHandle(e);
  return true;
}

void DropOnRuntimeWindow(HWND target, WPARAM step, POINT screen) {
  if (!AcceptsDrops(target)) return;
  DWORD_PTR r;
  if (!SendStep(target, kStepTicket, static_cast<LPARAM>(g_ticket), &r) || r == 0) return;
  if (!SendStep(target, step, MAKELONG(screen.x, screen.y), &r)) return;
  int32_t a = static_cast<int32_t>(r);
  // 1: nothing there (the "no" cursor stays).
  if (a == 1) {
    HideDropTooltip();
    return;
  }
  g_answer = a;
  if (a != -1 && !(static_cast<uint32_t>(a) & kDropTooltipBit)) HideDropTooltip();
  else if (a != -1 && !ShowDropTooltip(static_cast<uint32_t>(a), screen)) g_answer = 0;
  g_cursor = IDC_ARROW;
  if (step == kStepMove) return;
  const Byte* p = reinterpret_cast<const Byte*>(g_payload.data());
  if (!SetClipboardText(p, static_cast<uint32_t>(g_payload.size()))) return;
  if (!SendStep(target, kStepPayload, static_cast<LPARAM>(g_payload.size()), &r)) return;
  SendStep(target, kStepDrop, static_cast<LPARAM>(a), &r);
}

// ---- The drag on this runtime's side ----

void ResetDrag() {
  g_payload.clear();
  g_data.clear();
  g_table.clear();
  g_body_start = 0;
  g_ticket = 0;
  g_answer = 0;
  g_accepted = 0;
  g_waits = 0;
  g_cursor = IDC_ARROW;
}

// The end of every drag: the table and the data go and the user's text
// comes back to the clipboard (a clipboard left holding the drag data is
// emptied when the user had no text).
void EndDragState() {
  HideDropTooltip();
  bool hadData = !g_data.empty();
  g_table.clear();
  g_body_start = 0;
  g_data.clear();
  if (g_has_saved) {
    SetClipboardText(reinterpret_cast<const Byte*>(g_saved.data()), static_cast<uint32_t>(g_saved.size()));
  } else if (hadData) {
    EmptyRuntimeClipboard();
  }
  g_has_saved = false;
  g_saved.clear();
}

void OnDragMouseMove(POINT screen) {
  *ActivityFlagAddress() = 0;
  g_answer = 0;
  if (!g_float) return;
  if (g_data.size() == 1) {
    g_answer = -1;
  } else if (!g_data.empty()) {
    g_cursor = IDC_NO;
    HWND w = WindowFromPoint(screen);
    HWND root = w ? GetAncestor(w, GA_ROOT) : nullptr;
    if (root && root != MainWindow()) {
      DropOnRuntimeWindow(root, kStepMove, screen);
    } else if (root) {
      POINT c = screen;
      ScreenToClient(MainWindow(), &c);
      if (uint32_t code = TargetAt(c)) {
        g_answer = static_cast<int32_t>(code);
        g_cursor = IDC_ARROW;
        if (code & kDropTooltipBit) ShowDropTooltip(code, screen);
        else HideDropTooltip();
      } else {
        HideDropTooltip();
      }
    }
  }
  SendMessageA(MainWindow(), WM_SETCURSOR, reinterpret_cast<WPARAM>(MainWindow()), MAKELPARAM(HTCLIENT, WM_MOUSEMOVE));
}

void PostDropTargetEvent(int32_t a);

void OnDragButtonUp(POINT screen, bool right) {
  UINT up = right ? WM_RBUTTONUP : WM_LBUTTONUP;
  if (PointerButtonHeld()) {
    HWND w = WindowFromPoint(screen);
    HWND root = w ? GetAncestor(w, GA_ROOT) : nullptr;
    int32_t id = w ? WindowRegion(w) : -1;
    if (root == MainWindow() && id >= kRegionB) {
      if (HasHitMap(RegionCacheFor(id).hitMap)) {
        POINT c = screen;
        ScreenToClient(w, &c);
        int32_t answer = g_answer;
        RegionPointerMessage(w, up, 0, MAKELPARAM(c.x, c.y));
        PostDropTargetEvent(answer);
      }
    } else {
      if (root && root != MainWindow()) {
        DropOnRuntimeWindow(root, right ? kStepRightUp : kStepLeftUp, screen);
        HideDropTooltip();
      }
      int32_t x, y;
      void* pressed = PressedRegionWindow(&x, &y);
      if (pressed && IsWindow(static_cast<HWND>(pressed))) RegionPointerMessage(pressed, up, 0, MAKELPARAM(x, y));
    }
  }
  // The cancel mode takes the float window down and ends the drag.
  SendMessageA(MainWindow(), WM_CANCELMODE, 0, 0);
  EndDragState();
}

// ---- The receiver ----

LRESULT ReceiveDragTicket(uint32_t ticket) {
  if (ticket == g_last_ticket && g_received) return static_cast<LRESULT>(ticket);
  g_last_ticket = ticket;
  g_received = 0;
  std::string text;
  // The buffer is sized from the text itself, whatever the ticket says.
  if (!ReadClipboardText(&text)) return 0;
  g_received = 1;
  if (!text.empty() && static_cast<Byte>(text[0]) == kListOpen) {
    BuildDropTargets(text);
    g_received = 2;
  }
  return text.empty() ? 1 : static_cast<LRESULT>(text.size());
}

int32_t AnswerDropProbe(LPARAM point) {
  if (!g_received) return 1;
  if (g_received == 1) return -1;
  POINT screen = {static_cast<short>(LOWORD(point)), static_cast<short>(HIWORD(point))};
  HWND w = WindowFromPoint(screen);
  if (!w || WindowRegion(w) < kRegionB || GetAncestor(w, GA_ROOT) != MainWindow()) return 1;
  POINT c = screen;
  ScreenToClient(MainWindow(), &c);
  uint32_t code = TargetAt(c);
  return code ? static_cast<int32_t>(code) : 1;
}

LRESULT ReceiveDropPayload(uint32_t length) {
  std::string text;
  if (ReadClipboardText(&text)) {
    if (text.size() > length) text.resize(length);
    g_payload.swap(text);
  }
  EmptyRuntimeClipboard();
  return 0;
}

// Only the target this runtime answered itself for the release is posted:
// a code from the other side never names a member or an offset here.
void PostReceivedDrop(int32_t code) {
  if (!g_has_release) return;
  g_has_release = false;
  int32_t a = g_release_answer;
  if (a == 1 || a == 0 || code != a) return;
  PostDropTargetEvent(a);
  g_table.clear();
  g_received = 0;
}

LRESULT DragStep(WPARAM step, LPARAM value) {
  switch (step) {
    case kStepTicket:
      return ReceiveDragTicket(static_cast<uint32_t>(value));
    case kStepMove:
      *ActivityFlagAddress() = 0;
      return AnswerDropProbe(value);
    case kStepLeftUp:
    case kStepRightUp:
      g_release_answer = AnswerDropProbe(value);
      g_has_release = true;
      return g_release_answer;
    case kStepPayload:
      return ReceiveDropPayload(static_cast<uint32_t>(value));
    case kStepDrop:
      PostReceivedDrop(static_cast<int32_t>(value));
      return 0;
    default:
      return -1;
  }
}

// The entry at the code's offset in its member: false when the member or
// the offset does not hold one.
bool TargetEntry(uint32_t code, std::string* first, std::string* path) {
  uint32_t member = (code >> 24) & 0x7F, offset = code & 0x00FFFFFFu;
  if (member < kFirstTargetMember + 1 || member > kFirstTargetMember + 6 || WindowWorkSet == kNoSet) return false;
  static const char kLetters[] = "BHFMNA";
  char letter = kLetters[member - kFirstTargetMember - 1];
  if (!LockDisplay()) return false;
  bool ok = false;
  SetMember* m = GetSetMember(WindowWorkSet, member);
  if (m && m->kind != 'r' && m->kind != 'a' && m->kind != 'X' && m->data && offset < m->length &&
      (m->data[offset] == kListOpen || m->data[offset] == kListSeparator) &&
      WellFormedList(m->data, m->data + m->length)) {
    const char* d = reinterpret_cast<const char*>(m->data);
    const char* end = d + m->length;
    // The entry {e|rest}: e, and the path {letter|rest}.
    const char* e = d + offset + 1;
    if (e < end && *e == kListOpen) {
      int depth = 0;
      const char* stop = e + 1;
      for (; stop < end; ++stop) {
        if (*stop == kListOpen) ++depth;
        else if (*stop == kListClose && depth-- == 0) break;
        else if (*stop == kListSeparator && depth == 0) break;
      }
      const char* close = e;
      for (int level = 0; close < end; ++close) {
        if (*close == kListOpen) ++level;
        else if (*close == kListClose && --level == 0) break;
      }
      if (stop < end && close < end) {
        first->assign(e + 1, stop);
        path->assign(1, static_cast<char>(kListOpen));
        *path += letter;
        path->append(stop, close + 1);
        ok = true;
      }
    }
  }
  UnlockDisplay();
  return ok;
}

void PostDropTargetEvent(int32_t a) {
  if (a == 0) return;
  std::string path;
  g_dropped.clear();
  if (a != -1) {
    if (!TargetEntry(static_cast<uint32_t>(a) & ~kDropTooltipBit, &g_dropped, &path)) return;
    if (path.size() >= kSelectionPathBytes) path = path.substr(0, 2) + static_cast<char>(kListClose);
    g_table.clear();
  }
  SetLiveSelectionPath(path);
  PostEvent(kDropEvent);
}

}  // namespace

// ---- Request 'I' ----

std::string StartDrag(GuiRequestBlock* block) {
  int32_t code = CurrentEvent.code;
  if (!(code == 28 || (code == 30 && !g_float)) || !PointerButtonHeld()) return "";
  const Byte* v = block->value_start;
  const Byte* end = block->value_end;
  if (!v || v >= end || *v != kListOpen || !WellFormedList(v, end)) return "";
  struct Part {
    const Byte* start;
    const Byte* stop;
  } parts[4] = {};
  int count = 0;
  bool tooMany = false;
  for (const Byte* start = v + 1;;) {
    const Byte* stop = ScanElementEndQuiet(const_cast<Byte*>(start), end);
    if (!stop) return "";
    if (count < 4) parts[count] = {start, stop};
    else tooMany = true;
    ++count;
    if (*stop == kListClose) break;
    start = stop + 1;
  }
  if (tooMany) {
    DisplayRequestError = 4;
    return "";
  }
  // A drag still on (a right press over a left drag) ends first.
  if (g_float) {
    SendMessageA(MainWindow(), WM_CANCELMODE, 0, 0);
    EndDragState();
  }
  ResetDrag();
  auto text = [&](int k) { return count > k ? std::string(parts[k].start, parts[k].stop) : std::string(); };
  std::string image = text(0), options = text(1), targets = text(2), payload = text(3);
  bool withImage = true, centred = false;
  g_alpha = 255;
  if (!options.empty()) {
    if (options[0] != 'T') {
      withImage = false;
    } else {
      centred = true;
      uint32_t alpha = 0;
      for (size_t k = 1; k < options.size() && options[k] >= '0' && options[k] <= '9' && alpha < 1000; ++k)
        alpha = alpha * 10 + static_cast<uint32_t>(options[k] - '0');
      if (alpha < 32) g_alpha = 255;
      else if (alpha <= 255) g_alpha = static_cast<BYTE>(alpha);
    }
  }
  if (!targets.empty() && static_cast<Byte>(targets[0]) == kListOpen) {
    // Each target wrapped into a list of its own: the form the members are
    // searched with.
    g_data.assign(1, static_cast<char>(kListOpen));
    const Byte* t = reinterpret_cast<const Byte*>(targets.data());
    const Byte* tEnd = t + targets.size();
    for (const Byte* start = t + 1;;) {
      const Byte* stop = ScanElementEndQuiet(const_cast<Byte*>(start), tEnd);
      if (!stop) break;
      if (g_data.size() > 1) g_data += static_cast<char>(kListSeparator);
      g_data += static_cast<char>(kListOpen);
      g_data.append(reinterpret_cast<const char*>(start), static_cast<size_t>(stop - start));
      g_data += static_cast<char>(kListClose);
      if (*stop == kListClose) break;
      start = stop + 1;
    }
    g_data += static_cast<char>(kListClose);
    BuildDropTargets(g_data);
  } else if (targets.size() == 1 && targets[0] == 0) {
    g_data.assign(1, static_cast<char>(kNoTargets));
  }
  g_payload = payload;
  for (char& c : g_payload)
    if (c == 0) c = static_cast<char>(kPayloadNul);
  if (!g_data.empty()) {
    g_has_saved = ReadClipboardText(&g_saved) && !g_saved.empty();
    SetClipboardText(reinterpret_cast<const Byte*>(g_data.data()), static_cast<uint32_t>(g_data.size()));
    g_ticket = (static_cast<uint32_t>(g_payload.size()) << 16) + (GetTickCount() & 0xFFFFu);
  }
  // The image: a slot the program names, or the element rendered into a
  // slot of the drag's own from a private copy of its bytes.
  g_slot = -1;
  g_own_slot = false;
  if (withImage && !image.empty()) {
    bool number = image.size() <= 4;
    for (char c : image) number = number && c >= '0' && c <= '9';
    if (number) {
      uint32_t slot = static_cast<uint32_t>(std::atoi(image.c_str()));
      uint32_t w, h;
      if (slot < kImageSlots && SlotSize(slot, &w, &h) && w && h) g_slot = static_cast<int32_t>(slot);
    } else {
      uint32_t error = 0;
      const Byte* b = reinterpret_cast<const Byte*>(image.data());
      int32_t slot = RenderRegionToBitmap(b, b + image.size(), &error);
      if (slot >= 0) {
        g_slot = slot;
        g_own_slot = true;
      }
    }
  }
  if (g_slot < 0) {
    // No image: nothing follows the pointer and nothing can be dropped.
    EndDragState();
    return "";
  }
  uint32_t w = 0, h = 0;
  LockSlots();
  w = SlotAt(static_cast<uint32_t>(g_slot)).width;
  h = SlotAt(static_cast<uint32_t>(g_slot)).height;
  UnlockSlots();
  if (centred) {
    g_hot = {static_cast<LONG>(w / 2), static_cast<LONG>(h)};
  } else {
    int32_t x, y;
    PressedItemOffsets(&x, &y);
    g_hot = {x < 0 ? 0 : x, y < 0 ? 0 : y};
  }
  g_waits = !g_data.empty() || !g_table.empty();
  if (g_ended) ResetEvent(g_ended);
  if (!ShowFloatWindow()) {
    if (g_own_slot) FreeBitmapSlot(static_cast<uint32_t>(g_slot));
    g_slot = -1;
    g_own_slot = false;
    if (GetCapture() == MainWindow()) ReleaseCapture();
    EndDragState();
    return "";
  }
  return std::string(reinterpret_cast<const char*>(v), static_cast<size_t>(end - v));
}

std::string DroppedTargetData() { return g_dropped; }

bool DropEventValue(int32_t code, std::string* out) {
  if (code != static_cast<int32_t>(kDropEvent)) return false;
  *out = g_payload;
  for (char& c : *out)
    if (c == static_cast<char>(kPayloadNul)) c = 0;
  return true;
}

void RefreshRegionBDropTargets() {
  if (!g_float || g_data.size() < 2 || g_body_start > g_table.size()) return;
  g_table.resize(g_body_start);
  if (LockDisplay()) {
    try {
      CollectRegion(kRegionB, g_data);
    } catch (...) {
    }
    UnlockDisplay();
  }
  POINT p;
  GetCursorPos(&p);
  OnDragMouseMove(p);
}

bool DragDropMainWindowMessage(void* hwnd, uint32_t message, uintptr_t wparam, intptr_t lparam, intptr_t* answer) {
  HWND w = static_cast<HWND>(hwnd);
  if (g_message && message == g_message) {
    *answer = DragStep(wparam, lparam);
    return true;
  }
  if (w != MainWindow()) return false;
  switch (message) {
    case WM_MOUSEMOVE:
      if (!g_float) return false;
      {
        POINT p;
        GetCursorPos(&p);
        ShowFloatWindow();
        OnDragMouseMove(p);
      }
      *answer = 0;
      return true;
    case WM_LBUTTONUP:
    case WM_RBUTTONUP:
      if (!g_float) return false;
      {
        POINT p;
        GetCursorPos(&p);
        OnDragButtonUp(p, message == WM_RBUTTONUP);
      }
      *answer = 0;
      return true;
    case WM_SETCURSOR:
      if (!g_float) return false;
      ShowFloatWindow();
      SetCursor(LoadCursorA(nullptr, g_cursor));
      *answer = TRUE;
      return true;
    case WM_KEYDOWN:
      if (!g_float || wparam != VK_ESCAPE) return false;
      // The key ends the drag and is no key event; its character, already
      // on its way, goes with it.
      g_escape_taken = true;
      SendMessageA(w, WM_CANCELMODE, 0, 0);
      *answer = 0;
      return true;
    case WM_CHAR:
      if (!g_escape_taken || wparam != 27) return false;
      g_escape_taken = false;
      *answer = 0;
      return true;
    case WM_CANCELMODE:
      // The float window goes with its slot; the drag counts as accepted
      // when the arrow was showing. The pointer code ends the press.
      // The user's text is back before Wi, woken by the float window's
      // end, can read the clipboard.
      if (g_float) {
        InterlockedExchange(&g_accepted, g_cursor == IDC_ARROW ? 1 : 0);
        EndDragState();
        DestroyWindow(g_float);
      }
      return false;
    default:
      return false;
  }
}

void InstallDragDrop(void*) {
  if (!g_message) g_message = RegisterWindowMessageA(kDragMessageName);
  if (!g_ended) g_ended = CreateEventA(nullptr, TRUE, FALSE, nullptr);
}

// ---- Wi (evaluator thread) ----

namespace {

void FunWi(uint32_t) {
  int32_t n = DisplayRequest(GuiRequestKind::Query, 'I');
  const std::string& a = PointerQueryAnswer();
  uint32_t length = static_cast<uint32_t>(a.size());
  Byte* out = DataStackTop;
  ReserveDataStackBytes(out, length);
  if (length) std::memcpy(out, a.data(), length);
  WorkingValue = {out, out + length};
  if (n <= 0 || !g_waits) return;
  // The drop decides the answer: the value when it ended on a target.
  RearmIdleTimer();
  if (g_ended) WaitForSingleObject(g_ended, 250);
  while (g_float && IsWindow(g_float)) {
    if (g_ended) WaitForSingleObject(g_ended, 100);
    else Sleep(100);
  }
  if (!g_accepted) WorkingValue = {out, out};
}

}  // namespace

void InstallDragDropBuiltins() { RegisterBuiltin('W', 'i', FunWi); }

}  // namespace vorka
