/*
 * Takes a raised error or a processor fault from its first report to the end of the process or the
 * restart of the evaluator. HostRaiseError and TopLevelExceptionFilter both fill ErrorState, write
 * the event log, tell the DLLs and then let ErrorMode choose between RecoverFromError and a
 * shutdown. ErrorState.flag lets one error through; a further one only logs a warning and ends the
 * process. The rest of the runtime is reached through g_hooks, where an unset hook is skipped or
 * replaced by a default. The Fun functions at the end let the language read the recorded facts and
 * set the mode, the handler list and the dump values.
 */
#include "errors.h"
#include "io_failure.h"
#include "platform_calls.h"

#include <windows.h>

#include <cstdio>
#include <cstring>

#include "../eval/raise.h"
#include "event_log.h"
#include "gui_request.h"
#include "program_name.h"

namespace vorka {

// The flag is 0 before an error, 1 for an ordinary error or fault and -1 for a fatal one. A
// code_offset of 0 means that no address has been recorded yet.
ErrorStateRecord ErrorState = {};
// -1 marks start-up, when an error is fatal. 0 shows the box and shuts down, 1 recovers without a
// box, 2 shuts down without a box, 3 shows the box and recovers, 4 runs the handler child and
// ends, 5 runs it and restarts.
volatile int32_t ErrorMode = -1;
// Owns its bytes, which come from AllocLocal. Null bytes mean that no handler is stored.
KeptValue ErrorHandlerList = {};
ReserveBuffer DebugDumpValue = {};
ReserveBuffer ErrorDumpValue = {};

namespace {

const char kBoxTitle[] = "Vorka Error";
const char kFatalStartText[] = "Bad argument to exe: Initial codeset is invalid";

ErrorHooks g_hooks = {};
DataStackFaultRange g_stack = {};
volatile uint32_t g_main_tid = 0;
volatile uint32_t g_eval_tid = 0;
HANDLE g_eval_handle = nullptr;
// Once true it stays true, and ExitCodeForEnding stops returning 0.
volatile bool g_error_ending = false;
DllErrorCallback g_dll_callbacks[26] = {};
void* g_vectored = nullptr;
// The filter that stood before ours, put back while the XOFF file exists.
LPTOP_LEVEL_EXCEPTION_FILTER g_previous_filter = nullptr;
bool g_filter_installed = false;

// An error met on the main thread first answers whoever waits for that
// thread (a sender, a menu loop, the evaluator's request).
void SettleMainThread() {
  if (g_main_tid && GetCurrentThreadId() == g_main_tid) SettleGuiThreadForError();
}

struct Range {
  uintptr_t start, end;
};
// The index is fixed by SetCodeRange and LocateCodeAddress. The end is exclusive, so a range of
// zeros matches no address.
Range g_ranges[3] = {};  // Foldkeep, session module, runtime's own code
struct SlotModule {
  uintptr_t base;
  uint32_t size;
};
// Indexed by DLL slot, 0 to 25 for the letters a to z. A base of 0 marks an empty slot.
SlotModule g_slots[26] = {};


// Static work areas: only the first error of a process is handled, and the
// error path may run on an almost exhausted stack.
char g_event_text[4096];
char g_work[4096];
// The 32 extra bytes take FunZu's truncation note, which needs 26 with its NUL after 4096 bytes of
// text.
char g_box_text[4096 + 32];
// Room for the whole report, the message box and the recovery after a
// stack overflow, when the faulting stack has almost nothing left.
uint8_t g_recovery_stack[256 * 1024] __attribute__((aligned(16)));

// A stack overflow is handled on the recovery stack from its start: the
// exception's record and context are copied there first.
EXCEPTION_RECORD g_overflow_record;
CONTEXT g_overflow_context;
EXCEPTION_POINTERS g_overflow_pointers = {&g_overflow_record, &g_overflow_context};
DWORD g_overflow_last_error = 0;
// Id of the evaluator thread whose stack overflowed, 0 if none did.
volatile DWORD g_spent_stack_thread = 0;

// Decides by thread, not by address, because the evaluator and the main thread run the same code
// range.
uint32_t ThreadModule() {
  uint32_t tid = GetCurrentThreadId();
  if (tid == g_eval_tid) return kModuleEvaluator;
  if (tid == g_main_tid) return kModuleMainThread;
  return kModuleUnknown;
}

uint32_t CurrentRuntimeExitCode() { return g_hooks.runtime_exit_code ? g_hooks.runtime_exit_code() : 0; }

// Every ending that an error causes goes through here: the exit code is
// never 0 (see ExitCodeForEnding).
[[noreturn]] void EndProcessAfterError() {
  // Must come before ExitCodeForEnding, which passes a 0 through as long as this flag is false.
  g_error_ending = true;
  uint32_t code = ExitCodeForEnding(CurrentRuntimeExitCode());
  if (g_hooks.exit_runtime_process) g_hooks.exit_runtime_process(code);
  RemoveExceptionHandlers();
  // Reached when there is no exit hook or when the hook returns.
  ExitProcess(code);
}

[[noreturn]] void ShutdownAfterError() {
  // Set before the shutdown hook runs, so that code asking ErrorEndingPending during the shutdown
  // already gets true.
  g_error_ending = true;
  if (g_hooks.shutdown_runtime) g_hooks.shutdown_runtime();
  EndProcessAfterError();
}

// The text after the program name and its blanks.
const char* CommandLineArguments() { return SkipProgramName(GetCommandLineA()); }

// Returns the length of the folder, or 0 when the path is unknown or does not fit. For
// C:\vk\run.exe the loop cuts after the second backslash and returns 6.
uint32_t RuntimeFolder(char* out, uint32_t capacity) {
  DWORD n = GetModuleFileNameA(nullptr, out, capacity);
  if (n == 0 || n >= capacity) return 0;
  while (n > 0 && out[n - 1] != '\\') --n;
  out[n] = 0;
  return n;  // with the trailing backslash
}

void WriteSecondErrorWarning() {
  char path[MAX_PATH] = {0};
  GetModuleFileNameA(nullptr, path, sizeof path);
  snprintf(g_event_text, sizeof g_event_text,
           "While in error mode, another error has occurred. This instance was terminated.\r\n"
           "Terminated thread ID = %lu\r\nProcess ID of failed thread = %lu\r\n\r\n%s %s",
           GetCurrentThreadId(), GetCurrentProcessId(), path, CommandLineArguments());
  WriteEventLogEntry(kEventWarning, g_event_text);
}

// Does no more than the log entry: a box, a dump or a recovery could run into the same failure
// again.
[[noreturn]] void SecondError() {
  WriteSecondErrorWarning();
  EndProcessAfterError();
}

// ---- Output helpers over a bounded buffer ----
struct Out {
  char* p;
  // n stays at or below cap, so cap - n cannot wrap around. No method writes a NUL; an owner that
  // needs one passes its size less one and sets it at the end.
  uint32_t cap;  // bytes usable, NUL excluded
  uint32_t n;
  void Bytes(const void* data, uint32_t len) {
    // Data that does not fit is cut without notice. With cap 10 and n 8, five bytes of input add
    // two.
    uint32_t take = len < cap - n ? len : cap - n;
    memcpy(p + n, data, take);
    n += take;
  }
  void Text(const char* s) { Bytes(s, static_cast<uint32_t>(strlen(s))); }
  void Byte(uint8_t b) { Bytes(&b, 1); }
  void Number(uint32_t v) {
    char b[16];
    snprintf(b, sizeof b, "%lu", static_cast<unsigned long>(v));
    Text(b);
  }
  // List bytes shown as display text.
  void Display(const uint8_t* data, uint32_t len) {
    for (uint32_t i = 0; i < len; ++i) {
      uint8_t c = data[i];
      // Turns the list control bytes into printable signs, and NUL into ~, since a NUL would end
      // the log text early.
      Byte(c == 0x01 ? '{' : c == 0x02 ? '}' : c == 0x03 ? '|' : c == 0x00 ? '~' : c);
    }
  }
};

// Copies the data into the answer's own block. An empty answer needs no block, so data may be null
// when len is 0. If space is short, error 72 is raised with the size rounded up to a multiple of
// 8, so 5 bytes are reported as 8.
void SetAnswer(ReserveBuffer* answer, const void* data, uint32_t len) {
  if (len == 0) {
    answer->used = 0;
    return;
  }
  // A failed first allocation leaves the buffer without a block.
  if (ReserveBufferSpace(answer, len, 0) < len) RaiseErrorExtra(72, (len + 7) & ~7u);
  memcpy(answer->block, data, len);
  answer->used = len;
}

void SetNumberAnswer(ReserveBuffer* answer, int64_t v) {
  char b[24];
  int n = snprintf(b, sizeof b, "%lld", static_cast<long long>(v));
  SetAnswer(answer, b, static_cast<uint32_t>(n));
}

// Elements of a list value {a|b|...} at its top level.
struct Element {
  // Points into the list it was split from and is valid only as long as that list is.
  const uint8_t* p;
  uint32_t len;
};
// Returns the number of closed elements, which can exceed max, while only the first max are
// stored. Nested lists stay whole: {a|{b|c}} gives a and {b|c}, count 2. The empty list {} counts
// as one empty element, and a tail without a closing brace is not counted.
uint32_t SplitList(const uint8_t* v, uint32_t len, Element* out, uint32_t max) {
  if (len < 2 || v[0] != 0x01) return 0;
  uint32_t count = 0, depth = 0;
  const uint8_t* start = v + 1;
  for (uint32_t i = 1; i < len; ++i) {
    uint8_t c = v[i];
    if (c == 0x01) ++depth;
    else if (c == 0x02 && depth > 0) --depth;
    else if ((c == 0x03 || c == 0x02) && depth == 0) {
      if (count < max) out[count] = {start, static_cast<uint32_t>(v + i - start)};
      ++count;
      start = v + i + 1;
      if (c == 0x02) break;
    }
  }
  return count;
}

// The last top-level element of a list value; false when it is not a list.
bool LastListElement(const uint8_t* v, uint32_t len, Element* last) {
  if (len < 2 || v[0] != 0x01) return false;
  uint32_t depth = 0;
  const uint8_t* start = v + 1;
  for (uint32_t i = 1; i < len; ++i) {
    uint8_t c = v[i];
    if (c == 0x01) ++depth;
    else if (c == 0x02 && depth > 0) --depth;
    else if ((c == 0x03 || c == 0x02) && depth == 0) {
      *last = {start, static_cast<uint32_t>(v + i - start)};
      start = v + i + 1;
      if (c == 0x02) return true;
    }
  }
  // The list has no closing brace: last keeps the latest element that a separator ended, or the
  // caller's own value if there was none.
  return true;
}

uint32_t BuiltinAnswer(const char* code, uint8_t* out, uint32_t capacity) {
  // A length of 0 stands for a missing hook as well as for an empty answer, and callers treat both
  // alike.
  return g_hooks.builtin_answer ? g_hooks.builtin_answer(code, out, capacity) : 0;
}

uint32_t CodeBase() {
  return static_cast<uint32_t>(g_ranges[2].start);
}

// Writes {module|number|OS code|extra|{five numbers}|code base} with raw list bytes. Event text,
// Zh and the handler child share this layout, so a change here shows in all three.
void BuildFaultModuleList(Out* o) {
  uint32_t module = ErrorState.module;
  // Before an error has named its module, the calling thread decides.
  if (module == kModuleUnknown) module = ThreadModule();
  char name[16];
  uint32_t numbers[5] = {0, 0, 0, 0, 0};
  if (g_hooks.fault_display_numbers) g_hooks.fault_display_numbers(numbers);
  o->Byte(0x01);
  o->Text(ModuleName(module, name));
  o->Byte(0x03);
  o->Number(ErrorState.number);
  o->Byte(0x03);
  o->Number(ErrorState.os_code);
  o->Byte(0x03);
  o->Number(ErrorState.extra);
  o->Byte(0x03);
  o->Byte(0x01);
  for (int i = 0; i < 5; ++i) {
    if (i) o->Byte(0x03);
    o->Number(numbers[i]);
  }
  o->Byte(0x02);
  o->Byte(0x03);
  o->Number(CodeBase());
  o->Byte(0x02);
}

// Reads the code section's place from the headers of the running program, once; a range already
// set by SetCodeRange is kept. With the image at 0x400000 and BaseOfCode 0x1000 the range starts
// at 0x401000. The header type fits a 32-bit process only.
void InitDefaultCodeRange() {
  if (g_ranges[2].start) return;
  auto* base = reinterpret_cast<uint8_t*>(GetModuleHandleA(nullptr));
  auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(base);
  auto* nt = reinterpret_cast<IMAGE_NT_HEADERS32*>(base + dos->e_lfanew);
  g_ranges[2].start = reinterpret_cast<uintptr_t>(base) + nt->OptionalHeader.BaseOfCode;
  g_ranges[2].end = g_ranges[2].start + nt->OptionalHeader.SizeOfCode;
}

// The hand-over value of the error handler's child runtime.
uint32_t BuildHandlerStartValue(const Element* e, bool keep, uint8_t* buffer, uint32_t capacity) {
  // Builds {{value|code offset|fault list|Zc|Zf|debug dump value|error dump value}|start file},
  // where value and start file are the first two elements of the handler list.
  Out o{reinterpret_cast<char*>(buffer), capacity, 0};
  static uint8_t part[4096];
  o.Byte(0x01);
  o.Byte(0x01);
  o.Bytes(e[0].p, e[0].len);
  o.Byte(0x03);
  o.Number(ErrorState.code_offset);
  o.Byte(0x03);
  BuildFaultModuleList(&o);
  o.Byte(0x03);
  // The answer is written into part before Bytes copies it, so the one static buffer can serve
  // both calls.
  o.Bytes(part, BuiltinAnswer("Zc", part, sizeof part));
  o.Byte(0x03);
  o.Bytes(part, BuiltinAnswer("Zf", part, sizeof part));
  o.Byte(0x03);
  o.Bytes(DebugDumpValue.block, DebugDumpValue.block ? DebugDumpValue.used : 0);
  o.Byte(0x03);
  o.Bytes(ErrorDumpValue.block, ErrorDumpValue.block ? ErrorDumpValue.used : 0);
  o.Byte(0x02);
  o.Byte(0x03);
  o.Bytes(e[1].p, e[1].len);
  // Adds two empty elements and a 1, giving {...|file|||1}. The literal is split so that the digit
  // 1 is not read as part of the hex escape before it.
  if (keep) o.Text("\x03\x03\x03" "1");
  o.Byte(0x02);
  return o.n;
}

// Frees the old list first, so value must not point into it. If the allocation fails, no handler
// is stored at all.
void StoreHandlerList(const uint8_t* value, uint32_t len) {
  FreeLocal(ErrorHandlerList.bytes);
  ErrorHandlerList = {};
  // The extra byte holds a NUL that the stored length does not count.
  uint8_t* copy = static_cast<uint8_t*>(AllocLocal(len + 1, nullptr));
  if (!copy) return;
  memcpy(copy, value, len);
  copy[len] = 0;
  ErrorHandlerList = {copy, len};
}

// The handler list {value|start file|...} started in a child runtime with
// the error facts; the child's answer (caller frees) and its length.
uint32_t StartHandlerChild(const uint8_t* list, uint32_t length, bool keep, uint8_t** answer) {
  Element e[2];
  // Only the first two elements are kept, but the count covers the whole list, so the test below
  // accepts longer lists as well.
  uint32_t count = list ? SplitList(list, length, e, 2) : 0;
  *answer = nullptr;
  uint32_t answer_len = 0;
  // The strict limit leaves room for the NUL in path.
  if (count >= 2 && e[1].len < MAX_PATH) {
    char path[MAX_PATH];
    memcpy(path, e[1].p, e[1].len);
    path[e[1].len] = 0;
    DWORD attrs = GetFileAttributesA(path);
    if (attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY) && g_hooks.run_child_runtime) {
      // StoreDumpValue holds each dump value to kDumpValueLimit, so two of the three shares cover
      // both. The rest is for the handler's own value, the file name and the built-in answers;
      // anything beyond is cut by Out.
      uint32_t cap = 3 * kDumpValueLimit + 16384;
      auto* value = static_cast<uint8_t*>(AllocLocal(cap, nullptr));
      if (value) {
        uint32_t n = BuildHandlerStartValue(e, keep, value, cap);
        if (g_hooks.clear_child_reset_words) g_hooks.clear_child_reset_words();
        answer_len = g_hooks.run_child_runtime(value, n, answer);
        FreeLocal(value);
      }
    }
  }
  // 0 covers a bad list, a missing file, no memory and a child that answered nothing; the caller
  // cannot tell them apart.
  return answer_len;
}

// With keep, the child's answer becomes the new handler list and an empty answer removes the
// handler. Without keep, the answer is dropped and the stored list stays as it was.
void RunErrorHandler(bool keep) {
  uint8_t* answer = nullptr;
  uint32_t answer_len = StartHandlerChild(ErrorHandlerList.bytes, ErrorHandlerList.length, keep, &answer);
  if (!keep) {
    FreeLocal(answer);
    return;
  }
  if (answer && answer_len) StoreHandlerList(answer, answer_len);
  else {
    FreeLocal(ErrorHandlerList.bytes);
    ErrorHandlerList = {};
  }
  FreeLocal(answer);
}

// Ends the evaluator thread from another thread. Every heap of the process
// is held meanwhile, so that the thread cannot die inside an allocator and
// leave its lock taken for the recovery to deadlock on. The encrypted-file
// library's locks come first: a thread inside the library allocates while it
// holds them, so taking them after the heaps would wait for it forever.
// The handle stays open: it belongs to the start-up code, which closes it
// when it starts the next evaluator thread.
void TerminateEvaluatorThread() {
  HANDLE thread = g_eval_handle;
  if (!thread) return;
  bool library = g_hooks.hold_library_locks && g_hooks.hold_library_locks();
  HANDLE heaps[64];
  DWORD count = GetProcessHeaps(64, heaps);
  // A count above 64 means the array was too small for the heap list, so no heap is locked then.
  if (count > 64) count = 0;
  for (DWORD i = 0; i < count; ++i) HeapLock(heaps[i]);
  SuspendThread(thread);
  TerminateThread(thread, kErrorExitCode);
  // TerminateThread only starts the ending. The wait, at most 5 seconds, comes before the
  // unlocking so that the dying thread cannot take a heap lock again.
  WaitForSingleObject(thread, 5000);
  for (DWORD i = count; i > 0; --i) HeapUnlock(heaps[i - 1]);
  if (library && g_hooks.release_library_locks) g_hooks.release_library_locks();
  // Clearing both makes a second call do nothing and keeps ThreadModule from matching an id that
  // the system has given to another thread.
  g_eval_handle = nullptr;
  g_eval_tid = 0;
  // The dead thread may have owned locks that nobody will release now, so they are made anew once
  // it is gone.
  if (g_hooks.recreate_abandoned_locks) g_hooks.recreate_abandoned_locks();
}

[[noreturn]] void FaultRecoveryEntry() { RecoverFromError(); }
[[noreturn]] void FaultShutdownEntry() { ShutdownAfterError(); }

// Only edits the saved context; the jump happens when the filter returns
// EXCEPTION_CONTINUE_EXECUTION. Without a fresh stack the entry runs 512 bytes below the faulting
// stack pointer, clear of the data just under it.
void RedirectThread(CONTEXT* ctx, void (*entry)(), bool fresh_stack) {
  uintptr_t sp = fresh_stack ? reinterpret_cast<uintptr_t>(g_recovery_stack + sizeof g_recovery_stack)
                             : static_cast<uintptr_t>(ctx->Esp) - 512;
  // Gives the alignment a function sees right after a call: a multiple of 16 less the 4-byte
  // return address. Esp 0x0012F7A8 becomes 0x0012F5A8, then 0x0012F5A0, then 0x0012F59C.
  sp = (sp & ~static_cast<uintptr_t>(15)) - 4;
  *reinterpret_cast<uint32_t*>(sp) = 0;  // no return address: the entry never returns
  ctx->Esp = static_cast<DWORD>(sp);
  ctx->Eip = static_cast<DWORD>(reinterpret_cast<uintptr_t>(entry));
}

}  // namespace

