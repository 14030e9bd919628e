#include "io/stdin.h"

#include <windows.h>

#include <cstring>
#include <deque>
#include <string>

#include "errors.h"
#include "eval/datastack.h"
#include "eval/raise.h"
#include "eval/value.h"
#include "event_queue.h"
#include "io_failure.h"
#include "startup/startup.h"
#include "startup/stdio.h"
#include "values/decimal.h"

namespace vorka {

namespace {

// ---- Bytes read past a line end ----
// A pipe read returns what one write of the other side put in: a line may
// come in pieces and several lines may come at once. Whatever follows the
// line that Gt answered waits here, and every reader of standard input
// (Gt, Gx in both forms, Gp's count) takes these bytes first.
struct PendingInput {
  CRITICAL_SECTION lock;
  bool ready;
  uint32_t length;
  uint8_t bytes[kStdinLineLimit];
};
PendingInput g_pending = {};

void EnsurePendingLock() {
  // First use is on the evaluator thread, before any reader thread exists.
  if (!g_pending.ready) {
    InitializeCriticalSection(&g_pending.lock);
    g_pending.ready = true;
  }
}

// Moves up to `capacity` pending bytes to out; answers how many.
uint32_t TakePending(uint8_t* out, uint32_t capacity) {
  EnsurePendingLock();
  EnterCriticalSection(&g_pending.lock);
  uint32_t n = g_pending.length < capacity ? g_pending.length : capacity;
  if (n) {
    std::memcpy(out, g_pending.bytes, n);
    std::memmove(g_pending.bytes, g_pending.bytes + n, g_pending.length - n);
    g_pending.length -= n;
  }
  LeaveCriticalSection(&g_pending.lock);
  return n;
}

// Puts bytes back in front of what is pending (they were read first).
void ReturnPending(const uint8_t* bytes, uint32_t n) {
  EnsurePendingLock();
  EnterCriticalSection(&g_pending.lock);
  // A line never takes more than the pending buffer holds, so what it
  // returns fits beside what stayed.
  if (n > kStdinLineLimit - g_pending.length) n = kStdinLineLimit - g_pending.length;
  std::memmove(g_pending.bytes + n, g_pending.bytes, g_pending.length);
  std::memcpy(g_pending.bytes, bytes, n);
  g_pending.length += n;
  LeaveCriticalSection(&g_pending.lock);
}

uint32_t PendingCount() {
  EnsurePendingLock();
  EnterCriticalSection(&g_pending.lock);
  uint32_t n = g_pending.length;
  LeaveCriticalSection(&g_pending.lock);
  return n;
}

// ---- Answers ----

void SetEmpty() { WorkingValue = {DataStackTop, DataStackTop}; }

void SetBytes(const void* bytes, uint32_t n) {
  ReserveDataStackBytes(DataStackTop, n);
  if (n) std::memcpy(DataStackTop, bytes, n);
  WorkingValue = {DataStackTop, DataStackTop + n};
}

void SetByte(uint8_t b) { SetBytes(&b, 1); }

void SetNumber(uint32_t n) {
  uint8_t text[12];
  uint8_t* end = EmitDecimal(n, text);
  SetBytes(text, static_cast<uint32_t>(end - text));
}

// Room for n bytes at the top; false when the data stack cannot give it.
bool RoomAtTop(uint32_t n) {
  uint64_t need = static_cast<uint64_t>(DataStackTop - DataStack.base) + n;
  if (need > DataStack.reserveSize) return false;
  return GrowDataStack(static_cast<uint32_t>(need)) == 1;
}

// A failed read or cancel: kind 3 with the platform's error, which also
// becomes the error record's system code.
void RecordFailure(DWORD error) {
  AddIoFailure(kIoReadFailed, error);
  LastIoFailure.osError = error;
  ErrorState.os_code = error;
}

HANDLE StandardInput() {
  AttachStdConsole();
  return StdHandles[0];
}

// ---- The line reader ----

uint8_t g_line[kStdinLineLimit];

// Reads one line into g_line: pending bytes first, then reads until the
// bytes end a line, the buffer is full or the input ends. A console hands
// over whole lines, so there one read is enough. Answers false (error set)
// when nothing could be read.
bool ReadLine(HANDLE input, uint32_t* length, DWORD* error) {
  uint32_t n = TakePending(g_line, kStdinLineLimit);
  bool console = GetFileType(input) == FILE_TYPE_CHAR;
  while (n < kStdinLineLimit && !std::memchr(g_line, '\n', n)) {
    DWORD got = 0;
    if (!ReadFile(input, g_line + n, kStdinLineLimit - n, &got, nullptr)) {
      if (n) break;  // the last line of the input has no line end
      *error = GetLastError();
      return false;
    }
    if (got == 0) {
      // The end of a file is a read of nothing; it ends the input as a
      // broken pipe does.
      if (n) break;
      *error = ERROR_HANDLE_EOF;
      return false;
    }
    n += got;
    if (console) break;
  }
  const uint8_t* lf = static_cast<const uint8_t*>(std::memchr(g_line, '\n', n));
  uint32_t lineEnd = lf ? static_cast<uint32_t>(lf - g_line) + 1 : n;
  if (lineEnd < n) ReturnPending(g_line + lineEnd, n - lineEnd);
  uint32_t text = lineEnd;
  if (text && g_line[text - 1] == '\n') {
    --text;
    if (text && g_line[text - 1] == '\r') --text;
  }
  *length = text;
  return true;
}

// ---- The reader thread ----

struct StdinReaderState {
  HANDLE thread;           // INVALID_HANDLE_VALUE while none was started
  DWORD threadId;
  HANDLE requestEvent;     // evaluator to reader: read now
  HANDLE ackEvent;         // reader to evaluator: started
  HANDLE input;
  volatile LONG readCount;
  volatile LONG readError;
  volatile LONG inRead;    // the reader is inside its ReadFile
  volatile LONG ending;    // the reader decided to end; no request reaches it
  int32_t errorFlagAtStart;
  uint32_t contextId;
  CRITICAL_SECTION lock;   // the decision to end against a new request
  bool lockReady;
};
StdinReaderState g_reader = {INVALID_HANDLE_VALUE, 0, nullptr, nullptr, nullptr, 0, 0, 0, 0, 0, 0, {}, false};
// The reader's bytes stay here until the next read: a collected value is a
// copy, so a later read never changes it.
uint8_t g_readerBuffer[kStdinRequestLimit];

// What each served request delivered, oldest first, until the program
// collects it: a second request served before the first was collected must
// not take the first one's bytes away. Bounded: a program that never
// collects loses the oldest deliveries, not memory.
struct Delivery {
  LONG error;
  std::string bytes;
};
constexpr size_t kMostDeliveries = 64;
std::deque<Delivery> g_deliveries;
Delivery g_lastCollected = {0, std::string()};

void Deliver(uint32_t n, LONG error) {
  EnterCriticalSection(&g_reader.lock);
  if (g_deliveries.size() == kMostDeliveries) g_deliveries.pop_front();
  g_deliveries.push_back({error, std::string(reinterpret_cast<const char*>(g_readerBuffer), error ? 0 : n)});
  LeaveCriticalSection(&g_reader.lock);
}

// Sizes of the requests not yet served, oldest first (under the lock): a
// request made while the reader is still busy, or before it woke for the
// one before, is served after it rather than merged into it.
std::deque<uint32_t> g_requests;

bool TakeRequest(uint32_t* want) {
  EnterCriticalSection(&g_reader.lock);
  bool any = !g_requests.empty();
  if (any) {
    *want = g_requests.front();
    g_requests.pop_front();
  }
  LeaveCriticalSection(&g_reader.lock);
  return any;
}

void ServeRequest(uint32_t want) {
  uint32_t n = TakePending(g_readerBuffer, want);
  if (n || want == 0) {
    g_reader.readError = 0;
    g_reader.readCount = static_cast<LONG>(n);
    Deliver(n, 0);
  } else {
    DWORD got = 0;
    InterlockedExchange(&g_reader.inRead, 1);
    BOOL ok = ReadFile(g_reader.input, g_readerBuffer, want, &got, nullptr);
    DWORD error = ok ? 0 : GetLastError();
    InterlockedExchange(&g_reader.inRead, 0);
    // A file ends in a read of nothing; tell the program as a pipe does.
    if (ok && got == 0) error = ERROR_HANDLE_EOF;
    g_reader.readError = static_cast<LONG>(error);
    g_reader.readCount = static_cast<LONG>(error ? 0 : got);
    Deliver(got, static_cast<LONG>(error));
  }
  PostEvent(kEventStdinRead);
}

// The reader ends when the main loop stops, or when an error was handled
// after it started (its program was restarted; the next Gx starts a new
// reader for the new one). A request signalled while it decides is served
// first, so that no request is lost.
DWORD WINAPI StdinReaderThreadProc(void*) {
  SetEvent(g_reader.ackEvent);
  for (;;) {
    uint32_t want = 0;
    if (WaitForSingleObject(g_reader.requestEvent, 5000) == WAIT_OBJECT_0)
      while (TakeRequest(&want)) ServeRequest(want);
    EnterCriticalSection(&g_reader.lock);
    bool stop = MainLoopStopFlag != 0;
    bool restarted = g_reader.errorFlagAtStart == 0 && ErrorState.flag != 0;
    if (!stop && restarted && !g_requests.empty()) {
      LeaveCriticalSection(&g_reader.lock);
      while (TakeRequest(&want)) ServeRequest(want);
      continue;
    }
    if (stop || restarted) {
      InterlockedExchange(&g_reader.ending, 1);
      LeaveCriticalSection(&g_reader.lock);
      break;
    }
    LeaveCriticalSection(&g_reader.lock);
  }
  CloseHandle(g_reader.requestEvent);
  CloseHandle(g_reader.ackEvent);
  g_reader.requestEvent = g_reader.ackEvent = nullptr;
  return 0;
}

bool ReaderRunning() {
  return g_reader.thread != INVALID_HANDLE_VALUE && WaitForSingleObject(g_reader.thread, 0) == WAIT_TIMEOUT;
}

void StartReader() {
  // An ended (or ending) reader is gone before the new one starts.
  if (g_reader.thread != INVALID_HANDLE_VALUE) {
    WaitForSingleObject(g_reader.thread, 5000);
    CloseHandle(g_reader.thread);
    g_reader.thread = INVALID_HANDLE_VALUE;
  }
  g_reader.contextId = EvaluatorContextId;
  g_reader.errorFlagAtStart = ErrorState.flag;
  g_reader.ending = 0;
  g_reader.inRead = 0;
  g_reader.requestEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  g_reader.ackEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  if (!g_reader.requestEvent || !g_reader.ackEvent) {
    if (g_reader.requestEvent) CloseHandle(g_reader.requestEvent);
    if (g_reader.ackEvent) CloseHandle(g_reader.ackEvent);
    g_reader.requestEvent = g_reader.ackEvent = nullptr;
    RaiseError(80);
  }
  HANDLE t = CreateThread(&ObjectSecurityAttributes, 0, StdinReaderThreadProc, nullptr, 0, &g_reader.threadId);
  if (!t) {
    CloseHandle(g_reader.requestEvent);
    CloseHandle(g_reader.ackEvent);
    g_reader.requestEvent = g_reader.ackEvent = nullptr;
    RaiseError(80);
  }
  g_reader.thread = t;
  if (WaitForSingleObject(g_reader.ackEvent, 2000) != WAIT_OBJECT_0) RaiseError(90);
}

// Gx {n}: ask the reader for up to n bytes; nil.
void RequestRead(HANDLE input, uint32_t n) {
  if (!g_reader.lockReady) {
    InitializeCriticalSection(&g_reader.lock);
    g_reader.lockReady = true;
  }
  EnterCriticalSection(&g_reader.lock);
  bool alive = ReaderRunning() && !g_reader.ending;
  if (alive) {
    // A reader still inside a read serves this request after it.
    g_requests.push_back(n);
    g_reader.input = input;
    SetEvent(g_reader.requestEvent);
  }
  LeaveCriticalSection(&g_reader.lock);
  if (!alive) {
    g_reader.input = input;
    StartReader();
    // What an ended reader left unserved belonged to the run before.
    EnterCriticalSection(&g_reader.lock);
    g_requests.clear();
    g_requests.push_back(n);
    LeaveCriticalSection(&g_reader.lock);
    SetEvent(g_reader.requestEvent);
  }
  SetByte(kNilByte);
}

// Gx nil: what the reader delivered.
// The oldest delivery not yet collected; without one, the last collected
// again.
void CollectRead() {
  if (g_reader.lockReady) {
    EnterCriticalSection(&g_reader.lock);
    if (!g_deliveries.empty()) {
      g_lastCollected = std::move(g_deliveries.front());
      g_deliveries.pop_front();
    }
    LeaveCriticalSection(&g_reader.lock);
  }
  const Delivery& d = g_lastCollected;
  uint32_t n = static_cast<uint32_t>(d.bytes.size());
  if (!RoomAtTop(n)) return SetEmpty();
  if (d.error) {
    RecordFailure(static_cast<DWORD>(d.error));
    return SetEmpty();
  }
  SetBytes(reinterpret_cast<const uint8_t*>(d.bytes.data()), n);
}

using CancelSynchronousIoFn = BOOL(WINAPI*)(HANDLE);

// Gx empty: abandon the reader's blocked read.
void CancelRead() {
  DWORD error = ERROR_NOT_FOUND;
  if (g_reader.thread != INVALID_HANDLE_VALUE) {
    static CancelSynchronousIoFn cancel = reinterpret_cast<CancelSynchronousIoFn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "CancelSynchronousIo")));
    if (!cancel) {
      error = ERROR_CALL_NOT_IMPLEMENTED;
    } else if (cancel(g_reader.thread)) {
      return SetByte(kTrueByte);
    } else {
      error = GetLastError();
    }
  }
  RecordFailure(error);
  SetEmpty();
}

