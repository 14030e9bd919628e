// Cipher, schedule layout, object names and path normalisation.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "aes.h"
#include "internal.h"

using namespace foldkeep;

namespace {

std::vector<uint8_t> Hex(const char* s) {
  std::vector<uint8_t> out;
  for (; s[0] && s[1]; s += 2) out.push_back(uint8_t(std::stoi(std::string(s, 2), nullptr, 16)));
  return out;
}

struct KnownAnswer {
  const char* name;
  const char* key;
  const char* plain;
  const char* cipher;
  uint32_t w8;   // schedule word 8 (first derived word)
  uint32_t w59;  // last schedule word
};

const KnownAnswer kAnswers[] = {
    // FIPS-197 C.3 (last word from its round-14 key) and the A.3 expansion
    // example (cipher text from SP 800-38A F.1.5).
    {"C3", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
     "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089", 0xa573c29f,
     0x6d68de36},
    {"A3", "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
     "6bc1bee22e409f96e93d7e117393172a", "f3eed1bdb5d2a03c064b5a7e3db181f8", 0x9ba35411,
     0x706c631e},
};

class AesKnownAnswer : public testing::TestWithParam<KnownAnswer> {};

TEST_P(AesKnownAnswer, EncryptsDecryptsAndLaysOutTheSchedule) {
  const KnownAnswer& k = GetParam();
  auto key = Hex(k.key), plain = Hex(k.plain), cipher = Hex(k.cipher);
  uint32_t enc[60], dec[60];
  AESKeySetup(key.data(), enc, dec);
  // Words are the big-endian reading of the key bytes.
  EXPECT_EQ(enc[0], (uint32_t(key[0]) << 24) | (uint32_t(key[1]) << 16) | (key[2] << 8) | key[3]);
  EXPECT_EQ(enc[8], k.w8);
  EXPECT_EQ(enc[59], k.w59);
  // The decryption schedule starts with the last round key and ends with the
  // first, both without InvMixColumns.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(dec[i], enc[56 + i]);
    EXPECT_EQ(dec[56 + i], enc[i]);
  }
  uint8_t out[16], back[16];
  AESEncryptChunk(enc, plain.data(), out);
  EXPECT_EQ(0, std::memcmp(out, cipher.data(), 16));
  AESDecryptChunk(dec, out, back);
  EXPECT_EQ(0, std::memcmp(back, plain.data(), 16));
}

INSTANTIATE_TEST_SUITE_P(Fips197, AesKnownAnswer, testing::ValuesIn(kAnswers),
                         [](const testing::TestParamInfo<KnownAnswer>& i) {
                           return std::string(i.param.name);
                         });

class Tweak : public testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 32; ++i) key[i] = uint8_t(i * 3 + 1);
    AESKeySetup(key, enc, dec);
  }
  uint8_t key[32];
  uint32_t enc[60], dec[60];
};

TEST_F(Tweak, IsTheChunkOffsetFourTimesXoredBeforeEncryption) {
  std::vector<uint8_t> plain(64, 0x5A), out(64);
  ASSERT_EQ(64u, AESCipherKxEFBlockBufferToBuffer(enc, plain.data(), 64, out.data(), 64, 7));
  // Equal plain chunks at different offsets differ.
  EXPECT_NE(0, std::memcmp(out.data(), out.data() + 16, 16));
  // Chunk 2 carries tweak 9: 09 00 00 00 repeated, XORed in, then AES.
  uint8_t chunk[16], expect[16];
  for (int i = 0; i < 16; ++i) chunk[i] = uint8_t(0x5A ^ (i % 4 == 0 ? 9 : 0));
  AESEncryptChunk(enc, chunk, expect);
  EXPECT_EQ(0, std::memcmp(expect, out.data() + 32, 16));
  // The same chunk at the same offset gives the same cipher text.
  std::vector<uint8_t> again(64);
  AESCipherKxEFBlockBufferToBuffer(enc, plain.data(), 64, again.data(), 64, 7);
  EXPECT_EQ(out, again);
  // And it decrypts in place.
  AESInverseCipherKxEFBlockBufferToBuffer(dec, out.data(), 64, out.data(), 64, 7);
  EXPECT_EQ(plain, out);
}

TEST_F(Tweak, CipherTextDependsOnOffsetsNotOnBlockSize) {
  std::vector<uint8_t> plain(4096);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = uint8_t(i * 31);
  std::vector<uint8_t> big(4096), small(4096);
  AESCipherKxEFBlockBufferToBuffer(enc, plain.data(), 4096, big.data(), 4096, 0);
  for (uint32_t b = 0; b < 16; ++b)
    AESCipherKxEFBlockBufferToBuffer(enc, plain.data() + b * 256, 256, small.data() + b * 256, 256,
                                     b * (256 / 16));
  EXPECT_EQ(big, small);
}

TEST_F(Tweak, RejectsPartialChunksAndPadsShortSources) {
  std::vector<uint8_t> out(32, 0xEE);
  uint8_t src[20];
  std::memset(src, 0x11, sizeof(src));
  EXPECT_EQ(0u, AESCipherKxEFBlockBufferToBuffer(enc, src, 20, out.data(), 20, 0));
  EXPECT_EQ(std::vector<uint8_t>(32, 0xEE), out);
  ASSERT_EQ(32u, AESCipherKxEFBlockBufferToBuffer(enc, src, 20, out.data(), 32, 0));
  uint8_t padded[32] = {};
  std::memcpy(padded, src, 20);
  std::vector<uint8_t> expect(32);
  AESCipherKxEFBlockBufferToBuffer(enc, padded, 32, expect.data(), 32, 0);
  EXPECT_EQ(expect, out);
}

