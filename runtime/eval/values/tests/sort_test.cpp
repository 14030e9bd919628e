/*
 * Checks SortList by calling it directly on byte buffers, without the evaluator. The Sort helper
 * lays out input and scratch space in one buffer and returns the result as a string, which is
 * compared with fixed cases and with std::stable_sort on random lists. Modes U and D order by
 * CollateCompare, up and down; C and R do the same by CompareBytes. The error test passes its own
 * buffer, because it has to look at the input after the exception.
 */
#include "sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "collation.h"
#include "value_text.h"

namespace vorka {
namespace {
using namespace testing_values;

struct Sorted {
  std::string value;
  bool same;  // the very input bytes came back
};

// Copies the list to the front of the buffer and gives SortList the space right behind it as
// scratch. The result is copied out before returning, because the next call reuses the buffer.
Sorted Sort(char mode, const std::string& list, int dups, bool inPlace = true) {
  static std::vector<uint8_t> area(1 << 22);
  uint8_t* v = area.data();
  std::copy(list.begin(), list.end(), v);
  uint8_t* scratch = v + list.size();
  SortedValue r = SortList(uint8_t(mode), scratch, dups, inPlace, v, v + list.size());
  // Tells something only with inPlace false: a sort that writes back over its input can return the
  // same addresses with changed bytes.
  return {std::string(reinterpret_cast<char*>(r.start), r.end - r.start),
          r.start == v && r.end == v + list.size()};
}

// With dups 0 everything is kept, 1 drops repeats and empty elements, and -1 drops repeats but
// keeps one empty element.
struct SortCase {
  char mode;
  int dups;
  const char* in;
  const char* out;
};

// U puts 9 before 10 by value, C puts 10 first because '1' is below '9'. Only identical bytes
// count as repeats, so 7, 07 and 007 all survive dups 1.
const SortCase kSorts[] = {
    {'U', 0, "{b|10|9|a}", "{9|10|a|b}"},
    {'C', 0, "{b|10|9|a}", "{10|9|a|b}"},
    {'D', 0, "{b|10|9|a}", "{b|a|10|9}"},
    {'R', 0, "{b|10|9|a}", "{b|a|9|10}"},
    {'U', 1, "{b||a|b}", "{a|b}"},
    {'U', -1, "{b||a|b}", "{|a|b}"},
    {'D', -1, "{b||a|b}", "{b|a|}"},
    {'C', -1, "{b||a|b}", "{|a|b}"},
    {'R', -1, "{b||a|b}", "{b|a|}"},
    {'U', 1, "{||}", "^"},
    {'U', -1, "{||}", "{}"},
    {'U', 1, "{x|}", "{x}"},
    {'U', -1, "{x|}", "{|x}"},
    {'D', -1, "{|x}", "{x|}"},
    {'U', 0, "{x}", "{x}"},
    {'U', 0, "^", "^"},
    {'U', 0, "plain", "plain"},
    {'U', 0, "", ""},
    {'U', 0, "{{b|1}|{a|2}|c}", "{{a|2}|{b|1}|c}"},
    {'U', 1, "{07|7|007}", "{7|07|007}"},
    {'U', 1, "{a|a|a}", "{a}"},
    {'C', 0, "{a|b|c}x", "{a|b|c}x"},  // bytes after the close are not looked at
};

TEST(SortList, Cases) {
  for (const SortCase& c : kSorts) {
    EXPECT_EQ(Show(Sort(c.mode, V(c.in), c.dups).value), Show(V(c.out)))
        << c.mode << c.dups << " " << c.in;
    EXPECT_EQ(Show(Sort(c.mode, V(c.in), c.dups, false).value), Show(V(c.out)))
        << c.mode << c.dups << " " << c.in << " (not in place)";
  }
}

TEST(SortList, SortedInputIsReturnedItself) {
  for (char mode : {'U', 'C'}) {
    Sorted s = Sort(mode, V("{1|2|b|c}"), 0, false);
    EXPECT_TRUE(s.same) << mode;
  }
  EXPECT_TRUE(Sort('D', V("{c|b|2}"), 1, false).same);
  // In order already, but the repeat has to go, so the input cannot be the result.
  EXPECT_FALSE(Sort('U', V("{1|1}"), 1, false).same);
}

// Equal elements are byte-identical under both comparators, so the output
// bytes of a correct sort are those of std::stable_sort with the same order.
TEST(SortList, AgreesWithStableSortInAllModes) {
  std::mt19937 rng(5);
  // Few values for 400 draws, so repeats are certain; 7 and 07 are equal in value but must stay
  // distinct.
  const char* pool[] = {"7", "07", "10", "9", "-3", "-12", "1.5", "a2", "a10", "", "b", "B", "{x|2}"};
  for (char mode : {'U', 'D', 'C', 'R'}) {
    for (int dups : {0, 1, -1}) {
      std::vector<std::string> elems;
      for (int k = 0; k < 400; ++k) elems.push_back(V(pool[rng() % (sizeof pool / sizeof *pool)]));
      std::string list = "\x01";
      for (size_t k = 0; k < elems.size(); ++k) list += elems[k] + (k + 1 < elems.size() ? "\x03" : "\x02");
      auto cmp = [&](const std::string& a, const std::string& b) {
        return (mode == 'U' || mode == 'D') ? CollateCompare(B(a), E(a), B(b), E(b))
                                            : CompareBytes(B(a), E(a), B(b), E(b));
      };
      std::vector<std::string> want = elems;
      std::stable_sort(want.begin(), want.end(), [&](const std::string& a, const std::string& b) {
        int c = cmp(a, b);
        // Descending order tests for greater rather than reversing the ascending result.
        return (mode == 'U' || mode == 'C') ? c == kCollateLess : c == kCollateGreater;
      });
      bool sawEmpty = false;
      if (dups != 0) {
        std::vector<std::string> kept;
        for (const std::string& e : want) {
          if (e.empty()) { sawEmpty = true; continue; }
          // Looking at the last kept element is enough, since sorting has made equal elements
          // neighbours.
          if (!kept.empty() && cmp(kept.back(), e) == kCollateEqual) continue;
          kept.push_back(e);
        }
        want = kept;
        // The one empty element goes where it sorts: first in ascending order, last in descending.
        if (dups < 0 && sawEmpty) {
          if (mode == 'U' || mode == 'C') want.insert(want.begin(), "");
          else want.push_back("");
        }
      }
      std::string expect = "\x01";
      for (size_t k = 0; k < want.size(); ++k) expect += want[k] + (k + 1 < want.size() ? "\x03" : "\x02");
      EXPECT_EQ(Show(Sort(mode, list, dups).value), Show(expect)) << mode << dups;
    }
  }
}

TEST(SortList, ErrorsLeaveTheInputIntact) {
  std::vector<uint8_t> area(256);
  std::string bad = V("{a|b");  // no closing byte
  std::copy(bad.begin(), bad.end(), area.begin());
  try {
    // The scratch space starts at byte 64, well clear of the four input bytes that are compared
    // afterwards.
    SortList('U', area.data() + 64, 0, true, area.data(), area.data() + bad.size());
    ADD_FAILURE() << "no error";
  } catch (const Raised& r) {
    EXPECT_EQ(r.number, 11u);
  }
  EXPECT_EQ(std::string(area.begin(), area.begin() + bad.size()), bad);
  std::string ok = V("{a}");
  try {
    // The list is well formed here, so error 1 comes from the unknown mode alone.
    SortList('Q', area.data() + 64, 0, true, area.data(), area.data() + ok.size());
    ADD_FAILURE() << "no error";
  } catch (const Raised& r) {
    EXPECT_EQ(r.number, 1u);
  }
}

}  // namespace
}  // namespace vorka
