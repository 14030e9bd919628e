// RSA encryption with keys from certificate and key files, over the RSA
// SChannel provider.
#include <cstring>

#include "internal.h"

using namespace kxcrypto;

namespace {
const char kRsaProvider[] = "Microsoft RSA SChannel Cryptographic Provider";

// A key blob on the stack that is wiped however the scope is left.
template <uint32_t N>
struct WipedBlob {
  uint8_t bytes[N];
  WipedBlob() { memset(bytes, 0, N); }
  // Fail throws through the scopes that hold key bytes, and unwinding runs this destructor, so a
  // failed import wipes the blob just as a normal return does. A plain memset here could be
  // dropped by the compiler.
  ~WipedBlob() { SecureZeroMemory(bytes, N); }
  WipedBlob(const WipedBlob&) = delete;
  WipedBlob& operator=(const WipedBlob&) = delete;
};

struct WipedFile {
  uint8_t bytes[kKeyFileLimit];
  ~WipedFile() { SecureZeroMemory(bytes, sizeof bytes); }
};

uint32_t BitLength(const uint8_t* blob) {
  uint32_t bits;
  memcpy(&bits, blob + 12, 4);  // RSAPUBKEY.bitlen
  return bits;
}

uint32_t PublicExponent(const uint8_t* blob) {
  uint32_t e;
  memcpy(&e, blob + 16, 4);  // RSAPUBKEY.pubexp
  return e;
}

// Exports a key into a blob buffer; answers the blob's size.
uint32_t ExportInto(HCRYPTKEY key, DWORD type, uint8_t* blob, uint32_t room, const char* missing,
                    const char* noLength, const char* noCopy) {
  if (!key) Fail(missing);
  DWORD n = 0;
  // The first call passes no buffer and only asks for the size. More than `room` would overrun the
  // caller's array; less than the 20-byte header would let BitLength and PublicExponent read
  // fields the export never wrote.
  if (!CryptExportKey(key, 0, type, 0, nullptr, &n) || n > room || n < kRsaHeader) Fail(noLength);
  if (!CryptExportKey(key, 0, type, 0, blob, &n)) Fail(noCopy);
  return n;
}

// Writes the 20 bytes that open an RSA key blob: BLOBHEADER in bytes 0 to 7, the magic at 8, the
// bit length at 12 and the public exponent at 16. The magic must match the type: RSA1 for public,
// RSA2 for private.
void SetHeader(uint8_t* blob, BYTE type, const char* magic, uint32_t bits, uint32_t exponent) {
  BLOBHEADER h;
  h.bType = type;
  h.bVersion = CUR_BLOB_VERSION;
  h.reserved = 0;
  h.aiKeyAlg = CALG_RSA_KEYX;
  memcpy(blob, &h, sizeof h);
  memcpy(blob + 8, magic, 4);
  memcpy(blob + 12, &bits, 4);
  memcpy(blob + 16, &exponent, 4);
}

// Key components are raw bytes, which may contain list bytes themselves, so
// each is read by its known size: a 0x03, then exactly `size` bytes.
const uint8_t* NextComponent(const uint8_t* buffer, uint32_t length, uint32_t* at, uint32_t size) {
  // *at is checked against length first, so the subtraction cannot wrap. Comparing size with what
  // is left, instead of adding it to *at, avoids overflow for a huge size. On failure *at is
  // unchanged.
  if (*at >= length || buffer[*at] != 0x03 || length - *at - 1 < size) return nullptr;
  const uint8_t* part = buffer + *at + 1;
  *at += 1 + size;
  return part;
}

// Key size in bits and public exponent: the first two items of the key forms.
void ReadKeyHeader(const uint8_t* buffer, uint32_t length, uint32_t start, uint32_t* bits, uint32_t* exponent,
                   uint32_t* next) {
  // n is the length of the item just read, and one list byte precedes each item. With start 2 and
  // the items 2048 and 65537, the exponent's list byte is at 2 + 1 + 4 = 7 and *next becomes 7 + 1
  // + 5 = 13, the byte before the first component.
  uint32_t n = 0;
  if (!ReadDecimal(buffer, length, start, bits, &n) || *bits == 0) Fail("Missing bitlength");
  uint32_t at = start + 1 + n;
  if (!ReadDecimal(buffer, length, at, exponent, &n)) Fail("Could not read public exponent: missing");
  *next = at + 1 + n;
}
}  // namespace

RSA::RSA() : provider_(0), encryptionKey_(0), decryptionKey_(0) {
  HCRYPTPROV p = 0;
  if (!CryptAcquireContextA(&p, nullptr, kRsaProvider, PROV_RSA_SCHANNEL, CRYPT_VERIFYCONTEXT))
    Fail("Failed to acquire RSA CSP");
  provider_ = p;
}

