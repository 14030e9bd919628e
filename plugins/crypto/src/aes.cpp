// AES sessions and hashes over the Enhanced RSA and AES provider.
#include <cstring>

#include "internal.h"

using namespace kxcrypto;

namespace {
// Encrypts, decrypts and hashes inside the caller's buffer through CryptoAPI, and imports,
// generates, exports and checks the AES key. Commands find their arguments at start, write a
// result from the buffer's first byte and return its length; setters leave the buffer alone and
// return length unchanged. Mode, vector and key stay in the object between calls, so setSessionKey
// must come before encrypting, decrypting or exporting, and setHashAlgorithm before hashing.
// Output is limited by RoomFrom, which is read while a Locked is held.
const char kAesProvider[] = "Microsoft Enhanced RSA and AES Cryptographic Provider";
const DWORD kModeCbc = 1, kModeEcb = 2;  // CryptoAPI's CRYPT_MODE_* values

// Laid out as CryptoAPI's PLAINTEXTKEYBLOB: an 8-byte header, a 4-byte key length in bytes, then
// the key. With a 256-bit key that makes 8 + 4 + 32 = 44 bytes, the largest blob used here.
struct PlainKeyBlob {
  BLOBHEADER header;
  DWORD keyLength;
  BYTE key[32];
};

class HashObject {
 public:
  HashObject(HCRYPTPROV provider, ALG_ID algorithm, HCRYPTKEY key) {
    // When this raises, the destructor does not run, so a hash handle that was never created is
    // not destroyed.
    if (!CryptCreateHash(provider, algorithm, key, 0, &hash_)) Fail("Could not create hash object");
  }
  ~HashObject() { CryptDestroyHash(hash_); }
  HashObject(const HashObject&) = delete;
  HashObject& operator=(const HashObject&) = delete;
  HCRYPTHASH get() const { return hash_; }

 private:
  HCRYPTHASH hash_ = 0;
};

// Owns a duplicate of a key for one operation and destroys it on every way out, including a raised
// text. A zero key is refused here, which is how crypt reports a missing session key.
class KeyCopy {
 public:
  explicit KeyCopy(HCRYPTKEY key) {
    if (!key || !CryptDuplicateKey(key, nullptr, 0, &key_)) Fail("Could not duplicate key");
  }
  ~KeyCopy() { CryptDestroyKey(key_); }
  KeyCopy(const KeyCopy&) = delete;
  KeyCopy& operator=(const KeyCopy&) = delete;
  HCRYPTKEY get() const { return key_; }

 private:
  HCRYPTKEY key_ = 0;
};
}  // namespace

AES::AES()
    : provider_(0), hashKey_(0), hashAlgorithm_(0), sessionKey_(0), sessionAlgorithm_(CALG_AES_256),
      cipherMode_(kModeCbc), ivLength_(0) {
  memset(iv_, 0, sizeof iv_);
  HCRYPTPROV p = 0;
  // CRYPT_VERIFYCONTEXT asks for a context without a stored key container: keys live only as long
  // as their handles.
  if (!CryptAcquireContextA(&p, nullptr, kAesProvider, PROV_RSA_AES, CRYPT_VERIFYCONTEXT))
    Fail("Failed to acquire AES CSP");
  provider_ = p;
}

AES::AES(const AES& other) : provider_(0), hashKey_(0), sessionKey_(0) { copyFrom(other); }

AES::~AES() { release(); }

// copyFrom overwrites the handles without freeing them, so release has to run first; the
// self-check keeps an object from destroying the key it is about to copy.
AES& AES::operator=(const AES& other) {
  if (this != &other) {
    release();
    copyFrom(other);
  }
  return *this;
}

// A copy holds its own reference to the provider and its own duplicate of
// the key, so either side may be destroyed first.
void AES::copyFrom(const AES& other) {
  provider_ = other.provider_;
  if (provider_) CryptContextAddRef(provider_, nullptr, 0);
  hashKey_ = 0;
  hashAlgorithm_ = other.hashAlgorithm_;
  sessionKey_ = 0;
  HCRYPTKEY k = 0;
  // A failed duplication is not raised: the copy then has no session key, and its first encrypt or
  // decrypt reports that.
  if (other.sessionKey_ && CryptDuplicateKey(other.sessionKey_, nullptr, 0, &k)) sessionKey_ = k;
  sessionAlgorithm_ = other.sessionAlgorithm_;
  cipherMode_ = other.cipherMode_;
  ivLength_ = other.ivLength_;
  memcpy(iv_, other.iv_, sizeof iv_);
}

