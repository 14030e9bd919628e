// The output-member cursor and the member copies, conversions and memory
// counts, against the real set store.
#include <cstring>
#include <string>
#include <vector>

#include "dispatch_fixture.h"
#include "host/memory.h"
#include "sets/member_storage.h"
#include "sets/memory_use.h"
#include "sets/output_member.h"

namespace vorka {
namespace testing_support {
namespace {

// { | } ~ notation to bytes and back.
std::string L(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '{': out += '\x01'; break;
      case '}': out += '\x02'; break;
      case '|': out += '\x03'; break;
      case '~': out += '\0'; break;
      default: out += c;
    }
  }
  return out;
}
std::string Show(const Byte* p, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    switch (p[i]) {
      case 0x01: out += '{'; break;
      case 0x02: out += '}'; break;
      case 0x03: out += '|'; break;
      case 0x00: out += '~'; break;
      default: out += static_cast<char>(p[i]);
    }
  }
  return out;
}
std::string Data(const SetMember* m) { return Show(m->data, m->length); }

class OutputCursor : public DispatchTest {
 public:
  void SetUp() override {
    DispatchTest::SetUp();
    set = CreateSet('L');
  }
  // The value lives on the data stack, as the display's values do.
  ValueRange Value(const std::string& notation) {
    std::string bytes = L(notation);
    Byte* p = DataStackTop + 4096;
    ReserveDataStackBytes(p, static_cast<uint32_t>(bytes.size()));
    std::memcpy(p, bytes.data(), bytes.size());
    return {p, p + bytes.size()};
  }
  SetMember* Member(uint32_t n) { return GetSetMember(set, n); }
  void Put(uint32_t n, const std::string& notation) {
    std::string bytes = L(notation);
    StoreSetMember(set, n, 'L', reinterpret_cast<const Byte*>(bytes.data()), static_cast<uint32_t>(bytes.size()));
  }
  uint32_t set = 0;
  OutputMemberCursor c{};
};

TEST_F(OutputCursor, SelectAndFind) {
  // An empty slot beyond the count: the set grows and the slot gets nil.
  SelectOutputMember(&c, set, 5);
  ASSERT_NE(c.member, nullptr);
  EXPECT_EQ(Data(c.member), "~");
  EXPECT_GE(c.member->capacity, 1024u);
  EXPECT_EQ(c.position, c.member->data);
  EXPECT_EQ(GetSet(set)->slotCount, 6u);
  // An existing member keeps its position.
  Put(2, "{a|b}");
  Member(2)->position = Member(2)->data + 2;
  SelectOutputMember(&c, set, 2);
  EXPECT_EQ(c.position, Member(2)->data + 2);
  EXPECT_EQ(Guard([&] { SelectOutputMember(&c, kNoSet, 0); }).number, 36u);
  EXPECT_EQ(Guard([&] { SelectOutputMember(&c, 99999, 0); }).number, 38u);
  uint32_t gone = CreateSet('L');
  DeleteSet(gone);
  EXPECT_EQ(Guard([&] { SelectOutputMember(&c, gone, 0); }).number, 36u);
  // Find creates nothing.
  EXPECT_EQ(FindOutputMember(&c, set, 3), nullptr);
  EXPECT_EQ(c.member, nullptr);
  EXPECT_NE(c.slot, nullptr);
  EXPECT_EQ(FindOutputMember(&c, set, 40), nullptr);
  EXPECT_EQ(c.slot, nullptr);
  EXPECT_EQ(FindOutputMember(&c, set, 2), Member(2));
  EXPECT_EQ(c.position, Member(2)->data + 2);
  EXPECT_EQ(Guard([&] { FindOutputMember(&c, gone, 0); }).number, 36u);
}

