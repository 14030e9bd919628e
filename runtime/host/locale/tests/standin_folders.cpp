#include "standin_folders.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>

namespace loctest {

namespace {

// The folders this process made go when the tests end: each holds a copy
// of the runtime.
class RemoveFolders : public ::testing::Environment {
 public:
  void TearDown() override {
    for (const std::string& folder : Made()) {
      WIN32_FIND_DATAA d;
      HANDLE h = FindFirstFileA((folder + "\\*").c_str(), &d);
      if (h != INVALID_HANDLE_VALUE) {
        do {
          // Only plain files are deleted; RemoveDirectoryA below fails on a folder that still
          // holds anything.
          if (!(d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) DeleteFileA((folder + "\\" + d.cFileName).c_str());
        } while (FindNextFileA(h, &d));
        // The search handle must be closed first, since an open one can keep the folder from being
        // removed.
        FindClose(h);
      }
      RemoveDirectoryA(folder.c_str());
    }
  }
  static std::vector<std::string>& Made() {
    // A local static exists from the first call on, whatever the order of static initialisation.
    static std::vector<std::string> folders;
    return folders;
  }
};

::testing::Environment* const g_remove_folders = ::testing::AddGlobalTestEnvironment(new RemoveFolders);

}  // namespace

std::string WinPath(const char* unixPath) { return vtest::WinePath(unixPath); }

std::string FolderWith(const std::string& kind, const std::string& variant, const std::string& file,
                       const char* name) {
  std::string folder =
      vtest::TempFolder() + "vorka_" + kind + "_" + variant + "_" + std::to_string(GetCurrentProcessId());
  // Creation fails when an earlier test made the same folder, so it is listed once and reused: two
  // calls for "cs" and "plain" share vorka_cs_plain_<pid>.
  if (CreateDirectoryA(folder.c_str(), nullptr)) RemoveFolders::Made().push_back(folder);
  if (name) {
    std::string target = folder + "\\" + name;
    EXPECT_TRUE(CopyFileA(file.c_str(), target.c_str(), FALSE)) << file << " -> " << target;
  }
  return folder;
}

std::string RuntimeWithLocale(const std::string& variant) {
  // For "none" the null name skips the copy, leaving the runtime without a library beside it.
  std::string folder = FolderWith("locale", variant, WinPath(VORKA_KXLOCALE_STANDIN),
                                  variant == "none" ? nullptr : "Kxlocale.dll");
  std::string exe = folder + "\\Vorka.exe";
  EXPECT_TRUE(CopyFileA(WinPath(VORKA_EXE_FOR_TESTS).c_str(), exe.c_str(), FALSE)) << exe;
  return exe;
}

std::string ClientServerFolder(const std::string& variant) {
  return FolderWith("cs", variant, WinPath(VORKA_CSVORKA_STANDIN), "csvorka.dll");
}

std::string Quoted(const std::string& text) {
  std::string q = "\"";
  // Each backslash becomes the four characters \x5c, so a\b yields "a\x5cb" with its quotes.
  for (char c : text) q += c == '\\' ? std::string("\\x5c") : std::string(1, c);
  return q + "\"";
}

std::string ReadFile(const std::string& path) {
  std::string s;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return s;
  char b[512];
  size_t n;
  while ((n = fread(b, 1, sizeof b, f)) > 0) s.append(b, n);
  fclose(f);
  return s;
}

vtest::ProcessResult RunWith(const std::string& exe, const std::string& name, const std::string& code,
                             const std::vector<std::string>& environment) {
  std::string codeset = vtest::PackMember0(name, code);
  EXPECT_FALSE(codeset.empty());
  vtest::ProcessOptions o;
  o.commandLine = vtest::QuoteArgument(exe) + " " + vtest::QuoteArgument(codeset);
  o.environment = environment;
  o.timeoutMs = 60000;
  return vtest::RunProcess(o);
}

std::string WithErrorNumber(const std::string& code) { return "1@Zi,\"\\x00\"@Zh$2~$1@Px,\"|\"@Px," + code; }

std::string ErrorNumbersOf(const vtest::ProcessResult& r) { return vtest::Notation(r.out); }

}  // namespace loctest
