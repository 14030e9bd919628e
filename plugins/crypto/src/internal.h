// Module-internal pieces shared by the KxCrypto2 classes and entry points.
#pragma once
#include <windows.h>
#include <wincrypt.h>

#include <cstdint>

#include "kxcrypto2.h"

namespace kxcrypto {

// Every operation fails by raising its message text; the entry points catch it.
[[noreturn]] inline void Fail(const char* text) { throw text; }

// The process-wide context copy and the lock that serialises its replacement
// against the operations that read highWaterMark, and the provider calls
// among themselves.
struct Shared {
  CRITICAL_SECTION lock;
  Vorka* context;
};
Shared& shared();
void StartShared();
void StopShared();

class Locked {
 public:
  Locked() { EnterCriticalSection(&shared().lock); }
  ~Locked() { LeaveCriticalSection(&shared().lock); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
};

// Bytes from p up to highWaterMark (0 when p is at or past it). Call under Locked.
uint32_t RoomFrom(const uint8_t* p);

// The payload of a command: after the 0x03 at start, up to (not including)
// the value's last byte. False when the byte at start is not 0x03.
bool Payload(uint8_t* buffer, uint32_t length, uint32_t start, uint8_t** payload, uint32_t* size);

// The item at start read as a decimal number; false when absent or not decimal.
bool ReadDecimal(const uint8_t* buffer, uint32_t length, uint32_t start, uint32_t* value,
                 uint32_t* itemLength = nullptr);

// The item at start as a file name: UTF-8 to UTF-16, at most 259 characters.
// Raises `missing` for an absent name and the conversion text otherwise.
void ReadFileName(const uint8_t* buffer, uint32_t length, uint32_t start, wchar_t (&name)[260],
                  const char* missing);

// Key files of at most 8096 bytes, DER or PEM (decoded), into `data`.
static const uint32_t kKeyFileLimit = 8096;
uint32_t ReadKeyFile(const wchar_t* name, uint8_t (&data)[kKeyFileLimit]);
// IsCertificate: true when the bytes are an X.509 certificate, whose public
// key is then imported into *key. The decoders turn a PKCS #1 public or
// private key into a key blob in the given buffer and answer its size. Each
// failure raises its own message text.
bool IsCertificate(const uint8_t* data, uint32_t size, KxCryptHandle provider, HCRYPTKEY* key);
uint32_t DecodePublicKey(const uint8_t* data, uint32_t size, uint8_t* blob, uint32_t room);
uint32_t DecodePrivateKey(const uint8_t* data, uint32_t size, uint8_t* blob, uint32_t room);
// PEM text to DER bytes; 0 when nothing decodes.
uint32_t DecodePem(const uint8_t* text, uint32_t size, uint8_t* out, uint32_t room);

// Largest RSA key blobs the plug-in holds: 2048 bits.
static const uint32_t kRsaHeader = 20;  // BLOBHEADER + RSAPUBKEY
static const uint32_t kRsaPublicBlob = kRsaHeader + 256;
static const uint32_t kRsaPrivateBlob = kRsaHeader + 1152;

}  // namespace kxcrypto
