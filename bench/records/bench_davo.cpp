// The DAVO 3 engine's inserts (CC) and exact lookups (RC) at engine level,
// against the in-runtime engine's store and find over the same keys and
// SQLite's prepared INSERT and SELECT on an in-memory table, all measured
// in the same run. Rows at 10x steps; prints ratios, never a test.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "eval/raise.h"
#include "host/memory.h"
#include "sets/records/davo_engine.h"
#include "sets/records/xset_engine.h"
#include "sqlite3.h"

using namespace vorka;
using Clock = std::chrono::steady_clock;

namespace {

// Declared as never returning, so it must end the process; code after a raised error may rely on
// that.
[[noreturn]] void OnError(uint32_t number, uint32_t extra) {
  std::fprintf(stderr, "runtime error %u (%u)\n", number, extra);
  ExitProcess(2);
}

double Since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Multiplying by an odd constant modulo 2^32 and the exclusive or are both one-to-one, so
// different i always give different keys, in scattered order: 0 gives k5bd1e995 and 1 gives
// kc5e69024.
std::string Key(uint32_t i) {
  uint32_t k = (i * 2654435761u) ^ 0x5bd1e995u;
  char b[16];
  std::snprintf(b, sizeof b, "k%08x", k);
  return b;
}

// The in-runtime engine's key order, so both engines compare alike.
int KeyOrder(const uint8_t* a, uint32_t an, const uint8_t* b, uint32_t bn) {
  // Answers "a sorts before b" as 1 or 0, not a three-way result: equal keys give 0.
  return XsetCompareKeys(a, an, b, bn) < 0 ? 1 : 0;
}

// Borrows the string's bytes; the pointer holds only while the string lives unchanged.
const Byte* B(const std::string& s) { return reinterpret_cast<const Byte*>(s.data()); }

}  // namespace

