// Key and certificate files: DER or PEM, decoded by the platform into key blobs.
#include <cstring>

#include "internal.h"

namespace kxcrypto {

namespace {
const DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// Decodes into a blob allocated by the platform, then copies it into the
// caller's fixed buffer; the platform's copy is wiped before it is freed.
uint32_t DecodeInto(LPCSTR type, const uint8_t* data, uint32_t size, uint8_t* blob, uint32_t room,
                    const char* decodeText) {
  BYTE* decoded = nullptr;
  DWORD n = 0;
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING, type, data, size, CRYPT_DECODE_ALLOC_FLAG, nullptr, &decoded,
                           &n) ||
      !decoded)
    Fail(decodeText);
  bool fits = n <= room && n >= kRsaHeader;
  if (fits) memcpy(blob, decoded, n);
  SecureZeroMemory(decoded, n);
  LocalFree(decoded);
  if (!fits) Fail("Failed to copy public key structure to memory");
  return n;
}
}  // namespace

uint32_t DecodePem(const uint8_t* text, uint32_t size, uint8_t* out, uint32_t room) {
  // The platform's decoder may look for a NUL or a header beyond the given
  // length (measured under Wine 8.0 with a cut-off header line), so it gets
  // a NUL-terminated copy; a length of 0 would mean "up to the NUL" too.
  if (size == 0 || size > kKeyFileLimit) return 0;
  char copy[kKeyFileLimit + 1];
  memcpy(copy, text, size);
  copy[size] = 0;
  DWORD n = room;
  BOOL ok = CryptStringToBinaryA(copy, size, CRYPT_STRING_BASE64_ANY, out, &n, nullptr, nullptr);
  SecureZeroMemory(copy, size);
  return ok ? n : 0;
}

uint32_t ReadKeyFile(const wchar_t* name, uint8_t (&data)[kKeyFileLimit]) {
  HANDLE f = CreateFileW(name, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  if (f == INVALID_HANDLE_VALUE) Fail("Could not load certificate/public key from file");
  LARGE_INTEGER fileSize;
  if (!GetFileSizeEx(f, &fileSize)) {
    CloseHandle(f);
    Fail("Failed to read key file data");
  }
  if (fileSize.QuadPart > kKeyFileLimit) {
    CloseHandle(f);
    Fail("Key file is larger than expected, can not be parsed");
  }
  uint8_t raw[kKeyFileLimit];
  DWORD size = static_cast<DWORD>(fileSize.QuadPart), got = 0;
  BOOL ok = size > 0 && ReadFile(f, raw, size, &got, nullptr) && got == size;
  CloseHandle(f);
  uint32_t n = 0;
  const char* failure = nullptr;
  if (!ok) {
    failure = "Failed to read key file data";
  } else if (raw[0] == 0x30) {
    memcpy(data, raw, size);
    n = size;
  } else if (size >= 2 && raw[0] == '-' && raw[1] == '-') {
    n = DecodePem(raw, size, data, sizeof data);
    if (n == 0) failure = "Failed to detect the key file";
  } else {
    failure = "Failed to detect the key file";
  }
  SecureZeroMemory(raw, sizeof raw);
  if (failure) Fail(failure);
  return n;
}

bool IsCertificate(const uint8_t* data, uint32_t size, KxCryptHandle provider, HCRYPTKEY* key) {
  PCCERT_CONTEXT cert = CertCreateCertificateContext(kEncoding, data, size);
  if (!cert) return false;
  BOOL ok = CryptImportPublicKeyInfo(provider, kEncoding, &cert->pCertInfo->SubjectPublicKeyInfo, key);
  CertFreeCertificateContext(cert);
  if (!ok) Fail("Could not import public key from certificate file");
  return true;
}

uint32_t DecodePublicKey(const uint8_t* data, uint32_t size, uint8_t* blob, uint32_t room) {
  return DecodeInto(RSA_CSP_PUBLICKEYBLOB, data, size, blob, room,
                    "Could not decode certificate nor public key file");
}

uint32_t DecodePrivateKey(const uint8_t* data, uint32_t size, uint8_t* blob, uint32_t room) {
  return DecodeInto(PKCS_RSA_PRIVATE_KEY, data, size, blob, room, "Could not decode private key file");
}

}  // namespace kxcrypto
