/*
 * Cuts the start-file argument off the command line and leaves the position from which
 * FirstWorkingValue continues.
 */
#include "command_line.h"

#include <cstring>

namespace vorka {

uint32_t BuildStartFilePath(const char* rest, const char* runtimeFolder, char* out, uint32_t capacity,
                            const char** after) {
  uint32_t n = 0;
  // Counts beyond capacity too, so an answer above capacity means that out holds only the
  // beginning.
  auto put = [&](char c) {
    if (n < capacity) out[n] = c;
    ++n;
  };
  bool backslash = false;
  for (const char* w = rest; static_cast<unsigned char>(*w) > 0x20; ++w)
    if (*w == '\\') backslash = true;
  // Folder C:\r and rest go.x 5 give C:\r\go.x, answer 9, with *after at the blank.
  if (!backslash) {
    for (const char* f = runtimeFolder; *f; ++f) put(*f);
    put('\\');
  }
  const char* p = rest;
  if (*p == '"') {
    ++p;
    while (static_cast<unsigned char>(*p) > 0x1F && *p != '"') put(*p++);
    if (*p == '"') ++p;
  } else {
    while (static_cast<unsigned char>(*p) > 0x20) put(*p++);
  }
  if (after) *after = p;
  return n;
}

const char* FirstWorkingValue(const char* p) {
  while (*p == ' ') ++p;
  return p;
}

}  // namespace vorka
