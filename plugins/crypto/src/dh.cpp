// Diffie-Hellman agreement on a 3DES key over the DH SChannel provider.
#include <cstring>

#include "internal.h"

using namespace kxcrypto;

namespace {
// Performs a Diffie-Hellman exchange and then encrypts and decrypts with the agreed 3DES key, in
// place in the caller's buffer. The order is: optionally setPrime and setGenerator, then
// setPrivateKey, send the blob from getPublicKey to the partner, and pass the partner's blob to
// setSessionKey. Only then can encrypt and decrypt work. Prime and generator are kept as bytes in
// the object, while the keys are provider handles that it owns.
const char kDhProvider[] = "Microsoft DH SChannel Cryptographic Provider";
// A Diffie-Hellman public key blob: BLOBHEADER, DHPUBKEY, then the public value.
const uint32_t kDhBlobHeader = 16;
// 16 + 512 = 528 bytes, enough for the public value of a 4096-bit key.
const uint32_t kDhBlobRoom = kDhBlobHeader + 512;

// The destructor wipes the bytes even when a raised text leaves the method early.
struct WipedDhBlob {
  uint8_t bytes[kDhBlobRoom];
  WipedDhBlob() { memset(bytes, 0, sizeof bytes); }
  ~WipedDhBlob() { SecureZeroMemory(bytes, sizeof bytes); }
};

// Exports in two calls, size first, so that nothing is written unless it fits kDhBlobRoom. The
// caller supplies the three texts because the same steps serve different commands. At least 16
// bytes are required, which BlobBits needs for its read.
uint32_t ExportPublic(HCRYPTKEY key, uint8_t* blob, const char* missing, const char* noLength,
                      const char* noCopy) {
  if (!key) Fail(missing);
  DWORD n = 0;
  if (!CryptExportKey(key, 0, PUBLICKEYBLOB, 0, nullptr, &n) || n > kDhBlobRoom || n < kDhBlobHeader)
    Fail(noLength);
  if (!CryptExportKey(key, 0, PUBLICKEYBLOB, 0, blob, &n)) Fail(noCopy);
  return n;
}

uint32_t BlobBits(const uint8_t* blob) {
  uint32_t bits;
  // The bit length follows the 8-byte BLOBHEADER and the 4-byte magic, hence offset 12.
  memcpy(&bits, blob + 12, 4);  // DHPUBKEY.bitlen
  return bits;
}

// Copies stored parameter bytes to the buffer's start, within the room.
uint32_t CopyOut(uint8_t* buffer, const uint8_t* bytes, uint32_t size) {
  {
    Locked lock;
    // Checked before the copy, so a result that does not fit leaves the buffer untouched.
    if (RoomFrom(buffer) < size) Fail("Result does not fit");
  }
  memmove(buffer, bytes, size);
  return size;
}
}  // namespace

DiffieHellman::DiffieHellman()
    : provider_(0), agreedKey_(0), privateKey_(0), primeLength_(0), generatorLength_(0) {
  memset(prime_, 0, sizeof prime_);
  memset(generator_, 0, sizeof generator_);
  HCRYPTPROV p = 0;
  // Opened without a stored key container, so the private key exists only as a handle and is gone
  // once destroyed.
  if (!CryptAcquireContextA(&p, nullptr, kDhProvider, PROV_DH_SCHANNEL, CRYPT_VERIFYCONTEXT))
    Fail("Failed to acquire DH CSP");
  provider_ = p;
}

DiffieHellman::DiffieHellman(const DiffieHellman& other) : provider_(0), agreedKey_(0), privateKey_(0) {
  copyFrom(other);
}

DiffieHellman::~DiffieHellman() { release(); }

// copyFrom overwrites handles without freeing them, so release must run first, and self-assignment
// must be skipped.
DiffieHellman& DiffieHellman::operator=(const DiffieHellman& other) {
  if (this != &other) {
    release();
    copyFrom(other);
  }
  return *this;
}

// Takes an own reference to the provider and own duplicates of both keys, so either object can be
// destroyed first. A duplication that fails leaves 0, which later calls report as a missing key.
void DiffieHellman::copyFrom(const DiffieHellman& other) {
  provider_ = other.provider_;
  if (provider_) CryptContextAddRef(provider_, nullptr, 0);
  HCRYPTKEY k = 0;
  agreedKey_ = other.agreedKey_ && CryptDuplicateKey(other.agreedKey_, nullptr, 0, &k) ? k : 0;
  k = 0;
  privateKey_ = other.privateKey_ && CryptDuplicateKey(other.privateKey_, nullptr, 0, &k) ? k : 0;
  primeLength_ = other.primeLength_;
  memcpy(prime_, other.prime_, sizeof prime_);
  generatorLength_ = other.generatorLength_;
  memcpy(generator_, other.generator_, sizeof generator_);
}

