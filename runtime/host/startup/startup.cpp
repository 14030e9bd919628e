// WinMain, the process start-up, the main loop and the evaluator thread.
#include "startup.h"

#include <cstdio>
#include <cstring>
#include <string>

#include <objbase.h>

#include "child/child.h"
#include "child/debug_channel.h"
#include "command_line.h"
#include "dump/dump.h"
#include "display/display.h"
#include "clock.h"
#include "errors.h"
#include "event_log.h"
#include "event_queue.h"
#include "platform_calls.h"
#include "gui_request.h"
#include "memory.h"
#include "stdio.h"
#include "locale/locale_library.h"
#include "dispatch/dispatch.h"
#include "system/display_settings.h"
#include "eval/datastack.h"
#include "eval/evaluator.h"
#include "eval/raise.h"
#include "eval/restart.h"
#include "eval/set_store.h"
#include "sets/codeset_io.h"
#include "vorka/child_link.h"
#include "vorka/plugin_abi.h"
#include "sets/listset_stacks.h"
#include "sets/set_registry.h"
#include "sets/records/recordset_functions.h"
#ifdef VORKA_HAVE_FOLDKEEP
#include "foldkeep/ztool.h"
#include "files/files.h"
#endif

namespace vorka {

void CreateEveryoneFileSecurity();

HWND MainWindow = nullptr;
HANDLE DisplayMutex = nullptr;
DWORD MainThreadId = 0;
DWORD RuntimeProcessId = 0;
HMODULE RuntimeModule = nullptr;
const char* ProcessCommandLine = "";
const char* CommandLineRest = "";
uint32_t EvaluatorContextId = 0;
DWORD EvaluatorThreadIdValue = 0;
HANDLE EvaluatorThreadHandle = nullptr;
HANDLE EvaluatorAckEvent = nullptr;
volatile LONG MainLoopStopFlag = 0;
volatile LONG ExitRequestedFlag = 0;
uint32_t RuntimeExitCode = 0;
volatile LONG SuspendImmuneFlag = 0;
uint32_t StartShowState = 1;
char RuntimeFolder[MAX_PATH] = {0};
bool Davo3EngineChosen = false;

HANDLE EventQueueMutex = nullptr;
HANDLE EvaluatorWakeEvent = nullptr;
CRITICAL_SECTION EvaluatorLock;
HANDLE SuspendEvent, ResumeEvent, DebugRequestEvent, QuitEvent, DebugReplyEvent, ExitEvent;
HANDLE RepaintRequestEvent, GuiRequestEvent, AlarmWaitableTimer, InterruptEvent, LayoutDoneEvent;

char DebugPipeName[64];
char QuitEventName[48];
char ExitEventName[48];
const char kSuspendEventName[] = "TALVORIN.VORKA.SUSPEND";
const char kResumeEventName[] = "TALVORIN.VORKA.RESUME";

RuntimeServices Services = {};

namespace {

bool FunctionKeyHandler(int32_t number);

constexpr char kMainWindowClass[] = "VorkaJX";
// Deep member recursion must meet the evaluator's own depth check (error 72)
// long before the processor stack ends, and the fault path needs room left.
constexpr SIZE_T kEvaluatorStackReserve = 64u << 20;
constexpr ULONG kEvaluatorStackGuarantee = 64u << 10;
constexpr DWORD kAckWaitMs = 5000;
constexpr DWORD kAckDebuggerExtraMs = 25000;

EvaluatorRestartPoint g_evaluator_restart;
void* g_main_loop_jump[5];
void* g_main_loop_seh = nullptr;
bool g_tray_icon_shown = false;
bool g_vectored_handler_installed = false;
UINT g_dll_keyboard_message = 0;  // "VORKA.DLLKBMSG", word 14 of every plug-in's block

void Protect(HANDLE h) { SetHandleInformation(h, HANDLE_FLAG_PROTECT_FROM_CLOSE, HANDLE_FLAG_PROTECT_FROM_CLOSE); }

void CloseProtected(HANDLE* h) {
  if (!*h) return;
  SetHandleInformation(*h, HANDLE_FLAG_PROTECT_FROM_CLOSE, 0);
  CloseHandle(*h);
  *h = nullptr;
}

HANDLE MakeEvent(const char* name, BOOL manual) {
  HANDLE h = CreateEventA(name ? &ObjectSecurityAttributes : nullptr, manual, FALSE, name);
  if (!h) RaiseFatalError("System cannot create an event object", -1);
  Protect(h);
  return h;
}

// A character typed into the main window, or the fallback by which a plug-in
// without the registered message hands the runtime its event key.
void PostCharacter(WPARAM code) {
  *ActivityFlagAddress() = 0;
  if (code == '\t' && GetKeyState(VK_SHIFT) < 0) code = 11;
  // Before the first evaluator start there is no queue to take the key.
  if (EventQueueMutexHandle()) PostEvent(static_cast<uint32_t>(code));
}

LRESULT CALLBACK MainWindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (HandleGuiRequestMessage(msg)) return 0;
  intptr_t answer = 0;
  if (DisplayMainWindowMessage(hwnd, msg, wp, lp, &answer)) return answer;
  if (g_dll_keyboard_message && msg == g_dll_keyboard_message) {
    *ActivityFlagAddress() = 0;
    if (EventQueueMutexHandle()) PostEvent(static_cast<uint32_t>(wp));
    return 0;
  }
  switch (msg) {
    case WM_CHAR:
      PostCharacter(wp);
      return 0;
    case kStartIdleTimerMessage:
      SetTimer(hwnd, kIdleTimerId, static_cast<UINT>(wp ? wp : kIdleTimerDefaultMs), nullptr);
      return 0;
    case WM_TIMER:
      return 0;
    case WM_CLOSE:  // the hidden window lives as long as the process
      return 0;
    default:
      return DefWindowProcA(hwnd, msg, wp, lp);
  }
}

bool RegisterWindowClasses() {
  WNDCLASSA wc = {};
  wc.style = CS_HREDRAW | CS_VREDRAW;
  wc.lpfnWndProc = MainWindowProc;
  wc.hInstance = GetModuleHandleA(nullptr);
  wc.hIcon = LoadIconA(wc.hInstance, MAKEINTRESOURCEA(1));
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  // No class cursor: the display sets it on WM_SETCURSOR.
  wc.lpszClassName = kMainWindowClass;
  g_dll_keyboard_message = RegisterWindowMessageA(VORKA_DLL_KEYBOARD_MESSAGE_NAME);
  return RegisterClassA(&wc) != 0 && RegisterDisplayWindowClasses(wc.hInstance);
}

void SetExceptionPolicy() {
  // SetLock with its counter 0 belongs to the set registry, which starts it itself.
  STARTUPINFOA si;
  si.cb = sizeof si;
  GetStartupInfoA(&si);
  StartShowState = (si.dwFlags & STARTF_USESHOWWINDOW) ? si.wShowWindow : 1;
  CreateEveryoneFileSecurity();
  HMODULE k32 = GetModuleHandleA("kernel32.dll");
  using GetPolicy = BOOL(WINAPI*)(LPDWORD);
  using SetPolicy = BOOL(WINAPI*)(DWORD);
  auto get = reinterpret_cast<GetPolicy>(reinterpret_cast<void*>(GetProcAddress(k32, "GetProcessUserModeExceptionPolicy")));
  auto set = reinterpret_cast<SetPolicy>(reinterpret_cast<void*>(GetProcAddress(k32, "SetProcessUserModeExceptionPolicy")));
  if (get && set) {
    DWORD flags = 0;
    if (get(&flags)) set(flags & ~1u);
  }
}

// Wiring of the error policy to this process.
void ExitHook(uint32_t code) {
  if (g_vectored_handler_installed) {
    RemoveExceptionHandlers();
    g_vectored_handler_installed = false;
  }
#ifdef VORKA_HAVE_FOLDKEEP
  DWORD tid = GetCurrentThreadId();
  if (tid == MainThreadId || tid == EvaluatorThreadIdValue) ZToolCleanup();
#endif
  ExitProcess(code);
}
uint32_t ExitCodeHook() { return RuntimeExitCode; }
void* MainWindowHook() { return MainWindow; }
void ReinitializeEvaluatorLock() { InitializeCriticalSection(&EvaluatorLock); }
bool SuspendSafely(void* thread) {
#ifdef VORKA_HAVE_FOLDKEEP
  return ZToolSuspendThreadSafely(static_cast<HANDLE>(thread)) != static_cast<DWORD>(-1);
#else
  return SuspendThread(static_cast<HANDLE>(thread)) != static_cast<DWORD>(-1);
#endif
}
bool HoldLibraryLocks() {
#ifdef VORKA_HAVE_FOLDKEEP
  return ZToolHoldLibraryLocks() != 0;
#else
  return false;
#endif
}
void ReleaseLibraryLocks() {
#ifdef VORKA_HAVE_FOLDKEEP
  ZToolReleaseLibraryLocks();
#endif
}
// The evaluator was terminated: whatever set or load lock it held is gone
// with it, and a try-enter from its successor would give up.
void RecreateAbandonedLocks() {
  RecreateSetLock();
  RecreateLoadLock();
}
// The raising thread gives back the set and load locks it holds itself.
void ReleaseOwnSetLocks() {
  RecoverSetLock();
  LeaveLoadLockIfOwner();
}
int32_t LastDllCallHook() { return static_cast<int32_t>(LastDllCall); }
uint32_t CurrentMemberHook() { return CurrentMember; }
uint32_t CurrentCodesetHook() { return CurrentCodeset; }
void RemoveTrayIconHook() {
  if (g_tray_icon_shown && Services.remove_tray_icon) Services.remove_tray_icon();
  g_tray_icon_shown = false;
}
void FatalFromEvaluator(const char* text) { RaiseFatalError(text, 0); }
void SetErrorModeFromEvaluator(int32_t mode) { ErrorMode = mode; }

uintptr_t StackBase() { return reinterpret_cast<uintptr_t>(DataStack.base); }
uint32_t StackCommitted() { return DataStack.committedSize; }
bool StackGrow(uint32_t need) { return GrowDataStack(need) == 1; }

void WriteDumpsHook() { WriteDumps(); }
// Only when the debugger channel asked for minidumps of faults.
void WriteMiniDumpHook(void* pointers) {
  if (FaultMinidumpFlag) WriteMiniDump(pointers);
}

void InstallHooks() {
  ErrorHooks hooks = {};
  hooks.shutdown_runtime = ShutdownRuntime;
  hooks.restart_evaluator = RestartEvaluator;
  hooks.exit_runtime_process = ExitHook;
  hooks.runtime_exit_code = ExitCodeHook;
  hooks.remove_tray_icon = RemoveTrayIconHook;
  hooks.reinitialize_evaluator_lock = ReinitializeEvaluatorLock;
  hooks.suspend_thread_safely = SuspendSafely;
  hooks.hold_library_locks = HoldLibraryLocks;
  hooks.release_library_locks = ReleaseLibraryLocks;
  hooks.recreate_abandoned_locks = RecreateAbandonedLocks;
  hooks.release_set_lock = ReleaseOwnSetLocks;
  hooks.last_dll_call = LastDllCallHook;
  hooks.current_member = CurrentMemberHook;
  hooks.current_codeset = CurrentCodesetHook;
  hooks.unload_all_dlls = Services.unload_all_dlls;
  hooks.free_gdi_resources = Services.free_gdi_resources;
  hooks.close_all_media = Services.close_all_media;
  hooks.destroy_context_heap = Services.destroy_context_heap;
  hooks.close_all_files = Services.close_files_and_views;
  hooks.main_window = MainWindowHook;
  hooks.builtin_answer = ErrorReportAnswer;
  hooks.snapshot_opened_stacks = SnapshotOpenedStacks;
  hooks.run_child_runtime = RunErrorHandlerChild;
  hooks.write_dumps = WriteDumpsHook;
  hooks.write_call_stack_file = WriteCallStackFiles;
  hooks.write_minidump = WriteMiniDumpHook;
  SetErrorHooks(hooks);
  InstallErrorPolicy();
  SetFatalErrorHandler(FatalFromEvaluator);
  SetErrorModeHook = SetErrorModeFromEvaluator;
}

void ReleaseSetStorage() {
  RecoverSetLock();
  LeaveLoadLockIfOwner();
  DestroySetStorage();
}

void StartEvaluatorThread() {
  unsigned long tid = 0;
  HANDLE h = StartThread(&ObjectSecurityAttributes, kEvaluatorStackReserve, EvaluatorThreadProc, nullptr,
                         STACK_SIZE_PARAM_IS_A_RESERVATION, &tid);
  if (!h) RaiseFatalError("System cannot create evaluator thread", -1);
  if (EvaluatorThreadHandle) CloseHandle(EvaluatorThreadHandle);
  EvaluatorThreadHandle = h;
  EvaluatorThreadIdValue = tid;
  SetEvaluatorThread(tid, h);
}

void ExitHandleSignalled() {
  InterlockedExchange(&ExitRequestedFlag, 1);
  SetEvent(InterruptEvent);
  SetEvent(EvaluatorWakeEvent);
}

void DebugRequestSignalled() {
  bool served = Services.read_debugger_commands && Services.read_debugger_commands(false);
  SetEvent(DebugReplyEvent);
  // Debuggers that asked at the same moment share one wake of the request
  // event: each one still waiting on its command pipe is served in this turn
  // rather than left to its time-out.
  for (uint32_t i = 1; served && i < child_link::kPipeInstances; ++i) {
    served = Services.read_debugger_commands(true);
    if (served) SetEvent(DebugReplyEvent);
  }
}

void PumpMessages() {
  MSG msg;
  while (!MainLoopStopFlag && PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
    if (!msg.hwnd) continue;  // thread messages carry nothing for the runtime
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
  }
}

__attribute__((noinline, noreturn)) void ReenterMainLoop() {
  __asm__ volatile("movl %0, %%fs:0" : : "r"(g_main_loop_seh) : "memory");
  __builtin_longjmp(g_main_loop_jump, 1);
}

void SetStackGuarantee() {
  using Guarantee = BOOL(WINAPI*)(PULONG);
  auto fn = reinterpret_cast<Guarantee>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "SetThreadStackGuarantee")));
  ULONG size = kEvaluatorStackGuarantee;
  if (fn) fn(&size);
}

}  // namespace