TEST_F(OutputCursor, AppendAtEachControlByte) {
  struct Case {
    const char* member;  // null: an empty slot
    int at;              // write position offset
    const char* value;
    const char* after;
  };
  EnsureSetSlot(set, 1);
  for (const Case& k : std::vector<Case>{
           {nullptr, 0, "x", "{x}"},       // created, then nil becomes {x}
           {"~", 0, "x", "{x}"},           // nil
           {"{a|b}", 0, "x", "{x|a|b}"},   // the opening: first element
           {"{a|b}", 2, "x", "{a|x|b}"},   // a separator: after the element
           {"{a|b}", 4, "x", "{a|b|x}"},   // the closing: at the end
           {"{a|b}", 0, "", "{|a|b}"},     // an empty element
           {"{a|b}", 0, "{p|q}", "{{p|q}|a|b}"},
       }) {
    FreeSetMember(set, 1);
    if (k.member) Put(1, k.member);
    FindOutputMember(&c, set, 1);
    if (c.member) SetOutputPosition(&c, c.member->data + k.at);
    ValueRange v = Value(k.value);
    ASSERT_FALSE(Guard([&] { AppendOutputElement(&c, v); }).raised) << k.after;
    EXPECT_EQ(Data(Member(1)), k.after);
    EXPECT_EQ(c.position, Member(1)->data + k.at) << k.after;  // the write position stays
    EXPECT_EQ(Member(1)->currentElementExtent, std::strlen(k.value) + 1);
  }
  // Two appends at the opening: each becomes the first element.
  Put(1, "~");
  FindOutputMember(&c, set, 1);
  AppendOutputElement(&c, Value("b"));
  AppendOutputElement(&c, Value("a"));
  EXPECT_EQ(Data(Member(1)), "{a|b}");
}

TEST_F(OutputCursor, AppendGrowsAndTakesValuesFromTheMemberItself) {
  Put(1, "{seed}");
  FindOutputMember(&c, set, 1);
  // Past the member's first block: the data moves, the write position with it.
  std::string expect = "{seed";
  for (int i = 0; i < 3000; ++i) {
    SetOutputPosition(&c, c.member->data + c.member->length - 1);
    AppendOutputElement(&c, Value("e" + std::to_string(i % 10)));
    expect += "|e" + std::to_string(i % 10);
  }
  EXPECT_EQ(Data(Member(1)), expect + "}");
  // A value that is a range of the member's own bytes.
  SetMember* m = Member(1);
  ValueRange inside{m->data + 1, m->data + 5};  // "seed"
  SetOutputPosition(&c, m->data);
  AppendOutputElement(&c, inside);
  EXPECT_EQ(Data(Member(1)).substr(0, 12), "{seed|seed|e");
}

TEST_F(OutputCursor, CheckedAppendAndSyncRefuseABadPosition) {
  Put(1, "{a}");
  FindOutputMember(&c, set, 1);
  Byte* outside = c.member->data + c.member->length;
  SetOutputPosition(&c, outside);
  EXPECT_EQ(Guard([&] { AppendOutputElementChecked(&c, Value("x")); }).number, 41u);
  EXPECT_EQ(Data(Member(1)), "{a}");
  EXPECT_EQ(Guard([&] { SyncOutputPosition(&c); }).number, 41u);
  SetOutputPosition(&c, c.member->data + 2);
  c.member->currentElementExtent = 7;
  SyncOutputPosition(&c);
  EXPECT_EQ(c.member->position, c.member->data + 2);
  EXPECT_EQ(c.member->currentElementExtent, 0u);
  FindOutputMember(&c, set, 3);
  EXPECT_EQ(Guard([&] { SyncOutputPosition(&c); }).number, 57u);
  // Record and byte-buffer members take no elements.
  EnsureSetSlot(set, 4);
  GetSet(set)->slots[4] = reinterpret_cast<SetMember*>(CreateRecordMember(1024));
  FindOutputMember(&c, set, 4);
  EXPECT_EQ(Guard([&] { AppendOutputElement(&c, Value("x")); }).number, 20u);
  EXPECT_EQ(Guard([&] { PutOutputMember(&c, Value("x")); }).number, 20u);
}

