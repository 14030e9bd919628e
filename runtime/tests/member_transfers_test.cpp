// Members changed as wholes, as a program meets them in Vorka.exe: FM cuts
// numbered elements and records or trims, MM duplicates, renames, swaps,
// copies and moves, IM inserts, RM converts kinds. The first listset a
// program creates is set 3, the second set 4.
#include <string>

#include <windows.h>

#include <gtest/gtest.h>

#include "vorka_program.h"

namespace {

using vtest::PackMember0;
using vtest::ProcessResult;
using vtest::RunVorka;

// One row of the tables below, run by PrintsItsOutput. A row passes only when the whole output
// matches, so everything a program prints has to be listed in out.
struct ProgramCase {
  // Used twice: as the end of the codeset name given to PackMember0 and as the gtest case name.
  // gtest therefore needs it unique within its table and made of letters, digits and underscores.
  const char* name;
  std::string code;
  // Compared with the raw output. Programs put lists through @LE before @Px, so a list reads
  // {a|b}, a nil reads ~ and an empty answer reads \r\n.
  std::string out;
};

// Holds no state: each row packs and starts a program of its own, so rows can run alone or in any
// order. The tables share this one test body and differ only in their prefix.
class MemberTransfers : public ::testing::TestWithParam<ProgramCase> {};

TEST_P(MemberTransfers, PrintsItsOutput) {
  const ProgramCase& c = GetParam();
  ProcessResult r = RunVorka(PackMember0(std::string("vorka_mt_") + c.name, c.code));
  // These two stop the test, since output and exit code say nothing about a program that never
  // started or was cut off by the time limit.
  ASSERT_TRUE(r.started);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.exitCode, 0u) << r.err;
  // A program may print the right text and still have raised a message box, so the boxes are
  // checked separately and the first one's text is shown on failure.
  EXPECT_TRUE(r.boxes.empty()) << (r.boxes.empty() ? "" : r.boxes[0].text);
}

// Fills member 1 of set 3 with a, b, c, d at positions 0 to 3. The closing comma lets a case
// append its next statement directly.
const char kFourElements[] = "@IU,\"a\"@J1,\"b\"@J1,\"c\"@J1,\"d\"@J1,";
// Eleven elements, so that position 10 (k) exists. Compared as text, "10" would sort before "2";
// the case that uses this list cuts c and k and keeps the other nine.
const char kElevenElements[] =
    "@IU,\"a\"@J1,\"b\"@J1,\"c\"@J1,\"d\"@J1,\"e\"@J1,\"f\"@J1,\"g\"@J1,\"h\"@J1,\"i\"@J1,\"j\"@J1,\"k\"@J1,";

// The argument is {set|member|numbers}, and the numbers mean positions before the cut. Cutting
// {0|2} from a, b, c, d must leave {b|d}; if the positions shifted after the first cut, d would go
// instead of c and {b|c} would remain. A later FM counts afresh: once y is cut from x, y, z, the
// numbers {0|1} cut x and z and leave nil.
INSTANTIATE_TEST_SUITE_P(
    Fm, MemberTransfers,
    ::testing::Values(
        ProgramCase{"fm_cuts_listed_elements",
                    std::string(kFourElements) + "{\"3\",\"1\",{\"0\",\"2\"}}@FM@LE@Px,@V1@LE@Px;",
                    "{3|1|{0|2}}{b|d}"},
        // Sorted first: order, a repeated number and one past the end change nothing.
        ProgramCase{"fm_numbers_in_any_order",
                    std::string(kFourElements) + "{\"3\",\"1\",{\"2\",\"9\",\"0\",\"2\"}}@FM,@V1@LE@Px;", "{b|d}"},
        // Digit runs compare as numbers: 10 comes after 2.
        ProgramCase{"fm_numbers_sort_as_numbers",
                    std::string(kElevenElements) + "{\"3\",\"1\",{\"10\",\"2\"}}@FM,@V1@LE@Px;",
                    "{a|b|d|e|f|g|h|i|j}"},
        ProgramCase{"fm_every_element_leaves_nil",
                    "@IU,\"a\"@J1,\"b\"@J1,{\"3\",\"1\",{\"1\",\"0\"}}@FM,@V1@LE@Px;", "~"},
        ProgramCase{"fm_nil_trims_and_answers_its_argument",
                    std::string(kFourElements) + "{\"3\",\"1\",\"\\x00\"}@FM@LE@Px,@V1@LE@Px;", "{3|1|~}{a|b|c|d}"},
        ProgramCase{"fm_cuts_records",
                    "@IU,{\"3\",\"2\",\"r\"}@RM,\"x\"@J2,\"y\"@J2,\"z\"@J2,{\"3\",\"2\",{\"1\"}}@FM,@V2@LE@Px,"
                    "{\"3\",\"2\",{\"0\",\"1\"}}@FM,@V2@LE@Px;",
                    "{x|z}~"},
        ProgramCase{"fm_absent_member_answers_empty", "@IU,{\"3\",\"7\",{\"0\"}}@FM@LE@Px;", "\r\n"}),
    [](const ::testing::TestParamInfo<ProgramCase>& i) { return std::string(i.param.name); });

