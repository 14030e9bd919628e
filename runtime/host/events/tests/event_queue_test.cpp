// The event queue's post rules, priority walk, removal from the middle,
// growth and purge, and the key/alarm built-ins, in-process.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dispatch_fixture.h"
#include "event_queue.h"

namespace vorka {
namespace {

using testing_support::DispatchTest;
using testing_support::Guard;
using testing_support::Outcome;

// Walks from the read position up to, but not including, the write position, so the codes come out
// in queue order, oldest first, and a test can compare the whole queue in one check.
std::vector<uint32_t> Pending() {
  std::vector<uint32_t> codes;
  for (EventQueueEntry* e = EventQueue.read; e < EventQueue.write; ++e) codes.push_back(e->code);
  return codes;
}

class EventQueueTest : public DispatchTest {
 public:
  // Starts from an empty queue and an empty alarm table, since the tests below expect exact queue
  // contents and alarm ids that begin at 1.
  void SetUp() override {
    DispatchTest::SetUp();
    EventObjects o = {};
    InitializeEventQueue(o);
    CancelAllAlarms();
    RegisterEventBuiltins();
  }
  void TearDown() override {
    ResetEventQueue();
    CancelAllAlarms();
    DispatchTest::TearDown();
  }
};

TEST_F(EventQueueTest, TwentyFirstKeyIsDroppedButWindowEventsStillQueue) {
  // The letters wrap after 'z' through i % 26, so the count of keys does not depend on having
  // enough distinct codes.
  for (uint32_t i = 0; i < kEventKeyLimit; ++i) EXPECT_EQ(PostEvent('a' + i % 26), static_cast<int32_t>('a' + i % 26));
  // A refused post answers -1 and leaves nothing behind, which the two counts below confirm: the
  // limit in keys plus the one window event.
  EXPECT_EQ(PostEvent('z'), -1);
  EXPECT_EQ(PostEvent(260), 260);
  EXPECT_EQ(PendingEventCount(), kEventKeyLimit + 1);
  EXPECT_EQ(EventQueue.pendingKeys, kEventKeyLimit);
  // Taking one key makes room for the next.
  ASSERT_TRUE(LockEventQueue(true));
  // The lock is held around the take; removing a key must also lower pendingKeys, or the 'z'
  // refused above would be refused again.
  EXPECT_TRUE(TakeEvent('a'));
  UnlockEventQueue();
  EXPECT_EQ(PostEvent('z'), 'z');
}

// Each row replays its posts on an emptied queue. In the edit row the second 257 merges with the
// first, 260 then becomes the newest entry, and so the last 257 is queued again: 257, 260, 257.
TEST_F(EventQueueTest, PostRules) {
  struct Step { int kind; uint32_t code; uint32_t value; };  // 0 PostEvent, 1 value, 2 edit
  struct Case { const char* name; std::vector<Step> steps; std::vector<uint32_t> pending; };
  const Case cases[] = {
      {"plugin event once without a value", {{0, 300, 0}, {0, 300, 0}, {1, 300, 0}}, {300}},
      {"plugin event again with a value", {{0, 301, 0}, {1, 301, 7}, {1, 301, 7}}, {301, 301, 301}},
      {"window events repeat", {{0, 260, 0}, {0, 260, 0}}, {260, 260}},
      {"edit event coalesces with the newest", {{2, 257, 0}, {2, 257, 0}, {0, 260, 0}, {2, 257, 0}}, {257, 260, 257}},
  };
  for (const Case& c : cases) {
    ResetEventQueue();
    for (const Step& s : c.steps) {
      int32_t r = s.kind == 0 ? PostEvent(s.code) : s.kind == 1 ? PostEventValue(s.code, s.value) : PostEditEvent(s.code, 0);
      // A post that was merged or dropped as a repeat still answers its code, so only the pending
      // list shows whether an entry was added.
      EXPECT_EQ(r, static_cast<int32_t>(s.code)) << c.name;
    }
    EXPECT_EQ(Pending(), c.pending) << c.name;
  }
}

TEST_F(EventQueueTest, TakeEventRemovesFromTheMiddleInOrder) {
  for (uint32_t code : {260u, 261u, 262u, 261u}) PostEvent(code);
  ASSERT_TRUE(LockEventQueue(true));
  // Two entries carry 261; the older one goes, and the later one keeps its place behind 262.
  EXPECT_TRUE(TakeEvent(261));
  EXPECT_FALSE(TakeEvent(299));
  UnlockEventQueue();
  // The failed take of 299 came after the successful one, so this also shows that a miss leaves
  // CurrentEvent as it was.
  EXPECT_EQ(CurrentEvent.code, 261);
  EXPECT_EQ(Pending(), (std::vector<uint32_t>{260, 262, 261}));
}

TEST_F(EventQueueTest, GrowsAndReusesTheBufferWithoutLosingEntries) {
  // Alternate posting and taking so the write position meets the end with
  // few pending (entries move down) and with many (the buffer doubles).
  std::vector<uint32_t> expected;
  // 200 posts with a take at every third index, 67 in all, leave 133 entries pending at the end.
  for (uint32_t i = 0; i < 200; ++i) {
    // The value numbers the post, so the comparison of values finds an entry that was lost,
    // doubled or moved out of order.
    PostEventValue(256 + i % 40, i);
    expected.push_back(i);
    if (i % 3 == 0) {
      ASSERT_TRUE(LockEventQueue(true));
      // Asking for the code at the read position takes the head itself, because the oldest entry
      // with a code is the one removed.
      ASSERT_TRUE(TakeEvent(EventQueue.read->code));
      UnlockEventQueue();
      EXPECT_EQ(CurrentEvent.value, expected.front());
      expected.erase(expected.begin());
    }
  }
  std::vector<uint32_t> values;
  for (EventQueueEntry* e = EventQueue.read; e < EventQueue.write; ++e) values.push_back(e->value);
  EXPECT_EQ(values, expected);
  EXPECT_GT(EventQueue.end - EventQueue.start, 32);
}

TEST_F(EventQueueTest, PurgeKeepsWindowAndPluginEvents) {
  // 97, 98 and 28 count as keys and go; 260 and 300 stay in their order, and the key count must
  // fall to zero with the purge.
  for (uint32_t code : {97u, 260u, 98u, 300u, 28u}) PostEvent(code);
  PurgeEventQueue();
  EXPECT_EQ(Pending(), (std::vector<uint32_t>{260, 300}));
  EXPECT_EQ(EventQueue.pendingKeys, 0u);
}

struct WaitCase {
  const char* name;
  std::vector<uint32_t> queued;
  std::string value;  // working value of JK
  std::string answer;
  std::vector<uint32_t> left;
};

TEST_F(EventQueueTest, JKForms) {
  // 0x01 opens a list, 0x03 separates its elements and 0x02 closes it; a list inside a list is the
  // no-wait form. The literals are split because a hex escape takes in the hex digits that follow
  // it. In the first row 300 is older, but 258 stands first in the list and is answered.
  const WaitCase cases[] = {
      {"list priority", {300, 258}, "\x01" "258\x03" "300\x02", "258", {300}},
      {"second choice when the first is absent", {300}, "\x01" "258\x03" "300\x02", "300", {}},
      {"no-wait form", {261}, "\x01\x01" "261\x02\x02", "261", {}},
      {"no-wait form, nothing pending", {}, "\x01\x01" "261\x02\x02", "", {}},
      {"256 and 28-31 are skipped in lists", {256, 28}, "\x01\x01" "256\x03" "28\x02\x02", "", {256, 28}},
      {"single 256 answers at once", {}, "256", "256", {}},
      {"single code", {262, 263}, "263", "263", {262}},
      {"empty value waits for nothing", {262}, "", "", {262}},
  };
  for (const WaitCase& c : cases) {
    ResetEventQueue();
    for (uint32_t code : c.queued) PostEvent(code);
    Outcome o = Run("@JK;", c.value);
    EXPECT_FALSE(o.raised) << c.name;
    EXPECT_EQ(result, c.answer) << c.name;
    EXPECT_EQ(Pending(), c.left) << c.name;
  }
  // A plain element followed by an inner list fits neither form and raises error 4.
  EXPECT_EQ(Run("@JK;", "\x01" "1\x03\x01" "2\x02\x02").number, 4u);
}

TEST_F(EventQueueTest, WKQueuesLastByteFirstAndLKShowsTheTakenCode) {
  EXPECT_FALSE(Run("@WK;", "ab").raised);
  EXPECT_EQ(result, "ab");
  // 'b' is queued first and would be read first; the JK below reaches past it to take 'a' (97)
  // from the second place.
  EXPECT_EQ(Pending(), (std::vector<uint32_t>{'b', 'a'}));
  Run("@JK@LK;", "\x01\x01" "97\x02\x02");
  EXPECT_EQ(result, "97");
  EXPECT_EQ(Pending(), (std::vector<uint32_t>{'b'}));
}

TEST_F(EventQueueTest, AlarmsThroughZK) {
  EXPECT_EQ(Run("@ZK;", std::string(1, '\0')).raised, false);
  EXPECT_EQ(result, std::string(1, '\0'));  // no alarms: nil
  // The argument is in seconds and exceeds a week, 7 * 24 * 3600 = 604800.
  Run("@ZK;", "1000000");
  std::string id = result;
  EXPECT_EQ(id, "1");
  Run("@ZK;", "\x01" + id + "\x03Q\x02");
  // Clamped to a week.
  ASSERT_FALSE(result.empty());
  EXPECT_LE(std::stoul(result), 604800u);
  // The lower bound leaves 800 seconds for the time that passes between setting the alarm and
  // asking for what is left.
  EXPECT_GT(std::stoul(result), 604000u);
  Run("@ZK;", "5");
  EXPECT_EQ(result, "2");
  Run("@ZK;", std::string(1, '\0'));
  EXPECT_EQ(result, "\x01" "1\x03" "2\x02");
  const std::string del1 = "\x01" "1\x03" "D\x02";
  Run("@ZK;", del1);
  EXPECT_EQ(result, del1);  // deleted: the value stays
  EXPECT_EQ(ActiveAlarmCount(), 1u);
  // An alarm that already fired is no longer in the table: its pending event
  // keeps its code and loses its value.
  ASSERT_TRUE(LockEventQueue(true));
  // Alarm 1 was deleted above, so this event stands for an alarm that fired before its deletion
  // was asked for.
  PostEventValue(kEventAlarm, 1);
  UnlockEventQueue();
  Run("@ZK;", del1);
  EXPECT_EQ(result, "");
  ASSERT_EQ(Pending(), std::vector<uint32_t>{kEventAlarm});
  EXPECT_EQ(EventQueue.read->value, 0u);
  Run("@ZK;", "0");
  EXPECT_EQ(result, "");
  // The letter after the id must be one ZK knows, such as Q or D; X raises error 4.
  EXPECT_EQ(Run("@ZK;", "\x01" "2\x03X\x02").number, 4u);
  Run("@ZK;", "");
  EXPECT_EQ(result, std::string(1, '\0'));
  EXPECT_EQ(ActiveAlarmCount(), 0u);
}

DWORD WINAPI TakeQueueOnce(void*) {
  if (!LockEventQueue(true)) return 0;
  UnlockEventQueue();
  return 1;
}

// The check needs a second thread: a mutex can be taken again by the thread that owns it, so
// asking on the calling thread would succeed even if the mutex had been left held.
bool QueueFreeForOthers() {
  HANDLE t = CreateThread(nullptr, 0, TakeQueueOnce, nullptr, 0, nullptr);
  WaitForSingleObject(t, INFINITE);
  DWORD code = 0;
  GetExitCodeThread(t, &code);
  CloseHandle(t);
  return code == 1;
}

bool FailLocal(AllocationKind kind, uint32_t) { return kind == AllocationKind::Local; }

// The alarm table's first allocation fails: error 72 with the size asked
// for, raised with the queue mutex released and the table left empty.
TEST_F(EventQueueTest, AlarmTableThatCannotGrowRaises72WithTheMutexFree) {
  SetAllocationFailureHook(FailLocal);
  Outcome o = Run("@ZK;", "5");
  SetAllocationFailureHook(nullptr);
  EXPECT_TRUE(o.raised);
  EXPECT_EQ(o.number, 72u);
  // 96 bytes are the first block, room for 8 entries of 12 bytes.
  EXPECT_EQ(o.extra, 96u);
  EXPECT_TRUE(QueueFreeForOthers());
  EXPECT_EQ(ActiveAlarmCount(), 0u);
  // Growth of a table that has its block fails the same way.
  Run("@ZK;", "5");
  for (int i = 0; i < 7; ++i) Run("@ZK;", "5");  // 8 entries fill 96 bytes
  SetAllocationFailureHook(FailLocal);
  // The ninth alarm needs a larger block; its failure must leave the eight stored ones untouched,
  // as the id list below shows.
  o = Run("@ZK;", "5");
  SetAllocationFailureHook(nullptr);
  EXPECT_TRUE(o.raised);
  EXPECT_EQ(o.number, 72u);
  EXPECT_TRUE(QueueFreeForOthers());
  EXPECT_EQ(ActiveAlarmCount(), 8u);
  Run("@ZK;", std::string(1, '\0'));
  EXPECT_EQ(result, "\x01" "1\x03" "2\x03" "3\x03" "4\x03" "5\x03" "6\x03" "7\x03" "8\x02");
  EXPECT_TRUE(QueueFreeForOthers());
}

// A queue that cannot grow while a poster holds the mutex (the alarm
// service on the main thread) releases it before raising.
TEST_F(EventQueueTest, QueueGrowthFailureReleasesTheMutexOfAHoldingPoster) {
  uint32_t room = static_cast<uint32_t>(EventQueue.end - EventQueue.write);
  // 260 is used because window events repeat and do not count against the key limit, so the buffer
  // can be filled to its end.
  for (uint32_t i = 0; i < room; ++i) PostEvent(260);
  ASSERT_EQ(EventQueue.write, EventQueue.end);
  ASSERT_EQ(EventQueue.read, EventQueue.start);  // full: the next post must grow
  ASSERT_TRUE(LockEventQueue(true));
  SetAllocationFailureHook(FailLocal);
  // No unlock follows in this test: the failing post itself has to give up the lock taken above.
  Outcome o = Guard([] { PostEventValue(kEventAlarm, 1); });
  SetAllocationFailureHook(nullptr);
  EXPECT_TRUE(o.raised);
  EXPECT_EQ(o.number, 72u);
  EXPECT_TRUE(QueueFreeForOthers());
}

TEST_F(EventQueueTest, PeriodicTimerAnswersOfSK) {
  struct Case { std::string value; std::string answer; };
  const Case cases[] = {{"0", ""}, {std::string(1, '\0'), ""}, {"700000", "604800"},
                        {std::string(1, '\0'), "604800"}, {"", ""}, {std::string(1, '\0'), ""}};
  // The rows depend on their order, since each nil asks for the period that the row before it set
  // or cleared.
  for (const Case& c : cases) {
    EXPECT_FALSE(Run("@SK;", c.value).raised);
    EXPECT_EQ(result, c.answer) << c.value;
  }
  EXPECT_EQ(Run("@SK;", "x").number, 4u);
}

TEST_F(EventQueueTest, IdleStopKeepsEKFalseUntilExitIsRequested) {
  Run("@Ik;", "0");
  EXPECT_EQ(IdlePeriod, -1);
  Run("@EK;");
  EXPECT_EQ(result, "");
  Run("@XK@EK;");
  EXPECT_EQ(result, "\x7F");
  // CK withdraws the exit request made by XK, so EK answers empty again.
  Run("@CK@EK;");
  EXPECT_EQ(result, "");
}

}  // namespace
}  // namespace vorka
