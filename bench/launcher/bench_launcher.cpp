// Time from starting plix_startup.exe to the first line the runtime writes,
// against starting the runtime directly with the command line the launcher
// builds. The launcher's own work is the process-table walk, so the rows
// grow the process table by 10x steps with idle processes.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string Folder() {
  char path[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string p(path, n);
  return p.substr(0, p.find_last_of('\\') + 1);
}

std::string OwnName() {
  char path[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string p(path, n);
  return p.substr(p.find_last_of('\\') + 1);
}

bool RunToEnd(std::string cmd) {
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessA(nullptr, &cmd[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return false;
  WaitForSingleObject(pi.hProcess, 60000);
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return code == 0;
}

// Seconds from CreateProcess to the first line on the started program's
// standard output (read until every holder of the pipe has ended, so that
// rounds do not overlap); negative when the run failed.
double FirstLine(std::string cmd) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE read = nullptr, write = nullptr;
  CreatePipe(&read, &write, &sa, 0);
  SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOA si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = write;
  si.hStdError = write;
  PROCESS_INFORMATION pi{};
  LARGE_INTEGER f, a, b{};
  QueryPerformanceFrequency(&f);
  QueryPerformanceCounter(&a);
  BOOL ok = CreateProcessA(nullptr, &cmd[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
  CloseHandle(write);
  if (!ok) {
    CloseHandle(read);
    return -1;
  }
  std::string out;
  char buf[512];
  DWORD got = 0;
  bool line = false;
  while (ReadFile(read, buf, sizeof buf, &got, nullptr) && got) {
    out.append(buf, got);
    if (!line && out.find('\n') != std::string::npos) {
      QueryPerformanceCounter(&b);
      line = true;
    }
  }
  CloseHandle(read);
  WaitForSingleObject(pi.hProcess, 60000);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  if (!line) {
    fprintf(stderr, "no output line from: %s\n", cmd.c_str());
    return -1;
  }
  return double(b.QuadPart - a.QuadPart) / f.QuadPart;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

// Seconds a process that does nothing takes from CreateProcess to its end:
// the part of the launcher's cost that no launcher can avoid.
double EmptyProcess(std::string cmd) {
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  LARGE_INTEGER f, a, b;
  QueryPerformanceFrequency(&f);
  QueryPerformanceCounter(&a);
  if (!CreateProcessA(nullptr, &cmd[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return -1;
  WaitForSingleObject(pi.hProcess, 60000);
  QueryPerformanceCounter(&b);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return double(b.QuadPart - a.QuadPart) / f.QuadPart;
}

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--exit") return 0;
  if (argc == 3 && std::string(argv[1]) == "--idle") {
    HANDLE stop = OpenEventA(SYNCHRONIZE, FALSE, argv[2]);
    if (stop) WaitForSingleObject(stop, 120000);
    return 0;
  }
  std::string here = Folder();
  char temp[MAX_PATH];
  GetTempPathA(MAX_PATH, temp);
  std::string folder = std::string(temp) + "plix bench";
  CreateDirectoryA(folder.c_str(), nullptr);
  CreateDirectoryA((folder + "\\qv-system").c_str(), nullptr);
  std::string launcher = folder + "\\plix_startup.exe";
  std::string runtime = folder + "\\qv-system\\vorka.exe";
  std::string start = folder + "\\main_extension.vxs";
  if (!CopyFileA((here + "..\\..\\launcher\\plix_startup.exe").c_str(), launcher.c_str(), FALSE) ||
      !CopyFileA((here + "..\\..\\runtime\\Vorka.exe").c_str(), runtime.c_str(), FALSE)) {
    fprintf(stderr, "cannot copy the launcher and the runtime into %s\n", folder.c_str());
    return 1;
  }
  // The start program writes its first working value as one line.
  std::string source = folder + "\\main_extension.txt";
  FILE* f = fopen(source.c_str(), "wb");
  if (!f) return 1;
  fputs("0 C @Px,\"\\r\\n\"@Px;\n", f);
  fclose(f);
  if (!RunToEnd("\"" + here + "..\\..\\runtime\\sets\\tools\\vorka_pack.exe\" \"" + start + "\" --source \"" +
                source + "\"")) {
    fprintf(stderr, "packing the start file failed\n");
    return 1;
  }

  std::string viaLauncher = "\"" + launcher + "\"";
  // The command line the launcher builds, with the same caller name.
  std::string direct = "\"" + runtime + "\" \"" + start + "\" \"{" + OwnName() + "}\"";
  FirstLine(viaLauncher);  // warm the loader caches for both
  FirstLine(direct);

  const int rounds = 15;
  char eventName[64];
  snprintf(eventName, sizeof eventName, "plix_bench_idle_%lu", (unsigned long)GetCurrentProcessId());
  HANDLE stop = CreateEventA(nullptr, TRUE, FALSE, eventName);
  std::vector<HANDLE> idle;
  for (int extra : {1, 10, 100}) {
    while ((int)idle.size() < extra) {
      std::string cmd = "\"" + here + "bench_launcher.exe\" --idle " + eventName;
      STARTUPINFOA si{};
      si.cb = sizeof si;
      PROCESS_INFORMATION pi{};
      if (!CreateProcessA(nullptr, &cmd[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) break;
      CloseHandle(pi.hThread);
      idle.push_back(pi.hProcess);
    }
    std::vector<double> launched, started, empty;
    std::string nothing = "\"" + here + "bench_launcher.exe\" --exit";
    for (int i = 0; i < rounds; ++i) {
      double l = FirstLine(viaLauncher), d = FirstLine(direct), e = EmptyProcess(nothing);
      if (l < 0 || d < 0 || e < 0) return 1;
      launched.push_back(l);
      started.push_back(d);
      empty.push_back(e);
    }
    double l = Median(launched), d = Median(started), e = Median(empty);
    printf("first line, %3zu idle processes: launcher %.1f ms, runtime directly %.1f ms, ratio %.2f"
           " (an empty process first: ratio %.2f)\n",
           idle.size(), l * 1000, d * 1000, l / d, (e + d) / d);
    fflush(stdout);
  }
  SetEvent(stop);
  for (HANDLE h : idle) {
    WaitForSingleObject(h, 10000);
    CloseHandle(h);
  }
  CloseHandle(stop);
  return 0;
}
