// Cipher, schedule layout, object names and path normalisation.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "aes.h"
#include "foldkeep/ztool.h"
#include "internal.h"

using namespace foldkeep;

namespace {

// Reads two digits at a time and stops at the terminator, so a lone last digit is dropped: "0a1"
// gives the single byte 0x0a. A pair that does not start with a hex digit makes std::stoi throw,
// which fails the test.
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

// One setup call fills both schedules of 60 words, that is 15 round keys of 4 words. The table
// pins the cipher text and two schedule words; the remaining checks tie the decryption schedule to
// the encryption one and then undo the encryption.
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
    // Round keys swap places but the words inside one keep their order: dec[0..3] equals
    // enc[56..59], and dec[56..59] equals enc[0..3].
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
                           // The name becomes part of the test's name, and gtest takes only
                           // letters, digits and underscores there.
                           return std::string(i.param.name);
                         });

class Tweak : public testing::Test {
 protected:
  // The key bytes run 1, 4, 7 up to 94, all different, so a mixed-up byte order in the key would
  // change the schedule.
  void SetUp() override {
    for (int i = 0; i < 32; ++i) key[i] = uint8_t(i * 3 + 1);
    AESKeySetup(key, enc, dec);
  }
  uint8_t key[32];
  uint32_t enc[60], dec[60];
};

// The last argument is the offset of the first chunk, counted in chunks and not in bytes. Starting
// at 7, the four chunks of this buffer carry the tweaks 7, 8, 9 and 10.
TEST_F(Tweak, IsTheChunkOffsetFourTimesXoredBeforeEncryption) {
  std::vector<uint8_t> plain(64, 0x5A), out(64);
  ASSERT_EQ(64u, AESCipherKxEFBlockBufferToBuffer(enc, plain.data(), 64, out.data(), 64, 7));
  // Equal plain chunks at different offsets differ.
  EXPECT_NE(0, std::memcmp(out.data(), out.data() + 16, 16));
  // Chunk 2 carries tweak 9: 09 00 00 00 repeated, XORed in, then AES.
  uint8_t chunk[16], expect[16];
  // Bytes 0, 4, 8 and 12 become 0x5A ^ 9 = 0x53 and the others stay 0x5A: the offset is laid out
  // as a little-endian 32-bit word, four times over.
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

// Encrypting 4096 bytes in one call must equal sixteen calls of 256 bytes, provided each call is
// given its true chunk offset. A block holds 256 / 16 = 16 chunks, so block 3 starts at offset 48
// and block 15 at 240.
TEST_F(Tweak, CipherTextDependsOnOffsetsNotOnBlockSize) {
  std::vector<uint8_t> plain(4096);
  // The pattern repeats after 256 bytes, so all sixteen small blocks have the same plain text and
  // only their offsets make their cipher texts differ.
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
  // The destination length decides: 20 is not a multiple of 16, so the call returns 0 and, as the
  // 0xEE filling shows, writes nothing.
  EXPECT_EQ(0u, AESCipherKxEFBlockBufferToBuffer(enc, src, 20, out.data(), 20, 0));
  EXPECT_EQ(std::vector<uint8_t>(32, 0xEE), out);
  // A source shorter than the destination is accepted. The missing 12 bytes count as zeros, which
  // the zero-filled copy below reproduces for comparison.
  ASSERT_EQ(32u, AESCipherKxEFBlockBufferToBuffer(enc, src, 20, out.data(), 32, 0));
  uint8_t padded[32] = {};
  std::memcpy(padded, src, 20);
  std::vector<uint8_t> expect(32);
  AESCipherKxEFBlockBufferToBuffer(enc, padded, 32, expect.data(), 32, 0);
  EXPECT_EQ(expect, out);
}

// The third argument says how many numbers follow and end up in the name, each after a dot. The
// numbers are unsigned, so 4294967295 must not come out as -1. The prefix comes from osClass in
// the shared state, which is why the test sets it first.
TEST(ObjectNames, FollowTheSharedPattern) {
  Copy().osClass = 3;
  char name[kNameMax];
  MakeName(name, kNameHandleMap, 2, 1234, 1);
  EXPECT_STREQ("Local\\TALVORIN.FKP.KxEF.HNDL.MAP.1234.1", name);
  MakeName(name, kNameIndex, 2, 0, 1234);
  EXPECT_STREQ("Local\\TALVORIN.FKP.KxEF.DMAP.INDEX.0.1234", name);
  MakeName(name, kNameEventMutex, 2, 4294967295u, 10);
  EXPECT_STREQ("Local\\TALVORIN.FKP.KxEF.FILE.EVENT.MUTEX.4294967295.10", name);
  // With osClass 1 instead of 3 the name loses its "Local\" prefix, and with a count of 1 it ends
  // after a single number.
  Copy().osClass = 1;
  MakeName(name, kNameTable, 1, 0);
  EXPECT_STREQ("TALVORIN.FKP.KxEF.TABLE.0", name);
  // Copy() is shared by the whole process, so the value 1 must not stay behind for code that runs
  // later.
  Copy().osClass = 3;
}

TEST(Security, GrantsTheUserAndSystemOnly) {
  // A state of its own keeps this test from touching the one behind Copy().
  CopyState c;
  c.osClass = FKPDetectOSClass();
  ASSERT_TRUE(c.osClass & 1);
  ASSERT_TRUE(FKPInitSecurityAttributes(c));
  EXPECT_FALSE(c.sa.bInheritHandle);
  BOOL present = FALSE, defaulted = FALSE;
  PACL acl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(&c.sd, &present, &acl, &defaulted));
  // Both parts matter: a descriptor whose DACL is absent or null lets everyone in, so a successful
  // call alone would prove nothing.
  ASSERT_TRUE(present && acl);
  EXPECT_EQ(2, acl->AceCount);
}

