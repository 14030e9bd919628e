// Toolsets and the set built-ins as a program meets them: codesets bound to
// names and letters, loaded from their files on the first call, called by
// name and by letter, unbound and bound again, and the errors of bad names
// and bindings; codesets loaded, run and deleted by number.
#include <windows.h>

#include <string>

#include <windows.h>

#include <gtest/gtest.h>

#include "vorka_program.h"

namespace {

using vtest::PackSource;
using vtest::PackMember0;
using vtest::ProcessResult;
using vtest::RunVorka;
using vtest::TempFolder;
using vtest::WriteText;

// A codeset file as the program names it (forward slashes need no escapes
// in the program's string literals).
std::string ProgramPath(std::string path) {
  for (char& c : path)
    if (c == '\\') c = '/';
  return path;
}

// A toolset whose definition names members 1 and 2 "greet" and "twice"; an
// earlier 'P' member is not the definition (the highest one is).
std::string PackToolset(const std::string& name) {
  std::string source = TempFolder() + name + "_toolset.txt";
  std::string codeset = TempFolder() + name + "_toolset.vks";
  WriteText(source,
            "0 C \"zero\"@Px;\n"
            "1 C \"T1\"@Px;\n"
            "2 C \"T2\"@Px,_1@Px;\n"
            "3 P \\x01\\x01old\\x031\\x02\\x02\n"
            "4 P \\x01\\x01greet\\x031\\x02\\x03\\x01twice\\x032\\x02\\x03\\x01boom\\x035\\x02\\x02\n"
            "5 C @QQ;\n"
            "6 C \"\"@Yk;\n"
            "7 C @Px;\n");
  if (!PackSource(source, codeset)) return "";
  return ProgramPath(codeset);
}

ProcessResult RunProgram(const std::string& name, const std::string& code) {
  return RunVorka(PackMember0(std::string("vorka_toolsets_") + name, code));
}

void ExpectNormalEnd(const ProcessResult& r) {
  ASSERT_TRUE(r.started);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0u) << r.err;
  EXPECT_TRUE(r.boxes.empty()) << (r.boxes.empty() ? "" : r.boxes[0].text);
}

// The first call of a file-bound name loads the file; the binding then shows
// the set; unbinding deletes it, so the next call has nothing to call.
TEST(Toolsets, NameBoundToAFileLoadsOnTheFirstCall) {
  std::string file = PackToolset("vorka_toolsets_named");
  ProcessResult r = RunProgram("named", "\"" + file + "\"@Y.[abc],\"\\x00\"@Y.[abc]@LE@Px,\"|\"@Px,@.abc[greet],"
                                        "@.abc[twice].(\"arg\"),\"|\"@Px,\"\\x00\"@Y.[abc]@LE@Px,\"|\"@Px,"
                                        "\"\"@Y.[abc],\"\\x00\"@Y.[abc]@LE@Px,\"|\"@Px,@Qy@LE@Px;");
  ExpectNormalEnd(r);
  // The set number is the first free one after the program's own sets.
  size_t open = r.out.find("{" + file + "|", 2 + file.size());
  ASSERT_NE(open, std::string::npos) << r.out;
  std::string set = r.out.substr(open + file.size() + 2, r.out.find('}', open) - open - file.size() - 2);
  EXPECT_FALSE(set.empty());
  // Unbound, the binding is empty, and the delay list is nil.
  EXPECT_EQ(r.out, "{" + file + "|}|T1T2arg|{" + file + "|" + set + "}|\r\n|~");
}

// A name bound to a set number is entered at once; unbinding removes the
// name and keeps the set, which can then be bound again. (The lettered
// toolset is the first set loaded after the program's own: set 3.)
TEST(Toolsets, LetterBoundToAFileAndNameBoundToItsSet) {
  std::string file = PackToolset("vorka_toolsets_lettered");
  ProcessResult r = RunProgram("lettered", "\"" + file + "\"@Yk,@kb,@kc.(\"x\"),\"|\"@Px,"
                                           "\"\\x00\"@Yk@LE@Px,\"|\"@Px,"
                                           "\"3\"@Y.[byset],@.byset[greet],\"|\"@Px,"
                                           "\"\"@Y.[byset],\"3\"@Y.[byset],@.byset[twice].(\"y\"),\"|\"@Px,"
                                           "@Qy@LE@Px,\"|\"@Px,\"\"@Yk,@Qy@LE@Px,\"|\"@Px,\"\"@Y.[byset],@Qy@LE@Px;");
  ExpectNormalEnd(r);
  EXPECT_EQ(r.out, "T1T2x|{" + file + "|3}|T1|T2y|{{k|" + file + "|3}|{byset||3}}|{{byset||3}}|~");
}

