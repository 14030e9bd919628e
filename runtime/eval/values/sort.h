// Stable merge sort of the elements of a list value.
#pragma once
#include <cstdint>

namespace vorka {

struct SortedValue {
  uint8_t* start;
  uint8_t* end;
};

// Sorts the list [value, valueEnd) by `mode`: 'U' / 'D' ascending / descending
// collation, 'C' / 'R' ascending / descending byte order (any other mode
// raises error 1). duplicates: 0 keep all, +1 drop empty elements and
// duplicates, -1 drop duplicates but keep one empty element when there was
// any. `scratch` is free room for 16 bytes per element plus the list's
// length (plus 3 for alignment). With inPlace the result is copied over the
// input's start, else it stays in the scratch area; it may also be the input
// itself when nothing changed. A malformed list raises error 11 and leaves
// the input intact.
SortedValue SortList(uint8_t mode, uint8_t* scratch, int duplicates, bool inPlace,
                     uint8_t* value, uint8_t* valueEnd);

}  // namespace vorka
