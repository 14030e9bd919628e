// Child runtimes and programs in real runtimes: a parent Vorka.exe starts a
// second Vorka.exe through OX (value, sets, slots, quit), error modes 4 and 5
// start their handler child, and XD runs and captures a console program.
#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vorka_program.h"

namespace {

using vtest::Notation;
using vtest::PackMember0;
using vtest::ProcessResult;

// Every parent here runs with the boxes of its children dismissed too: a
// child that fails must not hold the run.
ProcessResult RunVorka(const std::string& codeset, const std::string& tail = "",
                       const std::vector<std::string>& environment = {}, uint32_t timeoutMs = 60000) {
  vtest::ProcessOptions o;
  o.environment = environment;
  o.timeoutMs = timeoutMs;
  o.dismissDescendantBoxes = true;
  return vtest::RunVorkaWith(codeset, tail, o);
}

// A text as a string literal of program source: a backslash is written as
// its escape, so that "\r" in a path stays two bytes.
std::string Lit(const std::string& text) {
  std::string s = "\"";
  for (char c : text) {
    if (c == '\\') s += "\\x5c";
    else s += c;
  }
  return s + "\"";
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) ++n;
  return n;
}

std::string Boxes(const ProcessResult& r) {
  std::string d;
  for (const vtest::MessageBoxSeen& b : r.boxes) d += "\n  box [" + b.title + "] " + b.text;
  return d;
}

std::string Describe(const ProcessResult& r) {
  return "exit " + std::to_string(r.exitCode) + (r.timedOut ? " (timed out)" : "") + ", out [" + Notation(r.out) +
         "] err [" + r.err + "]" + Boxes(r);
}

// The child prints its first working value between brackets.
std::string EchoChild(const std::string& name) { return PackMember0(name, "^a,\"[\"@Px,a@Px,\"]\"@Px;"); }

TEST(ChildRuntime, ValueComesFromTheBlockAndTheTailStaysHidden) {
  std::string child = EchoChild("vorka_child_echo");
  std::string parent = PackMember0("vorka_child_parent_value",
                                   "{\"hello\"," + Lit(child) + ",1,\"\",\"\",\"\",\"extra\"}@OX^r,DO{1@QX 50@PT},\"ok\"@Px;");
  ProcessResult r = RunVorka(parent);
  ASSERT_FALSE(r.timedOut) << Describe(r);
  EXPECT_EQ(r.exitCode, 0u) << Describe(r);
  EXPECT_NE(r.out.find("[hello]"), std::string::npos) << Describe(r);
  EXPECT_NE(r.out.find("ok"), std::string::npos) << Describe(r);
  // The value does not come from the command line (where the extra text
  // and the tail are).
  EXPECT_EQ(r.out.find('\x7f'), std::string::npos) << Describe(r);
  EXPECT_EQ(r.out.find("[extra"), std::string::npos) << Describe(r);
}

TEST(ChildRuntime, EmptyValueAndTheAtomForm) {
  std::string child = EchoChild("vorka_child_echo_empty");
  std::string parent = PackMember0("vorka_child_parent_empty", "{\"\"," + Lit(child) + ",1}@OX^r,DO{1@QX 50@PT}," +
                                                                   Lit(child) + "@OX^s,\"ok\"@Px;");
  ProcessResult r = RunVorka(parent);
  ASSERT_FALSE(r.timedOut) << Describe(r);
  EXPECT_EQ(r.exitCode, 0u) << Describe(r);
  // Px writes an empty value as CR LF.
  // The atom form starts a child without a slot: its output may follow the
  // parent's end.
  EXPECT_EQ(Count(r.out, "[\r\n]"), 2u) << Describe(r);
}

// The child's fatal box comes after its parent has ended; the child still
// holds the output pipe until the box is answered.
TEST(ChildRuntime, MissingStartFileFailsInTheChildAndTheParentGoesOn) {
  std::string parent = PackMember0("vorka_child_missing",
                                   "{\"v\"," + Lit("C:\\vorka_nowhere\\none.vks") +
                                       ",1}@CV@Px,@OX^r,DO{1@QX 50@PT},\"|go\"@Px;");
  ProcessResult r = RunVorka(parent);
  ASSERT_FALSE(r.timedOut) << Describe(r);
  EXPECT_EQ(r.exitCode, 0u) << Describe(r);
  EXPECT_EQ(r.out, "3|go") << Describe(r);
  ASSERT_EQ(r.boxes.size(), 1u) << Describe(r);
  EXPECT_NE(r.boxes[0].text.find("Initial codeset"), std::string::npos) << r.boxes[0].text;
}

