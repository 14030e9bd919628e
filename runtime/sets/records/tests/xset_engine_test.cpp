// The in-runtime record-set engine's storage below the built-ins: index
// growth, the set table, revival, compaction counts, transactions, and the
// reading of serialised sets, which must refuse any malformed input without
// reading outside it or leaving a set behind.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>
#include <random>
#include <string>

#include "host/memory.h"
#include "sets/records/recordset_functions.h"
#include "sets/records/xset_engine.h"

namespace vorka {
namespace {

// Fixture that gives each test an empty engine in compaction mode 'A'. The helpers wrap plain text
// in the engine's list form, 0x01 at the start, 0x02 at the end and 0x03 between fields, and hand
// back raw tag and record pointers that are good only while the storage behind them lives.
class XsetEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    // Some tests call SetUp again half-way to get an empty engine, so it first clears away what is
    // there, in the same order as TearDown. Tag and record pointers taken before such a call must
    // not be used after it.
    DestroyContextHeap();
    XsetForgetStorage();
    // The mode is a global that DeferredModeNeverCompacts changes, so it is set for each test
    // instead of being inherited.
    XsetCompactionMode = 'A';
    XsetCreateStorage();
  }
  void TearDown() override {
    DestroyContextHeap();
    XsetForgetStorage();
  }
  // Creates the set on first use and adds to it afterwards, so two calls with the same set number
  // give two tags of one set. The name is measured with strlen and so ends at its first zero byte.
  XsetTag* NewTag(uint32_t set, const char* name, uint32_t keys) {
    XsetSet* s = XsetFindSet(set);
    if (!s) s = XsetCreateSet(set, 64);
    return XsetAddTag(set, s, reinterpret_cast<const Byte*>(name), static_cast<uint32_t>(strlen(name)), keys,
                      nullptr, 0, false, -1);
  }
  // One-field key {k} and data {v}.
  XsetRecord* Store(XsetTag* t, const std::string& k, const std::string& v = "v", uint32_t flags = 3) {
    // Both delimiters count towards the size, so "k1" gives a key of four bytes. A 0x03 inside k
    // makes a key of several fields.
    std::string key = "\x01" + k + "\x02";
    std::string data = "\x01" + v + "\x02";
    return XsetStoreRecord(t, reinterpret_cast<const Byte*>(key.data()), static_cast<uint32_t>(key.size()),
                           reinterpret_cast<const Byte*>(data.data()), static_cast<uint32_t>(data.size()), flags);
  }
  // Must build the key exactly as Store does. A deleted record is found only when the last
  // argument is true; the position is not needed here and is dropped.
  XsetRecord* Find(XsetTag* t, const std::string& k, bool deleted = false) {
    std::string key = "\x01" + k + "\x02";
    uint32_t position;
    return XsetFindRecord(t, reinterpret_cast<const Byte*>(key.data()), static_cast<uint32_t>(key.size()), deleted,
                          &position);
  }
  // Follows the head/next chain, not the index, so it shows set order where ExpectIndexSorted
  // checks key order. The delimiters are cut off: a four-byte key gives two characters. Flags are
  // not looked at.
  std::string SetOrder(XsetTag* t) {
    std::string s;
    for (XsetRecord* r = t->head; r; r = r->next) {
      std::string k(reinterpret_cast<char*>(XsetKeyBytes(t, r)) + 1, r->keySize - 2);
      s += k + " ";
    }
    return s;
  }
  // Each neighbour must be strictly smaller, so a duplicate key fails as well as a misplaced one.
  // Starting at 1 lets an empty or one-entry index pass. A failed ASSERT leaves only this helper;
  // the calling test runs on.
  void ExpectIndexSorted(XsetTag* t) {
    for (uint32_t i = 1; i < t->count; ++i)
      ASSERT_LT(XsetCompareKeys(XsetKeyBytes(t, XsetAt(t, i - 1)), XsetAt(t, i - 1)->keySize,
                                XsetKeyBytes(t, XsetAt(t, i)), XsetAt(t, i)->keySize),
                0) << i;
  }
};

