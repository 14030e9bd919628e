// A console program for tests of programs that a runtime runs: writes a
// given number of bytes to standard output and to standard error, shows
// environment entries and what standard input held, and exits with a
// given code.
//   vconsole <output bytes> <error bytes> <exit code> [-in] [-show FILE] [NAME ...]
// Output is "NAME=value;" for each NAME (absent: "NAME!;"), "in=<n>;" with
// -in (bytes read from standard input to its end), then the bytes, cycling
// through "0123456789". -show writes into FILE the show state it was started
// with (-1 when none was given) and the state of its parent's visible
// windows ("min", "max", "normal", "none"), as "<state>|<parent>".
#include <windows.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void WriteAll(HANDLE h, const std::string& s) {
  size_t at = 0;
  while (at < s.size()) {
    DWORD put = 0;
    DWORD chunk = static_cast<DWORD>(s.size() - at > 65536 ? 65536 : s.size() - at);
    if (!WriteFile(h, s.data() + at, chunk, &put, nullptr) || put == 0) return;
    at += put;
  }
}

std::string Bytes(long n, char first) {
  std::string s(static_cast<size_t>(n > 0 ? n : 0), first);
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>('0' + i % 10);
  return s;
}

DWORD ParentProcess() {
  DWORD self = GetCurrentProcessId(), parent = 0;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return 0;
  PROCESSENTRY32 e;
  e.dwSize = sizeof e;
  for (BOOL ok = Process32First(snap, &e); ok; ok = Process32Next(snap, &e))
    if (e.th32ProcessID == self) parent = e.th32ParentProcessID;
  CloseHandle(snap);
  return parent;
}

struct WindowScan {
  DWORD pid;
  std::string state;
};

BOOL CALLBACK ScanWindow(HWND hwnd, LPARAM lp) {
  auto* scan = reinterpret_cast<WindowScan*>(lp);
  DWORD owner = 0;
  GetWindowThreadProcessId(hwnd, &owner);
  if (owner != scan->pid || !IsWindowVisible(hwnd) || GetWindow(hwnd, GW_OWNER)) return TRUE;
  scan->state = IsIconic(hwnd) ? "min" : IsZoomed(hwnd) ? "max" : "normal";
  return FALSE;
}

void WriteShow(const char* path) {
  STARTUPINFOA si;
  si.cb = sizeof si;
  GetStartupInfoA(&si);
  WindowScan scan{ParentProcess(), "none"};
  EnumWindows(ScanWindow, reinterpret_cast<LPARAM>(&scan));
  std::string text =
      std::to_string((si.dwFlags & STARTF_USESHOWWINDOW) ? static_cast<int>(si.wShowWindow) : -1) + "|" + scan.state;
  HANDLE h = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  WriteAll(h, text);
  CloseHandle(h);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 100;
  long out = atol(argv[1]), err = atol(argv[2]);
  int code = atoi(argv[3]);
  std::string head;
  for (int i = 4; i < argc; ++i) {
    if (strcmp(argv[i], "-in") == 0) {
      std::string all;
      char buf[4096];
      DWORD got = 0;
      while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &got, nullptr) && got) all.append(buf, got);
      head += "in=" + std::to_string(all.size()) + ";";
      continue;
    }
    if (strcmp(argv[i], "-show") == 0 && i + 1 < argc) {
      WriteShow(argv[++i]);
      continue;
    }
    char value[1024];
    DWORD n = GetEnvironmentVariableA(argv[i], value, sizeof value);
    head += std::string(argv[i]) + (n && n < sizeof value ? "=" + std::string(value, n) : std::string("!")) + ";";
  }
  WriteAll(GetStdHandle(STD_OUTPUT_HANDLE), head + Bytes(out, '0'));
  WriteAll(GetStdHandle(STD_ERROR_HANDLE), Bytes(err, '0'));
  return code;
}
