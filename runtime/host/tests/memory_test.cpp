/*
 * Checks the allocation wrappers: how reserve buffers round and grow, what sizes the heaps report,
 * and which error number and extra value a failure raises. Failures are injected by a hook that
 * refuses one kind of allocation. A raised error first reaches a recording handler, then control
 * jumps back to the restart point that Run armed, and the test inspects the record. Hooks and
 * records are globals, so the fixture clears the records before each test and removes the hooks
 * after it. A last test, outside the fixture, covers the heap lock once an error is recorded.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include "errors.h"
#include "memory.h"
#include "eval/raise.h"
#include "eval/restart.h"

using namespace vorka;

namespace {

// The flag is needed because a cleared record also holds number 0 and extra 0.
struct Raised {
  bool raised;
  uint32_t number;
  uint32_t extra;
};
Raised g_raised;

void RecordingHandler(uint32_t number, uint32_t extra) {
  g_raised = {true, number, extra};
  // Returning lets RaiseError jump to the test's restart point.
}

AllocationKind g_fail_kind;
// Answering true makes the allocation fail. The size is ignored, so while the hook is installed
// each request of the chosen kind is refused.
bool FailKind(AllocationKind kind, uint32_t) { return kind == g_fail_kind; }

int g_reclaims;
// Frees nothing and answers null, so the allocation that called it stays failed and the error path
// follows.
void* CountingReclaim(uint32_t size, void* keep, uint32_t* real) {
  ++g_reclaims;
  return nullptr;
}

class MemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_raised = {};
    g_reclaims = 0;
    SetRaiseErrorHandler(RecordingHandler);
    EnsureRuntimeHeap();
  }
  void TearDown() override {
    SetAllocationFailureHook(nullptr);
    SetHeapReclaimHook(nullptr);
    SetRaiseErrorHandler(nullptr);
  }
  // Runs f under a restart point; answers what it raised.
  template <typename F>
  Raised Run(F f) {
    static EvaluatorRestartPoint point;
    // Cleared on each run, so the answer never carries an error over from an earlier one.
    g_raised = {};
    // Arming answers 0 on the first pass, which runs f. When an error jumps back here the answer
    // is not 0, so f is skipped and the record is returned.
    if (VORKA_ARM_RESTART_POINT(point) == 0) f();
    DisarmRestartPoint(&point);
    return g_raised;
  }
};

// A second size of 0 means there is no growth step; expected_request then applies to the first
// allocation.
struct GrowCase {
  const char* name;
  uint32_t first;
  uint32_t second;
  uint32_t expected_request;  // what the allocator was asked for at the second step
};

// The first allocation rounds up to a multiple of 8, so 9 gives (9 + 7) & ~7 = 16. The growing
// cases fit (n / 1024 + 1) * 1024: 1025 and 2047 give 2048, while 2048, already a multiple, gives
// 3072.
TEST_F(MemoryTest, ReserveBufferFirstAllocationAndGrowthSteps) {
  const GrowCase cases[] = {
      {"one_byte_gives_8", 1, 0, 8},
      {"nine_bytes_give_16", 9, 0, 16},
      {"1024_then_1024_keeps", 1024, 1024, 1024},
      {"1024_then_1025_asks_2048", 1024, 1025, 2048},
      {"8_then_2047_asks_2048", 8, 2047, 2048},
      {"8_then_2048_asks_3072", 8, 2048, 3072},
  };
  for (const GrowCase& c : cases) {
    SCOPED_TRACE(c.name);
    ReserveBuffer b = {};
    uint32_t cap = ReserveBufferSpace(&b, c.first, 0);
    ASSERT_NE(b.block, nullptr);
    EXPECT_EQ(cap, GetLocalSize(b.block));
    EXPECT_GE(cap, (c.first + 7) & ~7u);
    if (c.second == 0) {
      EXPECT_EQ(GetLocalSize(b.block), c.expected_request);
    } else {
      void* before = b.block;
      cap = ReserveBufferSpace(&b, c.second, 0);
      EXPECT_EQ(cap, GetLocalSize(b.block));
      // A request that already fits must not move the block, since callers may hold pointers into
      // it.
      if (c.second <= c.first) {
        EXPECT_EQ(b.block, before);
      }
      EXPECT_EQ(GetLocalSize(b.block), c.expected_request);
    }
    ReserveBufferSpace(&b, 0, 0);
  }
}

TEST_F(MemoryTest, ReserveBufferSizeZeroFreesAndNextSizeAllocatesAfresh) {
  ReserveBuffer b = {};
  ReserveBufferSpace(&b, 100, 0);
  // Set by hand to show that freeing resets the fill level as well as the block.
  b.used = 50;
  EXPECT_EQ(ReserveBufferSpace(&b, 0, 0), 0u);
  EXPECT_EQ(b.block, nullptr);
  EXPECT_EQ(b.capacity, 0u);
  EXPECT_EQ(b.used, 0u);
  EXPECT_GE(ReserveBufferSpace(&b, 3, 0), 8u);
  EXPECT_NE(b.block, nullptr);
  ReserveBufferSpace(&b, 0, 0);
}

TEST_F(MemoryTest, ReserveBufferGrowthKeepsContent) {
  ReserveBuffer b = {};
  ReserveBufferSpace(&b, 16, 0);
  memcpy(b.block, "0123456789abcdef", 16);
  ReserveBufferSpace(&b, 5000, 0);
  EXPECT_EQ(memcmp(b.block, "0123456789abcdef", 16), 0);
  ReserveBufferSpace(&b, 0, 0);
}

TEST_F(MemoryTest, ReserveBufferFailures) {
  g_fail_kind = AllocationKind::Local;
  // A failed first allocation: both fields 0, no error.
  ReserveBuffer first = {};
  SetAllocationFailureHook(FailKind);
  Raised r = Run([&] { EXPECT_EQ(ReserveBufferSpace(&first, 10, 0), 0u); });
  EXPECT_FALSE(r.raised);
  EXPECT_EQ(first.block, nullptr);
  EXPECT_EQ(first.capacity, 0u);

  // The hook comes off so the 1024-byte block can be obtained, then goes back on so that only the
  // growth step fails.
  SetAllocationFailureHook(nullptr);
  static ReserveBuffer grown = {};
  ReserveBufferSpace(&grown, 1024, 0);
  void* old = grown.block;
  SetAllocationFailureHook(FailKind);
  // Quiet: answers 0 and keeps the old block.
  r = Run([&] { EXPECT_EQ(ReserveBufferSpace(&grown, 1500, 1), 0u); });
  EXPECT_FALSE(r.raised);
  EXPECT_EQ(grown.block, old);
  // Not quiet: error 72 with the rounded size.
  r = Run([&] { ReserveBufferSpace(&grown, 1500, 0); });
  EXPECT_TRUE(r.raised);
  EXPECT_EQ(r.number, 72u);
  // The extra value is the rounded request, not the size passed in: (1500 / 1024 + 1) * 1024 =
  // 2048.
  EXPECT_EQ(r.extra, 2048u);
  EXPECT_EQ(grown.block, old);
  SetAllocationFailureHook(nullptr);
  ReserveBufferSpace(&grown, 0, 0);
}

TEST_F(MemoryTest, RuntimeHeapNullBlockRaises57) {
  struct Case {
    const char* name;
    void (*call)();
  };
  const Case cases[] = {
      {"realloc", [] { RuntimeHeapReAlloc(10, nullptr, nullptr); }},
      {"realloc_zero", [] { RuntimeHeapReAllocZero(10, nullptr, nullptr); }},
      {"free", [] { RuntimeHeapFree(nullptr); }},
      {"size", [] { RuntimeHeapSize(nullptr); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Raised r = Run(c.call);
    EXPECT_TRUE(r.raised);
    EXPECT_EQ(r.number, 57u);
  }
}

TEST_F(MemoryTest, RuntimeHeapAnswersRealSizeAndZeroFills) {
  uint32_t real = 0;
  auto* p = static_cast<uint8_t*>(RuntimeHeapAllocZero(37, &real));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(real, RuntimeHeapSize(p));
  EXPECT_GE(real, 37u);
  for (uint32_t i = 0; i < 37; ++i) ASSERT_EQ(p[i], 0);
  // Fills the old bytes with a non-zero pattern. After growing to 300, byte 36 shows that the old
  // content was kept and byte 299 that the new tail was zeroed.
  memset(p, 0xAB, 37);
  p = static_cast<uint8_t*>(RuntimeHeapReAllocZero(300, p, &real));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p[36], 0xAB);
  EXPECT_EQ(p[299], 0);
  RuntimeHeapFree(p);
  // An injected failure answers block 0 without an error.
  g_fail_kind = AllocationKind::RuntimeHeap;
  SetAllocationFailureHook(FailKind);
  Raised r = Run([&] { EXPECT_EQ(RuntimeHeapAlloc(10, &real), nullptr); });
  EXPECT_FALSE(r.raised);
  // The size output is written on failure too, so the earlier value does not survive.
  EXPECT_EQ(real, 0u);
}

TEST_F(MemoryTest, SetStorageFailureRunsReclaimOnceThenRaises71) {
  g_fail_kind = AllocationKind::RuntimeHeap;
  SetAllocationFailureHook(FailKind);
  SetHeapReclaimHook(CountingReclaim);
  // The refusing hook stays installed and the reclaim yields nothing, so exactly one reclaim is
  // counted before error 71.
  Raised r = Run([] { RuntimeHeapAllocOrReclaim(4000, nullptr); });
  EXPECT_EQ(g_reclaims, 1);
  EXPECT_TRUE(r.raised);
  EXPECT_EQ(r.number, 71u);
  EXPECT_EQ(r.extra, 4000u);

  // A reclaim that frees enough answers the retried block: no error.
  SetHeapReclaimHook([](uint32_t size, void*, uint32_t* real) -> void* {
    // Stands for memory having been freed; without it the allocation on the next line would be
    // refused as well.
    SetAllocationFailureHook(nullptr);
    return RuntimeHeapAlloc(size, real);
  });
  void* block = nullptr;
  r = Run([&] { block = RuntimeHeapAllocOrReclaim(64, nullptr); });
  EXPECT_FALSE(r.raised);
  ASSERT_NE(block, nullptr);
  RuntimeHeapFree(block);
}

TEST_F(MemoryTest, ContextHeapFailuresRaise71WithTheSize) {
  CreateContextHeap();
  uint32_t size = 0;
  void* block = ContextHeapAllocZero(48, &size);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(size, 48u);
  // Size and free accept a null block, while the in-place reallocation below raises 71 for one.
  EXPECT_EQ(ContextHeapSize(nullptr), 0u);
  ContextHeapFree(nullptr);
  Raised r = Run([] { ContextHeapReAllocInPlace(10, nullptr, nullptr); });
  EXPECT_EQ(r.number, 71u);
  EXPECT_EQ(r.extra, 10u);

  g_fail_kind = AllocationKind::ContextHeap;
  SetAllocationFailureHook(FailKind);
  struct Case {
    const char* name;
    uint32_t size;
    void (*call)(uint32_t, void*);
  };
  // The case functions are plain function pointers and cannot capture, so the block reaches them
  // as an argument from this static.
  static void* s_block;
  s_block = block;
  const Case cases[] = {
      {"alloc", 111, [](uint32_t n, void*) { ContextHeapAlloc(n, nullptr); }},
      {"alloc_zero", 222, [](uint32_t n, void*) { ContextHeapAllocZero(n, nullptr); }},
      {"resize", 333, [](uint32_t n, void* b) { ContextHeapResize(n, b, nullptr); }},
      {"resize_null_allocates", 444, [](uint32_t n, void*) { ContextHeapResize(n, nullptr, nullptr); }},
      {"resize_zero", 555, [](uint32_t n, void* b) { ContextHeapResizeZero(n, b, nullptr); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    static const Case* current;
    // Must be set before Run, whose lambda captures nothing and reads the case through this
    // pointer.
    current = &c;
    r = Run([] { current->call(current->size, s_block); });
    EXPECT_TRUE(r.raised);
    EXPECT_EQ(r.number, 71u);
    EXPECT_EQ(r.extra, c.size);
  }
  // In place: a failure to grow answers 0 without an error.
  r = Run([&] { EXPECT_EQ(ContextHeapReAllocInPlace(1 << 20, block, nullptr), nullptr); });
  EXPECT_FALSE(r.raised);
  SetAllocationFailureHook(nullptr);
  DestroyContextHeap();
  EXPECT_FALSE(ContextHeapExists());
}

TEST_F(MemoryTest, HeapCreationFailureRaises70AndHeapIsRecreatedAfterDestroy) {
  // SetUp already made the heap, so it has to go first; otherwise there would be nothing to create
  // and nothing for the hook to refuse.
  DestroyRuntimeHeap();
  g_fail_kind = AllocationKind::HeapCreate;
  SetAllocationFailureHook(FailKind);
  Raised r = Run([] { EnsureRuntimeHeap(); });
  EXPECT_EQ(r.number, 70u);
  EXPECT_FALSE(RuntimeHeapExists());
  SetAllocationFailureHook(nullptr);
  EnsureRuntimeHeap();
  EXPECT_TRUE(RuntimeHeapExists());
}

TEST_F(MemoryTest, VirtualMemoryWrappers) {
  auto* region = static_cast<uint8_t*>(ReserveMemory(1 << 20));
  ASSERT_NE(region, nullptr);
  EXPECT_EQ(CommitMemoryAt(8192, region), 8192u);
  region[8191] = 7;
  // The offset lies inside the reserved megabyte but beyond the 8192 bytes committed above. The
  // query then shows that this guard page is plain no-access memory.
  ASSERT_TRUE(CommitGuardPage(4096, region + 65536));
  MEMORY_BASIC_INFORMATION info;
  VirtualQuery(region + 65536, &info, sizeof info);
  EXPECT_EQ(info.Protect, static_cast<DWORD>(PAGE_NOACCESS));
  // Decommitting gives back the storage but keeps the addresses, hence the reserved state checked
  // next.
  EXPECT_TRUE(DecommitMemory(4096, region));
  VirtualQuery(region, &info, sizeof info);
  EXPECT_EQ(info.State, static_cast<DWORD>(MEM_RESERVE));
  EXPECT_TRUE(ReleaseMemory(region));

  // The zeroed range covers bytes 1 to 9, an odd start and an odd length, so bytes 0 and 10 reveal
  // a fill that strays past either end.
  uint8_t bytes[11];
  memset(bytes, 0xFF, sizeof bytes);
  ZeroMemoryBlock(bytes + 1, 9);
  EXPECT_EQ(bytes[0], 0xFF);
  for (int i = 1; i < 10; ++i) EXPECT_EQ(bytes[i], 0) << i;
  EXPECT_EQ(bytes[10], 0xFF);
}

TEST_F(MemoryTest, LockWrappers) {
  Lock lock;
  InitializeLock(&lock);
  EnterLock(&lock);
  EXPECT_TRUE(TryEnterLock(&lock));  // recursive on the owning thread
  LeaveLock(&lock);
  // Two successful entries need two leaves before the lock is free again.
  LeaveLock(&lock);
  DeleteLock(&lock);
}

}  // namespace

namespace {

// Blocks for as long as another thread holds the heap lock, which is how the test below detects
// that it was taken.
DWORD WINAPI AllocOnOtherThread(void*) {
  void* p = RuntimeHeapAlloc(64, nullptr);
  RuntimeHeapFree(p);
  return p ? 1 : 0;
}

TEST(RuntimeHeapLock, InertOnceAnErrorIsRecorded) {
  EnsureRuntimeHeap();
  // A non-zero offset marks an error as recorded, and from then on LockRuntimeHeap does nothing.
  ErrorState.code_offset = 1234;
  LockRuntimeHeap();  // must not take the lock now
  HANDLE t = CreateThread(nullptr, 0, AllocOnOtherThread, nullptr, 0, nullptr);
  // Generous bound: only a hang fails this.
  EXPECT_EQ(WaitForSingleObject(t, 20000), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeThread(t, &code);
  EXPECT_EQ(code, 1u);
  CloseHandle(t);
  UnlockRuntimeHeap();
  // The state is global, so it is cleared before the balanced pair below and for later tests.
  ErrorState.code_offset = 0;
  // Before an error the wrappers lock and unlock for real (balanced here).
  LockRuntimeHeap();
  UnlockRuntimeHeap();
}

}  // namespace