int Compare(const std::string& a, const std::string& b) {
  return XsetCompareKeys(reinterpret_cast<const Byte*>(a.data()), static_cast<uint32_t>(a.size()),
                         reinterpret_cast<const Byte*>(b.data()), static_cast<uint32_t>(b.size()));
}

// Numeric fields compare by value (9 before 10), and a shorter text comes before one it begins.
// The first differing field decides, so {a|z} comes before {ab|a} although z is greater than a,
// and {2|b} before {10|a}. Each pair is tried both ways round to catch a comparison that is not
// symmetric.
TEST(XsetKeyOrder, NumbersPrefixesAndEnds) {
  // The literals are split after \x01 because a hex escape swallows all hex digits that follow:
  // "\x01a" in one piece would be the single byte 0x1a.
  struct Case {
    const char* a;
    const char* b;
  } less[] = {{"\x01" "9\x02", "\x01" "10\x02"},      {"\x01" "a\x02", "\x01" "ab\x02"},
              {"\x01" "1\x02", "\x01" "1.0\x02"},     {"\x01" "a\x03" "z\x02", "\x01" "ab\x03" "a\x02"},
              {"\x01" "2\x03" "b\x02", "\x01" "10\x03" "a\x02"}};
  for (const Case& c : less) {
    EXPECT_LT(Compare(c.a, c.b), 0) << c.a << " " << c.b;
    EXPECT_GT(Compare(c.b, c.a), 0) << c.a << " " << c.b;
  }
  EXPECT_EQ(Compare("\x01" "x\x03" "y\x02", "\x01" "x\x03" "y\x02"), 0);
}

TEST_F(XsetEngine, IndexGrowsFrom256To512EntriesAndTableTo164Slots) {
  XsetTag* t = NewTag(100, "t", 1);
  EXPECT_EQ(XsetSlotCount(), 164u);
  EXPECT_EQ(t->indexRoom, 256u);
  // Taken while the tag has no records, so it already includes the index room of 256 entries.
  uint32_t before = XsetTagBytes(t);
  for (int i = 0; i < 255; ++i) Store(t, "k" + std::to_string(i));
  EXPECT_EQ(t->indexRoom, 256u);
  uint32_t records = 0;
  // Sums the heap's own block sizes rather than key and data sizes. One block per record is enough
  // here, since data as short as "v" is not stored apart.
  for (XsetRecord* r = t->head; r; r = r->next) records += ContextHeapSize(r);
  EXPECT_EQ(XsetTagBytes(t), before + records);
  for (int i = 255; i < 300; ++i) Store(t, "k" + std::to_string(i));
  EXPECT_EQ(t->count, 300u);
  EXPECT_EQ(t->indexRoom, 512u);
  // Byte accounting counts the index as one block of its room.
  records = 0;
  for (XsetRecord* r = t->head; r; r = r->next) records += ContextHeapSize(r);
  // The room went from 256 to 512 entries and the first 256 are already in the starting figure, so
  // 256 more pointers are expected, however few of them the 300 records use.
  EXPECT_EQ(XsetTagBytes(t), before + records + 256 * sizeof(XsetRecord*));
  ExpectIndexSorted(t);
  for (int i = 0; i < 300; i += 7) EXPECT_NE(Find(t, "k" + std::to_string(i)), nullptr);
  EXPECT_EQ(Find(t, "k300"), nullptr);
}

