// Colour-list texts as colour cells: "r" R "g" G "b" B and "h" H "s" S "l" L
// give MixedColor words, "p" N an index cell, "t" the transparent cell; the
// list marks become list bytes. Shared by CI and by the display built-ins
// that take a colour.
#include <string>

#include "builtins.h"
#include "eval/value.h"
#include "values/decimal.h"

namespace vorka {

namespace {

bool IsDigit(Byte b) { return b >= '0' && b <= '9'; }

// A digit run modulo 256; 0 when there is none.
uint32_t TermNumber(const Byte** p, const Byte* end) {
  if (*p >= end || !IsDigit(**p)) return 0;
  return ParseDecimalByte(p, end);
}

// Three numbers, the second and third behind their letters; false when a
// letter is missing (the term then yields no cell).
bool ReadTriple(const Byte** p, const Byte* end, char second, char third, uint32_t v[3]) {
  v[0] = TermNumber(p, end);
  if (*p >= end || **p != second) return false;
  ++*p;
  v[1] = TermNumber(p, end);
  if (*p >= end || **p != third) return false;
  ++*p;
  v[2] = TermNumber(p, end);
  return true;
}

Byte* PutCell(Byte* out, uint32_t cell) {
  for (int i = 0; i < 4; ++i) *out++ = static_cast<Byte>(cell >> (8 * i));
  return out;
}

}  // namespace

uint32_t ParseMixedColors(const Byte* p, const Byte* end, Byte* out, Byte** outEnd) {
  uint32_t terms = 0;
  while (p < end) {
    Byte c = *p++;
    uint32_t t[3];
    switch (c) {
      case 'r':
        ++terms;
        if (ReadTriple(&p, end, 'g', 'b', t)) out = PutCell(out, PackMixedColor(t[0], t[1], t[2]));
        break;
      case 'h':
        ++terms;
        if (ReadTriple(&p, end, 's', 'l', t)) {
          uint32_t rgb[3];
          HslToRgb(t[0], t[1], t[2], rgb);
          out = PutCell(out, PackMixedColor(rgb[0], rgb[1], rgb[2]));
        }
        break;
      case 'p': {
        ++terms;
        uint32_t n = TermNumber(&p, end);
        out = PutCell(out, kColorIndexCell + (n >= 72 ? 36 : n));
        break;
      }
      case 't':
        ++terms;
        out = PutCell(out, kTransparentCell);
        break;
      case '{': *out++ = kListOpen; break;
      case '}': *out++ = kListClose; break;
      case '|': *out++ = kListSeparator; break;
      case '~': *out++ = kNilByte; break;
      default:
        if (c <= kListSeparator) *out++ = c;
    }
  }
  *outEnd = out;
  return terms;
}

uint32_t UnpackMixedColor(uint32_t cell) {
  uint32_t x = cell - kMixedColorBase;
  return (x >> 5 & 0xFF) | (x >> 14 & 0xFF) << 8 | (x >> 23 & 0xFF) << 16;
}

bool FirstColourCell(const Byte* p, const Byte* end, uint32_t* cell) {
  std::string cells(4 * static_cast<size_t>(end - p) + 4, '\0');
  Byte* out = reinterpret_cast<Byte*>(&cells[0]);
  Byte* last = out;
  ParseMixedColors(p, end, out, &last);
  for (Byte* q = out; q + 4 <= last; ++q) {
    // Cell bytes are all 0x10 or more; smaller ones are list bytes.
    if (*q < 0x10) continue;
    *cell = uint32_t(q[0]) | uint32_t(q[1]) << 8 | uint32_t(q[2]) << 16 | uint32_t(q[3]) << 24;
    return true;
  }
  return false;
}

}  // namespace vorka
