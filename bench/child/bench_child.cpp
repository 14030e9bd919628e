// A child runtime's start to its acknowledgement: this program plays the
// parent, hands the child a block with a first value of 1 KB to 1 MB and
// times CreateProcess to the CHILD event. The reference starts a minimal
// program that sets a named event, in the same run.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "vorka/child_link.h"

namespace link = vorka::child_link;

// The directory of this executable with its trailing backslash. The search takes the last '\\' and
// adds one; for a name without a backslash npos + 1 wraps to 0, so the result is empty and paths
// built on it are relative.
static std::string Folder() {
  char path[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string p(path, n);
  return p.substr(0, p.find_last_of('\\') + 1);
}

static double Now() {
  LARGE_INTEGER f, c;
  QueryPerformanceFrequency(&f);
  QueryPerformanceCounter(&c);
  return double(c.QuadPart) / f.QuadPart;
}

// Starts `cmd`, waits for `event` (timed) and then for the end (not timed).
static double StartToEvent(std::string cmd, HANDLE event, bool inherit) {
  // `cmd` is taken by value because CreateProcessA wants a writable command line.
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  double a = Now();
  if (!CreateProcessA(nullptr, &cmd[0], nullptr, nullptr, inherit, 0, nullptr, nullptr, &si, &pi)) return -1;
  // Waiting on the process too ends the wait early when it exits without setting the event. The
  // event must stay at index 0: the setter may already have exited when the wait looks, and with
  // both signalled the lowest index is returned.
  HANDLE waits[2] = {event, pi.hProcess};
  DWORD w = WaitForMultipleObjects(2, waits, FALSE, 30000);
  double b = Now();
  // The next start must not overlap with this process, and ChildStart releases its block only
  // after this returns.
  WaitForSingleObject(pi.hProcess, 30000);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return w == WAIT_OBJECT_0 ? b - a : -1;
}

// Gives each reference event its own name within this process; the process id in the name
// separates runs.
static int g_serial = 0;

// One child start on a fresh block holding a first value of `valueBytes`.
static double ChildStart(const std::string& vorka, const std::string& program, uint32_t valueBytes) {
  // Makes the mapping handle inheritable, so the number written into the command line is also
  // valid in the child.
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  uint32_t size = link::BlockSize(valueBytes, 0, 0);
  HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, &inherit, PAGE_READWRITE, 0, size, nullptr);
  if (!mapping) return -1;
  auto* block = static_cast<uint8_t*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0));
  if (!block) return -1;
  // Section offsets. The value is preceded by a 4-byte length, so for 1,024 bytes the next offsets
  // are kValueSection + 1028 and + 1032. The four bytes between them stay zero, as paging-file
  // memory starts zeroed.
  uint32_t header[5] = {link::kParentSection, link::kValueSection, link::kValueSection + 4 + valueBytes,
                        link::kValueSection + 8 + valueBytes, 0};
  std::memcpy(block, header, sizeof header);
  uint32_t pid = GetCurrentProcessId();
  std::memcpy(block + link::kParentSection + 4 * link::kParentPidWord, &pid, 4);
  std::memcpy(block + link::kValueSection, &valueBytes, 4);
  std::memset(block + link::kValueSection + 4, 'v', valueBytes);
  std::string handle = std::to_string(reinterpret_cast<uintptr_t>(mapping));
  // Created before the child starts, under a name holding the same handle number as the command
  // line.
  HANDLE event = CreateEventA(nullptr, FALSE, FALSE, (link::kChildEventPrefix + handle).c_str());
  std::string cmd = vorka + " \"" + program + "\" " + link::kTailMark + handle + link::kTailMark;
  double t = event ? StartToEvent(cmd, event, true) : -1;
  if (event) CloseHandle(event);
  UnmapViewOfFile(block);
  CloseHandle(mapping);
  return t;
}

static double Reference(const std::string& setter) {
  std::string name = "bench_child_reference_" + std::to_string(GetCurrentProcessId()) + "_" + std::to_string(++g_serial);
  HANDLE event = CreateEventA(nullptr, FALSE, FALSE, name.c_str());
  if (!event) return -1;
  double t = StartToEvent(setter + " " + name, event, false);
  CloseHandle(event);
  return t;
}

int main() {
  const int rounds = 10;
  std::string here = Folder();
  std::string program = here + "empty.vks";
  std::string pack = "\"" + here + "..\\..\\runtime\\sets\\tools\\vorka_pack.exe\" \"" + program + "\" --source \"" +
                     here + "empty.vks.txt\"";
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessA(nullptr, &pack[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return 1;
  WaitForSingleObject(pi.hProcess, 60000);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  std::string vorka = "\"" + here + "..\\..\\runtime\\Vorka.exe\"";
  std::string setter = "\"" + here + "bench_event_setter.exe\"";
  // Warm the loader caches for both.
  Reference(setter);
  ChildStart(vorka, program, 1024);
  printf("child start to acknowledgement, against a program that sets a named event (%d rounds each)\n", rounds);
  // Gives four rows: 1,024, 10,240, 102,400 and 1,024,000 bytes.
  for (uint32_t bytes = 1024; bytes <= (1u << 20); bytes *= 10) {
    double ref = 0, run = 0;
    for (int i = 0; i < rounds; ++i) {
      // Reference and child alternate within a round, so a slow drift of the machine affects both
      // sums alike.
      double r = Reference(setter), c = ChildStart(vorka, program, bytes);
      if (r < 0 || c < 0) {
        fprintf(stderr, "a start failed at %u bytes\n", bytes);
        return 1;
      }
      ref += r;
      run += c;
    }
    printf("  first value %8u bytes: child %.1f ms, reference %.1f ms, ratio %.2f\n", bytes, run * 1000 / rounds,
           ref * 1000 / rounds, run / ref);
  }
  return 0;
}
