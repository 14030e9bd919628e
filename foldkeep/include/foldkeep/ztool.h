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
// The locks ZToolSuspendThreadSafely holds around SuspendThread, for a caller
// that must hold them around more (ending a thread with the heaps locked:
// take these first, since a thread inside the library may allocate while
// it holds them). Release on the thread that held them.
int ZToolHoldLibraryLocks(void);
void ZToolReleaseLibraryLocks(void);

HANDLE ZToolFindFirstFileA(LPCSTR pattern, LPWIN32_FIND_DATAA data);
BOOL ZToolFindNextFileA(HANDLE find, LPWIN32_FIND_DATAA data);
// DuplicateHandle; a handle of an encrypted file taken over from another
// process (with its process id, or found from the process handle) reads
// the same file here from position 0. DUPLICATE_CLOSE_SOURCE frees the
// source's entry as well.
BOOL ZToolDuplicateHandle(HANDLE sourceProcess, HANDLE sourceHandle, HANDLE targetProcess,
                          LPHANDLE targetHandle, DWORD access, BOOL inherit, DWORD options);
BOOL ZToolDuplicateHandleRAF(HANDLE sourceProcess, HANDLE sourceHandle, HANDLE targetProcess,
                             LPHANDLE targetHandle, DWORD access, BOOL inherit, DWORD options,
                             DWORD sourcePid);
// Moves a folder whose only entry is the file "!R" between plain and
// prefixed names (the file encrypted or decrypted on the way); a prefixed
// destination folder goes with its file at the last copy's clean-up.
BOOL ZToolMoveFileRAF(LPCSTR sourceFolder, LPCSTR destinationFolder);

// Mirrors of further platform calls: the prefix is removed from every path.
BOOL ZToolCopyFileExA(LPCSTR existing, LPCSTR newName, LPPROGRESS_ROUTINE progress, LPVOID data,
                      LPBOOL cancel, DWORD flags);
BOOL ZToolCopyFileExW(LPCWSTR existing, LPCWSTR newName, LPPROGRESS_ROUTINE progress, LPVOID data,
                      LPBOOL cancel, DWORD flags);
BOOL ZToolMoveFileExA(LPCSTR existing, LPCSTR newName, DWORD flags);
BOOL ZToolMoveFileExW(LPCWSTR existing, LPCWSTR newName, DWORD flags);
BOOL ZToolMoveFileWithProgressA(LPCSTR existing, LPCSTR newName, LPPROGRESS_ROUTINE progress,
                                LPVOID data, DWORD flags);
BOOL ZToolMoveFileWithProgressW(LPCWSTR existing, LPCWSTR newName, LPPROGRESS_ROUTINE progress,
                                LPVOID data, DWORD flags);
BOOL ZToolReplaceFileA(LPCSTR replaced, LPCSTR replacement, LPCSTR backup, DWORD flags,
                       LPVOID exclude, LPVOID reserved);
BOOL ZToolReplaceFileW(LPCWSTR replaced, LPCWSTR replacement, LPCWSTR backup, DWORD flags,
                       LPVOID exclude, LPVOID reserved);
DWORD ZToolGetFileAttributesA(LPCSTR name);
BOOL ZToolSetFileAttributesA(LPCSTR name, DWORD attributes);
// A registered file reports its logical size.
BOOL ZToolGetFileAttributesExA(LPCSTR name, GET_FILEEX_INFO_LEVELS level, LPVOID info);
BOOL ZToolGetFileAttributesExW(LPCWSTR name, GET_FILEEX_INFO_LEVELS level, LPVOID info);
BOOL ZToolGetFileInformationByHandle(HANDLE file, LPBY_HANDLE_FILE_INFORMATION info);
// Sizes are the platform's; FALSE where the platform lacks the call.
BOOL ZToolGetFileInformationByHandleEx(HANDLE file, int infoClass, LPVOID info, DWORD size);
// Mappings and completion-routine transfers of encrypted files would show
// cipher text: refused with error 6022.
HANDLE ZToolCreateFileMappingA(HANDLE file, LPSECURITY_ATTRIBUTES sa, DWORD protect, DWORD high,
                               DWORD low, LPCSTR name);
HANDLE ZToolCreateFileMappingW(HANDLE file, LPSECURITY_ATTRIBUTES sa, DWORD protect, DWORD high,
                               DWORD low, LPCWSTR name);
BOOL ZToolReadFileEx(HANDLE file, LPVOID buffer, DWORD count, LPOVERLAPPED ov,
                     LPOVERLAPPED_COMPLETION_ROUTINE done);
BOOL ZToolWriteFileEx(HANDLE file, LPCVOID buffer, DWORD count, LPOVERLAPPED ov,
                      LPOVERLAPPED_COMPLETION_ROUTINE done);
int ZToolIsKxEFFileA(LPCSTR name);
// 1 only when the path proper is a registered (encrypted) file.
int ZToolIsRegisteredFileA(LPCSTR name);
int ZToolIsRegisteredFileW(LPCWSTR name);
BOOL ZToolCreateDirectoryA(LPCSTR name, LPSECURITY_ATTRIBUTES sa);
BOOL ZToolCreateDirectoryW(LPCWSTR name, LPSECURITY_ATTRIBUTES sa);
// While the file is empty: 256, 512, 1024 or 4096, answered; else 0.
int ZToolSetBlockSize(HANDLE file, int blockSize);
// Kinds 1 to 3 (3: the last copy's clean-up removes the file's folder too); 1 or -1.
int ZToolSetFileKind(HANDLE file, int kind);
int ZToolDisable(void);
int ZToolEnable(void);

