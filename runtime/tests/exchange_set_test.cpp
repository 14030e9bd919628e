// The shared exchange set as plug-ins and programs meet it in Vorka.exe: the
// test plug-in runs scripts of host-service calls (16 read, 17 append, 26
// record buffers, 27 attach) on the evaluator thread, on threads of its own
// and, for its "gui" copy, on the GUI thread; the program reads what the
// plug-in left with Lj and the member functions, and holds the set busy
// with RU.
#include <windows.h>

#include <string>

#include <windows.h>

#include <gtest/gtest.h>

#include "vorka_program.h"

namespace {

using vtest::PackMember0;
using vtest::ProcessResult;
using vtest::RunVorka;
using vtest::TempFolder;

std::string WinPath(std::string unixPath) {
  for (char& c : unixPath)
    if (c == '/') c = '\\';
  return "Z:" + unixPath;
}

// A copy of the test plug-in under a name of its own (the name decides its
// thread flags), with forward slashes for the program's string literal.
std::string PluginCopy(const std::string& name) {
  std::string path = TempFolder() + name;
  vtest::PlacePluginCopy(WinPath(VORKA_TEST_PLUGIN_DLL), path);
  for (char& c : path)
    if (c == '\\') c = '/';
  return path;
}

// The plug-in in slot a, then the program. Set 3 is the exchange set (the
// first set made after the program's own), printed first.
ProcessResult RunWithPlugin(const std::string& name, const std::string& code, const std::string& gui = "") {
  std::string load = "\"" + PluginCopy("vpexchange.dll") + "\"@Xa,";
  if (!gui.empty()) load += "\"" + PluginCopy("vpexgui.dll") + "\"@Xb,";
  return RunVorka(PackMember0("vorka_exchange_" + name, load + "\"\\x00\"@Lj@Px,\"|\"@Px," + code));
}

void ExpectNormalEnd(const ProcessResult& r) {
  ASSERT_TRUE(r.started);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0u) << r.err;
  EXPECT_TRUE(r.boxes.empty()) << (r.boxes.empty() ? "" : r.boxes[0].text);
}

struct ExchangeCase {
  const char* name;
  std::string code;
  std::string out;  // after "3|"
};
class PluginExchange : public ::testing::TestWithParam<ExchangeCase> {};

TEST_P(PluginExchange, PrintsItsOutput) {
  const ExchangeCase& c = GetParam();
  ProcessResult r = RunWithPlugin(c.name, c.code);
  ExpectNormalEnd(r);
  EXPECT_EQ(r.out, "3|" + c.out);
}

