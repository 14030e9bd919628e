/*
 * Checks the comparison routines for encoded values against tables of operand pairs with their
 * expected answers, then against random number-like texts. The tables write lists with braces and
 * bars, and each test converts both texts before it calls the routine. The table tests pin down
 * single rules, while the random test asserts properties that must hold for whatever pair comes
 * up.
 */
#include "collation.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "value_text.h"

namespace vorka {
namespace {
using namespace testing_values;

// Shared by the collation, bounded and list tables; in the latter two b takes the part of the key.
struct Order {
  const char* a;
  const char* b;
  int expected;  // a against b
};

// Each case is also checked with the operands swapped.
const Order kCollate[] = {
    {"9", "10", kCollateLess},
    {"007", "7", kCollateGreater},
    {"12.5", "123", kCollateLess},
    {"1.25", "1.3", kCollateLess},
    {"{a|2}", "{a|10}", kCollateLess},
    {"a2", "a10", kCollateGreater},
    {"-5", "-3", kCollateLess},
    {"-12", "-123", kCollateGreater},
    {"x-5", "x-3", kCollateGreater},
    {"abc", "abcd", kCollateLess},
    {"", "a", kCollateLess},
    {"", "", kCollateEqual},
    {"{12|x}", "{12.5|x}", kCollateLess},
    {"12x", "12.5", kCollateLess},
    {"12.5", "12.5", kCollateEqual},
    {"abc", "abd", kCollateLess},
    {"Z", "a", kCollateLess},
    {"{b|-5}", "{b|-40}", kCollateGreater},
    {"99999999999999999999999", "100000000000000000000000", kCollateLess},
    {"x9", "x10", kCollateGreater},
    {"-5", "5", kCollateLess},
};

TEST(Collation, CollateCompareTable) {
  for (const Order& c : kCollate) {
    std::string a = V(c.a), b = V(c.b);
    EXPECT_EQ(CollateCompare(B(a), E(a), B(b), E(b)), c.expected) << c.a << " vs " << c.b;
    // Swapping the operands must mirror the answer. The formula 2 - expected needs kCollateEqual
    // to be 1 and the other two constants to add up to 2.
    EXPECT_EQ(CollateCompare(B(b), E(b), B(a), E(a)), 2 - c.expected) << c.b << " vs " << c.a;
  }
}

TEST(Collation, EqualityAndByteOrder) {
  std::string ab = "ab", abc = "abc", z = "Z", a = "a";
  // ValuesEqual answers 1 or -1, not a truth value, so a caller that tests it for nonzero would
  // take different values for equal ones.
  EXPECT_EQ(ValuesEqual(B(ab), E(ab), B(abc), E(abc)), -1);
  EXPECT_EQ(ValuesEqual(B(abc), E(abc), B(abc), E(abc)), 1);
  EXPECT_EQ(CompareBytes(B(z), E(z), B(a), E(a)), kCollateLess);
  EXPECT_EQ(CompareBytes(B(ab), E(ab), B(abc), E(abc)), kCollateLess);
  EXPECT_EQ(CompareBytes(B(abc), E(abc), B(ab), E(ab)), kCollateGreater);
  // The word-wise compare from both ends must find a difference anywhere.
  std::string x(37, 'q');
  // The length of 37 is 4 * 8 + 5 and also 9 * 4 + 1, so whole words cannot cover the text exactly
  // and the leftover bytes are tested too.
  for (size_t k = 0; k < x.size(); ++k) {
    std::string y = x;
    y[k] = 'r';
    EXPECT_EQ(ValuesEqual(B(x), E(x), B(y), E(y)), -1) << k;
  }
}

// An empty key element matches whatever stands in its place, and the comparison stops as equal
// where the key runs out. A nested key may be shorter than its counterpart: {{p|q}|b} against
// {{p}|b} skips q and goes on to compare b with b.
const Order kBounded[] = {
    {"{a|z|q}", "{a|}", kCollateEqual},
    {"{a|b}", "{a}", kCollateEqual},
    {"{a|b}", "{ab}", kCollateLess},
    {"{x|b}", "{|b}", kCollateEqual},
    {"{x|c}", "{|b}", kCollateGreater},
    {"{{p|q}|b}", "{{p}|b}", kCollateEqual},
    {"{{p|q}|b}", "{{p}|c}", kCollateLess},
    {"{ab|c}", "{a}", kCollateGreater},
    {"{a|9}", "{a|10}", kCollateLess},
};

// The operands are not swapped here, because the two sides follow different rules.
TEST(Collation, BoundedListKeys) {
  for (const Order& c : kBounded) {
    std::string a = V(c.a), b = V(c.b);
    EXPECT_EQ(CollateCompareListsBounded(B(a), E(a), B(b), E(b)), c.expected)
        << c.a << " vs " << c.b;
  }
}

// Unlike the bounded form, this comparison does not resume after a nested list: {{a}|c} and
// {{a}|b} are equal although c and b differ.
TEST(Collation, ListsEndAtTheFirstClosingByte) {
  const Order cases[] = {
      {"{a|b}", "{a}", kCollateEqual},          // key ends, A goes on
      {"{a}", "{a|b}", kCollateLess},           // A ends first
      {"{a}zzz", "{a}", kCollateEqual},         // nothing after the close counts
      {"{{a}|c}", "{{a}|b}", kCollateEqual},    // first 0x02 (nested) ends it
      {"{ab}", "{a}", kCollateGreater},
      {"{x|1}", "{|2}", kCollateLess},
  };
  for (const Order& c : cases) {
    std::string a = V(c.a), b = V(c.b);
    EXPECT_EQ(CollateCompareLists(B(a), E(a), B(b), E(b)), c.expected) << c.a << " vs " << c.b;
  }
}

// The expected answer is 1 for a match and -1 for none; index counts from 0.
struct Match {
  const char* list;
  int index;  // element index
  const char* key;
  int expected;
};

// Inside a list key an empty element matches anything and missing trailing elements are ignored,
// but a key with more elements than the list fails, as {|b|c} does on {x|b}. A key that is empty
// as a whole matches only an empty element.
const Match kMatches[] = {
    {"{{a|b|c}|x}", 0, "{a|b}", 1},   {"{{x|b}}", 0, "{|b}", 1},  {"{p||q}", 1, "", 1},
    {"{p|a|q}", 1, "a", 1},           {"{p|ab|q}", 1, "a", -1},   {"{p|{a}|q}", 1, "a", -1},
    {"{p|a|q}", 1, "ab", -1},         {"{p|a|q}", 1, "", -1},     {"{{a|b}}", 0, "{a|c}", -1},
    {"{{a|{b|c}|d}}", 0, "{a|{b}}", 1}, {"{{x|b}}", 0, "{|b|c}", -1},
};

TEST(Collation, MatchElement) {
  for (const Match& m : kMatches) {
    std::string l = V(m.list), key = V(m.key);
    // Find the marker of element m.index at depth 1.
    const uint8_t* cur = B(l);
    // MatchElement takes the marker in front of the element, not its first byte. For index 0 the
    // loop does not run and cur stays on the opening 0x01; for index 1 of {p|{a}|q} it stops at
    // the first 0x03. Separators of nested lists have a depth above 1 and are not counted.
    int depth = 0, idx = 0;
    for (const uint8_t* p = B(l); p < E(l) && idx < m.index; ++p) {
      if (*p == 0x01) ++depth;
      else if (*p == 0x02) --depth;
      else if (*p == 0x03 && depth == 1 && ++idx == m.index) cur = p;
    }
    EXPECT_EQ(MatchElement(cur, E(l), B(key), E(key)), m.expected) << m.list << " / " << m.key;
  }
}

// Random number-like texts: antisymmetry and equal <=> identical must hold;
// transitivity is only counted (the collation rules contain intransitive
// triples; the sort stays safe either way).
TEST(Collation, PropertiesOverNumberLikeTexts) {
  std::mt19937 rng(12345);
  const char alphabet[] = "0123456789..--x";
  auto gen = [&]() {
    std::string s;
    int n = rng() % 6;
    // The point and the minus sign stand twice in the alphabet, so each is drawn twice as often as
    // a single digit. The - 1 leaves out the terminating zero byte.
    for (int k = 0; k < n; ++k) s += alphabet[rng() % (sizeof alphabet - 1)];
    if (rng() % 4 == 0) s = "\x01" + s + "\x03" + std::string(1, alphabet[rng() % 10]) + "\x02";
    return s;
  };
  std::vector<std::string> pool;
  for (int k = 0; k < 300; ++k) pool.push_back(gen());
  int intransitive = 0;
  std::string example;
  // All 90000 ordered pairs run, including each text with itself, so the equal answer is exercised
  // as well.
  for (size_t i = 0; i < pool.size(); ++i)
    for (size_t j = 0; j < pool.size(); ++j) {
      const std::string &a = pool[i], &b = pool[j];
      int ab = CollateCompare(B(a), E(a), B(b), E(b));
      int ba = CollateCompare(B(b), E(b), B(a), E(a));
      ASSERT_EQ(ab, 2 - ba) << Show(a) << " / " << Show(b);
      // Equal numeric value is not enough for an equal answer: 007 and 7 must compare as
      // different.
      ASSERT_EQ(ab == kCollateEqual, a == b) << Show(a) << " / " << Show(b);
    }
  // A sample, since all triples of 300 texts would be 27 million.
  for (int t = 0; t < 200000; ++t) {
    const std::string &a = pool[rng() % pool.size()], &b = pool[rng() % pool.size()],
                      &c = pool[rng() % pool.size()];
    if (CollateCompare(B(a), E(a), B(b), E(b)) == kCollateLess &&
        CollateCompare(B(b), E(b), B(c), E(c)) == kCollateLess &&
        CollateCompare(B(a), E(a), B(c), E(c)) != kCollateLess) {
      if (intransitive++ == 0) example = Show(a) + " < " + Show(b) + " < " + Show(c);
    }
  }
  std::printf("intransitive triples found: %d%s%s\n", intransitive, example.empty() ? "" : ", e.g. ",
              example.c_str());
}

}  // namespace
}  // namespace vorka