// A file in the temporary folder, "T" + tick count in hex + "." + extension,
// deleted when closed; its full name is copied to pathOut (MAX_PATH bytes).
HANDLE ZToolCreateTempFile(char* pathOut, const char* extension);
// Copies the version text (no NUL) and answers its length; 0 when size is
// too small, size itself for a null buffer.
int FKPGetVersionString(char* buffer, int size);
// SHGetFolderPathA's result, or -1 when no module offers it.
int FKPGetFolderPath(int csidl, char* buffer);
// 0 to 5: application data (twice), documents, common application data
// (twice), program files; buffer of MAX_PATH bytes.
int FKPGetFixedFolder(int which, char* buffer);
// "ALLUSERSPROFILE"; on platforms of major version 5 with "\Application
// Data" appended, answering 5 (else 0).
int FKPGetAllUsersAppData(char* buffer, int size);
int FKPGetProgramFilesFolder(char* buffer, int size);
BOOL FKPBlockShutdown(HWND window, const char* reason);
BOOL FKPUnblockShutdown(HWND window);
// The monitor of the parent process's first visible top-level window, or 0.
HMONITOR FKPFindProcessWindows(void);

// The copy's two 32-byte AES keys (random unless given: up to 64 bytes, the
// rest zero) and a key blob that carries them, wrapped under a 256-bit RSA
// key. WEAK: a 256-bit modulus is factored in minutes and the built-in key
// ships with the library; a blob is no safer than the keys in plain text.
// FKPSetKeyBlobKey sets another modulus and private exponent (big-endian,
// 32 bytes each; public exponent 65537); null for both restores the
// built-in key.
int FKPSetKeyBlobKey(const unsigned char modulus[32], const unsigned char privateExponent[32]);
int FKPSetKeys(const unsigned char* key, unsigned int length);
// Answers the blob's size (also when out is null or too small: nothing written).
int FKPBuildKeyBlob(unsigned char* out, unsigned int size);
// 1 when tag and version are right (the keys are loaded), else 0.
int FKPParseKeyBlob(const unsigned char* blob, unsigned int size);
// A file of records encrypted under the copy's first key, with the key blob
// in front; read back with ZToolDecryptFileToBufferVorka (-1 on failure).
HANDLE ZToolEncryptInitVorkaTxt(const char* path);
BOOL ZToolEncryptBufferToFileVorka(HANDLE file, const void* data, DWORD size);
BOOL ZToolEncryptEndVorka(HANDLE file);
int ZToolDecryptFileToBufferVorka(const char* path, void* out, DWORD size);
// Buffer to buffer under the copy's first key, chunk tweaks from firstChunk;
// length a multiple of 16 (else 0). Answers length.
unsigned int ZToolAESEncryptBuffer(const void* in, void* out, unsigned int length, unsigned int firstChunk);
unsigned int ZToolAESDecryptBuffer(const void* in, void* out, unsigned int length, unsigned int firstChunk);
// The same image as ZToolEncryptInitVorkaTxt writes, from and to files and
// buffers. Encrypting: a buffer (one record) or a plain file (a record per
// 16 KiB) into a file, TRUE or FALSE; a plain file into a buffer, answering
// the image's size, or -1 (ERROR_INSUFFICIENT_BUFFER when it does not fit;
// a null buffer with size 0 only measures). Decrypting: an image in a
// buffer or a file into a plain file, answering the plain bytes or -1 (a
// wrong key, a damaged or cut image). The image's key blob keys this copy.
// A destination is replaced; one that is the source itself is refused, and
// a failed routine leaves no destination behind.
BOOL ZToolAESEncryptBufferToFile(const void* data, DWORD size, const char* destination);
BOOL ZToolAESEncryptFileToFile(const char* source, const char* destination);
int ZToolAESEncryptFileToBuffer(const char* source, void* out, DWORD size);
int ZToolAESDecryptBufferToFile(const void* image, DWORD size, const char* destination);
int ZToolAESDecryptFileToFile(const char* source, const char* destination);

// Small routines of the library. The atomic calls answer the new value
// (increment, decrement) or the old one (exchange-add, exchange).
LONG FKPInterlockedIncrement(volatile LONG* word);
LONG FKPInterlockedDecrement(volatile LONG* word);
LONG FKPInterlockedExchangeAdd(volatile LONG* word, LONG value);
LONG FKPInterlockedExchange(volatile LONG* word, LONG value);
// Writes "Global\" (no NUL) where the platform has object namespaces and
// answers its length, 7; else writes nothing and answers 0.
int FKPAddGlobalPrefix(char* buffer);
// The run of decimal digits at text: its value into *value and the number
// of digits answered; 0 (value untouched) when text starts with no digit or
// the run does not fit 32 bits.
int FKPParseDecimal(const char* text, unsigned int* value);
// CreateFileW of an ANSI path in its "\\?\" long form (made a full path
// first), so that paths beyond MAX_PATH open; the arguments of CreateFileA.
HANDLE FKPCreateFileLongA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                          DWORD disposition, DWORD flags, HANDLE templateFile);
// Comparison with the ASCII letters folded (as file names compare): <0, 0, >0.
int FKPCompareNoCase(const char* a, const char* b);
// 1 when text begins with prefix, letters folded; else 0.
int FKPHasPrefixNoCase(const char* text, const char* prefix);

// Writes the session's tables as this copy sees them (processes, files
// with their data maps, this process's index and handle map, searches) into
// a text file; 1 when written.
int ZToolDumpTables(const char* path);

// Bracket the library's code; the runtime's fault attribution compares a
// fault address against their addresses.
void FoldkeepCodeStart(void);
void FoldkeepCodeEnd(void);
}