INSTANTIATE_TEST_SUITE_P(
    Services, PluginExchange,
    ::testing::Values(
        // Appended records are read back by the plug-in with pairs and by the
        // program through Lj and the member of slot a.
        ExchangeCase{"own_member_appended_and_read",
                     "\"a-1=one a-1=two q-1,0 r-1 q-1,1 q-1,0\"@aS@Px,\"|\"@Px,\"a\"@Lj@Px,\"|\"@Px,"
                     "\"3\"@RU,@V0@LE@Px,@FU,\"|\"@Px,\"a-1 q-1,-1\"@aS@Px,\"|\"@Px,\"a\"@Lj@LE@Px;",
                     "1 1 2 2[one,two]0 2 0|two|{one|two}|1 0|\r\n"},
        // While the program holds the set open with RU, the own member stays
        // out of reach (about half a second of waiting, then -1); once FU
        // releases it the same call works.
        ExchangeCase{"busy_while_open_with_ru",
                     "\"a-1=x\"@aS,\"3\"@RU,\"q-1,-1 a-1=y\"@aS@Px,\"|\"@Px,@FU,\"q-1,-1 a-1=y q-1,-1\"@aS@Px;",
                     "-1 -1|1 1 2"},
        // Service 17 on a missing set: 1 for the empty form, -1 with a record.
        ExchangeCase{"append_to_a_missing_set", "\"a999.0 a999.0=x\"@aS@Px;", "1 -1"},
        // An empty slot inside the header becomes a record member; a nil
        // listmember is converted; a listmember with elements is refused.
        ExchangeCase{"append_prepares_the_member",
                     "@IU,\"a\"@J1,\"\\x00\"@U2,\"a4.5=r1 a4.5=r2 a4.1=no a4.2=n1\"@aS@Px,\"|\"@Px,@V5@LE@Px,"
                     "@V1@LE@Px,@V2@LE@Px;",
                     "1 1 -1 1|{r1|r2}{a}{n1}"},
        // A listmember read element by element after a rewind visits every
        // element once, counts what is left and keeps the element number.
        ExchangeCase{"listmember_walk",
                     "@IU,\"a\"@J1,\"bb\"@J1,\"c\"@J1,"
                     "\"q4.1,-1 p4.1 q4.1,1 q4.1,0 p4.1 p4.1 p4.1 q4.1,0 r4.1 r4.1\"@aS@Px;",
                     "3 1:a 1 2 1:bb 1:c 0 0 3[a,bb,c]0 3[a,bb,c]0"},
        // Members that cannot be read: a missing one, an atomic value, code.
        ExchangeCase{"unreadable_targets", "@IU,\"text\"@U1,\"q4.9,0 q4.1,0 q0.0,0\"@aS@Px;", "-1 -1 -1"},
        // A buffer from service 26 becomes a record without a copy; after
        // that the plug-in can no longer free it. A forged buffer is refused
        // and changes nothing.
        ExchangeCase{"buffer_attached_as_a_record",
                     "\"b16 wpayload t3.0 n3.0 x3.0 n3.0 f\"@aS@Px,\"|\"@Px,\"a\"@Lj@Px;",
                     "1 ok 1 1 -1 1 -1|payload"},
        ExchangeCase{"record_buffer_bounds",
                     "\"b536870913 f b0 b100 wabc f f b4 wmuchtoolongforfour\"@aS@Px;", "-1 -1 -1 1 ok 1 -1 1 no"},
        // Records moved out of the exchange set with MM: the plug-in keeps an
        // (empty) exchange member and the set is not left busy.
        ExchangeCase{"moved_out_with_mm",
                     "\"a-1=x a-1=y\"@aS,@IU,{{\"3\",\"0\"},{\"4\",\"1\"},\"R\"}@MM,@V1@LE@Px,\"|\"@Px,"
                     "\"q-1,-1 a-1=z q-1,-1\"@aS@Px,\"|\"@Px,{\"3\",\"0\",{\"0\"}}@FM,\"q-1,-1\"@aS@Px;",
                     "{x|y}|0 1 1|0"},
        // While the program holds the set open itself, FM works on it and
        // leaves it busy: the plug-in still waits, until FU.
        ExchangeCase{"fm_while_the_program_holds_the_set",
                     "\"a-1=x a-1=y\"@aS,\"3\"@RU,{\"3\",\"0\",{\"0\"}}@FM,@V0@LE@Px,\"|\"@Px,\"q-1,-1\"@aS@Px,"
                     "\"|\"@Px,@FU,\"q-1,-1\"@aS@Px;",
                     "{y}|-1|1"},
        // Unloading the plug-in empties its member; Lj then answers empty.
        ExchangeCase{"unload_empties_the_member",
                     "\"a-1=kept\"@aS,\"a\"@Lj@Px,\"\"@Xa,\"|\"@Px,\"a\"@Lj@LE@Px,\"|\"@Px,\"~\"@Lj@LE@Px;",
                     "kept|\r\n|\r\n"}),
    [](const ::testing::TestParamInfo<ExchangeCase>& i) { return std::string(i.param.name); });

// Threads of the plug-in: service 16 is refused even for a valid target;
// 17 only for a caller that names the evaluator's thread. Four threads
// appending at once lose nothing.
TEST(PluginExchangeThreads, OwnThreadsNeedTheEvaluatorsIdAndLoseNothing) {
  ProcessResult r = RunWithPlugin("threads", "\"1|q-1,0 a-1=x\"@aI@Px,\"|\"@Px,\"1|e a-1=first\"@aI@Px,\"|\"@Px,"
                                             "\"a\"@Lj@Px,\"|\"@Px,\"4|e m-1,500\"@aI@Px,\"|\"@Px,\"q-1,-1\"@aS@Px;");
  ExpectNormalEnd(r);
  EXPECT_EQ(r.out, "3|-1 -1|e 1|first|e 500|2001");
}

