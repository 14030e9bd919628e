// Vorka.exe started as a real process: the start codeset, the first working
// value, Px/Pr output, XZ, fatal start-up texts, and the named objects.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "process.h"
#include "wine_stderr.h"
#include "vorka/codeset_file.h"
#include "vorka/opcodes.h"

namespace {

// Low byte first, and only the lower 16 bits are kept: 0x0123 gives the bytes 23 01.
std::string U16(uint32_t n) { return std::string{static_cast<char>(n & 0xFF), static_cast<char>(n >> 8)}; }
// Builds the compiled form of a two-letter built-in: byte 7, then its slot in two bytes. The case
// of the second letter picks the slot table, so "Px" goes through MixedSlot and "XZ" through
// UpperSlot.
std::string Op(char x, char y) {
  uint32_t slot = (y >= 'a') ? vorka::opcodes::MixedSlot(x, y) : vorka::opcodes::UpperSlot(x, y);
  return "\x07" + U16(slot);
}
// Must stay above kOutputCases, which joins these strings during static initialization; within one
// source file that runs in order of definition.
const std::string kPx = Op('P', 'x'), kPr = Op('P', 'r'), kXZ = Op('X', 'Z');

// One member record: the body's length (u32, little-endian), the kind, the body.
std::string Record(char kind, const std::string& body) {
  uint32_t n = static_cast<uint32_t>(body.size());
  std::string r(vorka::codeset_file::kRecordHeaderSize, '\0');
  // Shifts the length out low byte first: a body of 4 bytes gives 04 00 00 00, and the kind
  // follows at index 4.
  for (int i = 0; i < 4; ++i) r[i] = static_cast<char>(n >> (8 * i));
  r[4] = kind;
  return r + body;
}

std::string RuntimePath() { return vtest::ExecutableFolder() + "Vorka.exe"; }

// GetTempPathA answers a path that ends with '\', so callers append the file name directly.
std::string TempFolder() {
  char t[MAX_PATH];
  GetTempPathA(sizeof t, t);
  return t;
}

// Binary mode keeps control bytes and line ends as given. The ASSERT needs a void function and
// leaves only this helper, so a caller goes on after a failed open.
void WriteFileBytes(const std::string& path, const std::string& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
}

// A codeset file with member 0 (and no digest record).
std::string WriteCodeset(const std::string& name, const std::string& member0) {
  std::string path = TempFolder() + name;
  WriteFileBytes(path, Record('C', member0));
  return path;
}

// Only the runtime's own path is quoted here. The arguments go onto the command line as they are,
// so a caller quotes a path with blanks itself; empty arguments add no trailing blank.
vtest::ProcessResult RunRuntime(const std::string& args, std::vector<std::string> env = {}, uint32_t timeout = 30000) {
  vtest::ProcessOptions o;
  o.commandLine = vtest::QuoteArgument(RuntimePath()) + (args.empty() ? "" : " " + args);
  o.environment = env;
  o.timeoutMs = timeout;
  return vtest::RunProcess(o);
}

struct OutputCase {
  const char* name;
  std::string member0;
  std::string tail;  // after the start file on the command line
  std::string out;
  std::string err;
  uint32_t exitCode;
};

class StartupOutput : public ::testing::TestWithParam<OutputCase> {};

TEST_P(StartupOutput, MemberZeroRunsWithTheCommandLineTail) {
  const OutputCase& c = GetParam();
  std::string file = WriteCodeset(std::string("vorka_startup_") + c.name + ".vks", c.member0);
  // The tail follows the closing quote with nothing between, so each case brings its own leading
  // blanks.
  vtest::ProcessResult r = RunRuntime(vtest::QuoteArgument(file) + c.tail);
  ASSERT_TRUE(r.started);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.exitCode, c.exitCode);
  EXPECT_TRUE(r.boxes.empty());
}

// In tail_verbatim the three blanks after the file name are dropped, while the inner and trailing
// ones come out unchanged. XZ with the atom "7" ends the run with code 7 before the next Px; with
// a list whose first element is 9 it sets code 9 and the program goes on, so Px still writes the
// list. The literal is split after \x01 because the hex escape would otherwise take in the 9.
const OutputCase kOutputCases[] = {
    {"tail_verbatim", kPx + ";", "   \"{caller}\"  two  words  ", "\"{caller}\"  two  words  ", "", 0},
    {"empty_writes_crlf", kPx + ";", "", "\r\n", "", 0},
    {"no_line_end", "\"abc\"" + kPx + ";", " ignored", "abc", "", 0},
    {"source_form", "\"abc\"@Px;", "", "abc", "", 0},
    {"pr_to_stderr", "\"oops\"" + kPr + ";", "", "", "oops", 0},
    {"xz_atom_ends", "\"7\"" + kXZ + "," + "\"not reached\"" + kPx + ";", "", "", "", 7},
    {"xz_not_a_number", "\"7x\"" + kXZ + ";", "", "", "", 0},
    {"xz_list_sets_code_only", "\"\x01" "9\x03z\x02\"" + kXZ + kPx + ";", "", "\x01" "9\x03z\x02", "", 9},
};

