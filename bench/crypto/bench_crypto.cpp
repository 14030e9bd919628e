// KxCrypto2 throughput as ratios against the platform called directly in the
// same run: AES-256-CBC through the A letter against CryptEncrypt with the
// same provider and key, SHA-256 through the H letter against CryptHashData.
// Both sides copy the plaintext into their buffer before each run (the
// encryption works in place), so the ratio shows what the plug-in adds: its
// key duplicate, its parsing and the move of the result to the buffer's start.
// Rows at 10x steps of input size; a ratio of 1.0 means no overhead.
#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "vorka/plugin_abi.h"

namespace {

double Now() {
  LARGE_INTEGER f, c;
  QueryPerformanceFrequency(&f);
  QueryPerformanceCounter(&c);
  return (double)c.QuadPart / (double)f.QuadPart;
}

template <class F>
double Best(int runs, F f) {
  double best = 1e30;
  for (int i = 0; i < runs; ++i) {
    double t = Now();
    f();
    t = Now() - t;
    if (t < best) best = t;
  }
  return best;
}

const BYTE kKey[32] = {0x60, 0x3d, 0xeb, 0x10, 0x15, 0xca, 0x71, 0xbe, 0x2b, 0x73, 0xae,
                       0xf0, 0x85, 0x7d, 0x77, 0x81, 0x1f, 0x35, 0x2c, 0x07, 0x3b, 0x61,
                       0x08, 0xd7, 0x2d, 0x98, 0x10, 0xa3, 0x09, 0x14, 0xdf, 0xf4};

}  // namespace

int main() {
  HMODULE dll = LoadLibraryA("KxCrypto2.dll");
  if (!dll) {
    fprintf(stderr, "bench_crypto: cannot load KxCrypto2.dll\n");
    return 1;
  }
  auto initialize = (VorkaDllInitializeFn)(void*)GetProcAddress(dll, MAKEINTRESOURCEA(VORKA_DLL_ORD_INITIALIZE));
  auto aes = (VorkaDllCommandFn)(void*)GetProcAddress(dll, MAKEINTRESOURCEA(1));
  auto hash = (VorkaDllCommandFn)(void*)GetProcAddress(dll, MAKEINTRESOURCEA(8));
  const uint32_t kMax = 64u << 20;
  const uint32_t kArea = kMax + 4096;
  uint8_t* area = (uint8_t*)VirtualAlloc(nullptr, kArea, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  uint8_t* reference = (uint8_t*)VirtualAlloc(nullptr, kArea, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  std::vector<uint8_t> plain(kMax);
  for (uint32_t i = 0; i < kMax; ++i) plain[i] = (uint8_t)(i * 131 + (i >> 11));
  VorkaDllEnvBlock env = {};
  env.highWaterMark = (uint32_t)(uintptr_t)(area + kArea);
  initialize(&env, sizeof env);

  // The plug-in's session key: {IK||key}; CBC is its initial mode.
  std::string ik = std::string("\x01IK\x03\x03", 5) + std::string((const char*)kKey, 32) + "\x02";
  memcpy(area, ik.data(), ik.size());
  if (aes(area, (uint32_t)ik.size()) != ik.size()) {
    fprintf(stderr, "bench_crypto: key not set\n");
    return 1;
  }
  // The reference: the same provider and key, called directly.
  HCRYPTPROV prov = 0;
  CryptAcquireContextA(&prov, nullptr, MS_ENH_RSA_AES_PROV_A, PROV_RSA_AES, CRYPT_VERIFYCONTEXT);
  struct {
    BLOBHEADER h;
    DWORD n;
    BYTE k[32];
  } blob = {{PLAINTEXTKEYBLOB, CUR_BLOB_VERSION, 0, CALG_AES_256}, 32, {}};
  memcpy(blob.k, kKey, 32);
  HCRYPTKEY key = 0;
  CryptImportKey(prov, (BYTE*)&blob, sizeof blob, 0, 0, &key);

  printf("%-12s %10s %12s %12s %7s\n", "operation", "bytes", "plugin ms", "direct ms", "ratio");
  for (uint32_t size = 65536; size <= kMax; size *= 10) {
    if (size > kMax) break;
    int runs = size <= (1u << 20) ? 20 : 3;
    uint32_t pluginAnswer = 0;
    DWORD directLength = 0;
    double p = Best(runs, [&] {
      area[0] = 1;
      memcpy(area + 1, "EBB\x03", 4);
      memcpy(area + 5, plain.data(), size);
      area[5 + size] = 2;
      pluginAnswer = aes(area, size + 6);
    });
    double d = Best(runs, [&] {
      memcpy(reference, plain.data(), size);
      directLength = size;
      CryptEncrypt(key, 0, TRUE, 0, reference, &directLength, kArea);
    });
    bool same = pluginAnswer == directLength && memcmp(area, reference, directLength) == 0;
    printf("%-12s %10u %12.2f %12.2f %7.2f%s\n", "aes256-cbc", size, p * 1e3, d * 1e3, p / d,
           same ? "" : "  (results differ)");
  }
  for (uint32_t size = 65536; size <= kMax; size *= 10) {
    int runs = size <= (1u << 20) ? 20 : 3;
    BYTE digest[32];
    uint32_t answer = 0;
    // The command value is written once; only the digest's 32 bytes at the
    // buffer's start are restored before each run.
    area[0] = 1;
    memcpy(area + 1, "SHA2-256\x03", 9);
    memcpy(area + 10, plain.data(), size);
    area[10 + size] = 2;
    BYTE head[32];
    memcpy(head, area, 32);
    double p = Best(runs, [&] {
      memcpy(area, head, 32);
      answer = hash(area, size + 11);
    });
    double d = Best(runs, [&] {
      HCRYPTHASH h = 0;
      CryptCreateHash(prov, CALG_SHA_256, 0, 0, &h);
      CryptHashData(h, plain.data(), size, 0);
      DWORD n = sizeof digest;
      CryptGetHashParam(h, HP_HASHVAL, digest, &n, 0);
      CryptDestroyHash(h);
    });
    bool same = answer == 32 && memcmp(area, digest, 32) == 0;
    printf("%-12s %10u %12.2f %12.2f %7.2f%s\n", "sha256", size, p * 1e3, d * 1e3, p / d,
           same ? "" : "  (results differ)");
  }
  CryptDestroyKey(key);
  CryptReleaseContext(prov, 0);
  FreeLibrary(dll);
  return 0;
}
