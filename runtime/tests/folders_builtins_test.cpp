// The folder built-ins and the directory searches in a real runtime:
// programs packed from source and run by Vorka.exe, their answers written
// with Px, compared with what the platform tells this test process.
#include <windows.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foldkeep/ztool.h"
#include "vorka_program.h"

namespace {

std::string Literal(const std::string& text) {
  std::string s;
  for (char c : text) s += c == '\\' ? std::string("\\x5c") : std::string(1, c);
  return s;
}

// '#' in the program stands for `path`.
vtest::ProcessResult RunProgram(const std::string& name, const std::string& code, const std::string& path = "") {
  std::string text;
  for (char c : code) text += c == '#' ? Literal(path) : std::string(1, c);
  std::string codeset = vtest::PackMember0("vorka_folders_" + name, text);
  EXPECT_FALSE(codeset.empty());
  return vtest::RunVorka(codeset);
}

std::string Special(int csidl) {
  char path[MAX_PATH];
  if (SHGetFolderPathA(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, path) != S_OK) return "<none>";
  return path;
}

std::string Parent(std::string path) {
  if (!path.empty() && path.back() == '\\') path.pop_back();
  return path.substr(0, path.rfind('\\'));
}

bool RaisedAnError(const vtest::ProcessResult& r) {
  for (const vtest::MessageBoxSeen& b : r.boxes)
    if (b.title == "Vorka Error") return true;
  return false;
}

TEST(FolderTextsInRuntime, JoinTheNameToEachFolder) {
  std::string exe = vtest::WinePath(VORKA_EXE_FOR_TESTS);
  std::string runtimeFolder = Parent(exe);
  char windows[MAX_PATH], system[MAX_PATH];
  GetWindowsDirectoryA(windows, MAX_PATH);
  GetSystemDirectoryA(system, MAX_PATH);
  struct Case {
    std::string code, expected;
  } cases[] = {
      {"\"\\x00\"@ZD", exe},
      {"\"\"@ZD", runtimeFolder},
      // One separator: a leading '\' or '/' of the name is dropped, '/'
      // becomes '\'.
      {"\"a/b\"@ZD", runtimeFolder + "\\a\\b"},
      {"\"\\x5cx\"@ZD", runtimeFolder + "\\x"},
      {"\"/x\"@ZD", runtimeFolder + "\\x"},
      // No work folder yet: just '\' and the name.
      {"\"n\"@AD", "\\n"},
      {"\"\"@AD", ""},
      {"\"f.txt\"@WD", std::string(windows) + "\\f.txt"},
      {"\"\"@YD", system},
      {"\"x\"@KD", Special(CSIDL_COMMON_APPDATA) + "\\x"},
      {"\"x\"@JD", Special(CSIDL_APPDATA) + "\\x"},
      {"{\"x\"}@JD", Special(CSIDL_LOCAL_APPDATA) + "\\x"},
      {"\"\\x00\"@JD", Special(CSIDL_LOCAL_APPDATA)},
      {"\"d\"@DX", Special(CSIDL_PERSONAL) + "\\d"},
      // A 32-bit prefix has one program-files folder, without " (x86)".
      {"\"p\"@HD", Special(CSIDL_PROGRAM_FILES) + "\\p"},
      {"\"\\x00\"@HD", Special(CSIDL_PROGRAM_FILES)},
      {"{\"p\"}@HD", Special(CSIDL_PROGRAM_FILES) + "\\p"},
      {"{{\"p\"}}@HD", Special(CSIDL_PROGRAM_FILESX86) + "\\p"},
  };
  std::string code, expected;
  for (const Case& c : cases) {
    code += (code.empty() ? "" : ",\"|\"@Px,") + c.code + "@Px";
    expected += (expected.empty() ? "" : "|") + (c.expected.empty() ? std::string("\r\n") : c.expected);
  }
  vtest::ProcessResult r = RunProgram("texts", code + ";");
  EXPECT_EQ(r.exitCode, 0u) << r.err;
  EXPECT_EQ(r.out, expected);
}

// UD takes a folder, or the folder of a file; VD moves the start-file
// folder and the current directory; a path that does not exist changes
// nothing.
TEST(FolderTextsInRuntime, WorkAndStartFileFolders) {
  std::string dir = vtest::TempFolder() + "vorka_ud_" + std::to_string(GetCurrentProcessId());
  CreateDirectoryA(dir.c_str(), nullptr);
  std::string file = dir + "\\f.txt";
  HANDLE h = CreateFileA(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  CloseHandle(h);
  std::string temp = vtest::TempFolder();
  temp.pop_back();
  vtest::ProcessResult r =
      RunProgram("ud",
          "\"\"@PD@Px,\"|\"@Px,\"#\\x5c\"@UD@Px,\"|\"@Px,\"n\"@AD@Px,\"|\"@Px,\"#\\x5cf.txt\"@UD,\"m\"@AD@Px,\"|\"@Px,"
          "\"#\\x5cnone\"@UD@Px,\"|\"@Px,\"\"@AD@Px,\"|\"@Px,\"#\\x5cf.txt\"@VD@Px,\"|\"@Px,\"q\"@PD@Px,\"|\"@Px,"
          "\"f.txt\"@QF@Px;",
          dir);
  EXPECT_EQ(r.exitCode, 0u) << r.err;
  EXPECT_EQ(r.out, temp + "|" + dir + "\\|" + dir + "\\n|" + dir + "\\m|\r\n|" + dir + "|" + file + "|" + dir +
                       "\\q|f.txt");
  DeleteFileA(file.c_str());
  RemoveDirectoryA(dir.c_str());
}

// A folder has none of the letters VZ lists unless one was set on it; a
// path that does not exist answers empty.
TEST(FolderTextsInRuntime, AFolderWithNoOtherAttributeIsNil) {
  std::string dir = vtest::TempFolder() + "vorka_vz_" + std::to_string(GetCurrentProcessId());
  CreateDirectoryA(dir.c_str(), nullptr);
  SetFileAttributesA(dir.c_str(), FILE_ATTRIBUTE_DIRECTORY);
  vtest::ProcessResult r = RunProgram("vz", "\"#\"@VZ@Px,\"|\"@Px,\"#\x5cnone\"@VZ@Px;", dir);
  EXPECT_EQ(r.exitCode, 0u) << r.err;
  EXPECT_EQ(vtest::Notation(r.out), "~|\r\n");
  RemoveDirectoryA(dir.c_str());
}

TEST(DisksInRuntime, FreeSpaceAndDriveLetters) {
  vtest::ProcessResult r = RunProgram("disks", "\"C:\\x5c\"@SD@Px,\"|\"@Px,@LD@Px,\"|\"@Px,\"Q:\\x5cnone\\x5c\"@SD@Px;");
  EXPECT_EQ(r.exitCode, 0u) << r.err;
  ULARGE_INTEGER available, total, free;
  ASSERT_TRUE(GetDiskFreeSpaceExA("C:\\", &available, &total, &free));
  std::string out = r.out;
  // {free|total}: the total is the disk's; free space moves while tests run.
  ASSERT_EQ(out.substr(0, 1), "\x01");
  size_t sep = out.find('\x03'), close = out.find('\x02');
  ASSERT_NE(sep, std::string::npos);
  EXPECT_EQ(out.substr(sep + 1, close - sep - 1), std::to_string(total.QuadPart));
  EXPECT_LE(std::stoull(out.substr(1, sep - 1)), total.QuadPart);
  std::string letters;
  DWORD drives = GetLogicalDrives();
  for (int i = 0; i < 26; ++i)
    if (drives & (1u << i)) letters += std::string(letters.empty() ? "\x01" : "\x03") + char('A' + i);
  letters += "\x02";
  EXPECT_EQ(out.substr(close + 2, out.rfind('|') - close - 2), letters);
  EXPECT_EQ(out.substr(out.rfind('|') + 1), "\r\n");
}

// ---- Directory searches ----

class Searches : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ZToolInitialize(0); }
  void SetUp() override {
    dir_ = vtest::TempFolder() + "vorka_search_" + std::to_string(GetCurrentProcessId()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    CreateDirectoryA(dir_.c_str(), nullptr);
    // Made out of name order.
    for (const char* f : {"c.txt", "a.txt", "b.txt"}) Write(dir_ + "\\" + f, f);
    CreateDirectoryA((dir_ + "\\d2").c_str(), nullptr);
    CreateDirectoryA((dir_ + "\\d1").c_str(), nullptr);
    CreateDirectoryA((dir_ + "\\empty").c_str(), nullptr);
    SetFileAttributesA((dir_ + "\\b.txt").c_str(), FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN);
  }
  void TearDown() override {
    SetFileAttributesA((dir_ + "\\b.txt").c_str(), FILE_ATTRIBUTE_NORMAL);
    for (const char* f : {"c.txt", "a.txt", "b.txt", "e.enc"}) ZToolDeleteFileA((dir_ + "\\" + f).c_str());
    for (const char* d : {"d1", "d2", "empty"}) RemoveDirectoryA((dir_ + "\\" + d).c_str());
    RemoveDirectoryA(dir_.c_str());
  }
  static void Write(const std::string& path, const std::string& bytes) {
    HANDLE h = ZToolCreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD done;
    ZToolWriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr);
    ZToolCloseHandle(h);
  }
  // The names the platform finds, in its order, of one kind.
  std::vector<std::string> Names(int kind) {
    std::vector<std::string> names;
    WIN32_FIND_DATAA d;
    HANDLE f = FindFirstFileA((dir_ + "\\*").c_str(), &d);
    if (f == INVALID_HANDLE_VALUE) return names;
    do {
      std::string n = d.cFileName;
      bool folder = d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
      if (n == "." || n == "..") continue;
      if (kind == 0 || (kind == 1) == folder) names.push_back(n);
    } while (FindNextFileA(f, &d));
    FindClose(f);
    return names;
  }
  static std::string AsList(const std::vector<std::string>& items) {
    if (items.empty()) return std::string(1, '\0');
    std::string s;
    for (const std::string& i : items) s += (s.empty() ? "\x01" : "\x03") + i;
    return s + "\x02";
  }
  std::string dir_;
};