// Keys are destroyed before the context they belong to. Prime and generator stay; on assignment
// copyFrom replaces them.
void DiffieHellman::release() {
  if (agreedKey_) CryptDestroyKey(agreedKey_);
  if (privateKey_) CryptDestroyKey(privateKey_);
  agreedKey_ = privateKey_ = 0;
  if (provider_) CryptReleaseContext(provider_, 0);
  provider_ = 0;
}

// Accepts 0 to 511 bytes. An empty payload sets the length to 0, which makes setPrivateKey take a
// prime from the provider again. An existing private key keeps its old prime until setPrivateKey
// is called.
uint32_t DiffieHellman::setPrime(uint8_t* buffer, uint32_t length, uint32_t start) {
  uint8_t* payload = nullptr;
  uint32_t size = 0;
  if (!Payload(buffer, length, start, &payload, &size) || size >= sizeof prime_)
    Fail("Prime was ommitted or too large");
  memset(prime_, 0, sizeof prime_);
  memcpy(prime_, payload, size);
  primeLength_ = size;
  return length;
}

uint32_t DiffieHellman::getPrime(uint8_t* buffer, uint32_t length, uint32_t start) {
  return CopyOut(buffer, prime_, primeLength_);
}

uint32_t DiffieHellman::setGenerator(uint8_t* buffer, uint32_t length, uint32_t start) {
  uint8_t* payload = nullptr;
  uint32_t size = 0;
  if (!Payload(buffer, length, start, &payload, &size) || size >= sizeof generator_)
    Fail("Generator was ommitted or too large");
  memset(generator_, 0, sizeof generator_);
  memcpy(generator_, payload, size);
  generatorLength_ = size;
  return length;
}

uint32_t DiffieHellman::getGenerator(uint8_t* buffer, uint32_t length, uint32_t start) {
  return CopyOut(buffer, generator_, generatorLength_);
}

// Makes a new private key of the given bit length, using the stored prime and generator where
// present and storing the provider's own where not. Those stored values count as given next time:
// a second call without changes reuses the same group with a new secret. The old key is destroyed
// first, so a failure leaves none.
uint32_t DiffieHellman::setPrivateKey(uint8_t* buffer, uint32_t length, uint32_t start) {
  uint32_t bits = 0;
  if (!ReadDecimal(buffer, length, start, &bits) || bits == 0 || bits > 0xFFFF) Fail("Missing bitlength");
  if (privateKey_) CryptDestroyKey(privateKey_);
  privateKey_ = 0;
  // Has to be noted before the branches below fill in missing lengths; afterwards both would look
  // supplied.
  bool supplied = primeLength_ || generatorLength_;
  // CryptGenKey takes the key length in the upper 16 bits: 1024 becomes 0x04000000. That is why
  // more than 0xFFFF bits are refused above.
  DWORD flags = (bits << 16) | CRYPT_EXPORTABLE;
  // With both parameters given the key is generated empty and completed below.
  if (primeLength_ && generatorLength_) flags |= CRYPT_PREGEN;
  HCRYPTKEY key = 0;
  if (!CryptGenKey(provider_, CALG_DH_EPHEM, flags, &key)) Fail("Failed to generate private key");
  // A key left half made is destroyed: the next exchange starts clean.
  struct Guard {
    HCRYPTKEY key;
    ~Guard() {
      if (key) CryptDestroyKey(key);
    }
  } guard{key};
  if (primeLength_) {
    CRYPT_DATA_BLOB p = {primeLength_, prime_};
    if (!CryptSetKeyParam(key, KP_P, reinterpret_cast<BYTE*>(&p), 0)) Fail("Failed to set DH prime");
  } else {
    DWORD n = sizeof prime_;
    if (!CryptGetKeyParam(key, KP_P, prime_, &n, 0) || n > sizeof prime_) {
      // prime_ may no longer hold a usable value, so its length is cleared and the next call does
      // not take it for a given prime.
      primeLength_ = 0;
      Fail("Failed to get generated DH prime");
    }
    primeLength_ = n;
  }
  if (generatorLength_) {
    CRYPT_DATA_BLOB g = {generatorLength_, generator_};
    if (!CryptSetKeyParam(key, KP_G, reinterpret_cast<BYTE*>(&g), 0)) Fail("Failed to set DH generator");
  } else {
    DWORD n = sizeof generator_;
    if (!CryptGetKeyParam(key, KP_G, generator_, &n, 0) || n > sizeof generator_) {
      generatorLength_ = 0;
      Fail("Failed to get generated DH generator");
    }
    generatorLength_ = n;
  }
  // Setting KP_X with null data makes the provider generate the secret from the P and G now in
  // place. A key generated wholly by the provider already has one.
  if (supplied && !CryptSetKeyParam(key, KP_X, nullptr, 0)) Fail("Failed to set DH secret");
  // Ownership passes to privateKey_; without this the guard would destroy the key just stored.
  guard.key = 0;
  privateKey_ = key;
  return length;
}

