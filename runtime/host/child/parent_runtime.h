// The main window of the parent runtime, read from the child link at
// start-up (0 when this runtime is no child). The display places and sizes
// its main window by it.
#pragma once
#include <cstdint>

namespace vorka {

inline volatile uint32_t ParentRuntimeWindow = 0;

}  // namespace vorka