void RunStoredErrorHandler() { RunErrorHandler(false); }

// Runs a list handed in by the caller and leaves the stored one alone. True means that the child
// gave a non-empty answer, not merely that it ran.
bool RunHandlerList(const uint8_t* list, uint32_t length) {
  uint8_t* answer = nullptr;
  uint32_t n = StartHandlerChild(list, length, false, &answer);
  FreeLocal(answer);
  return n != 0;
}

// ---- State ----

bool ErrorCodeOffsetRecorded() { return ErrorState.code_offset != 0; }

// The first address wins, so a later step of the error path cannot hide where the error began.
void RecordErrorCodeAddress(const void* address) {
  if (ErrorState.code_offset) return;
  CodeLocation loc = LocateCodeAddress(reinterpret_cast<uintptr_t>(address));
  // An address outside the known modules is stored whole instead of as an offset.
  uint32_t offset = loc.found ? loc.offset : static_cast<uint32_t>(reinterpret_cast<uintptr_t>(address));
  // An offset of 0 would read as not recorded, so it is stored as 1.
  ErrorState.code_offset = offset ? offset : 1;
}

void SetMainThreadId(uint32_t id) { g_main_tid = id; }
void SetEvaluatorThread(uint32_t id, void* handle) {
  g_eval_tid = id;
  // Borrowed for TerminateEvaluatorThread, which uses it but does not close it.
  g_eval_handle = handle;
}
uint32_t EvaluatorThreadId() { return g_eval_tid; }