RSA::RSA(const RSA& other) : provider_(0), encryptionKey_(0), decryptionKey_(0) { copyFrom(other); }

RSA::~RSA() { release(); }

RSA& RSA::operator=(const RSA& other) {
  if (this != &other) {
    release();
    copyFrom(other);
  }
  return *this;
}

// Overwrites the handles without freeing them, so the object must hold nothing yet. The provider
// is shared through its reference count and the keys are duplicated, so either object may be
// destroyed first. A key that cannot be duplicated becomes 0, as if it had never been set.
void RSA::copyFrom(const RSA& other) {
  provider_ = other.provider_;
  if (provider_) CryptContextAddRef(provider_, nullptr, 0);
  HCRYPTKEY k = 0;
  encryptionKey_ = other.encryptionKey_ && CryptDuplicateKey(other.encryptionKey_, nullptr, 0, &k) ? k : 0;
  k = 0;
  decryptionKey_ = other.decryptionKey_ && CryptDuplicateKey(other.decryptionKey_, nullptr, 0, &k) ? k : 0;
}

// Keys go before the provider, because their handles are not valid once its context is released.
// The zeroed members make a second call do nothing.
void RSA::release() {
  if (encryptionKey_) CryptDestroyKey(encryptionKey_);
  if (decryptionKey_) CryptDestroyKey(decryptionKey_);
  encryptionKey_ = decryptionKey_ = 0;
  if (provider_) CryptReleaseContext(provider_, 0);
  provider_ = 0;
}

uint32_t RSA::setEncryptionKeyFromFile(uint8_t* buffer, uint32_t length, uint32_t start) {
  wchar_t name[260];
  ReadFileName(buffer, length, start, name, "Missing encryption key filename");
  WipedFile file;
  uint32_t size = ReadKeyFile(name, file.bytes);
  // The old key survives a bad name or an unreadable file, but it is dropped before decoding, so
  // contents that cannot be decoded or imported leave the object with no encryption key. The
  // member is set again only after a successful import.
  if (encryptionKey_) CryptDestroyKey(encryptionKey_);
  encryptionKey_ = 0;
  HCRYPTKEY key = 0;
  if (!IsCertificate(file.bytes, size, provider_, &key)) {
    WipedBlob<kRsaPublicBlob> blob;
    uint32_t n = DecodePublicKey(file.bytes, size, blob.bytes, sizeof blob.bytes);
    if (!CryptImportKey(provider_, blob.bytes, n, 0, CRYPT_EXPORTABLE, &key))
      Fail("Failed to import public/encryption key");
  }
  encryptionKey_ = key;
  return length;
}

uint32_t RSA::setDecryptionKeyFromFile(uint8_t* buffer, uint32_t length, uint32_t start) {
  wchar_t name[260];
  ReadFileName(buffer, length, start, name, "Missing decryption key filename");
  WipedFile file;
  uint32_t size = ReadKeyFile(name, file.bytes);
  if (decryptionKey_) CryptDestroyKey(decryptionKey_);
  decryptionKey_ = 0;
  WipedBlob<kRsaPrivateBlob> blob;
  uint32_t n = DecodePrivateKey(file.bytes, size, blob.bytes, sizeof blob.bytes);
  HCRYPTKEY key = 0;
  if (!CryptImportKey(provider_, blob.bytes, n, 0, CRYPT_EXPORTABLE, &key))
    Fail("Failed to import private/decryption key");
  decryptionKey_ = key;
  return length;
}

uint32_t RSA::setEncryptionKey(uint8_t* buffer, uint32_t length, uint32_t start) {
  uint32_t bits = 0, exponent = 0, at = 0;
  ReadKeyHeader(buffer, length, start, &bits, &exponent, &at);
  if (bits % 8) Fail("Could not read key component: missing");
  uint32_t size = bits / 8;
  // 2048 bits give 20 + 256 = 276 bytes, exactly the limit; 2056 bits give 277 and are refused.
  // This bounds the memcpy below.
  if (kRsaHeader + size > kRsaPublicBlob) Fail("Failed to import public/encryption key");
  // The modulus, bit length / 8 bytes, ends the value.
  const uint8_t* modulus = NextComponent(buffer, length, &at, size);
  // Exactly one byte, the one that closes the value, must remain after the modulus, so a modulus
  // that is longer or shorter than the bit length says is refused. The old key has not been
  // touched at this point and stays in use.
  if (!modulus || at + 1 != length) Fail("Could not read key component: missing");
  WipedBlob<kRsaPublicBlob> blob;
  SetHeader(blob.bytes, PUBLICKEYBLOB, "RSA1", bits, exponent);
  memcpy(blob.bytes + kRsaHeader, modulus, size);
  if (encryptionKey_) CryptDestroyKey(encryptionKey_);
  encryptionKey_ = 0;
  HCRYPTKEY key = 0;
  if (!CryptImportKey(provider_, blob.bytes, kRsaHeader + size, 0, CRYPT_EXPORTABLE, &key))
    Fail("Failed to import public/encryption key");
  encryptionKey_ = key;
  return length;
}

