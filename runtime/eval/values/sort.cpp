/*
 * Sorts the elements of an encoded list by moving pointers instead of bytes. SortList walks the
 * list once and fills a table of start and end pointers in the scratch area, SortRange merge-sorts
 * that table through the merge area right behind it, and the result is then assembled behind both.
 * The entries point into the input, so the input must stay untouched until the assembly is
 * finished.
 */
#include "sort.h"

#include <cstring>

#include "eval/raise.h"
#include "collation.h"

namespace vorka {
namespace {

struct Entry {
  const uint8_t* start;
  const uint8_t* end;
};

struct SortContext {
  bool collate;     // U, D
  bool descending;  // D, R
  bool dropEquals;
  Entry* merge;
};

inline int Compare(const SortContext& cx, const Entry& a, const Entry& b) {
  return cx.collate ? CollateCompare(a.start, a.end, b.start, b.end)
                    : CompareBytes(a.start, a.end, b.start, b.end);
}

// Sorts n entries at t; answers how many remain (duplicates may be dropped).
uint32_t SortRange(const SortContext& cx, Entry* t, uint32_t n) {
  uint32_t nl = n / 2, nr = n - nl;
  // Taken before nl can shrink: when duplicates drop out of the left half, the right half still
  // starts at the old split, and the merge closes the gap.
  Entry* right = t + nl;
  if (nr >= 2) nr = SortRange(cx, right, nr);
  if (nl >= 2) nl = SortRange(cx, t, nl);
  uint32_t i = 0, j = 0, k = 0;
  Entry* m = cx.merge;
  while (i < nl && j < nr) {
    int c = Compare(cx, right[j], t[i]);
    // An equal pair is not right first in either direction, which keeps equal elements in input
    // order.
    bool rightFirst = cx.descending ? c == kCollateGreater : c == kCollateLess;
    if (rightFirst) {
      m[k++] = right[j++];
    } else if (cx.dropEquals && c == kCollateEqual) {
      ++i;  // the later of two equals survives
    } else {
      m[k++] = t[i++];
    }
  }
  while (i < nl) m[k++] = t[i++];
  while (j < nr) m[k++] = right[j++];
  std::memcpy(t, m, k * sizeof(Entry));
  return k;
}

}  // namespace

SortedValue SortList(uint8_t mode, uint8_t* scratch, int duplicates, bool inPlace,
                     uint8_t* value, uint8_t* valueEnd) {
  if (mode != 'U' && mode != 'D' && mode != 'C' && mode != 'R') RaiseError(1);
  SortedValue unchanged{value, valueEnd};
  if (value == valueEnd || *value != 0x01) return unchanged;

  // Element table, one walk.
  Entry* table = reinterpret_cast<Entry*>((reinterpret_cast<uintptr_t>(scratch) + 3) & ~uintptr_t(3));
  uint32_t count = 0, total = 0;
  bool sawEmpty = false;
  const uint8_t* p = value + 1;
  for (;;) {
    const uint8_t* s = p;
    int depth = 0;
    for (;; ++p) {
      if (p >= valueEnd) RaiseError(11);
      uint8_t c = *p;
      if (c == 0x01) {
        ++depth;
      } else if (c == 0x02) {
        if (depth == 0) break;
        --depth;
      } else if (c == 0x03 && depth == 0) {
        break;
      }
    }
    ++total;
    // A skipped empty element still counts in total, so the unchanged test further down fails and
    // the list is rebuilt.
    if (s == p && duplicates != 0) {
      sawEmpty = true;
    } else {
      table[count++] = Entry{s, p};
    }
    if (*p == 0x02) break;
    ++p;
  }

  const bool emptyFirst = mode == 'U' || mode == 'C';
  const bool addEmpty = duplicates < 0 && sawEmpty;
  if (count < 2) {
    if (duplicates == 0) return unchanged;
    uint8_t* w = value;
    if (count == 0) {
      if (addEmpty) {
        w[0] = 0x01;
        w[1] = 0x02;
        return SortedValue{value, value + 2};
      }
      w[0] = 0x00;
      return SortedValue{value, value + 1};
    }
    uint32_t len = uint32_t(table[0].end - table[0].start);
    uint32_t at = addEmpty && emptyFirst ? 2 : 1;
    // The element moves before the markers are written, because they can land on it: for {b|} in
    // mode U with duplicates -1, b stands at offset 1, moves to 2, and only then does 0x03 take
    // offset 1.
    std::memmove(w + at, table[0].start, len);
    w[0] = 0x01;
    if (at == 2) w[1] = 0x03;
    uint8_t* e = w + at + len;
    if (addEmpty && !emptyFirst) *e++ = 0x03;
    *e++ = 0x02;
    return SortedValue{value, e};
  }

  SortContext cx{mode == 'U' || mode == 'D', mode == 'D' || mode == 'R', duplicates != 0,
                 table + count};
  uint32_t n = SortRange(cx, table, count);

  // Nothing was dropped and the starts still ascend, so the sorted order is the input order.
  bool same = n == total;
  for (uint32_t k = 1; same && k < n; ++k) same = table[k - 1].start < table[k].start;
  if (same) return unchanged;

  uint8_t* out = reinterpret_cast<uint8_t*>(table + 2 * count);
  uint8_t* w = out;
  *w++ = 0x01;
  if (addEmpty && emptyFirst) *w++ = 0x03;
  for (uint32_t k = 0; k < n;) {
    // A run of elements that stand consecutively in the input moves in one block.
    uint32_t r = k;
    while (r + 1 < n && table[r + 1].start == table[r].end + 1) ++r;
    // The block includes the 0x03 bytes between its elements: {b|c|a} ascending copies a, then b|c
    // as one piece of three bytes.
    uint32_t len = uint32_t(table[r].end - table[k].start);
    std::memcpy(w, table[k].start, len);
    w += len;
    k = r + 1;
    if (k < n) *w++ = 0x03;
  }
  if (addEmpty && !emptyFirst) *w++ = 0x03;
  *w++ = 0x02;
  if (!inPlace) return SortedValue{out, w};
  uint32_t len = uint32_t(w - out);
  std::memmove(value, out, len);
  return SortedValue{value, value + len};
}

}  // namespace vorka
