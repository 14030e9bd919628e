// Speed of the list sort and of long decimal arithmetic, each as a ratio to a
// reference measured in the same run over the same data. The decimal rows run
// at 100, 1000 and 10000 digits; the routines take digit text and give digit
// text, while the reference starts from limbs converted beforehand.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "collation.h"
#include "decimal.h"
#include "sort.h"

using namespace vorka;
using Clock = std::chrono::steady_clock;

namespace {

// Gives the span in seconds as a double, so runs far shorter than a millisecond keep their
// fraction.
double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// Keeps the fastest of the runs, because interruptions by other work can only lengthen a run. With
// runs at 0 or below f is never called and the start value 1e30 comes back.
template <class F>
double Best(int runs, F&& f) {
  double best = 1e30;
  for (int k = 0; k < runs; ++k) {
    auto t0 = Clock::now();
    f();
    best = std::min(best, Seconds(t0, Clock::now()));
  }
  return best;
}

// A half-open byte range inside the input list. It owns nothing, so the list buffer must outlive
// it and keep its address.
struct Element {
  const uint8_t* start;
  const uint8_t* end;
};

// Times both sorts on one generated list. The fixed seed makes the generator give the same numbers
// on every start, so results of separate runs can be compared.
void BenchSort() {
  const size_t n = 1000000;
  std::mt19937 rng(12345);
  std::string list;
  // An element takes at most 7 bytes here, one delimiter and up to 6 characters, so n * 8 also
  // covers the closing byte and the string never has to grow.
  list.reserve(n * 8);
  for (size_t k = 0; k < n; ++k) {
    // 0x01 opens the list and stands before the first element, 0x03 stands before each later one,
    // and 0x02 closes the list after the loop.
    list += k == 0 ? '\x01' : '\x03';
    uint32_t len = 1 + rng() % 6;
    for (uint32_t j = 0; j < len; ++j) {
      uint32_t r = rng() % 3;
      list += char(r == 0 ? '0' + rng() % 10 : 'a' + rng() % 26);
    }
  }
  list += '\x02';
  std::vector<uint8_t> input(list.begin(), list.end());
  std::vector<uint8_t> work(input.size());
  std::vector<uint8_t> scratch(16 * n + input.size() + 64);

  double sortList = Best(3, [&] {
    // Restores the unsorted list before each run, since SortList is handed the writable copy and
    // would otherwise start from what the previous run left there. This copy is part of the
    // measured time.
    std::memcpy(work.data(), input.data(), input.size());
    SortList('U', scratch.data(), 0, true, work.data(), work.data() + work.size());
  });

  std::vector<Element> elements;
  elements.reserve(n);
  double reference = Best(3, [&] {
    // clear keeps the reserved capacity, so no run pays for growing the vector.
    elements.clear();
    const uint8_t* p = input.data();
    const uint8_t* end = input.data() + input.size();
    // After an element p stands on its delimiter: 0x03 leads into the next element, 0x02 ends the
    // loop. Splitting the list is timed too, as SortList also starts from the raw list bytes.
    while (p < end && (*p == 0x01 || *p == 0x03)) {
      const uint8_t* s = p + 1;
      const uint8_t* e = s;
      while (e < end && *e != 0x03 && *e != 0x02) ++e;
      elements.push_back({s, e});
      p = e;
    }
    // Only the pointer pairs move; the reference never writes a sorted list back out.
    std::stable_sort(elements.begin(), elements.end(), [](const Element& a, const Element& b) {
      return CollateCompare(a.start, a.end, b.start, b.end) == kCollateLess;
    });
  });
  std::printf("SortList, 1M short elements: %.3f s; std::stable_sort with the same "
              "comparator: %.3f s; ratio %.2f\n",
              sortList, reference, sortList / reference);
}

// Returns a number of exactly n digits: the first digit is redrawn from 1 to 9 so that no leading
// zero shortens it. n must be at least 1, because s[0] is written in any case.
std::string RandomDigits(std::mt19937& rng, size_t n) {
  std::string s(n, '0');
  for (auto& c : s) c = char('0' + rng() % 10);
  s[0] = char('1' + rng() % 9);
  return s;
}

// The reference: schoolbook arithmetic on base-10000 limbs (least significant
// first), the operands converted before the clock starts and every buffer
// allocated once, so its inner loops do nothing but the arithmetic.
struct Limbs {
  std::vector<uint32_t> v;
  explicit Limbs(const std::string& s) {
    // Cuts four digits at a time from the end, so only the top limb can hold fewer: "1234567"
    // gives 4567, then 123. Zero ends up as an empty vector, because zero limbs are dropped from
    // the top.
    for (size_t end = s.size(); end > 0;) {
      size_t start = end >= 4 ? end - 4 : 0;
      uint32_t x = 0;
      for (size_t k = start; k < end; ++k) x = x * 10 + uint32_t(s[k] - '0');
      v.push_back(x);
      end = start;
    }
    while (!v.empty() && v.back() == 0) v.pop_back();
  }
};

// acc: na + nb + 1 columns.
void ReferenceMultiply(const uint32_t* a, size_t na, const uint32_t* b, size_t nb, uint64_t* acc,
                       uint32_t* out) {
  std::fill(acc, acc + na + nb + 1, 0);
  for (size_t i = 0; i < na; ++i) {
    uint64_t ai = a[i];
    // Columns are summed without carrying. A product stays below 10^8 and at 10000 digits a column
    // collects at most 2500 of them, so the sum is far inside 64 bits.
    for (size_t j = 0; j < nb; ++j) acc[i + j] += ai * b[j];
  }
  uint64_t carry = 0;
  // One pass turns the column sums into limbs: for 123 * 456 the column 56088 leaves 6088 and
  // carries 5 into the next.
  for (size_t k = 0; k < na + nb + 1; ++k) {
    uint64_t t = acc[k] + carry;
    carry = t / 10000;
    out[k] = uint32_t(t - carry * 10000);
  }
}

// Normalised long division: u (na + 1 limbs of room), v (nb >= 2 limbs, top
// limb non-zero), q (na - nb + 1 limbs); the remainder is left scaled in u.
void ReferenceDivide(uint32_t* u, size_t na, uint32_t* v, size_t nb, uint32_t* q) {
  const uint32_t B = 10000;
  // Scales both numbers so that the divisor's top limb is at least B / 2, which keeps the quotient
  // guesses close. A top limb of 12 gives d = 10000 / 13 = 769 and becomes at least 9228. The
  // quotient is unchanged.
  uint32_t d = B / (v[nb - 1] + 1), c = 0;
  for (size_t k = 0; k < na; ++k) {
    uint32_t t = u[k] * d + c;
    c = t / B;
    u[k] = t % B;
  }
  u[na] = c;
  c = 0;
  for (size_t k = 0; k < nb; ++k) {
    uint32_t t = v[k] * d + c;
    c = t / B;
    v[k] = t % B;
  }
  // Finds quotient limbs from the top down. na must not be smaller than nb, or the unsigned start
  // value wraps.
  for (size_t j = na - nb + 1; j-- > 0;) {
    // Guesses the limb from the top two limbs of the current remainder and the top limb of the
    // divisor.
    uint32_t num = u[j + nb] * B + u[j + nb - 1];
    uint32_t qh = num / v[nb - 1], rh = num % v[nb - 1];
    // Lowers the guess with the help of the second divisor limb; afterwards it is at most one too
    // large. Once rh reaches B the comparison can no longer hold, so the loop stops.
    while (qh >= B || qh * v[nb - 2] > rh * B + u[j + nb - 2]) {
      --qh;
      rh += v[nb - 1];
      if (rh >= B) break;
    }
    int32_t borrow = 0;
    uint32_t carry = 0;
    for (size_t i = 0; i < nb; ++i) {
      uint32_t p = qh * v[i] + carry;
      carry = p / B;
      int32_t t = int32_t(u[i + j]) - int32_t(p % B) - borrow;
      borrow = t < 0;
      u[i + j] = uint32_t(borrow ? t + int32_t(B) : t);
    }
    int32_t t = int32_t(u[j + nb]) - int32_t(carry) - borrow;
    // A negative top limb means the guess was still one too large. Adding the divisor back once
    // yields a carry that cancels the borrow, so t goes from -1 to 0.
    if (t < 0) {
      --qh;
      uint32_t k = 0;
      for (size_t i = 0; i < nb; ++i) {
        uint32_t s = u[i + j] + v[i] + k;
        k = s >= B;
        u[i + j] = k ? s - B : s;
      }
      t += int32_t(k);
    }
    u[j + nb] = uint32_t(t);
    q[j] = qh;
  }
}

std::string LimbText(const uint32_t* l, size_t n) {
  while (n > 0 && l[n - 1] == 0) --n;
  if (n == 0) return "0";
  std::string s = std::to_string(l[n - 1]);
  char buf[8];
  for (size_t k = n - 1; k-- > 0;) {
    // Lower limbs need their leading zeros: the limbs 5 and 12, lowest first, read "120005". The
    // top limb is printed without padding.
    std::snprintf(buf, sizeof buf, "%04u", l[k]);
    s += buf;
  }
  return s;
}

void BenchArithmetic() {
  std::mt19937 rng(777);
  for (size_t digits : {100u, 1000u, 10000u}) {
    std::string a = RandomDigits(rng, digits), b = RandomDigits(rng, digits);
    // Two fifths of the digits give divisors of 40, 400 and 4000 digits, hence 10, 100 and 1000
    // limbs, which meets ReferenceDivide's need for two limbs and a non-zero top one.
    std::string d = RandomDigits(rng, digits * 2 / 5);
    std::vector<uint8_t> area(16 * (2 * digits) + 4096);
    // Keeps the work per row similar for quadratic routines: 2000 repetitions at 100 digits, 20 at
    // 1000 and, through the lower bound, 1 at 10000.
    const int reps = int(std::max<size_t>(1, 20000000 / (digits * digits)));

    std::string product;
    double mul = Best(3, [&] {
      for (int k = 0; k < reps; ++k) {
        // The operands lie back to back at the front of the area, where the result is read from
        // afterwards, so they must be copied in again for each repetition.
        std::memcpy(area.data(), a.data(), a.size());
        std::memcpy(area.data() + a.size(), b.data(), b.size());
        uint32_t n = MultiplyDecimalDigits(area.data(), uint32_t(a.size()), uint32_t(b.size()));
        if (k == 0) product.assign(reinterpret_cast<char*>(area.data()), n);
      }
    });
    Limbs la(a), lb(b);
    std::vector<uint64_t> acc(la.v.size() + lb.v.size() + 1);
    std::vector<uint32_t> out(la.v.size() + lb.v.size() + 1);
    double mulRef = Best(3, [&] {
      for (int k = 0; k < reps; ++k)
        ReferenceMultiply(la.v.data(), la.v.size(), lb.v.data(), lb.v.size(), acc.data(), out.data());
    });
    // Compares as text: LimbText drops the zero limbs at the top, so the spare column does not
    // matter.
    bool mulSame = product == LimbText(out.data(), out.size());
    std::printf("multiply %5zu x %5zu digits: %9.4f ms; base-10000 reference %9.4f ms; ratio %.2f; %s\n", digits,
                digits, mul / reps * 1e3, mulRef / reps * 1e3, mul / mulRef, mulSame ? "same product" : "PRODUCTS DIFFER");

    std::string quotient;
    double div = Best(3, [&] {
      for (int k = 0; k < reps; ++k) {
        std::memcpy(area.data(), a.data(), a.size());
        std::memcpy(area.data() + a.size(), d.data(), d.size());
        uint32_t n = DivideDecimalDigits(area.data(), uint32_t(a.size()), uint32_t(d.size()), false);
        if (k == 0) quotient.assign(reinterpret_cast<char*>(area.data()), n);
      }
    });
    Limbs ld(d);
    std::vector<uint32_t> u(la.v.size() + 1), v(ld.v.size()), q(la.v.size() - ld.v.size() + 1);
    double divRef = Best(3, [&] {
      for (int k = 0; k < reps; ++k) {
        // ReferenceDivide scales both operands in place and leaves the remainder in u, so each
        // repetition needs fresh copies. It sets the extra top limb of u itself.
        std::copy(la.v.begin(), la.v.end(), u.begin());
        std::copy(ld.v.begin(), ld.v.end(), v.begin());
        ReferenceDivide(u.data(), la.v.size(), v.data(), ld.v.size(), q.data());
      }
    });
    bool divSame = quotient == LimbText(q.data(), q.size());
    std::printf("divide   %5zu / %5zu digits: %9.4f ms; base-10000 reference %9.4f ms; ratio %.2f; %s\n", digits,
                d.size(), div / reps * 1e3, divRef / reps * 1e3, div / divRef,
                divSame ? "same quotient" : "QUOTIENTS DIFFER");
  }
}

}  // namespace

int main() {
  BenchSort();
  BenchArithmetic();
  return 0;
}
