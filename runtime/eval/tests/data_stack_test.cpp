// The data stack region: reserve, commit, growth by fault, guard page, Iz.
#include <cstring>
#include <string>

#include "eval_fixture.h"

namespace vorka {
namespace testing_support {
namespace {

class DataStackTest : public EvalTest {
 protected:
  // Runs DataStackControl on value under a restart point. When it raises, result is emptied, so a
  // leftover WorkingValue is not taken for an answer.
  Outcome Iz(const std::string& value) {
    WorkingValue = PutOnStack(value);
    Outcome o = Guard([] { DataStackControl(); });
    result = o.raised ? std::string() : Str(WorkingValue);
    return o;
  }
};

TEST_F(DataStackTest, FreshStackShowsItsFigures) {
  // The length is given because a plain literal would end at the zero byte and make an empty
  // string.
  Iz(std::string("\x00", 1));
  // A list with the bytes 1, 3 and 2 as open, separator and close: 128 MB reserved, 131072 bytes
  // committed, 1 used. The literal is split so that the digits are not read as part of the hex
  // escapes.
  EXPECT_EQ(result, "\x01" "134217728\x03" "131072\x03" "1\x02");
  EXPECT_EQ(DataStack.base[0], 0);
  EXPECT_EQ(DataStackTop, DataStack.base + 1);
}

TEST_F(DataStackTest, OneByteBeyondTheCommitGrowsByFault) {
  // Index 131072 is the first byte past the initial commit, so the store goes through the fault
  // handler that SetUp installed.
  Outcome o = Guard([] { DataStack.base[131072] = 7; });
  EXPECT_FALSE(o.raised);
  EXPECT_EQ(DataStack.committedSize, 196608u);  // 131073 + 32768 rounded up to 64 KB
  EXPECT_EQ(DataStack.base[131072], 7);
}

// 5 is below the current commit and changes nothing. 1000000 plus a quarter is 1250000, rounded up
// to 20 * 65536 = 1310720. 0 and a number too large for 32 bits both answer the whole reserve.
TEST_F(DataStackTest, IzGrowsToARequestedSize) {
  const struct {
    const char* value;
    const char* expected;
  } cases[] = {{"5", "131072"}, {"1000000", "1310720"}, {"0", "134217728"}, {"999999999999", "134217728"}};
  for (const auto& c : cases) {
    // Each case gets a new region, since growth from an earlier case would hide the result of the
    // next.
    DestroyDataStack();
    ASSERT_TRUE(CreateDataStack());
    ResetEvaluatorState();
    Iz(c.value);
    EXPECT_EQ(result, c.expected) << c.value;
  }
}

TEST_F(DataStackTest, IzRejectsOtherValues) {
  for (const char* value : {"", "Q", "ab", "E1"}) {
    Outcome o = Iz(value);
    EXPECT_TRUE(o.raised) << value;
    EXPECT_EQ(o.number, 4u) << value;
  }
}

TEST_F(DataStackTest, IzRecreateChangesNothingWhileAValueIsProtected) {
  Byte* base = DataStack.base;
  DataStackTop += 10;  // a protected value
  Iz("P");
  // The refusal is silent: P is still answered, and only the unchanged base and reserve size show
  // that nothing was recreated.
  EXPECT_EQ(result, "P");
  EXPECT_EQ(DataStack.base, base);
  EXPECT_EQ(DataStack.reserveSize, 134217728u);
}

TEST_F(DataStackTest, FillingTheReserveAndOneByteMoreRaises59) {
  Iz("P");
  ASSERT_EQ(result, "P");
  ASSERT_EQ(DataStack.reserveSize, 33554432u);
  Outcome o = Guard([] {
    // Starting at base + 1, reserveSize - 1 bytes end exactly on the last byte of the reserve.
    std::memset(DataStack.base + 1, 'x', DataStack.reserveSize - 1);  // grows by fault
    DataStack.base[DataStack.reserveSize] = 'y';                      // the guard page
  });
  EXPECT_TRUE(o.raised);
  EXPECT_EQ(o.number, 59u);
  EXPECT_EQ(DataStack.committedSize, DataStack.reserveSize);
}

TEST_F(DataStackTest, BulkWritesPastTheReserveRaise59) {
  static const Byte source[64] = {1};
  // Starts below the guard page and would run past it: checked, not faulted.
  Outcome o = Guard([] { CopyValueBytes(DataStack.base + DataStack.reserveSize - 10, source, 64); });
  EXPECT_EQ(o.number, 59u);
  o = Guard([] {
    WorkingValue = {const_cast<Byte*>(source), const_cast<Byte*>(source) + 64};
    MoveValue(DataStack.base + DataStack.reserveSize + 4000);
  });
  EXPECT_EQ(o.number, 59u);
}

TEST_F(DataStackTest, ShrinkAfterGrowthGivesTheComputedSize) {
  Iz("1000000");
  ASSERT_EQ(result, "1310720");
  Iz("E");  // used = 1: target = 1 + (1310720 - 1) / 2, rounded up to 64 KB
  EXPECT_EQ(result, "E");
  // 1 + 1310719 / 2 is 655360 in integer arithmetic, already 10 * 65536, so the rounding adds
  // nothing.
  EXPECT_EQ(DataStack.committedSize, 655360u);
  Iz("D");
  Iz("1000000");
  Iz(std::string("\x00", 1));
  EXPECT_EQ(result, "\x01" "134217728\x03" "1310720\x03" "1\x02");
}

TEST_F(DataStackTest, MoveValueOverlapping) {
  const struct {
    int shift;
  } cases[] = {{2}, {-2}, {1}, {40}, {-40}, {200}, {-200}};
  for (const auto& c : cases) {
    std::string text = "abcdef";
    for (int i = 0; i < 60; ++i) text += static_cast<char>('A' + i % 26);
    // The text is 66 bytes, so shifts of up to 40 either way overlap it and 200 does not. The
    // offset of 300 keeps the -200 case above DataStackTop.
    Byte* start = DataStackTop + 300;
    std::memcpy(start, text.data(), text.size());
    WorkingValue = {start, start + text.size()};
    ValueRange moved = MoveValue(start + c.shift);
    EXPECT_EQ(moved.start, start + c.shift);
    EXPECT_EQ(Str(moved), text) << c.shift;
  }
  Byte* p = DataStackTop + 10;
  std::memcpy(p, "abcdef", 6);
  WorkingValue = {p, p + 6};
  EXPECT_EQ(Str(MoveValue(p + 2)), "abcdef");
}

TEST_F(DataStackTest, RecreateKeepsTheOldRegionWhenTheNewCannotBeReserved) {
  Byte* base = DataStack.base;
  // No 32-bit process can reserve 4 GB - 4 KB + 4 KB of contiguous space.
  EXPECT_EQ(RecreateDataStack(0xFFFFE000u), -1);
  // For this to hold, the new region must be reserved before the old one is released.
  EXPECT_EQ(DataStack.base, base);
  EXPECT_EQ(DataStack.reserveSize, 134217728u);
  DataStack.base[100] = 1;  // still usable
}

// Builds the list form: kind L, size 64, set 5, member 1 gives 01 L 03 64 03 5 03 1 02. A negative
// index leaves the index field out; the 64-bit type still holds every uint32_t index.
std::string IzList(const std::string& kind, uint32_t size, uint32_t set, uint32_t member, int64_t index = -1) {
  std::string v = "\x01" + kind + "\x03" + std::to_string(size) + "\x03" + std::to_string(set) + "\x03" +
                  std::to_string(member);
  if (index >= 0) v += "\x03" + std::to_string(index);
  return v + "\x02";
}

TEST_F(DataStackTest, RecordMembersArePresizedByTheirListForm) {
  uint32_t set = CreateSet('L');
  // Two records, a and bc, in 6 bytes; index 1 below is bc.
  const std::string records = "\x01" "a\x03" "bc\x02";
  StoreSetMember(set, 2, 'L', reinterpret_cast<const Byte*>(records.data()), static_cast<uint32_t>(records.size()));
  ASSERT_TRUE(ConvertToRecordMember(&FindSet(set)->slots[2]));
  auto* r = reinterpret_cast<RecordMember*>(GetSetMember(set, 2));

  // The record table.
  ASSERT_FALSE(Iz(IzList("r", 8192, set, 2)).raised);
  EXPECT_GE(std::stoul(result), 8192u);
  EXPECT_EQ(std::to_string(r->arrayCapacity), result);
  // A record's room; the record keeps its bytes.
  ASSERT_FALSE(Iz(IzList("r", 500, set, 2, 1)).raised);
  EXPECT_GE(std::stoul(result), 500u);
  uint32_t n;
  // A record starts with its 4-byte length, followed by its bytes.
  std::memcpy(&n, r->records[1], 4);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(r->records[1]) + 4, n), "bc");
  // At the count: a new empty record with that room; beyond it: nothing.
  ASSERT_FALSE(Iz(IzList("r", 300, set, 2, 2)).raised);
  EXPECT_GE(std::stoul(result), 300u);
  EXPECT_EQ(r->recordCount, 3u);
  // The new empty record costs one more separator and no bytes of its own.
  EXPECT_EQ(r->length, records.size() + 1);
  ASSERT_FALSE(Iz(IzList("r", 300, set, 2, 9)).raised);
  EXPECT_EQ(result, "");
  // A listmember is not a record member, nor the other way round.
  StoreSetMember(set, 3, 'L', reinterpret_cast<const Byte*>("x"), 1);
  ASSERT_FALSE(Iz(IzList("r", 300, set, 3)).raised);
  EXPECT_EQ(result, "");
  ASSERT_FALSE(Iz(IzList("L", 300, set, 2)).raised);
  EXPECT_EQ(result, "");
}

TEST_F(DataStackTest, ListFormsRefuseSetsInUseAsTheRegistryDoes) {
  uint32_t set = CreateSet('L');
  ASSERT_FALSE(Iz(IzList("L", 64, set, 1)).raised);
  EXPECT_GE(std::stoul(result), 64u);
  // A set on an opened-listset stack: 43 (the evaluator's own check knew only 42).
  UpperListsetStack.currentListset = set;
  Outcome o = Iz(IzList("L", 64, set, 1));
  // Undone before the check, so that the set does not still count as open in the steps that
  // follow.
  UpperListsetStack.currentListset = kNoSet;
  EXPECT_EQ(o.raised ? o.number : 0u, 43u);
  LowerListsetStack.saved[0] = set;
  LowerListsetStack.savedCount = 1;
  o = Iz(IzList("L", 64, set, 1));
  LowerListsetStack.savedCount = 0;
  EXPECT_EQ(o.raised ? o.number : 0u, 43u);
  // System sets: 42, the window work set among them.
  CreateWindowWorkSet();
  o = Iz(IzList("L", 64, WindowWorkSet, 1));
  EXPECT_EQ(o.raised ? o.number : 0u, 42u);
  DeleteWindowWorkSet();
  o = Iz(IzList("L", 64, UpperVariableSet, 1));
  EXPECT_EQ(o.raised ? o.number : 0u, 42u);
}

}  // namespace
}  // namespace testing_support
}  // namespace vorka
