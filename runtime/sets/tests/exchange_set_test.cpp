// The set side of the plug-in exchange and compaction, through the set
// interface: the thread rules of the host services, the registry of record
// buffers, refused allocations that leave members unchanged, and set
// compaction that keeps the set whole when any of its allocations fails.
#include <windows.h>

#include <cstring>
#include <thread>

#include <foldkeep/ztool.h>

#include "sets/exchange_set.h"
#include "sets/member_storage.h"
#include "sets/set_compaction.h"
#include "sets_fixture.h"

namespace {

using sets_test::ErrorOf;
using sets_test::SetsTest;
using namespace vorka;

int32_t Address(const void* p) { return static_cast<int32_t>(reinterpret_cast<uintptr_t>(p)); }

CRITICAL_SECTION g_lock;
uint32_t g_evaluator = 0;
uint32_t EvaluatorId() { return g_evaluator; }

// Allocations of the runtime heap fail from the n-th on (0: none fails).
uint32_t g_failFrom = 0;
uint32_t g_seen = 0;
bool FailRuntimeHeap(AllocationKind kind, uint32_t) {
  if (kind != AllocationKind::RuntimeHeap || g_failFrom == 0) return false;
  return ++g_seen >= g_failFrom;
}

class ExchangeSetTest : public SetsTest {
 protected:
  void SetUp() override {
    SetsTest::SetUp();
    InitializeCriticalSection(&g_lock);
    g_evaluator = GetCurrentThreadId();
    ExchangeEnv = {&g_lock, nullptr, EvaluatorId};
    PrepareExchangeMember(0);
  }
  void TearDown() override {
    SetAllocationFailureHook(nullptr);
    g_failFrom = 0;
    ExchangeEnv = {nullptr, nullptr, nullptr};
    DeleteCriticalSection(&g_lock);
    SetsTest::TearDown();
  }
  RecordMember* Own() { return reinterpret_cast<RecordMember*>(GetSetMember(SharedExchangeSet, 0)); }
};

TEST_F(ExchangeSetTest, OtherThreadsNeedTheEvaluatorsIdAndNeverRead) {
  uint32_t record[2] = {static_cast<uint32_t>(reinterpret_cast<uintptr_t>("abc")), 3};
  int32_t read = 0, withId = 0, withoutId = 0, buffer = 0;
  uint32_t pair[2] = {0, 0};
  std::thread t([&] {
    read = HostReadSetMember(0, -1, 0);
    withoutId = HostAppendRecord(0, -1, Address(record), static_cast<int32_t>(GetCurrentThreadId()));
    withId = HostAppendRecord(0, -1, Address(record), static_cast<int32_t>(g_evaluator));
    buffer = HostAllocRecordBuffer(8, Address(pair), 0);
  });
  t.join();
  EXPECT_EQ(read, -1);
  EXPECT_EQ(withoutId, -1);
  EXPECT_EQ(withId, 1);
  EXPECT_EQ(buffer, -1);
  EXPECT_EQ(Own()->recordCount, 1u);
  EXPECT_EQ(HostReadSetMember(0, -1, -1), 1);
}

TEST_F(ExchangeSetTest, OnlyBuffersHandedOutAreTakenBack) {
  uint32_t target = SharedExchangeSet * 65536;
  uint32_t pair[2] = {0, 0};
  ASSERT_EQ(HostAllocRecordBuffer(16, Address(pair), 0), 1);
  uint32_t first = pair[0];
  EXPECT_GE(pair[1], 16u);
  // Growing keeps the buffer registered under its new address.
  ASSERT_EQ(HostAllocRecordBuffer(100000, Address(pair), 0), 1);
  EXPECT_GE(pair[1], 100000u);
  std::memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(pair[0])), "grown", 5);
  pair[1] = 5;
  EXPECT_EQ(HostAttachRecordBuffer(static_cast<int32_t>(target), Address(pair), 0), 1);
  // Attached, it belongs to the member: neither a second attach nor a free.
  EXPECT_EQ(HostAttachRecordBuffer(static_cast<int32_t>(target), Address(pair), 0), -1);
  EXPECT_EQ(HostAllocRecordBuffer(0, Address(pair), 0), -1);
  EXPECT_EQ(Own()->recordCount, 1u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(Own()->records[0] + 4), RecordLength(Own()->records[0])), "grown");
  // A block of the heap that service 26 never gave out, and the old address.
  uint32_t real = 0;
  auto* other = static_cast<uint8_t*>(RuntimeHeapAlloc(64, &real));
  *reinterpret_cast<int32_t*>(other) = -1;
  uint32_t forged[2] = {static_cast<uint32_t>(reinterpret_cast<uintptr_t>(other + 4)), 4};
  EXPECT_EQ(HostAttachRecordBuffer(static_cast<int32_t>(target), Address(forged), 0), -1);
  forged[0] = first;
  EXPECT_EQ(HostAttachRecordBuffer(static_cast<int32_t>(target), Address(forged), 0), -1);
  RuntimeHeapFree(other);
  EXPECT_EQ(Own()->recordCount, 1u);
  // A length beyond the buffer is refused and the buffer stays the plug-in's.
  uint32_t small[2] = {0, 0};
  ASSERT_EQ(HostAllocRecordBuffer(8, Address(small), 0), 1);
  uint32_t capacity = small[1];
  small[1] = capacity + 1;
  EXPECT_EQ(HostAttachRecordBuffer(static_cast<int32_t>(target), Address(small), 0), -1);
  EXPECT_EQ(HostAllocRecordBuffer(0, Address(small), 0), 1);
  EXPECT_EQ(small[0], 0u);
  uint32_t none[2] = {0, 0};
  EXPECT_EQ(HostAllocRecordBuffer(0x20000001, Address(none), 0), -1);
  EXPECT_EQ(HostAllocRecordBuffer(0, Address(none), 0), -1);
  EXPECT_EQ(HostAllocRecordBuffer(8, 0, 0), -1);
}

