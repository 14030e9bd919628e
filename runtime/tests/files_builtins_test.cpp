// The file built-ins in a real runtime: fixture files written here, programs
// packed from source and run by Vorka.exe, their answers written with Px.
// "#" in a program stands for the fixture's full path; every program runs
// once on a plain path and once on the same name behind "KxEF\", where the
// file lies encrypted on disk and reads the same through the runtime.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "foldkeep/ztool.h"
#include "vorka_program.h"

namespace {

std::string Folder() {
  static std::string f = [] {
    std::string d = vtest::TempFolder() + "vorka_files_" + std::to_string(GetCurrentProcessId()) + "\\";
    CreateDirectoryA(d.c_str(), nullptr);
    return d;
  }();
  return f;
}

// Program text: the packer reads \r, \n, \t and \xNN in a body as
// escapes, so every backslash of the path goes in as \x5c.
std::string Literal(const std::string& path) {
  std::string s;
  for (char c : path) s += c == '\\' ? std::string("\\x5c") : std::string(1, c);
  return s;
}

std::string Substitute(const std::string& code, const std::string& path) {
  std::string out;
  for (char c : code) out += c == '#' ? Literal(path) : std::string(1, c);
  return out;
}

void WriteFixture(const std::string& path, const std::string& bytes) {
  HANDLE h = ZToolCreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << path;
  DWORD done = 0;
  if (!bytes.empty()) ZToolWriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr);
  ZToolCloseHandle(h);
  ASSERT_EQ(done, bytes.size());
}

std::string ReadPlain(const std::string& path) {
  std::string s;
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return "<missing>";
  char b[4096];
  DWORD got;
  while (ReadFile(h, b, sizeof b, &got, nullptr) && got) s.append(b, got);
  CloseHandle(h);
  return s;
}

struct FileCase {
  const char* name;
  const char* fixture;  // the file's bytes before the program runs (nullptr: no file)
  std::string code;     // member 0
  const char* expected; // standard output, in list notation
};

class FileBuiltinsInRuntime : public ::testing::TestWithParam<std::tuple<FileCase, bool>> {
 protected:
  static void SetUpTestSuite() { ZToolInitialize(0); }
};

TEST_P(FileBuiltinsInRuntime, Output) {
  const FileCase& c = std::get<0>(GetParam());
  bool encrypted = std::get<1>(GetParam());
  std::string plain = Folder() + c.name + (encrypted ? ".enc" : ".txt");
  std::string path = (encrypted ? "KxEF\\" : "") + plain;
  DeleteFileA(plain.c_str());
  if (c.fixture) WriteFixture(path, c.fixture);
  std::string codeset = vtest::PackMember0(std::string("vorka_files_") + c.name, Substitute(c.code, path));
  ASSERT_FALSE(codeset.empty());
  vtest::ProcessResult r = vtest::RunVorka(codeset);
  ASSERT_TRUE(r.started);
  ASSERT_FALSE(r.timedOut);
  std::string expected = c.expected;
  for (size_t at; (at = expected.find('#')) != std::string::npos;) expected.replace(at, 1, path);
  EXPECT_EQ(vtest::Notation(r.out), expected) << c.code;
  EXPECT_EQ(r.exitCode, 0u) << r.err;
  EXPECT_TRUE(r.boxes.empty()) << (r.boxes.empty() ? "" : r.boxes[0].text);
  if (encrypted && c.fixture) {
    // What lies on disk is not the plain content.
    std::string disk = ReadPlain(plain);
    if (disk != "<missing>" && !std::string(c.fixture).empty()) EXPECT_EQ(disk.find(c.fixture), std::string::npos);
  }
  ZToolDeleteFileA(path.c_str());
  DeleteFileA(plain.c_str());
}