// Returns the whole blob, header included, because the partner's setSessionKey imports it in that
// form. For 1024 bits that is 16 + 128 = 144 bytes.
uint32_t DiffieHellman::getPublicKey(uint8_t* buffer, uint32_t length, uint32_t start) {
  WipedDhBlob blob;
  uint32_t n = ExportPublic(privateKey_, blob.bytes, "Private key does not exist",
                            "Could not export public portion of decryption key: failed to obtain key length",
                            "Could not export public portion of decryption key: failed to copy key data");
  return CopyOut(buffer, blob.bytes, n);
}

// Combines the partner's public blob with our private key. The previous agreed key is dropped once
// the payload is accepted, so a failed import leaves no session key.
uint32_t DiffieHellman::setSessionKey(uint8_t* buffer, uint32_t length, uint32_t start) {
  uint8_t* payload = nullptr;
  uint32_t size = 0;
  if (!Payload(buffer, length, start, &payload, &size) || size == 0 || size > 512)
    Fail("Public key data is missing or too long");
  if (agreedKey_) CryptDestroyKey(agreedKey_);
  agreedKey_ = 0;
  // Without our own private key an import would only load the partner's
  // public key, not agree on anything.
  HCRYPTKEY key = 0;
  // Passing privateKey_ as the import key is what makes the provider compute the shared secret.
  if (!privateKey_ || !CryptImportKey(provider_, payload, size, privateKey_, 0, &key))
    Fail("Could not import partner's public key");
  ALG_ID algorithm = CALG_3DES;
  // The imported key has no cipher yet; setting KP_ALGID derives the 3DES key from the secret. It
  // is stored in agreedKey_ only after this succeeds.
  if (!CryptSetKeyParam(key, KP_ALGID, reinterpret_cast<BYTE*>(&algorithm), 0)) {
    CryptDestroyKey(key);
    Fail("Could not set key algorithm to 3DES");
  }
  agreedKey_ = key;
  return length;
}

// A missing payload answers 0 and an empty one returns length unchanged, both before the key is
// looked at.
uint32_t DiffieHellman::encrypt(uint8_t* buffer, uint32_t length, uint32_t start) {
  uint8_t* payload = nullptr;
  uint32_t size = 0;
  if (!Payload(buffer, length, start, &payload, &size)) return 0;
  if (size == 0) return length;
  if (!agreedKey_) Fail("Session key does not exist");
  DWORD n = size;
  {
    Locked lock;
    DWORD room = RoomFrom(payload);
    // Padding lengthens the data to the next whole 8-byte block: 5 bytes become 8, and 8 become
    // 16. The provider is given the room so that it can refuse a result that would not fit.
    if (room < size || !CryptEncrypt(agreedKey_, 0, TRUE, 0, payload, &n, room)) Fail("Could not encrypt message");
  }
  memmove(buffer, payload, n);
  return n;
}

uint32_t DiffieHellman::decrypt(uint8_t* buffer, uint32_t length, uint32_t start) {
  uint8_t* payload = nullptr;
  uint32_t size = 0;
  if (!Payload(buffer, length, start, &payload, &size)) return 0;
  if (size == 0) return length;
  if (!agreedKey_) Fail("Session key does not exist");
  DWORD n = size;
  {
    Locked lock;
    // 3DES ciphertexts are whole 8-byte blocks: a shorter tail would make the
    // provider read past the payload.
    if (RoomFrom(payload) < size || size % 8 || !CryptDecrypt(agreedKey_, 0, TRUE, 0, payload, &n))
      Fail("Could not decrypt message");
  }
  // n is now the length without padding; the regions overlap, hence memmove.
  memmove(buffer, payload, n);
  return n;
}

// Also true for a prime the provider chose, since setPrivateKey stores it. With no prime stored,
// only an empty argument matches.
bool DiffieHellman::verifyPrime(const uint8_t* bytes, uint32_t length) {
  return Vorka::compare(prime_, primeLength_, bytes, length) == 0;
}

bool DiffieHellman::verifyGenerator(const uint8_t* bytes, uint32_t length) {
  return Vorka::compare(generator_, generatorLength_, bytes, length) == 0;
}

// Reads the size from the public blob, so the secret itself is never exported. The argument is in
// bits, as for setPrivateKey.
bool DiffieHellman::verifyPrivateKeyLength(uint32_t bits) {
  WipedDhBlob blob;
  ExportPublic(privateKey_, blob.bytes, "Private key does not exist",
               "Could not export private key: failed to obtain key length",
               "Could not export private key: failed to copy key data");
  return BlobBits(blob.bytes) == bits;
}

bool DiffieHellman::verifySessionKeyLength(uint32_t bits) {
  WipedDhBlob blob;
  ExportPublic(agreedKey_, blob.bytes, "Session key does not exist",
               "Could not export session key: failed to obtain key length",
               "Could not export session key: failed to copy key data");
  return BlobBits(blob.bytes) == bits;
}
