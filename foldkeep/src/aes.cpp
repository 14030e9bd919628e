/*
 * Encrypts and decrypts 16-byte chunks with AES under 32-byte keys, using lookup tables computed
 * at compile time. AESKeySetup expands a key into two schedules: enc serves only the encrypting
 * routines and dec only the decrypting ones. The buffer routines at the end walk a buffer chunk by
 * chunk and XOR a running 32-bit number into the plain side of each. Data therefore decrypts
 * correctly only with the same key and the same starting number.
 */
#include "aes.h"

#include <cstring>

namespace foldkeep {
namespace {

// Tables are built at compile time from the field arithmetic, so they are
// constant data like the hand-written tables of the usual implementation.
constexpr uint8_t Mul(uint8_t a, uint8_t b) {
  // Shift-and-add multiplication in the AES field, where adding is XOR. When doubling pushes out
  // the top bit, 0x1B folds it back in: Mul(0x80, 2) is 0x1B.
  uint8_t r = 0;
  while (b) {
    if (b & 1) r ^= a;
    a = static_cast<uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1B : 0));
    b >>= 1;
  }
  return r;
}

// Tables 0 to 3 of te and td join the byte substitution with the column mixing, one table per byte
// position. Table 4 holds only the substituted byte, repeated four times, for the steps that do
// not mix columns.
struct Tables {
  uint8_t sbox[256];
  uint8_t inv[256];
  uint32_t te[5][256];
  uint32_t td[5][256];
};

constexpr uint32_t Ror8(uint32_t v) { return (v >> 8) | (v << 24); }

constexpr Tables MakeTables() {
  Tables t{};
  // Multiplicative inverse by brute force, then the affine transform.
  for (int x = 0; x < 256; ++x) {
    // Zero has no inverse and keeps 0, which makes its S-box entry the bare constant 0x63.
    uint8_t invx = 0;
    if (x != 0) {
      for (int y = 1; y < 256; ++y) {
        if (Mul(static_cast<uint8_t>(x), static_cast<uint8_t>(y)) == 1) {
          invx = static_cast<uint8_t>(y);
          break;
        }
      }
    }
    uint8_t s = invx;
    uint8_t r = 0x63;
    // XORs the inverse and its four left rotations into 0x63. For x = 1 that is 0x63 ^ 0x1F =
    // 0x7C.
    for (int i = 0; i < 5; ++i) {
      r ^= s;
      s = static_cast<uint8_t>((s << 1) | (s >> 7));
    }
    t.sbox[x] = r;
  }
  // Needs the finished S-box, and the next loop reads inv at every x, so the three loops cannot be
  // merged.
  for (int x = 0; x < 256; ++x) t.inv[t.sbox[x]] = static_cast<uint8_t>(x);
  for (int x = 0; x < 256; ++x) {
    uint8_t s = t.sbox[x];
    // The column multiples 2, 1, 1, 3 of the substituted byte, highest byte first: x = 0 has s =
    // 0x63 and gives 0xC66363A5.
    uint32_t w = (uint32_t(Mul(s, 2)) << 24) | (uint32_t(s) << 16) | (uint32_t(s) << 8) | Mul(s, 3);
    t.te[0][x] = w;
    t.te[1][x] = Ror8(w);
    t.te[2][x] = Ror8(Ror8(w));
    t.te[3][x] = Ror8(Ror8(Ror8(w)));
    // With the byte in all four places, a mask alone can pick the position wanted.
    t.te[4][x] = uint32_t(s) * 0x01010101u;
    uint8_t i = t.inv[x];
    // The inverse column mixing uses the multiples 14, 9, 13 and 11 of the inverse S-box byte.
    uint32_t d = (uint32_t(Mul(i, 14)) << 24) | (uint32_t(Mul(i, 9)) << 16) |
                 (uint32_t(Mul(i, 13)) << 8) | Mul(i, 11);
    t.td[0][x] = d;
    t.td[1][x] = Ror8(d);
    t.td[2][x] = Ror8(Ror8(d));
    t.td[3][x] = Ror8(Ror8(Ror8(d)));
    t.td[4][x] = uint32_t(i) * 0x01010101u;
  }
  return t;
}

