// Conversions between textual forms of values: byte lists, hexadecimal,
// table translation, '=' escapes, wide text and compiled code back to source.
// Output routines write at `out` and answer the byte after what they wrote.
#pragma once
#include <cstdint>

namespace vorka {

// {b0|b1|...} of the bytes in decimal; nil for the empty value. Needs up to
// four bytes per input byte plus one; `out` must not lie inside the unread
// input (callers on the data stack write behind the input when it is there).
uint8_t* TextToByteList(const uint8_t* in, const uint8_t* inEnd, uint8_t* out);

// Each element's leading digits modulo 256 as one byte; the text ends after
// the first element holding anything but digits. Empty and nil give the empty
// value; any other atom raises error 3. `out` may be the input's start.
uint8_t* ByteListToText(const uint8_t* in, const uint8_t* inEnd, uint8_t* out);

// Hexadecimal text with an 'h'/'H' suffix to decimal, decimal digits to
// upper-case hexadecimal + 'h'; the empty value for anything else.
uint8_t* ParseNumberWithRadix(const uint8_t* in, const uint8_t* inEnd, uint8_t* out);

inline uint8_t TableByte(const uint8_t* table, uint8_t b) { return table[b]; }

// `out` may be the input's own start.
uint8_t* TranslateBytes(const uint8_t* in, const uint8_t* inEnd, const uint8_t* table,
                        uint8_t* out);
// As TranslateBytes, with the expansion entry written after a byte when it is
// not 0. `out` may be the input's own start or lie outside the input.
uint8_t* TranslateBytesExpanding(const uint8_t* in, const uint8_t* inEnd, const uint8_t* table,
                                 const uint8_t* expansion, uint8_t* out);

// '=' and two upper-case hexadecimal digits.
uint8_t* EmitHexEscape(uint8_t b, uint8_t* out);

// Zero-terminated 8-bit text as 16-bit characters, terminator included.
uint16_t* WidenText(const char* text, uint16_t* out);

// Compiled code rendered as source text; operand reads stop at `codeEnd`.
uint8_t* CodeToSourceText(const uint8_t* code, const uint8_t* codeEnd, uint8_t* out);

}  // namespace vorka
