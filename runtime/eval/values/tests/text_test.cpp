/*
 * Runs each conversion into one shared buffer and compares the bytes up to the returned end with
 * an expected string. Inputs are raw bytes or V notation, and Show renders list bytes readably
 * where they would not print. The byte-list test also feeds one routine's output to its inverse.
 * The translation test selects the default character tables first, because they are process-wide
 * state that its expected bytes depend on.
 */
#include "text.h"

#include <gtest/gtest.h>

#include "char_tables.h"
#include "value_text.h"

namespace vorka {
namespace {
using namespace testing_values;

// The buffer is static and overwritten by the next call, so the result is copied into a string.
// The largest case, all 256 byte values as a list, takes 658 digits, 256 separators or closing
// bytes and one opening byte: 915 of the 4096.
template <typename F>
std::string Out(F f) {
  static uint8_t buf[4096];
  uint8_t* e = f(buf);
  return std::string(reinterpret_cast<char*>(buf), e - buf);
}

TEST(Text, ByteLists) {
  std::string ab = "AB", empty, hi = V("{72|105}"), big = V("{321}"), stop = V("{72|1x|105}"),
              nested = V("{72|{1}|105}"), nil = V("^");
  EXPECT_EQ(Show(Out([&](uint8_t* o) { return TextToByteList(B(ab), E(ab), o); })), "{65|66}");
  EXPECT_EQ(Show(Out([&](uint8_t* o) { return TextToByteList(B(empty), E(empty), o); })), "^");
  std::string all;
  for (int b = 0; b < 256; ++b) all += char(b);
  std::string list = Out([&](uint8_t* o) { return TextToByteList(B(all), E(all), o); });
  EXPECT_EQ(Out([&](uint8_t* o) { return ByteListToText(B(list), E(list), o); }), all);
  EXPECT_EQ(Out([&](uint8_t* o) { return ByteListToText(B(hi), E(hi), o); }), "Hi");
  // 321 modulo 256 is 65, the letter A.
  EXPECT_EQ(Out([&](uint8_t* o) { return ByteListToText(B(big), E(big), o); }), "A");
  // The element 1x still yields the byte 1 from its leading digit; the x then ends the text, so
  // 105 is never read.
  EXPECT_EQ(Out([&](uint8_t* o) { return ByteListToText(B(stop), E(stop), o); }), "H\x01");
  // The inner opening byte is no digit, so the second element counts as 0 and ends the text. The
  // expected string needs an explicit length because of its zero byte.
  EXPECT_EQ(Out([&](uint8_t* o) { return ByteListToText(B(nested), E(nested), o); }),
            std::string("H\0", 2));
  EXPECT_EQ(Out([&](uint8_t* o) { return ByteListToText(B(nil), E(nil), o); }), "");
  EXPECT_EQ(Out([&](uint8_t* o) { return ByteListToText(B(empty), E(empty), o); }), "");
  std::string abc = "abc";
  try {
    Out([&](uint8_t* o) { return ByteListToText(B(abc), E(abc), o); });
    ADD_FAILURE() << "no error";
  } catch (const Raised& r) {
    EXPECT_EQ(r.number, 3u);
  }
}

TEST(Text, NumberWithRadix) {
  const std::pair<const char*, const char*> cases[] = {
      {"FFh", "255"},
      {"0h", "0"},
      {"255", "FFh"},
      {"0", "0h"},
      {"000", "0h"},
      {"4294967295", "FFFFFFFFh"},
      {"4294967296", "100000000h"},
      {"10000000000", "2540BE400h"},
      {"18446744073709551615", "FFFFFFFFFFFFFFFFh"},
      {"12a", ""},
      {"1G0h", ""},
      {"", ""},
      {"ffffffffH", "4294967295"},
      {"100000000h", "4294967296"},
      {"FFFFFFFFFFFFFFFFh", "18446744073709551615"},
      {"0000000000000000001h", "1"},
      {"1FFFFFFFFFFFFFFFFh", ""},
  };
  // An expected empty string means the input was refused. Leading zeros are dropped before the
  // 16-digit limit applies, so nineteen digits ending in 1 pass while seventeen significant digits
  // do not.
  for (const auto& c : cases) {
    std::string in = c.first;
    EXPECT_EQ(Out([&](uint8_t* o) { return ParseNumberWithRadix(B(in), E(in), o); }), c.second)
        << c.first;
  }
}

TEST(Text, TranslationEscapesAndWideText) {
  SelectCharTablesDefault();
  // The literal is split after DF because a hexadecimal escape would otherwise swallow the
  // following e as another digit.
  std::string s = "Stra\xDF" "e \xC6";
  EXPECT_EQ(Out([&](uint8_t* o) { return TranslateBytes(B(s), E(s), CharTables.upperCase, o); }),
            "STRA\xDF" "E \xC6");
  // In place, with two-letter folds growing the text.
  uint8_t buf[32] = {};
  std::copy(s.begin(), s.end(), buf);
  // Eight input bytes with two folds become ten, written over the input itself.
  uint8_t* e = TranslateBytesExpanding(buf, buf + s.size(), CharTables.plainFold,
                                       CharTables.twoLetterFold, buf);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), e - buf), "Strasse AE");
  EXPECT_EQ(TableByte(CharTables.lowerCase, 'Q'), 'q');
  EXPECT_EQ(Out([](uint8_t* o) { return EmitHexEscape(0x3D, o); }), "=3D");
  EXPECT_EQ(Out([](uint8_t* o) { return EmitHexEscape(0xAF, o); }), "=AF");
  uint16_t w[4];
  EXPECT_EQ(WidenText("\xE9z", w), w + 3);
  EXPECT_EQ(w[0], 0xE9);
  EXPECT_EQ(w[1], 'z');
  EXPECT_EQ(w[2], 0);
}

