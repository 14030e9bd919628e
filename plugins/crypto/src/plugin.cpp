// KxCrypto2's entry points: the runtime's command letters A, D, H and R,
// initialisation, and the per-thread objects they run on.
#include <cstring>
#include <new>

#include "internal.h"
#include "vorka/plugin_abi.h"

using namespace kxcrypto;

namespace {

struct Objects {
  AES* aes = nullptr;
  RSA* rsa = nullptr;
  DiffieHellman* dh = nullptr;
};

// The objects belong to the thread that loaded the plug-in: other threads
// see none and their commands answer 0.
thread_local Objects* tObjects = nullptr;
Objects* gObjects = nullptr;
DWORD gLoadingThread = 0;

template <typename T>
T* Make() {
  try {
    return new T();
  } catch (...) {
    // The provider could not be acquired: the object stays missing.
    return nullptr;
  }
}

// Providers load DLLs of their own, so they are acquired on the loading
// thread after the load (at initialisation or the first command), never
// under the loader lock.
Objects* ObjectsOfThisThread() {
  // A pointer left from an earlier load of the module is not this load's.
  if (tObjects && tObjects == gObjects) return tObjects;
  tObjects = nullptr;
  if (GetCurrentThreadId() != gLoadingThread || gObjects) return nullptr;
  Objects* o = new (std::nothrow) Objects;
  if (!o) return nullptr;
  o->aes = Make<AES>();
  o->rsa = Make<RSA>();
  o->dh = Make<DiffieHellman>();
  gObjects = o;
  tObjects = o;
  return o;
}

void DestroyObjects() {
  Objects* o = gObjects;
  gObjects = nullptr;
  if (!o) return;
  try {
    delete o->dh;
    delete o->rsa;
    delete o->aes;
  } catch (...) {
  }
  delete o;
}

bool IsCommand(const uint8_t* buffer, uint32_t length) { return buffer && length > 0 && buffer[0] == 0x01; }

bool Word(const uint8_t* buffer, uint32_t length, const char* word) {
  size_t n = strlen(word);
  return length > n && memcmp(buffer + 1, word, n) == 0;
}

template <typename Run>
uint32_t Guarded(Run run) {
  try {
    return run();
  } catch (...) {
    // Every failure is the empty value; the text stays inside the module.
    return 0;
  }
}

uint32_t RunAes(AES* a, uint8_t* b, uint32_t n) {
  if (Word(b, n, "IC")) return a->initializeCipherMode(b, n, 3);
  if (Word(b, n, "IV")) return a->setInitializationVector(b, n, 3);
  if (Word(b, n, "IK")) return a->setSessionKey(b, n, 3);
  if (Word(b, n, "GK")) return a->getSessionKey(b, n, 3);
  if (Word(b, n, "EBB")) return a->encrypt(b, n, 4);
  if (Word(b, n, "DBB")) return a->decrypt(b, n, 4);
  return 0;
}

uint32_t RunDh(DiffieHellman* d, uint8_t* b, uint32_t n) {
  // "IP" and "GP" are told from "IPK" and "GPK" by the byte after the word.
  if (Word(b, n, "IP") && n > 3 && b[3] == 0x03) return d->setPrime(b, n, 3);
  if (Word(b, n, "GP") && n > 3 && (b[3] == 0x02 || b[3] == 0x03)) return d->getPrime(b, n, 3);
  if (Word(b, n, "IG")) return d->setGenerator(b, n, 3);
  if (Word(b, n, "GG")) return d->getGenerator(b, n, 3);
  if (Word(b, n, "IPK")) return d->setPrivateKey(b, n, 4);
  if (Word(b, n, "GPK")) return d->getPublicKey(b, n, 4);
  if (Word(b, n, "ISK")) return d->setSessionKey(b, n, 4);
  if (Word(b, n, "EBB")) return d->encrypt(b, n, 4);
  if (Word(b, n, "DBB")) return d->decrypt(b, n, 4);
  return 0;
}

uint32_t RunRsa(RSA* r, uint8_t* b, uint32_t n) {
  if (Word(b, n, "IEKF")) return r->setEncryptionKeyFromFile(b, n, 5);
  if (Word(b, n, "IDKF")) return r->setDecryptionKeyFromFile(b, n, 5);
  if (Word(b, n, "EBB")) return r->encrypt(b, n, 4);
  if (Word(b, n, "DBB")) return r->decrypt(b, n, 4);
  return 0;
}

struct HashChoice {
  ALG_ID algorithm;
  uint32_t flagAt;
};

// HashAlgorithmTable: by the start of the first item, in order.
bool ChooseHash(const uint8_t* item, uint32_t n, HashChoice* c) {
  auto starts = [&](const char* s) {
    size_t k = strlen(s);
    return n >= k && memcmp(item, s, k) == 0;
  };
  if (starts("MD5")) {
    *c = {CALG_MD5, 3};
  } else if (starts("SHA1")) {
    *c = {CALG_SHA1, 4};
  } else if (starts("SHA2")) {
    if (n < 8) return false;
    if (memcmp(item + 5, "256", 3) == 0)
      *c = {CALG_SHA_256, 4};
    else if (memcmp(item + 5, "512", 3) == 0)
      *c = {CALG_SHA_512, 4};
    else if (memcmp(item + 5, "384", 3) == 0)
      *c = {CALG_SHA_384, 4};
    else
      return false;
  } else if (starts("MD4")) {
    *c = {CALG_MD4, 3};
  } else {
    return false;
  }
  return true;
}

uint32_t RunHash(AES* a, uint8_t* b, uint32_t n) {
  const uint8_t* item = nullptr;
  uint32_t itemLength = Vorka::nextItem(b, n, &item);
  if (itemLength == 0) return 0;
  HashChoice c;
  if (!ChooseHash(item, itemLength, &c)) return 0;
  a->setHashAlgorithm(c.algorithm);
  uint32_t after = 1 + itemLength;
  bool file = c.flagAt < itemLength && item[c.flagAt] == 'F';
  return file ? a->hashFromFile(b, n, after) : a->hash(b, n, after);
}

}  // namespace

