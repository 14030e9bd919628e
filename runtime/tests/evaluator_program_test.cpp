// The evaluator as a program meets it in Vorka.exe: forms that must not crash
// or hang, what an error report and Zc/Zl tell, the built-ins the evaluator
// itself provides, and the answers of the short-circuit operators.
#include <windows.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <windows.h>

#include <gtest/gtest.h>

#include "vorka_program.h"

namespace {

using vtest::PackMember0;
using vtest::ProcessResult;
using vtest::RunVorka;

struct ProgramCase {
  const char* name;
  std::string code;
  std::string out;  // the whole standard output
};

// Programs that end normally (exit code 0, no message box) with this output.
class EndsNormally : public ::testing::TestWithParam<ProgramCase> {};

TEST_P(EndsNormally, WithItsOutput) {
  const ProgramCase& c = GetParam();
  ProcessResult r = RunVorka(PackMember0(std::string("vorka_eval_") + c.name, c.code));
  ASSERT_TRUE(r.started);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.exitCode, 0u) << r.err;
  EXPECT_TRUE(r.boxes.empty()) << (r.boxes.empty() ? "" : r.boxes[0].text);
}

std::string Nested(char open, char close, size_t depth) {
  return std::string(depth, open) + std::string(depth, close);
}

// Iz P/S/L/X replace the data stack only while no form or operand holds a
// place in it; inside one they change nothing and still answer the letter.
// ("\x00"@Iz shows {reserve|committed|used}.)
INSTANTIATE_TEST_SUITE_P(
    DataStackRecreation, EndsNormally,
    ::testing::Values(
        ProgramCase{"iz_in_parentheses", "(\"P\"@Iz)@Px,\"\\x00\"@Iz$1@LE@Px;", "P{134217728}"},
        ProgramCase{"iz_in_brackets", "[\"P\"@Iz],(\"a\",\"b\")@Px,\"\\x00\"@Iz$1@LE@Px;", "ab{134217728}"},
        ProgramCase{"iz_as_operand", "\"\"+(\"P\"@Iz),\"ok\"@Px,\"\\x00\"@Iz$1@LE@Px;", "ok{134217728}"},
        ProgramCase{"iz_in_subject_if", "@IF{\"P\"@Iz \"x\"}@Px,\"\\x00\"@Iz$1@LE@Px;", "x{134217728}"},
        ProgramCase{"iz_in_value_as_code", "\"P\"^p,\"p@Iz\"@EV@Px,\"\\x00\"@Iz$1@LE@Px;", "P{134217728}"},
        // Between statements of the outermost member the stack is replaced.
        ProgramCase{"iz_at_statement_level", "\"P\"@Iz@Px,\"\\x00\"@Iz$1@LE@Px;", "P{33554432}"},
        ProgramCase{"iz_twice", "\"X\"@Iz,\"S\"@Iz@Px,\"\\x00\"@Iz$1@LE@Px;", "S{67108864}"}),
    [](const ::testing::TestParamInfo<ProgramCase>& i) { return std::string(i.param.name); });

// '&&' and '!!' skip their operand to the end of the expression of their own
// level: a ',' or the closing ')' or ']' of the enclosing form ends the skip,
// as ' ', ';' and '}' do.
INSTANTIATE_TEST_SUITE_P(
    ShortCircuit, EndsNormally,
    ::testing::Values(ProgramCase{"and_in_parentheses", "(\"\"&&\"x\",\"y\")@Px;", "y"},
                      ProgramCase{"and_in_brackets", "\"w\"[\"\"&&\"x\",\"z\"]@Px;", "w"},
                      ProgramCase{"and_in_list", "{\"\"&&\"x\",\"y\"}@LE@Px;", "{|y}"},
                      ProgramCase{"and_closing_parenthesis", "(\"a\",\"\"&&\"x\")@Px;", "a"},
                      ProgramCase{"and_nested_parentheses", "(\"\"&&(\"x\",\"y\"),\"z\")@Px;", "z"},
                      ProgramCase{"or_keeps_left", "(\"k\"!!\"x\",\"y\")@Px;", "ky"},
                      ProgramCase{"and_skips_at_form", "(\"\"&&@(\"x\",\"y\"),\"z\")@Px;", "z"},
                      ProgramCase{"and_skips_member_function_argument", "(\"\"&&@L(1),\"z\")@Px;", "z"},
                      // 3,000,000 nested braces in the skipped operand are passed
                      // without a level of processor stack each.
                      ProgramCase{"and_skips_deep_braces", "(\"\"&&" + Nested('{', '}', 3000000) + ",\"done\")@Px;",
                                  "done"}),
    [](const ::testing::TestParamInfo<ProgramCase>& i) { return std::string(i.param.name); });

