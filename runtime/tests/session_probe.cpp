// Calls the session-information module the way an outside program calls the
// runtime's exports, and writes "terminal services|answer|source|name".
//   session_probe <buffer size> [null]   (null: no source pointer)
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "session/session_info.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  uint32_t size = static_cast<uint32_t>(atoi(argv[1]));
  bool nullSource = argc > 2 && strcmp(argv[2], "null") == 0;
  static char buffer[8192];
  memset(buffer, '#', sizeof buffer);
  if (size > sizeof buffer - 1) return 2;
  int32_t source = -7;
  int32_t answer = SIIsClientNameSource(buffer, size, nullSource ? nullptr : &source);
  // The name as far as its terminator, which must lie inside the buffer.
  size_t n = 0;
  while (n < size && buffer[n]) ++n;
  const char* terminated = size == 0 ? "none" : (n < size ? "yes" : "no");
  printf("%d|%d|%d|%.*s|%s", SIIsTerminalServices(), answer, source, static_cast<int>(n), buffer, terminated);
  return 0;
}
