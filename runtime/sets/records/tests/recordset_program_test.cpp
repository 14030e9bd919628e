// Record sets as a program meets them: the sixteen built-ins run by Vorka.exe
// on the in-runtime engine, from one conformance table of program fragments
// and their answers.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "vorka_program.h"

namespace {

struct Row {
  const char* name;
  std::string code;      // member 0; D holds {0|0}, a tag "T" with key count 2
  std::string expected;  // standard output, in list notation
};

// Tag 0 of set 0 named T with two key fields, its designator in D.
const std::string kTwoKeys = "{0,\"T\",2}@TC(0)^D,";

class RecordSetFunctions : public ::testing::TestWithParam<Row> {};

TEST_P(RecordSetFunctions, Answer) {
  const Row& c = GetParam();
  std::string codeset = vtest::PackProgram(std::string("vorka_rs_") + c.name, "0 C " + c.code + "\n");
  ASSERT_FALSE(codeset.empty());
  vtest::ProcessResult r = vtest::RunVorka(codeset);
  ASSERT_TRUE(r.started);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(vtest::Notation(r.out), c.expected) << c.code;
  EXPECT_EQ(r.exitCode, 0u) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Basics, RecordSetFunctions,
    ::testing::Values(
        Row{"tc_create", kTwoKeys + "D@LE@Px;", "{0|0}"},
        Row{"cc_store", kTwoKeys + "{{\"a\",\"b\",\"c\"},{\"x\"}}@CC(D)@LE@Px;", "{{a|b}|{x}}"},
        Row{"bc_flags", kTwoKeys + "{{\"a\",\"b\"},{\"x\"}}@CC(D,12),{\"a\",\"b\"}@BC(D)@LE@Px;", "{1|1|2}"}),
    [](const ::testing::TestParamInfo<Row>& i) { return std::string(i.param.name); });

}  // namespace