constexpr Tables kT = MakeTables();
#define Te0 kT.te[0]
#define Te1 kT.te[1]
#define Te2 kT.te[2]
#define Te3 kT.te[3]
#define Te4 kT.te[4]
#define Td0 kT.td[0]
#define Td1 kT.td[1]
#define Td2 kT.td[2]
#define Td3 kT.td[3]
#define Td4 kT.td[4]

// One constant for each pass of the key expansion loop, which runs seven times.
constexpr uint32_t kRcon[7] = {0x01000000, 0x02000000, 0x04000000, 0x08000000,
                               0x10000000, 0x20000000, 0x40000000};

// Assembles the word byte by byte, highest first, so neither the host's byte order nor the
// alignment of p matters.
inline uint32_t GetU32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
inline void PutU32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

}  // namespace

void AESKeySetup(const uint8_t key[32], uint32_t enc[60], uint32_t dec[60]) {
  uint32_t* rk = enc;
  for (int i = 0; i < 8; ++i) rk[i] = GetU32(key + 4 * i);
  for (int i = 0;; rk += 8) {
    uint32_t temp = rk[7];
    // The first word of each group of eight mixes in the previous word, rotated by one byte and
    // substituted, plus the round constant.
    rk[8] = rk[0] ^ (Te4[(temp >> 16) & 0xff] & 0xff000000) ^
            (Te4[(temp >> 8) & 0xff] & 0x00ff0000) ^ (Te4[temp & 0xff] & 0x0000ff00) ^
            (Te4[temp >> 24] & 0x000000ff) ^ kRcon[i];
    rk[9] = rk[1] ^ rk[8];
    rk[10] = rk[2] ^ rk[9];
    rk[11] = rk[3] ^ rk[10];
    // The seventh pass ends after four words: 8 + 6 * 8 + 4 = 60. Going on would write past the
    // end of enc.
    if (++i == 7) break;
    temp = rk[11];
    // Halfway through the group the previous word is substituted again, this time with neither
    // rotation nor constant.
    rk[12] = rk[4] ^ (Te4[temp >> 24] & 0xff000000) ^ (Te4[(temp >> 16) & 0xff] & 0x00ff0000) ^
             (Te4[(temp >> 8) & 0xff] & 0x0000ff00) ^ (Te4[temp & 0xff] & 0x000000ff);
    rk[13] = rk[5] ^ rk[12];
    rk[14] = rk[6] ^ rk[13];
    rk[15] = rk[7] ^ rk[14];
  }
  // Equivalent inverse cipher: round keys in reverse order, InvMixColumns on
  // all but the first and the last.
  std::memcpy(dec, enc, 60 * sizeof(uint32_t));
  // Swaps whole groups of four words and keeps the order inside each; the middle group, words 28
  // to 31, stays in place.
  for (int i = 0, j = 56; i < j; i += 4, j -= 4) {
    for (int k = 0; k < 4; ++k) {
      uint32_t t = dec[i + k];
      dec[i + k] = dec[j + k];
      dec[j + k] = t;
    }
  }
  for (int i = 4; i < 56; ++i) {
    uint32_t w = dec[i];
    // The Td tables begin with the inverse S-box, so passing each byte through Te4 first cancels
    // that and leaves only the column mixing.
    dec[i] = Td0[Te4[w >> 24] & 0xff] ^ Td1[Te4[(w >> 16) & 0xff] & 0xff] ^
             Td2[Te4[(w >> 8) & 0xff] & 0xff] ^ Td3[Te4[w & 0xff] & 0xff];
  }
}

