// The file stacks through the built-in table, each as a ratio to a reference
// over the same file in the same run: Gc line by line against ReadFile in
// 64 KB blocks with a memchr line split, writing through Pn (64 KB values)
// and Pc (short lines) against WriteFile in 64 KB calls, and the same
// built-ins on a "KxEF\" path against the plain path. Rows at 10x steps show
// the growth; a ratio of 2.0 means twice the reference's time.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dispatch/dispatch.h"
#include "eval/datastack.h"
#include "eval/evaluator.h"
#include "files.h"
#include "foldkeep/ztool.h"
#include "startup/startup.h"

using namespace vorka;
using Clock = std::chrono::steady_clock;

// What the runtime's start-up provides to the file built-ins; a benchmark
// has no main window and no start file.
namespace vorka {
HWND MainWindow = nullptr;
RuntimeServices Services = {};
char RuntimeFolder[MAX_PATH] = "C:\\";
const char* CommandLineRest = "";
SECURITY_ATTRIBUTES* FileSecurityAttributes() { return nullptr; }
}  // namespace vorka

namespace {

template <class F>
double Best(int runs, F&& f) {
  double best = 1e30;
  for (int k = 0; k < runs; ++k) {
    auto t0 = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

void Row(const char* what, size_t n, double measured, double reference) {
  std::printf("%-44s %10zu bytes  %9.2f ms  ratio %.2f\n", what, n, measured * 1e3, measured / reference);
}

uint32_t Slot(const char* code) { return BuiltinSlotOf(code[0], code[1]); }

void Call(uint32_t slot, const std::string& value) {
  WorkingValue = {reinterpret_cast<Byte*>(const_cast<char*>(value.data())),
                  reinterpret_cast<Byte*>(const_cast<char*>(value.data())) + value.size()};
  CallBuiltinSlot(slot);
}

// Lines of 20 to 99 bytes ended by CR LF.
std::string Text(size_t n) {
  std::string t;
  t.reserve(n + 128);
  uint32_t x = 2026;
  while (t.size() < n) {
    x = x * 1103515245u + 12345u;
    size_t len = 20 + (x >> 16) % 80;
    for (size_t i = 0; i < len; ++i) t += static_cast<char>('a' + (x >> (i % 16)) % 26);
    t += "\r\n";
  }
  return t;
}

void WriteWhole(const std::string& path, const std::string& bytes) {
  HANDLE h = ZToolCreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  for (size_t at = 0; at < bytes.size();) {
    DWORD part = static_cast<DWORD>(std::min<size_t>(65536, bytes.size() - at)), done = 0;
    ZToolWriteFile(h, bytes.data() + at, part, &done, nullptr);
    at += done;
  }
  ZToolCloseHandle(h);
}

// Gc to the end of the file; answers the number of lines.
size_t ReadLines(const std::string& path) {
  Call(Slot("Or"), path);
  size_t lines = 0;
  uint32_t gc = Slot("Gc"), mf = Slot("MF");
  for (;;) {
    Call(mf, "");
    if (WorkingValue.length() == 0) break;
    Call(gc, "");
    ++lines;
  }
  Call(Slot("Cr"), "");
  return lines;
}

// ReadFile in 64 KB blocks, lines found with memchr; the line bytes are
// touched as Gc touches them (one pass), nothing is allocated.
// With `layer`, through the encrypted-file library as the built-ins read.
size_t ReadLinesPlain(const std::string& path, std::vector<char>& block, bool layer = false) {
  HANDLE h = layer ? ZToolCreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_SEQUENTIAL_SCAN, nullptr)
                   : CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  auto read = [&](DWORD* got) {
    return layer ? ZToolReadFile(h, block.data(), static_cast<DWORD>(block.size()), got, nullptr)
                 : ReadFile(h, block.data(), static_cast<DWORD>(block.size()), got, nullptr);
  };
  size_t lines = 0;
  bool partial = false;
  DWORD got;
  while (read(&got) && got) {
    const char* p = block.data();
    const char* end = p + got;
    while (p < end) {
      const char* cr = static_cast<const char*>(std::memchr(p, '\r', end - p));
      if (!cr) {
        partial = true;
        break;
      }
      ++lines;
      partial = false;
      p = cr + 1;
      if (p < end && *p == '\n') ++p;
    }
  }
  if (layer) ZToolCloseHandle(h);
  else CloseHandle(h);
  return lines + (partial ? 1 : 0);
}

void WriteThroughStack(const std::string& path, const std::string& bytes, size_t piece, const char* code) {
  Call(Slot("Oc"), path);
  uint32_t put = Slot(code);
  std::string part;
  for (size_t at = 0; at < bytes.size(); at += piece) {
    part.assign(bytes, at, std::min(piece, bytes.size() - at));
    Call(put, part);
  }
  Call(Slot("Cw"), "");
}

void WritePlain(const std::string& path, const std::string& bytes) {
  HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  for (size_t at = 0; at < bytes.size();) {
    DWORD part = static_cast<DWORD>(std::min<size_t>(65536, bytes.size() - at)), done = 0;
    WriteFile(h, bytes.data() + at, part, &done, nullptr);
    at += done;
  }
  CloseHandle(h);
}

// La over a folder of n files against FindFirstFileW/FindNextFileW with the
// names converted as the listing converts them.
void BenchListing(size_t n, const std::string& temp) {
  std::string dir = temp + "vorka_bench_listing_" + std::to_string(n);
  CreateDirectoryA(dir.c_str(), nullptr);
  for (size_t i = 0; i < n; ++i) {
    HANDLE h = CreateFileA((dir + "\\f" + std::to_string(i * 7919 % n) + ".txt").c_str(), GENERIC_WRITE, 0, nullptr,
                           CREATE_ALWAYS, 0, nullptr);
    CloseHandle(h);
  }
  std::string pattern = dir + "\\*";
  uint32_t la = Slot("La");
  size_t bytes = 0;
  double listing = Best(3, [&] {
    Call(la, pattern);
    bytes = WorkingValue.length();
  });
  std::wstring wide(pattern.begin(), pattern.end());
  double reference = Best(3, [&] {
    WIN32_FIND_DATAW d;
    char name[520];
    HANDLE f = FindFirstFileW(wide.c_str(), &d);
    do {
      WideCharToMultiByte(CP_ACP, 0, d.cFileName, -1, name, sizeof name, nullptr, nullptr);
    } while (FindNextFileW(f, &d));
    FindClose(f);
  });
  char what[64];
  std::snprintf(what, sizeof what, "La %zu files / FindNextFileW", n);
  Row(what, bytes, listing, reference);
  for (size_t i = 0; i < n; ++i) DeleteFileA((dir + "\\f" + std::to_string(i) + ".txt").c_str());
  RemoveDirectoryA(dir.c_str());
}

}  // namespace

int main() {
  if (!CreateDataStack()) return 1;
  InstallDataStackFaultHandler();
  ZToolInitialize(0);
  ResetBuiltinTable();
  InstallBuiltinDispatch();
  RegisterFileBuiltins();
  char temp[MAX_PATH];
  GetTempPathA(sizeof temp, temp);
  std::string plain = std::string(temp) + "vorka_bench_files.txt";
  std::string encrypted = "KxEF\\" + std::string(temp) + "vorka_bench_files.enc";
  // Making 100000 files takes minutes under Wine: the rows stop at 10000.
  for (size_t n : {100u, 1000u, 10000u}) BenchListing(n, temp);
  std::vector<char> block(65536);
  for (size_t n : {1000000u, 10000000u, 100000000u}) {
    std::string text = Text(n);
    WriteWhole(plain, text);
    WriteWhole(encrypted, text);
    size_t lines = 0, reference = 0;
    double gc = Best(3, [&] { lines = ReadLines(plain); });
    double ref = Best(3, [&] { reference = ReadLinesPlain(plain, block); });
    if (lines != reference) std::printf("line counts differ: %zu against %zu\n", lines, reference);
    Row("Gc lines / ReadFile 64 KB + memchr", text.size(), gc, ref);
    // The line built-ins refill in 4 KB reads: the same reference with that
    // block size shows what the platform's calls take.
    std::vector<char> small(4096);
    double ref4 = Best(3, [&] { ReadLinesPlain(plain, small); });
    Row("Gc lines / ReadFile 4 KB + memchr", text.size(), gc, ref4);
    double layer4 = Best(3, [&] { ReadLinesPlain(plain, small, true); });
    Row("Gc lines / ZToolReadFile 4 KB + memchr", text.size(), gc, layer4);
    double gcEncrypted = Best(3, [&] { ReadLines(encrypted); });
    Row("Gc lines, KxEF\\ / plain path", text.size(), gcEncrypted, gc);

    double write = Best(3, [&] { WritePlain(plain, text); });
    double pn = Best(3, [&] { WriteThroughStack(plain, text, 65536, "Pn"); });
    Row("Pn 64 KB values / WriteFile 64 KB", text.size(), pn, write);
    // Lines of 60 bytes: one call each, the line end included.
    // Each Pc is one platform write; the reference writes the same lines
    // one call each. Only up to 10 MB: a call costs about 0.1 ms under Wine.
    if (n <= 10000000u) {
      std::string shortLines(text.size() / 62 * 60, 'x');
      double pc = Best(1, [&] { WriteThroughStack(plain, shortLines, 60, "Pc"); });
      double lineCalls = Best(1, [&] {
        HANDLE h = CreateFileA(plain.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        char line[62];
        std::memset(line, 'x', 60);
        line[60] = '\r';
        line[61] = '\n';
        DWORD done;
        for (size_t at = 0; at < shortLines.size(); at += 60) WriteFile(h, line, 62, &done, nullptr);
        CloseHandle(h);
      });
      double layerCalls = Best(1, [&] {
        HANDLE h = ZToolCreateFileA(plain.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
        char line[62];
        std::memset(line, 'x', 60);
        line[60] = '\r';
        line[61] = '\n';
        DWORD done;
        for (size_t at = 0; at < shortLines.size(); at += 60) ZToolWriteFile(h, line, 62, &done, nullptr);
        ZToolCloseHandle(h);
      });
      Row("Pc 60-byte lines / WriteFile 64 KB", text.size(), pc, write);
      Row("Pc 60-byte lines / WriteFile per line", text.size(), pc, lineCalls);
      Row("Pc 60-byte lines / ZToolWriteFile per line", text.size(), pc, layerCalls);
    }
    double pnEncrypted = Best(3, [&] { WriteThroughStack(encrypted, text, 65536, "Pn"); });
    Row("Pn 64 KB values, KxEF\\ / plain path", text.size(), pnEncrypted, pn);
  }
  DeleteFileA(plain.c_str());
  ZToolDeleteFileA(encrypted.c_str());
  return 0;
}