// ---------------------------------------------------------------- start-up

void InitializeCoreResources() {
  LARGE_INTEGER f, c;
  QueryPerformanceFrequency(&f);
  QueryPerformanceCounter(&c);
  (void)GetTickCount64();
  InitializeDataStack();
  EventQueueMutex = CreateMutexA(nullptr, FALSE, nullptr);
  if (!EventQueueMutex) RaiseFatalError("System cannot create a mutex object", -1);
  EvaluatorWakeEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (!EvaluatorWakeEvent) RaiseFatalError("System cannot create an event object", -1);
  Protect(EventQueueMutex);
  Protect(EvaluatorWakeEvent);
  ResetStdHandles();
  CurrentMember = 0;
  InitializeCriticalSection(&EvaluatorLock);
  if (!RegisterWindowMessageA("VORKA.DRAGDROPMSG")) {}
  if (!RegisterGuiRequestMessage()) RaiseError(80);
  CoInitialize(nullptr);
}

void InitializeRuntime() {
  RegisterRuntimeEventSource();
  RuntimeProcessId = GetCurrentProcessId();
  InitializeProcessClocks();
  PauseRefusedFlag = &ExitRequestedFlag;
  MainThreadId = GetCurrentThreadId();
  SetMainThreadId(MainThreadId);
  RuntimeModule = GetModuleHandleA(nullptr);
#ifdef VORKA_HAVE_FOLDKEEP
  ZToolInitialize(0);
  // A fault inside the library is reported as the library's.
  SetCodeRange(kModuleFoldkeep, reinterpret_cast<uintptr_t>(&FoldkeepCodeStart),
               reinterpret_cast<uintptr_t>(&FoldkeepCodeEnd));
#endif
  InitializeCoreResources();
  GetModuleFileNameA(RuntimeModule, RuntimeFolder, sizeof RuntimeFolder);
  if (char* slash = strrchr(RuntimeFolder, '\\')) *slash = 0;
  char temp[MAX_PATH];
  if (GetTempPathA(sizeof temp, temp)) SetCurrentDirectoryA(temp);
  snprintf(DebugPipeName, sizeof DebugPipeName, "\\\\.\\PIPE\\RTALVORIN.VORKA.DEBUG.%lu",
           static_cast<unsigned long>(RuntimeProcessId));
  snprintf(QuitEventName, sizeof QuitEventName, "TALVORIN.VORKA.QUIT.%lu", static_cast<unsigned long>(RuntimeProcessId));
  snprintf(ExitEventName, sizeof ExitEventName, "TALVORIN.VORKA.EXIT.%lu", static_cast<unsigned long>(RuntimeProcessId));
  CreateObjectSecurity();
  SetExceptionPolicy();
  EvaluatorAckEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  if (!EvaluatorAckEvent) RaiseFatalError("System cannot create an event object", -1);
  Protect(EvaluatorAckEvent);
  InstallExceptionHandlers();
  g_vectored_handler_installed = true;
  DataStackFaultRange range = {StackBase, StackCommitted, DataStack.reserveSize, StackGrow};
  SetDataStackFaultRange(range);
  // A child runtime (last byte 0x7F) reads its parent's block here and
  // goes on with the command line cut before the tail.
  OpenChildLink(&ProcessCommandLine);
  CommandLineRest = SkipProgramName(ProcessCommandLine);
  // The record-set engine is chosen once, before the evaluator starts.
  Davo3EngineChosen = SelectRecordSetEngine(RuntimeFolder, CommandLineRest) == 1;
}