// The key goes before the provider context it was created in. Handles are zeroed so that a later
// release skips them.
void AES::release() {
  if (sessionKey_) CryptDestroyKey(sessionKey_);
  sessionKey_ = 0;
  if (provider_) CryptReleaseContext(provider_, 0);
  provider_ = 0;
  SecureZeroMemory(iv_, sizeof iv_);
}

// The argument's numbers differ from CryptoAPI's: 0 selects ECB (stored as 2) and 1 selects CBC
// (stored as 1). An unknown number raises and leaves the earlier mode in place.
uint32_t AES::initializeCipherMode(uint8_t* buffer, uint32_t length, uint32_t start) {
  uint32_t mode = 0;
  if (!ReadDecimal(buffer, length, start, &mode)) Fail("Missing cipher mode argument");
  if (mode == 0)
    cipherMode_ = kModeEcb;
  else if (mode == 1)
    cipherMode_ = kModeCbc;
  else
    Fail("Unrecognized/unsupported cipher mode");
  return length;
}

uint32_t AES::setInitializationVector(uint8_t* buffer, uint32_t length, uint32_t start) {
  uint8_t* payload = nullptr;
  uint32_t size = 0;
  // The provider reads a whole block, so a short vector is zero-filled: the
  // field is cleared on every change.
  SecureZeroMemory(iv_, sizeof iv_);
  ivLength_ = 0;
  // Sizes 8, 16, 24 and 32 pass. Since the field was cleared before this check, a refused vector
  // leaves none set rather than the old one.
  if (!Payload(buffer, length, start, &payload, &size) || size < 8 || size > 32 || size % 8)
    Fail("Missing or invalid IV, check the length");
  memcpy(iv_, payload, size);
  ivLength_ = size;
  return length;
}

// Takes a bit length, key bytes, or both. Bytes are imported; without them a random key is
// generated. The old key is destroyed before the new one is made, so a failure after that point
// leaves the object without a key.
uint32_t AES::setSessionKey(uint8_t* buffer, uint32_t length, uint32_t start) {
  uint32_t bits = 0, itemLength = 0;
  if (!ReadDecimal(buffer, length, start, &bits, &itemLength)) bits = 0;
  uint8_t* material = nullptr;
  uint32_t materialLength = 0;
  bool hasMaterial = false;
  if (start < length && (buffer[start] == 0x03 || buffer[start] == 0x01)) {
    // Steps over the 0x03 or 0x01 and the first item to the next separator. For 03 '2' '5' '6' 03
    // the item length is 3, so next is start + 4. An empty first item gives start + 1, and key
    // bytes can still follow.
    uint32_t next = start + 1 + itemLength;
    if (next < length && buffer[next] == 0x03) {
      hasMaterial = Payload(buffer, length, next, &material, &materialLength);
    }
  }
  // With the length omitted the key bytes decide: 16 bytes give 128 and AES-128, 24 give 192 and
  // AES-192. Values other than 128 and 192, including 0 when nothing was given, select AES-256.
  if (hasMaterial && bits == 0) bits = 8 * materialLength;
  ALG_ID algorithm = bits == 128 ? CALG_AES_128 : bits == 192 ? CALG_AES_192 : CALG_AES_256;
  if (sessionKey_) CryptDestroyKey(sessionKey_);
  sessionKey_ = 0;
  sessionAlgorithm_ = algorithm;
  HCRYPTKEY key = 0;
  if (hasMaterial) {
    // Must precede the memcpy below, because blob.key holds 32 bytes.
    if (materialLength > 32) Fail("Session key length is invalid: too long");
    PlainKeyBlob blob;
    blob.header.bType = PLAINTEXTKEYBLOB;
    blob.header.bVersion = CUR_BLOB_VERSION;
    blob.header.reserved = 0;
    blob.header.aiKeyAlg = algorithm;
    blob.keyLength = materialLength;
    memcpy(blob.key, material, materialLength);
    BOOL ok = CryptImportKey(provider_, reinterpret_cast<BYTE*>(&blob),
                             sizeof(BLOBHEADER) + sizeof(DWORD) + materialLength, 0, CRYPT_EXPORTABLE, &key);
    // Wiped before the result is tested, so the plain key does not stay on the stack when the
    // import fails.
    SecureZeroMemory(&blob, sizeof blob);
    if (!ok) Fail("Failed to import session key");
  } else if (!CryptGenKey(provider_, algorithm, CRYPT_EXPORTABLE, &key)) {
    Fail("Failed to generate session key");
  }
  sessionKey_ = key;
  return length;
}

