#include "eval/eval_buffer.h"

namespace vorka {

// The evaluator's stacks grow through the runtime's one buffer routine,
// quietly: the caller raises its own error (72 with the member number) when
// the buffer cannot grow.
uint32_t GrowEvaluatorBuffer(ReserveBuffer* buffer, uint32_t size) {
  if (size <= buffer->capacity && buffer->block) return buffer->capacity;
  uint32_t capacity = ReserveBufferSpace(buffer, size, 1);
  return capacity >= size ? capacity : 0;
}

void FreeEvaluatorBuffer(ReserveBuffer* buffer) { ReserveBufferSpace(buffer, 0, 1); }

}  // namespace vorka
