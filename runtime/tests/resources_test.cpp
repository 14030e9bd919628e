// Programs carried in the runtime's own resources, and the version texts of
// files: runtimes linked with resources of their own (start codeset, index,
// indexed sets) run without a start file; Qv reads version resources.
#include <windows.h>

#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "vorka_program.h"

namespace {

vtest::ProcessResult RunExe(const char* exe, const std::string& tail) {
  vtest::ProcessOptions o;
  o.commandLine = vtest::QuoteArgument(vtest::WinePath(exe)) + tail;
  o.timeoutMs = 60000;
  return vtest::RunProcess(o);
}

// The program in resource 2000 writes its first working value, runs member 0
// of "Data.VKS" (the index names it "data.vks": resource 2005), loads a set
// the index does not name (from files: there is none), shows that no
// listset stays open, and loads "broken.vks", whose resource is missing:
// error 17, after which the program restarts (mode 1) and shows the number.
TEST(ResourcesInRuntime, RuntimeCarryingItsProgramRunsIt) {
  vtest::ProcessResult r = RunExe(VORKA_STAMPED_EXE, " first second");
  ASSERT_TRUE(r.started);
  ASSERT_FALSE(r.timedOut);
  // No start file is taken from the command line: all of it is the value.
  EXPECT_EQ(vtest::Notation(r.out),
            "first second|{0}|from resource|\r\n|"
            "first second|{17}|from resource|\r\n|");
  EXPECT_NE(r.exitCode, 0u);  // the second error ends the process
  EXPECT_TRUE(r.boxes.empty());
}

// The index key of a set name: the runtime's folder is taken off only when
// the name lies inside it (the folder in any letter case, then "\\"); a
// folder that merely begins the same way, or a relative name, keeps all of
// its name.
TEST(ResourcesInRuntime, IndexKeysRelativeToTheRuntimeFolder) {
  std::string exe = vtest::WinePath(VORKA_NAMED_EXE);
  std::string folder = exe.substr(0, exe.find_last_of('\\'));
  std::string upper = folder;
  for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string name;
    const char* out;
  } cases[] = {
      {folder + "\\Data.VKS", "from resource"},
      {upper + "\\data.vks", "from resource"},
      {"DATA.vks", "from resource"},
      {folder + "2\\data.vks", ""},  // not inside the folder: no key, no file
      {"sub\\data.vks", ""},
  };
  for (const Case& c : cases) {
    vtest::ProcessResult r = RunExe(VORKA_NAMED_EXE, " " + c.name);
    ASSERT_FALSE(r.timedOut) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
  }
}

TEST(ResourcesInRuntime, EmptyStartResourceEndsInTheFatalBox) {
  vtest::ProcessResult r = RunExe(VORKA_EMPTY_START_EXE, "");
  ASSERT_TRUE(r.started);
  ASSERT_FALSE(r.timedOut);
  ASSERT_EQ(r.boxes.size(), 1u);
  EXPECT_NE(r.boxes[0].text.find("Bad argument to exe: Initial codeset is invalid"), std::string::npos)
      << r.boxes[0].text;
  EXPECT_NE(r.exitCode, 0u);
  EXPECT_EQ(r.out, "");
}

std::string VersionOf(const std::string& path) {
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeA(path.c_str(), &ignored);
  if (!size) return "";
  std::string info(size, '\0');
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT n = 0;
  if (!GetFileVersionInfoA(path.c_str(), 0, size, &info[0]) ||
      !VerQueryValueA(&info[0], "\\", reinterpret_cast<void**>(&fixed), &n) || !fixed)
    return "";
  return std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." + std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
         std::to_string(HIWORD(fixed->dwFileVersionLS)) + "." + std::to_string(LOWORD(fixed->dwFileVersionLS));
}

std::string Slashed(std::string path) {
  for (char& c : path)
    if (c == '\\') c = '/';
  return path;
}

TEST(ResourcesInRuntime, VersionTextsOfFiles) {
  std::string runtime = vtest::WinePath(VORKA_EXE_FOR_TESTS);
  EXPECT_EQ(VersionOf(runtime), "8.16.1.0");
  char system[MAX_PATH];
  GetSystemDirectoryA(system, sizeof system);
  std::string kernel = std::string(system) + "\\kernel32.dll";
  std::string codeset = vtest::PackMember0("vorka_resources_qv", "@Px;");
  std::string code = "\"" + Slashed(runtime) + "\"@Qv@Px,\"|\"@Px,\"" + Slashed(kernel) + "\"@Qv@Px,\"|\"@Px,\"" +
                     Slashed(system) + "\"@Qv@Px,\"|\"@Px,\"" + Slashed(runtime) + ".missing\"@Qv@Px,\"|\"@Px,\"" +
                     Slashed(codeset) + "\"@Qv@Px,\"|\"@Px,\"\"@Qv@Px;";
  vtest::ProcessResult r = vtest::RunVorka(vtest::PackMember0("vorka_resources_versions", code));
  EXPECT_EQ(r.exitCode, 0u) << r.err;
  std::string kernelVersion = VersionOf(kernel);
  EXPECT_EQ(r.out, "8.16.1.0|" + (kernelVersion.empty() ? std::string("\r\n") : kernelVersion) +
                       "|\r\n|\r\n|\r\n|\r\n");
}

}  // namespace