void RunMainLoop() {
  __asm__ volatile("movl %%fs:0, %0" : "=r"(g_main_loop_seh));
  __builtin_setjmp(g_main_loop_jump);
  // Entered again after an error on the main thread: the objects of the
  // previous round go first.
  HANDLE* objects[] = {&SuspendEvent, &ResumeEvent, &DebugRequestEvent, &QuitEvent, &DebugReplyEvent, &ExitEvent,
                       &RepaintRequestEvent, &GuiRequestEvent, &AlarmWaitableTimer, &InterruptEvent, &LayoutDoneEvent};
  for (HANDLE* h : objects) CloseProtected(h);
  SuspendEvent = MakeEvent(kSuspendEventName, TRUE);
  ResumeEvent = MakeEvent(kResumeEventName, TRUE);
  DebugRequestEvent = MakeEvent(DebugRequestEventName(), FALSE);
  QuitEvent = MakeEvent(QuitEventName, FALSE);
  DebugReplyEvent = MakeEvent(DebugReplyEventName(), FALSE);
  ExitEvent = MakeEvent(ExitEventName, FALSE);
  RepaintRequestEvent = MakeEvent(nullptr, FALSE);
  GuiRequestEvent = MakeEvent(nullptr, FALSE);
  AlarmWaitableTimer = CreateWaitableTimerA(nullptr, FALSE, nullptr);
  if (!AlarmWaitableTimer) RaiseFatalError("System cannot create an event object", -1);
  Protect(AlarmWaitableTimer);
  InterruptEvent = MakeEvent(nullptr, TRUE);
  LayoutDoneEvent = MakeEvent(nullptr, FALSE);
  SetGuiRequestObjects(GuiRequestEvent, EvaluatorAckEvent, MainWindow);
  InstallDisplay(MainWindow, LayoutDoneEvent, InterruptEvent);
  FunctionKeyHook = FunctionKeyHandler;

  StartEvaluatorThread();
  DWORD w = WaitForSingleObject(EvaluatorAckEvent, kAckWaitMs);
  if (w == WAIT_TIMEOUT && IsDebuggerPresent()) w = WaitForSingleObject(EvaluatorAckEvent, kAckDebuggerExtraMs);
  if (w != WAIT_OBJECT_0) {
    TerminateThread(EvaluatorThreadHandle, 0);
    RaiseFatalError("Evaluator thread could not acknowledge", 0);
  }

  HANDLE handles[7] = {SuspendEvent, DebugRequestEvent, QuitEvent, ExitEvent, RepaintRequestEvent, GuiRequestEvent,
                       AlarmWaitableTimer};
  while (!MainLoopStopFlag) {
    DWORD r = MsgWaitForMultipleObjects(7, handles, FALSE, INFINITE, QS_ALLINPUT);
    switch (r - WAIT_OBJECT_0) {
      case 0: SuspendUntilResume(SuspendEvent, ResumeEvent); break;
      case 1: DebugRequestSignalled(); break;
      case 2: ExitRuntimeProcess();
      case 3: ExitHandleSignalled(); break;
      case 4: if (Services.repaint_live_regions) Services.repaint_live_regions(); break;
      case 5: GuiRequestExecute(); break;
      case 6: if (Services.serve_due_alarms) Services.serve_due_alarms(); break;
      case 7: PumpMessages(); break;
      default: break;
    }
  }
  CloseProtected(&ResumeEvent);
  CloseProtected(&DebugReplyEvent);
  CloseProtected(&SuspendEvent);
  CloseProtected(&DebugRequestEvent);
  CloseProtected(&ExitEvent);
  CloseProtected(&QuitEvent);
}

