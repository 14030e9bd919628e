// Record sets as a program meets them: the sixteen built-ins run by Vorka.exe
// on the in-runtime engine, from one conformance table of program fragments
// and their answers, and a table of calls that end in numbered errors.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "vorka_program.h"

namespace {

// Shapes the fragments share. D: tag "T" of set 0, two key fields (tag 0).
// K: tag "K", one key field (tag 1). S: tag "S", three key fields (tag 2).
const std::string kTags = "{0,\"T\",2}@TC(0)^D,{0,\"K\",1}@TC(0)^K,{0,\"S\",3}@TC(0)^S,";
// "|" between answers.
const std::string kBar = ",\"|\"@Px,";
std::string Show(const std::string& value) { return value + "@LE@Px"; }
// Records {a|b}->{x}, {c|d}->{y}, {b|a}->{z} in that set order.
const std::string kThree = "{{\"a\",\"b\"},{\"x\"}}@CC(D),{{\"c\",\"d\"},{\"y\"}}@CC(D),{{\"b\",\"a\"},{\"z\"}}@CC(D),";
// k1 k2 k3 in the one-key tag.
const std::string kKeys = "{{\"k1\"},{1}}@CC(K),{{\"k2\"},{2}}@CC(K),{{\"k3\"},{3}}@CC(K),";
const std::string kNil = "\"\\x00\"";

// Every row runs on both engines: the in-runtime engine, and the DAVO 3
// engine, which the runtime chooses when the file "davo3on" lies beside it.
// A row gives the DAVO 3 engine's answer where the engines differ.
enum Engine { kInRuntime, kDavo3 };
const auto kEngines = ::testing::Values(kInRuntime, kDavo3);

// A copy of the runtime with the marker file beside it, made once.
std::string Davo3Runtime() {
  static std::string exe = [] {
    std::string folder = vtest::TempFolder() + "vorka_davo3_" + std::to_string(GetCurrentProcessId()) + "\\";
    CreateDirectoryA(folder.c_str(), nullptr);
    std::string e = folder + "Vorka.exe";
    CopyFileA(vtest::WinePath(VORKA_EXE_FOR_TESTS).c_str(), e.c_str(), FALSE);
    HANDLE h = CreateFileA((folder + "davo3on").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    CloseHandle(h);
    return e;
  }();
  return exe;
}

vtest::ProcessResult RunOn(Engine engine, const std::string& codeset) {
  if (engine == kInRuntime) return vtest::RunVorka(codeset);
  vtest::ProcessOptions o;
  o.commandLine = vtest::QuoteArgument(Davo3Runtime()) + " " + vtest::QuoteArgument(codeset);
  o.timeoutMs = 60000;
  return vtest::RunProcess(o);
}

// Whether the marker makes the DAVO 3 engine serve: its ZC 5 answers empty
// where the in-runtime engine answers its compaction mode.
bool Davo3Serves() {
  static int serves = -1;
  if (serves < 0) {
    std::string codeset = vtest::PackProgram("vorka_rs_davo3_probe", "0 C \"?\"@ZC(5)@Px;\n");
    serves = RunOn(kDavo3, codeset).out == "A" ? 0 : 1;
  }
  return serves == 1;
}

#define SKIP_UNLESS_ENGINE(engine)                                                                     \
  if ((engine) == kDavo3 && !Davo3Serves())                                                            \
  GTEST_SKIP() << "the DAVO 3 engine is not built into this runtime: with \"davo3on\" beside it the " \
                  "in-runtime engine serves"

struct Row {
  const char* name;
  std::string code;      // member 0 after kTags
  std::string expected;  // standard output, in list notation
  std::string members;   // further member lines
  std::string davo3;     // the DAVO 3 engine's output where it differs
};

class RecordSetFunctions : public ::testing::TestWithParam<std::tuple<Row, Engine>> {};

TEST_P(RecordSetFunctions, Answer) {
  const Row& c = std::get<0>(GetParam());
  Engine engine = std::get<1>(GetParam());
  SKIP_UNLESS_ENGINE(engine);
  std::string codeset =
      vtest::PackProgram(std::string("vorka_rs_") + c.name, "0 C " + kTags + c.code + ";\n" + c.members);
  ASSERT_FALSE(codeset.empty());
  vtest::ProcessResult r = RunOn(engine, codeset);
  ASSERT_TRUE(r.started);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(vtest::Notation(r.out), engine == kDavo3 && !c.davo3.empty() ? c.davo3 : c.expected) << c.code;
  EXPECT_EQ(r.exitCode, 0u) << r.err;
  EXPECT_TRUE(r.boxes.empty()) << (r.boxes.empty() ? "" : r.boxes[0].text);
}

std::string Name(const ::testing::TestParamInfo<std::tuple<Row, Engine>>& i) {
  return std::string(std::get<0>(i.param).name) + (std::get<1>(i.param) == kDavo3 ? "_davo3" : "");
}

INSTANTIATE_TEST_SUITE_P(
    Tags, RecordSetFunctions,
    ::testing::Combine(::testing::Values(
        Row{"designators", Show("D") + kBar + Show("K") + kBar + Show("S"), "{0|0}|{0|1}|{0|2}"},
        // The same name twice gives the same tag; the name index is in byte order.
        Row{"same_name", Show("{0,\"T\",1}@TC(0)") + kBar + Show("0@TC(3)"), "{0|0}|{{K|1}|{S|2}|{T|0}}"},
        Row{"find_with_metadata", Show("{0,\"M\",1,\"meta\"}@TC(0)") + kBar + Show("{0,\"M\"}@TC(1)") + kBar +
                                      Show("{0,\"T\"}@TC(1)") + kBar + Show("{0,\"none\"}@TC(1)"),
            "{0|3}|{0|3|meta}|{0|0|}|\r\n"},
        // A deleted tag's number is taken again by the next new tag; a tag
        // above a free number stays addressable.
        Row{"delete_and_reuse", Show("{0,1}@TC(2)") + kBar + Show("{0,1}@TC(2)") + kBar + Show("{0,\"S\"}@TC(1)") +
                                    kBar + "{{\"a\",\"b\",\"c\"},{\"v\"}}@CC(S)@LE@Px" + kBar +
                                    Show("{0,\"N\",1}@TC(0)"),
            "{0|1}|\r\n|{0|2|}|{{a|b|c}|{v}}|{0|1}", "",
            // TC 2 of a missing tag leaves the working value.
            "{0|1}|{0|1}|{0|2|}|{{a|b|c}|{v}}|{0|1}"},
        Row{"all_tags_deleted", "{0,0}@TC(2),{0,1}@TC(2),{0,2}@TC(2)," + Show("0@TC(3)") + kBar + Show("7@TC(3)"),
            "~|~"},
        // ZC 2 nil: the existing set numbers; a tag in set 100 makes set 100.
        Row{"set_numbers", Show(kNil + "@ZC(2)") + kBar + "{100,\"x\",1}@TC(0)," + Show(kNil + "@ZC(2)"),
            "{0}|{0|100}"}),
                       kEngines),
    Name);

INSTANTIATE_TEST_SUITE_P(
    Records, RecordSetFunctions,
    ::testing::Combine(::testing::Values(
        // Key fields beyond the key count are dropped.
        Row{"cc_drops_extra_fields", Show("{{\"a\",\"b\",\"c\"},{\"x\"}}@CC(D)"), "{{a|b}|{x}}"},
        Row{"cc_existing_key", "{{\"a\",\"b\"},{\"x\"}}@CC(D)," + Show("{{\"a\",\"b\"},{\"y\"}}@CC(D)") + kBar +
                                   Show("{\"a\",\"b\"}@RC(D)"),
            "\r\n|{{a|b}|{x}}"},
        // Option 16 replaces data and flags in place: set order unchanged.
        Row{"cc_update", kThree + Show("{{\"a\",\"b\"},{\"w\"},\"2\"}@CC(D,28)") + kBar + Show("{\"a\",\"b\"}@BC(D)") +
                             kBar + Show(kNil + "@EC(D,64)"),
            "{{a|b}|{w}|2}|{1|1|2}|{{{a|b}|{w}|2}|{{c|d}|{y}}|{{b|a}|{z}}}"},
        // A deleted record of the key is revived at the end of set order.
        Row{"cc_revives", kThree + "{\"a\",\"b\"}@FC(D)," + Show("{\"a\",\"b\"}@RC(D)") + kBar +
                              "{{\"a\",\"b\"},{\"n\"}}@CC(D)," + Show(kNil + "@EC(D,64)"),
            "\r\n|{{{c|d}|{y}}|{{b|a}|{z}}|{{a|b}|{n}}}"},
        Row{"bc_options",
            "{{\"a\",\"b\"},{\"x\"}}@CC(D),{{\"c\",\"d\"},{\"x\"}}@CC(D,3),{{\"e\",\"f\"},{\"x\"}}@CC(D,12)," +
                Show("{\"a\",\"b\"}@BC(D)") + kBar + Show("{\"c\",\"d\"}@BC(D)") + kBar + Show("{\"e\",\"f\"}@BC(D)") +
                kBar + Show("{\"e\"}@BC(D)") + kBar + Show("{\"q\",\"q\"}@BC(D)"),
            "{0|1|1}|{0|0|0}|{1|1|2}|\r\n|\r\n"},
        // nil data is kept as nil.
        Row{"nil_data", Show("{{\"a\",\"b\"}," + kNil + "}@CC(D)") + kBar + Show("{\"a\",\"b\"}@QC(D)"),
            "{{a|b}|~}|9"},
        Row{"ec_orders", kThree + Show(kNil + "@EC(D)") + kBar + Show(kNil + "@EC(D,1)") + kBar +
                             Show(kNil + "@EC(D,65)") + kBar + Show("{\"\"}@EC(D,129)") + kBar +
                             Show("{\"c\",\"d\"}@EC(D,64)"),
            "{{a|b}|{c|d}|{b|a}}|{{a|b}|{b|a}|{c|d}}|{{{a|b}|{x}}|{{b|a}|{z}}|{{c|d}|{y}}}|{{a|b}}|{{{c|d}|{y}}}"},
        Row{"ec_flag_filters",
            "{{\"a\",\"b\"},{\"x\"}}@CC(D,1),{{\"c\",\"d\"},{\"y\"}}@CC(D,8),{{\"e\",\"f\"},{\"z\"}}@CC(D)," +
                Show(kNil + "@EC(D,2)") + kBar + Show(kNil + "@EC(D,8)") + kBar + Show("{\"q\"}@EC(D)"),
            "{{c|d}|{e|f}}|{{a|b}|{e|f}}|~"},
        // FC nil deletes every live record; a second FC finds none.
        Row{"fc_all", kThree + Show(kNil + "@FC(D)") + kBar + Show(kNil + "@FC(D)") + kBar + Show(kNil + "@EC(D)"),
            "3|0|~"},
        Row{"rc_and_qc_parts",
            "{{\"a\",\"b\"},{\"x\",\"yy\"},\"zzz\"}@CC(D)," + Show("{\"a\",\"b\"}@RC(D,0)") + kBar +
                Show("{\"a\",\"b\"}@RC(D,0,1)") + kBar + Show("{\"a\",\"b\"}@RC(D,1)") + kBar +
                Show("{\"a\",\"b\"}@RC(D,5)") + kBar + Show("{\"a\",\"b\"}@QC(D)") + kBar +
                Show("{\"a\",\"b\"}@QC(D,0,1)") + kBar + Show("{\"a\",\"b\"}@QC(D,5)") + kBar +
                Show("{\"z\",\"z\"}@QC(D)") + kBar + Show(kNil + "@RC(D)"),
            "{x|yy}|yy|zzz|\r\n|18|2|0|\r\n|\r\n"},
        // WC: element 3 of a one-element data list adds two empty ones and
        // sets flag 0x01.
        Row{"wc_extends", "{{\"a\",\"b\"},{\"x\"}}@CC(D,1)," + Show("{\"a\",\"b\"}@BC(D)") + kBar +
                              Show("{{\"a\",\"b\"},\"v\"}@WC(D,3)") + kBar + Show("{\"a\",\"b\"}@RC(D)") + kBar +
                              Show("{\"a\",\"b\"}@BC(D)"),
            "{0|0|1}|{{a|b}|v}|{{a|b}|{x}|||v}|{0|1|1}"},
        Row{"wc_whole_and_sub", "{{\"a\",\"b\"},{\"x\"}," + kNil + "}@CC(D),{{\"a\",\"b\"},{\"p\",\"q\"}}@WC(D)," +
                                    Show("{\"a\",\"b\"}@RC(D)") + kBar + "{{\"a\",\"b\"},\"s\"}@WC(D,0,3)," +
                                    Show("{\"a\",\"b\"}@RC(D)") + kBar + Show("{{\"q\",\"q\"},{\"n\"}}@WC(D)"),
            "{{a|b}|{p|q}}|{{a|b}|{p|q||s}}|\r\n"},
        Row{"wc_nil_element_becomes_list", "{{\"a\",\"b\"},{\"x\"}," + kNil + "}@CC(D),{{\"a\",\"b\"},\"s\"}@WC(D,1,2)," +
                                               Show("{\"a\",\"b\"}@RC(D)"),
            "{{a|b}|{x}|{||s}}"},
        // KC: a live new key refuses; else the record moves in key order.
        Row{"kc", kKeys + Show("{{\"k2\"},{\"k1\"}}@KC(K)") + kBar + Show("{{\"a\"},{\"k3\"}}@KC(K)") + kBar +
                      Show(kNil + "@EC(K,65)") + kBar + Show(kNil + "@EC(K)") + kBar +
                      Show("{{\"b\"},{\"zz\"}}@KC(K)") + kBar + Show("{{\"b\"}}@KC(K)"),
            "\r\n|{{a}|{k3}}|{{{a}|{3}}|{{k1}|{1}}|{{k2}|{2}}}|{{k1}|{k2}|{a}}|\r\n|\r\n"},
        // KC option 1 clears the flag of CC option 8 on the in-runtime
        // engine; DAVO 3 takes the number as a spare and keeps it.
        Row{"kc_option_1", "{{\"k1\"},{1}}@CC(K,8)," + Show("{{\"k9\"},{\"k1\"}}@KC(K,1)") + kBar +
                               Show("{\"k9\"}@BC(K)"),
            "{{k9}|{k1}}|{0|1|1}", "", "{{k9}|{k1}}|{1|1|1}"},
        // KC onto a deleted record's key takes its place.
        Row{"kc_onto_deleted", kKeys + "{\"k1\"}@FC(K)," + Show("{{\"k1\"},{\"k3\"}}@KC(K)") + kBar +
                                   Show(kNil + "@EC(K,65)"),
            "{{k1}|{k3}}|{{{k1}|{3}}|{{k2}|{2}}}"},
        // VC(d,1) with {} keeps 0x01 and clears 0x02 and 0x10.
        Row{"vc", "{{\"a\",\"b\"},{\"x\"}}@CC(D,4),{{\"c\",\"d\"},{\"x\"}}@CC(D,1)," + Show("{\"\"}@VC(D,1)") + kBar +
                      Show("{\"a\",\"b\"}@BC(D)") + kBar + Show("{\"c\",\"d\"}@BC(D)") + kBar +
                      Show("{\"a\",\"b\"}@VC(D)") + kBar + Show("{\"a\",\"b\"}@BC(D)"),
            "1|{0|1|0}|{0|0|1}|1|{0|0|0}"}),
                       kEngines),
    Name);

// Records of the three-key tag for the search rows.
const std::string kSearchRecords =
    "{{\"a\",\"x\",\"c\"},{1}}@CC(S),{{\"a\",\"x\",\"cc\"},{2}}@CC(S),{{\"a\",\"y\",\"c\"},{3}}@CC(S),"
    "{{\"b\",\"x\",\"c\"},{4}}@CC(S),{{\"a\",\"w\",\"q\"},{5}}@CC(S),";

INSTANTIATE_TEST_SUITE_P(
    Searches, RecordSetFunctions,
    ::testing::Combine(::testing::Values(
        Row{"prefix", kSearchRecords + Show("{\"a\"}@EC(S,1)") + kBar + Show("{\"a\",\"\"}@EC(S)"),
            "{{a|w|q}|{a|x|c}|{a|x|cc}|{a|y|c}}|{{a|x|c}|{a|x|cc}|{a|y|c}|{a|w|q}}"},
        // {a||c}: a prefix of one field, then c byte for byte.
        Row{"gap", kSearchRecords + Show("{\"a\",\"\",\"c\"}@EC(S,33)") + kBar + Show("{\"\",\"x\"}@EC(S)") +
                       kBar + Show("{\"a\",\"\",\"c\"}@FC(S)") + kBar + Show(kNil + "@EC(S,1)"),
            "{{a|x|c}|{a|y|c}}|{{a|x|c}|{a|x|cc}|{b|x|c}}|2|{{a|w|q}|{a|x|cc}|{b|x|c}}"},
        // FC {a} after some matches were deleted deletes the others.
        Row{"fc_after_deletes", kSearchRecords + "\"D\"@ZC(5),{\"a\"}@EC(S),{\"a\",\"x\",\"c\"}@FC(S)," +
                                    "{\"a\",\"y\",\"c\"}@FC(S)," + Show("{\"a\"}@FC(S)") + kBar +
                                    Show(kNil + "@EC(S)"),
            "2|{{b|x|c}}"},
        // Nine searches: the first is recycled and evaluated afresh.
        Row{"nine_searches", kSearchRecords +
                                 "{\"a\"}@EC(S),{\"b\"}@EC(S),{\"a\",\"x\"}@EC(S),{\"a\",\"y\"}@EC(S),"
                                 "{\"\",\"x\"}@EC(S),{\"\",\"y\"}@EC(S),{\"\",\"\",\"c\"}@EC(S),{\"a\",\"w\"}@EC(S),"
                                 "{\"b\",\"x\"}@EC(S),{{\"a\",\"z\",\"z\"},{6}}@CC(S)," +
                                 Show("{\"a\"}@EC(S,1)") + kBar + Show("{\"b\",\"x\"}@EC(S)"),
            "{{a|w|q}|{a|x|c}|{a|x|cc}|{a|y|c}|{a|z|z}}|{{b|x|c}}"},
        // A cached search keeps its count right across deletes and compaction.
        Row{"search_after_compaction", kSearchRecords + "\"I\"@ZC(5)," + Show("{\"a\"}@EC(S,1)") + kBar +
                                           "{\"a\",\"x\",\"c\"}@FC(S),{{\"a\",\"b\",\"b\"},{7}}@CC(S)," +
                                           Show("{\"a\"}@EC(S,1)") + kBar + Show("{\"a\"}@VC(S,7)"),
            "{{a|w|q}|{a|x|c}|{a|x|cc}|{a|y|c}}|{{a|b|b}|{a|w|q}|{a|x|cc}|{a|y|c}}|4"},
        Row{"mc", "{{\"a\",\"3\",\"x\"},{1}}@CC(S),{{\"a\",\"12\",\"y\"},{1}}@CC(S),{{\"b\",\"99\",\"z\"},{1}}@CC(S)," +
                      Show("{\"a\"}@MC(S,1)") + kBar + Show("{\"\"}@MC(S,1)") + kBar + Show("{\"a\",\"3\"}@MC(S,1)") +
                      kBar + Show("{\"q\"}@MC(S,1)") + kBar + Show(kNil + "@MC(S)"),
            "12|99|12|\r\n|b"},
        // Key order reads numbers as numbers: 9 before 10; a before ab.
        Row{"key_order", "{{\"10\"},{1}}@CC(K),{{\"9\"},{1}}@CC(K),{{\"ab\"},{1}}@CC(K),{{\"a\"},{1}}@CC(K),{{\"1.0\"},{1}}@CC(K),"
                         "{{\"1\"},{1}}@CC(K)," + Show(kNil + "@EC(K,1)"),
            "{{1}|{1.0}|{9}|{10}|{a}|{ab}}"},
        Row{"oc", kKeys + Show("{{\"k3\"},{\"k1\"},{\"k2\"}}@OC(K)") + kBar + Show(kNil + "@EC(K)") + kBar +
                      Show("{{\"k3\"},{\"k1\"}}@OC(K)") + kBar + Show("{{\"zz\"},{\"k1\"}}@OC(K)") + kBar +
                      Show("{{\"k2\"},{\"k3\"}}@OC(K,1)") + kBar + Show(kNil + "@EC(K)"),
            "{{k1}|{k2}}|{{k3}|{k1}|{k2}}|~|\r\n|{{k2}}|{{k2}|{k3}|{k1}}"},
        // SC with a member answering its key list, direction 1.
        Row{"sc", kKeys + Show(kNil + "@SC(K,1,1)") + kBar + Show(kNil + "@EC(K)") + kBar +
                      Show("{\"k2\"}@SC(K,1)") + kBar + Show(kNil + "@EC(K)"),
            "~|{{k3}|{k2}|{k1}}|{k2}|{{k3}|{k1}|{k2}}", "1 c ;\n"},
        // Equal sort values: the record of the later half goes first, at
        // every merge, so equal values come out reversed; the DAVO 3
        // engine's sort is stable and keeps them in key order.
        Row{"sc_equal_values", kKeys + "{{\"k4\"},{4}}@CC(K)," + kNil + "@SC(K,1)," + Show(kNil + "@EC(K)"),
            "{{k4}|{k3}|{k2}|{k1}}", "1 c \"same\";\n", "{{k1}|{k2}|{k3}|{k4}}"},
        // EC with a member: the count; an empty answer stops the walk (a
        // set-order walk of every record does not count the stopping one;
        // on the DAVO 3 engine it always counts).
        Row{"ec_member", kKeys + Show(kNil + "@EC(K,1,1)") + kBar + Show(kNil + "@EC(K,0,2)") + kBar +
                             Show(kNil + "@EC(K,1,2)") + kBar + Show("{\"k2\"}@EC(K,0,2)"),
            "{k1}{k2}{k3}3|0|1|1", "1 c @Px;\n2 c \"\";\n", "{k1}{k2}{k3}3|1|1|1"},
        // FC with a member deletes those it answers for.
        Row{"fc_member", kKeys + Show(kNil + "@FC(K,1)") + kBar + Show(kNil + "@EC(K)"), "1|{{k1}|{k3}}",
            "1 c =\"\\x01k2\\x02\";\n"},
        // GC runs its loader once for a missing record.
        Row{"gc_loader", Show("{\"a\",\"b\"}@GC(D,1)") + kBar + Show("{\"a\",\"b\"}@GC(D,1)") + kBar +
                             Show("{\"q\",\"q\"}@GC(D,2)") + kBar + Show("{\"a\",\"b\"}@GC(D,1,0)"),
            "L{{a|b}|{L}}|{{a|b}|{L}}|\r\n|{L}", "1 c ^k,\"L\"@Px,{k,{\"L\"}}@CC(D);\n2 c \"x\";\n"},
        Row{"pc_loader", Show("{{\"a\",\"b\"},{\"v\"}}@PC(D,1)") + kBar + Show("{\"a\",\"b\"}@RC(D)"),
            "{{a|b}|{v}}|{{a|b}|{v}}", "1 c ^k,{k,{\"L\"}}@CC(D);\n"},
        // A member adding records to another tag while a walk runs.
        Row{"member_writes_other_tag", kKeys + Show(kNil + "@EC(K,0,1)") + kBar + Show(kNil + "@EC(D,1)"),
            "3|{{{k1}|m}|{{k2}|m}|{{k3}|m}}", "1 c ^k,{{k$1,\"m\"},{\"x\"}}@CC(D);\n"},
        // ZC 7: records {set|tag|record} of a record member, sorted by
        // {set|tag} (equal values: the later half first), each stored.
        Row{"zc7_bulk", "{@QS,5}@ZC(7)," + Show(kNil + "@EC(K,64)") + kBar + "{@QS,6}@ZC(7)," +
                            Show(kNil + "@EC(K)"),
            "{{{ka}|{w}}|{{kb}|{v}}}|{{ka}|{kb}}",
            "5 r \\x01\\x010\\x031\\x03\\x01\\x01kb\\x02\\x03\\x01v\\x02\\x02\\x02\\x03"
            "\\x010\\x031\\x03\\x01\\x01ka\\x02\\x03\\x01w\\x02\\x02\\x02\\x02\n", "~|~"},
        // A proxy member as the designator.
        Row{"proxy_designator", "{{\"a\"},{1}}@CC(3)," + Show(kNil + "@EC(K)"), "{{a}}", "3 X {0,1};\n"}),
                       kEngines),
    Name);

INSTANTIATE_TEST_SUITE_P(
    Transactions, RecordSetFunctions,
    ::testing::Combine(::testing::Values(
        Row{"undo_two_stores", kThree + "\"S\"@ZC(1,D),{{\"e\",\"f\"},{\"1\"}}@CC(D),{{\"a\",\"b\"},{\"2\"}}@CC(D,16),"
                                        "\"U\"@ZC(1,D)," +
                                        Show(kNil + "@EC(D,64)"),
            "{{{a|b}|{x}}|{{c|d}|{y}}|{{b|a}|{z}}}"},
        Row{"undo_delete_all", kThree + "{{\"c\",\"d\"},{\"y\"}}@CC(D,28),\"S\"@ZC(1,D)," + kNil + "@FC(D)," +
                                   Show(kNil + "@EC(D)") + kBar + Show("\"U\"@ZC(1,D)") + kBar +
                                   Show(kNil + "@EC(D,64)") + kBar + Show("{\"c\",\"d\"}@BC(D)") + kBar +
                                   Show("{\"b\",\"a\"}@RC(D)") + kBar + Show(kNil + "@EC(D,1)"),
            "~|U|{{{a|b}|{x}}|{{c|d}|{y}}|{{b|a}|{z}}}|{1|1|2}|{{b|a}|{z}}|{{a|b}|{b|a}|{c|d}}"},
        // 'S','S',CC,'R','U': the outer level took the saved state.
        Row{"commit_then_undo", "\"S\"@ZC(1,D),\"S\"@ZC(1,D),{{\"a\",\"b\"},{\"x\"}}@CC(D),\"R\"@ZC(1,D),"
                                "\"U\"@ZC(1,D)," + Show(kNil + "@EC(D)"),
            "~"},
        Row{"undo_both_levels", "\"S\"@ZC(1,D),{{\"a\",\"b\"},{\"x\"}}@CC(D),\"S\"@ZC(1,D),{{\"c\",\"d\"},{\"x\"}}@CC(D),"
                                "\"R\"@ZC(1,D),\"U\"@ZC(1,D)," + Show(kNil + "@EC(D)"),
            "~"},
        Row{"commit_keeps", "\"S\"@ZC(1,D),{{\"a\",\"b\"},{\"x\"}}@CC(D),\"R\"@ZC(1,D)," + Show(kNil + "@EC(D)") +
                                kBar + Show("\"R\"@ZC(1,D)") + kBar + Show("\"U\"@ZC(1,D)"),
            // DAVO 3 answers R and U without an open level as done.
            "{{a|b}}|\r\n|\r\n", "", "{{a|b}}|R|U"},
        // A tag with an open level is not deleted.
        Row{"delete_refused", "\"S\"@ZC(1,D)," + Show("{0,0}@TC(2)") + kBar + "\"R\"@ZC(1,D)," + Show("{0,0}@TC(2)"),
            "\r\n|{0|0}", "", "{0|0}|{0|0}"}),
                       kEngines),
    Name);

INSTANTIATE_TEST_SUITE_P(
    Compaction, RecordSetFunctions,
    ::testing::Combine(::testing::Values(
        Row{"mode", Show("\"?\"@ZC(5)") + kBar + "\"I\"@ZC(5)," + Show("\"?\"@ZC(5)"), "A|I", "", "\r\n|\r\n"},
        Row{"zc2_shapes", "{{\"a\",\"b\"},{\"x\"}}@CC(D)," + Show("{\"9\"}@ZC(2)") + kBar +
                              Show("{0,9}@ZC(2)"),
            "\r\n|\r\n"}),
                       kEngines),
    Name);

// Calls that end in an error: the restarted run (error mode 1) shows the
// error number and, for error 99, the parameter in the message text.
struct ErrorRow {
  const char* name;
  std::string code;
  const char* number;
  char mark;  // error 99: the character between the quotes; 0 otherwise
  std::string members = "";
  std::string before = "";  // output before the failing call
  const char* davo3 = nullptr;  // the DAVO 3 engine's error where it differs
};

class RecordSetErrors : public ::testing::TestWithParam<std::tuple<ErrorRow, Engine>> {};

std::string ErrorName(const ::testing::TestParamInfo<std::tuple<ErrorRow, Engine>>& i) {
  return std::string(std::get<0>(i.param).name) + (std::get<1>(i.param) == kDavo3 ? "_davo3" : "");
}

TEST_P(RecordSetErrors, AreReportedByNumber) {
  const ErrorRow& c = std::get<0>(GetParam());
  Engine engine = std::get<1>(GetParam());
  SKIP_UNLESS_ENGINE(engine);
  const char* number = engine == kDavo3 && c.davo3 ? c.davo3 : c.number;
  std::string code = "1@Zi,\"\\x00\"@Zh$2~$1@LE@Px,\"|\"@Px,\"99\"@Qe@Px,\"|\"@Px," + kTags + c.code + ";\n";
  std::string codeset = vtest::PackProgram(std::string("vorka_rse_") + c.name, "0 C " + code + c.members);
  ASSERT_FALSE(codeset.empty());
  vtest::ProcessResult r = RunOn(engine, codeset);
  ASSERT_TRUE(r.started);
  ASSERT_FALSE(r.timedOut);
  std::string text = "Parameter \"#\" within this function is invalid";
  std::string marked = text;
  if (c.mark && number == c.number) marked[11] = c.mark;
  std::string expected = "{0}|" + text + "|" + c.before + "{" + number + "}|" + marked + "|" + c.before;
  // "": the other engine raises nothing here.
  if (!*number) expected = "{0}|" + text + "|" + c.before;
  EXPECT_EQ(vtest::Notation(r.out), expected) << c.code;
  if (*number) EXPECT_NE(r.exitCode, 0u);
  else EXPECT_EQ(r.exitCode, 0u) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Parameters, RecordSetErrors,
    ::testing::Combine(::testing::Values(ErrorRow{"trap_name_short", "\"\"@CC.NAM(D)", "99", '('},
                      ErrorRow{"trap_name_lower", "\"\"@CC.name(D)", "99", '('},
                      ErrorRow{"no_parenthesis", "\"\"@BC", "99", '('},
                      ErrorRow{"no_close", "\"\"@BC(D", "99", ')'},
                      ErrorRow{"cc_options", "\"\"@CC(D,32)", "99", '2'},
                      ErrorRow{"ec_options", "\"\"@EC(D,256)", "99", '2'},
                      ErrorRow{"vc_mask", "\"\"@VC(D,8)", "99", '2'},
                      ErrorRow{"sc_without_member", "\"\"@SC(D)", "99", '2'},
                      ErrorRow{"sc_direction", "\"\"@SC(D,5,2)", "99", '3', "5 c ;\n"},
                      ErrorRow{"mc_field", "\"\"@MC(D,2)", "99", '2'},
                      ErrorRow{"tc_op", "\"\"@TC(4)", "99", '1'},
                      // Designators: a missing tag, a variable of another shape,
                      // a member that is no proxy.
                      ErrorRow{"missing_tag", "{5,5}^Q,\"\"@BC(Q)", "99", '1', "", "", "4"},
                      ErrorRow{"tag_above_count", "{0,3}^Q,\"\"@BC(Q)", "99", '1', "", "", "4"},
                      ErrorRow{"variable_shape", "\"x\"^Q,\"\"@BC(Q)", "99", '1'},
                      ErrorRow{"not_a_proxy", "\"\"@BC(0)", "99", '1'},
                      ErrorRow{"zc_extra_argument", "\"?\"@ZC(5,1)", "99", '2'}),
                       kEngines),
    ErrorName);

INSTANTIATE_TEST_SUITE_P(
    Values, RecordSetErrors,
    ::testing::Combine(::testing::Values(ErrorRow{"cc_not_a_record", "\"x\"@CC(D)", "4", 0},
                      ErrorRow{"cc_too_few_fields", "{{\"a\"},{\"x\"}}@CC(D)", "4", 0},
                      ErrorRow{"cc_no_data", "{{\"a\",\"b\"}}@CC(D)", "4", 0},
                      ErrorRow{"cc_atom_data", "{{\"a\",\"b\"},\"x\"}@CC(D)", "4", 0},
                      ErrorRow{"bc_nil", "\"\\x00\"@BC(D)", "4", 0},
                      ErrorRow{"ec_gap_in_key_order", "{\"a\",\"\",\"c\"}@EC(S,1)", "4", 0, "", "", "97"},
                      // A set number the table cannot reach.
                      ErrorRow{"set_number_too_high", "{4294967295,\"T\",1}@TC(0)", "71", 0},
                      ErrorRow{"tc_key_count_zero", "{0,\"Z\",0}@TC(0)", "4", 0},
                      ErrorRow{"zc_unknown", "\"\"@ZC(9)", "4", 0},
                      ErrorRow{"zc_trap_name", "\"NAMES\"@ZC(0,1)", "4", 0, "1 c ;\n"},
                      ErrorRow{"member_missing", "\"\\x00\"@EC(D,0,7)", "16", 0},
                      ErrorRow{"member_not_code", "\"\\x00\"@EC(D,0,1)", "98", 0, "1 L abc\n"},
                      ErrorRow{"member_unterminated", "{{\"a\",\"b\"},{1}}@CC(D),\"\\x00\"@EC(D,0,1)", "39", 0,
                               "1 c \"x\"\n"},
                      // A change to the tag being walked.
                      ErrorRow{"busy", "{{\"a\",\"b\"},{1}}@CC(D),\"\\x00\"@EC(D,0,1)", "97", 0,
                               "1 c {{\"c\",\"d\"},{1}}@CC(D);\n"},
                      // A loader on the tag being walked, for a key it holds.
                      ErrorRow{"gc_busy", "{{\"a\",\"b\"},{1}}@CC(D),\"\\x00\"@EC(D,0,1)", "97", 0,
                               "1 c {\"a\",\"b\"}@GC(D,2);\n2 c ;\n"},
                      // ZC 7 refuses a record whose key is live.
                      ErrorRow{"zc7_live_key", "{{\"ka\"},{1}}@CC(K),{@QS,5}@ZC(7)", "4", 0,
                               "5 r \\x01\\x010\\x031\\x03\\x01\\x01ka\\x02\\x03\\x01w\\x02\\x02\\x02\\x02\n", "", ""},
                      ErrorRow{"wc_missing_element", "{{\"a\",\"b\"},{\"x\"}}@CC(D),{{\"a\",\"b\"},\"v\"}@WC(D,3,1)", "40",
                               0}),
                       kEngines),
    ErrorName);

// The error trap runs its member on the failing call's working value, ZC 6
// names the failure, and the error is raised all the same.
INSTANTIATE_TEST_SUITE_P(
    Traps, RecordSetErrors,
    ::testing::Combine(::testing::Values(ErrorRow{"trap_runs", "\"NAME\"@ZC(0,2),\"x\"@CC.NAME(D,8)", "4", 0,
                               "2 c @Px,\"|\"@Px,@ZC(6)@LE@Px,\"|\"@Px;\n", "x|{0|0|T||4}|"},
                      // Without a registered name the trap is silent.
                      ErrorRow{"trap_unregistered", "\"x\"@CC.NONE(D)", "4", 0},
                      // The trap member's own error is raised instead.
                      ErrorRow{"trap_member_fails", "\"BOOM\"@ZC(0,3),\"x\"@BC.BOOM(D)", "1", 0, "3 c @QQ;\n"}),
                       kEngines),
    ErrorName);

}  // namespace

// ---- Record-set files ----

namespace {

std::string FileFolder() {
  static std::string f = [] {
    std::string d = vtest::TempFolder() + "vorka_rsfiles_" + std::to_string(GetCurrentProcessId()) + "\\";
    CreateDirectoryA(d.c_str(), nullptr);
    return d;
  }();
  return f;
}

// A path inside a program literal: the packer reads \xNN escapes.
std::string Literal(const std::string& path) {
  std::string s;
  for (char c : path) s += c == '\\' ? std::string("\\x5c") : std::string(1, c);
  return s;
}

std::string ReadAll(const std::string& path) {
  std::string s;
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return "<missing>";
  char b[4096];
  DWORD got;
  while (ReadFile(h, b, sizeof b, &got, nullptr) && got) s.append(b, got);
  CloseHandle(h);
  return s;
}

void WriteAll(const std::string& path, const std::string& bytes) {
  HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD done = 0;
  WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr);
  CloseHandle(h);
}

vtest::ProcessResult RunProgram(const std::string& name, const std::string& code, const std::string& members = "") {
  std::string codeset = vtest::PackProgram(std::string("vorka_rsf_") + name, "0 C " + code + ";\n" + members);
  EXPECT_FALSE(codeset.empty());
  return vtest::RunVorka(codeset);
}

// The one-tag, one-record set of the file layout: "T", two key fields, no
// metadata, {{a|b}|{x}} with flags 3, saved from set 5.
const std::string kGolden = std::string("100X\x01\x00\x05\x00\x01\x00\x02\x01\x00\x00\x00T", 16) +
                            std::string("\x0b\x00\x00\x00\x05\x00\x00\x00\x03\x00\x00\x00", 12) +
                            std::string("\x01\x01" "a\x03" "b\x02\x03\x01x\x02\x02\xff\xff\xff\xff", 15);

TEST(RecordSetFiles, SaveWritesTheLayoutAndLoadReadsItUnderTheCallsNumber) {
  std::string path = FileFolder() + "golden.rs";
  DeleteFileA(path.c_str());
  std::string p = Literal(path);
  vtest::ProcessResult r = RunProgram(
      "golden", "{5,\"T\",2}@TC(0)^E,{{\"a\",\"b\"},{\"x\"}}@CC(E),{5,\"" + p + "\"}@ZC(3)@LE@Px,\"|\"@Px," +
                    "{9,\"" + p + "\"}@ZC(4)@LE@Px,\"|\"@Px,{9,0}^F,\"\\x00\"@EC(F,64)@LE@Px,\"|\"@Px," +
                    "{9,\"" + p + "\"}@ZC(4)@LE@Px,\"|\"@Px,@Zo@LE@Px,\"|\"@Px,{9,\"T\"}@TC(1)@LE@Px");
  ASSERT_TRUE(r.started);
  EXPECT_EQ(vtest::Notation(r.out), "{5|" + path + "}|{9|" + path + "}|{{{a|b}|{x}}}|\r\n|{ZC|2|0}|{9|0|}");
  EXPECT_EQ(r.exitCode, 0u);
  EXPECT_EQ(ReadAll(path), kGolden);
}

// Tags are written in name order and numbered in file order when read; a
// deleted record is not written; nil data keeps its tail 0x00 0x02.
TEST(RecordSetFiles, TagsInNameOrderDeletedRecordsLeftOut) {
  std::string path = FileFolder() + "order.rs";
  DeleteFileA(path.c_str());
  std::string p = Literal(path);
  vtest::ProcessResult r = RunProgram(
      "order",
      "{1,\"a\",1}@TC(0),{1,\"x\",1}@TC(0),{1,\"y\",1}@TC(0),{1,\"b\",1,\"m\"}@TC(0)^B,{1,1}@TC(2),{1,2}@TC(2),"
      "{1,0}^A,\"D\"@ZC(5),{{\"k\"}," + kNil + "}@CC(A),{{\"gone\"},{1}}@CC(A),{\"gone\"}@FC(A),{{\"j\"},{2}}@CC(B)," +
          "{1,\"" + p + "\"}@ZC(3),{2,\"" + p + "\"}@ZC(4),2@TC(3)@LE@Px,\"|\"@Px,{2,0}^C,\"\\x00\"@EC(C,64)@LE@Px," +
          "\"|\"@Px,{2,\"b\"}@TC(1)@LE@Px");
  ASSERT_TRUE(r.started);
  // Tag 3 ("b") and tag 0 ("a") come back as 1 and 0.
  EXPECT_EQ(vtest::Notation(r.out), "{{a|0}|{b|1}}|{{{k}|~}}|{2|1|m}");
  std::string bytes = ReadAll(path);
  ASSERT_GE(bytes.size(), 16u);
  // "a" first: key count 1, name length 1, no metadata, then its one record
  // with L = K + 4 and the tail 0x00 0x02.
  EXPECT_EQ(bytes.substr(10, 6), std::string("\x01\x01\x00\x00\x00" "a", 6));
  EXPECT_EQ(bytes.substr(16, 12), std::string("\x07\x00\x00\x00\x03\x00\x00\x00\x03\x00\x00\x00", 12));
  EXPECT_EQ(bytes.substr(28, 7), std::string("\x01\x01k\x02\x03\x00\x02", 7));
  EXPECT_EQ(bytes.find("gone"), std::string::npos);
}

TEST(RecordSetFiles, NothingToSaveAndLoadOverTags) {
  std::string path = FileFolder() + "none.rs";
  DeleteFileA(path.c_str());
  std::string p = Literal(path);
  vtest::ProcessResult r = RunProgram(
      "nothing", "{3,\"" + p + "\"}@ZC(3)@LE@Px,\"|\"@Px,@Zo@LE@Px,\"|\"@Px,{0,\"T\",1}@TC(0)^A,{{\"k\"},{1}}@CC(A),"
                 "{0,\"" + p + "\"}@ZC(3),{0,\"" + p + "\"}@ZC(4)@LE@Px,\"|\"@Px,@Zo@LE@Px,\"|\"@Px," +
                 "{4,\"" + Literal(FileFolder() + "missing.rs") + "\"}@ZC(4)@LE@Px,\"|\"@Px,@Zo@LE@Px");
  ASSERT_TRUE(r.started);
  EXPECT_EQ(vtest::Notation(r.out), "\r\n|{ZC|2|0}|\r\n|{ZC|2|0}|\r\n|{ZC|1|2}");
  EXPECT_EQ(ReadAll(FileFolder() + "missing.rs"), "<missing>");
}

// Files that are not record-set files end in error 69 (80 for a load into
// a set that exists without tags); the restarted run starts from empty
// stores.
struct BadFile {
  const char* name;
  std::string bytes;
  const char* number;
};

class RecordSetBadFiles : public ::testing::TestWithParam<BadFile> {};

TEST_P(RecordSetBadFiles, AreRefused) {
  const BadFile& c = GetParam();
  std::string path = FileFolder() + std::string("bad_") + c.name + ".rs";
  WriteAll(path, c.bytes);
  vtest::ProcessResult r = RunProgram(
      std::string("bad_") + c.name,
      "1@Zi,\"\\x00\"@Zh$2~$1@LE@Px,\"|\"@Px,\"\\x00\"@ZC(2)@LE@Px,\"|\"@Px,{9,\"" + Literal(path) + "\"}@ZC(4)");
  ASSERT_TRUE(r.started);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(vtest::Notation(r.out), std::string("{0}|{}|{") + c.number + "}|{}|");
}

std::string Entry(uint32_t L, uint32_t K, uint32_t flags, const std::string& value) {
  std::string s(12, '\0');
  for (int i = 0; i < 4; ++i) {
    s[i] = static_cast<char>(L >> (8 * i));
    s[4 + i] = static_cast<char>(K >> (8 * i));
    s[8 + i] = static_cast<char>(flags >> (8 * i));
  }
  return s + value;
}
const std::string kHead = std::string("100X\x01\x00\x00\x00\x01\x00", 10);
std::string Tag(uint8_t keys, const std::string& records, bool end = true) {
  return std::string(1, static_cast<char>(keys)) + std::string("\x01\x00\x00\x00T", 5) + records +
         (end ? std::string("\xff\xff\xff\xff", 4) : std::string());
}
const std::string kRecordAB = "\x01\x01" "a\x03" "b\x02\x03\x01x\x02\x02";

INSTANTIATE_TEST_SUITE_P(
    Files, RecordSetBadFiles,
    ::testing::Values(BadFile{"empty", "", "69"}, BadFile{"five_bytes", "100X\x01", "69"},
                      BadFile{"signature", "101X" + kGolden.substr(4), "69"},
                      BadFile{"version", "100X\x02" + kGolden.substr(5), "69"},
                      BadFile{"no_set", kHead.substr(0, 8), "69"},
                      BadFile{"good_then_trailing", kGolden + "x", "69"},
                      BadFile{"L_below_K", kHead + Tag(2, Entry(5, 5, 3, kRecordAB)), "69"},
                      BadFile{"K_past_end", kHead + Tag(2, Entry(11, 500, 3, kRecordAB)), "69"},
                      BadFile{"L_past_end", kHead + Tag(2, Entry(4000, 5, 3, kRecordAB)), "69"},
                      BadFile{"too_few_key_fields", kHead + Tag(3, Entry(11, 5, 3, kRecordAB)), "69"},
                      BadFile{"same_key_twice",
                              kHead + Tag(2, Entry(11, 5, 3, kRecordAB) + Entry(11, 5, 3, kRecordAB)), "69"},
                      BadFile{"no_end_mark", kHead + Tag(2, Entry(11, 5, 3, kRecordAB), false), "69"},
                      BadFile{"key_count_zero", kHead + Tag(0, ""), "69"},
                      BadFile{"deleted_flag", kHead + Tag(2, Entry(11, 5, 0x0b, kRecordAB)), "69"},
                      BadFile{"tag_name_past_end", kHead + std::string("\x02\xff\x00\x00\x00T", 6), "69"},
                      BadFile{"no_tags", std::string("100X\x01\x00\x00\x00\x00\x00", 10), "69"}),
    [](const ::testing::TestParamInfo<BadFile>& i) { return std::string(i.param.name); });

// ZC 4 into a set that exists without tags is error 80.
TEST(RecordSetFiles, LoadIntoATaglessSetIsError80) {
  std::string path = FileFolder() + "tagless.rs";
  WriteAll(path, kGolden);
  vtest::ProcessResult r = RunProgram(
      "tagless", "1@Zi,\"\\x00\"@Zh$2~$1@LE@Px,\"|\"@Px,{9,\"T\",1}@TC(0),{9,0}@TC(2),{9,\"" + Literal(path) +
                     "\"}@ZC(4)");
  ASSERT_TRUE(r.started);
  EXPECT_EQ(vtest::Notation(r.out), "{0}|{80}|");
}

// A set saved under the "KxEF\" prefix is written encrypted and reads back.
TEST(RecordSetFiles, EncryptedPath) {
  std::string plain = FileFolder() + "secret.rs";
  DeleteFileA(plain.c_str());
  std::string p = Literal("KxEF\\" + plain);
  vtest::ProcessResult r = RunProgram(
      "encrypted", "{5,\"T\",2}@TC(0)^E,{{\"a\",\"b\"},{\"hidden\"}}@CC(E),{5,\"" + p + "\"}@ZC(3)," + "{6,\"" + p +
                       "\"}@ZC(4),{6,0}^F,{\"a\",\"b\"}@RC(F)@LE@Px");
  ASSERT_TRUE(r.started);
  EXPECT_EQ(vtest::Notation(r.out), "{{a|b}|{hidden}}");
  // Whatever lies on disk under the plain name is not the plain content.
  std::string disk = ReadAll(plain);
  EXPECT_EQ(disk.find("hidden"), std::string::npos);
}

}  // namespace