// Asks the provider for the blob size first and copies only if it fits the caller's size. The
// lower bound guarantees that callers can subtract header and length field from the result without
// wrapping below zero.
uint32_t AES::exportKey(uint8_t* blob, uint32_t size) {
  if (!sessionKey_) Fail("Session key does not exist");
  DWORD n = 0;
  if (!CryptExportKey(sessionKey_, 0, PLAINTEXTKEYBLOB, 0, nullptr, &n) || n > size ||
      n < sizeof(BLOBHEADER) + sizeof(DWORD))
    Fail("Could not export session key: failed to obtain key length");
  if (!CryptExportKey(sessionKey_, 0, PLAINTEXTKEYBLOB, 0, blob, &n))
    Fail("Could not export session key: failed to copy key data");
  return n;
}

uint32_t AES::getSessionKey(uint8_t* buffer, uint32_t length, uint32_t start) {
  PlainKeyBlob blob;
  uint32_t n = exportKey(reinterpret_cast<uint8_t*>(&blob), sizeof blob);
  uint32_t keyLength = blob.keyLength;
  // The length stated inside the blob is believed only if that many bytes were really exported:
  // for n = 44 at most 44 - 8 - 4 = 32.
  bool fits = keyLength <= n - sizeof(BLOBHEADER) - sizeof(DWORD);
  {
    Locked lock;
    fits = fits && RoomFrom(buffer) >= keyLength;
  }
  if (fits) memcpy(buffer, blob.key, keyLength);
  SecureZeroMemory(&blob, sizeof blob);
  if (!fits) Fail("Could not export session key: failed to copy key data");
  return keyLength;
}

// Works in place on the payload, then moves the result to the buffer's start. A missing payload
// answers 0; an empty one returns length with the buffer unchanged.
uint32_t AES::crypt(uint8_t* buffer, uint32_t length, uint32_t start, bool encrypting) {
  uint8_t* payload = nullptr;
  uint32_t size = 0;
  if (!Payload(buffer, length, start, &payload, &size)) return 0;
  if (size == 0) return length;
  // The object's own key keeps its settings: the work is done on a copy.
  KeyCopy key(sessionKey_);
  DWORD mode = cipherMode_;
  if (!CryptSetKeyParam(key.get(), KP_MODE, reinterpret_cast<BYTE*>(&mode), 0))
    Fail("Could not set cipher mode");
  if (ivLength_ && !CryptSetKeyParam(key.get(), KP_IV, iv_, 0)) Fail("Could not set initialization vector");
  // In: the payload size; out: the result size. Encrypting pads to the next whole block, so 5
  // bytes become 16 and 16 become 32, which is why the room is passed along. Decrypting removes
  // the padding.
  DWORD n = size;
  {
    Locked lock;
    DWORD room = RoomFrom(payload);
    if (encrypting) {
      if (room < size || !CryptEncrypt(key.get(), 0, TRUE, 0, payload, &n, room))
        Fail("Could not encrypt message");
    } else if (room < size || size % 16 || !CryptDecrypt(key.get(), 0, TRUE, 0, payload, &n)) {
      // A ciphertext is whole 16-byte blocks; the provider would read a
      // whole block past a shorter one (measured under Wine 8.0).
      Fail("Could not decrypt message");
    }
  }
  // Source and target overlap in the same buffer, so memcpy would not do.
  memmove(buffer, payload, n);
  return n;
}

uint32_t AES::encrypt(uint8_t* buffer, uint32_t length, uint32_t start) {
  return crypt(buffer, length, start, true);
}

uint32_t AES::decrypt(uint8_t* buffer, uint32_t length, uint32_t start) {
  return crypt(buffer, length, start, false);
}

void AES::setHashAlgorithm(uint32_t algorithm) {
  hashAlgorithm_ = algorithm;
  hashKey_ = 0;
}