void SetErrorHooks(const ErrorHooks& hooks) { g_hooks = hooks; }
const ErrorHooks& GetErrorHooks() { return g_hooks; }
void SetDataStackFaultRange(const DataStackFaultRange& range) { g_stack = range; }

bool ErrorEndingPending() { return g_error_ending; }
// True only when asked on the overflowed thread itself.
bool EvaluatorStackSpent() { return g_spent_stack_thread != 0 && g_spent_stack_thread == GetCurrentThreadId(); }

// Endings caused by an error exit non-zero: XZ's code when the program set
// one, else kErrorExitCode. (Left as RuntimeExitCode, they would report the
// failure as success to launchers, scripts and parent runtimes.)
uint32_t ExitCodeForEnding(uint32_t runtime_exit_code) {
  // An ordinary ending keeps its code, 0 included. After an error, 0 becomes kErrorExitCode, while
  // a code such as 7 stays 7.
  if (!g_error_ending) return runtime_exit_code;
  return runtime_exit_code ? runtime_exit_code : kErrorExitCode;
}

// ---- Raising ----

void InstallErrorPolicy() {
  // The fault list reads the code base without setting it up, so the range has to exist before the
  // first error.
  InitDefaultCodeRange();
  SetRaiseErrorHandler(HostRaiseError);
}

