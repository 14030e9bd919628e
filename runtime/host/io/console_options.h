// The process-wide console and file-retry options.
#pragma once
#include <cstdint>

namespace vorka {

void FunIj(uint32_t);
void FunIr(uint32_t);

}  // namespace vorka
