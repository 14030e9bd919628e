// Speed of the list sort and of long decimal arithmetic, each as a ratio to a
// reference measured in the same run over the same data.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "big_reference.h"
#include "collation.h"
#include "decimal.h"
#include "sort.h"

using namespace vorka;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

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

struct Element {
  const uint8_t* start;
  const uint8_t* end;
};

void BenchSort() {
  const size_t n = 1000000;
  std::mt19937 rng(12345);
  std::string list;
  list.reserve(n * 8);
  for (size_t k = 0; k < n; ++k) {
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
    std::memcpy(work.data(), input.data(), input.size());
    SortList('U', scratch.data(), 0, true, work.data(), work.data() + work.size());
  });

  std::vector<Element> elements;
  elements.reserve(n);
  double reference = Best(3, [&] {
    elements.clear();
    const uint8_t* p = input.data();
    const uint8_t* end = input.data() + input.size();
    while (p < end && (*p == 0x01 || *p == 0x03)) {
      const uint8_t* s = p + 1;
      const uint8_t* e = s;
      while (e < end && *e != 0x03 && *e != 0x02) ++e;
      elements.push_back({s, e});
      p = e;
    }
    std::stable_sort(elements.begin(), elements.end(), [](const Element& a, const Element& b) {
      return CollateCompare(a.start, a.end, b.start, b.end) == kCollateLess;
    });
  });
  std::printf("SortList, 1M short elements: %.3f s; std::stable_sort with the same "
              "comparator: %.3f s; ratio %.2f\n",
              sortList, reference, sortList / reference);
}

std::string RandomDigits(std::mt19937& rng, size_t n) {
  std::string s(n, '0');
  for (auto& c : s) c = char('0' + rng() % 10);
  s[0] = char('1' + rng() % 9);
  return s;
}

void BenchArithmetic() {
  std::mt19937 rng(777);
  std::string a = RandomDigits(rng, 1000), b = RandomDigits(rng, 1000), d = RandomDigits(rng, 400);
  std::vector<uint8_t> area(64 * 1024);
  const int reps = 50;

  double mul = Best(3, [&] {
    for (int k = 0; k < reps; ++k) {
      std::memcpy(area.data(), a.data(), a.size());
      std::memcpy(area.data() + a.size(), b.data(), b.size());
      MultiplyDecimalDigits(area.data(), uint32_t(a.size()), uint32_t(b.size()));
    }
  });
  testing_values::Big ba = testing_values::Big::FromText(a), bb = testing_values::Big::FromText(b);
  testing_values::Big bd = testing_values::Big::FromText(d);
  double mulRef = Best(3, [&] {
    for (int k = 0; k < reps; ++k) testing_values::Mul(ba, bb);
  });
  std::printf("1000 x 1000 digit multiply: %.5f s; base-10000 schoolbook reference: %.5f s; "
              "ratio %.2f\n",
              mul / reps, mulRef / reps, mul / mulRef);

  double div = Best(3, [&] {
    for (int k = 0; k < reps; ++k) {
      std::memcpy(area.data(), a.data(), a.size());
      std::memcpy(area.data() + a.size(), d.data(), d.size());
      DivideDecimalDigits(area.data(), uint32_t(a.size()), uint32_t(d.size()), false);
    }
  });
  double divRef = Best(3, [&] {
    for (int k = 0; k < reps; ++k) {
      testing_values::Big q, r;
      testing_values::DivMod(ba, bd, &q, &r);
    }
  });
  std::printf("1000 / 400 digit divide: %.5f s; base-10000 schoolbook reference: %.5f s; "
              "ratio %.2f\n",
              div / reps, divRef / reps, div / divRef);
}

}  // namespace

int main() {
  BenchSort();
  BenchArithmetic();
  return 0;
}
