// Listsets written with ListsetWrite and loaded again, against writing and
// reading the same number of bytes with WriteFile and ReadFile; and a set
// compacted through its spill file, against copying the set's bytes once.
// Rows at 10x steps of size so that growth shows. Prints ratios; never a test.
#include "../bench_timing.h"
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include <foldkeep/ztool.h>

#include "eval/datastack.h"
#include "eval/raise.h"
#include "host/memory.h"
#include "sets/codeset_io.h"
#include "sets/member_storage.h"
#include "sets/set_compaction.h"
#include "sets/set_registry.h"

namespace {

// Ends the process, because the runtime code that raised the error must not be returned to. Exit
// code 2 keeps this apart from the benchmark's own failures, which return 1.
[[noreturn]] void OnError(uint32_t number, uint32_t extra) {
  std::fprintf(stderr, "runtime error %u (%u)\n", number, extra);
  ExitProcess(2);
}

using bench::Now;

// A listset of `bytes` bytes in list members of about 1000 bytes each
// ({element|element|...}); answers the set and the member count.
uint32_t BuildListset(uint32_t bytes, uint32_t* members, uint32_t slack) {
  uint32_t set = vorka::CreateSet('L');
  std::vector<uint8_t> value(1000, 'v');
  // Separators go to indexes 0, 10, 20 and so on to 990. The two lines after the loop must follow
  // it, as the opening byte replaces the separator at index 0. That leaves 99 separators, so 100
  // elements.
  for (size_t i = 0; i < value.size(); i += 10) value[i] = 0x03;
  value.front() = 0x01;
  value.back() = 0x02;
  uint32_t total = 0, n = 0;
  // Only whole members are stored, so the set can pass the requested size by up to 999 bytes:
  // 52,428 gives 53 members.
  while (total < bytes) {
    vorka::SetMember* m = vorka::StoreSetMember(set, n++, 'L', value.data(), static_cast<uint32_t>(value.size()));
    if (slack) vorka::ResizeMemberData(m, m->length + slack);
    total += static_cast<uint32_t>(value.size());
  }
  *members = n;
  return set;
}

// The reference: the same bytes written in one call and read back in one.
double WriteAndReadRaw(const char* path, std::vector<uint8_t>& buffer) {
  double t0 = Now();
  HANDLE h = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  DWORD done = 0;
  WriteFile(h, buffer.data(), static_cast<DWORD>(buffer.size()), &done, nullptr);
  CloseHandle(h);
  // The file is opened afresh for reading, so the reference pays for two opens and two closes as
  // well as the transfer.
  h = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  ReadFile(h, buffer.data(), static_cast<DWORD>(buffer.size()), &done, nullptr);
  CloseHandle(h);
  return Now() - t0;
}

// The callers start from 1e9, so the first round's time replaces it.
double Best(double a, double b) { return a < b ? a : b; }

}  // namespace