// ---------------------------------------------------------------- evaluator

void InitializeHostEvaluator() {
  ErrorMode = -1;
  InitializeEvaluator();
  ResetEvaluatorState();
  InterlockedExchange(&ExitRequestedFlag, 0);
  LastDllCall = kNoDllCall;
  EnsureRuntimeHeap();
  if (Services.create_default_fonts) Services.create_default_fonts();
  // Timers belong to the thread that owns the window.
  if (Services.start_events) Services.start_events();
  else PostMessageA(MainWindow, kStartIdleTimerMessage, kIdleTimerDefaultMs, 0);
  DataStack.base[0] = kNilByte;
  DataStackTop = DataStack.base + 1;
  WorkingValue = {DataStackTop, DataStackTop};
}

DWORD WINAPI EvaluatorThreadProc(void*) {
  SetStackGuarantee();
  VORKA_ARM_RESTART_POINT(g_evaluator_restart);
  // Every restart in place lands here with the processor stack reset.
  SetEvent(EvaluatorAckEvent);
  // A restart starts from an empty registry; an error may have left the set
  // and load locks held.
  ReleaseSetStorage();
  InitializeHostEvaluator();
  InstallRuntimeBuiltins();
  if (StartShowState == 0 && Services.add_tray_icon) {
    Services.add_tray_icon();
    g_tray_icon_shown = true;
  }
  const char* rest = CommandLineRest;
  if (!(Services.resource_start_codeset && Services.resource_start_codeset())) {
    // The path is built on the data stack, where the working value goes next.
    Byte* path = DataStackTop;
    uint32_t room = DataStack.committedSize - 2;
    uint32_t n = BuildStartFilePath(rest, RuntimeFolder, reinterpret_cast<char*>(path), room, &rest);
    if (n >= room) {
      ReserveDataStackBytes(path, n + 1);
      n = BuildStartFilePath(CommandLineRest, RuntimeFolder, reinterpret_cast<char*>(path), n + 1, &rest);
    }
    path[n] = 0;
    InitialCodesetLoad(reinterpret_cast<char*>(path));
  }
  const uint8_t* value = reinterpret_cast<const uint8_t*>(FirstWorkingValue(rest));
  uint32_t length = static_cast<uint32_t>(strlen(reinterpret_cast<const char*>(value)));
  // A child's first value comes from its parent's block, not the command line.
  ChildFirstValue(&value, &length);
  ReserveDataStackBytes(DataStackTop, length);
  memcpy(DataStackTop, value, length);
  WorkingValue = {DataStackTop, DataStackTop + length};
  RunInitialCodeset();
  ShutdownRuntime();
}

