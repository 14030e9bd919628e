/*
 * Moves the working value out of storage about to be freed, and lends loads the free end of the
 * data stack as a read buffer.
 */
#include "sets/evaluator_links.h"


namespace vorka {

namespace {
constexpr uint32_t kMinimumReadBuffer = 0x10000;
}

void MoveWorkingValueOutOf(const Byte* start, const Byte* end) {
  if (!WorkingValue.start || WorkingValue.empty()) return;
  if (WorkingValue.start < start || WorkingValue.start >= end) return;
  if (!DataStack.base) return;
  uint32_t len = WorkingValue.length();
  Byte* dest = DataStackTop;
  ReserveDataStackBytes(dest, len);
  MoveValue(dest);
}

bool AcquireReadBuffer(Byte** buffer, uint32_t* size) {
  if (!DataStack.base) return false;
  Byte* start = DataStackTop;
  // A working value can reach above the stack top; starting behind it keeps the reader from
  // overwriting it.
  if (OnDataStack(WorkingValue.start) && WorkingValue.end > start) start = WorkingValue.end;
  uint32_t offset = static_cast<uint32_t>(start - DataStack.base);
  if (static_cast<uint32_t>(DataStack.committedEnd - start) < kMinimumReadBuffer) {
    GrowDataStack(offset + kMinimumReadBuffer);
  }
  if (DataStack.committedEnd <= start) return false;
  *buffer = start;
  *size = static_cast<uint32_t>(DataStack.committedEnd - start);
  return true;
}

}  // namespace vorka