// Random inserts, re-keys and compaction across many index blocks: the
// index stays in key order and every record is found.
TEST_F(XsetEngine, IndexKeepsKeyOrderAcrossBlocks) {
  XsetTag* t = NewTag(0, "t", 1);
  // The fixed seed makes the generator give the same numbers on each run.
  std::mt19937 random(7);
  std::vector<std::string> keys;
  for (int i = 0; i < 6000; ++i) keys.push_back("k" + std::to_string(random() % 1000000));
  std::sort(keys.begin(), keys.end());
  // unique only drops neighbours, hence the sort before it. Without duplicates the record count
  // can be compared with keys.size().
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  // The keys are stored in shuffled order while the sorted list stays as it is for the later
  // steps.
  std::vector<std::string> order = keys;
  std::shuffle(order.begin(), order.end(), random);
  for (const std::string& k : order) Store(t, k);
  ASSERT_EQ(t->count, keys.size());
  ExpectIndexSorted(t);
  for (size_t i = 0; i < keys.size(); i += 97) EXPECT_NE(Find(t, keys[i]), nullptr) << keys[i];
  // Re-key every tenth record to a name that sorts elsewhere.
  for (size_t i = 0; i < keys.size(); i += 10) {
    // The stored keys begin with k, so a leading z moves each re-keyed record behind all those
    // that keep their name.
    std::string to = "\x01z" + keys[i] + "\x02";
    ASSERT_TRUE(XsetChangeKey(t, Find(t, keys[i]), reinterpret_cast<const Byte*>(to.data()),
                              static_cast<uint32_t>(to.size()), false));
  }
  ExpectIndexSorted(t);
  EXPECT_EQ(t->count, keys.size());
  for (size_t i = 0; i < keys.size(); i += 10) EXPECT_NE(Find(t, "z" + keys[i]), nullptr);
  // The records at multiples of ten now carry the z name and must be looked up by it: i = 10 is
  // found as "z" + keys[10], i = 4 still as keys[4].
  for (size_t i = 1; i < keys.size(); i += 3)
    XsetDeleteRecord(t, Find(t, i % 10 == 0 ? "z" + keys[i] : keys[i]));
  XsetCompactTag(t);
  ExpectIndexSorted(t);
  for (uint32_t i = 0; i < t->count; ++i) EXPECT_FALSE(XsetAt(t, i)->flags & kRecDeleted);
  // These two sort before and after everything left, so they test insertion at both ends of a
  // compacted index.
  Store(t, "a-first");
  Store(t, "zzz-last");
  ExpectIndexSorted(t);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(XsetKeyBytes(t, XsetAt(t, 0))) + 1, 7), "a-first");
}