// An opcode is the byte 0x07 and a 16-bit number, low byte first: 26 becomes 07 1A 00.
std::string Op(uint32_t op) { return std::string("\x07") + char(op & 0xFF) + char(op >> 8); }

TEST(Text, CodeToSourceText) {
  const std::pair<std::string, std::string> cases[] = {
      {Op(26), "@AB"},
      {Op(0), "@AA"},
      {Op(675), "@ZZ"},
      {Op(676), "@Aa"},
      {Op(676 + 27), "@Bb"},
      {std::string("\x06\x0c\x00", 3) + "5", "@12,5"},
      {std::string("\x06\x0c\x00", 3) + "+", "@12+"},
      {Op(0x5B6), "@("},
      {Op(0x5B0 + 24), "@|"},
      {Op(0x5B1), "@??"},
      {Op(0x548 + 2) + '\x03', "@cD"},
      {Op(0x562) + '\x19', "@az"},
      {Op(0x57C + 1) + std::string("\x10\x27", 2), "@B10000"},
      {Op(0x596) + std::string("\x05\x00", 2), "@a5"},
      {Op(0x5CA + 25), "@Z#"},
      {Op(0x5CA + 26), "@a#"},
      {Op(0x5FE + 3), "@D("},
      {Op(0x618 + 3), "@d("},
      {Op(0x632), "@??"},
      {std::string("x\x04\x10\x00y", 5), "xy"},
      {"\x05" "7", "7"},
      {"\x05+", "\"\"+"},
      {"\x05", "\"\""},
      // Operands cut off by the end of the value are not read past it.
      {std::string("\x07\x01", 2), "@??"},
      {std::string("\x06", 1), "@??"},
      {Op(0x548), "@??"},
      {Op(0x57C) + "\x01", "@??"},
      {std::string("a\x04\x01", 3), "a"},
  };
  for (const auto& c : cases) {
    const std::string& code = c.first;
    EXPECT_EQ(Out([&](uint8_t* o) { return CodeToSourceText(B(code), E(code), o); }), c.second)
        << Show(code);
  }
}

}  // namespace
}  // namespace vorka
