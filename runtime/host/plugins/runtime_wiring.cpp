// Joins the event queue and the plug-in layer to the runtime process: called
// once on the main thread before the error hooks are installed.
#include <windows.h>

#include "child/child.h"
#include "dispatch/dispatch.h"
#include "errors.h"
#include "event_queue.h"
#include "plugins.h"
#include "startup/startup.h"

namespace vorka {

namespace {

uint32_t MainWindowWord() { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(MainWindow)); }
bool ErrorBeingHandledNow() { return ErrorState.flag == 1; }
void UnloadAll(int freeLibraries) { UnloadAllDlls(freeLibraries); }

}  // namespace

// The evaluator thread calls this at every start (after the queue objects exist).
void StartEventsForEvaluator() {
  EventObjects o = {};
  o.mutex = EventQueueMutex;
  o.wakeEvent = EvaluatorWakeEvent;
  o.alarmTimer = reinterpret_cast<void* const*>(&AlarmWaitableTimer);
  o.exitRequested = reinterpret_cast<volatile long*>(&ExitRequestedFlag);
  o.mainLoopStop = reinterpret_cast<volatile long*>(&MainLoopStopFlag);
  o.mainWindow = reinterpret_cast<void* const*>(&MainWindow);
  o.mainThreadId = MainThreadId;
  InitializeEventQueue(o);
  PluginEnv.evaluatorThreadId = GetCurrentThreadId();
  PluginEnv.interruptEvent = InterruptEvent;
  StartIdleTimer(nullptr, 0);
}

void InitializeEventsAndPlugins() {
  InitializeEventTimers(reinterpret_cast<void* const*>(&MainWindow), MainThreadId);
  WatchdogExpiredHook = WatchdogExpired;
  PluginEnv.mainWindow = MainWindowWord;
  PluginEnv.mainThreadId = MainThreadId;
  PluginEnv.errorBeingHandled = ErrorBeingHandledNow;
  PluginEnv.evaluatorLock = &EvaluatorLock;
  PluginEnv.childSharedBlock = InheritedDataPointerAddress();
  Services.serve_due_alarms = ServeDueAlarms;
  Services.unload_all_dlls = UnloadAll;
  Services.start_events = StartEventsForEvaluator;
  InstallPluginLayer();
  RegisterEventBuiltins();
}

}  // namespace vorka
