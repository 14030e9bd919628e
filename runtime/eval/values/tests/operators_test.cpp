// Operators through the real evaluator: a statement runs from a start value.
#include <gtest/gtest.h>

#include "../tests/eval_fixture.h"
#include "eval/operators.h"
#include "operators.h"
#include "value_text.h"

namespace vorka {
namespace {
using namespace testing_support;
using testing_values::Show;
using testing_values::V;

class ValueOperators : public EvalTest {
 protected:
  void SetUp() override {
    EvalTest::SetUp();
    InstallValueOperators();
  }
};

struct OpCase {
  const char* start;  // test notation ({ | } ^)
  const char* code;   // statement; variable x holds `x`
  const char* x;
  const char* expected;  // test notation, or null with an error number
  uint32_t error;
};

const OpCase kCases[] = {
    {"1", "+2*3;", "", "9", 0},
    {"5", "-7;", "", "", 0},
    {"7", "/0;", "", "", 0},
    {"7", "\\2;", "", "1", 0},
    {"12345678901234567890", "*98765432109876543210;", "",
     "1219326311370217952237463801111263526900", 0},
    {"abc", "<\"abd\";", "", "abc", 0},
    {"abd", "<\"abc\";", "", "", 0},
    {"x", "=\"x\";", "", "x", 0},
    {"a", "&\"b\";", "", "a", 0},
    {"a", "!\"b\";", "", "b", 0},
    {"9", "<10;", "", "9", 0},
    {"{a|b|c}", "$2;", "", "{a|b}", 0},
    {"{a|b|c}", "%1;", "", "{c}", 0},
    {"{a|b|c}", "~$1;", "", "{b|c}", 0},
    {"{a|b|c}", "~%3;", "", "^", 0},
    {"{a|b|c}", "$0;", "", "^", 0},
    {"{a|b|c}", "~$0;", "", "{a|b|c}", 0},
    {"{a|b|c}", "$5;", "", "{a|b|c}", 0},
    {"abcdef", "$2;", "", "ab", 0},
    {"abcdef", "~%2;", "", "abcd", 0},
    {"", "$x;", "{1}", "^", 0},
    {"", "$2;", "", "", 0},
    {"hello", "#\"l\";", "", "2", 0},
    {"hello", "~#\"l\";", "", "1", 0},
    {"hello", "#\"z\";", "", "5", 0},
    {"{a|b|c}", "#\"b\";", "", "1", 0},
    {"{a|b|c}", "#\"z\";", "", "3", 0},
    {"{a|b|c|b}", "~#\"b\";", "", "0", 0},
    {"{a|b|c}", "~#\"a\";", "", "2", 0},
    {"{{a|1}|{b|2}}", "#x;", "{b}", "1", 0},
    {"{a|b|c}", "|1;", "", "b", 0},
    {"{a|b|c}", "|x;", "{2|0}", "{c|a}", 0},
    {"{a|b|c}", "|x;", "{1||7|1}", "{b|||b}", 0},
    {"{a|b|c}", "~|1;", "", "{a|c}", 0},
    {"{a|b|c}", "~|x;", "{0|2}", "{b}", 0},
    {"{a}", "~|0;", "", "^", 0},
    {"{a|b|c}", "~|x;", "{2|0}", nullptr, 2},
    {"abc", "~|x;", "{0|2}", "b", 0},
    {"abc", "|5;", "", "", 0},
    {"AB12", "?\"2U2N\";", "", "AB12", 0},
    {"AB12x", "?\"2U2N\";", "", "", 0},
    {"AB12x", "~?\"2U2N\";", "", "AB12x", 0},
    {"555-1234", "?\"3N-4N\";", "", "555-1234", 0},
    {"Ab", "?\"1U1L\";", "", "Ab", 0},
    {"Ab", "?\"A\";", "", "Ab", 0},
    {"Ab", "?\"N\";", "", "", 0},
    {"Ab", "?\"3\";", "", nullptr, 2},
    {"Ab", "?\"2x\";", "", nullptr, 2},
    {"Ab", "?\"a\";", "", nullptr, 2},
    {"1.5", "~+\"2.25\";", "", "3.75", 0},
    {"1", "~-\"2.5\";", "", "-1.5", 0},
    {"-7", "~\\2;", "", "-1", 0},
    {"10.00", "~/3;", "", "3.33", 0},
};

TEST_F(ValueOperators, Table) {
  for (const OpCase& c : kCases) {
    SetLower('x', V(c.x));
    Outcome o = Run(c.code, V(c.start));
    if (c.expected) {
      EXPECT_FALSE(o.raised) << c.start << " " << c.code << " error " << o.number;
      EXPECT_EQ(Show(result), Show(V(c.expected))) << c.start << " " << c.code;
    } else {
      EXPECT_TRUE(o.raised && o.number == c.error) << c.start << " " << c.code << " -> "
                                                    << Show(result);
    }
  }
}

}  // namespace
}  // namespace vorka
