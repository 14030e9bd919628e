// Listsets, list members and byte-buffer members as a program meets them in
// Vorka.exe: opening and closing listsets, walking, inserting, replacing,
// deleting and sorting inside members, with the exact output.
#include <random>
#include <set>
#include <string>
#include <vector>

#include <windows.h>

#include <gtest/gtest.h>

#include "vorka_program.h"

namespace {

using vtest::PackMember0;
using vtest::ProcessResult;
using vtest::RunVorka;

struct ProgramCase {
  const char* name;
  std::string code;
  std::string out;
};

class ListmemberProgram : public ::testing::TestWithParam<ProgramCase> {};

TEST_P(ListmemberProgram, PrintsItsOutput) {
  const ProgramCase& c = GetParam();
  ProcessResult r = RunVorka(PackMember0(std::string("vorka_lm_") + c.name, c.code));
  ASSERT_TRUE(r.started);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.exitCode, 0u) << r.err;
  EXPECT_TRUE(r.boxes.empty()) << (r.boxes.empty() ? "" : r.boxes[0].text);
}

INSTANTIATE_TEST_SUITE_P(
    Listsets, ListmemberProgram,
    ::testing::Values(
        ProgramCase{"append_twice", "@IU,\"a\"@J1,\"b\"@J1,@V1@LE@Px;", "{a|b}"},
        ProgramCase{"walk", "@IU,\"a\"@J1,\"b\"@J1,\"c\"@J1,@F1,@K1@Px,@K1@Px,@H1@Px;", "ab2"},
        ProgramCase{"lower_stack", "@IL,\"x\"@i3,\"y\"@i3,@v3@LE@Px,@QL^n,@CL,@QL@Px,\"|\"@Px,n@OL,@v3@LE@Px;",
                    "{y|x}\r\n|{y|x}"},
        ProgramCase{"insert_replace_delete", "@IU,\"a\"@J1,\"b\"@J1,\"c\"@J1,@F1,@N1,\"B\"@W1,@N1,@D1@Px,@V1@LE@Px;",
                    "c{a|B}"},
        ProgramCase{"sort_inside_member", "@IU,{\"b\",\"a\",\"\",\"b\"}@U1,\"AK\"@S1,@V1@LE@Px;", "{a|b}"},
        ProgramCase{"sublist_walk", "@IU,{{\"x\",\"y\"},\"z\"}@U1,@O1,@N1,@R1@Px,\"w\"@J1,@C1,@V1@LE@Px;",
                    "y{{x|y|w}|z}"},
                ProgramCase{"wild_member", "@IU,\"4\"@MU,\"a\"@J#,\"b\"@J#,@V#@LE@Px,\"\\x00\"@MU@Px,@CU,\"\\x00\"@MU@Px,\"|\"@Px;",
                    "{a|b}4\r\n|"},
        // The set header grows (slot 300) while '@U#' keeps member 4: the
        // next '@U#' finds the member again.
        ProgramCase{"wild_member_header_growth",
                    "@IU,\"4\"@MU,\"a\"@J#,\"x\"@J300,\"b\"@J#,@V#@LE@Px,@V300@LE@Px;", "{a|b}{x}"},
        ProgramCase{"opened_stacks", "@IU,@KS@LE@Px,@IU,@KS$1@CV@Px,@CU,@CU,@KS@LE@Px;", "{~|~}1{~|~}"},
        ProgramCase{"delete_on_close", "@IU,\"kept\"@J1,@V1,@DU@LE@Px,@QU@Px,\"|\"@Px;", "{kept}\r\n|"},
        ProgramCase{"keyed_store_versions",
                    "{\"cfg\",\"A\"}@NS@Px,\"|\"@Px,\"8080\"^_\"port\",_\"port\"@Px,\"|\"@Px,{\"cfg\",\"C\"}@NS@Px,"
                    "\"|\"@Px,\"9090\"^_\"port\",_\"port\"@Px,\"|\"@Px,{\"cfg\",\"U\"}@NS@Px,\"|\"@Px,"
                    "{\"cfg\",\"A\"}@NS,_\"port\"@Px;",
                    "2|8080|3|9090|\r\n|8080"},
        // 5000 keys put in a scrambled order (i * 7919 mod 5003), copied to
        // another store through NS and every one found there.
        ProgramCase{"keyed_store_many_keys",
                    "\"5000\"@DO{-1 ^i,i*\"7919\"\\x5C\"5003\"^k,k^_{k},i-1},{\".\",\"D\",\"c\"}@NS,\"0\"^n,"
                    "\"5000\"@DO{-1 ^i,i*\"7919\"\\x5C\"5003\"^k,IF{_{\"c\",k} n+1^n},i-1},n@Px,\"|\"@Px,_\"2916\"@Px,"
                    "\"|\"@Px,_\"5003\"@LE@Px,\"|\"@Px;",
                    "5000|2916|\r\n|"},
        ProgramCase{"keyed_store_forms", "\"v\"^_\"k\",_{\"k\"}@Px,_`.,k'@Px,_{\".\",\"k\"}@Px,\"\"^_\"k\",(_\"k\")@LE@Px,\"|\"@Px;",
                    "vvv\r\n|"},
        ProgramCase{"keyed_directory", "{\"b\",\"I\"}@NS,{\"a\",\"I\"}@NS,\"\\x00\"@NS@LE@Px;", "{{.|1}|{a|3}|{b|2}}"}),
    [](const ::testing::TestParamInfo<ProgramCase>& i) { return std::string(i.param.name); });

