/*
 * Turns compiled code bytes back into readable source text in one forward pass. The bytes 0x04 to
 * 0x07 are markers that are skipped or spelled out together with their operand bytes; other bytes
 * are copied as they are. Output goes through a bounded cursor that drops what does not fit, so
 * the count answered never exceeds outSize, and no terminating zero is added.
 */
#include "eval/minimal_codetext.h"

#include <cstdio>

namespace vorka {
namespace standin {

namespace {

struct Writer {
  char* p;
  char* end;
  void put(char c) {
    if (p < end) *p++ = c;
  }
  void number(uint32_t n) {
    char tmp[12];
    int len = std::snprintf(tmp, sizeof tmp, "%u", static_cast<unsigned>(n));
    for (int i = 0; i < len; ++i) put(tmp[i]);
  }
};

// Character of '@' punctuation form k (row 0x5B0); 0 for the unused entries.
const char kAtPunctuation[26] = {'!', 0, '#', '$', '%', '&', '(', '*', '+', '-', '.', '/', ':',
                                 '<', '=', '>', '?', 0, '[', '\\', 0, 0, 0, '{', '|', '~'};

bool IsLetterOrDigit(uint8_t b) {
  return (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z');
}

}  // namespace

uint32_t CodeToSourceText(const Byte* code, uint32_t length, char* out, uint32_t outSize) {
  Writer w{out, out + outSize};
  const Byte* p = code;
  const Byte* end = code + length;
  while (p < end) {
    Byte b = *p++;
    if (b == 0x04) {
      // Clamped so that a marker cut off by the end of the code leaves p at end, not beyond it.
      p += (end - p < 2) ? end - p : 2;
    } else if (b == 0x05) {
      Byte n = p < end ? *p : 0;
      if (!(IsLetterOrDigit(n) || n == '"' || n == '(' || n == '`' || n == '{' || n == '_')) {
        w.put('"');
        w.put('"');
      }
    } else if (b == 0x06 && end - p >= 2) {
      uint32_t n = p[0] | (p[1] << 8);
      p += 2;
      w.put('@');
      w.number(n);
      // Keeps a following digit out of the number: 06 05 00 and then '3' gives @5,3 and not @53.
      if (p < end && *p >= '0' && *p <= '9') w.put(',');
    } else if (b == 0x07 && end - p >= 2) {
      uint32_t op = p[0] | (p[1] << 8);
      p += 2;
      w.put('@');
      if (op < 676) {
        // Here the remainder gives the first letter: op 28 gives @CB. The next range puts the
        // quotient first: op 679 gives @Ad.
        w.put(static_cast<char>('A' + op % 26));
        w.put(static_cast<char>('A' + op / 26));
      } else if (op < 1352) {
        w.put(static_cast<char>('A' + (op - 676) / 26));
        w.put(static_cast<char>('a' + (op - 676) % 26));
      } else if (op < 0x57C) {
        bool plugin = op < 0x562;
        w.put(static_cast<char>('a' + (op - (plugin ? 0x548 : 0x562))));
        if (p < end) w.put(static_cast<char>((plugin ? 'A' : 'a') + *p++));
      } else if (op < 0x5B0) {
        bool upper = op < 0x596;
        w.put(static_cast<char>((upper ? 'A' : 'a') + (op - (upper ? 0x57C : 0x596))));
        if (end - p >= 2) {
          w.number(p[0] | (p[1] << 8));
          p += 2;
        }
      } else if (op < 0x5CA) {
        char c = kAtPunctuation[op - 0x5B0];
        w.put(c ? c : '?');
      } else if (op < 0x632) {
        uint32_t k = (op < 0x5FE ? op - 0x5CA : op - 0x5FE);
        w.put(static_cast<char>(k < 26 ? 'A' + k : 'a' + (k - 26)));
        w.put(op < 0x5FE ? '#' : '(');
      } else {
        w.put('?');
        w.put('?');
      }
    } else {
      // A 0x06 or 0x07 with fewer than two bytes behind it also lands here and is copied raw.
      w.put(static_cast<char>(b));
    }
  }
  return static_cast<uint32_t>(w.p - out);
}

}  // namespace standin
}  // namespace vorka
