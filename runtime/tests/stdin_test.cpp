// Standard input and the console and retry options in a real runtime:
// programs packed from source, run by Vorka.exe with scripted standard
// input (pieces written after pauses, input kept open or ended), their
// answers written with Px.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <string>
#include <vector>

#include "vorka_program.h"

namespace {

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

struct StdinCase {
  const char* name;
  std::vector<vtest::InputPiece> pieces;
  bool keepOpen;
  std::string code;
  const char* expected;  // standard output in list notation
};

class StdinInRuntime : public ::testing::TestWithParam<StdinCase> {};

TEST_P(StdinInRuntime, Output) {
  const StdinCase& c = GetParam();
  std::string codeset = vtest::PackMember0(std::string("vorka_stdin_") + c.name, c.code);
  ASSERT_FALSE(codeset.empty());
  vtest::ProcessOptions o;
  o.inputPieces = c.pieces;
  o.keepInputOpen = c.keepOpen;
  o.timeoutMs = 60000;
  vtest::ProcessResult r = vtest::RunVorkaWith(codeset, "", o);
  ASSERT_TRUE(r.started);
  ASSERT_FALSE(r.timedOut) << vtest::Notation(r.out);
  EXPECT_EQ(vtest::Notation(r.out), c.expected) << c.code;
  EXPECT_EQ(r.exitCode, 0u) << r.err;
  EXPECT_TRUE(r.boxes.empty());
}

const std::string kWait271 = "\"271\"@JK";
const std::string kCollect = "\"\\x00\"@Gx@Px";

const StdinCase kStdinCases[] = {
    // A line written in two pieces arrives whole; the prompt goes first.
    {"line_in_two_pieces", {{0, "ye"}, {300, "s\r\n"}}, true, "\">\"@Gt@Px,\"|\"@Px;", ">yes|"},
    {"empty_prompt_writes_crlf", {{0, "yes\r\n"}}, false, "\"\"@Gt@Px;", "\r\nyes"},
    // Lines written at once come one by one; LF and CR LF ends both go; the
    // last line needs no end; then the end of input answers empty, kind 3.
    {"lines_at_once",
     {{0, "one\ntwo\r\nthree"}},
     false,
     "\"-\"@Gt@Px,\"|\"@Px,\"-\"@Gt@Px,\"|\"@Px,\"-\"@Gt@Px,\"|\"@Px,\"-\"@Gt@Px,\"|\"@Px,@Zo@Px;",
     "-one|-two|-three|-\r\n|{Gt|3|109}"},
    {"short_lines", {{0, "a\r\n\r\nb\n"}}, false, "\"\"@Gt@Px,\"\"@Gt@Px,\"\"@Gt@Px;", "\r\na\r\n\r\n\r\nb"},
    // Gp counts what the line reader kept and what waits in the pipe.
    {"peek_kept_bytes", {{0, "x\r\nabc"}}, true, "\"-\"@Gt,@Gp@Px,\"|\"@Px,1@Gx@Px,\"|\"@Px,@Gp@Px;", "-3|a|2"},
    {"peek_pipe",
     {{0, "abcd"}},
     true,
     "{1}@Gx," + kWait271 + "," + kCollect + ",\"|\"@Px,@Gp@Px;",
     "a|3"},
    // Gx {n}: nil now, event 271 later, then the bytes.
    {"async_read", {{0, "hello"}}, true, "{5}@Gx@Px,\"|\"@Px," + kWait271 + "@Px,\"|\"@Px," + kCollect + ";",
     "~|271|hello"},
    {"async_limit",
     {{0, "z"}},
     true,
     "{65537}@Gx@Px,\"|\"@Px,\"\"@Gx@Px,\"|\"@Px,@Zo@Px,\"|\"@Px,{65536}@Gx@Px,\"|\"@Px," + kWait271 + "," + kCollect +
         ";",
     "\r\n|\r\n|{Gx|3|1168}|~|z"},
    // A second request before the first read is served after it. JK gives
    // up after a second without events, so the second read is waited for
    // twice: a slow writer then still reaches the second collect.
    {"two_requests",
     {{0, "ab"}, {300, "cd"}},
     true,
     "{2}@Gx,{2}@Gx," + kWait271 + "," + kCollect + ",\"|\"@Px," + kWait271 + "," + kWait271 + "," + kCollect + ";",
     "ab|cd"},
    // Both reads served before the first collect: each collect still takes
    // its own read's bytes, oldest first (the third wait only covers a
    // writer slower than JK's second).
    {"two_deliveries_kept",
     {{0, "ab"}, {300, "cd"}},
     true,
     "{2}@Gx,{2}@Gx," + kWait271 + "," + kWait271 + "," + kCollect + ",\"|\"@Px," + kWait271 + "," + kCollect + ";",
     "ab|cd"},
    // Two requests made while the reader is inside its read are both
    // served after it, in order; none is merged into the other.
    {"requests_while_reading",
     {{300, "ab"}, {300, "cd"}, {300, "ef"}},
     true,
     "{2}@Gx,100@PT,{2}@Gx,{2}@Gx," + kWait271 + "," + kCollect + ",\"|\"@Px," + kWait271 + "," + kWait271 + "," +
         kCollect + ",\"|\"@Px," + kWait271 + "," + kWait271 + "," + kCollect + ";",
     "ab|cd|ef"},
    // The end of input reaches the program as event 271 and an empty
    // collect with the broken-pipe error; nothing hangs.
    {"async_end_of_input",
     {{0, "ab"}},
     false,
     "{10}@Gx," + kWait271 + "," + kCollect + ",\"|\"@Px,{10}@Gx," + kWait271 + "@Px,\"|\"@Px," + kCollect +
         ",\"|\"@Px,@Zo@Px;",
     "ab|271|\r\n|{Gx|3|109}"},
    // Gx n reads at once, pending bytes first.
    {"sync_read",
     {{0, "hello\r\nrest"}},
     false,
     "3@Gx@Px,\"|\"@Px,\"-\"@Gt@Px,\"|\"@Px,2@Gx@Px,\"|\"@Px,9@Gx@Px,\"|\"@Px,1@Gx@Px,\"|\"@Px,@Zo@Px;",
     "hel|-lo|re|st|\r\n|{Gx|3|109}"},
    {"retry_limit",
     {},
     false,
     "5@Ir@Px,\"|\"@Px,\"\\x00\"@Ir@Px,\"|\"@Px,20@Ir@Px,\"|\"@Px,\"\\x00\"@Ir@Px,\"|\"@Px,\"\"@Ir@Px,\"|\"@Px,"
     "\"\\x00\"@Ir@Px,\"|\"@Px,3@Ir,\"abc\"@Ir@Px,\"|\"@Px,\"\\x00\"@Ir@Px;",
     "5|5|16|16|\r\n|\r\n|abc|\r\n"},
    // Under redirected handles every Ij form answers empty, and standard
    // output goes on working after each (the handles are taken again).
    {"console_forms",
     {},
     false,
     "{1}@Ij@Px,\"a\"@Px,\"\\x00\"@Ij@Px,\"b\"@Px,@JZ@Ij@Px,\"c\"@Px,\"\"@Ij@Px,\"d\"@Px,\"\\x00\"@Ij,\"e\"@Px,"
     "{1}@Ij,@JZ@Ij,\"f\"@Px;",
     "\r\na\r\nb\r\nc\r\nde" "f"},
};

INSTANTIATE_TEST_SUITE_P(Table, StdinInRuntime, ::testing::ValuesIn(kStdinCases),
                         [](const ::testing::TestParamInfo<StdinCase>& i) { return std::string(i.param.name); });

// Gx with the empty value interrupts the reader's blocked read: the read
// ends with 995, which the collect reports. Before the reader has entered
// its read a cancel finds nothing (1168) and changes nothing, so the
// program tries a few times; exactly one try succeeds.
TEST(StdinInRuntime, CancelInterruptsABlockedRead) {
  std::string code = "{5}@Gx," + Repeat("100@PT,\"\"@Gx@Px,", 6) + kWait271 + "@Px,\"|\"@Px," + kCollect +
                     ",\"|\"@Px,@Zo@Px;";
  std::string codeset = vtest::PackMember0("vorka_stdin_cancel", code);
  ASSERT_FALSE(codeset.empty());
  vtest::ProcessOptions o;
  o.keepInputOpen = true;
  vtest::ProcessResult r = vtest::RunVorkaWith(codeset, "", o);
  ASSERT_TRUE(r.started);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\x7f'), 1) << vtest::Notation(r.out);
  std::string tail = "271|\r\n|{Gx|3|995}";
  ASSERT_GE(r.out.size(), tail.size());
  EXPECT_EQ(vtest::Notation(r.out.substr(r.out.size() - tail.size())), tail) << vtest::Notation(r.out);
}

// After an error the program restarts (mode 1) while the reader thread of
// the first run still waits: the restarted program's request is not lost,
// its bytes arrive with event 271 as before. The second error ends the
// process.
TEST(StdinInRuntime, ReadsGoOnAfterARestart) {
  std::string codeset = vtest::PackMember0(
      "vorka_stdin_restart", "1@Zi,{3}@Gx," + kWait271 + "," + kCollect + ",\"|\"@Px,@QQ;");
  ASSERT_FALSE(codeset.empty());
  vtest::ProcessOptions o;
  o.inputPieces = {{0, "abc"}, {300, "def"}};
  o.keepInputOpen = true;
  vtest::ProcessResult r = vtest::RunVorkaWith(codeset, "", o);
  ASSERT_TRUE(r.started);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.out, "abc|def|");
  EXPECT_NE(r.exitCode, 0u);
}