// The argument is {{set|member}|{set|member}|letter}, source first. The letters differ in what
// happens to both sides: C and M append to an existing destination, while D and R replace its
// value; C and D keep the source, while M and R leave its slot answering L with nothing in it. The
// D case appends c to the source afterwards, and the destination still reads {a}, which shows that
// the two no longer share a value.
INSTANTIATE_TEST_SUITE_P(
    Mm, MemberTransfers,
    ::testing::Values(
        // C into an existing record member of another set appends copies;
        // the source stays.
        ProgramCase{"mm_copy_appends_record_copies",
                    "@IU,{\"3\",\"1\",\"r\"}@RM,\"a\"@J1,\"b\"@J1,@IL,{\"4\",\"2\",\"r\"}@RM,\"z\"@j2,"
                    "{{\"3\",\"1\"},{\"4\",\"2\"},\"C\"}@MM,@V1@LE@Px,@v2@LE@Px;",
                    "{a|b}{z|a|b}"},
        // M joins and frees the source: its slot is empty afterwards.
        ProgramCase{"mm_move_joins_and_empties_the_source",
                    "@IU,{\"3\",\"1\",\"r\"}@RM,\"a\"@J1,@IL,{\"4\",\"2\",\"r\"}@RM,\"z\"@j2,"
                    "{{\"3\",\"1\"},{\"4\",\"2\"},\"M\"}@MM,{\"3\",\"1\",\"q\"}@RM@Px,@v2@LE@Px;",
                    "L{z|a}"},
        ProgramCase{"mm_copy_joins_list_elements",
                    "@IU,\"a\"@J1,\"b\"@J1,\"x\"@J2,{{\"3\",\"1\"},{\"3\",\"2\"},\"C\"}@MM,@V2@LE@Px,@V1@LE@Px;",
                    "{x|a|b}{a|b}"},
        ProgramCase{"mm_copy_into_an_empty_slot",
                    "@IU,\"a\"@J1,{{\"3\",\"1\"},{\"3\",\"5\"},\"C\"}@MM,\"b\"@J5,@V5@LE@Px,@V1@LE@Px;", "{a|b}{a}"},
        ProgramCase{"mm_swap_exchanges_two_slots",
                    "@IU,\"a\"@J1,\"b\"@J2,{{\"3\",\"1\"},{\"3\",\"2\"},\"S\"}@MM,@V1@LE@Px,@V2@LE@Px;", "{b}{a}"},
        ProgramCase{"mm_duplicate_replaces_the_destination",
                    "@IU,\"a\"@J1,\"b\"@J2,{{\"3\",\"1\"},{\"3\",\"2\"},\"D\"}@MM,\"c\"@J1,@V1@LE@Px,@V2@LE@Px;",
                    "{a|c}{a}"},
        ProgramCase{"mm_rename_moves_the_member",
                    "@IU,\"a\"@J1,\"b\"@J2,{{\"3\",\"1\"},{\"3\",\"2\"},\"R\"}@MM,{\"3\",\"1\",\"q\"}@RM@Px,"
                    "@V2@LE@Px;",
                    "L{a}"},
        // The argument is the value of the member that R frees: it moves to
        // the stack first and stays readable.
        ProgramCase{"mm_argument_inside_the_freed_member",
                    "@IU,\"a\"@J1,{{\"3\",\"1\"},{\"3\",\"2\"},\"R\"}@U2,@V2@MM@LE@Px,@V2@LE@Px;",
                    "{{3|1}|{3|2}|R}{a}"}),
    [](const ::testing::TestParamInfo<ProgramCase>& i) { return std::string(i.param.name); });

