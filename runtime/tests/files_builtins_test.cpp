// The file built-ins in a real runtime: fixture files written here, programs
// packed from source and run by Vorka.exe, their answers written with Px.
// "#" in a program stands for the fixture's full path; every program runs
// once on a plain path and once on the same name behind "KxEF\", where the
// file lies encrypted on disk and reads the same through the runtime.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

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
    if (disk != "<missing>" && std::strlen(c.fixture) >= 4) EXPECT_EQ(disk.find(c.fixture), std::string::npos);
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

namespace {

// '#' and '$' stand for two fixture paths.
vtest::ProcessResult RunWithTwoFiles(const std::string& name, const std::string& code, const std::string& a,
                                     const std::string& b) {
  std::string text;
  for (char c : code) text += c == '#' ? Literal(a) : c == '$' ? Literal(b) : std::string(1, c);
  std::string codeset = vtest::PackMember0("vorka_files_" + name, text);
  EXPECT_FALSE(codeset.empty());
  return vtest::RunVorka(codeset);
}

// The error box names the code position only; the error's text goes to the
// event log. The output shows where the program stopped.
bool RaisedAnError(const vtest::ProcessResult& r, const std::string& errorText) {
  for (const vtest::MessageBoxSeen& b : r.boxes)
    if (b.title == "Vorka Error") return true;
  ADD_FAILURE() << "no error box for \"" << errorText << "\"";
  return false;
}

class FileStacksInRuntime : public ::testing::TestWithParam<bool> {
 protected:
  static void SetUpTestSuite() { ZToolInitialize(0); }
  std::string Path(const std::string& name) {
    return (GetParam() ? "KxEF\\" : "") + Folder() + name + (GetParam() ? ".enc" : ".txt");
  }
};

TEST_P(FileStacksInRuntime, ASecondFileAndCrResumeAtTheExactByte) {
  std::string a = Path("resume_a"), b = Path("resume_b");
  WriteFixture(a, "line1\r\nline2\r\n");
  WriteFixture(b, "other\r\n");
  vtest::ProcessResult r =
      RunWithTwoFiles("resume", "\"#\"@Or,3@Gn@Px,\"|\"@Px,\"$\"@Or,@Gc@Px,\"|\"@Px,@Cr,@Gc@Px,\"|\"@Px,@VF@Px,"
                                "\"|\"@Px,@Gc@Px,@Cr,@Cr,\"|\"@Px,@Gc@Px;",
                      a, b);
  EXPECT_EQ(r.exitCode, 0u) << r.err;
  // After the last Cr no file is open: the stack was emptied, not wrapped.
  EXPECT_EQ(vtest::Notation(r.out), "lin|other|e1|7|line2|\r\n");
  ZToolDeleteFileA(a.c_str());
  ZToolDeleteFileA(b.c_str());
}

TEST_P(FileStacksInRuntime, TheNinthOpenWithoutCloseIsError32) {
  std::string a = Path("nine");
  WriteFixture(a, "x");
  std::string code = "\"A\"@Px";
  for (int i = 0; i < 9; ++i) code += ",\"#\"@Or,\"" + std::to_string(i + 1) + "\"@Px";
  vtest::ProcessResult r = RunWithTwoFiles("nine", code + ";", a, a);
  EXPECT_EQ(r.out, "A12345678");  // eight opened, the ninth refused
  EXPECT_TRUE(RaisedAnError(r, "File reading open stack is full"));
  ZToolDeleteFileA(a.c_str());
}

TEST_P(FileStacksInRuntime, NineOpensForWritingRaise33) {
  std::string a = Path("nine_w");
  std::string code = "\"A\"@Px";
  // Nine different files: a file open for writing shares only reading.
  for (int i = 0; i < 9; ++i) code += ",\"#" + std::to_string(i) + "\"@Oc,\"" + std::to_string(i + 1) + "\"@Px";
  vtest::ProcessResult r = RunWithTwoFiles("nine_w", code + ";", a, a);
  EXPECT_EQ(r.out, "A12345678");  // eight opened, the ninth refused
  EXPECT_TRUE(RaisedAnError(r, "File writing open stack is full"));
  for (int i = 0; i < 9; ++i) ZToolDeleteFileA((a + std::to_string(i)).c_str());
}

// The first 4096-byte read ends between the CR and the LF of a line end.
TEST_P(FileStacksInRuntime, LineEndsSplitOverARefill) {
  std::string a = Path("refill");
  WriteFixture(a, std::string(4095, 'x') + "\r\nnext\r\n" + std::string(4090, 'y') + "\n\r" + "last");
  vtest::ProcessResult r = RunWithTwoFiles(
      "refill", "\"#\"@Or,@Gc@Px,\"|\"@Px,@Gc@Px,\"|\"@Px,@FF,@Gu,@Gu@Px,\"|\"@Px,@Gu@Px,\"|\"@Px,@Gu@Px,@Cr;", a, a);
  EXPECT_EQ(r.exitCode, 0u) << r.err;
  EXPECT_EQ(r.out, std::string(4095, 'x') + "|next|next|" + std::string(4090, 'y') + "|last");
  ZToolDeleteFileA(a.c_str());
}

TEST_P(FileStacksInRuntime, ALockedFileFailsAtOnceWithoutARetryLimit) {
  std::string a = Path("locked");
  WriteFixture(a, "x");
  HANDLE lock = ZToolCreateFileA(a.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(lock, INVALID_HANDLE_VALUE);
  vtest::ProcessResult r = RunWithTwoFiles(
      "locked", "\"#\"@Or@Px,\"|\"@Px,@Zo@Px,\"|\"@Px,\"#\"@Ow@Px,\"|\"@Px,@Zo@Px,\"|\"@Px,\"#\"@DF@Px;", a, a);
  ZToolCloseHandle(lock);
  EXPECT_EQ(r.exitCode, 0u) << r.err;
  EXPECT_EQ(vtest::Notation(r.out), "\r\n|{Or|1|32}|\r\n|{Ow|1|32}|\r\n");
  ZToolDeleteFileA(a.c_str());
}

// The files and folders AZ registered go at shut-down, open or not.
TEST_P(FileStacksInRuntime, ShutDownRemovesRegisteredFilesAndClosesOpenOnes) {
  std::string a = Path("exit_file");
  std::string dir = Folder() + (GetParam() ? "exit_dir_k" : "exit_dir");
  RemoveDirectoryA(dir.c_str());
  ASSERT_TRUE(CreateDirectoryA(dir.c_str(), nullptr));
  vtest::ProcessResult r = RunWithTwoFiles(
      "exit", "\"#\"@Oc,\"data\"@Pn,\"#\"@LF,{\"#\",\"IF\"}@AZ,{\"$\",\"ID\"}@AZ,\"#\"@Or@Px;", a, dir);
  EXPECT_EQ(r.exitCode, 0u) << r.err;
  EXPECT_EQ(r.out, a);
  EXPECT_EQ(ZToolGetFileAttributesA(a.c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetFileAttributesA(dir.c_str()), INVALID_FILE_ATTRIBUTES);
  RemoveDirectoryA(dir.c_str());
}

// Error recovery closes every file: the restarted program opens the same
// file again and reads from its start.
TEST_P(FileStacksInRuntime, ErrorRecoveryClosesEveryFile) {
  std::string a = Path("recovery");
  WriteFixture(a, "abc");
  vtest::ProcessResult r =
      RunWithTwoFiles("recovery", "\"1\"@Zi,\"#\"@Or,\"#\"@Or,1@Gn@Px,@MF@Px,@QQ;", a, a);
  EXPECT_EQ(vtest::Notation(r.out), "a\x7f" "a\x7f");
  EXPECT_NE(r.exitCode, 0u);
  // Nothing of the runtime holds the file any longer.
  EXPECT_TRUE(ZToolDeleteFileA(a.c_str()));
}

INSTANTIATE_TEST_SUITE_P(Paths, FileStacksInRuntime, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "kxef" : "plain"; });

}  // namespace

namespace {

// Backward reading, whole files and attribute letters.
const FileCase kMoreFileCases[] = {
    // Gb walks back over nested values; at the start it answers empty.
    {"gb_values", "\x01" "a\x02\x01" "b\x03\x01" "c\x02\x02",
     "\"#\"@Or,@EF,@Gb@Px,\"|\"@Px,@Gb@Px,\"|\"@Px,@Gb@Px,\"|\"@Px,@VF@Px,\"|\"@Px,@Gl@Px;", "{b|{c}}|{a}|\r\n|0|{a}"},
    {"ga_whole", "first\r\nsecond", "\"#\"@Or,@Gc,@Ga@Px,\"|\"@Px,@MF@Px,\"|\"@Px,@Zo@Px;", "first\r\nsecond|\r\n|\r\n"},
    // Copies and moves: CF refuses an existing target, a move needs two
    // elements; the copy of an encrypted file stays encrypted.
    {"copy_move", "hello",
     "{\"#\",\"#c\"}@CF,\"#c\"@SF@Px,\"|\"@Px,{\"#\",\"#c\"}@CF@Px,\"|\"@Px,{\"#\",\"#m\"}@NF,\"#m\"@SF@Px,\"|\"@Px,"
     "\"#\"@QF@Px,\"|\"@Px,{\"#m\"}@NF@Px,\"|\"@Px,{\"#m\",\"#c\"}@RF,\"#c\"@Or,@Gc@Px,@Cr,\"#c\"@KF,\"#m\"@KF;",
     "5|\r\n|5|\r\n|\r\n|hello"},
    // Attribute letters in the order A C H N R S. N alone sets exactly
    // normal, which Wine 8.0 reports back as archive; UZ of N changes nothing.
    {"attributes", "x",
     "{\"#\",\"r\",\"H\",\"S\"}@WZ@Px,\"|\"@Px,{\"#\",\"H\",\"N\"}@UZ@Px,\"|\"@Px,{\"#\",\"N\"}@WZ@Px,\"|\"@Px,"
     "{\"#\",\"N\"}@UZ@Px,\"|\"@Px,{\"#\"}@WZ@Px,\"|\"@Px,{\"#\",\"A\"}@WZ@Px,\"|\"@Px,\"#\"@VZ@Px;",
     "{A|H|R|S}|{A|R|S}|{A}|{A}|\r\n|{A}|{A}"},
};

INSTANTIATE_TEST_SUITE_P(More, FileBuiltinsInRuntime,
                         ::testing::Combine(::testing::ValuesIn(kMoreFileCases), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<FileCase, bool>>& i) {
                           return std::string(std::get<0>(i.param).name) + (std::get<1>(i.param) ? "_kxef" : "");
                         });

TEST_P(FileStacksInRuntime, GbOnAValueNotEndingTheFileIsError66) {
  std::string a = Path("gb_bad");
  WriteFixture(a, "\x01" "a\x02x");
  vtest::ProcessResult r = RunWithTwoFiles("gb_bad", "\"#\"@Or,@EF,\"A\"@Px,@Gb@Px,\"B\"@Px;", a, a);
  EXPECT_EQ(r.out, "A");
  EXPECT_TRUE(RaisedAnError(r, "File operation expects a list format"));
  ZToolDeleteFileA(a.c_str());
}

// Values that straddle the 4096-byte blocks Gb loads backwards.
TEST_P(FileStacksInRuntime, GbAcrossBlocks) {
  std::string a = Path("gb_blocks");
  std::string big = "\x01" + std::string(5000, 'p') + "\x03\x01" + std::string(3000, 'q') + "\x02\x02";
  WriteFixture(a, "\x01" "head\x02" + big + "\x01" "tail\x02");
  vtest::ProcessResult r = RunWithTwoFiles("gb_blocks", "\"#\"@Or,@EF,@Gb@Px,\"|\"@Px,@Gb@Px,\"|\"@Px,@Gb@Px;", a, a);
  EXPECT_EQ(r.exitCode, 0u) << r.err;
  EXPECT_EQ(r.out, "\x01" "tail\x02|" + big + "|\x01" "head\x02");
  ZToolDeleteFileA(a.c_str());
}

TEST_P(FileStacksInRuntime, OFTellsAnEncryptedFileWithOrWithoutThePrefix) {
  std::string a = Path("of");
  WriteFixture(a, "x");
  std::string bare = GetParam() ? a.substr(5) : a;
  vtest::ProcessResult r =
      RunWithTwoFiles("of", "\"#\"@OF@Px,\"|\"@Px,\"$\"@OF@Px,\"|\"@Px,\"x\"@JF@Px,\"|\"@Px,\"KxEF\\x5cy\"@JF@Px;", a, bare);
  EXPECT_EQ(r.exitCode, 0u) << r.err;
  std::string yes = GetParam() ? "\x7f" : "\r\n";
  EXPECT_EQ(r.out, yes + "|" + yes + "|KxEF\\x|KxEF\\y");
  ZToolDeleteFileA(a.c_str());
}

// ID {path} makes every level; DD path removes only an empty folder, DD
// {path} the whole tree, encrypted files included.
TEST_P(FileStacksInRuntime, FoldersMadeAndRemovedWithTheirTree) {
  std::string top = Folder() + (GetParam() ? "tree_k" : "tree");
  std::string file = (GetParam() ? "KxEF\\" : "") + top + "\\a\\b\\f.txt";
  vtest::ProcessResult r = RunWithTwoFiles(
      "tree",
      "\"#\\x5ca\"@ID@Px,\"|\"@Px,{\"#\\x5ca\\x5cb\"}@ID,\"#\\x5ca\\x5cb\"@QD,\"$\"@Oc,\"data\"@Pn,@Cw,\"$\"@QD@Px,\"|\"@Px,"
      "\"#\"@QD@Px,\"|\"@Px,\"#\"@DD@Px,\"|\"@Px,{\"#\"}@DD,\"#\"@QD@Px,\"|\"@Px,\"$\"@SF@Px;",
      top, file);
  EXPECT_EQ(r.exitCode, 0u) << r.err;
  // One level needs its parent; the file is no folder; a folder with
  // contents cannot go by DD path.
  EXPECT_EQ(r.out, "\r\n|\r\n|" + top + "|\r\n|\r\n|\r\n");
  EXPECT_EQ(GetFileAttributesA(top.c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST_P(FileStacksInRuntime, UFAnswersTheLastWriteTimeAsLocalTime) {
  std::string a = Path("times");
  vtest::ProcessResult r = RunWithTwoFiles(
      "times", "\"#\"@Oc,\"x\"@Pn,{2001,2,3,4,5,6}@YF,{1979,1,1,0,0,0}@YF@Px,\"|\"@Px,@Cw,\"#\"@UF@Px;", a, a);
  EXPECT_EQ(r.exitCode, 0u) << r.err;
  EXPECT_EQ(vtest::Notation(r.out), "\r\n|{2001|2|3|4|5|6}");
  ZToolDeleteFileA(a.c_str());
}

}  // namespace

namespace {

// Sorted records {kNNNNN|value} that fill several 8192-byte blocks, so that
// the halving steps land inside records and must skip to the next one.
struct SortedRecords {
  std::string bytes;
  std::vector<size_t> offsets;
};
SortedRecords MakeSortedRecords(int count) {
  SortedRecords r;
  for (int i = 0; i < count; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "k%05d", i * 2);  // only even keys
    r.offsets.push_back(r.bytes.size());
    // Values of varying length, so that the records do not line up with the
    // blocks.
    r.bytes += "\x01" + std::string(key) + "\x03" + std::string(static_cast<size_t>(i % 37), 'v') + "\x02";
  }
  return r;
}

struct BinarySearchCase {
  const char* name;
  int key;        // the number in the key; odd numbers are missing
  bool prefix;    // {key} alone, which matches the longer record
  int expected;   // index of the record found or the first greater; -1 the end
  bool hit;
};

class BinarySearchInRuntime : public ::testing::TestWithParam<std::tuple<BinarySearchCase, bool>> {
 protected:
  static void SetUpTestSuite() { ZToolInitialize(0); }
};

TEST_P(BinarySearchInRuntime, FindsOrPositionsAtTheNextRecord) {
  const BinarySearchCase& c = std::get<0>(GetParam());
  bool encrypted = std::get<1>(GetParam());
  const int kCount = 3000;
  SortedRecords records = MakeSortedRecords(kCount);
  ASSERT_GT(records.bytes.size(), 8u * 8192u);
  std::string path = (encrypted ? "KxEF\\" : "") + Folder() + "bf_" + c.name + (encrypted ? ".enc" : ".txt");
  WriteFixture(path, records.bytes);
  char key[16];
  std::snprintf(key, sizeof key, "k%05d", c.key);
  std::string keyList = c.prefix ? std::string("{\"") + key + "\"}" : std::string("{\"") + key + "\",\"" +
                                                                         std::string(static_cast<size_t>((c.key / 2) % 37), 'v') + "\"}";
  vtest::ProcessResult r = RunWithTwoFiles(std::string("bf_") + c.name,
                                           "\"#\"@Or," + keyList + "@BF@Px,\"|\"@Px,@VF@Px,\"|\"@Px,@Gl@Px;", path, path);
  EXPECT_EQ(r.exitCode, 0u) << r.err;
  std::string found = c.expected < 0 ? std::to_string(records.bytes.size()) : std::to_string(records.offsets[c.expected]);
  std::string next;
  if (c.expected >= 0) {
    size_t end = c.expected + 1 < kCount ? records.offsets[c.expected + 1] : records.bytes.size();
    next = records.bytes.substr(records.offsets[c.expected], end - records.offsets[c.expected]);
  }
  std::string answer;
  if (c.hit) {
    answer = "\x01" + std::string(key);
    if (!c.prefix) answer += "\x03" + std::string(static_cast<size_t>((c.key / 2) % 37), 'v');
    answer += "\x02";
  } else {
    answer = "\r\n";
  }
  if (next.empty()) next = "\r\n";
  EXPECT_EQ(vtest::Notation(r.out), vtest::Notation(answer + "|" + found + "|" + next));
  ZToolDeleteFileA(path.c_str());
}

const BinarySearchCase kBinarySearchCases[] = {
    {"first", 0, false, 0, true},
    {"middle", 3000, false, 1500, true},
    {"last", 5998, false, 2999, true},
    {"by_key_prefix", 4242, true, 2121, true},
    {"missing_between", 1001, true, 501, false},
    {"below_all", 0, true, 0, true},
    {"past_the_end", 7001, true, -1, false},
    {"near_a_block_edge", 1638, false, 819, true},
};

INSTANTIATE_TEST_SUITE_P(Keys, BinarySearchInRuntime,
                         ::testing::Combine(::testing::ValuesIn(kBinarySearchCases), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<BinarySearchCase, bool>>& i) {
                           return std::string(std::get<0>(i.param).name) + (std::get<1>(i.param) ? "_kxef" : "");
                         });

// AF: each key element must start the record's element at its place; the
// search runs on from the read position and ends positioned at the match.
const FileCase kRecordSearchCases[] = {
    {"af_prefix", "\x01" "ab\x03" "x1\x02\x01" "abc\x03" "y2\x02\x01" "abd\x03" "y3\x02",
     "\"#\"@Or,{\"abc\"}@AF@Px,\"|\"@Px,@VF@Px,\"|\"@Px,{\"a\",\"y3\"}@AF@Px,\"|\"@Px,@Gl@Px,\"|\"@Px,"
     "{\"a\",\"z\"}@AF@Px,\"|\"@Px,@VF@Px,\"|\"@Px,@FF,{\"ab\",\"x\"}@AF,@VF@Px;",
     "{abc}|7|{a|y3}|{abd|y3}|\r\n|23|0"},
    // From the read position on: the record already read is not found again.
    {"af_from_position", "\x01" "k\x03" "1\x02\x01" "k\x03" "2\x02",
     "\"#\"@Or,@Gl,{\"k\"}@AF,@Gl@Px,\"|\"@Px,{\"k\",\"1\"}@AF@Px,\"|\"@Px,{\"k\",\"1\",\"x\"}@FF@AF@Px;",
     "{k|2}|\r\n|\r\n"},
    {"bf_small_file", "\x01" "a\x02\x01" "c\x02",
     "\"#\"@Or,{\"b\"}@BF@Px,\"|\"@Px,@Gl@Px,\"|\"@Px,{\"a\"}@BF@Px,\"|\"@Px,{\"d\"}@BF@Px,\"|\"@Px,@MF@Px;",
     "\r\n|{c}|{a}|\r\n|\r\n"},
};

INSTANTIATE_TEST_SUITE_P(RecordSearch, FileBuiltinsInRuntime,
                         ::testing::Combine(::testing::ValuesIn(kRecordSearchCases), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<FileCase, bool>>& i) {
                           return std::string(std::get<0>(i.param).name) + (std::get<1>(i.param) ? "_kxef" : "");
                         });

// A record larger than the 8192-byte search block cannot be matched.
TEST_P(FileStacksInRuntime, AFOnARecordLargerThanTheBlockIsError11) {
  std::string a = Path("af_big");
  WriteFixture(a, "\x01" "a\x02\x01" + std::string(9000, 'b') + "\x02\x01" "c\x02");
  vtest::ProcessResult r = RunWithTwoFiles("af_big", "\"#\"@Or,\"A\"@Px,{\"c\"}@AF@Px,\"B\"@Px;", a, a);
  EXPECT_EQ(r.out, "A");
  EXPECT_TRUE(RaisedAnError(r, "The system could not find next/last item in a list"));
  ZToolDeleteFileA(a.c_str());
}

// WF writes the running codeset with its digest record; GF loads it back
// (the digest checked), and a file changed by one byte no longer loads. PF
// writes and then deletes the set.
TEST_P(FileStacksInRuntime, WFAndPFWriteASetFileWithItsDigest) {
  std::string a = Path("wf_set"), b = Path("pf_set");
  vtest::ProcessResult r = RunWithTwoFiles(
      "wf_set",
      "{@QS,\"#\"}@WF,\"#\"@SF@Px,\"|\"@Px,\"#\"@GF^s,{s,\"\"}@DS@Px,\"|\"@Px,{s,\"$\"}@PF,{s,\"\"}@DS@Px,"
      "\"|\"@Px,\"$\"@SF@Px,\"|\"@Px,\"$\"@GF@Px;",
      a, b);
  EXPECT_EQ(r.exitCode, 0u) << r.err << (r.boxes.empty() ? "" : r.boxes[0].text);
  std::vector<std::string> parts;
  for (size_t at = 0;;) {
    size_t bar = r.out.find('|', at);
    parts.push_back(r.out.substr(at, bar == std::string::npos ? std::string::npos : bar - at));
    if (bar == std::string::npos) break;
    at = bar + 1;
  }
  ASSERT_EQ(parts.size(), 5u) << vtest::Notation(r.out);
  EXPECT_GT(std::stoul(parts[0]), 37u);
  // The loaded set exists until PF has written and deleted it; the file PF
  // wrote has the same size and loads as a set again.
  EXPECT_EQ(parts[1].substr(0, 1), "\x01");
  EXPECT_EQ(parts[2], "\r\n");
  EXPECT_EQ(parts[3], parts[0]);
  EXPECT_NE(parts[4], "\r\n");
  // One byte changed before the digest record: the load refuses the file.
  {
    HANDLE h = ZToolCreateFileA(a.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    char byte;
    DWORD done;
    ZToolSetFilePointer(h, 5, nullptr, FILE_BEGIN);
    ZToolReadFile(h, &byte, 1, &done, nullptr);
    byte ^= 0x20;
    ZToolSetFilePointer(h, 5, nullptr, FILE_BEGIN);
    ZToolWriteFile(h, &byte, 1, &done, nullptr);
    ZToolCloseHandle(h);
  }
  vtest::ProcessResult bad = RunWithTwoFiles("wf_bad", "\"#\"@GF@Px,\"|\"@Px,\"$\"@GF@Px;", a, b);
  EXPECT_EQ(bad.out.substr(0, 3), "\r\n|");
  EXPECT_NE(bad.out.substr(3), "\r\n");
  ZToolDeleteFileA(a.c_str());
  ZToolDeleteFileA(b.c_str());
}

const FileCase kSetFileErrorCases[] = {
    {"wf_not_a_list", nullptr, "\"A\"@Px,\"x\"@WF,\"B\"@Px;", "A"},
    {"wf_no_path", nullptr, "\"A\"@Px,{@QS}@WF,\"B\"@Px;", "A"},
    {"wf_no_set", nullptr, "\"A\"@Px,{999,\"#\"}@WF,\"B\"@Px;", "A"},
};

class SetFileErrors : public ::testing::TestWithParam<FileCase> {};

TEST_P(SetFileErrors, StopWithAnError) {
  const FileCase& c = GetParam();
  std::string path = Folder() + c.name + ".vks";
  vtest::ProcessResult r = RunWithTwoFiles(c.name, c.code, path, path);
  EXPECT_EQ(r.out, c.expected);
  EXPECT_TRUE(RaisedAnError(r, c.name));
  EXPECT_EQ(GetFileAttributesA(path.c_str()), INVALID_FILE_ATTRIBUTES);
}

INSTANTIATE_TEST_SUITE_P(Table, SetFileErrors, ::testing::ValuesIn(kSetFileErrorCases),
                         [](const ::testing::TestParamInfo<FileCase>& i) { return std::string(i.param.name); });

// Ir: whole seconds up to 16; nil answers the limit, empty while it is 0.
TEST(FileRetryLimitInRuntime, IrSetsAndAnswersTheLimit) {
  vtest::ProcessResult r = RunWithTwoFiles(
      "ir", "5@Ir@Px,\"|\"@Px,\"\\x00\"@Ir@Px,\"|\"@Px,20@Ir@Px,\"|\"@Px,\"\\x00\"@Ir@Px,\"|\"@Px,\"\"@Ir,"
            "\"\\x00\"@Ir@Px,\"|\"@Px,\"x\"@Ir@Px,\"\\x00\"@Ir@Px;",
      "", "");
  EXPECT_EQ(r.exitCode, 0u) << r.err;
  EXPECT_EQ(vtest::Notation(r.out), "5|5|16|16|\r\n|x\r\n");
}

}  // namespace

namespace {

// A second process holds the file without sharing; the runtime retries for
// as long as Ir allows. The lock goes only after the program has shown,
// through a marker file it makes just before the open, that it is about to
// try, so the open that succeeds is a retried one.
TEST_P(FileStacksInRuntime, ALockedFileIsRetriedWithinTheLimit) {
  std::string a = Path("retried");
  std::string marker = Folder() + (GetParam() ? "retry_marker_k" : "retry_marker");
  for (const char* code : {"Or", "DF"}) {
    WriteFixture(a, "x");
    DeleteFileA(marker.c_str());
    HANDLE lock = ZToolCreateFileA(a.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(lock, INVALID_HANDLE_VALUE);
    HANDLE release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::thread locker([&] {
      for (int i = 0; i < 400 && GetFileAttributesA(marker.c_str()) == INVALID_FILE_ATTRIBUTES; ++i) Sleep(25);
      Sleep(200);
      ZToolCloseHandle(lock);
      SetEvent(release);
    });
    vtest::ProcessResult r = RunWithTwoFiles(
        std::string("retried_") + code,
        "2@Ir,\"$\"@Oc,@Cw,\"#\"@" + std::string(code) + "@Px,\"|\"@Px,@Zo@Px,\"|\"@Px,\"#\"@QF@Px;", a, marker);
    locker.join();
    CloseHandle(release);
    EXPECT_EQ(r.exitCode, 0u) << r.err;
    if (std::string(code) == "Or") EXPECT_EQ(vtest::Notation(r.out), a + "|\r\n|" + a);  // no failure left to report
    else EXPECT_EQ(vtest::Notation(r.out).substr(0, a.size() + 1), a + "|");
    if (std::string(code) == "DF") EXPECT_EQ(r.out.substr(r.out.rfind('|')), "|\r\n");  // deleted
    ZToolDeleteFileA(a.c_str());
  }
  DeleteFileA(marker.c_str());
}

// With a limit and a lock that stays, the open gives up and says why.
TEST_P(FileStacksInRuntime, ALockThatStaysOutlastsTheLimit) {
  std::string a = Path("held");
  WriteFixture(a, "x");
  HANDLE lock = ZToolCreateFileA(a.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(lock, INVALID_HANDLE_VALUE);
  vtest::ProcessResult r = RunWithTwoFiles("held", "1@Ir,\"#\"@Or@Px,\"|\"@Px,@Zo@Px,\"|\"@Px,\"#\"@IF@Px;", a, a);
  ZToolCloseHandle(lock);
  EXPECT_EQ(r.exitCode, 0u) << r.err;
  EXPECT_EQ(vtest::Notation(r.out), "\r\n|{Or|1|32}|\r\n");
  ZToolDeleteFileA(a.c_str());
}

}  // namespace
