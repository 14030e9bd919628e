// KxCrypto2 through its entry points, loaded by the plug-in test host as the
// runtime loads it: dispatch, AES sessions, hashes and RSA key files.
#include <windows.h>
#include <wincrypt.h>

#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "crypto_test_util.h"
#include "known_answers.h"
#include "kxcrypto2.h"
#include "plughost.h"

using namespace kxc;

namespace {

const uint32_t kArea = 1u << 20;

std::string DllPath() { return Folder() + "KxCrypto2.dll"; }

class Crypto : public testing::Test {
 protected:
  void SetUp() override {
    vplug::HostOptions o;
    o.dataAreaSize = kArea;
    host_.reset(new vplug::PluginHost(o));
    std::string error;
    ASSERT_TRUE(host_->Load(DllPath(), &error)) << error;
  }
  std::string A(const std::string& v) { return host_->Call('A', v).result; }
  uint32_t Answer(char letter, const std::string& v) { return host_->Call(letter, v).answer; }
  std::string R(const std::string& v) { return host_->Call('R', v).result; }
  std::string H(const std::string& v) { return host_->Call('H', v).result; }
  std::unique_ptr<vplug::PluginHost> host_;
};

// ---- Dispatch ----------------------------------------------------------------

TEST_F(Crypto, EntriesAnswerTheirArguments) {
  EXPECT_EQ(host_->initAnswer(), 76u);
  EXPECT_EQ(host_->threadFlags(), 0u);
  EXPECT_EQ(host_->CallOrdinal(28, "abc").answer, 3u);
  EXPECT_EQ(host_->CallOrdinal(29, "abc").answer, 0u);
  EXPECT_TRUE(host_->services().empty());
}

TEST_F(Crypto, EmptyNilAndNonListValuesAnswerZeroOnEveryLetter) {
  ASSERT_EQ(A(Cmd("IK", "128")), Cmd("IK", "128"));  // the letters work otherwise
  for (char letter : {'A', 'D', 'H', 'R'}) {
    for (const std::string& v : {std::string(), std::string(1, '\0'), std::string("IK\x03" "128\x02"),
                                 std::string("\x02"), std::string("\x03IK")}) {
      vplug::CallResult r = host_->Call(letter, v);
      EXPECT_TRUE(r.exported);
      EXPECT_EQ(r.answer, 0u) << letter << " " << Hex(v);
    }
  }
}

TEST_F(Crypto, UnknownWordsAndOtherLettersAnswerZero) {
  for (const char* word : {"XX", "I", "EB", "ICK", "ik", "GPX"}) {
    for (char letter : {'A', 'D', 'R'}) EXPECT_EQ(Answer(letter, Cmd(word, "1")), 0u) << letter << word;
  }
  EXPECT_EQ(Answer('H', Cmd("SHA3-256", "abc")), 0u);
  std::string valid = Cmd("IK", "128");
  for (uint32_t ord = 1; ord <= 26; ++ord) {
    if (ord == 1 || ord == 4 || ord == 8 || ord == 18) continue;
    vplug::CallResult r = host_->CallOrdinal(ord, valid);
    EXPECT_TRUE(r.exported) << ord;
    EXPECT_EQ(r.answer, 0u) << ord;
  }
}

TEST_F(Crypto, CommandsFromAnotherThreadAnswerZero) {
  struct Run {
    vplug::PluginHost* host;
    uint32_t answer;
  } run{host_.get(), 99};
  struct Thread {
    static DWORD WINAPI Main(LPVOID p) {
      auto* r = (Run*)p;
      r->answer = r->host->Call('H', Cmd("MD5", "abc")).answer;
      return 0;
    }
  };
  HANDLE t = CreateThread(nullptr, 0, Thread::Main, &run, 0, nullptr);
  WaitForSingleObject(t, INFINITE);
  CloseHandle(t);
  EXPECT_EQ(run.answer, 0u);
  EXPECT_EQ(Answer('H', Cmd("MD5", "abc")), 16u);  // the loading thread's own object
}

TEST_F(Crypto, InitializeKeepsTheBlockAndItsHighWaterMark) {
  A(Cmd("IK", "128"));
  ASSERT_EQ(Answer('A', Cmd("EBB", "abc")), 16u);
  // Size 0: 76 zero bytes, so no room for any result.
  EXPECT_EQ(host_->CallOrdinal(27, "").answer, 0u);
  EXPECT_EQ(Answer('A', Cmd("EBB", "abc")), 0u);
  EXPECT_EQ(Answer('H', Cmd("MD5", "abc")), 0u);
  // Size 100: the first 76 bytes are the block; the rest is ignored.
  std::string block((const char*)&host_->envBlock(), sizeof(VorkaDllEnvBlock));
  EXPECT_EQ(host_->CallOrdinal(27, block + std::string(24, '\xFF')).answer, 100u);
  EXPECT_EQ(Answer('A', Cmd("EBB", "abc")), 16u);
  // The key survived re-initialisation: the object lives from load to unload.
  EXPECT_EQ(Answer('A', Cmd("GK")), 16u);
}

// The classes' members are exported by their mangled names; a caller in
// another module reaches them (only members that raise nothing here).
TEST_F(Crypto, ClassMembersAreExported) {
  HMODULE m = (HMODULE)host_->module();
  typedef uint32_t (*NextItemFn)(const uint8_t*, uint32_t, const uint8_t**);
  typedef int (*CompareFn)(const uint8_t*, uint32_t, const uint8_t*, uint32_t, bool);
  typedef void(__attribute__((thiscall)) * CtorFn)(void*);
  typedef void(__attribute__((thiscall)) * DtorFn)(void*);
  typedef bool(__attribute__((thiscall)) * VerifyFn)(void*, uint32_t);
  auto nextItem = (NextItemFn)(void*)GetProcAddress(m, "_ZN5Vorka8nextItemEPKhjPS1_");
  auto compare = (CompareFn)(void*)GetProcAddress(m, "_ZN5Vorka7compareEPKhjS1_jb");
  auto ctor = (CtorFn)(void*)GetProcAddress(m, "_ZN3AESC1Ev");
  auto dtor = (DtorFn)(void*)GetProcAddress(m, "_ZN3AESD1Ev");
  auto verifyMode = (VerifyFn)(void*)GetProcAddress(m, "_ZN3AES16verifyCipherModeEj");
  ASSERT_TRUE(nextItem && compare && ctor && dtor && verifyMode);
  std::string v = L("{abc|de}");
  const uint8_t* item = nullptr;
  EXPECT_EQ(nextItem((const uint8_t*)v.data(), (uint32_t)v.size(), &item), 3u);
  EXPECT_EQ(item, (const uint8_t*)v.data() + 1);
  EXPECT_EQ(compare((const uint8_t*)"abc", 3, (const uint8_t*)"ABC", 3, true), 0);
  alignas(8) uint8_t storage[sizeof(AES)];
  ctor(storage);
  EXPECT_TRUE(verifyMode(storage, 1));  // CBC at first
  EXPECT_FALSE(verifyMode(storage, 2));
  dtor(storage);
}

// ---- AES ----------------------------------------------------------------------

class AesKnownAnswer : public Crypto, public testing::WithParamInterface<AesVector> {};

TEST_P(AesKnownAnswer, EncryptsAndDecrypts) {
  const AesVector& v = GetParam();
  std::string ic = Cmd("IC", std::to_string(v.mode));
  ASSERT_EQ(A(ic), ic);
  std::string ik = L("{IK||") + Unhex(v.key) + L("}");
  ASSERT_EQ(A(ik), ik);
  if (*v.iv) {
    ASSERT_EQ(A(Cmd("IV", Unhex(v.iv))), Cmd("IV", Unhex(v.iv)));
  }
  std::string cipher = A(Cmd("EBB", Unhex(v.plain)));
  EXPECT_EQ(Hex(cipher), v.cipher);
  if (*v.nist) {
    EXPECT_EQ(Hex(cipher.substr(0, 16)), v.nist);
  }
  EXPECT_EQ(Hex(A(Cmd("DBB", cipher))), v.plain);
  // The same again: the object's key kept its own settings.
  EXPECT_EQ(Hex(A(Cmd("EBB", Unhex(v.plain)))), v.cipher);
}

INSTANTIATE_TEST_SUITE_P(Vectors, AesKnownAnswer, testing::ValuesIn(kAesVectors),
                         [](const testing::TestParamInfo<AesVector>& i) { return std::string(i.param.name); });

TEST_F(Crypto, GeneratedKeysAndKeySizes) {
  EXPECT_EQ(A(Cmd("IK", "256")), Cmd("IK", "256"));
  std::string k1 = A(Cmd("GK"));
  EXPECT_EQ(k1.size(), 32u);
  A(Cmd("IK", "256"));
  EXPECT_NE(A(Cmd("GK")), k1);  // random
  A(Cmd("IK", "192"));
  EXPECT_EQ(A(Cmd("GK")).size(), 24u);
  A(Cmd("IK"));
  EXPECT_EQ(A(Cmd("GK")).size(), 32u);  // no size: AES-256
  // 16 bytes of material with no size select AES-128: the FIPS-197 answer.
  std::string key = Unhex("000102030405060708090a0b0c0d0e0f");
  A(L("{IK||") + key + L("}"));
  EXPECT_EQ(A(Cmd("GK")), key);
  A(Cmd("IC", "0"));
  EXPECT_EQ(Hex(A(Cmd("EBB", Unhex("00112233445566778899aabbccddeeff"))).substr(0, 16)),
            "69c4e0d86a7b0430d8cdb78070b4c55a");
  // 16 bytes under an explicit 256 do not import; the old key is gone.
  EXPECT_EQ(Answer('A', L("{IK|256|") + key + L("}")), 0u);
  EXPECT_EQ(Answer('A', Cmd("GK")), 0u);
  EXPECT_EQ(Answer('A', Cmd("EBB", "x")), 0u);
  EXPECT_EQ(Answer('A', L("{IK||") + std::string(33, 'k') + L("}")), 0u);
}

TEST_F(Crypto, CipherModeVectorAndPayloadRules) {
  EXPECT_EQ(Answer('A', Cmd("IC", "2")), 0u);
  EXPECT_EQ(Answer('A', Cmd("IC", "x")), 0u);
  EXPECT_EQ(Answer('A', Cmd("IC")), 0u);
  EXPECT_EQ(Answer('A', Cmd("EBB", "abc")), 0u);  // no key yet
  A(L("{IK||") + std::string(32, 'K') + L("}"));
  A(Cmd("IC", "0"));
  EXPECT_EQ(A(Cmd("EBB", std::string(15, 'p'))).size(), 16u);
  EXPECT_EQ(A(Cmd("EBB", std::string(16, 'p'))).size(), 32u);
  EXPECT_EQ(Answer('A', Cmd("EBB")), 0u);               // no payload
  EXPECT_EQ(A(Cmd("EBB", "")), Cmd("EBB", ""));          // empty payload
  EXPECT_EQ(A(Cmd("DBB", "")), Cmd("DBB", ""));
  A(Cmd("IC", "1"));
  std::string plain = "sixteen byte msg and more";
  std::string noIv = A(Cmd("EBB", plain));
  std::string iv(16, '\x5A');
  EXPECT_EQ(A(Cmd("IV", iv)), Cmd("IV", iv));
  std::string withIv = A(Cmd("EBB", plain));
  EXPECT_NE(withIv, noIv);
  EXPECT_EQ(A(Cmd("EBB", plain)), withIv);
  // A 12-byte vector is refused and clears the vector.
  EXPECT_EQ(Answer('A', Cmd("IV", std::string(12, 'v'))), 0u);
  EXPECT_EQ(A(Cmd("EBB", plain)), noIv);
  EXPECT_EQ(Answer('A', Cmd("IV", std::string(40, 'v'))), 0u);
  EXPECT_EQ(Answer('A', Cmd("IV")), 0u);
  // Ciphertexts are whole blocks: cut ones answer 0.
  EXPECT_EQ(Answer('A', Cmd("DBB", withIv.substr(0, 15))), 0u);
  EXPECT_EQ(Answer('A', Cmd("DBB", withIv + "x")), 0u);
  A(Cmd("IV", iv));
  EXPECT_EQ(A(Cmd("DBB", withIv)), plain);
  // A wrong key fails the padding check.
  A(L("{IK||") + std::string(32, 'W') + L("}"));
  EXPECT_EQ(Answer('A', Cmd("DBB", withIv)), 0u);
}

TEST_F(Crypto, EncryptStopsAtHighWaterMark) {
  A(L("{IK||") + std::string(16, 'K') + L("}"));
  // The payload starts 5 bytes into the buffer; the padded result must end
  // at or before highWaterMark.
  const uint32_t room = kArea - 5;
  uint32_t fits = room / 16 * 16 - 1;  // pads to room / 16 * 16 bytes
  vplug::CallResult r = host_->Call('A', Cmd("EBB", std::string(fits, 'x')));
  EXPECT_EQ(r.answer, room / 16 * 16);
  EXPECT_EQ(host_->Call('A', Cmd("EBB", std::string(fits + 1, 'x'))).answer, 0u);
  // The ciphertext that just fitted decrypts again.
  std::string cipher = r.result;
  std::string plain = A(Cmd("DBB", cipher));
  EXPECT_EQ(plain, std::string(fits, 'x'));
}

// ---- Hashes -----------------------------------------------------------------------

class HashKnownAnswer : public Crypto, public testing::WithParamInterface<HashVector> {};

TEST_P(HashKnownAnswer, DigestOfThePayload) {
  const HashVector& v = GetParam();
  EXPECT_EQ(Hex(H(Cmd(v.item, v.message))), v.digest);
}

TEST_P(HashKnownAnswer, DigestOfAFile) {
  const HashVector& v = GetParam();
  // The file flag: SHA2F256 for SHA2-256, MD5F for MD5, SHA1F for SHA1.
  std::string item = v.item;
  if (item.compare(0, 4, "SHA2") == 0)
    item[4] = 'F';
  else
    item += "F";
  std::string path = Folder() + "kxcrypto2_hash_" + v.name + ".txt";
  WriteAll(path, v.message);
  EXPECT_EQ(Hex(H(Cmd(item, path))), v.digest) << item;
  DeleteFileA(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(Vectors, HashKnownAnswer, testing::ValuesIn(kHashVectors),
                         [](const testing::TestParamInfo<HashVector>& i) { return std::string(i.param.name); });

TEST_F(Crypto, HashNamesAndPayloadRules) {
  EXPECT_EQ(Answer('H', Cmd("SHA2-128", "abc")), 0u);
  EXPECT_EQ(Answer('H', Cmd("SHA2", "abc")), 0u);
  EXPECT_EQ(Answer('H', Cmd("SHA-1", "abc")), 0u);
  EXPECT_EQ(Answer('H', Cmd("MD5", "")), 0u);
  EXPECT_EQ(Answer('H', Cmd("MD5")), 0u);
  EXPECT_EQ(Answer('H', L("{|abc}")), 0u);
  // The table matches by the item's start: any character between SHA2 and the size.
  EXPECT_EQ(Hex(H(Cmd("SHA2x256", "abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Hex(H(Cmd("MD5-anything", "abc"))), "900150983cd24fb0d6963f7d28e17f72");
  // The payload is raw: list bytes inside it are hashed as they are.
  std::string raw = std::string("a\x01" "b\x03" "c", 5);
  EXPECT_EQ(H(Cmd("MD5", raw)).size(), 16u);
}

TEST_F(Crypto, HashFileBoundsAndFailures) {
  std::string path = Folder() + "kxcrypto2_hash_room.bin";
  // A file exactly as large as the room hashes; one byte more answers 0.
  std::string data(kArea, '\0');
  for (uint32_t i = 0; i < kArea; ++i) data[i] = (char)(i * 7 + (i >> 9));
  WriteAll(path, data);
  HCRYPTPROV p = 0;
  ASSERT_TRUE(CryptAcquireContextA(&p, nullptr, MS_ENH_RSA_AES_PROV_A, PROV_RSA_AES, CRYPT_VERIFYCONTEXT));
  HCRYPTHASH h = 0;
  ASSERT_TRUE(CryptCreateHash(p, CALG_SHA_256, 0, 0, &h));
  CryptHashData(h, (const BYTE*)data.data(), (DWORD)data.size(), 0);
  BYTE digest[32];
  DWORD n = sizeof digest;
  CryptGetHashParam(h, HP_HASHVAL, digest, &n, 0);
  CryptDestroyHash(h);
  CryptReleaseContext(p, 0);
  EXPECT_EQ(Hex(H(Cmd("SHA2F256", path))), Hex(std::string((const char*)digest, 32)));
  WriteAll(path, data + "!");
  EXPECT_EQ(Answer('H', Cmd("SHA2F256", path)), 0u);
  WriteAll(path, "");
  EXPECT_EQ(Answer('H', Cmd("MD5F", path)), 0u);
  DeleteFileA(path.c_str());
  EXPECT_EQ(Answer('H', Cmd("MD5F", path)), 0u);
  EXPECT_EQ(Answer('H', Cmd("SHA1F", std::string(300, 'n'))), 0u);
  EXPECT_EQ(Answer('H', Cmd("SHA1F", "\xC3(")), 0u);  // not UTF-8
  EXPECT_EQ(Answer('H', Cmd("SHA1F")), 0u);
}

TEST_F(Crypto, HashFileNameInUtf8) {
  std::wstring name = std::wstring(L"") + L"kxcrypto2_\x00e9t\x00e9.txt";
  char folder[MAX_PATH];
  GetModuleFileNameA(nullptr, folder, sizeof folder);
  std::wstring wfolder(folder, folder + strlen(folder));
  wfolder = wfolder.substr(0, wfolder.find_last_of(L'\\') + 1);
  std::wstring wpath = wfolder + name;
  HANDLE f = CreateFileW(wpath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  DWORD w = 0;
  WriteFile(f, "abc", 3, &w, nullptr);
  CloseHandle(f);
  char utf8[MAX_PATH * 3];
  int n = WideCharToMultiByte(CP_UTF8, 0, wpath.c_str(), -1, utf8, sizeof utf8, nullptr, nullptr);
  ASSERT_GT(n, 0);
  EXPECT_EQ(Hex(H(Cmd("SHA1F", std::string(utf8, n - 1)))), "a9993e364706816aba3e25717850c26c9cd0d89d");
  DeleteFileW(wpath.c_str());
}

// ---- RSA -----------------------------------------------------------------------------

struct KeyFileCase {
  const char* name;
  const char* file;
};

class RsaEncryptionKeyFile : public Crypto, public testing::WithParamInterface<KeyFileCase> {};

TEST_P(RsaEncryptionKeyFile, EncryptsForThePrivateKey) {
  std::string ie = Cmd("IEKF", Fixture(GetParam().file));
  ASSERT_EQ(R(ie), ie);
  std::string id = Cmd("IDKF", Fixture("rsa2048_private.pem"));
  ASSERT_EQ(R(id), id);
  std::string text = "a message for the key's owner";
  std::string cipher = R(Cmd("EBB", text));
  ASSERT_EQ(cipher.size(), 256u);
  EXPECT_EQ(R(Cmd("DBB", cipher)), text);
  // PKCS #1 v1.5 pads at random.
  EXPECT_NE(R(Cmd("EBB", text)), cipher);
}

const KeyFileCase kEncryptionKeyFiles[] = {
    {"certificate_pem", "rsa2048_cert.pem"},
    {"certificate_der", "rsa2048_cert.der"},
    {"public_key_pem", "rsa2048_public.pem"},
    {"public_key_der", "rsa2048_public.der"},
};
INSTANTIATE_TEST_SUITE_P(Files, RsaEncryptionKeyFile, testing::ValuesIn(kEncryptionKeyFiles),
                         [](const testing::TestParamInfo<KeyFileCase>& i) { return std::string(i.param.name); });

TEST_F(Crypto, RsaDecryptsOpensslCiphertext) {
  // Made with `openssl pkeyutl -encrypt` (PKCS #1 v1.5) and stored least
  // significant byte first, the provider's order.
  ASSERT_EQ(Answer('R', Cmd("IDKF", Fixture("rsa2048_private.der"))), Cmd("IDKF", Fixture("rsa2048_private.der")).size());
  std::string cipher = ReadAll(Fixture("openssl_ciphertext_lsb_first.bin"));
  ASSERT_EQ(cipher.size(), 256u);
  EXPECT_EQ(R(Cmd("DBB", cipher)), ReadAll(Fixture("openssl_plain.txt")));
  EXPECT_EQ(Answer('R', Cmd("DBB", Reversed(cipher))), 0u);
}

TEST_F(Crypto, RsaPayloadLengthsAndMissingKeys) {
  EXPECT_EQ(Answer('R', Cmd("EBB", "x")), 0u);  // no encryption key
  EXPECT_EQ(Answer('R', Cmd("DBB", std::string(256, 'x'))), 0u);
  R(Cmd("IEKF", Fixture("rsa2048_public.pem")));
  EXPECT_EQ(R(Cmd("EBB", std::string(245, 'm'))).size(), 256u);
  EXPECT_EQ(Answer('R', Cmd("EBB", std::string(246, 'm'))), 0u);
  EXPECT_EQ(R(Cmd("EBB", "")), Cmd("EBB", ""));
  EXPECT_EQ(Answer('R', Cmd("EBB")), 0u);
  EXPECT_EQ(Answer('R', Cmd("DBB", "x")), 0u);  // still no decryption key
  // The decryption key does not decrypt what another key encrypted.
  R(Cmd("IDKF", Fixture("rsa2048_private.pem")));
  std::string c = R(Cmd("EBB", "m"));
  EXPECT_EQ(R(Cmd("DBB", c)), "m");
  c[100] ^= 1;
  EXPECT_EQ(Answer('R', Cmd("DBB", c)), 0u);
}

TEST_F(Crypto, KeyFilesBeyondTheLimitsAnswerZero) {
  std::string pem = ReadAll(Fixture("rsa2048_public.pem"));
  ASSERT_FALSE(pem.empty());
  // Blank lines after the footer: 8096 bytes still load, 8097 do not.
  std::string path = Folder() + "kxcrypto2_padded.pem";
  WriteAll(path, pem + std::string(8096 - pem.size(), '\n'));
  EXPECT_EQ(R(Cmd("IEKF", path)), Cmd("IEKF", path));
  WriteAll(path, pem + std::string(8097 - pem.size(), '\n'));
  EXPECT_EQ(Answer('R', Cmd("IEKF", path)), 0u);
  // A file that cannot be read leaves the key it would have replaced.
  EXPECT_EQ(R(Cmd("EBB", "x")).size(), 256u);
  DeleteFileA(path.c_str());
  // 4096-bit keys do not fit the 2048-bit blob buffers.
  EXPECT_EQ(Answer('R', Cmd("IEKF", Fixture("rsa4096_public.pem"))), 0u);
  EXPECT_EQ(Answer('R', Cmd("IDKF", Fixture("rsa4096_private.pem"))), 0u);
  // Missing, unnamed, too long and empty names.
  EXPECT_EQ(Answer('R', Cmd("IEKF", Folder() + "no_such_key.pem")), 0u);
  EXPECT_EQ(Answer('R', Cmd("IEKF")), 0u);
  EXPECT_EQ(Answer('R', Cmd("IEKF", "")), 0u);
  EXPECT_EQ(Answer('R', Cmd("IDKF", std::string(260, 'k'))), 0u);
}

struct BadKeyFile {
  const char* name;
  std::string (*bytes)();
};

std::string Der(const char* f) { return ReadAll(Fixture(f)); }

const BadKeyFile kBadKeyFiles[] = {
    {"empty", [] { return std::string(); }},
    {"neither_der_nor_pem", [] { return std::string("MIIBCgKCAQEA"); }},
    {"pem_without_base64", [] { return std::string("-----BEGIN RSA PUBLIC KEY-----\n!!!!\n-----END RSA PUBLIC KEY-----\n"); }},
    {"pem_header_only", [] { return std::string("--"); }},
    {"der_truncated", [] { std::string d = Der("rsa2048_public.der"); return d.substr(0, d.size() - 1); }},
    {"der_half", [] { std::string d = Der("rsa2048_public.der"); return d.substr(0, d.size() / 2); }},
    {"der_sequence_tag_only", [] { return std::string("\x30", 1); }},
    {"der_length_past_the_end", [] { return std::string("\x30\x84\x7f\xff\xff\xff\x02\x01\x01", 9); }},
    {"certificate_truncated", [] { std::string d = Der("rsa2048_cert.der"); return d.substr(0, d.size() - 40); }},
    {"private_key_as_public", [] { return Der("rsa2048_private.der"); }},
    {"garbage_after_tag", [] { std::string s(600, '\xA5'); s[0] = 0x30; return s; }},
};

class RsaBadKeyFile : public Crypto, public testing::WithParamInterface<BadKeyFile> {};

TEST_P(RsaBadKeyFile, AnswersZeroAndKeepsNoKey) {
  std::string path = Folder() + "kxcrypto2_bad_" + GetParam().name + ".key";
  WriteAll(path, GetParam().bytes());
  EXPECT_EQ(Answer('R', Cmd("IEKF", path)), 0u);
  EXPECT_EQ(Answer('R', Cmd("EBB", "x")), 0u);
  // As a private key file (the private key itself is the one good case).
  if (std::string(GetParam().name) != "private_key_as_public") {
    EXPECT_EQ(Answer('R', Cmd("IDKF", path)), 0u);
  }
  DeleteFileA(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(Files, RsaBadKeyFile, testing::ValuesIn(kBadKeyFiles),
                         [](const testing::TestParamInfo<BadKeyFile>& i) { return std::string(i.param.name); });

TEST_F(Crypto, ANewKeyFileReplacesTheOldKey) {
  R(Cmd("IEKF", Fixture("rsa2048_public.pem")));
  ASSERT_EQ(R(Cmd("EBB", "x")).size(), 256u);
  // A failed load destroys the old key first: no stale key encrypts.
  EXPECT_EQ(Answer('R', Cmd("IEKF", Fixture("rsa4096_public.pem"))), 0u);
  EXPECT_EQ(Answer('R', Cmd("EBB", "x")), 0u);
}

// ---- Robustness --------------------------------------------------------------------

// Command values cut at every length, and random ones, end against a
// no-access page, with highWaterMark at that page: no letter reads or writes
// past the value's bytes or the room.
TEST_F(Crypto, CutAndRandomValuesStayWithinTheirBytes) {
  std::string hashFile = Folder() + "kxcrypto2_guard.txt";
  WriteAll(hashFile, "abc");
  A(L("{IK||") + std::string(16, 'K') + L("}"));
  std::string aesCipher = A(Cmd("EBB", "abc"));
  R(Cmd("IEKF", Fixture("rsa2048_public.der")));
  R(Cmd("IDKF", Fixture("rsa2048_private.der")));
  std::string rsaCipher = R(Cmd("EBB", "abc"));
  struct Value {
    char letter;
    std::string bytes;
  } values[] = {
      {'A', Cmd("IC", "1")},
      {'A', Cmd("IV", std::string(16, 'v'))},
      {'A', L("{IK|128|") + std::string(16, 'k') + L("}")},
      {'A', Cmd("GK")},
      {'A', Cmd("EBB", "some plain text")},
      {'A', Cmd("DBB", aesCipher)},
      {'H', Cmd("SHA2-512", "abc")},
      {'H', L("{{MD5|x}|abc}")},
      {'H', Cmd("SHA1F", hashFile)},
      {'R', Cmd("IEKF", Fixture("rsa2048_cert.der"))},
      {'R', Cmd("IDKF", Fixture("rsa2048_private.pem"))},
      {'R', Cmd("EBB", "abc")},
      {'R', Cmd("DBB", rsaCipher)},
      {'D', Cmd("IP", std::string(64, 'p'))},
      {'D', Cmd("GP")},
      {'D', Cmd("IPK", "512")},
      {'D', Cmd("GPK")},
      {'D', Cmd("ISK", std::string(80, 'b'))},
  };
  const uint32_t kPages = 16;
  uint8_t* region = (uint8_t*)VirtualAlloc(nullptr, (kPages + 1) * 4096, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  DWORD old = 0;
  uint8_t* guard = region + kPages * 4096;
  VirtualProtect(guard, 4096, PAGE_NOACCESS, &old);
  VorkaDllEnvBlock env = host_->envBlock();
  env.highWaterMark = (uint32_t)(uintptr_t)guard;
  ASSERT_EQ(host_->CallOrdinal(27, std::string((const char*)&env, sizeof env)).answer, 76u);
  HMODULE m = (HMODULE)host_->module();
  auto entry = [&](char letter) {
    return (VorkaDllCommandFn)(void*)GetProcAddress(m, MAKEINTRESOURCEA(VORKA_DLL_ORDINAL_OF_LETTER(letter)));
  };
  uint32_t answered = 0;
  for (const Value& v : values) {
    for (size_t cut = 0; cut <= v.bytes.size(); ++cut) {
      uint8_t* at = guard - cut;
      memcpy(at, v.bytes.data(), cut);
      uint32_t n = entry(v.letter)(at, (uint32_t)cut);
      EXPECT_LE(n, (uint32_t)(guard - at) + 0u) << v.letter << " " << Hex(v.bytes) << " cut " << cut;
      answered += n != 0;
    }
  }
  EXPECT_GT(answered, 0u);  // the whole values still work at the page
  std::mt19937 rng(20261227);
  const char* words[] = {"IC", "IV", "IK", "GK", "EBB", "DBB", "IP", "GP", "IG", "GG", "IPK", "GPK", "ISK",
                         "IEKF", "IDKF", "MD5", "SHA1", "SHA2-256", "SHA2F384", "MD4F"};
  for (int round = 0; round < 3000; ++round) {
    std::string v = "\x01" + std::string(words[rng() % 20]);
    size_t n = rng() % 40;
    for (size_t i = 0; i < n; ++i) {
      uint32_t r = rng() % 8;
      v.push_back(r < 3 ? "\x01\x02\x03"[r] : r == 3 ? '0' + rng() % 10 : (char)(rng() & 0xFF));
    }
    uint8_t* at = guard - v.size();
    memcpy(at, v.data(), v.size());
    for (char letter : {'A', 'D', 'H', 'R'}) {
      memcpy(at, v.data(), v.size());
      entry(letter)(at, (uint32_t)v.size());
    }
  }
  VirtualFree(region, 0, MEM_RELEASE);
  DeleteFileA(hashFile.c_str());
}

// Loading, using and unloading again and again on one thread: each load has
// objects of its own, and nothing of an earlier load is used.
TEST(CryptoReload, EachLoadStartsAfresh) {
  for (int i = 0; i < 20; ++i) {
    vplug::HostOptions o;
    o.dataAreaSize = 65536;
    vplug::PluginHost host(o);
    ASSERT_TRUE(host.Load(DllPath()));
    EXPECT_EQ(host.Call('A', Cmd("GK")).answer, 0u) << i;  // no key from the last load
    ASSERT_EQ(host.Call('A', Cmd("IK", "128")).answer, Cmd("IK", "128").size());
    EXPECT_EQ(host.Call('A', Cmd("GK")).answer, 16u);
    EXPECT_EQ(host.Call('H', Cmd("MD5", "abc")).answer, 16u);
  }
}

}  // namespace
