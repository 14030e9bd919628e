// Operators through the real evaluator: a statement runs from a start value.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "../tests/eval_fixture.h"
#include "char_tables.h"
#include "eval/operators.h"
#include "atforms.h"
#include "big_reference.h"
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

// Fixture that runs one statement at a time with the value operators and the '@' forms installed,
// and with TestLetters answering the letter forms. The hooks are globals that a test may rewire,
// so SetUp installs them again before each test.
class ValueOperators : public EvalTest {
 protected:
  void SetUp() override {
    EvalTest::SetUp();
    InstallValueOperators();
    InstallAtForms();
    AtLetterFormDispatch = TestLetters;
    // Clears the stop flag and the apply index, so a loop that an earlier test abandoned on an
    // error cannot show through ZV or HV.
    ResetApplyState();
  }
  // Stand-ins for the two apply built-ins: ZV sets the stop flag, HV gives
  // the index (empty when no apply-to-all runs); other letters error 1.
  static uint32_t TestLetters(uint32_t) {
    // On entry CodePosition is at the first letter after the '@'. The length checks below come
    // before p[0] and p[1] are read, so a statement that ends early is not read past CodeEnd.
    Byte* p = CodePosition;
    if (CodeEnd - p >= 2 && p[0] == 'Z' && p[1] == 'V') {
      // The flag ends the innermost loop after the current element: "@[@HV@ZV]" over {a|b|c} gives
      // {0}, while in "@[2@[@ZV]]" the outer loop still visits all three elements.
      ApplyStopFlag = 1;
    } else if (CodeEnd - p >= 2 && p[0] == 'H' && p[1] == 'V') {
      // The digits are written at the top of the data stack and EmitDecimal's return value is the
      // end of the value. Without a running loop start and end are the same address, which is the
      // empty value that "@[@HV]@HV" expects after its loop.
      WorkingValue = {DataStackTop, ApplyIndex == kNoApplyIndex ? DataStackTop
                                                               : EmitDecimal(ApplyIndex, DataStackTop)};
    } else {
      RaiseError(1);
    }
    // Both forms are two letters wide. Stepping over them lets evaluation go on with what follows,
    // as in "@HV@ZV".
    CodePosition += 2;
    return 0;
  }
};

// One row of a table test. A null expected value means the statement must raise the given error;
// otherwise the error field is not looked at.
struct OpCase {
  const char* start;  // test notation ({ | } ^)
  const char* code;   // statement; variable x holds `x`
  const char* x;
  const char* expected;  // test notation, or null with an error number
  uint32_t error;
};

// Operators apply from left to right without precedence, so 1+2*3 is 9. The plain arithmetic has
// no negative results: 5-7 is empty, while "~-" gives signed decimals. "^" is the list without
// elements and {} the list with one empty element, so removing the only element of {a} must give
// "^". Directives chain as well: for 12, "3B" keeps the value because bit 3 counted from 1 is set,
// "4Z" makes 0012 and the final 2 repeats it to 00120012.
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

// Runs each row through the evaluator with the row's start value. Both sides of the comparison go
// through Show, so list bytes are readable in a failure message.
TEST_F(ValueOperators, Table) {
  for (const OpCase& c : kCases) {
    // Set for every row, also where the statement does not use x, so no row sees the value of the
    // one before.
    SetLower('x', V(c.x));
    Outcome o = Run(c.code, V(c.start));
    if (c.expected) {
      EXPECT_FALSE(o.raised) << c.start << " " << c.code << " error " << o.number;
      EXPECT_EQ(Show(result), Show(V(c.expected))) << c.start << " " << c.code;
    } else {
      // The number is checked along with the fact of the error, so failing for another reason does
      // not pass.
      EXPECT_TRUE(o.raised && o.number == c.error) << c.start << " " << c.code << " -> "
                                                    << Show(result);
    }
  }
}