TEST_F(Searches, ListingsOfEachKindInThePlatformsOrder) {
  vtest::ProcessResult r = RunProgram("listings",
                               "\"#\\x5c*\"@La@Px,\"|\"@Px,\"#\\x5c*\"@Ld@Px,\"|\"@Px,\"#\\x5c*\"@Lf@Px,\"|\"@Px,"
                               "\"#\\x5cempty\\x5c*\"@La@Px,\"|\"@Px,\"#\\x5cnone\\x5c*\"@Lf@Px;",
                               dir_);
  EXPECT_EQ(r.exitCode, 0u) << r.err;
  std::string nil(1, '\0');
  EXPECT_EQ(vtest::Notation(r.out), vtest::Notation(AsList(Names(0)) + "|" + AsList(Names(1)) + "|" +
                                                    AsList(Names(2)) + "|" + nil + "|" + nil));
}

// Detailed entries: {name|size|last-write time|attributes}; an encrypted
// file reports its logical size.
TEST_F(Searches, DetailedEntriesThroughTheEncryptedFileLayer) {
  Write("KxEF\\" + dir_ + "\\e.enc", "0123456789");
  WIN32_FILE_ATTRIBUTE_DATA disk;
  ASSERT_TRUE(GetFileAttributesExA((dir_ + "\\e.enc").c_str(), GetFileExInfoStandard, &disk));
  ASSERT_NE(disk.nFileSizeLow, 10u);  // what lies on disk is larger
  vtest::ProcessResult r = RunProgram("details",
                               "\"#\\x5ce.enc\"@Qf@Px,\"|\"@Px,{\"#\\x5cb.txt\"}@Of@Px,\"|\"@Px,@RD@Px,\"|\"@Px,@MD@Px,"
                               "@Cf,\"|\"@Px,\"#\\x5cd1\"@Qd@Px;",
                               dir_);
  EXPECT_EQ(r.exitCode, 0u) << r.err;
  std::string out = vtest::Notation(r.out);
  // The times are local {y|m|d|h|mi|s}; only their shape is checked here.
  std::vector<std::string> parts;
  for (size_t at = 0, depth = 0, start = 0; at <= out.size(); ++at) {
    if (at == out.size() || (out[at] == '|' && depth == 0)) {
      parts.push_back(out.substr(start, at - start));
      start = at + 1;
    } else if (out[at] == '{') {
      ++depth;
    } else if (out[at] == '}') {
      --depth;
    }
  }
  ASSERT_EQ(parts.size(), 5u) << out;
  EXPECT_EQ(parts[0].substr(0, 14), "{{e.enc|10|{20") << out;
  EXPECT_EQ(parts[0].substr(parts[0].size() - 7), "}|{A}}}") << out;
  EXPECT_EQ(parts[1], "{" + dir_ + "\\b.txt}");
  EXPECT_EQ(parts[2].substr(0, 12), "{b.txt|5|{20");
  EXPECT_EQ(parts[2].substr(parts[2].size() - 10), "}|{A|H|R}}");
  EXPECT_EQ(parts[3], "\r\n");  // nothing more pending
  EXPECT_EQ(parts[4].substr(0, 7), "{{d1|0|");
}

