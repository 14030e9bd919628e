// Errors and their endings in a real Vorka.exe: faults on plug-in threads, on
// the GUI thread and inside the encrypted-file library, stack overflows, the
// error modes, the second error after a restart and the XOFF switch. The
// event-log entries are read from Wine's Unix standard error (see
// testing/support/wine_stderr.h).
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "process.h"
#include "wine_stderr.h"

namespace {

constexpr uint32_t kErrorExit = 3;
const char kSecondErrorText[] = "While in error mode, another error has occurred. This instance was terminated.\r\n";
const char kStackOverflowText[] = "Unknown Exception Error 3221225725  @ ";  // 0xC00000FD

std::string Record(char kind, const std::string& body) {
  uint32_t n = static_cast<uint32_t>(body.size());
  std::string r{static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16), static_cast<char>(n >> 24),
                kind};
  return r + body;
}

std::string TempFolder() {
  char t[MAX_PATH];
  GetTempPathA(sizeof t, t);
  return t;
}

std::string WinPath(std::string unixPath) {
  for (char& c : unixPath)
    if (c == '/') c = '\\';
  return "Z:" + unixPath;
}

// The test plug-in under a name of its own (its behaviour follows the name).
std::string TestPluginCopy(const std::string& name) {
  std::string path = TempFolder() + name;
  vtest::PlacePluginCopy(WinPath(VORKA_TEST_PLUGIN_DLL), path);
  return path;
}

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

struct Outcome {
  vtest::ProcessResult result;
  std::vector<vtest::EventLogEntry> entries;

  size_t Count(const std::string& part) const {
    size_t n = 0;
    for (size_t at = 0; (at = result.out.find(part, at)) != std::string::npos; at += part.size()) ++n;
    return n;
  }
  size_t Entries(char kind, const std::string& start) const {
    size_t n = 0;
    for (const vtest::EventLogEntry& e : entries) n += e.kind == kind && e.text.compare(0, start.size(), start) == 0;
    return n;
  }
  size_t ErrorBoxes() const {
    size_t n = 0;
    for (const vtest::MessageBoxSeen& b : result.boxes) n += b.title == "Vorka Error";
    return n;
  }
  std::string Describe() const {
    std::string d = "exit " + std::to_string(result.exitCode) + (result.timedOut ? " (timed out)" : "") +
                    ", out [" + result.out + "]";
    for (const vtest::EventLogEntry& e : entries) d += std::string("\n  ") + e.kind + ": " + e.text;
    for (const vtest::MessageBoxSeen& b : result.boxes) d += "\n  box [" + b.title + "] " + b.text;
    return d;
  }
};

// Runs member 0 as the start codeset with `runtime` (Vorka.exe of the build
// unless given) and reads the entries it wrote.
//
// Measured: under Wine (8.0) the 20th process that one test process starts
// hangs in its own start-up (one thread blocked on its server pipe while
// user32 loads, before any code of the program runs), whatever the program;
// processes started from fresh parents never did in 300 rounds. Loops of
// runs are therefore split over test instances of at most 10 runs each,
// which CTest runs as processes of their own.
Outcome RunProgram(const std::string& name, const std::string& member0, const std::string& runtime = "",
                   uint32_t timeoutMs = 30000) {
  std::string path = TempFolder() + "vorka_recovery_" + name + ".vks";
  FILE* f = fopen(path.c_str(), "wb");
  EXPECT_NE(f, nullptr) << path;
  std::string bytes = Record('C', member0);
  if (f) {
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
  }
  vtest::ProcessOptions o;
  o.commandLine = vtest::QuoteArgument(runtime.empty() ? vtest::ExecutableFolder() + "Vorka.exe" : runtime) + " " +
                  vtest::QuoteArgument(path);
  o.environment = {vtest::kEventLogWineDebug};
  o.timeoutMs = timeoutMs;
  uint64_t from = vtest::WineStderrEnd();
  Outcome run;
  run.result = vtest::RunProcess(o);
  run.entries = vtest::EventLogEntriesSince(from);
  return run;
}

class Recovery : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!vtest::WineStderrCaptured())
      GTEST_SKIP() << "run through testing/support/wine-stderr-log.sh: the entries exist only on Wine's stderr";
  }
};

