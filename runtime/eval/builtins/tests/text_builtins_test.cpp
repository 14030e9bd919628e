// Text conversion built-ins through the evaluator: one table per built-in,
// the folds under each of the three character-table sets.
#include <string>
#include <vector>

#include "builtin_cases.h"
#include "char_tables.h"
#include "display_state.h"
#include "vorka/display_codes.h"

namespace vorka {
namespace testing_support {
namespace {

// Runs the text conversion built-ins and compares their results with fixed rows or with values
// computed from the character tables. The main table covers single calls through Check, and the
// round-trip tests chain built-ins in one code string, so that the second works on the first one's
// result. The fold test builds its expected strings from CharTables after selecting each set,
// which makes the order of selecting, building and checking essential. DecimalCommaFlag and the
// selected set are globals that the built-ins read when they run.
std::string Ones(int n) { return std::string(n, '1'); }

class TextBuiltins : public BuiltinTest {};

TEST_F(TextBuiltins, Table) {
  // Hex escapes take in all hex digits that follow, so a literal is split where the next character
  // is one, as in the VA row with 0xAF before ax. The row with 0x58 before x needs no split, since
  // x is not a hex digit. In BA the limit is 32 significant digits: four zeros before 32 ones
  // pass, 33 ones do not.
  const BuiltinCase cases[] = {
      // BA: binary both ways
      {"BA", "1010b", "10", 0},
      {"BA", "10", "1010b", 0},
      {"BA", "0b", "0", 0},
      {"BA", "0", "0b", 0},
      {"BA", "000101B", "5", 0},
      {"BA", "4294967295", Ones(32) + "b", 0},
      {"BA", "4294967296", "", 0},
      {"BA", Ones(32) + "b", "4294967295", 0},
      {"BA", Ones(33) + "b", "", 0},
      {"BA", "0000" + Ones(32) + "b", "4294967295", 0},
      {"BA", "102b", "", 0},
      {"BA", "1x", "", 0},
      {"BA", "", "", 0},
      // CA
      {"CA", L("{a|b|c}"), "abc", 0},
      {"CA", L("{a|{b|c}|d}"), L("a{b|c}d"), 0},
      {"CA", L("~"), "", 0},
      {"CA", "abc", "", 3},
      // DA, EA
      {"DA", "\"x\"", "x", 0},
      {"DA", "\"x", "x", 0},
      {"DA", "x", "x", 0},
      {"DA", "\"", "", 0},
      {"EA", "\"x\"", "\"x\"", 0},
      {"EA", "", "\"\"", 0},
      {"EA", "x", "\"x\"", 0},
      {"EA", "x\"", "\"x\"", 0},
      {"EA", "\"", "\"\"", 0},
      // IA
      {"IA", L("{a}{b|c}{d}"), L("{{a}|{b|c}|{d}}"), 0},
      {"IA", L("{a}"), L("{{a}}"), 0},
      {"IA", "text", L("{text}"), 0},
      // JA
      {"JA", L("{{a|b|c}|, }"), "a, b, c", 0},
      {"JA", L("{{a|b|c}|-}"), "a-b-c", 0},
      {"JA", L("{{a}|-}"), "a", 0},
      {"JA", L("{{a|{b}}|,}"), "", 4},
      {"JA", L("{~|,}"), "", 0},
      {"JA", L("{a|,}"), "", 3},
      {"JA", "abc", "", 3},
      {"JA", L("{{a|b}}"), "", 4},
      {"JA", L("{{a|b}|}"), "", 4},
      {"JA", L("{{a|b}|\tx}"), "", 4},
      {"JA", L("{{a|b}|-|x}"), "", 4},
      // KA
      {"KA", "1234567.891", "1,234,567.891", 0},
      {"KA", "-1234", "-1,234", 0},
      {"KA", "123", "123", 0},
      {"KA", "123456", "123,456", 0},
      {"KA", "1234.5678", "1,234.5678", 0},
      {"KA", "", "", 0},
      // MA
      {"MA", "HELLO WORLD", "Hello World", 0},
      {"MA", "o'sullivan", "O'Sullivan", 0},
      {"MA", "john's", "John's", 0},
      {"MA", "JOHN'S CAR", "John's Car", 0},
      {"MA", "a-b c,d", "A-B C,D", 0},
      {"MA", "3rd place", "3rd Place", 0},
      // NA
      {"NA", "ffh", "255", 0},
      {"NA", "255", "FFh", 0},
      // OA
      {"OA", "a b", L("{a b}"), 0},
      {"OA", "a  b", L("{a|b}"), 0},
      {"OA", "  one two  three ", L("{one two|three}"), 0},
      {"OA", "a\tb", L("{a|b}"), 0},
      {"OA", "a \tb", L("{a|b}"), 0},
      {"OA", "   ", L("~"), 0},
      {"OA", "", L("~"), 0},
      // PA
      {"PA", "a b", L("{a|b}"), 0},
      {"PA", "a \t b", L("{a|b}"), 0},
      {"PA", "a\tb\x01" "c d", L("{abc|d}"), 0},
      {"PA", "  ", L("~"), 0},
      // QA
      {"QA", "ab", L("{a|b}"), 0},
      {"QA", "", L("~"), 0},
      // RA
      {"RA", L("{a--b--c|--}"), L("{a|b|c}"), 0},
      {"RA", L("{abc|}"), L("{abc}"), 0},
      {"RA", L("{abc}"), L("{abc}"), 0},
      {"RA", L("{a,b,|,}"), L("{a|b|}"), 0},
      {"RA", L("{ab|abc}"), L("{ab}"), 0},
      {"RA", L("{xaab|ab}"), L("{xa|}"), 0},
      // A failed partial match restarts at the byte that broke it.
      {"RA", L("{aaab|aab}"), L("{aaab}"), 0},
      {"RA", L("{xaabx|aab}"), L("{x|x}"), 0},
      {"RA", "abc", "", 0},
      // SA, TA, XA
      {"SA", "  a b  ", "a b", 0},
      {"SA", "\ta \t", "\ta \t", 0},
      {"TA", "a\x01\tb\r\n\x1f", "a\tb\r\n", 0},
      {"XA", "", "0", 0},
      {"XA", "ab", "3", 0},
      {"XA", "\xff\x0f", "240", 0},
      // VA
      {"VA", "\x05\x58x", "x", 0},
      {"VA", "\x05\xaf" "ax", "x", 0},
      {"VA", "\x05\xba" "zx", "x", 0},
      {"VA", "\x08\xa5q", "q", 0},
      {"VA", "\x08\xaf" "aq", "q", 0},
      {"VA", "\x06z", "z", 0},
      {"VA", "a\x07" "b", "a\"\"b", 0},
      {"VA", "\x09\x1f", "15", 0},
      {"VA", "\x09" + L("{3|x}") + "z", L("{3|x}") + "z", 0},
      {"VA", "ab\x05", "ab", 0},
      {"VA", "ab\x05\xaf", "ab", 0},
      {"VA", "ab\x09", "ab", 0},
  };
  for (const BuiltinCase& c : cases) Check(c);
}

TEST_F(TextBuiltins, DecimalCommaStyle) {
  DecimalCommaFlag = 1;
  // The flag changes only the output marks. The input keeps '.' as its decimal mark, which comes
  // out as ',' while '.' separates the groups.
  Check({"KA", "1234567.5", "1.234.567,5", 0});
  Check({"KA", "123.5", "123,5", 0});
  Check({"KA", "-1234", "-1.234", 0});
}

TEST_F(TextBuiltins, DaThenEaRestoresAQuotedValue) {
  // DA only narrows the range, so EA works on a value whose old quotes still lie directly outside
  // it and must be left out of account.
  EXPECT_FALSE(Run("@DA@EA;", "\"quoted value\"").raised);
  EXPECT_EQ(result, "\"quoted value\"");
}

// VA removes what every token built-in puts in front of a text.
TEST_F(TextBuiltins, VaUndoesEveryTokenForm) {
  uint32_t checked = 0;
  // Walking the shared token table means that a token built-in added there is tested here without
  // a new row.
  for (const display::TokenBuiltin& t : display::kTokenBuiltins) {
    // The skipped forms do not fit the plain round trip, in which text goes in and the same text
    // must come back. Colour mixing and image references get their own checks below.
    if (t.form == display::kFormConverter || t.form == display::kFormMixedColor || t.form == display::kFormImageReference)
      continue;
    std::string code = std::string(1, t.first) + t.second;
    Outcome o = Run("@" + code + "@VA;", "text");
    ASSERT_FALSE(o.raised) << code;
    EXPECT_EQ(result, "text") << code;
    ++checked;
  }
  // Guards against the filter skipping more than intended: 249 less 5 and 2 leaves 242 built-ins
  // that must have gone through the loop.
  EXPECT_EQ(checked, 249u - 5 - 2);
  EXPECT_FALSE(Run("@Mb(\"r\",1,\"g\",2,\"b\",3)@VA;", "text").raised);
  // The four bytes of the colour stay: they are the token's argument.
  EXPECT_EQ(result.substr(4), "text");
  // VA takes 16 off the byte behind the image mark and prints the rest, so 17 comes back only if
  // Gi stored 33.
  EXPECT_FALSE(Run("@Gi@VA;", "17").raised);
  EXPECT_EQ(result, "17");
  // A list argument has no slot number; VA drops the mark in front and copies the list unchanged.
  EXPECT_FALSE(Run("@Gi@VA;", L("{4|x}")).raised);
  EXPECT_EQ(Show(result), "{4|x}");
}

// Pairs a selector with a name, which SCOPED_TRACE prints so that a failure shows the set it
// happened under.
struct TableSet {
  const char* name;
  void (*select)();
};
const TableSet kSets[] = {{"default", SelectCharTablesDefault},
                          {"alt1", SelectCharTablesAlt1},
                          {"alt2", SelectCharTablesAlt2}};

// Built byte by byte because the string starts with a zero byte, at which a C string literal would
// end.
std::string AllBytes() {
  std::string s;
  for (int b = 0; b < 256; ++b) s += static_cast<char>(b);
  return s;
}

// Since AllBytes has byte b at position b, translating it through a table must give the table's
// own 256 entries in order, which is what this returns.
std::string Through(const uint8_t* table) {
  std::string s;
  for (int b = 0; b < 256; ++b) s += static_cast<char>(table[b]);
  return s;
}

// The folds read the active set; MA always the first set's case maps.
TEST_F(TextBuiltins, FoldsUnderEachCharacterTableSet) {
  std::string all = AllBytes();
  for (const TableSet& set : kSets) {
    // Selection has to come first: both the expected strings below and the built-ins under test
    // read whichever set is active.
    set.select();
    const CharTableSet& t = CharTables;
    std::string ga;
    for (int b = 0; b < 256; ++b) {
      ga += static_cast<char>(t.plainFold[b]);
      // A nonzero second letter follows the plain fold of its byte, so the expected GA result is
      // longer than 256 bytes by the number of such entries.
      if (t.twoLetterFold[b]) ga += static_cast<char>(t.twoLetterFold[b]);
    }
    const BuiltinCase cases[] = {
        {"AA", all, Through(t.accentFold), 0}, {"HA", all, Through(t.plainFold), 0},
        {"LA", all, Through(t.lowerCase), 0},  {"UA", all, Through(t.upperCase), 0},
        {"GA", all, ga, 0},                    {"KE", all, Through(t.collationOrder), 0},
        {"KI", all, Through(t.sortWeights), 0},
    };
    for (const BuiltinCase& c : cases) {
      SCOPED_TRACE(set.name);
      Check(c);
    }
    // MA lowers with the first set whatever set is active.
    Check({"MA", "\xC0\xC9 X", "\xC0\xE9 X", 0});
  }
  // The two literal checks below hold for the default set, for instance 0x8C giving OE and 0xDF
  // giving ss.
  SelectCharTablesDefault();
  Check({"GA", "\x8C\x9C\xC6\xDF\xE6", "OEoeAEssae", 0});
  Check({"AA", "\xC9t\xE9", "Ete", 0});
}

// The A-family results that grow past their input check the data stack's
// end: error 59, nothing written past the reserve.
TEST_F(TextBuiltins, GrowingResultsCheckTheDataStackEnd) {
  // QA writes a mark before each byte and one at the end, so n bytes become 2n + 1. With an even
  // reserve size this n gives reserve + 2001, too much for the reserve although the input alone is
  // little more than half of it.
  std::string big(DataStack.reserveSize / 2 + 1000, 'x');
  EXPECT_EQ(OnStack("QA", big).number, 59u);
}

}  // namespace
}  // namespace testing_support
}  // namespace vorka