// A program in error mode 1 restarts after its first error; the restarted
// run shows that error's number.
struct ErrorCase {
  const char* name;
  std::string failing;
  const char* number;
};
class ToolsetError : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ToolsetError, IsReportedByNumber) {
  const ErrorCase& c = GetParam();
  ProcessResult r = RunVorka(PackMember0(std::string("vorka_toolsets_err_") + c.name,
                                           "1@Zi,\"\\x00\"@Zh$2~$1@LE@Px,\"|\"@Px," + c.failing));
  ASSERT_TRUE(r.started);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.out.substr(0, r.out.find('|', r.out.find('|') + 1) + 1), std::string("{0}|{") + c.number + "}|")
      << r.out.substr(0, 80);
}

INSTANTIATE_TEST_SUITE_P(
    Bindings, ToolsetError,
    ::testing::Values(ErrorCase{"same_name_twice", "\"f.vks\"@Y.[abc],\"g.vks\"@Y.[abc];", "28"},
                      ErrorCase{"digit_first", "\"f.vks\"@Y.[1abc];", "26"},
                      ErrorCase{"seventeen_characters", "\"f.vks\"@Y.[abcdefghijklmnopq];", "25"},
                      ErrorCase{"dash_in_name", "\"f.vks\"@Y.[ab-c];", "84"},
                      ErrorCase{"tab_in_file_name", "\"f\\t.vks\"@Y.[abc];", "27"},
                      ErrorCase{"unbound_name", "@.nothing[m];", "22"},
                      ErrorCase{"unbound_letter", "@qa;", "22"},
                      ErrorCase{"missing_file", "\"no_such_toolset.vks\"@Y.[abc],@.abc[m];", "17"},
                      ErrorCase{"letter_twice", "\"f.vks\"@Yb,\"g.vks\"@Yb;", "28"},
                      // The running codeset has no definition member.
                      ErrorCase{"no_definition", "\"0\"@Y.[abc];", "23"}),
    [](const ::testing::TestParamInfo<ErrorCase>& i) { return std::string(i.param.name); });

TEST(Toolsets, UndefinedMemberAndMissingMember) {
  std::string file = PackToolset("vorka_toolsets_members");
  for (const char* call : {"@.abc[nosuch];", "@.abc[greetings_and_more];", "@ay;"}) {
    ProcessResult r = RunVorka(PackMember0("vorka_toolsets_member_err",
                                             "1@Zi,\"\\x00\"@Zh$2~$1@LE@Px,\"|\"@Px,\"" + file + "\"@Y.[abc],\"" +
                                                 file + "\"@Ya," + call));
    ASSERT_TRUE(r.started);
    std::string expected = std::string(call) == "@ay;" ? "16" : std::string(call).size() > 20 ? "25" : "23";
    EXPECT_EQ(r.out.substr(0, r.out.find('|', r.out.find('|') + 1) + 1), "{0}|{" + expected + "}|")
        << call << " " << r.out.substr(0, 80);
  }
}

// Zt after an error restart still names the toolset call that failed.
TEST(Toolsets, ZtAfterAnErrorNamesTheFailingCall) {
  std::string file = PackToolset("vorka_toolsets_zt");
  ProcessResult r = RunProgram("zt", "1@Zi,@Zt@Px,\"|\"@Px,\"" + file + "\"@Y.[abc],@.abc[boom];");
  ASSERT_TRUE(r.started);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.out.substr(0, r.out.find('|', r.out.find('|') + 1) + 1), "\r\n|abc[boom]|") << r.out;
}

// A member that unbinds the lettered toolset it runs in would delete the
// code being executed: error 42, and the toolset stays loaded.
TEST(Toolsets, UnbindingFromInsideTheToolsetIsRefused) {
  std::string file = PackToolset("vorka_toolsets_inside");
  ProcessResult r = RunProgram("inside", "1@Zi,\"\\x00\"@Zh$2~$1@LE@Px,\"|\"@Px,\"" + file + "\"@Yk,@kg;");
  ASSERT_TRUE(r.started);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.out.substr(0, r.out.find('|', r.out.find('|') + 1) + 1), "{0}|{42}|") << r.out;
}

