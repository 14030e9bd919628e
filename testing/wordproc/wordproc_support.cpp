#include "wordproc.h"

#include <cstdio>

namespace vorka_wordproc {
namespace {

const char kClsidText[] = "{6A3C1E52-9B1D-4F7E-A2C4-5D8E0F1B7A93}";

// The null value name writes the key's default value, and missing parent keys are created on the
// way. The stored size counts the terminating zero, as REG_SZ expects.
void SetValue(HKEY root, const std::string& path, const std::string& value) {
  HKEY k = nullptr;
  if (RegCreateKeyExA(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr) != ERROR_SUCCESS)
    return;
  RegSetValueExA(k, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()), DWORD(value.size() + 1));
  RegCloseKey(k);
}

std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return s;
}

// A process is added once per matching window, so its id can appear more than once. Returning TRUE
// keeps the enumeration going.
BOOL CALLBACK Collect(HWND w, LPARAM p) {
  char cls[64] = {};
  GetClassNameA(w, cls, sizeof cls);
  if (_stricmp(cls, "OpusApp") == 0) {
    DWORD pid = 0;
    GetWindowThreadProcessId(w, &pid);
    reinterpret_cast<std::vector<DWORD>*>(p)->push_back(pid);
  }
  return TRUE;
}

}  // namespace

Install InstallStandin(const std::string& builtExe) {
  Install in;
  in.folder = "C:\\Program Files\\VorkaWordTest\\";
  CreateDirectoryA(in.folder.c_str(), nullptr);
  in.exe = in.folder + "winword.exe";
  in.log = in.folder + "winword.log";
  CopyFileA(builtExe.c_str(), in.exe.c_str(), FALSE);
  // A log left by an earlier run could otherwise satisfy WaitForLogLine at once.
  DeleteFileA(in.log.c_str());
  return in;
}

void RegisterStandin(const Install& in) {
  const std::string classes = "Software\\Classes\\";
  SetValue(HKEY_LOCAL_MACHINE, classes + "Word.Application", "Stand-in word processor");
  SetValue(HKEY_LOCAL_MACHINE, classes + "Word.Application\\CLSID", kClsidText);
  SetValue(HKEY_LOCAL_MACHINE, classes + "CLSID\\" + kClsidText, "Stand-in word processor");
  SetValue(HKEY_LOCAL_MACHINE, classes + "CLSID\\" + kClsidText + "\\LocalServer32", in.exe);
  SetValue(HKEY_LOCAL_MACHINE, classes + "CLSID\\" + kClsidText + "\\ProgID", "Word.Application");
  SetValue(HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\Winword.exe",
           "\"" + Upper(in.exe) + "\"");
  SetValue(HKEY_LOCAL_MACHINE, classes + "Word.Document\\CurVer", "Word.Document.8");
  SetValue(HKEY_LOCAL_MACHINE, classes + "Word.Document.8\\Shell\\Open\\Command", "\"" + in.exe + "\" /n");
}

// Deletes whole subtrees, including anything RegisterStandin did not put there. The per-user App
// Paths key goes too, though RegisterStandin writes only under HKEY_LOCAL_MACHINE.
void UnregisterStandin() {
  const std::string classes = "Software\\Classes\\";
  RegDeleteTreeA(HKEY_LOCAL_MACHINE, (classes + "Word.Application").c_str());
  RegDeleteTreeA(HKEY_LOCAL_MACHINE, (classes + "CLSID\\" + kClsidText).c_str());
  RegDeleteTreeA(HKEY_LOCAL_MACHINE, (classes + "Word.Document").c_str());
  RegDeleteTreeA(HKEY_LOCAL_MACHINE, (classes + "Word.Document.8").c_str());
  RegDeleteTreeA(HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\Winword.exe");
  RegDeleteTreeA(HKEY_CURRENT_USER, "Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\Winword.exe");
}

void WriteMacro(const Install& in, const std::string& name, const std::vector<std::string>& lines) {
  FILE* f = fopen((in.folder + name + ".mac").c_str(), "wb");
  if (!f) return;
  for (const std::string& l : lines) fprintf(f, "%s\n", l.c_str());
  fclose(f);
}

std::vector<DWORD> StandinProcesses() {
  std::vector<DWORD> pids;
  EnumWindows(Collect, reinterpret_cast<LPARAM>(&pids));
  return pids;
}

void EndStandins() {
  for (DWORD pid : StandinProcesses()) {
    if (pid == GetCurrentProcessId()) continue;
    HANDLE p = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
    if (!p) continue;
    TerminateProcess(p, 9);
    // TerminateProcess does not wait for the process to end, so allow it up to five seconds.
    WaitForSingleObject(p, 5000);
    CloseHandle(p);
  }
}

std::string ReadLog(const Install& in) {
  std::string s;
  FILE* f = fopen(in.log.c_str(), "rb");
  if (!f) return s;
  char b[4096];
  size_t n;
  while ((n = fread(b, 1, sizeof b, f)) > 0) s.append(b, n);
  fclose(f);
  return s;
}

std::vector<std::string> LogLines(const Install& in) {
  std::vector<std::string> lines;
  std::string s = ReadLog(in);
  size_t at = 0;
  while (at < s.size()) {
    size_t nl = s.find('\n', at);
    // An unfinished last line still counts, while a final newline adds no empty entry.
    if (nl == std::string::npos) nl = s.size();
    lines.push_back(s.substr(at, nl - at));
    at = nl + 1;
  }
  return lines;
}

std::string WaitForLogLine(const Install& in, const std::string& prefix, DWORD timeoutMs) {
  DWORD start = GetTickCount();
  for (;;) {
    for (const std::string& l : LogLines(in))
      if (l.rfind(prefix, 0) == 0) return l;
    // Unsigned subtraction survives the tick counter's wrap: from 0xFFFFFFF0 to 0x10 it gives 32
    // ms.
    if (GetTickCount() - start > timeoutMs) return {};
    // Messages for this thread are dispatched while waiting, so its windows do not stall.
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
    Sleep(20);
  }
}

// The caller owns the returned process handle and must close it; null means the launch failed.
HANDLE Start(const std::string& commandLine) {
  STARTUPINFOA si = {sizeof si};
  PROCESS_INFORMATION pi = {};
  std::string cmd = commandLine;
  if (!CreateProcessA(nullptr, &cmd[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return nullptr;
  CloseHandle(pi.hThread);
  return pi.hProcess;
}

}  // namespace vorka_wordproc