// Does not return: each path ends the process or goes into RecoverFromError, which does not return
// either. Raisers may therefore leave out any code for the time after the error.
void HostRaiseError(uint32_t number, uint32_t extra) {
  // Read before anything else, because the calls that follow may overwrite the thread's last
  // error.
  DWORD last = GetLastError();
  // Comes before the second-error test, so that threads waiting for the main thread are answered
  // even when the process is about to end.
  SettleMainThread();
  if (ErrorState.flag != 0) SecondError();
  ErrorState.flag = 1;
  // The raisers hand on the address of their own call; an error raised by
  // some other path names the caller of this handler.
  const void* raising = RaisingCodeAddress();
  if (!raising) raising = __builtin_return_address(0);
  if (!ErrorState.code_offset) RecordErrorCodeAddress(raising);
  // Still starting up: the fixed start text replaces the error's own, and the call does not come
  // back.
  if (ErrorMode == -1) RaiseFatalError(kFatalStartText, static_cast<int32_t>(extra));
  ErrorState.number = number;
  // Memory errors carry the requested size in extra, so the system's reason goes into os_code.
  // Error 67 keeps its extra without a system code. For the others extra is itself the system
  // code, with -1 meaning the last error read on entry.
  if (number == 71 || number == 72) {
    ErrorState.extra = extra;
    ErrorState.os_code = last;
  } else if (number == 67) {
    ErrorState.extra = extra;
    ErrorState.os_code = 0;
  } else {
    ErrorState.os_code = extra == static_cast<uint32_t>(-1) ? last : extra;
  }
  ErrorState.module = ThreadModule();
  snprintf(ErrorState.text, sizeof ErrorState.text, "Evaluator Program Counter %lu",
           static_cast<unsigned long>(ErrorState.code_offset));
  ReportErrorEvent(kEventError, ErrorState.text);
  // Passes the raiser's address with this function's frame, while the stack below the raise is
  // still whole.
  if (g_hooks.write_call_stack_file)
    g_hooks.write_call_stack_file(reinterpret_cast<uintptr_t>(raising),
                                  reinterpret_cast<uintptr_t>(__builtin_frame_address(0)));
  NotifyDllsOfError(0);
  int32_t mode = ErrorMode;
  if (mode == 0 || mode == 3) ShowErrorBox(ErrorState.text);
  if (mode == 1 || mode == 3 || mode == 4 || mode == 5) RecoverFromError();
  // Modes 0 and 2 arrive here, mode 0 after its box.
  ShutdownAfterError();
}

// Accepts a flag of 1, because HostRaiseError and ReportFault call it after setting the flag; only
// a fatal error inside a fatal error ends at once. It does not recover in any mode, and it shows
// the box in all modes but 1 and 3.
void RaiseFatalError(const char* text, int32_t code) {
  DWORD last = GetLastError();
  if (ErrorState.flag == -1) EndProcessAfterError();
  ErrorState.flag = -1;
  if (!ErrorState.code_offset) RecordErrorCodeAddress(__builtin_return_address(0));
  if (code == -1) ErrorState.os_code = last;
  ReportErrorEvent(kEventError, text);
  if (ErrorMode != 1 && ErrorMode != 3) ShowErrorBox(text);
  ShutdownAfterError();
}

