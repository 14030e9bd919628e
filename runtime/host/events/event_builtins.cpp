// The key and timer built-ins, and the window timers of the main window.
// Window timers belong to the thread that owns the window: changes asked for
// on any other thread travel to the main thread as a message to a helper
// window there, which then sets or kills the main window's timer.
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "dispatch/dispatch.h"
#include "eval/datastack.h"
#include "eval/raise.h"
#include "eval/value.h"
#include "event_queue.h"
#include "gui_request.h"

namespace vorka {

int32_t IdlePeriod = 300;
// Holds three states: 0 after activity or FunCK, 1 while the idle timer is armed, and the value of
// IdlePeriod once the period has run out. The timer procedure, RearmIdleTimer, FunEK and FunTK all
// rely on this coding.
volatile uint32_t IdleState = 0;
// With 1, FunEK also answers true for a run-out idle period. The timer turns 1 into -1 when the
// period runs out with an exit already requested, and FunCK turns -1 back into 1.
int32_t IdleEndsOption = 0;
int32_t PeriodicPeriod = -1;
void (*WatchdogExpiredHook)() = nullptr;
void (*BusyCursorHook)(int busy) = nullptr;
int32_t BusyCursorState = 0;

namespace {

constexpr UINT_PTR kTimerIdleCheck = 1;
constexpr UINT_PTR kTimerPeriodic = 4;
constexpr UINT_PTR kTimerWatchdog = 8;
constexpr uint32_t kWatchdogMaxSeconds = 604800;
constexpr UINT_PTR kTimerBusyCursor = 9;
constexpr UINT_PTR kTimerIdle = 10;
constexpr UINT kSetTimerMessage = WM_APP + 0x40;
constexpr UINT kKillTimerMessage = WM_APP + 0x41;

HWND g_timer_helper = nullptr;
// Address of the cell that holds the window handle. MainWnd reads the cell at each use, so the
// window may be created after InitializeEventTimers has run.
void* const* g_main_window = nullptr;
DWORD g_main_thread = 0;
bool g_idle_running = false;
bool g_busy_timer_running = false;

void CALLBACK MainTimerProc(HWND hwnd, UINT, UINT_PTR id, DWORD);

HWND MainWnd() { return g_main_window ? static_cast<HWND>(*g_main_window) : nullptr; }

// Setting an id that is already running replaces that timer and starts its time again from zero,
// which the re-arming functions rely on. Without a main window the request is dropped.
void SetMainTimer(UINT_PTR id, UINT ms) {
  HWND w = MainWnd();
  if (!w) return;
  if (GetCurrentThreadId() == g_main_thread || !g_timer_helper) SetTimer(w, id, ms, MainTimerProc);
  else PostMessageA(g_timer_helper, kSetTimerMessage, id, ms);
}

void KillMainTimer(UINT_PTR id) {
  HWND w = MainWnd();
  if (!w) return;
  if (GetCurrentThreadId() == g_main_thread || !g_timer_helper) KillTimer(w, id);
  else PostMessageA(g_timer_helper, kKillTimerMessage, id, 0);
}

LRESULT CALLBACK TimerHelperProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == kSetTimerMessage) {
    // The window is looked up again here because it may have gone between the posting and the
    // handling of the message.
    if (MainWnd()) SetTimer(MainWnd(), wp, static_cast<UINT>(lp), MainTimerProc);
    return 0;
  }
  if (msg == kKillTimerMessage) {
    if (MainWnd()) KillTimer(MainWnd(), wp);
    return 0;
  }
  return DefWindowProcA(hwnd, msg, wp, lp);
}

