// The live progress values that progress items (JO) draw: the position, the
// total and the marker slot (-1 none), set by the progress services.
#pragma once
#include <cstdint>

namespace vorka {

struct LiveProgress {
  uint32_t position;
  uint32_t total;
  int32_t markerSlot;
};
extern LiveProgress LiveProgressValues;

}  // namespace vorka
