// Cs in a real runtime with the client/server stand-in in folders of its
// own (echoing, refusing, over-answering and failing variants).
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "standin_folders.h"
#include "vorka/child_link.h"

namespace {

using loctest::ClientServerFolder;
using loctest::ErrorNumbersOf;
using loctest::Quoted;
using loctest::WithErrorNumber;

// '#' in a case's code stands for the stand-in's folder of the case's variant.
std::string Substitute(const std::string& code, const std::string& folder) {
  std::string out;
  for (char c : code) out += c == '#' ? Quoted(folder) : std::string(1, c);
  return out;
}

vtest::ProcessResult RunCs(const std::string& name, const std::string& code, const std::vector<std::string>& env = {}) {
  return loctest::RunWith(vtest::VorkaExePath(), "vorka_cs_" + name, code, env);
}

TEST(ClientServerInRuntime, AFolderLoadsTheLibraryAndAnswersItsPath) {
  std::string folder = ClientServerFolder("plain");
  vtest::ProcessResult r = RunCs("path", Substitute("#@Cs@Px,\"|\"@Px,", folder) + Quoted(folder + "\\") + "@Cs@Px;");
  EXPECT_EQ(r.exitCode, 0u) << r.err;
  std::string path = folder + "\\csvorka.dll";
  EXPECT_EQ(r.out, path + "|" + path);
}

struct CsCase {
  const char* name;
  const char* variant;
  const char* code;
  const char* expected;  // list notation
};

class ClientServerCases : public ::testing::TestWithParam<CsCase> {};

TEST_P(ClientServerCases, Output) {
  const CsCase& c = GetParam();
  vtest::ProcessResult r = RunCs(c.name, Substitute(c.code, ClientServerFolder(c.variant)));
  ASSERT_TRUE(r.started);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(vtest::Notation(r.out), c.expected) << c.code;
  EXPECT_EQ(r.exitCode, 0u) << r.err;
}

const CsCase kCsCases[] = {
    // Q (either case) asks whether the library is loaded, whatever follows.
    {"query", "plain", "\"Q\"@Cs@Px,\"|\"@Px,#@Cs,\"q\"@Cs@Px,\"|\"@Px,\"Q:\\x5clib\"@Cs@Px;", "\r\n|\x7f|\x7f"},
    // The answer, longer than the request, is written in place.
    {"request", "plain", "#@Cs,{\"a\",{\"b\",\"c\"}}@Cs@Px,\"|\"@Px,{\"x\"}@Cs@Px;", "{echo|{a|{b|c}}}|{echo|{x}}"},
    // A request kept in a variable is answered on the stack: the variable keeps it.
    {"request_in_a_variable", "plain", "#@Cs,{\"a\",\"b\"}^A,A@Cs@Px,\"|\"@Px,A@Px;", "{echo|{a|b}}|{a|b}"},
    {"clean_up", "plain", "#@Cs,\"\"@Cs@Px,\"|\"@Px,\"Q\"@Cs@Px,\"|\"@Px,#@Cs,{\"again\"}@Cs@Px;",
     "\r\n|\r\n|{echo|{again}}"},
    {"not_loadable", "plain", "\"Z:\\x5cno\\x5csuch\\x5cfolder\"@Cs@Px,\"|\"@Px,\"Q\"@Cs@Px;", "\r\n|\r\n"},
    // A zero byte would cut the path short: nothing is loaded.
    {"zero_in_folder", "plain", "\"Z:\\x5ctmp\\x00x\"@Cs@Px,\"|\"@Px,\"Q\"@Cs@Px;", "\r\n|\r\n"},
    {"bad_scratch_word", "badscratch", "#@Cs@Px,\"|\"@Px,\"Q\"@Cs@Px;", "\r\n|\r\n"},
};

INSTANTIATE_TEST_SUITE_P(Table, ClientServerCases, ::testing::ValuesIn(kCsCases),
                         [](const ::testing::TestParamInfo<CsCase>& i) { return std::string(i.param.name); });

class ClientServerErrors : public ::testing::TestWithParam<CsCase> {};

TEST_P(ClientServerErrors, RaiseByNumber) {
  const CsCase& c = GetParam();
  vtest::ProcessResult r = RunCs(std::string("err_") + c.name, WithErrorNumber(Substitute(c.code, ClientServerFolder(c.variant))));
  ASSERT_TRUE(r.started);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(ErrorNumbersOf(r), c.expected) << c.code;
  EXPECT_NE(r.exitCode, 0u);
}

const CsCase kCsErrorCases[] = {
    {"clean_up_nothing_loaded", "plain", "\"\"@Cs;", "{0}|{76}|"},
    {"request_before_load", "plain", "{\"x\"}@Cs;", "{0}|{75}|"},
    {"request_after_clean_up", "plain", "#@Cs,\"\"@Cs,\"a\"@Px,{\"x\"}@Cs;", "{0}|a{75}|a"},
    {"init_hard_failure", "initfail", "#@Cs;", "{0}|{78}|"},
    {"init_other_version", "version7", "#@Cs;", "{0}|{79}|"},
    {"request_hard_failure", "execfail", "#@Cs,\"a\"@Px,{\"x\"}@Cs;", "{0}|a{78}|a"},
    {"answer_beyond_the_stack", "toolong", "#@Cs,\"a\"@Px,{\"x\"}@Cs;", "{0}|a{78}|a"},
    // A failed clean-up keeps the library: the restarted run finds it loaded.
    {"clean_up_fails", "cleanfail", "\"Q\"@Cs@Px,\"|\"@Px,#@Cs,\"\"@Cs;", "{0}|\r\n|{78}|\x7f|"},
};

INSTANTIATE_TEST_SUITE_P(Table, ClientServerErrors, ::testing::ValuesIn(kCsErrorCases),
                         [](const ::testing::TestParamInfo<CsCase>& i) { return std::string(i.param.name); });

// Loading twice counts one reference each time: the clean-up after the
// second load really unloads the library (detach by FreeLibrary, not at the
// process end).
TEST(ClientServerInRuntime, CleanUpAfterTwoLoadsUnloadsTheLibrary) {
  std::string folder = ClientServerFolder("plain");
  std::string log = vtest::TempFolder() + "vorka_cs_log_" + std::to_string(GetCurrentProcessId()) + ".txt";
  DeleteFileA(log.c_str());
  vtest::ProcessResult r = RunCs("unload", Substitute("#@Cs,#@Cs,\"\"@Cs,\"done\"@Px;", folder), {"VORKA_TEST_CS_LOG=" + log});
  EXPECT_EQ(r.exitCode, 0u) << r.err;
  EXPECT_EQ(r.out, "done");
  EXPECT_EQ(loctest::ReadFile(log), "AIICD");
  DeleteFileA(log.c_str());
}

// The library gets the runtime's one inherited-data pointer: the address
// every plug-in finds in word 12 of its environment block.
TEST(ClientServerInRuntime, InitGetsTheInheritedDataPointerThePluginsSee) {
  std::string folder = ClientServerFolder("plain");
  std::string plugin = loctest::WinPath(VORKA_TEST_PLUGIN_DLL);
  vtest::ProcessResult r =
      RunCs("pointer", Substitute("#@Cs,{\"ptr\"}@Cs@Px,\"|\"@Px,{\"seen\"}@Cs@Px,\"|\"@Px,", folder) + Quoted(plugin) +
                         "@Xa,@aE@Px;");
  EXPECT_EQ(r.exitCode, 0u) << r.err;
  size_t bar = r.out.find('|');
  ASSERT_NE(bar, std::string::npos) << r.out;
  size_t bar2 = r.out.find('|', bar + 1);
  ASSERT_NE(bar2, std::string::npos) << r.out;
  std::string pointer = r.out.substr(0, bar);
  EXPECT_NE(pointer, "0");
  // A top-level runtime inherits no block.
  EXPECT_EQ(r.out.substr(bar + 1, bar2 - bar - 1), "0");
  // The plug-in's answer: the block size, then the words of the block.
  std::string env = r.out.substr(bar2 + 1);
  std::vector<std::string> words;
  for (size_t at = 0;;) {
    size_t comma = env.find(',', at);
    words.push_back(env.substr(at, comma - at));
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  ASSERT_GT(words.size(), 13u) << env;
  EXPECT_EQ(words[13], pointer) << env;
}

}  // namespace

namespace {

namespace link = vorka::child_link;

// A parent whose library stored its block starts a child: the child's copy
// of the block is what the child's library finds through the pointer (its
// first word, the block's length 16); a top-level runtime finds none.
TEST(ClientServerInRuntime, TheStoredBlockArrivesInAChildRuntime) {
  std::string folder = ClientServerFolder("plain");
  std::string child = vtest::PackMember0(
      "vorka_cs_child", Substitute("\"[\"@Px,#@Cs,{\"seen\"}@Cs@Px,\"]\"@Px;", folder));
  vtest::ProcessResult r =
      RunCs("inherit_parent", Substitute("#@Cs,{\"\",", folder) + Quoted(child) + ",1}@OX^r,DO{1@QX 50@PT},\"p\"@Px;");
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0u) << r.err;
  EXPECT_NE(r.out.find("[16]"), std::string::npos) << vtest::Notation(r.out);
  EXPECT_NE(r.out.find("p"), std::string::npos) << vtest::Notation(r.out);
}

// This test is the outside program: it makes the block that asks for
// service mode and starts the runtime on it. The served runtime answers the
// handshake (its version words at offset 0, the CHILD event) and refuses to
// load the client/server library; the same program outside service mode
// loads it.
TEST(ClientServerInRuntime, AServedRuntimeRefusesTheLibrary) {
  std::string folder = ClientServerFolder("plain");
  std::string code = Substitute("IF{\"1\"@Zi #@Cs,\"loaded\"@Px;1 @Zh@Px}", folder);
  std::string codeset = vtest::PackMember0("vorka_cs_served", code);
  ASSERT_FALSE(codeset.empty());

  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  uint32_t size = link::BlockSize(0, 0, 0);
  HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, &inherit, PAGE_READWRITE, 0, size, nullptr);
  ASSERT_NE(mapping, nullptr);
  auto* block = static_cast<uint32_t*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0));
  ASSERT_NE(block, nullptr);
  block[0] = link::kParentSection;
  block[1] = link::kValueSection;
  block[2] = link::kValueSection + 4;
  block[3] = link::kValueSection + 8;
  block[4] = 0;
  block[link::kParentSection / 4 + link::kParentPidWord] = GetCurrentProcessId();
  block[link::kParentSection / 4 + link::kParentTidWord] = GetCurrentThreadId();
  block[link::kValueSection / 4] = link::kServiceModeLength;
  std::string handle = std::to_string(reinterpret_cast<uintptr_t>(mapping));
  HANDLE event = CreateEventA(nullptr, FALSE, FALSE, (link::kChildEventPrefix + handle).c_str());
  ASSERT_NE(event, nullptr);

  vtest::ProcessOptions o;
  o.commandLine = vtest::QuoteArgument(vtest::VorkaExePath()) + " " + vtest::QuoteArgument(codeset) + " " +
                  link::kTailMark + handle + link::kTailMark;
  o.timeoutMs = 60000;
  vtest::ProcessResult served = vtest::RunProcess(o);
  ASSERT_FALSE(served.timedOut);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  // The version words replace the header: a major version, not the 20 the
  // header held.
  EXPECT_NE(block[0], link::kParentSection);
  EXPECT_GT(block[0] + block[1] + block[2], 0u);
  EXPECT_EQ(vtest::Notation(served.out).find("{Vorka code evaluator|1|"), 0u) << vtest::Notation(served.out);
  EXPECT_EQ(served.out.find("loaded"), std::string::npos);
  UnmapViewOfFile(block);
  CloseHandle(event);
  CloseHandle(mapping);

  vtest::ProcessResult plain = RunCs("served_plain", Substitute("#@Cs,\"loaded\"@Px;", folder));
  EXPECT_EQ(plain.out, "loaded") << vtest::Notation(plain.out);
}

}  // namespace
