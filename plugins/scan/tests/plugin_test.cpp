// Skenvo.dll through the plug-in test host, with Wine's real source manager
// and the test data source as the scanner.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foldkeep/ztool.h"
#include "plughost.h"
#include "scan_fixture.h"

namespace {

using namespace scantest;

const std::string kName = VTDS_PRODUCT_NAME;

// Each test drives the plug-in as a host would, with one-letter commands that take and return
// text. The test data source is loaded once and shared through source_, while the host and the log
// path belong to a single test. The usual order is SetUp, switches on source_ or another log path,
// Load, then commands. Tests that scan wait for the plug-in's event before they ask for an image.
// Results are checked in three places: the answer, the log file and the values read back from
// source_.
class Skenvo : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { source_ = InstallSource(VTWAINDS_DLL); }

  void SetUp() override {
    // A fatal failure in SetUp makes the framework skip the test body, so no command runs without
    // the source.
    ASSERT_NE(source_.module, nullptr) << "test data source not loaded";
    // The source outlives the single test, so switches and counters left by the previous one have
    // to go before this one starts.
    source_.reset();
    log_ = TempFolder() + "skenvo_test_" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".log";
    // A parameterised test has a slash in its name, as in AnswersAsDocumented/get_value, which
    // Windows would take for a folder separator.
    for (char& c : log_)
      if (c == '/') c = '_';
    // Text left by an earlier run would otherwise satisfy Logged.
    DeleteFileA(log_.c_str());
    SetDebugLog(&log_);
  }
  void TearDown() override { host_.reset(); }

  // Kept out of SetUp so that a test can first set switches on the source or change the log
  // setting. A fatal check in here returns from this helper only; the calling test goes on.
  void Load() {
    host_.reset(new vplug::PluginHost());
    std::string error;
    ASSERT_TRUE(host_->Load(WinPath(SKENVO_DLL), &error)) << error;
    ASSERT_TRUE(host_->initialized());
  }
  // Uses the non-fatal checks because the fatal ones cannot be used in a function that returns a
  // value. The answer therefore comes back even after a failed check.
  std::string Call(char letter, const std::string& arg) {
    vplug::CallResult r = host_->Call(letter, arg);
    EXPECT_TRUE(r.exported) << letter;
    EXPECT_FALSE(r.hardFailure) << letter;
    return r.result;
  }
  // Reads the file afresh at each call. A string kept by a test is a snapshot, and lines of later
  // commands need another call.
  std::string Log() { return ReadFileBytes(log_); }
  bool Logged(const std::string& text) { return Log().find(text) != std::string::npos; }
  // The plug-in's event through host service 1 (0, 0, plug-in key).
  bool WaitForEvent(size_t count = 1) {
    // Polls for up to 250 x 20 ms, about 5 seconds. The count covers the host's whole list of
    // service calls, so an event from an earlier scan satisfies a later wait unless the list was
    // cleared in between.
    for (int i = 0; i < 250; ++i) {
      size_t n = 0;
      for (const vplug::ServiceCall& c : host_->services())
        if (c.service == VORKA_HS_POST_EVENT && c.a == 0 && c.b == 0 && c.c == (int32_t)host_->envBlock().pluginKey)
          ++n;
      if (n >= count) return true;
      Sleep(20);
    }
    return false;
  }
  // Brings a loaded plug-in to the point where an image can be fetched. O has to come first, since
  // B answers empty without an open source, and the event has to arrive before V or F is sent. B
  // answers 0x7F here because its argument is empty; with an argument it echoes that.
  void OpenAndBegin() {
    ASSERT_EQ(Call('O', kName), kName);
    ASSERT_EQ(Call('B', ""), "\x7F");
    ASSERT_TRUE(WaitForEvent());
  }

  static Source source_;
  std::unique_ptr<vplug::PluginHost> host_;
  std::string log_;
};

Source Skenvo::source_;

TEST_F(Skenvo, ListsTheTestSourceThroughTheManager) {
  Load();
  std::string list = Call('L', "");
  // Searches for the entry and does not compare the whole answer, as the manager may list other
  // installed sources too. The two checks below make sure the answer is still one complete list.
  EXPECT_NE(list.find(L("{" + kName + "|Vorka Test|Talvorin Test|test source 2.3|2.3|1.7}")), std::string::npos)
      << Shown(list);
  EXPECT_EQ(list.front(), '\x01');
  EXPECT_EQ(list.back(), '\x02');
}

TEST_F(Skenvo, SelectAnswersTheChosenNameOrEmpty) {
  Load();
  {
    // The dismisser lives only as long as its block, so the one pressing OK is gone before the one
    // pressing Cancel is made. seen() proves that the dialog came up: without it, an empty answer
    // to Cancel could also mean that no dialog was shown.
    SelectDismisser ok(IDOK);
    EXPECT_EQ(Call('S', ""), kName);
    EXPECT_TRUE(ok.seen());
  }
  {
    SelectDismisser cancel(IDCANCEL);
    EXPECT_EQ(Call('S', ""), "");
    EXPECT_TRUE(cancel.seen());
  }
  EXPECT_TRUE(Logged("Twain_Select user select failed. Last error: 3"));
}

// One command sequence per case: answers exact, then log texts and source
// observations.
struct Step {
  // '*' is not a command: the runner waits for the plug-in's event at that step and ignores the
  // other two fields.
  char letter;
  // Argument and answer are in the readable form and pass through L before use.
  std::string arg;
  std::string answer;
};
struct Scenario {
  const char* name;
  // Set on the source before the plug-in is loaded. The observed values further down are read
  // after the last step, while the plug-in is still loaded.
  std::vector<std::pair<const char*, int>> switches;
  std::vector<Step> steps;
  std::vector<std::string> logged;
  std::vector<std::pair<const char*, int>> observed;
};

// The parameter interface is added on its own because the fixture already derives from
// ::testing::Test, which TestWithParam would bring in a second time.
class SkenvoScenarios : public Skenvo, public ::testing::WithParamInterface<Scenario> {};

