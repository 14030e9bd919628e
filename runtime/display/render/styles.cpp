/*
 * Holds the letter styles in a table of owned records and converts them from and to their list
 * texts. DefineLetterStyle checks a whole definition before it replaces a record, and its drawing
 * colours pass through NearestColorOnScreen; SetLetterStyle stores the colours it is given
 * unchanged. StylePen and LetterStyleBrush create their GDI objects on first request and leave
 * them in the record, which Free deletes with it. A handle or LetterStyle pointer obtained here is
 * therefore dead once its letter is set again or removed.
 */
#include "styles.h"

#include <cstdio>

#include "eval/value.h"
#include "region_windows.h"

namespace vorka {

namespace {

LetterStyle* g_styles[kLetterStyles];

// Longer colour elements are not colour texts.
constexpr size_t kColourTextLimit = 20;
constexpr uint32_t kErrorNotAList = 3, kErrorUnsupported = 4;

// Takes the pointer by reference so that the table entry itself ends up null.
void Free(LetterStyle*& s) {
  if (!s) return;
  for (HPEN& p : s->pens)
    if (p) DeleteObject(p);
  if (s->brush) DeleteObject(s->brush);
  delete s;
  s = nullptr;
}

// How many colours a kind letter takes; 0 for a letter that is no kind.
uint32_t ColoursOfKind(uint8_t kind) {
  switch (kind) {
    case 'B': case 'F': case 'D': case 'C': case 'N': return 1;
    case 'G': return 2;
    case 'R': case 'X': return 3;
    case 'E': case 'P': return 4;
    default: return 0;
  }
}

// Bytes past the end are dropped and noted in full, so a caller can write a whole answer and test
// once afterwards.
struct Writer {
  uint8_t* p;
  uint8_t* end;
  bool full = false;
  void byte(uint8_t b) {
    if (p < end) *p++ = b;
    else full = true;
  }
  void colour(COLORREF c) {
    char t[16];
    // The longest text, r255g255b255, has 12 characters and fits t with its terminator.
    int n = snprintf(t, sizeof t, "r%ug%ub%u", GetRValue(c), GetGValue(c), GetBValue(c));
    for (int k = 0; k < n; ++k) byte(static_cast<uint8_t>(t[k]));
  }
};

}  // namespace

LetterStyle* LetterStyleOf(uint8_t index) {
  // Unsigned, so one comparison covers both ends: 0x61 gives 1, while 0x5F wraps to 0xFFFFFFFF and
  // fails.
  uint32_t letter = static_cast<uint32_t>(index) - 0x60u;
  return letter < kLetterStyles ? g_styles[letter] : nullptr;
}

HPEN StylePen(LetterStyle& style, uint32_t k) {
  if (k >= 4) return nullptr;
  // A k at or past count falls back to the first colour: pen 2 of a one-colour style is drawn in
  // colours[0].
  if (!style.pens[k]) style.pens[k] = CreatePen(PS_SOLID, 0, style.colours[k < style.count ? k : 0]);
  return style.pens[k];
}

HBRUSH LetterStyleBrush(uint32_t index) {
  // Tested before the cast, which would cut 0x161 down to 0x61 and find another letter's style.
  if (index > 0xFF) return nullptr;
  LetterStyle* s = LetterStyleOf(static_cast<uint8_t>(index));
  if (!s || !s->count) return nullptr;
  if (!s->brush) s->brush = CreateSolidBrush(s->colours[0]);
  return s->brush;
}

void SetLetterStyle(uint32_t letter, char kind, const COLORREF* colours, uint32_t count) {
  if (letter >= kLetterStyles) return;
  // Freed before count is looked at; that is how count 0 removes a style.
  Free(g_styles[letter]);
  if (!count) return;
  LetterStyle* s = new LetterStyle{kind, count > 4 ? 4 : count, {}, {}, nullptr, 0, {}};
  for (uint32_t k = 0; k < s->count; ++k) s->colours[k] = s->record[k] = colours[k];
  s->recordCount = s->count;
  g_styles[letter] = s;
}

void FreeAllLetterStyles() {
  for (LetterStyle*& s : g_styles) Free(s);
}

bool ParseStyleColor(const uint8_t* s, const uint8_t* e, COLORREF* colour) {
  if (s >= e || static_cast<size_t>(e - s) >= kColourTextLimit) return false;
  static const char kTerms[3] = {'r', 'g', 'b'};
  uint32_t rgb[3];
  for (int k = 0; k < 3; ++k) {
    if (s >= e || *s != kTerms[k]) return false;
    ++s;
    uint32_t v = 0;
    // Masking at each digit keeps the value modulo 256 without overflow: 300 goes 3, 30, 44. A
    // term without digits counts as 0.
    for (; s < e && *s >= '0' && *s <= '9'; ++s) v = (v * 10 + (*s - '0')) & 0xFF;
    rgb[k] = v;
  }
  if (s != e) return false;
  *colour = RGB(rgb[0], rgb[1], rgb[2]);
  return true;
}

COLORREF NearestColorOnScreen(COLORREF colour) {
  HWND window = DisplayWindows.main;
  HDC dc = GetDC(window);
  if (!dc) return colour;
  COLORREF nearest = GetNearestColor(dc, colour);
  ReleaseDC(window, dc);
  return nearest == CLR_INVALID ? colour : nearest;
}

int32_t DescribeLetterStyle(uint32_t letter, uint8_t* out, size_t cap) {
  Writer w{out, out + cap};
  w.byte(kListOpen);
  if (LetterStyle* s = letter < kLetterStyles ? g_styles[letter] : nullptr) {
    w.byte(static_cast<uint8_t>(s->kind));
    for (uint32_t k = 0; k < s->recordCount; ++k) {
      w.byte(kListSeparator);
      w.colour(s->record[k]);
    }
  }
  w.byte(kListClose);
  // An answer that does not fit returns 0, though out may already hold its first bytes.
  return w.full ? 0 : static_cast<int32_t>(w.p - out);
}

int32_t DefineLetterStyle(uint32_t letter, const uint8_t* s, const uint8_t* e, uint8_t* out, size_t cap,
                          uint32_t* error) {
  *error = 0;
  if (letter >= kLetterStyles) return 0;
  if (e - s == 1 && *s == kNilByte) return DescribeLetterStyle(letter, out, cap);
  if (e - s < 2 || s[0] != kListOpen || e[-1] != kListClose) {
    *error = kErrorNotAList;
    return 0;
  }
  // The elements of the flat list: the kind, then the colours.
  const uint8_t* parts[6][2];
  uint32_t n = 0;
  const uint8_t* from = s + 1;
  // The closing bracket at e - 1 ends the last element just as a separator would.
  for (const uint8_t* p = s + 1; p <= e - 1; ++p) {
    if (p < e - 1 && *p != kListSeparator) continue;
    if (n == 6) break;
    parts[n][0] = from;
    parts[n++][1] = p;
    from = p + 1;
  }
  uint32_t need = n && parts[0][1] - parts[0][0] == 1 ? ColoursOfKind(*parts[0][0]) : 0;
  COLORREF given[4];
  // Elements beyond the colours the kind needs are ignored.
  bool valid = need && n >= need + 1;
  for (uint32_t k = 0; valid && k < need; ++k) valid = ParseStyleColor(parts[k + 1][0], parts[k + 1][1], &given[k]);
  if (!valid) {
    *error = kErrorUnsupported;
    return 0;
  }
  Free(g_styles[letter]);
  char kind = static_cast<char>(*parts[0][0]);
  LetterStyle* style = new LetterStyle{kind, need, {}, {}, nullptr, 0, {}};
  for (uint32_t k = 0; k < need; ++k) style->colours[k] = NearestColorOnScreen(given[k]);
  if (kind == 'B' || kind == 'F' || kind == 'D') {
    style->record[0] = given[0];
    style->record[1] = style->colours[0];
    // recordCount may exceed count: this style draws with one colour but is described with two.
    style->recordCount = 2;
  } else if (kind == 'G') {
    style->record[0] = given[0];
    style->record[1] = given[1];
    style->record[2] = style->colours[0];
    style->record[3] = style->colours[1];
    style->recordCount = 4;
  } else {
    for (uint32_t k = 0; k < need; ++k) style->record[k] = style->colours[k];
    style->recordCount = need;
  }
  g_styles[letter] = style;
  if (cap) out[0] = kTrueByte;
  return cap ? 1 : 0;
}

}  // namespace vorka
