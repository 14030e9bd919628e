// Record sets through their built-ins (CC to store, RC to look up, EC to
// walk in key order, FC to delete one key at a time), each call read from
// its code text as a program's call is, against references measured in the
// same run: SQLite prepared INSERT, SELECT and DELETE on an in-memory table
// with a TEXT primary key over the same keys, and iterating a std::map. A
// plain binary search of every key over a sorted array of pointers to them
// ("seek") has the memory-latency growth of any search over scattered keys
// and nothing else: the record-set columns against it stay flat unless
// their own work grows faster than n log n. Rows at 10x steps; "grow" is a
// column's time over the row before (10 for linear growth). Prints ratios,
// never a test.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "eval/datastack.h"
#include "eval/dispatch/dispatch.h"
#include "eval/evaluator.h"
#include "eval/raise.h"
#include "host/memory.h"
#include "sets/records/recordset_functions.h"
#include "sets/set_registry.h"
#include "sqlite3.h"

using namespace vorka;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void OnError(uint32_t number, uint32_t extra) {
  std::fprintf(stderr, "runtime error %u (%u)\n", number, extra);
  ExitProcess(2);
}

double Since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::string Key(uint32_t i) {
  // Spread over the key space, not in insertion order.
  uint32_t k = (i * 2654435761u) ^ 0x5bd1e995u;
  char b[16];
  std::snprintf(b, sizeof b, "k%08x", k);
  return b;
}

Byte g_code[] = "(d)";
Byte g_walkCode[] = "(d,1)";

void Call(uint32_t slot, Byte* code, uint32_t codeSize, const std::string& value) {
  CodePosition = code;
  CodeEnd = code + codeSize;
  DataStackTop = DataStack.base + 1;
  Byte* in = DataStackTop + 64;
  std::memcpy(in, value.data(), value.size());
  WorkingValue = {in, in + value.size()};
  DataStackTop = in + value.size();
  CallBuiltinSlot(slot);
}

}  // namespace