// Runs on whichever thread met the error and does not return. The order matters: the evaluator is
// stopped before its locks are reset, the state is saved and dumped before files and DLLs are
// closed, and the heap goes last before the restart.
void RecoverFromError() {
  ErrorState.flag = 1;
  if (g_hooks.remove_tray_icon) g_hooks.remove_tray_icon();
  // The evaluator thread must not end itself here; when it met the error, it carries on with the
  // recovery.
  if (GetCurrentThreadId() != g_eval_tid) TerminateEvaluatorThread();
  AbandonGuiRequest();
  if (g_hooks.release_set_lock) g_hooks.release_set_lock();
  if (g_hooks.reinitialize_evaluator_lock) g_hooks.reinitialize_evaluator_lock();
  // The old mode still steers the rest of this function, while the restarted program begins in
  // mode 0.
  int32_t mode = ErrorMode;
  ErrorMode = 0;
  // Saved now for Zm and Zs, since the teardown below may lose the live values.
  ErrorState.member = g_hooks.current_member ? g_hooks.current_member() : 0;
  ErrorState.codeset = g_hooks.current_codeset ? g_hooks.current_codeset() : 0;
  if (g_hooks.snapshot_opened_stacks) g_hooks.snapshot_opened_stacks();
  {
    // The buffer is free again: the error's own event was written before the recovery began.
    Out o{g_event_text, sizeof g_event_text - 1, 0};
    o.Text("Vorka code set stack:\r\n");
    // The hook must return no more than the room it was given, or the NUL below would land outside
    // the buffer.
    if (g_hooks.codeset_stack_text) o.n += g_hooks.codeset_stack_text(o.p + o.n, o.cap - o.n);
    o.p[o.n] = 0;
    WriteEventLogEntry(kEventInformation, g_event_text);
  }
  if (g_hooks.write_dumps) g_hooks.write_dumps();
  if (g_hooks.close_all_files) g_hooks.close_all_files();
  // Mode 4 ends here, with the handler child as its last act and no restart.
  if (mode == 4) {
    RunErrorHandler(false);
    if (g_hooks.unload_all_dlls) g_hooks.unload_all_dlls(0);
    EndProcessAfterError();
  }
  if (mode == 5) {
    // The child's answer replaces the handler list before the restart, so the restarted program
    // finds the new list.
    RunErrorHandler(true);
    if (g_hooks.unload_all_dlls) g_hooks.unload_all_dlls(0);
  } else if (g_hooks.unload_all_dlls) {
    g_hooks.unload_all_dlls(1);
  }
  if (g_hooks.free_gdi_resources) g_hooks.free_gdi_resources();
  // After the display closed its items' devices: what the program opened
  // with WY goes too, so the restarted program starts with none.
  if (g_hooks.close_all_media) g_hooks.close_all_media();
  if (g_hooks.destroy_context_heap) g_hooks.destroy_context_heap();
  else DestroyContextHeap();
  if (g_hooks.restart_evaluator) g_hooks.restart_evaluator();
  // Reached when the restart hook is missing or returns.
  EndProcessAfterError();
}

// ---- Reports ----

uint32_t BuildErrorEventText(const char* message, char* out, uint32_t capacity) {
  // Without any room not even the NUL could be written.
  if (capacity == 0) return 0;
  Out o{out, capacity - 1, 0};
  // Static to spare the stack, and reused for each answer in turn, so two threads must not build a
  // text at the same time.
  static uint8_t part[4096];
  char folder[MAX_PATH];
  o.Text(message);
  static const char* const kOther[] = {"CZ", "ZD", "RT", "GT", "NZ"};
  for (const char* code : kOther) {
    o.Text("\r\n");
    o.Text(code);
    o.Byte('=');
    uint32_t n = BuiltinAnswer(code, part, sizeof part);
    // The first letter is enough to tell the codes apart here: only CZ starts with C and only ZD
    // with Z. When there is no answer, CZ falls back to the command line and ZD to the runtime's
    // folder without its trailing backslash.
    if (n == 0 && code[0] == 'C') {
      o.Text(CommandLineArguments());
    } else if (n == 0 && code[0] == 'Z') {
      uint32_t f = RuntimeFolder(folder, sizeof folder);
      if (f > 0) folder[f - 1] = 0;
      o.Text(folder);
    } else {
      o.Display(part, n);
    }
  }
  o.Text("\r\nJZ=");
  o.Number(GetCurrentProcessId());
  o.Text("\r\nZc=");
  o.Display(part, BuiltinAnswer("Zc", part, sizeof part));
  o.Text("\r\nZh=");
  {
    // The list is built with its control bytes in part and then turned into display signs on its
    // way to the text.
    Out list{reinterpret_cast<char*>(part), sizeof part, 0};
    BuildFaultModuleList(&list);
    o.Display(part, list.n);
  }
  o.Text("\r\nQe=");
  o.Text(ErrorText(ErrorState.number));
  o.Text("\r\nZl=");
  o.Number(ErrorState.code_offset);
  o.Text("\r\nZm=");
  // Asks the hook and not ErrorState.member, which RecoverFromError fills only after this text is
  // written.
  o.Number(g_hooks.current_member ? g_hooks.current_member() : 0);
  o.Text("\r\nZs=");
  o.Number(g_hooks.current_codeset ? g_hooks.current_codeset() : 0);
  o.Text("\r\nZf=");
  o.Display(part, BuiltinAnswer("Zf", part, sizeof part));
  o.Text("\r\nTerminated thread ID = ");
  o.Number(GetCurrentThreadId());
  out[o.n] = 0;
  return o.n;
}

void ReportErrorEvent(uint16_t event_type, const char* message) {
  BuildErrorEventText(message, g_event_text, sizeof g_event_text);
  WriteEventLogEntry(event_type, g_event_text);
}

void ShowErrorBox(const char* text) {
  void* owner = g_hooks.main_window ? g_hooks.main_window() : nullptr;
  ShowMessageBox(owner, text, kBoxTitle, MB_TASKMODAL | MB_ICONEXCLAMATION | MB_OK);
}

void SetDllErrorCallback(uint32_t slot, DllErrorCallback callback) {
  if (slot < 26) g_dll_callbacks[slot] = callback;
}

// The argument is 0 for a raised error and the exception pointers for a fault. The second value
// tells a DLL whether the mode leads to recovery (1) or to shutdown (0); mode 4 also counts as
// recovery although it ends the process.
void NotifyDllsOfError(uintptr_t argument) {
  int32_t m = ErrorMode;
  uint32_t restart = (m == 1 || m == 3 || m == 4 || m == 5) ? 1 : 0;
  for (auto cb : g_dll_callbacks)
    if (cb) cb(static_cast<uint32_t>(argument), restart);
}