// ---- ZC 2 heap statistics, the text dump and the engine switch ----

namespace {

TEST(RecordSetHeap, StatisticsOfTheContextHeap) {
  vtest::ProcessResult r = RunProgram("heap", kTags + "{{\"a\",\"b\"},{\"x\"}}@CC(D),{\"\"}@ZC(2)@LE@Px");
  ASSERT_TRUE(r.started);
  std::string out = vtest::Notation(r.out);
  // {total|in use|overhead|blocks|largest free}; the last is left out when
  // compaction reports nothing, as under Wine, whose HeapCompact answers 0.
  size_t bars = 0;
  for (char ch : out) bars += ch == '|';
  EXPECT_TRUE(bars == 3 || bars == 4) << out;
  EXPECT_EQ(out.front(), '{');
  EXPECT_EQ(out.find("{0|"), std::string::npos) << out;
}

// "C:\TRAP\" is a fixed folder: every case that needs it runs here, in turn.
TEST(RecordSetTextDump, OnlyIntoAnExistingFolderAndTruncated) {
  const char* folder = "C:\\TRAP";
  const std::string file = "C:\\TRAP\\XRECSET_0.TXT";
  bool existed = GetFileAttributesA(folder) != INVALID_FILE_ATTRIBUTES;
  if (existed) GTEST_SKIP() << "C:\\TRAP exists already in this prefix; the dump cases need it absent first";
  vtest::ProcessResult r = RunProgram("dump_none", kTags + "\"0\"@ZC(101)@LE@Px");
  ASSERT_TRUE(r.started);
  EXPECT_EQ(vtest::Notation(r.out), "0");
  EXPECT_EQ(GetFileAttributesA(folder), INVALID_FILE_ATTRIBUTES);

  ASSERT_TRUE(CreateDirectoryA(folder, nullptr));
  // 2000 bytes of data: apart, and only 100 of them shown.
  r = RunProgram("dump_big", kTags + "{{\"a\",\"b\"},{\"" + std::string(2000, 'q') +
                                 "\"}}@CC(D),{\"a\"}@EC(D),\"0\"@ZC(101)@LE@Px");
  ASSERT_TRUE(r.started);
  EXPECT_EQ(vtest::Notation(r.out), "0");
  std::string big = ReadAll(file);
  EXPECT_NE(big.find("\rpData0"), std::string::npos);
  EXPECT_NE(big.find("\rTagname         T"), std::string::npos);
  EXPECT_NE(big.find("\rkeycnt1         2"), std::string::npos);
  EXPECT_NE(big.find("\rRec 1-"), std::string::npos);
  EXPECT_NE(big.find(std::string(98, 'q')), std::string::npos);
  EXPECT_EQ(big.find(std::string(100, 'q')), std::string::npos);
  std::string searches = ReadAll("C:\\TRAP\\SEARCHES101.TXT");
  EXPECT_NE(searches.find("\rcount4          1"), std::string::npos) << searches;
  EXPECT_NE(searches.find("(1)(0){a}"), std::string::npos) << searches;
  // A shorter dump leaves nothing of the longer one, and compaction shows:
  // 30 of 100 deleted compact in mode A, 20 of 100 stay deleted.
  auto label = [](const std::string& name, int value) {
    return "\r" + name + std::string(16 - name.size(), ' ') + std::to_string(value);
  };
  // One FC deleting 30 of 100 records compacts in mode A; 20 of 100 do not.
  auto deletedAfter = [&](int deleted) {
    std::string code = kTags;
    for (int i = 0; i < 100; ++i)
      code += "{{\"" + std::string(i < deleted ? "x" : "y") + "\",\"" + std::to_string(i) + "\"},{1}}@CC(D),";
    vtest::ProcessResult d =
        RunProgram("dump_compact_" + std::to_string(deleted), code + "{\"x\"}@FC(D)@Px,\"0\"@ZC(101)");
    EXPECT_TRUE(d.started);
    EXPECT_EQ(d.out, std::to_string(deleted));
    return ReadAll(file);
  };
  std::string thirty = deletedAfter(30);
  EXPECT_NE(thirty.find(label("reccnt4", 70)), std::string::npos);
  EXPECT_NE(thirty.find(label("trashreccnt4", 0)), std::string::npos);
  std::string twenty = deletedAfter(20);
  EXPECT_NE(twenty.find(label("reccnt4", 100)), std::string::npos);
  EXPECT_NE(twenty.find(label("trashreccnt4", 20)), std::string::npos);
  // RK tidies the engine before it sleeps: 20 of 100 deleted is above the
  // 10 % of an unforced pass over all tags.
  {
    std::string code = kTags;
    for (int i = 0; i < 100; ++i)
      code += "{{\"" + std::string(i < 20 ? "x" : "y") + "\",\"" + std::to_string(i) + "\"},{1}}@CC(D),";
    vtest::ProcessResult d = RunProgram("dump_rk", code + "{\"x\"}@FC(D),\"1\"@SK,@RK,\"0\"@SK,\"0\"@ZC(101)");
    EXPECT_TRUE(d.started);
    std::string tidy = ReadAll(file);
    EXPECT_NE(tidy.find(label("reccnt4", 80)), std::string::npos);
    EXPECT_NE(tidy.find(label("trashreccnt4", 0)), std::string::npos);
  }
  // The shorter dump of an empty number leaves nothing of the longer one.
  WriteAll("C:\\TRAP\\XRECSET_7.TXT", std::string(5000, 'o'));
  r = RunProgram("dump_short", "\"7\"@ZC(101)");
  EXPECT_EQ(ReadAll("C:\\TRAP\\XRECSET_7.TXT"), "\rSet Empty");
  DeleteFileA("C:\\TRAP\\XRECSET_0.TXT");
  DeleteFileA("C:\\TRAP\\XRECSET_7.TXT");
  DeleteFileA("C:\\TRAP\\SEARCHES101.TXT");
  RemoveDirectoryA(folder);
}

// The marker file beside the runtime selects the DAVO 3 engine (its ZC 5
// answers nothing where the in-runtime engine answers its compaction mode),
// and a walk gives the same answer as on the in-runtime engine.
TEST(RecordSetEngineSwitch, MarkerSelectsTheDavo3EngineWithTheSameAnswers) {
  std::string folder = vtest::TempFolder() + "vorka_davo_" + std::to_string(GetCurrentProcessId()) + "\\";
  CreateDirectoryA(folder.c_str(), nullptr);
  std::string exe = folder + "Vorka.exe";
  ASSERT_TRUE(CopyFileA(vtest::WinePath(VORKA_EXE_FOR_TESTS).c_str(), exe.c_str(), FALSE));
  WriteAll(folder + "davo3on", "");
  std::string codeset = vtest::PackProgram(
      "vorka_rs_switch", "0 C " + kTags + kThree + "\"\\x00\"@EC(D,1)@LE@Px,\"|\"@Px,\"?\"@ZC(5)@LE@Px;\n");
  vtest::ProcessOptions o;
  o.commandLine = vtest::QuoteArgument(exe) + " " + vtest::QuoteArgument(codeset);
  o.timeoutMs = 60000;
  vtest::ProcessResult r = vtest::RunProcess(o);
  ASSERT_TRUE(r.started);
  EXPECT_EQ(vtest::Notation(r.out), "{{a|b}|{b|a}|{c|d}}|\r\n");
  EXPECT_EQ(r.exitCode, 0u);
  EXPECT_EQ(vtest::Notation(vtest::RunVorka(codeset).out), "{{a|b}|{b|a}|{c|d}}|A");
  DeleteFileA((folder + "davo3on").c_str());
  DeleteFileA(exe.c_str());
  RemoveDirectoryA(folder.c_str());
}

}  // namespace

