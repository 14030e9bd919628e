// The live progress data in this process: a repaint that finds the display
// lock held by another thread collects nothing and comes again by itself,
// and the next repaint with the lock free shows the report; plug-in
// threads reporting while the main thread repaints never see a torn list.
#include <windows.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "live_data.h"
#include "plugins/plugins.h"
#include "render/live_items.h"
#include "render/live_progress.h"

namespace {

using namespace vorka;

struct LiveDataHost : ::testing::Test {
  CRITICAL_SECTION lock;
  HANDLE repaint = nullptr;
  void SetUp() override {
    InitializeCriticalSection(&lock);
    repaint = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    PluginEnv.evaluatorLock = &lock;
    InstallLiveData(reinterpret_cast<void* const*>(&repaint));
  }
  void TearDown() override {
    InstallLiveData(nullptr);
    PluginEnv.evaluatorLock = nullptr;
    CloseHandle(repaint);
    DeleteCriticalSection(&lock);
  }
  // The main loop's side: served when signalled within 5 s.
  bool Served() {
    if (WaitForSingleObject(repaint, 5000) != WAIT_OBJECT_0) return false;
    RepaintLiveRegions();
    return true;
  }
};

// The evaluator holding the lock makes the repaint skip and arm a retry;
// the retry's signal, served once the lock is free, shows the report.
TEST_F(LiveDataHost, ARepaintThatFindsTheLockTakenComesAgain) {
  for (int round = 1; round <= 20; ++round) {
    SCOPED_TRACE(round);
    uint32_t before = LiveProgressValues.position;
    std::atomic<bool> held(false), release(false);
    std::thread evaluator([&] {
      EnterCriticalSection(&lock);
      held = true;
      while (!release) Sleep(1);
      LeaveCriticalSection(&lock);
    });
    while (!held) Sleep(1);
    // A plug-in thread reports while the evaluator holds the lock: it waits.
    std::thread plugin([&] { EXPECT_EQ(SetProgressPosition(round * 10, 1000), 1); });
    RepaintLiveRegions();
    EXPECT_EQ(LiveProgressValues.position, before) << "nothing collected while the lock is taken";
    // The skipped repaint signals again by itself.
    ASSERT_EQ(WaitForSingleObject(repaint, 5000), static_cast<DWORD>(WAIT_OBJECT_0));
    release = true;
    evaluator.join();
    plugin.join();
    ASSERT_TRUE(Served());
    EXPECT_EQ(LiveProgressValues.position, static_cast<uint32_t>(round * 10));
    EXPECT_EQ(LiveProgressValues.total, 1000u);
  }
}

// Service 5 keeps a value of -1 position; data of 4096 bytes is taken,
// 4097 and a null pointer are refused and change nothing.
TEST_F(LiveDataHost, ServicesKeepAndBoundTheirValues) {
  SetProgressPosition(5, 9);
  SetProgressPosition(-1, 12);
  std::string big(4096, 'x'), over(4097, 'y');
  EXPECT_EQ(SetProgressData(reinterpret_cast<const uint8_t*>(big.data()), 4096), 1);
  EXPECT_EQ(SetProgressData(reinterpret_cast<const uint8_t*>(over.data()), 4097), 0);
  EXPECT_EQ(SetProgressData(nullptr, 3), 0);
  ASSERT_TRUE(Served());
  EXPECT_EQ(LiveProgressValues.position, 5u);
  EXPECT_EQ(LiveProgressValues.total, 12u);
  EXPECT_EQ(LiveDataForItems().data, big);
}

// Reports from several plug-in threads while the main thread repaints:
// each collected list is one of the lists reported, whole.
TEST_F(LiveDataHost, ConcurrentReportsAreCollectedWhole) {
  std::vector<std::string> lists;
  for (int k = 0; k < 4; ++k) lists.push_back("\x01" + std::string(100 + k * 300, static_cast<char>('a' + k)) + "\x03z\x02");
  std::atomic<bool> stop(false);
  std::vector<std::thread> reporters;
  for (int k = 0; k < 4; ++k)
    reporters.emplace_back([&, k] {
      while (!stop) SetProgressData(reinterpret_cast<const uint8_t*>(lists[k].data()), static_cast<uint32_t>(lists[k].size()));
    });
  int checked = 0;
  for (int n = 0; n < 200000 && checked < 500; ++n) {
    Sleep(0);
    RepaintLiveRegions();
    const LiveList& live = LiveDataForItems();
    if (live.data.empty()) continue;
    ++checked;
    bool known = false;
    for (const std::string& l : lists) known = known || live.data == l;
    ASSERT_TRUE(known) << live.data.size();
    ASSERT_EQ(live.elements.size(), 4u);
    EXPECT_EQ(live.elements[3], 1u);  // the element "z"
  }
  stop = true;
  for (std::thread& t : reporters) t.join();
  EXPECT_EQ(checked, 500);
}

}  // namespace
