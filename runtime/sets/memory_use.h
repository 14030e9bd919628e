// What set storage occupies, for the memory reports of built-ins SM and SS.
#pragma once
#include <cstdint>

#include "sets/set_registry.h"

namespace vorka {

// A record member: every block it owns (member, array, cursor, records) and
// the bytes they hold beyond their contents. An image-backed record member
// counts only its own fixed blocks.
struct RecordMemberFigures {
  uint64_t used;
  uint64_t wasted;
};
RecordMemberFigures RecordMemberMemoryUse(const RecordMember* member);

// One record: its allocated block, the slack behind its bytes and its length.
struct RecordFigures {
  uint32_t allocated;
  uint32_t slack;
  uint32_t length;
};
RecordFigures RecordMemoryUse(const RecordMember* member, uint32_t index);

// The runtime heap walked under its lock; false when the walk fails.
// largest: what compacting the heap reports (0 when that fails).
struct HeapFigures {
  uint64_t busy;
  uint64_t overhead;
  uint64_t blocks;
  uint64_t largest;
};
bool RuntimeHeapFigures(HeapFigures* out);

// The memory reserve kept for the program (built-in FZ): its bytes, 0 when
// none (the runtime installs the answer).
extern uint32_t (*MemoryReserveBytesHook)();
inline uint32_t MemoryReserveBytes() { return MemoryReserveBytesHook ? MemoryReserveBytesHook() : 0; }

}  // namespace vorka