TEST_F(OutputCursor, PutReplacesTheWholeValue) {
  struct Case {
    const char* before;  // null: empty slot
    const char* value;
    const char* after;
    uint8_t flags;
  };
  EnsureSetSlot(set, 1);
  for (const Case& k : std::vector<Case>{
           {nullptr, "{a|b}", "{a|b}", 0},
           {nullptr, "text", "text", kMemberAtomic},
           {"{a|b|c|d|e|f}", "~", "~", 0},
           {"abc", "{x}", "{x}", 0},  // the atomic flag goes
           {"{x}", "abc", "abc", kMemberAtomic},
       }) {
    FreeSetMember(set, 1);
    if (k.before) Put(1, k.before);
    FindOutputMember(&c, set, 1);
    if (c.member) {
      c.member->openDepth = 2;
      c.member->elementNumber = 3;
      c.member->currentElementExtent = 4;
    }
    PutOutputMember(&c, Value(k.value));
    SetMember* m = Member(1);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(Data(m), k.after);
    EXPECT_EQ(m->flags, k.flags) << k.after;
    EXPECT_EQ(m->openDepth, 0u);
    EXPECT_EQ(m->elementNumber, 0);
    EXPECT_EQ(m->currentElementExtent, 0u);
    EXPECT_EQ(m->position, m->data);
    EXPECT_EQ(c.position, m->data);
  }
  // A value longer than the block, and the member's own bytes stored back.
  std::string big = "{" + std::string(5000, 'z') + "}";
  PutOutputMember(&c, Value(big));
  EXPECT_EQ(Member(1)->length, big.size());
  SetMember* m = Member(1);
  PutOutputMember(&c, ValueRange{m->data + 1, m->data + 11});
  EXPECT_EQ(Data(Member(1)), std::string(10, 'z'));
}

TEST_F(OutputCursor, FindAnswersTheSeparatorInFrontOfTheMatch) {
  Put(1, "{{a|1}|{b|2}|{c|3}|{b|4}}");
  FindOutputMember(&c, set, 1);
  SetMember* m = Member(1);
  struct Case {
    int from;
    const char* value;
    int found;  // offset of the control byte, -1 none
  };
  for (const Case& k : std::vector<Case>{
           {0, "{b}", 6},         // an entry whose first element is b
           {12, "{b}", 18},       // from a later entry: the next one
           {0, "{b|4}", 18},
           {0, "{|3}", 12},       // an empty element matches any
           {0, "{a|1}", 0},
           {0, "{d}", -1},
           {0, "b", -1},          // an atom matches only an equal atom
           {24, "{b}", -1},       // from the closing nothing follows
       }) {
    SetOutputPosition(&c, m->data + k.from);
    ValueRange v = Value(k.value);
    ValueRange asked = v;
    Byte* at = FindOutputElement(&c, &v);
    EXPECT_EQ(at ? static_cast<int>(at - m->data) : -1, k.found) << k.value << " from " << k.from;
    if (k.found >= 0) {
      EXPECT_EQ(v.start, asked.start);
      EXPECT_EQ(v.length(), asked.length());
    } else {
      EXPECT_TRUE(v.empty());
    }
    EXPECT_EQ(c.position, m->data + k.from);  // never moved
  }
  // Every matching entry, one after the other, as the drop-target search walks them.
  std::vector<int> hits;
  SetOutputPosition(&c, m->data);
  for (;;) {
    ValueRange v = Value("{b}");
    Byte* at = FindOutputElement(&c, &v);
    if (!at) break;
    hits.push_back(static_cast<int>(at - m->data));
    SetOutputPosition(&c, at + 1 + 5);  // past the entry {b|n}
  }
  EXPECT_EQ(hits, (std::vector<int>{6, 18}));
}

// ---- Copies, conversions and memory counts ----

class MemberCopies : public OutputCursor {};

