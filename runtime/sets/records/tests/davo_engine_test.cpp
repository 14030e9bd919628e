// The DAVO 3 engine through its routines, with test callbacks: a byte
// compare, an emit that records what it was given and may store a record,
// and a match of byte-equal fields. Lists are written with '{' '|' '}' for
// 0x01 0x03 0x02 and '~' for nil.
#include <gtest/gtest.h>

#include <csetjmp>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "sets/records/davo_engine.h"

namespace vorka {
namespace davo {
namespace {

std::string L(const std::string& notation) {
  std::string s;
  for (char c : notation) s.push_back(c == '{' ? 1 : c == '}' ? 2 : c == '|' ? 3 : c == '~' ? 0 : c);
  return s;
}
std::string N(const u8* p, int32_t n) {
  std::string s;
  for (int32_t i = 0; i < n; ++i) s.push_back(p[i] == 1 ? '{' : p[i] == 2 ? '}' : p[i] == 3 ? '|' : p[i] == 0 ? '~' : char(p[i]));
  return s;
}
const u8* B(const std::string& s) { return reinterpret_cast<const u8*>(s.data()); }
uint32_t Len(const std::string& s) { return uint32_t(s.size()); }

int ByteCompare(const u8* a, uint32_t an, const u8* b, uint32_t bn) {
  int c = std::memcmp(a, b, an < bn ? an : bn);
  return c < 0 || (c == 0 && an < bn);
}
std::vector<std::string> g_emitted;
std::jmp_buf g_escape;
int g_escapeAfter = -1;  // calls before emit leaves by a jump, -1 never
bool g_sortReversed = false;
bool g_nestedSearch = false;  // emit runs MC and VC on tag 0 first
  // emit answers 255 minus the key's first byte
std::string g_emitStores;  // a record value CC stores from inside emit
uint32_t Emit(const u8* value, uint32_t n, u8* output) {
  g_emitted.push_back(N(value, int32_t(n)));
  if (g_escapeAfter == 0) std::longjmp(g_escape, 1);
  if (g_escapeAfter > 0) --g_escapeAfter;
  if (g_nestedSearch) {
    static u8 inner[256];
    std::string b = L("{b}");
    MC(1, 0, 0, B(b), Len(b), 0, inner);
    VC(1, 0, 0, B(b), Len(b), 7);
  }
  if (g_sortReversed) {
    output[0] = u8(255 - value[1]);
    return 1;
  }
  if (!g_emitStores.empty()) {
    std::string v = L(g_emitStores);
    CC(1, 0, 0, B(v), Len(v), 0, output);
  }
  output[0] = 'x';
  return 1;
}
// Pattern {|D} against key position: the fields after the empty one equal.
int Match(const u8* position, const u8* pattern, uint32_t n) {
  // pattern starts at the empty field: 0x03 then the rest up to 0x02.
  const u8* rest = pattern + 1;
  uint32_t restLen = n - 1;
  const u8* p = position;
  while (*p != 3 && *p != 2) ++p;  // skip the wildcard element
  if (*p == 2) return 0;
  ++p;
  return std::memcmp(p, rest, restLen) == 0;
}

class Davo : public ::testing::Test {
 protected:
  void SetUp() override {
    Callbacks c = {ByteCompare, Emit, Match};
    ASSERT_EQ(Init(&c), 1);
    ContextRemove(1);
    ASSERT_EQ(ContextAdd(1), 1);
    g_emitted.clear();
    g_emitStores.clear();
    g_escapeAfter = -1;
    g_sortReversed = false;
    g_nestedSearch = false;
  }
  void TearDown() override { ContextRemove(1); }
  int32_t Tag(const std::string& name, uint32_t keys, uint32_t set = 0, const std::string& meta = "") {
    return TagCreate(1, set, B(name), Len(name), keys, B(meta), Len(meta));
  }
  int32_t Store(uint32_t tag, const std::string& v, uint32_t options = 0, uint32_t set = 0) {
    std::string s = L(v);
    return CC(1, set, tag, B(s), Len(s), options, out);
  }
  std::string Walk(uint32_t tag, const std::string& key, uint32_t options = 0, uint32_t set = 0) {
    std::string s = key == "~" ? std::string(1, '\0') : L(key);
    int32_t n = EC(1, set, tag, B(s), Len(s), options, out, 0);
    return n < 0 ? std::to_string(n) : N(out, n);
  }
  std::string Read(uint32_t tag, const std::string& key, int32_t i = -1, int32_t j = -1) {
    std::string s = L(key);
    int32_t n = RCGC(1, 0, tag, B(s), Len(s), out, scratch, i, j, 0);
    return n <= 0 ? std::to_string(n) : N(out, n);
  }
  std::string Flags(uint32_t tag, const std::string& key) {
    std::string s = L(key);
    int32_t n = BC(1, 0, tag, B(s), Len(s), out);
    return N(out, n);
  }
  u8 out[1 << 16];
  u8 scratch[1 << 12];
};

TEST_F(Davo, TagsCreateFindDeleteList) {
  EXPECT_EQ(Tag("T", 2, 0, "m1"), 0);
  EXPECT_EQ(Tag("K", 1), 1);
  EXPECT_EQ(Tag("T", 5, 0, "other"), 0);  // the first key count and metadata stay
  std::string t = "T";
  int32_t n = TagFind(1, 0, B(t), 1, out);
  EXPECT_EQ(N(out, n), "{0|0|m1}");
  EXPECT_EQ(N(out, TagList(1, 0, out)), "{{K|1}|{T|0}}");
  EXPECT_EQ(N(out, TagList(1, 7, out)), "~");
  EXPECT_EQ(N(out, MemberInfo(1, 0, 1, 1, out)), "K");
  EXPECT_EQ(MemberInfo(1, 0, 1, 3, out), 0);
  EXPECT_EQ(TagCreate(1, 0, B(t), 1, 256, nullptr, 0), -1);
  EXPECT_EQ(TagCreate(2, 0, B(t), 1, 1, nullptr, 0), -1);  // no such context
  // A pending save keeps the tag.
  EXPECT_EQ(ZCstack(1, 0, 1, 1), 1);
  EXPECT_EQ(TagDelete(1, 0, 1), 0);
  EXPECT_EQ(ZCstack(1, 0, 1, 3), 1);
  EXPECT_EQ(TagDelete(1, 0, 1), 1);
  EXPECT_EQ(TagDelete(1, 0, 1), 0);
  EXPECT_EQ(Tag("N", 1), 1);  // the lowest free number again
  // A tag in set 5 grows the slot table; names with a 0 byte stay distinct.
  EXPECT_EQ(Tag(std::string("a\0b", 3), 1, 5), 0);
  EXPECT_EQ(Tag(std::string("a\0c", 3), 1, 5), 1);
  EXPECT_EQ(SetSlotCount(1), 6u);
  EXPECT_EQ(N(out, ZCstats(1, -1, out)), "{0|5}");
}

TEST_F(Davo, StoreAnswersAndFlags) {
  Tag("K", 1);
  // A key list longer than the key: the stored value comes back.
  EXPECT_EQ(N(out, Store(0, "{{A|B}|{x}}")), "{{A}|{x}}");
  EXPECT_EQ(Store(0, "{{C}|{x}}"), -3);
  EXPECT_EQ(Store(0, "{{C}|{y}}"), 0);  // existing key, no replace
  EXPECT_EQ(Read(0, "{C}"), "{{C}|{x}}");
  EXPECT_EQ(Flags(0, "{C}"), "{0|1|1}");
  EXPECT_EQ(Store(0, "{{C}|{y}}", 0x10 | 0x08 | 0x04 | 0x01 | 0x02), -3);
  EXPECT_EQ(Read(0, "{C}"), "{{C}|{y}}");
  EXPECT_EQ(Flags(0, "{C}"), "{1|1|2}");  // bits only added
  EXPECT_EQ(Store(0, "{{D}|{z}}", 0x03), -3);
  EXPECT_EQ(Flags(0, "{D}"), "{0|0|0}");
  // Malformed: no key fields, no separator after the key, an empty key field.
  for (const char* bad : {"{}", "{{A}}", "{{|B}|{x}}", "x{{A}|{x}}", "{{A}|x}"}) EXPECT_EQ(Store(0, bad), -1) << bad;
  // Set order is insertion order, key order the collation.
  EXPECT_EQ(Walk(0, "~"), "{{A}|{C}|{D}}");
}

TEST_F(Davo, FieldsAndLengths) {
  Tag("K", 1);
  Store(0, "{{A}|{x}|{p|q}|~}");
  EXPECT_EQ(Read(0, "{A}", 0), "{x}");
  EXPECT_EQ(Read(0, "{A}", 1, 1), "q");
  EXPECT_EQ(Read(0, "{A}", 0, 2), "0");  // sub-field beyond the list
  EXPECT_EQ(Read(0, "{A}", 2, 0), "0");  // sub-field of a non-list
  EXPECT_EQ(Read(0, "{A}", 3), "0");
  std::string k = L("{A}");
  EXPECT_EQ(N(out, QC(1, 0, 0, B(k), Len(k), 0, -1, out)), "3");
  EXPECT_EQ(QC(1, 0, 0, B(k), Len(k), 5, -1, out), 0);
}

TEST_F(Davo, SearchesSelectByPrefixWildcardAndNil) {
  Tag("S", 3);
  Store(0, "{{A|b|D}|{1}}");
  Store(0, "{{B|a|D}|{2}}");
  Store(0, "{{A|c|E}|{3}}");
  Store(0, "{{A|a|D}|{4}}");
  // A field after the prefix that starts with 0xFF and goes on.
  Store(0, "{{A|\xff\xffz|D}|{5}}");
  EXPECT_EQ(Walk(0, "~", 1), "{{A|a|D}|{A|b|D}|{A|c|E}|{A|\xff\xffz|D}|{B|a|D}}");
  EXPECT_EQ(Walk(0, "{A}", 1), "{{A|a|D}|{A|b|D}|{A|c|E}|{A|\xff\xffz|D}}");
  // Set order walk of the same selection.
  EXPECT_EQ(Walk(0, "{A}"), "{{A|b|D}|{A|c|E}|{A|a|D}|{A|\xff\xffz|D}}");
  EXPECT_EQ(Walk(0, "x"), "~");
  EXPECT_EQ(Walk(0, "{A||D}"), "{{A|b|D}|{A|a|D}|{A|\xff\xffz|D}}");
  // Key order with a wildcard needs option 0x20.
  EXPECT_EQ(Walk(0, "{A||D}", 1), "-2");
  EXPECT_EQ(Walk(0, "{A||D}", 0x21), "{{A|a|D}|{A|b|D}|{A|\xff\xffz|D}}");
  EXPECT_EQ(Walk(0, "{B|a|D}"), "{{B|a|D}}");
  EXPECT_EQ(Walk(0, "{C}"), "~");
  EXPECT_EQ(Walk(0, "{A}", 0x80), "{{A|b|D}}");
  EXPECT_EQ(Walk(0, "{B}", 0x40), "{{{B|a|D}|{2}}}");
  std::string k = L("{A}");
  int32_t n = MC(1, 0, 0, B(k), Len(k), 1, out);
  EXPECT_EQ(N(out, n), "\xff\xffz");
  EXPECT_EQ(MC(1, 0, 0, B(k), Len(k), 3, out), -1);
}

TEST_F(Davo, FlagsClearedByMaskAndDeletes) {
  Tag("K", 1);
  Store(0, "{{a}|{1}}", 0x08 | 0x04);
  Store(0, "{{b}|{2}}", 0x01);
  Store(0, "{{c}|{3}}");
  std::string nil(1, '\0');
  EXPECT_EQ(VC(1, 0, 0, B(nil), 1, 0), 2);  // b has no bit 0
  EXPECT_EQ(Flags(0, "{a}"), "{1|0|0}");     // bit 3 stays
  EXPECT_EQ(Walk(0, "~", 0x02), "~");
  std::string k = L("{b}");
  EXPECT_EQ(FC(1, 0, 0, B(k), Len(k), scratch, 0), 1);
  EXPECT_EQ(Walk(0, "~"), "{{a}|{c}}");
  EXPECT_EQ(Walk(0, "~", 0x08), "{{c}}");
}

TEST_F(Davo, KeyChange) {
  Tag("K", 1);
  Store(0, "{{a}|{1}}");
  Store(0, "{{b}|{2}}");
  auto kc = [&](const std::string& v) {
    std::string s = L(v);
    return KC(1, 0, 0, B(s), Len(s));
  };
  EXPECT_EQ(kc("{{b}|{a}}"), -1);  // held by another record
  EXPECT_EQ(kc("{{z}|{q}}"), 0);
  EXPECT_EQ(kc("{{}|{a}}"), -1);
  EXPECT_EQ(kc("{{z}|{a}}"), 1);
  EXPECT_EQ(Walk(0, "~"), "{{z}|{b}}");  // place kept
  EXPECT_EQ(Walk(0, "~", 1), "{{b}|{z}}");
  EXPECT_EQ(Read(0, "{z}"), "{{z}|{1}}");
}

TEST_F(Davo, SnapshotsShareUntilChangedAndRestore) {
  Tag("K", 1);
  for (int i = 0; i < 100; ++i) Store(0, "{{k" + std::to_string(i) + "}|{v}}");
  uint64_t before = AllocatedRecords();
  EXPECT_EQ(ZCstack(1, 0, 0, 1), 1);
  EXPECT_EQ(AllocatedRecords(), before);  // nothing copied at the save
  Store(0, "{{k5}|{changed}}", 0x10);
  EXPECT_EQ(AllocatedRecords(), before + 1);  // only the changed record
  std::string k = L("{k7}");
  FC(1, 0, 0, B(k), Len(k), scratch, 0);
  Store(0, "{{new}|{n}}");
  EXPECT_EQ(ZCstack(1, 0, 0, 2), 1);
  EXPECT_EQ(AllocatedRecords(), before);
  EXPECT_EQ(Read(0, "{k5}"), "{{k5}|{v}}");
  EXPECT_EQ(Read(0, "{k7}"), "{{k7}|{v}}");
  EXPECT_EQ(Read(0, "{new}"), "0");
  std::string all = Walk(0, "~");
  EXPECT_EQ(all.substr(0, 16), "{{k0}|{k1}|{k2}|");
  // S, change, S, change, R, U: the state of the first S.
  ZCstack(1, 0, 0, 1);
  Store(0, "{{k1}|{one}}", 0x10);
  ZCstack(1, 0, 0, 1);
  Store(0, "{{k2}|{two}}", 0x10);
  ZCstack(1, 0, 0, 3);
  EXPECT_EQ(Read(0, "{k2}"), "{{k2}|{two}}");
  ZCstack(1, 0, 0, 2);
  EXPECT_EQ(Read(0, "{k1}"), "{{k1}|{v}}");
  EXPECT_EQ(Read(0, "{k2}"), "{{k2}|{v}}");
  EXPECT_EQ(AllocatedRecords(), before);
  EXPECT_EQ(Walk(0, "~"), all);
}

TEST_F(Davo, CallbacksReenterAndSeeBusy) {
  Tag("K", 1);
  Store(0, "{{a}|{1}}");
  // The code run for a missing key stores it; the lookup finds it then.
  g_emitStores = "{{m}|{made}}";
  std::string k = L("{m}");
  int32_t n = RCGC(1, 0, 0, B(k), Len(k), out, scratch, -1, -1, 1);
  EXPECT_EQ(N(out, n), "{{m}|{made}}");
  ASSERT_EQ(g_emitted.size(), 1u);
  EXPECT_EQ(g_emitted[0], "{m}");
  // Inside a walk the store answers busy and changes nothing.
  g_emitted.clear();
  g_emitStores = "{{z}|{z}}";
  std::string nil(1, '\0');
  n = EC(1, 0, 0, B(nil), 1, 0, out, 1);
  EXPECT_EQ(N(out, n), "2");
  EXPECT_EQ(g_emitted.size(), 2u);
  g_emitStores.clear();
  EXPECT_EQ(Walk(0, "~"), "{{a}|{m}}");
  // With 0x40 the code gets the record value.
  g_emitted.clear();
  n = EC(1, 0, 0, B(nil), 1, 0x40 | 0x80, out, 1);
  EXPECT_EQ(N(out, n), "1");
  EXPECT_EQ(g_emitted[0], "{{a}|{1}}");
}

TEST_F(Davo, SerialisedSetsRoundTripAndRefuseBadInput) {
  Tag("A", 1, 3, "ma");
  Tag("B", 2, 3);
  Tag("C", 1, 3, "mc");
  Store(0, "{{x}|{1}}", 0x04, 3);
  Store(0, "{{y}|{2|{n}}}", 0x08, 3);
  Store(2, "{{z}|~}", 0, 3);
  TagDelete(1, 3, 1);  // a hole in the middle
  uint32_t size = SetSize(1, 3);
  std::vector<u8> buf(size);
  ASSERT_EQ(SetToBuf(1, 3, 3, buf.data()), buf.data() + size);
  // Flags as the file writes them: option 4 as 0x10, option 8 as 0x04.
  EXPECT_EQ(buf[4 + 5 + 1 + 2 + 8], 0x13);
  EXPECT_EQ(SetFromBuf(1, 3, buf.data(), buf.data() + size), nullptr);  // the set has tags
  ASSERT_EQ(SetFromBuf(1, 9, buf.data(), buf.data() + size), buf.data() + size);
  EXPECT_EQ(N(out, TagList(1, 9, out)), "{{A|0}|{C|1}}");
  std::string y = L("{y}");
  EXPECT_EQ(N(out, RCGC(1, 9, 0, B(y), Len(y), out, scratch, -1, -1, 0)), "{{y}|{2|{n}}}");
  EXPECT_EQ(N(out, BC(1, 9, 0, B(y), Len(y), out)), "{1|1|1}");
  std::vector<u8> again(size);
  SetToBuf(1, 9, 3, again.data());
  EXPECT_EQ(again, buf);
  // The same key twice in a tag: the read fails and leaves no tag.
  std::vector<u8> twice(buf);
  uint32_t recordAt = 4 + 5 + 1 + 2;
  uint32_t recordSize = 12 + (twice[recordAt] | twice[recordAt + 1] << 8);
  twice.insert(twice.begin() + recordAt, buf.begin() + recordAt, buf.begin() + recordAt + recordSize);
  EXPECT_EQ(SetFromBuf(1, 10, twice.data(), twice.data() + twice.size()), nullptr);
  EXPECT_EQ(N(out, TagList(1, 10, out)), "~");
  // Fixed-seed fuzz: every malformed buffer is refused without a trace,
  // reading nothing outside it.
  std::mt19937 rng(21);
  int accepted = 0;
  for (int round = 0; round < 2000; ++round) {
    std::vector<u8> f(buf);
    int edits = 1 + rng() % 4;
    for (int e = 0; e < edits; ++e) f[rng() % f.size()] = u8(rng());
    f.resize(rng() % 8 == 0 ? rng() % f.size() : f.size());
    std::vector<u8> heap(f);  // exactly sized, so overreads show under checkers
    const u8* end = SetFromBuf(1, 20, heap.data(), heap.data() + heap.size());
    if (end) {
      ++accepted;
      EXPECT_LE(end, heap.data() + heap.size());
      for (uint32_t t = 0; t < 4; ++t) TagDelete(1, 20, t);
    } else {
      EXPECT_EQ(N(out, TagList(1, 20, out)), "~") << round;
    }
  }
  EXPECT_LT(accepted, 2000);
}

// Searches run by the code of a walk (MC and VC are served while the tag is
// busy) start new generations; the outer set-order walk still visits its
// own selection, and the tag is free again afterwards.
TEST_F(Davo, NestedSearchesLeaveTheOuterWalkAlone) {
  Tag("S", 2);
  Store(0, "{{a|1}|{1}}");
  Store(0, "{{b|1}|{2}}");
  Store(0, "{{a|2}|{3}}");
  Store(0, "{{b|2}|{4}}");
  Store(0, "{{a|3}|{5}}");
  g_nestedSearch = true;
  std::string a = L("{a}");
  int32_t n = EC(1, 0, 0, B(a), Len(a), 0, out, 1);
  EXPECT_EQ(N(out, n), "3");
  ASSERT_EQ(g_emitted.size(), 3u);
  EXPECT_EQ(g_emitted[0], "{a|1}");
  EXPECT_EQ(g_emitted[1], "{a|2}");
  EXPECT_EQ(g_emitted[2], "{a|3}");
  g_nestedSearch = false;
  EXPECT_EQ(Store(0, "{{c|1}|{6}}"), -3);  // not busy any more
}

TEST_F(Davo, FieldWrites) {
  Tag("K", 1);
  Store(0, "{{a}|{x}}");
  Store(0, "{{b}|{x}|~|q}", 0x01);
  auto wc = [&](const std::string& v, int32_t i, int32_t j) {
    std::string s = L(v);
    return WCPC(1, 0, 0, B(s), Len(s), scratch, i, j, 0);
  };
  EXPECT_EQ(wc("{{a}|v}", 3, -1), 1);
  EXPECT_EQ(Read(0, "{a}"), "{{a}|{x}|||v}");
  EXPECT_EQ(wc("{{a}|s}", 0, 2), 1);  // appended before the sublist's close
  EXPECT_EQ(Read(0, "{a}", 0), "{x||s}");
  EXPECT_EQ(wc("{{b}|s}", 1, 2), 1);  // nil becomes a sublist
  EXPECT_EQ(Read(0, "{b}", 1), "{||s}");
  EXPECT_EQ(Flags(0, "{b}"), "{0|1|1}");
  EXPECT_EQ(wc("{{b}|s}", 2, 0), -1);  // neither list nor nil: refused, unchanged
  EXPECT_EQ(wc("{{b}|s}", 9, 0), -1);
  EXPECT_EQ(Read(0, "{b}"), "{{b}|{x}|{||s}|q}");
  EXPECT_EQ(wc("{{b}|{n|m}}", -1, -1), 1);
  EXPECT_EQ(Read(0, "{b}"), "{{b}|{n|m}}");
  EXPECT_EQ(wc("{{b}|plain}", -1, -1), -1);
  EXPECT_EQ(wc("{{z}|v}", 1, -1), 0);
  EXPECT_EQ(wc("{{a}|v}", 0, -1), -1);  // field 0 takes a list or nil only
  EXPECT_EQ(wc("{{}|v}", 0, -1), 0);
  EXPECT_EQ(wc("{{b}}", 0, -1), -1);
}

TEST_F(Davo, ReorderAndSort) {
  Tag("K", 1);
  for (const char* k : {"a", "b", "c", "d", "e"}) Store(0, std::string("{{") + k + "}|{1}}");
  auto oc = [&](const std::string& v, uint32_t options) {
    std::string s = L(v);
    int32_t n = OC(1, 0, 0, B(s), Len(s), options, out);
    return n <= 0 ? std::to_string(n) : N(out, n);
  };
  EXPECT_EQ(oc("{{z}|{a}}", 0), "0");  // absent anchor: nothing moves
  EXPECT_EQ(oc("{{b}|{q}}", 0), "~");  // only the anchor found
  EXPECT_EQ(oc("{{a}|{e}|{q}|{d}}", 0), "{{e}|{d}}");
  EXPECT_EQ(Walk(0, "~"), "{{a}|{e}|{d}|{b}|{c}}");
  EXPECT_EQ(oc("{{b}|{e}|{c}}", 1), "{{e}}");  // before c: b then e in front of it
  EXPECT_EQ(Walk(0, "~"), "{{a}|{d}|{b}|{e}|{c}}");
  EXPECT_EQ(oc("x", 0), "-1");
  // SC with sort values that reverse the keys' order, then descending.
  g_sortReversed = true;
  std::string nil(1, '\0');
  EXPECT_EQ(SC(1, 0, 0, B(nil), 1, 0, scratch), 1);
  EXPECT_EQ(Walk(0, "~"), "{{e}|{d}|{c}|{b}|{a}}");
  EXPECT_EQ(SC(1, 0, 0, B(nil), 1, 1, scratch), 1);
  EXPECT_EQ(Walk(0, "~"), "{{a}|{b}|{c}|{d}|{e}}");
}

// The code run for a record may end in a runtime error that never comes
// back: the tag stays whole, and a fresh context after the restart serves.
TEST_F(Davo, CallbackThatNeverReturnsLeavesTheEngineUsable) {
  Tag("K", 1);
  for (const char* k : {"a", "b", "c", "d"}) Store(0, std::string("{{") + k + "}|{1}}");
  std::string nil(1, '\0');
  for (int round = 0; round < 20; ++round) {
    ZCstack(1, 0, 0, 1);
    Store(0, "{{b}|{2}}", 0x10);
    g_escapeAfter = round % 3;
    if (setjmp(g_escape) == 0) {
      if (round % 2) FC(1, 0, 0, B(nil), 1, scratch, 1);
      else SC(1, 0, 0, B(nil), 1, 0, scratch);
      ADD_FAILURE() << "the callback came back";
    }
    g_escapeAfter = -1;
    // Nothing was deleted or moved, and the tag is busy until the restart.
    EXPECT_EQ(LiveRecordCount(1, 0, 0), 4u);
    EXPECT_EQ(Store(0, "{{x}|{1}}"), -2);
    ContextRemove(1);
    ASSERT_EQ(ContextAdd(1), 1);
    ASSERT_EQ(Tag("K", 1), 0);
    for (const char* k : {"a", "b", "c", "d"}) Store(0, std::string("{{") + k + "}|{1}}");
  }
  EXPECT_EQ(Walk(0, "~"), "{{a}|{b}|{c}|{d}}");
}

uint32_t Collect(void* argument, u8* buffer, uint32_t used) {
  static_cast<std::string*>(argument)->append(reinterpret_cast<char*>(buffer), used);
  return 0;
}

TEST_F(Davo, ListDumpThroughSmallAndLargeBuffers) {
  Tag("A", 2, 4, "meta");
  Tag("B", 1, 4);
  Tag("C", 1, 4);
  Store(0, "{{k|1}|{" + std::string(300, 'd') + "}}", 0x08, 4);
  Store(0, "{{k|2}|{e}}", 0x01 | 0x04, 4);
  TagDelete(1, 4, 1);
  std::string whole, pieces;
  std::vector<u8> big(1 << 14), small(40);
  ASSERT_EQ(SetDump(1, 4, big.data(), uint32_t(big.size()), Collect, &whole), 1);
  ASSERT_EQ(SetDump(1, 4, small.data(), uint32_t(small.size()), Collect, &pieces), 1);
  EXPECT_EQ(pieces, whole);
  // Tag 0: body length as counted, then an empty slot, then tag 2 with nil.
  uint32_t body = u8(whole[0]) | u8(whole[1]) << 8;
  EXPECT_EQ(whole[4], 'L');
  EXPECT_EQ(body, 1 + 1 + 4 + 8 + (7 + 302 + 12) + (7 + 3 + 12));
  std::string first = N(B(whole) + 5, int32_t(body));
  EXPECT_EQ(first, "{{2|A|meta}|{{{{k|1}|{" + std::string(300, 'd') + "}}|{1|1|1}}|{{{k|2}|{e}}|{0|0|2}}}}");
  std::string rest = whole.substr(5 + body);
  EXPECT_EQ(rest.substr(0, 5), std::string(5, '\0'));
  EXPECT_EQ(N(B(rest) + 10, int32_t(rest.size() - 10)), "{{1|C|}|~}");
  EXPECT_EQ(u8(rest[5]), 1 + 1 + 0 + 8);
  std::vector<u8> tiny(10);
  EXPECT_EQ(SetDump(1, 4, tiny.data(), 10, Collect, &pieces), 0);
  EXPECT_EQ(SetDump(1, 5, big.data(), 100, Collect, &pieces), 0);
}

TEST_F(Davo, RemovingTheContextFreesEverything) {
  uint64_t before = AllocatedRecords();
  Tag("K", 1);
  for (int i = 0; i < 10; ++i) Store(0, "{{k" + std::to_string(i) + "}|{v}}");
  ZCstack(1, 0, 0, 1);
  Store(0, "{{k1}|{w}}", 0x10);
  std::string nil(1, '\0');
  FC(1, 0, 0, B(nil), 1, scratch, 0);  // the snapshot alone holds them
  EXPECT_EQ(LiveRecordCount(1, 0, 0), 0u);
  EXPECT_EQ(ContextRemove(1), 1);
  EXPECT_EQ(AllocatedRecords(), before);
  EXPECT_EQ(ContextRemove(1), 1);
  EXPECT_EQ(ContextAdd(1), 1);
  EXPECT_EQ(ContextAdd(1), 0);
  EXPECT_EQ(Walk(0, "~"), "~");
}

}  // namespace
}  // namespace davo
}  // namespace vorka