// Gx n: up to n bytes read now.
void ReadNow(HANDLE input, uint32_t n) {
  // Two readers on one pipe would split its bytes between them.
  if (g_reader.inRead) {
    RecordFailure(ERROR_BUSY);
    return SetEmpty();
  }
  if (!RoomAtTop(n)) return SetEmpty();
  Byte* out = DataStackTop;
  uint32_t got = TakePending(out, n);
  if (!got && n) {
    DWORD read = 0;
    if (!ReadFile(input, out, n, &read, nullptr)) {
      RecordFailure(GetLastError());
      return SetEmpty();
    }
    if (read == 0) {
      RecordFailure(ERROR_HANDLE_EOF);
      return SetEmpty();
    }
    got = read;
  }
  WorkingValue = {out, out + got};
}

bool AllDigits(const Byte* p, const Byte* end) {
  if (p == end) return false;
  for (; p < end; ++p)
    if (*p < '0' || *p > '9') return false;
  return true;
}

}  // namespace

void PeekPipeBytes() {
  HANDLE input = StandardInput();
  if (input == INVALID_HANDLE_VALUE) return SetEmpty();
  DWORD waiting = 0;
  uint32_t pending = PendingCount();
  if (!PeekNamedPipe(input, nullptr, 0, nullptr, &waiting, nullptr)) {
    DWORD error = GetLastError();
    if (pending) return SetNumber(pending);
    RecordFailure(error);
    return SetEmpty();
  }
  SetNumber(pending + waiting);
}

