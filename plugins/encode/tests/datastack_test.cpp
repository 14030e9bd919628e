// The per-thread data stack behind the flat buffer interface, on worker
// threads: growth reports, shrinking, the 64 MB bound and thread-end release.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "test_util.h"

using namespace kxt;

namespace {

const uint32_t k64K = 0x10000, k64M = 0x4000000;

std::string GrowthText(uint32_t thread, uint32_t size) {
  char b[128];
  snprintf(b, sizeof b, "data-stack for thread %u has been enlarged to %u bytes", thread, size);
  return b;
}

struct GrowthCase {
  const char* name;
  KxEncode_Encoding id;
  size_t inputLength;
  uint32_t resultLength;
  std::vector<uint32_t> growth;  // sizes reported, in order
};

class DataStackGrowth : public testing::TestWithParam<GrowthCase> {};

TEST_P(DataStackGrowth, ReportsEachStepAndShrinksBack) {
  struct Run {
    const GrowthCase* c;
    Coded coded;
    uint32_t thread;
    bool begNullBefore;
    ptrdiff_t committedAfter;
  } run{&GetParam(), {}, 0, false, 0};
  Capture cap(3);
  OnWorkerThread([](void* p) {
    auto* r = (Run*)p;
    r->thread = GetCurrentThreadId();
    r->begNullBefore = KxEncode::GetDataStackBeg() == nullptr;
    r->coded = Encode({r->c->id}, std::string(r->c->inputLength, '/'));
    r->committedAfter = KxEncode::GetDataStackEnd() - KxEncode::GetDataStackBeg();
  }, &run);
  EXPECT_TRUE(run.begNullBefore);
  EXPECT_EQ(run.coded.length, GetParam().resultLength);
  EXPECT_EQ(run.committedAfter, (ptrdiff_t)k64K);
  std::vector<std::string> want;
  for (uint32_t s : GetParam().growth) want.push_back(GrowthText(run.thread, s));
  EXPECT_EQ(cap.texts(), want);
  for (auto& r : cap.reports()) {
    EXPECT_EQ(r.level, 3);
    EXPECT_EQ(r.module, "DataStack");
  }
}

// 0x7F..0xFF and '/' sizes: the copy of an all-skipped chain gives the data
// back unchanged, url gives 3 bytes per '/'.
const GrowthCase kGrowthCases[] = {
    {"exactly_64K", (KxEncode_Encoding)9, k64K, k64K, {}},
    {"one_byte_more", (KxEncode_Encoding)9, k64K + 1, k64K + 1, {131072}},
    {"url_three_steps", KxEncode_Url, 70000, 210000, {131072, 196608, 262144}},
};
INSTANTIATE_TEST_SUITE_P(DataStack, DataStackGrowth, testing::ValuesIn(kGrowthCases),
                         [](const testing::TestParamInfo<GrowthCase>& i) { return std::string(i.param.name); });

TEST(DataStack, NoCodersGiveNothing) {
  OnWorkerThread([](void*) {
    uint8_t* out = (uint8_t*)1;
    EXPECT_EQ(KxEncode_Encode(nullptr, 3, (const uint8_t*)"abc", 3, &out), 0u);
    EXPECT_EQ(out, nullptr);
    KxEncode_Encoding id = KxEncode_Base64;
    out = (uint8_t*)1;
    EXPECT_EQ(KxEncode_Decode(&id, 0, (const uint8_t*)"abc", 3, &out), 0u);
    EXPECT_EQ(out, nullptr);
    KxEncode_Free(nullptr);
  }, nullptr);
}

// Results at and past the 64 MB bound, and writers that pass it in the middle
// of their output: the call fails cleanly with the overflow report.
TEST(DataStack, SixtyFourMegabyteBound) {
  struct Case {
    KxEncode_Encoding id;
    size_t length;
    char fill;
    uint32_t result;
  } cases[] = {
      {KxEncode_Base64, 50331648, 'a', k64M},  // exactly 64 MB
      {KxEncode_Base64, 50331649, 'a', 0},     // 4 bytes more
      {KxEncode_Url, 22369622, '/', 0},        // 3 bytes per byte, passes mid-way
      {(KxEncode_Encoding)9, k64M + 1, 'x', 0} // copied unchanged
  };
  Capture cap(0);
  for (const Case& c : cases) {
    struct Run {
      const Case* c;
      Coded coded;
      uint32_t error;
      ptrdiff_t committed;
    } run{&c, {}, 0, 0};
    cap.clear();
    OnWorkerThread([](void* p) {
      auto* r = (Run*)p;
      std::string data(r->c->length, r->c->fill);
      r->coded = Encode({r->c->id}, data);
      r->error = KxEncode_GetLastError();
      r->committed = KxEncode::GetDataStackEnd() - KxEncode::GetDataStackBeg();
    }, &run);
    EXPECT_EQ(run.coded.length, c.result) << c.length;
    EXPECT_EQ(run.committed, (ptrdiff_t)k64K);
    if (c.result) {
      EXPECT_EQ(run.coded.bytes.size(), c.result);
      EXPECT_EQ(run.error, 0u);
      EXPECT_TRUE(cap.texts().empty());
    } else {
      EXPECT_TRUE(run.coded.null);
      EXPECT_EQ(run.error, (uint32_t)KxEncodeError_DataStackExceeded);
      ASSERT_EQ(cap.texts().size(), 1u);
      EXPECT_EQ(cap.texts()[0].rfind("exceeded internal data stack size of 67108864 bytes, address: ", 0), 0u)
          << cap.texts()[0];
    }
  }
}

TEST(DataStack, TwoThreadsGrowTheirOwnStacks) {
  Capture cap(3);
  std::atomic<int> ready{0};
  uint32_t ids[2] = {};
  Coded results[2];
  auto work = [&](int i) {
    ids[i] = GetCurrentThreadId();
    ready++;
    while (ready < 2) Sleep(0);
    results[i] = Encode({KxEncode_Url}, std::string(70000, '/'));
  };
  std::thread a(work, 0), b(work, 1);
  a.join();
  b.join();
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(results[i].length, 210000u);
    int mine = 0;
    for (auto& r : cap.reports())
      if (r.thread == ids[i]) {
        ++mine;
        EXPECT_NE(r.text.find("thread " + std::to_string(ids[i]) + " "), std::string::npos) << r.text;
      }
    EXPECT_EQ(mine, 3);
  }
  EXPECT_EQ(cap.reports().size(), 6u);
}

