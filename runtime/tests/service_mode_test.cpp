// A runtime driven in service mode by an outside program, which this test
// is: it makes the block that asks for service mode, starts Vorka.exe on it,
// sets the serving state through the debugger channel's command pipe and
// exchanges requests and answers through the block.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "vorka/child_link.h"
#include "vorka_program.h"

namespace {

namespace link = vorka::child_link;

constexpr uint32_t kBlockSize = 4096;

// The debugger's side of one state change: {100, 1} then {104, state}.
bool SendServiceState(DWORD pid, uint32_t state) {
  std::string request = std::string(link::kDebugEventPrefix) + std::to_string(pid);
  std::string commandPipe = std::string(link::kPipePrefix) + request + "x";
  HANDLE event = nullptr;
  for (int i = 0; i < 200 && !event; ++i) {
    event = OpenEventA(EVENT_MODIFY_STATE, FALSE, request.c_str());
    if (!event) Sleep(50);
  }
  if (!event) return false;
  HANDLE pipe = CreateNamedPipeA(commandPipe.c_str(), PIPE_ACCESS_OUTBOUND | FILE_FLAG_OVERLAPPED,
                                 PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, link::kPipeInstances,
                                 link::kPipeBufferSize, link::kPipeBufferSize, 0, nullptr);
  HANDLE io = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  bool sent = false;
  if (pipe != INVALID_HANDLE_VALUE && io) {
    SetEvent(event);
    OVERLAPPED ov = {};
    ov.hEvent = io;
    bool connected = ConnectNamedPipe(pipe, &ov) || GetLastError() == ERROR_PIPE_CONNECTED;
    if (!connected && GetLastError() == ERROR_IO_PENDING) {
      DWORD got;
      connected = WaitForSingleObject(io, 20000) == WAIT_OBJECT_0 && GetOverlappedResult(pipe, &ov, &got, FALSE);
      if (!connected) CancelIo(pipe);
    }
    if (connected) {
      uint32_t records[5] = {link::kRecordStart, 1, link::kRecordService, 4, state};
      OVERLAPPED w = {};
      w.hEvent = io;
      ResetEvent(io);
      DWORD put = 0;
      if (WriteFile(pipe, records, sizeof records, &put, &w) ||
          (GetLastError() == ERROR_IO_PENDING && WaitForSingleObject(io, 20000) == WAIT_OBJECT_0 &&
           GetOverlappedResult(pipe, &w, &put, FALSE)))
        sent = put == sizeof records;
      FlushFileBuffers(pipe);
    }
  }
  if (io) CloseHandle(io);
  if (pipe != INVALID_HANDLE_VALUE) CloseHandle(pipe);
  CloseHandle(event);
  return sent;
}

void PutRequest(uint8_t* block, const std::string& request) {
  uint32_t n = static_cast<uint32_t>(request.size());
  std::memcpy(block, &n, 4);
  std::memcpy(block + 4, request.data(), n);
}

std::string AnswerIn(const uint8_t* block) {
  uint32_t n;
  std::memcpy(&n, block, 4);
  if (n > kBlockSize - 4) return "<bad length " + std::to_string(n) + ">";
  return std::string(reinterpret_cast<const char*>(block) + 4, n);
}

std::string Lit(const std::string& text) {
  std::string s = "\"";
  for (char c : text) s += c == '\\' ? std::string("\\x5c") : std::string(1, c);
  return s + "\"";
}

// States 1 (load a codeset by path) and 2 (run one of its members on a
// value), then an answer too long for the block: that one is not written,
// the driver's event stays unset and the runtime ends.
TEST(ServiceMode, LoadsACodesetRunsItsMemberAndEndsOnAnAnswerTooLongForTheBlock) {
  std::string folder = vtest::TempFolder() + "vorka_service_" + std::to_string(GetCurrentProcessId());
  CreateDirectoryA(folder.c_str(), nullptr);
  std::string pidFile = folder + "\\pid";
  DeleteFileA(pidFile.c_str());
  // The served member answers its value four times over.
  std::string served = vtest::PackMember0("vorka_service_member", "^a,{a,a,a,a};");
  std::string program = vtest::PackMember0(
      "vorka_service_driver", Lit(pidFile) + "@Oc,@JZ@Pn,@Cw,@RK@Px,\"\\x00\"@Cx@Px,\"|\"@Px,@RK@Px,\"\\x00\"@Cx@Px,"
                                             "\"|\"@Px,@RK@Px,\"\\x00\"@Cx@Px,\"|\"@Px;");
  ASSERT_FALSE(served.empty());
  ASSERT_FALSE(program.empty());

  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, &inherit, PAGE_READWRITE, 0, kBlockSize, nullptr);
  ASSERT_NE(mapping, nullptr);
  auto* block = static_cast<uint8_t*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0));
  ASSERT_NE(block, nullptr);
  uint32_t header[5] = {link::kParentSection, link::kValueSection, link::kValueSection + 4, link::kValueSection + 8, 0};
  std::memcpy(block, header, sizeof header);
  uint32_t parent[link::kParentSectionWords] = {};
  parent[link::kParentPidWord] = GetCurrentProcessId();
  parent[link::kParentTidWord] = GetCurrentThreadId();
  std::memcpy(block + link::kParentSection, parent, sizeof parent);
  std::memcpy(block + link::kValueSection, &link::kServiceModeLength, 4);
  std::string handle = std::to_string(reinterpret_cast<uintptr_t>(mapping));
  HANDLE event = CreateEventA(nullptr, FALSE, FALSE, (link::kChildEventPrefix + handle).c_str());
  ASSERT_NE(event, nullptr);

  vtest::ProcessOptions o;
  o.commandLine = vtest::QuoteArgument(vtest::VorkaExePath()) + " " + vtest::QuoteArgument(program) + " " +
                  link::kTailMark + handle + link::kTailMark;
  o.timeoutMs = 90000;
  vtest::ProcessResult r;
  std::thread run([&] { r = vtest::RunProcess(o); });

  // The handshake: version words at offset 0 and the event.
  bool shook = WaitForSingleObject(event, 30000) == WAIT_OBJECT_0;
  DWORD pid = 0;
  for (int i = 0; i < 600 && shook && !pid; ++i) {
    Sleep(50);
    std::ifstream in(pidFile);
    in >> pid;
  }
  std::string loaded, ran;
  bool loadSent = false, runSent = false, longSent = false, longAnswered = true;
  std::string longValue(1500, 'v');
  std::string longRequest = "\x01" + longValue + "\x03" "0\x02";
  if (pid) {
    PutRequest(block, served);
    loadSent = SendServiceState(pid, 1);
    if (loadSent && WaitForSingleObject(event, 30000) == WAIT_OBJECT_0) loaded = AnswerIn(block);
    PutRequest(block, "\x01" "abc\x03" "0\x02");
    runSent = SendServiceState(pid, 2);
    if (runSent && WaitForSingleObject(event, 30000) == WAIT_OBJECT_0) ran = AnswerIn(block);
    PutRequest(block, longRequest);
    longSent = SendServiceState(pid, 2);
    longAnswered = longSent && WaitForSingleObject(event, 5000) == WAIT_OBJECT_0;
  }
  run.join();
  std::string describe = "exit " + std::to_string(r.exitCode) + (r.timedOut ? " (timed out)" : "") + ", out [" +
                         vtest::Notation(r.out) + "] err [" + r.err + "]";
  ASSERT_TRUE(shook) << describe;
  ASSERT_NE(pid, 0u) << describe;
  EXPECT_TRUE(loadSent && runSent && longSent) << describe;
  // The codeset's number, as decimal text, is the answer and the program's
  // Cx result alike.
  ASSERT_FALSE(loaded.empty()) << describe;
  EXPECT_EQ(loaded.find_first_not_of("0123456789"), std::string::npos) << loaded;
  EXPECT_EQ(ran, "\x01" "abc\x03" "abc\x03" "abc\x03" "abc\x02") << vtest::Notation(ran);
  EXPECT_FALSE(longAnswered);
  // Nothing was written over the request the answer did not fit behind.
  EXPECT_EQ(AnswerIn(block), longRequest);
  EXPECT_FALSE(r.timedOut) << describe;
  // Each state change reaches the program as event 276; the third Cx
  // answers nothing.
  EXPECT_EQ(vtest::Notation(r.out).find("276" + loaded + "|276{abc|abc|abc|abc}|276"), 0u) << describe;
  EXPECT_EQ(r.out.find("vvvv"), std::string::npos) << describe;
  UnmapViewOfFile(block);
  CloseHandle(event);
  CloseHandle(mapping);
}

}  // namespace
