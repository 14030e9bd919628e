// List operations: results on the data stack, byte for byte.
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "dispatch/dispatch.h"
#include "eval/listvalue.h"
#include "eval_fixture.h"
#include "notation.h"

namespace vorka {
namespace testing_support {
namespace {

// Keeps the tables readable: L("{a|b}") is the five bytes 01 'a' 03 'b' 02. Expected text with
// real braces, such as the result of LE, is therefore written without it.
std::string L(const std::string& text) { return vtest::FromNotation(text); }

// Inline-list notation for readable cases: '{' '|' '}' '~' are 0x01 0x03 0x02 0x00.
class ListOperations : public EvalTest {
 protected:
  // Runs fn on the working value (placed at the top) and answers the result.
  Outcome Apply(void (*fn)(), const std::string& input) {
    // The input lies at DataStackTop without protection, so an operation may build its result over
    // its own input; the table thus covers overlapping output too.
    WorkingValue = PutOnStack(input);
    Outcome o = Guard([&] { fn(); });
    // After an error the result is cleared, so a value left by an earlier case cannot pass for
    // this one.
    result = o.raised ? std::string() : Str(WorkingValue);
    return o;
  }
};

// A row names the operation, its input and either the expected bytes or an error number; with an
// error, `expected` is not looked at.
struct OpCase {
  const char* name;
  void (*fn)();
  std::string input;
  std::string expected;
  uint32_t error;  // 0: no error
};

TEST_F(ListOperations, Table) {
  // BV puts x at the given index and pads with empty elements: index 4 in {a|b} gives {a|b|||x}.
  // Malformed BV input gives the empty value instead of an error. YV answers the indexes of the
  // matches, 0 and 2 for a in {a|b|a}, and nil when there are none. TV fills short rows with empty
  // cells. EI drops an escape pair it does not know, as with 'q', and a lone escape at the end.
  const OpCase cases[] = {
      {"BV replaces beyond the end", FunBV, L("{x|{a|b}|4}"), L("{a|b|||x}"), 0},
      {"BV into an empty list", FunBV, L("{x||2}"), L("{||x}"), 0},
      {"BV replaces element 0", FunBV, L("{x|{a|b}|0}"), L("{x|b}"), 0},
      {"BV into nil", FunBV, L("{x|~|1}"), L("{|x}"), 0},
      {"BV index not digits", FunBV, L("{x|{a}|1a}"), "", 0},
      {"BV too few elements", FunBV, L("{x|{a}}"), "", 0},
      {"BV list is an atom", FunBV, L("{x|abc|1}"), "", 0},
      {"BV empty last index", FunBV, L("{x|{a}|}"), "", 0},
      {"BV truncated", FunBV, L("{x|{a|1"), "", 0},
      {"YV two matches", FunYV, L("{{a|b|a}|a}"), L("{0|2}"), 0},
      {"YV no match", FunYV, L("{{a|b}|c}"), L("~"), 0},
      {"YV not a list", FunYV, "abc", L("~"), 0},
      {"YV second missing", FunYV, L("{{a}}"), L("~"), 0},
      {"TV rows of unequal length", FunTV, L("{{1|2|3}|{4|5}}"), L("{{1|4}|{2|5}|{3|}}"), 0},
      {"TV all rows nil", FunTV, L("{~|~|~}"), L("{{||}}"), 0},
      {"TV atom", FunTV, "abc", "", 3},
      {"TV empty row", FunTV, L("{{1}|}"), "", 4},
      {"TV atom row", FunTV, L("{{1}|x}"), "", 11},
      {"FV list", FunFV, L("{a|{b|c}|de}"), L("{de|{b|c}|a}"), 0},
      {"FV atom", FunFV, "abc", "cba", 0},
      {"FV nil", FunFV, L("~"), L("~"), 0},
      {"FV empty", FunFV, "", "", 0},
      {"CV atom", FunCV, "abc", "", 3},
      {"CV list", FunCV, L("{a|b|{c|d}}"), "3", 0},
      {"LE", FunLE, L("{a|~}"), "{a|~}", 0},
      {"EE", FunEE, std::string("\x01\x1b"), std::string("\x1b{\x1b\x1b"), 0},
      {"EI", FunEI, std::string("\x1b{a\x1b|\x1b~\x1b\x1b\x1bq"), std::string("\x01" "a\x03\x00\x1b", 5), 0},
      {"EI trailing escape", FunEI, std::string("ab\x1b"), "ab", 0},
  };
  for (const auto& c : cases) {
    Outcome o = Apply(c.fn, c.input);
    EXPECT_EQ(o.raised ? o.number : 0u, c.error) << c.name;
    if (!c.error) {
      EXPECT_EQ(result, c.expected) << c.name;
    }
  }
}

// TV against its definition over random tables: rows of unequal lengths,
// nil rows, empty and nested elements, and rows longer than all others.
TEST_F(ListOperations, TransposeAgreesWithDefinition) {
  std::mt19937 rng(1306);
  for (int round = 0; round < 2000; ++round) {
    size_t rows = 1 + rng() % 8;
    std::vector<std::vector<std::string>> table(rows);
    std::vector<bool> nil(rows, false);
    std::string input = "\x01";
    size_t columns = 0;
    for (size_t r = 0; r < rows; ++r) {
      if (r) input += '\x03';
      if (rng() % 6 == 0) {
        // A nil row leaves table[r] empty and does not raise `columns`, so it adds an empty cell
        // to each expected column.
        nil[r] = true;
        // Appended as a char on purpose: a string literal "\x00" would append nothing.
        input += '\x00';
        continue;
      }
      // About one row in four may have up to 12 elements, the others at most 4, so that some rows
      // are longer than all the rest.
      size_t n = 1 + rng() % (rng() % 4 == 0 ? 12 : 4);
      input += '\x01';
      for (size_t k = 0; k < n; ++k) {
        std::string e;
        if (rng() % 6 == 0) e = L("{q|{" + std::to_string(k) + "}}");
        else for (size_t j = 0, m = rng() % 3; j < m; ++j) e += char('a' + rng() % 26);
        table[r].push_back(e);
        input += (k ? "\x03" : "") + e;
      }
      input += '\x02';
      columns = std::max(columns, n);
    }
    input += '\x02';
    std::string expected = "\x01";
    // Reached when all rows are nil, since any other row has at least one element. The result is
    // then one column of empty cells: three rows give {{||}}, two separators for three cells.
    if (columns == 0) expected += "\x01" + std::string(rows - 1, '\x03') + "\x02";
    for (size_t k = 0; k < columns; ++k) {
      expected += k ? "\x03\x01" : "\x01";
      for (size_t r = 0; r < rows; ++r) {
        if (r) expected += '\x03';
        // Past the end of a short row nothing is added, but the separator before it is already
        // written, so the cell stays in place as an empty element.
        if (k < table[r].size()) expected += table[r][k];
      }
      expected += '\x02';
    }
    expected += '\x02';
    Outcome o = Apply(FunTV, input);
    ASSERT_FALSE(o.raised) << o.number;
    ASSERT_EQ(result, expected) << round;
  }
  // A row of many columns among short ones.
  std::string wide = L("{{1}|{"), want = L("{{1|");
  // The middle row is {0|1|...|499} between a row of one element and a nil row. The expected
  // columns start {1|0|}, {|1|} and end {|499|}: the first row fills just column 0 and the nil row
  // leaves the last cell empty.
  for (int k = 0; k < 500; ++k) wide += (k ? L("|") : "") + std::to_string(k);
  wide += L("}|~}");
  for (int k = 0; k < 500; ++k) want += (k ? L("|{|") : "") + std::to_string(k) + L("|}");
  want += L("}");
  ASSERT_FALSE(Apply(FunTV, wide).raised);
  EXPECT_EQ(result, want);
}

TEST_F(ListOperations, SelectElement) {
  struct Case {
    std::string value;
    uint32_t index;
    std::string expected;
  } cases[] = {
      {"ab", 2, ""}, {"ab", 1, "b"}, {std::string("a\x05" "b"), 1, "\x05"}, {std::string("a\x02" "b"), 2, ""},
      {L("{x|{y|z}|w}"), 1, L("{y|z}")}, {L("{x}"), 3, ""}, {L("~"), 0, ""}, {"", 0, ""},
  };
  for (const auto& c : cases) {
    ValueRange v = PutOnStack(c.value);
    EXPECT_EQ(Str(SelectElement(v, c.index)), c.expected) << c.index;
  }
}

TEST_F(ListOperations, ReverseInPlaceMatchesCopy) {
  const std::string list = L("{ab|{c|d}||e~f}");
  ValueRange v = PutOnStack(list);
  // Writing 16 bytes past the end keeps this output clear of its input. Str copies it out before
  // the next PutOnStack reuses the stack.
  std::string copy = Str(ReverseValue(v, v.end + 16));
  v = PutOnStack(list);
  EXPECT_EQ(Str(ReverseValue(v, v.start)), copy);  // overlapping output
  EXPECT_EQ(copy, L("{e~f||{c|d}|ab}"));
}

TEST_F(ListOperations, ReverseOfAListStraddlingTheTopThroughFV) {
  // The working value begins below DataStackTop and ends above it: FV writes
  // its result at the top, inside the value, and reverses it in place.
  const std::string list = L("{ab|{c|d}||e~f}");
  // The list is 15 bytes long, so the top falls at offsets 1, 4, 7, 10 and 13, which include
  // points inside an element and inside the nested list.
  for (uint32_t into = 1; into < list.size(); into += 3) {
    Byte* base = DataStackTop;
    ValueRange v = PutOnStack(list);
    DataStackTop = v.start + into;
    WorkingValue = v;
    Outcome o = Guard([] { DispatchOpcode(opcodes::UpperSlot('F', 'V')); });
    // Restored before the assertion, so that the next round places its list at the same base again
    // and a failure does not leave the top inside the value.
    DataStackTop = base;
    ASSERT_FALSE(o.raised) << into << " error " << o.number;
    EXPECT_EQ(Str(WorkingValue), L("{e~f||{c|d}|ab}")) << into;
  }
}

TEST_F(ListOperations, InlineLists) {
  struct Case {
    std::string code;
    std::string expected;
    uint32_t error;
  } cases[] = {
      {"a,`b,c',d'", L("{a|{b|c}|d}"), 0},
      {"',", L("{}"), 0},
      {"a,x`b'", "", 12},        // a byte before the nested backquote
      {"a,`b'x,d'", "", 12},     // a byte after the nested apostrophe
      {"a,b", "", 12},           // not closed before the end of the code
      {"`a'',", L("{{a}}"), 0},
  };
  for (const auto& c : cases) {
    std::string code = c.code;
    ValueRange out{};
    Byte* p = reinterpret_cast<Byte*>(&code[0]);
    Outcome o = Guard([&] { ReadInlineList(p, p + code.size(), DataStackTop, &out); });
    EXPECT_EQ(o.raised ? o.number : 0u, c.error) << c.code;
    if (!c.error) {
      EXPECT_EQ(Str(out), c.expected) << c.code;
    }
  }
}

TEST_F(ListOperations, TransportFormRoundTripsRandomBytes) {
  std::mt19937 rng(20261220);
  for (int round = 0; round < 300; ++round) {
    // Lengths run from 0 to 63, so the empty value is covered. The escape byte is made frequent
    // because it doubles when encoded, which makes the output outgrow the input it overwrites.
    std::string bytes(rng() % 64, '\0');
    for (auto& b : bytes) b = static_cast<char>(rng() % 8 == 0 ? 0x1B : rng() % 256);
    // Encode in place (the output overwrites its own input), then decode.
    WorkingValue = PutOnStack(bytes);
    WorkingValue = EscapeListBytes(WorkingValue, WorkingValue.start);
    // The encoded form must hold none of the bytes 0x00 to 0x03, so it can stand inside a list as
    // plain data.
    for (Byte* p = WorkingValue.start; p < WorkingValue.end; ++p) ASSERT_GT(*p, 0x03);
    WorkingValue = UnescapeListBytes(WorkingValue, WorkingValue.start);
    ASSERT_EQ(Str(WorkingValue), bytes) << round;
  }
}

}  // namespace
}  // namespace testing_support
}  // namespace vorka
