// Error modes in a process of their own: host_error_child runs a script of
// steps on an evaluator thread; its exit code, message boxes, standard output
// and event-log entries (through the writer's sink) are checked here.
#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "process.h"

namespace {

struct Entry {
  int type;
  std::string text;
};

struct ChildRun {
  vtest::ProcessResult result;
  std::vector<Entry> entries;
  bool Printed(const std::string& line) const { return result.out.find(line) != std::string::npos; }
  // Counts evaluator starts by the "run " that EvaluatorProc prints first, so no other line of the
  // child may contain that text.
  int Runs() const {
    int n = 0;
    for (size_t at = 0; (at = result.out.find("run ", at)) != std::string::npos; ++at) ++n;
    return n;
  }
  // rfind with position 0 can match only at the start of the text, which makes it a prefix test;
  // each entry then adds 0 or 1.
  int Count(int type, const std::string& prefix) const {
    int n = 0;
    for (const Entry& e : entries) n += e.type == type && e.text.rfind(prefix, 0) == 0;
    return n;
  }
};

std::string TempPath(const char* prefix) {
  char folder[MAX_PATH], file[MAX_PATH];
  GetTempPathA(MAX_PATH, folder);
  GetTempFileNameA(folder, prefix, 0, file);
  return file;
}

// Gives the child a fresh sink file and reads it back once RunProcess returns, so entry counts
// start from zero on each call. The script goes on the command line unquoted and therefore must
// not contain spaces.
ChildRun RunChild(const std::string& script, const std::string& exe = vtest::ExecutableFolder() + "host_error_child.exe") {
  // GetTempFileName creates the file, which keeps the name ours while tests
  // run in parallel; the child appends to it.
  std::string sink = TempPath("vsk");
  vtest::ProcessOptions options;
  options.commandLine = vtest::QuoteArgument(exe) + " " + script;
  options.environment.push_back("VORKA_TEST_SINK=" + sink);
  options.timeoutMs = 60000;
  ChildRun run;
  run.result = vtest::RunProcess(options);
  std::ifstream in(sink, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  std::string text = all.str();
  const std::string sep = "\n=====\n";
  // Each entry ends with the separator, so a last piece without one is dropped. "1:boom" becomes
  // type 1 and text "boom"; only the first colon splits, and later ones stay in the text.
  for (size_t at = 0, next; (next = text.find(sep, at)) != std::string::npos; at = next + sep.size()) {
    std::string one = text.substr(at, next - at);
    size_t colon = one.find(':');
    run.entries.push_back({atoi(one.substr(0, colon).c_str()), one.substr(colon + 1)});
  }
  in.close();
  DeleteFileA(sink.c_str());
  return run;
}

const char kWarning[] = "While in error mode, another error has occurred. This instance was terminated.\r\n";

struct ModeCase {
  const char* name;
  const char* script;
  // Only zero or not zero is compared. Where the exact code matters, the printed field carries it,
  // as "exit 3" does for mode 0.
  bool exit_nonzero;
  int boxes;        // "Vorka Error" boxes
  // Null skips the text check, which suits the rows that expect no box.
  const char* box_prefix;
  int runs;         // evaluator starts
  // Must not be null, as it goes straight into rfind, and each row needs a script that writes at
  // least one entry.
  const char* error_prefix;  // first error entry begins so
  const char* printed;       // a line of the child's output
  bool warning;     // the second-error warning entry
};

class ErrorModes : public ::testing::TestWithParam<ModeCase> {};

// The first entry has to be the error itself, type 1. The warning about a second error has type 2,
// so it is counted apart and must appear exactly once or not at all.
TEST_P(ErrorModes, BehaveAsTheModeSays) {
  const ModeCase& c = GetParam();
  ChildRun run = RunChild(c.script);
  ASSERT_TRUE(run.result.started);
  ASSERT_FALSE(run.result.timedOut) << run.result.out;
  if (c.exit_nonzero) {
    EXPECT_NE(run.result.exitCode, 0u) << run.result.out;
  } else {
    EXPECT_EQ(run.result.exitCode, 0u) << run.result.out;
  }
  int boxes = 0;
  for (const auto& b : run.result.boxes) {
    EXPECT_EQ(b.title, "Vorka Error");
    if (c.box_prefix) {
      EXPECT_EQ(b.text.rfind(c.box_prefix, 0), 0u) << b.text;
    }
    ++boxes;
  }
  EXPECT_EQ(boxes, c.boxes) << run.result.out;
  EXPECT_EQ(run.Runs(), c.runs) << run.result.out;
  ASSERT_FALSE(run.entries.empty());
  EXPECT_EQ(run.entries[0].type, 1);
  EXPECT_EQ(run.entries[0].text.rfind(c.error_prefix, 0), 0u) << run.entries[0].text;
  if (c.printed) {
    EXPECT_TRUE(run.Printed(c.printed)) << run.result.out;
  }
  EXPECT_EQ(run.Count(2, kWarning), c.warning ? 1 : 0);
}

const char kPc[] = "Evaluator Program Counter ";

// Runs count from 0, so "run 1" is the second start. In "m1,r17|r20" the first evaluator sets mode
// 1 and raises 17; the restarted one prints flag 1 and number 17, then raises 20, which adds the
// warning and ends the child with a nonzero code. Rows ending in "|e" expect a second run that
// does nothing and an exit code of 0.
const ModeCase kModeCases[] = {
    // name, script, exit!=0, boxes, box prefix, runs, entry prefix, printed, warning
    {"mode0_box_then_shutdown", "m0,r17", true, 1, kPc, 1, kPc, "exit 3", false},
    {"mode1_silent_restart_then_second_error", "m1,r17|r20", true, 0, nullptr, 2, kPc, "run 1 flag 1 number 17",
     true},
    {"mode2_silent_shutdown", "m2,r17", true, 0, nullptr, 1, kPc, nullptr, false},
    {"mode3_box_then_restart", "m3,r17|e", false, 1, kPc, 2, kPc, "run 1 flag 1 number 17", false},
    {"mode4_handler_list_then_end", "h4,r17", true, 0, nullptr, 1, kPc, nullptr, false},
    {"mode5_handler_list_then_restart", "h5,r17|e", false, 0, nullptr, 2, kPc, "run 1 flag 1", false},
    {"start_up_error_is_fatal", "i,r17", true, 1, "Bad argument to exe: Initial codeset is invalid", 1,
     "Bad argument to exe: Initial codeset is invalid\r\n", nullptr, false},
    {"fatal_error", "m1,f", true, 0, nullptr, 1, "System cannot create an event object\r\n", nullptr, false},
    {"fault_on_evaluator_restarts", "m1,a|e", false, 0, nullptr, 2, "Access Violation Location ",
     "run 1 flag 1 number 0 extra 3221225477 module 27 text Access Violation Location", false},
    {"division_fault_mode0", "m0,d", true, 1, "Unknown Exception Error 3221225620  @ ", 1,
     "Unknown Exception Error 3221225620  @ ", nullptr, false},
    {"error_on_gui_thread_restarts", "m1,g|w", false, 0, nullptr, 2, kPc, "gui thread main", false},
    {"fault_on_gui_thread_reenters_main_loop", "m1,G|w", false, 0, nullptr, 2, "Access Violation Location ",
     "main loop again", false},
    {"allocation_failure_reclaims_then_71", "m1,o|e", false, 0, nullptr, 2, kPc, "reclaim 100", false},
    {"guard_page_is_error_59", "m1,s|e", false, 0, nullptr, 2, "Access Violation Location ", "run 1 flag 1 number 59",
     false},
    {"fault_after_restart_ends", "m1,r17|a", true, 0, nullptr, 2, kPc, nullptr, true},
    // Ended from another thread, the old evaluator's handle stays with the
    // code that started it (closed twice, it would hit the new thread's).
    {"restart_from_another_thread_leaves_the_handle", "m1,t|k", false, 0, nullptr, 2, kPc,
     "previous evaluator handle open", false},
};

// The name becomes part of the test's name, so it must be unique in the table and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Host, ErrorModes, ::testing::ValuesIn(kModeCases),
                         [](const ::testing::TestParamInfo<ModeCase>& i) { return std::string(i.param.name); });

// Step 'o' asks for 100 bytes, which come back as the extra value. In Zh the module name is
// followed by the error number 71, the system code 8 (ERROR_NOT_ENOUGH_MEMORY) and that 100. The
// code set stack is a separate entry of type 4.
TEST(ErrorReports, EntryCarriesFactsAndRecoveryWritesCodesetStack) {
  ChildRun run = RunChild("m1,o|e");
  ASSERT_GE(run.entries.size(), 2u);
  const std::string& e = run.entries[0].text;
  EXPECT_NE(e.find("\r\nQe=Heap Memory request failure\r\n"), std::string::npos) << e;
  EXPECT_NE(e.find("\r\nZh={Vorka code evaluator|71|8|100|{0|0|0|0|0}|"), std::string::npos) << e;
  EXPECT_NE(e.find("\r\nTerminated thread ID = "), std::string::npos);
  EXPECT_EQ(run.Count(4, "Vorka code set stack:\r\n"), 1);
  EXPECT_TRUE(run.Printed("run 1 flag 1 number 71 extra 100 module 27"));
}

// Step 'u' passes 4,999 bytes. The box keeps the first 4,096 and adds the notice, and the size
// check rules out anything more.
TEST(ErrorReports, ZuBoxTruncatesAt4KB) {
  ChildRun run = RunChild("m0,u");
  ASSERT_EQ(run.result.boxes.size(), 1u);
  const std::string& text = run.result.boxes[0].text;
  EXPECT_EQ(text.size(), 4096u + strlen("\n\nVALUE TRUNCATED AT 4KB\n"));
  EXPECT_EQ(text.substr(4096), "\n\nVALUE TRUNCATED AT 4KB\n");
}

// With the XOFF file beside the program the fault is not reported and ends the process in its
// first run. With a folder of that name the same script reports the fault, restarts and exits with
// 0.
TEST(ErrorReports, XoffHandsUnresolvedFaultsToThePreviousFilter) {
  // A folder of its own: the switch file affects every runtime beside it.
  std::string folder = TempPath("vxo");
  // GetTempFileName has left a file under this name, and it must go before a folder can take its
  // place.
  DeleteFileA(folder.c_str());
  ASSERT_TRUE(CreateDirectoryA(folder.c_str(), nullptr));
  std::string exe = folder + "\\host_error_child.exe";
  ASSERT_TRUE(CopyFileA((vtest::ExecutableFolder() + "host_error_child.exe").c_str(), exe.c_str(), FALSE));
  std::string xoff = folder + "\\XOFF";
  HANDLE f = CreateFileA(xoff.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  CloseHandle(f);
  ChildRun run = RunChild("m1,a|e", exe);
  EXPECT_NE(run.result.exitCode, 0u);
  EXPECT_EQ(run.Count(1, "Access Violation Location "), 0);
  EXPECT_EQ(run.Runs(), 1);
  // Without the file (a folder of that name does not count) the fault is ours.
  DeleteFileA(xoff.c_str());
  CreateDirectoryA(xoff.c_str(), nullptr);
  run = RunChild("m1,a|e", exe);
  EXPECT_EQ(run.result.exitCode, 0u);
  EXPECT_EQ(run.Count(1, "Access Violation Location "), 1);
  // RemoveDirectory works only on an empty folder, so the contents go first and the outer folder
  // last.
  RemoveDirectoryA(xoff.c_str());
  DeleteFileA(exe.c_str());
  RemoveDirectoryA(folder.c_str());
}

}  // namespace