extern "C" {

uint32_t __stdcall AES_Functions(uint8_t* buffer, uint32_t length) {
  return Guarded([&]() -> uint32_t {
    if (!IsCommand(buffer, length)) return 0;
    Objects* o = ObjectsOfThisThread();
    return o && o->aes ? RunAes(o->aes, buffer, length) : 0;
  });
}

uint32_t __stdcall DH_Functions(uint8_t* buffer, uint32_t length) {
  return Guarded([&]() -> uint32_t {
    if (!IsCommand(buffer, length)) return 0;
    Objects* o = ObjectsOfThisThread();
    return o && o->dh ? RunDh(o->dh, buffer, length) : 0;
  });
}

uint32_t __stdcall Hash_Functions(uint8_t* buffer, uint32_t length) {
  return Guarded([&]() -> uint32_t {
    if (!IsCommand(buffer, length)) return 0;
    Objects* o = ObjectsOfThisThread();
    return o && o->aes ? RunHash(o->aes, buffer, length) : 0;
  });
}

uint32_t __stdcall RSA_Functions(uint8_t* buffer, uint32_t length) {
  return Guarded([&]() -> uint32_t {
    if (!IsCommand(buffer, length)) return 0;
    Objects* o = ObjectsOfThisThread();
    return o && o->rsa ? RunRsa(o->rsa, buffer, length) : 0;
  });
}

uint32_t __stdcall initializeVorka(void* block, uint32_t size) {
  return Guarded([&]() -> uint32_t {
    Vorka* copy = new Vorka(size ? block : nullptr, size);
    {
      Locked lock;
      delete shared().context;
      shared().context = copy;
    }
    ObjectsOfThisThread();
    return size;
  });
}

uint32_t __stdcall uninitializeVorka(void* buffer, uint32_t size) { return size; }

uint32_t __stdcall queryVorkaGUI(void* buffer, uint32_t size) { return 0; }

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  try {
    if (reason == DLL_PROCESS_ATTACH) {
      gLoadingThread = GetCurrentThreadId();
      StartShared();
    } else if (reason == DLL_PROCESS_DETACH) {
      // At process exit the providers' modules may already be gone.
      if (!reserved) DestroyObjects();
      StopShared();
    }
  } catch (...) {
    return reason == DLL_PROCESS_ATTACH ? FALSE : TRUE;
  }
  return TRUE;
}

}  // extern "C"
