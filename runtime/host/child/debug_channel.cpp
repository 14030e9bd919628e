// The debugger channel: built-in DZ (the debugger's side) and the records a
// runtime reads from its command pipe and the state it answers (the
// runtime's side, on the main thread).
//
// Every read, write and connect is bounded: a peer that opens its end late
// or never must cost a bounded wait, not the main thread's whole life.
#include "debug_channel.h"

#include <windows.h>

#include <cstdio>
#include <cstring>

#include "child.h"
#include "dispatch/dispatch.h"
#include "list_spans.h"
#include "dump/dump.h"
#include "eval/datastack.h"
#include "eval/evaluator.h"
#include "event_queue.h"
#include "sets/set_registry.h"
#include "startup/startup.h"
#include "vorka/child_link.h"

namespace vorka {

using namespace child_link;

namespace {

constexpr DWORD kClientBudgetMs = 30000;
constexpr DWORD kReaderBudgetMs = 5000;
constexpr uint32_t kServiceStateEvent = 276;
constexpr Byte kOpen = 0x01, kClose = 0x02, kSep = 0x03, kTrue = 0x7F;

using Span = ElementSpan;

constexpr auto Elements = ListElementSpans;

bool Decimal(Span s, uint32_t* n) {
  if (s.n == 0 || s.n > 10) return false;
  uint64_t v = 0;
  for (uint32_t i = 0; i < s.n; ++i) {
    if (s.p[i] < '0' || s.p[i] > '9') return false;
    v = v * 10 + (s.p[i] - '0');
  }
  if (v > 0xFFFFFFFFull) return false;
  *n = static_cast<uint32_t>(v);
  return true;
}

bool SystemSet(uint32_t n) {
  return n == CurrentCodeset || n == UpperVariableSet || n == LowerVariableSet || n == WindowWorkSet ||
         n == NamedMemberSet || n == SharedExchangeSet;
}

// Marks each existing set of the list that is no system set for the next
// dump, which then writes only marked sets.
void MarkSets(const uint8_t* list, uint32_t length) {
  Span e[256];
  uint32_t count = 0;
  if (length && list[0] == kOpen) {
    count = Elements(list, length, e, 256);
    if (count > 256) count = 256;
  } else if (length) {
    e[0] = {list, length};
    count = 1;
  }
  if (!count) return;
  EnterSetLock();
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t n;
    if (!Decimal(e[i], &n) || SystemSet(n)) continue;
    Set* s = FindSet(n);
    if (!s || s == kSetOutOfRange) continue;
    s->flags |= kSetDumpMark;
  }
  LeaveSetLock();
  DumpMarkedSetsOnly = true;
}

// Reads exactly n bytes before the deadline; false on a time-out, an error
// or the end of the stream.
bool ReadBounded(HANDLE pipe, HANDLE event, void* into, uint32_t n, DWORD deadline) {
  auto* p = static_cast<Byte*>(into);
  while (n) {
    OVERLAPPED ov = {};
    ov.hEvent = event;
    ResetEvent(event);
    DWORD got = 0;
    if (!ReadFile(pipe, p, n, &got, &ov)) {
      DWORD e = GetLastError();
      if (e == ERROR_MORE_DATA) {
        GetOverlappedResult(pipe, &ov, &got, FALSE);
      } else if (e != ERROR_IO_PENDING) {
        return false;
      } else {
        DWORD now = GetTickCount();
        DWORD left = static_cast<int32_t>(deadline - now) > 0 ? deadline - now : 0;
        if (WaitForSingleObject(event, left) != WAIT_OBJECT_0) {
          CancelIo(pipe);
          GetOverlappedResult(pipe, &ov, &got, TRUE);
          return false;
        }
        if (!GetOverlappedResult(pipe, &ov, &got, FALSE) && GetLastError() != ERROR_MORE_DATA) return false;
      }
    }
    if (got == 0) return false;
    p += got;
    n -= got;
  }
  return true;
}

// ---- DZ ----

void AnswerBytes(const void* bytes, uint32_t n) {
  Byte* out = DataStackTop;
  ReserveDataStackBytes(out, n);
  if (n) std::memmove(out, bytes, n);
  WorkingValue = {out, out + n};
}

void AnswerText(const char* text) { AnswerBytes(text, static_cast<uint32_t>(std::strlen(text))); }

// One header {kind, field} and `length` body bytes, bounded by the deadline.
bool WriteRecord(HANDLE pipe, HANDLE event, uint32_t kind, uint32_t field, const void* body, uint32_t length,
                 DWORD deadline) {
  Byte buffer[8 + kRecordBodyLimit];
  std::memcpy(buffer, &kind, 4);
  std::memcpy(buffer + 4, &field, 4);
  if (length) std::memcpy(buffer + 8, body, length);
  OVERLAPPED ov = {};
  ov.hEvent = event;
  ResetEvent(event);
  DWORD put = 0;
  if (!WriteFile(pipe, buffer, 8 + length, &put, &ov)) {
    if (GetLastError() != ERROR_IO_PENDING) return false;
    DWORD now = GetTickCount();
    DWORD left = static_cast<int32_t>(deadline - now) > 0 ? deadline - now : 0;
    if (WaitForSingleObject(event, left) != WAIT_OBJECT_0) {
      CancelIo(pipe);
      GetOverlappedResult(pipe, &ov, &put, TRUE);
      return false;
    }
    if (!GetOverlappedResult(pipe, &ov, &put, FALSE)) return false;
  }
  return put == 8 + length;
}

// Waits for the target to open the command pipe, within the budget.
bool AwaitConnection(HANDLE pipe, HANDLE event, DWORD deadline) {
  OVERLAPPED ov = {};
  ov.hEvent = event;
  ResetEvent(event);
  if (ConnectNamedPipe(pipe, &ov)) return true;
  DWORD e = GetLastError();
  if (e == ERROR_PIPE_CONNECTED) return true;
  if (e != ERROR_IO_PENDING) return false;
  DWORD now = GetTickCount();
  DWORD left = static_cast<int32_t>(deadline - now) > 0 ? deadline - now : 0;
  if (WaitForSingleObject(event, left) != WAIT_OBJECT_0) {
    CancelIo(pipe);
    DWORD got;
    GetOverlappedResult(pipe, &ov, &got, TRUE);
    return false;
  }
  DWORD got;
  return GetOverlappedResult(pipe, &ov, &got, FALSE) != 0;
}

void RunDZ(uint32_t) {
  ValueRange v = WorkingValue;
  uint32_t n = v.length();
  uint32_t pid = 0;
  bool stop = false;
  Span sets = {nullptr, 0};
  uint32_t thread = 0;
  if (n && v.start[0] == kOpen) {
    Span e[3] = {};
    uint32_t count = Elements(v.start, n, e, 3);
    if (count >= 1 && e[0].n && e[0].p[0] == kOpen) {
      Span inner[1];
      if (Elements(e[0].p, e[0].n, inner, 1) >= 1) Decimal(inner[0], &pid);
      stop = true;
    } else {
      Decimal(e[0], &pid);
      if (count >= 2) sets = e[1];
      if (count >= 3) Decimal(e[2], &thread);
    }
  } else if (n) {
    Span all = {v.start, n};
    if (!Decimal(all, &pid)) {
      WorkingValue = {DataStackTop, DataStackTop};
      return;
    }
  }
  if (pid == 0 || pid == RuntimeProcessId) {
    if (stop) {
      InterlockedExchange(&FaultMinidumpFlag, 1);
      AnswerBytes(&kTrue, 1);
      return;
    }
    if (sets.n) MarkSets(sets.p, sets.n);
    if (WriteDumps() == 1) AnswerText(DumpFolder);
    else AnswerText(kDebuggingNotEnabled);
    return;
  }
  char request[48], reply[48], replyPipe[80], commandPipe[80];
  snprintf(request, sizeof request, "%s%lu", kDebugEventPrefix, static_cast<unsigned long>(pid));
  snprintf(reply, sizeof reply, "R%s", request);
  snprintf(replyPipe, sizeof replyPipe, "%s%s", kPipePrefix, request);
  snprintf(commandPipe, sizeof commandPipe, "%sx", replyPipe);
  HANDLE requestEvent = OpenEventA(EVENT_MODIFY_STATE, FALSE, request);
  if (!requestEvent) {
    WorkingValue = {DataStackTop, DataStackTop};
    return;
  }
  // A runtime makes its reply event just after its request event, when its
  // main loop starts: one that is starting gets a moment to make it.
  HANDLE replyEvent = OpenEventA(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, reply);
  for (int i = 0; !replyEvent && i < 20; ++i) {
    Sleep(50);
    replyEvent = OpenEventA(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, reply);
  }
  HANDLE in = CreateNamedPipeA(replyPipe, PIPE_ACCESS_INBOUND, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT,
                               kPipeInstances, kPipeBufferSize, kPipeBufferSize, 0, nullptr);
  HANDLE out = CreateNamedPipeA(commandPipe, PIPE_ACCESS_OUTBOUND | FILE_FLAG_OVERLAPPED,
                                PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, kPipeInstances, kPipeBufferSize,
                                kPipeBufferSize, 0, nullptr);
  HANDLE io = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  DWORD deadline = GetTickCount() + kClientBudgetMs;
  if (replyEvent) ResetEvent(replyEvent);
  SetEvent(requestEvent);
  bool timedOut = false;
  if (out != INVALID_HANDLE_VALUE && io) {
    if (!AwaitConnection(out, io, deadline)) {
      timedOut = true;
    } else if (stop) {
      Byte flag = 1;
      // The start record's field counts the records that follow.
      if (WriteRecord(out, io, kRecordStart, 1, nullptr, 0, deadline))
        WriteRecord(out, io, kRecordMinidump, 1, &flag, 1, deadline);
    } else {
      uint32_t records = (thread ? 1u : 0u) + (sets.n ? 1u : 0u);
      uint32_t setBytes = sets.n > kRecordBodyLimit ? kRecordBodyLimit : sets.n;
      if (WriteRecord(out, io, kRecordStart, records, nullptr, 0, deadline)) {
        if (thread) WriteRecord(out, io, kRecordThread, 4, &thread, 4, deadline);
        if (sets.n) WriteRecord(out, io, kRecordSets, setBytes, sets.p, setBytes, deadline);
      }
    }
  }
  char text[kStateRecordSize + 1] = {0};
  if (!timedOut && replyEvent) {
    // The reply event is one for every debugger of this target: when two
    // ask at once, either may take the signal meant for the other. The state
    // record in this debugger's own reply pipe is the answer; the signal
    // alone answers only the stop form, or when no record comes within a
    // moment after it (a runtime that could not write one).
    bool signalled = false, record = false;
    DWORD grace = 0;
    for (;;) {
      DWORD now = GetTickCount();
      DWORD left = static_cast<int32_t>(deadline - now) > 0 ? deadline - now : 0;
      DWORD slice = left < 20 ? left : 20;
      if (!signalled) {
        if (WaitForSingleObject(replyEvent, slice) == WAIT_OBJECT_0) {
          signalled = true;
          grace = GetTickCount() + 1000;
        }
      } else {
        Sleep(slice);
      }
      if (stop || in == INVALID_HANDLE_VALUE) {
        if (signalled) break;
      } else {
        DWORD waiting = 0;
        if (PeekNamedPipe(in, nullptr, 0, nullptr, &waiting, nullptr) && waiting) {
          record = true;
          break;
        }
        if (signalled && static_cast<int32_t>(GetTickCount() - grace) >= 0) break;
      }
      if (!left) break;
    }
    if (!signalled && !record) {
      timedOut = true;
    } else if (record) {
      DWORD got = 0;
      if (!ReadFile(in, text, kStateRecordSize, &got, nullptr) && GetLastError() != ERROR_MORE_DATA) got = 0;
      text[got] = 0;
    }
  }
  if (in != INVALID_HANDLE_VALUE) CloseHandle(in);
  if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
  if (io) CloseHandle(io);
  if (replyEvent) CloseHandle(replyEvent);
  CloseHandle(requestEvent);
  if (timedOut) AnswerText(kRequestTimedOut);
  else if (!replyEvent || stop) AnswerBytes(&kTrue, 1);
  else AnswerText(text);
}

}  // namespace

