// A small runtime stand-in for the error-mode tests: a hidden main window
// with its loop on the main thread, an evaluator thread with its restart
// point, and the host's error policy installed. argv[1] is a script: runs of
// steps separated by '|', one run per evaluator start; entries written to the
// event log are also appended to the file named by VORKA_TEST_SINK.
#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "errors.h"
#include "event_log.h"
#include "gui_request.h"
#include "memory.h"
#include "eval/raise.h"
#include "eval/restart.h"

using namespace vorka;

namespace {

HWND g_main = nullptr;
HANDLE g_request_event = nullptr;
HANDLE g_done_event = nullptr;
DWORD g_main_tid = 0;
// Starts at -1 so that the first InterlockedIncrement in EvaluatorProc gives 0, the index of the
// first run in the script.
volatile LONG g_run = -1;
const char* g_script = "";
char g_sink_path[MAX_PATH] = {0};
void* g_main_jump[5];
// The head of the main thread's SEH chain as it stood at the setjmp. The builtin longjmp does not
// unwind, so MainRestart puts this back first; otherwise fs:0 would point at frames on abandoned
// stack.
void* g_main_seh = nullptr;
EvaluatorRestartPoint g_point;

// A private data stack for the first-chance handler: 64 KB reserve, 16 KB
// committed, a guard page behind.
uint8_t* g_stack_base = nullptr;
uint32_t g_stack_committed = 0;
constexpr uint32_t kStackReserve = 64 * 1024;

void Say(const char* format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD written = 0;
  WriteFile(out, line, static_cast<DWORD>(strlen(line)), &written, nullptr);
  WriteFile(out, "\n", 1, &written, nullptr);
}

// Opens, appends and closes for each entry, so no file stays open between errors. An entry of type
// 1 reads "1:text" followed by the "=====" line, which is what RunChild splits on.
void Sink(uint16_t type, const char* text) {
  HANDLE f = CreateFileA(g_sink_path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return;
  char head[8];
  snprintf(head, sizeof head, "%u:", type);
  DWORD w = 0;
  WriteFile(f, head, static_cast<DWORD>(strlen(head)), &w, nullptr);
  WriteFile(f, text, static_cast<DWORD>(strlen(text)), &w, nullptr);
  WriteFile(f, "\n=====\n", 7, &w, nullptr);
  CloseHandle(f);
}

[[noreturn]] void Exit(uint32_t code) {
  Say("exit %lu", static_cast<unsigned long>(code));
  RemoveExceptionHandlers();
  ExitProcess(code);
}

DWORD WINAPI EvaluatorProc(void*);

// The handle of the evaluator before the current one: it belongs to this
// starter, never to the error policy that ended its thread.
HANDLE g_previous_evaluator = nullptr;
HANDLE g_current_evaluator = nullptr;

void StartEvaluator() {
  DWORD tid = 0;
  HANDLE h = CreateThread(nullptr, 0, EvaluatorProc, nullptr, 0, &tid);
  g_previous_evaluator = g_current_evaluator;
  g_current_evaluator = h;
  SetEvaluatorThread(tid, h);
}

DWORD WINAPI RaiseOnThread(void*) { RaiseErrorExtra(17, static_cast<uint32_t>(-1)); }

// The main thread can exit on the spot. Another thread posts WM_QUIT and ends itself, and the main
// loop then calls Exit with the same code.
[[noreturn]] void Shutdown() {
  if (GetCurrentThreadId() == g_main_tid) Exit(ExitCodeForEnding(0));
  PostMessageA(g_main, WM_QUIT, 0, 0);
  ExitThread(0);
}

// Kept out of line because GCC does not allow __builtin_longjmp in the function that called
// __builtin_setjmp.
__attribute__((noinline, noreturn)) void MainRestart() {
  __asm__ volatile("movl %0, %%fs:0" : : "r"(g_main_seh) : "memory");
  __builtin_longjmp(g_main_jump, 1);
}

// Does not return. The evaluator jumps back to its restart point on the same thread; the main
// thread re-enters main's loop, which starts a new evaluator; a third thread starts one itself and
// ends.
[[noreturn]] void Restart() {
  DWORD tid = GetCurrentThreadId();
  if (tid == EvaluatorThreadId()) JumpToEvaluatorRestart();
  if (tid == g_main_tid) MainRestart();
  StartEvaluator();
  ExitThread(0);
}

void* MainWindow() { return g_main; }

// Rounds need up to whole pages and commits only the difference: with 16384 committed, a need of
// 16485 gives 20480, so 4096 bytes are added at offset 16384. The subtraction is unsigned, so need
// has to lie above the committed size. On failure the count stays as it was.
bool GrowStack(uint32_t need) {
  uint32_t size = (need + 4095) & ~4095u;
  if (!CommitMemoryAt(size - g_stack_committed, g_stack_base + g_stack_committed)) return false;
  g_stack_committed = size;
  return true;
}

int32_t RaiseOnGui(void*) { RaiseErrorExtra(56, static_cast<uint32_t>(-1)); }
int32_t FaultOnGui(void*) {
  *static_cast<volatile int*>(nullptr) = 1;
  return 0;
}
int32_t WhoRuns(void*) { return static_cast<int32_t>(GetCurrentThreadId()); }

void* ReclaimAndGiveUp(uint32_t size, void*, uint32_t*) {
  Say("reclaim %lu", static_cast<unsigned long>(size));
  return nullptr;
}
// Fails only the runtime heap, so that this hook leaves other kinds of allocation working while
// the error is reported.
bool FailRuntimeHeap(AllocationKind kind, uint32_t) { return kind == AllocationKind::RuntimeHeap; }

void Zi(const char* value) {
  ReserveBuffer answer = {};
  FunZi(reinterpret_cast<const uint8_t*>(value), static_cast<uint32_t>(strlen(value)), &answer);
  ReserveBufferSpace(&answer, 0, 0);
}

// The first letter picks the step and the rest is its argument: "r17" raises 17, "m3" hands "3" to
// FunZi. A letter without a case, such as the "e" of the tests, does nothing, so that run simply
// ends in Shutdown.
void RunStep(const char* s) {
  switch (s[0]) {
    case 'm': Zi(s + 1); break;
    case 'i': ErrorMode = -1; break;
    // The literal is split before the 1 because a hex escape takes every hex digit after it, and
    // \x031 would be one character. A last element of 1 selects mode 5, otherwise mode 4.
    case 'h': Zi(s[1] == '5' ? "\x01x\x03no-such-handler.vks\x03" "1\x02" : "\x01x\x03no-such-handler.vks\x02"); break;
    case 'r': RaiseErrorExtra(static_cast<uint32_t>(atoi(s + 1)), static_cast<uint32_t>(-1));
    case 'f': RaiseFatalError("System cannot create an event object", -1);
    case 'a': *static_cast<volatile int*>(nullptr) = 1; break;
    case 'd': {
      volatile int zero = 0;
      volatile int x = 1000 / zero;  // 1 / x would compile to a compare
      (void)x;
      break;
    }
    case 't':  // an error on a thread of its own while this evaluator waits
      CloseHandle(CreateThread(nullptr, 0, RaiseOnThread, nullptr, 0, nullptr));
      Sleep(INFINITE);
      break;
    case 'k': {
      DWORD flags = 0;
      Say("previous evaluator handle %s",
          g_previous_evaluator && GetHandleInformation(g_previous_evaluator, &flags) ? "open" : "closed");
      break;
    }
    case 'g': RequestGuiRoutine(RaiseOnGui, nullptr); break;
    case 'G': RequestGuiRoutine(FaultOnGui, nullptr); break;
    case 'w': Say("gui thread %s", RequestGuiRoutine(WhoRuns, nullptr) == static_cast<int32_t>(g_main_tid) ? "main" : "other"); break;
    case 'o': {
      SetHeapReclaimHook(ReclaimAndGiveUp);
      SetAllocationFailureHook(FailRuntimeHeap);
      uint32_t real = 0;
      RuntimeHeapAllocOrReclaim(100, &real);
      break;
    }
    case 's': {
      // With the 16 KB committed at start this is offset 16484, just past the committed part, so
      // the write faults, GrowStack commits the page and the write is retried.
      g_stack_base[g_stack_committed + 100] = 1;  // inside the reserve: grows
      Say("grew %lu", static_cast<unsigned long>(g_stack_committed));
      g_stack_base[kStackReserve + 8] = 1;  // the guard page
      break;
    }
    case 'u': {
      static char text[5000];
      memset(text, 'v', sizeof text - 1);
      ReserveBuffer answer = {};
      FunZu(reinterpret_cast<const uint8_t*>(text), sizeof text - 1, &answer);
    }
    default: break;
  }
}

// Skips one '|' per earlier start: for run 1, "m1,r17|r20" begins at "r20". With more starts than
// runs p becomes null and the evaluator just shuts down.
void RunScript(LONG run) {
  const char* p = g_script;
  for (LONG i = 0; i < run && p; ++i) {
    p = strchr(p, '|');
    if (p) ++p;
  }
  if (!p) return;
  char step[32];
  while (*p && *p != '|') {
    size_t n = strcspn(p, ",|");
    snprintf(step, sizeof step, "%.*s", static_cast<int>(n), p);
    RunStep(step);
    p += n;
    if (*p == ',') ++p;
  }
}

DWORD WINAPI EvaluatorProc(void*) {
  // Armed before the rest, since a jump back lands here and repeats what follows: the run count
  // goes up, the failure hook left by step 'o' is cleared before the heap is needed, and ErrorMode
  // is -1 until start-up is done.
  VORKA_ARM_RESTART_POINT(g_point);
  SetAllocationFailureHook(nullptr);
  LONG run = InterlockedIncrement(&g_run);
  ErrorMode = -1;
  EnsureRuntimeHeap();
  // Printed before the script runs, so it shows what the previous run's error left in ErrorState.
  Say("run %ld flag %ld number %lu extra %lu module %lu text %s", run, static_cast<long>(ErrorState.flag),
      static_cast<unsigned long>(ErrorState.number), static_cast<unsigned long>(ErrorState.extra),
      static_cast<unsigned long>(ErrorState.module), ErrorState.text);
  ErrorMode = 0;
  RunScript(run);
  Shutdown();
}

LRESULT CALLBACK MainProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (HandleGuiRequestMessage(msg)) return 0;
  return DefWindowProcA(hwnd, msg, wp, lp);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) g_script = argv[1];
  GetEnvironmentVariableA("VORKA_TEST_SINK", g_sink_path, sizeof g_sink_path);
  if (g_sink_path[0]) SetEventLogSink(Sink);
  g_main_tid = GetCurrentThreadId();
  SetMainThreadId(g_main_tid);
  WNDCLASSA wc = {};
  wc.lpfnWndProc = MainProc;
  wc.hInstance = GetModuleHandleA(nullptr);
  wc.lpszClassName = "VorkaErrorChild";
  RegisterClassA(&wc);
  g_main = CreateWindowExA(0, wc.lpszClassName, "Software by TALVORIN", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                           CW_USEDEFAULT, 100, 100, nullptr, nullptr, wc.hInstance, nullptr);
  g_request_event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  g_done_event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  SetGuiRequestObjects(g_request_event, g_done_event, g_main);
  RegisterRuntimeEventSource();