void CALLBACK MainTimerProc(HWND, UINT, UINT_PTR id, DWORD) {
  switch (id) {
    case kTimerIdleCheck:
      // Activity only clears IdleState, so this minute tick turns it into a fresh full period.
      // With a period of 300, activity at second 10 is noticed at second 60 and the idle timer
      // then runs out at second 360.
      if (IdleState == 0 && IdlePeriod > 0) {
        SetMainTimer(kTimerIdle, static_cast<UINT>(IdlePeriod) * 1000u);
        IdleState = 1;
      }
      break;
    case kTimerIdle:
      // A kill asked for on another thread arrives as a posted message, so a tick can still come
      // after StartIdleTimer has switched idle timing off. Such a tick is discarded here.
      if (IdlePeriod == -1) {
        IdleState = 0;
        KillMainTimer(kTimerIdle);
      } else if (IdleState == 0) {
        // There was activity since the arming, so this tick does not count as idle; the timer
        // repeats and one more whole period must pass without activity.
        IdleState = 1;
      } else {
        IdleState = static_cast<uint32_t>(IdlePeriod);
        // The old exit flag is tested before the exchange below sets it; afterwards an earlier
        // request could not be told from this one.
        if (IdleEndsOption == 1 && *ExitRequestedAddress()) IdleEndsOption = -1;
        InterlockedExchange(ExitRequestedAddress(), 1);
        // Wakes a program blocked in FunRK, which then finds the exit flag set and answers empty.
        SetEvent(static_cast<HANDLE>(EventQueueWakeEvent()));
      }
      break;
    case kTimerPeriodic:
      PostEvent(kEventPeriodicTimer);
      break;
    case kTimerWatchdog:
      // Window timers repeat until killed, so this makes the watchdog fire once for each start.
      KillMainTimer(kTimerWatchdog);
      if (WatchdogExpiredHook) WatchdogExpiredHook();
      break;
    case kTimerBusyCursor:
      // The display shows the busy cursor; its state lives there.
      KillMainTimer(kTimerBusyCursor);
      g_busy_timer_running = false;
      if (BusyCursorHook) BusyCursorHook(1);
      break;
    default:
      break;
  }
}

// ---- Results ----

void SetEmpty() { WorkingValue = {DataStackTop, DataStackTop}; }
// The room is reserved before the copy, and the answer then becomes the working value at the top
// of the data stack.
void SetBytes(const void* bytes, uint32_t n) {
  ReserveDataStackBytes(DataStackTop, n);
  memcpy(DataStackTop, bytes, n);
  WorkingValue = {DataStackTop, DataStackTop + n};
}
void SetDecimal(uint64_t n) {
  char t[24];
  int k = snprintf(t, sizeof t, "%llu", static_cast<unsigned long long>(n));
  SetBytes(t, static_cast<uint32_t>(k));
}
void SetTrue() {
  uint8_t t = kTrueByte;
  SetBytes(&t, 1);
}
void SetNil() {
  uint8_t t = kNilByte;
  SetBytes(&t, 1);
}

// Accepts digits only, with no sign or blanks, and refuses an empty range. The output is written
// only on success.
bool Decimal(const Byte* p, const Byte* end, uint64_t* out) {
  if (p >= end) return false;
  uint64_t n = 0;
  for (; p < end; ++p) {
    if (*p < '0' || *p > '9') return false;
    // Stops growing at twelve digits, so a long number cannot overflow and still stays above any
    // 32-bit limit. For 1234567890123 the result is 123456789012; the last digit is checked but
    // not added.
    if (n < 100000000000ull) n = n * 10 + (*p - '0');
  }
  *out = n;
  return true;
}

// Elements of a one-level list; false when the value is not a list.
struct Elements {
  ValueRange item[4];
  uint32_t count;
};
// Splits at separators outside nested lists and stops at the list's own closing byte. The count
// goes on past four although only four items are stored, so callers must bound their index. An
// empty list gives one empty item.
bool SplitList(ValueRange v, Elements* out) {
  out->count = 0;
  if (v.empty() || *v.start != kListOpen) return false;
  Byte* p = v.start + 1;
  Byte* item = p;
  int depth = 0;
  for (; p < v.end; ++p) {
    if (*p == kListOpen) ++depth;
    else if (*p == kListClose) {
      if (depth == 0) break;
      --depth;
    } else if (*p == kListSeparator && depth == 0) {
      if (out->count < 4) out->item[out->count] = {item, p};
      ++out->count;
      item = p + 1;
    }
  }
  if (out->count < 4) out->item[out->count] = {item, p};
  ++out->count;
  return true;
}

