/*
 * Steps past a quoted or plain program name, stopping early at the terminating NUL.
 */
#include "program_name.h"

namespace vorka {

const char* SkipProgramName(const char* p) {
  if (*p == '"') {
    ++p;
    while (*p && *p != '"') ++p;
    if (*p) ++p;
  } else {
    while (static_cast<unsigned char>(*p) > 0x20) ++p;
    if (*p) ++p;
  }
  while (*p == ' ') ++p;
  return p;
}

}  // namespace vorka
