// A debugger request's round trip to a running runtime (request event,
// command pipe with a set list of 10 to 1,000 bytes, reply event, the
// 1,024-byte state from the reply pipe), against the same bytes sent and the
// same state answered over a bare message pipe pair in this process.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "vorka/child_link.h"

namespace link = vorka::child_link;

static std::string Folder() {
  char path[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string p(path, n);
  return p.substr(0, p.find_last_of('\\') + 1);
}

static double Now() {
  LARGE_INTEGER f, c;
  QueryPerformanceFrequency(&f);
  QueryPerformanceCounter(&c);
  return double(c.QuadPart) / f.QuadPart;
}

// Starts `cmd` and closes its thread handle. With `wait` the process handle is closed as well, so
// pi->hProcess may be used afterwards only when `wait` is false, and the caller then owns it.
static bool Run(std::string cmd, PROCESS_INFORMATION* pi, bool wait) {
  STARTUPINFOA si{};
  si.cb = sizeof si;
  if (!CreateProcessA(nullptr, &cmd[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, pi)) return false;
  CloseHandle(pi->hThread);
  if (wait) {
    WaitForSingleObject(pi->hProcess, 60000);
    CloseHandle(pi->hProcess);
  }
  return true;
}

// The set list {1|2|...} of about `bytes` bytes.
static std::string SetList(uint32_t bytes) {
  std::string s = "\x01";
  // The 2 reserves room for a separator and the closing mark. For 10 bytes the numbers 1 to 4 fit:
  // before 4 the string has 6 bytes and 6 + 1 + 2 = 9, but before 5 it has 8 and 11 is too many.
  // The finished list is 9 bytes long.
  for (uint32_t n = 1; s.size() + std::to_string(n).size() + 2 <= bytes; ++n)
    s += (n > 1 ? "\x03" : "") + std::to_string(n);
  return s + "\x02";
}

// Sends the 8-byte head and the body as two separate messages. An empty body sends no second
// message, since a zero-length write would still be a message on this kind of pipe.
static bool Put(HANDLE pipe, uint32_t kind, uint32_t field, const std::string& body) {
  uint32_t head[2] = {kind, field};
  DWORD put = 0;
  if (!WriteFile(pipe, head, 8, &put, nullptr)) return false;
  return body.empty() || WriteFile(pipe, body.data(), static_cast<DWORD>(body.size()), &put, nullptr);
}

// One request as a debugger makes it; seconds, or negative on failure.
static double RoundTrip(DWORD pid, const std::string& sets) {
  std::string request = link::kDebugEventPrefix + std::to_string(pid);
  std::string reply = "R" + request;
  std::string replyPipe = link::kPipePrefix + request, commandPipe = replyPipe + "x";
  // Opening the events and creating both pipes count towards the request's time, while the bare
  // pipes are made once outside the timing.
  double a = Now();
  // The events are opened, not created: they must already exist in the target, otherwise the
  // request fails here.
  HANDLE requestEvent = OpenEventA(EVENT_MODIFY_STATE, FALSE, request.c_str());
  HANDLE replyEvent = OpenEventA(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, reply.c_str());
  if (!requestEvent || !replyEvent) return -1;
  // Both pipes have to exist before the request event is set, because the target may try to open
  // them as soon as it wakes.
  HANDLE in = CreateNamedPipeA(replyPipe.c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE,
                               link::kPipeInstances, link::kPipeBufferSize, link::kPipeBufferSize, 0, nullptr);
  HANDLE out = CreateNamedPipeA(commandPipe.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE,
                                link::kPipeInstances, link::kPipeBufferSize, link::kPipeBufferSize, 0, nullptr);
  // Clears a signal left from an earlier request; otherwise the wait below could return before
  // this reply was made. It must precede SetEvent.
  ResetEvent(replyEvent);
  SetEvent(requestEvent);
  // The target may connect between the pipe's creation and this call. ConnectNamedPipe then
  // returns FALSE with ERROR_PIPE_CONNECTED, which is a working connection. From here on `ok`
  // skips later steps after a failure, yet the handles are still closed.
  bool ok = ConnectNamedPipe(out, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED;
  ok = ok && Put(out, link::kRecordStart, 1, "") && Put(out, link::kRecordSets, static_cast<uint32_t>(sets.size()), sets);
  char text[link::kStateRecordSize];
  DWORD got = 0;
  ok = ok && WaitForSingleObject(replyEvent, 30000) == WAIT_OBJECT_0;
  // `in` has no connect call of its own, so the read relies on the reply event having come first.
  // ERROR_MORE_DATA means the message was longer than `text`; the part that fitted is enough.
  ok = ok && (ReadFile(in, text, sizeof text, &got, nullptr) || GetLastError() == ERROR_MORE_DATA) && got > 0;
  double b = Now();
  CloseHandle(in);
  CloseHandle(out);
  CloseHandle(replyEvent);
  CloseHandle(requestEvent);
  return ok ? b - a : -1;
}

// The reference: a peer thread reads the same records and answers 1,024
// bytes over a second message pipe.
struct Bare {
  HANDLE toPeer, fromPeer;
};

// Opens the client ends by name, so main must create both pipes before starting this thread. Each
// round takes three reads (start head, list head, list body) and one answer; a failed read ends
// the loop.
static DWORD WINAPI BarePeer(void* p) {
  auto* pipes = static_cast<Bare*>(p);
  HANDLE in = CreateFileA("\\\\.\\PIPE\\bench_bare_command", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  HANDLE out = CreateFileA("\\\\.\\PIPE\\bench_bare_reply", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  (void)pipes;
  char buffer[2048];
  static const char state[link::kStateRecordSize] = "Debugging not enabled";
  for (;;) {
    DWORD got = 0, put = 0;
    uint32_t head[2];
    if (!ReadFile(in, head, 8, &got, nullptr) || got != 8) break;
    if (!ReadFile(in, head, 8, &got, nullptr) || got != 8) break;
    // head[1] is the list's length, at most 1,000 bytes with the sizes main uses, so it fits the
    // buffer.
    if (!ReadFile(in, buffer, head[1], &got, nullptr)) break;
    WriteFile(out, state, sizeof state, &put, nullptr);
  }
  CloseHandle(in);
  CloseHandle(out);
  return 0;
}

int main() {
  const int rounds = 20;
  std::string here = Folder();
  std::string program = here + "loop.vks";
  PROCESS_INFORMATION pi{};
  if (!Run("\"" + here + "..\\..\\runtime\\sets\\tools\\vorka_pack.exe\" \"" + program + "\" --source \"" + here +
               "loop.vks.txt\"",
           &pi, true))
    return 1;
  // Reuses `pi`: from here it describes the running runtime, whose process handle stays open until
  // the end of main.
  if (!Run("\"" + here + "..\\..\\runtime\\Vorka.exe\" \"" + program + "\"", &pi, false)) return 1;
  DWORD pid = pi.dwProcessId;
  // The target's main loop makes its events once it runs.
  std::string request = link::kDebugEventPrefix + std::to_string(pid);
  // Polls 200 times at 50 ms, about 10 seconds. Running out is not reported here; if the events
  // are still missing, the first timed RoundTrip returns a negative value and ends the benchmark
  // with status 1.
  for (int i = 0; i < 200; ++i) {
    HANDLE e = OpenEventA(SYNCHRONIZE, FALSE, ("R" + request).c_str());
    if (e) {
      CloseHandle(e);
      break;
    }
    Sleep(50);
  }
  HANDLE command = CreateNamedPipeA("\\\\.\\PIPE\\bench_bare_command", PIPE_ACCESS_OUTBOUND,
                                    PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 1, 2048, 2048, 0, nullptr);
  HANDLE answer = CreateNamedPipeA("\\\\.\\PIPE\\bench_bare_reply", PIPE_ACCESS_INBOUND,
                                   PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 1, 2048, 2048, 0, nullptr);
  Bare pipes = {command, answer};
  HANDLE peer = CreateThread(nullptr, 0, BarePeer, &pipes, 0, nullptr);
  // The results can be ignored: if the peer has already opened its end, the call fails at once but
  // the pipe is connected all the same.
  ConnectNamedPipe(command, nullptr);
  ConnectNamedPipe(answer, nullptr);
  printf("debugger request round trip to a running runtime, against a bare pipe round trip (%d rounds each)\n",
         rounds);
  int status = 0;
  RoundTrip(pid, SetList(10));  // warm both paths
  for (uint32_t bytes = 10; bytes <= 1000; bytes *= 10) {
    std::string sets = SetList(bytes);
    double run = 0, ref = 0;
    for (int i = 0; i < rounds && status == 0; ++i) {
      double t = RoundTrip(pid, sets);
      if (t < 0) status = 1;
      run += t;
      // The same three messages in the same split as Put makes them, then a blocking read of the
      // state.
      double a = Now();
      DWORD put = 0, got = 0;
      uint32_t start[2] = {link::kRecordStart, 1}, head[2] = {link::kRecordSets, static_cast<uint32_t>(sets.size())};
      char text[link::kStateRecordSize];
      WriteFile(command, start, 8, &put, nullptr);
      WriteFile(command, head, 8, &put, nullptr);
      WriteFile(command, sets.data(), static_cast<DWORD>(sets.size()), &put, nullptr);
      ReadFile(answer, text, sizeof text, &got, nullptr);
      ref += Now() - a;
    }
    // Leaves the loop instead of returning, so the runtime is still terminated below.
    if (status) {
      fprintf(stderr, "a request failed at %u bytes\n", bytes);
      break;
    }
    printf("  set list %5zu bytes: request %.2f ms, bare pipes %.3f ms, ratio %.1f\n", sets.size(),
           run * 1000 / rounds, ref * 1000 / rounds, run / ref);
  }
  // Closing the command pipe makes the peer's read fail and its loop end; it has to come before
  // the wait on the thread.
  CloseHandle(command);
  CloseHandle(answer);
  WaitForSingleObject(peer, 5000);
  CloseHandle(peer);
  TerminateProcess(pi.hProcess, 0);
  CloseHandle(pi.hProcess);
  return status;
}
