// Set compaction: a set rebuilt under its number through a spill file, every
// member in blocks of exactly its size (built-in RS).
#pragma once
#include <cstdint>

namespace vorka {
// Answers the set number, or -1 when nothing was done: a refused set (the
// current codeset, the variable, window work and named-member sets, a
// missing, image-backed or proxy-target set, a set whose code runs) or a
// spill file that could not be made, written or read (LastIoFailure tells).
// The set is unchanged then. Error 71 when the new blocks cannot be had.
int32_t CompactSet(uint32_t set);
}  // namespace vorka
