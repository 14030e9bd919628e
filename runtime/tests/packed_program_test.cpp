// Vorka.exe running codesets that vorka_pack compiled from source text: the
// example start codeset, and the error modes that a program selects with Zi
// before an error (error 1, a built-in with no body) ends or restarts it.
#include <string>

#include <windows.h>

#include <gtest/gtest.h>

#include "vorka_program.h"

namespace {

using vtest::PackSource;
using vtest::PackMember0;
using vtest::RunCommand;
using vtest::RunVorka;
using vtest::TempFolder;
using vtest::WriteText;

std::string Folder() { return vtest::ExecutableFolder(); }

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) ++n;
  return n;
}

TEST(ExampleCodeset, GreetsAndWritesTheCommandLineTail) {
  std::string codeset = TempFolder() + "vorka_example_hello.vks";
  ASSERT_TRUE(PackSource(Folder() + "hello.vks.txt", codeset));
  vtest::ProcessResult r = RunVorka(codeset, " one  two");
  ASSERT_TRUE(r.started);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.out, "Hello from Vorka\r\none  two");
  EXPECT_EQ(r.exitCode, 0u);
  EXPECT_TRUE(r.boxes.empty());
}

TEST(PackedSource, MembersCallEachOtherAndEscapesAreBytes) {
  std::string source = TempFolder() + "vorka_packed_calls.txt";
  std::string codeset = TempFolder() + "vorka_packed_calls.vks";
  WriteText(source,
            "# member 0 calls member 2; member 1 stays empty\r\n"
            "0 C @2,\"\\x41\\tB\"@Px;\r\n"
            "\r\n"
            "2 C \"two \"@Px;\r\n");
  ASSERT_TRUE(PackSource(source, codeset));
  vtest::ProcessResult r = RunVorka(codeset);
  EXPECT_EQ(r.out, "two A\tB");
  EXPECT_EQ(r.exitCode, 0u) << r.err;
}

// The text search, selection, removal and long arithmetic operators as a
// program meets them: a needle that nearly matches at every offset, unordered
// and repeated indexes, positions past the end, a 20-digit square.
TEST(PackedSource, SearchSelectRemoveAndLongArithmetic) {
  std::string codeset = PackMember0(
      "vorka_operators",
      "\"aabaabaaab\"#\"aaab\"@Px,\"|\"@Px,\"abcabcx\"~#\"abc\"@Px,\"|\"@Px,"
      "\"abc\"#\"abcd\"@Px,\"|\"@Px,\"abcdef\"~|`4,0,4,9,2'@Px,\"|\"@Px,"
      "`a,b,c'|`2,0,5,1'|3@Px,\"|\"@Px,"
      "\"99999999999999999999\"*\"99999999999999999999\"@Px,\"|\"@Px,"
      "\"9999999999999999999800000000000000000001\"/\"99999999999999999999\"@Px;");
  vtest::ProcessResult r = RunVorka(codeset);
  ASSERT_TRUE(r.started);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.out, "6|1|3|bdf|b|9999999999999999999800000000000000000001|99999999999999999999");
  EXPECT_EQ(r.exitCode, 0u) << r.err;
}

TEST(PackedSource, MalformedLinesAreRefused) {
  std::string source = TempFolder() + "vorka_packed_bad.txt";
  WriteText(source, "0 C ;\nnot a member line\n");
  vtest::ProcessResult r = RunCommand(vtest::QuoteArgument(vtest::VorkaPackPath()) + " " +
                               vtest::QuoteArgument(TempFolder() + "vorka_packed_bad.vks") + " --source " +
                               vtest::QuoteArgument(source));
  EXPECT_NE(r.exitCode, 0u);
  EXPECT_NE(r.err.find("line 2"), std::string::npos) << r.err;
}

struct ModeCase {
  const char* name;
  const char* mode;
  size_t runs;   // times member 0 wrote "run"
  size_t boxes;  // "Vorka Error" boxes
};

class ErrorModes : public ::testing::TestWithParam<ModeCase> {};

TEST_P(ErrorModes, AnErrorEndsOrRestartsTheRuntime) {
  const ModeCase& c = GetParam();
  // @QQ names no built-in: error 1.
  std::string codeset =
      PackMember0(std::string("vorka_mode_") + c.name, std::string("\"") + c.mode + "\"@Zi,\"run\"@Px,@QQ;");
  vtest::ProcessResult r = RunVorka(codeset);
  ASSERT_TRUE(r.started);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(Count(r.out, "run"), c.runs) << r.out;
  size_t errorBoxes = 0;
  for (const vtest::MessageBoxSeen& b : r.boxes) errorBoxes += b.title == "Vorka Error";
  EXPECT_EQ(errorBoxes, c.boxes);
  EXPECT_EQ(r.boxes.size(), c.boxes);
  EXPECT_NE(r.exitCode, 0u);
}

INSTANTIATE_TEST_SUITE_P(Runtime, ErrorModes,
                         ::testing::Values(ModeCase{"box_and_end", "0", 1, 1},
                                           // The restart runs member 0 again; a second
                                           // error of the process ends it.
                                           ModeCase{"silent_restart", "1", 2, 0},
                                           ModeCase{"silent_end", "2", 1, 0},
                                           ModeCase{"box_and_restart", "3", 2, 1}),
                         [](const ::testing::TestParamInfo<ModeCase>& i) { return std::string(i.param.name); });

}  // namespace
