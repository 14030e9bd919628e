// The member and set built-ins that run, report and build, as a program
// meets them in Vorka.exe: XM, ZS, TM, UM/VM, ZM, SM, SS, GS, PM and SB.
// Programs hold several members (source lines "<number> <kind> <text>").
#include <algorithm>
#include <cstdio>
#include <string>

#include <windows.h>

#include <gtest/gtest.h>

#include "vorka_program.h"

namespace {

using vtest::PackSource;
using vtest::ProcessResult;
using vtest::RunVorka;
using vtest::TempFolder;
using vtest::WriteText;

ProcessResult RunSource(const std::string& name, const std::string& lines) {
  std::string source = TempFolder() + "vorka_sb_" + name + ".txt";
  std::string codeset = TempFolder() + "vorka_sb_" + name + ".vks";
  WriteText(source, lines);
  if (!PackSource(source, codeset)) return ProcessResult{};
  return RunVorka(codeset);
}

struct ProgramCase {
  const char* name;
  std::string lines;
  std::string out;
};
class SetBuiltinPrograms : public ::testing::TestWithParam<ProgramCase> {};

TEST_P(SetBuiltinPrograms, PrintsItsOutput) {
  const ProgramCase& c = GetParam();
  ProcessResult r = RunSource(c.name, c.lines);
  ASSERT_TRUE(r.started);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.exitCode, 0u) << r.err;
  EXPECT_TRUE(r.boxes.empty()) << (r.boxes.empty() ? "" : r.boxes[0].text);
}

