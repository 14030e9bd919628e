// Known answers for the AES and hash commands. The first block of every AES
// case is a published vector (FIPS-197 appendix C, NIST SP 800-38A F.1 and
// F.2); the whole padded ciphertext was computed with `openssl enc` (PKCS #5
// padding, as the provider pads). Digests: RFC 1320 (MD4), RFC 1321 (MD5),
// FIPS 180-2 appendix examples (SHA-1, SHA-256, SHA-384, SHA-512).
#pragma once

namespace kxc {

struct AesVector {
  const char* name;
  int mode;            // the IC argument: 0 ECB, 1 CBC
  const char* key;     // hex
  const char* iv;      // hex, empty for none
  const char* plain;   // hex
  const char* nist;    // hex: the published first block
  const char* cipher;  // hex: the whole ciphertext
};

const AesVector kAesVectors[] = {
    {"fips197_aes128_ecb", 0, "000102030405060708090a0b0c0d0e0f", "", "00112233445566778899aabbccddeeff",
     "69c4e0d86a7b0430d8cdb78070b4c55a", "69c4e0d86a7b0430d8cdb78070b4c55a954f64f2e4e86e9eee82d20216684899"},
    {"fips197_aes192_ecb", 0, "000102030405060708090a0b0c0d0e0f1011121314151617", "",
     "00112233445566778899aabbccddeeff", "dda97ca4864cdfe06eaf70a0ec0d7191",
     "dda97ca4864cdfe06eaf70a0ec0d71913fe7286abde5f03943d5777020259626"},
    {"fips197_aes256_ecb", 0, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "",
     "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089",
     "8ea2b7ca516745bfeafc49904b4960899f3b7504926f8bd36e3118e903a4cd4a"},
    {"sp800_38a_cbc_aes128", 1, "2b7e151628aed2a6abf7158809cf4f3c", "000102030405060708090a0b0c0d0e0f",
     "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51", "7649abac8119b246cee98e9b12e9197d",
     "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b255e21d7100b988ffec32feeafaf23538"},
    {"sp800_38a_cbc_aes192", 1, "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
     "000102030405060708090a0b0c0d0e0f", "6bc1bee22e409f96e93d7e117393172a", "4f021db243bc633d7178183a9fa071e8",
     "4f021db243bc633d7178183a9fa071e8a647f1643b94812a175a13c8fa2014b2"},
    {"sp800_38a_cbc_aes256", 1, "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
     "000102030405060708090a0b0c0d0e0f", "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51",
     "f58c4c04d6e5f1ba779eabfb5f7bfbd6",
     "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d3a3aa5e0213db1a9901f9036cf5102d2"},
    // 15 bytes pad to one block.
    {"ecb_aes128_15_bytes", 0, "2b7e151628aed2a6abf7158809cf4f3c", "", "6bc1bee22e409f96e93d7e11739317", "",
     "21ea2ba3e445a0ef710a7c26618d1975"},
    // An 8-byte vector is zero-filled to the block.
    {"cbc_aes256_8_byte_iv", 1, "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
     "0102030405060708", "6bc1bee22e409f96e93d7e117393172a00", "",
     "35e92525156800ef56fa1168e0a31c97112f2753cb969e412637eec197ef11ff"},
    // CBC without a vector is CBC with a zero vector.
    {"cbc_aes256_no_iv", 1, "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", "", "616263", "",
     "f0e5a0466a99bcffbae804580f1e6a73"},
};

struct HashVector {
  const char* name;
  const char* item;     // the H command's first item
  const char* message;  // raw text
  const char* digest;   // hex
};

const HashVector kHashVectors[] = {
    {"md4_abc", "MD4", "abc", "a448017aaf21d8525fc10ae87aa6729d"},
    {"md4_message_digest", "MD4", "message digest", "d9130a8164549fe818874806e1c7014b"},
    {"md5_abc", "MD5", "abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"sha1_abc", "SHA1", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"sha1_448_bits", "SHA1", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {"sha256_abc", "SHA2-256", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"sha256_448_bits", "SHA2-256", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"sha384_abc", "SHA2-384", "abc",
     "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
    {"sha512_abc", "SHA2_512", "abc",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce8"
     "0e2a9ac94fa54ca49f"},
};

}  // namespace kxc