// The input is consumed completely before out is written, so both may lie in the same buffer, as
// they do for hash and hashFromFile. The digest size is checked against the room first; 64 bytes
// is the limit, enough for SHA-512.
uint32_t AES::digest(const uint8_t* data, uint32_t size, uint8_t* out) {
  HashObject h(provider_, hashAlgorithm_, hashKey_);
  if (!CryptHashData(h.get(), data, size, 0)) Fail("Could not hash message");
  DWORD digestSize = 0, n = sizeof digestSize;
  if (!CryptGetHashParam(h.get(), HP_HASHSIZE, reinterpret_cast<BYTE*>(&digestSize), &n, 0) || digestSize > 64)
    Fail("Could not determine size of resultant hash value");
  {
    Locked lock;
    if (RoomFrom(out) < digestSize) Fail("Could not retrieve hash data");
  }
  n = digestSize;
  if (!CryptGetHashParam(h.get(), HP_HASHVAL, out, &n, 0)) Fail("Could not retrieve hash data");
  return n;
}

// {algorithm|payload}: start is the position after the algorithm item.
uint32_t AES::hash(uint8_t* buffer, uint32_t length, uint32_t start) {
  uint8_t* payload = nullptr;
  uint32_t size = 0;
  if (!Payload(buffer, length, start, &payload, &size) || size == 0) return 0;
  return digest(payload, size, buffer);
}

// {algorithm with file flag|file name}: start is the position after the algorithm item.
uint32_t AES::hashFromFile(uint8_t* buffer, uint32_t length, uint32_t start) {
  wchar_t name[260];
  ReadFileName(buffer, length, start, name, "Could not convert filename to UTF-8");
  HANDLE f = CreateFileW(name, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  if (f == INVALID_HANDLE_VALUE) return 0;
  LARGE_INTEGER fileSize;
  uint32_t room;
  {
    Locked lock;
    room = RoomFrom(buffer);
  }
  // The room is a 32-bit count, so a size that passes here also survives the casts to uint32_t
  // below.
  bool ok = GetFileSizeEx(f, &fileSize) && fileSize.QuadPart > 0 &&
            static_cast<uint64_t>(fileSize.QuadPart) <= room;
  uint32_t total = 0;
  while (ok && total < static_cast<uint32_t>(fileSize.QuadPart)) {
    DWORD got = 0;
    DWORD want = static_cast<uint32_t>(fileSize.QuadPart) - total;
    // Reads at most 16 MiB at a time: a 40 MiB file takes 16, 16 and 8. A read that yields nothing
    // before the expected end counts as failure, which also keeps the loop from spinning.
    if (want > (1u << 24)) want = 1u << 24;
    ok = ReadFile(f, buffer + total, want, &got, nullptr) && got > 0;
    total += got;
  }
  CloseHandle(f);
  if (!ok) return 0;
  return digest(buffer, total, buffer);
}

// Expects CryptoAPI's value, not the argument of initializeCipherMode: after an argument of 0 the
// matching mode is 2.
bool AES::verifyCipherMode(uint32_t mode) { return cipherMode_ == mode; }

bool AES::verifyInitializationVector(const uint8_t* bytes, uint32_t length) {
  return Vorka::compare(iv_, ivLength_, bytes, length) == 0;
}

bool AES::verifySessionKeyData(const uint8_t* bytes, uint32_t length) {
  PlainKeyBlob blob;
  uint32_t n = exportKey(reinterpret_cast<uint8_t*>(&blob), sizeof blob);
  uint32_t keyLength = blob.keyLength;
  if (keyLength > n - sizeof(BLOBHEADER) - sizeof(DWORD)) keyLength = 0;
  bool same = Vorka::compare(blob.key, keyLength, bytes, length) == 0;
  SecureZeroMemory(&blob, sizeof blob);
  return same;
}

// The length is in bytes, unlike the bits given to setSessionKey: an AES-128 key matches 16.
bool AES::verifySessionKeyLength(uint32_t length) {
  PlainKeyBlob blob;
  exportKey(reinterpret_cast<uint8_t*>(&blob), sizeof blob);
  uint32_t keyLength = blob.keyLength;
  SecureZeroMemory(&blob, sizeof blob);
  return keyLength == length;
}
