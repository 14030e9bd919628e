// Start-to-exit time of the runtime on an empty program, against a minimal
// Win32 program that only creates a window and a thread.
#include <windows.h>

#include <cstdio>
#include <string>

static std::string Folder() {
  char path[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string p(path, n);
  return p.substr(0, p.find_last_of('\\') + 1);
}

// Seconds per start-to-exit, or a negative value when a run failed.
static double RunMany(std::string cmd, int rounds) {
  LARGE_INTEGER f, a, b;
  QueryPerformanceFrequency(&f);
  QueryPerformanceCounter(&a);
  for (int i = 0; i < rounds; ++i) {
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessA(nullptr, &cmd[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return -1;
    DWORD wait = WaitForSingleObject(pi.hProcess, 30000);
    DWORD code = 1;
    GetExitCodeProcess(pi.hProcess, &code);
    if (wait != WAIT_OBJECT_0) TerminateProcess(pi.hProcess, 1);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    if (wait != WAIT_OBJECT_0 || code != 0) {
      fprintf(stderr, "run failed (exit %lu): %s\n", (unsigned long)code, cmd.c_str());
      return -1;
    }
  }
  QueryPerformanceCounter(&b);
  return double(b.QuadPart - a.QuadPart) / f.QuadPart / rounds;
}

int main() {
  const int rounds = 20;
  std::string here = Folder();
  // The empty program is packed from its source text by the build's packer.
  std::string pack = "\"" + here + "..\\..\\runtime\\sets\\tools\\vorka_pack.exe\" \"" + here +
                     "empty.vks\" --source \"" + here + "empty.vks.txt\"";
  if (RunMany(pack, 1) < 0) return 1;
  // The runtime sits in the build's runtime folder, the empty program beside
  // this benchmark.
  std::string vorka = "\"" + here + "..\\..\\runtime\\Vorka.exe\" \"" + here + "empty.vks\"";
  std::string minimal = "\"" + here + "bench_minimal_win32.exe\"";
  RunMany(minimal, 2);  // warm the loader caches for both
  RunMany(vorka, 2);
  double ref = RunMany(minimal, rounds);
  double run = RunMany(vorka, rounds);
  if (ref <= 0 || run <= 0) return 1;
  printf("start-up: empty program %.1f ms, minimal Win32 program %.1f ms, ratio %.2f\n", run * 1000, ref * 1000,
         run / ref);
  return 0;
}