// rk must be the enc schedule. The input is read completely before the first output byte is
// written, so in and out may be the same chunk.
void AESEncryptChunk(const uint32_t rk[60], const uint8_t in[16], uint8_t out[16]) {
  uint32_t s0 = GetU32(in) ^ rk[0], s1 = GetU32(in + 4) ^ rk[1];
  uint32_t s2 = GetU32(in + 8) ^ rk[2], s3 = GetU32(in + 12) ^ rk[3];
  uint32_t t0, t1, t2, t3;
  for (int r = 1;; ++r) {
    rk += 4;
    // Taking the four bytes from s0, s1, s2 and s3 in turn performs the row shift within the same
    // lookups.
    t0 = Te0[s0 >> 24] ^ Te1[(s1 >> 16) & 0xff] ^ Te2[(s2 >> 8) & 0xff] ^ Te3[s3 & 0xff] ^ rk[0];
    t1 = Te0[s1 >> 24] ^ Te1[(s2 >> 16) & 0xff] ^ Te2[(s3 >> 8) & 0xff] ^ Te3[s0 & 0xff] ^ rk[1];
    t2 = Te0[s2 >> 24] ^ Te1[(s3 >> 16) & 0xff] ^ Te2[(s0 >> 8) & 0xff] ^ Te3[s1 & 0xff] ^ rk[2];
    t3 = Te0[s3 >> 24] ^ Te1[(s0 >> 16) & 0xff] ^ Te2[(s1 >> 8) & 0xff] ^ Te3[s2 & 0xff] ^ rk[3];
    // Leaves after 13 full rounds with the state in t0 to t3, which is where the last round reads
    // it.
    if (r == 13) break;
    s0 = t0; s1 = t1; s2 = t2; s3 = t3;
  }
  rk += 4;
  // The fourteenth round has no column mixing, hence the plain bytes of Te4 under masks.
  PutU32(out, (Te4[t0 >> 24] & 0xff000000) ^ (Te4[(t1 >> 16) & 0xff] & 0x00ff0000) ^
                  (Te4[(t2 >> 8) & 0xff] & 0x0000ff00) ^ (Te4[t3 & 0xff] & 0xff) ^ rk[0]);
  PutU32(out + 4, (Te4[t1 >> 24] & 0xff000000) ^ (Te4[(t2 >> 16) & 0xff] & 0x00ff0000) ^
                      (Te4[(t3 >> 8) & 0xff] & 0x0000ff00) ^ (Te4[t0 & 0xff] & 0xff) ^ rk[1]);
  PutU32(out + 8, (Te4[t2 >> 24] & 0xff000000) ^ (Te4[(t3 >> 16) & 0xff] & 0x00ff0000) ^
                      (Te4[(t0 >> 8) & 0xff] & 0x0000ff00) ^ (Te4[t1 & 0xff] & 0xff) ^ rk[2]);
  PutU32(out + 12, (Te4[t3 >> 24] & 0xff000000) ^ (Te4[(t0 >> 16) & 0xff] & 0x00ff0000) ^
                       (Te4[(t1 >> 8) & 0xff] & 0x0000ff00) ^ (Te4[t2 & 0xff] & 0xff) ^ rk[3]);
}

