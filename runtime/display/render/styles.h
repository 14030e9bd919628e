// The 26 letter styles (a..z) that colour indexes 0x60..0x79 name: a kind
// letter, its colours as given and as the screen shows them, and the brush
// and pens the paint operations make from them on first use and keep until
// the style is redefined. GUI thread.
#pragma once
#include <windows.h>

#include <cstddef>
#include <cstdint>

namespace vorka {

constexpr uint32_t kLetterStyles = 26;

struct LetterStyle {
  char kind;  // B F D G C N R X E P
  uint32_t count;
  COLORREF colours[4];  // the nearest screen values the paint operations draw with
  HPEN pens[4];
  HBRUSH brush;
  // What a description answers, in record order (B, F, D: the colour and
  // its nearest value; G: both colours, then both nearest values).
  uint32_t recordCount;
  COLORREF record[4];
};

// The style of colour index 0x60 + letter; null when undefined.
LetterStyle* LetterStyleOf(uint8_t index);
// The pen of colour k, made once.
HPEN StylePen(LetterStyle& style, uint32_t k);
// The solid brush of the style of colour index 0x60 + letter, made once;
// null without a style.
HBRUSH LetterStyleBrush(uint32_t index);
// Replaces a letter's style (its old pens deleted); count 0 removes it.
void SetLetterStyle(uint32_t letter, char kind, const COLORREF* colours, uint32_t count);
void FreeAllLetterStyles();

// An "r" R "g" G "b" B colour text (numbers modulo 256); false for anything
// else, a text of 20 bytes or more included.
bool ParseStyleColor(const uint8_t* s, const uint8_t* e, COLORREF* colour);
// What the screen shows for a colour, through a DC of the main window.
COLORREF NearestColorOnScreen(COLORREF colour);

// A letter style asked (nil) or defined ({kind|colour...}) for letter
// 0..25: the answer is written to out (at most cap bytes) and its length
// returned; *error gets 3 (not a list) or 4 (an unknown kind, a colour
// that is no colour text or one too few) and then nothing changes.
int32_t DefineLetterStyle(uint32_t letter, const uint8_t* s, const uint8_t* e, uint8_t* out, size_t cap,
                          uint32_t* error);
// {kind|colours in record order}, or {} without a style.
int32_t DescribeLetterStyle(uint32_t letter, uint8_t* out, size_t cap);

}  // namespace vorka
