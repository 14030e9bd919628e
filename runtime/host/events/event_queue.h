// The evaluator's event queue: window procedures, timers, alarms, the
// standard-input reader and plug-in threads append entries, the evaluator
// takes them. Also the alarm table, the idle, periodic and busy-cursor timers
// and the key/timer built-ins.
#pragma once
#include <cstdint>

#include "memory.h"

namespace vorka {

struct EventQueueEntry {
  uint32_t code;
  uint32_t value;
};

// Named codes.
constexpr uint32_t kEventKeyLimit = 20;      // pending key events (codes < 256)
constexpr uint32_t kEventWindowFirst = 256;  // never waited for singly
constexpr uint32_t kEventEditChanged = 257;
constexpr uint32_t kEventPeriodicTimer = 258;
constexpr uint32_t kEventEditSelection = 270;
constexpr uint32_t kEventAlarm = 278;
constexpr uint32_t kEventPluginFirst = 300;  // 300 + slot
constexpr uint32_t kEventQueueFirstBytes = 256;
constexpr int32_t kNoCurrentEvent = -1;
constexpr int32_t kNothingTakenYet = 0x10000;

struct EventQueueState {
  EventQueueEntry* start;
  EventQueueEntry* end;
  EventQueueEntry* read;
  EventQueueEntry* write;
  uint32_t pendingKeys;
};
extern EventQueueState EventQueue;

struct CurrentEventRecord {
  int32_t code;
  uint32_t value;
};
extern CurrentEventRecord CurrentEvent;

// The objects the queue works with. Null handles make the queue create its
// own (tests); null flag addresses use private flags.
struct EventObjects {
  void* mutex;                  // EventQueueMutex
  void* wakeEvent;              // EvaluatorWakeEvent
  void* const* alarmTimer;      // address of the main loop's alarm timer handle
  volatile long* exitRequested; // ExitRequestedFlag
  volatile long* mainLoopStop;  // MainLoopStopFlag
  void* const* mainWindow;      // address of MainWindow (timers); null: no timers
  uint32_t mainThreadId;
};
// Allocates the buffer once (LocalAlloc, 256 bytes).
void InitializeEventQueue(const EventObjects& objects);
// At every evaluator start: positions to the start, no keys, no current event.
void ResetEventQueue();
void* EventQueueWakeEvent();
void* EventQueueMutexHandle();

// Answers -1 when the key limit dropped the event, else the code.
int32_t PostEvent(uint32_t code);
int32_t PostEventValue(uint32_t code, uint32_t value);
// Not queued when the newest pending entry has the same code.
int32_t PostEditEvent(uint32_t code, uint32_t selectionBlock);
// code -1: any code listed in the working value (priority order).
// mode 1 no wait; 0 wait up to 1000 ms unless exit is requested; -1 even then.
int32_t WaitForEvent(int32_t code, int32_t mode);
// Caller holds the mutex. True when an entry with the code was taken.
bool TakeEvent(uint32_t code);
int IsEventPending();
void PurgeEventQueue();
// Pending entries, oldest first (tests and WK's checks).
uint32_t PendingEventCount();
// For event 28-31 values and selection blocks: {u32, u32, NUL-terminated text}.
void FreeEventValueBlock(uint32_t code, uint32_t value);

// The list of codes that WaitForEvent(-1, ...) walks (the working value of JK).
void SetEventWaitList(const uint8_t* start, const uint8_t* end);
// The display empties its type-ahead key buffer through this when purging.
extern void (*EmptyTypeAheadHook)();
// The display keeps the path and offsets of a taken selection event (28-31)
// before its value block is freed.
extern void (*SelectionEventTakenHook)(uint32_t code, uint32_t value);
// The display's edit controls (null while no display is installed):
// true when the focused control holds keys typed ahead that the GUI thread
// should replay before RK sleeps; true (and the flag cleared) when the
// focused control was modified since the last event; the answer of GUI
// request 2 copied to out (capacity bytes at most).
extern bool (*TypeAheadPendingHook)();
extern bool (*EditModifiedHook)();
extern uint32_t (*CopyEventValueHook)(uint8_t* out, uint32_t capacity);
// Set while the evaluator is busy between waits: keys typed into an edit
// control are then held in the type-ahead ring.
extern volatile long EditQueueKeys;
// The display's first layout of an opened main display (TW and the waits).
extern void (*RequestLayoutHook)();
// RK lets the record-set engine tidy its storage before it sleeps.
extern void (*TidyRecordSetsHook)();
volatile long* ExitRequestedAddress();
volatile long* MainLoopStopAddress();

// Holds the queue mutex in 5000 ms steps; false after one failed step when
// `once` is set.
bool LockEventQueue(bool once);
void UnlockEventQueue();

// ---- Alarms ----
constexpr uint32_t kAlarmMaxSeconds = 604800;
// Answers the new alarm's id (caller holds the mutex); 0 when the table could
// not grow, with the size asked for in *failedSize (the caller releases the
// mutex and raises error 72 with it).
uint32_t AddAlarm(uint32_t seconds, uint32_t* failedSize = nullptr);
void ArmNextAlarm();
void ServeDueAlarms();
void CancelAlarmEvents(uint32_t id);
// Seconds left of alarm id; -1 when not found or already due.
int64_t GetAlarmSecondsLeft(uint32_t id);
void CancelAllAlarms();
uint32_t ActiveAlarmCount();
// False when no alarm has the id (caller holds the mutex).
bool DeleteAlarm(uint32_t id);
// Table entries in order, free ones answering 0.
uint32_t AlarmSlotCount();
uint32_t AlarmIdAt(uint32_t index);

// ---- Timers (window timers of the main window, changed on the main thread) ----
constexpr uint32_t kIdleMaxSeconds = 604800;
extern int32_t IdlePeriod;      // -1 stopped
// 0 activity since the last check, 1 armed, the period once it ran out; the
// environment block's activity flag points here.
extern volatile uint32_t IdleState;
extern int32_t IdleEndsOption;
extern int32_t PeriodicPeriod;  // -1 stopped
extern int32_t BusyCursorState;
volatile uint32_t* ActivityFlagAddress();
// Answers the period in effect; -1 when stopped (value 0).
int32_t StartIdleTimer(const uint8_t* value, uint32_t length);
void RearmIdleTimer();
// Restarts window timer 10 for the current period (host service 1).
void RestartIdleTimerForActivity();
void SetPeriodicTimer(int32_t seconds);

// Main thread, once: the helper window that carries timer changes made on
// other threads to the main window's thread.
void InitializeEventTimers(void* const* mainWindow, uint32_t mainThreadId);

// Runs on the main thread when the watchdog of QZ expires before the program
// gave the next QZ; installed by the runtime.
extern void (*WatchdogExpiredHook)();
// The busy cursor is due (1, main thread, when the busy delay ran out) or
// not (0, when the evaluator waits again); installed by the display.
extern void (*BusyCursorHook)(int busy);

// Registers the key and timer built-ins.
void RegisterEventBuiltins();

}  // namespace vorka
