// Listsets, list members and byte-buffer members as a program meets them in
// Vorka.exe: opening and closing listsets, walking, inserting, replacing,
// deleting and sorting inside members, with the exact output.
#include <string>

#include "program_runner.h"

namespace {

using vtest::PackMember0;
using vtest::ProcessResult;
using vtest::RunRuntime;

struct ProgramCase {
  const char* name;
  std::string code;
  std::string out;
};

class ListmemberProgram : public ::testing::TestWithParam<ProgramCase> {};

TEST_P(ListmemberProgram, PrintsItsOutput) {
  const ProgramCase& c = GetParam();
  ProcessResult r = RunRuntime(PackMember0(std::string("vorka_lm_") + c.name, c.code));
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
        ProgramCase{"walk", "@IU,\"a\"@J1,\"b\"@J1,\"c\"@J1,@F1,@K1@Px,@K1@Px,@H1@Px;", "ab2"}),
    [](const ::testing::TestParamInfo<ProgramCase>& i) { return std::string(i.param.name); });

}  // namespace
