// The library's calls around the encrypted files: application folders, the
// temporary-file maker, shutdown blocking and the version text.
#include <windows.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "foldkeep/ztool.h"
#include "internal.h"

namespace {

constexpr char kVersion[] = "Foldkeep9 Version 9.12.0.0 x86";
// Room for the temporary folder; the buffers for full names add 64 bytes for the file part.
constexpr DWORD kTempPathBuffer = 300;
// The tick count repeats within its resolution, and a folder that cannot be
// made keeps failing: the attempts are bounded.
constexpr int kTempAttempts = 64;

// Creates every folder along path (up to its last separator).
void CreateFoldersAlong(const char* path) {
  char buf[kTempPathBuffer + 64];
  size_t n = std::strlen(path);
  // A path that does not fit with its null is left alone, and no folder is made.
  if (n >= sizeof(buf)) return;
  std::memcpy(buf, path, n + 1);
  // Starts behind a drive root such as "C:\". For "C:\a\b\T1.x" it makes "C:\a" and then "C:\a\b";
  // the last part has no separator after it and is never made.
  for (size_t i = 3; i < n; ++i) {
    if (buf[i] != '\\' && buf[i] != '/') continue;
    char keep = buf[i];
    buf[i] = 0;
    // The call also fails for a folder that already exists, so its result is ignored; the caller
    // finds out by trying the file again.
    CreateDirectoryA(buf, nullptr);
    buf[i] = keep;
  }
}

typedef BOOL(WINAPI* EnumWindowsFn)(WNDENUMPROC, LPARAM);
typedef HMONITOR(WINAPI* MonitorFromWindowFn)(HWND, DWORD);
typedef DWORD(WINAPI* WindowProcessFn)(HWND, LPDWORD);
typedef BOOL(WINAPI* IsVisibleFn)(HWND);

// Travels through EnumWindows as the LPARAM: parent and the two looked-up functions go in, found
// comes out.
struct WindowSearch {
  DWORD parent;
  WindowProcessFn windowProcess;
  IsVisibleFn isVisible;
  HWND found;
};

BOOL CALLBACK FirstVisibleOfParent(HWND w, LPARAM arg) {
  auto* s = reinterpret_cast<WindowSearch*>(arg);
  DWORD pid = 0;
  s->windowProcess(w, &pid);
  if (pid == s->parent && s->isVisible(w)) {
    s->found = w;
    return FALSE;
  }
  return TRUE;
}

// Walks a process snapshot until this process's own entry yields a parent id. Zero stands for
// every failure, so the caller can use the result as a condition.
DWORD ParentProcessId() {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) {
    foldkeep::TraceString(0, "CreateToolhelp32Snapshot Failed");
    return 0;
  }
  PROCESSENTRY32 e{};
  // Process32First fails unless dwSize is set beforehand.
  e.dwSize = sizeof(e);
  DWORD self = GetCurrentProcessId(), parent = 0;
  if (!Process32First(snap, &e)) {
    foldkeep::TraceString(0, "Process32First Failed");
  } else {
    do {
      if (e.th32ProcessID == self) parent = e.th32ParentProcessID;
    } while (!parent && Process32Next(snap, &e));
    if (!parent) foldkeep::TraceString(0, "Undefined dwParentProcessID");
  }
  CloseHandle(snap);
  return parent;
}

}  // namespace