TEST(ChildRuntime, ResultFormsPidAndTime) {
  std::string child = EchoChild("vorka_child_echo_pid");
  std::string parent = PackMember0("vorka_child_parent_pid", "{\"\"," + Lit(child) + ",\"\",1}@OX@Px,\"#\"@Px,{\"\"," +
                                                                 Lit(child) + ",\"\",\"\",1}@OX@Px,\"#\"@Px;");
  ProcessResult r = RunVorka(parent);
  ASSERT_FALSE(r.timedOut) << Describe(r);
  std::string out = Notation(r.out);
  // A pid, then {pid|y|m|d|...}: the second answer is a list of a number and
  // a date-time list.
  size_t hash = out.find('#');
  ASSERT_NE(hash, std::string::npos) << out;
  size_t digits = out.find_first_of("0123456789");
  ASSERT_LT(digits, hash) << out;
  size_t time = out.find("{", hash);
  ASSERT_NE(time, std::string::npos) << out;
  SYSTEMTIME now;
  GetLocalTime(&now);
  EXPECT_NE(out.find("|{" + std::to_string(now.wYear) + "|", time), std::string::npos) << out;
}

TEST(ChildRuntime, SlotsQueryAndQuit) {
  std::string looper = PackMember0("vorka_child_looper", "\"L\"@Px,DO{1 50@PT};");
  std::string quick = PackMember0("vorka_child_quick", "\"Q\"@Px;");
  std::string parent = PackMember0(
      "vorka_child_parent_slots",
      "{\"\"," + Lit(looper) + ",1}@OX^r,\"|\"@Px,1@QX@Px,\"|\"@Px,{\"\"," + Lit(looper) +
          ",1}@OX^s,1@QX@Px,\"|\"@Px,1@CX@Px,\"|\"@Px,1@QX@Px,\"|\"@Px,{\"\"," + Lit(quick) +
          ",2}@OX^t,DO{2@QX 50@PT},2@QX@Px,\"|\"@Px,3@QX@Px,\"|\"@Px,0@QX@Px,\"|\"@Px,3@CX@Px,\"|end\"@Px;");
  ProcessResult r = RunVorka(parent);
  ASSERT_FALSE(r.timedOut) << Describe(r);
  EXPECT_EQ(r.exitCode, 0u) << Describe(r);
  // One looper only (the second OX found slot 1 running), quit by CX; the
  // quick child's slot answers empty once it ended; slot 3 and the parent
  // of a top-level runtime are empty.
  // (CX may reach the looper before its first statement.)
  EXPECT_LE(Count(r.out, "L"), 1u) << Describe(r);
  EXPECT_EQ(Count(r.out, "Q"), 1u) << Describe(r);
  std::string parentLine;
  for (char c : r.out)
    if (c != 'L' && c != 'Q') parentLine += c;
  // Px writes an empty answer as CR LF.
  EXPECT_EQ(parentLine, "|1|1|1|\r\n|\r\n|\r\n|\r\n|\r\n|end") << Describe(r);
}

TEST(ChildRuntime, QuitFromTheChildEndsTheParent) {
  std::string child = PackMember0("vorka_child_quits_parent", "0@QX@Px,\"/\"@Px,0@CX@Px,\"/\"@Px,0@QX@Px,\"c\"@Px;");
  std::string parent = PackMember0("vorka_child_parent_quit",
                                   "{\"\"," + Lit(child) + "}@OX^r,\"p\"@Px,DO{1 50@PT};");
  ProcessResult r = RunVorka(parent, "", {}, 60000);
  ASSERT_FALSE(r.timedOut) << Describe(r);
  // After CX 0 the link is gone: QX 0 answers empty (CR LF).
  EXPECT_NE(r.out.find("0/0/\r\nc"), std::string::npos) << Describe(r);
}

