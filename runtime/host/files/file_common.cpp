/*
 * Turns runtime path bytes into wide paths, opens and deletes files with retries, and builds
 * answers and list elements for the file built-ins. The retry loops share one pattern: a time
 * limit from FileRetryLimit and sleeps that double, cut to the time left. Answers are written at
 * the data-stack top and become the WorkingValue. The list helpers read and write the byte form in
 * which 0x01 opens, 0x03 separates and 0x02 closes.
 */
#include "file_common.h"

#include <cstring>
#include <cwchar>
#include <initializer_list>

#include "clock.h"
#include "decimal.h"
#include "eval/datastack.h"
#include "eval/evaluator.h"
#include "foldkeep/ztool.h"
#include "paths.h"

namespace vorka {

namespace filework {

// ---- Paths ----

bool ToWide(const uint8_t* start, const uint8_t* end, WidePath* p) {
  p->ok = MakeLongPathW(start, end, p->text, kWidePathCapacity) != 0;
  // The text is emptied so that a refused path leaves no partly built name behind.
  if (!p->ok) p->text[0] = 0;
  return p->ok;
}

void DropEncryptedPrefix(WidePath* p) {
  for (const wchar_t* lead : {L"\\\\?\\UNC\\", L"\\\\?\\", L""}) {
    size_t n = wcslen(lead);
    // The first comparison guarantees that the text is at least n long before the second looks
    // behind the lead. For example, \\?\KxEF\C:\a becomes \\?\C:\a.
    if (wcsncmp(p->text, lead, n) || wcsncmp(p->text + n, L"KxEF\\", 5)) continue;
    wmemmove(p->text + n, p->text + n + 5, wcslen(p->text + n + 5) + 1);
    return;
  }
}

// ---- Retries while another process holds the file ----

bool Retryable(DWORD e) { return e == ERROR_SHARING_VIOLATION || e == ERROR_ACCESS_DENIED; }

HANDLE RetryFileOperation(const wchar_t* path, DWORD access, DWORD share, DWORD disposition, DWORD flags) {
  DWORD first = GetTickCount();
  // Exclusive opens start with a 1 ms sleep, shared ones with 10 ms, giving 10, 20, 40 and so on.
  DWORD sleep = share == 0 ? 1 : 10;
  bool retried = false;
  for (;;) {
    HANDLE h = ZToolCreateFileW(path, access, share, FileSecurityAttributes(), disposition, flags, nullptr);
    if (h != INVALID_HANDLE_VALUE) return h;
    DWORD e = GetLastError();
    // Unsigned subtraction stays right when the tick count wraps round to zero.
    DWORD spent = GetTickCount() - first;
    if (!Retryable(e) || spent >= FileRetryLimit) {
      SetLastError(e);
      return INVALID_HANDLE_VALUE;
    }
    // The first retry follows at once; then sleeps that double, cut to the
    // time left.
    if (retried) {
      DWORD left = FileRetryLimit - spent;
      Sleep(sleep < left ? sleep : left);
      sleep *= 2;
    }
    retried = true;
  }
}

bool FileIsGone(const wchar_t* path) {
  // Only the two not-found errors prove absence; a file whose attributes cannot be read for
  // another reason counts as present.
  if (ZToolGetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES) return false;
  DWORD e = GetLastError();
  return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND;
}

// A file that does not exist counts as deleted.
bool RetryFileOperationShort(const wchar_t* path) {
  uint64_t timing = StartIoTiming();
  DWORD first = GetTickCount();
  DWORD sleep = 1;
  bool gone;
  for (;;) {
    BOOL done = ZToolDeleteFileW(path);
    // Saved before FileIsGone, whose own query can replace the last error that decides on a retry.
    DWORD e = GetLastError();
    gone = FileIsGone(path);
    if (done || gone) break;
    DWORD spent = GetTickCount() - first;
    if (!Retryable(e) || spent >= FileRetryLimit) break;
    DWORD left = FileRetryLimit - spent;
    Sleep(sleep < left ? sleep : left);
    sleep *= 2;
  }
  StopIoTiming(timing);
  // A delete that reported success still answers false if the name is visible afterwards.
  return gone;
}

bool DeleteAsKF(const wchar_t* path) {
  ZToolSetFileAttributesW(path, FILE_ATTRIBUTE_NORMAL);
  return RetryFileOperationShort(path);
}

// An empty folder; retried while the folder is still emptying or held.
bool RemoveFolderWithRetry(const wchar_t* path) {
  DWORD first = GetTickCount();
  DWORD sleep = 10;
  for (;;) {
    if (RemoveDirectoryW(path)) return true;
    DWORD e = GetLastError();
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return true;
    DWORD spent = GetTickCount() - first;
    if ((e != ERROR_DIR_NOT_EMPTY && e != ERROR_ACCESS_DENIED) || spent >= FileRetryLimit) return false;
    DWORD left = FileRetryLimit - spent;
    Sleep(sleep < left ? sleep : left);
    sleep *= 2;
  }
}

// ---- Answers ----

void AnswerEmpty() { WorkingValue = {DataStackTop, DataStackTop}; }

void AnswerBytes(const void* bytes, uint32_t n) {
  // An answer of no bytes skips the copy, so the source is not touched then.
  Byte* out = DataStackTop;
  ReserveDataStackBytes(out, n);
  if (n) std::memmove(out, bytes, n);
  WorkingValue = {out, out + n};
}

void AnswerTrue() { AnswerBytes(&kTrue, 1); }

void AnswerDecimal(uint64_t n) {
  uint8_t text[24];
  AnswerBytes(text, static_cast<uint32_t>(EmitDecimal64(n, text) - text));
}

// The elements of a list value at its top level (a value that is not a
// list has none); answers how many were found, up to `limit`.
uint32_t ListElements(const uint8_t* v, uint32_t length, Element* out, uint32_t limit) {
  // For {a|{b|c}} the elements are "a" and the inner list with its brackets, because separators
  // below the top level are passed over.
  if (length < 2 || v[0] != 0x01) return 0;
  uint32_t n = 0, depth = 0;
  const uint8_t* start = v + 1;
  for (uint32_t i = 1; i < length; ++i) {
    uint8_t c = v[i];
    if (c == 0x01) {
      ++depth;
    } else if (c == 0x02 && depth) {
      --depth;
    } else if ((c == 0x03 || c == 0x02) && depth == 0) {
      if (n < limit) out[n] = {start, v + i};
      // Counting goes on past the limit while storing stops. A caller that passes a limit one
      // above what it accepts can therefore recognise a list that is too long.
      ++n;
      start = v + i + 1;
      if (c == 0x02) break;
    }
  }
  return n < limit ? n : limit;
}

struct AttributeLetter {
  char letter;
  DWORD bit;
};
// The order in which the letters are listed.
const AttributeLetter kAttributeLetters[] = {
    {'A', FILE_ATTRIBUTE_ARCHIVE}, {'C', FILE_ATTRIBUTE_COMPRESSED}, {'H', FILE_ATTRIBUTE_HIDDEN},
    {'N', FILE_ATTRIBUTE_NORMAL},  {'R', FILE_ATTRIBUTE_READONLY},   {'S', FILE_ATTRIBUTE_SYSTEM},
};

DWORD AttributeBitOfLetter(char c) {
  for (const AttributeLetter& l : kAttributeLetters)
    if (l.letter == c) return l.bit;
  return 0;
}

// Archive and read-only give 01 'A' 03 'R' 02, five bytes; all six letters need 6 * 2 + 1 = 13.
uint32_t AttributeLetters(DWORD a, uint8_t* list) {
  uint32_t n = 0;
  for (const AttributeLetter& l : kAttributeLetters) {
    if (!(a & l.bit)) continue;
    list[n] = n == 0 ? 0x01 : 0x03;
    list[n + 1] = static_cast<uint8_t>(l.letter);
    n += 2;
  }
  list[n] = n == 0 ? 0x00 : 0x02;
  return n + 1;
}

}  // namespace filework
}  // namespace vorka