INSTANTIATE_TEST_SUITE_P(Runtime, StartupOutput, ::testing::ValuesIn(kOutputCases),
                         [](const ::testing::TestParamInfo<OutputCase>& i) { return std::string(i.param.name); });

TEST(StartupFile, BareNameIsLookedUpInTheRuntimeFolder) {
  std::string name = "vorka_startup_bare.vks";
  // A bare name has no folder to go by, so the file is put beside Vorka.exe, in the folder
  // RuntimePath uses.
  WriteFileBytes(vtest::ExecutableFolder() + name, Record('C', "\"found\"" + kPx + ";"));
  vtest::ProcessResult r = RunRuntime(name);
  DeleteFileA((vtest::ExecutableFolder() + name).c_str());
  EXPECT_EQ(r.out, "found");
  EXPECT_EQ(r.exitCode, 0u);
}

TEST(StartupFile, QuotedPathWithBlanksIsUsedUnchanged) {
  std::string folder = TempFolder() + "vorka startup dir";
  CreateDirectoryA(folder.c_str(), nullptr);
  std::string path = folder + "\\start.vks";
  WriteFileBytes(path, Record('C', kPx + ";"));
  // The quotes end the file name, so the blanks inside it do not start the tail; the tail is just
  // "after".
  vtest::ProcessResult r = RunRuntime("\"" + path + "\" after");
  EXPECT_EQ(r.out, "after");
  EXPECT_EQ(r.exitCode, 0u);
}

struct FatalCase {
  const char* name;
  std::string args;
};

class StartupFatal : public ::testing::TestWithParam<FatalCase> {};

TEST_P(StartupFatal, BadStartCodesetEndsWithTheTextEntryAndAnErrorCode) {
  vtest::ProcessResult r = RunRuntime(GetParam().args);
  ASSERT_TRUE(r.started);
  ASSERT_FALSE(r.timedOut);
  // Fatal on purpose: the checks below index boxes[0].
  ASSERT_EQ(r.boxes.size(), 1u);
  EXPECT_EQ(r.boxes[0].title, "Vorka Error");
  EXPECT_NE(r.boxes[0].text.find("Bad argument to exe: Initial codeset is invalid"), std::string::npos) << r.boxes[0].text;
  EXPECT_NE(r.exitCode, 0u);
}

std::string BadKindFile() {
  std::string path = TempFolder() + "vorka_startup_badkind.vks";
  // The explicit size 8 is needed because the zero bytes would end a plain C string. The length
  // field says 3 and "abc" has 3 bytes, so only the kind '?' is bad.
  WriteFileBytes(path, std::string("\x03\0\0\0?abc", 8));
  return path;
}
std::string NoMemberZeroFile() {
  std::string path = TempFolder() + "vorka_startup_nozero.vks";
  // Records are numbered by position: the empty record of kind 0 takes number 0, and the runnable
  // 'C' record becomes member 1.
  WriteFileBytes(path, Record('\0', "") + Record('C', kPx + ";"));
  return path;
}
std::string TruncatedFile() {
  std::string path = TempFolder() + "vorka_startup_truncated.vks";
  // The body is 4 bytes, three for Px and one for ';', and the header still announces them, but
  // the file is cut to 6 bytes in all.
  WriteFileBytes(path, Record('C', kPx + ";").substr(0, 6));
  return path;
}

// The helpers write their files while this parameter list is built, before any of these test
// bodies runs.
INSTANTIATE_TEST_SUITE_P(Runtime, StartupFatal,
                         ::testing::Values(FatalCase{"no_argument", ""},
                                           FatalCase{"missing_file", "C:\\no\\such\\start.vks"},
                                           FatalCase{"bad_kind", BadKindFile()},
                                           FatalCase{"truncated", TruncatedFile()},
                                           FatalCase{"no_member_zero", NoMemberZeroFile()}),
                         [](const ::testing::TestParamInfo<FatalCase>& i) { return std::string(i.param.name); });

TEST(StartupFatal, EventLogEntryOfAFatalStart) {
  // Wine keeps no event log (ReadEventLog answers ERROR_HANDLE_EOF): the
  // entries are read from its Unix standard error, which this test program
  // gets when CTest runs it through testing/support/wine-stderr-log.sh.
  if (!vtest::WineStderrCaptured()) GTEST_SKIP() << "Wine's stderr is not captured for this run";
  // Taken before the start, so that entries of earlier runs are not counted.
  uint64_t from = vtest::WineStderrEnd();
  vtest::ProcessResult r = RunRuntime("C:\\no\\such\\start.vks", {vtest::kEventLogWineDebug});
  ASSERT_TRUE(r.started);
  ASSERT_FALSE(r.timedOut);
  std::vector<vtest::EventLogEntry> entries = vtest::EventLogEntriesSince(from);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].kind, 'E');
  // Compared as a prefix, since the entry goes on after "ZD=" with text this test does not fix.
  const std::string kText = "Bad argument to exe: Initial codeset is invalid\r\nCZ=C:\\no\\such\\start.vks\r\nZD=";
  EXPECT_EQ(entries[0].text.compare(0, kText.size(), kText), 0) << entries[0].text;
}