// The index alone against a plain array: insertions and removals at the
// front, the back, leaf boundaries and random places split, merge and close
// leaves; every position answers the same entry, read at random and in
// order. The entries are never dereferenced, so numbers stand for records.
TEST_F(XsetEngine, IndexPositionsMatchAPlainArrayThroughSplitsAndMerges) {
  XsetTag* t = NewTag(0, "t", 1);
  std::vector<XsetRecord*> plain;
  std::mt19937 random(11);
  uintptr_t next = 16;
  // The index and the array change together, so the array is the expected answer at any moment.
  // The made-up pointers are distinct multiples of 16 and none is null.
  auto insert = [&](uint32_t at) {
    XsetRecord* r = reinterpret_cast<XsetRecord*>(next += 16);
    XsetIndexInsert(t, at, r);
    plain.insert(plain.begin() + at, r);
  };
  auto erase = [&](uint32_t at) {
    XsetIndexErase(t, at);
    plain.erase(plain.begin() + at);
  };
  // Reads all positions in order first, then 200 at random, so that both ways of access are
  // compared. The empty test also keeps the modulo from dividing by zero.
  auto check = [&](const char* stage) {
    ASSERT_EQ(t->count, plain.size()) << stage;
    for (uint32_t i = 0; i < t->count; ++i) ASSERT_EQ(XsetAt(t, i), plain[i]) << stage << " at " << i;
    for (int k = 0; k < 200 && !plain.empty(); ++k) {
      uint32_t i = random() % t->count;
      ASSERT_EQ(XsetAt(t, i), plain[i]) << stage << " at " << i;
    }
  };
  for (int i = 0; i < 3000; ++i) insert(static_cast<uint32_t>(plain.size()));
  check("appended");
  EXPECT_GT(t->index.leafCount, 5u);
  for (int i = 0; i < 1500; ++i) insert(0);
  check("at the front");
  // The + 1 lets the position equal the size, which means appending.
  for (int i = 0; i < 4000; ++i) insert(random() % (plain.size() + 1));
  check("at random");
  // plain.size() grows with each insertion and is read again on each turn, so the loop also covers
  // the part that it adds itself.
  for (uint32_t at = kXsetLeafRoom - 1; at < plain.size(); at += kXsetLeafRoom) insert(at);
  check("at leaf boundaries");
  uint32_t leaves = t->index.leafCount;
  while (plain.size() > 700) erase(random() % plain.size());
  check("erased at random");
  EXPECT_LT(t->index.leafCount, leaves);
  while (plain.size() > 100) erase(0);
  check("erased at the front");
  while (!plain.empty()) erase(static_cast<uint32_t>(plain.size() - 1));
  check("erased");
  // Erasing the last entry must give back the last leaf too; the insertion that follows proves
  // that an index without leaves can start again.
  EXPECT_EQ(t->index.leafCount, 0u);
  insert(0);
  check("again");
  // The one entry left is a number and not a record, so it is dropped before anything can follow
  // it as a pointer.
  t->count = 0;
  XsetIndexReset(t, 256);
}

TEST_F(XsetEngine, LargeDataLivesApart) {
  XsetTag* t = NewTag(0, "t", 1);
  XsetRecord* r = Store(t, "big", std::string(2000, 'x'));
  // The 2000 characters and two delimiters make the 2002 bytes checked below.
  EXPECT_TRUE(r->flags & kRecDataApart);
  EXPECT_EQ(r->dataSize, 2002u);
  EXPECT_EQ(XsetData(t, r)[1000], 'x');
  // The apart bit never reaches the file.
  Byte out[4096];
  uint32_t n = XsetWriteSet(0, 0, out);
  uint32_t flags;
  // The offset is 18, not a multiple of four, so the flags are copied out instead of being read
  // through a pointer. The 3 expected is the default that Store passes.
  std::memcpy(&flags, out + 4 + 5 + 1 + 8, 4);
  EXPECT_EQ(flags, 3u);
  EXPECT_EQ(n, XsetSerialisedSize(0));
}

// Deleting only marks the record: a plain lookup misses it, one that admits deleted records still
// returns it. Storing the key again reuses that same record, so the count stays 2, but moves it to
// the tail, turning "a b" into "b a".
TEST_F(XsetEngine, ReviveKeepsIndexEntryAndGoesToTheEnd) {
  XsetTag* t = NewTag(0, "t", 1);
  XsetRecord* a = Store(t, "a");
  Store(t, "b");
  XsetDeleteRecord(t, a);
  EXPECT_EQ(Find(t, "a"), nullptr);
  EXPECT_EQ(Find(t, "a", true), a);
  EXPECT_EQ(t->deleted, 1u);
  EXPECT_EQ(Store(t, "a", "new", 0), a);
  EXPECT_EQ(t->deleted, 0u);
  EXPECT_EQ(t->count, 2u);
  EXPECT_EQ(SetOrder(t), "b a ");
}

// Brackets the point at which mode 'A' compacts: with 100 records, 20 deleted ones are left in
// place, while 25 or 30 are removed.
TEST_F(XsetEngine, CompactionPolicyInModeA) {
  struct Case {
    int deleted;
    uint32_t countAfter;
  } cases[] = {{30, 70}, {20, 100}, {25, 75}};
  for (const Case& c : cases) {
    // A fresh engine for each case, so no records carry over from the one before.
    SetUp();
    XsetTag* t = NewTag(0, "t", 1);
    for (int i = 0; i < 100; ++i) Store(t, "k" + std::to_string(i));
    for (int i = 0; i < c.deleted; ++i) XsetDeleteRecord(t, Find(t, "k" + std::to_string(i)));
    XsetCompactAfterDelete(t);
    EXPECT_EQ(t->count, c.countAfter) << c.deleted;
    ExpectIndexSorted(t);
  }
}