void AESDecryptChunk(const uint32_t rk[60], const uint8_t in[16], uint8_t out[16]) {
  uint32_t s0 = GetU32(in) ^ rk[0], s1 = GetU32(in + 4) ^ rk[1];
  uint32_t s2 = GetU32(in + 8) ^ rk[2], s3 = GetU32(in + 12) ^ rk[3];
  uint32_t t0, t1, t2, t3;
  for (int r = 1;; ++r) {
    rk += 4;
    // Here the bytes come from s0, s3, s2 and s1, the row shift in the other direction. rk must be
    // the dec schedule, whose inner keys are already transformed to suit these tables.
    t0 = Td0[s0 >> 24] ^ Td1[(s3 >> 16) & 0xff] ^ Td2[(s2 >> 8) & 0xff] ^ Td3[s1 & 0xff] ^ rk[0];
    t1 = Td0[s1 >> 24] ^ Td1[(s0 >> 16) & 0xff] ^ Td2[(s3 >> 8) & 0xff] ^ Td3[s2 & 0xff] ^ rk[1];
    t2 = Td0[s2 >> 24] ^ Td1[(s1 >> 16) & 0xff] ^ Td2[(s0 >> 8) & 0xff] ^ Td3[s3 & 0xff] ^ rk[2];
    t3 = Td0[s3 >> 24] ^ Td1[(s2 >> 16) & 0xff] ^ Td2[(s1 >> 8) & 0xff] ^ Td3[s0 & 0xff] ^ rk[3];
    if (r == 13) break;
    s0 = t0; s1 = t1; s2 = t2; s3 = t3;
  }
  rk += 4;
  PutU32(out, (Td4[t0 >> 24] & 0xff000000) ^ (Td4[(t3 >> 16) & 0xff] & 0x00ff0000) ^
                  (Td4[(t2 >> 8) & 0xff] & 0x0000ff00) ^ (Td4[t1 & 0xff] & 0xff) ^ rk[0]);
  PutU32(out + 4, (Td4[t1 >> 24] & 0xff000000) ^ (Td4[(t0 >> 16) & 0xff] & 0x00ff0000) ^
                      (Td4[(t3 >> 8) & 0xff] & 0x0000ff00) ^ (Td4[t2 & 0xff] & 0xff) ^ rk[1]);
  PutU32(out + 8, (Td4[t2 >> 24] & 0xff000000) ^ (Td4[(t1 >> 16) & 0xff] & 0x00ff0000) ^
                      (Td4[(t0 >> 8) & 0xff] & 0x0000ff00) ^ (Td4[t3 & 0xff] & 0xff) ^ rk[2]);
  PutU32(out + 12, (Td4[t3 >> 24] & 0xff000000) ^ (Td4[(t2 >> 16) & 0xff] & 0x00ff0000) ^
                       (Td4[(t1 >> 8) & 0xff] & 0x0000ff00) ^ (Td4[t0 & 0xff] & 0xff) ^ rk[3]);
}

namespace {
// XORs the number, lowest byte first, into each of the four words; 0x01020304 goes in as 04 03 02
// 01. Applying it twice restores the block.
inline void Tweak(uint8_t block[16], uint32_t t) {
  for (int i = 0; i < 16; i += 4) {
    block[i] ^= uint8_t(t);
    block[i + 1] ^= uint8_t(t >> 8);
    block[i + 2] ^= uint8_t(t >> 16);
    block[i + 3] ^= uint8_t(t >> 24);
  }
}
// Bytes past the end of the source read as zero: with srcLength 20, the chunk at 16 gets 4 source
// bytes and 12 zeros.
inline void LoadChunk(uint8_t chunk[16], const uint8_t* src, size_t srcLength, size_t at) {
  if (at + 16 <= srcLength) {
    std::memcpy(chunk, src + at, 16);
  } else {
    std::memset(chunk, 0, 16);
    if (at < srcLength) std::memcpy(chunk, src + at, srcLength - at);
  }
}
}  // namespace

// length counts the output and may exceed srcLength, in which case zero padding is encrypted as
// well. A length that is no multiple of 16 returns 0 with nothing written.
size_t AESCipherKxEFBlockBufferToBuffer(const uint32_t enc[60], const uint8_t* src,
                                        size_t srcLength, uint8_t* dst, size_t length,
                                        uint32_t firstTweak) {
  if (length % 16 != 0) return 0;
  uint8_t chunk[16];
  uint32_t t = firstTweak;
  // The number grows by one per chunk, so a buffer can be done in pieces: a second piece starting
  // at byte 512 continues with firstTweak + 32.
  for (size_t at = 0; at < length; at += 16, ++t) {
    LoadChunk(chunk, src, srcLength, at);
    Tweak(chunk, t);
    AESEncryptChunk(enc, chunk, dst + at);
  }
  return length;
}

size_t AESInverseCipherKxEFBlockBufferToBuffer(const uint32_t dec[60], const uint8_t* src,
                                               size_t srcLength, uint8_t* dst, size_t length,
                                               uint32_t firstTweak) {
  if (length % 16 != 0) return 0;
  uint8_t chunk[16];
  uint32_t t = firstTweak;
  for (size_t at = 0; at < length; at += 16, ++t) {
    LoadChunk(chunk, src, srcLength, at);
    // Mirrors the encrypting order: the number went in before the cipher, so it comes off after
    // it. Since each chunk is loaded into a local copy first, src and dst may be the same buffer.
    AESDecryptChunk(dec, chunk, dst + at);
    Tweak(dst + at, t);
  }
  return length;
}

}  // namespace foldkeep