int main() {
  SetRaiseErrorHandler(OnError);
  EnsureRuntimeHeap();
  davo::Callbacks callbacks = {KeyOrder, nullptr, nullptr};
  davo::Init(&callbacks);
  static Byte out[4096];
  std::printf("%-8s %10s %10s %10s %8s %8s %10s %10s %10s %8s %8s\n", "records", "DAVO CC s", "in-rt s", "INSERT s",
              "/in-rt", "/SQL", "DAVO RC s", "in-rt s", "SELECT s", "/in-rt", "/SQL");
  for (uint32_t n = 1000; n <= 1000000; n *= 10) {
    std::vector<std::string> keys(n), records(n), data(n), plain(n), values(n);
    for (uint32_t i = 0; i < n; ++i) {
      plain[i] = Key(i);
      values[i] = "v" + std::to_string(i);
      // All texts are built before any clock starts. The record nests the key list and the data
      // list in an outer list: for i = 0 it is 01 01 k5bd1e995 02 03 01 v0 02 02.
      keys[i] = "\x01" + plain[i] + "\x02";
      data[i] = "\x01" + values[i] + "\x02";
      records[i] = "\x01" + keys[i] + "\x03" + data[i] + "\x02";
    }
    // DAVO 3.
    davo::ContextRemove(1);
    // The context is removed and added again for each size, so a row does not start with the
    // records of the row before.
    davo::ContextAdd(1);
    davo::TagCreate(1, 0, B("t"), 1, 1, nullptr, 0);
    auto t0 = Clock::now();
    for (uint32_t i = 0; i < n; ++i) davo::CC(1, 0, 0, B(records[i]), uint32_t(records[i].size()), 0, out);
    double davoInsert = Since(t0);
    size_t davoFound = 0;
    t0 = Clock::now();
    for (uint32_t i = 0; i < n; ++i) {
      // Steps through the keys out of insertion order: with n = 1000 the indexes run 0, 919, 838.
      // Since 7919 shares no factor with 10, the rows up to 100000 look up each key exactly once.
      // The other two engines use the same formula, so all three see the same sequence.
      const std::string& k = keys[(i * 7919u) % n];
      int32_t got = davo::RCGC(1, 0, 0, B(k), uint32_t(k.size()), out, out, -1, -1, 0);
      // Only positive results are added, because a negative one would turn into a huge unsigned
      // number in the sum.
      if (got > 0) davoFound += uint32_t(got);
    }
    double davoLookup = Since(t0);
    davo::ContextRemove(1);

    // The in-runtime engine.
    DestroyContextHeap();
    // Storage is forgotten and created anew after the heap is destroyed, so this engine also
    // begins each row empty.
    XsetForgetStorage();
    XsetCreateStorage();
    XsetSet* s = XsetCreateSet(0, 8);
    XsetTag* t = XsetAddTag(0, s, B("t"), 1, 1, nullptr, 0, false, -1);
    t0 = Clock::now();
    for (uint32_t i = 0; i < n; ++i)
      XsetStoreRecord(t, B(keys[i]), uint32_t(keys[i].size()), B(data[i]), uint32_t(data[i].size()), 3);
    double xsetInsert = Since(t0);
    size_t xsetFound = 0;
    t0 = Clock::now();
    for (uint32_t i = 0; i < n; ++i) {
      const std::string& k = keys[(i * 7919u) % n];
      uint32_t position;
      XsetRecord* r = XsetFindRecord(t, B(k), uint32_t(k.size()), false, &position);
      if (r) xsetFound += r->dataSize;
    }
    double xsetLookup = Since(t0);
    DestroyContextHeap();
    XsetForgetStorage();

    // SQLite: prepared statements, the same keys and values.
    sqlite3* db;
    sqlite3_open(":memory:", &db);
    sqlite3_exec(db, "CREATE TABLE r(k TEXT PRIMARY KEY, v TEXT)", nullptr, nullptr, nullptr);
    // One transaction spans all the inserts; without it SQLite would commit after each statement.
    // The COMMIT falls outside the clock.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* ins;
    sqlite3_prepare_v2(db, "INSERT INTO r VALUES(?,?)", -1, &ins, nullptr);
    t0 = Clock::now();
    for (uint32_t i = 0; i < n; ++i) {
      // SQLITE_STATIC makes SQLite use the caller's bytes without copying them, so plain and
      // values must stay unchanged while the statement runs.
      sqlite3_bind_text(ins, 1, plain[i].data(), static_cast<int>(plain[i].size()), SQLITE_STATIC);
      sqlite3_bind_text(ins, 2, values[i].data(), static_cast<int>(values[i].size()), SQLITE_STATIC);
      sqlite3_step(ins);
      // A stepped statement has to be reset before new values can be bound to it.
      sqlite3_reset(ins);
    }
    double sqlInsert = Since(t0);
    sqlite3_finalize(ins);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_stmt* sel;
    sqlite3_prepare_v2(db, "SELECT v FROM r WHERE k=?", -1, &sel, nullptr);
    size_t sqlFound = 0;
    t0 = Clock::now();
    for (uint32_t i = 0; i < n; ++i) {
      const std::string& k = plain[(i * 7919u) % n];
      sqlite3_bind_text(sel, 1, k.data(), static_cast<int>(k.size()), SQLITE_STATIC);
      // The column's size is read before the reset, which ends access to the row.
      if (sqlite3_step(sel) == SQLITE_ROW) sqlFound += static_cast<size_t>(sqlite3_column_bytes(sel, 0));
      sqlite3_reset(sel);
    }
    double sqlLookup = Since(t0);
    sqlite3_finalize(sel);
    sqlite3_close(db);

    std::printf("%-8u %10.4f %10.4f %10.4f %8.2f %8.2f %10.4f %10.4f %10.4f %8.2f %8.2f\n", n, davoInsert,
                xsetInsert, sqlInsert, davoInsert / xsetInsert, davoInsert / sqlInsert, davoLookup, xsetLookup,
                sqlLookup, davoLookup / xsetLookup, davoLookup / sqlLookup);
    // A sum of zero means an engine found none of its keys, so its lookup time would measure
    // misses.
    if (!davoFound || !xsetFound || !sqlFound) std::printf("  (nothing found: the run is not valid)\n");
  }
  return 0;
}
