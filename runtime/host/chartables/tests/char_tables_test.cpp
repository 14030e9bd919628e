/*
 * Checks the contents of the built-in sets through their accessors and the switching through the
 * active CharTables. Some tests walk all 256 bytes and verify relations between tables, such as
 * inverse permutations and case pairs that map back to each other. A parameterised test pins
 * single entries, one named test per row. The selection test ends on the default set, which leaves
 * the process in its starting state for tests that run later.
 */
#include "char_tables.h"

#include <gtest/gtest.h>

#include <set>

namespace vorka {
namespace {

// The addresses are taken during static initialisation. That works because the accessors only
// return references to constant objects.
const CharTableSet* AllSets[] = {&DefaultCharTableSet(), &Alt1CharTableSet(), &Alt2CharTableSet()};

TEST(CharTables, SelectionSwitchesAllEightPointers) {
  SelectCharTablesAlt1();
  EXPECT_EQ(CharTables.classFlags, Alt1CharTableSet().classFlags);
  EXPECT_EQ(CharTables.sortWeights, Alt1CharTableSet().sortWeights);
  SelectCharTablesAlt2();
  EXPECT_EQ(CharTables.upperCase, Alt2CharTableSet().upperCase);
  // The second alternative shares folds and order with the default set.
  EXPECT_EQ(CharTables.plainFold, DefaultCharTableSet().plainFold);
  EXPECT_EQ(CharTables.collationOrder, DefaultCharTableSet().collationOrder);
  SelectCharTablesDefault();
  // Walks the eight members as an array starting at the first one. This relies on the set holding
  // only pointers of the same type in a row; a field of another type among them would break the
  // walk here and in the Entry test.
  const uint8_t* const* active = &CharTables.classFlags;
  const uint8_t* const* def = &DefaultCharTableSet().classFlags;
  for (int i = 0; i < 8; ++i) EXPECT_EQ(active[i], def[i]) << i;
}

TEST(CharTables, SortOrderIsPermutationAndInverseOfWeights) {
  for (const CharTableSet* s : AllSets) {
    std::set<int> seen;
    for (int b = 0; b < 256; ++b) {
      // 256 different weights among 256 bytes mean that each sort position is used exactly once.
      // The next check then proves that the order table leads from that position back to the byte.
      seen.insert(s->sortWeights[b]);
      EXPECT_EQ(s->collationOrder[s->sortWeights[b]], b);
      // Control bytes, which include the list bytes 0x01 to 0x03, sort at their own value.
      if (b < 0x20) { EXPECT_EQ(s->sortWeights[b], b); }
    }
    EXPECT_EQ(seen.size(), 256u);
  }
}

TEST(CharTables, ClassValuesComeFromTheKnownList) {
  const std::set<int> allowed = {0x00, 0x01, 0x02, 0x03, 0x0C, 0x10, 0x18, 0x20, 0x30, 0x31,
                                 0x48, 0x50, 0x58, 0x60, 0x70, 0x80, 0x90, 0xA0, 0xB0};
  for (const CharTableSet* s : AllSets)
    for (int b = 0; b < 256; ++b) EXPECT_TRUE(allowed.count(s->classFlags[b])) << std::hex << b;
  // Only '0'-'9' carry the digit class in every set.
  for (const CharTableSet* s : AllSets)
    for (int b = 0; b < 256; ++b)
      EXPECT_EQ(s->classFlags[b] == kCharDigit, b >= '0' && b <= '9') << std::hex << b;
}

TEST(CharTables, CaseMapsInvertEachOtherAndAgreeWithClasses) {
  for (const CharTableSet* s : AllSets) {
    for (int b = 0; b < 256; ++b) {
      // In the default set FF has the upper form 9F, so 9F must map down to FF and FF must be its
      // own lower form. Bytes without case map to themselves in both tables and pass unchecked.
      int up = s->upperCase[b], lo = s->lowerCase[b];
      if (up != b) {
        EXPECT_EQ(s->lowerCase[up], b) << std::hex << b;
        EXPECT_EQ(lo, b) << std::hex << b;  // a byte is never both
      }
      if (lo != b) { EXPECT_EQ(s->upperCase[lo], b) << std::hex << b; }
    }
  }
  // Default set: every cased letter pair is flagged upper / lower.
  const CharTableSet& d = DefaultCharTableSet();
  int pairs = 0;
  // Counts from the upper-case side only, so each pair counts once. The class must equal the flag
  // exactly: a letter without case, which has both bits, would fail here.
  for (int b = 0; b < 256; ++b)
    if (d.lowerCase[b] != b) {
      ++pairs;
      EXPECT_EQ(d.classFlags[b], kCharUpper) << std::hex << b;
      EXPECT_EQ(d.classFlags[d.lowerCase[b]], kCharLower) << std::hex << b;
    }
  EXPECT_EQ(pairs, 60);
}

// One expected table entry. The text in what serves twice, as the failure message and, cleaned up,
// as the test name.
struct ByteCase {
  const char* what;
  // Called when the test runs, so a row names its set without holding a pointer to it.
  const CharTableSet* (*set)();
  // Counts from 0, one less than the numbers beside the fields of CharTableSet: 7 here is the sort
  // weights, numbered 8 there.
  int table;  // 0..7
  int byte;
  int expected;
};

// Plain functions with pointer results, so that their addresses fit the set field of a row.
const CharTableSet* Def() { return &DefaultCharTableSet(); }
const CharTableSet* A1() { return &Alt1CharTableSet(); }
const CharTableSet* A2() { return &Alt2CharTableSet(); }

// One sample or more from each line of the tables, plus the documented edge cases.
const ByteCase kByteCases[] = {
    {"upper DF unchanged", Def, 1, 0xDF, 0xDF},
    {"lower 9F", Def, 2, 0x9F, 0xFF},
    {"upper FF", Def, 1, 0xFF, 0x9F},
    {"upper B5 none", Def, 1, 0xB5, 0xB5},
    {"upper F7 none", Def, 1, 0xF7, 0xF7},
    {"two-letter C6", Def, 4, 0xC6, 0x45},
    {"plain C6", Def, 3, 0xC6, 0x41},
    {"accent C6", Def, 5, 0xC6, 0x41},
    {"plain D7", Def, 3, 0xD7, 0x2A},
    {"accent D7", Def, 5, 0xD7, 0xD7},
    {"accent F7", Def, 5, 0xF7, 0xF7},
    {"plain DF", Def, 3, 0xDF, 0x73},
    {"two DF", Def, 4, 0xDF, 0x73},
    {"two 41", Def, 4, 0x41, 0x00},
    {"plain 80", Def, 3, 0x80, 0x23},
    {"plain 9F", Def, 3, 0x9F, 0x59},
    {"plain AF", Def, 3, 0xAF, 0x2D},
    {"plain BF", Def, 3, 0xBF, 0x3F},
    {"plain FF", Def, 3, 0xFF, 0x79},
    {"plain 61", Def, 3, 0x61, 0x61},
    {"accent 83", Def, 5, 0x83, 0x66},
    {"accent 9F", Def, 5, 0x9F, 0x59},
    {"accent 80", Def, 5, 0x80, 0x80},
    {"accent E9", Def, 5, 0xE9, 0x65},
    {"weight a", Def, 7, 0x61, 0x80},
    {"weight A", Def, 7, 0x41, 0x81},
    {"weight space", Def, 7, 0x20, 0x40},
    {"weight 0", Def, 7, 0x30, 0x30},
    {"weight 9D", Def, 7, 0x9D, 0xFF},
    {"weight B0", Def, 7, 0xB0, 0x20},
    {"order 07", Def, 6, 0x07, 0x07},
    {"class 83", Def, 0, 0x83, 0x31},
    {"class 2D", Def, 0, 0x2D, 0x58},
    {"class BE", Def, 0, 0xBE, 0x58},
    {"class 7C", Def, 0, 0x7C, 0x90},
    {"class BB", Def, 0, 0xBB, 0xA0},
    {"class 9D", Def, 0, 0x9D, 0x00},
    {"class B9", Def, 0, 0xB9, 0x48},
    {"class 2E", Def, 0, 0x2E, 0x18},
    {"a1 upper E9", A1, 1, 0xE9, 0xE9},
    {"a1 upper 9C", A1, 1, 0x9C, 0x8C},
    {"a1 upper FF", A1, 1, 0xFF, 0xFF},
    {"a1 accent a", A1, 5, 0x61, 0x41},
    {"a1 accent z", A1, 5, 0x7A, 0x5A},
    {"a1 accent E9", A1, 5, 0xE9, 0x65},
    {"a1 accent C6", A1, 5, 0xC6, 0xC6},
    {"a1 plain z", A1, 3, 0x7A, 0x5A},
    {"a1 plain E0", A1, 3, 0xE0, 0x61},
    {"a1 plain D7", A1, 3, 0xD7, 0x2A},
    {"a1 plain C6", A1, 3, 0xC6, 0xC6},
    {"a1 plain 98", A1, 3, 0x98, 0x98},
    {"a1 two C6", A1, 4, 0xC6, 0x00},
    {"a1 class 8C", A1, 0, 0x8C, 0x02},
    {"a1 class 9C", A1, 0, 0x9C, 0x01},
    {"a1 class DC", A1, 0, 0xDC, 0x10},
    {"a1 class F4", A1, 0, 0xF4, 0x01},
    {"a1 class F8", A1, 0, 0xF8, 0xB0},
    {"a1 class C5", A1, 0, 0xC5, 0x03},
    {"a1 weight space", A1, 7, 0x20, 0x3F},
    {"a1 weight a", A1, 7, 0x61, 0x7E},
    {"a1 weight FE", A1, 7, 0xFE, 0xFF},
    {"a2 class DF", A2, 0, 0xDF, 0x02},
    {"a2 class D9", A2, 0, 0xD9, 0x02},
    {"a2 class F7", A2, 0, 0xF7, 0x50},
    {"a2 class E7", A2, 0, 0xE7, 0x50},
    {"a2 class CE", A2, 0, 0xCE, 0x10},
    {"a2 class CF", A2, 0, 0xCF, 0xB0},
    {"a2 class FB", A2, 0, 0xFB, 0x01},
    {"a2 upper FF", A2, 1, 0xFF, 0x9F},
    {"a2 upper E0", A2, 1, 0xE0, 0xE0},
    {"a2 weight a", A2, 7, 0x61, 0x80},
};

class CharTableBytes : public testing::TestWithParam<ByteCase> {};

TEST_P(CharTableBytes, Entry) {
  const ByteCase& c = GetParam();
  // The table number selects a member by its distance from the first field, so reordering the
  // fields of CharTableSet changes what every row tests.
  const uint8_t* const* tables = &c.set()->classFlags;
  EXPECT_EQ(tables[c.table][c.byte], c.expected) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Lines, CharTableBytes, testing::ValuesIn(kByteCases),
                         [](const testing::TestParamInfo<ByteCase>& i) {
                           // Test names may hold only letters, digits and underscores, so other
                           // characters become underscores: two-letter C6 turns into
                           // two_letter_C6. Names must stay unique afterwards; two rows that
                           // differ only in punctuation would collide, while weight a and weight A
                           // remain distinct.
                           std::string n;
                           for (const char* p = i.param.what; *p; ++p)
                             n += isalnum((unsigned char)*p) ? *p : '_';
                           return n;
                         });

TEST(CharTables, DefaultOrderPutsLowerBeforeUpperAndLettersAfterSymbols) {
  const CharTableSet& d = DefaultCharTableSet();
  for (int c = 'a'; c <= 'z'; ++c) {
    // Subtracting 0x20 gives the capital of an ASCII letter. Each small letter must sort directly
    // before its own capital, as a at 0x80 and A at 0x81.
    EXPECT_EQ(d.sortWeights[c] + 1, d.sortWeights[c - 0x20]) << char(c);
    EXPECT_GE(d.sortWeights[c], 0x80);
  }
  // Digits keep their byte values as weights, 0x30 to 0x39, which places them below every letter
  // tested above.
  for (int c = '0'; c <= '9'; ++c) EXPECT_EQ(d.sortWeights[c], c);
}

}  // namespace
}  // namespace vorka
