// Speed of the text and list operators whose naive forms grow with the square
// of their input ('#', '~#', '~|', '|', TV) and of compiling member source.
// Each row runs the real operator body on the data stack at one input size
// (10^4, 10^5, 10^6 bytes or elements) and prints its time per byte or
// element and its ratio to a reference measured in the same run over the same
// bytes: the same job written plainly, with every buffer allocated before the
// clock starts. Linear growth shows as a flat ratio and a flat time per unit.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "dispatch/compile.h"
#include "eval/datastack.h"
#include "eval/evaluator.h"
#include "eval/listvalue.h"
#include "eval/operators.h"
#include "eval/restart.h"
#include "eval/set_store.h"
#include "eval/values/operators.h"

using namespace vorka;
using Clock = std::chrono::steady_clock;

namespace {

volatile uint32_t g_sink;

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

// Repeats so that the small sizes run long enough to time.
int Repeats(size_t units) { return int(std::max<size_t>(1, 4000000 / units)); }

// Inputs live at the bottom of the data stack, protected below the top, so
// that each result is written above them as in the evaluator.
Byte* g_base;
ValueRange Place(const std::string& bytes) {
  GrowDataStack(uint32_t(g_base - DataStack.base + bytes.size() + 16));
  std::memcpy(g_base, bytes.data(), bytes.size());
  ValueRange v{g_base, g_base + bytes.size()};
  g_base += bytes.size();
  return v;
}
void ResetPlaces() { g_base = DataStack.base + 16; }
void Protect() { DataStackTop = g_base; }

std::string Result() { return std::string(reinterpret_cast<char*>(WorkingValue.start), WorkingValue.length()); }

void Row(const char* name, size_t units, const char* unit, double op, double ref, const std::string& check) {
  std::printf("%-4s %8zu %-8s %9.3f ms  %6.2f ns/%-7s reference %9.3f ms  ratio %5.2f  %s\n", name, units, unit,
              op * 1e3, op * 1e9 / double(units), unit, ref * 1e3, op / ref, check.c_str());
}

uint32_t FirstOccurrence(const std::string& t, const std::string& n) { return uint32_t(t.find(n)); }

// '#' and '~#': a run of one byte ended (or begun) by another, and a needle of
// half its length that matches only at one end, so that almost every offset
// nearly matches. Reference: one plain pass comparing each text byte.
void BenchPosition(size_t n) {
  for (int last = 0; last < 2; ++last) {
    ResetPlaces();
    std::string text = last ? "b" + std::string(n - 1, 'a') : std::string(n - 1, 'a') + "b";
    std::string needle = last ? "b" + std::string(n / 2 - 1, 'a') : std::string(n / 2 - 1, 'a') + "b";
    ValueRange l = Place(text), r = Place(needle);
    Protect();
    OperatorRoutine op = last ? TildeOperatorTable['#'] : OperatorTable['#'];
    int reps = Repeats(n);
    double t = Best(5, [&] {
      for (int k = 0; k < reps; ++k) op(l, r);
    });
    std::string got = Result();
    double ref = Best(5, [&] {
      for (int k = 0; k < reps; ++k) {
        uint32_t c = 0;
        for (const Byte* p = l.start; p < l.end; ++p) c += *p == 'a';
        g_sink = c;
      }
    });
    bool ok = got == std::to_string(n / 2);
    Row(last ? "~#" : "#", n, "bytes", t / reps, ref / reps, ok ? "answer right" : "ANSWER WRONG");
  }
  // Ordinary text: random letters, the needle its last 32 bytes.
  ResetPlaces();
  std::mt19937 rng(4);
  std::string text(n, 'a');
  for (auto& c : text) c = char('a' + rng() % 26);
  ValueRange l = Place(text), r = Place(text.substr(n - 32));
  Protect();
  int reps = Repeats(n);
  double t = Best(5, [&] {
    for (int k = 0; k < reps; ++k) OperatorTable['#'](l, r);
  });
  std::string got = Result();
  double ref = Best(5, [&] {
    for (int k = 0; k < reps; ++k) {
      uint32_t c = 0;
      for (const Byte* p = l.start; p < l.end; ++p) c += *p == 'a';
      g_sink = c;
    }
  });
  Row("#txt", n, "bytes", t / reps, ref / reps,
      got == std::to_string(FirstOccurrence(text, text.substr(n - 32))) ? "answer right" : "ANSWER WRONG");
}

std::string IndexList(const std::vector<uint32_t>& indexes) {
  std::string s = "\x01";
  for (size_t k = 0; k < indexes.size(); ++k) {
    if (k) s += '\x03';
    s += std::to_string(indexes[k]);
  }
  return s + "\x02";
}

uint32_t Leading(const Byte* p, const Byte* e) {
  uint32_t v = 0;
  for (; p < e && *p >= '0' && *p <= '9'; ++p) v = v * 10 + uint32_t(*p - '0');
  return v;
}

// '~|' on text: every other byte removed by an ascending position list.
// Reference: the positions parsed into a flag per byte, then the unflagged
// bytes copied.
void BenchRemove(size_t n) {
  ResetPlaces();
  std::mt19937 rng(5);
  std::string text(n, 'a');
  for (auto& c : text) c = char('a' + rng() % 26);
  std::vector<uint32_t> positions;
  for (uint32_t k = 1; k < n; k += 2) positions.push_back(k);
  ValueRange l = Place(text), r = Place(IndexList(positions));
  Protect();
  int reps = Repeats(n);
  double t = Best(5, [&] {
    for (int k = 0; k < reps; ++k) TildeOperatorTable['|'](l, r);
  });
  std::string got = Result();
  std::vector<uint8_t> flag(n);
  std::vector<Byte> out(n);
  double ref = Best(5, [&] {
    for (int k = 0; k < reps; ++k) {
      std::fill(flag.begin(), flag.end(), 0);
      const Byte* p = r.start;
      while (p < r.end && *p != 0x02) {
        const Byte* e = p + 1;
        while (*e != 0x03 && *e != 0x02) ++e;
        uint32_t v = Leading(p + 1, e);
        if (v < n) flag[v] = 1;
        p = e;
      }
      Byte* w = out.data();
      for (size_t i = 0; i < n; ++i)
        if (!flag[i]) *w++ = l.start[i];
      g_sink = uint32_t(w - out.data());
    }
  });
  std::string want;
  for (size_t i = 0; i < n; i += 2) want += text[i];
  Row("~|", n, "bytes", t / reps, ref / reps, got == want ? "answer right" : "ANSWER WRONG");
}

// '|' on a list of n short elements with n indexes in random order.
// Reference: a table of the element starts built by one scan, then the
// selected elements gathered.
void BenchSelect(size_t n) {
  ResetPlaces();
  std::mt19937 rng(6);
  std::string list = "\x01";
  std::vector<std::string> elements;
  for (size_t k = 0; k < n; ++k) {
    std::string e;
    for (size_t j = 0, m = 1 + rng() % 5; j < m; ++j) e += char('a' + rng() % 26);
    elements.push_back(e);
    list += (k ? "\x03" : "") + e;
  }
  list += "\x02";
  std::vector<uint32_t> indexes(n);
  for (auto& i : indexes) i = uint32_t(rng() % n);
  ValueRange l = Place(list), r = Place(IndexList(indexes));
  Protect();
  int reps = Repeats(n);
  double t = Best(5, [&] {
    for (int k = 0; k < reps; ++k) OperatorTable['|'](l, r);
  });
  std::string got = Result();
  std::vector<const Byte*> starts(n + 1);
  std::vector<Byte> out(list.size() * 2 + n * 2);
  double ref = Best(5, [&] {
    for (int k = 0; k < reps; ++k) {
      size_t count = 0;
      for (const Byte* p = l.start; p < l.end && *p != 0x02;) {
        starts[count++] = p;
        ++p;
        while (*p != 0x03 && *p != 0x02) ++p;
      }
      starts[count] = l.end - 1;
      Byte* w = out.data();
      const Byte* p = r.start;
      while (p < r.end && *p != 0x02) {
        const Byte* e = p + 1;
        while (*e != 0x03 && *e != 0x02) ++e;
        *w++ = p == r.start ? 0x01 : 0x03;
        uint32_t v = Leading(p + 1, e);
        if (v < count) {
          size_t len = size_t(starts[v + 1] - starts[v] - 1);
          std::memcpy(w, starts[v] + 1, len);
          w += len;
        }
        p = e;
      }
      *w++ = 0x02;
      g_sink = uint32_t(w - out.data());
    }
  });
  std::string want = "\x01";
  for (size_t k = 0; k < n; ++k) want += (k ? "\x03" : "") + elements[indexes[k]];
  want += "\x02";
  Row("|", n, "elements", t / reps, ref / reps, got == want ? "answer right" : "ANSWER WRONG");
}

// TV on a square table of about n elements. Reference: one cursor per row
// held in a table, the columns gathered plainly.
void BenchTranspose(size_t n) {
  ResetPlaces();
  size_t side = size_t(std::sqrt(double(n)) + 0.5);
  std::mt19937 rng(7);
  std::vector<std::vector<std::string>> cells(side, std::vector<std::string>(side));
  std::string table = "\x01";
  for (size_t r = 0; r < side; ++r) {
    table += r ? "\x03\x01" : "\x01";
    for (size_t c = 0; c < side; ++c) {
      std::string e;
      for (size_t j = 0, m = 1 + rng() % 3; j < m; ++j) e += char('a' + rng() % 26);
      cells[r][c] = e;
      table += (c ? "\x03" : "") + e;
    }
    table += "\x02";
  }
  table += "\x02";
  ValueRange v = Place(table);
  Protect();
  int reps = Repeats(side * side);
  double t = Best(5, [&] {
    for (int k = 0; k < reps; ++k) WorkingValue = TransposeList(v, DataStackTop);
  });
  std::string got = Result();
  std::vector<const Byte*> cursor(side);
  std::vector<Byte> out(table.size() + 16);
  double ref = Best(5, [&] {
    for (int k = 0; k < reps; ++k) {
      size_t row = 0;
      for (const Byte* p = v.start + 1; row < side; ++row) {
        cursor[row] = p;  // on the row's 0x01
        while (*p != 0x02) ++p;
        p += 2;
      }
      Byte* w = out.data();
      *w++ = 0x01;
      for (size_t c = 0; c < side; ++c) {
        if (c) *w++ = 0x03;
        *w++ = 0x01;
        for (size_t r = 0; r < side; ++r) {
          if (r) *w++ = 0x03;
          const Byte* p = cursor[r] + 1;
          while (*p != 0x03 && *p != 0x02) *w++ = *p++;
          cursor[r] = p;
        }
        *w++ = 0x02;
      }
      *w++ = 0x02;
      g_sink = uint32_t(w - out.data());
    }
  });
  std::string want = "\x01";
  for (size_t c = 0; c < side; ++c) {
    want += c ? "\x03\x01" : "\x01";
    for (size_t r = 0; r < side; ++r) want += (r ? "\x03" : "") + cells[r][c];
    want += "\x02";
  }
  want += "\x02";
  Row("TV", side * side, "elements", t / reps, ref / reps, got == want ? "answer right" : "ANSWER WRONG");
}

// Compiling member source into a code member (1 MB and 10 MB), against a
// plain copy of the same bytes.
void BenchCompile(size_t size) {
  static const char* statements[] = {
      "a+1^a,",
      "IF{a<10 \"small\"@Px;\"big\"@Px},",
      "@12,A;",
      "{x,y,z}@CV^n;",
      "\"text, with commas; and braces {}\"^t,",
      "`a,b,`c,d'',",
      "DO{n n-1^n},",
      "@AB@Cd(1,2)^B;",
      "[x,y]@[+1]^l;",
      "@.[5,s]^r,",
      "(a$3,b%2)#\"q\";",
      "@X3^m,@x#^w;",
  };
  std::mt19937 rng(8);
  std::string source;
  source.reserve(size + 64);
  while (source.size() < size) source += statements[rng() % (sizeof statements / sizeof *statements)];
  ResetPlaces();
  ValueRange s = Place(source);
  Protect();
  uint32_t set = CreateSet('C');
  double t = Best(5, [&] { CompileCodeMember(set, 1, s.start, s.length(), 'C'); });
  std::vector<Byte> copy(source.size());
  double ref = Best(5, [&] {
    std::memcpy(copy.data(), s.start, s.length());
    g_sink = copy[source.size() / 2];
  });
  std::printf("compile %8zu bytes of member source: %7.1f ms (%.1f MB/s); plain copy %.2f ms; ratio %.1f; "
              "compiled %u bytes\n",
              source.size(), t * 1e3, double(source.size()) / t / 1e6, ref * 1e3, t / ref,
              WorkingValue.length());
}

}  // namespace

int main() {
  if (!CreateDataStack()) return 1;
  InstallDataStackFaultHandler();
  InitializeEvaluator();
  InstallValueOperators();
  CurrentCodeset = CreateSet('C');
  EvaluatorRestartPoint point;
  if (VORKA_ARM_RESTART_POINT(point) != 0) {
    std::printf("raised error %u\n", LastRaisedError.number);
    return 2;
  }
  for (size_t n : {10000u, 100000u, 1000000u}) BenchPosition(n);
  for (size_t n : {10000u, 100000u, 1000000u}) BenchRemove(n);
  for (size_t n : {10000u, 100000u, 1000000u}) BenchSelect(n);
  for (size_t n : {10000u, 100000u, 1000000u}) BenchTranspose(n);
  BenchCompile(1000 * 1000);
  BenchCompile(10 * 1000 * 1000);
  DisarmRestartPoint(&point);
  return 0;
}
