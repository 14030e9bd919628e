#include "paths.h"

#include <windows.h>

#include <cstring>
#include <cwchar>

#include <foldkeep/ztool.h>

#include "eval/raise.h"

namespace vorka {

uint32_t SlashHookWord = 0;
void (*RunSlashHookMember)(uint32_t, uint32_t) = nullptr;
uint32_t DisplayFactor = 1;

namespace {

// The byte a '/' becomes; runs the hook member at the first one of a
// conversion.
char Slash(bool* hookRun) {
  uint32_t word = SlashHookWord;
  if (word == 0) return '/';
  if (word != kSlashToBackslash && !*hookRun) {
    *hookRun = true;
    // The member's own paths must not call it again.
    SlashHookWord = 0;
    if (RunSlashHookMember) RunSlashHookMember(word >> 16, word & 0xFFFF);
    SlashHookWord = word;
  }
  return '\\';
}

// Length of the encrypted-file prefix at the start of the bytes (either
// case, '/' for its backslash), 0 when it is not there.
uint32_t EncryptedPrefix(const uint8_t* p, const uint8_t* end) {
  char prefix[8];
  int n = ZToolGetKxEFPrefix(prefix, sizeof prefix) - 1;
  if (n <= 0 || end - p < n) return 0;
  for (int i = 0; i < n; ++i) {
    uint8_t c = p[i], want = static_cast<uint8_t>(prefix[i]);
    if (want == '\\') {
      if (c != '\\' && c != '/') return 0;
    } else if ((c | 0x20) != (want | 0x20) || c > 0x7F) {
      return 0;
    }
  }
  return static_cast<uint32_t>(n);
}

}  // namespace

namespace {

// The bytes without quotes, then each '/' as the hook word says. The copy is
// made first: the hook member may write over the data stack, where the
// program's path usually lies.
uint32_t CopyPath(const uint8_t* start, const uint8_t* end, char* out) {
  uint32_t n = 0;
  for (const uint8_t* p = start; p < end; ++p)
    if (*p != '"') out[n++] = static_cast<char>(*p);
  bool hookRun = false;
  for (uint32_t i = 0; i < n; ++i)
    if (out[i] == '/') out[i] = Slash(&hookRun);
  out[n] = 0;
  return n;
}

}  // namespace

uint32_t NormalizePath(const uint8_t* start, const uint8_t* end, char* out) {
  out[0] = 0;
  if (end - start >= static_cast<intptr_t>(kPathLimit)) return 0;
  uint32_t n = CopyPath(start, end, out);
  if (n && (out[n - 1] == '\\' || out[n - 1] == '/')) out[--n] = 0;
  return n;
}

uint32_t MakeLongPathW(const uint8_t* start, const uint8_t* end, wchar_t* out, uint32_t capacity) {
  if (capacity) out[0] = 0;
  if (start >= end || end - start >= static_cast<intptr_t>(kPathLimit)) return 0;
  // The program's bytes with quotes dropped and '/' handled, then widened
  // through the ANSI code page, as the encrypted-file tables widen names.
  char bytes[kPathLimit + 1];
  uint32_t n = CopyPath(start, end, bytes);
  if (n == 0) return 0;
  const uint32_t encrypted = EncryptedPrefix(reinterpret_cast<const uint8_t*>(bytes),
                                             reinterpret_cast<const uint8_t*>(bytes) + n);
  wchar_t wide[kPathLimit + 1];
  int w = MultiByteToWideChar(CP_ACP, 0, bytes + encrypted, -1, wide, kPathLimit + 1);
  if (w <= 1) return 0;
  wchar_t prefixText[8] = L"";
  for (uint32_t i = 0; i < encrypted; ++i) prefixText[i] = static_cast<unsigned char>(bytes[i]);
  const wchar_t* lead;
  const wchar_t* rest = wide;
  wchar_t full[1024];
  if (wide[0] == L'\\' && wide[1] == L'\\' && (wide[2] == L'?' || wide[2] == L'.') && wide[3] == L'\\') {
    lead = L"";  // already in the long or device form
  } else if (wide[0] == L'\\' && wide[1] == L'\\') {
    lead = L"\\\\?\\UNC\\";
    rest = wide + 2;
  } else if (wide[0] == L'\\') {
    // One backslash: the platform takes it as the current drive's root.
    DWORD f = GetFullPathNameW(wide, 1024, full, nullptr);
    if (f == 0 || f >= 1024) return 0;
    lead = L"\\\\?\\";
    rest = full;
  } else {
    DWORD f = GetFullPathNameW(wide, 1024, full, nullptr);
    if (f == 0 || f >= 1024) return 0;
    // GetFullPathName drops a trailing separator's meaning only for "." and
    // ".."; keep one that the program wrote.
    lead = full[0] == L'\\' && full[1] == L'\\' ? L"\\\\?\\UNC\\" : L"\\\\?\\";
    rest = full[0] == L'\\' && full[1] == L'\\' ? full + 2 : full;
  }
  size_t leadLen = std::wcslen(lead), restLen = std::wcslen(rest);
  size_t total = leadLen + encrypted + restLen;
  if (total + 1 > capacity) {
    out[0] = 0;
    return 0;
  }
  std::wmemcpy(out, lead, leadLen);
  std::wmemcpy(out + leadLen, prefixText, encrypted);
  std::wmemcpy(out + leadLen + encrypted, rest, restLen + 1);
  return static_cast<uint32_t>(total * sizeof(wchar_t));
}

uint32_t ScaleByDisplayFactor(uint32_t length) {
  if (DisplayFactor == 1) return length;
  return static_cast<uint32_t>((static_cast<uint64_t>(length) * DisplayFactor + 128) >> 8);
}

void* DuplicateOwnHandle(void* handle) {
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, FALSE,
                       DUPLICATE_SAME_ACCESS | DUPLICATE_CLOSE_SOURCE))
    RaiseError(80);
  return copy;
}

void BroadcastTimeChange() { SendNotifyMessageA(HWND_BROADCAST, WM_TIMECHANGE, 0, 0); }

uint32_t WaitDisplayMutex(void* mutex) {
  DWORD r = WaitForSingleObject(mutex, 5000);
  return r == WAIT_OBJECT_0 || r == WAIT_ABANDONED ? 99 : 1;
}

}  // namespace vorka
