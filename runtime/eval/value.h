// Values are byte ranges [start, end): no terminator, no length prefix.
// 0x01 opens a list, 0x03 separates elements, 0x02 closes; every other byte is
// data. Nil is the one byte 0x00; the empty range is the empty value (false).
#pragma once
#include <cstdint>

namespace vorka {

using Byte = uint8_t;

struct ValueRange {
  Byte* start;
  Byte* end;
  uint32_t length() const { return static_cast<uint32_t>(end - start); }
  bool empty() const { return start == end; }
};

constexpr Byte kNilByte = 0x00;
constexpr Byte kListOpen = 0x01;
constexpr Byte kListClose = 0x02;
constexpr Byte kListSeparator = 0x03;
constexpr Byte kTrueByte = 0x7F;

// The current value of the evaluator (evaluator thread only).
extern ValueRange WorkingValue;

}  // namespace vorka
