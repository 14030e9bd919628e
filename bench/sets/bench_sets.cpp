// Loading a 50 MB codeset file with its digest verified, against the
// reference of reading the same file into memory and hashing it with the
// same provider. Prints the ratio; never a test.
#include "../bench_timing.h"
#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "eval/datastack.h"
#include "eval/raise.h"
#include "host/memory.h"
#include "sets/codeset_io.h"
#include "sets/set_registry.h"

namespace {

// Must not return to the runtime, so it reports the error and ends the process with code 2.
[[noreturn]] void OnError(uint32_t number, uint32_t extra) {
  std::fprintf(stderr, "runtime error %u (%u)\n", number, extra);
  ExitProcess(2);
}

using bench::Now;

// The reference side: one ReadFile for the whole file, then one SHA-256 pass over it. The digest
// itself is dropped, as only the time matters. A failed open, a short read or a missing provider
// answers false.
bool ReadAndHash(const char* path, std::vector<uint8_t>* buffer) {
  HANDLE h = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD size = GetFileSize(h, nullptr);
  // The caller passes the same vector each round, so only the first round pays for allocating and
  // zeroing it.
  buffer->resize(size);
  DWORD got = 0;
  bool ok = ReadFile(h, buffer->data(), size, &got, nullptr) && got == size;
  CloseHandle(h);
  HCRYPTPROV prov;
  HCRYPTHASH hash;
  // CRYPT_VERIFYCONTEXT suffices because hashing needs no stored key container.
  if (!ok || !CryptAcquireContextA(&prov, nullptr, "Microsoft Enhanced RSA and AES Cryptographic Provider",
                                   PROV_RSA_AES, CRYPT_VERIFYCONTEXT))
    return false;
  CryptCreateHash(prov, CALG_SHA_256, 0, 0, &hash);
  CryptHashData(hash, buffer->data(), size, 0);
  BYTE digest[32];
  DWORD n = 32;
  CryptGetHashParam(hash, HP_HASHVAL, digest, &n, 0);
  CryptDestroyHash(hash);
  CryptReleaseContext(prov, 0);
  return true;
}

}  // namespace

int main() {
  // Installed first, so that an error raised in the set-up below already ends through OnError.
  vorka::SetRaiseErrorHandler(OnError);
  vorka::CreateDataStack();
  vorka::EnsureRuntimeHeap();
  char tmp[MAX_PATH];
  GetTempPathA(MAX_PATH, tmp);
  char path[MAX_PATH];
  // The process id keeps runs at the same time from sharing a file.
  std::snprintf(path, sizeof path, "%sbench_sets_%lu.cs", tmp, GetCurrentProcessId());

  // 50 MB in members of varied sizes: many small code members, some lists,
  // and a few large bodies.
  uint32_t set = vorka::CreateSet('C');
  std::vector<uint8_t> body(4u << 20, 'x');
  uint32_t total = 0, member = 0;
  const uint32_t kTarget = 50u << 20;
  while (total < kTarget) {
    // Members 49, 99, 149 and so on get 1 MB; the others get 200 to 3199 bytes, such as 200 for
    // member 0 and 237 for member 1.
    uint32_t n = member % 50 == 49 ? (1u << 20) : 200 + (member * 37) % 3000;
    // Trims the last body to what is left of the target.
    if (total + n > kTarget) n = kTarget - total;
    vorka::StoreSetMember(set, member++, 'C', body.data(), n);
    total += n + 5;
  }
  vorka::CodesetDigestOptions = vorka::kDigestWriteOnListsetWrite;
  if (vorka::ListsetWrite(1, set, reinterpret_cast<const uint8_t*>(path), std::strlen(path), nullptr) != 0) {
    std::fprintf(stderr, "cannot write %s\n", path);
    return 1;
  }
  // Frees the built set, so that the rounds below work from the file alone.
  vorka::DeleteSet(set);

  double bestLoad = 1e9, bestRef = 1e9;
  std::vector<uint8_t> buffer;
  for (int round = 0; round < 5; ++round) {
    double t0 = Now();
    // Reading first also brings the file into the system cache for the load that follows; the best
    // of five rounds leaves a cold first read out of the reference.
    if (!ReadAndHash(path, &buffer)) return 1;
    double t1 = Now();
    int32_t loaded = vorka::CodesetLoadByName('C', reinterpret_cast<const uint8_t*>(path), std::strlen(path));
    double t2 = Now();
    if (loaded < 0) {
      std::fprintf(stderr, "load failed, flags %u\n", vorka::IoFailureFlags());
      return 1;
    }
    // Done after t2, so freeing is not timed and loaded sets do not pile up.
    vorka::DeleteSet(static_cast<uint32_t>(loaded));
    if (t1 - t0 < bestRef) bestRef = t1 - t0;
    if (t2 - t1 < bestLoad) bestLoad = t2 - t1;
  }
  DeleteFileA(path);
  std::printf("codeset load (%u members, 50 MB, digest verified) / read + SHA-256: %.2f\n", member,
              bestLoad / bestRef);
  return 0;
}
