// Operators through the real evaluator: a statement runs from a start value.
#include <gtest/gtest.h>

#include "../tests/eval_fixture.h"
#include "char_tables.h"
#include "eval/operators.h"
#include "atforms.h"
#include "decimal.h"
#include "eval/raise.h"
#include "eval/set_store.h"
#include "eval/values/operators.h"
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
    InstallAtForms();
    AtLetterFormDispatch = TestLetters;
    ResetApplyState();
  }
  // Stand-ins for the two apply built-ins: ZV sets the stop flag, HV gives
  // the index (empty when no apply-to-all runs); other letters error 1.
  static uint32_t TestLetters(uint32_t) {
    Byte* p = CodePosition;
    if (CodeEnd - p >= 2 && p[0] == 'Z' && p[1] == 'V') {
      ApplyStopFlag = 1;
    } else if (CodeEnd - p >= 2 && p[0] == 'H' && p[1] == 'V') {
      WorkingValue = {DataStackTop, ApplyIndex == kNoApplyIndex ? DataStackTop
                                                               : EmitDecimal(ApplyIndex, DataStackTop)};
    } else {
      RaiseError(1);
    }
    CodePosition += 2;
    return 0;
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
    // Formatting directives.
    {"7", ":3Z;", "", "007", 0},
    {"1234567", ":2N;", "", "12,345.67", 0},
    {"1234567", ":0N;", "", "1,234,567", 0},
    {"5", ":2N;", "", "0.05", 0},
    {"12", ":2N;", "", "0.12", 0},
    {"-5", ":2N;", "", "-0.05", 0},
    {"-123456.7", ":1N;", "", "-12,345.67", 0},
    {"9.96", ":1D;", "", "10.0", 0},
    {"-9.96", ":1D;", "", "-10.0", 0},
    {"12.345", ":2D;", "", "12.35", 0},
    {"12.345", ":0D;", "", "12", 0},
    {"9.5", ":0D;", "", "10", 0},
    {"1.2", ":3D;", "", "1.200", 0},
    {"12", ":2D;", "", "12.00", 0},
    {"12.34", ":2D;", "", "12.34", 0},
    {"-12.345", ":2I;", "", "-1235", 0},
    {"1,234.5", ":0I;", "", "1235", 0},
    {"ab", ":3;", "", "ababab", 0},
    {"ab", ":0;", "", "", 0},
    {"12", ":3B;", "", "12", 0},
    {"12", ":1B;", "", "", 0},
    {"12", ":0B;", "", "", 0},
    {"2147483648", ":32B;", "", "2147483648", 0},
    {"12", ":33B;", "", "", 0},
    {"ab", ":5C;", "", " ab  ", 0},
    {"ab", ":3L;", "", "ab ", 0},
    {"abcd", ":2L;", "", "abcd", 0},
    {"5", ":3R;", "", "  5", 0},
    {"12", ":5A;", "", "4", 0},
    {"12", ":3O;", "", "15", 0},
    {"1", ":4P;", "", "16", 0},
    {"1", ":32P;", "", "0", 0},
    {"16", ":4H;", "", "1", 0},
    {"4294967295", ":40H;", "", "0", 0},
    {"x", ":3X;", "", "x", 0},
    {"1234", ":2N2D3R;", "", "12.34", 0},
    {"12", ":3B4Z2;", "", "00120012", 0},
    {"ab", ":x;", "", "ab", 0},
    {"ab", ":4000000000;", "", nullptr, 59},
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

// A byte of the pattern is a class name exactly when it is a letter of class
// A: 0x83 (class 0x31, lower-case flag) and the vowel marks of the
// alternative sets (class 0xB0) are letters, so they must name a class.
TEST_F(ValueOperators, PatternLettersAreTheLettersOfClassA) {
  struct Case {
    void (*tables)();
    std::string start, pattern;
    bool matches;
    uint32_t error;
  };
  const Case cases[] = {
      {SelectCharTablesDefault, "\x83", "A", true, 0},
      {SelectCharTablesDefault, "\x83", "\x83", false, 2},
      {SelectCharTablesDefault, "a\x83", "1L1A", true, 0},
      {SelectCharTablesAlt1, "\xf0", "A", true, 0},
      {SelectCharTablesAlt1, "\xf0", "\xf0", false, 2},
      {SelectCharTablesAlt2, "\xc0\xc1", "2A", true, 0},
      {SelectCharTablesAlt2, "\xc0", "\xc0", false, 2},
      {SelectCharTablesDefault, "a-", "1A-", true, 0},
  };
  for (const Case& c : cases) {
    c.tables();
    Outcome o = Run("?\"" + c.pattern + "\";", c.start);
    SelectCharTablesDefault();
    EXPECT_EQ(o.raised ? o.number : 0u, c.error) << Show(c.start) << " ? " << Show(c.pattern);
    if (!c.error) EXPECT_EQ(result, c.matches ? c.start : "") << Show(c.start) << " ? " << Show(c.pattern);
  }
}

// The '@' forms that are not built-ins. Member 5 adds one; member 3 of the
// set in variable s gives "other".
TEST_F(ValueOperators, AtForms) {
  Member(5, "+1;");
  uint32_t other = CreateSet('C');
  const std::string otherCode = "\"other\";";
  StoreSetMember(other, 3, 'C', reinterpret_cast<const Byte*>(otherCode.data()),
                 uint32_t(otherCode.size()));
  SetLower('s', std::to_string(other));
  const OpCase cases[] = {
      // Folds.
      {"{1|2|3}", "@+;", "", "6", 0},
      {"{}", "@!;", "", "", 0},
      {"", "@+;", "", "", 0},
      {"abc", "@+;", "", nullptr, 11},
      {"{b|c|a}", "@!;", "", "c", 0},
      {"{b|c|a}", "@&;", "", "a", 0},
      {"{1|5|3}", "@<;", "", "1", 0},
      {"{3|5|1}", "@<;", "", "", 0},
      {"{1|5|3}", "@&;", "", "1", 0},
      {"{5|7|0}", "@-;", "", "", 0},
      {"{7|3Z}", "@:;", "", "007", 0},
      {"{9|99|999}", "@*;", "", "890109", 0},
      {"{abc|b}", "@#;", "", "1", 0},
      // Tilde folds.
      {"{3|9|9|1}", "@~!;", "", "{3|9|1}", 0},
      {"{3|1|5|1}", "@~&;", "", "{3|5|1}", 0},
      {"{1|3|5}", "@~&;", "", "{3|5}", 0},
      {"{7}", "@~!;", "", "^", 0},
      {"{1.5|-2}", "@~+;", "", "-0.5", 0},
      {"{abc|1|1}", "@~$;", "", "c", 0},
      {"", "@~+;", "", "", 0},
      {"", "@~:;", "", nullptr, 2},
      {"{1|2}", "@~:;", "", nullptr, 2},
      // Subject forms.
      {"5", "@(+1,+2);", "", "67", 0},
      {"5", "@();", "", "5", 0},
      {"5", "@(,+1);", "", "56", 0},
      {"5", "@(+1;", "", nullptr, 5},
      {"5", "@{+1,+2};", "", "{6|7}", 0},
      {"5", "@{};", "", "{5}", 0},
      {"5", "@{,+1};", "", "{5|6}", 0},
      {"5", "@{,};", "", "{5}", 0},
      {"5", "@{+1;", "", nullptr, 6},
      // Apply-to-all.
      {"{1|2}", "@[+1];", "", "{2|3}", 0},
      {"3", "@[+1];", "", "3", 0},
      {"3", "@[@ZV];", "", "1", 0},
      {"0", "@[+1];", "", "0", 0},
      {"^", "@[+1]+0;", "", "0", 0},
      {"5", "@[];", "", "5", 0},
      {"", "@[+1];", "", nullptr, 4},
      {"1x", "@[+1];", "", nullptr, 4},
      {"{1}", "@[+1;", "", nullptr, 10},
      {"{1|2", "@[+1];", "", nullptr, 11},
      {"{a|b|c}", "@[@HV];", "", "{0|1|2}", 0},
      {"{a|b|c}", "@[@HV@ZV];", "", "{0}", 0},
      {"{x|y}", "@[2@[@HV]@HV];", "", "{0|1}", 0},
      {"{x|y|z}", "@[2@[@ZV]];", "", "{1|1|1}", 0},
      {"{x|y}", "@[@HV]@HV;", "", "", 0},
      // Calls by number and by name.
      {"1", "@5;", "", "2", 0},
      {"1", "@.[5];", "", "2", 0},
      {"1", "@.[x];", "5x", "2", 0},
      {"1", "@.[y];", "", nullptr, 16},
      {"1", "@.[5q];", "", nullptr, 16},
      {"1", "@.[5,.];", "", "1", 0},
      {"1", "@.[3,s];", "", "other", 0},
      {"1", "@.(\"+2\");", "", "3", 0},
      {"1", "@.Lname];", "", nullptr, 76},
      {"1", "@.tools[a];", "", nullptr, 22},
      {"1", "@^;", "", nullptr, 1},
      {"1", "@QQ;", "", nullptr, 1},
  };
  for (const OpCase& c : cases) {
    // An error abandons the forms it interrupts; the restart path resets the
    // apply state as it does the rest of the evaluator.
    ResetApplyState();
    SetLower('x', V(c.x));
    Outcome o = Run(c.code, V(c.start));
    if (c.expected) {
      EXPECT_FALSE(o.raised) << c.start << " " << c.code << " error " << o.number;
      EXPECT_EQ(Show(result), Show(V(c.expected))) << c.start << " " << c.code;
    } else {
      EXPECT_TRUE(o.raised && o.number == c.error)
          << c.start << " " << c.code << " -> " << Show(result) << " error " << o.number;
    }
  }
}

// A letter after '@' goes to the routine AtFormDispatch held before the
// table was installed, so an earlier built-in dispatch keeps its forms.
TEST_F(ValueOperators, LettersReachThePreviousDispatch) {
  ResetOperatorHooks();
  InstallValueOperators();
  static int calls;
  calls = 0;
  AtFormDispatch = [](uint32_t) -> uint32_t {
    ++calls;
    CodePosition += 2;
    return 0;
  };
  InstallAtForms();
  Outcome o = Run("@XY@+;", V("{1|2}"));
  EXPECT_FALSE(o.raised) << o.number;
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(result, "3");
}

}  // namespace
}  // namespace vorka