int main() {
  SetRaiseErrorHandler(OnError);
  CreateDataStack();
  EnsureRuntimeHeap();
  InitializeEvaluator();
  InstallRecordSetBuiltins();
  // d = {0|0}: tag "t" of set 0, one key field.
  uint32_t tc = BuiltinSlotOf('T', 'C'), cc = BuiltinSlotOf('C', 'C'), rc = BuiltinSlotOf('R', 'C'),
           ec = BuiltinSlotOf('E', 'C'), fc = BuiltinSlotOf('F', 'C');
  Byte tcCode[] = "(0)";
  std::printf("%-8s %9s %9s %6s %5s %9s %9s %6s %5s %9s %9s %6s %5s %9s %6s %6s %6s %9s %9s %6s\n", "records",
              "CC s", "INSERT s", "ratio", "grow", "RC s", "SELECT s", "ratio", "grow", "FC s", "DELETE s", "ratio",
              "grow", "seek s", "CC/sk", "RC/sk", "FC/sk", "EC walk s", "map s", "ratio");
  double lastInsert = 0, lastLookup = 0, lastDelete = 0;
  auto grow = [](double now, double before) { return before > 0 ? now / before : 0.0; };
  for (uint32_t n = 100; n <= 1000000; n *= 10) {
    DestroyContextHeap();
    InstallRecordSetBuiltins();
    Call(tc, tcCode, 3, std::string("\x01" "0\x03t\x03" "1\x02", 7));
    const char pair[] = "\x01" "0\x03" "0\x02";
    WorkingValue = {reinterpret_cast<Byte*>(const_cast<char*>(pair)), reinterpret_cast<Byte*>(const_cast<char*>(pair)) + 5};
    PutLowerVariable('d');
    std::vector<std::string> records(n), keys(n);
    for (uint32_t i = 0; i < n; ++i) {
      keys[i] = "\x01" + Key(i) + "\x02";
      records[i] = "\x01" + keys[i] + "\x03\x01v" + std::to_string(i) + "\x02\x02";
    }
    auto t0 = Clock::now();
    for (uint32_t i = 0; i < n; ++i) Call(cc, g_code, 3, records[i]);
    double insert = Since(t0);
    t0 = Clock::now();
    size_t found = 0;
    for (uint32_t i = 0; i < n; ++i) {
      Call(rc, g_code, 3, keys[static_cast<uint32_t>(i * 7919ull % n)]);
      found += WorkingValue.length();
    }
    double lookup = Since(t0);
    t0 = Clock::now();
    Call(ec, g_walkCode, 5, std::string(1, '\0'));
    size_t walked = WorkingValue.length();
    double walk = Since(t0);
    t0 = Clock::now();
    size_t deleted = 0;
    for (uint32_t i = 0; i < n; ++i) {
      Call(fc, g_code, 3, keys[static_cast<uint32_t>(i * 7919ull % n)]);
      deleted += WorkingValue.length();
    }
    double erase = Since(t0);

    // SQLite: prepared statements, the same keys and values.
    sqlite3* db;
    sqlite3_open(":memory:", &db);
    sqlite3_exec(db, "CREATE TABLE r(k TEXT PRIMARY KEY, v TEXT)", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* ins;
    sqlite3_prepare_v2(db, "INSERT INTO r VALUES(?,?)", -1, &ins, nullptr);
    std::vector<std::string> plain(n), values(n);
    for (uint32_t i = 0; i < n; ++i) {
      plain[i] = Key(i);
      values[i] = "v" + std::to_string(i);
    }
    t0 = Clock::now();
    for (uint32_t i = 0; i < n; ++i) {
      sqlite3_bind_text(ins, 1, plain[i].data(), static_cast<int>(plain[i].size()), SQLITE_STATIC);
      sqlite3_bind_text(ins, 2, values[i].data(), static_cast<int>(values[i].size()), SQLITE_STATIC);
      sqlite3_step(ins);
      sqlite3_reset(ins);
    }
    double sqlInsert = Since(t0);
    sqlite3_finalize(ins);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_stmt* sel;
    sqlite3_prepare_v2(db, "SELECT v FROM r WHERE k=?", -1, &sel, nullptr);
    t0 = Clock::now();
    size_t sqlFound = 0;
    for (uint32_t i = 0; i < n; ++i) {
      const std::string& k = plain[static_cast<uint32_t>(i * 7919ull % n)];
      sqlite3_bind_text(sel, 1, k.data(), static_cast<int>(k.size()), SQLITE_STATIC);
      if (sqlite3_step(sel) == SQLITE_ROW) sqlFound += static_cast<size_t>(sqlite3_column_bytes(sel, 0));
      sqlite3_reset(sel);
    }
    double sqlLookup = Since(t0);
    sqlite3_finalize(sel);
    sqlite3_stmt* del;
    sqlite3_prepare_v2(db, "DELETE FROM r WHERE k=?", -1, &del, nullptr);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    t0 = Clock::now();
    size_t sqlDeleted = 0;
    for (uint32_t i = 0; i < n; ++i) {
      const std::string& k = plain[static_cast<uint32_t>(i * 7919ull % n)];
      sqlite3_bind_text(del, 1, k.data(), static_cast<int>(k.size()), SQLITE_STATIC);
      sqlite3_step(del);
      sqlDeleted += static_cast<size_t>(sqlite3_changes(db));
      sqlite3_reset(del);
    }
    double sqlDelete = Since(t0);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_finalize(del);
    sqlite3_close(db);

    // The seek reference: no allocation in its loop.
    std::vector<const std::string*> sorted(n);
    for (uint32_t i = 0; i < n; ++i) sorted[i] = &plain[i];
    auto less = [](const std::string* a, const std::string* b) { return *a < *b; };
    std::sort(sorted.begin(), sorted.end(), less);
    t0 = Clock::now();
    size_t seekFound = 0;
    for (uint32_t i = 0; i < n; ++i) {
      const std::string* k = &plain[static_cast<uint32_t>(i * 7919ull % n)];
      auto at = std::lower_bound(sorted.begin(), sorted.end(), k, less);
      seekFound += at != sorted.end() && **at == *k;
    }
    double seek = Since(t0);

    // std::map walk: every key touched once.
    std::map<std::string, std::string> map;
    for (uint32_t i = 0; i < n; ++i) map.emplace(plain[i], values[i]);
    t0 = Clock::now();
    size_t mapWalked = 0;
    for (const auto& e : map) mapWalked += e.first.size();
    double mapWalk = Since(t0);

    std::printf("%-8u %9.4f %9.4f %6.2f %5.1f %9.4f %9.4f %6.2f %5.1f %9.4f %9.4f %6.2f %5.1f %9.5f %6.1f %6.1f %6.1f "
                "%9.5f %9.5f %6.2f\n",
                n, insert, sqlInsert, insert / sqlInsert, grow(insert, lastInsert), lookup, sqlLookup,
                lookup / sqlLookup, grow(lookup, lastLookup), erase, sqlDelete, erase / sqlDelete,
                grow(erase, lastDelete), seek, insert / seek, lookup / seek, erase / seek, walk, mapWalk,
                walk / mapWalk);
    lastInsert = insert;
    lastLookup = lookup;
    lastDelete = erase;
    if (!found || !sqlFound || !walked || !mapWalked || !deleted || sqlDeleted != n || seekFound != n)
      std::printf("  (nothing found: the run is not valid: %u %u %u %u %u %u %u)\n", unsigned(found), unsigned(sqlFound),
                  unsigned(walked), unsigned(mapWalked), unsigned(deleted), unsigned(sqlDeleted),
                  unsigned(seekFound));
  }
  return 0;
}
