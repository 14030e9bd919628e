// The exchange: the runtime side runs in this process (the bridge's library
// over a block of our own), the macro side in a second real process (the
// stand-in's macro player, calling ZAUTO.dll's exports).
#include <windows.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "bridge.h"
#include "test_common.h"
#include "vorka/talole.h"
#include "wordproc.h"

using namespace zauto_test;

namespace {

// Tests of the exchange between the runtime side, called here directly, and a macro player in a
// second process. The two share a named block, with the topic in its first 64 bytes and the value
// behind it, and global atoms that tell who is waiting. The fixture starts and ends each test with
// a fresh session and no atoms left. Tests that need a macro create the block first, start the
// player, wait for its atom, then answer through Serve and Signal and check the player's log.
int64_t g_fakeNow = 0;
int64_t FastClock() { return g_fakeNow += 30; }  // every reading half a minute later

class Exchange : public ::testing::Test {
 protected:
  // Global atoms are system-wide and can outlive the process that added them, so leftovers of an
  // earlier run would look like a waiting partner. The old log goes too, or WaitLog could find a
  // line from the previous test.
  void SetUp() override {
    DeleteAtomsFully();
    zauto::Session() = zauto::WordSession();
    log_ = TempFolder() + "zauto_exchange_macro.log";
    DeleteFileA(log_.c_str());
  }
  void TearDown() override {
    // The clock is a setting outside the fixture, so it must be put back or the next test would
    // inherit the fast one.
    zauto::SetExchangeClock(nullptr);
    zauto::Session() = zauto::WordSession();
    DeleteAtomsFully();
    if (macro_) {
      // A player still stuck in a wait is ended by force. The handle is closed only after the
      // process had up to five seconds to go.
      if (WaitForSingleObject(macro_, 0) == WAIT_TIMEOUT) TerminateProcess(macro_, 9);
      WaitForSingleObject(macro_, 5000);
      CloseHandle(macro_);
    }
  }

  // Starts the macro player on a script whose first step loads ZAUTO.dll.
  void StartMacro(const std::vector<std::string>& steps) {
    std::string script = TempFolder() + "zauto_exchange.mac";
    FILE* f = fopen(script.c_str(), "wb");
    // ASSERT_ macros return without a value, which is why this helper is void; a failure here
    // leaves macro_ null.
    ASSERT_NE(f, nullptr);
    fprintf(f, "load\t%s\n", WinPath(ZAUTO_DLL).c_str());
    for (const std::string& s : steps) fprintf(f, "%s\n", s.c_str());
    fclose(f);
    // The child copies the environment when it starts, so the variable has to be set before Start
    // and can be removed right after.
    SetEnvironmentVariableA("VORKA_WORD_LOG", log_.c_str());
    macro_ = vorka_wordproc::Start("\"" + WinPath(WINWORD_EXE) + "\" -macro \"" + script + "\"");
    SetEnvironmentVariableA("VORKA_WORD_LOG", nullptr);
    ASSERT_NE(macro_, nullptr);
    // Serve watches this process id to notice that its partner has ended.
    zauto::Session().pid = GetProcessId(macro_);
  }
  bool MacroEnds() { return WaitForSingleObject(macro_, 20000) == WAIT_OBJECT_0; }
  std::string Log() {
    vorka_wordproc::Install in;
    in.log = log_;
    return vorka_wordproc::ReadLog(in);
  }
  std::string WaitLog(const std::string& prefix) {
    vorka_wordproc::Install in;
    in.log = log_;
    return vorka_wordproc::WaitForLogLine(in, prefix);
  }
  static bool WaitForAtom(const char* name) {
    // 400 rounds of 50 ms give the macro about 20 seconds, the same limit as MacroEnds.
    for (int i = 0; i < 400; ++i) {
      if (GlobalFindAtomA(name)) return true;
      Sleep(50);
    }
    return false;
  }

