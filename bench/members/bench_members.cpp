// Member functions and keyed stores as ratios against references measured in
// the same run, with rows at 10x steps of input size so growth shows:
//  1. appending short elements to a list member, and records to a record
//     member, with J, against std::vector<std::string>::push_back of the
//     same texts;
//  2. keyed-store puts and reads through the '_' forms, against
//     std::map<std::string, std::string> over the same keys in the same order
//     (ascending keys and random keys);
//  3. record-member seek by key (G) over up to 1M records, against
//     std::lower_bound on a sorted std::vector<std::string>.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "dispatch/dispatch.h"
#include "dispatch/member_functions.h"
#include "eval/datastack.h"
#include "eval/evaluator.h"
#include "eval/operators.h"
#include "eval/restart.h"
#include "sets/member_storage.h"

using namespace vorka;

namespace {

double Seconds(std::chrono::steady_clock::time_point a) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
}

// Each row stores a result here; the volatile write gives the timed loops a visible effect, so the
// optimizer cannot drop them as unused work.
volatile size_t g_sink;

// Takes the start from DataStackTop before reserving, and reserves before copying so that the n
// bytes have room. No terminator is written: the range is half open and ends at p + n.
ValueRange OnStack(const char* text, uint32_t n) {
  Byte* p = DataStackTop;
  ReserveDataStackBytes(p, n);
  std::memcpy(p, text, n);
  return {p, p + n};
}

// A ratio above 1 means the runtime took longer than the reference. A reference time of zero
// prints 0.00 instead of dividing by it.
void Row(const char* what, uint32_t n, double ours, double reference) {
  std::printf("%-34s %8u  %9.4f s  reference %9.4f s  ratio %6.2f\n", what, n, ours, reference,
              reference > 0 ? ours / reference : 0.0);
}

// Times J on slot 1 of the set. Freeing the slot at the top of each size keeps one row's elements
// out of the next, so a row of n measures n appends from an empty start.
void AppendRows(uint32_t set) {
  for (uint32_t n : {1000u, 10000u, 100000u, 1000000u}) {
    FreeSetMember(set, 1);
    // Holds the address of the slot, not the member pointer, so the length read after the loop
    // comes from whatever member the slot holds by then.
    SetMember** slot = &EnsureSetSlot(set, 1)->slots[1];
    char text[16];
    auto t = std::chrono::steady_clock::now();
    for (uint32_t i = 0; i < n; ++i) {
      // The remainder keeps elements between 2 and 4 bytes at every size (i = 1234 gives "e234"),
      // so growth between rows comes from the count and not from longer texts. Both timed loops
      // pay for this formatting.
      int len = std::snprintf(text, sizeof text, "e%u", i % 1000);
      ValueRange v = OnStack(text, static_cast<uint32_t>(len));
      WorkingValue = v;
      ApplyMemberFunction('J', slot, v);
    }
    double ours = Seconds(t);
    t = std::chrono::steady_clock::now();
    std::vector<std::string> reference;
    for (uint32_t i = 0; i < n; ++i) {
      int len = std::snprintf(text, sizeof text, "e%u", i % 1000);
      reference.push_back(std::string(text, static_cast<size_t>(len)));
    }
    double ref = Seconds(t);
    g_sink = reference.size() + (*slot)->length;
    Row("J append to a list member", n, ours, ref);
  }
}

// Appending records to a record member with J, against push_back.
void RecordAppendRows(uint32_t set) {
  for (uint32_t n : {1000u, 10000u, 100000u, 1000000u}) {
    FreeSetMember(set, 3);
    // The slot has to exist before the record member's pointer is stored in it, and the old member
    // was freed first because the store overwrites the pointer.
    EnsureSetSlot(set, 3);
    GetSet(set)->slots[3] = reinterpret_cast<SetMember*>(CreateRecordMember(1024));
    SetMember** slot = &GetSet(set)->slots[3];
    char text[16];
    auto t = std::chrono::steady_clock::now();
    for (uint32_t i = 0; i < n; ++i) {
      int len = std::snprintf(text, sizeof text, "e%u", i % 1000);
      ValueRange v = OnStack(text, static_cast<uint32_t>(len));
      WorkingValue = v;
      ApplyMemberFunction('J', slot, v);
    }
    double ours = Seconds(t);
    t = std::chrono::steady_clock::now();
    std::vector<std::string> reference;
    for (uint32_t i = 0; i < n; ++i) {
      int len = std::snprintf(text, sizeof text, "e%u", i % 1000);
      reference.push_back(std::string(text, static_cast<size_t>(len)));
    }
    double ref = Seconds(t);
    g_sink = reference.size() + (*slot)->length;
    Row("J append to a record member", n, ours, ref);
  }
}

// Code bytes "key" for the '_' forms, read from CodePosition.
void KeyCode(char* buf, uint32_t k, Byte** end) {
  // Zero padding makes byte order equal numeric order: 42 becomes "k0000042" in quotes, 10 bytes,
  // and sorts before 100. The end pointer leaves out the terminator, so the code ends at the
  // closing quote.
  int len = std::snprintf(buf, 32, "\"k%07u\"", k);
  *end = reinterpret_cast<Byte*>(buf + len);
}