TEST_P(SkenvoScenarios, AnswersAsDocumented) {
  const Scenario& s = GetParam();
  for (auto& sw : s.switches) source_.set(sw.first, sw.second);
  Load();
  // A wrong answer is reported and the remaining steps still run. A missing event ends the test,
  // because the steps after it need the image.
  for (const Step& st : s.steps) {
    if (st.letter == '*') {
      ASSERT_TRUE(WaitForEvent()) << "no event from the plug-in";
      continue;
    }
    // Both sides go through Shown, so that a mismatch prints readable marks instead of control
    // bytes.
    EXPECT_EQ(Shown(Call(st.letter, L(st.arg))), Shown(L(st.answer))) << st.letter << " " << st.arg;
  }
  // Read once after all steps. The texts are looked for anywhere in the log, so their order in the
  // table says nothing about the order of the lines.
  std::string log = Log();
  for (const std::string& t : s.logged) EXPECT_NE(log.find(t), std::string::npos) << t;
  for (auto& o : s.observed) EXPECT_EQ(source_.get(o.first), o.second) << o.first;
}

// The answer to V for the source's default image. The 3|2 after the two 300s are width and height,
// and 24 is the bits per pixel: the window tests below change these and see the same places
// change.
const std::string kImage = "{{0|0|8.5|11}|1|1|1|300|300|3|2|3|8|24|0|2|0}";
// One byte more than a 34-byte name field can hold with its terminator. The case using it expects
// 0 calls, so the name must be refused before the source is reached.
const std::string kLong34(34, 'n');

