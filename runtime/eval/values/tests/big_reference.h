// Independent big-number reference for the decimal tests: magnitudes in base
// 10000 limbs, least significant first.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace vorka {
namespace testing_values {

// Zero is the empty vector. Cmp decides by limb count first, so each operation that builds a Big
// must end with Trim.
struct Big {
  std::vector<uint32_t> limb;  // base 10000, least significant first, no high zeros

  static Big FromText(const std::string& s) {
    Big b;
    // Cuts groups of four digits from the end: "1234567" gives the limbs 4567, 123.
    for (size_t end = s.size(); end > 0;) {
      size_t start = end >= 4 ? end - 4 : 0;
      b.limb.push_back(uint32_t(std::stoul(s.substr(start, end - start))));
      end = start;
    }
    b.Trim();
    return b;
  }
  std::string Text() const {
    if (limb.empty()) return "0";
    std::string s = std::to_string(limb.back());
    // Limbs below the highest are padded to four digits, so the limbs 5, 12 print as 120005 and
    // not 125.
    for (size_t k = limb.size() - 1; k-- > 0;) {
      std::string part = std::to_string(limb[k]);
      s += std::string(4 - part.size(), '0') + part;
    }
    return s;
  }
  void Trim() {
    while (!limb.empty() && limb.back() == 0) limb.pop_back();
  }
  bool IsZero() const { return limb.empty(); }
};

inline int Cmp(const Big& a, const Big& b) {
  if (a.limb.size() != b.limb.size()) return a.limb.size() < b.limb.size() ? -1 : 1;
  for (size_t k = a.limb.size(); k-- > 0;)
    if (a.limb[k] != b.limb[k]) return a.limb[k] < b.limb[k] ? -1 : 1;
  return 0;
}

inline Big Add(const Big& a, const Big& b) {
  Big r;
  uint32_t carry = 0;
  // The loop also runs on a leftover carry: 9999 + 1 gives the limbs 0, 1.
  for (size_t k = 0; k < a.limb.size() || k < b.limb.size() || carry; ++k) {
    uint32_t s = carry + (k < a.limb.size() ? a.limb[k] : 0) + (k < b.limb.size() ? b.limb[k] : 0);
    r.limb.push_back(s % 10000);
    carry = s / 10000;
  }
  r.Trim();
  return r;
}

// a >= b required.
inline Big Sub(const Big& a, const Big& b) {
  Big r;
  int32_t borrow = 0;
  // A borrow left after the last limb is lost, hence the precondition. 10000 - 1 runs as 0 - 1,
  // stored as 9999 with a borrow, then 1 - 1 = 0, which Trim removes.
  for (size_t k = 0; k < a.limb.size(); ++k) {
    int32_t s = int32_t(a.limb[k]) - borrow - int32_t(k < b.limb.size() ? b.limb[k] : 0);
    borrow = s < 0;
    r.limb.push_back(uint32_t(borrow ? s + 10000 : s));
  }
  r.Trim();
  return r;
}

inline Big Mul(const Big& a, const Big& b) {
  // Products stay below 10^8, so the 64-bit columns can gather them all before one carry pass.
  std::vector<uint64_t> acc(a.limb.size() + b.limb.size() + 1, 0);
  for (size_t i = 0; i < a.limb.size(); ++i)
    for (size_t j = 0; j < b.limb.size(); ++j) acc[i + j] += uint64_t(a.limb[i]) * b.limb[j];
  Big r;
  uint64_t carry = 0;
  for (uint64_t v : acc) {
    v += carry;
    r.limb.push_back(uint32_t(v % 10000));
    carry = v / 10000;
  }
  while (carry) {
    r.limb.push_back(uint32_t(carry % 10000));
    carry /= 10000;
  }
  r.Trim();
  return r;
}

inline Big MulSmall(const Big& a, uint32_t m) {
  Big s;
  s.limb.push_back(m);
  s.Trim();
  return Mul(a, s);
}

// Schoolbook division, one base-10000 limb at a time with a binary search.
inline void DivMod(const Big& a, const Big& b, Big* q, Big* r) {
  Big rem;
  // This clears q before a is read, so q must not be the same object as a.
  q->limb.assign(a.limb.size(), 0);
  for (size_t k = a.limb.size(); k-- > 0;) {
    // Makes rem = rem * 10000 + limb. As rem was below b before, the next quotient limb is at most
    // 9999. b must not be zero; RefUnsigned and RefSigned check that first.
    rem.limb.insert(rem.limb.begin(), a.limb[k]);
    rem.Trim();
    if (Cmp(rem, b) < 0) continue;
    uint32_t lo = 0, hi = 9999;
    while (lo < hi) {
      // Rounds up, since with hi = lo + 1 rounding down would give mid = lo and the loop would not
      // end.
      uint32_t mid = (lo + hi + 1) / 2;
      if (Cmp(MulSmall(b, mid), rem) <= 0) lo = mid; else hi = mid - 1;
    }
    q->limb[k] = lo;
    rem = Sub(rem, MulSmall(b, lo));
  }
  q->Trim();
  *r = rem;
}

}  // namespace testing_values
}  // namespace vorka
