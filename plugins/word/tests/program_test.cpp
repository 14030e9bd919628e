// A program run by Vorka.exe drives the word processor through ZAUTO.dll in
// a slot: Start, a macro that posts a topic, Serve, Quit.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "process.h"
#include "test_common.h"
#include "wordproc.h"

using namespace zauto_test;

namespace {

std::string Record(char kind, const std::string& body) {
  uint32_t n = static_cast<uint32_t>(body.size());
  std::string r{static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                static_cast<char>(n >> 24), kind};
  return r + body;
}

TEST(WordProgram, StartServeQuitFromAProgram) {
  vorka_wordproc::EndStandins();
  DeleteAtomsFully();
  vorka_wordproc::Install in = vorka_wordproc::InstallStandin(WinPath(WINWORD_EXE));
  vorka_wordproc::RegisterStandin(in);
  vorka_wordproc::WriteMacro(in, "Prog", {"load\t" + WinPath(ZAUTO_DLL), "postpoke\tasked\tfromMacro"});

  std::string program = "\"" + WinPath(ZAUTO_DLL) +
                        "\"@Xw,{\"0\",{\"8192\"}}@wD@Px,{\"5\",\"Prog\"}@wD@Px,{\"6\",\"hi\"}@wD@Px,"
                        "{\"10\"}@wD@Px,{\"1\"}@wD@Px,{\"10\"}@wD@Px;";
  std::string path = TempFolder() + "zauto_program.vks";
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::string bytes = Record('C', program);
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
  vtest::ProcessOptions o;
  o.commandLine = vtest::QuoteArgument(WinPath(VORKA_EXE)) + " " + vtest::QuoteArgument(path);
  o.timeoutMs = 60000;
  vtest::ProcessResult r = vtest::RunProcess(o);
  // Cleaning up comes before the first ASSERT, because a failed one leaves the test at once and
  // would leave the registration and atoms behind.
  vorka_wordproc::EndStandins();
  vorka_wordproc::UnregisterStandin();
  DeleteAtomsFully();
  ASSERT_TRUE(r.started);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0u) << r.err;
  for (const vtest::MessageBoxSeen& b : r.boxes) ADD_FAILURE() << b.title << ": " << b.text;
  // One list per call, in call order. Call "10" appears twice: it answers 1 before call "1" and 0
  // after it. The literals are split so that digits do not join the hex escapes.
  EXPECT_EQ(r.out, "\x01" "8192\x02\x01" "1\x02\x01" "asked\x03" "fromMacro\x02\x01" "1\x02\x01" "1\x02\x01" "0\x02");
  EXPECT_NE(vorka_wordproc::ReadLog(in).find("postpoke done"), std::string::npos);
}

}  // namespace
