// The exported classes, linked into this program: they raise their texts to
// their direct callers, which only code of the same module can catch.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "crypto_test_util.h"
#include "internal.h"

using namespace kxc;

namespace {

// Bytes that end exactly at a no-access page, so a reader that looks one
// byte past them faults instead of passing.
struct GuardedBytes {
  uint8_t* region = nullptr;
  uint8_t* data = nullptr;
  explicit GuardedBytes(const std::string& bytes) {
    // Enough pages for the bytes, plus the no-access page at the end. 276 bytes take 2 pages and
    // start at 4096 - 276 = 3820. For an empty string, data is the start of the no-access page, so
    // even a single read faults.
    size_t pages = bytes.size() / 4096 + 2;
    region = static_cast<uint8_t*>(VirtualAlloc(nullptr, pages * 4096, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    DWORD old = 0;
    VirtualProtect(region + (pages - 1) * 4096, 4096, PAGE_NOACCESS, &old);
    data = region + (pages - 1) * 4096 - bytes.size();
    memcpy(data, bytes.data(), bytes.size());
  }
  ~GuardedBytes() { VirtualFree(region, 0, MEM_RELEASE); }
};

// The context copy with highWaterMark at the end of a buffer of our own.
class Context {
 public:
  explicit Context(uint32_t size) : buffer_(size + 1, 0) {
    uint32_t block[19] = {};
    // Word 7 of the block, bytes 28 to 31, is where Vorka finds highWaterMark, as the VorkaClass
    // test checks. The cast keeps 32 bits of the address, so this depends on 32-bit pointers.
    block[7] = (uint32_t)(uintptr_t)(buffer_.data() + size);
    kxcrypto::Locked lock;
    delete kxcrypto::shared().context;
    kxcrypto::shared().context = new Vorka(block, sizeof block);
  }
  // This body runs before buffer_ is freed, so the shared context is not left with a mark into
  // dead memory. The empty context has a null highWaterMark, for which RoomFrom answers 0.
  ~Context() {
    kxcrypto::Locked lock;
    delete kxcrypto::shared().context;
    kxcrypto::shared().context = new Vorka(nullptr, 0);
  }
  // Puts a value at the buffer's start; answers the buffer.
  uint8_t* Put(const std::string& v) {
    memcpy(buffer_.data(), v.data(), v.size());
    return buffer_.data();
  }
  std::string Take(uint32_t n) const { return std::string((const char*)buffer_.data(), n); }

 private:
  std::vector<uint8_t> buffer_;
};

// Takes a plain function pointer, so the lambdas passed in cannot capture and each builds its own
// object. Only const char* is caught, the type Fail throws; any other exception goes on to the
// test framework.
std::string Raised(void (*fn)()) {
  try {
    fn();
  } catch (const char* text) {
    return text;
  }
  return "(nothing raised)";
}

// `at` is the byte nextItem starts from, and answer is the length it should give. With an answer
// of 0 the item is not compared.
struct ItemCase {
  const char* name;
  std::string value;
  uint32_t at;
  uint32_t length;  // 0: from `at` to the end
  uint32_t answer;
  std::string item;
};

class NextItem : public testing::TestWithParam<ItemCase> {};

TEST_P(NextItem, FindsTheItem) {
  const ItemCase& c = GetParam();
  GuardedBytes g(c.value);
  const uint8_t* item = nullptr;
  uint32_t length = c.length ? c.length : (uint32_t)c.value.size() - c.at;
  uint32_t n = Vorka::nextItem(g.data + c.at, length, &item);
  EXPECT_EQ(n, c.answer);
  if (n) {
    EXPECT_EQ(std::string((const char*)item, n), c.item);
  }
}

// A nested list counts as one item with its own brackets, so {a|b} answers 5. The case
// nested_list_past_the_length hands over only 4 bytes of a well-formed value, so its 0 has to come
// from respecting the length, not from running out of data.
const ItemCase kItemCases[] = {
    {"first_item", L("{abc|de}"), 0, 0, 3, "abc"},
    {"after_the_separator", L("{abc|de}"), 4, 0, 2, "de"},
    {"nested_list", L("{{a|b}|c}"), 0, 0, 5, L("{a|b}")},
    {"nested_twice", L("{{a|{b|c}}|d}"), 0, 0, 9, L("{a|{b|c}}")},
    {"empty_item", L("{|x}"), 0, 0, 0, ""},
    {"nil", L("~abc"), 0, 0, 0, ""},
    {"plain_byte_is_the_rest", "abc", 0, 0, 3, "abc"},
    {"nested_list_cut_off", L("{{a|b"), 0, 0, 0, ""},
    {"nested_list_past_the_length", L("{{a|b}|c}"), 0, 4, 0, ""},
    {"unterminated_run_is_the_rest", L("{abc"), 0, 0, 3, "abc"},
};
INSTANTIATE_TEST_SUITE_P(Items, NextItem, testing::ValuesIn(kItemCases),
                         [](const testing::TestParamInfo<ItemCase>& i) { return std::string(i.param.name); });

TEST(VorkaClass, CompareAndBlockCopy) {
  auto cmp = [](const char* a, const char* b, bool fold = false) {
    return Vorka::compare((const uint8_t*)a, (uint32_t)strlen(a), (const uint8_t*)b, (uint32_t)strlen(b), fold);
  };
  EXPECT_EQ(cmp("abc", "abc"), 0);
  EXPECT_EQ(cmp("abd", "abc"), 1);
  EXPECT_EQ(cmp("abc", "abe"), -2);
  EXPECT_LT(cmp("ab", "abc"), 0);
  EXPECT_GT(cmp("abc", "ab"), 0);
  EXPECT_NE(cmp("ABC", "abc"), 0);
  EXPECT_EQ(cmp("ABC", "abc", true), 0);
  // These two bytes differ by 32, just as upper and lower case letters do, so a fold that cleared
  // that bit in every byte would wrongly answer 0.
  EXPECT_EQ(cmp("a{", "A[", true), '{' - '[');  // only letters fold
  uint8_t block[100];
  for (int i = 0; i < 100; ++i) block[i] = (uint8_t)i;
  Vorka v(block, 100);
  // Bytes 28 to 31 hold 0x1C to 0x1F, which read as a little-endian word give 0x1F1E1D1C.
  EXPECT_EQ((uintptr_t)v.highWaterMark(), 0x1F1E1D1Cu);
  Vorka none(nullptr, 0);
  EXPECT_EQ(none.highWaterMark(), nullptr);
  none = v;
  EXPECT_EQ((uintptr_t)none.highWaterMark(), 0x1F1E1D1Cu);
  Vorka shortBlock(block, 28);  // word 7 not given: zero
  EXPECT_EQ(shortBlock.highWaterMark(), nullptr);
}

// The last argument of each call is the index just past the command word: 3 after the leading byte
// and two letters, 4 after three letters. Each case starts with a fresh object, which is why GK
// and EBB find no session key.
TEST(AesClass, RaisesItsTexts) {
  EXPECT_EQ(Raised([] {
              AES a;
              std::string v = Cmd("IC", "7");
              a.initializeCipherMode((uint8_t*)&v[0], (uint32_t)v.size(), 3);
            }),
            "Unrecognized/unsupported cipher mode");
  EXPECT_EQ(Raised([] {
              AES a;
              std::string v = Cmd("IC");
              a.initializeCipherMode((uint8_t*)&v[0], (uint32_t)v.size(), 3);
            }),
            "Missing cipher mode argument");
  EXPECT_EQ(Raised([] {
              AES a;
              std::string v = Cmd("IV", "1234");
              a.setInitializationVector((uint8_t*)&v[0], (uint32_t)v.size(), 3);
            }),
            "Missing or invalid IV, check the length");
  EXPECT_EQ(Raised([] {
              AES a;
              std::string v = Cmd("GK");
              a.getSessionKey((uint8_t*)&v[0], (uint32_t)v.size(), 3);
            }),
            "Session key does not exist");
  EXPECT_EQ(Raised([] {
              AES a;
              std::string v = Cmd("EBB", "x");
              a.encrypt((uint8_t*)&v[0], (uint32_t)v.size(), 4);
            }),
            "Could not duplicate key");
  EXPECT_EQ(Raised([] {
              AES a;
              std::string v = L("{IK||") + std::string(33, 'k') + L("}");
              a.setSessionKey((uint8_t*)&v[0], (uint32_t)v.size(), 3);
            }),
            "Session key length is invalid: too long");
}

TEST(AesClass, ChecksAndCopies) {
  Context ctx(4096);
  AES a;
  EXPECT_TRUE(a.verifyCipherMode(1));  // CBC at first
  // The digit in the command is not the number that is checked: 0 selects mode 2, which is ECB in
  // the platform's numbering, where CBC is 1.
  std::string ic = Cmd("IC", "0");
  a.initializeCipherMode(ctx.Put(ic), (uint32_t)ic.size(), 3);
  EXPECT_TRUE(a.verifyCipherMode(2));
  std::string key(24, 'k');
  std::string ik = L("{IK||") + key + L("}");
  a.setSessionKey(ctx.Put(ik), (uint32_t)ik.size(), 3);
  EXPECT_TRUE(a.verifySessionKeyLength(24));
  EXPECT_TRUE(a.verifySessionKeyData((const uint8_t*)key.data(), 24));
  EXPECT_FALSE(a.verifySessionKeyData((const uint8_t*)key.data(), 23));
  std::string iv = Cmd("IV", std::string(8, 'i'));
  a.setInitializationVector(ctx.Put(iv), (uint32_t)iv.size(), 3);
  EXPECT_TRUE(a.verifyInitializationVector((const uint8_t*)"iiiiiiii", 8));
  // A copy owns duplicates: it encrypts alike and outlives the original.
  AES* b = new AES(a);
  std::string e = Cmd("EBB", "payload");
  uint32_t n = a.encrypt(ctx.Put(e), (uint32_t)e.size(), 4);
  // Taken out now because the next Put overwrites the buffer. ECB output depends only on key and
  // text, so equal bytes later show that c has the same key, although b, from which it was
  // assigned, is already deleted.
  std::string first = ctx.Take(n);
  AES c;
  c = *b;
  delete b;
  n = c.encrypt(ctx.Put(e), (uint32_t)e.size(), 4);
  EXPECT_EQ(ctx.Take(n), first);
  EXPECT_TRUE(c.verifyCipherMode(2));
}

// The decoders get the key-file bytes ending against a no-access page: cut
// at every length and with flipped bytes they raise, never read past the end.
TEST(KeyFiles, TruncatedAndMalformedBlobsReadNothingOutside) {
  HCRYPTPROV prov = 0;
  ASSERT_TRUE(CryptAcquireContextA(&prov, nullptr, MS_DEF_RSA_SCHANNEL_PROV_A, PROV_RSA_SCHANNEL,
                                   CRYPT_VERIFYCONTEXT));
  std::mt19937 rng(20261227);
  for (const char* file : {"rsa2048_public.der", "rsa2048_private.der", "rsa2048_cert.der", "rsa2048_public.pem",
                           "rsa2048_private.pem", "rsa2048_cert.pem"}) {
    std::string whole = ReadAll(Fixture(file));
    ASSERT_FALSE(whole.empty()) << file;
    // Each length up to 64 is tried, then every seventh (71, 78 and so on), so the outer headers
    // at the start are cut at each byte while the run stays short.
    for (size_t cut = 0; cut <= whole.size(); cut += cut < 64 ? 1 : 7) {
      std::string bytes = whole.substr(0, cut);
      // About one cut in three also gets a damaged byte. The XOR value lies between 1 and 255, so
      // the byte really changes, and the fixed seed makes a failure repeatable.
      if (rng() % 3 == 0 && !bytes.empty()) bytes[rng() % bytes.size()] ^= (char)(1 + rng() % 255);
      uint8_t blob[kxcrypto::kRsaPrivateBlob];
      std::string der = bytes;
      if (file[strlen(file) - 1] == 'm') {  // PEM: the text itself ends at the page
        GuardedBytes text(bytes);
        uint8_t out[kxcrypto::kKeyFileLimit];
        uint32_t got = kxcrypto::DecodePem(text.data, (uint32_t)bytes.size(), out, sizeof out);
        der.assign((const char*)out, got);
        if (der.empty()) continue;
      }
      GuardedBytes input(der);
      uint32_t n = (uint32_t)der.size();
      HCRYPTKEY key = 0;
      // A raised text is an accepted outcome here, so no result is compared. What the test looks
      // for is an access violation, which these const char* handlers do not catch.
      try {
        if (kxcrypto::IsCertificate(input.data, n, prov, &key)) CryptDestroyKey(key);
      } catch (const char*) {
      }
      try {
        // The array has room for a private key, but the public limit is passed, so DecodeInto
        // applies the same size check as it does for the RSA class.
        kxcrypto::DecodePublicKey(input.data, n, blob, kxcrypto::kRsaPublicBlob);
      } catch (const char*) {
      }
      try {
        kxcrypto::DecodePrivateKey(input.data, n, blob, sizeof blob);
      } catch (const char*) {
      }
    }
  }
  CryptReleaseContext(prov, 0);
}

TEST(KeyFiles, DecodersKeepTheBlobLimits) {
  std::string pub = ReadAll(Fixture("rsa2048_public.der"));
  uint8_t blob[kxcrypto::kRsaPrivateBlob];
  // A 2048-bit public blob is the 20-byte header plus a 256-byte modulus, 276 in all; the private
  // one below is 20 + 1152 = 1172.
  EXPECT_EQ(kxcrypto::DecodePublicKey((const uint8_t*)pub.data(), (uint32_t)pub.size(), blob,
                                      kxcrypto::kRsaPublicBlob),
            276u);
  EXPECT_EQ(memcmp(blob + 8, "RSA1", 4), 0);
  std::string priv = ReadAll(Fixture("rsa2048_private.der"));
  EXPECT_EQ(kxcrypto::DecodePrivateKey((const uint8_t*)priv.data(), (uint32_t)priv.size(), blob, sizeof blob),
            1172u);
  EXPECT_EQ(memcmp(blob + 8, "RSA2", 4), 0);
  // One byte less room than the blob needs raises the copy text.
  std::string text;
  try {
    kxcrypto::DecodePublicKey((const uint8_t*)pub.data(), (uint32_t)pub.size(), blob, 275);
  } catch (const char* t) {
    text = t;
  }
  EXPECT_EQ(text, "Failed to copy public key structure to memory");
}

// Keys from items: a public key from the modulus and exponent, a private key
// from its seven components in blob order; the checks compare them.
TEST(RsaClass, KeysFromItemsAndTheirChecks) {
  Context ctx(8192);
  std::string priv = ReadAll(Fixture("rsa2048_private.der"));
  uint8_t blob[kxcrypto::kRsaPrivateBlob];
  ASSERT_EQ(kxcrypto::DecodePrivateKey((const uint8_t*)priv.data(), (uint32_t)priv.size(), blob, sizeof blob),
            1172u);
  auto part = [&](uint32_t offset, uint32_t size) { return std::string((const char*)blob + offset, size); };
  // The offsets follow the blob: the modulus at 20, prime 1 at 20 + 256 = 276, the next four parts
  // 128 bytes apart, and the private exponent at 276 + 5 * 128 = 916.
  std::string modulus = part(20, 256), p1 = part(276, 128), p2 = part(404, 128), e1 = part(532, 128),
              e2 = part(660, 128), co = part(788, 128), d = part(916, 256);
  RSA r;
  // X sits where a command word would, so the key's items begin at the list byte at index 2. The
  // modulus is raw and may contain list bytes itself, which is why the setter reads it by size.
  std::string ek = L("{X|2048|65537|") + modulus + L("}");
  ASSERT_EQ(r.setEncryptionKey(ctx.Put(ek), (uint32_t)ek.size(), 2), ek.size());
  EXPECT_TRUE(r.verifyEncryptionKeyModulus((const uint8_t*)modulus.data(), 256));
  EXPECT_FALSE(r.verifyEncryptionKeyModulus((const uint8_t*)modulus.data(), 255));
  EXPECT_TRUE(r.verifyEncryptionKeyPublicExponent(65537));
  EXPECT_FALSE(r.verifyEncryptionKeyPublicExponent(3));
  std::string dk = L("{X|2048|65537|") + modulus + L("|") + p1 + L("|") + p2 + L("|") + e1 + L("|") + e2 + L("|") +
                   co + L("|") + d + L("}");
  ASSERT_EQ(r.setDecryptionKey(ctx.Put(dk), (uint32_t)dk.size(), 2), dk.size());
  EXPECT_TRUE(r.verifyDecryptionKeyModulus((const uint8_t*)modulus.data(), 256));
  EXPECT_TRUE(r.verifyDecryptionKeyPrime1((const uint8_t*)p1.data(), 128));
  EXPECT_TRUE(r.verifyDecryptionKeyPrime2((const uint8_t*)p2.data(), 128));
  EXPECT_FALSE(r.verifyDecryptionKeyPrime2((const uint8_t*)p1.data(), 128));
  EXPECT_TRUE(r.verifyDecryptionKeyExponent1((const uint8_t*)e1.data(), 128));
  EXPECT_TRUE(r.verifyDecryptionKeyExponent2((const uint8_t*)e2.data(), 128));
  EXPECT_TRUE(r.verifyDecryptionKeyCoefficient((const uint8_t*)co.data(), 128));
  EXPECT_TRUE(r.verifyDecryptionKeyPrivateExponent((const uint8_t*)d.data(), 256));
  EXPECT_TRUE(r.verifyDecryptionKeyPublicExponent(65537));
  // The two keys are a pair.
  std::string e = Cmd("EBB", "pair");
  // The 4 bytes of text grow to one modulus, 256 bytes, so the buffer must reach well past the end
  // of this short command.
  uint32_t n = r.encrypt(ctx.Put(e), (uint32_t)e.size(), 4);
  ASSERT_EQ(n, 256u);
  std::string dv = Cmd("DBB", ctx.Take(n));
  n = r.decrypt(ctx.Put(dv), (uint32_t)dv.size(), 4);
  EXPECT_EQ(ctx.Take(n), "pair");
  // Each missing item raises its own text.
  std::string texts;
  // The first three values each stop one item later than the one before. In the last, the modulus
  // has 5 bytes where 2048 bits call for 256, so it raises the same text as an absent one. All
  // four raise during parsing, before the existing key is touched.
  for (const std::string& v : {L("{X}"), L("{X|2048}"), L("{X|2048|65537}"), L("{X|2048|65537|short}")}) {
    try {
      std::string copy = v;
      r.setEncryptionKey(ctx.Put(copy), (uint32_t)copy.size(), 2);
    } catch (const char* t) {
      texts += std::string(t) + ";";
    }
  }
  EXPECT_EQ(texts,
            "Missing bitlength;Could not read public exponent: missing;Could not read key component: missing;"
            "Could not read key component: missing;");
  // Has a provider but no keys, so the check raises on the missing handle before it compares
  // anything.
  RSA empty;
  std::string t;
  try {
    empty.verifyDecryptionKeyModulus((const uint8_t*)"x", 1);
  } catch (const char* x) {
    t = x;
  }
  EXPECT_EQ(t, "Decryption key does not exist");
}

}  // namespace