// 65795 is 65536 + 259: cut to 16 bits it would name a known capability, so it has to be refused.
// 252 letters plus ".bmp" make 256 bytes, leaving no room for a terminator in the 256-byte file
// name field. One call after O and P means that P sent the source nothing. With a transfer
// pending, A ends in state 5, E in 4 and C in 3, the later ones doing the earlier steps first. In
// a group, an element without an answer keeps its place, so five of them give {||||}.
const Scenario kScenarios[] = {
    {"begin_without_ui", {}, {{'O', kName, kName}, {'B', "", "\x7F"}}, {"Twain_Begin Exit: 1 bytes - \x7F"}, {{"show_ui", 0}}},
    {"begin_with_ui", {}, {{'O', kName, kName}, {'B', "ui", "ui"}}, {}, {{"show_ui", 1}}},
    {"begin_without_source", {}, {{'B', "", ""}}, {"Twain_Begin no device is open"}, {}},
    {"begin_twice", {}, {{'O', kName, kName}, {'B', "", "\x7F"}, {'B', "", ""}}, {"Twain_Begin acquire is already active"}, {}},
    {"begin_cancelled", {{"cancel_enable", 1}}, {{'O', kName, kName}, {'B', "", ""}},
     {"Twain_Begin Enable user interface cancelled. Last error: 3"}, {{"state", 4}}},
    {"open_twice", {}, {{'O', kName, kName}, {'O', kName, ""}}, {"Twain_Open device already open"}, {}},
    {"open_empty", {}, {{'O', "", ""}}, {"Twain_Open no data source argument"}, {}},
    {"open_34_byte_name", {}, {{'O', kLong34, ""}}, {"Twain_Open data source name does not fit its field: 34"}, {{"calls", 0}}},
    {"open_refused", {{"refuse_open", 1}}, {{'O', kName, ""}},
     {"Twain_Open open data source failed. Last error: 1", "LogStatus - DSM/DS Status Code: "}, {{"state", 3}}},
    {"get_value", {}, {{'O', kName, kName}, {'G', "259", "{Value|0}"}}, {}, {}},
    {"get_range", {}, {{'O', kName, kName}, {'G', "4387", "{Range|1|10|1|5|5}"}}, {}, {}},
    {"get_enum", {}, {{'O', kName, kName}, {'G', "257", "{Enum|2|2|0|1|2}"}}, {}, {}},
    {"get_array", {}, {{'O', kName, kName}, {'G', "4101", "{Array|257|259|4096|4101|4353|4387}"}}, {}, {}},
    {"get_text", {}, {{'O', kName, kName}, {'G', "4096", "{Value|Vorka}"}}, {}, {}},
    {"get_unknown_capability", {}, {{'O', kName, kName}, {'G', "77", ""}},
     {"GetTwainData get capability failed. Last error: 1", "LogStatus - DSM/DS Status Code: 6"}, {}},
    {"get_without_source", {}, {{'G', "259", ""}}, {}, {}},
    {"get_number_beyond_16_bits", {}, {{'O', kName, kName}, {'G', "65795", ""}}, {"Twain_Get no capability number"}, {}},
    {"malformed_array_count", {{"malformed_cap", 1}}, {{'O', kName, kName}, {'G', "4101", ""}},
     {"GetTwainData container malformed or does not fit its block"}, {}},
    {"malformed_container_type", {{"malformed_cap", 2}}, {{'O', kName, kName}, {'G', "259", ""}},
     {"GetTwainData container malformed or does not fit its block. Type: 9"}, {}},
    {"malformed_str32_unterminated", {{"malformed_cap", 3}}, {{'O', kName, kName}, {'G', "4096", ""}},
     {"GetTwainData container malformed"}, {}},
    {"malformed_range_of_texts", {{"malformed_cap", 4}}, {{'O', kName, kName}, {'G', "4387", ""}},
     {"GetTwainData container malformed"}, {}},
    {"malformed_null_container", {{"malformed_cap", 5}}, {{'O', kName, kName}, {'G', "259", ""}},
     {"GetTwainData container is null"}, {}},
    {"malformed_enum_count", {{"malformed_cap", 6}}, {{'O', kName, kName}, {'G', "257", ""}},
     {"GetTwainData container malformed"}, {}},
    {"put_fix32_round_trip", {}, {{'O', kName, kName}, {'P', "{4353|-2.5}", "{4353|-2.5}"}, {'G', "4353", "{Value|-2.5}"}},
     {}, {{"cap_sets", 1}}},
    {"put_text", {}, {{'O', kName, kName}, {'P', "{4096|Scan Crew}", "{4096|Scan Crew}"}, {'G', "4096", "{Value|Scan Crew}"}}, {}, {}},
    {"put_text_too_long", {}, {{'O', kName, kName}, {'P', "{4096|" + std::string(130, 'a') + "}", ""}},
     {"Twain_Put value does not fit its field"}, {{"cap_sets", 0}}},
    {"put_native_already_set", {}, {{'O', kName, kName}, {'P', "{259|0}", "{259|0}"}},
     {"Twain_Put file transfer already set"}, {{"calls", 1}}},
    {"put_refused_value", {}, {{'O', kName, kName}, {'P', "{4387|11}", ""}},
     {"Twain_Put Set capability failed. Last error: 1", "LogStatus - DSM/DS Status Code: 10"}, {}},
    {"put_not_a_list", {}, {{'O', kName, kName}, {'P', "259", ""}}, {"Twain_Put improperly formed arguments 1"}, {}},
    {"put_without_separator", {}, {{'O', kName, kName}, {'P', "{259}", ""}}, {"Twain_Put improperly formed arguments"}, {}},
    {"put_without_source", {}, {{'P', "{259|1}", ""}}, {"Twain_Put no device is open"}, {}},
    {"read_frame_and_reset", {}, {{'O', kName, kName}, {'R', "{1|2|3.5|4}", "{1|2|3.5|4}"}, {'R', "", ""}}, {}, {}},
    {"read_refused_frame", {}, {{'O', kName, kName}, {'R', "{5|5|1|1}", ""}},
     {"Twain_Read set image layout failed. Last error: 1"}, {}},
    {"zerror", {}, {{'O', kName, kName}, {'Z', "", "0"}}, {"Twain_Zerror Exit"}, {}},
    {"viewer_image_list", {}, {{'O', kName, kName}, {'B', "", "\x7F"}, {'*', "", ""}, {'M', "", "\x7F"}, {'V', "", kImage},
                               {'M', "", ""}, {'E', "x", "x"}, {'C', "y", "y"}},
     {"Twain_Viewer - HBMP", "CloseSource hang prevention thread successfully initialized",
      "KillThread No hang detected. Exiting thread", "CloseSource close successful"},
     {{"state", 3}, {"transfers", 1}}},
    {"two_pending_images", {{"pending", 2}},
     {{'O', kName, kName}, {'B', "", "\x7F"}, {'*', "", ""}, {'V', "", kImage}, {'M', "", "\x7F"}, {'V', "", kImage}, {'M', "", ""}},
     {"EndCurrentXfer image still waiting"}, {{"transfers", 2}}},
    {"close_request", {{"close_request", 1}},
     {{'O', kName, kName}, {'B', "", "\x7F"}, {'*', "", ""}, {'D', "", "\x7F"}, {'D', "q", "q"}, {'M', "", ""}, {'E', "e", "e"}, {'D', "", ""}},
     {"TwainWindowProc close requested"}, {{"state", 4}}},
    {"abort_pending", {}, {{'O', kName, kName}, {'B', "", "\x7F"}, {'*', "", ""}, {'A', "z", ""}, {'M', "", ""}},
     {"AbortPendingXfer RESET return: 0"}, {{"state", 5}}},
    {"end_with_transfer_pending", {}, {{'O', kName, kName}, {'B', "", "\x7F"}, {'*', "", ""}, {'E', "x", "x"}},
     {"AbortPendingXfer RESET return: 0", "DisableSource DISABLEDS return: 0"}, {{"state", 4}}},
    {"close_with_transfer_pending", {}, {{'O', kName, kName}, {'B', "", "\x7F"}, {'*', "", ""}, {'C', "x", "x"}, {'C', "x", ""}},
     {"AbortPendingXfer RESET return: 0", "DisableSource DISABLEDS return: 0", "CloseSource close successful",
      "Twain_Close No source is open"},
     {{"state", 3}}},
    {"end_without_acquire", {}, {{'O', kName, kName}, {'E', "x", ""}}, {"DisableSource no acquire active"}, {}},
    {"dib_more_rows_than_block", {{"malformed_dib", 1}},
     {{'O', kName, kName}, {'B', "", "\x7F"}, {'*', "", ""}, {'V', "", ""}, {'H', "", ""}},
     {"Twain_Viewer DIB larger than its block"}, {}},
    {"dib_core_header", {{"malformed_dib", 2}}, {{'O', kName, kName}, {'B', "", "\x7F"}, {'*', "", ""}, {'V', "", ""}},
     {"Twain_Viewer DIB header size not supported: 12"}, {}},
    {"file_tiff_switches_mechanism", {},
     {{'O', kName, kName}, {'B', "", "\x7F"}, {'*', "", ""}, {'F', "C:\\windows\\temp\\skenvo_x.TIFF", "C:\\windows\\temp\\skenvo_x.TIFF"},
      {'G', "259", "{Value|1}"}},
     {}, {{"file_format", 0}, {"xfer_mech", 1}, {"transfers", 1}}},
    {"file_jpg", {}, {{'O', kName, kName}, {'B', "", "\x7F"}, {'*', "", ""}, {'F', "C:\\windows\\temp\\skenvo_x.jpg", "C:\\windows\\temp\\skenvo_x.jpg"}},
     {}, {{"file_format", 4}}},
    {"file_png_refused", {}, {{'O', kName, kName}, {'B', "", "\x7F"}, {'*', "", ""}, {'F', "x.png", ""}, {'M', "", ""}},
     {"Twain_File file type not supported", "AbortPendingXfer RESET return: 0"}, {{"transfers", 0}, {"state", 5}}},
    {"file_encrypted_name_refused", {}, {{'O', kName, kName}, {'B', "", "\x7F"}, {'*', "", ""}, {'F', "KxEF\\x.bmp", ""}},
     {"Twain_File encrypted temporary files cannot be written by the source"}, {{"transfers", 0}}},
    {"file_path_too_long", {}, {{'O', kName, kName}, {'F', std::string(252, 'p') + ".bmp", ""}},
     {"Twain_File path longer than the transfer's file name field: 256"}, {{"file_format", -1}}},
    {"group_two_elements", {},
     {{'O', kName, kName}, {'B', "", "\x7F"}, {'*', "", ""}, {'X', "{{G|259}|{V}}", "{{Value|0}|" + kImage + "}"}},
     {"Twain_XecuteGroup - Command: G", "Twain_XecuteGroup - Command: V", "Twain_Get Entry", "Twain_Viewer Exit"}, {}},
    {"group_flat_list", {}, {{'O', kName, kName}, {'X', "{G|259}", "{}"}}, {}, {}},
    {"group_not_a_list", {}, {{'X', "G", ""}}, {"Twain_XecuteGroup - argument is not a list"}, {}},
    {"group_unknown_letter_and_failures", {},
     {{'X', "{{Q|1}|{P|{259|1}}|{C}|{E}|{U|x.bmp}}", "{||||}"}},
     {"Twain_XecuteGroup - P failed", "Twain_XecuteGroup - C failed or null ARG", "Twain_XecuteGroup - E failed or null ARG",
      "Twain_XecuteGroup - U failed"},
     {}},
    {"group_nested_put", {}, {{'O', kName, kName}, {'X', "{{P|{4387|7}}|{G|4387}}", "{{4387|7}|{Range|1|10|1|5|7}}"}}, {}, {}},
    {"window_show_hide", {}, {{'W', "", ""}, {'W', "x", "x"}, {'T', "B", ""}, {'W', "", ""}, {'T', "B", "B"}, {'T', "Q", ""}, {'T', "7", ""}},
     {"Twain_ThereWindow window is shown", "InitChangeRegions exit - result: 1"}, {}},
    {"handle_and_update_without_image", {}, {{'H', "", ""}, {'U', "x.bmp", ""}, {'U', "nodot", ""}, {'U', "x.txt", ""}},
     {"Twain_Update no image", "Twain_Update no . in argument", "Twain_Update file path is not a bitmap"}, {}},
};

