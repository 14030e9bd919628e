// Registers the set built-ins QS, DS, FS, XS, GF, XF, SI, the codeset
// building ones BS, BM, JM, EM, LM, CM, ES, and QM; nothing is under
// construction afterwards.
#pragma once
#include <cstdint>

namespace vorka {
void InstallSetBuiltins();
// The current window type for SB (-1 none, 0 the main display, 1..7 a modal
// window); installed by the runtime, null counts as no window.
extern int32_t (*WindowTypeForSets)();
}
