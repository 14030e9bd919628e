// List and value built-ins through the evaluator: one table, the sort modes,
// the apply-to-all controls and VV against an independent validator.
#include <random>
#include <string>

#include "builtin_cases.h"
#include "char_tables.h"

namespace vorka {
namespace testing_support {
namespace {

// Feeds values to the list built-ins and compares the result and error number with what is
// expected. The main table goes row by row through Check, while the apply-to-all test runs whole
// code strings, because its controls need a surrounding loop. The AV and VV tests compute their
// expected answers here, one from the active class table and one from a small recursive validator.
// Both build lists from the raw marks 0x01 for open, 0x02 for close and 0x03 for separator. The
// selected character set is shared state, so the test that switches it selects the default again
// at its end.
class ListBuiltins : public BuiltinTest {};

TEST_F(ListBuiltins, Table) {
  const std::string T = "\x7F";
  // A row holds the built-in's letters, the working value, the expected result and the error
  // number, with 0 for no error. Rows that expect an error leave the result empty. The short last
  // group is kept in GV: size 2 over five elements ends in {e}.
  const BuiltinCase cases[] = {
      // AV
      {"AV", "hello, world", L("{hello|,| |world}"), 0},
      {"AV", "   ", L("~"), 0},
      {"AV", " a1+b ", L("{a1|+|b}"), 0},
      // DV / UV
      {"UV", L("{b|10|a|9}"), L("{9|10|a|b}"), 0},
      {"DV", L("{b|10|a|9}"), L("{b|a|10|9}"), 0},
      {"UV", "text", "text", 0},
      {"UV", L("{b|a"), "", 11},
      // GV
      {"GV", L("{2|{a|b|c|d|e}}"), L("{{a|b}|{c|d}|{e}}"), 0},
      {"GV", L("{2|{a|{b|c}|d}}"), L("{{a|{b|c}}|{d}}"), 0},
      {"GV", L("{3|{a|b|c}}"), L("{{a|b|c}}"), 0},
      {"GV", L("{0|{a}}"), "", 0},
      {"GV", L("{2|~}"), L("~"), 0},
      {"GV", L("{x|{a}}"), "", 0},
      {"GV", "2", "", 0},
      // IV
      {"IV", L("{x|{a|b}}"), L("{x|a|b}"), 0},
      {"IV", L("{x|}"), L("{x}"), 0},
      {"IV", L("{x|~}"), L("{x}"), 0},
      {"IV", L("{x}"), "", 3},
      {"IV", L("{x|a}"), "", 3},
      // JV
      {"JV", L("{{a|b}|c}"), L("{a|b|c}"), 0},
      {"JV", L("{|c|d}"), L("{c|d}"), 0},
      {"JV", L("{~}"), L("~"), 0},
      {"JV", L("{{a|{b}}}"), L("{a|{b}}"), 0},
      {"JV", L("{a|b}"), "", 3},
      {"JV", "a", "", 3},
      // KV
      {"KV", L("{a|a|b|a|a}"), L("{a|b|a}"), 0},
      {"KV", L("{a|A}"), L("{a|A}"), 0},
      {"KV", "aa", "aa", 0},
      // LV / RV
      {"LV", L("{x|{a|b}}"), L("{{x|a}|{x|b}}"), 0},
      {"LV", L("{x|~}"), L("~"), 0},
      {"LV", L("{x}"), "", 3},
      {"LV", L("{x|a}"), "", 11},
      {"RV", L("{{a|b}|x}"), L("{{a|x}|{b|x}}"), 0},
      {"RV", L("{~|x}"), L("~"), 0},
      {"RV", L("{a|x}"), "", 11},
      // MV
      {"MV", L("{{a|b}||{c}}"), L("{a|b|c}"), 0},
      {"MV", L("{{a}|b}"), "", 3},
      {"MV", L("~"), L("~"), 0},
      {"MV", L("{|~}"), L("~"), 0},
      {"MV", "a", "", 3},
      // NV, QV, SV
      {"NV", "", T, 0},
      {"NV", "x", "", 0},
      {"NV", L("~"), "", 0},
      {"QV", L("{a}"), L("{a}"), 0},
      {"QV", L("~"), L("~"), 0},
      {"QV", "a", "", 0},
      {"SV", L("{ab}"), "4", 0},
      {"SV", "", "0", 0},
      // OV / PV
      {"OV", L("{a||b}"), L("{a|b}"), 0},
      {"OV", L("{|}"), L("~"), 0},
      {"OV", L("{a|~|{}|}"), L("{a|~|{}}"), 0},
      {"OV", "a b", "a b", 0},
      {"PV", L("{a|~||{b}}"), L("{a|{b}}"), 0},
      {"PV", L("{~|}"), L("~"), 0},
      // VV
      {"VV", L("{a|{b|c}|}"), L("{a|{b|c}|}"), 0},
      {"VV", L("~"), L("~"), 0},
      {"VV", L("{a{b}}"), "", 0},
      {"VV", L("{{a}b}"), "", 0},
      {"VV", L("{a}}"), "", 0},
      {"VV", L("{a}x"), "", 0},
      {"VV", L("{{a}"), "", 0},
      {"VV", "a", "", 0},
      // WV
      {"WV", L("{Ab|aB|AB}"), L("{Ab|aB|AB}"), 0},
      {"WV", L("{a|b}"), "", 0},
      {"WV", L("{\xC9|\xE9}"), "", 0},
      {"WV", "", "", 0},
      {"WV", L("~"), L("~"), 0},
      {"WV", "a", "", 3},
      {"WV", L("{a|a"), "", 11},
      // XV
      {"XV", "3", L("{0|1|2}"), 0},
      {"XV", L("{3|5}"), L("{5|6|7}"), 0},
      {"XV", L("{2}"), L("{|}"), 0},
      {"XV", "0", L("~"), 0},
      {"XV", "", L("~"), 0},
      {"XV", L("{2|5|9}"), "", 4},
  };
  for (const BuiltinCase& c : cases) Check(c);
}

// HV and ZV act on the innermost apply-to-all.
TEST_F(ListBuiltins, ApplyToAllControls) {
  // These cases need code around the built-in. HV gives the position counted from 0, and an empty
  // result outside a loop; adding ZV ends the loop after the first element, so only {0} remains.
  struct Case {
    std::string code, in, out;
  } cases[] = {
      {"@[@HV];", L("{a|b|c}"), L("{0|1|2}")},
      {"@[@HV@ZV];", L("{a|b|c}"), L("{0}")},
      // ZV while processing b stops after b.
      {"@[@IF{=\"b\" @ZV}];", L("{a|b|c}"), L("{a|b}")},
      {"@HV;", "x", ""},
  };
  for (const Case& c : cases) {
    Outcome o = Run(c.code, c.in);
    // An unexpected raise ends the whole test, whereas a wrong result below lets the remaining
    // cases run.
    ASSERT_FALSE(o.raised) << c.code << " " << o.number;
    EXPECT_EQ(Show(result), Show(c.out)) << c.code;
  }
}

// AV splits at the active set's word characters.
TEST_F(ListBuiltins, AvUnderEachCharacterTableSet) {
  void (*sets[])() = {SelectCharTablesDefault, SelectCharTablesAlt1, SelectCharTablesAlt2};
  for (auto select : sets) {
    select();
    std::string in;
    // Starting at 0x21 keeps blanks and the three list marks out of the input, so the split
    // depends on the byte classes alone.
    for (int b = 0x21; b < 256; ++b) in += static_cast<char>(b);
    const uint8_t* cls = CharTables.classFlags;
    // Both conditions matter: a class of 0x12 has a low bit set but is not below 0x10, so it is no
    // word byte.
    auto word = [cls](unsigned char b) { return (cls[b] & 0x07) && cls[b] < 0x10; };
    std::string want;
    for (size_t i = 0; i < in.size(); ++i) {
      unsigned char b = in[i];
      // Only two neighbouring word bytes share an element. Two punctuation bytes in a row become
      // two elements, just as a1+b becomes a1, + and b.
      bool joined = i > 0 && word(b) && word(static_cast<unsigned char>(in[i - 1]));
      if (!joined) want += i == 0 ? '\x01' : '\x03';
      want += static_cast<char>(b);
    }
    want += '\x02';
    Check({"AV", in, want, 0});
  }
  SelectCharTablesDefault();
}

// The reference grammar: list = '{' element ('|' element)* '}', element =
// data bytes or exactly one list.
bool ReferenceList(const std::string& s, size_t& i);
// Consumes one sublist or a run of data bytes and leaves i on the byte that stopped it. An empty
// run succeeds too, so {|} holds two empty elements; whether the stopping byte is legal is left to
// ReferenceList.
bool ReferenceElement(const std::string& s, size_t& i) {
  if (i < s.size() && s[i] == '\x01') return ReferenceList(s, i);
  while (i < s.size() && s[i] != '\x01' && s[i] != '\x02' && s[i] != '\x03') ++i;
  return true;
}
bool ReferenceList(const std::string& s, size_t& i) {
  if (i >= s.size() || s[i] != '\x01') return false;
  ++i;
  for (;;) {
    if (!ReferenceElement(s, i)) return false;
    if (i >= s.size()) return false;
    if (s[i] == '\x02') {
      ++i;
      return true;
    }
    // After an element only a close or a separator may follow. This rejects a{b}, where data runs
    // into an open mark, and {a}b inside a list, where data follows a sublist.
    if (s[i] != '\x03') return false;
    ++i;
  }
}
bool ReferenceValid(const std::string& s) {
  if (!s.empty() && s[0] == '\0') return true;  // nil
  size_t i = 0;
  // The list must also use up the whole string, which is what rejects {a}x and {a}}.
  return ReferenceList(s, i) && i == s.size();
}

TEST_F(ListBuiltins, VvAcceptsExactlyWhatTheReferenceAccepts) {
  // The fixed seed gives the same 4000 strings on each run, so a failing string can be reproduced.
  std::mt19937 random(1227);
  const char alphabet[] = {'\x01', '\x02', '\x03', 'a', 'b', '\0'};
  int valid = 0;
  for (int round = 0; round < 4000; ++round) {
    std::string s;
    // Mostly well-formed lists with one mutation, so both answers occur.
    int n = 1 + random() % 12;
    s = "\x01";
    for (int k = 0; k < n; ++k) s += alphabet[random() % 6];
    s += "\x02";
    if (random() % 2) s = L("{a|{b|c}|}");
    // Two rounds in three overwrite one byte. The new byte may equal the old one or be plain data,
    // so a mutated list can still be valid.
    if (random() % 3) s[random() % s.size()] = alphabet[random() % 6];
    bool want = ReferenceValid(s);
    valid += want;
    Outcome o = OnStack("VV", s);
    ASSERT_FALSE(o.raised);
    // The strings have at least three bytes, so an empty result can only mean that VV refused the
    // value.
    ASSERT_EQ(!result.empty(), want) << Show(s);
    if (want) ASSERT_EQ(result, s);
  }
  // The two bounds demand at least 201 valid and 201 invalid strings, so a change to the generator
  // cannot quietly leave one answer untested.
  EXPECT_GT(valid, 200);
  EXPECT_LT(valid, 3800);
}

// Outputs far longer than the input stop at the data stack's end.
TEST_F(ListBuiltins, GrowingResultsCheckTheDataStackEnd) {
  // The count still fits in 32 bits, so the expected error concerns the size of the output and not
  // the number itself.
  EXPECT_EQ(OnStack("XV", "4000000000").number, 59u);
  EXPECT_EQ(OnStack("XV", L("{4000000000}")).number, 59u);
  // RV repeats the 40 million y bytes for each of the three elements, so about 80 MB of input asks
  // for over 160 MB. The literal is split after the separator because a hex escape would take the
  // following a as another digit.
  std::string list = "\x01" + std::string(40000000, 'x') + "\x03" "a\x03" "b\x02";
  EXPECT_EQ(OnStack("RV", "\x01" + list + "\x03" + std::string(40000000, 'y') + "\x02").number, 59u);
}

}  // namespace
}  // namespace testing_support
}  // namespace vorka
