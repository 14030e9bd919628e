// Malformed commands, patterns and JSON from a fixed-seed generator, each
// placed so that the command ends against the no-access page at
// highWaterMark: a read past the input or a write past the data area ends
// the host process, which fails the test.
#include <gtest/gtest.h>

#include <random>

#include "brace.h"

using ct::B;

namespace {

// The host copies the 76-byte environment block to the data area's start, so
// commands here are at least that long.
const size_t kShortest = 80;

struct Tight {
  // The command and its NUL fill the data area to the byte.
  explicit Tight(const std::string& command) : host((uint32_t)command.size() + 1) {
    EXPECT_GE(command.size(), kShortest);
  }
  vplug::CallResult Call(const std::string& command, char letter = 'C') { return host.Raw(command, letter); }
  ct::Host host;
};

std::string RandomFrom(std::mt19937& rng, const std::string& alphabet, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(alphabet[rng() % alphabet.size()]);
  return s;
}

TEST(CommonGuard, PatternsNeverReadPastTheCommand) {
  std::mt19937 rng(31);
  const char* verbs[] = {"PatternFind", "PatternMatch", "PatternGlobalMatch", "PatternSub"};
  int answered = 0, zero = 0;
  for (int round = 0; round < 160; ++round) {
    std::string text = RandomFrom(rng, "ab()[]%-x ", kShortest + rng() % 24);
    std::string pat = RandomFrom(rng, "ab%[]^$()*+-?.bfdwsu1x", rng() % 14);
    std::string verb = verbs[round % 4];
    std::string cmd = B("{" + verb + "|{") + text + B("|") + pat;
    if (verb == "PatternSub") cmd += B("|") + RandomFrom(rng, "%01a", rng() % 5);
    // Every fifth command is cut short, so that nothing closes it.
    if (round % 5 == 4)
      cmd.resize(cmd.size() - rng() % 4);
    else
      cmd += B("}}");
    Tight t(cmd);
    vplug::CallResult r = t.Call(cmd);
    ASSERT_TRUE(r.exported);
    ASSERT_FALSE(r.hardFailure);
    (r.answer ? answered : zero)++;
  }
  EXPECT_GT(answered, 0);
  EXPECT_GT(zero, 0);
}

TEST(CommonGuard, MalformedJsonAndListsAnswerZero) {
  std::mt19937 rng(6110);
  const std::string doc = "                              [1,{\"a\":\"b\\u00e9\",\"c\":[true,false,null,-1.5e3]},\"x\\\"y\"]";
  int zero = 0;
  for (int round = 0; round < 120; ++round) {
    std::string bad = doc;
    int edits = 1 + (int)(rng() % 4);
    for (int i = 0; i < edits; ++i) {
      size_t at = rng() % bad.size();
      switch (rng() % 3) {
        case 0: bad[at] = "[]{}\",:\\u0"[rng() % 11]; break;
        case 1: bad.erase(at, 1 + rng() % 3); break;
        default: bad.resize(at > kShortest ? at : kShortest); break;
      }
    }
    std::string cmd = B("{JsonDecode|{") + bad + B("}}");
    Tight t(cmd);
    vplug::CallResult r = t.Call(cmd);
    ASSERT_FALSE(r.hardFailure);
    if (!r.answer) ++zero;
    // The error text is read from the same tight buffer.
    std::string err = B("{JsonError}");
    ASSERT_FALSE(t.Call(err).hardFailure);
  }
  EXPECT_GT(zero, 0);
  // Lists for the encoder, damaged the same way.
  for (int round = 0; round < 80; ++round) {
    std::string list = B("{{a|{1|2}}|{b|x}|{c|") + std::string(kShortest, 'y') + B("}}");
    for (int i = 0; i < 3; ++i) list[rng() % list.size()] = "\x01\x02\x03\x1A~a"[rng() % 6];
    if (round % 3 == 0) list.resize(kShortest + rng() % (list.size() - kShortest));
    std::string cmd = B("{JsonEncode|{") + list + B("}}");
    Tight t(cmd);
    ASSERT_FALSE(t.Call(cmd).hardFailure);
  }
}

TEST(CommonGuard, DamagedCommandsOfEveryVerb) {
  std::mt19937 rng(6115);
  const char* verbs[] = {"Version", "GetLastError", "HtmlEncode", "JsEscape", "JsUnescape", "Js62Encode",
                         "OpenEnv", "OpenBtree", "CursorOpen", "CursorWrite", "CursorMoveGe",
                         "PatternSub", "QueryJob", "ReleaseMutex", "InvokeFunction", "DefineFunction",
                         "QueryPrinterConfig", "JsonError"};
  for (int round = 0; round < 200; ++round) {
    std::string args = RandomFrom(rng, std::string("\x01\x02\x03\x1A") + "12%ab", kShortest + rng() % 12);
    std::string cmd = B("{") + verbs[round % (sizeof verbs / sizeof *verbs)] + args;
    Tight t(cmd);
    ASSERT_FALSE(t.Call(cmd).hardFailure) << round;
    ASSERT_FALSE(t.Call(cmd, 'E').hardFailure) << round;
  }
}

}  // namespace
