/*
 * Tells whether the process runs under terminal services and finds the name of the client machine.
 * SIIsClientName asks its sources in a fixed order, the first non-zero answer wins, and the
 * computer name comes last. The number of the winning source stays in g_clientNameSource, from
 * which SIIsClientNameSource takes it right after the call. The session libraries are loaded on
 * demand below QuerySession, and each successful query leaves the caller a buffer to release.
 */
#include "session/session_info.h"

#include <windows.h>

// All of the module's code goes between the two markers: the linker orders
// the ".text$" sections by name.
#define TARVISK_CODE __attribute__((section(".text$tvb"), noinline))

// The marker routines are the first and last code of the module.
extern "C" __attribute__((section(".text$tva"), noinline, used)) void TarviskCodeStart() { __asm__ volatile(""); }
// "tvz" sorts behind "tvb", so the range reported by SessionInfoCodeStart and SessionInfoCodeEnd
// holds the routines marked TARVISK_CODE; a new one without the mark falls outside it.
extern "C" __attribute__((section(".text$tvz"), noinline, used)) void TarviskCodeEnd() { __asm__ volatile(""); }

namespace {

// Process-wide, zero at load: no constructor runs for outside callers.
int32_t g_clientNameSource;
HMODULE g_wfapi;
HMODULE g_wtsapi;
// The flags are separate from the handles because a null handle alone cannot tell a failed load
// from one not yet tried.
bool g_wfapiTried;
bool g_wtsapiTried;

constexpr DWORD kCurrentSession = 0xFFFFFFFFu;
constexpr int kClassClientName = 10;
constexpr int kClassClientProtocol = 16;
constexpr DWORD kSuiteTerminal = 0x10;
constexpr DWORD kSuiteSingleUserTs = 0x100;
constexpr DWORD kThinNameBytes = 256;

using QuerySessionFn = BOOL(WINAPI*)(HANDLE, DWORD, int, char**, DWORD*);
using FreeMemoryFn = void(WINAPI*)(void*);
using VerSetConditionMaskFn = ULONGLONG(WINAPI*)(ULONGLONG, DWORD, BYTE);
using VerifyVersionInfoFn = BOOL(WINAPI*)(OSVERSIONINFOEXA*, DWORD, DWORD64);

// Answers limit when no zero byte is found within it, so text without a terminator is never read
// beyond that.
TARVISK_CODE uint32_t TextLength(const char* s, uint32_t limit) {
  uint32_t n = 0;
  while (n < limit && s[n]) ++n;
  return n;
}

// Always terminates when there is room for a byte: capacity 4 and "ABCDE" give "ABC". With
// capacity 0 the destination is not touched.
TARVISK_CODE void CopyBoundedString(char* destination, uint32_t capacity, const char* source) {
  if (capacity == 0) return;
  uint32_t n = 0;
  while (n + 1 < capacity && source[n]) {
    destination[n] = source[n];
    ++n;
  }
  destination[n] = 0;
}

// A library is loaded once, on first use; a failed load is not retried.
TARVISK_CODE HMODULE SessionLibrary(bool wf) {
  bool& tried = wf ? g_wfapiTried : g_wtsapiTried;
  HMODULE& module = wf ? g_wfapi : g_wtsapi;
  if (!tried) {
    tried = true;
    module = LoadLibraryA(wf ? "Wfapi.dll" : "wtsapi32.DLL");
  }
  return module;
}

// One query of the current session; the buffer is the API's, released by
// the caller with the free routine given back.
TARVISK_CODE bool QuerySession(bool wf, int infoClass, char** buffer, DWORD* bytes, FreeMemoryFn* release) {
  HMODULE library = SessionLibrary(wf);
  if (!library) return false;
  auto query = reinterpret_cast<QuerySessionFn>(reinterpret_cast<void*>(
      GetProcAddress(library, wf ? "WFQuerySessionInformationA" : "WTSQuerySessionInformationA")));
  auto freeMemory = reinterpret_cast<FreeMemoryFn>(
      reinterpret_cast<void*>(GetProcAddress(library, wf ? "WFFreeMemory" : "WTSFreeMemory")));
  // Without the free routine a buffer could not be given back, so the query is not even made.
  if (!query || !freeMemory) return false;
  *buffer = nullptr;
  *bytes = 0;
  if (!query(nullptr, kCurrentSession, infoClass, buffer, bytes)) return false;
  // Success without a buffer counts as failure, so callers may read the buffer without a check.
  if (!*buffer) return false;
  *release = freeMemory;
  return true;
}

// A non-zero USETSNAME makes SIIsClientName skip every session source and answer the computer
// name. A missing key, a missing value or one that is not four bytes long counts as not set.
TARVISK_CODE bool GetClientNameOverride() {
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\TALVORIN\\wrkstn", 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  DWORD value = 0, size = sizeof value, type = 0;
  LONG rc = RegQueryValueExA(key, "USETSNAME", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
  RegCloseKey(key);
  return rc == ERROR_SUCCESS && size == sizeof value && value != 0;
}

TARVISK_CODE int32_t GetWfClientName(char* buffer, uint32_t size) {
  char* name;
  DWORD bytes;
  FreeMemoryFn release;
  if (!QuerySession(true, kClassClientName, &name, &bytes, &release)) return 0;
  int32_t answer = 0;
  // One byte is just the terminator, an empty name, and answers 0 so that the next source is
  // tried.
  if (bytes > 1) {
    // Counts the terminator and the whole name even when the copy is cut: a name of 20 characters
    // with size 8 answers 21 and copies 7.
    answer = static_cast<int32_t>(TextLength(name, bytes)) + 1;
    CopyBoundedString(buffer, size, name);
  }
  release(name);
  return answer;
}

TARVISK_CODE int32_t GetWtsClientName(char* buffer, uint32_t size) {
  char* name;
  DWORD bytes;
  FreeMemoryFn release;
  if (!QuerySession(false, kClassClientName, &name, &bytes, &release)) return 0;
  int32_t answer = 0;
  // A console session has an empty client name.
  if (bytes > 1) {
    // This is the byte count the API reports, not a measured length as in GetWfClientName.
    answer = static_cast<int32_t>(bytes);
    CopyBoundedString(buffer, size, name);
  }
  release(name);
  return answer;
}

// 0 not found, else the answer; the name read from the registry is bounded
// and terminated here, so a value stored without its terminator is read
// whole and the answer is its real length.
TARVISK_CODE int32_t GetThinClientName(char* buffer, uint32_t size) {
  HKEY key;
  if (RegOpenKeyExA(HKEY_CURRENT_USER, "Volatile Environment", 0, KEY_READ, &key) != ERROR_SUCCESS) return 0;
  char machine[kThinNameBytes];
  // One byte less than the array, so the terminator set below has its place.
  DWORD machineBytes = kThinNameBytes - 1, type = 0;
  bool read = RegQueryValueExA(key, "ViewClient_Machine_Name", nullptr, &type, reinterpret_cast<BYTE*>(machine),
                               &machineBytes) == ERROR_SUCCESS;
  int32_t answer = 0;
  // The second value is only tested for existence; nothing is read from it. Either value marks a
  // thin client.
  if (read || RegQueryValueExA(key, "ViewClient_Using_Rozazi", nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS) {
    // The session's own name is preferred. The registry name serves only when that is empty and
    // the name was read; with just the second value present the answer stays 0.
    answer = GetWtsClientName(buffer, size);
    if (!answer && read) {
      machine[machineBytes < kThinNameBytes ? machineBytes : kThinNameBytes - 1] = 0;
      CopyBoundedString(buffer, size, machine);
      answer = static_cast<int32_t>(TextLength(machine, kThinNameBytes)) + 1;
    }
  }
  RegCloseKey(key);
  return answer;
}

TARVISK_CODE bool SuitePresent(DWORD suite) {
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  HMODULE kernel = GetModuleHandleA("KERNEL32.DLL");
  if (!ntdll || !kernel) return false;
  auto conditionMask =
      reinterpret_cast<VerSetConditionMaskFn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "VerSetConditionMask")));
  auto verify =
      reinterpret_cast<VerifyVersionInfoFn>(reinterpret_cast<void*>(GetProcAddress(kernel, "VerifyVersionInfoA")));
  if (!conditionMask || !verify) return false;
  OSVERSIONINFOEXA info;
  char* p = reinterpret_cast<char*>(&info);
  for (uint32_t i = 0; i < sizeof info; ++i) p[i] = 0;
  info.dwOSVersionInfoSize = sizeof info;
  info.wSuiteMask = static_cast<WORD>(suite);
  // VER_AND requires the bits in wSuiteMask to be present and ignores other suites that are
  // installed.
  ULONGLONG mask = conditionMask(0, VER_SUITENAME, VER_AND);
  return verify(&info, VER_SUITENAME, mask) != 0;
}