extern "C" {

// The monitor of the first visible top-level window of the parent process,
// so that a child opens its windows where its parent shows; 0 when none.
HMONITOR FKPFindProcessWindows(void) {
  // The window functions are looked up at run time. Each path after a successful load falls
  // through to the single FreeLibrary, so new checks should join the else-if chain rather than
  // return early.
  HMODULE u = LoadLibraryA("User32.dll");
  if (!u) {
    foldkeep::TraceString(0, "LoadLibrary User32.dll Failed");
    return nullptr;
  }
  HMONITOR result = nullptr;
  auto enumWindows = reinterpret_cast<EnumWindowsFn>(reinterpret_cast<void*>(GetProcAddress(u, "EnumWindows")));
  auto monitorFrom =
      reinterpret_cast<MonitorFromWindowFn>(reinterpret_cast<void*>(GetProcAddress(u, "MonitorFromWindow")));
  auto windowProcess =
      reinterpret_cast<WindowProcessFn>(reinterpret_cast<void*>(GetProcAddress(u, "GetWindowThreadProcessId")));
  auto isVisible = reinterpret_cast<IsVisibleFn>(reinterpret_cast<void*>(GetProcAddress(u, "IsWindowVisible")));
  if (!enumWindows) {
    foldkeep::TraceString(0, "GetProcAddress EnumWindows Failed");
  } else if (!monitorFrom) {
    foldkeep::TraceString(0, "GetProcAddress MonitorFromWindow Failed");
  } else if (!windowProcess) {
    foldkeep::TraceString(0, "GetProcAddress GetWindowThreadProcess Failed");
  } else if (!isVisible) {
    foldkeep::TraceString(0, "GetProcAddress IsWindowVisible Failed");
  } else if (DWORD parent = ParentProcessId()) {
    WindowSearch s{parent, windowProcess, isVisible, nullptr};
    // EnumWindows answers FALSE when the callback ends the walk.
    if (!enumWindows(FirstVisibleOfParent, reinterpret_cast<LPARAM>(&s)) && !s.found &&
        GetLastError() != NO_ERROR)
      foldkeep::TraceString(0, "EnumWindows Failed");
    // A window that lies on no monitor gives the primary one, so having no monitor normally means
    // that no window was found.
    if (s.found) result = monitorFrom(s.found, MONITOR_DEFAULTTOPRIMARY);
  }
  FreeLibrary(u);
  return result;
}


// Copies the 30 characters without a terminator, so the caller must use the returned length. A
// size of 29 gives 0 and copies nothing; a null buffer gives size back unchanged.
int FKPGetVersionString(char* buffer, int size) {
  if (!buffer) return size;
  int n = int(sizeof(kVersion) - 1);
  if (size < n) return 0;
  std::memcpy(buffer, kVersion, size_t(n));
  return n;
}

// The file is deleted when its last handle closes, so the caller must keep the handle open as long
// as the file is needed. pathOut may be null; otherwise it needs MAX_PATH bytes, since no size is
// passed.
HANDLE ZToolCreateTempFile(char* pathOut, const char* extension) {
  char folder[kTempPathBuffer];
  DWORD n = GetTempPathA(kTempPathBuffer, folder);
  // When the buffer is too small, GetTempPathA returns the size it needs, so a large n is a
  // failure as well as zero.
  if (n == 0 || n >= kTempPathBuffer) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return INVALID_HANDLE_VALUE;
  }
  if (!extension) extension = "";
  char name[kTempPathBuffer + 64];
  DWORD err = ERROR_ALREADY_EXISTS;
  bool madeFolders = false;
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    // Adding the attempt number changes the name even if the tick count has not moved: tick 0x1000
    // with "tmp" tries T1000.tmp, then T1001.tmp. The folder already ends in a backslash, and the
    // extension is passed without its dot.
    int len = std::snprintf(name, sizeof(name), "%sT%lX.%s", folder,
                            static_cast<unsigned long>(GetTickCount() + DWORD(attempt)), extension);
    if (len < 0 || size_t(len) >= sizeof(name) || size_t(len) >= MAX_PATH) {
      SetLastError(ERROR_FILENAME_EXCED_RANGE);
      return INVALID_HANDLE_VALUE;
    }
    // CREATE_NEW: an existing file of the name is never truncated.
    HANDLE h = CreateFileA(name, GENERIC_ALL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, CREATE_NEW, FILE_FLAG_DELETE_ON_CLOSE | FILE_ATTRIBUTE_TEMPORARY,
                           nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      if (pathOut) std::memcpy(pathOut, name, size_t(len) + 1);
      return h;
    }
    // Saved at once, because creating folders can overwrite the last error.
    err = GetLastError();
    // A taken name just moves on to the next one. Any other error is put down to missing folders
    // once; if it comes back after they were made, the loop ends and that error is reported.
    if (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS) continue;
    if (madeFolders) break;
    CreateFoldersAlong(name);
    madeFolders = true;
  }
  SetLastError(err);
  return INVALID_HANDLE_VALUE;
}