TEST(ChildRuntime, TenElementsRaiseError4) {
  std::string parent = PackMember0("vorka_child_ten",
                                   "IF{\"1\"@Zi {1,2,3,4,5,6,7,8,9,10}@OX,\"started\"@Px;1 @Zh@Px}");
  ProcessResult r = RunVorka(parent);
  ASSERT_FALSE(r.timedOut) << Describe(r);
  EXPECT_EQ(Notation(r.out).find("{Vorka code evaluator|4|"), 0u) << Describe(r);
}

TEST(ChildRuntime, ExtraTextWithTheTailMarkIsRefused) {
  std::string child = EchoChild("vorka_child_echo_mark");
  std::string parent = PackMember0("vorka_child_mark", "IF{\"1\"@Zi {\"v\"," + Lit(child) +
                                                           ",\"\",\"\",\"\",\"\",\"a\\x7f9\\x7f\"}@OX,\"started\"@Px;1 @Zh@Px}");
  ProcessResult r = RunVorka(parent);
  ASSERT_FALSE(r.timedOut) << Describe(r);
  EXPECT_EQ(Notation(r.out).find("{Vorka code evaluator|4|"), 0u) << Describe(r);
  EXPECT_EQ(r.out.find("[v]"), std::string::npos) << Describe(r);
}

TEST(ChildRuntime, SetsAreHandedOver) {
  // Sets 0 and 1 hold the variables; the start codeset is set 2. The parent
  // hands it over, and the child loads entry 0 and runs its member 1.
  std::string child = PackMember0("vorka_child_sets", "\"0\"@GF^n,\"set\"@Px,{\"\",n,1}@XS;");
  std::string parentSource = "0 C {\"\"," + Lit(child) + ",1,\"\",\"\",\"\",\"\",2}@OX^r,DO{1@QX 50@PT},\"p\"@Px;\n1 C \"member1\"@Px;\n";
  std::string parent = vtest::PackProgram("vorka_child_sets_parent", parentSource);
  ProcessResult r = RunVorka(parent);
  ASSERT_FALSE(r.timedOut) << Describe(r);
  EXPECT_NE(r.out.find("set"), std::string::npos) << Describe(r);
  EXPECT_NE(r.out.find("member1"), std::string::npos) << Describe(r);
}

// The parent stores a record and hands its record set over in the ninth
// element:
// the child finds the tag and the record under the same numbers. A child
// started without it has no record sets at all.
TEST(ChildRuntime, RecordSetsAreHandedOver) {
  std::string child = PackMember0("vorka_child_records",
                                  "\"[\"@Px,{0,0}^D,{\"a\",\"b\"}@BC(D)@LE@Px,\"|\"@Px,{0,\"T\"}@TC(1)@LE@Px,\"]\"@Px;");
  std::string parent = PackMember0(
      "vorka_child_records_parent",
      "{0,\"T\",2}@TC(0)^D,{{\"a\",\"b\"},{\"x\"}}@CC(D),\"<\"@Px,{\"a\",\"b\"}@BC(D)@LE@Px,\">\"@Px,{\"\"," +
          Lit(child) + ",1,\"\",\"\",\"\",\"\",\"\",{0}}@OX^r,DO{1@QX 50@PT},{\"\"," + Lit(child) +
          ",1}@OX^r,DO{1@QX 50@PT},\"p\"@Px;");
  ProcessResult r = RunVorka(parent);
  ASSERT_FALSE(r.timedOut) << Describe(r);
  EXPECT_EQ(r.exitCode, 0u) << Describe(r);
  std::string out = Notation(r.out);
  size_t open = out.find('<'), close = out.find('>');
  ASSERT_TRUE(open != std::string::npos && close != std::string::npos && close > open + 1) << Describe(r);
  std::string record = out.substr(open + 1, close - open - 1);
  // The handed-over child answers as the parent did; the second child,
  // given no record sets, fails on the designator (its error box).
  EXPECT_EQ(Count(out, "[" + record + "|{0|0|}]"), 1u) << Describe(r);
  EXPECT_EQ(Count(out, "[" + record), 1u) << Describe(r);
  EXPECT_EQ(r.boxes.size(), 1u) << Describe(r);
  EXPECT_NE(out.find("p"), std::string::npos) << Describe(r);
}