// A pattern behind "KxEF\" finds the same entries: the names as they lie on
// disk, and logical sizes in detailed entries.
TEST_F(Searches, TheEncryptedFilePrefixFindsTheSameEntries) {
  Write("KxEF\\" + dir_ + "\\e.enc", "0123456789");
  vtest::ProcessResult r = RunProgram("prefix",
                               "\"#\\x5c*\"@Lf@Px,\"|\"@Px,\"KxEF\\x5c#\\x5c*\"@Lf@Px,\"|\"@Px,"
                               "{\"KxEF\\x5c#\\x5c*.enc\"}@Of,@RD@Px,@Cf,\"|\"@Px,\"KxEF\\x5c#\\x5c*\"@Ld@Px;",
                               dir_);
  EXPECT_EQ(r.exitCode, 0u) << r.err;
  std::string files = AsList(Names(2));
  std::string out = r.out;
  size_t first = out.find('|');
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(vtest::Notation(out.substr(0, first)), vtest::Notation(files));
  EXPECT_EQ(vtest::Notation(out.substr(first + 1, files.size())), vtest::Notation(files));
  EXPECT_EQ(vtest::Notation(out.substr(first + 2 + files.size(), 13)), "{e.enc|10|{20");
  EXPECT_EQ(vtest::Notation(out.substr(out.rfind('|') + 1)), vtest::Notation(AsList(Names(1))));
  // Free space of the disk the file lies on, and a folder removed by DD.
  vtest::ProcessResult d = RunProgram("prefix_folders",
                                      "\"KxEF\\x5c#\"@SD@Px,\"|\"@Px,\"KxEF\\x5c#\\x5cempty\"@DD@Px,\"|\"@Px,"
                                      "\"#\\x5cempty\"@QD@Px;",
                                      dir_);
  EXPECT_EQ(d.out.substr(0, 1), "\x01");
  EXPECT_EQ(vtest::Notation(d.out.substr(d.out.find('|'))), "|KxEF\\" + dir_ + "\\empty|\r\n");
}