// Items: bit length, public exponent, then the seven private components in
// blob order (modulus, prime 1, prime 2, exponent 1, exponent 2, coefficient,
// private exponent), each of its exact size.
uint32_t RSA::setDecryptionKey(uint8_t* buffer, uint32_t length, uint32_t start) {
  uint32_t bits = 0, exponent = 0, at = 0;
  ReadKeyHeader(buffer, length, start, &bits, &exponent, &at);
  // Five of the parts are half as long as the modulus, so the bit length must divide by 16. For
  // 2048 bits the parts take 2 * 256 + 5 * 128 = 1152 bytes, which exactly fills the blob after
  // its header, so the copies in the loop stay inside it.
  if (bits % 16 || kRsaHeader + bits / 8 * 2 + bits / 16 * 5 > kRsaPrivateBlob)
    Fail("Could not read key component: missing");
  WipedBlob<kRsaPrivateBlob> blob;
  SetHeader(blob.bytes, PRIVATEKEYBLOB, "RSA2", bits, exponent);
  const uint32_t sizes[7] = {bits / 8, bits / 16, bits / 16, bits / 16, bits / 16, bits / 16, bits / 8};
  uint32_t offset = kRsaHeader;
  for (uint32_t size : sizes) {
    const uint8_t* part = NextComponent(buffer, length, &at, size);
    if (!part) Fail("Could not read key component: missing");
    memcpy(blob.bytes + offset, part, size);
    offset += size;
  }
  if (at + 1 != length) Fail("Could not read key component: missing");
  if (decryptionKey_) CryptDestroyKey(decryptionKey_);
  decryptionKey_ = 0;
  HCRYPTKEY key = 0;
  // offset is now the header plus all seven parts, for 1024 bits 20 + 256 + 320 = 596, so the
  // unused tail of the blob is not passed on.
  if (!CryptImportKey(provider_, blob.bytes, offset, 0, CRYPT_EXPORTABLE, &key))
    Fail("Failed to import private/decryption key");
  decryptionKey_ = key;
  return length;
}

uint32_t RSA::encrypt(uint8_t* buffer, uint32_t length, uint32_t start) {
  uint8_t* payload = nullptr;
  uint32_t size = 0;
  if (!Payload(buffer, length, start, &payload, &size)) return 0;
  if (size == 0) return length;
  if (!encryptionKey_) Fail("Encryption key does not exist");
  DWORD n = size;
  {
    Locked lock;
    DWORD room = RoomFrom(payload);
    // The payload is encrypted in place and grows to the length of the modulus: 4 bytes become 256
    // with a 2048-bit key, overwriting what follows the value. room tells the provider how far it
    // may write, and the lock keeps the context from being replaced between reading the limit and
    // writing. Padding takes 11 bytes, so such a key accepts at most 245 bytes of text.
    if (room < size || !CryptEncrypt(encryptionKey_, 0, TRUE, 0, payload, &n, room))
      Fail("Could not encrypt message");
  }
  memmove(buffer, payload, n);
  return n;
}

uint32_t RSA::decrypt(uint8_t* buffer, uint32_t length, uint32_t start) {
  uint8_t* payload = nullptr;
  uint32_t size = 0;
  if (!Payload(buffer, length, start, &payload, &size)) return 0;
  if (size == 0) return length;
  if (!decryptionKey_) Fail("Decryption key does not exist");
  // A ciphertext is exactly one modulus long; the provider reads that many
  // bytes whatever length it is given.
  DWORD bits = 0, bitsSize = sizeof bits;
  if (!CryptGetKeyParam(decryptionKey_, KP_KEYLEN, reinterpret_cast<BYTE*>(&bits), &bitsSize, 0) ||
      size != bits / 8)
    Fail("Could not decrypt message");
  DWORD n = size;
  {
    Locked lock;
    // n goes in as the ciphertext length and comes back as the length of the text without its
    // padding, so 256 bytes may shrink to 4.
    if (RoomFrom(payload) < size || !CryptDecrypt(decryptionKey_, 0, TRUE, 0, payload, &n))
      Fail("Could not decrypt message");
  }
  memmove(buffer, payload, n);
  return n;
}

