// Text forms of TWAIN items and containers, exact to the digit.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "items.h"

namespace {

using skenvo::FormatContainer;
using skenvo::FormatFix32;
using skenvo::FormatTwainItem;
using skenvo::ParseFix32;
using skenvo::ParseTwainItem;

// Turns the readable marks { } | into the list bytes 0x01, 0x02 and 0x03, so "{1|2}" becomes 01 31
// 03 32 02. There is no escape, so a text cannot contain the marks themselves.
std::string L(const std::string& s) {
  std::string r;
  for (char c : s) r.push_back(c == '{' ? '\x01' : c == '}' ? '\x02' : c == '|' ? '\x03' : c);
  return r;
}

struct FixCase {
  const char* name;
  int whole;
  unsigned frac;
  const char* text;
  bool write;  // whole/frac -> text; else text -> whole/frac
};

class Fix32 : public ::testing::TestWithParam<FixCase> {};

TEST_P(Fix32, TextForm) {
  const FixCase& c = GetParam();
  if (c.write) {
    EXPECT_EQ(FormatFix32((int16_t)c.whole, (uint16_t)c.frac), c.text);
  } else {
    TW_FIX32 f = ParseFix32((const uint8_t*)c.text, strlen(c.text));
    EXPECT_EQ(f.Whole, c.whole);
    EXPECT_EQ(f.Frac, c.frac);
  }
}

// Writing and reading are not exact inverses. -2.5 is whole -2 followed by 32768/65536, so the
// sign sits in the whole part alone, and "-0.5", whose whole part is 0, reads as plus a half.
// Reading .5 gives 32771, not 32768. 70000 keeps its low 16 bits: 70000 - 65536 = 4464.
const FixCase kFix[] = {
    {"write_1_05", 1, 3277, "1.05", true},
    {"write_minus_2_5", -2, 32768, "-2.5", true},
    {"write_zero", 0, 0, "0", true},
    {"write_tiny_fraction", 7, 1, "7", true},
    {"read_1_05", 1, 3277, "1.05", false},
    {"read_2_5_keeps_rounding", 2, 32771, "2.5", false},
    {"read_3", 3, 0, "3", false},
    {"read_digits_beyond_four_dropped", 0, 8090, "0.123456", false},
    {"read_minus_half_is_positive_half", 0, 32771, "-0.5", false},
    {"read_minus_2_5", -2, 32771, "-2.5", false},
    {"read_point_only", 4, 0, "4.", false},
    {"read_whole_wraps_16_bits", 4464, 0, "70000", false},
};

INSTANTIATE_TEST_SUITE_P(Items, Fix32, ::testing::ValuesIn(kFix),
                         [](const ::testing::TestParamInfo<FixCase>& i) { return std::string(i.param.name); });

// A number too large for its type keeps its low bits and is not refused: 300 - 256 = 44, and
// 4294967297 is 2^32 + 1, which leaves 1.
TEST(Items, NumbersWrapToTheirWidth) {
  uint8_t f[4];
  ASSERT_TRUE(ParseTwainItem(TWTY_UINT8, (const uint8_t*)"300", 3, f, 4));
  EXPECT_EQ(f[0], 44);
  ASSERT_TRUE(ParseTwainItem(TWTY_INT16, (const uint8_t*)"-2", 2, f, 4));
  std::string s;
  ASSERT_TRUE(FormatTwainItem(TWTY_INT16, f, 2, &s));
  EXPECT_EQ(s, "-2");
  s.clear();
  ASSERT_TRUE(ParseTwainItem(TWTY_UINT32, (const uint8_t*)"4294967297", 10, f, 4));
  ASSERT_TRUE(FormatTwainItem(TWTY_UINT32, f, 4, &s));
  EXPECT_EQ(s, "1");
}

// A TWTY_STR32 field has 34 bytes including the terminator: 33 letters fit and put the 0 at f[33],
// while 34 are refused, not cut.
TEST(Items, TextsMustBeShorterThanTheirField) {
  uint8_t f[40];
  std::string t33(33, 'a'), t34(34, 'a');
  EXPECT_TRUE(ParseTwainItem(TWTY_STR32, (const uint8_t*)t33.data(), t33.size(), f, sizeof f));
  EXPECT_EQ(f[33], 0);
  EXPECT_FALSE(ParseTwainItem(TWTY_STR32, (const uint8_t*)t34.data(), t34.size(), f, sizeof f));
  // The text stops at the first byte of 0x03 or less.
  std::string listy = "ab\x03" "cd";
  // The literal above is split because c and d are hex digits and would otherwise extend the \x03
  // escape.
  ASSERT_TRUE(ParseTwainItem(TWTY_STR32, (const uint8_t*)listy.data(), listy.size(), f, sizeof f));
  EXPECT_STREQ((const char*)f, "ab");
  // Never written past a field too small for the item.
  EXPECT_FALSE(ParseTwainItem(TWTY_STR32, (const uint8_t*)"a", 1, f, 33));
}

TEST(Items, FrameFromAListStopsAtTheFirstMissingValue) {
  // Starts uninitialised, so the zeros found in Right and Bottom must come from the parser.
  TW_FRAME fr;
  std::string l = L("{1|2.5}");
  ASSERT_TRUE(ParseTwainItem(TWTY_FRAME, (const uint8_t*)l.data(), l.size(), (uint8_t*)&fr, sizeof fr));
  EXPECT_EQ(fr.Left.Whole, 1);
  EXPECT_EQ(fr.Top.Whole, 2);
  EXPECT_EQ(fr.Top.Frac, 32771);
  EXPECT_EQ(fr.Right.Whole, 0);
  EXPECT_EQ(fr.Bottom.Whole, 0);
  std::string s;
  ASSERT_TRUE(FormatTwainItem(TWTY_FRAME, (const uint8_t*)&fr, sizeof fr, &s));
  EXPECT_EQ(s, L("{1|2.5|0|0}"));
  EXPECT_FALSE(ParseTwainItem(TWTY_FRAME, (const uint8_t*)"1", 1, (uint8_t*)&fr, sizeof fr));
}

struct ContainerCase {
  const char* name;
  uint32_t conType;
  std::string block;
  const char* expected;  // nullptr: refused
};

// Low byte first. The blocks have no padding: a 16-bit item type is followed at once by 32-bit
// fields.
std::string U16(uint16_t v) { return std::string{(char)v, (char)(v >> 8)}; }
std::string U32(uint32_t v) { return U16((uint16_t)v) + U16((uint16_t)(v >> 16)); }

class Containers : public ::testing::TestWithParam<ContainerCase> {};

TEST_P(Containers, ListForm) {
  const ContainerCase& c = GetParam();
  std::string out;
  bool ok = FormatContainer(c.conType, (const uint8_t*)c.block.data(), c.block.size(), &out);
  if (c.expected) {
    ASSERT_TRUE(ok);
    EXPECT_EQ(out, L(c.expected));
  } else {
    EXPECT_FALSE(ok);
    EXPECT_EQ(out, "");
  }
}

// A TWTY_FIX32 in a 32-bit slot has its whole part in the low half and its fraction in the high
// half, so 32768u << 16 is 0.5. An enumeration prints current index, default index and items, but
// not the count. The huge count times 4 bytes is 0x100000004, which in 32 bits wraps to 4, exactly
// the one item present, so the size check must not wrap.
const ContainerCase kContainers[] = {
    {"range_uint16", TWON_RANGE, U16(TWTY_UINT16) + U32(1) + U32(10) + U32(1) + U32(5) + U32(5), "{Range|1|10|1|5|5}"},
    {"range_fix32", TWON_RANGE, U16(TWTY_FIX32) + U32(0) + U32(100) + U32(32768u << 16) + U32(1) + U32(1 | 3277u << 16),
     "{Range|0|100|0.5|1|1.05}"},
    {"range_of_texts", TWON_RANGE, U16(TWTY_STR32) + std::string(20, 'a'), nullptr},
    {"range_short_block", TWON_RANGE, U16(TWTY_UINT16) + U32(1), nullptr},
    {"enum", TWON_ENUMERATION, U16(TWTY_UINT16) + U32(3) + U32(2) + U32(1) + U16(0) + U16(1) + U16(2),
     "{Enum|2|1|0|1|2}"},
    {"enum_count_past_block", TWON_ENUMERATION, U16(TWTY_UINT16) + U32(4) + U32(0) + U32(0) + U16(0) + U16(1), nullptr},
    {"array", TWON_ARRAY, U16(TWTY_INT8) + U32(2) + "\xff\x05", "{Array|-1|5}"},
    {"array_huge_count", TWON_ARRAY, U16(TWTY_UINT32) + U32(0x40000001) + U32(7), nullptr},
    {"onevalue_str32", TWON_ONEVALUE, U16(TWTY_STR32) + "scan" + std::string(30, '\0'), "{Value|scan}"},
    {"onevalue_str32_no_terminator", TWON_ONEVALUE, U16(TWTY_STR32) + std::string(34, 'A'), nullptr},
    {"onevalue_bool", TWON_ONEVALUE, U16(TWTY_BOOL) + U32(1), "{Value|1}"},
    {"unknown_container", 9, U16(TWTY_UINT16) + U32(1), nullptr},
    {"unknown_item_type", TWON_ONEVALUE, U16(13) + U32(1), nullptr},
};

INSTANTIATE_TEST_SUITE_P(Items, Containers, ::testing::ValuesIn(kContainers),
                         [](const ::testing::TestParamInfo<ContainerCase>& i) { return std::string(i.param.name); });

}  // namespace