DWORD WINAPI EncodeAndExit(LPVOID p) {
  Encode({KxEncode_Base64}, "Man");
  *(uint8_t**)p = KxEncode::GetDataStackBeg();
  ExitThread(0);
}

TEST(DataStack, ReleasedWhenTheThreadEnds) {
  struct Run {
    uint8_t* base = nullptr;
  } run;
  // A raw thread created after the DLL was loaded, ending through ExitThread.
  HANDLE h = CreateThread(nullptr, 0, EncodeAndExit, &run.base, 0, nullptr);
  WaitForSingleObject(h, INFINITE);
  CloseHandle(h);
  ASSERT_NE(run.base, nullptr);
  MEMORY_BASIC_INFORMATION mbi = {};
  ASSERT_NE(VirtualQuery(run.base, &mbi, sizeof mbi), 0u);
  EXPECT_EQ(mbi.State, (DWORD)MEM_FREE);
}

// The fault handler installed at load commits on touch and reports a touch of
// the guard page, then passes it on.
LONG CALLBACK RetryGuardRead(EXCEPTION_POINTERS* ep) {
  // Behind the library's handler: the guard attribute is gone after the first
  // hit, so the read can simply be retried.
  return ep->ExceptionRecord->ExceptionCode == STATUS_GUARD_PAGE_VIOLATION
             ? EXCEPTION_CONTINUE_EXECUTION
             : EXCEPTION_CONTINUE_SEARCH;
}

TEST(DataStack, FaultHandlerCommitsOnTouchAndSeesTheGuardPage) {
  Capture cap(3);
  struct Run {
    uint32_t thread;
    ptrdiff_t committedAfterTouch, committedAfterShrink;
    uint32_t error;
  } run{};
  PVOID h = AddVectoredExceptionHandler(0, RetryGuardRead);
  OnWorkerThread([](void* p) {
    auto* r = (Run*)p;
    r->thread = GetCurrentThreadId();
    KxEncode::DataStackInit();
    volatile uint8_t* base = KxEncode::GetDataStackBeg();
    base[k64K + 5] = 1;
    r->committedAfterTouch = KxEncode::GetDataStackEnd() - KxEncode::GetDataStackBeg();
    KxEncode::DataStackShrink();
    r->committedAfterShrink = KxEncode::GetDataStackEnd() - KxEncode::GetDataStackBeg();
    (void)base[k64M + 16];
    r->error = KxEncode_GetLastError();
  }, &run);
  RemoveVectoredExceptionHandler(h);
  EXPECT_EQ(run.committedAfterTouch, 131072);
  EXPECT_EQ(run.committedAfterShrink, (ptrdiff_t)k64K);
  EXPECT_EQ(run.error, (uint32_t)KxEncodeError_DataStackExceeded);
  auto t = cap.texts();
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0], GrowthText(run.thread, 131072));
  EXPECT_EQ(t[1].rfind("exceeded internal data stack size of 67108864 bytes, address: ", 0), 0u);
}

}  // namespace
