// The DAVO 3 interface through its exports: the runtime's export table
// (every name at its ordinal, nothing after them), and each function called
// through an export lookup with test callbacks, answers and errors alike.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "sets/records/davo_engine.h"
#include "vorka/davo_exports.h"
#include "vorka_program.h"

namespace {

using vorka::kDavoExportCount;
using vorka::kDavoExportNames;
using vorka::kDavoFirstOrdinal;

TEST(DavoExports, RuntimeExportsEveryNameAtItsOrdinal) {
  // DONT_RESOLVE_DLL_REFERENCES maps the executable without running its entry point or loading its
  // imports. Its export table can be read, but nothing looked up here may be called, so the
  // calling tests use Export instead.
  HMODULE runtime = LoadLibraryExA(vtest::WinePath(VORKA_EXE_FOR_TESTS).c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES);
  ASSERT_NE(runtime, nullptr) << GetLastError();
  for (uint32_t i = 0; i < kDavoExportCount; ++i) {
    FARPROC byName = GetProcAddress(runtime, kDavoExportNames[i]);
    EXPECT_NE(byName, nullptr) << kDavoExportNames[i];
    // MAKEINTRESOURCEA passes the number as an ordinal instead of a name pointer. Equal addresses
    // show that position i in the name table and ordinal kDavoFirstOrdinal + i lead to the same
    // function.
    EXPECT_EQ(byName, GetProcAddress(runtime, MAKEINTRESOURCEA(kDavoFirstOrdinal + i))) << kDavoExportNames[i];
    // Exported once: no decorated twin.
    std::string decorated = std::string("_") + kDavoExportNames[i];
    EXPECT_EQ(GetProcAddress(runtime, decorated.c_str()), nullptr) << decorated;
  }
  EXPECT_EQ(GetProcAddress(runtime, MAKEINTRESOURCEA(kDavoFirstOrdinal + kDavoExportCount)), nullptr);
  EXPECT_NE(GetProcAddress(runtime, MAKEINTRESOURCEA(1)), nullptr);  // the session exports stay
  FreeLibrary(runtime);
}

// Looks the name up in the running test executable, not in the runtime. F comes from decltype of
// the declared function, so the cast keeps its signature and calling convention. The check is
// EXPECT because ASSERT cannot be used in a function that returns a value.
template <typename F>
F Export(const char* name) {
  FARPROC p = GetProcAddress(GetModuleHandleA(nullptr), name);
  EXPECT_NE(p, nullptr) << name;
  return reinterpret_cast<F>(p);
}

// Turns readable list notation into engine bytes: { } | ~ become 1, 2, 3 and 0, so "{A}" is the
// three bytes 01 41 02. Those four characters therefore cannot appear as plain data.
std::string L(const std::string& n) {
  std::string s;
  for (char c : n) s.push_back(c == '{' ? 1 : c == '}' ? 2 : c == '|' ? 3 : c == '~' ? 0 : c);
  return s;
}
// The reverse of L, for answers. A zero or negative n gives an empty string, so an error code
// shows up as a failed comparison and no bytes are read.
std::string N(const uint8_t* p, int32_t n) {
  std::string s;
  for (int32_t i = 0; i < n; ++i) s.push_back(p[i] == 1 ? '{' : p[i] == 2 ? '}' : p[i] == 3 ? '|' : p[i] == 0 ? '~' : char(p[i]));
  return s;
}
// Borrows the string's storage. A temporary such as B("T") lives until the end of the full
// expression, which covers the call it is passed to.
const uint8_t* B(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

int g_emits = 0;
// A strict less-than, not a three-way result: 1 if a sorts before b, otherwise 0, also for equal
// values. With a shared prefix the shorter value goes first, so "a" is before "ab".
int32_t DAVO_API TestCompare(const uint8_t* a, uint32_t an, const uint8_t* b, uint32_t bn) {
  int c = std::memcmp(a, b, an < bn ? an : bn);
  return c < 0 || (c == 0 && an < bn);
}
// Hands the value back unchanged and counts the call, so a test can tell whether the engine ran
// its code callback.
uint32_t DAVO_API TestEmit(const uint8_t* value, uint32_t n, uint8_t* output) {
  ++g_emits;
  std::memcpy(output, value, n);
  return n;
}
int32_t DAVO_API TestMatch(const uint8_t*, const uint8_t*, uint32_t) { return 1; }
uint32_t DAVO_API TestFlush(void* argument, uint8_t* buffer, uint32_t used) {
  static_cast<std::string*>(argument)->append(reinterpret_cast<char*>(buffer), used);
  return 0;
}

// The steps share context 1 and build on one another: later answers depend on the keys, set order
// and tags left by earlier calls, so a step cannot be moved or dropped alone.
TEST(DavoExports, EveryFunctionThroughItsExport) {
  uint8_t out[4096], scratch[1024];
  ASSERT_EQ(Export<decltype(&DavoInit)>("DavoInit")(TestCompare, TestEmit, TestMatch), 1);
  auto add = Export<decltype(&DavoContextAdd)>("DavoContextAdd");
  auto remove = Export<decltype(&DavoContextRemove)>("DavoContextRemove");
  EXPECT_EQ(remove(1), 1);
  EXPECT_EQ(add(1), 1);
  EXPECT_EQ(add(1), 0);
  auto create = Export<decltype(&DavoFunTCcreate)>("DavoFunTCcreate");
  EXPECT_EQ(create(1, 0, 1, B("T"), 1, B("m"), 1), 0);
  EXPECT_EQ(create(1, 0, 2, B("T"), 1, nullptr, 0), 0);  // same name, first shape kept
  EXPECT_EQ(create(1, 0, 1, B("U"), 1, nullptr, 0), 1);
  EXPECT_EQ(N(out, Export<decltype(&DavoFunTCfind)>("DavoFunTCfind")(1, 0, B("T"), 1, out)), "{0|0|m}");
  EXPECT_EQ(Export<decltype(&DavoFunTCfind)>("DavoFunTCfind")(1, 0, B("Q"), 1, out), 0);
  EXPECT_EQ(N(out, Export<decltype(&DavoFunTClist)>("DavoFunTClist")(1, 0, out)), "{{T|0}|{U|1}}");
  EXPECT_EQ(N(out, Export<decltype(&DavoFunZCmemberinfo)>("DavoFunZCmemberinfo")(1, 0, 0, 2, out)), "m");
  auto cc = Export<decltype(&DavoFunCC)>("DavoFunCC");
  std::string v = L("{{A|B}|{x}}");
  // T kept its first shape of one key field, so {A|B} is cut to {A} and the stored record is
  // written out.
  EXPECT_EQ(N(out, cc(1, 0, 0, B(v), uint32_t(v.size()), 0, out)), "{{A}|{x}}");
  v = L("{{C}|{y}}");
  // A record stored with its key unchanged answers -3 and gives no record to read back; -1 below
  // refuses a value that lacks the key and data pair.
  EXPECT_EQ(cc(1, 0, 0, B(v), uint32_t(v.size()), 0, out), -3);
  v = L("{x}");
  EXPECT_EQ(cc(1, 0, 0, B(v), uint32_t(v.size()), 0, out), -1);
  std::string k = L("{A}");
  EXPECT_EQ(N(out, Export<decltype(&DavoFunBC)>("DavoFunBC")(1, 0, 0, B(k), out)), "{0|1|1}");
  // Element 0 is the data {x}, three bytes with its two list marks; the size comes back as text.
  EXPECT_EQ(N(out, Export<decltype(&DavoFunQC)>("DavoFunQC")(1, 0, 0, B(k), out, 0, -1)), "3");
  auto rc = Export<decltype(&DavoFunRCGC)>("DavoFunRCGC");
  EXPECT_EQ(N(out, rc(1, 0, 0, B(k), 0, out, scratch, 0, -1, 0)), "{x}");
  std::string missing = L("{Z}");
  g_emits = 0;
  EXPECT_EQ(rc(1, 0, 0, B(missing), 0, out, scratch, -1, -1, 1), 0);
  EXPECT_EQ(g_emits, 1);  // the code ran once, stored nothing
  v = L("{{A}|w}");
  // Writes w as element 3. The data {x} is element 0, so elements 1 and 2 are filled in empty, as
  // the next read shows.
  EXPECT_EQ(Export<decltype(&DavoFunWCPC)>("DavoFunWCPC")(1, 0, 0, B(v), uint32_t(v.size()), scratch, 3, -1, 0), 1);
  EXPECT_EQ(N(out, rc(1, 0, 0, B(k), 0, out, scratch, -1, -1, 0)), "{{A}|{x}|||w}");
  v = L("{{D}|{A}}");
  auto kc = Export<decltype(&DavoFunKC)>("DavoFunKC");
  // The value is {new key|old key}: the record A becomes D and keeps its place in set order.
  EXPECT_EQ(kc(1, 0, 0, B(v), 0, 0), 1);
  EXPECT_EQ(kc(1, 0, 0, B(v), 0, 0), 0);  // the old key is gone
  v = L("{{C}|{D}}");
  EXPECT_EQ(kc(1, 0, 0, B(v), 0, 0), -1);  // C is taken
  // A single zero byte is nil, which as a search value selects the whole tag.
  std::string nil(1, '\0');
  auto ec = Export<decltype(&DavoFunEC)>("DavoFunEC");
  // Option 0x01 asks for key order, hence C before D although set order is D, C.
  EXPECT_EQ(N(out, ec(1, 0, 0, B(nil), 1, out, 0, 0x01)), "{{C}|{D}}");
  EXPECT_EQ(N(out, ec(1, 0, 0, B(nil), 1, out, 1, 0)), "2");  // the code flag: the count
  EXPECT_EQ(N(out, ec(1, 0, 1, B(nil), 1, out, 0, 0)), "~");    // an empty tag
  auto oc = Export<decltype(&DavoFunOC)>("DavoFunOC");
  v = L("{{C}|{D}}");
  // Set order D C (A became D in place): C moves before the anchor D.
  EXPECT_EQ(N(out, ec(1, 0, 0, B(nil), 1, out, 0, 0)), "{{D}|{C}}");
  // The last key in the list is the anchor and does not move; the answer names just the moved
  // keys.
  EXPECT_EQ(N(out, oc(1, 0, 0, B(v), 0, out, 1)), "{{C}}");
  EXPECT_EQ(N(out, ec(1, 0, 0, B(nil), 1, out, 0, 0)), "{{C}|{D}}");
  EXPECT_EQ(Export<decltype(&DavoFunSC)>("DavoFunSC")(1, 0, 0, B(nil), 1, scratch, 0, 1), 1);
  EXPECT_EQ(N(out, ec(1, 0, 0, B(nil), 1, out, 0, 0)), "{{D}|{C}}");
  EXPECT_EQ(N(out, Export<decltype(&DavoFunMC)>("DavoFunMC")(1, 0, 0, B(nil), 1, out, 0)), "D");
  // T has a single key field, so field 1 is out of range.
  EXPECT_EQ(Export<decltype(&DavoFunMC)>("DavoFunMC")(1, 0, 0, B(nil), 1, out, 1), -1);
  EXPECT_EQ(Export<decltype(&DavoFunVC)>("DavoFunVC")(1, 0, 0, B(nil), 1, 0), 2);
  auto stack = Export<decltype(&DavoFunZCstack)>("DavoFunZCstack");
  // Operation 1 opens a save and operation 2 undoes back to it: the two records deleted in between
  // return in their former set order.
  EXPECT_EQ(stack(1, 0, 0, 1), 1);
  EXPECT_EQ(Export<decltype(&DavoFunTCdelete)>("DavoFunTCdelete")(1, 0, 0), 0);  // a pending save
  EXPECT_EQ(Export<decltype(&DavoFunFC)>("DavoFunFC")(1, 0, 0, B(nil), 1, out, scratch, 0), 2);
  EXPECT_EQ(stack(1, 0, 0, 2), 1);
  EXPECT_EQ(N(out, ec(1, 0, 0, B(nil), 1, out, 0, 0)), "{{D}|{C}}");
  EXPECT_EQ(stack(9, 0, 0, 1), 0);
  // Serialised sets and statistics.
  int32_t size = Export<decltype(&DavoSetsize)>("DavoSetsize")(1, 0);
  ASSERT_GT(size, 4);
  uint8_t buf[1024];
  // The returned pointer is one past the last byte written, so this also checks that DavoSetsize
  // gave the exact size.
  EXPECT_EQ(Export<decltype(&DavoSettobuf)>("DavoSettobuf")(1, 0, buf), buf + size);
  EXPECT_EQ(Export<decltype(&DavoSetfrombuf)>("DavoSetfrombuf")(1, 0, buf), nullptr);  // set 0 has tags
  EXPECT_EQ(Export<decltype(&DavoSetfrombuf)>("DavoSetfrombuf")(1, 3, buf), buf + size);
  EXPECT_EQ(N(out, Export<decltype(&DavoFunZCstats)>("DavoFunZCstats")(1, -1, out)), "{0|3}");
  EXPECT_GT(Export<decltype(&DavoFunZCstats)>("DavoFunZCstats")(1, 3, nullptr), 0);
  EXPECT_EQ(Export<decltype(&DavoSetstats)>("DavoSetstats")(1, 1), 4);
  EXPECT_EQ(Export<decltype(&DavoSetstats)>("DavoSetstats")(1, 2), 0);
  std::string dump;
  EXPECT_EQ(Export<decltype(&DavoSetdump)>("DavoSetdump")(1, 3, buf, sizeof buf, TestFlush, &dump), 1);
  // Four bytes of length come first, so offset 4 holds the kind byte.
  EXPECT_EQ(dump[4], 'L');
  EXPECT_EQ(Export<decltype(&DavoSetdump)>("DavoSetdump")(1, 8, buf, sizeof buf, TestFlush, &dump), 0);
  EXPECT_EQ(remove(1), 1);
  EXPECT_EQ(remove(1), 1);
}

// Memory runs out: the export that cannot allocate answers 0, notes it for
// the runtime's bodies (which raise error 71), keeps what was stored, and
// the engine works on once memory is given back.
TEST(DavoExports, AnAllocationFailureAnswersZeroAndIsNoted) {
  ASSERT_EQ(DavoInit(TestCompare, TestEmit, TestMatch), 1);
  // Clears whatever context 2 might hold, so that the add below answers 1.
  DavoContextRemove(2);
  ASSERT_EQ(DavoContextAdd(2), 1);
  ASSERT_EQ(DavoFunTCcreate(2, 0, 1, B("T"), 1, nullptr, 0), 0);
  // {{kN}|{x...}} with 48 MB of data: the address space holds a few dozen.
  std::string value = L("{{k000}|{") + std::string(48u << 20, 'x') + L("}}");
  // Small is enough: a successful store answers -3 without writing the 48 MB record out, and the
  // flag lookups give a few bytes.
  uint8_t out[64];
  vorka::davo::MemoryFailed = false;
  int stored = 0;
  // The bound of 200 keys would need 9600 MB, so the loop is expected to end through MemoryFailed.
  for (int i = 0; i < 200 && !vorka::davo::MemoryFailed; ++i) {
    // Each mark is one byte, so the digits of "k000" sit at offsets 3 to 5; i = 37 gives k037.
    // Rewriting them in place avoids another 48 MB copy.
    value[3] = char('0' + i / 100);
    value[4] = char('0' + i / 10 % 10);
    value[5] = char('0' + i % 10);
    int32_t n = DavoFunCC(2, 0, 0, B(value), uint32_t(value.size()), 0, out);
    if (n == -3) ++stored;
    else EXPECT_EQ(n, 0);
  }
  ASSERT_TRUE(vorka::davo::MemoryFailed) << stored << " values stored without a failure";
  EXPECT_GT(stored, 0);
  vorka::davo::MemoryFailed = false;
  // What was stored stays (its flags are read without a copy of its data),
  // and the failed key was not stored.
  std::string first = L("{k000}");
  EXPECT_EQ(N(out, DavoFunBC(2, 0, 0, B(first), out)), "{0|1|1}");
  // Takes the key list alone: its opening mark, k, three digits and the closing mark, six bytes.
  // The loop stops before changing the digits again, so value still holds the key that failed.
  std::string failed = value.substr(1, 6);
  EXPECT_EQ(DavoFunBC(2, 0, 0, B(failed), out), 0);
  EXPECT_FALSE(vorka::davo::MemoryFailed);
  // Dropping the context gives back the large records; the same number is then added afresh and
  // must store again without raising the flag.
  EXPECT_EQ(DavoContextRemove(2), 1);
  ASSERT_EQ(DavoContextAdd(2), 1);
  ASSERT_EQ(DavoFunTCcreate(2, 0, 1, B("T"), 1, nullptr, 0), 0);
  std::string small = L("{{a}|{b}}");
  EXPECT_EQ(DavoFunCC(2, 0, 0, B(small), uint32_t(small.size()), 0, out), -3);
  EXPECT_FALSE(vorka::davo::MemoryFailed);
  EXPECT_EQ(DavoContextRemove(2), 1);
}

}  // namespace