// A listset written by WU, loaded again by GL and read through the lower
// stack; PU writes and deletes.
TEST(ListsetFiles, WrittenAndLoadedAgain) {
  std::string path = vtest::TempFolder() + "vorka_lm_written.vls";
  for (char& c : path)
    if (c == '\\') c = '/';
  DeleteFileA(path.c_str());
  std::string code = "@IU,\"a\"@J1,\"b\"@J1,\"" + path + "\"@WU,@CU,\"" + path +
                     "\"@GL^n,@v1@LE@Px,\"|\"@Px,@QL@Px,\"|\"@Px,n@Px,\"|\"@Px,\"" + path +
                     "\"@PL,@QL@Px,\"|\"@Px,n@OL;";
  ProcessResult r = RunVorka(PackMember0("vorka_lm_files", code));
  ASSERT_TRUE(r.started);
  ASSERT_FALSE(r.timedOut);
  // The set number is the same in the three places; after PL it is gone, so
  // opening it again fails (error 38 ends the run).
  ASSERT_EQ(r.out.substr(0, 6), "{a|b}|") << r.out;
  std::string rest = r.out.substr(6);
  std::string number = rest.substr(0, rest.find('|'));
  EXPECT_FALSE(number.empty());
  EXPECT_EQ(rest, number + "|" + number + "|\r\n|");
  EXPECT_NE(r.exitCode, 0u);
  EXPECT_NE(GetFileAttributesA(path.c_str()), INVALID_FILE_ATTRIBUTES);
  DeleteFileA(path.c_str());
}