  g_stack_base = static_cast<uint8_t*>(ReserveMemory(kStackReserve + 4096));
  g_stack_committed = CommitMemoryAt(16384, g_stack_base) ? 16384 : 0;
  CommitGuardPage(4096, g_stack_base + kStackReserve);
  DataStackFaultRange range = {};
  range.base = [] { return reinterpret_cast<uintptr_t>(g_stack_base); };
  range.committed = [] { return g_stack_committed; };
  range.reserve_size = kStackReserve;
  range.grow = GrowStack;
  SetDataStackFaultRange(range);

  ErrorHooks hooks = {};
  hooks.shutdown_runtime = Shutdown;
  hooks.restart_evaluator = Restart;
  hooks.exit_runtime_process = Exit;
  hooks.main_window = MainWindow;
  SetErrorHooks(hooks);
  InstallErrorPolicy();
  InstallExceptionHandlers();

  // The main loop; the main thread's restart re-enters it from here.
  __asm__ volatile("movl %%fs:0, %0" : "=r"(g_main_seh));
  // Zero on the first pass and 1 after MainRestart. Both go on to StartEvaluator, so a restart on
  // the main thread also brings a new evaluator.
  if (__builtin_setjmp(g_main_jump)) Say("main loop again");
  StartEvaluator();
  for (;;) {
    DWORD r = MsgWaitForMultipleObjects(1, &g_request_event, FALSE, INFINITE, QS_ALLINPUT);
    if (r == WAIT_OBJECT_0) GuiRequestExecute();
    MSG msg;
    // Empties the queue on each wake-up, because MsgWaitForMultipleObjects does not wake again for
    // messages that were already seen in the queue.
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) Exit(ExitCodeForEnding(0));
      if (msg.hwnd) {
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
      }
    }
  }
}