class Normalise : public testing::Test {
 protected:
  // Normalising fails for a file that does not exist, so a real one is made here. The process id
  // in the directory name keeps test processes running side by side apart.
  void SetUp() override {
    char tmp[MAX_PATH];
    GetTempPathA(MAX_PATH, tmp);
    dir = std::string(tmp) + "fk_norm_" + std::to_string(GetCurrentProcessId());
    CreateDirectoryA(dir.c_str(), nullptr);
    file = dir + "\\LongFileName.data";
    HANDLE h = CreateFileA(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    CloseHandle(h);
  }
  // The file goes first because RemoveDirectoryA only removes an empty directory.
  void TearDown() override {
    DeleteFileA(file.c_str());
    RemoveDirectoryA(dir.c_str());
  }
  std::string dir, file;
};

// The first spelling sets the reference: no backslashes, no lower-case ASCII letters, and a
// checksum and length that fit the text. Every other spelling, narrow or wide, must then give the
// same path, so that one file cannot end up under two records.
TEST_F(Normalise, SpellingsOfOneFileGiveOneRecord) {
  Normalised ref;
  ASSERT_TRUE(NormaliseA(file.c_str(), &ref));
  EXPECT_EQ(nullptr, std::strchr(ref.path, '\\'));
  for (const char* p = ref.path; *p; ++p) EXPECT_FALSE(*p >= 'a' && *p <= 'z');
  // The checksum is the XOR of all path bytes without the terminator: for "AB" it would be 0x41 ^
  // 0x42 = 0x03.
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
  // The bare file name among the spellings only resolves while this directory is the current one.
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
  // Going back is also needed for the clean-up: Windows does not remove a directory that is a
  // process's current one.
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
  // Each round adds a backslash and 100 letters, and creates one level, because CreateDirectoryW
  // does not create missing parents. Every level is remembered for the removal.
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
  // Deepest first, since each directory is empty only once its child is gone.
  for (auto it = made.rbegin(); it != made.rend(); ++it) RemoveDirectoryW(it->c_str());
}

// ---- key blob ---------------------------------------------------------------------

constexpr unsigned char kOtherModulus[32] = {
    0xBF, 0x58, 0xAB, 0xB7, 0x72, 0xE3, 0x3F, 0x7E, 0x05, 0xD0, 0x0D, 0xB0, 0x98, 0x35, 0x20, 0x05,
    0x8C, 0x2A, 0x6C, 0xAE, 0xEE, 0x33, 0x26, 0x03, 0x47, 0x38, 0x4D, 0x8C, 0xCD, 0xD0, 0x8B, 0x4D};
constexpr unsigned char kOtherPrivate[32] = {
    0xB7, 0xA7, 0xED, 0x11, 0x64, 0x05, 0x38, 0x30, 0xC6, 0x75, 0x7E, 0x5E, 0x4C, 0x89, 0x59, 0x14,
    0x30, 0xDE, 0x57, 0x4E, 0x8B, 0x0D, 0x9A, 0xB9, 0x96, 0x01, 0x91, 0x04, 0x19, 0x5B, 0x67, 0x85};

// What a blob carries: the keys that encrypt a file, read back elsewhere.
std::string EncryptedFile(const std::string& path, const std::vector<std::string>& parts) {
  // Failures come back as a text in angle brackets, which then shows up in the caller's checks
  // instead of an image.
  HANDLE h = ZToolEncryptInitVorkaTxt(path.c_str());
  if (h == INVALID_HANDLE_VALUE) return "<init failed>";
  for (const std::string& p : parts)
    if (!ZToolEncryptBufferToFileVorka(h, p.data(), DWORD(p.size()))) return "<write failed>";
  // Ending has to come before the open below, which shares the file with other readers only and
  // would be refused while a writer still holds it.
  ZToolEncryptEndVorka(h);
  std::string raw;
  HANDLE r = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  char buf[4096];
  DWORD got = 0;
  while (ReadFile(r, buf, sizeof(buf), &got, nullptr) && got) raw.append(buf, got);
  CloseHandle(r);
  return raw;
}

// Null for both pointers stands for the built-in key pair; otherwise the two belong together and
// are set in one call.
struct BlobKey {
  const char* name;
  const unsigned char* modulus;
  const unsigned char* privateExponent;
};

class KeyBlob : public testing::TestWithParam<BlobKey> {
 protected:
  // The blob key is process-wide and the test body changes it on the way, so each run ends by
  // going back to the built-in pair, also when an assertion stops it early.
  void TearDown() override { FKPSetKeyBlobKey(nullptr, nullptr); }
};

// The blob is built in two calls, one to measure and one to fill. Then the file's route is tried:
// encrypt, replace the keys, decrypt, which works only if the blob in the file restores the keys.
// The refusals come last because they leave a different blob key in force.
TEST_P(KeyBlob, BuildsParsesAndCarriesTheFileKeys) {
  ASSERT_EQ(1, FKPSetKeyBlobKey(GetParam().modulus, GetParam().privateExponent));
  std::vector<unsigned char> key(64);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(i * 37 + 1);
  ASSERT_EQ(1, FKPSetKeys(key.data(), unsigned(key.size())));
  int size = FKPBuildKeyBlob(nullptr, 0);
  ASSERT_GT(size, 74);
  std::vector<unsigned char> blob(static_cast<size_t>(size), 0);
  ASSERT_EQ(size, FKPBuildKeyBlob(blob.data(), unsigned(blob.size())));
  std::string asText(blob.begin(), blob.end());
  EXPECT_EQ(std::string::npos, asText.find("DDB")) << "the blob is wrapped";
  // Looks for a run of eight key bytes, enough to show that the key is not in the blob as it
  // stands.
  EXPECT_EQ(std::string::npos, asText.find(std::string(key.begin() + 1, key.begin() + 9)));

  char tmp[MAX_PATH];
  GetTempPathA(MAX_PATH, tmp);
  std::string path = std::string(tmp) + "fk_keyblob_" + GetParam().name + ".vke";
  // The first part is 42 bytes, two chunks and 10 bytes over; the second is exactly 1250 chunks.
  // Together they cover a record that needs filling up and one that does not, and the length read
  // back must be 20042 without any filling.
  const std::string first = "record one, longer than a chunk of sixteen", second(20000, 'z');
  std::string raw = EncryptedFile(path, {first, second});
  EXPECT_EQ(std::string::npos, raw.find("record one"));
  // Another key pair in this copy: the blob in the file reloads the keys.
  ASSERT_EQ(1, FKPSetKeys(nullptr, 0));
  std::string back(30000, '\0');
  int got = ZToolDecryptFileToBufferVorka(path.c_str(), &back[0], DWORD(back.size()));
  ASSERT_EQ(int(first.size() + second.size()), got);
  EXPECT_EQ(first + second, back.substr(0, size_t(got)));
  EXPECT_EQ(1, FKPParseKeyBlob(blob.data(), unsigned(blob.size())));

  // Damaged, or wrapped under the other key: refused, keys kept.
  std::vector<unsigned char> bad = blob;
  bad[5] ^= 0x40;
  EXPECT_EQ(0, FKPParseKeyBlob(bad.data(), unsigned(bad.size())));
  EXPECT_EQ(0, FKPParseKeyBlob(blob.data(), 10));
  // Switches to whichever blob key the blob was not wrapped under, so both runs of the test
  // exercise a refusal, first on the bare blob and then through the file.
  if (GetParam().modulus) {
    FKPSetKeyBlobKey(nullptr, nullptr);
  } else {
    FKPSetKeyBlobKey(kOtherModulus, kOtherPrivate);
  }
  EXPECT_EQ(0, FKPParseKeyBlob(blob.data(), unsigned(blob.size())));
  EXPECT_EQ(-1, ZToolDecryptFileToBufferVorka(path.c_str(), &back[0], DWORD(back.size())));
  DeleteFileA(path.c_str());
}

const BlobKey kBlobKeys[] = {{"built_in", nullptr, nullptr}, {"from_the_setting", kOtherModulus, kOtherPrivate}};
INSTANTIATE_TEST_SUITE_P(Keys, KeyBlob, testing::ValuesIn(kBlobKeys),
                         [](const testing::TestParamInfo<BlobKey>& i) { return std::string(i.param.name); });

TEST(KeyBlobSetting, BufferCipherFollowsTheBlobKeys) {
  std::vector<unsigned char> key(64, 0x5A);
  ASSERT_EQ(1, FKPSetKeys(key.data(), unsigned(key.size())));
  // The two literals join into 32 characters, two chunks of 16, which get the tweaks 7 and 8
  // below.
  const std::string plain = "sixteen byte run" "and one more run";
  std::string cipher(32, '\0'), back(32, '\0');
  ASSERT_EQ(32u, ZToolAESEncryptBuffer(plain.data(), &cipher[0], 32, 7));
  EXPECT_NE(plain, cipher);
  EXPECT_NE(cipher.substr(0, 16), cipher.substr(16)) << "each chunk has its tweak";
  unsigned char blob[96];
  ASSERT_EQ(96, FKPBuildKeyBlob(blob, sizeof(blob)));
  ASSERT_EQ(1, FKPSetKeys(nullptr, 0));
  // Decrypting with other keys still returns 32. The buffer routines carry no blob, so a caller
  // cannot tell from the result that the keys were wrong; only the bytes differ.
  ASSERT_EQ(32u, ZToolAESDecryptBuffer(cipher.data(), &back[0], 32, 7));
  EXPECT_NE(plain, back) << "other keys";
  ASSERT_EQ(1, FKPParseKeyBlob(blob, sizeof(blob)));
  ASSERT_EQ(32u, ZToolAESDecryptBuffer(cipher.data(), &back[0], 32, 7));
  EXPECT_EQ(plain, back);
  EXPECT_EQ(0u, ZToolAESEncryptBuffer(plain.data(), &cipher[0], 20, 0));
}

TEST(KeyBlobSetting, RefusesAModulusThatCannotHoldTheChunks) {
  // The most significant byte comes first: 0x80 makes the number large enough, and the zero in the
  // last byte makes it even, which leaves that as the ground for refusal.
  unsigned char even[32] = {0x80};
  EXPECT_EQ(0, FKPSetKeyBlobKey(even, kOtherPrivate));
  unsigned char small[32] = {0, 1, 2, 3};
  // Odd this time, so what remains is the zero in the top byte, which makes the number too small.
  small[31] = 1;
  EXPECT_EQ(0, FKPSetKeyBlobKey(small, kOtherPrivate));
}

// ---- encrypted images between files and buffers ------------------------------------

std::string TempName(const char* name) {
  char tmp[MAX_PATH];
  GetTempPathA(MAX_PATH, tmp);
  return std::string(tmp) + name;
}

// A file that cannot be opened gives "<missing>", so it is told apart from an empty one, which
// gives an empty string.
std::string Slurp(const std::string& path) {
  std::string raw;
  HANDLE r = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (r == INVALID_HANDLE_VALUE) return "<missing>";
  char buf[4096];
  DWORD got = 0;
  while (ReadFile(r, buf, sizeof(buf), &got, nullptr) && got) raw.append(buf, got);
  CloseHandle(r);
  return raw;
}

// CREATE_ALWAYS empties an existing file, so writing no data leaves a file of zero bytes and never
// the old content.
void Spill(const std::string& path, const std::string& data) {
  HANDLE w = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  DWORD put = 0;
  if (!data.empty()) WriteFile(w, data.data(), DWORD(data.size()), &put, nullptr);
  CloseHandle(w);
}

bool Missing(const std::string& path) { return GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES; }

// ctest runs each test in its own process at once: every test has its own files.
class EncryptedImage : public testing::Test {
 protected:
  void SetUp() override {
    std::string test = testing::UnitTest::GetInstance()->current_test_info()->name();
    plainPath_ = TempName(("fk_" + test + ".txt").c_str());
    imagePath_ = TempName(("fk_" + test + ".vke").c_str());
    imagePath2_ = TempName(("fk_" + test + "2.vke").c_str());
    backPath_ = TempName(("fk_" + test + "_back.txt").c_str());
    std::vector<unsigned char> key(64);
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(i * 11 + 3);
    ASSERT_EQ(1, FKPSetKeys(key.data(), unsigned(key.size())));
    // Past two 16 KiB steps and not a whole number of chunks.
    plain_.resize(40007);
    // Gives "anan..." for 700 bytes, then "bobo..." and so on, so the text is highly repetitive.
    // The 40007 bytes split into steps of 16384, 16384 and 7239, and the last chunk holds 7 bytes.
    for (size_t i = 0; i < plain_.size(); ++i) plain_[i] = char('a' + (i * 13 + i / 700) % 26);
    Spill(plainPath_, plain_);
  }
  void TearDown() override {
    FKPSetKeyBlobKey(nullptr, nullptr);
    // Not every test makes all four files; deleting one that is not there just fails and is
    // ignored.
    for (const std::string* p : {&plainPath_, &imagePath_, &imagePath2_, &backPath_}) DeleteFileA(p->c_str());
  }
  std::string plain_;
  std::string plainPath_, imagePath_, imagePath2_, backPath_;
};

TEST_F(EncryptedImage, EveryRouteGivesOneImageAndThePlainBytesBack) {
  ASSERT_TRUE(ZToolAESEncryptFileToFile(plainPath_.c_str(), imagePath_.c_str())) << GetLastError();
  std::string image = Slurp(imagePath_);
  EXPECT_EQ(std::string::npos, image.find(plain_.substr(100, 24))) << "encrypted on disk";

  // Into a buffer: measured first, then the same bytes as the file.
  int need = ZToolAESEncryptFileToBuffer(plainPath_.c_str(), nullptr, 0);
  ASSERT_EQ(int(image.size()), need);
  std::string inMemory(size_t(need), '\0');
  ASSERT_EQ(need, ZToolAESEncryptFileToBuffer(plainPath_.c_str(), &inMemory[0], DWORD(need)));
  EXPECT_EQ(image, inMemory);
  // One byte too few must fail as a whole with -1, not return a cut image.
  std::string small(size_t(need - 1), '\0');
  EXPECT_EQ(-1, ZToolAESEncryptFileToBuffer(plainPath_.c_str(), &small[0], DWORD(small.size())));
  EXPECT_EQ(DWORD(ERROR_INSUFFICIENT_BUFFER), GetLastError());

  // Other keys in this copy: the image's blob brings its own back.
  ASSERT_EQ(1, FKPSetKeys(nullptr, 0));
  EXPECT_EQ(int(plain_.size()), ZToolAESDecryptFileToFile(imagePath_.c_str(), backPath_.c_str()));
  EXPECT_EQ(plain_, Slurp(backPath_));
  // Without this, the file left by the first route could pass for the output of the second.
  DeleteFileA(backPath_.c_str());
  EXPECT_EQ(int(plain_.size()), ZToolAESDecryptBufferToFile(inMemory.data(), DWORD(inMemory.size()), backPath_.c_str()));
  EXPECT_EQ(plain_, Slurp(backPath_));
  // The buffer has exactly the plain size, so the call must not ask for room for the filled-up
  // last chunk.
  std::string back(plain_.size(), '\0');
  EXPECT_EQ(int(plain_.size()), ZToolDecryptFileToBufferVorka(imagePath_.c_str(), &back[0], DWORD(back.size())));
  EXPECT_EQ(plain_, back);

  // A buffer as one record, read back by the file routines.
  ASSERT_TRUE(ZToolAESEncryptBufferToFile(plain_.data(), DWORD(plain_.size()), imagePath2_.c_str()));
  EXPECT_NE(image, Slurp(imagePath2_)) << "one record, not one per 16 KiB";
  EXPECT_EQ(int(plain_.size()), ZToolAESDecryptFileToFile(imagePath2_.c_str(), backPath_.c_str()));
  EXPECT_EQ(plain_, Slurp(backPath_));
}

TEST_F(EncryptedImage, EmptyInputMakesAnImageOfNoRecords) {
  Spill(plainPath_, "");
  ASSERT_TRUE(ZToolAESEncryptFileToFile(plainPath_.c_str(), imagePath_.c_str()));
  // Zero is a success here, the number of plain bytes; failure is -1. The destination still has to
  // be created, or Slurp would answer "<missing>".
  EXPECT_EQ(0, ZToolAESDecryptFileToFile(imagePath_.c_str(), backPath_.c_str()));
  EXPECT_EQ("", Slurp(backPath_));
  ASSERT_TRUE(ZToolAESEncryptBufferToFile(nullptr, 0, imagePath2_.c_str()));
  EXPECT_EQ(0, ZToolAESDecryptFileToFile(imagePath2_.c_str(), backPath_.c_str()));
}

TEST_F(EncryptedImage, BadImagesAndBadDestinationsLoseNothing) {
  ASSERT_TRUE(ZToolAESEncryptFileToFile(plainPath_.c_str(), imagePath_.c_str()));
  std::string image = Slurp(imagePath_);

  // Under another blob key the image is refused before the destination is touched.
  Spill(backPath_, "keep me");
  ASSERT_EQ(1, FKPSetKeyBlobKey(kOtherModulus, kOtherPrivate));
  EXPECT_EQ(-1, ZToolAESDecryptFileToFile(imagePath_.c_str(), backPath_.c_str()));
  EXPECT_EQ(-1, ZToolAESDecryptBufferToFile(image.data(), DWORD(image.size()), backPath_.c_str()));
  EXPECT_EQ(DWORD(ERROR_DECRYPTION_FAILED), GetLastError());
  EXPECT_EQ("keep me", Slurp(backPath_));
  FKPSetKeyBlobKey(nullptr, nullptr);

  // A cut image fails and leaves no half-written plain file.
  DeleteFileA(backPath_.c_str());
  // Cutting 5000 bytes stays within the last record of 7239 plain bytes, so two whole records come
  // before the damage. Cuts of 1 and 3 test the very end.
  for (size_t cut : {size_t(1), size_t(3), size_t(5000)}) {
    SCOPED_TRACE(cut);
    EXPECT_EQ(-1, ZToolAESDecryptBufferToFile(image.data(), DWORD(image.size() - cut), backPath_.c_str()));
    EXPECT_EQ(DWORD(ERROR_DECRYPTION_FAILED), GetLastError());
    EXPECT_TRUE(Missing(backPath_));
  }
  std::string back(plain_.size() - 1, '\0');
  EXPECT_EQ(-1, ZToolDecryptFileToBufferVorka(imagePath_.c_str(), &back[0], DWORD(back.size())));
  EXPECT_EQ(DWORD(ERROR_INSUFFICIENT_BUFFER), GetLastError());

  // The source as its own destination is refused and stays whole.
  EXPECT_FALSE(ZToolAESEncryptFileToFile(plainPath_.c_str(), plainPath_.c_str()));
  EXPECT_EQ(plain_, Slurp(plainPath_));
  EXPECT_EQ(-1, ZToolAESDecryptFileToFile(imagePath_.c_str(), imagePath_.c_str()));
  EXPECT_EQ(image, Slurp(imagePath_));

  // A missing source makes no destination; a plain file is no image.
  EXPECT_FALSE(ZToolAESEncryptFileToFile(TempName("fk_image_none.txt").c_str(), backPath_.c_str()));
  EXPECT_EQ(-1, ZToolAESDecryptFileToFile(plainPath_.c_str(), backPath_.c_str()));
  EXPECT_TRUE(Missing(backPath_));
}

// ---- small routines -----------------------------------------------------------------

TEST(SmallRoutines, DecimalRunsAreParsedWithinThirtyTwoBits) {
  // The parser returns how many digits it used, leading zeros included, and 0 on failure. The 77
  // is put into the output beforehand and shows that a failure leaves it alone. A run that exceeds
  // 32 bits fails altogether: "4294967296" is not cut down to its first nine digits.
  struct Case {
    const char* text;
    int digits;
    unsigned int value;
  } cases[] = {{"0", 1, 0},           {"123abc", 3, 123}, {"4294967295", 10, 4294967295u},
               {"4294967296", 0, 77}, {"", 0, 77},        {"x12", 0, 77},
               {"007.5", 3, 7},       {"99999999999", 0, 77}};
  for (const Case& c : cases) {
    unsigned int v = 77;
    EXPECT_EQ(c.digits, FKPParseDecimal(c.text, &v)) << c.text;
    EXPECT_EQ(c.value, v) << c.text;
  }
  unsigned int v = 0;
  EXPECT_EQ(0, FKPParseDecimal(nullptr, &v));
}

TEST(SmallRoutines, NamesCompareWithTheAsciiLettersFolded) {
  // "[" (0x5B) sorts after "a" because the letter is folded up to 0x41; folding down to 0x61 would
  // turn the order round. The bytes 0xE4 and 0xC4 stay different, as only ASCII letters are
  // folded.
  struct Case {
    const char* a;
    const char* b;
    int sign;
  } cases[] = {{"KxEF\\a", "kxef\\A", 0}, {"abc", "abd", -1}, {"b", "A", 1},
               {"ab", "abc", -1},         {"", "", 0},        {"\xe4", "\xc4", 1},
               {"[", "a", 1} /* folded up */,          {"!r", "!R", 0}};
  // Only the sign of the result counts, not its size. The loop also swaps the arguments, which
  // must flip the sign, as sorting relies on it.
  auto sign = [](int v) { return v < 0 ? -1 : v > 0 ? 1 : 0; };
  for (const Case& c : cases) {
    EXPECT_EQ(c.sign, sign(FKPCompareNoCase(c.a, c.b))) << c.a << " " << c.b;
    EXPECT_EQ(-c.sign, sign(FKPCompareNoCase(c.b, c.a))) << c.b << " " << c.a;
  }
  EXPECT_EQ(1, FKPHasPrefixNoCase("kXeF\\file", "KxEF"));
  EXPECT_EQ(1, FKPHasPrefixNoCase("anything", ""));
  EXPECT_EQ(0, FKPHasPrefixNoCase("kxe", "KxEF"));
  EXPECT_EQ(0, FKPHasPrefixNoCase("KyEF\\", "KxEF"));
  EXPECT_EQ(0, FKPHasPrefixNoCase(nullptr, "KxEF"));
}

// Each round adds 1 + 2 - 1 = 2, so a single lost update shows in the final sum.
DWORD WINAPI AtomicWorker(void* p) {
  auto* word = static_cast<volatile LONG*>(p);
  for (int i = 0; i < 20000; ++i) {
    FKPInterlockedIncrement(word);
    FKPInterlockedExchangeAdd(word, 2);
    FKPInterlockedDecrement(word);
  }
  return 0;
}

TEST(SmallRoutines, AtomicWordsLoseNoUpdateAcrossThreads) {
  volatile LONG word = 0;
  HANDLE threads[4];
  for (HANDLE& t : threads) t = CreateThread(nullptr, 0, AtomicWorker, const_cast<LONG*>(&word), 0, nullptr);
  WaitForMultipleObjects(4, threads, TRUE, INFINITE);
  for (HANDLE t : threads) CloseHandle(t);
  EXPECT_EQ(4 * 20000 * 2, word);
  // The word goes from 160000 to 5, then 15, 16 and back to 15. Exchange and exchange-add return
  // the value before the change, increment and decrement the one after it.
  EXPECT_EQ(160000, FKPInterlockedExchange(&word, 5)) << "answers the old value";
  EXPECT_EQ(5, FKPInterlockedExchangeAdd(&word, 10));
  EXPECT_EQ(16, FKPInterlockedIncrement(&word)) << "answers the new value";
  EXPECT_EQ(15, FKPInterlockedDecrement(&word));
}

TEST(SmallRoutines, TheLongFormOpensAPathBeyondMaxPath) {
  char tmp[MAX_PATH];
  GetTempPathA(MAX_PATH, tmp);
  std::string deep = std::string(tmp) + "fk_long";
  CreateDirectoryA(deep.c_str(), nullptr);
  std::vector<std::string> made{deep};
  // Adds 41 characters a round until the path has at least 300, past MAX_PATH, which is 260.
  while (deep.size() < 300) {
    deep += "\\" + std::string(40, 'd');
    CreateDirectoryW((L"\\\\?\\" + std::wstring(deep.begin(), deep.end())).c_str(), nullptr);
    made.push_back(deep);
  }
  std::string file = deep + "\\f.txt";
  HANDLE h = FKPCreateFileLongA(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, h) << GetLastError();
  DWORD put = 0;
  ASSERT_TRUE(WriteFile(h, "deep", 4, &put, nullptr));
  CloseHandle(h);
  // Forward slashes, read back through the platform's own long form.
  std::string slashed = file;
  for (char& ch : slashed)
    if (ch == '\\') ch = '/';
  h = FKPCreateFileLongA(slashed.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, h) << GetLastError();
  char buf[8] = {};
  DWORD got = 0;
  ReadFile(h, buf, sizeof(buf), &got, nullptr);
  CloseHandle(h);
  EXPECT_EQ("deep", std::string(buf, got));
  std::wstring wideFile = L"\\\\?\\" + std::wstring(file.begin(), file.end());
  EXPECT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(wideFile.c_str()));
  EXPECT_EQ(INVALID_HANDLE_VALUE, FKPCreateFileLongA("", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  DeleteFileW(wideFile.c_str());
  for (auto it = made.rbegin(); it != made.rend(); ++it)
    RemoveDirectoryW((L"\\\\?\\" + std::wstring(it->begin(), it->end())).c_str());
}

}  // namespace