// Runs after an event was taken and the program is about to work on it: EditQueueKeys is set, and
// the busy cursor follows if no new wait begins within 500 ms. RearmIdleTimer undoes both.
void AfterWait(int32_t code) {
  InterlockedExchange(&EditQueueKeys, 1);
  bool toggles = code == 256 || code == 258 || code == 270 || (code >= 280 && code <= 325);
  if (toggles) BusyCursorState = BusyCursorState == -1 ? 0 : 1;
  else BusyCursorState = 0;
  g_busy_timer_running = true;
  SetMainTimer(kTimerBusyCursor, 500);
}

void AnswerCode(int32_t code) {
  if (code < 0) SetEmpty();
  else SetDecimal(static_cast<uint32_t>(code));
}

// ---- Built-ins ----

void FunCK(uint32_t) {
  InterlockedExchange(ExitRequestedAddress(), 0);
  IdleState = 0;
  if (IdleEndsOption == -1) IdleEndsOption = 1;
  if (EmptyTypeAheadHook) EmptyTypeAheadHook();
  SetEmpty();
}

void FunEK(uint32_t) {
  bool ran_out = IdlePeriod > 0 && IdleState == static_cast<uint32_t>(IdlePeriod) && IdleState > 1;
  if (*ExitRequestedAddress() || (IdleEndsOption == 1 && ran_out)) SetTrue();
  else SetEmpty();
}

void FunIK(uint32_t) {
  if (IsEventPending()) SetDecimal(127);
  else SetEmpty();
}

// Waits for one code or for any code of a list. A plain list {a|b} uses mode 0, {{a|b}} mode 1 and
// {{a|b}|1} mode -1; any other nesting raises error 4.
void FunJK(uint32_t) {
  ValueRange v = WorkingValue;
  if (v.empty() || *MainLoopStopAddress()) return SetEmpty();
  uint64_t code = 0;
  if (*v.start != kListOpen) {
    if (!Decimal(v.start, v.end, &code) || code > 0x7FFFFFFF) RaiseError(4);
    // These codes are answered at once, without waiting and without touching the idle timer.
    if (code == 256 || (code >= 28 && code <= 31)) return SetDecimal(code);
    RearmIdleTimer();
    int32_t taken = WaitForEvent(static_cast<int32_t>(code), 0);
    if (taken >= 0) AfterWait(taken);
    return AnswerCode(taken);
  }
  Elements outer;
  SplitList(v, &outer);
  int32_t mode = 0;
  ValueRange list = v;
  if (outer.count >= 1 && !outer.item[0].empty() && *outer.item[0].start == kListOpen) {
    if (outer.count == 1) mode = 1;
    else if (outer.count == 2 && outer.item[1].length() == 1 && *outer.item[1].start == '1') mode = -1;
    else RaiseError(4);
    list = outer.item[0];
    // The inner list runs to its closing byte.
    Byte* p = list.start;
    int depth = 0;
    for (; p < v.end; ++p) {
      if (*p == kListOpen) ++depth;
      else if (*p == kListClose && --depth == 0) { ++p; break; }
    }
    // Cuts the range just behind the inner list's closing byte, so the wait list holds neither the
    // outer closing byte nor the mode.
    list.end = p;
  } else {
    for (uint32_t i = 0; i < outer.count && i < 4; ++i)
      if (!outer.item[i].empty() && *outer.item[i].start == kListOpen) RaiseError(4);
  }
  SetEventWaitList(list.start, list.end);
  RearmIdleTimer();
  int32_t taken = WaitForEvent(-1, mode);
  // The list was set for this wait alone; clearing it keeps later waits from using a range in a
  // value that is gone.
  SetEventWaitList(nullptr, nullptr);
  if (taken >= 0) AfterWait(taken);
  AnswerCode(taken);
}