const FileCase kFileCases[] = {
    // Option 0 of Gc drops LF with the other control bytes; Gu ends lines at
    // CR, LF and either pair.
    {"gc_lines", "a\r\nb\nc\rd\te\x01", "\"#\"@Or,@Gc@Px,\"|\"@Px,@Gc@Px,\"|\"@Px,@Gc@Px,\"|\"@Px,@Gc@Px,@Cr;",
     "a|bc|d\te|\r\n"},
    {"gc_lf_only", "one\ntwo\nthree\n", "\"#\"@Or,@Gc@Px,\"|\"@Px,@Gc@Px,@Cr;", "onetwothree|\r\n"},
    {"gu_crlf", "a\r\nb\r\n", "\"#\"@Or,@Gu@Px,\"|\"@Px,@Gu@Px,\"|\"@Px,@MF@Px,\"|\"@Px,@Gu@Px;", "a|b|\r\n|\r\n"},
    {"gu_lfcr", "a\n\rb\n\r", "\"#\"@Or,@Gu@Px,\"|\"@Px,@Gu@Px,\"|\"@Px,@MF@Px;", "a|b|\r\n"},
    {"gu_cr", "a\rb\r", "\"#\"@Or,@Gu@Px,\"|\"@Px,@Gu@Px,\"|\"@Px,@MF@Px;", "a|b|\r\n"},
    {"gu_lf", "a\nb\n\nc", "\"#\"@Or,@Gu@Px,\"|\"@Px,@Gu@Px,\"|\"@Px,@Gu@Px,\"|\"@Px,@Gu@Px;", "a|b|\r\n|c"},
    {"gn_and_mf", "abcdef", "\"#\"@Or,2@Gn@Px,\"|\"@Px,0@Gn@Px,\"|\"@Px,@MF@Px,\"|\"@Px,10@Gn@Px,\"|\"@Px,@MF@Px;",
     "ab|\r\n|\x7f|cdef|\r\n"},
    // Positions: VF counts the bytes the program took, not those buffered.
    {"positions", "0123456789",
     "\"#\"@Or,3@Gn,@VF@Px,\"|\"@Px,7@TF@Px,\"|\"@Px,@Gc@Px,\"|\"@Px,@FF,1@Gn@Px,\"|\"@Px,@EF,@VF@Px,\"|\"@Px,"
     "99@TF@Px,\"|\"@Px,@VF@Px;",
     "3|7|789|0|10|\r\n|10"},
    {"gl_values", "\x01" "a\x03\x01" "b\x02\x02\x01" "c\x02",
     "\"#\"@Or,@Gl@Px,\"|\"@Px,@Gl@Px,\"|\"@Px,@Gl@Px;", "{a|{b}}|{c}|\r\n"},
    // Writing: Oc truncates, Ow appends, HF is the write position.
    {"write_and_append", "old contents",
     "\"#\"@Oc,\"ab\"@Pc,\"c\"@Pu,\"d\"@Pn,@HF@Px,@Cw,\"#\"@Ow,{\"x\",\"y\"}@Pl,@HF@Px,@Cw,\"|\"@Px,"
     "\"#\"@Or,100@Gn@Px,@Cr;",
     "712|ab\r\nc\nd{x|y}"},
    {"no_files_open", nullptr, "@Gc@Px,\"|\"@Px,@MF@Px,\"|\"@Px,\"x\"@Pc,@Cr,@Cw,@VF@Px,\"|\"@Px,@HF@Px;",
     "\r\n|\r\n|\r\n|\r\n"},
    // A failed open is no error: empty, and Zo tells why.
    {"open_missing", nullptr, "\"#\"@Or@Px,\"|\"@Px,@Zo@Px,\"|\"@Px,\"#\"@Ow@Px,\"|\"@Px,@Zo@Px,\"|\"@Px,@QF@Px;",
     "\r\n|{Or|1|2}|\r\n|{Ow|1|2}|\r\n"},
    // IF fails on an existing file with flag 4.
    {"create_new", nullptr, "\"#\"@IF@Px,\"|\"@Px,\"#\"@IF@Px,\"|\"@Px,@Zo@Px,\"|\"@Px,\"#\"@SF@Px,\"|\"@Px,\"#\"@QF@Px;",
     "#|\r\n|{IF|4|80}|0|#"},
    {"delete", "x", "\"#\"@DF@Px,\"|\"@Px,\"#\"@QF@Px,\"|\"@Px,\"#\"@DF@Px,\"|\"@Px,\"#\"@SF@Px;", "#|\r\n|#|\r\n"},
    // KF deletes a read-only file that DF leaves.
    {"read_only", "x", "\"#\"@LF@Px,\"|\"@Px,\"#\"@DF@Px,\"|\"@Px,\"#\"@SF@Px,\"|\"@Px,\"#\"@KF@Px,\"|\"@Px,\"#\"@QF@Px;",
     "#|\r\n|1|#|\r\n"},
    {"size", "12345", "\"#\"@SF@Px,\"|\"@Px,\"#\"@QF@Px;", "5|#"},
    // A path of 520 bytes or more is refused before any file call.
    {"too_long", nullptr,
     "\"C:\x5c" + std::string(530, 'a') + "\"@Or@Px,\"|\"@Px,@Zo@Px,\"|\"@Px,\"C:\x5c" + std::string(530, 'a') +
         "\"@QF@Px;",
     "\r\n|{Or|1|123}|\r\n"},
};

INSTANTIATE_TEST_SUITE_P(Table, FileBuiltinsInRuntime,
                         ::testing::Combine(::testing::ValuesIn(kFileCases), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<FileCase, bool>>& i) {
                           return std::string(std::get<0>(i.param).name) + (std::get<1>(i.param) ? "_kxef" : "");
                         });

}  // namespace
