// Walkers and list operations over raw list bytes. A cursor is a plain pointer
// resting on a marker: the 0x01 before the first element, the 0x03 before a
// later one, the 0x02 after the last. A 0x00 at the cursor ends the list for
// forward walkers and starts it for backward walkers; inside an element it is
// data. Every walker takes the bound of what it reads (end for forward walks,
// begin for backward ones); reaching the bound mid-element is error 11, and a
// cursor at the bound behaves as at the list's end.
#pragma once
#include <cstdint>

#include "eval/value.h"

namespace vorka {

Byte* NextElement(Byte* cursor, const Byte* end);
Byte* PrevElement(Byte* cursor, const Byte* begin);
Byte* PrevElements(Byte* cursor, const Byte* begin, uint32_t count);
ValueRange ElementEnd(Byte* cursor, const Byte* end);
Byte* SkipElement(Byte* cursor, const Byte* end);
Byte* SkipElements(Byte* cursor, const Byte* end, uint32_t count);

// Quiet forms for the operations that answer empty or nil when malformed:
// null where the walk would raise.
Byte* ScanElementEndQuiet(Byte* p, const Byte* end);

uint32_t CountListElements(ValueRange value);               // CV
ValueRange SelectElement(ValueRange value, uint32_t index);  // in place

// Results are written at `out` (normally ResultPlace(input)); each answers the
// result range. Bulk writes are checked against the data stack's reserve.
ValueRange ReverseValue(ValueRange value, Byte* out);       // FV
ValueRange TransposeList(ValueRange value, Byte* out);      // TV
ValueRange ListPositionsOf(ValueRange value, Byte* out);    // YV
ValueRange PutListElement(ValueRange value, Byte* out);     // BV
ValueRange ListToDisplayText(ValueRange value, Byte* out);  // LE
ValueRange EscapeListBytes(ValueRange value, Byte* out);    // EE
ValueRange UnescapeListBytes(ValueRange value, Byte* out);  // EI

// Inline list after a backquote at code[0], bounded by codeEnd; answers the
// code position after the closing apostrophe. Error 12 when malformed.
Byte* ReadInlineList(Byte* code, const Byte* codeEnd, Byte* out, ValueRange* result);

// The working-value forms of the built-ins above.
void FunCV();
void FunFV();
void FunTV();
void FunYV();
void FunBV();
void FunLE();
void FunEE();
void FunEI();

}  // namespace vorka