// In rm_kinds the letter q only asks for the kind. The output LrL|aLtext reads in order: member 1
// answers L before anything is stored, r after the change and L again after the change back; then
// member 2 answers a, then L, and its value "text" has survived both conversions. Going from r to
// L works here because member 1 holds no records; the refusal rm_records_to_list covers one that
// does.
INSTANTIATE_TEST_SUITE_P(
    ImRm, MemberTransfers,
    ::testing::Values(
        ProgramCase{"im_into_a_nil_listmember",
                    "@IU,\"\\x00\"@U1,{\"3\",\"1\",{\"p\",\"q\"}}@IM,@V1@LE@Px;", "{p|q}"},
        ProgramCase{"im_records_at_the_current_index",
                    "@IU,{\"3\",\"1\",\"r\"}@RM,\"x\"@J1,\"y\"@J1,@F1,{\"3\",\"1\",{\"p\",\"q\"}}@IM,@V1@LE@Px;",
                    "{p|q|x|y}"},
        ProgramCase{"rm_kinds",
                    "@IU,{\"3\",\"1\",\"q\"}@RM@Px,{\"3\",\"1\",\"r\"}@RM,{\"3\",\"1\",\"q\"}@RM@Px,"
                    "{\"3\",\"1\",\"L\"}@RM,{\"3\",\"1\",\"q\"}@RM@Px,\"|\"@Px,\"text\"@U2,{\"3\",\"2\",\"a\"}@RM,"
                    "{\"3\",\"2\",\"q\"}@RM@Px,{\"3\",\"2\",\"L\"}@RM,{\"3\",\"2\",\"q\"}@RM@Px,@V2@Px;",
                    "LrL|aLtext"}),
    [](const ::testing::TestParamInfo<ProgramCase>& i) { return std::string(i.param.name); });

// RS rebuilds a set under its number: values, positions, an open record
// member's cursor and kinds survive; the refused sets answer empty.
INSTANTIATE_TEST_SUITE_P(
    Rs, MemberTransfers,
    ::testing::Values(
        ProgramCase{"rs_keeps_values_and_positions",
                    "@IU,\"a\"@J1,\"b\"@J1,\"c\"@J1,@F1,@K1@Px,\"3\"@RS@Px,@K1@Px,@H1@Px,@V1@LE@Px;",
                    "a3b2{a|b|c}"},
        ProgramCase{"rs_keeps_an_open_record_member",
                    "@IU,{\"3\",\"1\",\"r\"}@RM,{\"p\",\"q\"}@J1,\"y\"@J1,@F1,@O1,@K1@Px,\"3\"@RS@Px,@K1@Px,@C1,"
                    "@V1@LE@Px,\"text\"@U2,{\"3\",\"2\",\"a\"}@RM,\"x\"@J4,\"3\"@RS,@V2@Px,{\"3\",\"2\",\"q\"}@RM@Px,"
                    "{\"3\",\"3\",\"q\"}@RM@Px,@V4@LE@Px;",
                    "p3q{{p|q}|y}textaL{x}"},
        ProgramCase{"rs_grows_again_after_compaction",
                    "@IU,\"a\"@J1,\"3\"@RS,\"b\"@J1,\"c\"@J9,\"3\"@RS,\"d\"@J1,@V1@LE@Px,@V9@LE@Px;", "{a|b|d}{c}"},
        ProgramCase{"rs_refusals_answer_empty",
                    "\"0\"@RS@LE@Px,\"1\"@RS@LE@Px,\"2\"@RS@LE@Px,\"99\"@RS@LE@Px,\"\"@RS@LE@Px;",
                    "\r\n\r\n\r\n\r\n\r\n"}),
    [](const ::testing::TestParamInfo<ProgramCase>& i) { return std::string(i.param.name); });

// Listset files that do not load leave nothing opened and tell why through
// Zo; ML pops back to the mark that the open pushed.
INSTANTIATE_TEST_SUITE_P(
    Listsets, MemberTransfers,
    ::testing::Values(ProgramCase{"gl_missing_file",
                                  "\"C:/no_such_folder/none.vls\"@GL@LE@Px,\"|\"@Px,@Zo@LE@Px,\"|\"@Px,@QL@LE@Px;",
                                  "\r\n|{GL|1|3}|\r\n"},
                      ProgramCase{"ml_pops_to_the_open_mark",
                                  "@IU,\"4\"@MU,\"7\"@MU,\"\\x00\"@MU@Px,\"\"@MU,\"\\x00\"@MU@Px,\"\"@MU,\"\"@MU,"
                                  "\"\\x00\"@MU@LE@Px;",
                                  "74\r\n"}),
    [](const ::testing::TestParamInfo<ProgramCase>& i) { return std::string(i.param.name); });

