// Joins the event queue and the plug-in layer to the runtime process: called
// once on the main thread before the error hooks are installed.
#include <windows.h>

#include "child/child.h"
#include "dispatch/dispatch.h"
#include "errors.h"
#include "event_queue.h"
#include "plugins.h"
#include "sets/exchange_set.h"
#include "startup/startup.h"
#include "display/display.h"
#include "display/live_data.h"
#include "display/media_items.h"
#include "display/window_services.h"

namespace vorka {

namespace {

// Reads MainWindow at each call, so a window created or replaced after the wiring is still seen;
// the handle is narrowed to its low 32 bits.
uint32_t MainWindowWord() { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(MainWindow)); }
bool ErrorBeingHandledNow() { return ErrorState.flag == 1; }
void UnloadAll(int freeLibraries) { UnloadAllDlls(freeLibraries); }
uint32_t EvaluatorThreadIdNow() { return PluginEnv.evaluatorThreadId; }

void ExchangeMemberOfSlot(uint32_t slot, bool loaded) {
  if (loaded) PrepareExchangeMember(slot);
  else EmptyExchangeMember(slot);
}

}  // namespace

// The evaluator thread calls this at every start (after the queue objects exist).
void StartEventsForEvaluator() {
  EventObjects o = {};
  o.mutex = EventQueueMutex;
  o.wakeEvent = EvaluatorWakeEvent;
  // The timer, the two flags and the window go over as addresses of globals, so later changes to
  // them stay visible; the mutex, wake event and main thread id are copied as they stand now.
  o.alarmTimer = reinterpret_cast<void* const*>(&AlarmWaitableTimer);
  o.exitRequested = reinterpret_cast<volatile long*>(&ExitRequestedFlag);
  o.mainLoopStop = reinterpret_cast<volatile long*>(&MainLoopStopFlag);
  o.mainWindow = reinterpret_cast<void* const*>(&MainWindow);
  o.mainThreadId = MainThreadId;
  InitializeEventQueue(o);
  // Right only because this runs on the evaluator thread itself; EvaluatorThreadIdNow reads the
  // stored id back on demand.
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
  PluginEnv.setService = HostSetService;
  PluginEnv.exchangeMember = ExchangeMemberOfSlot;
  ExchangeEnv.lock = &EvaluatorLock;
  ExchangeEnv.errorBeingRaised = ErrorBeingHandledNow;
  // A function and not the id: StartEventsForEvaluator stores the id later, and stores it again at
  // every evaluator start.
  ExchangeEnv.evaluatorThreadId = EvaluatorThreadIdNow;
  Services.serve_due_alarms = ServeDueAlarms;
  Services.unload_all_dlls = UnloadAll;
  Services.free_gdi_resources = FreeDisplayGdiResources;
  Services.add_tray_icon = AddTrayIconService;
  Services.remove_tray_icon = RemoveTrayIconService;
  Services.close_all_media = CloseAllMedia;
  Services.repaint_live_regions = RepaintLiveRegions;
  InstallLiveData(reinterpret_cast<void* const*>(&RepaintRequestEvent));
  // Handed over and not called here: on this thread it would record the main thread as the
  // evaluator.
  Services.start_events = StartEventsForEvaluator;
  InstallPluginLayer();
  RegisterEventBuiltins();
}

}  // namespace vorka
