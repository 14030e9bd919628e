/*
 * Converts between bytes and decimal lists, between decimal and hexadecimal numbers, through
 * lookup tables, and from compiled code to source text. No routine here takes an output limit, so
 * the caller must provide enough room. Unusable numbers give empty output and cut-off code
 * operands shorten the text, while ByteListToText raises an error for a plain atom. Rendering code
 * consults the active CharTables, so its result can change with the selected set.
 */
#include "text.h"

#include <cstring>

#include "eval/raise.h"
#include "char_tables.h"
#include "decimal.h"
#include "vorka/opcodes.h"

namespace vorka {
namespace {

const char kHex[] = "0123456789ABCDEF";

// Digits come out lowest first, are padded with zeros and then copied in reverse. The do loop
// gives 0 one digit. Sixteen places hold any 64-bit value, so minDigits must not exceed 16; 0xFF
// with 8 gives 000000FF.
uint8_t* EmitHex(uint64_t v, uint8_t* out, int minDigits) {
  uint8_t tmp[16];
  int n = 0;
  do {
    tmp[n++] = uint8_t(kHex[v & 15]);
    v >>= 4;
  } while (v);
  while (n < minDigits) tmp[n++] = '0';
  while (n > 0) *out++ = tmp[--n];
  return out;
}

int HexDigit(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A case bit alone is not enough: class 0x31 has the lower bit set but is at least 0x10, so it is
// a symbol and not a letter.
bool IsLetterByte(uint8_t c) { return (CharTables.classFlags[c] & (kCharLower | kCharUpper)) != 0 && CharTables.classFlags[c] < kCharPunctuation; }

}  // namespace

uint8_t* TextToByteList(const uint8_t* in, const uint8_t* inEnd, uint8_t* out) {
  if (in == inEnd) {
    *out++ = 0x00;
    return out;
  }
  *out++ = 0x01;
  for (; in < inEnd; ++in) {
    out = EmitDecimal(*in, out);
    *out++ = 0x03;
  }
  // The last separator becomes the closing byte. Empty input has returned above, so there is
  // always one to replace.
  out[-1] = 0x02;
  return out;
}

uint8_t* ByteListToText(const uint8_t* in, const uint8_t* inEnd, uint8_t* out) {
  if (in == inEnd || *in == 0x00) return out;
  if (*in != 0x01) RaiseError(3);
  // Each output byte follows at least one consumed input byte, the opening byte first, so writing
  // in place stays behind the reading position. Wrapping of n on long digit runs does no harm, as
  // 256 divides 2^32.
  const uint8_t* p = in + 1;
  while (p < inEnd) {
    // One element: its leading digits, then whatever else it holds.
    uint32_t n = 0;
    while (p < inEnd && *p >= '0' && *p <= '9') n = n * 10 + uint32_t(*p++ - '0');
    *out++ = uint8_t(n);
    if (p >= inEnd) break;
    if (*p == 0x03) {
      ++p;
      continue;
    }
    break;  // 0x02 ends the list; any other byte ends the text
  }
  return out;
}

uint8_t* ParseNumberWithRadix(const uint8_t* in, const uint8_t* inEnd, uint8_t* out) {
  if (in == inEnd) return out;
  uint8_t last = inEnd[-1];
  if (last == 'h' || last == 'H') {
    const uint8_t* p = in;
    const uint8_t* e = inEnd - 1;
    while (p < e && *p == '0') ++p;
    uint32_t n = uint32_t(e - p);
    // More than sixteen significant hexadecimal digits would not fit the 64-bit value.
    if (n > 16) return out;
    uint64_t v = 0;
    for (; p < e; ++p) {
      int d = HexDigit(*p);
      if (d < 0) return out;
      v = v << 4 | uint32_t(d);
    }
    return EmitDecimal64(v, out);
  }
  for (const uint8_t* p = in; p < inEnd; ++p)
    if (*p < '0' || *p > '9') return out;
  // Below 2^32: plain hexadecimal. Above: quotient by 2^32 (wrapping to 32
  // bits), then the remainder as eight digits. Both come from the value
  // modulo 2^64, streamed without copying the input.
  const uint8_t* p = SkipLeadingZeros(in, inEnd);
  uint32_t n = uint32_t(inEnd - p);
  static const uint8_t k2to32[] = "4294967296";
  // The size is judged on the text, since the parsed value may have wrapped. With ten digits on
  // both sides, byte order equals numeric order: 4294967295 is small, 4294967296 is not and prints
  // as 1 followed by eight zeros.
  bool small = n < 10 || (n == 10 && std::memcmp(p, k2to32, 10) < 0);
  uint64_t v = ParseDecimal64(p, inEnd);
  if (small) {
    out = EmitHex(v, out, 1);
  } else {
    out = EmitHex(v >> 32, out, 1);
    out = EmitHex(v & 0xFFFFFFFFu, out, 8);
  }
  *out++ = 'h';
  return out;
}

uint8_t* TranslateBytes(const uint8_t* in, const uint8_t* inEnd, const uint8_t* table,
                        uint8_t* out) {
  for (; in < inEnd; ++in) *out++ = table[*in];
  return out;
}

uint8_t* TranslateBytesExpanding(const uint8_t* in, const uint8_t* inEnd, const uint8_t* table,
                                 const uint8_t* expansion, uint8_t* out) {
  uint32_t total = 0;
  for (const uint8_t* p = in; p < inEnd; ++p) total += expansion[*p] ? 2 : 1;
  uint8_t* end = out + total;
  // Going forward is only possible when the output lies wholly after or before the input;
  // otherwise a doubled byte would overwrite input that is still unread.
  if (out > inEnd || end <= in) {
    for (; in < inEnd; ++in) {
      *out++ = table[*in];
      if (expansion[*in]) *out++ = expansion[*in];
    }
    return end;
  }
  // Overlapping the input (in place): the output is never shorter, so write
  // from the end backwards, never over an unread byte.
  uint8_t* w = end;
  for (const uint8_t* p = inEnd; p > in;) {
    uint8_t c = *--p;
    // Backwards, the second letter goes first. For the bytes a, C6 in place, the writes are E, A,
    // a.
    if (expansion[c]) *--w = expansion[c];
    *--w = table[c];
  }
  return end;
}

uint8_t* EmitHexEscape(uint8_t b, uint8_t* out) {
  out[0] = '=';
  out[1] = uint8_t(kHex[b >> 4]);
  out[2] = uint8_t(kHex[b & 15]);
  return out + 3;
}

uint16_t* WidenText(const char* text, uint16_t* out) {
  // The test looks at the character just written, so the terminator is copied too. The unsigned
  // cast keeps E9 as 00E9 instead of a sign-extended FFE9.
  do {
    *out++ = uint8_t(*text);
  } while (*text++);
  return out;
}

// Bytes 0x04 to 0x07 are markers and other bytes are copied as they are. 0x04 drops a two-byte
// operand, 0x05 may write an empty string, 0x06 introduces a number and 0x07 an opcode. When an
// operand of 0x06 or 0x07 is cut off, two question marks end the text.
uint8_t* CodeToSourceText(const uint8_t* code, const uint8_t* codeEnd, uint8_t* out) {
  const uint8_t* p = code;
  auto u16 = [](const uint8_t* q) { return uint32_t(q[0]) | uint32_t(q[1]) << 8; };
  while (p < codeEnd) {
    uint8_t c = *p++;
    if (c == 0x04) {
      p = codeEnd - p >= 2 ? p + 2 : codeEnd;
    } else if (c == 0x05) {
      // The next byte is only looked at, not consumed: before 7 nothing is written, before + or at
      // the end a pair of quotes is.
      uint8_t next = p < codeEnd ? *p : 0;
      bool quietly = p < codeEnd && ((next >= '0' && next <= '9') || IsLetterByte(next) ||
                                     next == '"' || next == '(' || next == '`' || next == '{' ||
                                     next == '_');
      if (!quietly) {
        *out++ = '"';
        *out++ = '"';
      }
    } else if (c == 0x06) {
      *out++ = '@';
      if (codeEnd - p < 2) {
        *out++ = '?';
        *out++ = '?';
        break;
      }
      out = EmitDecimal(u16(p), out);
      p += 2;
      // The comma keeps the operand apart from a digit that follows: 12 and then 5 gives @12,5 and
      // not @125.
      if (p < codeEnd && *p >= '0' && *p <= '9') *out++ = ',';
    } else if (c == 0x07) {
      *out++ = '@';
      if (codeEnd - p < 2) {
        *out++ = '?';
        *out++ = '?';
        break;
      }
      uint32_t op = u16(p);
      p += 2;
      namespace oc = opcodes;
      // The first range puts the low base-26 digit first, so 26 gives AB. The mixed range puts the
      // high digit first: 27 past its base gives Bb.
      if (op < oc::kMixedBase) {
        *out++ = uint8_t('A' + op % 26);
        *out++ = uint8_t('A' + op / 26);
      } else if (op < oc::kBuiltinSlots) {
        *out++ = uint8_t('A' + (op - oc::kMixedBase) / 26);
        *out++ = uint8_t('a' + (op - oc::kMixedBase) % 26);
      } else if (op < oc::kMemberFunUpper) {
        // Plug-in command (upper-case command letter) or toolset member.
        if (p >= codeEnd) {
          *out++ = '?';
          *out++ = '?';
          break;
        }
        uint8_t extra = *p++;
        if (op < oc::kToolsetMember) {
          *out++ = uint8_t('a' + (op - oc::kPluginCommand));
          *out++ = uint8_t('A' + extra);
        } else {
          *out++ = uint8_t('a' + (op - oc::kToolsetMember));
          *out++ = uint8_t('a' + extra);
        }
      } else if (op < oc::kAtPunctuation) {
        if (codeEnd - p < 2) {
          *out++ = '?';
          *out++ = '?';
          break;
        }
        *out++ = op < oc::kMemberFunLower ? uint8_t('A' + (op - oc::kMemberFunUpper))
                                          : uint8_t('a' + (op - oc::kMemberFunLower));
        out = EmitDecimal(u16(p), out);
        p += 2;
      } else if (op < oc::kMemberFunUpperWild) {
        char punct = oc::AtPunctuationChar(op - oc::kAtPunctuation);
        if (punct) {
          *out++ = uint8_t(punct);
        } else {
          *out++ = '?';
          *out++ = '?';
        }
      } else if (op < oc::kOpcodeSlots) {
        bool wild = op < oc::kMemberFunUpperArg;
        uint32_t row = wild ? op - oc::kMemberFunUpperWild : op - oc::kMemberFunUpperArg;  // 0-51: upper, then lower
        *out++ = row < 26 ? uint8_t('A' + row) : uint8_t('a' + row - 26);
        *out++ = wild ? '#' : '(';
      } else {
        *out++ = '?';
        *out++ = '?';
      }
    } else {
      *out++ = c;
    }
  }
  return out;
}

}  // namespace vorka