bool RSA::verifyEncryptionKeyModulus(const uint8_t* bytes, uint32_t length) {
  WipedBlob<kRsaPublicBlob> blob;
  uint32_t n = ExportInto(encryptionKey_, PUBLICKEYBLOB, blob.bytes, sizeof blob.bytes,
                          "Encryption key does not exist",
                          "Could not export public/encryption key: failed to obtain key length",
                          "Could not export public/encryption key: failed to copy key data");
  uint32_t size = BitLength(blob.bytes) / 8;
  if (kRsaHeader + size > n) return false;
  // Equal only if the lengths match too. The caller's bytes must be in the blob's order, which
  // stores the least significant byte first.
  return Vorka::compare(blob.bytes + kRsaHeader, size, bytes, length) == 0;
}

bool RSA::verifyEncryptionKeyPublicExponent(uint32_t exponent) {
  WipedBlob<kRsaPublicBlob> blob;
  ExportInto(encryptionKey_, PUBLICKEYBLOB, blob.bytes, sizeof blob.bytes, "Encryption key does not exist",
             "Could not export public/encryption key: failed to obtain key length",
             "Could not export public/encryption key: failed to copy key data");
  return PublicExponent(blob.bytes) == exponent;
}

// component counts from 1 in blob order. With 2048 bits, full is 256 and half is 128, so component
// 4 starts at 20 + 256 + 2 * 128 = 532 and component 7 at 20 + 256 + 5 * 128 = 916. The export
// comes first, so a missing key raises even for an unknown number, which otherwise answers false.
bool RSA::verifyDecryptionKeyComponent(int component, const uint8_t* bytes, uint32_t length) {
  WipedBlob<kRsaPrivateBlob> blob;
  uint32_t n = ExportInto(decryptionKey_, PRIVATEKEYBLOB, blob.bytes, sizeof blob.bytes,
                          "Decryption key does not exist",
                          "Could not export private/decryption key: failed to obtain key length",
                          "Could not export private/decryption key: failed to copy key data");
  uint32_t bits = BitLength(blob.bytes), full = bits / 8, half = bits / 16;
  // modulus, prime 1, prime 2, exponent 1, exponent 2, coefficient, private exponent
  uint32_t offset = kRsaHeader, size = full;
  switch (component) {
    case 1: break;
    case 2: offset += full; size = half; break;
    case 3: offset += full + half; size = half; break;
    case 4: offset += full + 2 * half; size = half; break;
    case 5: offset += full + 3 * half; size = half; break;
    case 6: offset += full + 4 * half; size = half; break;
    case 7: offset += full + 5 * half; break;
    default: return false;
  }
  if (offset + size > n) return false;
  return Vorka::compare(blob.bytes + offset, size, bytes, length) == 0;
}

bool RSA::verifyDecryptionKeyModulus(const uint8_t* b, uint32_t n) { return verifyDecryptionKeyComponent(1, b, n); }
bool RSA::verifyDecryptionKeyPrime1(const uint8_t* b, uint32_t n) { return verifyDecryptionKeyComponent(2, b, n); }
bool RSA::verifyDecryptionKeyPrime2(const uint8_t* b, uint32_t n) { return verifyDecryptionKeyComponent(3, b, n); }
bool RSA::verifyDecryptionKeyExponent1(const uint8_t* b, uint32_t n) { return verifyDecryptionKeyComponent(4, b, n); }
bool RSA::verifyDecryptionKeyExponent2(const uint8_t* b, uint32_t n) { return verifyDecryptionKeyComponent(5, b, n); }
bool RSA::verifyDecryptionKeyCoefficient(const uint8_t* b, uint32_t n) {
  return verifyDecryptionKeyComponent(6, b, n);
}
bool RSA::verifyDecryptionKeyPrivateExponent(const uint8_t* b, uint32_t n) {
  return verifyDecryptionKeyComponent(7, b, n);
}

bool RSA::verifyDecryptionKeyPublicExponent(uint32_t exponent) {
  WipedBlob<kRsaPrivateBlob> blob;
  ExportInto(decryptionKey_, PRIVATEKEYBLOB, blob.bytes, sizeof blob.bytes, "Decryption key does not exist",
             "Could not export private/decryption key: failed to obtain key length",
             "Could not export private/decryption key: failed to copy key data");
  return PublicExponent(blob.bytes) == exponent;
}
