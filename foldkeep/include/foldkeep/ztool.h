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
// Copy and move cross the plain/encrypted line in either direction: a
// prefixed destination gets an encrypted copy, a plain destination the
// plain content. A move into a prefixed name destroys its plain source.
// Sources must be smaller than 4 GiB.
BOOL ZToolCopyFileW(LPCWSTR existing, LPCWSTR newName, BOOL failIfExists);
BOOL ZToolCopyFileA(LPCSTR existing, LPCSTR newName, BOOL failIfExists);
BOOL ZToolMoveFileW(LPCWSTR existing, LPCWSTR newName);
BOOL ZToolMoveFileA(LPCSTR existing, LPCSTR newName);
// Overwrites the file as it lies on disk with zeros (flushed), then deletes
// it: -1 when it cannot be opened for writing, 1 when wiped and deleted, 0
// when the delete failed or not every zero could be written (the file is
// deleted all the same). Only the first 4 GiB of a file are overwritten.
int ZToolDestroyFileA(LPCSTR name);
int ZToolDestroyFileW(LPCWSTR name);
// Overlapped requests on an encrypted file complete through
// ZToolGetOverlappedResult, never the platform call: the platform works on
// the library's own OVERLAPPED. The caller's event is set once the transfer
// is done. At most 62 requests of one library copy are in flight; the next
// one fails with ERROR_NOT_ENOUGH_QUOTA. A read at or past the logical end
// fails with ERROR_HANDLE_EOF.
BOOL ZToolGetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD bytesTransferred,
                              BOOL wait);
BOOL ZToolCancelIOTxt(HANDLE file);
HANDLE ZToolFindFirstFileW(LPCWSTR pattern, LPWIN32_FIND_DATAW data);
BOOL ZToolFindNextFileW(HANDLE find, LPWIN32_FIND_DATAW data);
BOOL ZToolFindClose(HANDLE find);
DWORD ZToolGetFileAttributesW(LPCWSTR name);
BOOL ZToolSetFileAttributesW(LPCWSTR name, DWORD attributes);
int ZToolIsKxEFFileW(LPCWSTR name);
int ZToolIsKxEFHandle(HANDLE file);
int ZToolGetKxEFPrefix(char* buffer, int size);
DWORD ZToolSuspendThreadSafely(HANDLE thread);

// Bracket the library's code; the runtime's fault attribution compares a
// fault address against their addresses.
void FoldkeepCodeStart(void);
void FoldkeepCodeEnd(void);
}
