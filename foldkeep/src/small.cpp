// The library's small routines: atomic words, the session-wide namespace
// prefix, digit runs, long-form ANSI opens and case-blind comparison.
#include <windows.h>

#include <cstring>
#include <string>

#include "foldkeep/ztool.h"
#include "internal.h"

namespace {

constexpr char kGlobalPrefix[] = "Global\\";

// File names compare as the library's normalisation folds them: only the
// ASCII letters, so every code page agrees on the answer.
unsigned Fold(unsigned char ch) { return ch >= 'a' && ch <= 'z' ? ch - 'a' + 'A' : ch; }

}  // namespace

extern "C" {

LONG FKPInterlockedIncrement(volatile LONG* word) { return InterlockedIncrement(word); }
LONG FKPInterlockedDecrement(volatile LONG* word) { return InterlockedDecrement(word); }
LONG FKPInterlockedExchangeAdd(volatile LONG* word, LONG value) { return InterlockedExchangeAdd(word, value); }
LONG FKPInterlockedExchange(volatile LONG* word, LONG value) { return InterlockedExchange(word, value); }

int FKPAddGlobalPrefix(char* buffer) {
  // Platforms without namespaces (the same test as the local prefix) take
  // object names as they are.
  if (!buffer || !(foldkeep::Copy().osClass & 2)) return 0;
  std::memcpy(buffer, kGlobalPrefix, sizeof(kGlobalPrefix) - 1);
  return int(sizeof(kGlobalPrefix) - 1);
}

int FKPParseDecimal(const char* text, unsigned int* value) {
  if (!text || !value) return 0;
  unsigned int v = 0;
  int n = 0;
  for (; text[n] >= '0' && text[n] <= '9'; ++n) {
    unsigned int digit = unsigned(text[n] - '0');
    // A run beyond 32 bits is no number of the library's.
    if (v > (0xFFFFFFFFu - digit) / 10u) return 0;
    v = v * 10u + digit;
  }
  if (n) *value = v;
  return n;
}

HANDLE FKPCreateFileLongA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                          DWORD disposition, DWORD flags, HANDLE templateFile) {
  if (!name || !*name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  int n = MultiByteToWideChar(CP_ACP, 0, name, -1, nullptr, 0);
  if (n <= 0) return INVALID_HANDLE_VALUE;
  std::wstring wide(size_t(n), L'\0');
  MultiByteToWideChar(CP_ACP, 0, name, -1, &wide[0], n);
  wide.resize(size_t(n - 1));
  std::wstring longForm;
  if (wide.compare(0, 4, L"\\\\?\\") == 0) {
    longForm = wide;
  } else {
    // The long form is taken literally: it must be a full path with
    // backslashes, which GetFullPathNameW makes of a relative or '/' one.
    DWORD need = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (need == 0) return INVALID_HANDLE_VALUE;
    std::wstring full(need, L'\0');
    DWORD got = GetFullPathNameW(wide.c_str(), need, &full[0], nullptr);
    if (got == 0 || got >= need) return INVALID_HANDLE_VALUE;
    full.resize(got);
    if (full.compare(0, 2, L"\\\\") == 0)
      longForm = L"\\\\?\\UNC\\" + full.substr(2);
    else
      longForm = L"\\\\?\\" + full;
  }
  return CreateFileW(longForm.c_str(), access, share, security, disposition, flags, templateFile);
}

int FKPCompareNoCase(const char* a, const char* b) {
  if (!a || !b) return a == b ? 0 : (a ? 1 : -1);
  for (;; ++a, ++b) {
    unsigned x = Fold(static_cast<unsigned char>(*a)), y = Fold(static_cast<unsigned char>(*b));
    if (x != y) return x < y ? -1 : 1;
    if (!x) return 0;
  }
}

int FKPHasPrefixNoCase(const char* text, const char* prefix) {
  if (!text || !prefix) return 0;
  for (; *prefix; ++text, ++prefix)
    if (Fold(static_cast<unsigned char>(*text)) != Fold(static_cast<unsigned char>(*prefix))) return 0;
  return 1;
}

}  // extern "C"
