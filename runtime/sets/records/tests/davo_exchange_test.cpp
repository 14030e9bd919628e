// Serialised sets pass between the two record-set engines without loss:
// a set written by either loads in the other with the same flags (BC) and
// the same records in key and set order (EC), the two flag bits that the
// engines keep in different places included.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/memory.h"
#include "sets/records/davo_engine.h"
#include "sets/records/recordset_functions.h"
#include "sets/records/xset_engine.h"
#include "sets/set_registry.h"

namespace vorka {
namespace {

const Byte* B(const std::string& s) { return reinterpret_cast<const Byte*>(s.data()); }

int KeyOrder(const uint8_t* a, uint32_t an, const uint8_t* b, uint32_t bn) {
  return XsetCompareKeys(a, an, b, bn) < 0 ? 1 : 0;
}

// What BC and EC show of a set: per tag in name order, its records in set
// order with their flags as BC reads them, and the keys in key order.
struct View {
  std::vector<std::string> lines;
};

// The in-runtime engine's flags as BC shows them: {held|changed|marked 2,
// stored 1}.
std::string XsetFlags(uint32_t f) {
  std::string s;
  s += f & kRecHeld ? '1' : '0';
  s += f & kRecChanged ? '1' : '0';
  s += f & kRecMarked ? '2' : f & kRecStored ? '1' : '0';
  return s;
}

View XsetView(uint32_t set) {
  View v;
  XsetSet* s = XsetFindSet(set);
  if (!s) return v;
  for (uint32_t i = 0; i < s->tagCount; ++i) {
    XsetTag* t = s->names[i].tag;
    std::string name(reinterpret_cast<const char*>(XsetTagName(t)), t->nameSize);
    std::string keyOrder;
    for (uint32_t k = 0; k < t->count; ++k) {
      XsetRecord* r = XsetAt(t, k);
      if (r->flags & kRecDeleted) continue;
      keyOrder += std::string(reinterpret_cast<char*>(XsetKeyBytes(t, r)), r->keySize) + " ";
    }
    v.lines.push_back(name + " keys " + keyOrder);
    for (XsetRecord* r = t->head; r; r = r->next) {
      if (r->flags & kRecDeleted) continue;
      std::string key(reinterpret_cast<char*>(XsetKeyBytes(t, r)), r->keySize);
      std::string data(reinterpret_cast<char*>(XsetData(t, r)), r->dataSize);
      v.lines.push_back(name + " " + key + data + " " + XsetFlags(r->flags));
    }
  }
  return v;
}

View DavoView(uint32_t set) {
  View v;
  std::vector<Byte> out(1 << 16);
  int32_t n = davo::TagList(1, set, out.data());
  std::string list(reinterpret_cast<char*>(out.data()), n);
  if (n == 1) return v;
  // {{name|tag}|...}: one-letter names, tag numbers below 10.
  for (size_t p = 1; p + 4 < list.size(); p += 6) {
    std::string name = list.substr(p + 1, 1);
    uint32_t tag = uint32_t(list[p + 3] - '0');
    std::string nil(1, '\0');
    n = davo::EC(1, set, tag, B(nil), 1, 0x01, out.data(), 0);
    std::string keys(reinterpret_cast<char*>(out.data()), n);
    // {k|k|...} of key lists: split at depth 0.
    std::string keyOrder;
    int depth = 0;
    std::string cur;
    for (size_t i = 1; i + 1 < keys.size(); ++i) {
      char c = keys[i];
      if (c == 1) ++depth;
      if (c == 2) --depth;
      if (c == 3 && depth == 0) {
        keyOrder += cur + " ";
        cur.clear();
      } else {
        cur += c;
      }
    }
    if (!cur.empty()) keyOrder += cur + " ";
    v.lines.push_back(name + " keys " + keyOrder);
    n = davo::EC(1, set, tag, B(nil), 1, 0x40, out.data(), 0);
    std::string values(reinterpret_cast<char*>(out.data()), n);
    depth = 0;
    cur.clear();
    std::vector<std::string> records;
    for (size_t i = 1; i + 1 < values.size(); ++i) {
      char c = values[i];
      if (c == 1) ++depth;
      if (c == 2) --depth;
      if (c == 3 && depth == 0) {
        records.push_back(cur);
        cur.clear();
      } else {
        cur += c;
      }
    }
    if (!cur.empty()) records.push_back(cur);
    for (const std::string& r : records) {
      // {key|data...}: the key list, then the data as a list.
      size_t close = r.find('\x02');
      std::string key = r.substr(1, close);
      std::string data = "\x01" + r.substr(close + 2);
      Byte flags[8];
      davo::BC(1, set, tag, B(key), uint32_t(key.size()), flags);
      std::string f{char(flags[1]), char(flags[3]), char(flags[5])};
      v.lines.push_back(name + " " + key + data + " " + f);
    }
  }
  return v;
}

class EngineExchange : public ::testing::Test {
 protected:
  void SetUp() override {
    DestroyContextHeap();
    XsetForgetStorage();
    XsetCreateStorage();
    davo::Callbacks c = {KeyOrder, nullptr, nullptr};
    davo::Init(&c);
    davo::ContextRemove(1);
    davo::ContextAdd(1);
  }
  void TearDown() override {
    DestroyContextHeap();
    XsetForgetStorage();
    davo::ContextRemove(1);
  }
};

TEST_F(EngineExchange, SetsWrittenByEitherEngineLoadInTheOther) {
  // The in-runtime engine: two tags, flags covering all four file bits.
  XsetSet* s = XsetCreateSet(2, 8);
  XsetTag* a = XsetAddTag(2, s, B("A"), 1, 1, B("meta"), 4, true, -1);
  XsetTag* b = XsetAddTag(2, s, B("B"), 1, 1, nullptr, 0, false, -1);
  struct Rec {
    XsetTag* t;
    const char* key;
    const char* data;
    uint32_t flags;
  };
  for (const Rec& r : {Rec{a, "\x01z\x02", "\x01{x}\x02", kRecChanged | kRecHeld},
                       Rec{a, "\x01" "b\x02", "\x01\x00\x02", kRecStored | kRecMarked},
                       Rec{a, "\x01m\x02", "\x01\x01p\x03q\x02\x02", 0},
                       Rec{b, "\x01k\x02", "\x01v\x02", kRecChanged | kRecStored}}) {
    std::string key(r.key), data(r.data, r.data[1] == 0 ? 3 : std::strlen(r.data));
    XsetStoreRecord(r.t, B(key), uint32_t(key.size()), B(data), uint32_t(data.size()), r.flags);
  }
  View original = XsetView(2);
  ASSERT_EQ(original.lines.size(), 6u);
  uint32_t size = XsetSerialisedSize(2);
  std::vector<Byte> buf(size);
  ASSERT_EQ(XsetWriteSet(2, 2, buf.data()), size);
  ASSERT_EQ(davo::SetFromBuf(1, -1, buf.data(), buf.data() + size), buf.data() + size);
  View loaded = DavoView(2);
  EXPECT_EQ(loaded.lines, original.lines);
  // Back: the DAVO 3 engine writes, the in-runtime engine reads into set 5.
  ASSERT_EQ(davo::SetSize(1, 2), size);
  std::vector<Byte> back(size);
  ASSERT_EQ(davo::SetToBuf(1, 2, 5, back.data()), back.data() + size);
  bool exists = false;
  ASSERT_EQ(XsetReadSet(back.data(), back.data() + size, kNoPosition, &exists), size);
  EXPECT_EQ(XsetView(5).lines, original.lines);
}

// With the DAVO 3 engine selected, tearing the set storage down (shut-down
// and every restart) removes the evaluator's context with every record in
// it, as the context heap of the in-runtime engine goes.
TEST(DavoContext, GoesWithTheSetStorage) {
  davo::Callbacks c = {KeyOrder, nullptr, nullptr};
  davo::Init(&c);
  RecordSetBackEndSwitch = 1;
  InstallRecordSetStorageHook();  // as the record-set built-ins install it
  DavoContextId = 1;
  davo::ContextAdd(DavoContextId);
  uint64_t before = davo::AllocatedRecords();
  int32_t tag = davo::TagCreate(DavoContextId, 3, B("t"), 1, 1, nullptr, 0);
  ASSERT_GE(tag, 0);
  std::string record = "\x01\x01k\x02\x03\x01v\x02\x02";
  std::vector<Byte> out(256);
  int32_t stored = davo::CC(DavoContextId, 3, uint32_t(tag), B(record), uint32_t(record.size()), 0, out.data());
  ASSERT_TRUE(stored > 0 || stored == -3) << stored;  // -3: stored as given
  ASSERT_GT(davo::AllocatedRecords(), before);
  RecoverSetLock();
  DestroySetStorage();
  EXPECT_EQ(davo::AllocatedRecords(), before);
  // The context is gone: nothing can be made in it until the next start.
  EXPECT_EQ(davo::TagCreate(DavoContextId, 3, B("t"), 1, 1, nullptr, 0), -1);
  RecordSetBackEndSwitch = 0;
}

}  // namespace
}  // namespace vorka
