// The error dumps of a runtime holding 100 listsets of growing size (1 KB to
// 1 MB each), written by WriteDumps into a plain dump folder, against the
// same bytes written with CreateFile and one WriteFile per set file (the
// buffers made before the clock starts). Rows at 10x steps of set size so
// that growth shows; "grow" is the dumps' time over the row before (10 for
// linear growth). Prints ratios, never a test.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dump/dump.h"
#include "eval/datastack.h"
#include "eval/evaluator.h"
#include "eval/raise.h"
#include "host/memory.h"
#include "sets/member_storage.h"
#include "sets/set_registry.h"

// What the runtime's start-up provides to the folder built-ins the dump
// writer links; a benchmark has no start file.
namespace vorka {
char RuntimeFolder[MAX_PATH] = "C:\\";
const char* CommandLineRest = "";
}  // namespace vorka

using namespace vorka;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void OnError(uint32_t number, uint32_t extra) {
  std::fprintf(stderr, "runtime error %u (%u)\n", number, extra);
  ExitProcess(2);
}

double Since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

uint64_t FolderBytes(const std::string& folder, const char* pattern) {
  WIN32_FIND_DATAA fd;
  HANDLE h = FindFirstFileA((folder + "\\" + pattern).c_str(), &fd);
  uint64_t n = 0;
  if (h == INVALID_HANDLE_VALUE) return 0;
  do n += (static_cast<uint64_t>(fd.nFileSizeHigh) << 32) | fd.nFileSizeLow;
  while (FindNextFileA(h, &fd));
  FindClose(h);
  return n;
}

}  // namespace

int main() {
  SetRaiseErrorHandler(OnError);
  CreateDataStack();
  EnsureRuntimeHeap();
  InitializeEvaluator();
  char temp[MAX_PATH];
  GetTempPathA(MAX_PATH, temp);
  std::string folder = std::string(temp) + "vorka_bench_dumps";
  std::string raw = std::string(temp) + "vorka_bench_dumps_raw";
  CreateDirectoryA(folder.c_str(), nullptr);
  CreateDirectoryA(raw.c_str(), nullptr);
  std::snprintf(DumpFolder, sizeof DumpFolder, "%s", folder.c_str());
  PlainDumps = true;

  // List members of 1000 bytes ({element|element|...}).
  std::vector<uint8_t> value(1000, 'v');
  for (size_t i = 0; i < value.size(); i += 10) value[i] = 0x03;
  value.front() = 0x01;
  value.back() = 0x02;

  const uint32_t kSets = 100;
  std::printf("%-10s %10s %12s %12s %8s %6s\n", "set bytes", "MB", "WriteDumps s", "WriteFile s", "ratio", "grow");
  double last = 0;
  for (uint32_t size = 1000; size <= 1000000; size *= 10) {
    std::vector<uint32_t> sets;
    for (uint32_t k = 0; k < kSets; ++k) {
      uint32_t set = CreateSet('L');
      for (uint32_t m = 0; m * value.size() < size; ++m)
        StoreSetMember(set, m, 'L', value.data(), static_cast<uint32_t>(value.size()));
      sets.push_back(set);
    }
    auto t0 = Clock::now();
    int32_t result = WriteDumps();
    double dumps = Since(t0);
    uint64_t written = FolderBytes(folder, "s*.vks");

    // The reference: one file per set of the same size as its dump file.
    std::vector<std::vector<uint8_t>> images(kSets, std::vector<uint8_t>(written / kSets, 'x'));
    t0 = Clock::now();
    for (uint32_t k = 0; k < kSets; ++k) {
      std::string path = raw + "\\s" + std::to_string(k) + ".vks";
      HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
      DWORD put = 0;
      WriteFile(h, images[k].data(), static_cast<DWORD>(images[k].size()), &put, nullptr);
      CloseHandle(h);
    }
    double reference = Since(t0);
    std::printf("%-10u %10.1f %12.4f %12.4f %8.2f %6.1f\n", size, static_cast<double>(written) / 1e6, dumps,
                reference, dumps / reference, last > 0 ? dumps / last : 0.0);
    if (result != 1 || written < static_cast<uint64_t>(kSets) * size) std::printf("  (the dumps were not written)\n");
    last = dumps;
    for (uint32_t set : sets) DeleteSet(set);
  }
  return 0;
}
