// What the file, folder and shell built-ins share: wide paths, the retries
// while another process holds a file, answers on the data stack and the
// elements of list arguments. Used only inside the file built-ins.
#pragma once
#include <windows.h>

#include <cstdint>

#include "eval/value.h"
#include "io_failure.h"

namespace vorka {

// Defined by the runtime's start-up: the security every file is created with.
SECURITY_ATTRIBUTES* FileSecurityAttributes();

namespace filework {

constexpr uint32_t kWidePathCapacity = 1100;
constexpr Byte kTrue = 0x7F;

struct WidePath {
  wchar_t text[kWidePathCapacity];
  bool ok;
};
// False (and an empty text) for a path the runtime refuses.
bool ToWide(const uint8_t* start, const uint8_t* end, WidePath* p);
// The file on disk that a "KxEF\" path names, for the calls that do not go
// through the encrypted-file layer: the prefix, which the long form carries
// behind its lead, is taken out.
void DropEncryptedPrefix(WidePath* p);

// Opens through the encrypted-file layer, retrying sharing violations and
// denied access for as long as the retry limit allows.
HANDLE RetryFileOperation(const wchar_t* path, DWORD access, DWORD share, DWORD disposition, DWORD flags);
// Deletes, retrying the same way; true when the file is gone afterwards.
bool RetryFileOperationShort(const wchar_t* path);
// Attributes to normal first, so that read-only files go too.
bool DeleteAsKF(const wchar_t* path);
// An empty folder; retried while it is still emptying or held.
bool RemoveFolderWithRetry(const wchar_t* path);

void AnswerEmpty();
void AnswerBytes(const void* bytes, uint32_t n);
void AnswerTrue();
void AnswerDecimal(uint64_t n);

struct Element {
  const uint8_t* start;
  const uint8_t* end;
};
// The elements of a list value at its top level (a value that is not a list
// has none); answers how many were found, up to `limit`.
uint32_t ListElements(const uint8_t* v, uint32_t length, Element* out, uint32_t limit);

// The attribute letters A C H N R S of `attributes` as a list value at
// `list` (at least 13 bytes), nil when none is set; answers its length.
uint32_t AttributeLetters(DWORD attributes, uint8_t* list);
// The attribute bit of an upper-case letter; 0 for any other letter.
DWORD AttributeBitOfLetter(char c);

}  // namespace filework

// Every directory search closed (shut-down and error recovery).
void CloseAllSearches();
void RegisterFolderBuiltins();
void RegisterShellBuiltins();

}  // namespace vorka
