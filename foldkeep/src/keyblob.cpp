// Two AES keys of the copy, wrapped into a key blob, and a file format that
// carries its data encrypted under them with the blob in front.
//
// The wrapping is weak on purpose of compatibility, not of strength: a
// 256-bit modulus is factored in minutes, and the built-in private exponent
// ships with every copy of the library. A blob protects the two keys no
// better than plain text against anyone who has the library (or the key
// set through FKPSetKeyBlobKey). Nothing in the system relies on it.
#include <windows.h>
#include <wincrypt.h>

#include <cstring>

#include "aes.h"
#include "foldkeep/ztool.h"
#include "internal.h"

namespace {

using foldkeep::AESKeySetup;

constexpr uint32_t kWords = 8;
struct Big {
  uint32_t w[kWords + 1];  // little-endian words; one spare for carries
};

// The library's built-in key: modulus and private exponent (public exponent
// 65537), little-endian words.
constexpr uint32_t kBuiltInModulus[kWords] = {0xC5BDD7FDu, 0x1D9033C1u, 0x956DC116u, 0x9487FBF0u,
                                              0x1A628737u, 0x64D4E8A1u, 0x2F5EBC5Eu, 0x9C09CAFAu};
constexpr uint32_t kBuiltInPrivate[kWords] = {0x58798E01u, 0xA6B478EAu, 0xC7419905u, 0xEC4DE1E3u,
                                              0x459FA6B9u, 0x003FAEC5u, 0x676B3EE2u, 0x8D1F2E3Cu};

constexpr uint8_t kTag[3] = {'D', 'D', 'B'};
constexpr uint8_t kVersion = 1;
constexpr uint32_t kPlainBlob = 74;     // tag, version, two bytes, u32, two keys
constexpr uint32_t kChunkPlain = 31;    // below the modulus whatever the bytes
constexpr uint32_t kChunks = (kPlainBlob + kChunkPlain - 1) / kChunkPlain;
constexpr uint32_t kBlobSize = kChunks * 32;
constexpr uint8_t kFileMagic[4] = {'V', 'K', 'E', '1'};

struct KeyState {
  Big modulus, privateExp;
  bool keyed = false;  // key areas filled
  uint8_t keys[2][32];
  uint32_t enc[60], dec[60];
  uint32_t nextBlock = 0;  // chunk number of the next record in the file being written
  HANDLE writing = nullptr;
};

KeyState& Keys() {
  static KeyState k = [] {
    KeyState s{};
    std::memcpy(s.modulus.w, kBuiltInModulus, sizeof(kBuiltInModulus));
    std::memcpy(s.privateExp.w, kBuiltInPrivate, sizeof(kBuiltInPrivate));
    return s;
  }();
  return k;
}

int Compare(const Big& a, const Big& b) {
  for (int i = kWords; i >= 0; --i)
    if (a.w[i] != b.w[i]) return a.w[i] < b.w[i] ? -1 : 1;
  return 0;
}

void Subtract(Big& a, const Big& b) {
  uint64_t borrow = 0;
  for (uint32_t i = 0; i <= kWords; ++i) {
    uint64_t d = uint64_t(a.w[i]) - b.w[i] - borrow;
    a.w[i] = uint32_t(d);
    borrow = (d >> 63) & 1;
  }
}

void AddMod(Big& a, const Big& b, const Big& n) {
  uint64_t carry = 0;
  for (uint32_t i = 0; i <= kWords; ++i) {
    uint64_t s = uint64_t(a.w[i]) + b.w[i] + carry;
    a.w[i] = uint32_t(s);
    carry = s >> 32;
  }
  if (Compare(a, n) >= 0) Subtract(a, n);
}

bool Bit(const Big& a, uint32_t i) { return (a.w[i / 32] >> (i % 32)) & 1; }

// a * b mod n by doubling and adding; a, b < n.
Big MulMod(const Big& a, const Big& b, const Big& n) {
  Big r{};
  for (int i = 255; i >= 0; --i) {
    Big twice = r;
    AddMod(r, twice, n);
    if (Bit(b, uint32_t(i))) AddMod(r, a, n);
  }
  return r;
}

Big PowMod(const Big& m, const Big& e, const Big& n) {
  Big r{};
  r.w[0] = 1;
  for (int i = 255; i >= 0; --i) {
    r = MulMod(r, r, n);
    if (Bit(e, uint32_t(i))) r = MulMod(r, m, n);
  }
  return r;
}

Big FromBytes(const uint8_t* p, uint32_t n) {  // big-endian
  Big b{};
  for (uint32_t i = 0; i < n; ++i) b.w[(n - 1 - i) / 4] |= uint32_t(p[i]) << (8 * ((n - 1 - i) % 4));
  return b;
}

void ToBytes(const Big& b, uint8_t* p, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) p[i] = uint8_t(b.w[(n - 1 - i) / 4] >> (8 * ((n - 1 - i) % 4)));
}