// Searches, selections and removals over inputs shaped to trip a faster
// algorithm: repeated patterns, needles as long as the text or longer,
// unordered and repeated index lists, positions past the end.
TEST_F(ValueOperators, SearchSelectRemoveEdges) {
  // 300 times 'a' and one 'b', 301 bytes in all; used after the table below.
  const std::string run = std::string(300, 'a') + "b";
  // "#" counts what precedes the first match and "~#" what follows the last; without a match both
  // give the whole length. In abababab the last "aba" starts at 4, so "~#" gives 8-4-3 = 1.
  // Indexes are taken modulo 2^32, so 4294967297 selects element 1. An empty index selects an
  // empty element but removes position 0. Removal from a text accepts any order and repeats,
  // whereas kCases expects error 2 for the list {a|b|c} with {2|0}.
  const OpCase cases[] = {
      {"aaaaab", "#x;", "aab", "3", 0},
      {"aaaaab", "~#x;", "aab", "0", 0},
      {"aaaaab", "#x;", "aaaaab", "0", 0},
      {"aaaaab", "~#x;", "aaaaab", "0", 0},
      {"abc", "#x;", "abcd", "3", 0},
      {"abc", "~#x;", "abcd", "3", 0},
      {"abc", "#x;", "", "0", 0},
      {"abc", "~#x;", "", "3", 0},
      {"abababab", "#x;", "bab", "1", 0},
      {"abababab", "~#x;", "aba", "1", 0},
      {"abababab", "~#x;", "bab", "0", 0},
      {"abcabcx", "~#x;", "abc", "1", 0},
      {"xabcabc", "#x;", "abc", "1", 0},
      {"aabaabaaab", "#x;", "aaab", "6", 0},
      {"baaabaab", "~#x;", "baaa", "4", 0},
      {"zab", "#x;", "ab", "1", 0},
      {"abzab", "~#x;", "za", "1", 0},
      {"abcd", "#x;", "cd", "2", 0},
      {"abcd", "#x;", "ce", "4", 0},
      {"abcd", "~#x;", "ab", "2", 0},
      {"{a|b|c}", "|x;", "{2|2|0|9||1x}", "{c|c|a|||b}", 0},
      {"{a|{p|q}|c}", "|x;", "{1|0|1}", "{{p|q}|a|{p|q}}", 0},
      {"{a|b}", "|x;", "{4294967297}", "{b}", 0},
      {"{a||c}", "|x;", "{1|2}", "{|c}", 0},
      {"abc", "|x;", "{2|0|5|}", "{c|a||}", 0},
      {"^", "|x;", "{0}", "{}", 0},
      {"{a|b|c}", "|x;", "^", "^", 0},
      {"abcdef", "~|x;", "{4|0|4|9|2}", "bdf", 0},
      {"abc", "~|x;", "{}", "bc", 0},
      {"abc", "~|x;", "{7}", "abc", 0},
      {"abcdefghij", "~|x;", "{9|8|1|0}", "cdefgh", 0},
      {"abcdefghij", "~|x;", "{4294967296|3}", "bcefghij", 0},
      {"abcde", "~|2;", "", "abde", 0},
      {"abcde", "~|x;", "^", "abcde", 0},
  };
  // Unlike in Table, null is not handled here, so each row needs an expected value; rows that
  // raise errors belong in kCases.
  for (const OpCase& c : cases) {
    SetLower('x', V(c.x));
    Outcome o = Run(c.code, V(c.start));
    EXPECT_FALSE(o.raised) << c.start << " " << c.code << " " << c.x << " error " << o.number;
    EXPECT_EQ(Show(result), Show(V(c.expected))) << c.start << " " << c.code << " " << c.x;
  }
  // A long run of one byte and a needle of half its length that matches only
  // at the end: every offset but one nearly matches.
  SetLower('x', std::string(150, 'a') + "b");
  // The needle has 151 bytes and the text 301, so the only match starts at 150 and ends with the
  // text: 150 bytes before it and none after.
  ASSERT_FALSE(Run("#x;", run).raised);
  EXPECT_EQ(result, "150");
  ASSERT_FALSE(Run("~#x;", run).raised);
  EXPECT_EQ(result, "0");
  // The mirror image for the search from the end: the only 'b' is at offset 0, so the match covers
  // bytes 0 to 150 and leaves 301-151 = 150 after it.
  SetLower('x', "b" + std::string(150, 'a'));
  ASSERT_FALSE(Run("~#x;", "b" + std::string(300, 'a')).raised);
  EXPECT_EQ(result, "150");
}