// The case name becomes part of the test's name and, through SetUp, of its log file's name. It
// must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Skenvo, SkenvoScenarios, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario>& i) { return std::string(i.param.name); });

TEST_F(Skenvo, EveryCommandLogsEntryAndExitWithItsBytes) {
  Load();
  // The literal is split because a and b are hex digits: "\x01a" would be the single byte 0x1A.
  // The argument is the 5 bytes 01 a 03 b 02, and the log shows it in the readable form.
  Call('O', "\x01" "a\x03" "b\x02");
  std::string log = Log();
  EXPECT_NE(log.find("Twain_Open Entry: 5 bytes - {a|b}\r\n"), std::string::npos) << log;
  // Wine's manager opens its first source for a name it does not know.
  EXPECT_NE(log.find("Twain_Open Exit: 5 bytes - {a|b}\r\n"), std::string::npos);
  Call('Z', "");
  Call('M', "");
  // A fresh snapshot, since the first one was taken before Z and M ran.
  log = Log();
  EXPECT_NE(log.find("Twain_More Exit: no data - extent == 0\r\n"), std::string::npos);
  // Z was called above, so this shows that it logs no entry line; its exit line is checked in the
  // zerror case.
  EXPECT_EQ(log.find("Twain_Zerror Entry"), std::string::npos);
  EXPECT_NE(log.find("Twain_InitDLL Init successful. PID: " + std::to_string(GetCurrentProcessId())), std::string::npos);
  // "<pid>  YYYY/MM/DD hh:mm:ss:mmm    text"
  std::string pid = std::to_string(GetCurrentProcessId());
  // The first line of the log that starts with the process number serves as the sample for the
  // layout.
  size_t at = log.find(pid + "  ");
  ASSERT_NE(at, std::string::npos);
  // Two spaces, 23 characters of date and time, four spaces. Because of the two leading spaces
  // each position is 2 higher than in the stamp itself: the first slash is character 4 of the
  // stamp and head[6].
  std::string head = log.substr(at + pid.size(), 2 + 23 + 4);
  ASSERT_EQ(head.size(), 29u);
  EXPECT_EQ(head.substr(0, 2), "  ");
  EXPECT_EQ(head[6], '/');
  EXPECT_EQ(head[9], '/');
  EXPECT_EQ(head[12], ' ');
  EXPECT_EQ(head[15], ':');
  EXPECT_EQ(head[21], ':');
  EXPECT_EQ(head.substr(25), "    ");
  // Blank lines separate the commands.
  EXPECT_NE(log.find("\r\n\r\n"), std::string::npos);
}

TEST_F(Skenvo, NoDebugLogValueWritesNothing) {
  // Takes back the path that SetUp put in place, and does so before Load.
  SetDebugLog(nullptr);
  Load();
  EXPECT_NE(Call('L', ""), "");
  // The host goes first, so that anything written while the plug-in shuts down would be caught as
  // well. SetUp deleted the file, so finding it here would mean that this test wrote it.
  host_.reset();
  // Starts as true, so the check passes only if ReadFileBytes really reports the file as absent.
  bool exists = true;
  ReadFileBytes(log_, &exists);
  EXPECT_FALSE(exists);
}

TEST_F(Skenvo, LogInAMissingFolderTurnsLoggingOffAndCommandsStillWork) {
  // The folder does not exist, so the log cannot be created there. The plug-in must neither create
  // the folder nor fail its commands over it.
  std::string bad = TempFolder() + "skenvo_missing_folder\\x\\log.txt";
  SetDebugLog(&bad);
  Load();
  EXPECT_NE(Call('L', ""), "");
  EXPECT_EQ(Call('O', kName), kName);
  bool exists = true;
  ReadFileBytes(bad, &exists);
  EXPECT_FALSE(exists);
}

TEST_F(Skenvo, EventReachesTheRuntimeThroughServiceOne) {
  Load();
  // Drops the calls made during Load, so the ones examined below belong to this open and begin.
  host_->clearServices();
  OpenAndBegin();
  // Stays false if no event was posted; with several events the last one decides.
  bool onGui = false;
  for (const vplug::ServiceCall& c : host_->services())
    if (c.service == VORKA_HS_POST_EVENT) onGui = c.onGuiThread;
  EXPECT_TRUE(onGui);
  // M echoes its argument while an image is waiting and answers empty when there is none, so the
  // echo also confirms that the event was not premature.
  EXPECT_EQ(Call('M', "m"), "m");
}

TEST_F(Skenvo, InitAsksServiceSixForEveryRegionAndTheMainWindow) {
  Load();
  int regionCalls = 0;
  bool asked = false;
  for (const vplug::ServiceCall& c : host_->services()) {
    if (c.service == VORKA_HS_QUERY && c.a == VORKA_HS_REGION_WINDOW) asked = true;
    if (c.service == VORKA_HS_REGION_WINDOW) ++regionCalls;
  }
  EXPECT_TRUE(asked);
  // An exact count: one call too many fails as well as one too few.
  EXPECT_EQ(regionCalls, 27);
  // The host reports a window for B only: T B moves, T H has none.
  EXPECT_EQ(Call('T', "b"), "b");
  EXPECT_EQ(Call('T', "H"), "");
  EXPECT_TRUE(Logged("Twain_ThereWindow no window for region: H"));
}