// EV and the list-value built-ins through their registered codes.
INSTANTIATE_TEST_SUITE_P(
    EvaluatorBuiltins, EndsNormally,
    ::testing::Values(ProgramCase{"do_subject_form", "\"3\"@DO{-1}@Px;", "0"},
                      ProgramCase{"ev", "\"1+1\"@EV@Px;", "2"},
                      ProgramCase{"ev_empty", "\"\"@EV@Px,\"|\"@Px;", "\r\n|"},
                      ProgramCase{"cv", "{\"a\",\"b\"}@CV@Px;", "2"},
                      ProgramCase{"fv", "{\"a\",\"b\",\"c\"}@FV@LE@Px;", "{c|b|a}"},
                      ProgramCase{"tv", "{{1,2,3},{4,5}}@TV@LE@Px;", "{{1|4}|{2|5}|{3|}}"},
                      ProgramCase{"yv", "{{\"a\",\"b\",\"a\"},\"a\"}@YV@LE@Px;", "{0|2}"},
                      ProgramCase{"bv", "{\"x\",{\"a\",\"b\"},4}@BV@LE@Px;", "{a|b|||x}"},
                      ProgramCase{"ee_ei", "{\"a\"}@EE@EI@LE@Px;", "{a}"},
                      // "-0.4" rounds to zero: no sign.
                      ProgramCase{"format_negative_zero", "\"-0.4\":\"0D\"@Px,\"|\"@Px,\"-0.04\":\"1D\"@Px;", "0|0.0"}),
    [](const ::testing::TestParamInfo<ProgramCase>& i) { return std::string(i.param.name); });

// ---- Errors ----

// A program in error mode 1 is restarted after its first error; the restarted
// run shows what the first error left (the second error ends the process).
ProcessResult RunWithRestart(const std::string& name, const std::string& code) {
  return RunVorka(PackMember0(std::string("vorka_eval_") + name, "1@Zi," + code));
}

TEST(EvaluatorErrors, ZcShowsTheFailingStatement) {
  ProcessResult r = RunWithRestart("zc_statement", "@Zc@Px,\"-\"@Px,@QQ;");
  ASSERT_TRUE(r.started);
  ASSERT_FALSE(r.timedOut);
  // First run: no error yet, Zc empty. Restarted run: the statement of @QQ.
  EXPECT_EQ(r.out, "\r\n-@QQ;-");
  EXPECT_NE(r.exitCode, 0u);
}

// The code offset of the first error, as the restarted run reads it with Zl.
uint32_t OffsetOfFirstError(const std::string& name, const std::string& failing, std::string* statement) {
  ProcessResult r = RunWithRestart(name, "@Zl@Px,\"|\"@Px,@Zc@Px,\"|\"@Px," + failing);
  EXPECT_TRUE(r.started);
  EXPECT_FALSE(r.timedOut);
  // "0||" from the first run, then "<offset>|<statement>|".
  size_t first = r.out.find('|', r.out.find('|') + 1);
  std::string rest = first == std::string::npos ? "" : r.out.substr(first + 1);
  size_t bar = rest.find('|');
  if (statement) *statement = bar == std::string::npos ? "" : rest.substr(bar + 1, rest.size() - bar - 2);
  return static_cast<uint32_t>(std::strtoul(rest.c_str(), nullptr, 10));
}

TEST(EvaluatorErrors, DifferentRaisingCallsReportDifferentOffsets) {
  std::string undefined, notSupported, unterminated;
  uint32_t a = OffsetOfFirstError("offset_undefined", "@QQ;", &undefined);      // error 1: no such built-in
  uint32_t b = OffsetOfFirstError("offset_iz_empty", "\"\"@Iz;", &notSupported);  // error 4 in Iz
  uint32_t c = OffsetOfFirstError("offset_paren", "(\"a\";", &unterminated);     // error 5 in '('
  EXPECT_NE(a, 0u);
  EXPECT_NE(b, 0u);
  EXPECT_NE(c, 0u);
  EXPECT_NE(a, b);
  EXPECT_NE(a, c);
  EXPECT_NE(b, c);
  EXPECT_EQ(undefined, "@QQ;");
  EXPECT_EQ(notSupported, "@Iz;");  // from the failing operand on
  EXPECT_EQ(unterminated, ";");
}

TEST(EvaluatorErrors, TheMessageBoxNamesTheOffsetThatZlAnswers) {
  // Mode 3: box, then restart; the restarted run writes Zl.
  ProcessResult r = RunVorka(PackMember0("vorka_eval_box_offset", "3@Zi,@Zl@Px,\"|\"@Px,\"\"@Iz;"));
  ASSERT_TRUE(r.started);
  ASSERT_FALSE(r.timedOut);
  ASSERT_GE(r.boxes.size(), 1u);
  size_t bar = r.out.find('|');
  ASSERT_NE(bar, std::string::npos) << r.out;
  std::string offset = r.out.substr(bar + 1, r.out.find('|', bar + 1) - bar - 1);
  EXPECT_EQ(r.boxes[0].text, "Evaluator Program Counter " + offset);
}

