// Walkers and counts over raw list bytes, including 0x00 inside elements.
#include <string>

#include "eval/listvalue.h"
#include "eval_fixture.h"

namespace vorka {
namespace testing_support {
namespace {

class ListWalkers : public EvalTest {};

struct CountCase {
  const char* name;
  std::string bytes;
  bool raises;
  uint32_t expected;  // count, or the error number
};

TEST_F(ListWalkers, CountsElementsOrRaises) {
  // The count is the separators at the outer level plus one, so 01 02 holds one empty element,
  // while nil and the empty value hold none. An atom raises 3 and a list that is cut short raises
  // 11.
  const CountCase cases[] = {
      {"one empty element", std::string("\x01\x02", 2), false, 1},
      {"nil", std::string("\x00", 1), false, 0},
      {"empty value", "", false, 0},
      {"atom", "abc", true, 3},
      {"three", std::string("\x01" "a\x03" "b\x03" "c\x02"), false, 3},
      {"nested", std::string("\x01\x01" "a\x03" "b\x02\x03" "c\x02"), false, 2},
      {"zero inside elements", std::string("\x01" "a\x00" "b\x03\x00\x02", 7), false, 2},
      {"missing close", std::string("\x01" "a\x03" "b"), true, 11},
      {"nested list never closed", std::string("\x01\x01" "a\x03" "b"), true, 11},
  };
  for (const auto& c : cases) {
    uint32_t n = 0;
    ValueRange v = PutOnStack(c.bytes);
    // n keeps its 0 when the call raises, so the comparison below switches to the error number for
    // those rows.
    Outcome o = Guard([&] { n = CountListElements(v); });
    EXPECT_EQ(o.raised, c.raises) << c.name;
    EXPECT_EQ(c.raises ? o.number : n, c.expected) << c.name;
  }
}

TEST_F(ListWalkers, ZeroInsideAnElementIsData) {
  std::string bytes("\x01" "a\x00" "b\x03" "c\x02", 7);
  ValueRange v = PutOnStack(bytes);
  ValueRange first = ElementEnd(v.start, v.end);
  EXPECT_EQ(Str(first), std::string("a\x00" "b", 3));
  Byte* next = NextElement(v.start, v.end);
  // A cursor stands on the marker before an element, not on the element: from the 0x01 at offset 0
  // the next one is the 0x03 at offset 4, past the 0x00 at offset 2.
  EXPECT_EQ(next, v.start + 4);
  EXPECT_EQ(Str(ElementEnd(next, v.end)), "c");
  // Backward over the nested-free list lands on the opening marker.
  EXPECT_EQ(PrevElement(v.end - 1, v.start), v.start + 4);
  EXPECT_EQ(PrevElement(v.start + 4, v.start), v.start);
}

TEST_F(ListWalkers, CursorOnCloseOrNilStays) {
  std::string bytes("\x01" "a\x02\x00", 4);
  ValueRange v = PutOnStack(bytes);
  // The three cursors are on the 0x02, on the 0x00 and at the end. None of them has an element to
  // pass, so a walk of too many steps stays where it is instead of leaving the value.
  for (Byte* c : {v.start + 2, v.start + 3, v.end}) {
    EXPECT_EQ(NextElement(c, v.end), c);
    EXPECT_EQ(SkipElement(c, v.end), c);
    EXPECT_TRUE(ElementEnd(c, v.end).empty());
  }
  Outcome o = Guard([&] { SkipElement(v.start + 1, v.end); });  // on the data byte 'a'
  EXPECT_TRUE(o.raised);
  EXPECT_EQ(o.number, 11u);
  o = Guard([&] { ElementEnd(v.start + 1, v.end); });
  EXPECT_EQ(o.number, 11u);
}

TEST_F(ListWalkers, BackwardWalksSkipNestedListsAndStopAtTheOpening) {
  // {a|{b|c}|d}
  std::string bytes("\x01" "a\x03\x01" "b\x03" "c\x02\x03" "d\x02");
  ValueRange v = PutOnStack(bytes);
  Byte* close = v.end - 1;
  // Walking back starts on the closing 0x02 at offset 10 and lands on the separator at 8, the
  // marker before "d".
  Byte* beforeD = PrevElement(close, v.start);
  EXPECT_EQ(*beforeD, 0x03);
  EXPECT_EQ(Str(ElementEnd(beforeD, v.end)), "d");
  // From offset 8 the walk passes the nested list as one element and lands at 2, not on the inner
  // separator at 5.
  Byte* beforeNested = PrevElement(beforeD, v.start);
  EXPECT_EQ(Str(ElementEnd(beforeNested, v.end)), std::string("\x01" "b\x03" "c\x02"));
  EXPECT_EQ(PrevElements(close, v.start, 2), beforeNested);
  EXPECT_EQ(PrevElements(close, v.start, 50), v.start);  // overshoot stops at 0x01
  EXPECT_EQ(SkipElements(v.start, v.end, 50), close);   // stops at 0x02
  EXPECT_EQ(SkipElements(v.start, v.end, 2), beforeD);
}

TEST_F(ListWalkers, BackwardScanPastTheBeginRaises) {
  // There is no opening byte, so the backward scan reaches the start without finding a marker and
  // must raise there instead of reading below the value.
  std::string bytes("ab\x02");
  ValueRange v = PutOnStack(bytes);
  Outcome o = Guard([&] { PrevElement(v.end - 1, v.start); });
  EXPECT_EQ(o.number, 11u);
}

}  // namespace
}  // namespace testing_support
}  // namespace vorka