TEST_F(Searches, NestedSearchesResumeAndCloseInStackOrder) {
  std::vector<std::string> files = Names(2), folders = Names(1);
  ASSERT_EQ(files.size(), 3u);
  ASSERT_EQ(folders.size(), 3u);
  // Two searches read alternately: the inner one is closed with Ca and the
  // outer one goes on at its next entry; closing with Cd and Cf alike.
  vtest::ProcessResult r = RunProgram("nested",
                               "\"#\\x5c*\"@Of,@RD@Px,\"|\"@Px,\"#\\x5c*\"@Od,@RD@Px,\"|\"@Px,@RD@Px,\"|\"@Px,@Ca,"
                               "@RD@Px,\"|\"@Px,\"#\\x5c*\"@Oa,@Cd,@RD@Px,\"|\"@Px,@MD@Px,\"|\"@Px,@RD@Px,\"|\"@Px,"
                               "@MD@Px,@Cf,\"|\"@Px,@MD@Px,\"|\"@Px,@RD@Px;",
                               dir_);
  EXPECT_EQ(r.out.substr(0, r.out.rfind('|')), files[0] + "|" + folders[0] + "|" + folders[1] + "|" + files[1] + "|" +
                                                  files[2] + "|\r\n|\r\n|\r\n|\r\n");
  // RD with every search closed: error 62, "Directory has not been opened".
  EXPECT_TRUE(RaisedAnError(r));
}

