// Built-in Im, the implementation options.
#pragma once
#include <cstdint>

namespace vorka {

void InstallImplementationOptions();
// Option Zk (U, L, u, l): the listset traces, kept by the listset stacks;
// null while they keep none.
extern void (*ListsetTraceControlHook)(uint8_t letter);

}  // namespace vorka
