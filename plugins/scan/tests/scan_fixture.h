// Shared set-up of the scanning tests: the test data source installed as the
// prefix's sane.ds and pinned in this process, the debug-log setting, and
// small readers.
#pragma once
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vtwainds.h"

namespace scantest {

inline std::string WinPath(std::string unixPath) {
  for (char& c : unixPath)
    if (c == '/') c = '\\';
  return "Z:" + unixPath;
}

inline std::string TempFolder() {
  char t[MAX_PATH];
  GetTempPathA(sizeof t, t);
  return t;
}

inline std::string ReadFileBytes(const std::string& path, bool* exists = nullptr) {
  std::string s;
  HANDLE f = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                         nullptr);
  if (exists) *exists = f != INVALID_HANDLE_VALUE;
  if (f == INVALID_HANDLE_VALUE) return s;
  char buf[65536];
  DWORD got = 0;
  while (ReadFile(f, buf, sizeof buf, &got, nullptr) && got) s.append(buf, got);
  CloseHandle(f);
  return s;
}

// {, } and | written for 0x01, 0x02 and 0x03.
inline std::string L(const std::string& s) {
  std::string r;
  for (char c : s) r.push_back(c == '{' ? '\x01' : c == '}' ? '\x02' : c == '|' ? '\x03' : c);
  return r;
}
inline std::string Shown(const std::string& s) {
  std::string r;
  for (char c : s) r.push_back(c == 1 ? '{' : c == 2 ? '}' : c == 3 ? '|' : c == 0x7F ? '#' : c);
  return r;
}

struct Source {
  HMODULE module = nullptr;
  VtdsSetFn set = nullptr;
  VtdsGetFn get = nullptr;
  VtdsResetFn reset = nullptr;
  VtdsPostCloseRequestFn postCloseRequest = nullptr;
  VtdsFileNameFn fileName = nullptr;
};

// Copies the data source over C:\windows\twain_32\sane.ds (only when it
// differs: a loaded copy cannot be replaced) and keeps it loaded, so that its
// switches hold across the manager's own loads and unloads.
inline Source InstallSource(const std::string& built) {
  Source s;
  CreateDirectoryA("C:\\windows\\twain_32", nullptr);
  const char* target = "C:\\windows\\twain_32\\sane.ds";
  if (ReadFileBytes(WinPath(built)) != ReadFileBytes(target)) CopyFileA(WinPath(built).c_str(), target, FALSE);
  s.module = LoadLibraryA(target);
  if (!s.module) return s;
  s.set = (VtdsSetFn)(void*)GetProcAddress(s.module, "VtdsSet");
  s.get = (VtdsGetFn)(void*)GetProcAddress(s.module, "VtdsGet");
  s.reset = (VtdsResetFn)(void*)GetProcAddress(s.module, "VtdsReset");
  s.postCloseRequest = (VtdsPostCloseRequestFn)(void*)GetProcAddress(s.module, "VtdsPostCloseRequest");
  s.fileName = (VtdsFileNameFn)(void*)GetProcAddress(s.module, "VtdsFileName");
  return s;
}

inline void SetDebugLog(const std::string* path) {
  HKEY key;
  RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Talvorin\\Skenvo", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                  nullptr);
  if (path)
    RegSetValueExA(key, "DebugLog", 0, REG_SZ, (const BYTE*)path->c_str(), (DWORD)path->size() + 1);
  else
    RegDeleteValueA(key, "DebugLog");
  RegCloseKey(key);
}

// Closes the manager's "Select Source" dialog with IDOK or IDCANCEL from a
// thread of its own.
class SelectDismisser {
 public:
  explicit SelectDismisser(int button) : button_(button) {
    thread_ = CreateThread(nullptr, 0, Run, this, 0, nullptr);
  }
  ~SelectDismisser() {
    stop_ = true;
    WaitForSingleObject(thread_, 20000);
    CloseHandle(thread_);
  }
  bool seen() const { return seen_; }

 private:
  static DWORD WINAPI Run(LPVOID p) {
    auto* d = (SelectDismisser*)p;
    for (int i = 0; i < 1000 && !d->stop_; ++i) {
      HWND w = FindWindowA("#32770", "Select Source");
      if (w) {
        d->seen_ = true;
        PostMessageA(w, WM_COMMAND, MAKEWPARAM(d->button_, BN_CLICKED), 0);
        return 0;
      }
      Sleep(20);
    }
    return 0;
  }
  int button_;
  HANDLE thread_ = nullptr;
  volatile bool stop_ = false;
  volatile bool seen_ = false;
};

}  // namespace scantest
