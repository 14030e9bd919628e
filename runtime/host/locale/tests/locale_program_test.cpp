// Il and Lt in a real runtime: a copy of Vorka.exe with the locale stand-in
// beside it (or a refusing, slow, hanging or over-answering variant, or none).
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "standin_folders.h"

namespace {

using loctest::ErrorNumbersOf;
using loctest::RunWith;
using loctest::RuntimeWithLocale;
using loctest::WithErrorNumber;

struct LocaleCase {
  const char* name;
  const char* code;      // member 0
  const char* expected;  // standard output, in list notation
};

class LocaleInRuntime : public ::testing::TestWithParam<LocaleCase> {};

TEST_P(LocaleInRuntime, Output) {
  const LocaleCase& c = GetParam();
  vtest::ProcessResult r = RunWith(RuntimeWithLocale("plain"), std::string("vorka_locale_") + c.name, c.code);
  ASSERT_TRUE(r.started);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(vtest::Notation(r.out), c.expected) << c.code;
  EXPECT_EQ(r.exitCode, 0u) << r.err;
  EXPECT_TRUE(r.boxes.empty());
}

const LocaleCase kLocaleCases[] = {
    // Empty answers print as a line end.
    {"before_any_il", "\"word\"@Lt@Px,\"|\"@Px,\"\\x00\"@Il@Px;", "\r\n|\r\n"},
    {"il_answers_its_value", "{\"de\",\"DE\",\"\"}@Il@Px,\"|\"@Px,\"\\x00\"@Il@Px;", "{de|DE|}|{de|DE|}"},
    // The first Lt waits for the background load.
    {"spaces_kept", "{\"de\",\"DE\",\"x\"}@Il,\"   word  \"@Lt@Px,\"|\"@Px,\"File\"@Lt@Px;", "   Wort  |Datei"},
    {"longer_translation", "{\"de\",\"DE\",\"x\"}@Il,\"  Save as \"@Lt@Px,\"|\"@Px,\"unknown\"@Lt@Px;",
     "  Speichern unter ... |unknown"},
    // Spaces alone are not handed to the library (a catalogue answers its
    // header for the empty text).
    {"spaces_alone", "{\"de\",\"DE\",\"x\"}@Il,\"   \"@Lt@Px,\"|\"@Px;", "   |"},
    {"context", "{\"de\",\"DE\",\"x\"}@Il,{\"menu\",\"  Open \"}@Lt@Px,\"|\"@Px,{\"door\",\"Open\"}@Lt@Px,\"|\"@Px,"
                "\"Open\"@Lt@Px;",
     "\xD6" "ffnen |Aufmachen|Offen"},
    // A second Il reloads at once: the next Lt already speaks French.
    {"second_il_reloads", "{\"de\",\"DE\",\"x\"}@Il,\"word\"@Lt@Px,{\"fr\",\"FR\",\"x\"}@Il,\"word\"@Lt@Px,\"|\"@Px,"
                          "\"\\x00\"@Il@Px;",
     "Wortmot|{fr|FR|x}"},
    // A text kept in a variable is translated on the stack: the variable keeps it.
    {"text_in_a_variable", "{\"de\",\"DE\",\"x\"}@Il,\"Save as\"^B,B@Lt@Px,\"|\"@Px,B@Px,\"|\"@Px,"
                           "{\"menu\",\"Open\"}^C,C@Lt@Px,\"|\"@Px,C@Px;",
     "Speichern unter ...|Save as|\xD6" "ffnen|{menu|Open}"},
};

INSTANTIATE_TEST_SUITE_P(Table, LocaleInRuntime, ::testing::ValuesIn(kLocaleCases),
                         [](const ::testing::TestParamInfo<LocaleCase>& i) { return std::string(i.param.name); });

// The texts reach the library in order, with the code-page name; the
// library is loaded once and freed by the shut-down, before the process ends.
TEST(LocaleInRuntime, TheLibraryGetsTheThreeTextsAndIsFreedAtShutDown) {
  std::string log = vtest::TempFolder() + "vorka_locale_log_" + std::to_string(GetCurrentProcessId()) + ".txt";
  DeleteFileA(log.c_str());
  vtest::ProcessResult r = RunWith(RuntimeWithLocale("plain"), "vorka_locale_texts",
                                   "{\"de\",\"AT\",\"euro\"}@Il,\"word\"@Lt@Px,{\"fr\",\"CA\",\"\"}@Il;",
                                   {"VORKA_TEST_LOCALE_LOG=" + log});
  EXPECT_EQ(r.exitCode, 0u) << r.err;
  EXPECT_EQ(r.out, "Wort");
  EXPECT_EQ(loctest::ReadFile(log), "attach(||);set(de|AT|euro);set(fr|CA|);free(||);");
  DeleteFileA(log.c_str());
}

// A load that takes its time: Lt waits for it instead of failing.
TEST(LocaleInRuntime, LtWaitsForASlowBackgroundLoad) {
  vtest::ProcessResult r = RunWith(RuntimeWithLocale("slow"), "vorka_locale_slow",
                                   "{\"de\",\"DE\",\"x\"}@Il,\"a\"@Px,\"word\"@Lt@Px;");
  EXPECT_EQ(r.exitCode, 0u) << r.err;
  EXPECT_EQ(r.out, "aWort");
}

// Il again while the first load still runs waits for it; the texts of the
// second Il are the ones loaded in the end.
TEST(LocaleInRuntime, IlDuringABackgroundLoadWaitsForIt) {
  std::string log = vtest::TempFolder() + "vorka_locale_slowlog_" + std::to_string(GetCurrentProcessId()) + ".txt";
  DeleteFileA(log.c_str());
  vtest::ProcessResult r = RunWith(RuntimeWithLocale("slow"), "vorka_locale_slow_twice",
                                   "{\"de\",\"DE\",\"x\"}@Il,{\"fr\",\"FR\",\"y\"}@Il,\"word\"@Lt@Px;",
                                   {"VORKA_TEST_LOCALE_LOG=" + log});
  EXPECT_EQ(r.exitCode, 0u) << r.err;
  EXPECT_EQ(r.out, "mot");
  EXPECT_EQ(loctest::ReadFile(log), "attach(||);set(de|DE|x);set(fr|FR|y);free(||);");
  DeleteFileA(log.c_str());
}

struct LocaleErrorCase {
  const char* name;
  const char* variant;  // folder of the stand-in
  std::string code;
  const char* expected;  // {0}|<first run>{n}|<restarted run>
};

class LocaleErrors : public ::testing::TestWithParam<LocaleErrorCase> {};

TEST_P(LocaleErrors, RaiseByNumber) {
  const LocaleErrorCase& c = GetParam();
  vtest::ProcessResult r =
      RunWith(RuntimeWithLocale(c.variant), std::string("vorka_locale_err_") + c.name, WithErrorNumber(c.code));
  ASSERT_TRUE(r.started);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(ErrorNumbersOf(r), c.expected) << c.code;
  EXPECT_NE(r.exitCode, 0u);
}

const std::string kTooLong = "{\"" + std::string(600, 'a') + "\",\"" + std::string(422, 'b') + "\",\"\"}@Il;";
const std::string kFits = "{\"" + std::string(600, 'a') + "\",\"" + std::string(421, 'b') + "\",\"\"}@Il,\"ok\"@Px,";

const LocaleErrorCase kLocaleErrorCases[] = {
    {"two_elements", "plain", "{\"de\",\"DE\"}@Il;", "{0}|{80}|"},
    {"four_elements", "plain", "{\"de\",\"DE\",\"x\",\"y\"}@Il;", "{0}|{80}|"},
    {"empty", "plain", "\"\"@Il;", "{0}|{80}|"},
    {"a_text", "plain", "\"de\"@Il;", "{0}|{80}|"},
    {"nested_element", "plain", "{\"de\",{\"DE\"},\"x\"}@Il;", "{0}|{80}|"},
    // Three texts and their zeros fill the 1024-byte area exactly, one more byte does not.
    {"texts_beyond_the_area", "plain", kFits + kTooLong, "{0}|ok{80}|ok"},
    // The refused second locale: the first run's background load succeeded.
    {"second_il_refused", "plain", "{\"de\",\"DE\",\"x\"}@Il,\"word\"@Lt@Px,{\"xx\",\"XX\",\"x\"}@Il;",
     "{0}|Wort{80}|Wort"},
    {"context_without_text", "plain", "{\"de\",\"DE\",\"x\"}@Il,{\"menu\"}@Lt;", "{0}|{4}|"},
    {"context_not_a_text", "plain", "{\"de\",\"DE\",\"x\"}@Il,{{\"menu\"},\"Open\"}@Lt;", "{0}|{4}|"},
    {"library_refuses", "refuse", "{\"de\",\"DE\",\"x\"}@Il,\"a\"@Px,\"word\"@Lt;", "{0}|a{80}|a"},
    {"no_library", "none", "{\"de\",\"DE\",\"x\"}@Il,\"a\"@Px,\"word\"@Lt;", "{0}|a{80}|a"},
    {"unknown_locale", "plain", "{\"xx\",\"XX\",\"x\"}@Il,\"a\"@Px,\"word\"@Lt;", "{0}|a{80}|a"},
    // The translation's length would pass the end of the data stack.
    {"answer_beyond_the_stack", "toolong", "{\"de\",\"DE\",\"x\"}@Il,\"a\"@Px,\"word\"@Lt;", "{0}|a{80}|a"},
    {"context_answer_beyond_the_stack", "toolong", "{\"de\",\"DE\",\"x\"}@Il,\"a\"@Px,{\"m\",\"w\"}@Lt;",
     "{0}|a{80}|a"},
};

INSTANTIATE_TEST_SUITE_P(Table, LocaleErrors, ::testing::ValuesIn(kLocaleErrorCases),
                         [](const ::testing::TestParamInfo<LocaleErrorCase>& i) { return std::string(i.param.name); });

// A library that never finishes setting the locale: Lt gives up after its
// bounded wait with error 80 (without the bound this run would never end),
// and Il in the restarted run, with that load still running, gives up too.
TEST(LocaleErrors, AHangingLoadEndsInError80) {
  vtest::ProcessResult r = RunWith(RuntimeWithLocale("hang"), "vorka_locale_hang",
                                   WithErrorNumber("{\"de\",\"DE\",\"x\"}@Il,\"a\"@Px,\"word\"@Lt;"));
  ASSERT_TRUE(r.started);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(ErrorNumbersOf(r), "{0}|a{80}|");
  EXPECT_NE(r.exitCode, 0u);
}

}  // namespace

namespace {

// A library that faults while setting the locale, on the loader thread: the
// fault is reported and recovered from like any other, the locale stays
// unset, and no Lt waits for a loader that is gone. Several runs in a row.
TEST(LocaleErrors, AFaultInTheLoaderNeverHangs) {
  std::string exe = RuntimeWithLocale("fault");
  for (int run = 0; run < 5; ++run) {
    vtest::ProcessResult r = RunWith(exe, "vorka_locale_fault",
                                     WithErrorNumber("{\"de\",\"DE\",\"x\"}@Il,\"a\"@Px,\"word\"@Lt@Px,\"b\"@Px;"));
    ASSERT_TRUE(r.started);
    ASSERT_FALSE(r.timedOut) << "run " << run;
    std::string out = ErrorNumbersOf(r);
    EXPECT_EQ(out.find("b"), std::string::npos) << out;
    EXPECT_NE(r.exitCode, 0u);
  }
}

}  // namespace