void FunLK(uint32_t) {
  if (CurrentEvent.code < 0 || CurrentEvent.code == kNothingTakenYet) SetEmpty();
  else SetDecimal(static_cast<uint32_t>(CurrentEvent.code));
}

// Reports whether an event is pending, giving one up to 250 ms to arrive, but does not take it.
void FunMK(uint32_t) {
  if (IsEventPending()) return SetDecimal(127);
  HANDLE wake = static_cast<HANDLE>(EventQueueWakeEvent());
  ResetEvent(wake);
  // The wake event is also signalled for exit requests, so the queue is checked again before 127
  // is answered.
  if (WaitForSingleObject(wake, 250) == WAIT_OBJECT_0 && IsEventPending()) SetDecimal(127);
  else SetEmpty();
}

// Takes the oldest event, blocking until there is one. It answers empty when an exit or a stop of
// the main loop is requested.
void FunRK(uint32_t) {
  if (*ExitRequestedAddress() || *MainLoopStopAddress()) return SetEmpty();
  RearmIdleTimer();
  HANDLE wake = static_cast<HANDLE>(EventQueueWakeEvent());
  for (;;) {
    bool taken = false;
    LockEventQueue(false);
    if (EventQueue.read == EventQueue.write) {
      // The reset comes before the exit flag is tested below, while FunXK sets the flag before it
      // signals. A request is therefore either seen by the test or ends the wait.
      ResetEvent(wake);
    } else {
      taken = TakeEvent(EventQueue.read->code);
    }
    UnlockEventQueue();
    if (taken) break;
    if (*ExitRequestedAddress() || *MainLoopStopAddress()) return SetEmpty();
    // Keys typed while the program was busy go to the control now; the
    // first event they post ends the replay.
    if (TypeAheadPendingHook && TypeAheadPendingHook()) {
      RequestGuiOperation(GuiRequestKind::ReplayTypeAhead, 0, DataStackTop, DataStackTop);
      continue;
    }
    // The wait may be long, so the data stack is shrunk and record sets are tidied before the
    // thread blocks.
    ShrinkDataStack();
    if (TidyRecordSetsHook) TidyRecordSetsHook();
    WaitForSingleObject(wake, INFINITE);
  }
  int32_t code = CurrentEvent.code;
  // A control the user changed reports its value first: the taken event
  // waits behind it.
  if (code != static_cast<int32_t>(kEventEditSelection) && EditModifiedHook && EditModifiedHook()) {
    PostEventValue(static_cast<uint32_t>(code), CurrentEvent.value);
    CurrentEvent = {static_cast<int32_t>(kEventEditChanged), 0};
    code = CurrentEvent.code;
  }
  if (code >= 28 && code <= 31) {
    // The hook must run before the next line, which frees the block behind the value.
    if (SelectionEventTakenHook) SelectionEventTakenHook(static_cast<uint32_t>(code), CurrentEvent.value);
    FreeEventValueBlock(static_cast<uint32_t>(code), CurrentEvent.value);
  }
  AfterWait(code);
  AnswerCode(code);
}

// Empty or 0 stops the periodic timer, the nil byte asks for the current period, and a number
// starts it.
void FunSK(uint32_t) {
  ValueRange v = WorkingValue;
  if (v.empty()) {
    SetPeriodicTimer(-1);
    return SetEmpty();
  }
  if (v.length() == 1 && *v.start == kNilByte) {
    if (PeriodicPeriod < 0) return SetEmpty();
    return SetDecimal(static_cast<uint32_t>(PeriodicPeriod));
  }
  uint64_t n = 0;
  if (!Decimal(v.start, v.end, &n)) RaiseError(4);
  // Reached only after the number was parsed, so a bad value raises error 4 and leaves a running
  // timer as it was.
  SetPeriodicTimer(-1);
  if (n == 0) return SetEmpty();
  bool clamped = n > kAlarmMaxSeconds;
  if (clamped) n = kAlarmMaxSeconds;
  SetPeriodicTimer(static_cast<int32_t>(n));
  // An accepted period is already the working value and stays the answer; only a reduced one has
  // to be written anew.
  if (clamped) SetDecimal(n);
}