// Record and byte-buffer members as a listset file brings them: records
// walked and appended, an opened record, bytes read and appended.
TEST(ListsetFiles, RecordAndByteBufferMembers) {
  std::string source = vtest::TempFolder() + "vorka_lm_members.txt";
  std::string file = vtest::TempFolder() + "vorka_lm_members.vls";
  vtest::WriteText(source, "0 r \\x01a\\x03b\\x03\\x01x\\x03y\\x02\\x02\n1 a abcdef\n2 L \\x01p\\x03q\\x02\n");
  ASSERT_TRUE(vtest::PackSource(source, file));
  std::string path = file;
  for (char& c : path)
    if (c == '\\') c = '/';
  std::string code = "\"" + path +
                     "\"@GU,@V0@LE@Px,\"|\"@Px,\"c\"@J0,@V0@LE@Px,\"|\"@Px,@F0,@K0@Px,@H0@Px,\"|\"@Px,"
                     "@N0,@O0,@R0@Px,\"w\"@J0,@C0,@V0@LE@Px,\"|\"@Px,"
                     "\"3\"@G1@Px,@V1@Px,\"|\"@Px,\"zz\"@J1,@V1@Px,\"|\"@Px,@V2@LE@Px;";
  ProcessResult r = RunVorka(PackMember0("vorka_lm_member_kinds", code));
  ASSERT_TRUE(r.started);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.out, "{a|b|{x|y}}|{a|b|{x|y}|c}|a1|x{a|b|{x|y|w}|c}|abcabcdef|abcdefzz|{p|q}");
  EXPECT_EQ(r.exitCode, 0u) << r.err;
  EXPECT_TRUE(r.boxes.empty()) << (r.boxes.empty() ? "" : r.boxes[0].text);
}

// Members whose bytes are random between an opening and a closing (fixed
// seeds), walked and changed by every kind of letter: each run ends
// normally or in a numbered error of the list routines, never in a fault.
TEST(ListsetFiles, MalformedMemberDataEndsInNumberedErrors) {
  const std::set<std::string> numbered = {"0", "3", "4", "11", "40", "41", "44", "45", "57"};
  const char alphabet[] = {'\x01', '\x02', '\x03', '\x00', 'a', 'b'};
  std::vector<std::string> programs;
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    std::mt19937 rng(seed);
    std::string source;
    for (int member = 0; member < 4; ++member) {
      source += std::to_string(member) + " L \\x01";
      uint32_t n = 1 + rng() % 30;
      for (uint32_t i = 0; i < n; ++i) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(alphabet[rng() % 6]));
        source += hex;
      }
      source += "\\x02\n";
    }
    std::string name = "vorka_lm_random_" + std::to_string(seed);
    std::string sourceFile = vtest::TempFolder() + name + ".txt";
    std::string file = vtest::TempFolder() + name + ".vls";
    vtest::WriteText(sourceFile, source);
    ASSERT_TRUE(vtest::PackSource(sourceFile, file));
    for (char& c : file)
      if (c == '\\') c = '/';
    // The letters that refuse most come last, so that the walk meets as
    // many letters as it can before its first error.
    std::string walk;
    for (int member = 0; member < 4; ++member) {
      std::string m = std::to_string(member);
      for (const char* step : {"@F", "@K", "@N", "@R", "@A", "@H", "@L", "@P", "@Q", "@B", "@M", "\"x\"@I", "@D",
                               "\"{a}\"@E", "\"{a}\"@Y", "\"{a}\"@Z", "\"{a}\"@X", "\"yy\"@W", "\"2\"@T",
                               "\"z\"@J", "@V"})
        walk += std::string(step) + m + ",";
    }
    for (int member = 0; member < 4; ++member) {
      std::string m = std::to_string(member);
      for (const char* step : {"\"{3}\"@T", "\"AK\"@S", "\"F\"@S", "{\"a\"}@G", "@O", "@C"})
        walk += std::string(step) + m + ",";
    }
    programs.push_back(PackMember0(name, "1@Zi,\"\\x00\"@Zh$2~$1@LE@Px,\"|\"@Px,\"" + file + "\"@GU," + walk +
                                             "\"end\"@Px;"));
  }
  // Every program is packed before the first one runs.
  for (const std::string& program : programs) {
    ProcessResult r = RunVorka(program);
    ASSERT_TRUE(r.started);
    ASSERT_FALSE(r.timedOut) << program << " " << r.out;
    ASSERT_EQ(r.out.substr(0, 4), "{0}|") << program << r.out;
    if (r.exitCode == 0) {
      EXPECT_EQ(r.out.substr(r.out.size() - 3), "end") << program;
      continue;
    }
    // The restarted run names the first error.
    size_t open = r.out.find('{', 4), close = r.out.find('}', 4);
    ASSERT_NE(open, std::string::npos) << program << r.out;
    std::string number = r.out.substr(open + 1, close - open - 1);
    EXPECT_TRUE(numbered.count(number)) << program << " error " << number;
  }
}

