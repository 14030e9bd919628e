// Registers the set built-ins QS, DS, FS, XS, GF, XF, SI, the codeset
// building ones BS, BM, JM, EM, LM, CM, ES, and QM; nothing is under
// construction afterwards.
#pragma once

namespace vorka {
void InstallSetBuiltins();
}