void KeyedRows() {
  struct Case {
    const char* name;
    uint32_t n;
    bool random;
  };
  std::vector<Case> cases;
  for (bool random : {false, true})
    for (uint32_t n : {1000u, 10000u, 100000u, 1000000u})
      cases.push_back(Case{random ? "'_' put+read, random keys" : "'_' put+read, ascending keys", n, random});
  for (Case c : cases) {
    std::vector<uint32_t> keys(c.n);
    for (uint32_t i = 0; i < c.n; ++i) keys[i] = i;
    // The fixed seed repeats the same shuffle on each run of the same build. Puts, reads and the
    // std::map reference all follow this one order.
    if (c.random) std::shuffle(keys.begin(), keys.end(), std::mt19937(25));
    // A fresh store for each row; the last row's store goes first.
    if (NamedMemberSet != kNoSet) {
      uint32_t old = NamedMemberSet;
      DeleteSet(old);
      NamedMemberSet = kNoSet;
    }
    char code[32];
    Byte* end;
    // One clock covers both the puts and the reads, so the printed time is for 2 * n operations on
    // each side.
    auto t = std::chrono::steady_clock::now();
    for (uint32_t k : keys) {
      KeyCode(code, k, &end);
      WorkingValue = OnStack("value", 5);
      // The dispatch reads its key through these globals, so both are set again before every call;
      // the put also needs WorkingValue filled beforehand.
      CodePosition = reinterpret_cast<Byte*>(code);
      CodeEnd = end;
      UnderscorePutDispatch('_');
    }
    size_t found = 0;
    for (uint32_t k : keys) {
      KeyCode(code, k, &end);
      CodePosition = reinterpret_cast<Byte*>(code);
      CodeEnd = end;
      UnderscoreFormDispatch('_');
      found += WorkingValue.length();
    }
    double ours = Seconds(t);
    t = std::chrono::steady_clock::now();
    std::map<std::string, std::string> reference;
    char text[16];
    for (uint32_t k : keys) {
      std::snprintf(text, sizeof text, "k%07u", k);
      reference[text] = "value";
    }
    for (uint32_t k : keys) {
      std::snprintf(text, sizeof text, "k%07u", k);
      // The result of find is used without a test for end() because the loop above has just
      // inserted every one of these keys.
      found += reference.find(text)->second.size();
    }
    double ref = Seconds(t);
    g_sink = found;
    Row(c.name, c.n, ours, ref);
  }
}

void SeekRows(uint32_t set) {
  for (uint32_t n : {1000u, 10000u, 100000u, 1000000u}) {
    FreeSetMember(set, 2);
    EnsureSetSlot(set, 2);
    GetSet(set)->slots[2] = reinterpret_cast<SetMember*>(CreateRecordMember(1024));
    SetMember** slot = &GetSet(set)->slots[2];
    std::vector<std::string> sorted;
    char text[32];
    for (uint32_t i = 0; i < n; ++i) {
      // Only even numbers are stored: i = 5 gives the key k0000010. The largest, 1999998, still
      // has seven digits, so keys arrive in ascending byte order and the reference vector needs no
      // sort.
      int len = std::snprintf(text, sizeof text, "\x01k%07u\x03v\x02", i * 2);
      ValueRange v = OnStack(text, static_cast<uint32_t>(len));
      WorkingValue = v;
      ApplyMemberFunction('J', slot, v);
      std::snprintf(text, sizeof text, "k%07u", i * 2);
      sorted.push_back(text);
    }
    // The probe count stays the same for every n, so growth down the rows is the growth of a
    // single seek. Building the records is outside the clock.
    const uint32_t probes = 200000;
    std::mt19937 rng(3);
    std::vector<uint32_t> wanted(probes);
    // Draws from 0 to 2n - 1, so about half the probes are odd and miss. With n = 1000, probe 1999
    // lies past the last key, 1998, which is why the reference tests for end() before comparing.
    for (uint32_t& w : wanted) w = rng() % (2 * n);
    size_t hits = 0;
    auto t = std::chrono::steady_clock::now();
    for (uint32_t w : wanted) {
      int len = std::snprintf(text, sizeof text, "\x01k%07u\x02", w);
      ValueRange key = OnStack(text, static_cast<uint32_t>(len));
      WorkingValue = key;
      ApplyMemberFunction('G', slot, key);
      hits += WorkingValue.length() ? 1 : 0;
    }
    double ours = Seconds(t);
    t = std::chrono::steady_clock::now();
    for (uint32_t w : wanted) {
      std::snprintf(text, sizeof text, "k%07u", w);
      auto it = std::lower_bound(sorted.begin(), sorted.end(), std::string(text));
      hits += (it != sorted.end() && *it == text) ? 1 : 0;
    }
    double ref = Seconds(t);
    g_sink = hits;
    Row("G seek, 200k probes, records", n, ours, ref);
  }
}

}  // namespace

int main() {
  if (!CreateDataStack()) return 1;
  InstallDataStackFaultHandler();
  InitializeEvaluator();
  CurrentCodeset = CreateSet('C');
  InstallBuiltinDispatch();
  InstallListMemberFunctions();
  InstallRecordMemberFunctions();
  InstallKeyedStores();
  uint32_t set = CreateSet('L');
  EvaluatorRestartPoint point;
  // Arming yields 0 on the first pass; a raised runtime error comes back here with a nonzero
  // value, and the program reports it and exits with 2. Setup above runs before the point is
  // armed.
  if (VORKA_ARM_RESTART_POINT(point) != 0) {
    std::printf("runtime error %u\n", LastRaisedError.number);
    return 2;
  }
  AppendRows(set);
  RecordAppendRows(set);
  KeyedRows();
  SeekRows(set);
  DisarmRestartPoint(&point);
  return 0;
}