namespace {

// Record sets do not survive an error restart: the restarted run starts
// from empty stores.
TEST(RecordSetRestart, StartsFromEmptyStores) {
  vtest::ProcessResult r = RunProgram(
      "restart", "1@Zi,\"\\x00\"@ZC(2)@LE@Px,\"|\"@Px,{3,\"T\",1}@TC(0),{{\"k\"},{1}}@CC(3)," +
                     std::string("\"\\x00\"@ZC(2)@LE@Px,\"|\"@Px,\"\"@BC(9)"),
      "3 X {3,0};\n");
  ASSERT_TRUE(r.started);
  EXPECT_EQ(vtest::Notation(r.out), "{}|{3}|{}|{3}|");
}

// The raising position of a parameter error is the failing function's own
// check: two functions report two different offsets.
TEST(RecordSetRestart, ParameterErrorsReportTheirFunctionsOffsets) {
  auto offset = [](const std::string& name, const std::string& failing) {
    vtest::ProcessResult r = RunProgram(name, "1@Zi,@Zl@Px,\"|\"@Px," + kTags + failing);
    EXPECT_TRUE(r.started);
    size_t bar = r.out.find('|');
    return r.out.substr(bar + 1, r.out.find('|', bar + 1) - bar - 1);
  };
  std::string cc = offset("offset_cc", "\"\"@CC(D,32)");
  std::string ec = offset("offset_ec", "\"\"@EC(D,256)");
  std::string bc = offset("offset_bc", "\"x\"@BC(D)");
  EXPECT_NE(cc, "0");
  EXPECT_NE(cc, ec);
  EXPECT_NE(cc, bc);
  EXPECT_NE(ec, bc);
}

}  // namespace