void RestartEvaluator() {
  DWORD tid = GetCurrentThreadId();
  if (tid == EvaluatorThreadIdValue && !EvaluatorStackSpent()) JumpToEvaluatorRestart();
  if (tid == MainThreadId) ReenterMainLoop();
  StartEvaluatorThread();
  ExitThread(0);
}

// ---------------------------------------------------------------- shut-down

void ShutdownRuntime() {
  RemoveTrayIconHook();
  if (ErrorState.flag != 1) ErrorState.flag = -1;
  RecoverSetLock();
  LeaveLoadLockIfOwner();
  // Set storage belongs to the evaluator thread, which may still be running
  // when another thread shuts down: only the evaluator frees it.
  if (GetCurrentThreadId() == EvaluatorThreadIdValue) DestroySetStorage();
  if (Services.close_files_and_views) Services.close_files_and_views();
  if (Services.release_child_link) Services.release_child_link();
  if (Services.close_all_media) Services.close_all_media();
  if (Services.unload_all_dlls) Services.unload_all_dlls(1);
  if (Services.free_gdi_resources) Services.free_gdi_resources();
  if (Services.finish_pending_drop) Services.finish_pending_drop();
  if (Services.destroy_context_heap) Services.destroy_context_heap();
  FreeObjectSecurity();
  if (Services.free_locale_dll) Services.free_locale_dll();
  InterlockedExchange(&ExitRequestedFlag, 1);
  if (GetCurrentThreadId() == MainThreadId) ExitRuntimeProcess();
  InterlockedExchange(&MainLoopStopFlag, 1);
  PostMessageA(MainWindow, WM_QUIT, 0, 0);
  ExitThread(0);
}