// A command of the "gui" copy runs on the GUI thread: it may append when it
// names the evaluator's thread, and never read.
TEST(PluginExchangeThreads, GuiThreadCommandsAppendForTheEvaluator) {
  ProcessResult r = RunWithPlugin("gui", "\"q-1,0 a-1=g\"@bS@Px,\"|\"@Px,\"e a-1=g b8 wbuf t3.1 n3.1\"@bS@Px,\"|\"@Px,"
                                         "\"b\"@Lj@Px,\"|\"@Px,\"q3.1,-1 r3.1\"@aS@Px;",
                                  "gui");
  ExpectNormalEnd(r);
  EXPECT_EQ(r.out, "3|-1 -1|e 1 1 ok 1 2|buf|2 2[g,buf]0");
}

// Im {SO|png|x}: the value stays when the plug-in in slot x has its image
// exchange entries, else the answer is empty (an empty slot, other shapes).
TEST(PluginImageEntries, ImOptionSoLooksThemUp) {
  ProcessResult r = RunWithPlugin("im_so", "{\"SO\",\"png\",\"a\"}@Im@LE@Px,\"|\"@Px,{\"SO\",\"png\",\"c\"}@Im@LE@Px,"
                                           "\"|\"@Px,{\"SO\",\"bmp\",\"a\"}@Im@LE@Px,\"|\"@Px,{\"SO\",\"png\"}@Im@LE@Px;");
  ExpectNormalEnd(r);
  EXPECT_EQ(r.out, "3|{SO|png|a}|\r\n|\r\n|\r\n");
}

// Refusals that end in an error: the program runs in error mode 1 and
// prints the error of the first run after its restart.
struct ErrorCase {
  const char* name;
  std::string failing;
  const char* number;
};
class PluginExchangeError : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(PluginExchangeError, IsReportedByNumber) {
  const ErrorCase& c = GetParam();
  std::string load = "\"" + PluginCopy("vpexchange.dll") + "\"@Xa,";
  ProcessResult r = RunVorka(PackMember0(std::string("vorka_exchange_err_") + c.name,
                                           "1@Zi,\"\\x00\"@Zh$2~$1@LE@Px,\"|\"@Px," + load + c.failing));
  ASSERT_TRUE(r.started);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.out.substr(0, r.out.find('|', r.out.find('|') + 1) + 1), std::string("{0}|{") + c.number + "}|")
      << r.out.substr(0, 80);
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, PluginExchangeError,
    ::testing::Values(ErrorCase{"opened_twice", "\"3\"@RU,\"3\"@RL;", "42"},
                      ErrorCase{"opened_normally", "\"3\"@OU;", "42"},
                      ErrorCase{"closed_normally", "\"3\"@RU,@CU;", "42"},
                      ErrorCase{"deleted", "\"3\"@FS;", "42"},
                      ErrorCase{"moved_into", "@IU,\"a\"@J1,{{\"4\",\"1\"},{\"3\",\"0\"},\"D\"}@MM;", "42"},
                      ErrorCase{"swapped_out", "@IU,\"a\"@J1,{{\"3\",\"0\"},{\"4\",\"1\"},\"S\"}@MM;", "42"},
                      ErrorCase{"lj_upper_case", "\"A\"@Lj;", "4"},
                      ErrorCase{"lj_two_letters", "\"ab\"@Lj;", "4"}),
    [](const ::testing::TestParamInfo<ErrorCase>& i) { return std::string(i.param.name); });

TEST(PluginExchangeBuiltins, LjWithoutPluginsAnswersEmpty) {
  // Without any plug-in there is no exchange set: nil answers empty.
  ProcessResult r = RunVorka(PackMember0("vorka_exchange_lj_none", "\"\\x00\"@Lj@LE@Px;"));
  ASSERT_TRUE(r.started);
  EXPECT_EQ(r.out, "\r\n");
}

}  // namespace