// The plain definitions, to compare the operators with.
uint32_t FirstAt(const std::string& t, const std::string& n) {
  // An empty needle matches before the first byte, also in an empty text.
  if (n.empty()) return 0;
  size_t at = std::string::npos;
  // The bound is written as a sum because the sizes are unsigned: t.size() - n.size() would wrap
  // around for a needle longer than the text. Here the loop simply does not run.
  for (size_t k = 0; k + n.size() <= t.size() && at == std::string::npos; ++k)
    if (t.compare(k, n.size(), n) == 0) at = k;
  // No match is reported as the text length, the same convention as the operator's.
  return at == std::string::npos ? uint32_t(t.size()) : uint32_t(at);
}

// Counts the bytes after the last match. For abababab and "bab" the last match is at 5, so the
// result is 8-5-3 = 0.
uint32_t AfterLast(const std::string& t, const std::string& n) {
  // Must come before the loop, whose start value would wrap around for a needle longer than the
  // text. The empty needle gives the whole length, as "~#" does.
  if (n.empty() || n.size() > t.size()) return uint32_t(t.size());
  // The test decrements k before the body uses it, so offsets run from t.size() - n.size() down to
  // 0 inclusive without an unsigned k ever being compared with a negative value.
  for (size_t k = t.size() - n.size() + 1; k-- > 0;)
    if (t.compare(k, n.size(), n) == 0) return uint32_t(t.size() - k - n.size());
  return uint32_t(t.size());
}

std::string Periodic(std::mt19937& rng, size_t n) {
  // Texts over two or three letters, often built from a repeated block with
  // a few bytes changed, so that near matches are everywhere.
  std::string block;
  // The block has 1 to 5 letters. It must not be empty, or the loop that repeats it would never
  // reach n.
  for (size_t k = 0, b = 1 + rng() % 5; k < b; ++k) block += char('a' + rng() % (2 + rng() % 2));
  std::string t;
  while (t.size() < n) t += block;
  // Cuts the last block short, so the length is exactly n; for n = 0 the result is empty.
  t.resize(n);
  // Overwrites at most two bytes. The check of n keeps the modulo below from dividing by zero.
  for (size_t k = 0, m = rng() % 3; k < m && n > 0; ++k) t[rng() % n] = char('a' + rng() % 3);
  return t;
}

// Compares both searches with FirstAt and AfterLast on random texts. The seed is fixed, so a
// failing round comes back on the next run.
TEST_F(ValueOperators, PositionAgreesWithPlainSearch) {
  std::mt19937 rng(1304);
  for (int round = 0; round < 3000; ++round) {
    // At least one byte long, because the cases below take remainders by t.size().
    std::string t = Periodic(rng, 1 + rng() % 60);
    std::string n;
    switch (rng() % 3) {
      case 0: {  // a piece of the text itself, perhaps changed at one byte
        // The length can be anything from 0 to the rest of the text, so empty needles and the
        // whole text both occur.
        size_t from = rng() % t.size(), len = rng() % (t.size() - from + 1);
        n = t.substr(from, len);
        if (!n.empty() && rng() % 2) n[rng() % n.size()] = char('a' + rng() % 3);
        break;
      }
      // Up to 11 bytes that are unrelated to the text, possibly none, and possibly more than the
      // text has.
      case 1: n = Periodic(rng, rng() % 12); break;
      default: n = t + Periodic(rng, rng() % 3); break;  // as long as the text or longer
    }
    SetLower('x', n);
    ASSERT_FALSE(Run("#x;", t).raised);
    ASSERT_EQ(result, std::to_string(FirstAt(t, n))) << t << " # " << n;
    ASSERT_FALSE(Run("~#x;", t).raised);
    ASSERT_EQ(result, std::to_string(AfterLast(t, n))) << t << " ~# " << n;
  }
}

