// The client/server library "csvorka.dll" in a folder the program names:
// Cs loads and initialises it, passes it requests in the runtime's value
// encoding (answered in place on the data stack) and releases it.
#pragma once
#include <cstdint>

namespace vorka {

// True while the runtime serves an outside program in service mode; set by
// the child link. While null the runtime is not in service mode.
extern bool (*ClientServerServiceMode)();

// Built-in Cs on the working value.
void FunCs(uint32_t slot);

}  // namespace vorka