// The close watcher runs at every close; its lines never split a command's.
TEST_F(Skenvo, RepeatedGuardedClosesKeepTheLogWhole) {
  Load();
  const int kRounds = 20;
  for (int i = 0; i < kRounds; ++i) {
    ASSERT_EQ(Call('O', kName), kName);
    ASSERT_EQ(Call('C', "c"), "c");
  }
  std::string log = Log();
  size_t count = 0;
  // Moving on by one byte after a match is enough to find the next one, because the text cannot
  // overlap itself.
  for (size_t at = 0; (at = log.find("KillThread No hang detected. Exiting thread\r\n", at)) != std::string::npos; ++at)
    ++count;
  EXPECT_EQ(count, (size_t)kRounds);
  std::string head = std::to_string(GetCurrentProcessId()) + "  ";
  size_t lines = 0;
  // Cuts the log at each CRLF and skips the blank lines. A line written into the middle of another
  // would leave a piece that does not begin with the process number and two spaces, or a log
  // without its final CRLF.
  for (size_t at = 0; at < log.size();) {
    size_t end = log.find("\r\n", at);
    ASSERT_NE(end, std::string::npos) << "unterminated line at " << at;
    if (end > at) {
      EXPECT_EQ(log.compare(at, head.size(), head), 0) << log.substr(at, end - at);
      ++lines;
    }
    at = end + 2;
  }
  // More than 160 lines for 20 rounds. Without this check, a log that was nearly empty would pass
  // the loop above.
  EXPECT_GT(lines, (size_t)kRounds * 8);
}

TEST_F(Skenvo, MissingLettersAreNotExported) {
  Load();
  for (char l : std::string("JKNQY")) EXPECT_FALSE(host_->Call(l, "").exported) << l;
  EXPECT_EQ(host_->threadFlags(), 0x0FFFFFFFu);
}

TEST_F(Skenvo, SecondSlotIsRefusedAndTheFirstKeepsWorking) {
  Load();
  {
    vplug::PluginHost second;
    // Loading succeeds although initialisation is refused: the refusal shows in the init answer of
    // 0, not in the result of Load.
    ASSERT_TRUE(second.Load(WinPath(SKENVO_DLL)));
    EXPECT_EQ(second.initAnswer(), 0u);
    EXPECT_FALSE(second.initialized());
  }
  EXPECT_TRUE(Logged("Twain_InitDLL already initialised in this process"));
  // Runs after the second host has been destroyed at the end of the block, so its unloading must
  // not have disturbed the first one either.
  EXPECT_EQ(Call('O', kName), kName);
}

// U writes "BM", the file size, 0, the pixel offset and the packed DIB.
TEST_F(Skenvo, UpdateWritesTheNativeImageAsBmp) {
  Load();
  OpenAndBegin();
  // V fetches the image into memory, and U only writes what is held there. Without this step U
  // answers empty.
  ASSERT_NE(Call('V', ""), "");
  std::string path = TempFolder() + "skenvo_update.bmp";
  DeleteFileA(path.c_str());
  ASSERT_EQ(Call('U', path), path);
  std::string bmp = ReadFileBytes(path);
  // A row of 3 pixels takes 9 bytes and is padded to 12, as BMP rows are multiples of 4 bytes.
  ASSERT_EQ(bmp.size(), 78u);  // 14 + 40 + 2 rows of 12 bytes
  EXPECT_EQ(bmp.substr(0, 2), "BM");
  EXPECT_EQ(*(const uint32_t*)&bmp[2], 78u);
  EXPECT_EQ(*(const uint32_t*)&bmp[10], 54u);
  // The height field. A negative height means that rows are stored top-down, which is why the loop
  // below finds row y at 54 + 12 * y without turning the image over. Pixel (2, 1), for example, is
  // at 54 + 12 + 6 = 72.
  EXPECT_EQ(*(const int32_t*)&bmp[22], -2);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) {
      uint8_t b, g, r;
      VtdsPixel(x, y, &b, &g, &r);
      const uint8_t* p = (const uint8_t*)&bmp[54 + 12 * y + 3 * x];
      EXPECT_EQ(p[0], b);
      EXPECT_EQ(p[1], g);
      EXPECT_EQ(p[2], r);
    }
  std::string handle = Call('H', "");
  // H answers a question mark followed by the handle as a decimal number, which must not be 0.
  ASSERT_EQ(handle[0], '?');
  EXPECT_GT(std::stoul(handle.substr(1)), 0ul);

  // Through the encrypted-temporary-file layer: cipher text on disk, the
  // same plain bytes through the layer.
  std::string enc = TempFolder() + "skenvo_update_enc.bmp";
  DeleteFileA(enc.c_str());
  ASSERT_EQ(Call('U', "KxEF\\" + enc), "KxEF\\" + enc);
  std::string raw = ReadFileBytes(enc);
  EXPECT_FALSE(raw.empty());
  EXPECT_NE(raw.substr(0, 2), "BM");
  ZToolInitialize(0);
  HANDLE f = ZToolCreateFileA(("KxEF\\" + enc).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  // Larger than the 78 bytes expected, so one read takes the whole file, and extra bytes would
  // show in got.
  char buf[256] = {};
  DWORD got = 0;
  ZToolReadFile(f, buf, sizeof buf, &got, nullptr);
  // The handle has to be closed before the delete, as the file was opened without sharing for
  // deletion.
  ZToolCloseHandle(f);
  EXPECT_TRUE(ZToolDeleteFileA(("KxEF\\" + enc).c_str()));
  ZToolCleanup();
  EXPECT_EQ(std::string(buf, got), bmp);
}

TEST_F(Skenvo, FileTransferWritesTheSourcesBmp) {
  Load();
  OpenAndBegin();
  std::string path = TempFolder() + "skenvo_file.bmp";
  DeleteFileA(path.c_str());
  ASSERT_EQ(Call('F', path), path);
  // The source writes this file itself, so it must have received the path unchanged. No V comes
  // first: F is a transfer of its own and takes the pending image.
  EXPECT_EQ(std::string(source_.fileName()), path);
  std::string bmp = ReadFileBytes(path);
  ASSERT_EQ(bmp.size(), 78u);
  EXPECT_EQ(bmp.substr(0, 2), "BM");
}

