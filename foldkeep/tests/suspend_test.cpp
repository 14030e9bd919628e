// Suspending a thread of this process through the library while that thread
// works in the library: a blocking pipe read never holds up the suspension,
// and the library's locks taken before the heaps never deadlock with a
// thread that allocates inside the library (the order the runtime uses when
// it ends its evaluator thread).
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "foldkeep/ztool.h"

namespace {

class Suspension : public testing::Test {
 protected:
  void SetUp() override {
    wchar_t tmp[MAX_PATH];
    GetTempPathW(MAX_PATH, tmp);
    dir_ = std::wstring(tmp) + L"fk_suspend_" + std::to_wstring(GetCurrentProcessId());
    CreateDirectoryW(dir_.c_str(), nullptr);
    ASSERT_EQ(1, ZToolInitialize(0));
  }
  void TearDown() override {
    ZToolCleanup();
    RemoveDirectoryW(dir_.c_str());
  }
  std::wstring dir_;
};

// Runs `f` on a thread of its own; false when it has not finished after a
// generous bound (it is then stuck for good: a deadlock).
template <class F>
bool Finishes(F f) {
  std::atomic<bool> done{false};
  std::thread t([&] {
    f();
    done = true;
  });
  for (int i = 0; i < 2000 && !done; ++i) Sleep(10);
  if (!done) {
    t.detach();
    return false;
  }
  t.join();
  return true;
}

TEST_F(Suspension, DoesNotWaitForABlockingPipeRead) {
  HANDLE readEnd, writeEnd;
  ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, nullptr, 0));
  std::atomic<DWORD> tid{0};
  std::string got(5, '\0');
  DWORD n = 0;
  std::thread reader([&] {
    tid = GetCurrentThreadId();
    ZToolReadFile(readEnd, &got[0], 5, &n, nullptr);
  });
  while (!tid) Sleep(1);
  Sleep(200);  // into the read, which waits for the writer below
  HANDLE thread = OpenThread(THREAD_SUSPEND_RESUME, FALSE, tid);
  ASSERT_NE(nullptr, thread);
  for (int i = 0; i < 20; ++i) {
    DWORD suspended = DWORD(-1);
    ASSERT_TRUE(Finishes([&] { suspended = ZToolSuspendThreadSafely(thread); })) << "round " << i;
    EXPECT_NE(DWORD(-1), suspended);
    ResumeThread(thread);
  }
  DWORD put = 0;
  ASSERT_TRUE(WriteFile(writeEnd, "hello", 5, &put, nullptr));
  reader.join();
  EXPECT_EQ(5u, n);
  EXPECT_EQ("hello", got);
  CloseHandle(thread);
  CloseHandle(readEnd);
  CloseHandle(writeEnd);
}

TEST_F(Suspension, LibraryLocksBeforeTheHeapsNeverDeadlock) {
  std::atomic<bool> stop{false};
  std::atomic<int> calls{0};
  std::atomic<DWORD> tid{0};
  std::wstring dir = dir_;
  std::thread worker([&] {
    tid = GetCurrentThreadId();
    while (!stop) {
      // Each of these allocates inside the library while it holds its gate.
      std::wstring path = L"KxEF\\" + dir + L"\\w" + std::to_wstring(calls % 4) + L".bin";
      HANDLE h = ZToolCreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
      if (h != INVALID_HANDLE_VALUE) {
        DWORD put = 0;
        ZToolWriteFile(h, "0123456789", 10, &put, nullptr);
        ZToolCloseHandle(h);
      }
      WIN32_FIND_DATAW fd;
      HANDLE f = ZToolFindFirstFileW((dir + L"\\*").c_str(), &fd);
      if (f != INVALID_HANDLE_VALUE) ZToolFindClose(f);
      ZToolDeleteFileW(path.c_str());
      ++calls;
    }
  });
  while (!tid) Sleep(1);
  HANDLE thread = OpenThread(THREAD_SUSPEND_RESUME, FALSE, tid);
  ASSERT_NE(nullptr, thread);
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(Finishes([&] {
      ZToolHoldLibraryLocks();
      HANDLE heaps[64];
      DWORD count = GetProcessHeaps(64, heaps);
      if (count > 64) count = 0;
      for (DWORD k = 0; k < count; ++k) HeapLock(heaps[k]);
      SuspendThread(thread);
      ResumeThread(thread);
      for (DWORD k = count; k > 0; --k) HeapUnlock(heaps[k - 1]);
      ZToolReleaseLibraryLocks();
    })) << "round " << i;
    if (i % 20 == 0) Sleep(1);
  }
  stop = true;
  worker.join();
  CloseHandle(thread);
  EXPECT_GT(calls.load(), 0);
}

}  // namespace
