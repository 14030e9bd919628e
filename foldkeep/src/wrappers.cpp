/*
 * Gives the ZTool calls a second set of names inside namespace vorka. Each function passes its
 * arguments to one ZTool routine and returns its answer unchanged, so handles, results and
 * last-error codes are those of ztool.cpp and lifecycle.cpp. The set keeps no state of its own.
 * FKPKxEFInitialize has to come before encrypted names are created, since a library that is
 * neither running nor disabled refuses them.
 */
#include "foldkeep/fkp_wrappers.h"

#include "foldkeep/ztool.h"

namespace vorka {

int FKPKxEFInitialize(int traceSwitch) { return ZToolInitialize(traceSwitch); }
int FKPKxEFCleanup() { return ZToolCleanup(); }
BOOL FKPKxEFCloseHandle(HANDLE object) { return ZToolCloseHandle(object); }
BOOL FKPKxEFCopyFileW(LPCWSTR existing, LPCWSTR newName, BOOL failIfExists) {
  return ZToolCopyFileW(existing, newName, failIfExists);
}
HANDLE FKPKxEFCreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                          DWORD disposition, DWORD flags, HANDLE templateFile) {
  return ZToolCreateFileA(name, access, share, security, disposition, flags, templateFile);
}
HANDLE FKPKxEFCreateFileW(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                          DWORD disposition, DWORD flags, HANDLE templateFile) {
  return ZToolCreateFileW(name, access, share, security, disposition, flags, templateFile);
}
BOOL FKPKxEFDeleteFileW(LPCWSTR name) { return ZToolDeleteFileW(name); }
// Takes a wide name too, in spite of the missing W, and does the same as FKPKxEFDeleteFileW.
BOOL FKPKxEFDeleteFile(LPCWSTR name) { return ZToolDeleteFileW(name); }
HANDLE FKPKxEFFindFirstFileW(LPCWSTR pattern, LPWIN32_FIND_DATAW data) {
  return ZToolFindFirstFileW(pattern, data);
}
BOOL FKPKxEFFindNextFileW(HANDLE find, LPWIN32_FIND_DATAW data) { return ZToolFindNextFileW(find, data); }
BOOL FKPKxEFFindClose(HANDLE find) { return ZToolFindClose(find); }
DWORD FKPKxEFGetFileAttributesW(LPCWSTR name) { return ZToolGetFileAttributesW(name); }
BOOL FKPKxEFSetFileAttributesW(LPCWSTR name, DWORD attributes) {
  return ZToolSetFileAttributesW(name, attributes);
}
DWORD FKPKxEFGetFileSize(HANDLE file, LPDWORD sizeHigh) { return ZToolGetFileSize(file, sizeHigh); }
BOOL FKPKxEFGetFileSizeEx(HANDLE file, PLARGE_INTEGER size) { return ZToolGetFileSizeEx(file, size); }
BOOL FKPKxEFMoveFileW(LPCWSTR existing, LPCWSTR newName) { return ZToolMoveFileW(existing, newName); }
// The count is cleared here for plain handles as well; ReadCore does it only for encrypted ones. A
// failed call then does not leave the caller with a number from an earlier read.
BOOL FKPKxEFReadFile(HANDLE file, LPVOID buffer, DWORD count, LPDWORD bytesRead,
                     LPOVERLAPPED overlapped) {
  if (bytesRead) *bytesRead = 0;
  return ZToolReadFile(file, buffer, count, bytesRead, overlapped);
}
BOOL FKPKxEFWriteFile(HANDLE file, LPCVOID buffer, DWORD count, LPDWORD bytesWritten,
                      LPOVERLAPPED overlapped) {
  if (bytesWritten) *bytesWritten = 0;
  return ZToolWriteFile(file, buffer, count, bytesWritten, overlapped);
}
DWORD FKPKxEFSetFilePointer(HANDLE file, LONG distance, PLONG distanceHigh, DWORD method) {
  return ZToolSetFilePointer(file, distance, distanceHigh, method);
}
BOOL FKPKxEFSetFilePointerEx(HANDLE file, LARGE_INTEGER distance, PLARGE_INTEGER newPosition,
                             DWORD method) {
  return ZToolSetFilePointerEx(file, distance, newPosition, method);
}
// Goes to the safe form: the thread is suspended while the library's locks are held, so it is not
// stopped while owning one.
DWORD FKPKxEFSuspendThread(HANDLE thread) { return ZToolSuspendThreadSafely(thread); }
int FKPKxEFGetPathPrefix(char* buffer, int size) { return ZToolGetKxEFPrefix(buffer, size); }
int FKPKxEFIsEncryptedFileW(LPCWSTR name) { return ZToolIsKxEFFileW(name); }

}  // namespace vorka
