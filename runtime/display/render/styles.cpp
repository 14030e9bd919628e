#include "styles.h"

namespace vorka {

namespace {

LetterStyle* g_styles[kLetterStyles];

void Free(LetterStyle*& s) {
  if (!s) return;
  for (HPEN& p : s->pens)
    if (p) DeleteObject(p);
  delete s;
  s = nullptr;
}

}  // namespace

LetterStyle* LetterStyleOf(uint8_t index) {
  uint32_t letter = static_cast<uint32_t>(index) - 0x60u;
  return letter < kLetterStyles ? g_styles[letter] : nullptr;
}

HPEN StylePen(LetterStyle& style, uint32_t k) {
  if (k >= 4) return nullptr;
  if (!style.pens[k]) style.pens[k] = CreatePen(PS_SOLID, 0, style.colours[k < style.count ? k : 0]);
  return style.pens[k];
}

void SetLetterStyle(uint32_t letter, char kind, const COLORREF* colours, uint32_t count) {
  if (letter >= kLetterStyles) return;
  Free(g_styles[letter]);
  if (!count) return;
  LetterStyle* s = new LetterStyle{kind, count > 4 ? 4 : count, {}, {}};
  for (uint32_t k = 0; k < s->count; ++k) s->colours[k] = colours[k];
  g_styles[letter] = s;
}

void FreeAllLetterStyles() {
  for (LetterStyle*& s : g_styles) Free(s);
}

}  // namespace vorka
