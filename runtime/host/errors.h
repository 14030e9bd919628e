// The runtime's error policy: the record of the last error, the error modes,
// reports to the event log and the message box, recovery (restart or
// shut-down), processor faults, and the error built-ins.
//
// Only the first error of a process is handled; any later error or fault
// ends the process after the warning entry. Every ending that an error causes
// exits with a non-zero code (see ExitCodeForEnding), so that launchers,
// scripts and parent runtimes never read an error as success.
#pragma once
#include <cstdint>

#include "memory.h"

namespace vorka {

// ---- ErrorMessageTable ----
constexpr uint32_t kLastErrorNumber = 112;
// The text of error `number`; "" for the empty ones and above 112.
const char* ErrorText(uint32_t number);
// The character between the quotes of error 99's text: the parameter's digit,
// '(' for parameter 0, ')' for -1, '?' above 9.
void SetParameterErrorMark(char mark);

// ---- ErrorState ----
enum ErrorModule : uint32_t {
  kModuleUnknown = 0,     // 1-26: plug-in slots a-z
  kModuleEvaluator = 27,  // runtime code on the evaluator thread
  kModuleMainThread = 28, // runtime code on the main thread
  kModuleFoldkeep = 29,
  kModuleSessionInfo = 30,
};

struct ErrorStateRecord {
  volatile int32_t flag;  // 0 none; 1 an error was handled; -1 shutting down / fatal
  uint32_t code_offset;   // first recording wins
  uint32_t number;        // ErrorNumber
  uint32_t extra;
  uint32_t os_code;
  uint32_t module;
  char text[64];          // report text, at most 63 bytes
  uint32_t member;        // error member and codeset, saved by the recovery
  uint32_t codeset;
};
extern ErrorStateRecord ErrorState;
extern volatile int32_t ErrorMode;

// The handler list kept by Zi: a LocalAlloc copy (value + NUL); survives
// restarts. bytes == nullptr: none.
struct KeptValue {
  uint8_t* bytes;
  uint32_t length;
};
extern KeptValue ErrorHandlerList;
extern ReserveBuffer DebugDumpValue;  // Zb / Za
extern ReserveBuffer ErrorDumpValue;  // Ze / Zd
constexpr uint32_t kDumpValueLimit = 4194304;

bool ErrorCodeOffsetRecorded();
// Lets a raiser name its own caller: records the offset of `address` within
// the runtime's code when no offset is recorded yet.
void RecordErrorCodeAddress(const void* address);

// ---- Threads the policy must tell apart ----
void SetMainThreadId(uint32_t id);
void SetEvaluatorThread(uint32_t id, void* handle);
uint32_t EvaluatorThreadId();

// ---- What the error path calls in other parts of the runtime. ----
// Every member may stay null: the policy then does the least (nothing, or
// ExitProcess for the endings).
struct ErrorHooks {
  // Never return.
  void (*shutdown_runtime)();
  void (*restart_evaluator)();
  // Ends the process with this code; must not return.
  void (*exit_runtime_process)(uint32_t exit_code);
  // RuntimeExitCode as set by XZ (0 unless set).
  uint32_t (*runtime_exit_code)();

