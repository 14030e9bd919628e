#include "collation.h"

#include <cstring>

namespace vorka {
namespace {

inline bool IsDigit(uint8_t c) { return c >= '0' && c <= '9'; }
inline bool IsNumberByte(uint8_t c) { return IsDigit(c) || c == '.'; }
inline bool IsStructure(uint8_t c) { return c <= 0x03; }
inline int ByteOrder(uint8_t x, uint8_t y) {
  return x < y ? kCollateLess : (x > y ? kCollateGreater : kCollateEqual);
}

// '-' followed only by number bytes.
bool IsNegativeNumber(const uint8_t* v, uint32_t len) {
  if (len == 0 || v[0] != '-') return false;
  for (uint32_t k = 1; k < len; ++k)
    if (!IsNumberByte(v[k])) return false;
  return true;
}

// One or both values end at the difference (ia == aLen or ib == bLen).
int EndRule(const uint8_t* a, uint32_t aLen, uint32_t ia, const uint8_t* b, uint32_t bLen,
            uint32_t ib) {
  bool aEnds = ia == aLen, bEnds = ib == bLen;
  if (aEnds && bEnds) return kCollateEqual;
  if (aEnds) {
    bool pDigit = ia > 0 && IsDigit(a[ia - 1]);
    return pDigit && IsNegativeNumber(a, aLen) ? kCollateGreater : kCollateLess;
  }
  bool pDigit = ib > 0 && IsDigit(b[ib - 1]);
  return pDigit && IsNegativeNumber(b, bLen) ? kCollateLess : kCollateGreater;
}

// Both values go on and differ at a[ia] / b[ib].
int DecideDifference(const uint8_t* a, uint32_t aLen, uint32_t ia, const uint8_t* b,
                     uint32_t bLen, uint32_t ib) {
  uint8_t x = a[ia], y = b[ib];
  // A digit against '.' is numeric whichever side holds the digit; otherwise
  // '.' against a digit would order one way and a digit against '.' the other.
  if ((IsNumberByte(x) && IsDigit(y)) || (IsDigit(x) && IsNumberByte(y)))
    return CompareNumberParts(a, a + aLen, ia, b, b + bLen, ib);
  if (IsNumberByte(x)) {
    if (IsDigit(y) || (ib > 0 && IsDigit(b[ib - 1])))
      return CompareNumberParts(a, a + aLen, ia, b, b + bLen, ib);
    return ByteOrder(x, y);
  }
  if (IsNumberByte(y) && ia > 0 && IsDigit(a[ia - 1]))
    return CompareNumberParts(a, a + aLen, ia, b, b + bLen, ib);
  return ByteOrder(x, y);
}

// From the start of an element, the index of the 0x03 or 0x02 that ends it
// (nested lists stepped over), or len.
uint32_t SkipElement(const uint8_t* v, uint32_t len, uint32_t i) {
  int depth = 0;
  for (; i < len; ++i) {
    uint8_t c = v[i];
    if (c == 0x01) {
      ++depth;
    } else if (c == 0x02) {
      if (depth == 0) return i;
      --depth;
    } else if (c == 0x03 && depth == 0) {
      return i;
    }
  }
  return len;
}

// From inside a list level, the index of the 0x02 that closes it, or len.
uint32_t SkipToClose(const uint8_t* v, uint32_t len, uint32_t i) {
  for (;;) {
    i = SkipElement(v, len, i);
    if (i >= len || v[i] == 0x02) return i;
    ++i;  // past the 0x03
  }
}

bool OnlyClosing(const uint8_t* v, uint32_t len, uint32_t i) {
  for (; i < len; ++i)
    if (v[i] != 0x02) return false;
  return true;
}

int CompareListsImpl(const uint8_t* a, const uint8_t* aEnd, const uint8_t* b,
                     const uint8_t* bEnd, bool bounded) {
  const uint32_t aLen = uint32_t(aEnd - a), bLen = uint32_t(bEnd - b);
  uint32_t i = 0, j = 0;
  for (;;) {
    if (i == aLen || j == bLen) return EndRule(a, aLen, i, b, bLen, j);
    uint8_t x = a[i], y = b[j];
    if (x == y) {
      if (!bounded && x == 0x02) return kCollateEqual;
      ++i;
      ++j;
      // An empty key element matches any element of A.
      if ((x == 0x01 || x == 0x03) && j < bLen && (b[j] == 0x03 || b[j] == 0x02))
        i = SkipElement(a, aLen, i);
      continue;
    }
    if (!bounded && x == 0x02) return kCollateLess;
    if (y == 0x02) {
      if (x != 0x03) return kCollateGreater;  // A's element is longer than the key's
      if (!bounded || OnlyClosing(b, bLen, j)) return kCollateEqual;
      i = SkipToClose(a, aLen, i);
      continue;  // A's 0x02 now meets the key's 0x02
    }
    return DecideDifference(a, aLen, i, b, bLen, j);
  }
}

}  // namespace

int ValuesEqual(const uint8_t* a, const uint8_t* aEnd, const uint8_t* b, const uint8_t* bEnd) {
  uint32_t n = uint32_t(aEnd - a);
  if (n != uint32_t(bEnd - b)) return -1;
  // From both ends at once, four bytes at a time while at least eight remain.
  uint32_t lo = 0, hi = n;
  while (hi - lo >= 8) {
    uint32_t w1, w2, w3, w4;
    std::memcpy(&w1, a + lo, 4);
    std::memcpy(&w2, b + lo, 4);
    std::memcpy(&w3, a + hi - 4, 4);
    std::memcpy(&w4, b + hi - 4, 4);
    if (w1 != w2 || w3 != w4) return -1;
    lo += 4;
    hi -= 4;
  }
  for (; lo < hi; ++lo)
    if (a[lo] != b[lo]) return -1;
  return 1;
}

int CompareBytes(const uint8_t* a, const uint8_t* aEnd, const uint8_t* b, const uint8_t* bEnd) {
  for (;; ++a, ++b) {
    if (a == aEnd) return b == bEnd ? kCollateEqual : kCollateLess;
    if (b == bEnd) return kCollateGreater;
    if (*a != *b) return *a < *b ? kCollateLess : kCollateGreater;
  }
}

int CollateCompare(const uint8_t* a, const uint8_t* aEnd, const uint8_t* b, const uint8_t* bEnd) {
  const uint32_t aLen = uint32_t(aEnd - a), bLen = uint32_t(bEnd - b);
  uint32_t i = 0;
  while (i < aLen && i < bLen && a[i] == b[i]) ++i;
  if (i == aLen || i == bLen) return EndRule(a, aLen, i, b, bLen, i);
  return DecideDifference(a, aLen, i, b, bLen, i);
}

int CompareNumberParts(const uint8_t* a, const uint8_t* aEnd, uint32_t ia, const uint8_t* b,
                       const uint8_t* bEnd, uint32_t ib) {
  const uint32_t aLen = uint32_t(aEnd - a), bLen = uint32_t(bEnd - b);
  // The digit runs that contain or end at the difference.
  uint32_t sA = ia, eA = ia, sB = ib, eB = ib;
  while (sA > 0 && IsDigit(a[sA - 1])) --sA;
  while (eA < aLen && IsDigit(a[eA])) ++eA;
  while (sB > 0 && IsDigit(b[sB - 1])) --sB;
  while (eB < bLen && IsDigit(b[eB])) ++eB;

  bool numeric = sA == 0 || IsStructure(a[sA - 1]) ||
                 (a[sA - 1] == '-' && (sA == 1 || IsStructure(a[sA - 2])));
  if (!numeric) return ByteOrder(a[ia], b[ib]);

  const uint32_t lenA = eA - ia, lenB = eB - ib;
  int r;
  if (lenA != lenB) {
    r = lenA > lenB ? kCollateGreater : kCollateLess;
  } else {
    r = kCollateEqual;
    for (uint32_t k = 0; k < lenA; ++k)
      if (a[ia + k] != b[ib + k]) {
        r = ByteOrder(a[ia + k], b[ib + k]);
        break;
      }
    if (r == kCollateEqual) {
      // Equal runs: the one that goes on with '.' and further bytes is greater.
      bool fa = eA + 1 < aLen && a[eA] == '.';
      bool fb = eB + 1 < bLen && b[eB] == '.';
      if (fa != fb)
        r = fa ? kCollateGreater : kCollateLess;
      else
        r = ByteOrder(a[ia], b[ib]);
    }
  }

  // Two negative numbers order the other way round.
  uint32_t elA = sA, elB = sB;
  while (elA > 0 && !IsStructure(a[elA - 1])) --elA;
  while (elB > 0 && !IsStructure(b[elB - 1])) --elB;
  if (elA < aLen && elB < bLen && a[elA] == '-' && b[elB] == '-') {
    // Between A's '-' and its run: digits, then at most one '.' right before the run.
    bool plain = true;
    for (uint32_t k = elA + 1; k < sA; ++k)
      if (!(IsDigit(a[k]) || (a[k] == '.' && k + 1 == sA))) plain = false;
    if (plain && r != kCollateEqual) r = 2 - r;
  }
  return r;
}

int CollateCompareListsBounded(const uint8_t* a, const uint8_t* aEnd, const uint8_t* b,
                               const uint8_t* bEnd) {
  return CompareListsImpl(a, aEnd, b, bEnd, true);
}

int CollateCompareLists(const uint8_t* a, const uint8_t* aEnd, const uint8_t* b,
                        const uint8_t* bEnd) {
  return CompareListsImpl(a, aEnd, b, bEnd, false);
}

int MatchElement(const uint8_t* cursor, const uint8_t* listEnd, const uint8_t* b,
                 const uint8_t* bEnd) {
  if (cursor >= listEnd || !(*cursor == 0x01 || *cursor == 0x03)) return -1;
  const uint8_t* a = cursor + 1;
  const uint32_t aLen = uint32_t(listEnd - a), bLen = uint32_t(bEnd - b);
  uint32_t i = 0, j = 0;
  int depth = 0;  // depth inside the element
  for (;;) {
    bool atElementEnd = i == aLen || (depth == 0 && (a[i] == 0x03 || a[i] == 0x02));
    if (j == bLen) return atElementEnd ? 1 : -1;
    if (atElementEnd) return -1;
    uint8_t x = a[i], y = b[j];
    if (x == y) {
      if (x == 0x01) ++depth;
      if (x == 0x02) --depth;
      ++i;
      ++j;
      if ((x == 0x01 || x == 0x03) && depth > 0 && j < bLen && (b[j] == 0x03 || b[j] == 0x02))
        i = SkipElement(a, aLen, i);
      continue;
    }
    if (y == 0x02 && x == 0x03 && depth > 0) {
      if (OnlyClosing(b, bLen, j)) return 1;
      i = SkipToClose(a, aLen, i);
      continue;
    }
    return -1;
  }
}

}  // namespace vorka
