// Encrypted temporary files against plain ones on the same disk, and the
// table-driven cipher against a table-free one. Prints ratios only.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "aes.h"
#include "foldkeep/ztool.h"

namespace {

double Now() {
  LARGE_INTEGER f, c;
  QueryPerformanceFrequency(&f);
  QueryPerformanceCounter(&c);
  return double(c.QuadPart) / double(f.QuadPart);
}

struct Times {
  double write, read;
};

Times Transfer(const std::wstring& name, size_t total, size_t chunk) {
  std::vector<char> buf(chunk, 'x');
  double t0 = Now();
  HANDLE h = ZToolCreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0,
                              nullptr);
  for (size_t done = 0; done < total; done += chunk) {
    DWORD put;
    ZToolWriteFile(h, buf.data(), DWORD(chunk), &put, nullptr);
  }
  double t1 = Now();
  // Writing left the position at the end of the file; without the rewind the first read would get
  // nothing and the loop would time no data.
  ZToolSetFilePointer(h, 0, nullptr, FILE_BEGIN);
  DWORD got = 0;
  while (ZToolReadFile(h, buf.data(), DWORD(chunk), &got, nullptr) && got) {
  }
  double t2 = Now();
  ZToolCloseHandle(h);
  return {t1 - t0, t2 - t1};
}

// Byte-wise AES-256 over the state bytes: the S-box is the only table, the
// column mixing is computed with field multiplications.
uint8_t Mul(uint8_t a, uint8_t b) {
  uint8_t r = 0;
  while (b) {
    if (b & 1) r ^= a;
    // Doubles a in the AES field: when the top bit falls out, 0x1B is folded back in. Mul(0x80, 2)
    // skips the first bit of b, turns a into 0x1B, and adds that for the second bit.
    a = uint8_t((a << 1) ^ ((a & 0x80) ? 0x1B : 0));
    b >>= 1;
  }
  return r;
}
// Finds the field inverse by trying each y, with 0 standing for its own inverse, then applies the
// AES bit mixing. Slow, but main calls it just once per table entry.
uint8_t ComputeSub(uint8_t x) {
  uint8_t inv = 0;
  if (x)
    for (int y = 1; y < 256; ++y)
      if (Mul(x, uint8_t(y)) == 1) {
        inv = uint8_t(y);
        break;
      }
  uint8_t s = inv, r = 0x63;
  // XORs in s and its left rotations by 1 to 4. For x = 1 the inverse is 1, and 0x63 ^ 0x1F gives
  // 0x7C.
  for (int i = 0; i < 5; ++i) {
    r ^= s;
    s = uint8_t((s << 1) | (s >> 7));
  }
  return r;
}
// Filled by main before the first ReferenceEncrypt.
uint8_t gSbox[256];
uint8_t Sub(uint8_t x) { return gSbox[x]; }
// Encrypts st in place, column by column: byte r of column c is st[4 * c + r]. rk holds 15 round
// keys of four words, as AESKeySetup makes them for a 32-byte key.
void ReferenceEncrypt(const uint32_t rk[60], uint8_t st[16]) {
  auto addKey = [&](int round) {
    for (int c = 0; c < 4; ++c)
      for (int r = 0; r < 4; ++r) st[4 * c + r] ^= uint8_t(rk[4 * round + c] >> (24 - 8 * r));
  };
  addKey(0);
  for (int round = 1; round <= 14; ++round) {
    for (int i = 0; i < 16; ++i) st[i] = Sub(st[i]);
    // Row r moves left by r columns. The separate array is needed because later columns still read
    // the old bytes: t[14] comes from st[6], for example.
    uint8_t t[16];
    for (int c = 0; c < 4; ++c)
      for (int r = 0; r < 4; ++r) t[4 * c + r] = st[4 * ((c + r) % 4) + r];
    for (int i = 0; i < 16; ++i) st[i] = t[i];
    // The last AES round has no column mixing.
    if (round != 14)
      for (int c = 0; c < 4; ++c) {
        uint8_t* col = st + 4 * c;
        uint8_t a0 = col[0], a1 = col[1], a2 = col[2], a3 = col[3];
        col[0] = Mul(a0, 2) ^ Mul(a1, 3) ^ a2 ^ a3;
        col[1] = a0 ^ Mul(a1, 2) ^ Mul(a2, 3) ^ a3;
        col[2] = a0 ^ a1 ^ Mul(a2, 2) ^ Mul(a3, 3);
        col[3] = Mul(a0, 3) ^ a1 ^ a2 ^ Mul(a3, 2);
      }
    addKey(round);
  }
}

