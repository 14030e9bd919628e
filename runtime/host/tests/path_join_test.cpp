// Joining a folder and a name, as the folder built-ins, the dump writer, the
// child start and the set storage's spill file do.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "files/path_join.h"

namespace vorka {
namespace {

struct JoinCase {
  const char* folder;
  const char* name;
  const char* joined;
};

TEST(AppendPathName, OneSeparatorWhateverTheFolderEndsWith) {
  const JoinCase cases[] = {
      {"C:\\dumps", "error.cdb", "C:\\dumps\\error.cdb"},
      {"C:\\dumps\\", "error.cdb", "C:\\dumps\\error.cdb"},
      {"C:\\dumps", "\\error.cdb", "C:\\dumps\\error.cdb"},
      {"C:\\dumps\\", "/error.cdb", "C:\\dumps\\error.cdb"},
      {"C:\\dumps", "sub/x.vks", "C:\\dumps\\sub\\x.vks"},
      {"C:\\dumps", "", "C:\\dumps"},
      {"C:\\dumps\\", "", "C:\\dumps\\"},
      {"C:\\", "KxDebug.exe", "C:\\KxDebug.exe"},
      {"", "name", "\\name"},
      // An encrypted-file path is a folder like any other: the prefix stays
      // in front, the name joins after one separator.
      {"KxEF\\C:\\dumps", "x0.vks", "KxEF\\C:\\dumps\\x0.vks"},
      {"KxEF\\C:\\dumps\\", "x0.vks", "KxEF\\C:\\dumps\\x0.vks"},
      {"C:\\data", "KxEF\\inner", "C:\\data\\KxEF\\inner"},
  };
  for (const JoinCase& c : cases) {
    char out[64];
    memset(out, '#', sizeof out);
    ASSERT_TRUE(AppendPathName(c.folder, c.name, out, sizeof out)) << c.folder << " + " << c.name;
    EXPECT_STREQ(out, c.joined) << c.folder << " + " << c.name;
  }
}

TEST(AppendPathName, ARoomTooSmallAnswersFalseAndAnEmptyPath) {
  char out[16];
  // "C:\dumps\error.cdb" needs 19 bytes with its zero.
  EXPECT_FALSE(AppendPathName("C:\\dumps", "error.cdb", out, sizeof out));
  EXPECT_STREQ(out, "");
  char exact[19];
  memset(exact, '#', sizeof exact);
  EXPECT_TRUE(AppendPathName("C:\\dumps\\", "error.cdb", exact, sizeof exact));
  EXPECT_STREQ(exact, "C:\\dumps\\error.cdb");
}

// The folder built-ins build their answer where the name lies.
TEST(AppendPathName, TheNameMayLieWhereTheAnswerGoes) {
  uint8_t buf[64] = {};
  const char name[] = "/sub/file.txt";
  memcpy(buf, name, sizeof name - 1);
  uint8_t* end = AppendPathName("D:\\work", buf, buf + sizeof name - 1, buf);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), end - buf), "D:\\work\\sub\\file.txt");
}

}  // namespace
}  // namespace vorka
