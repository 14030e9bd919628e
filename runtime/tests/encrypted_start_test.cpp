// Vorka.exe started from a codeset that is an encrypted temporary file: the
// test packs a program, copies it into an encrypted file through the file
// library (this process keeps a library copy running, so the file and its
// key stay in the logon session), and starts Vorka.exe on it.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "foldkeep/ztool.h"
#include "process.h"

namespace {

std::string Folder() { return vtest::ExecutableFolder(); }

std::string TempFolder() {
  char t[MAX_PATH];
  GetTempPathA(sizeof t, t);
  return t;
}

std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

vtest::ProcessResult RunCommand(const std::string& commandLine) {
  vtest::ProcessOptions o;
  o.commandLine = commandLine;
  o.timeoutMs = 60000;
  return vtest::RunProcess(o);
}

std::string ReadRaw(const std::string& path) {
  std::string out;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  fclose(f);
  return out;
}

class EncryptedStart : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(1, ZToolInitialize(0)); }
  void TearDown() override {
    for (const std::string& p : files_) ZToolDeleteFileW(Wide(p).c_str());
    ZToolCleanup();
  }
  std::vector<std::string> files_;
};

TEST_F(EncryptedStart, AnEncryptedStartCodesetRunsUnderEachSpellingOfItsName) {
  std::string source = TempFolder() + "vorka_encrypted_start.txt";
  std::string plain = TempFolder() + "vorka_encrypted_start_plain.vks";
  std::string cipher = TempFolder() + "vorka_encrypted_start.vks";
  files_ = {source, plain, cipher};
  {
    FILE* f = fopen(source.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fputs("0 C \"from the encrypted codeset\"@Px;\n", f);
    fclose(f);
  }
  vtest::ProcessResult packed = RunCommand(vtest::QuoteArgument(Folder() + "sets\\tools\\vorka_pack.exe") +
                                           " --digest " + vtest::QuoteArgument(plain) + " --source " +
                                           vtest::QuoteArgument(source));
  ASSERT_EQ(packed.exitCode, 0u) << packed.err;
  ASSERT_TRUE(ZToolCopyFileW(Wide(plain).c_str(), Wide("KxEF\\" + cipher).c_str(), FALSE));
  // On disk it is cipher text: the program's text is not in it.
  std::string raw = ReadRaw(cipher);
  ASSERT_FALSE(raw.empty());
  EXPECT_EQ(raw.find("from the encrypted codeset"), std::string::npos);
  EXPECT_NE(ReadRaw(plain).find("from the encrypted codeset"), std::string::npos);

  for (const std::string& name : {"KxEF\\" + cipher, "kxef/" + cipher, cipher}) {
    vtest::ProcessResult r = RunCommand(vtest::QuoteArgument(Folder() + "Vorka.exe") + " " + vtest::QuoteArgument(name));
    ASSERT_TRUE(r.started) << r.startError;
    EXPECT_FALSE(r.timedOut) << name;
    EXPECT_EQ(r.out, "from the encrypted codeset") << name << "\n" << r.err;
    EXPECT_EQ(r.exitCode, 0u) << name;
    EXPECT_TRUE(r.boxes.empty()) << name;
  }
}

}  // namespace
