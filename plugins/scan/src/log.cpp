// The append-only debug log named by HKLM "Software\Talvorin\Skenvo"
// "DebugLog". Lines are written whole under one lock, because the close
// watcher writes from its own thread.
#include <cstdio>
#include <cstring>
#include <vector>

#include "internal.h"

namespace skenvo {

namespace {

// INVALID_HANDLE_VALUE means logging is off. On() tests it before the lock is taken, and writers
// test it again inside.
HANDLE g_file = INVALID_HANDLE_VALUE;
CRITICAL_SECTION g_lock;
// True while g_lock is initialised. A LockGuard must not be built while it is false.
bool g_lockReady = false;
// Reused line buffer, touched with the lock held. It grows as needed and is released in LogClose.
std::vector<char> g_line;
DWORD g_pid = 0;

struct LockGuard {
  LockGuard() { EnterCriticalSection(&g_lock); }
  ~LockGuard() { LeaveCriticalSection(&g_lock); }
};

bool On() { return g_lockReady && g_file != INVALID_HANDLE_VALUE; }

// Writes head + body + CR LF in one WriteFile. Called with the lock held.
void WriteLine(const char* body, size_t bodyLength, bool blank) {
  // The 64 spare bytes cover the stamp and the line end: a ten-digit process id makes a stamp of
  // 39 characters, plus 2 for CR LF.
  size_t need = bodyLength + 64;
  // Starts at 4096 bytes. Longer lines get 512 bytes of slack, so a slightly longer one need not
  // allocate again.
  if (g_line.size() < need) g_line.resize(need < 4096 ? 4096 : bodyLength + 512 + 64);
  char* p = g_line.data();
  size_t n = 0;
  if (!blank) {
    SYSTEMTIME t;
    // The stamp is in UTC, not local time.
    GetSystemTime(&t);
    n = (size_t)snprintf(p, 64, "%lu  %04u/%02u/%02u %02u:%02u:%02u:%03u    ", (unsigned long)g_pid,
                         t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds);
    memcpy(p + n, body, bodyLength);
    n += bodyLength;
  }
  p[n++] = '\r';
  p[n++] = '\n';
  DWORD written = 0;
  WriteFile(g_file, p, (DWORD)n, &written, nullptr);
}

void Line(const std::string& body) {
  if (!On()) return;
  LockGuard g;
  if (g_file != INVALID_HANDLE_VALUE) WriteLine(body.data(), body.size(), false);
}

}  // namespace

void LogOpen() {
  // Set up before the registry is read, so an early return below leaves a working lock with
  // logging simply off.
  if (!g_lockReady) {
    InitializeCriticalSection(&g_lock);
    g_lockReady = true;
  }
  g_pid = GetCurrentProcessId();
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Talvorin\\Skenvo", 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
    return;
  // One byte more than the query may fill, because a registry string can arrive without its
  // closing zero.
  char path[1025] = {};
  DWORD type = 0, size = 1024;
  LONG rc = RegQueryValueExA(key, "DebugLog", nullptr, &type, (BYTE*)path, &size);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ) || size == 0) return;
  path[size < 1024 ? size : 1024] = 0;
  if (!path[0]) return;
  // FILE_APPEND_DATA sends each write to the end of the file, and the sharing flags let other
  // processes read or write it meanwhile.
  HANDLE f = CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) {
    DWORD e = GetLastError();
    char msg[1200];
    if (e == ERROR_PATH_NOT_FOUND)
      snprintf(msg, sizeof msg, "Failed to open TwainLog. The system cannot find the path specified. %s", path);
    else
      snprintf(msg, sizeof msg, "Failed to open TwainLog. Last Error: %lu", (unsigned long)e);
    OutputDebugStringA(msg);
    return;
  }
  LockGuard g;
  g_file = f;
}

// Called at clean-up, when the close watcher has been joined: no other
// thread can be inside the lock.
void LogClose() {
  if (!g_lockReady) return;
  {
    LockGuard g;
    if (g_file != INVALID_HANDLE_VALUE) CloseHandle(g_file);
    g_file = INVALID_HANDLE_VALUE;
    // Swapping with an empty vector gives the memory back, which clear() would not do.
    std::vector<char>().swap(g_line);
  }
  // The guard's block has ended by now, since a critical section must be left before it is
  // deleted. With the flag down, On() answers false.
  g_lockReady = false;
  DeleteCriticalSection(&g_lock);
}

void LogBlank() {
  if (!On()) return;
  LockGuard g;
  if (g_file != INVALID_HANDLE_VALUE) WriteLine("", 0, true);
}

void LogText(const char* text) { Line(text); }

void LogNameText(const char* name, const char* text) { Line(std::string(name) + ": " + text); }

void LogNameNumber(const char* name, long long n) { Line(std::string(name) + ": " + std::to_string(n)); }

void LogNameTextNumber(const char* name, const char* text, long long n) {
  Line(std::string(name) + ": " + text + "  " + std::to_string(n));
}

void LogNameTwo(const char* name, long long n, long long m) {
  Line(std::string(name) + ": " + std::to_string(n) + "  " + std::to_string(m));
}

void LogNameChar(const char* name, char c) { Line(std::string(name) + ": " + std::string(1, c)); }

// Checks On() first so that no string is built while logging is off. A negative count is logged as
// invalid, and data is not read for a count of 0 or less.
void LogNameBuffer(const char* name, const uint8_t* data, long long count) {
  if (!On()) return;
  std::string s(name);
  s += ": ";
  if (count < 0) {
    s += "invalid data - extent < 0  " + std::to_string(count);
  } else if (count == 0) {
    s += "no data - extent == 0";
  } else {
    s += std::to_string(count) + " bytes - ";
    s.reserve(s.size() + (size_t)count);
    for (long long i = 0; i < count; ++i) {
      uint8_t c = data[i];
      // Shows the list bytes readably: 01 41 03 42 02 (hex) becomes "{A|B}". Other control bytes
      // become '*'.
      s.push_back(c == 0 ? '~' : c == 1 ? '{' : c == 2 ? '}' : c == 3 ? '|' : c < 0x20 ? '*' : (char)c);
    }
  }
  Line(s);
}

}  // namespace skenvo