void ExitRuntimeProcess() {
  ExitHook(ExitCodeForEnding(RuntimeExitCode));
  ExitProcess(ExitCodeForEnding(RuntimeExitCode));  // the hook must not return; this keeps the promise if it does
}

// ---------------------------------------------------------------- main-thread services

// The program did not give its next QZ in time. The evaluator is stopped
// first, safely (no thread is frozen inside a lock), so the report and the
// dumps read a state that no longer moves; then the process ends.
void WatchdogExpired() {
  SuspendSafely(EvaluatorThreadHandle);
  ErrorState.flag = -1;
  ErrorState.number = 87;
  ReportErrorEvent(kEventError, "Evaluator thread could not acknowledge");
  if (GetErrorHooks().write_dumps) GetErrorHooks().write_dumps();
  ExitHook(kErrorExitCode);
  ExitProcess(kErrorExitCode);
}

namespace {

// The dumps written while the evaluator is held between statements, and the
// hot key's handler list copied meanwhile (when asked: the program may change
// it once it runs again); false when it could not be held. A failed resume
// ends the process.
bool DumpWithEvaluatorHeld(bool debugState, std::string* handlers = nullptr) {
  if (!TryEnterCriticalSection(&EvaluatorLock)) return false;
  if (!SuspendSafely(EvaluatorThreadHandle)) {
    LeaveCriticalSection(&EvaluatorLock);
    return false;
  }
  if (GetErrorHooks().write_dumps) GetErrorHooks().write_dumps();
  if (debugState && Services.write_debug_state) Services.write_debug_state();
  if (handlers) {
    uint32_t length = 0;
    const uint8_t* list = HotKeyHandlers(&length);
    handlers->assign(reinterpret_cast<const char*>(list), length);
  }
  LeaveCriticalSection(&EvaluatorLock);
  if (ResumeThread(EvaluatorThreadHandle) == static_cast<DWORD>(-1)) {
    InterlockedExchange(&MainLoopStopFlag, 1);
    ExitRuntimeProcess();
  }
  return true;
}

constexpr uint32_t kHotKeyAnsweredEvent = 272;

// The main window's function keys against the hot key Zy keeps: the dumps,
// then the kept handler list in a child runtime; its answer queues 272.
bool FunctionKeyHandler(int32_t number) {
  uint32_t key = HotKeyNumber();
  if (!key || static_cast<uint32_t>(number) != key) return false;
  std::string handlers;
  if (!DumpWithEvaluatorHeld(false, &handlers) || !DumpWorkBufferExists() || handlers.empty()) return true;
  const uint8_t* list = reinterpret_cast<const uint8_t*>(handlers.data());
  if (RunHandlerList(list, static_cast<uint32_t>(handlers.size())) && EventQueueMutexHandle())
    PostEvent(kHotKeyAnsweredEvent);
  return true;
}

}  // namespace

