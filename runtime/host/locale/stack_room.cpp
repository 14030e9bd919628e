/*
 * Checks and grows the data stack by offsets from its base, so that an outside library can write
 * its answer in place.
 */
#include "stack_room.h"

#include "eval/datastack.h"
#include "eval/raise.h"

namespace vorka {

namespace {
// What a library may use behind its request without asking.
constexpr uint32_t kRoomMargin = 0x10000;
}  // namespace

void CommitRoomBehind(Byte* at, uint32_t need) {
  ReserveDataStackBytes(at, need);
  // Summed in 64 bits so it cannot wrap; near the reserve's end the margin shrinks instead of
  // raising.
  uint64_t want = static_cast<uint64_t>(at - DataStack.base) + need + kRoomMargin;
  if (want > DataStack.reserveSize) want = DataStack.reserveSize;
  if (DataStack.base + want > DataStack.committedEnd) GrowDataStack(static_cast<uint32_t>(want));
}

void CheckInPlaceAnswer(const Byte* start, uint64_t length, uint32_t error) {
  const Byte* limit = DataStack.base + DataStack.reserveSize;
  if (start < DataStack.base || start > limit || length > static_cast<uint64_t>(limit - start)) RaiseError(error);
}

}  // namespace vorka