// Programs whose first error is reported by number: the restarted run
// shows it in the fault-module list ({module|ErrorNumber|...}).
struct ErrorCase {
  const char* name;
  std::string failing;
  const char* number;
};
class ListmemberError : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ListmemberError, IsReportedByNumber) {
  const ErrorCase& c = GetParam();
  ProcessResult r = RunVorka(
      PackMember0(std::string("vorka_lme_") + c.name, "1@Zi,\"\\x00\"@Zh$2~$1@LE@Px,\"|\"@Px," + c.failing));
  ASSERT_TRUE(r.started);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.out.substr(0, r.out.find('|', r.out.find('|') + 1) + 1), std::string("{0}|{") + c.number + "}|")
      << r.out.substr(0, 80);
  EXPECT_NE(r.exitCode, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Listsets, ListmemberError,
    ::testing::Values(ErrorCase{"atomic_flag", "@IU,\"abc\"@U1,@K1;", "95"},
                      ErrorCase{"close_empty", "@CU;", "35"},
                      ErrorCase{"not_opened", "@V1;", "36"},
                      ErrorCase{"close_open_member", "@IU,{{\"a\"}}@U1,@O1,@CU;", "30"},
                      ErrorCase{"close_open_member_lower", "@IL,{{\"a\"}}@u1,@o1,@CL;", "29"},
                      ErrorCase{"ml_too_big", "\"70000\"@ML;", "68"},
                      ErrorCase{"open_not_number", "\"x\"@OL;", "18"},
                      ErrorCase{"c_at_depth_0", "@IU,\"a\"@J1,@C1;", "45"},
                      ErrorCase{"o_on_text", "@IU,\"a\"@J1,@F1,@O1;", "40"},
                      ErrorCase{"store_default_free", "{\".\",\"F\"}@NS;", "4"},
                      ErrorCase{"store_default_pop", "{\".\",\"U\"}@NS;", "4"},
                      ErrorCase{"key_control_byte", "_\"a\\x01\";", "4"},
                      ErrorCase{"key_brace_unclosed", "_{\"k\";", "2"},
                      ErrorCase{"put_to_argument", "\"v\"^_5;", "14"},
                      ErrorCase{"underscore_other", "_x;", "2"},
                      ErrorCase{"trace_letter", "{\"Zk\",\"x\"}@Im;", "4"},
                      ErrorCase{"trace_without_letter", "{\"Zk\"}@Im;", "4"},
                      ErrorCase{"options_not_a_list", "\"Zk\"@Im;", "4"},
                      ErrorCase{"code_position_not_a_pair", "\"x\"@MS;", "4"},
                      ErrorCase{"code_position_three_elements", "{\"1\",\"2\",\"3\"}@MS;", "4"}),
    [](const ::testing::TestParamInfo<ErrorCase>& i) { return std::string(i.param.name); });