void ServeDebugRequest() { DumpWithEvaluatorHeld(true); }

void SuspendUntilResume(HANDLE suspend_event, HANDLE resume_event) {
  if (SuspendImmuneFlag) {
    Sleep(100);
    return;
  }
  if (!SuspendSafely(EvaluatorThreadHandle)) return;
  WaitForSingleObject(resume_event, 60000);
  ResetEvent(suspend_event);
  if (ResumeThread(EvaluatorThreadHandle) == static_cast<DWORD>(-1)) {
    InterlockedExchange(&MainLoopStopFlag, 1);
    ExitRuntimeProcess();
  }
}

// ---------------------------------------------------------------- XZ

void FunXZ() {
  const Byte* p = WorkingValue.start;
  const Byte* end = WorkingValue.end;
  bool list = p < end && *p == kListOpen;
  if (list) ++p;
  // An exit code has 32 bits: a larger number is held at the largest code
  // rather than wrapped (wrapped, it could even read as success).
  uint64_t code = 0;
  const Byte* digits = p;
  while (p < end && *p >= '0' && *p <= '9') {
    code = code * 10 + (*p++ - '0');
    if (code > 0xFFFFFFFFull) code = 0x100000000ull;
  }
  bool number = p > digits && (list ? (p == end || *p == kListSeparator || *p == kListClose) : p == end);
  RuntimeExitCode = number ? (code > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(code)) : 0;
  if (list) return;
  InterlockedExchange(&MainLoopStopFlag, 1);
  ShutdownRuntime();
}

}  // namespace vorka

