/*
 * Computes SHA-256 digests in a begin, update, finish sequence, through the Windows CryptoAPI when
 * its provider opens and through portable code otherwise. Sha256Begin picks the road once, and a
 * non-zero provider in the state steers the later calls. On the in-house road SoftUpdate gathers
 * bytes into 64-byte blocks for Compress, and SoftFinish pads the message and emits the chaining
 * words. On the provider road the state owns two handles until Sha256Finish releases them, so a
 * Begin needs its Finish.
 */
#include "sets/sha256.h"

#include <windows.h>
#include <wincrypt.h>
#include <cstring>

namespace vorka {

const char* Sha256ProviderName = "Microsoft Enhanced RSA and AES Cryptographic Provider";

namespace {

const uint32_t kK[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

inline uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

void Compress(uint32_t h[8], const uint8_t* p) {
  uint32_t w[64];
  // Message words are big-endian by the standard: the bytes "abc" followed by 0x80 load as
  // 0x61626380 whatever the host's byte order.
  for (int i = 0; i < 16; ++i)
    w[i] = uint32_t(p[4 * i]) << 24 | uint32_t(p[4 * i + 1]) << 16 | uint32_t(p[4 * i + 2]) << 8 | p[4 * i + 3];
  for (int i = 16; i < 64; ++i) {
    uint32_t s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    uint32_t s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
  for (int i = 0; i < 64; ++i) {
    uint32_t t1 = k + (Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25)) + ((e & f) ^ (~e & g)) + kK[i] + w[i];
    uint32_t t2 = (Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    // The order of these moves matters: each variable takes its neighbour's old value before that
    // neighbour is overwritten, and e uses d before d becomes c.
    k = g; g = f; f = e; e = d + t1; d = c; c = b; b = a; a = t1 + t2;
  }
  h[0] += a; h[1] += b; h[2] += c; h[3] += d; h[4] += e; h[5] += f; h[6] += g; h[7] += k;
}

void SoftBegin(Sha256State* s) {
  static const uint32_t kInit[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                    0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::memcpy(s->h, kInit, sizeof kInit);
  s->total = 0;
  s->blockUsed = 0;
}

void SoftUpdate(Sha256State* s, const uint8_t* p, uint32_t n) {
  s->total += n;
  if (s->blockUsed) {
    // A partial block is topped up first. With 58 bytes held and 121 arriving, take is 6, that
    // block is compressed, and the loop below does 64 more and leaves 51.
    uint32_t take = 64 - s->blockUsed < n ? 64 - s->blockUsed : n;
    std::memcpy(s->block + s->blockUsed, p, take);
    s->blockUsed += take;
    p += take;
    n -= take;
    if (s->blockUsed < 64) return;
    Compress(s->h, s->block);
    s->blockUsed = 0;
  }
  while (n >= 64) {
    Compress(s->h, p);
    p += 64;
    n -= 64;
  }
  std::memcpy(s->block, p, n);
  s->blockUsed = n;
}

void SoftFinish(Sha256State* s, uint8_t out[32]) {
  // The bit count must be taken before padding, because SoftUpdate adds the padding bytes to
  // total.
  uint64_t bits = s->total * 8;
  uint8_t pad[72] = {0x80};
  // Padding brings blockUsed to 56, which leaves room for the 8 length bytes: 3 bytes held need
  // 53, while 56 held need 64 and spill into a further block.
  uint32_t padLen = s->blockUsed < 56 ? 56 - s->blockUsed : 120 - s->blockUsed;
  uint8_t len[8];
  for (int i = 0; i < 8; ++i) len[i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
  SoftUpdate(s, pad, padLen);
  SoftUpdate(s, len, 8);
  for (int i = 0; i < 8; ++i) {
    out[4 * i] = static_cast<uint8_t>(s->h[i] >> 24);
    out[4 * i + 1] = static_cast<uint8_t>(s->h[i] >> 16);
    out[4 * i + 2] = static_cast<uint8_t>(s->h[i] >> 8);
    out[4 * i + 3] = static_cast<uint8_t>(s->h[i]);
  }
}

}  // namespace

void Sha256Begin(Sha256State* s) {
  std::memset(s, 0, sizeof *s);
  HCRYPTPROV prov = 0;
  HCRYPTHASH hash = 0;
  if (CryptAcquireContextA(&prov, nullptr, Sha256ProviderName, PROV_RSA_AES, CRYPT_VERIFYCONTEXT)) {
    if (CryptCreateHash(prov, CALG_SHA_256, 0, 0, &hash)) {
      s->provider = prov;
      s->hash = hash;
      return;
    }
    // The context opened but the hash did not; the context is given back and provider stays 0, so
    // the in-house road is taken.
    CryptReleaseContext(prov, 0);
  }
  SoftBegin(s);
}

void Sha256Update(Sha256State* s, const void* data, uint32_t size) {
  if (!size) return;
  if (s->provider) {
    if (CryptHashData(static_cast<HCRYPTHASH>(s->hash), static_cast<const BYTE*>(data), size, 0)) return;
    // A provider that fails halfway cannot be resumed: the digest is then
    // unusable, which the caller sees as a mismatch.
    s->total = ~0ull;
    return;
  }
  SoftUpdate(s, static_cast<const uint8_t*>(data), size);
}

void Sha256Finish(Sha256State* s, uint8_t digest[32]) {
  if (s->provider) {
    DWORD n = 32;
    bool ok = s->total != ~0ull &&
              CryptGetHashParam(static_cast<HCRYPTHASH>(s->hash), HP_HASHVAL, digest, &n, 0) && n == 32;
    // A failed hash yields 32 zero bytes instead of a partial digest, and the handles below are
    // released in either case.
    if (!ok) std::memset(digest, 0, 32);
    CryptDestroyHash(static_cast<HCRYPTHASH>(s->hash));
    CryptReleaseContext(static_cast<HCRYPTPROV>(s->provider), 0);
    s->provider = s->hash = 0;
    return;
  }
  SoftFinish(s, digest);
}

bool Sha256UsedProvider(const Sha256State* s) { return s->provider != 0; }

void Sha256Soft(const void* data, uint32_t size, uint8_t digest[32]) {
  Sha256State s;
  std::memset(&s, 0, sizeof s);
  SoftBegin(&s);
  SoftUpdate(&s, static_cast<const uint8_t*>(data), size);
  SoftFinish(&s, digest);
}

}  // namespace vorka
