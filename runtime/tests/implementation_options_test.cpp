// Built-in Im as a program meets it in Vorka.exe: the digest options decide
// whether a codeset with a wrong digest loads, options without effect answer
// empty, and malformed options are error 4.
#include <windows.h>

#include <cstdio>
#include <string>

#include <windows.h>

#include <gtest/gtest.h>

#include "vorka_program.h"

namespace {

using vtest::PackSource;
using vtest::PackMember0;
using vtest::ProcessResult;
using vtest::RunVorka;
using vtest::TempFolder;
using vtest::WriteText;

std::string ReadAll(const std::string& path) {
  std::string bytes;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return bytes;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
  fclose(f);
  return bytes;
}

std::string ProgramPath(std::string path) {
  for (char& c : path)
    if (c == '\\') c = '/';
  return path;
}

// A codeset whose member 0 prints "one", with a digest record, and a copy
// whose text says "two" under the same digest.
TEST(ImplementationOptions, DigestVerificationCanBeSwitchedOff) {
  std::string source = TempFolder() + "vorka_im_digest.txt";
  std::string good = TempFolder() + "vorka_im_digest.vks";
  std::string bad = TempFolder() + "vorka_im_digest_changed.vks";
  WriteText(source, "0 C \"one\"@Px;\n");
  ASSERT_TRUE(PackSource(source, good));
  std::string bytes = ReadAll(good);
  size_t at = bytes.find("one");
  ASSERT_NE(at, std::string::npos);
  bytes.replace(at, 3, "two");
  WriteText(bad, bytes);
  ProcessResult r = RunVorka(PackMember0("vorka_im_digest_run",
                                           "\"" + ProgramPath(bad) + "\"@GF@LE@Px,\"|\"@Px,{\"HM\",\"2\"}@Im,\"" +
                                               ProgramPath(bad) + "\"@XF,\"|\"@Px,{\"HM\",\"0\"}@Im,\"" +
                                               ProgramPath(good) + "\"@XF;"));
  ASSERT_TRUE(r.started);
  ASSERT_FALSE(r.timedOut);
  // Refused while verified; loaded and run once verification is off.
  EXPECT_EQ(r.out, "\r\n|two|one");
  EXPECT_EQ(r.exitCode, 0u) << r.err;
}

struct ProgramCase {
  const char* name;
  std::string code;
  std::string out;
};
class ImplementationOptionPrograms : public ::testing::TestWithParam<ProgramCase> {};

TEST_P(ImplementationOptionPrograms, PrintsItsOutput) {
  const ProgramCase& c = GetParam();
  ProcessResult r = RunVorka(PackMember0(std::string("vorka_im_") + c.name, c.code));
  ASSERT_TRUE(r.started);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.exitCode, 0u) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Answers, ImplementationOptionPrograms,
    ::testing::Values(
        // Options without an effect here, and arguments an option does not
        // know, answer empty; options that take effect leave the value.
        ProgramCase{"no_effect_answers_empty",
                    "{\"Wh\"}@Im@LE@Px,{\"Wm\"}@Im@LE@Px,{\"QQ\"}@Im@LE@Px,{\"BT\",\"x\"}@Im@LE@Px,"
                    "{\"EK\",\"7\"}@Im@LE@Px;",
                    "\r\n\r\n\r\n\r\n\r\n"},
        ProgramCase{"effects_keep_the_value",
                    "{\"BT\",\"F\"}@Im@LE@Px,{\"BT\",\"f\"}@Im@LE@Px,{\"Gc\",\"2\"}@Im@LE@Px,{\"HM\",\"0\"}@Im@LE@Px,"
                    "{\"EK\",\"1\"}@Im@LE@Px,{\"EK\"}@Im@LE@Px;",
                    "{BT|F}{BT|f}{Gc|2}{HM|0}{EK|1}{EK}"},
        // Redirection stays on in a 32-bit system: Q answers empty.
        ProgramCase{"redirection_query", "{\"YD\",\"Q\"}@Im@LE@Px;", "\r\n"}),
    [](const ::testing::TestParamInfo<ProgramCase>& i) { return std::string(i.param.name); });

struct ErrorCase {
  const char* name;
  std::string failing;
};
class ImplementationOptionError : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ImplementationOptionError, IsErrorFour) {
  const ErrorCase& c = GetParam();
  ProcessResult r = RunVorka(PackMember0(std::string("vorka_im_err_") + c.name,
                                           "1@Zi,\"\\x00\"@Zh$2~$1@LE@Px,\"|\"@Px," + c.failing));
  ASSERT_TRUE(r.started);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.out.substr(0, 8), "{0}|{4}|") << r.out.substr(0, 80);
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, ImplementationOptionError,
    ::testing::Values(ErrorCase{"not_a_list", "\"HM\"@Im;"}, ErrorCase{"digest_above_3", "{\"HM\",\"4\"}@Im;"},
                      ErrorCase{"digest_without_number", "{\"HM\"}@Im;"},
                      ErrorCase{"line_option_above_2", "{\"Gc\",\"3\"}@Im;"},
                      ErrorCase{"line_option_without_number", "{\"Gu\"}@Im;"}, ErrorCase{"eo", "{\"EO\"}@Im;"},
                      ErrorCase{"trace_letter", "{\"Zk\",\"x\"}@Im;"}),
    [](const ::testing::TestParamInfo<ErrorCase>& i) { return std::string(i.param.name); });

}  // namespace