// Builds the expected value of "|" and "~|" straight from their definitions while it generates the
// operands. One index list serves three checks: selecting from a list, selecting from a text and
// removing from a text.
TEST_F(ValueOperators, SelectionAndRemovalAgreeWithDefinitions) {
  std::mt19937 rng(1305);
  for (int round = 0; round < 1500; ++round) {
    // LEFT: a list of short elements, some of them nested lists.
    std::vector<std::string> elements;
    // Lists are put together from raw bytes here: 0x01 opens, 0x03 separates and 0x02 closes.
    std::string left = "\x01";
    for (size_t k = 0, n = 1 + rng() % 12; k < n; ++k) {
      std::string e;
      // The nested list brings its own separator and closing byte, which must not be taken for
      // those of the outer list.
      if (rng() % 5 == 0) e = V("{p|" + std::to_string(k) + "}");
      else for (size_t j = 0, m = rng() % 3; j < m; ++j) e += char('a' + rng() % 26);
      elements.push_back(e);
      left += (k ? "\x03" : "") + e;
    }
    left += "\x02";
    std::string text = Periodic(rng, 1 + rng() % 20);
    // Indexes in any order, repeated, past the end, some empty.
    std::vector<std::string> indexes;
    std::string right = "\x01";
    for (size_t k = 0, n = 1 + rng() % 10; k < n; ++k) {
      // Values go up to 23, while the list has at most 12 elements and the text at most 20 bytes,
      // so positions past the end occur for both.
      std::string i = rng() % 8 == 0 ? std::string() : std::to_string(rng() % 24);
      indexes.push_back(i);
      right += (k ? "\x03" : "") + i;
    }
    right += "\x02";
    std::string pickList = "\x01", pickText = "\x01";
    // Flags by position make repeats and order irrelevant, as removal from a text requires.
    std::vector<bool> drop(text.size(), false);
    for (size_t k = 0; k < indexes.size(); ++k) {
      // The separator is written even if nothing gets selected, so a missing or empty index still
      // leaves an empty element in its place.
      if (k) pickList += "\x03", pickText += "\x03";
      // The zero for an empty index counts only for removal. Both selections test for the empty
      // index themselves and do not pick position 0.
      uint32_t i = indexes[k].empty() ? 0 : uint32_t(std::stoul(indexes[k]));
      if (!indexes[k].empty() && i < elements.size()) pickList += elements[i];
      if (!indexes[k].empty() && i < text.size()) pickText += text[i];
      if (i < text.size()) drop[i] = true;
    }
    pickList += "\x02", pickText += "\x02";
    std::string kept;
    for (size_t k = 0; k < text.size(); ++k)
      if (!drop[k]) kept += text[k];
    SetLower('x', right);
    ASSERT_FALSE(Run("|x;", left).raised);
    ASSERT_EQ(Show(result), Show(pickList)) << Show(left) << " | " << Show(right);
    ASSERT_FALSE(Run("|x;", text).raised);
    ASSERT_EQ(Show(result), Show(pickText)) << text << " | " << Show(right);
    ASSERT_FALSE(Run("~|x;", text).raised);
    ASSERT_EQ(Show(result), Show(kept)) << text << " ~| " << Show(right);
  }
}