// ---- Faults ----

void InstallExceptionHandlers() {
  InitDefaultCodeRange();
  // The guard keeps the handler from being registered twice. The 1 puts it ahead of the handlers
  // already present.
  if (!g_vectored)
    g_vectored = AddVectoredExceptionHandler(1, reinterpret_cast<PVECTORED_EXCEPTION_HANDLER>(FirstChanceExceptionHandler));
  // Meant to run once: g_previous_filter has to hold the filter from before ours.
  g_previous_filter =
      SetUnhandledExceptionFilter(reinterpret_cast<LPTOP_LEVEL_EXCEPTION_FILTER>(TopLevelExceptionFilter));
  g_filter_installed = true;
}

void RemoveExceptionHandlers() {
  if (g_vectored) RemoveVectoredExceptionHandler(g_vectored);
  g_vectored = nullptr;
}

// A file named XOFF beside the program turns our top-level filter off. It is looked up at each
// exception that the first-chance handler passes on, so adding or removing it works without a
// restart. A folder of that name does not count.
void SelectExceptionFilter() {
  char path[MAX_PATH + 8];
  uint32_t n = RuntimeFolder(path, MAX_PATH);
  bool off = false;
  if (n > 0) {
    // path has 8 bytes beyond MAX_PATH, enough for these four letters and the NUL.
    strcpy(path + n, "XOFF");
    DWORD attrs = GetFileAttributesA(path);
    off = attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
  }
  if (off) SetUnhandledExceptionFilter(g_previous_filter);
  else SetUnhandledExceptionFilter(reinterpret_cast<LPTOP_LEVEL_EXCEPTION_FILTER>(TopLevelExceptionFilter));
}

// Runs before other handlers and settles the access violations that are only a request for memory.
// Returning EXCEPTION_CONTINUE_EXECUTION runs the faulting instruction again, so that is done only
// after the page has been made usable.
long __attribute__((stdcall)) FirstChanceExceptionHandler(void* pointers) {
  auto* ep = static_cast<EXCEPTION_POINTERS*>(pointers);
  const EXCEPTION_RECORD* rec = ep->ExceptionRecord;
  if (rec->ExceptionCode != EXCEPTION_ACCESS_VIOLATION || rec->NumberParameters < 2) {
    SelectExceptionFilter();
    return EXCEPTION_CONTINUE_SEARCH;
  }
  // For an access violation the second parameter is the address that was touched; the first is the
  // kind of access.
  uintptr_t a = rec->ExceptionInformation[1];
  if (g_stack.base && g_stack.committed) {
    uintptr_t b = g_stack.base();
    uintptr_t committed_end = b + g_stack.committed();
    uintptr_t reserve_end = b + g_stack.reserve_size;
    if (b && a >= committed_end && a < reserve_end) {
      // Asks for enough bytes to include the touched one. With the base at 0x10000 and the fault
      // at 0x13004 that is 0x3005.
      if (g_stack.grow && g_stack.grow(static_cast<uint32_t>(a - b + 1))) return EXCEPTION_CONTINUE_EXECUTION;
      SelectExceptionFilter();
      return EXCEPTION_CONTINUE_SEARCH;
    }
    // The page right after the reserve counts as a data stack overflow. The fault report sets no
    // error number itself, so 59 is stored here for the event text and Zh.
    if (b && a >= reserve_end && a < reserve_end + 4096) {
      ErrorState.number = 59;
      SelectExceptionFilter();
      return EXCEPTION_CONTINUE_SEARCH;
    }
  }
  // -1 is the value of EXCEPTION_CONTINUE_EXECUTION; any other answer leaves the fault to the next
  // handler.
  if (g_hooks.commit_reserved_page && g_hooks.commit_reserved_page(a) == -1) return EXCEPTION_CONTINUE_EXECUTION;
  SelectExceptionFilter();
  return EXCEPTION_CONTINUE_SEARCH;
}

namespace {

enum class FaultOutcome { Recover, Shutdown };

// The report of a fault up to the choice of the ending; the second error
// and a fault during start-up end here.
FaultOutcome ReportFault(EXCEPTION_POINTERS* ep, DWORD last) {
  SettleMainThread();
  if (ErrorState.flag != 0) SecondError();
  ErrorState.flag = 1;
  // Keeps a system code recorded earlier; otherwise takes the last error from the moment of the
  // fault.
  if (ErrorState.os_code == 0) ErrorState.os_code = last;
  DWORD code = ep->ExceptionRecord->ExceptionCode;
  ErrorState.extra = code;
  auto address = reinterpret_cast<uintptr_t>(ep->ExceptionRecord->ExceptionAddress);
  CodeLocation loc = LocateCodeAddress(address);
  bool claimed = loc.found;
  if (!ErrorState.code_offset) ErrorState.code_offset = claimed ? loc.offset : static_cast<uint32_t>(address);
  ErrorState.module = claimed ? loc.module : kModuleUnknown;
  if (ErrorMode == -1) {
    ErrorMode = 0;
    RaiseFatalError(kFatalStartText, static_cast<int32_t>(ErrorState.os_code));
  }
  if (code == EXCEPTION_ACCESS_VIOLATION)
    snprintf(ErrorState.text, sizeof ErrorState.text, "Access Violation Location %lu",
             static_cast<unsigned long>(ErrorState.code_offset));
  else
    snprintf(ErrorState.text, sizeof ErrorState.text, "Unknown Exception Error %lu  @ %lu",
             static_cast<unsigned long>(code), static_cast<unsigned long>(ErrorState.code_offset));
  ReportErrorEvent(kEventError, ErrorState.text);
  // Hands on the frame pointer of the faulting code, not that of this filter.
  if (g_hooks.write_call_stack_file) g_hooks.write_call_stack_file(address, ep->ContextRecord->Ebp);
  NotifyDllsOfError(reinterpret_cast<uintptr_t>(ep));
  int32_t mode = ErrorMode;
  if (mode == 0 || mode == 3) ShowErrorBox(ErrorState.text);
  if (mode == 1 || mode == 3 || mode == 4 || mode == 5) {
    // Written before the recovery changes anything, and only in the modes that recover.
    if (g_hooks.write_minidump) g_hooks.write_minidump(ep);
    return FaultOutcome::Recover;
  }
  g_error_ending = true;
  return FaultOutcome::Shutdown;
}

// A stack overflow continues here, on the recovery stack. The overflowed
// evaluator thread never runs the language again: its restart starts a new
// thread (the guard page of the old stack is spent).
[[noreturn]] void StackOverflowEntry() {
  // Only the evaluator is marked, because EvaluatorStackSpent speaks for that thread alone.
  if (GetCurrentThreadId() == g_eval_tid) g_spent_stack_thread = GetCurrentThreadId();
  FaultOutcome outcome = ReportFault(&g_overflow_pointers, g_overflow_last_error);
  if (outcome == FaultOutcome::Recover) RecoverFromError();
  ShutdownAfterError();
}

}  // namespace

