#include "search.h"

#include <cstring>

namespace vorka {
namespace {

// The Two-Way search of Crochemore and Perrin: the needle is cut at a
// critical factorisation; each window compares the right part from its start
// and then the left part backwards, and the shifts never let a text byte be
// read more than twice. A reversed view runs the same code for the last
// occurrence, so the two directions cannot disagree.
struct Forward {
  const uint8_t* p;
  uint8_t operator[](uint32_t i) const { return p[i]; }
  // The first index in [from, limit) holding b, or limit.
  uint32_t Seek(uint32_t from, uint32_t limit, uint8_t b) const {
    if (from >= limit) return limit;
    const void* hit = std::memchr(p + from, b, limit - from);
    return hit ? uint32_t(static_cast<const uint8_t*>(hit) - p) : limit;
  }
};

// Index i is byte (len - 1 - i) of the underlying range.
struct Backward {
  const uint8_t* last;
  uint8_t operator[](uint32_t i) const { return *(last - i); }
  uint32_t Seek(uint32_t from, uint32_t limit, uint8_t b) const {
    while (from < limit && *(last - from) != b) ++from;
    return from;
  }
};

const uint32_t kNone = 0xFFFFFFFFu;

// One maximal suffix of the needle under the byte order (`reverse` flips it);
// answers the index of the byte before the suffix (kNone for -1) and its period.
template <class Seq>
uint32_t MaximalSuffix(const Seq& n, uint32_t len, bool reverse, uint32_t* period) {
  uint32_t ms = kNone;  // index of the last byte in front of the suffix
  uint32_t j = 0, k = 1, p = 1;
  while (j + k < len) {
    uint8_t a = n[j + k];
    uint8_t b = n[ms + k];  // ms + k wraps to k - 1 when ms is kNone
    if (reverse ? b < a : a < b) {
      j += k;
      k = 1;
      p = j - ms;
    } else if (a == b) {
      if (k != p) {
        ++k;
      } else {
        j += p;
        k = 1;
      }
    } else {
      ms = j++;
      k = p = 1;
    }
  }
  *period = p;
  return ms;
}

// The start of the needle's right part and the period of that part.
template <class Seq>
uint32_t CriticalFactorisation(const Seq& n, uint32_t len, uint32_t* period) {
  if (len < 3) {
    *period = 1;
    return len - 1;
  }
  uint32_t p1, p2;
  uint32_t s1 = MaximalSuffix(n, len, false, &p1);
  uint32_t s2 = MaximalSuffix(n, len, true, &p2);
  // The longer of the two suffixes (the later start) gives the factorisation.
  if (s2 + 1 < s1 + 1) {
    *period = p1;
    return s1 + 1;
  }
  *period = p2;
  return s2 + 1;
}

template <class Seq>
uint32_t TwoWay(const Seq& h, uint32_t hlen, const Seq& n, uint32_t nlen) {
  uint32_t period;
  uint32_t suffix = CriticalFactorisation(n, nlen, &period);
  bool periodic = true;
  for (uint32_t i = 0; i < suffix; ++i)
    if (n[i] != n[i + period]) {
      periodic = false;
      break;
    }
  uint32_t j = 0;
  if (periodic) {
    // The whole needle repeats with `period`: after a full right-part match
    // the bytes already known to match (memory) are not compared again.
    uint32_t memory = 0;
    while (hlen - j >= nlen) {
      if (memory <= suffix && h[suffix + j] != n[suffix]) {
        // Windows whose first compared byte differs shift by one each:
        // jump straight to the next one where it is equal.
        j = h.Seek(suffix + j + 1, hlen - nlen + suffix + 1, n[suffix]) - suffix;
        memory = 0;
        continue;
      }
      uint32_t i = suffix > memory ? suffix : memory;
      while (i < nlen && n[i] == h[i + j]) ++i;
      if (i >= nlen) {
        i = suffix;
        while (i > memory && n[i - 1] == h[i - 1 + j]) --i;
        if (i <= memory) return j;
        j += period;
        memory = nlen - period;
      } else {
        j += i - suffix + 1;
        memory = 0;
      }
    }
  } else {
    // The two parts differ: any left-part mismatch allows the largest shift.
    uint32_t shift = (suffix > nlen - suffix ? suffix : nlen - suffix) + 1;
    while (hlen - j >= nlen) {
      if (h[suffix + j] != n[suffix]) {
        j = h.Seek(suffix + j + 1, hlen - nlen + suffix + 1, n[suffix]) - suffix;
        continue;
      }
      uint32_t i = suffix;
      while (i < nlen && n[i] == h[i + j]) ++i;
      if (i >= nlen) {
        i = suffix;
        while (i > 0 && n[i - 1] == h[i - 1 + j]) --i;
        if (i == 0) return j;
        j += shift;
      } else {
        j += i - suffix + 1;
      }
    }
  }
  return kNone;
}

}  // namespace

uint32_t FindFirstBytes(const uint8_t* text, uint32_t textLen, const uint8_t* needle,
                        uint32_t needleLen) {
  if (needleLen == 0) return 0;
  if (needleLen > textLen) return textLen;
  if (needleLen == 1) {
    const void* hit = std::memchr(text, needle[0], textLen);
    return hit ? uint32_t(static_cast<const uint8_t*>(hit) - text) : textLen;
  }
  uint32_t at = TwoWay(Forward{text}, textLen, Forward{needle}, needleLen);
  return at == kNone ? textLen : at;
}

uint32_t FindLastBytesFromEnd(const uint8_t* text, uint32_t textLen, const uint8_t* needle,
                              uint32_t needleLen) {
  if (needleLen == 0) return 0;
  if (needleLen > textLen) return textLen;
  // In the reversed text the first occurrence of the reversed needle starts
  // exactly as many bytes from the reversed start as follow the last one.
  uint32_t at = TwoWay(Backward{text + textLen - 1}, textLen, Backward{needle + needleLen - 1},
                       needleLen);
  return at == kNone ? textLen : at;
}

}  // namespace vorka