// The first module that exports the function decides the result, even if its call fails; the
// second is tried only when the first cannot be loaded or lacks the export. Zero is success, and
// buffer must hold MAX_PATH characters.
int FKPGetFolderPath(int csidl, char* buffer) {
  typedef HRESULT(WINAPI * Fn)(HWND, int, HANDLE, DWORD, LPSTR);
  for (const char* module : {"Shell32.dll", "SHFolder.dll"}) {
    HMODULE m = LoadLibraryA(module);
    if (!m) continue;
    auto fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(m, "SHGetFolderPathA")));
    if (fn) {
      int r = int(fn(nullptr, csidl, nullptr, 0, buffer));
      FreeLibrary(m);
      return r;
    }
    FreeLibrary(m);
  }
  return -1;
}

// The library's six fixed folders, by number 0 to 5: the user's application
// data (twice), the documents, the common application data (twice) and the
// program files. SHGetFolderPathA's result, or -1.
int FKPGetFixedFolder(int which, char* buffer) {
  static const int kFolders[6] = {0x001a, 0x001a, 0x0005, 0x0023, 0x0023, 0x0026};
  if (which < 0 || which >= 6) return -1;
  return FKPGetFolderPath(kFolders[which], buffer);
}

// Returns 5 when the full folder was built and 0 otherwise. A zero return does not imply an empty
// buffer: past the first check it still holds the bare ALLUSERSPROFILE value.
int FKPGetAllUsersAppData(char* buffer, int size) {
  if (!buffer || size <= 0) return 0;
  DWORD n = GetEnvironmentVariableA("ALLUSERSPROFILE", buffer, DWORD(size));
  // A value that does not fit makes n the size needed, and the buffer contents are then undefined,
  // so it is emptied.
  if (n == 0 || n >= DWORD(size)) {
    buffer[0] = 0;
    return 0;
  }
  // The lowest byte of the version is the major number; the tail is added only for major version
  // 5.
  if (LOBYTE(LOWORD(foldkeep::Platform().getVersion())) != 5) return 0;
  static const char kTail[] = "\\Application Data";
  // sizeof(kTail) is 18 with its null, so a value of 35 characters needs a size of at least 53.
  if (n + sizeof(kTail) > DWORD(size)) return 0;
  std::memcpy(buffer + n, kTail, sizeof(kTail));
  return 5;
}

// Returns the length without the null. A buffer that is too small is emptied and gives 0.
int FKPGetProgramFilesFolder(char* buffer, int size) {
  if (!buffer || size <= 0) return 0;
  DWORD n = GetEnvironmentVariableA("ProgramFiles", buffer, DWORD(size));
  if (n >= DWORD(size)) {
    buffer[0] = 0;
    return 0;
  }
  return int(n);
}

BOOL FKPBlockShutdown(HWND window, const char* reason) {
  typedef BOOL(WINAPI * Fn)(HWND, LPCWSTR);
  wchar_t wide[257];
  // With a length of -1 the count includes the null, so 257 means 256 characters and fits exactly.
  // A null reason or a failed conversion gives 0 and leaves the text empty.
  int n = reason ? MultiByteToWideChar(CP_ACP, 0, reason, -1, nullptr, 0) : 0;
  wide[0] = 0;
  if (n > 0 && n <= 257) {
    MultiByteToWideChar(CP_ACP, 0, reason, -1, wide, 257);
  } else if (n > 257) {
    // Longer reasons are cut at 256 characters.
    std::wstring all(size_t(n), L'\0');
    MultiByteToWideChar(CP_ACP, 0, reason, -1, &all[0], n);
    // For 300 characters n is 301; the whole text is converted first, then 256 units are copied
    // and the null is set by hand.
    std::wmemcpy(wide, all.c_str(), 256);
    wide[256] = 0;
  }
  HMODULE u = LoadLibraryA("User32.dll");
  // Looked up by name because Windows before Vista lacks this function; there the result is FALSE
  // instead of a failure to load the library.
  auto fn = u ? reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(u, "ShutdownBlockReasonCreate")))
              : nullptr;
  BOOL r = fn ? fn(window, wide) : FALSE;
  if (u) FreeLibrary(u);
  return r;
}

// Takes back the reason set for the same window, with the same run-time lookup and FALSE where the
// function is absent.
BOOL FKPUnblockShutdown(HWND window) {
  typedef BOOL(WINAPI * Fn)(HWND);
  HMODULE u = LoadLibraryA("User32.dll");
  auto fn = u ? reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(u, "ShutdownBlockReasonDestroy")))
              : nullptr;
  BOOL r = fn ? fn(window) : FALSE;
  if (u) FreeLibrary(u);
  return r;
}

}  // extern "C"