// 64 toolsets fill the table: a 65th binding to a set, and the first call of
// a 65th bound to a file, are error 24.
TEST(Toolsets, SixtyFourToolsetsFillTheTable) {
  std::string file = PackToolset("vorka_toolsets_full");
  std::string fill = "\"" + file + "\"@Yk,@kb,";
  for (int i = 0; i < 64; ++i) fill += "\"3\"@Y.[t" + std::to_string(i) + "],";
  for (const std::string& last : {std::string("\"3\"@Y.[extra];"), "\"" + file + "\"@Y.[extra],@.extra[greet];"}) {
    ProcessResult r = RunProgram("full", "1@Zi,\"\\x00\"@Zh$2~$1@LE@Px,\"|\"@Px," + fill + "@.t63[greet]," + last);
    ASSERT_TRUE(r.started);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.out.substr(0, r.out.find('|', r.out.find('|') + 1) + 1), "{0}|T1T1{24}|") << last << " " << r.out;
  }
}

// Sets by number: GF loads, XS runs a member (with the number or a given
// value), FS deletes, after which the member cannot be found; XF loads, runs
// member 0 once and deletes the set again.
TEST(SetBuiltins, LoadRunAndDeleteByNumber) {
  std::string file = PackToolset("vorka_sets_by_number");
  ProcessResult r = RunProgram("by_number", "\"" + file + "\"@GF^s,s@Px,\"|\"@Px,s@XS,\"|\"@Px,"
                                            "{\"given\",s,7}@XS,\"|\"@Px,{\"v\",s,1}@XS,\"|\"@Px,"
                                            "s@FS,\"no_such_file.vks\"@GF@LE@Px,\"|\"@Px,@Zo$1@Px,\"|\"@Px,"
                                            "\"" + file + "\"@XF,\"|\"@Px,{\"x\",\"" + file + "\"}@XF,\"|\"@Px,"
                                            "\"" + file + "\"@GF@Px;");
  ExpectNormalEnd(r);
  // XF's set was deleted each time, so the last GF gets the same number.
  EXPECT_EQ(r.out, "3|zero|given|T1|\r\n|\x01GF\x02|zero|zero|3");
}

// (The program's own codeset is set 2, after the two variable sets.)
TEST(SetBuiltins, BytesFromDecimalCodes) {
  ProcessResult r = RunProgram("si", "\"321\"@SI@Px,{72,105}@SI@Px,\"\"@SI@LE@Px,@QS@Px;");
  ExpectNormalEnd(r);
  EXPECT_EQ(r.out, "AHi\r\n2");
}

// A codeset built at run time runs like a loaded one: member 0 built from
// text with BM/JM/EM (compiled by CM), member 1 of kind 'c' given whole by
// LM; QM inside a member called as @1 of it answers 1.
TEST(SetBuiltins, CodesetBuiltAtRunTimeRuns) {
  ProcessResult r = RunProgram("build", "@BS^s,\"C\"@BM@Px,\"|\"@Px,\"@QM@Px,\"@JM,\"@1;\"@JM,"
                                        "@EM@Px,\"|\"@Px,\"\\x01\\x01C\\x02\\x03@QM@Px;\\x02\"@LM@Px,\"|\"@Px,"
                                        "\"0\"@CM^c,@ES@Px,\"|\"@Px,s@XS,\"|\"@Px,@QM@Px;");
  ExpectNormalEnd(r);
  EXPECT_EQ(r.out, "0|0|1|3|01|0");
}

INSTANTIATE_TEST_SUITE_P(
    SetBuiltins, ToolsetError,
    ::testing::Values(ErrorCase{"fs_current_codeset", "@QS@FS;", "42"},
                      ErrorCase{"fs_beyond_registry", "\"4000\"@FS;", "38"},
                      ErrorCase{"xs_empty", "\"\"@XS;", "16"},
                      ErrorCase{"xs_missing_member", "{\"v\",0,9}@XS;", "16"},
                      ErrorCase{"xs_bad_shape", "{\"v\",0}@XS;", "16"},
                      ErrorCase{"xf_missing_file", "\"no_such_file.vks\"@XF;", "17"},
                      ErrorCase{"xf_no_second_element", "{\"v\"}@XF;", "4"},
                      ErrorCase{"ds_bad_shape", "{0,1}@DS;", "4"},
                      ErrorCase{"bm_kind_h", "@BS,\"H\"@BM;", "4"},
                      ErrorCase{"bm_twice", "@BS,\"C\"@BM,\"C\"@BM;", "36"},
                      ErrorCase{"bm_without_set", "\"C\"@BM;", "36"},
                      ErrorCase{"bs_twice", "@BS,@BS;", "36"},
                      ErrorCase{"es_during_member", "@BS,\"C\"@BM,@ES;", "36"},
                      ErrorCase{"jm_without_member", "@BS,\"x\"@JM;", "36"},
                      ErrorCase{"lm_not_a_list", "@BS,\"abcd\"@LM;", "3"}),
    [](const ::testing::TestParamInfo<ErrorCase>& i) { return std::string(i.param.name); });

}  // namespace
