// Start-to-exit of a runtime whose start codeset is its resource 2000,
// against Vorka.exe loading the same codeset from its file; rows at 0.5, 5
// and 50 MB. The program (member 0) prints "from resource" and ends.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

std::string Folder() {
  char path[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string p(path, n);
  return p.substr(0, p.find_last_of('\\') + 1);
}

double Now() {
  LARGE_INTEGER f, t;
  QueryPerformanceFrequency(&f);
  QueryPerformanceCounter(&t);
  return double(t.QuadPart) / f.QuadPart;
}

// Seconds to the end of the command, negative when it failed.
double Run(std::string cmd) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE nul = CreateFileA("NUL", GENERIC_WRITE, FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
  STARTUPINFOA si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nul;
  si.hStdOutput = nul;
  si.hStdError = nul;
  PROCESS_INFORMATION pi{};
  double start = Now();
  BOOL ok = CreateProcessA(nullptr, &cmd[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
  CloseHandle(nul);
  if (!ok) return -1;
  DWORD wait = WaitForSingleObject(pi.hProcess, 120000);
  double seconds = Now() - start;
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  if (wait != WAIT_OBJECT_0) TerminateProcess(pi.hProcess, 1);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return wait == WAIT_OBJECT_0 && code == 0 ? seconds : -1;
}

double Best(const std::string& cmd) {
  double best = 1e9;
  for (int i = 0; i < 3; ++i) {
    double t = Run(cmd);
    if (t < 0) return -1;
    if (t < best) best = t;
  }
  return best;
}

}  // namespace

int main() {
  std::string here = Folder();
  std::string vorka = "\"" + here + "..\\..\\runtime\\Vorka.exe\" ";
  for (int count : {8, 80, 800}) {
    std::string n = std::to_string(count);
    std::string stamped = "\"" + here + "bench_runtime_" + n + ".image\"";
    std::string file = vorka + "\"" + here + "bench_set_" + n + ".vks\"";
    Run(stamped);  // warm the file cache for both
    Run(file);
    double resource = Best(stamped), ref = Best(file);
    if (resource < 0 || ref < 0) {
      fprintf(stderr, "a run failed at %d members\n", count);
      return 1;
    }
    printf("start codeset %5.1f MB: from resource %.1f ms, from file %.1f ms, ratio %.2f\n", count / 16.0,
           resource * 1000, ref * 1000, resource / ref);
  }
  return 0;
}
