// Skenvo.dll in a slot of a program run by Vorka.exe: the commands run on the
// runtime's GUI thread, the source's event reaches the program through JK,
// every log line lands in the file the registry names, and a letter without a
// command raises the runtime's missing-entry error.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "process.h"
#include "scan_fixture.h"
#include "skenvo.h"

namespace {

using namespace scantest;

std::string Record(char kind, const std::string& body) {
  uint32_t n = static_cast<uint32_t>(body.size());
  std::string r{static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                static_cast<char>(n >> 24), kind};
  return r + body;
}

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

vtest::ProcessResult RunProgram(const std::string& name, const std::string& member0,
                                std::vector<std::string> env = {}) {
  std::string path = TempFolder() + "skenvo_runtime_" + name + ".vks";
  FILE* f = fopen(path.c_str(), "wb");
  EXPECT_NE(f, nullptr) << path;
  std::string bytes = Record('C', member0);
  if (f) {
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
  }
  vtest::ProcessOptions o;
  o.commandLine = vtest::QuoteArgument(WinPath(VORKA_EXE)) + " " + vtest::QuoteArgument(path);
  o.environment = env;
  o.timeoutMs = 60000;
  return vtest::RunProcess(o);
}

class SkenvoRuntime : public ::testing::Test {
 protected:
  void SetUp() override {
    Source s = InstallSource(VTWAINDS_DLL);
    ASSERT_NE(s.module, nullptr);
    FreeLibrary(s.module);
    log_ = TempFolder() + "skenvo_runtime.log";
    DeleteFileA(log_.c_str());
    SetDebugLog(&log_);
  }
  std::string log_;
};

TEST_F(SkenvoRuntime, ScanThroughSlotS) {
  const std::string name = VTDS_PRODUCT_NAME;
  vtest::ProcessResult r = RunProgram(
      "scan", Quoted(WinPath(SKENVO_DLL)) + "@Xs,\"\"@sL@Px,\"^\"@Px," + Quoted(name) + "@sO@Px,\"^\"@Px,\"\"@sB@Px,\"^\"@Px," +
                  "\"318\"@JK@Px,\"^\"@Px,\"\"@sM@Px,\"^\"@Px,\"\"@sV@Px,\"^\"@Px,\"x\"@sC@Px;");
  ASSERT_TRUE(r.started);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0u) << r.err;
  for (const vtest::MessageBoxSeen& b : r.boxes) ADD_FAILURE() << b.title << ": " << b.text;
  std::vector<std::string> parts;
  for (size_t at = 0;;) {
    size_t bar = r.out.find('^', at);
    parts.push_back(r.out.substr(at, bar == std::string::npos ? std::string::npos : bar - at));
    if (bar == std::string::npos) break;
    at = bar + 1;
  }
  ASSERT_EQ(parts.size(), 7u) << Shown(r.out);
  EXPECT_NE(parts[0].find(L("{" + name + "|Vorka Test|Talvorin Test|test source 2.3|2.3|1.7}")), std::string::npos)
      << Shown(parts[0]);
  EXPECT_EQ(parts[1], name);
  EXPECT_EQ(parts[2], "\x7F");
  EXPECT_EQ(parts[3], "318");
  EXPECT_EQ(parts[4], "\x7F");
  EXPECT_EQ(parts[5], L("{{0|0|8.5|11}|1|1|1|300|300|3|2|3|8|24|0|2|0}"));
  EXPECT_EQ(parts[6], "x");
  std::string log = ReadFileBytes(log_);
  for (const char* t : {"Twain_InitDLL Init successful. PID", "Twain_List Entry", "Twain_Begin Exit: 1 bytes",
                        "TwainWindowProc transfer ready", "Twain_Viewer - HBMP", "CloseSource close successful",
                        "Twain_CleanupDLL Exit"})
    EXPECT_NE(log.find(t), std::string::npos) << t;
  EXPECT_EQ(log.find(std::to_string(GetCurrentProcessId()) + "  "), std::string::npos);
}

TEST_F(SkenvoRuntime, LetterWithoutACommandIsAMissingEntry) {
  vtest::ProcessResult r =
      RunProgram("missing", Quoted(WinPath(SKENVO_DLL)) + "@Xs,\"before\"@Px,@sJ,\"not reached\"@Px;");
  ASSERT_TRUE(r.started);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.out, "before");
  EXPECT_EQ(r.exitCode, 3u);
  ASSERT_EQ(r.boxes.size(), 1u);
  // The box names only the program counter; the missing entry shows as the
  // error exit before "not reached".
}

std::string Hex(const std::string& s) {
  static const char d[] = "0123456789abcdef";
  std::string r;
  for (unsigned char c : s) {
    r.push_back(d[c >> 4]);
    r.push_back(d[c & 15]);
  }
  return r;
}

vtest::ProcessResult RunHost(const std::vector<std::string>& steps, std::vector<std::string> env,
                             uint32_t timeoutMs = 60000) {
  vtest::ProcessOptions o;
  o.commandLine = vtest::QuoteArgument(WinPath(VPLUGHOST_EXE)) + " " + vtest::QuoteArgument(WinPath(SKENVO_DLL));
  for (const std::string& st : steps) o.commandLine += " " + st;
  o.environment = env;
  o.timeoutMs = timeoutMs;
  return vtest::RunProcess(o);
}

// Without the source manager the plug-in refuses the slot and undoes what it
// had made (log closed, Foldkeep stopped, DC deleted).
TEST_F(SkenvoRuntime, MissingSourceManagerRefusesInitialisation) {
  // Wine's per-program setting: no twain_32 for vplughost.exe only.
  const char* kKey = "Software\\Wine\\AppDefaults\\vplughost.exe\\DllOverrides";
  HKEY key;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegSetValueExA(key, "twain_32", 0, REG_SZ, (const BYTE*)"", 1);
  vtest::ProcessResult r = RunHost({"L="}, {});
  RegDeleteValueA(key, "twain_32");
  RegCloseKey(key);
  ASSERT_TRUE(r.started);
  ASSERT_FALSE(r.timedOut);
  EXPECT_NE(r.out.find("init 0 flags 0fffffff"), std::string::npos) << r.out << r.err;
  std::string log = ReadFileBytes(log_);
  EXPECT_NE(log.find("Twain_InitDLL Load twain32.dll failed. Last error: "), std::string::npos) << log;
  EXPECT_EQ(log.find("Init successful"), std::string::npos);
}

// A source that never comes back from closing: the watcher reports the hang,
// then ends the process with its documented exit code instead of leaving the
// runtime hanging for ever.
TEST_F(SkenvoRuntime, SourceThatNeverReturnsFromCloseEndsTheProcess) {
  vtest::ProcessResult r = RunHost({"O=" + Hex(VTDS_PRODUCT_NAME), "C=" + Hex("c")},
                                   {"VTDS_CONFIG=close_hang_ms=600000"}, 120000);
  ASSERT_TRUE(r.started);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, SKENVO_EXIT_CLOSE_HANG);
  std::string log = ReadFileBytes(log_);
  size_t hang = log.find("CloseSource hang detected");
  ASSERT_NE(hang, std::string::npos);
  EXPECT_NE(log.find("CloseSource source never returned. Ending the process", hang), std::string::npos);
}

}  // namespace
