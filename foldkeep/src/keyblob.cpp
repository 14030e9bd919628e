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
#include <string>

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

// Where an image or plain bytes go: a file, or a caller's buffer (which
// only counts what would not fit, or everything when it is null).
struct Sink {
  HANDLE file = INVALID_HANDLE_VALUE;
  uint8_t* buf = nullptr;
  DWORD capacity = 0;
  DWORD used = 0;
  bool overflow = false;
  explicit Sink(HANDLE h) : file(h) {}
  Sink(uint8_t* b, DWORD n) : buf(b), capacity(n) {}
  bool Put(const void* data, DWORD n) {
    if (file != INVALID_HANDLE_VALUE) return WriteAll(file, data, n);
    if (n > 0xFFFFFFFFu - used) {
      SetLastError(ERROR_ARITHMETIC_OVERFLOW);
      return false;
    }
    if (buf && used + n <= capacity)
      std::memcpy(buf + used, data, n);
    else
      overflow = true;
    used += n;
    return true;
  }
};

// Where an image comes from: a file or a buffer.
struct Source {
  HANDLE file = INVALID_HANDLE_VALUE;
  const uint8_t* buf = nullptr;
  DWORD size = 0, at = 0;
  explicit Source(HANDLE h) : file(h) {}
  Source(const uint8_t* b, DWORD n) : buf(b), size(n) {}
  // n bytes, or fewer only at the end (answered in *got).
  bool Get(void* data, DWORD n, DWORD* got) {
    if (file != INVALID_HANDLE_VALUE) {
      *got = 0;
      while (*got < n) {
        DWORD step = 0;
        if (!ReadFile(file, static_cast<uint8_t*>(data) + *got, n - *got, &step, nullptr)) return false;
        if (!step) break;
        *got += step;
      }
      return true;
    }
    *got = size - at < n ? size - at : n;
    std::memcpy(data, buf + at, *got);
    at += *got;
    return true;
  }
  bool GetAll(void* data, DWORD n) {
    DWORD got = 0;
    return Get(data, n, &got) && got == n;
  }
};

bool WriteHeader(Sink& out) {
  uint8_t blob[kBlobSize];
  bool ok = out.Put(kFileMagic, 4) && FKPBuildKeyBlob(blob, sizeof(blob)) == int(kBlobSize) &&
            out.Put(blob, sizeof(blob));
  SecureZeroMemory(blob, sizeof(blob));
  return ok;
}

constexpr DWORD kStep = 16384;

// One record: the plain length, then the bytes in 16 KiB steps, each padded
// to whole chunks; block counts the chunks on.
bool WriteRecord(Sink& out, const uint8_t* data, DWORD size, uint32_t& block) {
  KeyState& k = Keys();
  uint8_t buf[kStep];
  bool ok = out.Put(&size, 4);
  for (DWORD done = 0; ok && done < size;) {
    DWORD n = size - done < kStep ? size - done : kStep;
    DWORD padded = (n + 15) & ~15u;
    std::memset(buf, 0, padded);
    std::memcpy(buf, data + done, n);
    foldkeep::AESCipherKxEFBlockBufferToBuffer(k.enc, buf, padded, buf, padded, block);
    block += padded / 16;
    ok = out.Put(buf, padded);
    done += n;
  }
  SecureZeroMemory(buf, sizeof(buf));
  return ok;
}

// The header and one record per 16 KiB of a plain file.
bool EncryptStream(HANDLE in, Sink& out) {
  if (!WriteHeader(out)) return false;
  uint8_t buf[kStep];
  uint32_t block = 0;
  bool ok = true;
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(in, buf, kStep, &got, nullptr)) {
      ok = false;
      break;
    }
    if (!got) break;
    if (!WriteRecord(out, buf, got, block)) {
      ok = false;
      break;
    }
  }
  SecureZeroMemory(buf, sizeof(buf));
  return ok;
}

// Checks the header; its blob keys this copy.
bool ReadHeader(Source& in) {
  uint8_t magic[4], blob[kBlobSize];
  if (!in.GetAll(magic, 4) || std::memcmp(magic, kFileMagic, 4) != 0 || !in.GetAll(blob, kBlobSize) ||
      !FKPParseKeyBlob(blob, kBlobSize)) {
    SetLastError(ERROR_DECRYPTION_FAILED);
    return false;
  }
  return true;
}

// Decrypts every record after the header into plain. Answers the plain
// bytes, or -1: a cut record, or plain bytes that do not fit.
int ReadRecords(Source& in, Sink& plain) {
  KeyState& k = Keys();
  uint32_t block = 0;
  uint64_t total = 0;
  uint8_t buf[kStep];
  int result = -1;
  for (;;) {
    uint32_t length = 0;
    DWORD got = 0;
    if (!in.Get(&length, 4, &got)) break;
    if (got == 0) {
      result = total <= 0x7FFFFFFFu ? int(total) : -1;
      if (result < 0) SetLastError(ERROR_ARITHMETIC_OVERFLOW);
      break;
    }
    DWORD err = got == 4 ? NO_ERROR : ERROR_DECRYPTION_FAILED;  // a cut length
    for (uint32_t done = 0; !err && done < length;) {
      DWORD n = length - done < kStep ? length - done : kStep;
      DWORD padded = (n + 15) & ~15u;
      if (!in.GetAll(buf, padded)) {
        err = ERROR_DECRYPTION_FAILED;  // a cut record
        break;
      }
      foldkeep::AESInverseCipherKxEFBlockBufferToBuffer(k.dec, buf, padded, buf, padded, block);
      block += padded / 16;
      if (!plain.Put(buf, n))
        err = GetLastError();
      else if (plain.overflow)
        err = ERROR_INSUFFICIENT_BUFFER;
      total += n;
      done += n;
    }
    if (err) {
      SetLastError(err);
      break;
    }
  }
  SecureZeroMemory(buf, sizeof(buf));
  return result;
}

