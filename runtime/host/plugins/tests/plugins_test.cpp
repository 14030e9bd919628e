// Plug-in slots in-process: real DLLs (KxEncode and the test plug-ins) loaded
// through the built-ins, called by letter and by name, host services and
// queued values, events from a plug-in thread, unloading order.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>

#include "dispatch_fixture.h"
#include "eval/values/atforms.h"
#include "event_queue.h"
#include "plugins.h"
#include "process.h"

namespace vorka {
namespace {

using testing_support::DispatchTest;
using testing_support::Outcome;

// "/opt/a.dll" becomes "Z:\opt\a.dll"; the path must be absolute, since the drive is simply put in
// front.
std::string WinPath(std::string unixPath) {
  for (char& c : unixPath)
    if (c == '/') c = '\\';
  return "Z:" + unixPath;
}
std::string TestPlugin() { return WinPath(VORKA_TEST_PLUGIN_DLL); }
std::string DispatchTestPlugin() { return WinPath(VORKA_TEST_DISPTAB_DLL); }
std::string Encoder() { return WinPath(VORKA_KXENCODE_DLL); }

// GetTempPathA ends its answer with a backslash, so callers append a file name directly.
std::string TempFolder() {
  char t[MAX_PATH];
  GetTempPathA(sizeof t, t);
  return t;
}

// A copy of the test plug-in under another name (the name picks its behaviour).
std::string TestPluginCopy(const std::string& name) {
  std::string path = TempFolder() + name;
  vtest::PlacePluginCopy(TestPlugin(), path);
  return path;
}

// Lets a test write list bytes legibly: "{base64|Man}" becomes 01 "base64" 03 "Man" 02. A text
// that needs a real brace or bar cannot go through here.
std::string L(std::string s) {
  for (char& c : s) c = c == '{' ? '\x01' : c == '}' ? '\x02' : c == '|' ? '\x03' : c;
  return s;
}

// Gives each test an installed event queue and plug-in layer with empty slots, and leaves none
// loaded afterwards. The test thread plays the evaluator, so events and calls run without a second
// thread unless a test starts one.
class PluginTest : public DispatchTest {
 public:
  void SetUp() override {
    DispatchTest::SetUp();
    InstallAtForms();
    EventObjects o = {};
    InitializeEventQueue(o);
    InstallPluginLayer();
    RegisterEventBuiltins();
    // Cleared after the installation, so every field but the thread id is zero or null; a test
    // that needs more, such as the evaluator lock, sets it itself.
    PluginEnv = {};
    PluginEnv.evaluatorThreadId = GetCurrentThreadId();
  }
  void TearDown() override {
    // Plug-ins go first, while the queue and the dispatch state that their cleanup may reach are
    // still standing.
    UnloadAllDlls(1);
    ResetEventQueue();
    DispatchTest::TearDown();
  }
  // Loads `path` into slot `letter` (lower case) and expects success.
  void Load(char letter, const std::string& path) {
    // Slot 'k' gives the code "@Xk;", with the path as its working value.
    Outcome o = Run(std::string("@X") + letter + ";", path);
    ASSERT_FALSE(o.raised) << path << " error " << o.number;
  }
};

TEST_F(PluginTest, EncoderRoundTripThroughItsLetters) {
  Load('k', Encoder());
  // The three bytes 4D 61 6E fill exactly four base64 characters, so no padding takes part in the
  // comparison.
  EXPECT_FALSE(Run("@kE;", L("{base64|Man}")).raised);
  EXPECT_EQ(result, "TWFu");
  EXPECT_FALSE(Run("@kD;", L("{base64|TWFu}")).raised);
  EXPECT_EQ(result, "Man");
}

TEST_F(PluginTest, FileNamesAreLowerCasedAndGetOneExtension) {
  struct Case { const char* given; const char* file; };
  const Case cases[] = {{"MyLib", "mylib.dll"}, {"My.DLL", "my.dll"}, {"Other.dll", "other.dll"}};
  char slot = 'a';
  for (const Case& c : cases) {
    // The copy lies on disk under the expected final name, so the load succeeds only if the given
    // name is turned into that one.
    TestPluginCopy(c.file);
    std::string given = TempFolder() + c.given;
    Outcome o = Run(std::string("@X") + slot + ";", given);
    ASSERT_FALSE(o.raised) << c.given << " error " << o.number;
    EXPECT_EQ(result, given);  // the name as given
    // A working value of one zero byte asks for the slot's path, where an empty one would unload
    // the slot.
    Run(std::string("@X") + slot + ";", std::string(1, '\0'));
    std::string path = result;
    ASSERT_GE(path.size(), strlen(c.file));
    // Only the tail is compared, since the folder in front varies: for "MyLib" the last nine
    // characters must be "mylib.dll".
    EXPECT_EQ(_stricmp(path.substr(path.size() - strlen(c.file)).c_str(), c.file), 0) << path;
    // Each case needs a fresh letter, because loading into an occupied slot is error 86.
    ++slot;
  }
}

TEST_F(PluginTest, LoadingErrors) {
  Load('a', TestPlugin());
  // Even the same file is refused while the slot is occupied.
  EXPECT_EQ(Run("@Xa;", TestPlugin()).number, 86u);
  // Refused initialisation: empty answer, slot occupied, still callable.
  std::string refuse = TestPluginCopy("vprefuse.dll");
  EXPECT_FALSE(Run("@Xb;", refuse).raised);
  EXPECT_EQ(result, "");
  EXPECT_EQ(Run("@Xb;", refuse).number, 86u);
  EXPECT_FALSE(Run("@bA;", "still").raised);
  EXPECT_EQ(result, "still");
  // The two failures differ: a plug-in that is found but fails hard raises 78, a file that does
  // not exist raises 77.
  EXPECT_EQ(Run("@Xc;", TestPluginCopy("vphard.dll")).number, 78u);
  EXPECT_EQ(Run("@Xd;", TempFolder() + "no_such_plugin").number, 77u);
  // Letter d is index 3; a failed load must leave no entry behind.
  EXPECT_EQ(DllSlotTable[3], nullptr);
  // Empty slot queries and unloads.
  EXPECT_FALSE(Run("@Xe;", std::string(1, '\0')).raised);
  EXPECT_EQ(result, "");
  EXPECT_FALSE(Run("@Xe;", "").raised);
  EXPECT_EQ(result, "");
}

TEST_F(PluginTest, CommandAnswers) {
  Load('a', TestPlugin());
  struct Case { const char* code; uint32_t error; std::string result; };
  const Case cases[] = {
      {"@aA;", 0, "value"}, {"@aL;", 78, ""}, {"@aM;", 78, ""}, {"@aN;", 0, ""}, {"@aB;", 76, ""}, {"@zA;", 76, ""},
  };
  for (const Case& c : cases) {
    Outcome o = Run(c.code, "value");
    // A run that did not raise counts as error 0, so one comparison covers both kinds of case; the
    // result is checked only for those that succeed.
    EXPECT_EQ(o.raised ? o.number : 0, c.error) << c.code;
    if (!c.error) {
      EXPECT_EQ(result, c.result) << c.code;
    }
  }
}

// ShowX answers the length of the working value, the length of its argument, then both texts:
// "value" and "abc" give "5:3:valueabc". The sixteen-letter name is accepted and the
// seventeen-letter one is error 81, as is an empty name. An entry that does not exist is 76, and a
// slot with nothing loaded is 75.
TEST_F(PluginTest, CallsByName) {
  Load('a', TestPlugin());
  // The unquoted q in a case below must pass this variable's text, six characters long, and not
  // the letter.
  SetLower('q', "lowmod");
  struct Case { std::string code; uint32_t error; std::string result; };
  const Case cases[] = {
      {"@.A[ShowX[\"abc\"]];", 0, "5:3:valueabc"},
      {"@.A[ShowX[q]];", 0, "5:6:valuelowmod"},
      {"@.A[ShowX[]];", 0, "5:0:value"},
      {"@.A[Plain];", 0, "plain:valuez"},
      {"@.A[1];", 0, "value"},
      {"@.A[ABCDEFGHIJKLMNOP];", 0, "sixteen"},
      {"@.A[ABCDEFGHIJKLMNOPQ];", 81, ""},
      {"@.A[];", 81, ""},
      {"@.A[a-b];", 82, ""},
      {"@.A[Show[\"x\"]];", 83, ""},
      {"@.A[ShowX[\"x\"];", 83, ""},
      {"@.A[27];", 76, ""},
      {"@.A[3];", 76, ""},
      {"@.A[Missing];", 76, ""},
      {"@.AShowX;", 2, ""},
      {"@.B[Plain];", 75, ""},
      {"@.~[Plain];", 75, ""},
  };
  for (const Case& c : cases) {
    Outcome o = Run(c.code, "value");
    EXPECT_EQ(o.raised ? o.number : 0, c.error) << c.code;
    if (!c.error) {
      EXPECT_EQ(result, c.result) << c.code;
    }
  }
}

TEST_F(PluginTest, EnvironmentBlockWords) {
  Load('c', TestPlugin());
  ASSERT_FALSE(Run("@cE;").raised);
  uint32_t w[20] = {};
  int k = 0;
  // The answer is decimal numbers joined by commas: stoul stops at the comma, and the search then
  // moves p just behind it. The last number has no comma, which ends the loop; k keeps a longer
  // answer inside the array.
  for (size_t p = 0; p < result.size() && k < 20; ++k) {
    w[k] = static_cast<uint32_t>(std::stoul(result.substr(p)));
    p = result.find(',', p);
    if (p == std::string::npos) break;
    ++p;
  }
  // The VORKA_ENV_ indexes count from the second number, so word[n] is w[n + 1]; w[0] is checked
  // by itself.
  const uint32_t* word = w + 1;
  EXPECT_EQ(w[0], 76u);
  EXPECT_EQ(word[VORKA_ENV_PLUGIN_KEY], 302u);
  // The mark is the end of the whole reserved range of the data stack, not of the part in use.
  EXPECT_EQ(word[VORKA_ENV_HIGH_WATER_MARK], reinterpret_cast<uintptr_t>(DataStack.base + DataStack.reserveSize));
  EXPECT_EQ(word[VORKA_ENV_INSTANCE], reinterpret_cast<uintptr_t>(GetModuleHandleA(nullptr)));
  EXPECT_EQ(word[VORKA_ENV_KEYBOARD_MESSAGE], RegisterWindowMessageA("VORKA.DLLKBMSG"));
  EXPECT_EQ(word[VORKA_ENV_ACTIVITY_FLAG], reinterpret_cast<uintptr_t>(ActivityFlagAddress()));
  EXPECT_EQ(word[VORKA_ENV_HOST_SERVICE], reinterpret_cast<uintptr_t>(DllHostServiceStub(2)));
  for (int reserved : {6, 9, 10, 15, 16, 17}) EXPECT_EQ(word[reserved], 0u) << reserved;
}

// In each call the first number picks the service and the rest are its arguments. Service 24 must
// answer the id of the calling thread, so its expected text is built at run time.
TEST_F(PluginTest, HostServicesAnswerAsTabled) {
  Load('d', TestPlugin());
  char tid[16];
  snprintf(tid, sizeof tid, "%lu", GetCurrentThreadId());
  struct Case { std::string call; std::string answer; };
  const Case cases[] = {
      {"0,0", "31"}, {"0,11", "0"}, {"0,28", "0"}, {"0,30", "30"}, {"0,31", "0"}, {"0,16", "16"},
      {"6,Lb", "0"}, {"6,LB", "0"}, {"6,LQ", "0"}, {"15,0,0", "0"}, {"15,1,0", "-1"},
      {"29,5,0", "0"}, {"30,0", "303"}, {"30,4", "-1"}, {"30,9", "0"}, {"11", "0"}, {"28", "0"},
      {"24", tid}, {"18,0", "1"}, {"21,LZ,0", "0"}, {"25,0,1", "0"}, {"25,7,0", "0"},
      {"12,0,1", "0"}, {"9,0", "0"}, {"5,0,4", "0"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(Run("@dH;", c.call).raised) << c.call;
    EXPECT_EQ(result, c.answer) << c.call;
  }
  // Services 18 and 19 raise from inside the plug-in call.
  EXPECT_EQ(Run("@dH;", "18,1").number, 80u);
  EXPECT_EQ(Run("@dH;", "19,0,0").number, 80u);
}

TEST_F(PluginTest, QueuedValuesAndLu) {
  Load('e', TestPlugin());
  EXPECT_FALSE(Run("@Lu;").raised);
  // With nothing queued the answer is a single zero byte, not an empty value and not an empty
  // list.
  EXPECT_EQ(result, std::string(1, '\0'));
  EXPECT_FALSE(Run("@eQ;", "one").raised);
  EXPECT_EQ(result, "1,0");
  Run("@Lu;");
  EXPECT_EQ(result, L("{one|") + std::string(1, '\0') + L("}"));
  // Every call starts with an empty list.
  Run("@eA;", "x");
  Run("@Lu;");
  EXPECT_EQ(result, std::string(1, '\0'));
}

// Lu answers a copy: a plug-in thread appending afterwards (and so moving the
// buffer) changes nothing the program holds, also while appends race with Lu.
TEST_F(PluginTest, LuAnswersACopyThatPluginThreadsCannotChange) {
  // The fixture leaves the evaluator lock null; here a second thread appends while Lu reads, so
  // both sides need a real one.
  CRITICAL_SECTION lock;
  InitializeCriticalSection(&lock);
  PluginEnv.evaluatorLock = &lock;
  Load('e', TestPlugin());
  ASSERT_FALSE(Run("@eQ;", "one").raised);
  ASSERT_FALSE(Run("@Lu;").raised);
  // Keeps the pointers, not the bytes: if Lu had answered the queue's own block, the later appends
  // would show through this range.
  const ValueRange held = WorkingValue;
  const std::string expected = L("{one|") + std::string(1, '\0') + L("}");
  ASSERT_EQ(std::string(held.start, held.end), expected);
  std::string chunk(4000, 'z');
  auto appendMany = [&](int n) {
    for (int i = 0; i < n; ++i)
      AppendDllQueuedValue(reinterpret_cast<const uint8_t*>(chunk.data()), static_cast<uint32_t>(chunk.size()));
  };
  std::thread late([&] {
    AppendDllQueuedValue(reinterpret_cast<const uint8_t*>("t"), 1);  // fits the block: rewrites its end
    // 200 appends of 4000 bytes add about 800,000 bytes.
    appendMany(200);  // grows the buffer well past its first block
  });
  late.join();
  EXPECT_EQ(std::string(held.start, held.end), expected);

  // No other thread runs between the join and the start of the racer, so the reset needs no lock
  // here.
  DllQueuedValues.used = 0;
  volatile bool stop = false;
  std::thread racer([&] {
    while (!stop) {
      appendMany(50);
      EnterCriticalSection(&lock);
      // Emptying the list again and again makes Lu meet it at changing lengths, up to 50 chunks,
      // and keeps it from filling up.
      DllQueuedValues.used = 0;
      LeaveCriticalSection(&lock);
    }
  });
  int lists = 0;
  // Ends after 300 lists with content; the limit on rounds stops the loop even when Lu mostly
  // finds the queue empty.
  for (int round = 0; round < 200000 && lists < 300; ++round) {
    ASSERT_FALSE(Run("@Lu;").raised);
    std::string v(WorkingValue.start, WorkingValue.end);
    if (v == std::string(1, '\0')) continue;
    ++lists;
    ASSERT_GE(v.size(), 2u);
    ASSERT_EQ(v.front(), '\x01');
    ASSERT_EQ(v.back(), '\x02') << "round " << round;
    // A whole list of n chunks has two brackets and n - 1 separators. Three chunks make 2 + 12000
    // + 2 = 12004 bytes, and 12004 - 2 + 1 = 12003 is 3 * 4001. A copy cut inside a chunk leaves a
    // remainder.
    ASSERT_EQ((v.size() - 2 + 1) % (chunk.size() + 1), 0u) << "a torn copy in round " << round;
  }
  stop = true;
  racer.join();
  EXPECT_GT(lists, 0);
  DllQueuedValues.used = 0;
  // Cleared before the lock is deleted: TearDown still unloads plug-ins afterwards and must not
  // find a pointer to a dead lock.
  PluginEnv.evaluatorLock = nullptr;
  DeleteCriticalSection(&lock);
}

TEST_F(PluginTest, QueuedValuesAreBounded) {
  // One byte over the limit for a single value, so the append is refused with 0, as is a null
  // pointer with a length.
  std::string big(VORKA_HS_QUEUE_VALUE_MAX + 1, 'x');
  DllQueuedValues.used = 0;
  EXPECT_EQ(AppendDllQueuedValue(reinterpret_cast<const uint8_t*>(big.data()), static_cast<uint32_t>(big.size())), 0);
  EXPECT_EQ(AppendDllQueuedValue(nullptr, 3), 0);
  std::string chunk(VORKA_HS_QUEUE_VALUE_MAX, 'y');
  int appended = 0;
  // A refused append adds 0 to the sum. The 80 tries run past the list limit, so the later ones
  // are refused while the list must stay properly closed.
  for (int i = 0; i < 80; ++i)
    appended += AppendDllQueuedValue(reinterpret_cast<const uint8_t*>(chunk.data()), static_cast<uint32_t>(chunk.size()));
  EXPECT_LT(appended, 64);
  EXPECT_LE(DllQueuedValues.used, VORKA_HS_QUEUE_LIST_MAX);
  const uint8_t* b = static_cast<const uint8_t*>(DllQueuedValues.block);
  EXPECT_EQ(b[0], 0x01);
  EXPECT_EQ(b[DllQueuedValues.used - 1], 0x02);
  EXPECT_EQ(b[DllQueuedValues.used - 2], 0x00);  // the nil that replaced a value
  DllQueuedValues.used = 0;
}

TEST_F(PluginTest, EventFromAPluginThreadWakesTheWaiter) {
  Load('f', TestPlugin());
  EXPECT_FALSE(Run("@fP;", "42").raised);
  // The plug-in answers the event code, which the next command takes as the event to wait for;
  // "42" then comes back as that event's value.
  EXPECT_EQ(result, "305");
  EXPECT_FALSE(Run("@JK@VK;", "305").raised);
  EXPECT_EQ(result, "42");
  EXPECT_EQ(CurrentEvent.code, 305);
}

TEST_F(PluginTest, QxListsOccupiedSlotsInOrder) {
  Run("@Qx;");
  EXPECT_EQ(result, std::string(1, '\0'));
  // Slot g is filled before slot b, so a list in loading order would fail the checks below.
  Load('g', TestPlugin());
  Load('b', Encoder());
  Run("@Qx;");
  ASSERT_GE(result.size(), 6u);
  // The literal is split because a hex escape takes every hex digit that follows: "\x01b" would be
  // the single byte 1B.
  EXPECT_EQ(result.substr(0, 4), "\x01\x01" "b\x03");
  EXPECT_NE(result.find("\x03\x01" "g\x03"), std::string::npos);
}

TEST_F(PluginTest, DispatchTableExportFillsTheEntries) {
  Load('h', DispatchTestPlugin());
  EXPECT_FALSE(Run("@hA;", "x").raised);
  // The plug-in's table supplies A; B is not in it and so answers the same 76 as any missing
  // entry.
  EXPECT_EQ(result, "table");
  EXPECT_EQ(Run("@hB;", "x").number, 76u);  // not in the table
}

TEST_F(PluginTest, UnloadingCallsCleanupInSlotOrder) {
  std::string log = TempFolder() + "vorka_plugins_cleanup.txt";
  DeleteFileA(log.c_str());
  SetEnvironmentVariableA("VORKA_TEST_PLUGIN_LOG", log.c_str());
  // Three file names give three separate modules; Windows would load one path only once.
  Load('c', TestPluginCopy("vpc.dll"));
  Load('a', TestPluginCopy("vpa.dll"));
  Load('b', TestPluginCopy("vpb.dll"));
  Run("@Xb;", "");  // unload one: its Cleanup runs
  UnloadAllDlls(1);
  // A null value removes the variable, so plug-ins in later tests do not write to this log.
  SetEnvironmentVariableA("VORKA_TEST_PLUGIN_LOG", nullptr);
  FILE* f = fopen(log.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  char text[16] = {};
  fread(text, 1, sizeof text - 1, f);
  fclose(f);
  // b was unloaded by itself first; UnloadAllDlls then takes a before c, although c was loaded
  // earlier.
  EXPECT_STREQ(text, "bac");
  for (DllSlot* s : DllSlotTable) EXPECT_EQ(s, nullptr);
}

// A missing file reads as empty text. At most 63 bytes are read into the zeroed buffer, so the
// text is terminated.
std::string ReadLog(const std::string& path) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return "";
  char text[64] = {};
  fread(text, 1, sizeof text - 1, f);
  fclose(f);
  return text;
}

TEST_F(PluginTest, NotificationsReachOnlyMatchingHandlers) {
  std::string log = TempFolder() + "vorka_plugins_notify.txt";
  DeleteFileA(log.c_str());
  SetEnvironmentVariableA("VORKA_TEST_PLUGIN_LOG", log.c_str());
  NotifyDlls(1, 1);  // no handler anywhere: nothing to call
  Load('i', TestPlugin());
  // -1 means no loaded plug-in has a handler; registering one turns it to 0, and unloading the
  // last one must bring -1 back.
  EXPECT_EQ(AnyNotifyHandler, -1);
  ASSERT_FALSE(Run("@iR;").raised);
  EXPECT_EQ(result, "1,1");
  EXPECT_EQ(AnyNotifyHandler, 0);
  NotifyDlls(1, 1);  // before a modal opens, window type 1 (L)
  NotifyDlls(2, 2);  // not in the handler's mask
  NotifyDlls(4, 7);  // window type 7 never notifies
  NotifyDlls(4, 3);
  Run("@Xi;", "");   // Cleanup logs the slot letter
  EXPECT_EQ(AnyNotifyHandler, -1);
  NotifyDlls(1, 1);
  SetEnvironmentVariableA("VORKA_TEST_PLUGIN_LOG", nullptr);
  // The first call logs "N1L", the calls with 2 and with window type 7 log nothing, the call (4,
  // 3) logs "N4M", and Cleanup adds "i". The call after the unload adds nothing.
  EXPECT_EQ(ReadLog(log), "N1LN4Mi");
}

}  // namespace
}  // namespace vorka