  void (*remove_tray_icon)();
  void (*release_set_lock)();
  void (*reinitialize_evaluator_lock)();
  // Suspends a thread while holding the library locks that must not be held
  // by a frozen thread; answers false when it could not.
  bool (*suspend_thread_safely)(void* thread);
  // Take and give back the encrypted-file library's locks (its gate first)
  // around ending the evaluator thread. They come before the heap locks: a
  // thread inside the library may allocate while it holds them.
  bool (*hold_library_locks)();
  void (*release_library_locks)();
  // Re-creates the locks that a terminated evaluator may have died holding
  // (SetLock, LoadLock).
  void (*recreate_abandoned_locks)();
  // The last plug-in call: slot * 256 + command index, -1 before the first.
  int32_t (*last_dll_call)();
  // Keeps the opened-listset stacks as they were at the error (built-ins Zk
  // and Zq of the restarted program read them).
  void (*snapshot_opened_stacks)();
  // Writes the listset stack list (display text) into out; answers its length.
  uint32_t (*codeset_stack_text)(char* out, uint32_t capacity);
  uint32_t (*current_member)();
  uint32_t (*current_codeset)();
  void (*write_dumps)();
  void (*write_call_stack_file)(uintptr_t code_address, uintptr_t stack_position);
  void (*write_minidump)(void* exception_pointers);  // only when the debugger channel asked
  void (*close_all_files)();
  void (*unload_all_dlls)(int free_libraries);
  void (*free_gdi_resources)();
  void (*close_all_media)();
  void (*destroy_context_heap)();
  // Clears the display words before a handler child starts.
  void (*clear_child_reset_words)();
  // Starts the handler child runtime with `value` as OX does and waits for
  // it to take its block. The answer is OX's result: a copy of the start
  // value when the child started (LocalAlloc'ed in *answer, its length
  // answered), else null and 0.
  uint32_t (*run_child_runtime)(const uint8_t* value, uint32_t length, uint8_t** answer);
  // Asks the display to commit a page of its reserved buffers: -1 done, 0 not.
  int32_t (*commit_reserved_page)(uintptr_t address);
  // Answer of another part's built-in (CZ, ZD, RT, GT, NZ, Zc text, Zf) as
  // raw value bytes; answers the length.
  uint32_t (*builtin_answer)(const char* code, uint8_t* out, uint32_t capacity);
  // The five display numbers of the fault-module list.
  void (*fault_display_numbers)(uint32_t numbers[5]);
  // Owner of message boxes (MainWindow).
  void* (*main_window)();
};
void SetErrorHooks(const ErrorHooks& hooks);
const ErrorHooks& GetErrorHooks();

// ---- Data stack ranges for the first-chance fault handler ----
struct DataStackFaultRange {
  uintptr_t (*base)();
  uint32_t (*committed)();
  uint32_t reserve_size;                // guard page follows
  bool (*grow)(uint32_t needed_bytes);  // commit up to base + needed
};
void SetDataStackFaultRange(const DataStackFaultRange& range);

// ---- Raising ----
// The handler installed with SetRaiseErrorHandler.
[[noreturn]] void HostRaiseError(uint32_t number, uint32_t extra);
void InstallErrorPolicy();  // SetRaiseErrorHandler(HostRaiseError)
[[noreturn]] void RaiseFatalError(const char* text, int32_t code);
// Starts the kept handler list in a child runtime as an error in mode 4
// does, without waiting for an answer (plug-in threads, the dump key).
void RunStoredErrorHandler();
// Another handler list started as the stored one is without keep; true when
// the child answered something.
bool RunHandlerList(const uint8_t* list, uint32_t length);
// Recovery after an error or fault, on the raising thread.
[[noreturn]] void RecoverFromError();
// True on an evaluator thread whose stack a stack overflow has spent: its
// restart must run on a new thread, whose stack has its guard page again.
bool EvaluatorStackSpent();

// Exit code for an ending: the one XZ set when non-zero, else, for endings
// caused by an error, kErrorExitCode; 0 for a normal ending.
constexpr uint32_t kErrorExitCode = 3;
bool ErrorEndingPending();
uint32_t ExitCodeForEnding(uint32_t runtime_exit_code);

// ---- Reports ----
void ReportErrorEvent(uint16_t event_type, const char* message);
// Builds the full error entry text into out (NUL included, at most 4,096
// bytes); answers the length without the NUL.
uint32_t BuildErrorEventText(const char* message, char* out, uint32_t capacity);
void ShowErrorBox(const char* text);
void NotifyDllsOfError(uintptr_t argument);
using DllErrorCallback = void(__attribute__((stdcall)) *)(uint32_t argument, uint32_t restart_flag);
void SetDllErrorCallback(uint32_t slot, DllErrorCallback callback);  // slot 0-25

// ---- Faults ----
void InstallExceptionHandlers();
void RemoveExceptionHandlers();
void SelectExceptionFilter();
long __attribute__((stdcall)) FirstChanceExceptionHandler(void* exception_pointers);
long __attribute__((stdcall)) TopLevelExceptionFilter(void* exception_pointers);
// Where the runtime's pieces of code lie. The runtime's own range defaults to
// the executable's code section.
void SetCodeRange(uint32_t module, uintptr_t start, uintptr_t end);
void SetDllSlotModule(uint32_t slot, uintptr_t base, uint32_t file_size);  // slot 0-25
struct CodeLocation {
  bool found;       // false when nothing claims the address
  uint32_t module;  // the runtime's own code: 27, 28 or 0 by thread
  uint32_t offset;
};
CodeLocation LocateCodeAddress(uintptr_t address);
const char* ModuleName(uint32_t module, char* buffer);  // buffer of 16 bytes

// ---- Built-ins; each answers through `answer` (answer->used = length). ----
void FunQe(const uint8_t* value, uint32_t length, ReserveBuffer* answer);
void FunZi(const uint8_t* value, uint32_t length, ReserveBuffer* answer);
void FunZb(const uint8_t* value, uint32_t length, ReserveBuffer* answer);
void FunZa(const uint8_t* value, uint32_t length, ReserveBuffer* answer);
void FunZe(const uint8_t* value, uint32_t length, ReserveBuffer* answer);
void FunZd(const uint8_t* value, uint32_t length, ReserveBuffer* answer);
void FunZc(const uint8_t* value, uint32_t length, ReserveBuffer* answer);
void FunZh(const uint8_t* value, uint32_t length, ReserveBuffer* answer);
void FunZl(const uint8_t* value, uint32_t length, ReserveBuffer* answer);
void FunZm(const uint8_t* value, uint32_t length, ReserveBuffer* answer);
void FunZs(const uint8_t* value, uint32_t length, ReserveBuffer* answer);
void FunZj(const uint8_t* value, uint32_t length, ReserveBuffer* answer);
void FunZo(const uint8_t* value, uint32_t length, ReserveBuffer* answer);
void FunZv(const uint8_t* value, uint32_t length, ReserveBuffer* answer);
[[noreturn]] void FunZu(const uint8_t* value, uint32_t length, ReserveBuffer* answer);
// Zj reads ErrorHooks::last_dll_call; Zo reads the I/O failure record.

}  // namespace vorka