HANDLE OpenSource(const char* path) {
  return CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN,
                     nullptr);
}

bool SameFile(HANDLE a, HANDLE b) {
  BY_HANDLE_FILE_INFORMATION x, y;
  return GetFileInformationByHandle(a, &x) && GetFileInformationByHandle(b, &y) &&
         x.dwVolumeSerialNumber == y.dwVolumeSerialNumber && x.nFileIndexHigh == y.nFileIndexHigh &&
         x.nFileIndexLow == y.nFileIndexLow;
}

// A destination file: never the source itself (it would be emptied before
// it is read), emptied only once that is known, and removed again when the
// routine fails, so no half-written output stays.
struct Output {
  HANDLE handle = INVALID_HANDLE_VALUE;
  std::string path;
  bool Open(const char* name, HANDLE source) {
    path = name;
    handle = CreateFileA(name, GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    if (source != INVALID_HANDLE_VALUE && SameFile(source, handle)) {
      CloseHandle(handle);
      handle = INVALID_HANDLE_VALUE;
      SetLastError(ERROR_INVALID_PARAMETER);
      return false;
    }
    if (!SetEndOfFile(handle)) {
      DWORD err = GetLastError();
      CloseHandle(handle);
      handle = INVALID_HANDLE_VALUE;
      SetLastError(err);
      return false;
    }
    return true;
  }
  bool Finish(bool ok) {
    DWORD err = GetLastError();
    if (!CloseHandle(handle)) ok = false;
    handle = INVALID_HANDLE_VALUE;
    if (!ok) {
      DeleteFileA(path.c_str());
      SetLastError(err);
    }
    return ok;
  }
  ~Output() {
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
};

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
// counting on from record to record. The same image goes to and comes from
// memory as well as files.
HANDLE ZToolEncryptInitVorkaTxt(const char* path) {
  KeyState& k = Keys();
  if (!path || !EnsureKeys()) return INVALID_HANDLE_VALUE;
  HANDLE h = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return h;
  Sink out(h);
  if (!WriteHeader(out)) {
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
  Sink out(file);
  return WriteRecord(out, static_cast<const uint8_t*>(data), size, k.nextBlock) ? TRUE : FALSE;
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
  Source in(h);
  Sink plain(static_cast<uint8_t*>(out), size);
  int total = ReadHeader(in) ? ReadRecords(in, plain) : -1;
  DWORD err = GetLastError();
  CloseHandle(h);
  SetLastError(err);
  return total;
}

BOOL ZToolAESEncryptBufferToFile(const void* data, DWORD size, const char* destination) {
  if ((!data && size) || !destination) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!EnsureKeys()) return FALSE;
  Output dst;
  if (!dst.Open(destination, INVALID_HANDLE_VALUE)) return FALSE;
  Sink out(dst.handle);
  uint32_t block = 0;
  return dst.Finish(WriteHeader(out) && WriteRecord(out, static_cast<const uint8_t*>(data), size, block));
}

BOOL ZToolAESEncryptFileToFile(const char* source, const char* destination) {
  if (!source || !destination) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!EnsureKeys()) return FALSE;
  HANDLE in = OpenSource(source);
  if (in == INVALID_HANDLE_VALUE) return FALSE;
  Output dst;
  bool ok = dst.Open(destination, in);
  if (ok) {
    Sink out(dst.handle);
    ok = EncryptStream(in, out);
    ok = dst.Finish(ok);
  }
  DWORD err = GetLastError();
  CloseHandle(in);
  SetLastError(err);
  return ok ? TRUE : FALSE;
}

int ZToolAESEncryptFileToBuffer(const char* source, void* out, DWORD size) {
  if (!source || (!out && size)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  if (!EnsureKeys()) return -1;
  HANDLE in = OpenSource(source);
  if (in == INVALID_HANDLE_VALUE) return -1;
  // A null buffer only counts: the answer is the size the image needs.
  Sink image(static_cast<uint8_t*>(out), size);
  bool ok = EncryptStream(in, image);
  DWORD err = GetLastError();
  CloseHandle(in);
  if (ok && out && image.overflow) {
    err = ERROR_INSUFFICIENT_BUFFER;
    ok = false;
  }
  SetLastError(ok ? NO_ERROR : err);
  return ok && image.used <= 0x7FFFFFFFu ? int(image.used) : -1;
}

int ZToolAESDecryptBufferToFile(const void* image, DWORD size, const char* destination) {
  if (!image || !destination) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  // A wrong image is refused before an existing destination is touched.
  Source in(static_cast<const uint8_t*>(image), size);
  Output dst;
  if (!ReadHeader(in) || !dst.Open(destination, INVALID_HANDLE_VALUE)) return -1;
  Sink plain(dst.handle);
  int total = ReadRecords(in, plain);
  return dst.Finish(total >= 0) ? total : -1;
}

int ZToolAESDecryptFileToFile(const char* source, const char* destination) {
  if (!source || !destination) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  HANDLE h = OpenSource(source);
  if (h == INVALID_HANDLE_VALUE) return -1;
  int total = -1;
  Output dst;
  Source in(h);
  if (ReadHeader(in) && dst.Open(destination, h)) {
    Sink plain(dst.handle);
    total = ReadRecords(in, plain);
    if (!dst.Finish(total >= 0)) total = -1;
  }
  DWORD err = GetLastError();
  CloseHandle(h);
  SetLastError(err);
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
