// Encode and decode built-ins through the evaluator: the vectors of each
// pair, round trips over random bytes, and decoders given garbage that ends
// against a no-access page.
#include <windows.h>

#include <cstring>
#include <random>
#include <string>

#include "builtin_cases.h"
#include "dispatch/dispatch.h"

namespace vorka {
namespace testing_support {
namespace {

class EncodeBuiltins : public BuiltinTest {};

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s += static_cast<char>(x);
  return s;
}

TEST_F(EncodeBuiltins, Table) {
  const BuiltinCase cases[] = {
      // AE / AI
      {"AE", Bytes({0x00, 0x1F, 'a', 0xDE, 0xDF, 0xFF}), Bytes({0xE0, 0xFF, 'a', 0xDE, 0xDF, 0xDF, 0xDF, 0xFF}), 0},
      {"AI", Bytes({0xE0, 0xFF, 'a', 0xDF, 0xDF, 0xDF, 0xFF}), Bytes({0x00, 0x1F, 'a', 0xDF, 0xFF}), 0},
      {"AI", Bytes({'a', 0xDF}), Bytes({'a', 0xDF}), 0},
      // BE / BI, RE / RI
      {"BE", "abc", "YWJj", 0},
      {"BE", "ab", "YWI=", 0},
      {"BE", "a", "YQ==", 0},
      {"BE", "", "", 0},
      {"BE", Bytes({0xFB, 0xFF}), "+/8=", 0},
      {"BI", "YWJj", "abc", 0},
      {"BI", "YWI=", "ab", 0},
      {"BI", "YWI", "ab", 0},
      {"BI", "YQ", "a", 0},
      {"BI", "Y", "", 0},
      {"BI", "YWJjY", "abc", 0},
      {"RE", "ab", "YWI", 0},
      {"RE", "abc", "YWJj", 0},
      {"RE", Bytes({0xFB, 0xFF}), "-_8", 0},
      {"RE", "", "", 0},
      {"RI", "YWI", "ab", 0},
      {"RI", "-_8", Bytes({0xFB, 0xFF}), 0},
      // DE QE OE / DI QI OI
      {"DE", "\x05", "5", 0},
      {"DE", "", "", 0},
      {"DE", Bytes({0x02, 0x01, 0x09}), "258", 0},
      {"QE", Bytes({0x02, 0x01, 0x00, 0x00}), "258", 0},
      {"QE", Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x01}), "4294967295", 0},
      {"QE", "", "0", 0},
      {"OE", Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), "18446744073709551615", 0},
      {"OE", Bytes({0x00, 0x01}), "256", 0},
      {"DI", "258", Bytes({0x02, 0x01}), 0},
      {"DI", "65537", Bytes({0x01, 0x00}), 0},
      {"QI", "258", Bytes({0x02, 0x01, 0x00, 0x00}), 0},
      {"QI", "", Bytes({0, 0, 0, 0}), 0},
      {"OI", "18446744073709551615", std::string(8, '\xFF'), 0},
      {"OI", "4294967296", Bytes({0, 0, 0, 0, 1, 0, 0, 0}), 0},
      // FE / FI
      {"FE", L("{a b|c/d}"), "{a b^c=2Fd}", 0},
      {"FE", Bytes({0x00, '!', '"', '*', ':', '=', '\\', '^', 0x7B, 0xFF, '`', '\''}), "~=21=22=2A=3A=3D=5C=5E=7B=FF`'", 0},
      {"FE", "", "", 0},
      {"FI", "{a b^c=2Fd}", L("{a b|c/d}"), 0},
      {"FI", "=4a=4A~", Bytes({'J', 'J', 0}), 0},
      {"FI", "a=", "a=", 0},
      {"FI", "a=4", "a=4", 0},
      {"FI", "=G1=", "=G1=", 0},
      // HE / HI
      {"HE", L("{C:|dir/|file}"), "C:\\dir\\file", 0},
      {"HE", L("{\\\\srv|share}"), "\\\\srv\\share", 0},
      {"HE", L("{C:|a/b\\c|/x|y/}"), "C:\\a\\b\\c\\x\\y\\", 0},
      {"HE", L("~"), "", 0},
      {"HE", "C:\\x", "", 4},
      {"HI", "C:/dir\\file", L("{C:|dir|file}"), 0},
      {"HI", "\\\\srv\\share", L("{\\\\srv|share}"), 0},
      {"HI", "UNC\\srv\\share", L("{UNC\\srv|share}"), 0},
      {"HI", "UNC\\", L("{UNC|}"), 0},
      {"HI", "dir\\", L("{dir|}"), 0},
      {"HI", "", L("~"), 0},
      {"HI", L("{a}"), "", 4},
      // IE
      {"IE", "  My File: (v2)!.TXT  ", "my file (v2).txt", 0},
      {"IE", "a'b\"c`d\xE9^_[]", "abcd^_[]", 0},
      // LI
      {"LI", "{a|~|b}", L("{a|~|b}"), 0},
      // NE / NI
      {"NE", L("{one|two}"), "one\r\ntwo", 0},
      {"NE", L("{a|{b|c}}"), "a\r\nb\r\nc", 0},
      {"NE", L("~"), "", 0},
      {"NE", "text", "", 3},
      {"NI", "one\r\ntwo", L("{one|two}"), 0},
      {"NI", "a\rb\nc\r\n", L("{a\rb\nc|}"), 0},
      {"NI", "", L("~"), 0},
      // SE, ZE / ZI
      {"SE", "A", "65", 0},
      {"SE", "AB", L("{65|66}"), 0},
      {"SE", "", "", 0},
      {"ZE", "A", L("{65}"), 0},
      {"ZE", "", L("~"), 0},
      {"ZI", L("{65|66}"), "AB", 0},
      {"ZI", "65", "", 3},
      // XI
      {"XI", " \t a b\x01" "c \r\n", "a bc", 0},
      {"XI", "\x01\x02", "", 0},
  };
  for (const BuiltinCase& c : cases) Check(c);
}

