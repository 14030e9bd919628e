// Plug-ins in a real runtime process: Vorka.exe runs a program that loads
// KxEncode.dll and the test plug-ins into slots, calls their letters on the
// evaluator thread and (by their flags) on the GUI thread, receives events
// from a plug-in thread, and cleans the slots up a to z at shut-down.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "process.h"

namespace {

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

std::string TestPluginCopy(const std::string& name) {
  std::string path = TempFolder() + name;
  vtest::PlacePluginCopy(WinPath(VORKA_TEST_PLUGIN_DLL), path);
  return path;
}

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

// Runs member 0 as the start codeset; answers the process result.
vtest::ProcessResult RunProgram(const std::string& name, const std::string& member0,
                                std::vector<std::string> env = {}) {
  std::string path = TempFolder() + "vorka_plugins_" + name + ".vks";
  FILE* f = fopen(path.c_str(), "wb");
  EXPECT_NE(f, nullptr) << path;
  std::string bytes = Record('C', member0);
  if (f) {
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
  }
  vtest::ProcessOptions o;
  o.commandLine = vtest::QuoteArgument(vtest::ExecutableFolder() + "Vorka.exe") + " " + vtest::QuoteArgument(path);
  o.environment = env;
  o.timeoutMs = 30000;
  return vtest::RunProcess(o);
}

void ExpectCleanRun(const vtest::ProcessResult& r) {
  ASSERT_TRUE(r.started);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0u) << r.err << r.out;
  for (const vtest::MessageBoxSeen& b : r.boxes) ADD_FAILURE() << b.title << ": " << b.text;
}

TEST(RuntimePlugins, EncoderLettersThroughSlotK) {
  vtest::ProcessResult r = RunProgram(
      "encoder", Quoted(WinPath(VORKA_KXENCODE_DLL)) + "@Xk,\"\x01" "base64\x03Man\x02\"@kE@Px,\"|\"@Px," +
                     "\"\x01" "base64\x03TWFu\x02\"@kD@Px;");
  ExpectCleanRun(r);
  EXPECT_EQ(r.out, "TWFu|Man");
}

TEST(RuntimePlugins, FlaggedCommandsRunOnTheGuiThread) {
  // T answers the calling thread's id; service 24 the evaluator thread's id.
  vtest::ProcessResult r = RunProgram(
      "threads", Quoted(TestPluginCopy("vpgui.dll")) + "@Xa," + Quoted(TestPluginCopy("vpplain.dll")) +
                     "@Xb,@aT@Px,\"|\"@Px,\"24\"@aH@Px,\"|\"@Px,@bT@Px,\"|\"@Px,@.A[20]@Px;");
  ExpectCleanRun(r);
  // gui | evaluator (service 24) | unflagged plug-in | by name on the flagged one
  std::vector<std::string> ids;
  for (size_t at = 0;;) {
    size_t bar = r.out.find('|', at);
    ids.push_back(r.out.substr(at, bar == std::string::npos ? std::string::npos : bar - at));
    if (bar == std::string::npos) break;
    at = bar + 1;
  }
  ASSERT_EQ(ids.size(), 4u) << r.out;
  EXPECT_FALSE(ids[0].empty());
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_EQ(ids[2], ids[1]);
  EXPECT_EQ(ids[3], ids[1]);  // calls by name ignore the thread flags
}

TEST(RuntimePlugins, EventPostedFromAPluginThreadWakesTheProgram) {
  vtest::ProcessResult r =
      RunProgram("events", Quoted(TestPluginCopy("vpplain.dll")) + "@Xc,\"42\"@cP,\"302\"@JK@Px,\"|\"@Px,@VK@Px;");
  ExpectCleanRun(r);
  EXPECT_EQ(r.out, "302|42");
}

// A plug-in hands the runtime its key through the registered message of word
// 14, or without it through WM_CHAR; the main window turns either into an event.
TEST(RuntimePlugins, KeyboardMessagesOfAPluginBecomeEvents) {
  vtest::ProcessResult r = RunProgram(
      "keyboard", Quoted(TestPluginCopy("vpplain.dll")) +
                      "@Xa,\"M300\"@aK@Px,\"300\"@JK@Px,\"|\"@Px,\"C300\"@aK@Px,\"300\"@JK@Px,\"|\"@Px,"
                      "\"C97\"@aK@Px,\"97\"@JK@Px;");
  ExpectCleanRun(r);
  EXPECT_EQ(r.out, "1300|1300|197");
}