// Cut at every byte: no crash, no hang, empty answers and a bounds log line.
TEST_F(Skenvo, GroupCutAtEveryByte) {
  Load();
  ASSERT_EQ(Call('O', kName), kName);
  // Reads a capability, sets another to 6, reads that back, and asks for a handle that does not
  // exist yet. The last element has no answer, which gives the empty place before the closing
  // mark.
  std::string full = L("{{G|259}|{P|{4387|6}}|{G|4387}|{H}}");
  // Runs over the proper prefixes from one byte up to all but the last. Many of them contain the
  // complete P element, yet cap_sets must stay 0: the end of the list has to be found before the
  // first element runs.
  for (size_t n = 1; n < full.size(); ++n) {
    std::string answer = Call('X', full.substr(0, n));
    EXPECT_EQ(answer, "") << n;
  }
  EXPECT_TRUE(Logged("Twain_XecuteGroup - bounds failure. returning 0"));
  EXPECT_TRUE(Logged("Twain_XecuteGroup - GETDATA out of bounds"));
  EXPECT_EQ(source_.get("cap_sets"), 0);  // nothing ran from a list that does not end
  // The same list uncut now works, so none of the refused ones left anything behind.
  EXPECT_EQ(Shown(Call('X', full)), Shown(L("{{Value|0}|{4387|6}|{Range|1|10|1|5|6}|}")));
}

// Random lists over the bytes that matter to the parser: whatever comes, the
// answer is a whole list or empty, and the plug-in keeps answering.
TEST_F(Skenvo, GroupFuzzedLists) {
  Load();
  ASSERT_EQ(Call('O', kName), kName);
  // C is not among the letters, so no random list can close the source that the last check needs.
  // The braces add no terminator, so sizeof is the number of choices.
  const char alphabet[] = {'\x01', '\x02', '\x03', 'G', 'P', 'H', 'E', 'Q', '2', '5', '9', '4', '3', '8', '7'};
  // A fixed seed makes a failing list come up again on the next run.
  uint32_t seed = 12345;
  // The comma runs the assignment first and returns its second operand. The unsigned product wraps
  // by definition, and the upper bits are taken because the low bits of such a generator repeat
  // after short periods.
  auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7FFF; };
  for (int i = 0; i < 400; ++i) {
    // An argument that does not begin with the list mark is turned away at once, so starting with
    // it sends the random bytes on into the parser.
    std::string arg(1, '\x01');
    size_t n = 1 + next() % 40;
    for (size_t k = 0; k < n; ++k) arg.push_back(alphabet[next() % sizeof alphabet]);
    std::string answer = Call('X', arg);
    if (!answer.empty()) {
      EXPECT_EQ(answer.front(), '\x01') << Shown(arg);
      EXPECT_EQ(answer.back(), '\x02') << Shown(arg);
    }
  }
  EXPECT_EQ(Call('G', "259"), L("{Value|0}"));
}

TEST_F(Skenvo, AnswersStopBeforeTheHighWaterMark) {
  vplug::HostOptions o;
  o.dataAreaSize = 80;  // the host copies the 76-byte block there first
  host_.reset(new vplug::PluginHost(o));
  ASSERT_TRUE(host_->Load(WinPath(SKENVO_DLL)));
  ASSERT_EQ(Call('O', kName), kName);
  // The list of sources is longer than the 80-byte area, so it is refused as a whole and not cut
  // short.
  EXPECT_EQ(Call('L', ""), "");
  EXPECT_TRUE(Logged("Twain_List answer does not fit the data area"));
  std::string one = Call('G', "4101");
  // {Array|257|259|4096|4101|4353|4387} is 35 bytes; the sums below rest on this length.
  ASSERT_EQ(one.size(), 35u);
  EXPECT_EQ(Call('X', L("{{G|4101}|{G|4101}|{G|4101}}")), "");  // 3 x (35 + 1) + 1 bytes
  EXPECT_TRUE(Logged("Twain_XecuteGroup answer does not fit the data area: 109"));
  // {Value|0} has 9 bytes, so with the two outer marks and one separator the answer is 47 bytes
  // and fits in 80. It also shows that the refusal just before did no lasting harm.
  EXPECT_EQ(Call('X', L("{{G|4101}|{G|259}}")).size(), 1 + 35 + 1 + 9 + 1u);
}

TEST_F(Skenvo, HangingCloseIsReportedAndThePluginStaysUsable) {
  // A close that takes 6.5 seconds, long enough for the watcher to report it while the source does
  // return in the end.
  source_.set("close_hang_ms", 6500);
  Load();
  const int kRounds = 2;
  for (int i = 0; i < kRounds; ++i) {
    ASSERT_EQ(Call('O', kName), kName);
    EXPECT_EQ(Call('C', "c"), "c");
  }
  std::string log = Log();
  size_t at = 0;
  for (int i = 0; i < kRounds; ++i) {
    // Each search starts where the previous match was, so the three lines must appear in this
    // order, and the second round must have its own set and cannot reuse the first one's.
    size_t hang = log.find("CloseSource hang detected", at);
    ASSERT_NE(hang, std::string::npos) << i;
    size_t back = log.find("CloseSource source returned after the hang", hang);
    ASSERT_NE(back, std::string::npos) << i;
    size_t done = log.find("CloseSource close successful", back);
    ASSERT_NE(done, std::string::npos) << i;
    at = done + 1;
  }
  // The log lock was never lost: later commands still log.
  source_.set("close_hang_ms", 0);
  EXPECT_EQ(Call('O', kName), kName);
  EXPECT_TRUE(Logged("Twain_Open Exit: " + std::to_string(kName.size()) + " bytes"));
}

// ---- The window ------------------------------------------------------------

