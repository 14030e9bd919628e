// Record sets through their built-ins (CC to store, RC to look up, EC to
// walk in key order, FC to delete one key at a time), each call read from
// its code text as a program's call is, against references measured in the
// same run: SQLite prepared INSERT, SELECT and DELETE on an in-memory table
// with a TEXT primary key over the same keys, and iterating a std::map. A
// plain binary search of every key over a sorted array of pointers to them
// ("seek") has the memory-latency growth of any search over scattered keys
// and nothing else: the record-set columns against it stay flat unless
// their own work grows faster than n log n. Rows at 10x steps; "grow" is a
// column's time over the row before (10 for linear growth). The same calls
// then run on the DAVO 3 engine, against the in-runtime engine and SQLite.
// Prints ratios, never a test.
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

// Start-up's context number, which this bench (linking no start-up) gives
// the record-set built-ins itself.
namespace vorka {
uint32_t EvaluatorContextId = 1;
}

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

struct Pass {
  double insert = 0, lookup = 0, walk = 0, erase = 0;
  size_t found = 0, walked = 0, deleted = 0;
};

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
  // The DAVO 3 engine, selected as start-up does: the marker file in a
  // folder of its own.
  char folder[MAX_PATH];
  GetTempPathA(MAX_PATH, folder);
  std::strcat(folder, "vorka_bench_davo3");
  CreateDirectoryA(folder, nullptr);
  std::string marker = std::string(folder) + "\\davo3on";
  CloseHandle(CreateFileA(marker.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
  bool davo = SelectRecordSetEngine(folder, "") == 1;
  DeleteFileA(marker.c_str());
  RemoveDirectoryA(folder);
  if (!davo) {
    std::printf("the DAVO 3 engine did not start\n");
    return 1;
  }
  for (uint32_t n = 100; n <= 1000000; n *= 10) {
    std::vector<std::string> records(n), keys(n);
    for (uint32_t i = 0; i < n; ++i) {
      keys[i] = "\x01" + Key(i) + "\x02";
      records[i] = "\x01" + keys[i] + "\x03\x01v" + std::to_string(i) + "\x02\x02";
    }
    // The built-ins on each engine in turn: the in-runtime engine, then
    // DAVO 3 (a fresh context each time).
    Pass passes[2];
    for (uint32_t engine = 0; engine < 2; ++engine) {
      RecordSetBackEndSwitch = engine;
      DestroyContextHeap();
      InstallRecordSetBuiltins();
      Call(tc, tcCode, 3, std::string("\x01" "0\x03t\x03" "1\x02", 7));
      const char pair[] = "\x01" "0\x03" "0\x02";
      WorkingValue = {reinterpret_cast<Byte*>(const_cast<char*>(pair)),
                      reinterpret_cast<Byte*>(const_cast<char*>(pair)) + 5};
      PutLowerVariable('d');
      Pass& p = passes[engine];
      auto t0 = Clock::now();
      for (uint32_t i = 0; i < n; ++i) Call(cc, g_code, 3, records[i]);
      p.insert = Since(t0);
      t0 = Clock::now();
      for (uint32_t i = 0; i < n; ++i) {
        Call(rc, g_code, 3, keys[static_cast<uint32_t>(i * 7919ull % n)]);
        p.found += WorkingValue.length();
      }
      p.lookup = Since(t0);
      t0 = Clock::now();
      Call(ec, g_walkCode, 5, std::string(1, '\0'));
      p.walked = WorkingValue.length();
      p.walk = Since(t0);
      t0 = Clock::now();
      for (uint32_t i = 0; i < n; ++i) {
        Call(fc, g_code, 3, keys[static_cast<uint32_t>(i * 7919ull % n)]);
        p.deleted += WorkingValue.length();
      }
      p.erase = Since(t0);
    }
    RecordSetBackEndSwitch = 0;
    double insert = passes[0].insert, lookup = passes[0].lookup, walk = passes[0].walk, erase = passes[0].erase;
    size_t found = passes[0].found, walked = passes[0].walked, deleted = passes[0].deleted;
    auto t0 = Clock::now();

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
    const Pass& d = passes[1];
    std::printf("%-8s %9.4f %6.2f %6.2f %9.4f %6.2f %6.2f %9.4f %6.2f %6.2f %9.5f %6.2f   (DAVO 3: /in-runtime /SQLite)\n",
                "  DAVO 3", d.insert, d.insert / insert, d.insert / sqlInsert, d.lookup, d.lookup / lookup,
                d.lookup / sqlLookup, d.erase, d.erase / erase, d.erase / sqlDelete, d.walk, d.walk / walk);
    if (d.found != found || d.walked != walked)
      std::printf("  (the DAVO 3 answers differ: the run is not valid)\n");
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
