// The value built-ins called through the built-in table, each as a ratio to
// a reference over the same bytes in the same run: upper-casing and
// splitting against plain C++ loops, Base64 against the KxEncode plug-in's
// coder, the safe-text and control-free encoders against table loops, UV
// against std::stable_sort with the same comparator. Rows at 10x steps show
// the growth; a ratio of 2.0 means twice the reference's time.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "builtins.h"
#include "char_tables.h"
#include "collation.h"
#include "dispatch/dispatch.h"
#include "eval/datastack.h"
#include "kxencode.h"

using namespace vorka;
using Clock = std::chrono::steady_clock;

namespace {

template <class F>
double Best(int runs, F&& f) {
  double best = 1e30;
  for (int k = 0; k < runs; ++k) {
    auto t0 = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

// The built-in on `input` (outside the data stack, as a member's value is);
// its result is written at DataStackTop.
double TimeBuiltin(const char* code, std::vector<uint8_t>& input) {
  uint32_t slot = BuiltinSlotOf(code[0], code[1]);
  return Best(3, [&] {
    WorkingValue = {input.data(), input.data() + input.size()};
    CallBuiltinSlot(slot);
  });
}

std::vector<uint8_t> Words(size_t n, std::mt19937& rng) {
  std::vector<uint8_t> t(n);
  for (size_t i = 0; i < n; ++i) t[i] = (rng() % 7 == 0) ? ' ' : static_cast<uint8_t>('a' + rng() % 26);
  t[0] = t[n - 1] = 'x';
  return t;
}

std::vector<uint8_t> RandomBytes(size_t n, std::mt19937& rng) {
  std::vector<uint8_t> t(n);
  for (auto& b : t) b = static_cast<uint8_t>(rng());
  return t;
}

void Row(const char* what, size_t n, double builtin, double reference) {
  std::printf("%-34s %9zu bytes  %8.3f ms  ratio %.2f\n", what, n, builtin * 1e3, builtin / reference);
}

void BenchText(size_t n, std::mt19937& rng) {
  std::vector<uint8_t> text = Words(n, rng);
  std::vector<uint8_t> out(n + 2);
  const uint8_t* upper = CharTables.upperCase;
  double ref = Best(3, [&] {
    for (size_t i = 0; i < n; ++i) out[i] = upper[text[i]];
  });
  Row("UA against a table loop", n, TimeBuiltin("UA", text), ref);
  // The plain split writes the same list bytes: a separator per run of spaces.
  ref = Best(3, [&] {
    uint8_t* q = out.data();
    *q++ = 0x01;
    for (size_t i = 0; i < n;) {
      if (text[i] == ' ') {
        while (i < n && text[i] == ' ') ++i;
        *q++ = 0x03;
      } else {
        *q++ = text[i++];
      }
    }
    *q = 0x02;
  });
  Row("PA split against a plain split loop", n, TimeBuiltin("PA", text), ref);
}

void BenchEncoders(size_t n, std::mt19937& rng) {
  std::vector<uint8_t> data = RandomBytes(n, rng);
  std::vector<uint8_t> out(4 * n + 16);
  KxEncode::Base64Coder coder;
  size_t len = 0;
  double ref = Best(3, [&] {
    len = out.size();
    coder.encode(data.data(), n, out.data(), len);
  });
  Row("BE against KxEncode Base64", n, TimeBuiltin("BE", data), ref);
  std::vector<uint8_t> text(out.begin(), out.begin() + len);
  std::vector<uint8_t> back(n + 16);
  ref = Best(3, [&] {
    size_t m = back.size();
    coder.decode(text.data(), text.size(), back.data(), m);
  });
  Row("BI against KxEncode Base64", text.size(), TimeBuiltin("BI", text), ref);

  // Table loops of the same output.
  static const char hex[] = "0123456789ABCDEF";
  bool plain[256] = {};
  for (const char* k = " #$%&'()+,-.@[]_`"; *k; ++k) plain[static_cast<uint8_t>(*k)] = true;
  for (int c = '0'; c <= '9'; ++c) plain[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) plain[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) plain[c] = true;
  ref = Best(3, [&] {
    uint8_t* q = out.data();
    for (size_t i = 0; i < n; ++i) {
      uint8_t b = data[i];
      if (b < 4) *q++ = "~{}^"[b];
      else if (plain[b]) *q++ = b;
      else *q++ = '=', *q++ = hex[b >> 4], *q++ = hex[b & 15];
    }
  });
  Row("FE against a table loop", n, TimeBuiltin("FE", data), ref);
  ref = Best(3, [&] {
    uint8_t* q = out.data();
    for (size_t i = 0; i < n; ++i) {
      uint8_t b = data[i];
      if (b < 0x20) *q++ = b + 0xE0;
      else if (b >= 0xDF) *q++ = 0xDF, *q++ = b;
      else *q++ = b;
    }
  });
  Row("AE against a table loop", n, TimeBuiltin("AE", data), ref);
}

struct Element {
  const uint8_t* start;
  const uint8_t* end;
};

void BenchSort(size_t count, std::mt19937& rng) {
  std::vector<uint8_t> list;
  for (size_t k = 0; k < count; ++k) {
    list.push_back(k == 0 ? 0x01 : 0x03);
    uint32_t len = 1 + rng() % 6;
    for (uint32_t j = 0; j < len; ++j)
      list.push_back(static_cast<uint8_t>(rng() % 3 == 0 ? '0' + rng() % 10 : 'a' + rng() % 26));
  }
  list.push_back(0x02);
  std::vector<Element> elements;
  elements.reserve(count);
  double ref = Best(3, [&] {
    elements.clear();
    const uint8_t* p = list.data();
    const uint8_t* end = p + list.size();
    while (p < end && (*p == 0x01 || *p == 0x03)) {
      const uint8_t* s = p + 1;
      const uint8_t* e = s;
      while (*e != 0x03 && *e != 0x02) ++e;
      elements.push_back({s, e});
      p = e;
    }
    std::stable_sort(elements.begin(), elements.end(), [](const Element& a, const Element& b) {
      return CollateCompare(a.start, a.end, b.start, b.end) == kCollateLess;
    });
  });
  std::printf("%-34s %9zu elements  %8.3f ms  ratio %.2f\n", "UV against std::stable_sort", count,
              TimeBuiltin("UV", list) * 1e3, TimeBuiltin("UV", list) / ref);
}

}  // namespace

int main() {
  if (!CreateDataStack()) return 1;
  InstallDataStackFaultHandler();
  ResetBuiltinTable();
  InstallBuiltinDispatch();
  InstallValueBuiltins();
  std::mt19937 rng(2026);
  for (size_t n : {100000u, 1000000u, 10000000u}) BenchText(n, rng);
  for (size_t n : {100000u, 1000000u, 10000000u}) BenchEncoders(n, rng);
  for (size_t n : {10000u, 100000u, 1000000u}) BenchSort(n, rng);
  return 0;
}
