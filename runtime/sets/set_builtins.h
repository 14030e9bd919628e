// Registers the set built-ins QS, DS, FS, XS, GF, XF, SI, the codeset
// building ones BS, BM, JM, EM, LM, CM, ES, and QM; nothing is under
// construction afterwards.
#pragma once
#include <cstdint>

namespace vorka {

// Top-level elements of a list value; false when v is not a list, is
// unbalanced, or has more than max (at most 4) elements.
struct ListItems {
  ValueRange item[4];
  uint32_t count;
};
bool SplitListItems(ValueRange v, ListItems* out, uint32_t max);
void InstallSetBuiltins();
// The current window type for SB (-1 none, 0 the main display, 1..7 a modal
// window); installed by the runtime, null counts as no window.
extern int32_t (*WindowTypeForSets)();
}