// A refused allocation answers -1 and leaves the member as it was; the
// same call works once the heap gives again.
TEST_F(ExchangeSetTest, RefusedAllocationsLeaveTheMemberUnchanged) {
  uint32_t record[2] = {static_cast<uint32_t>(reinterpret_cast<uintptr_t>("kept")), 4};
  ASSERT_EQ(HostAppendRecord(0, -1, Address(record), 0), 1);
  SetAllocationFailureHook(FailRuntimeHeap);
  g_seen = 0;
  g_failFrom = 1;
  record[0] = static_cast<uint32_t>(reinterpret_cast<uintptr_t>("lost"));
  EXPECT_EQ(HostAppendRecord(0, -1, Address(record), 0), -1);
  uint32_t pair[2] = {0, 0};
  EXPECT_EQ(HostAllocRecordBuffer(32, Address(pair), 0), -1);
  EXPECT_EQ(pair[0], 0u);
  // The third record needs a bigger pointer array: refused as well.
  g_failFrom = 0;
  ASSERT_EQ(HostAppendRecord(0, -1, Address(record), 0), 1);
  g_seen = 0;
  g_failFrom = 1;
  EXPECT_EQ(HostAppendRecord(0, -1, Address(record), 0), -1);
  EXPECT_EQ(Own()->recordCount, 2u);
  record[0] = static_cast<uint32_t>(reinterpret_cast<uintptr_t>("last"));
  g_failFrom = 0;
  EXPECT_EQ(HostAppendRecord(0, -1, Address(record), 0), 1);
  ASSERT_EQ(Own()->recordCount, 3u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(Own()->records[0] + 4), 4), "kept");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(Own()->records[2] + 4), 4), "last");
}

// Compaction with the n-th of its allocations refused, for every n up to
// the count a whole compaction needs: error 71, and the set keeps every
// value, position and kind; without a refusal it is compact.
TEST_F(ExchangeSetTest, CompactionKeepsTheSetWhenAnAllocationFails) {
  // The spill file is an encrypted temporary file of the file library.
  ASSERT_EQ(1, ZToolInitialize(0));
  uint32_t set = CreateSet('L');
  std::string list = sets_test::List({"a", "bb", "ccc"});
  SetMember* m = StoreSetMember(set, 1, 'L', reinterpret_cast<const Byte*>(list.data()),
                                static_cast<uint32_t>(list.size()));
  ResizeMemberData(m, 4096);
  m->position = m->data + 2;
  RecordMember* r = CreateRecordMember(1024);
  EnsureSetSlot(set, 4)->slots[4] = reinterpret_cast<SetMember*>(r);
  std::string records = sets_test::List({"x", "yy"});
  AppendRecordsFromList(r, reinterpret_cast<const Byte*>(records.data()), static_cast<uint32_t>(records.size()));
  AtomicMember* a = CreateAtomicMember(512, &EnsureSetSlot(set, 6)->slots[6]);
  std::memcpy(a->data, "bytes", 5);
  a->length = 5;
  auto check = [&](bool compact) {
    SetMember* l = GetSetMember(set, 1);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(l->data), l->length), list);
    EXPECT_EQ(l->position - l->data, 2);
    auto* rr = reinterpret_cast<RecordMember*>(GetSetMember(set, 4));
    ASSERT_EQ(rr->recordCount, 2u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(rr->records[1] + 4), RecordLength(rr->records[1])), "yy");
    auto* aa = reinterpret_cast<AtomicMember*>(GetSetMember(set, 6));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(aa->data), aa->length), "bytes");
    if (compact) {
      EXPECT_EQ(l->capacity, l->length);
      EXPECT_EQ(aa->capacity, aa->length);
    } else {
      EXPECT_GT(l->capacity, l->length);
    }
  };
  SetAllocationFailureHook(FailRuntimeHeap);
  uint32_t failures = 0;
  for (uint32_t from = 1; from < 64; ++from) {
    g_seen = 0;
    g_failFrom = from;
    uint32_t error = ErrorOf([&] { CompactSet(set); });
    g_failFrom = 0;
    if (error == 0) break;  // enough blocks for a whole compaction
    EXPECT_EQ(error, 71u) << from;
    ++failures;
    check(false);
  }
  EXPECT_GT(failures, 5u);  // every block of the rebuild was refused once
  SetAllocationFailureHook(nullptr);
  EXPECT_EQ(CompactSet(set), static_cast<int32_t>(set));
  check(true);
  DestroySetStorage();
  ZToolCleanup();
}

}  // namespace