int main() {
  // Set before the other runtime calls, so that an error raised in any of them ends the run with a
  // message.
  vorka::SetRaiseErrorHandler(OnError);
  vorka::CreateDataStack();
  vorka::EnsureRuntimeHeap();
  ZToolInitialize(0);
  char tmp[MAX_PATH];
  GetTempPathA(MAX_PATH, tmp);
  char path[MAX_PATH], raw[MAX_PATH];
  // The process id keeps two runs at the same time from sharing files. GetTempPathA ends its
  // answer with a backslash, so none is added.
  std::snprintf(path, sizeof path, "%sbench_listsets_%lu.ls", tmp, GetCurrentProcessId());
  std::snprintf(raw, sizeof raw, "%sbench_listsets_raw_%lu.bin", tmp, GetCurrentProcessId());

  std::printf("listset write + load / WriteFile + ReadFile of the same bytes\n");
  for (uint32_t mb100 = 5; mb100 <= 5000; mb100 *= 10) {  // 0.05 MB .. 50 MB
    // The product needs 64 bits: 5000 * 1,048,576 is about 5.2 billion, more than a uint32_t
    // holds. The first row comes to 52,428 bytes.
    uint32_t bytes = static_cast<uint32_t>(static_cast<uint64_t>(mb100) * (1u << 20) / 100);
    uint32_t members = 0;
    uint32_t set = BuildListset(bytes, &members, 0);
    std::vector<uint8_t> buffer(bytes, 'r');
    double best = 1e9, ref = 1e9, bestWrite = 1e9, bestLoad = 1e9;
    for (int round = 0; round < 3; ++round) {
      double t0 = Now();
      if (vorka::ListsetWrite(1, set, reinterpret_cast<const uint8_t*>(path), std::strlen(path), nullptr) != 0) {
        std::fprintf(stderr, "cannot write %s\n", path);
        return 1;
      }
      double tw = Now();
      int32_t loaded = vorka::CodesetLoadByName('L', reinterpret_cast<const uint8_t*>(path), std::strlen(path));
      double t1 = Now();
      bestWrite = Best(bestWrite, tw - t0);
      bestLoad = Best(bestLoad, t1 - tw);
      if (loaded < 0) {
        std::fprintf(stderr, "load failed\n");
        return 1;
      }
      // The loaded copy is deleted in each round, after t1, so copies do not pile up and the
      // deletion is not timed.
      vorka::DeleteSet(static_cast<uint32_t>(loaded));
      best = Best(best, t1 - t0);
      ref = Best(ref, WriteAndReadRaw(raw, buffer));
    }
    vorka::DeleteSet(set);
    // All three ratios divide by the full write and read time of the reference. Each minimum is
    // taken on its own, so write and load can add up to less than the total: rounds of 3 + 5 and 4
    // + 3 give 7, but parts of 3 and 3.
    std::printf("  %6.2f MB, %6u members: %.2f (write %.2f, load %.2f)\n", mb100 / 100.0, members, best / ref,
                bestWrite / ref, bestLoad / ref);
  }

  std::printf("compaction (RS) / one copy of the set's bytes\n");
  for (uint32_t count = 100; count <= 100000; count *= 10) {
    double best = 1e9, ref = 1e9;
    // Each round builds a new set, because compaction removes the slack that it is meant to
    // measure.
    for (int round = 0; round < 3; ++round) {
      // Members of 100 bytes in blocks with 900 bytes of slack.
      uint32_t set = vorka::CreateSet('L');
      std::vector<uint8_t> value(100, 'v');
      value.front() = 0x01;
      value.back() = 0x02;
      for (uint32_t i = 0; i < count; ++i) {
        vorka::SetMember* m = vorka::StoreSetMember(set, i, 'L', value.data(), 100);
        vorka::ResizeMemberData(m, 1000);
      }
      // The vector is zeroed here, so its memory is already touched when the timed copy begins.
      std::vector<uint8_t> copy(static_cast<size_t>(count) * 100);
      double t0 = Now();
      for (uint32_t i = 0; i < count; ++i) {
        vorka::SetMember* m = vorka::GetSetMember(set, i);
        std::memcpy(copy.data() + static_cast<size_t>(i) * 100, m->data, m->length);
      }
      double t1 = Now();
      if (vorka::CompactSet(set) < 0) {
        std::fprintf(stderr, "compaction failed\n");
        return 1;
      }
      double t2 = Now();
      vorka::SetMember* m = vorka::GetSetMember(set, count - 1);
      // Checks, outside the timing, that the compaction did its work: the last member must still
      // exist and its block must be exactly as long as its data, 100 bytes instead of 1000.
      if (!m || m->capacity != m->length) {
        std::fprintf(stderr, "compaction left slack\n");
        return 1;
      }
      vorka::DeleteSet(set);
      ref = Best(ref, t1 - t0);
      best = Best(best, t2 - t1);
    }
    std::printf("  %6u members: %.1f\n", count, best / ref);
  }
  DeleteFileA(path);
  DeleteFileA(raw);
  return 0;
}