TEST_F(EncodeBuiltins, NeGivesNiItsTextBack) {
  EXPECT_FALSE(Run("@NI@NE;", "first line\r\nsecond line").raised);
  EXPECT_EQ(result, "first line\r\nsecond line");
}

TEST_F(EncodeBuiltins, XeShowsCompiledCodeAsSource) {
  std::string code = Op(opcodes::UpperSlot('U', 'A')) + ";";
  Outcome o = OnStack("XE", code);
  ASSERT_FALSE(o.raised);
  EXPECT_EQ(result, "@UA;");
}

// Every pair gives back the bytes it started from: list bytes, ESC and
// 0xDF-0xFF included (fixed seed).
TEST_F(EncodeBuiltins, PairsRoundTripRandomBytes) {
  std::mt19937 random(20261227);
  const char* pairs[] = {"@BE@BI;", "@RE@RI;", "@AE@AI;", "@EE@EI;", "@FE@FI;", "@LE@LI;"};
  for (int round = 0; round < 300; ++round) {
    size_t n = round < 200 ? round % 40 : random() % 5000;
    std::string bytes;
    for (size_t i = 0; i < n; ++i) bytes += static_cast<char>(random() & 0xFF);
    for (const char* pair : pairs) {
      std::string in = bytes;
      // The display form's own characters cannot come back as themselves.
      if (std::string(pair) == "@LE@LI;")
        for (char& c : in)
          if (c == '{' || c == '}' || c == '|' || c == '~') c = 'x';
      Outcome o = Run(pair, in);
      ASSERT_FALSE(o.raised) << pair << " " << n;
      ASSERT_EQ(Show(result), Show(in)) << pair << " " << n;
    }
  }
}

// A value from a file or a plug-in may end anywhere: each decoder (and every
// other walker of these families) stops at
// the value's end, which here is the last byte before a no-access page.
TEST_F(EncodeBuiltins, DecodersStopAtTheValueEnd) {
  SYSTEM_INFO si;
  GetSystemInfo(&si);
  uint32_t page = si.dwPageSize;
  Byte* block = static_cast<Byte*>(VirtualAlloc(nullptr, 2 * page, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  ASSERT_NE(block, nullptr);
  DWORD old;
  ASSERT_TRUE(VirtualProtect(block + page, page, PAGE_NOACCESS, &old));
  const char* codes[] = {"AI", "BI", "RI", "DE", "QE", "OE", "DI", "QI", "OI", "EI", "FI", "HI", "LI", "NI",
                         "ZI", "XI", "XE", "KI", "SE", "ZE", "NE", "HE",
                         // The other families' walkers read the same way.
                         "VA", "PI", "VV", "WV", "KV", "GV", "JV", "MV", "OV", "PV", "IV", "LV", "RV", "XV",
                         "UV", "JA", "RA", "CA", "IA", "OA", "PA", "MA", "BA", "KA", "TB", "EO", "Do", "Gi",
                         "WA", "CI", "CE", "PE"};
  const std::string tails[] = {"=", "=4", "\x1b", "\xDF", "Y", "YW", "\x01" "a", "\x01" "a\x03", "\r",
                               "\\", "UNC", "12345678901234567890123", "\x07", "\x06\x01", "\x05"};
  std::mt19937 random(7);
  for (const char* code : codes) {
    for (const std::string& tail : tails) {
      for (int k = 0; k < 4; ++k) {
        std::string garbage;
        for (int i = 0; i < k * 7; ++i) garbage += static_cast<char>(random() & 0xFF);
        garbage += tail;
        Byte* start = block + page - garbage.size();
        std::memcpy(start, garbage.data(), garbage.size());
        Outcome o = Guard([&] {
          WorkingValue = {start, block + page};
          CallBuiltinSlot(BuiltinSlotOf(code[0], code[1]));
        });
        // Only the documented errors (59: a number asking for more than the
        // data stack holds); a read past the end would be a fault.
        if (o.raised) {
          EXPECT_TRUE(o.number == 3 || o.number == 4 || o.number == 11 || o.number == 59 || o.number == 89) << code << " " << o.number;
        }
      }
    }
  }
  VirtualFree(block, 0, MEM_RELEASE);
}

// Encoders whose output is longer than their input check the data stack's
// end.
TEST_F(EncodeBuiltins, GrowingResultsCheckTheDataStackEnd) {
  std::string big(DataStack.reserveSize / 3 + 4096, '/');
  EXPECT_EQ(OnStack("FE", big).number, 59u);
  EXPECT_EQ(OnStack("ZE", big).number, 59u);
}

}  // namespace
}  // namespace testing_support
}  // namespace vorka