// MS names where code runs: the innermost member call, or a pair given as a
// list; the name comes from the set's last member when it is a kind-'M' name
// list (element n + 1 names member n).
TEST(CodePositions, NameTheRunningMemberFromTheSetsNameList) {
  std::string source = vtest::TempFolder() + "vorka_lm_code_position.txt";
  std::string codeset = vtest::TempFolder() + "vorka_lm_code_position.vks";
  vtest::WriteText(source,
                   "0 C @QS@Px,\"|\"@Px,\"\"@MS@LE@Px,\"|\"@Px,@1,\"|\"@Px,{\"9\",\"1\"}@MS@LE@Px,\"|\"@Px,"
                   "@QS^s,{s,\"2\"}@MS@LE@Px,\"|\"@Px,{s,\"3\"}@MS@LE@Px;\n"
                   "1 C \"\"@MS@LE@Px;\n"
                   "3 M \\x01names\\x03main\\x03helper\\x03\\x02\n");
  ASSERT_TRUE(vtest::PackSource(source, codeset));
  ProcessResult r = RunVorka(codeset);
  ASSERT_TRUE(r.started);
  ASSERT_FALSE(r.timedOut);
  std::string set = r.out.substr(0, r.out.find('|'));
  ASSERT_FALSE(set.empty()) << r.out;
  // Member 2 has an empty name element and member 3 none at all.
  EXPECT_EQ(r.out, set + "|{" + set + "|0|main}|{" + set + "|1|helper}|{9|1}|{" + set + "|2}|{" + set + "|3}");
  EXPECT_EQ(r.exitCode, 0u) << r.err;
}

// After an error the restarted program reads with Zk and Zq what the
// opened-listset stacks held when the error came.
TEST(OpenedStacksAtError, AreKeptForTheRestartedProgram) {
  ProcessResult r = RunVorka(PackMember0(
      "vorka_lm_stacks_at_error",
      "1@Zi,@Zk@LE@Px,\"#\"@Px,@Zq@LE@Px,\"#\"@Px,@IU,@QU@Px,\"#\"@Px,@IU,@QU@Px,\"#\"@Px,@IL,@QL@Px,\"#\"@Px,"
      "@QQ;"));
  ASSERT_TRUE(r.started);
  ASSERT_FALSE(r.timedOut);
  std::vector<std::string> parts;
  for (size_t at = 0;;) {
    size_t mark = r.out.find('#', at);
    if (mark == std::string::npos) break;
    parts.push_back(r.out.substr(at, mark - at));
    at = mark + 1;
  }
  ASSERT_GE(parts.size(), 7u) << r.out;
  // First run: nothing kept yet. Zk is empty, Zq lists two empty elements.
  EXPECT_EQ(parts[0], "\r\n");
  EXPECT_EQ(parts[1], "{|}");
  const std::string& a = parts[2];
  const std::string& b = parts[3];
  const std::string& c = parts[4];
  // Upper: b open, a saved (the oldest entry, none, is left out); lower: c
  // open, nothing saved; both traces off.
  EXPECT_EQ(parts[5], "{{" + a + "}|~|~|~}");
  EXPECT_EQ(parts[6], "{" + b + "|" + c + "}");
  EXPECT_NE(r.exitCode, 0u);
}

// With the lower trace on (Im option Zk), the error snapshot lists the sets
// still open on that stack, each with the code position that opened it.
TEST(OpenedStacksAtError, CarryTheListsetTrace) {
  ProcessResult r = RunVorka(PackMember0(
      "vorka_lm_trace_at_error",
      "1@Zi,@Zk@LE@Px,\"#\"@Px,@QS@Px,\"#\"@Px,{\"Zk\",\"L\"}@Im,@IL,@QL@Px,\"#\"@Px,@IL,@QL@Px,\"#\"@Px,"
      "@CL,@QQ;"));
  ASSERT_TRUE(r.started);
  ASSERT_FALSE(r.timedOut);
  std::vector<std::string> parts;
  for (size_t at = 0;;) {
    size_t mark = r.out.find('#', at);
    if (mark == std::string::npos) break;
    parts.push_back(r.out.substr(at, mark - at));
    at = mark + 1;
  }
  ASSERT_GE(parts.size(), 5u) << r.out;
  EXPECT_EQ(parts[0], "\r\n");
  const std::string& set = parts[1];
  const std::string& a = parts[2];
  // The restarted run: set b was closed again, so the trace lists a only.
  EXPECT_EQ(parts[4], "{~|~|~|{{" + a + "|{" + set + "|0}}}}");
  EXPECT_NE(r.exitCode, 0u);
}

}  // namespace