bool Random(uint8_t* out, DWORD n) {
  HCRYPTPROV prov = 0;
  if (!CryptAcquireContextA(&prov, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT | CRYPT_SILENT))
    return false;
  BOOL ok = CryptGenRandom(prov, n, out);
  CryptReleaseContext(prov, 0);
  return ok != FALSE;
}

void Schedule(KeyState& k) {
  AESKeySetup(k.keys[0], k.enc, k.dec);
  k.keyed = true;
}

bool EnsureKeys() {
  KeyState& k = Keys();
  if (k.keyed) return true;
  if (!Random(&k.keys[0][0], sizeof(k.keys))) return false;
  Schedule(k);
  return true;
}

bool WriteAll(HANDLE h, const void* data, DWORD n) {
  DWORD put = 0;
  return WriteFile(h, data, n, &put, nullptr) && put == n;
}

bool ReadAll(HANDLE h, void* data, DWORD n) {
  DWORD got = 0;
  return ReadFile(h, data, n, &got, nullptr) && got == n;
}

}  // namespace

extern "C" {

int FKPSetKeyBlobKey(const unsigned char modulus[32], const unsigned char privateExponent[32]) {
  KeyState& k = Keys();
  if (!modulus || !privateExponent) {
    std::memset(&k.modulus, 0, sizeof(k.modulus));
    std::memset(&k.privateExp, 0, sizeof(k.privateExp));
    std::memcpy(k.modulus.w, kBuiltInModulus, sizeof(kBuiltInModulus));
    std::memcpy(k.privateExp.w, kBuiltInPrivate, sizeof(kBuiltInPrivate));
    return 1;
  }
  Big n = FromBytes(modulus, 32), d = FromBytes(privateExponent, 32);
  // The chunks hold 31 bytes: the modulus needs its top byte.
  if (modulus[0] == 0 || !(n.w[0] & 1)) return 0;
  k.modulus = n;
  k.privateExp = d;
  return 1;
}

int FKPSetKeys(const unsigned char* key, unsigned int length) {
  KeyState& k = Keys();
  if (!key) {
    k.keyed = false;
    return EnsureKeys() ? 1 : 0;
  }
  // Both 32-byte areas, at most 64 bytes taken; a shorter key is padded with zeros.
  std::memset(k.keys, 0, sizeof(k.keys));
  std::memcpy(k.keys, key, length < sizeof(k.keys) ? length : sizeof(k.keys));
  Schedule(k);
  return 1;
}

int FKPBuildKeyBlob(unsigned char* out, unsigned int size) {
  if (!out || size < kBlobSize) return int(kBlobSize);
  if (!EnsureKeys()) return 0;
  KeyState& k = Keys();
  uint8_t plain[kChunks * kChunkPlain] = {};
  std::memcpy(plain, kTag, 3);
  plain[3] = kVersion;
  plain[4] = 0;
  plain[5] = 0;
  uint32_t keyBytes = sizeof(k.keys);
  std::memcpy(plain + 6, &keyBytes, 4);
  std::memcpy(plain + 10, k.keys, sizeof(k.keys));
  Big e{};
  e.w[0] = 65537;
  for (uint32_t i = 0; i < kChunks; ++i) {
    Big m = FromBytes(plain + i * kChunkPlain, kChunkPlain);
    ToBytes(PowMod(m, e, k.modulus), out + i * 32, 32);
  }
  SecureZeroMemory(plain, sizeof(plain));
  return int(kBlobSize);
}

int FKPParseKeyBlob(const unsigned char* blob, unsigned int size) {
  if (!blob || size < kBlobSize) return 0;
  KeyState& k = Keys();
  uint8_t plain[kChunks * kChunkPlain] = {};
  for (uint32_t i = 0; i < kChunks; ++i) {
    Big c = FromBytes(blob + i * 32, 32);
    if (Compare(c, k.modulus) >= 0) return 0;
    Big m = PowMod(c, k.privateExp, k.modulus);
    // A chunk that decrypts to more than 31 bytes was not made under this key.
    if (m.w[7] >> 24) return 0;
    ToBytes(m, plain + i * kChunkPlain, kChunkPlain);
  }
  uint32_t keyBytes = 0;
  std::memcpy(&keyBytes, plain + 6, 4);
  bool ok = std::memcmp(plain, kTag, 3) == 0 && plain[3] == kVersion && keyBytes == sizeof(k.keys);
  if (ok) {
    std::memcpy(k.keys, plain + 10, sizeof(k.keys));
    Schedule(k);
  }
  SecureZeroMemory(plain, sizeof(plain));
  return ok ? 1 : 0;
}

// The file: "VKE1", the key blob, then records of a u32 plain length and
// that many bytes encrypted in whole 16-byte chunks, the chunk tweak
// counting on from record to record.
HANDLE ZToolEncryptInitVorkaTxt(const char* path) {
  KeyState& k = Keys();
  if (!path || !EnsureKeys()) return INVALID_HANDLE_VALUE;
  HANDLE h = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return h;
  uint8_t blob[kBlobSize];
  if (!WriteAll(h, kFileMagic, 4) || FKPBuildKeyBlob(blob, sizeof(blob)) != int(kBlobSize) ||
      !WriteAll(h, blob, sizeof(blob))) {
    DWORD err = GetLastError();
    CloseHandle(h);
    DeleteFileA(path);
    SetLastError(err);
    return INVALID_HANDLE_VALUE;
  }
  k.nextBlock = 0;
  k.writing = h;
  return h;
}

BOOL ZToolEncryptBufferToFileVorka(HANDLE file, const void* data, DWORD size) {
  KeyState& k = Keys();
  if (file != k.writing || (!data && size)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  constexpr DWORD kStep = 16384;
  uint8_t buf[kStep];
  if (!WriteAll(file, &size, 4)) return FALSE;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  for (DWORD done = 0; done < size;) {
    DWORD n = size - done < kStep ? size - done : kStep;
    DWORD padded = (n + 15) & ~15u;
    std::memset(buf, 0, padded);
    std::memcpy(buf, p + done, n);
    foldkeep::AESCipherKxEFBlockBufferToBuffer(k.enc, buf, padded, buf, padded, k.nextBlock);
    k.nextBlock += padded / 16;
    if (!WriteAll(file, buf, padded)) return FALSE;
    done += n;
  }
  SecureZeroMemory(buf, sizeof(buf));
  return TRUE;
}

BOOL ZToolEncryptEndVorka(HANDLE file) {
  KeyState& k = Keys();
  if (file != k.writing) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  k.writing = nullptr;
  return CloseHandle(file);
}

// Reads such a file back: its blob keys this copy, the records' plain bytes
// go to out (at most size). Answers the plain bytes, or -1.
int ZToolDecryptFileToBufferVorka(const char* path, void* out, DWORD size) {
  HANDLE h = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return -1;
  KeyState& k = Keys();
  uint8_t magic[4], blob[kBlobSize];
  int total = 0;
  if (!ReadAll(h, magic, 4) || std::memcmp(magic, kFileMagic, 4) != 0 || !ReadAll(h, blob, kBlobSize) ||
      !FKPParseKeyBlob(blob, kBlobSize)) {
    CloseHandle(h);
    SetLastError(ERROR_DECRYPTION_FAILED);
    return -1;
  }
  uint32_t block = 0, length = 0;
  constexpr DWORD kStep = 16384;
  uint8_t buf[kStep];
  auto* dst = static_cast<uint8_t*>(out);
  while (total >= 0 && ReadAll(h, &length, 4)) {
    for (uint32_t done = 0; done < length;) {
      DWORD n = length - done < kStep ? length - done : kStep;
      DWORD padded = (n + 15) & ~15u;
      if (!ReadAll(h, buf, padded)) {
        total = -1;
        break;
      }
      foldkeep::AESInverseCipherKxEFBlockBufferToBuffer(k.dec, buf, padded, buf, padded, block);
      block += padded / 16;
      if (DWORD(total) + n > size) {
        total = -1;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        break;
      }
      std::memcpy(dst + total, buf, n);
      total += int(n);
      done += n;
    }
  }
  SecureZeroMemory(buf, sizeof(buf));
  CloseHandle(h);
  return total;
}

unsigned int ZToolAESEncryptBuffer(const void* in, void* out, unsigned int length, unsigned int firstChunk) {
  if (!in || !out || length % 16 || !EnsureKeys()) return 0;
  return unsigned(foldkeep::AESCipherKxEFBlockBufferToBuffer(
      Keys().enc, static_cast<const uint8_t*>(in), length, static_cast<uint8_t*>(out), length, firstChunk));
}

unsigned int ZToolAESDecryptBuffer(const void* in, void* out, unsigned int length, unsigned int firstChunk) {
  if (!in || !out || length % 16 || !EnsureKeys()) return 0;
  return unsigned(foldkeep::AESInverseCipherKxEFBlockBufferToBuffer(
      Keys().dec, static_cast<const uint8_t*>(in), length, static_cast<uint8_t*>(out), length, firstChunk));
}

}  // extern "C"
