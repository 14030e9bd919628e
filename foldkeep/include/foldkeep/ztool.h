// The ZTool file interface: one call for each Win32 file call that the
// deliverables use, with the same arguments, results and errors. A path that
// begins with "KxEF\" asks for an encrypted temporary file; once created, the
// file stays encrypted (whatever spelling later names it) until it is deleted
// or replaced. Every library copy in every process of the logon session sees
// the same plain content.
//
// Always close encrypted-file handles through ZToolCloseHandle: a handle
// closed with plain CloseHandle leaves its entry behind, and a later plain
// file that receives the same handle value would be treated as encrypted.
#pragma once
#include <windows.h>

extern "C" {

int ZToolInitialize(int traceSwitch);
int ZToolCleanup(void);

HANDLE ZToolCreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                        DWORD disposition, DWORD flags, HANDLE templateFile);
HANDLE ZToolCreateFileW(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                        DWORD disposition, DWORD flags, HANDLE templateFile);
BOOL ZToolReadFile(HANDLE file, LPVOID buffer, DWORD count, LPDWORD bytesRead,
                   LPOVERLAPPED overlapped);
BOOL ZToolWriteFile(HANDLE file, LPCVOID buffer, DWORD count, LPDWORD bytesWritten,
                    LPOVERLAPPED overlapped);
DWORD ZToolSetFilePointer(HANDLE file, LONG distance, PLONG distanceHigh, DWORD method);
BOOL ZToolSetFilePointerEx(HANDLE file, LARGE_INTEGER distance, PLARGE_INTEGER newPosition,
                           DWORD method);
DWORD ZToolGetFileSize(HANDLE file, LPDWORD sizeHigh);
BOOL ZToolGetFileSizeEx(HANDLE file, PLARGE_INTEGER size);
BOOL ZToolSetEndOfFile(HANDLE file);
BOOL ZToolCloseHandle(HANDLE object);
BOOL ZToolDeleteFileA(LPCSTR name);
BOOL ZToolDeleteFileW(LPCWSTR name);
BOOL ZToolCopyFileW(LPCWSTR existing, LPCWSTR newName, BOOL failIfExists);
BOOL ZToolMoveFileW(LPCWSTR existing, LPCWSTR newName);
int ZToolDestroyFileA(LPCSTR name);
int ZToolDestroyFileW(LPCWSTR name);
HANDLE ZToolFindFirstFileW(LPCWSTR pattern, LPWIN32_FIND_DATAW data);
BOOL ZToolFindNextFileW(HANDLE find, LPWIN32_FIND_DATAW data);
BOOL ZToolFindClose(HANDLE find);
DWORD ZToolGetFileAttributesW(LPCWSTR name);
BOOL ZToolSetFileAttributesW(LPCWSTR name, DWORD attributes);
int ZToolIsKxEFFileW(LPCWSTR name);
int ZToolIsKxEFHandle(HANDLE file);
int ZToolGetKxEFPrefix(char* buffer, int size);
DWORD ZToolSuspendThreadSafely(HANDLE thread);
// The locks ZToolSuspendThreadSafely holds around SuspendThread, for a caller
// that must hold them around more (ending a thread with the heaps locked:
// take these first, since a thread inside the library may allocate while
// it holds them). Release on the thread that held them.
int ZToolHoldLibraryLocks(void);
void ZToolReleaseLibraryLocks(void);

// Bracket the library's code; the runtime's fault attribution compares a
// fault address against their addresses.
void FoldkeepCodeStart(void);
void FoldkeepCodeEnd(void);
}