void FunTK(uint32_t) {
  if (IdlePeriod > 0 && IdleState == static_cast<uint32_t>(IdlePeriod) && IdleState > 1) SetTrue();
  else SetEmpty();
}

void FunVK(uint32_t) {
  // Window-event values come from the display through GUI request 2; the
  // codes whose value is a plain number are answered here.
  int32_t code = CurrentEvent.code;
  uint32_t value = CurrentEvent.value;
  if ((code >= 300 && code <= 325) || code == 278 || code == 274) {
    if (value == 0) return SetEmpty();
    return SetDecimal(value);
  }
  // The empty range at the stack top gives the display no room to write, so this call yields just
  // the length, and the bytes are fetched below after the room is reserved.
  int32_t n = RequestGuiOperation(GuiRequestKind::EventValue, 0, DataStackTop, DataStackTop);
  if (n > 0 && CopyEventValueHook) {
    // The main thread kept the answer; it is copied once there is room.
    ReserveDataStackBytes(DataStackTop, static_cast<uint32_t>(n));
    n = static_cast<int32_t>(CopyEventValueHook(DataStackTop, static_cast<uint32_t>(n)));
  }
  WorkingValue = {DataStackTop, DataStackTop + (n > 0 ? n : 0)};
}

// Posts each byte of the value as an event code, starting with the last byte. The value itself
// stays the answer.
void FunWK(uint32_t) {
  ValueRange v = WorkingValue;
  for (Byte* p = v.end; p > v.start;) PostEvent(*--p);
}

void FunXK(uint32_t) {
  InterlockedExchange(ExitRequestedAddress(), 1);
  SetEvent(static_cast<HANDLE>(EventQueueWakeEvent()));
  SetEmpty();
}

// Empty cancels all alarms, the nil byte lists their ids, {id|Q} asks for the seconds left, {id|D}
// deletes one, and a number adds an alarm and answers its id. Each path must release the queue
// lock before it returns or raises.
void FunZK(uint32_t) {
  ValueRange v = WorkingValue;
  if (!LockEventQueue(true)) return SetEmpty();
  if (v.empty()) {
    CancelAllAlarms();
    UnlockEventQueue();
    return SetNil();
  }
  if (v.length() == 1 && *v.start == kNilByte) {
    // {id | id | ...} in table order, built at the top of the stack. Growing
    // the stack can raise, so it happens with the mutex released; the table
    // can only shrink meanwhile (the main thread serves due alarms), so the
    // room reserved for the count read under the lock is enough.
    uint32_t n = AlarmSlotCount();
    UnlockEventQueue();
    Byte* out = DataStackTop;
    uint32_t k = 0;
    // An id has at most 10 digits; with its leading byte and the NUL that snprintf writes it needs
    // 12. Three alarms reserve 38 bytes, and the closing byte overwrites the last NUL.
    ReserveDataStackBytes(out, n * 12 + 2);
    if (!LockEventQueue(true)) return SetEmpty();
    // The table may have shrunk while the lock was free, so the smaller count bounds the loop.
    if (AlarmSlotCount() < n) n = AlarmSlotCount();
    Byte* p = out;
    for (uint32_t i = 0; i < n; ++i) {
      uint32_t id = AlarmIdAt(i);
      if (!id) continue;
      *p++ = k++ ? kListSeparator : kListOpen;
      p += snprintf(reinterpret_cast<char*>(p), 12, "%u", id);
    }
    UnlockEventQueue();
    if (!k) return SetNil();
    *p++ = kListClose;
    WorkingValue = {out, p};
    return;
  }
  if (*v.start == kListOpen) {
    Elements e;
    SplitList(v, &e);
    uint64_t id = 0;
    bool numeric = e.count >= 1 && Decimal(e.item[0].start, e.item[0].end, &id);
    // The form is checked before the id: {x|Z} raises error 4, while {x|Q} has a valid form and
    // just answers empty.
    if (e.count != 2 || e.item[1].length() != 1 || (*e.item[1].start != 'Q' && *e.item[1].start != 'D')) {
      UnlockEventQueue();
      RaiseError(4);
    }
    char op = static_cast<char>(*e.item[1].start);
    if (!numeric || id == 0 || id > 0xFFFFFFFFull || AlarmSlotCount() == 0) {
      UnlockEventQueue();
      return SetEmpty();
    }
    if (op == 'Q') {
      int64_t left = GetAlarmSecondsLeft(static_cast<uint32_t>(id));
      UnlockEventQueue();
      if (left < 0) return SetEmpty();
      return SetDecimal(static_cast<uint64_t>(left));
    }
    if (DeleteAlarm(static_cast<uint32_t>(id))) {
      UnlockEventQueue();
      return;  // the value stays the answer
    }
    // The id was not deleted from the table, but its events may still wait in the queue; they are
    // cancelled and the answer is empty.
    CancelAlarmEvents(static_cast<uint32_t>(id));
    UnlockEventQueue();
    return SetEmpty();
  }
  uint64_t seconds = 0;
  if (!Decimal(v.start, v.end, &seconds)) {
    UnlockEventQueue();
    RaiseError(4);
  }
  if (seconds == 0) {
    UnlockEventQueue();
    return SetEmpty();
  }
  uint32_t failed = 0;
  uint32_t id = AddAlarm(seconds > kAlarmMaxSeconds ? kAlarmMaxSeconds : static_cast<uint32_t>(seconds), &failed);
  UnlockEventQueue();
  // Id 0 means that no alarm was added; the error carries the value that AddAlarm left in failed.
  if (!id) RaiseErrorExtra(72, failed);
  SetDecimal(id);
}

