#include "sets/path_names.h"

#include <windows.h>
#include <cwchar>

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

bool MakeLongWidePath(const char* path, wchar_t* out, uint32_t capacity) {
  wchar_t wide[kSetPathBytes + 1];
  int n = MultiByteToWideChar(CP_ACP, 0, path, -1, wide, kSetPathBytes + 1);
  if (n <= 0) return false;
  if (wide[0] == L'\\' && wide[1] == L'\\') {  // already a UNC or prefixed path
    if (static_cast<uint32_t>(n) > capacity) return false;
    std::wmemcpy(out, wide, n);
    return true;
  }
  // Short paths stay as they are; longer ones get the long-path prefix.
  const uint32_t prefix = 4;
  DWORD full = GetFullPathNameW(wide, capacity - prefix, out + prefix, nullptr);
  if (full == 0 || full >= capacity - prefix) return false;
  if (full < MAX_PATH) {
    std::wmemmove(out, out + prefix, full + 1);
    return true;
  }
  std::wmemcpy(out, L"\\\\?\\", prefix);
  return true;
}

}  // namespace vorka