INSTANTIATE_TEST_SUITE_P(
    Members, SetBuiltinPrograms,
    ::testing::Values(
        // ZS: the member sees no current listset and fresh lower variables;
        // the caller's come back afterwards.
        ProgramCase{"zs_fresh_variables",
                    "0 C @QS^k,\"x\"^a,@IU,{\"v\",k,\"5\"}@ZS,\"|\"@Px,a@Px,\"|\"@Px,@QU@Px;\n"
                    "5 C @Px,\"y\"^a,a@Px,@QU@LE@Px;\n",
                    "vy\r\n|x|3"},
        // XS keeps the caller's variables and listsets.
        ProgramCase{"xs_shares_variables",
                    "0 C @QS^k,\"x\"^a,{\"v\",k,\"5\"}@XS,\"|\"@Px,a@Px;\n5 C @Px,a@Px,\"y\"^a;\n", "vx|y"},
        ProgramCase{"xm_runs_a_member_of_the_codeset",
                    "0 C {\"arg\",\"5\"}@XM@Px,\"|\"@Px,\"5\"@XM@Px;\n5 C @Px,@QM;\n", "arg5|\r\n5"},
        ProgramCase{"zm_and_vm_read_members", "0 C \"6\"@ZM@LE@Px,\"6\"@VM@LE@Px;\n6 L \\x01a\\x03b\\x02\n",
                    "{a|b}{a|b}"},
        ProgramCase{"um_and_vm_on_the_member_under_construction",
                    "0 C @BS,\"L\"@BM,{\"p\",\"q\"}@UM,\"9\"@VM@LE@Px,@EM,@ES^c,{c,\"0\"}@SM$1@LE@Px;\n", "{p|q}{5}"},
        // TM outside a toolset call does nothing.
        ProgramCase{"tm_outside_a_toolset_call", "0 C \"5\"@TM@Px;\n5 C \"never\"@Px;\n", "5"},
        ProgramCase{"gs_with_bytes_that_are_no_codeset", "0 C \"garbage\"@GS@LE@Px,\"\"@GS@LE@Px;\n",
                    "\r\n\r\n"}),
    [](const ::testing::TestParamInfo<ProgramCase>& i) { return std::string(i.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Reports, SetBuiltinPrograms,
    ::testing::Values(
        // The registry's slot count stays after the highest set is deleted.
        ProgramCase{"ss_slot_count", "0 C @IU,@QU^n,\"\\x00\"@SS@Px,\"|\"@Px,@CU,n@FS,\"\\x00\"@SS@Px;\n", "4|4"},
        // {address|allocated|used|kind|slots|mark|unshared}: kind 'L' (76),
        // 6 slots, the program mark as nil.
        ProgramCase{"ss_set_report",
                    "0 C @IU,@QU^n,\"a\"@J5,{n,\"\\x00\"}@DS,n@SS$4~$3@LE@Px,n@SS$5~$4@LE@Px,n@SS$6~$5@LE@Px,"
                    "{n,\"\"}@DS,n@SS$6~$5@LE@Px,n@SS$3~$2@LE@Px,n@SS$7~$6@LE@Px,\"|\"@Px,\"77\"@SS@LE@Px;\n",
                    "{76}{6}{~}{}{" + std::to_string(24 + 6 * 4) + "}{}|\r\n"},
        // SM: {length|memory|list|shared|slack}; an empty slot reports zeros.
        ProgramCase{"sm_members_and_records",
                    "0 C @IU,@QU^n,{n,\"1\",\"r\"}@RM,\"abc\"@J1,\"de\"@J1,{n,\"1\"}@SM$1@LE@Px,"
                    "{n,\"1\",\"1\"}@SM$1@LE@Px,{n,\"1\",\"1\"}@SM$3~$2@LE@Px,\"|\"@Px,{n,\"9\"}@SM@LE@Px,"
                    "\"|\"@Px,\"x\"@J2,{n,\"2\"}@SM$1@LE@Px,\"|\"@Px,{\"99\",\"1\"}@SM@LE@Px;\n",
                    "{8}{2}{\x7f}|{0|0|\x7f||0}|{3}|\r\n"}),
    [](const ::testing::TestParamInfo<ProgramCase>& i) { return std::string(i.param.name); });

// The heap report's first figure counts the sets and FZ's reserve: taking a
// reserve of 8192 bytes raises it by exactly that.
TEST(SetReports, HeapReportCountsTheMemoryReserve) {
  ProcessResult r = RunSource("heap_reserve", "0 C \"\\x01\\x02\"@SS$1@LE@Px,\"|\"@Px,\"8192\"@FZ,"
                                              "\"\\x01\\x02\"@SS$1@LE@Px,\"|\"@Px,\"\\x01\\x02\"@SS@LE@Px;\n");
  ASSERT_TRUE(r.started);
  ASSERT_FALSE(r.timedOut);
  unsigned long before = 0, after = 0;
  ASSERT_EQ(sscanf(r.out.c_str(), "{%lu}|{%lu}|", &before, &after), 2) << r.out;
  EXPECT_EQ(after - before, 8192u) << r.out;
  // {sets|busy|overhead|blocks|largest|images}: six figures, no image sets.
  size_t second = r.out.find("}|", r.out.find("}|") + 2);
  ASSERT_NE(second, std::string::npos) << r.out;
  std::string report = r.out.substr(second + 2);
  EXPECT_EQ(std::count(report.begin(), report.end(), '|'), 5) << report;
  ASSERT_GE(report.size(), 2u);
  EXPECT_EQ(report.substr(report.size() - 2), "|}") << report;
}

// A codeset built at run time runs, is written as a file with WU, deleted,
// loaded again with GF and run from the file.
TEST(BuiltCodesets, WrittenLoadedAndRunAgain) {
  std::string file = TempFolder() + "vorka_sb_built.vks";
  for (char& c : file)
    if (c == '\\') c = '/';
  DeleteFileA(file.c_str());
  ProcessResult r = RunSource("built", "0 C @BS^s,\"C\"@BM,\"7@Px;\"@JM,@EM,\"0\"@CM,@ES,s@XS,\"|\"@Px,s@OU,\"" + file +
                                           "\"@WU,@CU,s@FS,\"" + file + "\"@GF^t,t@XS,\"|\"@Px,{t,\"0\",\"q\"}@RM@Px;\n");
  ASSERT_TRUE(r.started);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.out, "7|7|c");
  EXPECT_EQ(r.exitCode, 0u) << r.err;
}

// TM inside a toolset call runs another member of the toolset.
TEST(ToolsetMembers, TmRunsAMemberOfTheRunningToolset) {
  std::string source = TempFolder() + "vorka_sb_tm_toolset.txt";
  std::string codeset = TempFolder() + "vorka_sb_tm_toolset.vks";
  WriteText(source,
            "0 C \"zero\"@Px;\n"
            "1 C \"in\"@Px,{\"arg\",\"2\"}@TM@Px;\n"
            "2 C @Px,\"+\"@Px,\"T2\";\n"
            "3 P \\x01\\x01call\\x031\\x02\\x02\n");
  ASSERT_TRUE(PackSource(source, codeset));
  for (char& c : codeset)
    if (c == '\\') c = '/';
  ProcessResult r = RunSource("tm", "0 C \"" + codeset + "\"@Y.[tk],@.tk[call],\"|\"@Px,\"2\"@TM@Px;\n");
  ASSERT_TRUE(r.started);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.out, "inarg+T2|2");
  EXPECT_EQ(r.exitCode, 0u) << r.err;
}

