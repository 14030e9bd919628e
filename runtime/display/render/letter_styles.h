// The 26 lettered styles a..z a program defines with Ig and display code V:
// a kind letter and its colours, with the GDI objects the paint operations
// make from them. Main thread only.
#pragma once
#include <windows.h>

#include <cstdint>

namespace vorka {

struct LetterStyle {
  char kind;             // B F D G C N R X E P
  int count;             // colours of the kind
  COLORREF colours[4];   // as given
  COLORREF nearest[4];   // as the screen shows them
  HGDIOBJ objects[4];    // made by the paint operations that draw with it
  HBRUSH brush;          // B, F and D: the solid brush, made on first use
};

// The colours a style kind holds; 0 for a letter that is no kind.
int LetterStyleColourCount(char kind);
// Style of letter 0..25, null while none is defined.
LetterStyle* LetterStyleAt(uint32_t letter);
// Replaces the letter's style (its objects go); null clears it.
void SetLetterStyle(uint32_t letter, const LetterStyle* style);
// The brush of a B, F or D style, null for none.
HBRUSH LetterStyleBrush(uint32_t letter);
// A style given by its kind and colours, shown as given; count 0 clears it.
void SetLetterStyle(uint32_t letter, char kind, const COLORREF* colours, uint32_t count);
// The style colour index 0x60 + letter names; null when undefined.
LetterStyle* LetterStyleOf(uint8_t index);
// The pen of colour k (the first colour beyond the style's count), made
// once and kept in the style's objects until it is redefined.
HPEN StylePen(LetterStyle& style, uint32_t k);
// At a display reset.
void FreeAllLetterStyles();

}  // namespace vorka