// Standard input from a file: no pipe to peek into (Gp answers empty with
// kind 3), lines still come one by one, and the end of the file ends the
// input.
TEST(StdinInRuntime, FileAsStandardInput) {
  std::string codeset = vtest::PackMember0(
      "vorka_stdin_file", "@Gp@Px,\"|\"@Px,@Zo@Px,\"|\"@Px,\"-\"@Gt@Px,\"|\"@Px,\"-\"@Gt@Px,\"|\"@Px,\"-\"@Gt@Px,"
                          "\"|\"@Px,@Zo@Px;");
  ASSERT_FALSE(codeset.empty());
  std::string inputPath = vtest::TempFolder() + "vorka_stdin_file_" + std::to_string(GetCurrentProcessId()) + ".txt";
  HANDLE f = CreateFileA(inputPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  WriteFile(f, "line1\r\nline2", 12, &written, nullptr);
  CloseHandle(f);

  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE in = CreateFileA(inputPath.c_str(), GENERIC_READ, FILE_SHARE_READ, &sa, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(in, INVALID_HANDLE_VALUE);
  HANDLE outRead, outWrite;
  ASSERT_TRUE(CreatePipe(&outRead, &outWrite, &sa, 0));
  SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOA si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in;
  si.hStdOutput = outWrite;
  si.hStdError = outWrite;
  PROCESS_INFORMATION pi{};
  std::string cmd = vtest::QuoteArgument(vtest::WinePath(VORKA_EXE_FOR_TESTS)) + " " + vtest::QuoteArgument(codeset);
  ASSERT_TRUE(CreateProcessA(nullptr, &cmd[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi));
  CloseHandle(in);
  CloseHandle(outWrite);
  std::string out;
  char buf[4096];
  DWORD got = 0;
  while (ReadFile(outRead, buf, sizeof buf, &got, nullptr) && got) out.append(buf, got);
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, 30000), WAIT_OBJECT_0);
  CloseHandle(outRead);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  DeleteFileA(inputPath.c_str());
  EXPECT_EQ(vtest::Notation(out), "\r\n|{Gp|3|50}|-line1|-line2|-\r\n|{Gt|3|38}");
}

}  // namespace