// Starts or stops idle timing. A period taken as given stays the answer, so empty input starts the
// default period and still answers empty.
void FunIk(uint32_t) {
  WorkingValue = MoveValue(DataStackTop);
  int32_t period = StartIdleTimer(WorkingValue.start, WorkingValue.length());
  // This result means either that the maximum was asked for or that a larger number was reduced to
  // it. Parsing the value again tells them apart, and only a reduced period replaces the answer.
  if (period == static_cast<int32_t>(kIdleMaxSeconds)) {
    uint64_t n = 0;
    if (Decimal(WorkingValue.start, WorkingValue.end, &n) && n > kIdleMaxSeconds) return SetDecimal(kIdleMaxSeconds);
  }
  if (period == -1) return SetEmpty();
}

void FunTW(uint32_t) {
  if (RequestLayoutHook) RequestLayoutHook();
}

// QZ: empty or 0 stops the watchdog; n seconds (re)starts it, at most a
// week; answers the seconds it runs for.
void FunQZ(uint32_t) {
  ValueRange v = WorkingValue;
  uint64_t n = 0;
  if (v.empty()) {
    KillMainTimer(kTimerWatchdog);
    return SetEmpty();
  }
  // Unlike the other timer built-ins, a value that is no number raises nothing here, and a running
  // watchdog goes on.
  if (!Decimal(v.start, v.end, &n)) return SetEmpty();
  if (n == 0) {
    KillMainTimer(kTimerWatchdog);
    return SetEmpty();
  }
  if (n > kWatchdogMaxSeconds) n = kWatchdogMaxSeconds;
  // The largest product is 604,800 * 1000 = 604,800,000 ms, which fits the 32-bit timer argument.
  SetMainTimer(kTimerWatchdog, static_cast<UINT>(n) * 1000u);
  SetDecimal(n);
}

}  // namespace

// The idle state word is the cell that windows and plug-ins clear on activity.
volatile uint32_t* ActivityFlagAddress() { return &IdleState; }

