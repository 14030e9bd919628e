// KxCrypto2: the cryptography plug-in's exported classes. Programs reach the
// commands through the entry points (letters A, D, H, R); these classes are
// exported for callers written against the plug-in directly.
//
// Every method that fails raises its message text (a const char*) to its
// direct caller. With -static each module has its own unwinder, so such a
// text can only be caught inside this module: callers in other modules use
// the entry points, which catch every text and answer 0.
#pragma once
#include <cstdint>

// CryptoAPI handles are pointer-sized words; kept as such here so that this
// header needs no windows.h.
typedef uintptr_t KxCryptHandle;

class Vorka {
 public:
  static const uint32_t kBlockSize = 76;
  Vorka(const void* block, uint32_t length);
  ~Vorka();
  Vorka& operator=(const Vorka& other);

  // Word 7 of the environment block: the end of the runtime's data area.
  uint8_t* highWaterMark() const;

  // The item at `at`: after a 0x01 or 0x03 it runs to the next 0x03 or 0x02
  // at the same nesting; 0 when a nested list runs past `length`; at 0x00
  // nothing; at any other byte the whole rest.
  static uint32_t nextItem(const uint8_t* at, uint32_t length, const uint8_t** item);
  static int compare(const uint8_t* a, uint32_t aLength, const uint8_t* b, uint32_t bLength);
  static int compare(const uint8_t* a, uint32_t aLength, const uint8_t* b, uint32_t bLength,
                     bool foldCase);

 private:
  uint8_t block_[kBlockSize];
};

class AES {
 public:
  AES();
  AES(const AES& other);
  ~AES();
  AES& operator=(const AES& other);

  uint32_t initializeCipherMode(uint8_t* buffer, uint32_t length, uint32_t start);
  uint32_t setInitializationVector(uint8_t* buffer, uint32_t length, uint32_t start);
  uint32_t setSessionKey(uint8_t* buffer, uint32_t length, uint32_t start);
  uint32_t getSessionKey(uint8_t* buffer, uint32_t length, uint32_t start);
  uint32_t encrypt(uint8_t* buffer, uint32_t length, uint32_t start);
  uint32_t decrypt(uint8_t* buffer, uint32_t length, uint32_t start);

  void setHashAlgorithm(uint32_t algorithm);
  uint32_t hash(uint8_t* buffer, uint32_t length, uint32_t start);
  uint32_t hashFromFile(uint8_t* buffer, uint32_t length, uint32_t start);

  bool verifyCipherMode(uint32_t mode);
  bool verifyInitializationVector(const uint8_t* bytes, uint32_t length);
  bool verifySessionKeyData(const uint8_t* bytes, uint32_t length);
  bool verifySessionKeyLength(uint32_t length);

 private:
  uint32_t crypt(uint8_t* buffer, uint32_t length, uint32_t start, bool encrypting);
  uint32_t digest(const uint8_t* data, uint32_t size, uint8_t* out);
  uint32_t exportKey(uint8_t* blob, uint32_t size);
  void release();
  void copyFrom(const AES& other);

  KxCryptHandle provider_;
  KxCryptHandle hashKey_;
  uint32_t hashAlgorithm_;
  KxCryptHandle sessionKey_;
  uint32_t sessionAlgorithm_;
  uint32_t cipherMode_;
  uint32_t ivLength_;
  uint8_t iv_[32];
};

class DiffieHellman {
 public:
  DiffieHellman();
  DiffieHellman(const DiffieHellman& other);
  ~DiffieHellman();
  DiffieHellman& operator=(const DiffieHellman& other);

  uint32_t setPrime(uint8_t* buffer, uint32_t length, uint32_t start);
  uint32_t getPrime(uint8_t* buffer, uint32_t length, uint32_t start);
  uint32_t setGenerator(uint8_t* buffer, uint32_t length, uint32_t start);
  uint32_t getGenerator(uint8_t* buffer, uint32_t length, uint32_t start);
  uint32_t setPrivateKey(uint8_t* buffer, uint32_t length, uint32_t start);
  uint32_t getPublicKey(uint8_t* buffer, uint32_t length, uint32_t start);
  uint32_t setSessionKey(uint8_t* buffer, uint32_t length, uint32_t start);
  uint32_t encrypt(uint8_t* buffer, uint32_t length, uint32_t start);
  uint32_t decrypt(uint8_t* buffer, uint32_t length, uint32_t start);

  bool verifyPrime(const uint8_t* bytes, uint32_t length);
  bool verifyGenerator(const uint8_t* bytes, uint32_t length);
  bool verifyPrivateKeyLength(uint32_t bits);
  bool verifySessionKeyLength(uint32_t bits);

 private:
  void release();
  void copyFrom(const DiffieHellman& other);

  KxCryptHandle provider_;
  KxCryptHandle agreedKey_;
  KxCryptHandle privateKey_;
  uint32_t primeLength_;
  uint8_t prime_[512];
  uint32_t generatorLength_;
  uint8_t generator_[512];
};

class RSA {
 public:
  RSA();
  RSA(const RSA& other);
  ~RSA();
  RSA& operator=(const RSA& other);

  uint32_t setEncryptionKeyFromFile(uint8_t* buffer, uint32_t length, uint32_t start);
  uint32_t setDecryptionKeyFromFile(uint8_t* buffer, uint32_t length, uint32_t start);
  uint32_t setEncryptionKey(uint8_t* buffer, uint32_t length, uint32_t start);
  uint32_t setDecryptionKey(uint8_t* buffer, uint32_t length, uint32_t start);
  uint32_t encrypt(uint8_t* buffer, uint32_t length, uint32_t start);
  uint32_t decrypt(uint8_t* buffer, uint32_t length, uint32_t start);

  bool verifyEncryptionKeyModulus(const uint8_t* bytes, uint32_t length);
  bool verifyEncryptionKeyPublicExponent(uint32_t exponent);
  bool verifyDecryptionKeyModulus(const uint8_t* bytes, uint32_t length);
  bool verifyDecryptionKeyPrime1(const uint8_t* bytes, uint32_t length);
  bool verifyDecryptionKeyPrime2(const uint8_t* bytes, uint32_t length);
  bool verifyDecryptionKeyExponent1(const uint8_t* bytes, uint32_t length);
  bool verifyDecryptionKeyExponent2(const uint8_t* bytes, uint32_t length);
  bool verifyDecryptionKeyCoefficient(const uint8_t* bytes, uint32_t length);
  bool verifyDecryptionKeyPrivateExponent(const uint8_t* bytes, uint32_t length);
  bool verifyDecryptionKeyPublicExponent(uint32_t exponent);

 private:
  bool verifyDecryptionKeyComponent(int component, const uint8_t* bytes, uint32_t length);
  void release();
  void copyFrom(const RSA& other);

  KxCryptHandle provider_;
  KxCryptHandle encryptionKey_;
  KxCryptHandle decryptionKey_;
};