// Nine of ten records are deleted, far beyond the share that compacts in mode 'A', yet neither
// call removes any in mode 'D'. The same call after switching back leaves one, so the mode alone
// held it off.
TEST_F(XsetEngine, DeferredModeNeverCompacts) {
  XsetTag* t = NewTag(0, "t", 1);
  for (int i = 0; i < 10; ++i) Store(t, "k" + std::to_string(i));
  for (int i = 0; i < 9; ++i) XsetDeleteRecord(t, Find(t, "k" + std::to_string(i)));
  XsetCompactionMode = 'D';
  XsetCompactAfterDelete(t);
  XsetCompactAll(true);
  EXPECT_EQ(t->count, 10u);
  XsetCompactionMode = 'A';
  XsetCompactAll(true);
  EXPECT_EQ(t->count, 1u);
}

TEST_F(XsetEngine, CompactionSubtractsDeletedRecordsFromSearches) {
  XsetTag* t = NewTag(0, "t", 2);
  auto store2 = [&](const char* a, const char* b) {
    std::string key = std::string("\x01") + a + "\x03" + b + "\x02";
    XsetStoreRecord(t, reinterpret_cast<const Byte*>(key.data()), static_cast<uint32_t>(key.size()),
                    reinterpret_cast<const Byte*>("\x01v\x02"), 3, 3);
  };
  store2("a", "1");
  store2("a", "2");
  store2("b", "1");
  XsetKey k;
  // One field against a two-field key: the search takes in the records whose first field is a,
  // which are {a|1} and {a|2} but not {b|1}.
  const Byte search[] = {0x01, 'a', 0x02};
  XsetReadSearchKey(t, search, search + 3, &k);
  // The pointer is kept through the delete, the compaction and the new store, because the test
  // watches this one cached entry change.
  XsetSearch* s = XsetFindCachedSearch(t, &k);
  EXPECT_EQ(s->count, 2u);
  std::string key = "\x01" "a\x03" "1\x02";
  uint32_t position;
  XsetDeleteRecord(t, XsetFindRecord(t, reinterpret_cast<const Byte*>(key.data()), 5, false, &position));
  EXPECT_EQ(s->count, 2u);  // deleted records count until compaction
  XsetCompactTag(t);
  EXPECT_EQ(s->count, 1u);
  store2("a", "3");
  EXPECT_EQ(s->count, 2u);  // a new matching record joins the search
}

// Undo has to bring back records that compaction has already removed, with their flags, data and
// set order. The expected "c a b" is the order of storing, which differs from key order, so a
// restore that rebuilt the chain from the index would fail.
TEST_F(XsetEngine, TransactionsRestoreRecordsFlagsAndSetOrder) {
  XsetTag* t = NewTag(0, "t", 1);
  Store(t, "c", "1", 0x13);
  Store(t, "a", "2", 0x01);
  Store(t, "b", "3", 0x04);
  XsetBegin(t);
  // Comes after XsetBegin and before the first delete, so the state to return to is still whole.
  XsetBeforeChange(t);
  for (const char* k : {"a", "b", "c"}) XsetDeleteRecord(t, Find(t, k));
  XsetCompactTag(t);
  EXPECT_EQ(t->count, 0u);
  EXPECT_TRUE(XsetUndo(t));
  EXPECT_EQ(SetOrder(t), "c a b ");
  EXPECT_EQ(Find(t, "c")->flags & kRecVisibleFlags, 0x13u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(XsetData(t, Find(t, "b"))), 3), "\x01" "3\x02");
  ExpectIndexSorted(t);
  EXPECT_FALSE(t->flags & kTagTransaction);
  // The first undo ended the transaction, so a second has nothing to restore and reports false.
  EXPECT_FALSE(XsetUndo(t));
}