TEST_F(Searches, PatternsThatFindNothing) {
  // Only "." and "..": the pattern, nothing pending; no entry at all: empty.
  vtest::ProcessResult r = RunProgram("nothing",
                               "\"#\\x5cempty\\x5c*\"@Oa@Px,\"|\"@Px,@MD@Px,\"|\"@Px,@RD@Px,@Ca,\"|\"@Px,"
                               "\"#\\x5cnone*\"@Of@Px,\"|\"@Px,@RD@Px,@Cf,\"|\"@Px,\"#\\x5c*.txt\"@Od@Px,\"|\"@Px,"
                               "@MD@Px,@Cd,\"|\"@Px,\"\"@Oa@Px,@Ca;",
                               dir_);
  EXPECT_EQ(r.exitCode, 0u) << r.err;
  EXPECT_EQ(r.out, dir_ + "\\empty\\*|\r\n|\r\n|\r\n|\r\n|" + dir_ + "\\*.txt|\r\n|\r\n");
  // A pattern of 520 bytes or more is refused: no entry, no error.
  std::string longPattern = "C:\\x5c" + std::string(530, 'a') + "\\x5c*";
  vtest::ProcessResult l = RunProgram("too_long", "\"" + longPattern + "\"@La@Px,\"|\"@Px,\"" + longPattern +
                                                      "\"@Oa@Px,\"|\"@Px,@MD@Px,@Ca;");
  EXPECT_EQ(l.exitCode, 0u) << l.err;
  EXPECT_EQ(vtest::Notation(l.out), vtest::Notation(std::string(1, '\0') + "|\r\n|\r\n"));
}

// Twenty searches wait on the stack; the 21st open is error 34, "Directory
// search stack is full"; listings use the stack too.
TEST_F(Searches, TheTwentyFirstOpenIsError34) {
  std::string code = "\"A\"@Px";
  for (int i = 0; i < 21; ++i) code += ",\"#\\x5c*\"@Oa,\"" + std::to_string(i + 1) + "\"@Px";
  vtest::ProcessResult r = RunProgram("full", code + ";", dir_);
  EXPECT_EQ(r.out, "A1234567891011121314151617181920");
  EXPECT_TRUE(RaisedAnError(r));
  code = "\"A\"@Px";
  for (int i = 0; i < 20; ++i) code += ",\"#\\x5c*\"@Oa";
  vtest::ProcessResult listing = RunProgram("full_listing", code + ",\"B\"@Px,\"#\\x5c*\"@La@Px;", dir_);
  EXPECT_EQ(listing.out, "AB");
  EXPECT_TRUE(RaisedAnError(listing));
}

// Error recovery closes every search: the restarted program finds the
// stack empty again and gets as far as before.
TEST_F(Searches, ErrorRecoveryClosesEverySearch) {
  std::string code = "\"1\"@Zi";
  for (int i = 0; i < 15; ++i) code += ",\"#\\x5c*\"@Oa";
  vtest::ProcessResult r = RunProgram("recovery", code + ",\"x\"@Px,@QQ;", dir_);
  EXPECT_EQ(r.out, "xx");
  EXPECT_NE(r.exitCode, 0u);
}

}  // namespace
