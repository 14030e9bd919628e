// The runtime process: start-up, the main loop on the main (GUI) thread, the
// evaluator thread, restarts and the orderly shut-down. One instance of every
// object below per process.
#pragma once
#include <windows.h>

#include <cstdint>

namespace vorka {

// ---- Process-wide state ----
extern HWND MainWindow;
extern HANDLE DisplayMutex;
extern DWORD MainThreadId;
extern DWORD RuntimeProcessId;
extern HMODULE RuntimeModule;
extern const char* ProcessCommandLine;
extern const char* CommandLineRest;
extern uint32_t EvaluatorContextId;
extern DWORD EvaluatorThreadIdValue;
extern HANDLE EvaluatorThreadHandle;
extern HANDLE EvaluatorAckEvent;
extern volatile LONG MainLoopStopFlag;
extern volatile LONG ExitRequestedFlag;
extern uint32_t RuntimeExitCode;
extern volatile LONG SuspendImmuneFlag;
extern uint32_t StartShowState;
extern char RuntimeFolder[MAX_PATH];  // without a trailing backslash
extern bool Davo3EngineChosen;        // the marker file "davo3on" beside the runtime

// Objects of InitializeCoreResources and RunMainLoop.
extern HANDLE EventQueueMutex;
extern HANDLE EvaluatorWakeEvent;
extern CRITICAL_SECTION EvaluatorLock;
extern HANDLE SuspendEvent, ResumeEvent, DebugRequestEvent, QuitEvent, DebugReplyEvent, ExitEvent;
extern HANDLE RepaintRequestEvent, GuiRequestEvent, AlarmWaitableTimer, InterruptEvent, LayoutDoneEvent;

// Per-process object names.
extern char DebugPipeName[64];     // "\\.\PIPE\R" + "TALVORIN.VORKA.DEBUG." + pid
extern char QuitEventName[48];
extern char ExitEventName[48];
extern const char kSuspendEventName[];  // "TALVORIN.VORKA.SUSPEND"
extern const char kResumeEventName[];   // "TALVORIN.VORKA.RESUME"
inline const char* DebugReplyEventName() { return DebugPipeName + 9; }
inline const char* DebugRequestEventName() { return DebugPipeName + 10; }

// ---- Security ----
extern SECURITY_ATTRIBUTES ObjectSecurityAttributes;
// 'I' folder default, 'E' Everyone full access, 'S' as ObjectSecurityAttributes.
SECURITY_ATTRIBUTES* FileSecurityAttributes();
void SelectFileSecurity(char which);
void CreateObjectSecurity();
void FreeObjectSecurity();

// ---- What other parts of the runtime contribute to the main loop and the
// shut-down. Every member may stay null. ----
struct RuntimeServices {
  // Main loop, debug request: true when a debugger's command pipe was read
  // (with true, only a pipe that is waiting now is served).
  bool (*read_debugger_commands)(bool waitingOnly);
  void (*write_debug_state)();
  void (*repaint_live_regions)();     // main loop, repaint request
  void (*serve_due_alarms)();         // main loop, alarm timer
  void (*add_tray_icon)();
  void (*remove_tray_icon)();
  void (*close_files_and_views)();
  void (*release_child_link)();
  void (*close_all_media)();
  void (*unload_all_dlls)(int free_libraries);
  void (*free_gdi_resources)();
  void (*finish_pending_drop)();
  void (*destroy_context_heap)();
  void (*free_locale_dll)();
  void (*create_default_fonts)();
  // The start codeset carried in the runtime's resources, or false.
  bool (*resource_start_codeset)();
  // The event queue and its timers at every evaluator start.
  void (*start_events)();
};
extern RuntimeServices Services;

// ---- The start-up road ----
void InitializeRuntime();
void InitializeCoreResources();
void RunMainLoop();
DWORD WINAPI EvaluatorThreadProc(void* unused);
void InitializeHostEvaluator();
[[noreturn]] void RestartEvaluator();
[[noreturn]] void ShutdownRuntime();
[[noreturn]] void ExitRuntimeProcess();
void ServeDebugRequest();
// QZ's watchdog expired (main thread): report error 87 and end the process.
void WatchdogExpired();
void SuspendUntilResume(HANDLE suspend_event, HANDLE resume_event);

// Window message that starts the idle timer on the main thread.
constexpr UINT kStartIdleTimerMessage = WM_APP + 0x120;
constexpr UINT_PTR kIdleTimerId = 10;
constexpr UINT kIdleTimerDefaultMs = 300000;

// The event queue, timers and plug-in slots (runtime/host/plugins).
void InitializeEventsAndPlugins();

// Built-in XZ on the working value.
void FunXZ();

// Evaluator start: the built-in dispatch, the operators, the '@' forms and
// the built-ins of the host (builtin_hooks.cpp).
void InstallRuntimeBuiltins();
// The answer of built-in `code` as the error report shows it (ErrorHooks).
uint32_t ErrorReportAnswer(const char* code, uint8_t* out, uint32_t capacity);

}  // namespace vorka