void ReadStdinBlock() {
  HANDLE input = StandardInput();
  if (input == INVALID_HANDLE_VALUE) return SetEmpty();
  uint32_t n = 0;
  DWORD error = 0;
  if (!ReadLine(input, &n, &error)) {
    RecordFailure(error);
    return SetEmpty();
  }
  SetBytes(g_line, n);
}

void FunGt(uint32_t) {
  BeginIoBuiltin("Gt");
  if (StandardInput() == INVALID_HANDLE_VALUE) return SetEmpty();
  WriteStdout(1, WorkingValue.start, WorkingValue.end);
  ReadStdinBlock();
}

void FunGp(uint32_t) {
  BeginIoBuiltin("Gp");
  PeekPipeBytes();
}

void FunGx(uint32_t) {
  BeginIoBuiltin("Gx");
  ValueRange v = WorkingValue;
  HANDLE input = StandardInput();
  if (input == INVALID_HANDLE_VALUE) return SetEmpty();
  if (v.empty()) return CancelRead();
  if (v.length() == 1 && *v.start == kNilByte) return CollectRead();
  if (*v.start == kListOpen) {
    // {n}: one element of digits.
    if (v.length() < 3 || v.end[-1] != kListClose || !AllDigits(v.start + 1, v.end - 1)) return SetEmpty();
    uint64_t n = ParseDecimal64(v.start + 1, v.end - 1);
    if (v.length() > 12 || n > kStdinRequestLimit) return SetEmpty();
    return RequestRead(input, static_cast<uint32_t>(n));
  }
  if (!AllDigits(v.start, v.end) || v.length() > 10) return SetEmpty();
  uint64_t n = ParseDecimal64(v.start, v.end);
  if (n > 0xFFFFFFFFull) return SetEmpty();
  ReadNow(input, static_cast<uint32_t>(n));
}

}  // namespace vorka