// Parents start children in step: their mapping handles have the same
// values, so the CHILD event names meet, and every parent must still get its
// own child (measured: with names reused by the retry, four of six parents
// started none).
TEST(ChildRuntime, ParentsAtOnceEachGetTheirOwnChild) {
  std::string child = EchoChild("vorka_child_echo_twin");
  const char* names[] = {"alpha", "beta", "gamma", "delta", "omega", "sigma"};
  constexpr int kParents = 6;
  std::vector<std::string> programs;
  for (int i = 0; i < kParents; ++i)
    programs.push_back(PackMember0(std::string("vorka_child_twin_") + names[i],
                                   "{\"" + std::string(names[i]) + "\"," + Lit(child) + ",1}@OX^r,DO{1@QX 50@PT},\"P\"@Px;"));
  for (int round = 0; round < 2; ++round) {
    ProcessResult results[kParents];
    std::vector<std::thread> threads;
    for (int i = 0; i < kParents; ++i) threads.emplace_back([&, i] { results[i] = RunVorka(programs[i]); });
    for (std::thread& t : threads) t.join();
    for (int i = 0; i < kParents; ++i) {
      const ProcessResult& r = results[i];
      ASSERT_FALSE(r.timedOut) << Describe(r);
      EXPECT_NE(r.out.find(std::string("[") + names[i] + "]"), std::string::npos) << Describe(r);
      for (int j = 0; j < kParents; ++j)
        if (j != i) EXPECT_EQ(r.out.find(names[j]), std::string::npos) << Describe(r);
    }
  }
}

// ---- Error modes 4 and 5 ----

TEST(ChildRuntime, Mode4StartsTheHandlerWithTheStartValue) {
  std::string handler = PackMember0("vorka_child_handler4", "^a,\"H\"@Px,a@Px;");
  std::string parent = PackMember0("vorka_child_mode4", "{\"facts\"," + Lit(handler) + "}@Zi,\"run\"@Px,@QQ;");
  ProcessResult r = RunVorka(parent);
  ASSERT_FALSE(r.timedOut) << Describe(r);
  EXPECT_NE(r.exitCode, 0u) << Describe(r);
  std::string out = Notation(r.out);
  // The start value is {{facts|offset|{module ...}|statement|dump folder|...}|handler}:
  // its first element is the handler's first working value.
  EXPECT_NE(out.find("H{facts|"), std::string::npos) << out;
  EXPECT_EQ(Count(out, "run"), 1u) << out;
}

TEST(ChildRuntime, Mode5StoresTheStartValueForTheRestartedProgram) {
  std::string handler = PackMember0("vorka_child_handler5", "\"H\"@Px;");
  std::string parent = PackMember0("vorka_child_mode5", "IF{{\"facts\"," + Lit(handler) +
                                                            ",\"1\"}@Zi \"run\"@Px,@QQ;1 \"again\"@Px,\"\\x00\"@Zi@Px}");
  ProcessResult r = RunVorka(parent);
  ASSERT_FALSE(r.timedOut) << Describe(r);
  std::string out = Notation(r.out);
  EXPECT_NE(out.find("again{{facts|"), std::string::npos) << out;
  EXPECT_EQ(Count(out, "H"), 1u) << out;
}

// ---- The dump key ----

struct MainWindowScan {
  DWORD pid;
  HWND found;
};

BOOL CALLBACK FindMainWindow(HWND hwnd, LPARAM lp) {
  auto* scan = reinterpret_cast<MainWindowScan*>(lp);
  DWORD owner = 0;
  GetWindowThreadProcessId(hwnd, &owner);
  char cls[32] = {0};
  GetClassNameA(hwnd, cls, sizeof cls);
  if (owner != scan->pid || std::string(cls) != "VorkaJX") return TRUE;
  scan->found = hwnd;
  return FALSE;
}