TEST(ObjectNames, FollowTheSharedPattern) {
  Copy().osClass = 3;
  char name[kNameMax];
  MakeName(name, kNameHandleMap, 2, 1234, 1);
  EXPECT_STREQ("Local\\TALVORIN.FKP.KxEF.HNDL.MAP.1234.1", name);
  MakeName(name, kNameIndex, 2, 0, 1234);
  EXPECT_STREQ("Local\\TALVORIN.FKP.KxEF.DMAP.INDEX.0.1234", name);
  MakeName(name, kNameEventMutex, 2, 4294967295u, 10);
  EXPECT_STREQ("Local\\TALVORIN.FKP.KxEF.FILE.EVENT.MUTEX.4294967295.10", name);
  Copy().osClass = 1;
  MakeName(name, kNameTable, 1, 0);
  EXPECT_STREQ("TALVORIN.FKP.KxEF.TABLE.0", name);
  Copy().osClass = 3;
}

TEST(Security, GrantsTheUserAndSystemOnly) {
  CopyState c;
  c.osClass = FKPDetectOSClass();
  ASSERT_TRUE(c.osClass & 1);
  ASSERT_TRUE(FKPInitSecurityAttributes(c));
  EXPECT_FALSE(c.sa.bInheritHandle);
  BOOL present = FALSE, defaulted = FALSE;
  PACL acl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(&c.sd, &present, &acl, &defaulted));
  ASSERT_TRUE(present && acl);
  EXPECT_EQ(2, acl->AceCount);
}

class Normalise : public testing::Test {
 protected:
  void SetUp() override {
    char tmp[MAX_PATH];
    GetTempPathA(MAX_PATH, tmp);
    dir = std::string(tmp) + "fk_norm_" + std::to_string(GetCurrentProcessId());
    CreateDirectoryA(dir.c_str(), nullptr);
    file = dir + "\\LongFileName.data";
    HANDLE h = CreateFileA(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    CloseHandle(h);
  }
  void TearDown() override {
    DeleteFileA(file.c_str());
    RemoveDirectoryA(dir.c_str());
  }
  std::string dir, file;
};

TEST_F(Normalise, SpellingsOfOneFileGiveOneRecord) {
  Normalised ref;
  ASSERT_TRUE(NormaliseA(file.c_str(), &ref));
  EXPECT_EQ(nullptr, std::strchr(ref.path, '\\'));
  for (const char* p = ref.path; *p; ++p) EXPECT_FALSE(*p >= 'a' && *p <= 'z');
  uint8_t sum = 0;
  for (const char* p = ref.path; *p; ++p) sum ^= uint8_t(*p);
  EXPECT_EQ(sum, ref.checksum);
  EXPECT_EQ(std::strlen(ref.path), ref.length);

  char shortName[MAX_PATH] = {};
  GetShortPathNameA(file.c_str(), shortName, MAX_PATH);
  std::string lower = file, slashed = file;
  for (char& ch : lower) ch = char(tolower(static_cast<unsigned char>(ch)));
  for (char& ch : slashed)
    if (ch == '\\') ch = '/';
  char cwd[MAX_PATH];
  GetCurrentDirectoryA(MAX_PATH, cwd);
  SetCurrentDirectoryA(dir.c_str());
  std::vector<std::string> spellings = {lower, slashed, shortName, "LongFileName.data",
                                        "\\\\?\\" + file};
  for (const std::string& s : spellings) {
    Normalised a;
    ASSERT_TRUE(NormaliseA(s.c_str(), &a)) << s;
    EXPECT_STREQ(ref.path, a.path) << s;
    std::wstring w(s.begin(), s.end());
    Normalised b;
    ASSERT_TRUE(NormaliseW(w.c_str(), &b)) << s;
    EXPECT_STREQ(ref.path, b.path) << s;
    EXPECT_EQ(ref.checksum, b.checksum);
  }
  SetCurrentDirectoryA(cwd);
}

TEST_F(Normalise, FailsForMissingUnrepresentableAndOverlongPaths) {
  Normalised n;
  EXPECT_FALSE(NormaliseA((dir + "\\missing.bin").c_str(), &n));
  EXPECT_FALSE(NormaliseW(std::wstring(L"C:\\no\\such\\file").c_str(), &n));
  // A character the ANSI code page lacks would normalise to '?'.
  std::wstring odd(dir.begin(), dir.end());
  odd += L"\\x\x4E2D.bin";
  HANDLE h = CreateFileW(odd.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  CloseHandle(h);
  EXPECT_FALSE(NormaliseW(odd.c_str(), &n));
  DeleteFileW(odd.c_str());
  // 1016 characters or more cannot be held by a record.
  std::wstring deep = L"\\\\?\\" + std::wstring(dir.begin(), dir.end());
  std::vector<std::wstring> made;
  while (deep.size() < 1100) {
    deep += L"\\" + std::wstring(100, L'd');
    CreateDirectoryW(deep.c_str(), nullptr);
    made.push_back(deep);
  }
  std::wstring longFile = deep + L"\\f.bin";
  h = CreateFileW(longFile.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  CloseHandle(h);
  EXPECT_FALSE(NormaliseW(longFile.c_str(), &n));
  DeleteFileW(longFile.c_str());
  for (auto it = made.rbegin(); it != made.rend(); ++it) RemoveDirectoryW(it->c_str());
}

}  // namespace
