/*
 * Builds a folder-and-name path in a caller's buffer; the checked overload measures the result
 * first and then has the raw one write it, so both must apply the same slash and separator rules.
 */
#include "files/path_join.h"

#include <cstring>

namespace vorka {

uint8_t* AppendPathName(const char* folder, const uint8_t* name, const uint8_t* nameEnd, uint8_t* out) {
  uint32_t f = static_cast<uint32_t>(std::strlen(folder));
  uint32_t n = static_cast<uint32_t>(nameEnd - name);
  if (n && (*name == '\\' || *name == '/')) {
    ++name;
    --n;
  }
  // The name moves first: it may lie where the folder goes.
  bool separator = n != 0 && !(f && folder[f - 1] == '\\');
  // Folder "C:\A" and name "/b/c" give f = 4 and n = 3: the name lands at out + 5 and the answer
  // is out + 8.
  uint8_t* at = out + f + (separator ? 1 : 0);
  std::memmove(at, name, n);
  for (uint32_t i = 0; i < n; ++i)
    if (at[i] == '/') at[i] = '\\';
  std::memmove(out, folder, f);
  if (separator) out[f] = '\\';
  return at + n;
}

bool AppendPathName(const char* folder, const char* name, char* out, uint32_t capacity) {
  size_t f = std::strlen(folder), n = std::strlen(name);
  if (n && (*name == '\\' || *name == '/')) --n;
  bool separator = n != 0 && !(f && folder[f - 1] == '\\');
  // The final 1 is for the terminating zero, which the raw overload leaves to its caller.
  if (f + (separator ? 1 : 0) + n + 1 > capacity) {
    if (capacity) out[0] = 0;
    return false;
  }
  const uint8_t* start = reinterpret_cast<const uint8_t*>(name);
  uint8_t* end = AppendPathName(folder, start, start + std::strlen(name), reinterpret_cast<uint8_t*>(out));
  *end = 0;
  return true;
}

}  // namespace vorka
