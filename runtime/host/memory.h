// Memory wrappers of the runtime: local blocks, growable reserve buffers,
// virtual memory and the runtime's private heaps. Every allocation wrapper
// answers the block and the size the allocator really gave, which callers use
// as the capacity.
#pragma once
#include <cstdint>

namespace vorka {

struct ReserveBuffer {
  void* block;
  uint32_t capacity;
  uint32_t used;
};

// Answers the capacity after the call (0 when freed or on a quiet failure).
uint32_t ReserveBufferSpace(ReserveBuffer* buffer, uint32_t size, int quiet);

}  // namespace vorka