TARVISK_CODE bool ProductSuiteContains(const char* text) {
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Control\\ProductOptions", 0, KEY_READ, &key) !=
      ERROR_SUCCESS)
    return false;
  bool found = false;
  DWORD size = 0, type = 0;
  // The first call only fetches the size; the second reads the value into a buffer made for it.
  if (RegQueryValueExA(key, "ProductSuite", nullptr, &type, nullptr, &size) == ERROR_SUCCESS && size) {
    // Two zero bytes more than the value: the walk below always ends.
    char* suites = static_cast<char*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, size + 2));
    if (suites) {
      DWORD read = size;
      if (RegQueryValueExA(key, "ProductSuite", nullptr, &type, reinterpret_cast<BYTE*>(suites), &read) ==
              ERROR_SUCCESS &&
          type == REG_MULTI_SZ) {
        // The value is a row of zero-terminated strings closed by an empty one. With "Enterprise"
        // followed by "Terminal Server", the first differs at once and s moves on by 10 + 1 bytes.
        for (const char* s = suites; *s && !found; s += TextLength(s, size) + 1) {
          uint32_t i = 0;
          while (s[i] && s[i] == text[i]) ++i;
          // Both texts must end together, so "Terminal" does not match "Terminal Server". The
          // comparison heeds case.
          found = s[i] == 0 && text[i] == 0;
        }
      }
      HeapFree(GetProcessHeap(), 0, suites);
    }
  }
  RegCloseKey(key);
  return found;
}