// ---------------------------------------------------------------- entry

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  using namespace vorka;
  // Plug-ins and support DLLs load by relative name while the current folder
  // is the user's temp folder: keep that folder out of the DLL search.
  SetDllDirectoryW(L"");
  MainThreadId = GetCurrentThreadId();
  SetMainThreadId(MainThreadId);
  InitializeEventsAndPlugins();
  Services.close_files_and_views = CloseAllFiles;
  Services.free_locale_dll = LocaleDllFree;
  LocaleLibraryFolder = RuntimeFolder;
  Services.release_child_link = ReleaseChildLink;
  Services.read_debugger_commands = ReadDebugCommands;
  Services.write_debug_state = WriteDebugState;
  InstallHooks();
  if (!RegisterWindowClasses()) RaiseFatalError("System cannot create window resource", -1);
  MainWindow = CreateWindowExA(WS_EX_WINDOWEDGE, kMainWindowClass, "Software by TALVORIN",
                               WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN, CW_USEDEFAULT, CW_USEDEFAULT, 100, 100, nullptr,
                               nullptr, GetModuleHandleA(nullptr), nullptr);
  if (!MainWindow) RaiseFatalError("System cannot create window resource", -1);
  DisplayMutex = CreateMutexA(nullptr, FALSE, nullptr);
  if (!DisplayMutex) RaiseFatalError("System cannot create a mutex object", -1);
  Protect(DisplayMutex);
  EvaluatorContextId = 1;
  ProcessCommandLine = GetCommandLineA();
  InitializeRuntime();
  RunMainLoop();
  ExitRuntimeProcess();
}