// An empty value means 300 seconds, 0 switches idle timing off and answers -1, and larger numbers
// are cut to kIdleMaxSeconds. The period in force is answered.
int32_t StartIdleTimer(const uint8_t* value, uint32_t length) {
  uint64_t n = 300;
  if (length) {
    if (!Decimal(const_cast<Byte*>(value), const_cast<Byte*>(value) + length, &n)) RaiseError(4);
  }
  if (n == 0) {
    KillMainTimer(kTimerIdle);
    KillMainTimer(kTimerIdleCheck);
    IdlePeriod = -1;
    IdleState = 0;
    g_idle_running = false;
    return -1;
  }
  if (n > kIdleMaxSeconds) n = kIdleMaxSeconds;
  IdlePeriod = static_cast<int32_t>(n);
  IdleState = 1;
  g_idle_running = true;
  SetMainTimer(kTimerIdle, static_cast<UINT>(n) * 1000u);
  // This second timer looks once a minute for activity that cleared IdleState; without it such
  // activity would be noticed only when the idle timer itself ticks.
  SetMainTimer(kTimerIdleCheck, 60000);
  return IdlePeriod;
}

// Called before a wait for events. It ends the busy state that AfterWait prepared and gives the
// user a full idle period if there was activity.
void RearmIdleTimer() {
  InterlockedExchange(&EditQueueKeys, 0);
  // An armed or run-out state is left alone, so repeated short waits without activity do not keep
  // pushing the end of the period back.
  if (IdlePeriod > 0 && IdleState == 0) {
    SetMainTimer(kTimerIdle, static_cast<UINT>(IdlePeriod) * 1000u);
    IdleState = 1;
  }
  if (g_busy_timer_running) {
    KillMainTimer(kTimerBusyCursor);
    g_busy_timer_running = false;
  }
  if (BusyCursorHook) BusyCursorHook(0);
}

// Starts the period again whatever the state was, even after it has run out, but not while idle
// timing is off.
void RestartIdleTimerForActivity() {
  if (IdlePeriod <= 0) return;
  IdleState = 1;
  SetMainTimer(kTimerIdle, static_cast<UINT>(IdlePeriod) * 1000u);
}

void SetPeriodicTimer(int32_t seconds) {
  if (seconds <= 0) {
    PeriodicPeriod = -1;
    KillMainTimer(kTimerPeriodic);
    return;
  }
  PeriodicPeriod = seconds;
  SetMainTimer(kTimerPeriodic, static_cast<UINT>(seconds) * 1000u);
}

// Must run on the main thread: the helper window belongs to the thread that creates it, and its
// messages are handled there.
void InitializeEventTimers(void* const* mainWindow, uint32_t mainThreadId) {
  g_main_window = mainWindow;
  g_main_thread = mainThreadId;
  WNDCLASSA wc = {};
  wc.lpfnWndProc = TimerHelperProc;
  wc.hInstance = GetModuleHandleA(nullptr);
  wc.lpszClassName = "VorkaJX timers";
  RegisterClassA(&wc);
  // A message-only window is never shown; it exists to receive the set and kill requests posted by
  // other threads.
  g_timer_helper = CreateWindowExA(0, wc.lpszClassName, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance,
                                   nullptr);
}

void RegisterEventBuiltins() {
  RegisterBuiltin('C', 'K', FunCK);
  RegisterBuiltin('E', 'K', FunEK);
  RegisterBuiltin('I', 'K', FunIK);
  RegisterBuiltin('J', 'K', FunJK);
  RegisterBuiltin('L', 'K', FunLK);
  RegisterBuiltin('M', 'K', FunMK);
  RegisterBuiltin('R', 'K', FunRK);
  RegisterBuiltin('S', 'K', FunSK);
  RegisterBuiltin('T', 'K', FunTK);
  RegisterBuiltin('V', 'K', FunVK);
  RegisterBuiltin('W', 'K', FunWK);
  RegisterBuiltin('X', 'K', FunXK);
  RegisterBuiltin('Z', 'K', FunZK);
  RegisterBuiltin('I', 'k', FunIk);
  RegisterBuiltin('T', 'W', FunTW);
  RegisterBuiltin('Q', 'Z', FunQZ);
}

}  // namespace vorka