bool ReadDebugCommands(bool waitingOnly) {
  bool noDump = false;
  char name[80];
  snprintf(name, sizeof name, "%sx", DebugPipeName);
  HANDLE pipe = CreateFileA(name, GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  bool opened = pipe != INVALID_HANDLE_VALUE;
  if (!opened && waitingOnly) return false;
  if (opened) {
    HANDLE io = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    DWORD deadline = GetTickCount() + kReaderBudgetMs;
    uint32_t header[2];
    if (io && ReadBounded(pipe, io, header, 8, deadline) && header[0] == kRecordStart) {
      for (uint32_t i = 0; i < header[1]; ++i) {
        uint32_t h[2];
        if (!ReadBounded(pipe, io, h, 8, deadline)) break;
        // A body over the limit is not read: the next 8 bytes count as the
        // next header.
        if (h[1] > kRecordBodyLimit) continue;
        Byte body[kRecordBodyLimit];
        if (h[1] && !ReadBounded(pipe, io, body, h[1], deadline)) break;
        uint32_t word = 0;
        if (h[1] >= 4) std::memcpy(&word, body, 4);
        switch (h[0]) {
          case kRecordSets: MarkSets(body, h[1]); break;
          case kRecordMinidump:
            InterlockedExchange(&FaultMinidumpFlag, 1);
            noDump = true;
            break;
          case kRecordThread: break;  // accepted; selects no thread here
          case kRecordService:
            if (h[1] >= 4) {
              SetServiceState(word);
              if (EventQueueMutexHandle()) PostEvent(kServiceStateEvent);
            }
            noDump = true;
            break;
          default: break;
        }
      }
    }
    if (io) CloseHandle(io);
    CloseHandle(pipe);
  }
  if (!noDump) ServeDebugRequest();
  return opened;
}

void WriteDebugState() {
  char record[kStateRecordSize] = {0};
  const char* text = LastDumpResult == 1 ? DumpFolder : kDebuggingNotEnabled;
  std::strncpy(record, text, sizeof record - 1);
  HANDLE pipe = CreateFileA(DebugPipeName, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) return;
  DWORD put = 0;
  WriteFile(pipe, record, sizeof record, &put, nullptr);
  CloseHandle(pipe);
}

void RegisterDebugChannelBuiltins() { RegisterBuiltin('D', 'Z', RunDZ); }

}  // namespace vorka
