#include "eval/eval_buffer.h"

#include <cstdlib>

namespace vorka {

uint32_t GrowEvaluatorBuffer(ReserveBuffer* buffer, uint32_t size) {
  if (size <= buffer->capacity && buffer->block) return buffer->capacity;
  uint32_t capacity = buffer->capacity ? buffer->capacity : 1024;
  while (capacity < size) {
    if (capacity > 0x40000000u) return 0;
    capacity *= 2;
  }
  void* block = std::realloc(buffer->block, capacity);
  if (!block) return 0;
  buffer->block = block;
  buffer->capacity = capacity;
  return capacity;
}

void FreeEvaluatorBuffer(ReserveBuffer* buffer) {
  std::free(buffer->block);
  buffer->block = nullptr;
  buffer->capacity = 0;
  buffer->used = 0;
}

}  // namespace vorka