TEST_F(MemberCopies, CopyEachKind) {
  Put(1, "{a|b}");
  Member(1)->position = Member(1)->data + 2;
  EnsureSetSlot(set, 9);
  Set* s = GetSet(set);
  ASSERT_FALSE(Guard([&] { CopyMember(Member(1), &s->slots[6]); }).raised);
  EXPECT_EQ(Data(Member(6)), "{a|b}");
  EXPECT_NE(Member(6)->data, Member(1)->data);
  EXPECT_EQ(Member(6)->position, Member(6)->data);
  EXPECT_EQ(Member(6)->kind, 'L');
  // Records: the same array capacity, every record its own block.
  auto* r = CreateRecordMember(2048);
  s->slots[2] = reinterpret_cast<SetMember*>(r);
  std::string list = L("{x|{y|z}|}");
  AppendRecordsFromList(r, reinterpret_cast<const Byte*>(list.data()), static_cast<uint32_t>(list.size()));
  ASSERT_FALSE(Guard([&] { CopyMember(Member(2), &s->slots[7]); }).raised);
  auto* rc = reinterpret_cast<RecordMember*>(Member(7));
  ASSERT_EQ(rc->kind, 'r');
  EXPECT_EQ(rc->recordCount, 3u);
  EXPECT_EQ(rc->length, r->length);
  EXPECT_EQ(rc->arrayCapacity, r->arrayCapacity);
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_NE(rc->records[i], r->records[i]);
    EXPECT_EQ(Show(rc->records[i] + 4, RecordLength(rc->records[i])), Show(r->records[i] + 4, RecordLength(r->records[i])));
  }
  // A byte buffer.
  AtomicMember* a = CreateAtomicMember(64, &s->slots[3]);
  std::memcpy(a->data, "bytes\x01\x02", 7);
  a->length = 7;
  ASSERT_FALSE(Guard([&] { CopyMember(Member(3), &s->slots[8]); }).raised);
  auto* ac = reinterpret_cast<AtomicMember*>(Member(8));
  ASSERT_EQ(ac->kind, 'a');
  EXPECT_EQ(std::string(reinterpret_cast<char*>(ac->data), ac->length), std::string("bytes\x01\x02", 7));
  // Refusals.
  EXPECT_EQ(Guard([&] { CopyMember(Member(1), &s->slots[6]); }).number, 57u);
  EXPECT_EQ(Guard([&] { CopyMember(Member(1), nullptr); }).number, 36u);
  Member(1)->kind = 'X';
  EXPECT_EQ(Guard([&] { CopyMember(Member(1), &s->slots[9]); }).number, 41u);
  Member(1)->kind = 0x05;
  EXPECT_EQ(Guard([&] { CopyMember(Member(1), &s->slots[9]); }).number, 41u);
  Member(1)->kind = 'L';
  EXPECT_EQ(Member(9), nullptr);
}

TEST_F(MemberCopies, FreeRecordAndConvertToBytes) {
  EnsureSetSlot(set, 4);
  Set* s = GetSet(set);
  s->slots[2] = reinterpret_cast<SetMember*>(CreateRecordMember(1024));
  Put(1, "{a|b}");
  EXPECT_EQ(Guard([&] { FreeRecordMember(Member(1), &GetSet(set)->slots[1]); }).number, 20u);
  EXPECT_NE(Member(1), nullptr);
  FreeRecordMember(Member(2), &GetSet(set)->slots[2]);
  EXPECT_EQ(Member(2), nullptr);
  // Listmember to byte buffer: the same bytes, position 0, flags 0.
  Put(3, "abc");
  SetMember* m = Member(3);
  ASSERT_EQ(m->flags, kMemberAtomic);
  Byte* data = m->data;
  uint32_t capacity = m->capacity;
  UpperListsetStack.wildCursorMember = m;
  AtomicMember* a = ConvertToAtomicMember(&GetSet(set)->slots[3], m);
  EXPECT_EQ(reinterpret_cast<SetMember*>(a), Member(3));
  EXPECT_EQ(a->kind, 'a');
  EXPECT_EQ(a->flags, 0u);
  EXPECT_EQ(a->position, 0u);
  EXPECT_EQ(a->data, data);
  EXPECT_EQ(a->capacity, capacity);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(a->data), a->length), "abc");
  EXPECT_EQ(UpperListsetStack.wildCursorMember, nullptr);
  EXPECT_EQ(ConvertToAtomicMember(&GetSet(set)->slots[3], Member(3)), a);  // stays
  EXPECT_EQ(Guard([&] { ConvertToAtomicMember(nullptr, Member(1)); }).number, 36u);
  EXPECT_EQ(Guard([&] { ConvertToAtomicMember(&GetSet(set)->slots[3], Member(1)); }).number, 57u);
  GetSet(set)->slots[4] = reinterpret_cast<SetMember*>(CreateRecordMember(1024));
  EXPECT_EQ(Guard([&] { ConvertToAtomicMember(&GetSet(set)->slots[4], Member(4)); }).number, 20u);
}

