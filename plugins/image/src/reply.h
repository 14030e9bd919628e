// The answer of a lettered command, written over the argument's buffer.
#pragma once
#include <cstring>

#include "image.h"

namespace zimage {

// The answer of a command: written over the argument's buffer, never past
// the runtime's highWaterMark.
struct Reply {
  uint8_t* buffer;
  uint32_t length;  // the argument's length
  size_t room;
  Reply(uint8_t* b, uint32_t n) : buffer(b), length(n) {
    uint8_t* hwm = HighWaterMark();
    room = (hwm && hwm > b) ? size_t(hwm - b) : 0;
  }
  uint32_t unchanged() const { return length; }
  uint32_t text(const char* s, size_t n) {
    if (n > room) return 0;
    memmove(buffer, s, n);
    return uint32_t(n);
  }
  uint32_t text(const char* s) { return text(s, strlen(s)); }
  uint32_t number(uint32_t v) {
    char t[12];
    BoundedText o(t, sizeof t);
    o.dec(v);
    return text(t, o.n);
  }
  uint32_t nil() { return text("\0", 1); }
};

}  // namespace zimage
