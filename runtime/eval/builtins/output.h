// The output side shared by the value built-ins: a result is written at the
// place the data-stack discipline gives it (behind a working value that lies
// at the top, else at DataStackTop), through a writer whose every write is
// checked against the data stack's reserve, and rewritten over the input when
// the input lay at the top.
#pragma once
#include <cstdint>
#include <cstring>

#include "eval/datastack.h"
#include "eval/value.h"

namespace vorka {

// Writes forward from `start`; every write checks the region first (error 59
// past base + reserve size), committing ahead so no fault is taken.
struct OutputWriter {
  Byte* start;
  Byte* p;
  Byte* limit;

  explicit OutputWriter(Byte* at) : start(at), p(at), limit(DataStack.committedEnd) {
    if (limit < p) limit = p;
  }
  void need(uint32_t n) {
    if (static_cast<uint32_t>(limit - p) < n) {
      ReserveDataStackBytes(p, n);
      limit = DataStack.committedEnd;
    }
  }
  void byte(Byte b) {
    need(1);
    *p++ = b;
  }
  void bytes(const Byte* s, uint32_t n) {
    need(n);
    if (n) std::memcpy(p, s, n);
    p += n;
  }
  void text(const char* s) { bytes(reinterpret_cast<const Byte*>(s), static_cast<uint32_t>(std::strlen(s))); }
  void decimal(uint32_t n) {
    need(10);
    p = EmitDecimalOnDataStack(p, n);
  }
  void decimal64(uint64_t n);
  uint32_t length() const { return static_cast<uint32_t>(p - start); }
};

// The writer for a result built from `input`: behind it when it lies at the
// top (so the result never overwrites unread input), else at DataStackTop.
inline OutputWriter ResultWriter(ValueRange input) { return OutputWriter(ResultPlace(input)); }

// Makes [w.start, w.p) the working value; when it was built behind an input
// lying at the top, it is moved down over that input.
void FinishResult(ValueRange input, const OutputWriter& w);
// The working value becomes these bytes, written as FinishResult places them.
void SetResultBytes(ValueRange input, const Byte* s, uint32_t n);
void SetResultNumber(ValueRange input, uint32_t n);
void SetResultFalse();
void SetResultNil();
// The working value itself, unchanged.
inline void KeepWorkingValue() {}

// Reads a list's elements in order without raising: null when malformed.
// cursor rests on the marker before an element (0x01 or 0x03).
struct ElementSpan {
  Byte* start;
  Byte* end;   // the element's closing marker (0x03 or 0x02)
};
// The element after the marker at `cursor`, nested lists stepped over; false
// when the list runs past `end` first.
bool NextElementSpan(Byte* cursor, const Byte* end, ElementSpan* e);

inline bool IsListStart(ValueRange v) { return !v.empty() && *v.start == kListOpen; }
inline bool IsNil(ValueRange v) { return !v.empty() && *v.start == kNilByte; }

}  // namespace vorka