// Refusals: the program runs in error mode 1 and prints the error of its
// first run after the restart.
struct ErrorCase {
  const char* name;
  // Appended after the common opening, so it must be complete program text with its own closing
  // semicolon.
  std::string failing;
  // Kept as text because it is compared inside braces: "41" is expected as {41}.
  const char* number;
};
// Separate from MemberTransfers because a refused program is judged by the start of its output
// alone; its exit code and boxes are not looked at.
class MemberTransferError : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(MemberTransferError, IsReportedByNumber) {
  const ErrorCase& c = GetParam();
  // The opening prints the error list and a bar before the failing statement is reached. The first
  // run thus prints {0}|, and the run after the restart prints the number that the first one
  // raised.
  ProcessResult r = RunVorka(PackMember0(std::string("vorka_mt_err_") + c.name,
                                           "1@Zi,\"\\x00\"@Zh$2~$1@LE@Px,\"|\"@Px," + c.failing));
  ASSERT_TRUE(r.started);
  ASSERT_FALSE(r.timedOut);
  // Keeps the output up to and including the second bar. For {0}|{4}|... the bars stand at 3 and
  // 7, so eight characters remain. With fewer than two bars the outer find gives npos, adding 1
  // wraps it to 0, and the empty string that results fails the comparison.
  EXPECT_EQ(r.out.substr(0, r.out.find('|', r.out.find('|') + 1) + 1), std::string("{0}|{") + c.number + "}|")
      << r.out.substr(0, 80);
}

// The number depends on the operation as well as on the mistake: a set that does not exist is 38
// for MM but 36 for RM. An argument of the wrong shape is 4, except that FM given plain text
// reports 3. Set 1 is refused with 42 by both MM and RM.
INSTANTIATE_TEST_SUITE_P(
    Refusals, MemberTransferError,
    ::testing::Values(
        ErrorCase{"fm_not_a_list", "@IU,\"a\"@FM;", "3"},
        ErrorCase{"fm_two_elements", "@IU,{\"3\",\"1\"}@FM;", "4"},
        ErrorCase{"fm_number_not_plain", "@IU,\"a\"@J1,{\"3\",\"1\",{\"x\"}}@FM;", "4"},
        ErrorCase{"fm_position_outside_current_listset",
                  "@IU,\"a\"@J1,\"b\"@J1,@FU,{\"3\",\"1\",{\"0\"}}@FM;", "41"},
        ErrorCase{"mm_same_pair_twice", "@IU,\"a\"@J1,{{\"3\",\"1\"},{\"3\",\"1\"},\"C\"}@MM;", "4"},
        ErrorCase{"mm_bad_operation", "@IU,\"a\"@J1,{{\"3\",\"1\"},{\"3\",\"2\"},\"X\"}@MM;", "4"},
        ErrorCase{"mm_from_a_variable_set", "@IU,{{\"1\",\"0\"},{\"3\",\"2\"},\"C\"}@MM;", "42"},
        ErrorCase{"mm_missing_set", "@IU,{{\"3\",\"1\"},{\"9\",\"2\"},\"C\"}@MM;", "38"},
        ErrorCase{"mm_kinds_differ", "@IU,\"a\"@J1,{\"3\",\"2\",\"r\"}@RM,{{\"3\",\"1\"},{\"3\",\"2\"},\"C\"}@MM;", "20"},
        // The running member is never replaced or joined into.
        ErrorCase{"mm_onto_the_running_member", "@IU,\"a\"@J1,{{\"3\",\"1\"},{\"0\",\"0\"},\"D\"}@MM;", "42"},
        ErrorCase{"mm_running_member_moved_away", "@IU,{{\"0\",\"0\"},{\"3\",\"1\"},\"R\"}@MM;", "42"},
        ErrorCase{"im_missing_member", "@IU,{\"3\",\"4\",{\"a\"}}@IM;", "21"},
        ErrorCase{"im_into_an_atomic_member", "@IU,{\"3\",\"1\",\"a\"}@RM,{\"3\",\"1\",{\"a\"}}@IM;", "98"},
        ErrorCase{"im_not_a_list", "@IU,\"a\"@J1,{\"3\",\"1\",\"a\"}@IM;", "4"},
        ErrorCase{"rm_bad_letter", "@IU,{\"3\",\"1\",\"x\"}@RM;", "4"},
        ErrorCase{"rm_missing_set", "{\"9\",\"1\",\"q\"}@RM;", "36"},
        ErrorCase{"rm_variable_set", "{\"1\",\"1\",\"r\"}@RM;", "42"},
        ErrorCase{"ml_empty_on_an_empty_stack", "\"\"@ML;", "85"},
        ErrorCase{"pl_without_a_listset", "\"x.vls\"@PL;", "19"},
        ErrorCase{"wl_without_a_listset", "\"x.vls\"@WL;", "19"},
        ErrorCase{"rm_records_to_list", "@IU,{\"3\",\"1\",\"r\"}@RM,\"x\"@J1,{\"3\",\"1\",\"L\"}@RM;", "20"}),
    [](const ::testing::TestParamInfo<ErrorCase>& i) { return std::string(i.param.name); });

}  // namespace
