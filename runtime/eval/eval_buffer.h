// The one growth routine the evaluator's stacks use (call, argument and frame
// stacks); it follows the runtime's buffer-reserve contract (host/memory.h)
// through ReserveBufferSpace.
#pragma once
#include <cstdint>

#include "host/memory.h"

namespace vorka {

// Answers the capacity afterwards; 0 when the block cannot grow (the buffer is
// then unchanged).
uint32_t GrowEvaluatorBuffer(ReserveBuffer* buffer, uint32_t size);
void FreeEvaluatorBuffer(ReserveBuffer* buffer);

}  // namespace vorka
