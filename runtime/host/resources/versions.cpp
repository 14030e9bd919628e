/*
 * Formats the fixed version of a file, either bare for a path or inside a list element for a
 * loaded module. Both uses go through GetFileVersionText, whose 0 covers every failure alike.
 */
#include "resources/versions.h"

#include <windows.h>

#include <cstdio>
#include <cstring>

namespace vorka {

uint32_t GetFileVersionText(const char* path, char* out) {
  DWORD attributes = GetFileAttributesA(path);
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) return 0;
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeA(path, &ignored);
  if (!size) return 0;
  void* info = LocalAlloc(LMEM_FIXED, size);
  if (!info) return 0;
  uint32_t n = 0;
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT fixedLength = 0;
  if (GetFileVersionInfoA(path, 0, size, info) &&
      VerQueryValueA(info, "\\", reinterpret_cast<void**>(&fixed), &fixedLength) && fixed &&
      fixedLength >= sizeof *fixed) {
    int k = snprintf(out, kVersionTextLimit, "%u.%u.%u.%u", static_cast<unsigned>(HIWORD(fixed->dwFileVersionMS)),
                     static_cast<unsigned>(LOWORD(fixed->dwFileVersionMS)),
                     static_cast<unsigned>(HIWORD(fixed->dwFileVersionLS)),
                     static_cast<unsigned>(LOWORD(fixed->dwFileVersionLS)));
    if (k > 0) n = static_cast<uint32_t>(k);
  }
  LocalFree(info);
  return n;
}

uint32_t GetModuleVersionText(void* module, char letter, uint8_t* out) {
  uint8_t* o = out;
  *o++ = 0x01;
  *o++ = static_cast<uint8_t>(letter);
  *o++ = 0x03;
  char path[MAX_PATH + 1] = {};
  DWORD n = GetModuleFileNameA(static_cast<HMODULE>(module), path, MAX_PATH);
  // A length equal to the buffer size means the path was cut, so it is treated as unreadable.
  if (n == 0 || n >= MAX_PATH) {
    static const char kUnknown[] = "Dll - ?";
    std::memcpy(o, kUnknown, sizeof kUnknown - 1);
    o += sizeof kUnknown - 1;
  } else {
    path[n] = 0;
    std::memcpy(o, path, n);
    o += n;
    *o++ = 0x03;
    // Written in place; the zero byte snprintf leaves behind the text is overwritten by the
    // closing 0x02.
    o += GetFileVersionText(path, reinterpret_cast<char*>(o));
  }
  *o++ = 0x02;
  return static_cast<uint32_t>(o - out);
}

void FunQv(const uint8_t* value, uint32_t length, ReserveBuffer* answer) {
  // Emptied first, so each early return answers an empty value.
  answer->used = 0;
  // The path as given, not normalised; one too long for the platform's
  // calls names no file.
  if (length == 0 || length >= 520) return;
  // At most 519 bytes are copied, which leaves room for the terminator.
  char path[520];
  std::memcpy(path, value, length);
  path[length] = 0;
  char text[kVersionTextLimit];
  uint32_t n = GetFileVersionText(path, text);
  if (!n) return;
  ReserveBufferSpace(answer, n, 0);
  std::memcpy(answer->block, text, n);
  answer->used = n;
}

}  // namespace vorka
