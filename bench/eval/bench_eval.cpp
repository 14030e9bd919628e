// Evaluator speed as ratios against references measured in the same run:
//  1. counting the elements of a 10 MB list with the list walkers, against a
//     plain byte scan for the same delimiters over the same bytes;
//  2. statements per second of a counting loop in compiled code, against a
//     plain C++ loop doing the same decimal counting;
//  3. a longer fuzz run: random code must end in numbered errors.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "eval/datastack.h"
#include "eval/evaluator.h"
#include "eval/listvalue.h"
#include "eval/values/decimal.h"
#include "eval/restart.h"

using namespace vorka;

namespace {

double Seconds(std::chrono::steady_clock::time_point a) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
}

uint32_t Num(ValueRange v) { return ParseDecimal(v.start, v.end); }
void Add(ValueRange l, ValueRange r) {
  WorkingValue = {DataStackTop, EmitDecimalOnDataStack(DataStackTop, Num(l) + Num(r))};
}
void Subtract(ValueRange l, ValueRange r) {
  uint32_t a = Num(l), b = Num(r);
  if (a <= b) {
    WorkingValue = {DataStackTop, DataStackTop};
    return;
  }
  WorkingValue = {DataStackTop, EmitDecimalOnDataStack(DataStackTop, a - b)};
}

volatile uint32_t g_sink;

bool Guarded(void (*fn)()) {
  EvaluatorRestartPoint point;
  volatile bool raised = false;
  if (VORKA_ARM_RESTART_POINT(point) == 0) fn();
  else raised = true;
  DisarmRestartPoint(&point);
  return raised;
}

}  // namespace

int main() {
  if (!CreateDataStack()) return 1;
  InstallDataStackFaultHandler();
  InitializeEvaluator();
  CurrentCodeset = CreateSet('C');

  // 1. list walking over 10 MB.
  const uint32_t kBytes = 10 * 1024 * 1024;
  Byte* list = DataStack.base + 1;
  GrowDataStack(kBytes + 16);
  uint32_t elements = 0;
  {
    Byte* p = list;
    *p++ = kListOpen;
    std::mt19937 rng(7);
    while (p < list + kBytes - 64) {
      uint32_t n = rng() % 24;
      if (rng() % 10 == 0) {  // a nested list now and then
        *p++ = kListOpen;
        for (uint32_t i = 0; i < n; ++i) *p++ = 'a' + i % 26;
        *p++ = kListSeparator;
        *p++ = 'z';
        *p++ = kListClose;
      } else {
        for (uint32_t i = 0; i < n; ++i) *p++ = 'a' + i % 26;
      }
      *p++ = kListSeparator;
      ++elements;
    }
    *p++ = 'q';
    *p++ = kListClose;
    ++elements;
    DataStackTop = p;
  }
  ValueRange v = {list, DataStackTop};
  const int kRounds = 20;
  auto t0 = std::chrono::steady_clock::now();
  uint32_t counted = 0;
  for (int r = 0; r < kRounds; ++r) counted = CountListElements(v);
  double walk = Seconds(t0);
  t0 = std::chrono::steady_clock::now();
  uint32_t scanned = 0;
  for (int r = 0; r < kRounds; ++r) {
    uint32_t depth = 0, n = 0;
    for (const Byte* p = v.start; p < v.end; ++p) {
      Byte b = *p;
      if (b == kListOpen) ++depth;
      else if (b == kListClose) --depth;
      else if (b == kListSeparator && depth == 1) ++n;
    }
    scanned = n + 1;
  }
  double scan = Seconds(t0);
  std::printf("list walk: %u elements (scan %u, built %u); walker/byte-scan time ratio %.2f\n", counted, scanned,
              elements, walk / scan);

  // 2. counting loop: DO{a a-1^a,n+1^n}
  DataStackTop = DataStack.base + 1;
  OperatorTable['+'] = Add;
  OperatorTable['-'] = Subtract;
  const uint32_t kCount = 300000;
  char start[16];
  std::snprintf(start, sizeof start, "%u", kCount);
  StoreSetMember(LowerVariableSet, 0, 'L', reinterpret_cast<const Byte*>(start), std::strlen(start));
  const std::string code = "DO{a a-1^a,n+1^n};";
  StoreSetMember(CurrentCodeset, 0, 'C', reinterpret_cast<const Byte*>(code.data()), code.size());
  t0 = std::chrono::steady_clock::now();
  bool raised = Guarded([] { RunInitialCodeset(); });
  double loop = Seconds(t0);
  // Reference: the same decimal counting done directly (text to number and back).
  t0 = std::chrono::steady_clock::now();
  char a[16], n[16] = "0";
  std::strcpy(a, start);
  for (;;) {
    uint32_t x = std::strtoul(a, nullptr, 10);
    if (!x) break;
    std::snprintf(a, sizeof a, "%u", x - 1);
    std::snprintf(n, sizeof n, "%lu", std::strtoul(n, nullptr, 10) + 1);
    g_sink = a[0];
  }
  double direct = Seconds(t0);
  double statements = 3.0 * kCount;  // condition, a-1^a, n+1^n per round
  std::printf("counting loop: %s, %.0f statements/s; loop/direct time ratio %.2f\n", raised ? "raised" : "done",
              statements / loop, loop / direct);

  // 3. longer fuzz run.
  std::mt19937 rng(99);
  const char alphabet[] = "\x01\x02\x04\x05\x06\x07 ,;(){}[]\"`'^_@~+-*=&!|0123456789ABCIFabcxyz";
  int errors = 0, finished = 0;
  for (int round = 0; round < 200000; ++round) {
    std::string s;
    size_t len = 1 + rng() % 64;
    for (size_t i = 0; i < len; ++i) s += rng() % 6 ? alphabet[rng() % (sizeof alphabet - 1)] : char(rng());
    for (size_t p; (p = s.find("DO")) != std::string::npos;) s[p] = 'E';
    StoreSetMember(CurrentCodeset, 0, 'C', reinterpret_cast<const Byte*>(s.data()), s.size());
    ResetEvaluatorState();
    if (Guarded([] { RunInitialCodeset(); })) {
      if (LastRaisedError.number > 112) {
        std::printf("fuzz: unnumbered error %u\n", LastRaisedError.number);
        return 2;
      }
      ++errors;
    } else {
      ++finished;
    }
  }
  std::printf("fuzz: 200000 random members, %d numbered errors, %d finished\n", errors, finished);
  return 0;
}