// F1 as the key Zy keeps: the runtime writes the dumps and starts the kept
// handler list in a child runtime, whose first value is the error facts'
// list. The program writes its pid and loops while its "running" file
// exists; the test presses F1 on its main window, waits for the dumps and
// then deletes the file. The key itself is no event; the child's answer
// queues 272, which the program then waits for.
TEST(ChildRuntime, TheDumpKeyWritesDumpsAndStartsTheKeptHandler) {
  std::string folder = vtest::TempFolder() + "vorka_hot_key_" + std::to_string(GetCurrentProcessId());
  CreateDirectoryA(folder.c_str(), nullptr);
  std::string pidFile = folder + "\\pid", running = folder + "\\running", dump = folder + "\\error.cdb";
  for (const std::string& f : {pidFile, running, dump}) DeleteFileA(f.c_str());
  std::ofstream(running) << "x";
  std::string handler = PackMember0("vorka_hot_key_handler", "^a,\"H\"@Px,a@Px;");
  std::string parent = PackMember0("vorka_hot_key", "{" + Lit(folder) + ",\"\",\"C\"}@Zf,{15,\"hk\"," + Lit(handler) +
                                                        "}@Zy," + Lit(pidFile) + "@Oc,@JZ@Pn,@Cw,DO{" + Lit(running) +
                                                        "@QF 50@PT},@RK@Px,\"end\"@Px;");
  ProcessResult r;
  std::thread run([&] { r = RunVorka(parent); });
  DWORD pid = 0;
  for (int i = 0; i < 600 && !pid; ++i) {
    Sleep(50);
    std::ifstream in(pidFile);
    in >> pid;
  }
  HWND window = nullptr;
  for (int i = 0; i < 200 && pid && !window; ++i) {
    MainWindowScan scan{pid, nullptr};
    EnumWindows(FindMainWindow, reinterpret_cast<LPARAM>(&scan));
    window = scan.found;
    if (!window) Sleep(50);
  }
  if (window) PostMessageA(window, WM_KEYDOWN, VK_F1, 1);
  for (int i = 0; i < 600 && window && GetFileAttributesA(dump.c_str()) == INVALID_FILE_ATTRIBUTES; ++i) Sleep(50);
  DeleteFileA(running.c_str());
  run.join();
  ASSERT_NE(pid, 0u) << Describe(r);
  ASSERT_NE(window, nullptr) << Describe(r);
  ASSERT_FALSE(r.timedOut) << Describe(r);
  EXPECT_NE(GetFileAttributesA(dump.c_str()), INVALID_FILE_ATTRIBUTES) << Describe(r);
  std::string out = Notation(r.out);
  EXPECT_NE(out.find("H{hk|"), std::string::npos) << out;
  EXPECT_NE(out.find("272end"), std::string::npos) << out;
}

// ---- XD ----

std::string ConsoleProgram() { return vtest::WinePath(VORKA_VCONSOLE_EXE); }

TEST(RunProgram, CaptureSeparateAndJoined) {
  std::string exe = ConsoleProgram();
  std::string parent = PackMember0(
      "vorka_xd_capture", "{" + Lit(exe + " 12 5 7 -in") + ",\"\",\"\",\"C\"}@XD@Px,\"#\"@Px,{" +
                              Lit(exe + " 3 4 0") + ",\"\",\"\",\"O\"}@XD@Px;");
  ProcessResult r = RunVorka(parent);
  ASSERT_FALSE(r.timedOut) << Describe(r);
  EXPECT_EQ(Notation(r.out), "{in=0;012345678901|01234|7}#{0120123||0}") << Describe(r);
}

TEST(RunProgram, CaptureOfAMegabyte) {
  std::string exe = ConsoleProgram();
  std::string parent = PackMember0("vorka_xd_mega", "{" + Lit(exe + " 1048576 0 0") +
                                                        ",\"\",\"\",\"C\"}@XD@CV@Px,\"#\"@Px,{" +
                                                        Lit(exe + " 1048576 0 0") +
                                                        ",\"\",\"\",\"C\"}@XD@SV@Px;");
  ProcessResult r = RunVorka(parent, "", {}, 120000);
  ASSERT_FALSE(r.timedOut) << Describe(r);
  EXPECT_EQ(r.out, "3#1048581") << Describe(r);
}

TEST(RunProgram, EnvironmentWaitAndPid) {
  std::string exe = ConsoleProgram();
  std::string parent = PackMember0(
      "vorka_xd_env", "{" + Lit(exe + " 0 0 3 VTONE VTTWO PATH") +
                          ",\"\",\"\",\"C\",{\"VTONE=1\",\"VTTWO=a b\"}}@XD@Px,\"#\"@Px,{" +
                          Lit(exe + " 0 0 0") + ",\"\",\"\",\"W\"}@XD@CV@Px,\"#\"@Px,{" +
                          Lit(exe + " 0 0 0") + ",\"\",\"\",\"P\"}@XD@Px;");
  ProcessResult r = RunVorka(parent);
  ASSERT_FALSE(r.timedOut) << Describe(r);
  std::string out = Notation(r.out);
  EXPECT_EQ(out.substr(0, out.find('#')), "{VTONE=1;VTTWO=a b;PATH!;||3}") << out;
  // W answers the argument (a list of four); P answers {pid|time}.
  EXPECT_NE(out.find("#4#{"), std::string::npos) << out;
}

