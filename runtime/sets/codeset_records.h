// Writing a set in codeset-file form to a file or to a mapping (shared by the
// writer and the child-runtime transfer).
#pragma once
#include <cstdint>

#include "sets/set_registry.h"

namespace vorka {

struct RecordSink {
  virtual bool Write(const Byte* data, uint32_t size) = 0;
};

// Slots 0 up to the last occupied one.
uint32_t LastOccupiedSlotEnd(const Set* set);
// Bytes WriteSetRecords produces for the set.
uint32_t SetImageBytes(const Set* set);
bool WriteSetRecords(const Set* set, RecordSink* sink);

}  // namespace vorka