// The offset of a routine from the start of Vorka.exe's image, from the
// program's symbol table.
uint32_t RoutineOffset(const std::string& exe, const char* symbol) {
  FILE* f = fopen(exe.c_str(), "rb");
  if (!f) return 0;
  std::string image;
  char chunk[65536];
  for (size_t n; (n = fread(chunk, 1, sizeof chunk, f)) > 0;) image.append(chunk, n);
  fclose(f);
  auto* base = reinterpret_cast<const uint8_t*>(image.data());
  auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS32*>(base + dos->e_lfanew);
  const IMAGE_FILE_HEADER& fh = nt->FileHeader;
  auto* sections = reinterpret_cast<const IMAGE_SECTION_HEADER*>(reinterpret_cast<const uint8_t*>(&nt->OptionalHeader) +
                                                                 fh.SizeOfOptionalHeader);
  const uint8_t* symbols = base + fh.PointerToSymbolTable;
  const char* strings = reinterpret_cast<const char*>(symbols + 18 * fh.NumberOfSymbols);
  if (!fh.PointerToSymbolTable || fh.PointerToSymbolTable + 18 * fh.NumberOfSymbols > image.size()) return 0;
  for (uint32_t i = 0; i < fh.NumberOfSymbols; ++i) {
    const uint8_t* s = symbols + 18 * i;
    uint32_t zeros, offset, value;
    memcpy(&zeros, s, 4);
    memcpy(&offset, s + 4, 4);
    memcpy(&value, s + 8, 4);
    int16_t section;
    memcpy(&section, s + 12, 2);
    std::string name = zeros ? std::string(reinterpret_cast<const char*>(s), strnlen(reinterpret_cast<const char*>(s), 8))
                             : std::string(strings + offset);
    if (name == symbol && section > 0 && section <= fh.NumberOfSections)
      return sections[section - 1].VirtualAddress + value;
    i += s[17];
  }
  return 0;
}

// A fault on a thread of a plug-in while the program loops on the evaluator:
// the recovery ends the evaluator wherever it is (holding the set lock, the
// heap, anything) and restarts it; the restarted program loads the plug-in
// again, whose second fault ends the process after the warning. Every run
// ends; none hangs. 20 instances of 10 runs: 200 runs.
class PluginThreadFault : public Recovery, public ::testing::WithParamInterface<int> {};