// Copies an encrypted file of the size through the library against the
// platform copy of a plain one of the same size.
void CopyRow(const std::wstring& dir, size_t total) {
  std::wstring plain = dir + L"fk_bench_copy_plain.bin", plainOut = dir + L"fk_bench_copy_plain.out";
  std::wstring enc = L"KxEF\\" + dir + L"fk_bench_copy_enc.bin";
  std::wstring encOut = L"KxEF\\" + dir + L"fk_bench_copy_enc.out";
  // The times are ignored here; the calls only create the two source files.
  Transfer(plain, total, 64u << 10);
  Transfer(enc, total, 64u << 10);
  double t0 = Now();
  BOOL a = CopyFileW(plain.c_str(), plainOut.c_str(), FALSE);
  double t1 = Now();
  BOOL b = ZToolCopyFileW(enc.c_str(), encOut.c_str(), FALSE);
  double t2 = Now();
  std::printf("copy %zu MB, encrypted through the library / plain CopyFileW: %.2f%s\n", total >> 20,
              (t2 - t1) / (t1 - t0), a && b ? "" : " (a copy failed)");
  for (const std::wstring* f : {&plain, &plainOut, &enc, &encOut}) ZToolDeleteFileW(f->c_str());
}

// Reads an encrypted file of the size in 64 KiB requests: overlapped
// (issued, then completed through the result call) against synchronous.
void OverlappedRow(const std::wstring& dir, size_t total) {
  const DWORD chunk = 64u << 10;
  std::wstring enc = L"KxEF\\" + dir + L"fk_bench_ov.bin";
  Transfer(enc, total, chunk);
  std::vector<char> buf(chunk);
  HANDLE h = ZToolCreateFileW(enc.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr);
  HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  size_t okBytes = 0;
  double t0 = Now();
  for (size_t at = 0; at < total; at += chunk) {
    // Only the low half of the offset is set, which holds for sizes below 4 GB.
    OVERLAPPED ov{};
    ov.Offset = DWORD(at);
    ov.hEvent = ev;
    DWORD got = 0;
    // A read may finish at once or be pending. The TRUE waits for it, so no more than one request
    // is open and buf and the event can be reused.
    if (ZToolReadFile(h, buf.data(), chunk, &got, &ov) ||
        (GetLastError() == ERROR_IO_PENDING && ZToolGetOverlappedResult(h, &ov, &got, TRUE)))
      okBytes += got;
  }
  double t1 = Now();
  ZToolCloseHandle(h);
  // Reopened without the overlapped flag, so that the reads advance the file position themselves.
  h = ZToolCreateFileW(enc.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  double t2 = Now();
  DWORD got = 0;
  while (ZToolReadFile(h, buf.data(), chunk, &got, nullptr) && got) {
  }
  double t3 = Now();
  ZToolCloseHandle(h);
  CloseHandle(ev);
  ZToolDeleteFileW(enc.c_str());
  std::printf("read %zu MB encrypted, overlapped / synchronous: %.2f%s\n", total >> 20,
              (t1 - t0) / (t3 - t2), okBytes == total ? "" : " (short read)");
}

}  // namespace

int main() {
  if (!ZToolInitialize(0)) return 1;
  wchar_t tmp[MAX_PATH];
  GetTempPathW(MAX_PATH, tmp);
  std::wstring plain = std::wstring(tmp) + L"fk_bench_plain.bin";
  std::wstring enc = L"KxEF\\" + std::wstring(tmp) + L"fk_bench_enc.bin";
  const size_t total = 100u << 20, chunk = 64u << 10;
  Times p = Transfer(plain, total, chunk);
  Times e = Transfer(enc, total, chunk);
  ZToolDeleteFileW(plain.c_str());
  ZToolDeleteFileW(enc.c_str());
  std::printf("sequential write 100 MB, time encrypted / time plain: %.2f\n", e.write / p.write);
  std::printf("sequential read 100 MB, time encrypted / time plain: %.2f\n", e.read / p.read);
  std::wstring dir(tmp);
  for (size_t mb : {1u, 10u, 100u}) CopyRow(dir, mb << 20);
  for (size_t mb : {1u, 10u, 100u}) OverlappedRow(dir, mb << 20);

  for (int i = 0; i < 256; ++i) gSbox[i] = ComputeSub(uint8_t(i));
  uint8_t key[32] = {1, 2, 3};
  uint32_t ek[60], dk[60];
  foldkeep::AESKeySetup(key, ek, dk);
  uint8_t block[16] = {}, check[16] = {};
  // Must run before ReferenceEncrypt, which overwrites block. Comparing the two results shows that
  // both ciphers do the same work before they are timed.
  foldkeep::AESEncryptChunk(ek, block, check);
  ReferenceEncrypt(ek, block);
  if (std::memcmp(block, check, 16) != 0) {
    std::printf("reference cipher disagrees\n");
    return 3;
  }
  // The reference gets a tenth of the rounds because it is slow; the ratio below divides each time
  // by its own count. It is reference time over table time, so above 1 the table-driven cipher is
  // faster.
  const int fast = 200000, slow = 20000;
  double t0 = Now();
  // Each result is the next input, so no encryption can be skipped, and the exit code reads the
  // final block.
  for (int i = 0; i < fast; ++i) foldkeep::AESEncryptChunk(ek, block, block);
  double t1 = Now();
  for (int i = 0; i < slow; ++i) ReferenceEncrypt(ek, block);
  double t2 = Now();
  std::printf("AES-256 chunk, table-driven speed / byte-wise reference speed: %.1f\n",
              ((t2 - t1) / slow) / ((t1 - t0) / fast));
  ZToolCleanup();
  return block[0] == 0x42 ? 2 : 0;
}