namespace {

std::string Slashed(std::string path) {
  for (char& c : path)
    if (c == '\\') c = '/';
  return path;
}

// Ir's limit reaches the file layer: a file another process holds is
// retried while the limit lasts. Without a limit the open fails at once with
// the sharing violation; with one it succeeds once the holder lets go.
TEST(RetryLimitInRuntime, OpenRetriesWhileAnotherProcessHoldsTheFile) {
  std::string path = vtest::TempFolder() + "vorka_retry_" + std::to_string(GetCurrentProcessId()) + ".txt";
  HANDLE f = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  WriteFile(f, "held", 4, &written, nullptr);
  std::string open = "\"" + Slashed(path) + "\"@Or@Px,\"|\"@Px,@Zo@Px;";

  vtest::ProcessResult refused = vtest::RunVorka(vtest::PackMember0("vorka_retry_none", open));
  EXPECT_EQ(vtest::Notation(refused.out), "\r\n|{Or|1|32}");

  std::string codeset = vtest::PackMember0("vorka_retry_limit", "10@Ir," + open);
  HANDLE release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::thread holder([&] {
    // Let go after a while, or at once when the runtime has ended.
    WaitForSingleObject(release, 1500);
    CloseHandle(f);
  });
  vtest::ProcessResult r = vtest::RunVorka(codeset);
  SetEvent(release);
  holder.join();
  CloseHandle(release);
  DeleteFileA(path.c_str());
  EXPECT_EQ(vtest::Notation(r.out), Slashed(path) + "|\r\n");
}

}  // namespace