// Answers 2 for protocol 0 and 1 for any other, and also 1 when the session cannot be queried, so
// it never answers 0.
TARVISK_CODE int32_t GetSessionProtocolKind() {
  char* value;
  DWORD bytes;
  FreeMemoryFn release;
  if (!QuerySession(false, kClassClientProtocol, &value, &bytes, &release)) return 1;
  // The size is tested first, so the 16-bit read stays inside the buffer.
  int32_t kind = bytes >= 2 && *reinterpret_cast<const uint16_t*>(value) == 0 ? 2 : 1;
  release(value);
  return kind;
}

}  // namespace

extern "C" {

TARVISK_CODE int32_t __attribute__((stdcall)) SIIsTerminalServices() {
  DWORD version = GetVersion();
  // The top bit marks a Windows that is not of the NT line.
  if (version & 0x80000000u) return 0;
  DWORD major = version & 0xFF;
  // Up to major version 4 the suite list is read from the registry, because VerifyVersionInfo
  // arrived with Windows 2000.
  if (major <= 4) {
    if (!ProductSuiteContains("Terminal Server")) return 0;
  } else if (!SuitePresent(kSuiteTerminal)) {
    return 0;
  }
  return GetSessionProtocolKind();
}

TARVISK_CODE int32_t __attribute__((stdcall)) SIIsClientName(char* buffer, uint32_t size) {
  // Reset first, so the computer name and a failure both report source 0, not the source of an
  // earlier call.
  g_clientNameSource = 0;
  if (!GetClientNameOverride()) {
    int32_t answer = GetWfClientName(buffer, size);
    if (answer) {
      g_clientNameSource = 3;
      return answer;
    }
    answer = GetThinClientName(buffer, size);
    if (answer) {
      g_clientNameSource = 2;
      return answer;
    }
    // The session name is asked for only where the single-user suite is absent and terminal
    // services are present; otherwise the computer name is used.
    if (!SuitePresent(kSuiteSingleUserTs) && SIIsTerminalServices() != 0) {
      answer = GetWtsClientName(buffer, size);
      if (answer) {
        g_clientNameSource = 1;
        return answer;
      }
    }
  }
  DWORD n = size;
  if (!buffer || !GetComputerNameA(buffer, &n)) return -1;
  // GetComputerNameA leaves the terminator out of its count; adding 1 makes "PC7" answer 4, in
  // line with GetWfClientName.
  return static_cast<int32_t>(n) + 1;
}

TARVISK_CODE int32_t __attribute__((stdcall)) SIIsClientNameSource(char* buffer, uint32_t size, int32_t* source) {
  int32_t answer = SIIsClientName(buffer, size);
  // Must follow the call above, which sets the number; a null source means the caller does not
  // want it.
  if (source) *source = g_clientNameSource;
  return answer;
}

}  // extern "C"

namespace vorka {

uintptr_t SessionInfoCodeStart() { return reinterpret_cast<uintptr_t>(&TarviskCodeStart); }
uintptr_t SessionInfoCodeEnd() { return reinterpret_cast<uintptr_t>(&TarviskCodeEnd); }

}  // namespace vorka