// ---- Reading serialised sets ----

// The bytes at the very end of a committed page, with an inaccessible page
// behind them: a read past the end faults.
struct GuardedBuffer {
  Byte* base = nullptr;
  Byte* data = nullptr;
  uint32_t size = 0;
  explicit GuardedBuffer(const std::string& bytes) {
    // Rounds up to whole pages and adds the guard page: 100 bytes give 1 + 1 = 2 pages. An empty
    // string gives the guard page alone, so even reading its first byte faults.
    uint32_t pages = (static_cast<uint32_t>(bytes.size()) + 4095) / 4096 + 1;
    base = static_cast<Byte*>(VirtualAlloc(nullptr, pages * 4096, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    DWORD old;
    VirtualProtect(base + (pages - 1) * 4096, 4096, PAGE_NOACCESS, &old);
    size = static_cast<uint32_t>(bytes.size());
    // Places the last byte directly before the guard page; 100 bytes start at offset 3996. The
    // start therefore has no particular alignment.
    data = base + (pages - 1) * 4096 - size;
    std::memcpy(data, bytes.data(), size);
  }
  ~GuardedBuffer() { VirtualFree(base, 0, MEM_RELEASE); }
};

TEST_F(XsetEngine, ReadsBackWhatItWrites) {
  XsetTag* b = NewTag(3, "b", 1);
  XsetTag* a = NewTag(3, "a", 2);
  Store(b, "x", "1");
  Store(b, "y", std::string(1500, 'q'));
  std::string key = "\x01" "p\x03" "q\x02";
  // The data holds a zero byte, so a writer or reader that treated it as a C string would lose its
  // end.
  XsetStoreRecord(a, reinterpret_cast<const Byte*>(key.data()), 5, reinterpret_cast<const Byte*>("\x01\x00\x02"), 3, 0x17);
  uint32_t n = XsetSerialisedSize(3);
  std::string bytes(n, '\0');
  ASSERT_EQ(XsetWriteSet(3, 3, reinterpret_cast<Byte*>(&bytes[0])), n);
  GuardedBuffer g(bytes);
  bool taken;
  ASSERT_EQ(XsetReadSet(g.data, g.data + g.size, 8, &taken), n);
  // Tag "a" comes back as number 0 although "b" was created first, so tag numbers need not survive
  // writing and reading.
  XsetTag* a8 = XsetFindTag(8, 0);
  XsetTag* b8 = XsetFindTag(8, 1);
  ASSERT_TRUE(a8 && b8);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(XsetTagName(a8)), 1), "a");
  EXPECT_EQ(b8->count, 2u);
  EXPECT_EQ(Find(a8, "p\x03q")->flags, 0x17u);
  EXPECT_TRUE(Find(b8, "y")->flags & kRecDataApart);
  // The same number again is refused and leaves the set as it was.
  EXPECT_EQ(XsetReadSet(g.data, g.data + g.size, 8, &taken), 0u);
  EXPECT_TRUE(taken);
  EXPECT_EQ(XsetFindTag(8, 1), b8);
  // The stored number when asked for.
  XsetDropSet(3);
  // Set 3 had to be dropped first, since a number in use is refused.
  EXPECT_EQ(XsetReadSet(g.data, g.data + g.size, kNoPosition, &taken), n);
  EXPECT_NE(XsetFindTag(3, 0), nullptr);
}