// A toolset member that unbinds its own file-loaded toolset would delete the
// code it runs: error 42, and the toolset stays bound and callable.
TEST(ToolsetMembers, UnbindingTheRunningToolsetIsRefused) {
  std::string source = TempFolder() + "vorka_sb_unbind_toolset.txt";
  std::string codeset = TempFolder() + "vorka_sb_unbind_toolset.vks";
  WriteText(source,
            "0 C \"zero\"@Px;\n"
            "1 C \"\"@Y.[tk],\"after\"@Px;\n"
            "2 C \"T2\"@Px;\n"
            "3 P \\x01\\x01drop\\x031\\x02\\x03\\x01two\\x032\\x02\\x02\n");
  ASSERT_TRUE(PackSource(source, codeset));
  for (char& c : codeset)
    if (c == '\\') c = '/';
  ProcessResult r = RunSource("unbind", "0 C 1@Zi,\"\\x00\"@Zh$2~$1@LE@Px,\"|\"@Px,\"" + codeset +
                                            "\"@Y.[tk],@.tk[two],\"|\"@Px,@.tk[drop];\n");
  ASSERT_TRUE(r.started);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.out.substr(0, r.out.find("|", r.out.find("{42}")) + 1), "{0}|T2|{42}|") << r.out.substr(0, 80);
}

// Refusals, run in error mode 1: the error of the first run is printed
// after the restart.
struct ErrorCase {
  const char* name;
  std::string lines;  // member 0's failing part, then further members
  const char* number;
};
class SetBuiltinError : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(SetBuiltinError, IsReportedByNumber) {
  const ErrorCase& c = GetParam();
  ProcessResult r = RunSource(std::string("err_") + c.name, "0 C 1@Zi,\"\\x00\"@Zh$2~$1@LE@Px,\"|\"@Px," + c.lines);
  ASSERT_TRUE(r.started);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.out.substr(0, r.out.find('|', r.out.find('|') + 1) + 1), std::string("{0}|{") + c.number + "}|")
      << r.out.substr(0, 80);
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, SetBuiltinError,
    ::testing::Values(
        ErrorCase{"zs_upper_left_open", "@QS^k,{\"v\",k,\"5\"}@ZS;\n5 C @IU;\n", "30"},
        ErrorCase{"zs_lower_left_open", "@QS^k,{\"v\",k,\"5\"}@ZS;\n5 C @IL;\n", "29"},
        ErrorCase{"zs_missing_member", "@QS^k,{\"v\",k,\"9\"}@ZS;\n", "16"},
        ErrorCase{"xm_missing_member", "\"9\"@XM;\n", "16"},
        ErrorCase{"xm_not_a_number", "\"x\"@XM;\n", "16"},
        ErrorCase{"xm_list_without_number", "{\"v\",\"x\"}@XM;\n", "16"},
        ErrorCase{"um_without_member", "\"v\"@UM;\n", "36"},
        ErrorCase{"pm_on_a_listmember", "@QS^k,{{\"6\",k,\"0\"}}@PM;\n6 L \\x01a\\x02\n", "98"},
        ErrorCase{"pm_malformed", "{\"6\"}@PM;\n", "4"},
        ErrorCase{"sb_without_a_window", "\"x\"@SB;\n", "52"},
        // Set 3 runs set 4, which deletes set 3 through DU and FS: refused,
        // since set 3's code runs further up.
        ErrorCase{"du_of_a_set_whose_code_runs",
                  "@BS,\"C\"@BM,\"4@XS,5@Px;\"@JM,@EM,@ES,@BS,\"C\"@BM,\"3@OU,@DU;\"@JM,@EM,@ES,\"3\"@XS;\n", "42"},
        ErrorCase{"fs_of_a_set_whose_code_runs",
                  "@BS,\"C\"@BM,\"4@XS,5@Px;\"@JM,@EM,@ES,@BS,\"C\"@BM,\"3@FS;\"@JM,@EM,@ES,\"3\"@XS;\n", "42"}),
    [](const ::testing::TestParamInfo<ErrorCase>& i) { return std::string(i.param.name); });

}  // namespace