long __attribute__((stdcall)) TopLevelExceptionFilter(void* pointers) {
  auto* ep = static_cast<EXCEPTION_POINTERS*>(pointers);
  // Read first, since the report makes system calls that can change it.
  DWORD last = GetLastError();
  if (ep->ExceptionRecord->ExceptionCode == EXCEPTION_STACK_OVERFLOW) {
    // Nothing more runs on the exhausted stack, not even the warning of a
    // second error.
    g_overflow_last_error = last;
    g_overflow_record = *ep->ExceptionRecord;
    // Must be copied before RedirectThread overwrites the stack and instruction pointers in the
    // original, because the report and the minidump need the place of the fault.
    g_overflow_context = *ep->ContextRecord;
    RedirectThread(ep->ContextRecord, StackOverflowEntry, true);
    return EXCEPTION_CONTINUE_EXECUTION;
  }
  // An ordinary fault is reported inside the filter, but the recovery runs after it has returned,
  // outside the system's exception handling.
  FaultOutcome outcome = ReportFault(ep, last);
  RedirectThread(ep->ContextRecord, outcome == FaultOutcome::Recover ? FaultRecoveryEntry : FaultShutdownEntry,
                 false);
  return EXCEPTION_CONTINUE_EXECUTION;
}

void SetCodeRange(uint32_t module, uintptr_t start, uintptr_t end) {
  // Evaluator and main thread share the third range; a module not named here is ignored.
  if (module == kModuleFoldkeep) g_ranges[0] = {start, end};
  else if (module == kModuleSessionInfo) g_ranges[1] = {start, end};
  else if (module == kModuleEvaluator || module == kModuleMainThread) g_ranges[2] = {start, end};
}

void SetDllSlotModule(uint32_t slot, uintptr_t base, uint32_t file_size) {
  if (slot < 26) g_slots[slot] = {base, file_size};
}

// Tries the three known ranges before the DLL slots and returns the first match with its offset.
// Inside the runtime's own code the module depends on the calling thread, so ask on the thread
// that failed.
CodeLocation LocateCodeAddress(uintptr_t a) {
  InitDefaultCodeRange();
  if (a >= g_ranges[0].start && a < g_ranges[0].end)
    return {true, kModuleFoldkeep, static_cast<uint32_t>(a - g_ranges[0].start)};
  if (a >= g_ranges[1].start && a < g_ranges[1].end)
    return {true, kModuleSessionInfo, static_cast<uint32_t>(a - g_ranges[1].start)};
  if (a >= g_ranges[2].start && a < g_ranges[2].end)
    return {true, ThreadModule(), static_cast<uint32_t>(a - g_ranges[2].start)};
  for (uint32_t s = 0; s < 26; ++s) {
    const SlotModule& m = g_slots[s];
    if (!m.base || a < 4096) continue;
    // Treats a DLL's code as starting 4096 bytes after its base. With slot 2 at 0x10000000,
    // address 0x10001234 gives offset 0x234 and module 3, shown as "Dll - c". The test above keeps
    // the subtraction from wrapping.
    uintptr_t x = a - 4096;
    if (m.base <= x && x <= m.base + m.size) return {true, s + 1, static_cast<uint32_t>(x - m.base)};
  }
  return {false, kModuleUnknown, 0};
}

// The buffer needs 16 bytes and is used for DLL names only; other results are constant texts. Use
// the returned pointer, not the buffer.
const char* ModuleName(uint32_t module, char* buffer) {
  switch (module) {
    case kModuleEvaluator: return "Vorka code evaluator";
    case kModuleMainThread: return "Vorka process control";
    case kModuleFoldkeep: return "Foldkeep";
    case kModuleSessionInfo: return "Tarvisk";
    case kModuleUnknown: return "Unknown";
    default: break;
  }
  if (module >= 1 && module <= 26) {
    snprintf(buffer, 16, "Dll - %c", static_cast<char>('a' + module - 1));
    return buffer;
  }
  return "Other Module";
}

// ---- Built-ins ----

void FunQe(const uint8_t* value, uint32_t length, ReserveBuffer* answer) {
  uint32_t n = 0;
  bool digits = length > 0;
  for (uint32_t i = 0; i < length; ++i) {
    if (value[i] < '0' || value[i] > '9') {
      digits = false;
      break;
    }
    // Holds long input above the table's numbers without overflow: 99999 runs through 9, 99, 999
    // and 9999 to 1000, and ErrorText answers with an empty text.
    n = n > 1000 ? 1000 : n * 10 + (value[i] - '0');
  }
  const char* text = digits ? ErrorText(n) : "";
  SetAnswer(answer, text, static_cast<uint32_t>(strlen(text)));
}

// An empty value, or one starting with NUL, asks for the setting: the stored list if there is one,
// else the mode number. A list stores a handler and sets mode 4 or 5; a number from 0 to 3 sets
// that mode.
void FunZi(const uint8_t* value, uint32_t length, ReserveBuffer* answer) {
  if (length == 0 || value[0] == 0x00) {
    if (ErrorHandlerList.bytes) SetAnswer(answer, ErrorHandlerList.bytes, ErrorHandlerList.length);
    else SetNumberAnswer(answer, ErrorMode);
    return;
  }
  // Once an error is being handled, the mode and the list can no longer be changed from the
  // language.
  if (ErrorState.flag != 0) {
    answer->used = 0;
    return;
  }
  if (value[0] == 0x01) {
    // Only the last element decides, however long the list.
    Element last = {nullptr, 0};
    // With room for one element, a list of one already has its last element here; only longer
    // lists need the second walk.
    uint32_t count = SplitList(value, length, &last, 1);
    if (count > 1) LastListElement(value, length, &last);
    bool last_is_one = count > 0 && last.len == 1 && last.p[0] == '1';
    StoreHandlerList(value, length);
    ErrorMode = last_is_one ? 5 : 4;
    SetAnswer(answer, value, length);
    return;
  }
  bool digits = true;
  int64_t n = 0;
  uint32_t i = (value[0] == '-') ? 1 : 0;
  if (i >= length) digits = false;
  for (; i < length && digits; ++i) {
    if (value[i] < '0' || value[i] > '9') digits = false;
    else if (n < 1000000) n = n * 10 + (value[i] - '0');
  }
  if (value[0] == '-') n = -n;
  // Anything but 0 to 3 falls to mode 0 and is answered with 0, so 7 gives 0. A stored handler
  // list stays in place.
  if (digits && n >= 0 && n <= 3) {
    ErrorMode = static_cast<int32_t>(n);
    SetAnswer(answer, value, length);
  } else {
    ErrorMode = 0;
    SetNumberAnswer(answer, ErrorMode);
  }
}