std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<missing>";
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// The show state element gives the program's start-up show state; the wait
// modes S, M and L show the runtime's own window minimised, normal or
// maximised while the program runs, and its placement comes back after.
// The program writes what it saw into a file of its own per call.
TEST(RunProgram, ShowStatesOfTheProgramAndOfTheRuntimeWindow) {
  struct Call {
    const char* show;
    const char* wait;
    const char* expected;  // "<start-up show state>|<runtime window>", "*" any window state
  };
  const Call calls[] = {
      {"", "W", "-1|*"},  // before any change: the runtime window's own state
      {"S", "W", "7|*"},  // SW_SHOWMINNOACTIVE
      {"M", "W", "1|*"},  // SW_SHOWNORMAL
      {"L", "W", "3|*"},  // SW_SHOWMAXIMIZED
      {"N", "W", "4|*"},  // SW_SHOWNOACTIVATE
      {"", "S", "-1|min"},
      {"", "L", "-1|max"},
      {"", "M", "-1|normal"},
      {"", "W", "-1|*"},  // after: as before
  };
  std::string exe = ConsoleProgram();
  std::string folder = vtest::TempFolder();
  std::string code;
  std::vector<std::string> files;
  for (size_t i = 0; i < sizeof calls / sizeof calls[0]; ++i) {
    files.push_back(folder + "vorka_xd_show_" + std::to_string(GetCurrentProcessId()) + "_" + std::to_string(i));
    DeleteFileA(files.back().c_str());
    code += "{" + Lit(exe + " 0 0 0 -show " + files.back()) + ",\"\",\"" + calls[i].show + "\",\"" + calls[i].wait +
            "\"}@XD,";
  }
  ProcessResult r = RunVorka(PackMember0("vorka_xd_show", code + "\"done\"@Px;"));
  ASSERT_FALSE(r.timedOut) << Describe(r);
  EXPECT_EQ(r.out, "done") << Describe(r);
  std::string before = FileText(files.front());
  std::string window = before.substr(before.find('|') + 1);
  for (size_t i = 0; i < files.size(); ++i) {
    std::string expected = calls[i].expected;
    if (expected.back() == '*') expected = expected.substr(0, expected.size() - 1) + window;
    EXPECT_EQ(FileText(files[i]), expected) << "call " << i << " show [" << calls[i].show << "] wait " << calls[i].wait;
    DeleteFileA(files[i].c_str());
  }
}

struct BadEnvironment {
  const char* name;
  const char* environment;
  const char* text;
};

class RunProgramRefuses : public ::testing::TestWithParam<BadEnvironment> {};

TEST_P(RunProgramRefuses, Environment) {
  std::string exe = ConsoleProgram();
  std::string parent = PackMember0(std::string("vorka_xd_bad_") + GetParam().name,
                                   "IF{\"1\"@Zi {" + Lit(exe + " 0 0 0") + ",\"\",\"\",\"W\"," +
                                       GetParam().environment + "}@XD,\"ran\"@Px;1 @Zh@Px}");
  ProcessResult r = RunVorka(parent);
  ASSERT_FALSE(r.timedOut) << Describe(r);
  EXPECT_EQ(Notation(r.out).find(GetParam().text), 0u) << Describe(r);
}

INSTANTIATE_TEST_SUITE_P(Table, RunProgramRefuses,
                         ::testing::Values(BadEnvironment{"atom", "\"A=1\"", "{Vorka code evaluator|3|"},
                                           BadEnvironment{"no_equals", "{\"A=1\",\"B\"}", "{Vorka code evaluator|11|"},
                                           BadEnvironment{"empty_name", "{\"=1\"}", "{Vorka code evaluator|11|"}),
                         [](const ::testing::TestParamInfo<BadEnvironment>& i) { return std::string(i.param.name); });

}  // namespace