// GUI requests wake the main thread by the event; while a plug-in on the
// evaluator thread holds the user interface (service 25 with 1, 0) they come as
// the registered message "VORKA.WMDOMEINUI". G of the GUI-flagged plug-in
// answers the last message its (the main) thread took from the queue since
// the previous G.
TEST(RuntimePlugins, GuiCallsTravelAsTheRegisteredMessageOnlyWhileAPluginHoldsTheUi) {
  vtest::ProcessResult r = RunProgram(
      "gui_message", Quoted(TestPluginCopy("vpgui.dll")) + "@Xa," + Quoted(TestPluginCopy("vpplain.dll")) +
                         "@Xb,@aG@Px,\"|\"@Px,\"25,1,0\"@bH@Px,\"|\"@Px,@aG@Px,\"|\"@Px,\"25,0,0\"@bH@Px,"
                         "\"|\"@Px,@aG@Px;");
  ExpectCleanRun(r);
  std::vector<std::string> parts;
  for (size_t at = 0;;) {
    size_t bar = r.out.find('|', at);
    parts.push_back(r.out.substr(at, bar == std::string::npos ? std::string::npos : bar - at));
    if (bar == std::string::npos) break;
    at = bar + 1;
  }
  ASSERT_EQ(parts.size(), 5u) << r.out;
  const std::string registered = std::to_string(RegisterWindowMessageA("VORKA.WMDOMEINUI"));
  EXPECT_NE(parts[0], registered);
  EXPECT_EQ(parts[1], "1");
  EXPECT_EQ(parts[2], registered);
  EXPECT_EQ(parts[3], "1");
  EXPECT_NE(parts[4], registered);
}

// Service 10: the build stamp of the runtime's version list, fixed for every build.
TEST(RuntimePlugins, VersionBlockCarriesTheFixedBuildStamp) {
  vtest::ProcessResult r = RunProgram("version", Quoted(TestPluginCopy("vpplain.dll")) + "@Xa,@aV@Px;");
  ExpectCleanRun(r);
  EXPECT_EQ(r.out, "36 2 2023-03-08 13:48 0 8.16.1.0");
}

// Iz re-creates the data area elsewhere: a result bounded by the bound the
// runtime gives now must fit the new area (the test plug-in fills up to it,
// KxEncode must refuse a result that passes it and still answer small ones).
TEST(RuntimePlugins, ResultsStayWithinTheDataAreaAfterIzRecreatesIt) {
  vtest::ProcessResult r = RunProgram(
      "recreate", Quoted(TestPluginCopy("vpplain.dll")) + "@Xa," + Quoted(WinPath(VORKA_KXENCODE_DLL)) +
                      "@Xk,\"P\"@Iz@Px,\"|\"@Px,@aW$\"2\"@Px,\"|\"@Px,{\"base64\",\"Man\"}@kE@Px,\"|\"@Px,"
                      "{\"base64\",\"x\":\"25165824\"}@kE$\"4\"@Px,\"|\"@Px,\"S\"@Iz@Px,\"|\"@Px,@aW$\"2\"@Px;");
  ExpectCleanRun(r);
  // base64 of 24 MB is exactly 32 MB: it cannot fit behind its own input, so
  // the answer is empty (which Px writes as CR LF).
  EXPECT_EQ(r.out, "P|ww|TWFu|\r\n|S|ww");
}

