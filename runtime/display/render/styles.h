// The 26 letter styles (a..z) that colour indexes 0x60..0x79 name: a kind
// letter, up to four colours, and the pens the paint operations make from
// them on first use and keep until the style is redefined. GUI thread.
#pragma once
#include <windows.h>

#include <cstdint>

namespace vorka {

constexpr uint32_t kLetterStyles = 26;

struct LetterStyle {
  char kind;  // B F D G C N R X E P
  uint32_t count;
  COLORREF colours[4];
  HPEN pens[4];
};

// The style of colour index 0x60 + letter; null when undefined.
LetterStyle* LetterStyleOf(uint8_t index);
// The pen of colour k, made once.
HPEN StylePen(LetterStyle& style, uint32_t k);
// Replaces a letter's style (its old pens deleted); count 0 removes it.
void SetLetterStyle(uint32_t letter, char kind, const COLORREF* colours, uint32_t count);
void FreeAllLetterStyles();

}  // namespace vorka
