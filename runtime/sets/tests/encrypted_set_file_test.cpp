// Set files that are encrypted temporary files, through the real file
// library: written under the "KxEF\" prefix, cipher text on disk, and loaded
// back by every road a set file takes (by name, {path|name}, {path}).
#include <algorithm>
#include <cstring>

#include "foldkeep/ztool.h"
#include "sets_fixture.h"

namespace sets_test {
namespace {

using namespace vorka;

std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// The file's bytes as the platform sees them, whatever its length.
Bytes RawBytes(const std::string& path) {
  Bytes out;
  HANDLE h = CreateFileW((L"\\\\?\\" + Wide(path)).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return out;
  out.resize(GetFileSize(h, nullptr));
  DWORD n = 0;
  if (!out.empty()) ReadFile(h, out.data(), static_cast<DWORD>(out.size()), &n, nullptr);
  CloseHandle(h);
  return out;
}

// The plain content, read through the library.
Bytes PlainBytes(const std::string& path) {
  Bytes out;
  HANDLE h = ZToolCreateFileW((L"\\\\?\\" + Wide(path)).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return out;
  uint8_t buf[4096];
  DWORD got = 0;
  while (ZToolReadFile(h, buf, sizeof buf, &got, nullptr) && got) out.insert(out.end(), buf, buf + got);
  ZToolCloseHandle(h);
  return out;
}

struct Spelling {
  const char* name;
  const char* prefix;
  bool longPath;  // a full path beyond MAX_PATH: the long-path form
};

class EncryptedSetFileTest : public SetsTest, public ::testing::WithParamInterface<Spelling> {
 protected:
  void SetUp() override {
    SetsTest::SetUp();
    ASSERT_EQ(1, ZToolInitialize(0));
  }
  void TearDown() override {
    DestroySetStorage();  // closes the cache's handles
    for (const std::string& p : encrypted_) ZToolDeleteFileW((L"\\\\?\\" + Wide(p)).c_str());
    ZToolCleanup();
    for (auto d = dirs_.rbegin(); d != dirs_.rend(); ++d) RemoveDirectoryW((L"\\\\?\\" + Wide(*d)).c_str());
    SetsTest::TearDown();
  }
  // A path for an encrypted file, in a folder deep enough for the long form
  // when asked.
  std::string EncryptedPath(const std::string& name, bool longPath) {
    std::string dir = folder_ + "enc";
    CreateDirectoryA(dir.c_str(), nullptr);
    dirs_.push_back(dir);
    while (longPath && dir.size() < MAX_PATH + 20) {
      dir += "\\" + std::string(100, 'd');
      CreateDirectoryW((L"\\\\?\\" + Wide(dir)).c_str(), nullptr);
      dirs_.push_back(dir);
    }
    std::string p = dir + "\\" + name;
    encrypted_.push_back(p);
    return p;
  }
  uint32_t BuildSet() {
    uint32_t s = CreateSet('L');
    StoreSetMember(s, 0, 'C', reinterpret_cast<const Byte*>(code_.data()), static_cast<uint32_t>(code_.size()));
    StoreSetMember(s, 2, 'L', reinterpret_cast<const Byte*>(list_.data()), static_cast<uint32_t>(list_.size()));
    StoreSetMember(s, 3, 'A', reinterpret_cast<const Byte*>(big_.data()), static_cast<uint32_t>(big_.size()));
    return s;
  }
  void ExpectMembers(int32_t set, const char* road) {
    ASSERT_GE(set, 0) << road << ": flags " << IoFailureFlags() << " error " << LastIoFailure.osError;
    EXPECT_EQ(MemberBytes(set, 0), code_) << road;
    EXPECT_EQ(GetSetMember(set, 1), nullptr) << road;
    EXPECT_EQ(MemberBytes(set, 2), list_) << road;
    EXPECT_EQ(MemberBytes(set, 3), big_) << road;
  }

  std::string code_ = "code;";
  std::string list_ = List({"a", List({"b", "c"})});
  std::string big_ = std::string(3000, 'z');  // several cipher blocks
  std::vector<std::string> encrypted_, dirs_;
};

TEST_P(EncryptedSetFileTest, WrittenUnderThePrefixAndLoadedByEveryRoad) {
  const Spelling& sp = GetParam();
  CodesetDigestOptions = kDigestWriteOnListsetWrite;
  uint32_t s = BuildSet();
  std::string plainCopy = Path("plain.cs");
  ASSERT_EQ(Write(s, plainCopy), 0);
  const Bytes expected = ReadFileBytes(plainCopy);

  std::string path = EncryptedPath("set.cs", sp.longPath);
  std::string name = sp.prefix + path;
  ASSERT_EQ(Write(s, name), 0) << "error " << LastIoFailure.osError;
  EXPECT_EQ(std::string(LastWrittenSetName), name.substr(0, 4) + std::string(1, '\\') + path);
  EXPECT_EQ(1, ZToolIsKxEFFileW((L"\\\\?\\" + Wide(path)).c_str()));
  // Cipher text in whole blocks on disk; the plain records through the library.
  Bytes raw = RawBytes(path);
  EXPECT_EQ(raw.size() % 256, 0u);
  EXPECT_GE(raw.size(), expected.size());
  EXPECT_TRUE(std::search(raw.begin(), raw.end(), big_.begin(), big_.begin() + 64) == raw.end());
  EXPECT_TRUE(PlainBytes(path) == expected);

  ExpectMembers(LoadByName(name), "by the prefixed name");
  ExpectMembers(LoadCached(name, "n"), "{path|name}");
  ExpectMembers(LoadCached(name, nullptr), "{path}");
  if (!sp.longPath) ExpectMembers(LoadByName(path), "by the plain name of a registered file");
  // Writing again replaces the content and keeps the file encrypted.
  StoreSetMember(s, 0, 'C', reinterpret_cast<const Byte*>("new;"), 4);
  ASSERT_EQ(Write(s, name), 0);
  int32_t again = LoadByName(name);
  ASSERT_GE(again, 0);
  EXPECT_EQ(MemberBytes(again, 0), "new;");
  EXPECT_EQ(raw.size(), RawBytes(path).size());
}

const Spelling kSpellings[] = {
    {"Prefix", "KxEF\\", false},
    {"LowerCaseWithSlash", "kxef/", false},
    {"LongPath", "KxEF\\", true},
};

INSTANTIATE_TEST_SUITE_P(Spellings, EncryptedSetFileTest, ::testing::ValuesIn(kSpellings),
                         [](const ::testing::TestParamInfo<Spelling>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace sets_test