TEST_F(XsetEngine, FuzzedSetsAreRefusedOrReadWhole) {
  XsetTag* b = NewTag(1, "bb", 2);
  XsetTag* a = NewTag(1, "a", 1);
  for (int i = 0; i < 12; ++i) {
    std::string key = "\x01k" + std::to_string(i) + "\x03" + std::to_string(i % 3) + "\x02";
    std::string data = "\x01" + std::string(static_cast<size_t>(i * 3), 'd') + "\x03{x}\x02";
    XsetStoreRecord(b, reinterpret_cast<const Byte*>(key.data()), static_cast<uint32_t>(key.size()),
                    reinterpret_cast<const Byte*>(data.data()), static_cast<uint32_t>(data.size()), i & 0x17);
    Store(a, "r" + std::to_string(i));
  }
  uint32_t n = XsetSerialisedSize(1);
  std::string good(n, '\0');
  XsetWriteSet(1, 1, reinterpret_cast<Byte*>(&good[0]));
  std::mt19937 random(20260427);
  uint32_t refused = 0, read = 0;
  // Three kinds in turn: a random cut, one to four overwritten bytes, and overwritten bytes with
  // up to 15 cut off the end. An overwrite may hit the same value, so a round can leave the bytes
  // valid.
  for (int round = 0; round < 3000; ++round) {
    std::string bytes = good;
    int kind = round % 3;
    if (kind == 0) {
      bytes.resize(random() % n);
    } else {
      int flips = 1 + static_cast<int>(random() % 4);
      for (int f = 0; f < flips; ++f) bytes[random() % n] = static_cast<char>(random());
      if (kind == 2) bytes.resize(n - random() % 16);
    }
    GuardedBuffer g(bytes);
    bool taken = false;
    uint32_t used = XsetReadSet(g.data, g.data + g.size, 9, &taken);
    // Set 9 is dropped after each successful read, so its number is free in each round.
    EXPECT_FALSE(taken);
    if (used == 0) {
      ++refused;
      EXPECT_EQ(XsetFindSet(9), nullptr) << round;
      continue;
    }
    ++read;
    EXPECT_LE(used, g.size);
    XsetSet* s = XsetFindSet(9);
    ASSERT_NE(s, nullptr);
    // Goes by room and skips empty slots. A set that was accepted must be consistent: the chain as
    // long as the index, and the keys in strict order.
    for (uint32_t i = 0; i < s->room; ++i) {
      XsetTag* t = s->tags[i];
      if (!t) continue;
      uint32_t inOrder = 0;
      for (XsetRecord* r = t->head; r; r = r->next) ++inOrder;
      EXPECT_EQ(inOrder, t->count);
      ExpectIndexSorted(t);
    }
    XsetDropSet(9);
  }
  EXPECT_GT(refused, 1000u);
  // Without some accepted sets the checks on read results would pass without having run.
  EXPECT_GT(read, 10u);
}

// Tags 0 and 2 with tag 1 deleted: tag 0, an empty slot, tag 2 (which stays
// addressable); a tag without records has nil; body lengths by the formula.
TEST_F(XsetEngine, ListDumpBytes) {
  XsetTag* t0 = NewTag(0, "T", 2);
  NewTag(0, "gone", 1);
  XsetTag* t2 = NewTag(0, "E", 1);
  XsetDeleteTag(XsetFindSet(0), XsetFindTag(0, 1));
  std::string key = "\x01" "a\x03" "b\x02";
  XsetStoreRecord(t0, reinterpret_cast<const Byte*>(key.data()), 5, reinterpret_cast<const Byte*>("\x01x\x02"), 3,
                  0x13);
  (void)t2;
  uint32_t n = XsetListDumpSize(0);
  std::string out(n, '\0');
  ASSERT_EQ(XsetListDump(0, reinterpret_cast<Byte*>(&out[0])), n);
  std::string body0 = "\x01\x01" "2\x03T\x03\x02\x03\x01\x01\x01\x01" "a\x03" "b\x02\x03x\x02\x03\x01" "0\x03" "1\x03" "2\x02\x02\x02\x02";
  // The length is given because the text contains a zero byte, at which the plain constructor
  // would stop.
  std::string body2("\x01\x01" "1\x03" "E\x03\x02\x03\x00\x02", 10);
  // 9 + M + digits + N + (K + D + 11); 8 + M + digits + N.
  ASSERT_EQ(body0.size(), 9u + 0 + 1 + 1 + (5 + 3 + 11));
  ASSERT_EQ(body2.size(), 8u + 0 + 1 + 1);
  // A filled slot starts with its body length, low byte first, and 'L': 30 is 0x1e and 10 is 0x0a.
  // The deleted tag's slot is five zero bytes.
  std::string expected = std::string("\x1e\x00\x00\x00L", 5) + body0 + std::string(5, '\0') +
                         std::string("\x0a\x00\x00\x00L", 5) + body2;
  EXPECT_EQ(out, expected);
}