class SkenvoWindow : public Skenvo {
 protected:
  // The host's main window is shown first, since a child of a hidden window is neither visible nor
  // painted; it is not activated, so the focus stays where it was. W must have been called before.
  // Within this class the name hides the Shown function that prints lists.
  HWND Shown() {
    HWND main = (HWND)(uintptr_t)host_->envBlock().mainWindow;
    ShowWindow(main, SW_SHOWNOACTIVATE);
    HWND w = FindWindowExA(main, nullptr, "Skenvo", "Skenvo");
    return w;
  }
  // Sizes the host window so that Skenvo's client becomes w x h on its next
  // non-client paint.
  void SizeClient(HWND sk, int w, int h) {
    HWND main = GetParent(sk);
    // Resizing can change the borders or scroll bars and with them the client area, so the step is
    // repeated up to three times until the size is right. A miss is not reported here: a test that
    // depends on the exact size has to check it.
    for (int round = 0; round < 3; ++round) {
      RECT c;
      GetClientRect(sk, &c);
      RECT pc;
      GetClientRect(main, &pc);
      // Adds the missing width and height to the parent's client area. With 320 in the parent, 300
      // in the child and 400 wanted, the parent gets 420.
      int pw = pc.right + (w - c.right), ph = pc.bottom + (h - c.bottom);
      RECT r = {0, 0, pw, ph};
      // SetWindowPos takes the outer size, so the frame is added to the wanted client size; the
      // host window counts as having no menu.
      AdjustWindowRectEx(&r, (DWORD)GetWindowLongA(main, GWL_STYLE), FALSE, (DWORD)GetWindowLongA(main, GWL_EXSTYLE));
      SetWindowPos(main, nullptr, 0, 0, r.right - r.left, r.bottom - r.top, SWP_NOZORDER | SWP_NOACTIVATE);
      // Forces the non-client paint now, which is when Skenvo's window adopts its parent's new
      // size.
      RedrawWindow(sk, nullptr, nullptr, RDW_FRAME | RDW_INVALIDATE | RDW_UPDATENOW);
      GetClientRect(sk, &c);
      if (c.right == w && c.bottom == h) return;
    }
  }
  SCROLLINFO Bar(HWND sk, int bar) {
    SCROLLINFO si = {};
    si.cbSize = sizeof si;
    si.fMask = SIF_ALL;
    GetScrollInfo(sk, bar, &si);
    return si;
  }
  // The source gives blue, green, red, while RGB takes red first, hence the reversed order.
  COLORREF Expected(int x, int y) {
    uint8_t b, g, r;
    VtdsPixel(x, y, &b, &g, &r);
    return RGB(r, g, b);
  }
  // Reads what is really on the window. A point outside the visible area gives CLR_INVALID, which
  // matches no expected colour.
  COLORREF Pixel(HWND sk, int x, int y) {
    HDC dc = GetDC(sk);
    COLORREF c = GetPixel(dc, x, y);
    ReleaseDC(sk, dc);
    return c;
  }
};

TEST_F(SkenvoWindow, LargeImageScrollsWithinImageLessClient) {
  source_.set("width", 2000);
  source_.set("height", 1500);
  Load();
  OpenAndBegin();
  ASSERT_EQ(Call('W', "show"), "show");
  HWND sk = Shown();
  ASSERT_NE(sk, nullptr);
  SizeClient(sk, 400, 300);
  RECT c;
  GetClientRect(sk, &c);
  ASSERT_EQ(c.right, 400);
  ASSERT_EQ(c.bottom, 300);
  ASSERT_EQ(Call('V', ""), L("{{0|0|8.5|11}|1|1|1|300|300|2000|1500|3|8|24|0|2|0}"));
  SCROLLINFO h = Bar(sk, SB_HORZ), v = Bar(sk, SB_VERT);
  EXPECT_EQ(h.nMin, 0);
  // The bar covers pixels 0 to 1999 with a page of 400, so the last position is 2000 - 400 = 1600.
  // Vertically it is 1500 - 300 = 1200.
  EXPECT_EQ(h.nMax, 1999);
  EXPECT_EQ(h.nPage, 400u);
  EXPECT_EQ(v.nMax, 1499);
  EXPECT_EQ(v.nPage, 300u);
  // The moves build on each other. The horizontal bar goes to 1600, stays there on a further line
  // down, goes back a line of 20 to 1580 and a page of 400 to 1180, then returns; it cannot go
  // below 0. The vertical bar moves on its own. The last positions, 20 and 900, are what the pixel
  // checks below rely on. The SB_ codes have the same values for both bars.
  struct Move {
    int bar, code, pos;
  } moves[] = {{SB_HORZ, SB_BOTTOM, 1600}, {SB_HORZ, SB_LINEDOWN, 1600}, {SB_HORZ, SB_LINEUP, 1580},
               {SB_HORZ, SB_PAGEUP, 1180}, {SB_HORZ, SB_PAGEDOWN, 1580}, {SB_HORZ, SB_TOP, 0},
               {SB_HORZ, SB_LINEUP, 0},    {SB_VERT, SB_BOTTOM, 1200},  {SB_VERT, SB_PAGEUP, 900},
               {SB_HORZ, SB_LINEDOWN, 20}};
  for (const Move& m : moves) {
    SendMessageA(sk, m.bar == SB_HORZ ? WM_HSCROLL : WM_VSCROLL, MAKEWPARAM(m.code, 0), 0);
    EXPECT_EQ(Bar(sk, m.bar).nPos, m.pos) << m.bar << " " << m.code;
  }
  // Painted from the memory DC at the scroll offsets (20, 900).
  for (POINT p : {POINT{0, 0}, POINT{399, 299}, POINT{123, 45}}) {
    // Client (399, 299) shows image pixel (419, 1199), so both far edges are covered.
    EXPECT_EQ(Pixel(sk, p.x, p.y), Expected(p.x + 20, p.y + 900)) << p.x << "," << p.y;
  }
}

TEST_F(SkenvoWindow, SmallImageShowsABlackMarginAndFollowsTheParent) {
  Load();
  OpenAndBegin();
  ASSERT_EQ(Call('W', "x"), "x");
  HWND sk = Shown();
  ASSERT_NE(sk, nullptr);
  SizeClient(sk, 200, 120);
  ASSERT_NE(Call('V', ""), "");
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) EXPECT_EQ(Pixel(sk, x, y), Expected(x, y)) << x << "," << y;
  // The first points to the right of and below the 3 x 2 image, then one in the open and the last
  // corner of the client.
  for (POINT p : {POINT{3, 0}, POINT{0, 2}, POINT{150, 100}, POINT{199, 119}}) EXPECT_EQ(Pixel(sk, p.x, p.y), RGB(0, 0, 0));
  // The image is smaller than the client, so the furthest position is 0 and scrolling to the end
  // must not move it.
  SendMessageA(sk, WM_HSCROLL, MAKEWPARAM(SB_BOTTOM, 0), 0);
  EXPECT_EQ(Bar(sk, SB_HORZ).nPos, 0);
  // The parent grows: the window follows on its next non-client paint.
  HWND main = GetParent(sk);
  RECT before;
  GetWindowRect(sk, &before);
  SetWindowPos(main, nullptr, 0, 0, 500, 400, SWP_NOZORDER | SWP_NOACTIVATE);
  RedrawWindow(sk, nullptr, nullptr, RDW_FRAME | RDW_INVALIDATE | RDW_UPDATENOW);
  RECT pc, after;
  GetClientRect(main, &pc);
  GetWindowRect(sk, &after);
  // The window's outer size equals the parent's client area, so it fills the host window
  // completely.
  EXPECT_EQ(after.right - after.left, pc.right);
  EXPECT_EQ(after.bottom - after.top, pc.bottom);
  // Without this the two checks above could pass although nothing had been resized.
  EXPECT_NE(after.right - after.left, before.right - before.left);
}

