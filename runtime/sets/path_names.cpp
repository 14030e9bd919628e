#include "sets/path_names.h"

#include <windows.h>
#include <cwchar>
#include <cwctype>

#include "sets/ztool_calls.h"

namespace vorka {

bool NormalizeSetPath(const uint8_t* name, uint32_t length, char out[kSetPathBytes + 1]) {
  uint32_t n = 0;
  for (uint32_t i = 0; i < length; ++i) {
    uint8_t c = name[i];
    if (c == '"') continue;
    if (n == kSetPathBytes) {
      out[0] = 0;
      return false;
    }
    out[n++] = static_cast<char>(c == '/' ? '\\' : c);
  }
  out[n] = 0;
  return n > 0;
}

namespace {
// Length of the encrypted-file prefix at the start of path (ASCII letters in
// either case, '/' for its backslash), 0 when it is not there.
uint32_t EncryptedPrefixLength(const wchar_t* path) {
  char prefix[8];
  int n = ZToolGetKxEFPrefix(prefix, sizeof prefix) - 1;
  if (n <= 0) return 0;
  for (int i = 0; i < n; ++i) {
    wchar_t c = path[i];
    wchar_t want = static_cast<unsigned char>(prefix[i]);
    if (want == L'\\') {
      if (c != L'\\' && c != L'/') return 0;
    } else if (std::towlower(c) != std::towlower(want) || c > 0x7F) {
      return 0;
    }
  }
  return static_cast<uint32_t>(n);
}
}  // namespace

bool MakeLongWidePath(const char* path, wchar_t* out, uint32_t capacity) {
  wchar_t wide[kSetPathBytes + 1];
  int n = MultiByteToWideChar(CP_ACP, 0, path, -1, wide, kSetPathBytes + 1);
  if (n <= 0) return false;
  if (wide[0] == L'\\' && wide[1] == L'\\') {  // already a UNC or prefixed path
    if (static_cast<uint32_t>(n) > capacity) return false;
    std::wmemcpy(out, wide, n);
    return true;
  }
  // The encrypted-file prefix asks the file library for an encrypted file;
  // it is no folder. The full path is made of what follows it, and the prefix
  // goes back in front (behind the long-path marker for long paths, where the
  // library looks for it too).
  const uint32_t encrypted = EncryptedPrefixLength(wide);
  const wchar_t* rest = wide + encrypted;
  const uint32_t marker = 4;
  const uint32_t lead = marker + encrypted;
  if (capacity <= lead) return false;
  DWORD full = GetFullPathNameW(rest, capacity - lead, out + lead, nullptr);
  if (full == 0 || full >= capacity - lead) return false;
  if (full < MAX_PATH) {
    // Short paths stay as they are.
    std::wmemmove(out + encrypted, out + lead, full + 1);
    std::wmemcpy(out, wide, encrypted);
    return true;
  }
  std::wmemcpy(out, L"\\\\?\\", marker);
  std::wmemcpy(out + marker, wide, encrypted);
  return true;
}

}  // namespace vorka