// Shared by Zb and Ze. A value that is too long or finds no memory leaves the old one in place and
// gives an empty answer; an empty value clears the old one without an allocation.
static void StoreDumpValue(ReserveBuffer* kept, const uint8_t* value, uint32_t length, ReserveBuffer* answer) {
  if (length > kDumpValueLimit) {
    answer->used = 0;
    return;
  }
  if (length > 0 && ReserveBufferSpace(kept, length, 1) < length) {
    answer->used = 0;
    return;
  }
  if (length > 0) memcpy(kept->block, value, length);
  kept->used = length;
  SetAnswer(answer, value, length);
}

void FunZb(const uint8_t* value, uint32_t length, ReserveBuffer* answer) {
  StoreDumpValue(&DebugDumpValue, value, length, answer);
}
void FunZa(const uint8_t*, uint32_t, ReserveBuffer* answer) {
  // A buffer that was never filled has no block, so its length is given as 0 and nothing is
  // copied.
  SetAnswer(answer, DebugDumpValue.block, DebugDumpValue.block ? DebugDumpValue.used : 0);
}
void FunZe(const uint8_t* value, uint32_t length, ReserveBuffer* answer) {
  StoreDumpValue(&ErrorDumpValue, value, length, answer);
}
void FunZd(const uint8_t*, uint32_t, ReserveBuffer* answer) {
  SetAnswer(answer, ErrorDumpValue.block, ErrorDumpValue.block ? ErrorDumpValue.used : 0);
}
void FunZc(const uint8_t*, uint32_t, ReserveBuffer* answer) {
  uint32_t n = BuiltinAnswer("Zc", reinterpret_cast<uint8_t*>(g_work), sizeof g_work);
  SetAnswer(answer, g_work, n);
}
// Gives the fault list with its raw list bytes, where the event text shows the same list in
// display signs.
void FunZh(const uint8_t*, uint32_t, ReserveBuffer* answer) {
  Out o{g_work, sizeof g_work, 0};
  BuildFaultModuleList(&o);
  SetAnswer(answer, g_work, o.n);
}
void FunZl(const uint8_t*, uint32_t, ReserveBuffer* answer) { SetNumberAnswer(answer, ErrorState.code_offset); }
void FunZm(const uint8_t*, uint32_t, ReserveBuffer* answer) { SetNumberAnswer(answer, ErrorState.member); }
void FunZs(const uint8_t*, uint32_t, ReserveBuffer* answer) { SetNumberAnswer(answer, ErrorState.codeset); }

void FunZj(const uint8_t*, uint32_t, ReserveBuffer* answer) {
  int32_t call = g_hooks.last_dll_call ? g_hooks.last_dll_call() : -1;
  // The hook packs slot and command into one number, slot times 256 plus command. 515 is slot 2
  // and command 3, shown as cD. Without a hook the -1 gives an empty answer.
  uint32_t slot = static_cast<uint32_t>(call) / 256, command = static_cast<uint32_t>(call) % 256;
  if (call < 0 || slot > 25 || command > 25) {
    answer->used = 0;
    return;
  }
  char b[2] = {static_cast<char>('a' + slot), static_cast<char>('A' + command)};
  SetAnswer(answer, b, 2);
}

void FunZo(const uint8_t*, uint32_t, ReserveBuffer* answer) {
  answer->used = 0;
  uint32_t flags = IoFailureFlags();
  if (flags == 0) return;
  char b[48];
  // Builds {two letters|flags|system error}, the letters being the two upper bytes of the failure
  // word. The longest result takes 27 bytes with its NUL.
  int n = snprintf(b, sizeof b, "\x01%c%c\x03%u\x03%u\x02", static_cast<char>(LastIoFailure.word >> 24),
                   static_cast<char>(LastIoFailure.word >> 16), flags, static_cast<unsigned>(LastIoFailure.osError));
  SetAnswer(answer, b, static_cast<uint32_t>(n));
}

void FunZv(const uint8_t* value, uint32_t length, ReserveBuffer* answer) {
  answer->used = 0;
  Element e[2];
  uint32_t count = SplitList(value, length, e, 2);
  // Needs both a type and a text. Only the first letter of the type counts, in either case.
  if (count < 2 || e[0].len == 0) return;
  uint16_t type = 0;
  switch (e[0].p[0]) {
    case 'E': case 'e': type = kEventError; break;
    case 'W': case 'w': type = kEventWarning; break;
    case 'I': case 'i': type = kEventInformation; break;
    default: return;
  }
  // Text beyond 4095 bytes is cut; the last byte of g_work is kept for the NUL.
  Out o{g_work, sizeof g_work - 1, 0};
  o.Display(e[1].p, e[1].len);
  g_work[o.n] = 0;
  // The one-byte answer confirms the entry; an empty answer means a bad request or a failed write.
  if (WriteEventLogEntry(type, g_work)) {
    const uint8_t t = 0x7F;
    SetAnswer(answer, &t, 1);
  }
}

// Shows the value and then ends the process; no answer is set because the caller does not run on.
void FunZu(const uint8_t* value, uint32_t length, ReserveBuffer*) {
  static const char kCut[] = "\n\nVALUE TRUNCATED AT 4KB\n";
  uint32_t n = length > 4096 ? 4096 : length;
  memcpy(g_box_text, value, n);
  if (length > 4096) {
    memcpy(g_box_text + n, kCut, sizeof kCut);
  } else {
    g_box_text[n] = 0;
  }
  void* owner = g_hooks.main_window ? g_hooks.main_window() : nullptr;
  ShowMessageBox(owner, g_box_text, kBoxTitle, MB_TASKMODAL | MB_ICONEXCLAMATION | MB_SETFOREGROUND);
  if (g_hooks.shutdown_runtime) g_hooks.shutdown_runtime();
  // Keeps the program's own exit code, 0 included, unless an error ending is already under way.
  uint32_t code = ExitCodeForEnding(CurrentRuntimeExitCode());
  if (g_hooks.exit_runtime_process) g_hooks.exit_runtime_process(code);
  ExitProcess(code);
}

}  // namespace vorka