TEST_F(SkenvoWindow, PaletteImageShowsAndWritesItsColourTable) {
  // 8 bits per pixel makes the source deliver a palette image. The answer to V then has 1|8|8
  // where the colour image has 3|8|24.
  source_.set("bpp", 8);
  source_.set("width", 5);
  source_.set("height", 3);
  Load();
  OpenAndBegin();
  ASSERT_EQ(Call('W', "x"), "x");
  HWND sk = Shown();
  ASSERT_NE(sk, nullptr);
  SizeClient(sk, 100, 60);
  ASSERT_EQ(Call('V', ""), L("{{0|0|8.5|11}|1|1|1|300|300|5|3|1|8|8|0|1|0}"));
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x) {
      uint8_t g = VtdsGrey(x, y);
      EXPECT_EQ(Pixel(sk, x, y), RGB(g, g, g)) << x << "," << y;
    }
  std::string path = TempFolder() + "skenvo_palette.bmp";
  ASSERT_EQ(Call('U', path), path);
  std::string bmp = ReadFileBytes(path);
  // The colour table is 256 entries of 4 bytes, 1024 in all, and lies between header and pixels. A
  // row of 5 pixels is padded to 8 bytes.
  ASSERT_EQ(bmp.size(), 14u + 40 + 1024 + 3 * 8);
  EXPECT_EQ(*(const uint32_t*)&bmp[10], 14u + 40 + 1024);
  EXPECT_EQ((uint8_t)bmp[54 + 4 * 200], 200);  // colour 200 is grey 200
}

// ---- Without the host service: the other two notification roads ------------

struct RoadCase {
  const char* name;
  // The length of the environment block as told to the plug-in. The test fills in keyboardMessage
  // in both cases, so this number alone decides which message is posted.
  uint32_t size;
  bool registered;  // the registered message; else WM_CHAR
};

// Written by RoadProc and read by the test, both on the same thread, so no lock is needed.
UINT g_seenMessage = 0;
WPARAM g_seenKey = 0;

// Windows returns the same number for the same message name, so reg matches the one the test puts
// into the block. The check that reg is not 0 keeps a failed registration from matching message 0.
LRESULT CALLBACK RoadProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  static UINT reg = RegisterWindowMessageA(VORKA_DLL_KEYBOARD_MESSAGE_NAME);
  if (m == WM_CHAR || (m == reg && reg)) {
    g_seenMessage = m;
    g_seenKey = w;
    return 0;
  }
  return DefWindowProcA(h, m, w, l);
}

class SkenvoRoads : public Skenvo, public ::testing::WithParamInterface<RoadCase> {};

// Works on the DLL's exports directly, without the plug-in host, which would offer its service.
// The fixture's SetUp still resets the source and sets the log.
TEST_P(SkenvoRoads, EventReachesTheMainWindow) {
  const RoadCase& c = GetParam();
  WNDCLASSA wc = {};
  wc.lpfnWndProc = RoadProc;
  wc.hInstance = GetModuleHandleA(nullptr);
  wc.lpszClassName = "SkenvoRoadMain";
  // Runs once per case. The second time the class is still registered and this call fails, but the
  // window below can be created from it all the same.
  RegisterClassA(&wc);
  HWND main = CreateWindowExA(0, wc.lpszClassName, "road", WS_OVERLAPPEDWINDOW, 0, 0, 200, 200, nullptr, nullptr,
                              wc.hInstance, nullptr);
  ASSERT_NE(main, nullptr);
  HMODULE dll = LoadLibraryA(WinPath(SKENVO_DLL).c_str());
  ASSERT_NE(dll, nullptr);
  typedef uint32_t(__stdcall * Fn)(void*, uint32_t);
  auto init = (Fn)(void*)GetProcAddress(dll, MAKEINTRESOURCEA(27));
  auto cleanup = (Fn)(void*)GetProcAddress(dll, MAKEINTRESOURCEA(28));
  auto open = (Fn)(void*)GetProcAddress(dll, "Twain_Open");
  auto begin = (Fn)(void*)GetProcAddress(dll, "Twain_Begin");
  // Holds argument and answer in turn: a command gets the length of the argument, overwrites it
  // and returns the length of the answer. The high-water mark is the end of this buffer.
  std::vector<uint8_t> area(4096);
  VorkaDllEnvBlock env = {};
  env.mainWindow = env.windowB = (uint32_t)(uintptr_t)main;
  env.highWaterMark = (uint32_t)(uintptr_t)(area.data() + area.size());
  env.pluginKey = 318;
  env.keyboardMessage = RegisterWindowMessageA(VORKA_DLL_KEYBOARD_MESSAGE_NAME);
  // Without a host service the plug-in has to send its event as a window message.
  env.hostService = 0;
  ASSERT_EQ(init(&env, c.size), c.size);
  memcpy(area.data(), kName.data(), kName.size());
  EXPECT_EQ(open(area.data(), (uint32_t)kName.size()), kName.size());
  // With a length of 0 the name still lying in the buffer does not count as an argument. The
  // single byte is the 0x7F answer.
  EXPECT_EQ(begin(area.data(), 0), 1u);
  // Clears what the previous case left, or the loop below would end at once.
  g_seenMessage = 0;
  // Waits up to 200 x 10 ms, about 2 seconds. The window belongs to this thread, so a posted
  // message reaches RoadProc only through the dispatch here.
  for (int i = 0; i < 200 && !g_seenMessage; ++i) {
    MSG m;
    while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&m);
    Sleep(10);
  }
  EXPECT_EQ(g_seenMessage, c.registered ? env.keyboardMessage : (UINT)WM_CHAR);
  EXPECT_EQ(g_seenKey, 318u);
  // Cleanup must run while the DLL is still loaded and the window still exists. The image was not
  // fetched, so it also has to drop the transfer and close the source, which the state of 3 at the
  // end confirms.
  cleanup(area.data(), 0);
  FreeLibrary(dll);
  DestroyWindow(main);
  EXPECT_EQ(source_.get("state"), 3);
}

const RoadCase kRoads[] = {{"block_of_56_bytes_posts_wm_char", 56, false},
                           {"block_of_60_bytes_posts_the_registered_message", 60, true}};

INSTANTIATE_TEST_SUITE_P(Skenvo, SkenvoRoads, ::testing::ValuesIn(kRoads),
                         [](const ::testing::TestParamInfo<RoadCase>& i) { return std::string(i.param.name); });

}  // namespace