// The record array's capacity doubles up to 64 KB and then rises by 4 KB a
// step; the pointers already there survive every growth.
TEST_F(MemberCopies, RecordArrayGrowthSteps) {
  auto* r = CreateRecordMember(4);
  EnsureSetSlot(set, 1);
  GetSet(set)->slots[1] = reinterpret_cast<SetMember*>(r);
  ASSERT_EQ(r->arrayCapacity, 4u);
  std::vector<uint32_t> seen;
  uint32_t expect = 4;
  for (int step = 0; step < 400; ++step) {
    GrowRecordArray(r);
    expect = expect <= 0x10000 ? expect * 2 : expect + 4096;
    ASSERT_EQ(r->arrayCapacity, expect) << step;
    ASSERT_GE(RuntimeHeapSize(r->records), r->arrayCapacity);
    // Fill the new room with marks and check the old ones.
    uint32_t slots = r->arrayCapacity / 4;
    for (uint32_t i = 0; i < slots; ++i) {
      Byte* mark = reinterpret_cast<Byte*>(static_cast<uintptr_t>(i * 8 + 8));
      if (i < r->recordCount) ASSERT_EQ(r->records[i], mark) << i;
      r->records[i] = mark;
    }
    r->recordCount = slots;
  }
  EXPECT_EQ(expect, 131072u + 385u * 4096u);  // well past the doubling
  // The marks are not records: empty the member before it is freed.
  r->recordCount = 0;
}

TEST_F(MemberCopies, RecordMemoryCounts) {
  auto* r = CreateRecordMember(1024);
  EnsureSetSlot(set, 1);
  GetSet(set)->slots[1] = reinterpret_cast<SetMember*>(r);
  std::string list = L("{ab|cdef}");
  AppendRecordsFromList(r, reinterpret_cast<const Byte*>(list.data()), static_cast<uint32_t>(list.size()));
  RecordMemberFigures use = RecordMemberMemoryUse(r);
  uint32_t records = RuntimeHeapSize(r->records[0]) + RuntimeHeapSize(r->records[1]);
  uint32_t fixed = RuntimeHeapSize(r) + RuntimeHeapSize(r->cursor) + RuntimeHeapSize(r->records);
  EXPECT_EQ(use.used, fixed + records);
  EXPECT_EQ(use.wasted, RuntimeHeapSize(r->records) - 8 + records - (2 + 4) - (4 + 4));
  RecordFigures one = RecordMemoryUse(r, 1);
  EXPECT_EQ(one.length, 4u);
  EXPECT_EQ(one.allocated, RuntimeHeapSize(r->records[1]));
  EXPECT_EQ(one.slack, one.allocated - 8);
  RecordFigures beyond = RecordMemoryUse(r, 2);
  EXPECT_EQ(beyond.allocated + beyond.slack + beyond.length, 0u);
}

}  // namespace
}  // namespace testing_support
}  // namespace vorka