TEST(EvaluatorErrors, ReportLinesOfTheEventLogEntry) {
  // Wine keeps no event-log entries; it prints each one on the Unix standard
  // error of the writing process (channel err:eventlog), with CR LF shown as
  // \r\n and the text cut after about 300 characters, which still holds the
  // lines read here. So the runtime is started the way a Unix shell starts it.
  std::string codeset = PackMember0("vorka_eval_report_lines", "2@Zi,@QQ;");
  vtest::UnixStartOptions o;
  o.arguments = {vtest::VorkaExePath(), codeset};
  o.winedebug = "-all,err+eventlog";
  vtest::UnixStartResult r = vtest::RunFromUnixShell(o);
  if (!r.started) GTEST_SKIP() << "no Unix shell to start from (not running under Wine)";
  ASSERT_FALSE(r.timedOut);
  size_t entry = r.err.find("err:eventlog:ReportEventW");
  ASSERT_NE(entry, std::string::npos) << r.err;
  std::string text = r.err.substr(entry);
  SYSTEMTIME now;
  GetSystemTime(&now);
  EXPECT_NE(text.find("\\r\\nRT={" + std::to_string(now.wYear) + "|"), std::string::npos) << text;
  EXPECT_NE(text.find("\\r\\nGT={" + std::to_string(now.wYear) + "|"), std::string::npos) << text;
  EXPECT_NE(text.find("\\r\\nNZ={2023|3|8|13|48|46|VorkaJX 8.16.1.0|GUI|32|}\\r\\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\\r\\nZc=@QQ;\\r\\n"), std::string::npos) << text;
}

// Errors raised by the evaluator end in a report and a restart, not in a
// crash or a hang: the restarted run shows the error number in the
// fault-module list ({module|ErrorNumber|...}).
struct ErrorCase {
  const char* name;
  std::string failing;
  const char* number;
};
class FirstError : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(FirstError, IsReportedByNumber) {
  const ErrorCase& c = GetParam();
  ProcessResult r = RunWithRestart(c.name, "\"\\x00\"@Zh$2~$1@LE@Px,\"|\"@Px," + c.failing);
  ASSERT_TRUE(r.started);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.out.substr(0, r.out.find('|', r.out.find('|') + 1) + 1), std::string("{0}|{") + c.number + "}|")
      << r.out.substr(0, 80);
  EXPECT_NE(r.exitCode, 0u);
}

std::string Alternating(size_t pairs) {
  std::string s;
  for (size_t k = 0; k < pairs; ++k) s += "{@[";
  for (size_t k = 0; k < pairs; ++k) s += "]}";
  return s;
}

INSTANTIATE_TEST_SUITE_P(
    Evaluator, FirstError,
    ::testing::Values(ErrorCase{"deep_list_expression", Nested('{', '}', 3000000) + ";", "72"},
                      ErrorCase{"deep_list_put", "\"\"^" + Nested('{', '}', 3000000) + ";", "72"},
                      // A skipped IF clause whose body nests '{' and '@[' bodies in
                      // turn: each is a body of another kind, passed by recursion.
                      ErrorCase{"deep_skipped_clause", "IF{\"\" " + Alternating(1000000) + "};", "72"},
                      // '@' digits above 65535 are error 68 at run time too, as the
                      // compiler says (they used to wrap modulo 2^32 to member 1).
                      ErrorCase{"member_number_overflow", "@.(\"@4294967297\");", "68"}),
    [](const ::testing::TestParamInfo<ErrorCase>& i) { return std::string(i.param.name); });

// A record member ('r' in a codeset file) called as a member answers the
// list of its records.
TEST(RecordMembers, CalledTheyAnswerTheirRecordList) {
  std::string source = vtest::TempFolder() + "vorka_eval_records.txt";
  std::string codeset = vtest::TempFolder() + "vorka_eval_records.vks";
  vtest::WriteText(source,
                   "0 C @1@LE@Px,\"|\"@Px,@2@LE@Px;\n"
                   "1 r \\x01a\\x03\\x01x\\x03y\\x02\\x03\\x02\n"
                   "2 r \\x00\n");
  ASSERT_TRUE(vtest::PackSource(source, codeset));
  ProcessResult r = RunVorka(codeset);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.out, "{a|{x|y}|}|~");
  EXPECT_EQ(r.exitCode, 0u) << r.err;
}

}  // namespace
