// The program carried in the runtime's own resources.
#pragma once
#include <cstdint>

namespace vorka {

// The set number of the loaded resource index; 0 when the runtime carries
// none (every set then comes from its file).
extern uint32_t ResourceIndexSet;

// At every evaluator start, before the start codeset is looked for.
void InstallProgramResources();

}  // namespace vorka