TEST(RuntimePlugins, ShutdownCleansUpSlotsAToZ) {
  std::string log = TempFolder() + "vorka_plugins_shutdown.txt";
  DeleteFileA(log.c_str());
  vtest::ProcessResult r = RunProgram("shutdown",
                                      Quoted(TestPluginCopy("vpz.dll")) + "@Xz," + Quoted(TestPluginCopy("vpm.dll")) +
                                          "@Xm," + Quoted(TestPluginCopy("vpb.dll")) + "@Xb;",
                                      {"VORKA_TEST_PLUGIN_LOG=" + log});
  ExpectCleanRun(r);
  FILE* f = fopen(log.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  char text[16] = {};
  fread(text, 1, sizeof text - 1, f);
  fclose(f);
  EXPECT_STREQ(text, "bmz");
}

TEST(RuntimePlugins, ErrorCallbackRunsBeforeTheSlotsAreCleanedUp) {
  std::string log = TempFolder() + "vorka_plugins_error_callback.txt";
  DeleteFileA(log.c_str());
  vtest::ProcessResult r = RunProgram("error_callback",
                                      Quoted(TestPluginCopy("vpplain.dll")) + "@Xd,@dR,@zA,\"not reached\"@Px;",
                                      {"VORKA_TEST_PLUGIN_LOG=" + log});
  ASSERT_TRUE(r.started);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 3u);
  EXPECT_EQ(r.out, "");
  FILE* f = fopen(log.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  char text[16] = {};
  fread(text, 1, sizeof text - 1, f);
  fclose(f);
  // A raised error (info 0) in error mode 0 (no restart), then Cleanup of d.
  EXPECT_STREQ(text, "E00d");
}

// Timers and alarms fire on the main thread and reach the waiting program.
// JK waits at most about a second per call, so each program asks several
// times; only the codes are checked, never when they came.
struct TimerCase {
  const char* name;
  std::string program;
  std::string expected;  // must appear in the output
};

class RuntimeTimers : public ::testing::TestWithParam<TimerCase> {};

TEST_P(RuntimeTimers, EventReachesTheProgram) {
  const TimerCase& c = GetParam();
  vtest::ProcessResult r = RunProgram(std::string("timer_") + c.name, c.program);
  ExpectCleanRun(r);
  EXPECT_NE(r.out.find(c.expected), std::string::npos) << r.out;
}

std::string Repeat(const std::string& s, int n) {
  std::string r;
  for (int i = 0; i < n; ++i) r += s;
  return r;
}

const TimerCase kTimerCases[] = {
    {"periodic", "\"1\"@SK," + Repeat("\"258\"@JK@Px,", 4) + "\"0\"@SK;", "258"},
    // A failed wait keeps the taken event current: LK and VK show the alarm.
    {"alarm", "\"1\"@ZK," + Repeat("\"278\"@JK,", 4) + "@LK@Px,\"|\"@Px,@VK@Px;", "278|1"},
    {"idle", "\"1\"@Ik," + Repeat("\"299\"@JK,", 4) + "@EK@Px;", "\x7F"},
};

INSTANTIATE_TEST_SUITE_P(Runtime, RuntimeTimers, ::testing::ValuesIn(kTimerCases),
                         [](const ::testing::TestParamInfo<TimerCase>& i) { return std::string(i.param.name); });

// A failing plug-in call ends the program through the error path, also when
// the call ran on the GUI thread: one error box, an error exit, no hang.
struct FailureCase {
  const char* name;
  const char* file;     // copy of the test plug-in
  std::string program;  // after loading it into slot a
};

class RuntimePluginFailures : public ::testing::TestWithParam<FailureCase> {};

TEST_P(RuntimePluginFailures, EndWithAnErrorReport) {
  const FailureCase& c = GetParam();
  vtest::ProcessResult r = RunProgram(std::string("failure_") + c.name, Quoted(TestPluginCopy(c.file)) + "@Xa," +
                                                                            c.program + ",\"not reached\"@Px;");
  ASSERT_TRUE(r.started);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.exitCode, 3u);
  EXPECT_EQ(r.boxes.size(), 1u);
}

const FailureCase kFailureCases[] = {
    {"minus_one", "vpplain.dll", "@aL"},
    {"minus_one_on_gui", "vpgui.dll", "@aL"},
    {"beyond_the_data_area_on_gui", "vpgui.dll", "@aM"},
    {"missing_letter_on_gui", "vpgui.dll", "@aB"},
    {"empty_slot", "vpplain.dll", "@bA"},
    {"slot_in_use", "vprefuse.dll", "\"x\"@Xa"},
};

INSTANTIATE_TEST_SUITE_P(Runtime, RuntimePluginFailures, ::testing::ValuesIn(kFailureCases),
                         [](const ::testing::TestParamInfo<FailureCase>& i) { return std::string(i.param.name); });

}  // namespace
