/*
 * Keeps a growable array of code/value pairs that producers append to and WaitForEvent takes from,
 * together with a table of one-shot alarms that end up as entries in the same array. Post appends
 * under a mutex and sets a wake event; WaitForEvent searches under that mutex, then sleeps on the
 * event until another append. A taken entry is copied to CurrentEvent, where callers read its
 * value. Alarms share one waitable timer, armed for the earliest due time; ServeDueAlarms turns
 * expired ones into kEventAlarm entries and arms the next. InitializeEventQueue must run first,
 * since it supplies the mutex, event and buffer.
 */
#include "event_queue.h"

#include <windows.h>

#include <cstring>

#include "eval/raise.h"

namespace vorka {

// Pending entries lie from read up to, not including, write, and start <= read <= write <= end
// holds. pendingKeys counts those with a code below 256, so each path that adds or removes such
// entries must adjust it.
EventQueueState EventQueue = {};
CurrentEventRecord CurrentEvent = {kNoCurrentEvent, 0};

namespace {

constexpr DWORD kMutexStepMs = 5000;
constexpr uint32_t kAlarmEntryBytes = 12;
constexpr uint32_t kAlarmFirstBytes = 96;
constexpr uint64_t kTicksPerSecond = 10000000ull;

HANDLE g_mutex = nullptr;
HANDLE g_wake = nullptr;
HANDLE const* g_alarm_timer = nullptr;
volatile LONG g_own_exit = 0, g_own_stop = 0;
volatile long* g_exit = &g_own_exit;
volatile long* g_stop = &g_own_stop;

ReserveBuffer g_alarms = {};
// Due time last passed to ArmTimerFor; 0 means that no alarm is being timed.
uint64_t g_armed_due = 0;
uint32_t g_alarm_counter = 0;

uint32_t PendingBytes() {
  return static_cast<uint32_t>(reinterpret_cast<uint8_t*>(EventQueue.write) -
                               reinterpret_cast<uint8_t*>(EventQueue.read));
}
uint32_t BufferBytes() {
  return static_cast<uint32_t>(reinterpret_cast<uint8_t*>(EventQueue.end) -
                               reinterpret_cast<uint8_t*>(EventQueue.start));
}

// Caller holds the mutex. A failed growth releases it before raising: the
// raise never returns, and the main thread's next timer event would wait for
// it forever.
void MakeRoom() {
  // Room is made only when write reaches the end. With 32 slots (256 bytes), 15 pending entries
  // are 120 bytes, and 240 < 256 slides them to the start; 16 pending give 256, which is not less,
  // so the buffer doubles to 64 slots.
  if (EventQueue.write < EventQueue.end) return;
  if (EventQueue.read == EventQueue.write) {
    EventQueue.read = EventQueue.write = EventQueue.start;
    return;
  }
  uint32_t pending = PendingBytes();
  if (2 * pending < BufferBytes()) {
    memmove(EventQueue.start, EventQueue.read, pending);
    EventQueue.read = EventQueue.start;
    EventQueue.write = EventQueue.start + pending / sizeof(EventQueueEntry);
    return;
  }
  uint32_t size = BufferBytes() * 2;
  // Positions are kept as entry offsets because the reallocation may move the block and leave the
  // old pointers dangling.
  uint32_t readOffset = static_cast<uint32_t>(EventQueue.read - EventQueue.start);
  uint32_t writeOffset = static_cast<uint32_t>(EventQueue.write - EventQueue.start);
  uint32_t real = 0;
  void* grown = ReAllocLocal(size, EventQueue.start, &real);
  if (!grown) {
    EventQueue.read = EventQueue.write = EventQueue.start;
    EventQueue.pendingKeys = 0;
    ReleaseMutex(g_mutex);
    RaiseErrorExtra(72, size);
  }
  EventQueue.start = static_cast<EventQueueEntry*>(grown);
  EventQueue.end = EventQueue.start + size / sizeof(EventQueueEntry);
  EventQueue.read = EventQueue.start + readOffset;
  EventQueue.write = EventQueue.start + writeOffset;
}

bool PluginEventPending(uint32_t code) {
  for (EventQueueEntry* e = EventQueue.read; e < EventQueue.write; ++e)
    if (e->code == code) return true;
  return false;
}

enum class PostRule { Plain, Value, Edit };

// Answers the code even when an entry is merged away instead of queued; -1 means just the key
// limit. With holdsMutex set, the lock is neither taken nor released here.
int32_t Post(uint32_t code, uint32_t value, PostRule rule, bool holdsMutex) {
  if (EventQueue.pendingKeys >= kEventKeyLimit && code < 256) return -1;
  if (!holdsMutex) LockEventQueue(false);
  bool queue = true;
  if (rule == PostRule::Edit && EventQueue.write > EventQueue.read && EventQueue.write[-1].code == code)
    queue = false;
  // Plug-in codes are merged while one is pending, unless a nonzero value would be lost:
  // PostEvent(301) twice leaves one entry, PostEventValue(301, 5) twice leaves two.
  if (queue && code >= kEventPluginFirst && (rule != PostRule::Value || value == 0) && PluginEventPending(code))
    queue = false;
  if (queue) {
    MakeRoom();
    if (code < 256) ++EventQueue.pendingKeys;
    EventQueue.write->code = code;
    EventQueue.write->value = value;
    ++EventQueue.write;
    SetEvent(g_wake);
  } else if (rule == PostRule::Edit && value) {
    // No entry took over the selection block, so it is freed here. The fixed code makes
    // FreeEventValueBlock accept it whatever code was posted.
    FreeEventValueBlock(kEventEditSelection, value);
  }
  if (!holdsMutex) UnlockEventQueue();
  return static_cast<int32_t>(code);
}

// Applies to the list walk alone: WaitForEvent with a single code goes straight to TakeEvent and
// can still take these.
bool IsSkippedInLists(uint32_t code) { return code == kEventWindowFirst || (code >= 28 && code <= 31); }

// Walks the working value's list of decimal codes; takes the first pending.
bool TakeFirstListed(const uint8_t* p, const uint8_t* end);

uint64_t NowFileTime() {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

// An entry is an 8-byte due time followed by a 4-byte id, where id 0 marks a free slot. The
// 12-byte stride puts entry 1 at byte 12, which is not 8-byte aligned, hence the memcpy access.
uint8_t* AlarmAt(uint32_t i) { return static_cast<uint8_t*>(g_alarms.block) + i * kAlarmEntryBytes; }
uint64_t AlarmDue(uint32_t i) {
  uint64_t d;
  memcpy(&d, AlarmAt(i), 8);
  return d;
}
uint32_t AlarmId(uint32_t i) {
  uint32_t id;
  memcpy(&id, AlarmAt(i) + 8, 4);
  return id;
}
void SetAlarm(uint32_t i, uint64_t due, uint32_t id) {
  memcpy(AlarmAt(i), &due, 8);
  memcpy(AlarmAt(i) + 8, &id, 4);
}
uint32_t AlarmCount() { return g_alarms.block ? g_alarms.used / kAlarmEntryBytes : 0; }

void ArmTimerFor(uint64_t due) {
  g_armed_due = due;
  // The handle is read through its address on each call, so the main loop may create the timer
  // after InitializeEventQueue has run.
  if (!g_alarm_timer || !*g_alarm_timer) return;
  LARGE_INTEGER at;
  at.QuadPart = static_cast<LONGLONG>(due);  // positive: absolute UTC time
  SetWaitableTimer(*g_alarm_timer, &at, 0, nullptr, nullptr, FALSE);
}

}  // namespace

void InitializeEventQueue(const EventObjects& o) {
  // A repeated call without handles keeps the mutex and event already in use instead of creating
  // new ones. The event created here is manual-reset: it stays set until WaitForEvent resets it.
  g_mutex = o.mutex ? static_cast<HANDLE>(o.mutex) : (g_mutex ? g_mutex : CreateMutexA(nullptr, FALSE, nullptr));
  g_wake = o.wakeEvent ? static_cast<HANDLE>(o.wakeEvent) : (g_wake ? g_wake : CreateEventA(nullptr, TRUE, FALSE, nullptr));
  g_alarm_timer = reinterpret_cast<HANDLE const*>(o.alarmTimer);
  g_exit = o.exitRequested ? o.exitRequested : &g_own_exit;
  g_stop = o.mainLoopStop ? o.mainLoopStop : &g_own_stop;
  if (!EventQueue.start) {
    uint32_t real = 0;
    void* b = AllocLocal(kEventQueueFirstBytes, &real);
    if (!b) RaiseErrorExtra(72, kEventQueueFirstBytes);
    EventQueue.start = static_cast<EventQueueEntry*>(b);
    EventQueue.end = EventQueue.start + kEventQueueFirstBytes / sizeof(EventQueueEntry);
  }
  ResetEventQueue();
}

void ResetEventQueue() {
  EventQueue.read = EventQueue.write = EventQueue.start;
  EventQueue.pendingKeys = 0;
  CurrentEvent = {kNoCurrentEvent, 0};
}

void* EventQueueWakeEvent() { return g_wake; }
void* EventQueueMutexHandle() { return g_mutex; }

bool LockEventQueue(bool once) {
  for (;;) {
    DWORD r = WaitForSingleObject(g_mutex, kMutexStepMs);
    // An abandoned mutex still passes to the waiter, so it counts as held. Without once, the loop
    // ends only with ownership, which is why Post can ignore the result.
    if (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED) return true;
    if (once) return false;
  }
}
void UnlockEventQueue() { ReleaseMutex(g_mutex); }

int32_t PostEvent(uint32_t code) { return Post(code, 0, PostRule::Plain, false); }
int32_t PostEventValue(uint32_t code, uint32_t value) {
  return Post(code, value, PostRule::Value, code == kEventAlarm);
}
int32_t PostEditEvent(uint32_t code, uint32_t selectionBlock) {
  return Post(code, selectionBlock, PostRule::Edit, false);
}

// Takes the oldest entry with the code, even if entries with other codes were queued before it.
bool TakeEvent(uint32_t code) {
  for (EventQueueEntry* e = EventQueue.read; e < EventQueue.write; ++e) {
    if (e->code != code) continue;
    CurrentEvent = {static_cast<int32_t>(e->code), e->value};
    if (e == EventQueue.read) {
      ++EventQueue.read;
    } else {
      // Closes the gap and keeps the order of the rest: taking the third of five entries moves the
      // last two down by one.
      memmove(e, e + 1, (EventQueue.write - e - 1) * sizeof(EventQueueEntry));
      --EventQueue.write;
    }
    if (code < 256 && EventQueue.pendingKeys > 0) --EventQueue.pendingKeys;
    return true;
  }
  return false;
}

namespace {

uint32_t ParseDecimal(const uint8_t* p, const uint8_t* end, bool* ok) {
  uint64_t n = 0;
  *ok = p < end;
  for (; p < end; ++p) {
    // The range test runs before each multiplication, so the 64-bit sum cannot overflow.
    // 4294967296 passes the loop and is refused by the test after it; an empty field is refused
    // too.
    if (*p < '0' || *p > '9' || n > 0xFFFFFFFFull) {
      *ok = false;
      return 0;
    }
    n = n * 10 + (*p - '0');
  }
  if (n > 0xFFFFFFFFull) *ok = false;
  return static_cast<uint32_t>(n);
}

// Byte 0x01 opens the list, 0x03 separates elements and 0x02 closes it. List order decides, not
// age in the queue: for 300, 256, 278 it tries 300, passes over 256, then tries 278. Elements that
// are not plain decimal numbers are passed over.
bool TakeFirstListed(const uint8_t* p, const uint8_t* end) {
  if (p >= end || *p != 0x01) return false;
  ++p;
  while (p < end) {
    const uint8_t* e = p;
    int depth = 0;
    // Depth tracking keeps separators inside a nested list from splitting the element that holds
    // it.
    while (e < end) {
      if (*e == 0x01) ++depth;
      else if (*e == 0x02) { if (depth == 0) break; --depth; }
      else if (*e == 0x03 && depth == 0) break;
      ++e;
    }
    bool ok = false;
    uint32_t code = ParseDecimal(p, e, &ok);
    if (ok && !IsSkippedInLists(code) && TakeEvent(code)) return true;
    if (e >= end || *e == 0x02) break;
    p = e + 1;
  }
  return false;
}

}  // namespace

namespace {
const uint8_t* g_wait_list_start = nullptr;
const uint8_t* g_wait_list_end = nullptr;
}  // namespace

// Stores the pointers, not the bytes, so the list must stay valid and unchanged while WaitForEvent
// may walk it.
void SetEventWaitList(const uint8_t* start, const uint8_t* end) {
  g_wait_list_start = start;
  g_wait_list_end = end;
}

int32_t WaitForEvent(int32_t code, int32_t mode) {
  // TakeEvent overwrites CurrentEvent, so the previous record is saved and put back when nothing
  // is taken.
  CurrentEventRecord remembered = CurrentEvent;
  CurrentEvent.code = kNothingTakenYet;
  bool taken = false;
  bool skipped = false;
  for (;;) {
    if (LockEventQueue(true)) {
      taken = code >= 0 ? TakeEvent(static_cast<uint32_t>(code)) : TakeFirstListed(g_wait_list_start, g_wait_list_end);
      // Resetting under the mutex, after the search, loses no wake-up: an append has to follow the
      // unlock and sets the event again. Entries with other codes stay queued without waking this
      // loop a second time.
      ResetEvent(g_wake);
      UnlockEventQueue();
    }
    // The stop flag ends the wait in every mode, including -1, which ignores only the exit
    // request.
    if (taken || mode == 1 || *g_stop) break;
    if (mode == 0 && *g_exit) {
      // The exit request stands: look once more, then give up.
      if (skipped) break;
      skipped = true;
      continue;
    }
    // Every append sets the wake event: a time-out means nothing arrived.
    if (WaitForSingleObject(g_wake, 1000) != WAIT_OBJECT_0) break;
    CurrentEvent.code = kNoCurrentEvent;
  }
  if (!taken) {
    CurrentEvent = remembered;
    return -1;
  }
  return CurrentEvent.code;
}

// Also answers 0 when the mutex could not be had within one 5000 ms step.
int IsEventPending() {
  if (!LockEventQueue(true)) return 0;
  int pending = EventQueue.read < EventQueue.write ? 1 : 0;
  UnlockEventQueue();
  return pending;
}

uint32_t PendingEventCount() { return static_cast<uint32_t>(EventQueue.write - EventQueue.read); }

// For these codes the value is the address of a block. Other codes carry plain numbers, such as
// the alarm id of kEventAlarm, which must not be freed.
void FreeEventValueBlock(uint32_t code, uint32_t value) {
  if (value && ((code >= 28 && code <= 31) || code == kEventEditSelection))
    FreeLocal(reinterpret_cast<void*>(static_cast<uintptr_t>(value)));
}

void (*EmptyTypeAheadHook)() = nullptr;
void (*SelectionEventTakenHook)(uint32_t, uint32_t) = nullptr;
bool (*TypeAheadPendingHook)() = nullptr;
bool (*EditModifiedHook)() = nullptr;
uint32_t (*CopyEventValueHook)(uint8_t*, uint32_t) = nullptr;
volatile long EditQueueKeys = 0;
void (*TidyRecordSetsHook)() = nullptr;
void (*RequestLayoutHook)() = nullptr;

void PurgeEventQueue() {
  if (!LockEventQueue(true)) return;
  if (EmptyTypeAheadHook) EmptyTypeAheadHook();
  // Compacts in place: out starts at or before read and never overtakes e. Pending codes 65, 278,
  // 28, 300 become 278, 300, and the block of 28 is freed. No key code remains, so pendingKeys can
  // simply be zeroed.
  EventQueueEntry* out = EventQueue.start;
  for (EventQueueEntry* e = EventQueue.read; e < EventQueue.write; ++e) {
    if (e->code >= 256) *out++ = *e;
    else FreeEventValueBlock(e->code, e->value);
  }
  EventQueue.read = EventQueue.start;
  EventQueue.write = out;
  EventQueue.pendingKeys = 0;
  UnlockEventQueue();
}

// ---- Alarms ----

uint32_t AddAlarm(uint32_t seconds, uint32_t* failedSize) {
  if (seconds > kAlarmMaxSeconds) seconds = kAlarmMaxSeconds;
  uint32_t n = AlarmCount();
  uint32_t slot = n;
  // The first free slot is reused, so the table grows only when each slot holds an alarm.
  for (uint32_t i = 0; i < n; ++i)
    if (AlarmId(i) == 0) { slot = i; break; }
  if (slot == n) {
    // The table grows before anything else changes, quietly: the caller
    // holds the mutex and raises only after releasing it.
    uint32_t need = (n + 1) * kAlarmEntryBytes;
    uint32_t ask = need < kAlarmFirstBytes && !g_alarms.block ? kAlarmFirstBytes : need;
    if (ReserveBufferSpace(&g_alarms, ask, 1) < need) {
      if (failedSize) *failedSize = g_alarms.block ? (ask + 1024) & ~1023u : (ask + 7) & ~7u;
      if (!g_alarms.block) g_alarms = {};
      return 0;
    }
    g_alarms.used = need;
  }
  uint64_t due = NowFileTime();
  // Whole-second steps of at most 300 s keep the product inside 32 bits.
  while (seconds) {
    uint32_t step = seconds > 300 ? 300 : seconds;
    // 300 * 10000000 is 3000000000, which still fits; 700 seconds are added as 300, 300 and 100.
    // With 0 seconds the alarm is due at once.
    due += static_cast<uint64_t>(step * 10000000u);
    seconds -= step;
  }
  // The shared timer is moved only for an earlier alarm; a later one is picked up by ArmNextAlarm.
  if (g_armed_due == 0 || due < g_armed_due) ArmTimerFor(due);
  uint32_t id = g_alarm_counter + 1;
  // Id 0 marks a free slot and reports failure, so the counter wraps from 0xFFFFFFFF to 1.
  if (id == 0) id = 1;
  g_alarm_counter = id;
  SetAlarm(slot, due, id);
  return id;
}

void ArmNextAlarm() {
  uint64_t earliest = 0;
  uint32_t last = 0;
  for (uint32_t i = 0; i < AlarmCount(); ++i) {
    if (!AlarmId(i)) continue;
    last = i + 1;
    if (earliest == 0 || AlarmDue(i) < earliest) earliest = AlarmDue(i);
  }
  // Trims free slots at the end only: ids 5, 0, 7, 0, 0 leave three entries, 36 bytes. The free
  // slot in the middle stays for AddAlarm.
  if (g_alarms.block) g_alarms.used = last * kAlarmEntryBytes;
  g_armed_due = 0;
  if (earliest) ArmTimerFor(earliest);
}

void ServeDueAlarms() {
  if (!LockEventQueue(true)) return;
  g_armed_due = 0;
  uint64_t now = NowFileTime();
  for (uint32_t i = 0; i < AlarmCount(); ++i) {
    uint32_t id = AlarmId(i);
    if (id && AlarmDue(i) < now) {
      // Relies on the mutex taken above, because PostEventValue does not lock for kEventAlarm.
      // Slots are only cleared in this loop; ArmNextAlarm trims them afterwards, so the indexes
      // stay valid.
      PostEventValue(kEventAlarm, id);
      SetAlarm(i, 0, 0);
    }
  }
  ArmNextAlarm();
  UnlockEventQueue();
}

// Matching entries stay queued with value 0, so a waiter still receives kEventAlarm but no id.
// Passing id 0 clears the value of all pending alarm events.
void CancelAlarmEvents(uint32_t id) {
  for (EventQueueEntry* e = EventQueue.read; e < EventQueue.write; ++e)
    if (e->code == kEventAlarm && (id == 0 || e->value == id)) e->value = 0;
}

int64_t GetAlarmSecondsLeft(uint32_t id) {
  if (!id) return -1;
  uint64_t now = NowFileTime();
  for (uint32_t i = 0; i < AlarmCount(); ++i) {
    if (AlarmId(i) != id) continue;
    uint64_t due = AlarmDue(i);
    if (due <= now) return -1;
    // Rounds down: 15000000 ticks left answer 1, and less than a second answers 0, which differs
    // from -1.
    return static_cast<int64_t>((due - now) / kTicksPerSecond);
  }
  return -1;
}

// Frees the slot and retimes for the earliest remaining alarm. An event already queued for this id
// is untouched; CancelAlarmEvents handles those.
bool DeleteAlarm(uint32_t id) {
  if (!id) return false;
  for (uint32_t i = 0; i < AlarmCount(); ++i) {
    if (AlarmId(i) == id) {
      SetAlarm(i, 0, 0);
      ArmNextAlarm();
      return true;
    }
  }
  return false;
}

uint32_t AlarmIdAt(uint32_t index) { return index < AlarmCount() ? AlarmId(index) : 0; }
uint32_t AlarmSlotCount() { return AlarmCount(); }

void CancelAllAlarms() {
  g_armed_due = 0;
  // Ids start again at 1, so the values of queued alarm events are cleared below; otherwise an old
  // event could carry the id of a new alarm.
  g_alarm_counter = 0;
  if (g_alarms.block) ReserveBufferSpace(&g_alarms, 0, 1);
  g_alarms = {};
  if (g_alarm_timer && *g_alarm_timer) CancelWaitableTimer(*g_alarm_timer);
  CancelAlarmEvents(0);
}

// Counts slots in use, whereas AlarmSlotCount includes the free ones.
uint32_t ActiveAlarmCount() {
  uint32_t n = 0;
  for (uint32_t i = 0; i < AlarmCount(); ++i) n += AlarmId(i) != 0;
  return n;
}

// Ask after InitializeEventQueue, which may replace the private flag's address with the caller's.
volatile long* ExitRequestedAddress() { return g_exit; }
volatile long* MainLoopStopAddress() { return g_stop; }

}  // namespace vorka