// A program that says it is ready and then runs until something ends it.
std::string LoopingCodeset() { return WriteCodeset("vorka_startup_loop.vks", "\"ready\"" + kPx + ",DO{1 1};"); }

// Holds three open handles that Finish closes. A null hProcess means the process could not be
// started, so tests check it first.
struct Running {
  PROCESS_INFORMATION pi = {};
  HANDLE out_read = nullptr;
};

// Starts the runtime with a pipe for standard output and waits for "ready".
Running StartRunning() {
  Running run;
  SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
  HANDLE out_write = nullptr;
  CreatePipe(&run.out_read, &out_write, &sa, 0);
  // The pipe is created inheritable for the child's sake; the read end is taken out again, as only
  // this process uses it.
  SetHandleInformation(run.out_read, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOA si = {};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = out_write;
  si.hStdError = out_write;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  std::string cmd = vtest::QuoteArgument(RuntimePath()) + " " + vtest::QuoteArgument(LoopingCodeset());
  std::vector<char> line(cmd.begin(), cmd.end());
  line.push_back(0);
  if (CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &run.pi)) {
    // Room for exactly "ready". A pipe read may bring fewer bytes, say 2 and then 3, so they are
    // added up. Tests look for the runtime's objects right after this, without retrying.
    char buf[5];
    DWORD got = 0, total = 0;
    while (total < 5 && ReadFile(run.out_read, buf + total, 5 - total, &got, nullptr) && got) total += got;
  }
  CloseHandle(out_write);
  return run;
}

void Finish(Running& run) {
  // A zero timeout only polls: a runtime that has already ended, as after the quit event, is not
  // terminated.
  if (WaitForSingleObject(run.pi.hProcess, 0) == WAIT_TIMEOUT) TerminateProcess(run.pi.hProcess, 99);
  CloseHandle(run.pi.hProcess);
  CloseHandle(run.pi.hThread);
  CloseHandle(run.out_read);
}

std::string Pid(const Running& run) { return std::to_string(run.pi.dwProcessId); }

TEST(RunningRuntime, NamedObjectsExistWhileItRuns) {
  Running run = StartRunning();
  ASSERT_NE(run.pi.hProcess, nullptr);
  // The first four names carry the process id and so belong to this run; the last two are the same
  // for every runtime.
  const std::string names[] = {"TALVORIN.VORKA.QUIT." + Pid(run), "TALVORIN.VORKA.EXIT." + Pid(run),
                               "TALVORIN.VORKA.DEBUG." + Pid(run), "RTALVORIN.VORKA.DEBUG." + Pid(run),
                               "TALVORIN.VORKA.SUSPEND", "TALVORIN.VORKA.RESUME"};
  for (const std::string& name : names) {
    // OpenEventA never creates an event, so a handle proves that it already existed.
    HANDLE h = OpenEventA(SYNCHRONIZE, FALSE, name.c_str());
    EXPECT_NE(h, nullptr) << name;
    if (h) CloseHandle(h);
  }
  // The main window exists with its class and title, hidden.
  HWND w = FindWindowA("VorkaJX", "Software by TALVORIN");
  EXPECT_NE(w, nullptr);
  if (w) {
    EXPECT_FALSE(IsWindowVisible(w));
  }
  Finish(run);
}

TEST(RunningRuntime, QuitEventFromAnotherProcessEndsIt) {
  Running run = StartRunning();
  ASSERT_NE(run.pi.hProcess, nullptr);
  HANDLE quit = OpenEventA(EVENT_MODIFY_STATE, FALSE, ("TALVORIN.VORKA.QUIT." + Pid(run)).c_str());
  ASSERT_NE(quit, nullptr);
  SetEvent(quit);
  CloseHandle(quit);
  // The program loops forever by itself, so its end within 20 seconds comes from the event.
  EXPECT_EQ(WaitForSingleObject(run.pi.hProcess, 20000), WAIT_OBJECT_0);
  // Starts at 1 so that a failed query cannot pass for exit code 0.
  DWORD code = 1;
  GetExitCodeProcess(run.pi.hProcess, &code);
  EXPECT_EQ(code, 0u);
  Finish(run);
}

TEST(RunningRuntime, ExitEventAloneDoesNotEndIt) {
  // The exit event only raises the flag the program's event waits look at.
  Running run = StartRunning();
  ASSERT_NE(run.pi.hProcess, nullptr);
  HANDLE exit_event = OpenEventA(EVENT_MODIFY_STATE, FALSE, ("TALVORIN.VORKA.EXIT." + Pid(run)).c_str());
  ASSERT_NE(exit_event, nullptr);
  SetEvent(exit_event);
  CloseHandle(exit_event);
  // Here the timeout is the pass: the program must still be looping after a second, and Finish
  // then terminates it.
  EXPECT_EQ(WaitForSingleObject(run.pi.hProcess, 1000), static_cast<DWORD>(WAIT_TIMEOUT));
  Finish(run);
}

}  // namespace