TEST_P(PluginThreadFault, WhileTheProgramLoopsNeverHangs) {
  std::string dll = TestPluginCopy("vpthreadfault" + std::to_string(GetParam()) + ".dll");
  for (int i = 0; i < 10; ++i) {
    std::string delay = std::to_string((i + GetParam()) % 10);
    Outcome run = RunProgram("thread_fault" + std::to_string(GetParam()),
                             "\"1\"@Zi,\"run\"@Px," + Quoted(dll) + "@Xa,\"" + delay + "\"@aF,DO{1 ^a,a^b,\"x\"^c};");
    ASSERT_TRUE(run.result.started);
    ASSERT_FALSE(run.result.timedOut) << "round " << i << ": " << run.Describe();
    ASSERT_EQ(run.result.exitCode, kErrorExit) << "round " << i << ": " << run.Describe();
    ASSERT_EQ(run.Count("run"), 2u) << "round " << i << ": " << run.Describe();
    ASSERT_EQ(run.Entries('E', "Access Violation Location "), 1u) << "round " << i << ": " << run.Describe();
    ASSERT_EQ(run.Entries('I', "Vorka code set stack:\r\n"), 1u) << "round " << i << ": " << run.Describe();
    ASSERT_EQ(run.Entries('W', kSecondErrorText), 1u) << "round " << i << ": " << run.Describe();
    ASSERT_EQ(run.ErrorBoxes(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Runtime, PluginThreadFault, ::testing::Range(0, 20));

// Restarted from another thread, the program meets its second error on the
// evaluator itself: the warning, exit 3.
TEST_F(Recovery, SecondErrorOnTheEvaluatorAfterARestartFromAPluginThread) {
  std::string dll = TestPluginCopy("vpthreadfault2.dll");
  for (int i = 0; i < 10; ++i) {
    // Zi is refused after the first error, so the restarted program takes
    // the second clause.
    Outcome run = RunProgram("thread_then_evaluator", "IF{\"1\"@Zi \"first\"@Px," + Quoted(dll) +
                                                          "@Xa,\"0\"@aF,DO{1 1};1 \"second\"@Px,@QQ};");
    ASSERT_FALSE(run.result.timedOut) << run.Describe();
    EXPECT_EQ(run.result.out, "firstsecond") << run.Describe();
    EXPECT_EQ(run.result.exitCode, kErrorExit) << run.Describe();
    EXPECT_EQ(run.Entries('E', "Access Violation Location "), 1u) << run.Describe();
    EXPECT_EQ(run.Entries('E', "Evaluator Program Counter "), 0u) << run.Describe();
    EXPECT_EQ(run.Entries('W', kSecondErrorText), 1u) << run.Describe();
  }
}

// The first stack overflow restarts the program (mode 1) on a new evaluator
// thread; the second one meets a stack with its guard page again and ends
// the process after the warning.
TEST_F(Recovery, TwoStackOverflowsInARowEndWithTheWarning) {
  std::string dll = TestPluginCopy("vpoverflow.dll");
  for (int i = 0; i < 5; ++i) {
    Outcome run = RunProgram("overflow_twice", "\"1\"@Zi,\"run\"@Px," + Quoted(dll) + "@Xa,\"x\"@aO;");
    ASSERT_FALSE(run.result.timedOut) << run.Describe();
    EXPECT_EQ(run.Count("run"), 2u) << run.Describe();
    EXPECT_EQ(run.result.exitCode, kErrorExit) << run.Describe();
    EXPECT_EQ(run.Entries('E', kStackOverflowText), 1u) << run.Describe();
    EXPECT_EQ(run.Entries('W', kSecondErrorText), 1u) << run.Describe();
    EXPECT_EQ(run.ErrorBoxes(), 0u);
  }
}

TEST_F(Recovery, StackOverflowInModeZeroShowsTheBoxAndEnds) {
  std::string dll = TestPluginCopy("vpoverflow0.dll");
  Outcome run = RunProgram("overflow_mode0", "\"run\"@Px," + Quoted(dll) + "@Xa,\"x\"@aO;");
  ASSERT_FALSE(run.result.timedOut) << run.Describe();
  EXPECT_EQ(run.Count("run"), 1u) << run.Describe();
  EXPECT_EQ(run.result.exitCode, kErrorExit) << run.Describe();
  EXPECT_EQ(run.Entries('E', kStackOverflowText), 1u) << run.Describe();
  ASSERT_EQ(run.ErrorBoxes(), 1u) << run.Describe();
  EXPECT_EQ(run.result.boxes[0].text.compare(0, strlen(kStackOverflowText), kStackOverflowText), 0)
      << run.result.boxes[0].text;
}

// A fault in a plug-in command that runs on the GUI (main) thread: mode 1
// re-enters the main loop with a new evaluator; mode 3 shows the box first.
struct GuiCase {
  const char* name;
  const char* mode;
  size_t boxes;
};
class GuiThreadFault : public Recovery, public ::testing::WithParamInterface<GuiCase> {};

TEST_P(GuiThreadFault, RestartsThroughTheMainLoop) {
  const GuiCase& c = GetParam();
  std::string dll = TestPluginCopy(std::string("vpgui_fault_") + c.name + ".dll");
  Outcome run = RunProgram(std::string("gui_fault_") + c.name,
                           std::string("\"") + c.mode + "\"@Zi,@Zh@Px,\"|\"@Px," + Quoted(dll) + "@Xa,@aU;");
  ASSERT_FALSE(run.result.timedOut) << run.Describe();
  EXPECT_EQ(run.result.exitCode, kErrorExit) << run.Describe();
  // Before the error the module of the evaluator; after it, the plug-in's.
  EXPECT_EQ(run.Count("|"), 2u) << run.Describe();
  EXPECT_EQ(run.Count("\x01" "Dll - a\x03"), 1u) << run.Describe();
  EXPECT_EQ(run.Entries('E', "Access Violation Location "), 1u) << run.Describe();
  EXPECT_EQ(run.Entries('W', kSecondErrorText), 1u) << run.Describe();
  EXPECT_EQ(run.ErrorBoxes(), c.boxes) << run.Describe();
}

INSTANTIATE_TEST_SUITE_P(Runtime, GuiThreadFault,
                         ::testing::Values(GuiCase{"silent_restart", "1", 0}, GuiCase{"box_and_restart", "3", 1}),
                         [](const ::testing::TestParamInfo<GuiCase>& i) { return std::string(i.param.name); });

// A fault inside the encrypted-file library is the library's: its module
// name, and an offset from the library's start.
TEST_F(Recovery, FaultInsideTheLibraryNamesTheLibrary) {
  std::string exe = vtest::ExecutableFolder() + "Vorka.exe";
  uint32_t rva = RoutineOffset(exe, "_ZToolGetKxEFPrefix");
  uint32_t start = RoutineOffset(exe, "_FoldkeepCodeStart");
  ASSERT_NE(rva, 0u) << "no symbol table in " << exe;
  ASSERT_NE(start, 0u) << "the library's start marker is not linked";
  std::string dll = TestPluginCopy("vplibfault.dll");
  Outcome run = RunProgram("library_fault", "\"1\"@Zi,@Zh@Px,\"|\"@Px,@Zl@Px,\"|\"@Px," + Quoted(dll) + "@Xa,\"" +
                                                std::to_string(rva) + "\"@aJ;");
  ASSERT_FALSE(run.result.timedOut) << run.Describe();
  EXPECT_EQ(run.result.exitCode, kErrorExit) << run.Describe();
  EXPECT_EQ(run.Count("\x01" "Foldkeep\x03" "0\x03"), 1u) << run.Describe();
  // The fault lies a few bytes into the routine.
  size_t second = run.result.out.find("\x01" "Foldkeep");
  ASSERT_NE(second, std::string::npos);
  size_t bar = run.result.out.find('|', second);
  ASSERT_NE(bar, std::string::npos);
  uint32_t offset = static_cast<uint32_t>(strtoul(run.result.out.c_str() + bar + 1, nullptr, 10));
  EXPECT_GE(offset, rva - start) << run.Describe();
  EXPECT_LT(offset, rva - start + 64) << run.Describe();
  EXPECT_EQ(run.Entries('E', "Access Violation Location " + std::to_string(offset) + "\r\n"), 1u) << run.Describe();
  EXPECT_EQ(run.Entries('W', kSecondErrorText), 1u) << run.Describe();
}

// Error modes selected with a handler list. No handler child is started
// here (the list names no existing file): mode 4 ends the process, mode 5
// restarts; only the last element decides, however long the list.
struct ListCase {
  const char* name;
  std::string list;
  size_t runs;
  size_t warnings;
};
class HandlerListModes : public Recovery, public ::testing::WithParamInterface<ListCase> {};

std::string LongList(const char* last) {
  std::string l = "\x01";
  for (int i = 0; i < 70; ++i) l += "e" + std::to_string(i) + "\x03";
  return l + last + "\x02";
}

TEST_P(HandlerListModes, EndOrRestartByTheLastElement) {
  const ListCase& c = GetParam();
  Outcome run = RunProgram(std::string("list_") + c.name, "\"" + c.list + "\"@Zi,\"run\"@Px,@QQ;");
  ASSERT_FALSE(run.result.timedOut) << run.Describe();
  EXPECT_EQ(run.Count("run"), c.runs) << run.Describe();
  EXPECT_EQ(run.result.exitCode, kErrorExit) << run.Describe();
  EXPECT_EQ(run.Entries('E', "Evaluator Program Counter "), 1u) << run.Describe();
  EXPECT_EQ(run.Entries('W', kSecondErrorText), c.warnings) << run.Describe();
  EXPECT_EQ(run.ErrorBoxes(), 0u) << run.Describe();
}

INSTANTIATE_TEST_SUITE_P(
    Runtime, HandlerListModes,
    ::testing::Values(ListCase{"mode4", "\x01x\x03no_such_handler.vks\x02", 1, 0},
                      ListCase{"mode5", "\x01x\x03no_such_handler.vks\x03" "1\x02", 2, 1},
                      ListCase{"long_mode5", LongList("1"), 2, 1}, ListCase{"long_mode4", LongList("0"), 1, 0}),
    [](const ::testing::TestParamInfo<ListCase>& i) { return std::string(i.param.name); });

// With the file XOFF in the runtime's folder, faults go to the filter that
// was there before the runtime's: no report, no restart.
TEST_F(Recovery, XoffHandsFaultsToThePreviousFilter) {
  std::string folder = TempFolder() + "vorka_recovery_xoff";
  CreateDirectoryA(folder.c_str(), nullptr);
  std::string exe = folder + "\\Vorka.exe";
  ASSERT_TRUE(CopyFileA((vtest::ExecutableFolder() + "Vorka.exe").c_str(), exe.c_str(), FALSE));
  std::string xoff = folder + "\\XOFF";
  std::string dll = TestPluginCopy("vpxoff.dll");
  std::string program = "\"1\"@Zi,\"run\"@Px," + Quoted(dll) + "@Xa,@aU;";
  CloseHandle(CreateFileA(xoff.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
  Outcome off = RunProgram("xoff", program, exe);
  // A folder of that name does not count.
  DeleteFileA(xoff.c_str());
  CreateDirectoryA(xoff.c_str(), nullptr);
  Outcome on = RunProgram("xoff", program, exe);
  RemoveDirectoryA(xoff.c_str());
  DeleteFileA(exe.c_str());
  RemoveDirectoryA(folder.c_str());
  ASSERT_FALSE(off.result.timedOut) << off.Describe();
  EXPECT_NE(off.result.exitCode, 0u) << off.Describe();
  EXPECT_NE(off.result.exitCode, kErrorExit) << off.Describe();
  EXPECT_EQ(off.Count("run"), 1u) << off.Describe();
  EXPECT_EQ(off.Entries('E', "Access Violation Location "), 0u) << off.Describe();
  EXPECT_EQ(on.Count("run"), 2u) << on.Describe();
  EXPECT_EQ(on.Entries('E', "Access Violation Location "), 1u) << on.Describe();
  EXPECT_EQ(on.result.exitCode, kErrorExit) << on.Describe();
}

// Zj: the last plug-in command called, empty before the first.
TEST_F(Recovery, ZjNamesTheLastPluginCommand) {
  std::string dll = TestPluginCopy("vpzj.dll");
  Outcome run = RunProgram("zj", Quoted(dll) + "@Xb,(@Zj,\"|\")@Px,\"v\"@bA,(@Zj,\"|\")@Px,@bT,@Zj@Px;");
  EXPECT_EQ(run.result.exitCode, 0u) << run.Describe();
  EXPECT_EQ(run.result.out, "|bA|bT") << run.Describe();
}

// XZ's exit code has 32 bits: a larger number is held at the largest code.
TEST_F(Recovery, ExitCodesOfXz) {
  const std::pair<const char*, uint32_t> cases[] = {
      {"7", 7}, {"4294967295", 4294967295u}, {"4294967303", 4294967295u}, {"99999999999999999999", 4294967295u}};
  for (const auto& c : cases) {
    Outcome run = RunProgram("xz", std::string("\"") + c.first + "\"@XZ;");
    EXPECT_EQ(run.result.exitCode, c.second) << c.first << ": " << run.Describe();
    EXPECT_TRUE(run.entries.empty()) << run.Describe();
  }
}

// QZ: a program that misses its next QZ is ended with error 87's entry; one
// that stops the watchdog in time runs on; a long time is clamped to a week.
TEST_F(Recovery, WatchdogEndsAProgramThatMissesItsNextQz) {
  Outcome missed = RunProgram("qz_missed", "\"1\"@QZ@Px,\"|\"@Px,1000@PT,1000@PT,1000@PT,1000@PT,\"late\"@Px;");
  ASSERT_FALSE(missed.result.timedOut) << missed.Describe();
  EXPECT_EQ(missed.result.out, "1|") << missed.Describe();
  EXPECT_EQ(missed.result.exitCode, kErrorExit) << missed.Describe();
  EXPECT_EQ(missed.Entries('E', "Evaluator thread could not acknowledge"), 1u) << missed.Describe();
  Outcome kept = RunProgram("qz_kept", "\"2\"@QZ,\"0\"@QZ,1000@PT,1000@PT,1000@PT,\"fine\"@Px,1000000@QZ@Px,\"\"@QZ;");
  EXPECT_EQ(kept.result.out, "fine604800") << kept.Describe();
  EXPECT_EQ(kept.result.exitCode, 0u) << kept.Describe();
  EXPECT_TRUE(kept.entries.empty()) << kept.Describe();
}

}  // namespace
