// Lettered styles: owned here, so redefining a letter deletes exactly the
// objects that were made for the old definition.
#include "render/letter_styles.h"

namespace vorka {

namespace {

LetterStyle* g_styles[26] = {};

// Deletes the style's pens and brush along with it, so a pointer from LetterStyleAt or a pen from
// StylePen is dead once its letter is redefined or cleared.
void FreeStyle(LetterStyle* s) {
  if (!s) return;
  for (HGDIOBJ& o : s->objects)
    if (o) DeleteObject(o);
  if (s->brush) DeleteObject(s->brush);
  delete s;
}

}  // namespace

int LetterStyleColourCount(char kind) {
  switch (kind) {
    case 'B': case 'F': case 'D': case 'C': case 'N': return 1;
    case 'G': return 2;
    case 'R': case 'X': return 3;
    case 'E': case 'P': return 4;
    default: return 0;
  }
}

LetterStyle* LetterStyleAt(uint32_t letter) { return letter < 26 ? g_styles[letter] : nullptr; }

void SetLetterStyle(uint32_t letter, const LetterStyle* style) {
  if (letter >= 26) return;
  FreeStyle(g_styles[letter]);
  g_styles[letter] = nullptr;
  if (!style) return;
  LetterStyle* s = new LetterStyle(*style);
  // The copy brings the caller's handles with it. They are dropped here because FreeStyle deletes
  // whatever an entry holds, and a handle held by two entries would be deleted twice.
  for (HGDIOBJ& o : s->objects) o = nullptr;
  s->brush = nullptr;
  g_styles[letter] = s;
}

HBRUSH LetterStyleBrush(uint32_t letter) {
  LetterStyle* s = LetterStyleAt(letter);
  if (!s || (s->kind != 'B' && s->kind != 'F' && s->kind != 'D')) return nullptr;
  if (!s->brush) s->brush = CreateSolidBrush(s->nearest[0]);
  return s->brush;
}

void SetLetterStyle(uint32_t letter, char kind, const COLORREF* colours, uint32_t count) {
  if (!count) return SetLetterStyle(letter, nullptr);
  LetterStyle s = {};
  s.kind = kind;
  s.count = static_cast<int>(count > 4 ? 4 : count);
  for (int k = 0; k < s.count; ++k) s.colours[k] = s.nearest[k] = colours[k];
  SetLetterStyle(letter, &s);
}

LetterStyle* LetterStyleOf(uint8_t index) {
  // The subtraction is unsigned, so an index below 0x60 wraps to a huge number and fails the
  // single range test: 0x61 gives letter 1, 0x41 gives null.
  uint32_t letter = static_cast<uint32_t>(index) - 0x60u;
  return letter < 26 ? g_styles[letter] : nullptr;
}

HPEN StylePen(LetterStyle& style, uint32_t k) {
  if (k >= 4) return nullptr;
  // With a count of 2, k = 1 draws in the second colour and k = 3 in the first. Width 0 gives a
  // pen one pixel wide.
  if (!style.objects[k])
    style.objects[k] = CreatePen(PS_SOLID, 0, style.nearest[static_cast<int>(k) < style.count ? k : 0]);
  return static_cast<HPEN>(style.objects[k]);
}

void FreeAllLetterStyles() {
  for (uint32_t k = 0; k < 26; ++k) SetLetterStyle(k, nullptr);
}

}  // namespace vorka
