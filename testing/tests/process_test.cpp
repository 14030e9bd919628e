/*
 * Checks the process helpers by starting vt_probe.exe, which carries out its arguments in order,
 * and comparing streams, message boxes, exit codes and time-outs. The probe has to lie in the same
 * folder as this test program. QuoteArgument is checked without starting a process.
 */
#include <gtest/gtest.h>

#include "process.h"

namespace {

std::string Probe(const std::string& args) {
  return vtest::QuoteArgument(vtest::ExecutableFolder() + "vt_probe.exe") + " " + args;
}

TEST(RunProcess, FeedsInputAndCapturesBothStreamsAndFullExitCode) {
  vtest::ProcessOptions o;
  o.commandLine = Probe("echo err oops exit 3221225477");
  // The length is given by hand: 9 + 3 + 11 = 23 bytes. It has to change together with the text.
  o.input = std::string("line one\n\x01\x02\x03 and bytes\n", 23);
  auto r = vtest::RunProcess(o);
  ASSERT_TRUE(r.started);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.out, o.input);
  EXPECT_EQ(r.err, "oops");
  EXPECT_EQ(r.exitCode, 3221225477u);  // more than the 8 bits a shell keeps
}

TEST(RunProcess, RecordsAndDismissesMessageBoxes) {
  vtest::ProcessOptions o;
  o.commandLine = Probe("box \"Probe Title\" \"Something failed\" exit 7");
  auto r = vtest::RunProcess(o);
  ASSERT_TRUE(r.started);
  // ASSERT and not EXPECT, because boxes[0] below must exist.
  ASSERT_EQ(r.boxes.size(), 1u);
  EXPECT_EQ(r.boxes[0].title, "Probe Title");
  EXPECT_EQ(r.boxes[0].text, "Something failed");
  // The probe prints this only after MessageBoxA has returned, so the box was really closed and
  // the process not just ended.
  EXPECT_EQ(r.out, "box closed\n");
  EXPECT_EQ(r.exitCode, 7u);
}

TEST(RunProcess, EndsAHungProgramAtTheTimeOut) {
  vtest::ProcessOptions o;
  o.commandLine = Probe("hang");
  // The probe sleeps without end, so only the time-out can finish this run.
  o.timeoutMs = 300;
  auto r = vtest::RunProcess(o);
  ASSERT_TRUE(r.started);
  EXPECT_TRUE(r.timedOut);
}

TEST(RunProcess, ReportsAProgramThatCannotStart) {
  vtest::ProcessOptions o;
  o.commandLine = "no_such_program_here.exe";
  auto r = vtest::RunProcess(o);
  EXPECT_FALSE(r.started);
  EXPECT_NE(r.startError, 0u);
}

TEST(RunFromUnixShell, ArgumentsArriveWholeAndWinesStderrIsCaptured) {
  vtest::UnixStartOptions o;
  // Blanks, a single quote and a shell character reach the program unchanged.
  o.arguments = {vtest::ExecutableFolder() + "vt_probe.exe", "err", "it's $HOME; x", "exit", "258"};
  o.winedebug = "-all,err+eventlog";
  auto r = vtest::RunFromUnixShell(o);
  if (!r.started) GTEST_SKIP() << "no Unix shell to start from (not running under Wine)";
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.err, "it's $HOME; x");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.shellExitCode, 2);  // 258: the shell keeps 8 bits
}

TEST(QuoteArgument, QuotesOnlyWhenNeeded) {
  EXPECT_EQ(vtest::QuoteArgument("plain"), "plain");
  EXPECT_EQ(vtest::QuoteArgument("two words"), "\"two words\"");
  EXPECT_EQ(vtest::QuoteArgument("a\"b"), "\"a\\\"b\"");
  // The backslash before the blank stays single. The last one is doubled, since it would otherwise
  // escape the closing quote.
  EXPECT_EQ(vtest::QuoteArgument("dir\\ x\\"), "\"dir\\ x\\\\\"");
  EXPECT_EQ(vtest::QuoteArgument(""), "\"\"");
}

}  // namespace
