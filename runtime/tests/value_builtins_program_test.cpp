// The text, encode, list and display-token built-ins as a program meets them
// in Vorka.exe: lists printed in their display form with LE.
#include <string>

#include <windows.h>

#include <gtest/gtest.h>

#include "vorka_program.h"

namespace {

using vtest::PackMember0;
using vtest::ProcessResult;
using vtest::RunVorka;

// Each row is a small program and the exact bytes it must print. One parameterised test packs the
// source, runs it in the real runtime and compares the output, so a row covers parsing, the
// built-in and printing together. Several rows chain a conversion with its inverse, such as QI and
// QE, and expect the starting value back.
struct ProgramCase {
  const char* name;
  std::string code;
  std::string out;
};

class ValueBuiltinProgram : public ::testing::TestWithParam<ProgramCase> {};

TEST_P(ValueBuiltinProgram, PrintsItsAnswer) {
  const ProgramCase& c = GetParam();
  ProcessResult r = RunVorka(PackMember0(std::string("vorka_values_") + c.name, c.code));
  ASSERT_TRUE(r.started);
  ASSERT_FALSE(r.timedOut);
  // Compared raw, without list notation, because the programs turn lists into text themselves with
  // LE.
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.exitCode, 0u) << r.err;
  EXPECT_TRUE(r.boxes.empty()) << (r.boxes.empty() ? "" : r.boxes[0].text);
}

// Rows that show a rule: OA splits at two spaces but keeps a single one; GV cuts five items into
// groups of 2 and leaves a short last group; UV sorts numbers by value and before text, so 9
// precedes 10; MV joins lists and drops the empty item; FE writes a slash as =2F, its hex code,
// and joins items with ^; HI accepts both kinds of slash, while HE writes only backslashes.
INSTANTIATE_TEST_SUITE_P(
    Families, ValueBuiltinProgram,
    ::testing::Values(
        // Text conversion
        ProgramCase{"ua", "\"hello\"@UA@Px;", "HELLO"},
        ProgramCase{"oa", "\"one two  three\"@OA@LE@Px;", "{one two|three}"},
        ProgramCase{"ra", "{\"a--b--c\",\"--\"}@RA@LE@Px;", "{a|b|c}"},
        ProgramCase{"ja", "{{\"a\",\"b\",\"c\"},\", \"}@JA@Px;", "a, b, c"},
        ProgramCase{"ka", "\"1234567.891\"@KA@Px;", "1,234,567.891"},
        ProgramCase{"ma", "\"o'sullivan AND john's\"@MA@Px;", "O'Sullivan And John's"},
        ProgramCase{"ba", "\"10\"@BA@Px,\"|\"@Px,\"1010b\"@BA@Px;", "1010b|10"},
        // Encode and decode
        ProgramCase{"be_bi", "\"abc\"@BE@Px,\"|\"@Px,\"YWJj\"@BI@Px;", "YWJj|abc"},
        ProgramCase{"fe", "{\"a b\",\"c/d\"}@FE@Px;", "{a b^c=2Fd}"},
        ProgramCase{"he_hi", "\"C:/dir\\file\"@HI@LE@Px,{\"C:\",\"dir/\",\"file\"}@HE@Px;",
                    "{C:|dir|file}C:\\dir\\file"},
        ProgramCase{"se_ze", "\"A\"@SE@Px,\"AB\"@ZE@LE@Px;", "65{65|66}"},
        ProgramCase{"qi_qe", "\"258\"@QI@QE@Px;", "258"},
        // List and value
        ProgramCase{"xv", "\"3\"@XV@LE@Px;", "{0|1|2}"},
        ProgramCase{"gv", "{2,{\"a\",\"b\",\"c\",\"d\",\"e\"}}@GV@LE@Px;", "{{a|b}|{c|d}|{e}}"},
        ProgramCase{"uv", "{\"b\",\"10\",\"a\",\"9\"}@UV@LE@Px;", "{9|10|a|b}"},
        ProgramCase{"mv", "{{\"a\",\"b\"},\"\",{\"c\"}}@MV@LE@Px;", "{a|b|c}"},
        ProgramCase{"hv", "{\"a\",\"b\",\"c\"}@[@HV]@LE@Px;", "{0|1|2}"},
        ProgramCase{"wv", "{\"Ab\",\"aB\"}@WV@LE@Px;", "{Ab|aB}"},
        // Display tokens and offsets
        ProgramCase{"tokens_va", "\"x\"@Fd@Va@TO@VA@Px;", "x"},
        ProgramCase{"hb", "@HB@LE@Px;", "{0|0}"},
        ProgramCase{"wa", "{\"a\",\"b\"@Tb}@Fr@WA@Px;", "{\"a\",\"b\"@Tb}@Fr"},
        ProgramCase{"ci_ce", "\"r255g0b0,t\"@CI@CE@Px;", "r255g0b0t"},
        ProgramCase{"gi", "\"239\"@Gi@SE@LE@Px;", "{9|255}"}),
    [](const ::testing::TestParamInfo<ProgramCase>& i) { return std::string(i.param.name); });

}  // namespace
