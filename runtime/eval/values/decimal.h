// Decimal numbers as digit text, conversions to and from 32- and 64-bit
// integers, and the text hash.
//
// The arithmetic routines take LEFT at `left` (leftLen bytes) immediately
// followed by RIGHT (rightLen bytes), as the evaluator places them on the data
// stack, write the result at `left` and answer its length (0 = the empty
// value). They use the bytes above RIGHT as work space: on the data stack
// that room is always there (the guard page ends the evaluator on overflow).
// Every byte of an operand that is not a digit counts as the digit 0, so
// carries never reach outside the operands whatever the bytes are.
#pragma once
#include <cstdint>

namespace vorka {

// Unsigned forms.
uint32_t AddDecimalDigits(uint8_t* left, uint32_t leftLen, uint32_t rightLen);
// `borrow` (may be null) is set when RIGHT is greater than LEFT; the result is then empty.
uint32_t SubtractDecimalDigits(uint8_t* left, uint32_t leftLen, uint32_t rightLen,
                               bool* borrow);
uint32_t MultiplyDecimalDigits(uint8_t* left, uint32_t leftLen, uint32_t rightLen);
// The quotient, or with `remainder` set the remainder; empty for an empty
// dividend or an empty or all-zero divisor.
uint32_t DivideDecimalDigits(uint8_t* left, uint32_t leftLen, uint32_t rightLen, bool remainder);

// Signed decimal forms (optional '-', digits, optional '.' and fraction).
uint32_t SignedAdd(uint8_t* left, uint32_t leftLen, uint32_t rightLen);
uint32_t SignedSubtract(uint8_t* left, uint32_t leftLen, uint32_t rightLen);
uint32_t SignedMultiply(uint8_t* left, uint32_t leftLen, uint32_t rightLen);
uint32_t SignedDivide(uint8_t* left, uint32_t leftLen, uint32_t rightLen);
uint32_t SignedRemainder(uint8_t* left, uint32_t leftLen, uint32_t rightLen);

// The digit string without leading zeros ("0" when all are zero), moved back
// to `start`; answers the new length.
uint32_t NormalizeDecimalDigits(uint8_t* start, uint32_t len);
// The start moved past leading '0' bytes.
const uint8_t* SkipLeadingZeros(const uint8_t* start, const uint8_t* end);

// Leading digits as a number modulo 2^32 (0 when the value starts otherwise).
uint32_t ParseDecimal(const uint8_t* start, const uint8_t* end);
// The same, moving *start past the digits.
uint32_t ParseDecimalAdvance(const uint8_t** start, const uint8_t* end);
// Leading digits modulo 256, moving *start past all of them.
uint8_t ParseDecimalByte(const uint8_t** start, const uint8_t* end);
// Decimal text without leading zeros; answers the byte after it.
uint8_t* EmitDecimal(uint32_t value, uint8_t* out);
uint8_t* EmitDecimalDigits(uint32_t value, uint8_t* out);
// Leading digits modulo 2^64.
uint64_t ParseDecimal64(const uint8_t* start, const uint8_t* end);
uint8_t* EmitDecimal64(uint64_t value, uint8_t* out);
inline uint32_t ParsePointerNumber(const uint8_t* start, const uint8_t* end) {
  return ParseDecimal(start, end);
}
inline uint8_t* EmitPointerNumber(uint32_t value, uint8_t* out) { return EmitDecimal(value, out); }

struct Accumulator64 {
  uint32_t low;
  uint32_t high;
};
void Add64(Accumulator64* acc, uint32_t value);
void Multiply64By32(Accumulator64* acc, uint32_t value);  // modulo 2^64
void Divide64By32(Accumulator64* acc, uint32_t value);    // remainder dropped; value != 0

// The 32-bit text hash (trailing byte unsigned).
uint32_t HashTextValue(const uint8_t* start, const uint8_t* end);
// The hash as a value: empty for an empty input; without a mask the four
// bytes of the hash, least significant first; with a mask, hash AND mask in
// decimal. Answers the byte after the result.
uint8_t* HashText(const uint8_t* start, const uint8_t* end, bool hasMask, uint32_t mask,
                  uint8_t* out);

}  // namespace vorka