// A hand-over of sets 1, 2 and 7 with only 1 and 7 holding tags carries two
// sets; the child reads them under their own numbers with equal records.
TEST_F(XsetEngine, HandOverCarriesTheListedSets) {
  Store(NewTag(1, "one", 1), "a", "1");
  XsetTag* seven = NewTag(7, "seven", 1);
  Store(seven, "b", "2", 0x17);
  Store(seven, "c", std::string(3000, 'z'));
  SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
  uint32_t size = 0;
  const Byte list[] = {0x01, '1', 0x03, '2', 0x03, '7', 0x02};
  HANDLE mapping = HandOverRecordSets(list, sizeof list, &sa, &size);
  ASSERT_NE(mapping, nullptr);
  // Six bytes of header, the signature "100X" and a two-byte count, come before the sets.
  EXPECT_EQ(size, 6 + XsetSerialisedSize(1) + XsetSerialisedSize(7));
  Byte* view = static_cast<Byte*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0));
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(view), 6), std::string("100X\x02\x00", 6));
  UnmapViewOfFile(view);
  // The child's side, in a fresh engine.
  SetUp();
  EXPECT_EQ(ReceiveRecordSets(mapping), 1);
  XsetTag* back = XsetFindTag(7, 0);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(Find(back, "b")->flags, 0x17u);
  EXPECT_EQ(Find(back, "c")->dataSize, 3002u);
  EXPECT_NE(XsetFindTag(1, 0), nullptr);
  EXPECT_EQ(XsetFindSet(2), nullptr);
  CloseHandle(mapping);
  // Two bytes cut the list off before its closing 0x02. It is refused although set 1 exists again
  // by now, and the size is set to 0.
  EXPECT_EQ(HandOverRecordSets(list, 2, &sa, &size), nullptr);
  EXPECT_EQ(size, 0u);
}

TEST_F(XsetEngine, MalformedHandOverBlocksAreRefused) {
  Store(NewTag(4, "t", 1), "a");
  SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
  uint32_t size;
  const Byte list[] = {0x01, '4', 0x02};
  HANDLE mapping = HandOverRecordSets(list, sizeof list, &sa, &size);
  Byte* view = static_cast<Byte*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0));
  ASSERT_NE(view, nullptr);
  view[6 + 4] = 0;  // key count 0
  UnmapViewOfFile(view);
  SetUp();
  EXPECT_EQ(ReceiveRecordSets(mapping), -1);
  EXPECT_EQ(XsetFindSet(4), nullptr);
  // A block without the signature is left alone.
  view = static_cast<Byte*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0));
  view[0] = 'x';
  UnmapViewOfFile(view);
  // The key count is still 0 from before, yet the answer is 1 and not -1: the signature is checked
  // before any set is read.
  EXPECT_EQ(ReceiveRecordSets(mapping), 1);
  EXPECT_EQ(XsetFindSet(4), nullptr);
  CloseHandle(mapping);
}

}  // namespace
}  // namespace vorka
