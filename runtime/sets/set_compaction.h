// Built-in RS: a set rebuilt compactly through a spill file under the same
// number (working value: the set number; empty when nothing was done).
#pragma once
#include <cstdint>

namespace vorka {
void SpillSetToTempFile(uint32_t builtinSlot);
}