// Long operands through the operators: products and quotients of hundreds
// of digits, leading zeros and quotient digits of 9999 included.
TEST_F(ValueOperators, LongArithmeticAgreesWithReference) {
  using testing_values::Big;
  std::mt19937 rng(1308);
  for (int round = 0; round < 200; ++round) {
    std::string a, b;
    // About a third of the digits are forced to 9 and the others are random, which makes long
    // carries and large quotient digits frequent.
    for (size_t k = 0, n = 1 + rng() % 600; k < n; ++k) a += char('0' + (rng() % 3 ? rng() % 10 : 9));
    for (size_t k = 0, n = 1 + rng() % 300; k < n; ++k) b += char('0' + (rng() % 3 ? rng() % 10 : 9));
    // Every fourth operand starts with zeros, which must not show in the results: the reference
    // prints from the number, not from this text.
    if (round % 4 == 0) b = "000" + b;
    Big x = Big::FromText(a), y = Big::FromText(b);
    SetLower('x', b);
    ASSERT_FALSE(Run("*x;", a).raised);
    ASSERT_EQ(result, testing_values::Mul(x, y).Text()) << a << " * " << b;
    // The reference has no quotient for a zero divisor. The operator's answer to that, an empty
    // value, is a row of kCases.
    if (y.IsZero()) continue;
    Big q, r;
    testing_values::DivMod(x, y, &q, &r);
    ASSERT_FALSE(Run("/x;", a).raised);
    ASSERT_EQ(result, q.Text()) << a << " / " << b;
    ASSERT_FALSE(Run("\\x;", a).raised);
    ASSERT_EQ(result, r.Text()) << a << " \\ " << b;
    // The signed forms: the same digits with the point moved.
    SetLower('x', "-" + b + ".0");
    ASSERT_FALSE(Run("~*x;", a).raised);
    std::string product = testing_values::Mul(x, y).Text();
    // One decimal in the operand gives one decimal in the product: 12 ~* -3.0 is -36.0. A zero
    // product is plain "0", without sign or decimals.
    EXPECT_EQ(result, product == "0" ? "0" : "-" + product + ".0") << a << " ~* -" << b;
  }
}

// A byte of the pattern is a class name exactly when it is a letter of class
// A: 0x83 (class 0x31, lower-case flag) and the vowel marks of the
// alternative sets (class 0xB0) are letters, so they must name a class.
TEST_F(ValueOperators, PatternLettersAreTheLettersOfClassA) {
  // The tables member selects the character tables to run under, since the same byte can be a
  // letter in one set and not in another.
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
    // Restored before the checks, so neither the messages nor a later test run under the
    // alternative tables.
    SelectCharTablesDefault();
    EXPECT_EQ(o.raised ? o.number : 0u, c.error) << Show(c.start) << " ? " << Show(c.pattern);
    // A match returns the start value unchanged and a mismatch the empty value. After an error the
    // result is not looked at.
    if (!c.error) EXPECT_EQ(result, c.matches ? c.start : "") << Show(c.start) << " ? " << Show(c.pattern);
  }
}

// The '@' forms that are not built-ins. Member 5 adds one; member 3 of the
// set in variable s gives "other".
TEST_F(ValueOperators, AtForms) {
  // The statement continues from the caller's value, so calling member 5 with 1 gives 2.
  Member(5, "+1;");
  // The set is known to the statements only by its number, which is passed as text in variable s
  // for "@.[3,s]".
  uint32_t other = CreateSet('C');
  const std::string otherCode = "\"other\";";
  StoreSetMember(other, 3, 'C', reinterpret_cast<const Byte*>(otherCode.data()),
                 uint32_t(otherCode.size()));
  SetLower('s', std::to_string(other));
  // A fold puts its operator between the elements from left to right: {3|5|1} with "<" takes 3<5,
  // which gives 3, then 3<1, which gives the empty value. "@~!" and "@~&" remove a single largest
  // or smallest element, so {3|9|9|1} keeps one 9. "@(...)" joins the results of its parts and
  // "@{...}" lists them, each part starting from the same value: 5 gives 67 or {6|7}. "@[...]" on
  // a number runs that many passes and returns how many ran.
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
  // Drops what SetUp installed, so that the dispatch set below is the one InstallAtForms finds.
  ResetOperatorHooks();
  InstallValueOperators();
  // Static, so that the lambda can count without a capture and still convert to a plain function.
  // It is set to zero separately because it outlives a single run of the test.
  static int calls;
  calls = 0;
  AtFormDispatch = [](uint32_t) -> uint32_t {
    ++calls;
    // Steps over "XY", so that evaluation resumes at the second '@'.
    CodePosition += 2;
    return 0;
  };
  // Must follow the assignment above, since the routine in place at this moment is the one that
  // gets the letters.
  InstallAtForms();
  // "@XY" leaves the value alone and "@+" then adds 1 and 2. A count of exactly one shows that the
  // '+' form did not go to the earlier dispatch.
  Outcome o = Run("@XY@+;", V("{1|2}"));
  EXPECT_FALSE(o.raised) << o.number;
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(result, "3");
}

}  // namespace
}  // namespace vorka
