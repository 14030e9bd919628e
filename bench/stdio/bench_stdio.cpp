// Reading standard input through the reader thread (Gx {65536}, event 271,
// Gx nil) against a direct ReadFile loop on the same kind of pipe; and AN
// "localhost" against bare gethostbyname calls. The runtime's rows are
// timed by the program itself (MT before and after the work).
#include <winsock2.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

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

bool WriteText(const std::string& path, const std::string& text) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
  return true;
}

// Runs a command with a pipe as standard input fed `bytes` bytes in blocks
// of 64 KB; answers the seconds to its end, negative on failure, and what
// it wrote to standard output.
double RunFed(const std::string& command, size_t bytes, std::string* out = nullptr) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE inRead, inWrite, outRead, outWrite;
  if (!CreatePipe(&inRead, &inWrite, &sa, 65536)) return -1;
  if (!CreatePipe(&outRead, &outWrite, &sa, 65536)) return -1;
  SetHandleInformation(inWrite, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOA si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = inRead;
  si.hStdOutput = outWrite;
  si.hStdError = outWrite;
  PROCESS_INFORMATION pi{};
  std::string cmd = command;
  double start = Now();
  BOOL ok = CreateProcessA(nullptr, &cmd[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
  CloseHandle(inRead);
  CloseHandle(outWrite);
  if (!ok) {
    CloseHandle(inWrite);
    CloseHandle(outRead);
    return -1;
  }
  std::string captured;
  std::thread reader([&] {
    char b[4096];
    DWORD n = 0;
    while (ReadFile(outRead, b, sizeof b, &n, nullptr) && n) captured.append(b, n);
  });
  std::thread feeder([&] {
    static char block[65536];
    for (size_t at = 0; at < bytes;) {
      DWORD n = static_cast<DWORD>(bytes - at < sizeof block ? bytes - at : sizeof block), w = 0;
      if (!WriteFile(inWrite, block, n, &w, nullptr)) break;
      at += w;
    }
  });
  DWORD wait = WaitForSingleObject(pi.hProcess, 120000);
  double seconds = Now() - start;
  if (wait != WAIT_OBJECT_0) TerminateProcess(pi.hProcess, 1);
  CloseHandle(inWrite);  // a feeder still writing ends with the pipe
  feeder.join();
  reader.join();
  CloseHandle(outRead);
  if (out) *out = captured;
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  if (wait != WAIT_OBJECT_0 || code != 0) return -1;
  return seconds;
}

// The same pipe read here, 64 KB per ReadFile: the reference.
double DirectRead(size_t bytes) {
  HANDLE r, w;
  if (!CreatePipe(&r, &w, nullptr, 65536)) return -1;
  double start = Now();
  std::thread feeder([&] {
    static char block[65536];
    for (size_t at = 0; at < bytes;) {
      DWORD n = static_cast<DWORD>(bytes - at < sizeof block ? bytes - at : sizeof block), k = 0;
      if (!WriteFile(w, block, n, &k, nullptr)) break;
      at += k;
    }
    CloseHandle(w);
  });
  static char buffer[65536];
  DWORD got = 0;
  size_t total = 0;
  while (ReadFile(r, buffer, sizeof buffer, &got, nullptr) && got) total += got;
  feeder.join();
  CloseHandle(r);
  return total == bytes ? Now() - start : -1;
}

// The seconds between the program's two readings of its microsecond clock.
template <typename Run>
double Inside(Run run, const std::string& command, size_t bytes) {
  std::string out;
  if (run(command, bytes, &out) < 0) return -1;
  size_t bar = out.find('|');
  if (bar == std::string::npos) return -1;
  return (atof(out.c_str() + bar + 1) - atof(out.c_str())) / 1e6;
}

std::string Pack(const std::string& here, const std::string& name, const std::string& code) {
  std::string source = here + name + ".txt", codeset = here + name + ".vks";
  if (!WriteText(source, "0 C " + code + "\n")) return "";
  std::string cmd = "\"" + here + "..\\..\\runtime\\sets\\tools\\vorka_pack.exe\" \"" + codeset + "\" --source \"" +
                    source + "\"";
  return RunFed(cmd, 0) < 0 ? "" : codeset;
}

}  // namespace

int main() {
  std::string here = Folder();
  std::string vorka = "\"" + here + "..\\..\\runtime\\Vorka.exe\" ";
  // Each request asks for 64 KB; a pipe read answers what is there, so a
  // program asks until it has taken every byte (the rows are whole blocks).
  for (size_t mb10 : {1u, 10u, 100u}) {
    size_t bytes = mb10 * 1024 * 1024 / 10 / 65536 * 65536;
    std::string code;
    code = "@MT@Px,\"|\"@Px,";
    for (size_t k = 0; k < bytes / 65536; ++k) code += "{65536}@Gx,\"271\"@JK,\"\\x00\"@Gx,";
    code += "@MT@Px;";
    std::string program = Pack(here, "bench_gx_" + std::to_string(mb10), code);
    double ref = 1e9, run = 1e9;
    for (int i = 0; i < 3; ++i) {
      double r = DirectRead(bytes), t = Inside(RunFed, vorka + "\"" + program + "\"", bytes);
      if (r > 0 && r < ref) ref = r;
      if (t > 0 && t < run) run = t;
    }
    double net = run;
    printf("Gx {65536}: %6.1f MB  runtime %.1f ms, direct ReadFile %.2f ms, ratio %.1f\n", bytes / 1048576.0,
           net * 1000, ref * 1000, net / ref);
  }

  WSADATA d;
  WSAStartup(MAKEWORD(2, 0), &d);
  for (int n : {10, 100, 1000}) {
    std::string code;
    code = "@MT@Px,\"|\"@Px,";
    for (int k = 0; k < n; ++k) code += "\"localhost\"@AN,";
    code += "@MT@Px;";
    std::string program = Pack(here, "bench_an_" + std::to_string(n), code);
    double ref = 1e9, run = 1e9;
    for (int i = 0; i < 3; ++i) {
      double start = Now();
      for (int k = 0; k < n; ++k) gethostbyname("localhost");
      double r = Now() - start;
      double t = Inside(RunFed, vorka + "\"" + program + "\"", 0);
      if (r < ref) ref = r;
      if (t > 0 && t < run) run = t;
    }
    double net = run;
    printf("AN \"localhost\" x %4d: runtime %.1f ms, gethostbyname %.1f ms, ratio %.2f\n", n, net * 1000,
           ref * 1000, net / ref);
  }
  WSACleanup();
  return 0;
}
