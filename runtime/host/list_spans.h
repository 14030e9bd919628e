// The top-level elements of a list value as byte ranges, for host code that
// reads small argument lists (child links, the debugger channel, dumps).
#pragma once
#include <cstdint>

namespace vorka {

struct ElementSpan {
  const uint8_t* p;
  uint32_t n;
  bool empty() const { return n == 0; }
};

// Answers how many top-level elements the list holds (all of them, also
// beyond `limit`); the first `limit` go to `out`. 0 for a value that is not
// a list. Never reads past `length`.
inline uint32_t ListElementSpans(const uint8_t* v, uint32_t length, ElementSpan* out, uint32_t limit) {
  if (length < 2 || v[0] != 0x01) return 0;
  uint32_t count = 0, depth = 0;
  const uint8_t* start = v + 1;
  for (uint32_t i = 1; i < length; ++i) {
    uint8_t c = v[i];
    if (c == 0x01) {
      ++depth;
    } else if (c == 0x02 && depth) {
      --depth;
    } else if ((c == 0x03 || c == 0x02) && depth == 0) {
      if (count < limit) out[count] = {start, static_cast<uint32_t>(v + i - start)};
      ++count;
      start = v + i + 1;
      if (c == 0x02) return count;
    }
  }
  return count;
}

}  // namespace vorka
