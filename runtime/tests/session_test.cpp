// The session-information module: a probe program that calls it as an
// outside program calls the runtime's exports, copies of the probe under
// names that carry their own Wine version, stand-ins of the session
// libraries beside it, and registry values of the test prefix; DN in
// Vorka.exe; and the runtime's export table.
//
// Everything that writes the registry runs in one test, one case after the
// other, and takes its values away again.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vorka_program.h"

namespace {

std::string ComputerName() {
  char name[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD n = sizeof name;
  EXPECT_TRUE(GetComputerNameA(name, &n));
  return std::string(name, n);
}

std::string Folder() {
  std::string f = vtest::TempFolder() + "vorka_session_" + std::to_string(GetCurrentProcessId()) + "\\";
  CreateDirectoryA(f.c_str(), nullptr);
  return f;
}

struct RegistryValue {
  HKEY root;
  const char* key;
  const char* name;
};

void WriteString(const RegistryValue& v, const std::string& text, DWORD type = REG_SZ) {
  HKEY k;
  ASSERT_EQ(RegCreateKeyExA(v.root, v.key, 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr), ERROR_SUCCESS);
  RegSetValueExA(k, v.name, 0, type, reinterpret_cast<const BYTE*>(text.data()), static_cast<DWORD>(text.size()));
  RegCloseKey(k);
}

void WriteDword(const RegistryValue& v, DWORD value) {
  HKEY k;
  ASSERT_EQ(RegCreateKeyExA(v.root, v.key, 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr), ERROR_SUCCESS);
  RegSetValueExA(k, v.name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
  RegCloseKey(k);
}

void Remove(const RegistryValue& v) {
  HKEY k;
  if (RegOpenKeyExA(v.root, v.key, 0, KEY_SET_VALUE | KEY_QUERY_VALUE, &k) != ERROR_SUCCESS) return;
  RegDeleteValueA(k, v.name);
  EXPECT_NE(RegQueryValueExA(k, v.name, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS) << v.name;
  RegCloseKey(k);
}

const RegistryValue kOverride = {HKEY_LOCAL_MACHINE, "SOFTWARE\\TALVORIN\\wrkstn", "USETSNAME"};
const RegistryValue kThinName = {HKEY_CURRENT_USER, "Volatile Environment", "ViewClient_Machine_Name"};
const RegistryValue kThinFlag = {HKEY_CURRENT_USER, "Volatile Environment", "ViewClient_Using_Rozazi"};
const RegistryValue kSuite = {HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Control\\ProductOptions",
                              "ProductSuite"};

// A copy of the probe under its own name, with that program's Wine version
// (empty: the prefix's default) and the stand-ins asked for beside it.
std::string ProbeCopy(const std::string& name, const std::string& version, bool wfapi, bool wtsapi) {
  std::string folder = Folder() + name + "\\";
  CreateDirectoryA(folder.c_str(), nullptr);
  std::string exe = folder + name + ".exe";
  EXPECT_TRUE(CopyFileA(vtest::WinePath(VORKA_SESSION_PROBE).c_str(), exe.c_str(), FALSE));
  std::string wf = folder + "Wfapi.dll", wts = folder + "wtsapi32.dll";
  DeleteFileA(wf.c_str());
  DeleteFileA(wts.c_str());
  if (wfapi) EXPECT_TRUE(CopyFileA(vtest::WinePath(VORKA_WFAPI_STANDIN).c_str(), wf.c_str(), FALSE));
  if (wtsapi) EXPECT_TRUE(CopyFileA(vtest::WinePath(VORKA_WTSAPI_STANDIN).c_str(), wts.c_str(), FALSE));
  // The program's own Wine version, and the native library beside it in
  // the place of the builtin one.
  std::string key = "Software\\Wine\\AppDefaults\\" + name + ".exe";
  RegistryValue v = {HKEY_CURRENT_USER, key.c_str(), "Version"};
  if (version.empty()) Remove(v);
  else WriteString(v, version);
  std::string overrides = key + "\\DllOverrides";
  RegistryValue o = {HKEY_CURRENT_USER, overrides.c_str(), "wtsapi32"};
  if (wtsapi) WriteString(o, "native,builtin");
  else Remove(o);
  return exe;
}

std::string RunProbe(const std::string& exe, const std::string& arguments, const std::vector<std::string>& env) {
  vtest::ProcessOptions o;
  o.commandLine = vtest::QuoteArgument(exe) + " " + arguments;
  o.environment = env;
  vtest::ProcessResult r = vtest::RunProcess(o);
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.exitCode, 0u) << r.err;
  return r.out;
}

std::string Expect(int ts, int answer, int source, const std::string& name, const char* terminated = "yes") {
  return std::to_string(ts) + "|" + std::to_string(answer) + "|" + std::to_string(source) + "|" + name + "|" +
         terminated;
}

TEST(SessionInfo, EverySourceOfTheClientName) {
  const std::string computer = ComputerName();
  const int own = static_cast<int>(computer.size()) + 1;
  for (const RegistryValue& v : {kOverride, kThinName, kThinFlag}) Remove(v);

  std::string plain = ProbeCopy("vprobe_plain", "", false, false);
  std::string wf = ProbeCopy("vprobe_wf", "", true, false);
  // The default prefix answers neither terminal services nor single-user
  // terminal services: every case here walks all the sources.
  {
    SCOPED_TRACE("computer name");
    EXPECT_EQ(RunProbe(plain, "256", {}), Expect(0, own, 0, computer));
    EXPECT_EQ(RunProbe(plain, "256 null", {}), Expect(0, own, -7, computer));
    // Too small for the computer name: -1.
    EXPECT_EQ(RunProbe(plain, std::to_string(computer.size()), {}).substr(0, 5), "0|-1|");
  }
  {
    SCOPED_TRACE("DN");
    std::string codeset = vtest::PackMember0("vorka_session_dn", "@DN@Px;");
    EXPECT_EQ(vtest::RunVorka(codeset).out, computer);
    WriteString(kThinName, std::string("THINDN\0", 7));
    vtest::ProcessResult r = vtest::RunVorka(codeset, "", {}, 20000);
    Remove(kThinName);
    EXPECT_EQ(r.out, "THINDN");
  }
  {
    SCOPED_TRACE("Wfapi.dll");
    EXPECT_EQ(RunProbe(wf, "256", {"VTEST_WF_CLIENT_NAME=WFCLIENT1"}), Expect(0, 10, 3, "WFCLIENT1"));
    // A longer name is cut and terminated; the answer keeps its length.
    EXPECT_EQ(RunProbe(wf, "5", {"VTEST_WF_CLIENT_NAME=ABCDEFGHIJ"}), Expect(0, 11, 3, "ABCD"));
    // An empty name is no answer: the search goes on.
    EXPECT_EQ(RunProbe(wf, "256", {"VTEST_WF_CLIENT_NAME="}), Expect(0, own, 0, computer));
    // The query fails: no answer either.
    EXPECT_EQ(RunProbe(wf, "256", {}), Expect(0, own, 0, computer));
  }
  {
    SCOPED_TRACE("override");
    WriteDword(kOverride, 1);
    EXPECT_EQ(RunProbe(wf, "256", {"VTEST_WF_CLIENT_NAME=WFCLIENT1"}), Expect(0, own, 0, computer));
    WriteDword(kOverride, 0);
    EXPECT_EQ(RunProbe(wf, "256", {"VTEST_WF_CLIENT_NAME=WFCLIENT1"}), Expect(0, 10, 3, "WFCLIENT1"));
    Remove(kOverride);
  }
  {
    SCOPED_TRACE("virtual-desktop client");
    WriteString(kThinName, std::string("THIN7\0", 6));
    EXPECT_EQ(RunProbe(plain, "256", {}), Expect(0, 6, 2, "THIN7"));
    // Cut to the caller's buffer, the answer keeps the full length.
    EXPECT_EQ(RunProbe(plain, "3", {}), Expect(0, 6, 2, "TH"));
    Remove(kThinName);
    // The flag alone and no terminal-services name: not this source.
    WriteString(kThinFlag, std::string("1\0", 2));
    EXPECT_EQ(RunProbe(plain, "256", {}), Expect(0, own, 0, computer));
    Remove(kThinFlag);
  }
  {
    SCOPED_TRACE("terminal server");
    // A version-4 system that names the terminal server in its product
    // suite, and a terminal-services API that answers.
    std::string nt4 = ProbeCopy("vprobe_nt40", "nt40", false, true);
    WriteString(kSuite, std::string("Small Business\0Terminal Server\0\0", 32), REG_MULTI_SZ);
    EXPECT_EQ(RunProbe(nt4, "256", {"VTEST_WTS_CLIENT_NAME=REMOTE9", "VTEST_WTS_PROTOCOL=2"}),
              Expect(1, 8, 1, "REMOTE9"));
    // Its console: kind 2, an empty client name, the computer name.
    EXPECT_EQ(RunProbe(nt4, "256", {"VTEST_WTS_CLIENT_NAME=", "VTEST_WTS_PROTOCOL=0"}), Expect(2, own, 0, computer));
    // The suite compared exactly: another text is no terminal server.
    WriteString(kSuite, std::string("terminal server\0\0", 17), REG_MULTI_SZ);
    EXPECT_EQ(RunProbe(nt4, "256", {"VTEST_WTS_CLIENT_NAME=REMOTE9", "VTEST_WTS_PROTOCOL=2"}),
              Expect(0, own, 0, computer));
    Remove(kSuite);
    // A single-user terminal-services system (any later NT version here):
    // the computer name, whatever the session API says.
    std::string win7 = ProbeCopy("vprobe_win7", "win7", false, true);
    EXPECT_EQ(RunProbe(win7, "256", {"VTEST_WTS_CLIENT_NAME=REMOTE9", "VTEST_WTS_PROTOCOL=2"}),
              Expect(0, own, 0, computer));
    // A Windows 9x-family system is no terminal server.
    std::string win98 = ProbeCopy("vprobe_win98", "win98", false, true);
    EXPECT_EQ(RunProbe(win98, "256", {"VTEST_WTS_CLIENT_NAME=REMOTE9"}).substr(0, 2), "0|");
  }
}

// Another program can bind to the exports by name and ordinal. Calling them
// cannot be shown here: Wine 8.0 relocates an executable that another
// program loads but does not resolve its imports (an import slot reads 0).
TEST(SessionInfo, ExportsReachableByNameAndOrdinal) {
  HMODULE runtime = LoadLibraryExA(vtest::WinePath(VORKA_EXE_FOR_TESTS).c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES);
  ASSERT_NE(runtime, nullptr) << GetLastError();
  const char* names[] = {"_SIIsClientName@8", "_SIIsClientNameSource@12", "_SIIsTerminalServices@0"};
  for (int i = 0; i < 3; ++i) {
    FARPROC byName = GetProcAddress(runtime, names[i]);
    EXPECT_NE(byName, nullptr) << names[i];
    EXPECT_EQ(byName, GetProcAddress(runtime, MAKEINTRESOURCEA(i + 1))) << names[i];
  }
  FreeLibrary(runtime);
}

TEST(SessionInfo, OutsideCallThroughTheExports) {
  GTEST_SKIP() << "Wine 8.0 does not resolve the imports of an executable loaded by another program "
                  "(measured: an export that calls an imported function jumps to address 0)";
}

}  // namespace
