/*
 * Puts built-in results on the data stack and makes them the working value. The byte and number
 * setters fill a writer from ResultWriter, then give it to FinishResult with the same input.
 * NextElementSpan stands apart and only reads lists.
 */
#include "output.h"

#include "eval/raise.h"
#include "values/decimal.h"

namespace vorka {

void OutputWriter::decimal64(uint64_t n) {
  need(20);
  p = EmitDecimal64(n, p);
}

void FinishResult(ValueRange input, const OutputWriter& w) {
  uint32_t n = w.length();
  // Sliding the result down over the spent input can overlap its own old bytes when it is longer
  // than the input, hence memmove.
  if (w.start == input.end && input.start >= DataStackTop && input.start != input.end) {
    std::memmove(input.start, w.start, n);
    WorkingValue = {input.start, input.start + n};
    return;
  }
  WorkingValue = {w.start, w.p};
}

void SetResultBytes(ValueRange input, const Byte* s, uint32_t n) {
  OutputWriter w = ResultWriter(input);
  w.bytes(s, n);
  FinishResult(input, w);
}

void SetResultNumber(ValueRange input, uint32_t n) {
  OutputWriter w = ResultWriter(input);
  w.decimal(n);
  FinishResult(input, w);
}

void SetResultFalse() { WorkingValue = {DataStackTop, DataStackTop}; }

void SetResultNil() {
  ReserveDataStackBytes(DataStackTop, 1);
  *DataStackTop = kNilByte;
  WorkingValue = {DataStackTop, DataStackTop + 1};
}

bool NextElementSpan(Byte* cursor, const Byte* end, ElementSpan* e) {
  Byte* p = cursor + 1;
  e->start = p;
  // Separators count only at depth 0: in {a|{b|c}} the second element is {b|c}.
  uint32_t depth = 0;
  while (p < end) {
    Byte b = *p;
    if (b == kListOpen) {
      ++depth;
    } else if (b == kListClose) {
      if (depth == 0) {
        e->end = p;
        return true;
      }
      --depth;
    } else if (b == kListSeparator && depth == 0) {
      e->end = p;
      return true;
    }
    ++p;
  }
  return false;
}

}  // namespace vorka
