// AES-256 in the table-driven 32-bit form, with the round-key word layout
// that the shared data maps carry: each word holds four schedule bytes read
// big-endian. Other library copies decrypt with schedules made here, so the
// layout is part of the shared format.
#pragma once
#include <cstddef>
#include <cstdint>

namespace foldkeep {

// Builds the encryption schedule and the equivalent-inverse-cipher schedule
// (60 words each) from a 32-byte key.
void AESKeySetup(const uint8_t key[32], uint32_t enc[60], uint32_t dec[60]);

void AESEncryptChunk(const uint32_t enc[60], const uint8_t in[16], uint8_t out[16]);
void AESDecryptChunk(const uint32_t dec[60], const uint8_t in[16], uint8_t out[16]);

// Tweaked chunk cipher over a run of 16-byte chunks. firstTweak is the tweak
// of the first chunk (its file offset / 16); each chunk's tweak block is that
// value as a little-endian word four times, XORed in before encryption and
// after decryption. length must be a multiple of 16, else nothing happens
// and 0 is answered; a source shorter than length reads as zero past its end.
// src and dst may be the same buffer. Answers length.
size_t AESCipherKxEFBlockBufferToBuffer(const uint32_t enc[60], const uint8_t* src,
                                        size_t srcLength, uint8_t* dst, size_t length,
                                        uint32_t firstTweak);
size_t AESInverseCipherKxEFBlockBufferToBuffer(const uint32_t dec[60], const uint8_t* src,
                                               size_t srcLength, uint8_t* dst, size_t length,
                                               uint32_t firstTweak);

}  // namespace foldkeep