  std::string log_;
  HANDLE macro_ = nullptr;
};

TEST_F(Exchange, TimeOutThroughTheClockSeam) {
  OwnBlock block(4096);
  zauto::Session().pid = GetCurrentProcessId();  // a partner that runs
  // With 30 seconds added per reading, the one-minute limit passes after a few readings instead of
  // a real minute.
  zauto::SetExchangeClock(FastClock);
  std::string topic, value;
  zauto::Serve("posted", TALOLE_TIMEOUT_BYTE(1), &topic, &value);
  EXPECT_EQ(topic, TALOLE_TOPIC_TIMED_OUT);
  EXPECT_EQ(value, "posted");
  // Timing out leaves no topic behind and withdraws the runtime's waiting atom, so a later macro
  // does not take it for a waiting runtime.
  EXPECT_EQ(block.topic(), "");
  EXPECT_EQ(GlobalFindAtomA(TALOLE_ATOM_RUNTIME_WAITS), 0);
}

TEST_F(Exchange, PartnerGoneEndsTheWaitWithError) {
  OwnBlock block(4096);
  HANDLE gone = vorka_wordproc::Start("\"" + WinPath(WINWORD_EXE) + "\" -macro \"no such script\"");
  ASSERT_NE(gone, nullptr);
  ASSERT_EQ(WaitForSingleObject(gone, 20000), WAIT_OBJECT_0);
  // The id is read while the handle is still open, since Windows may reuse an id once the last
  // handle is closed.
  zauto::Session().pid = GetProcessId(gone);
  zauto::Session().window = reinterpret_cast<HWND>(0x1234);
  CloseHandle(gone);
  std::string topic, value;
  zauto::Serve("v", TALOLE_TIMEOUT_NONE, &topic, &value);  // no limit: only the partner's end stops it
  EXPECT_EQ(topic, TALOLE_TOPIC_ERROR);
  EXPECT_EQ(zauto::Session().window, nullptr);
  // No process id at all, and no block at all: the same at once.
  zauto::Session().pid = 0;
  zauto::Serve("v", TALOLE_TIMEOUT_NONE, &topic, &value);
  EXPECT_EQ(topic, TALOLE_TOPIC_ERROR);
  block.Close();
  // With a living partner and no block, the call ends by its time limit and the value comes back
  // empty.
  zauto::Session().pid = GetCurrentProcessId();
  zauto::SetExchangeClock(FastClock);
  zauto::Serve("v", TALOLE_TIMEOUT_BYTE(1), &topic, &value);
  EXPECT_EQ(topic, TALOLE_TOPIC_TIMED_OUT);
  EXPECT_EQ(value, "");
}

TEST_F(Exchange, WritesStayInTheirFieldAndTheBlock) {
  const DWORD size = 40000;  // not a page multiple: the view reaches 40960
  OwnBlock block(size);
  // The session's side knows the exact size (the section may report whole pages).
  zauto::Session().active = true;
  zauto::Session().size = size;
  // The filler shows any byte written where it does not belong. 40000 bytes take ten pages of
  // 4096, so all 40960 bytes of the view can be touched.
  memset(block.data(), 'S', 40960);
  std::string topic(200, 't');
  ASSERT_TRUE(zauto::CopyToSharedMemory(topic.c_str(), TALOLE_TOPIC_OFFSET));
  // 200 characters are cut to 63 plus the terminator, which fills the 64-byte field exactly; byte
  // 64 already belongs to the value.
  EXPECT_EQ(block.topic(), std::string(63, 't'));
  EXPECT_EQ(block.data()[64], 'S');
  std::string value(size - 64, 'v');
  ASSERT_TRUE(zauto::CopyToSharedMemory(value.c_str(), TALOLE_VALUE_OFFSET));
  // The value area is 40000 - 64 = 39936 bytes, so 39935 characters stay and the terminator lands
  // on byte 39999.
  EXPECT_EQ(block.data()[size - 2], 'v');
  EXPECT_EQ(block.data()[size - 1], 0);
  for (DWORD i = size; i < 40960; ++i) ASSERT_EQ(block.data()[i], 'S') << i;
  // A block without terminators reads up to its end.
  memset(block.data(), 'x', 40960);
  EXPECT_EQ(zauto::CopyFromSharedMemory(TALOLE_TOPIC_OFFSET).size(), 64u);
  EXPECT_EQ(zauto::CopyFromSharedMemory(TALOLE_VALUE_OFFSET).size(), size - 64u);
  // Texts beginning with a byte of 0x80 or above are kept whole.
  ASSERT_TRUE(zauto::CopyToSharedMemory("\xC9" "ber", TALOLE_VALUE_OFFSET));
  // The literal is split because a hex escape runs on over hex digits: the b and e of "ber" would
  // be read as part of it.
  EXPECT_EQ(zauto::CopyFromSharedMemory(TALOLE_VALUE_OFFSET), "\xC9" "ber");
  block.Close();
  EXPECT_FALSE(zauto::CopyToSharedMemory("x", TALOLE_TOPIC_OFFSET));
  EXPECT_EQ(zauto::CopyFromSharedMemory(TALOLE_VALUE_OFFSET), "");
}

struct TimeoutCase {
  const char* minutes;
  uint8_t byte;
};

class TimeoutByte : public ::testing::TestWithParam<TimeoutCase> {};

TEST_P(TimeoutByte, FollowsTheLowByte) {
  EXPECT_EQ(zauto::TimeoutByteForMinutes(GetParam().minutes), GetParam().byte) << GetParam().minutes;
}

// The number is cut to its low byte, read as signed; 1 to 127 give that value plus 0x7F, all else
// gives 0. So 5 gives 0x84, 300 is 0x12C with low byte 44 and gives 0xAB, while 200 reads as -56
// and gives 0.
const TimeoutCase kTimeoutCases[] = {{"5", 0x84},  {"300", 0xAB}, {"200", 0},   {"", 0},     {"1", 0x80},
                                     {"127", 0xFE}, {"0", 0},      {"-1", 0},    {"abc", 0},  {"0x10", 0x8F}};
INSTANTIATE_TEST_SUITE_P(Exchange, TimeoutByte, ::testing::ValuesIn(kTimeoutCases));

TEST_F(Exchange, ServeTakesAPendingTopicAtOnceAndSignalWakesTheMacroSide) {
  OwnBlock block(4096);
  strcpy(block.data(), "asked");
  strcpy(block.data() + 64, "given");
  std::string topic, value;
  zauto::Serve("unused", TALOLE_TIMEOUT_NONE, &topic, &value);
  EXPECT_EQ(topic, "asked");
  // The value already in the block is returned, not overwritten by the one passed to Serve, and
  // taking the topic clears it.
  EXPECT_EQ(value, "given");
  EXPECT_EQ(block.topic(), "");
  // The test plays the waiting macro by adding its atom once; Signal writes the value and removes
  // the atom.
  GlobalAddAtomA(TALOLE_ATOM_WORD_WAITS);
  zauto::Signal("\xC9" "ber");
  EXPECT_EQ(block.value(), "\xC9" "ber");
  EXPECT_EQ(GlobalFindAtomA(TALOLE_ATOM_WORD_WAITS), 0);
}

TEST_F(Exchange, PostPokeWithNobodyWaitingReturnsAtOnce) {
  OwnBlock block(4096);
  std::string longTopic(200, 'T');
  StartMacro({"postpoke\tfirst\tone", "isvorka", "postpoke\t" + longTopic + "\t\\xC9ber"});
  ASSERT_TRUE(MacroEnds());
  std::string log = Log();
  EXPECT_NE(log.find("postpoke done\nisvorka 1\npostpoke done\nmacro end"), std::string::npos) << log;
  EXPECT_NE(log.find("isvorka 1"), std::string::npos) << log;
  // The second post replaced the first, and its 200 characters were cut to the topic field.
  EXPECT_EQ(block.topic(), std::string(63, 'T'));
  EXPECT_EQ(block.value(), "\xC9" "ber");
}

TEST_F(Exchange, RequestWithoutAWaitingRuntimeLeavesTheTopic) {
  OwnBlock block(4096);
  strcpy(block.data() + 64, "current");
  StartMacro({"request\tignored"});
  ASSERT_TRUE(MacroEnds());
  EXPECT_NE(Log().find("request current"), std::string::npos) << Log();
  EXPECT_EQ(block.topic(), "");
}

TEST_F(Exchange, WaitReqWakesServeAndSignalAnswersIt) {
  OwnBlock block(4096);
  StartMacro({"waitreq\tquestion", "query\t{q|v}\t64"});
  // Serve while the macro waits: a Serve that misses the topic would post its
  // own value and wake the macro with it (the protocol has no lock).
  ASSERT_TRUE(WaitForAtom(TALOLE_ATOM_WORD_WAITS));
  std::string topic, value;
  zauto::Serve("", TALOLE_TIMEOUT_NONE, &topic, &value);
  EXPECT_EQ(topic, "question");
  zauto::Signal("answer");
  // Waiting for this line makes sure the macro has left its first wait, so the atom found next
  // belongs to the query.
  EXPECT_EQ(WaitLog("waitreq "), "waitreq answer");
  ASSERT_TRUE(WaitForAtom(TALOLE_ATOM_WORD_WAITS));
  // The query: both texts written, then the macro waits.
  zauto::Serve("", TALOLE_TIMEOUT_NONE, &topic, &value);
  EXPECT_EQ(topic, "q");
  EXPECT_EQ(value, "v");
  zauto::Signal("ans");
  // The answer comes back as a list of one element: 0x01, three letters and 0x02 make the length
  // 5.
  EXPECT_EQ(WaitLog("query "), "query 5 \\x01ans\\x02");
  ASSERT_TRUE(MacroEnds());
}

TEST_F(Exchange, AnswerOfTheWholeValueAreaFitsTheMacrosBuffer) {
  OwnBlock block(4096);
  StartMacro({"answer\t4032", "waitreq\tbig"});
  ASSERT_TRUE(WaitForAtom(TALOLE_ATOM_WORD_WAITS));
  std::string topic, value;
  zauto::Serve("", TALOLE_TIMEOUT_NONE, &topic, &value);
  EXPECT_EQ(topic, "big");
  // More is sent than the 4096 - 64 = 4032 bytes of the value area, so the macro receives 4031
  // characters and a terminator.
  zauto::Signal(std::string(4096, 'z'));
  ASSERT_TRUE(MacroEnds());
  DWORD code = 1;
  GetExitCodeProcess(macro_, &code);
  EXPECT_EQ(code, 0u);
  EXPECT_NE(Log().find("waitreq " + std::string(4031, 'z') + "\n"), std::string::npos);
}

TEST_F(Exchange, ClosingTheBlockEndsAWaitingMacro) {
  // Held by pointer so that the block can be destroyed in the middle of the test, while the macro
  // waits on it.
  auto block = std::make_unique<OwnBlock>(4096);
  StartMacro({"waitreq\tstuck", "isvorka"});
  ASSERT_TRUE(WaitForAtom(TALOLE_ATOM_WORD_WAITS));
  block.reset();
  ASSERT_TRUE(MacroEnds());
  // The wait ends with an empty answer though nobody signalled, and the macro then no longer sees
  // a runtime.
  EXPECT_NE(Log().find("waitreq \nisvorka 0"), std::string::npos) << Log();
}

}  // namespace
