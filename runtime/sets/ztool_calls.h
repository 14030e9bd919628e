// File calls of the set loaders and writer. They go through the
// encrypted-file interface so that set files may be encrypted temporary files.
// Until that library is linked into the runtime, its disabled mode is used:
// a pass-through to the plain file calls. Define VORKA_SETS_USE_FOLDKEEP (and
// link the library) to take the real interface.
#pragma once
#include <windows.h>

#if defined(VORKA_SETS_USE_FOLDKEEP)
#include <foldkeep/ztool.h>
#else
namespace vorka {
inline HANDLE ZToolCreateFileW(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                               DWORD disposition, DWORD flags, HANDLE templateFile) {
  return CreateFileW(name, access, share, security, disposition, flags, templateFile);
}
inline BOOL ZToolReadFile(HANDLE file, LPVOID buffer, DWORD count, LPDWORD bytesRead, LPOVERLAPPED overlapped) {
  return ReadFile(file, buffer, count, bytesRead, overlapped);
}
inline BOOL ZToolWriteFile(HANDLE file, LPCVOID buffer, DWORD count, LPDWORD bytesWritten,
                           LPOVERLAPPED overlapped) {
  return WriteFile(file, buffer, count, bytesWritten, overlapped);
}
inline BOOL ZToolGetFileSizeEx(HANDLE file, PLARGE_INTEGER size) { return GetFileSizeEx(file, size); }
inline BOOL ZToolCloseHandle(HANDLE object) { return CloseHandle(object); }
}  // namespace vorka
#endif
