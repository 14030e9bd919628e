// The runtime's one-call wrappers around the ZTool interface. The runtime
// reaches the library only through these.
#pragma once
#include <windows.h>

namespace vorka {

int FKPKxEFInitialize(int traceSwitch);
int FKPKxEFCleanup();
// Meant for handles from the create wrappers too: closing an encrypted file with plain CloseHandle
// would leave the library's entry behind.
BOOL FKPKxEFCloseHandle(HANDLE object);
BOOL FKPKxEFCopyFileW(LPCWSTR existing, LPCWSTR newName, BOOL failIfExists);
HANDLE FKPKxEFCreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                          DWORD disposition, DWORD flags, HANDLE templateFile);
HANDLE FKPKxEFCreateFileW(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                          DWORD disposition, DWORD flags, HANDLE templateFile);
BOOL FKPKxEFDeleteFileW(LPCWSTR name);
// Takes a wide path just like the W form above, although the name carries no suffix.
BOOL FKPKxEFDeleteFile(LPCWSTR name);
HANDLE FKPKxEFFindFirstFileW(LPCWSTR pattern, LPWIN32_FIND_DATAW data);
BOOL FKPKxEFFindNextFileW(HANDLE find, LPWIN32_FIND_DATAW data);
// As in Win32, a search handle is ended here and not with the close call for files.
BOOL FKPKxEFFindClose(HANDLE find);
DWORD FKPKxEFGetFileAttributesW(LPCWSTR name);
BOOL FKPKxEFSetFileAttributesW(LPCWSTR name, DWORD attributes);
// Returns the low 32 bits and puts the high ones in sizeHigh; as in Win32, 0xFFFFFFFF can be a
// real low half or a failure, which the last error tells apart.
DWORD FKPKxEFGetFileSize(HANDLE file, LPDWORD sizeHigh);
BOOL FKPKxEFGetFileSizeEx(HANDLE file, PLARGE_INTEGER size);
BOOL FKPKxEFMoveFileW(LPCWSTR existing, LPCWSTR newName);
// Both set the caller's count to 0 before the transfer.
BOOL FKPKxEFReadFile(HANDLE file, LPVOID buffer, DWORD count, LPDWORD bytesRead,
                     LPOVERLAPPED overlapped);
BOOL FKPKxEFWriteFile(HANDLE file, LPCVOID buffer, DWORD count, LPDWORD bytesWritten,
                      LPOVERLAPPED overlapped);
// The same ambiguity applies to the returned low half of the position; the Ex form avoids it with
// a BOOL result.
DWORD FKPKxEFSetFilePointer(HANDLE file, LONG distance, PLONG distanceHigh, DWORD method);
BOOL FKPKxEFSetFilePointerEx(HANDLE file, LARGE_INTEGER distance, PLARGE_INTEGER newPosition,
                             DWORD method);
DWORD FKPKxEFSuspendThread(HANDLE thread);
int FKPKxEFGetPathPrefix(char* buffer, int size);
int FKPKxEFIsEncryptedFileW(LPCWSTR name);

}  // namespace vorka
