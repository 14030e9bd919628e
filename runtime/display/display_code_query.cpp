// Ig: what a display code's colour or font is, and the program's own
// definition of it. The evaluator sends the token with its argument; the
// main thread, which owns the colour table and the fonts, answers into the
// request's answer buffer, which the evaluator copies to its data stack.
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "dispatch/dispatch.h"
#include "display.h"
#include "eval/builtins/builtins.h"
#include "eval/builtins/display_state.h"
#include "eval/datastack.h"
#include "eval/evaluator.h"
#include "gui_request.h"
#include "render/letter_styles.h"
#include "render/palette.h"
#include "render/render.h"

namespace vorka {

extern volatile uint32_t DisplayRequestError;
extern uint8_t DisplayRequestAnswer[128];
int32_t RequestDisplayOperation(GuiRequestKind kind, uint32_t argument);

namespace {

constexpr uint8_t kFontSlotFirst = 114, kFontStyleLast = 126, kCodeDe = 171, kCodeBO = 35, kCodeEf = 159,
                  kCodeEe = 163;
constexpr uint32_t kColour66 = 66;
// Longer colour elements are not colour texts.
constexpr size_t kColourTextLimit = 20;

struct Writer {
  uint8_t* p = DisplayRequestAnswer;
  uint8_t* const end = DisplayRequestAnswer + sizeof DisplayRequestAnswer;
  void byte(uint8_t b) {
    if (p < end) *p++ = b;
  }
  void text(const char* s, size_t n) {
    for (size_t k = 0; k < n; ++k) byte(static_cast<uint8_t>(s[k]));
  }
  void colour(COLORREF c) {
    char t[16];
    int n = snprintf(t, sizeof t, "r%ug%ub%u", GetRValue(c), GetGValue(c), GetBValue(c));
    text(t, static_cast<size_t>(n));
  }
  void number(long n) {
    char t[16];
    int k = snprintf(t, sizeof t, "%ld", n);
    text(t, static_cast<size_t>(k));
  }
  int32_t length() const { return static_cast<int32_t>(p - DisplayRequestAnswer); }
};

int32_t True() {
  DisplayRequestAnswer[0] = kTrueByte;
  return 1;
}

bool IsNil(const uint8_t* s, const uint8_t* e) { return e - s == 1 && *s == kNilByte; }

// The elements of a flat list {a|b|...}; false when the value is no list.
int SplitList(const uint8_t* s, const uint8_t* e, const uint8_t* (*parts)[2], int most) {
  if (e - s < 2 || s[0] != kListOpen || e[-1] != kListClose) return -1;
  int n = 0;
  const uint8_t* from = s + 1;
  for (const uint8_t* p = from; p < e - 1 && n < most; ++p) {
    if (*p != kListSeparator) continue;
    parts[n][0] = from;
    parts[n++][1] = p;
    from = p + 1;
  }
  if (n < most) {
    parts[n][0] = from;
    parts[n++][1] = e - 1;
  }
  return n;
}

// An r g b colour text (or another single colour-list term that gives a
// mixed colour).
bool ParseColour(const uint8_t* s, const uint8_t* e, COLORREF* c) {
  uint32_t cell = 0;
  if (static_cast<size_t>(e - s) >= kColourTextLimit) return false;
  if (!FirstColourCell(s, e, &cell) || cell == kTransparentCell || !(cell & 0x80000000u)) return false;
  *c = UnpackMixedColor(cell);
  return true;
}

// B and F codes and De: one table colour.
int32_t DefinePlainColour(uint32_t index, const uint8_t* s, const uint8_t* e) {
  if (index >= static_cast<uint32_t>(kColorCount) || index == 36) return 0;
  Writer w;
  if (IsNil(s, e)) {
    w.colour(TableColor(index));
    return w.length();
  }
  COLORREF c;
  if (!ParseColour(s, e, &c)) return 0;
  DefineTableColor(index, c);
  return True();
}

// S codes: {partner|colour}; one colour gets its lightened partner.
int32_t DefineTwoTone(uint32_t index, const uint8_t* s, const uint8_t* e) {
  if (index >= static_cast<uint32_t>(kColorCount)) return 0;
  if (IsNil(s, e)) {
    Writer w;
    w.byte(kListOpen);
    w.colour(PartnerColor(index));
    w.byte(kListSeparator);
    w.colour(TableColor(index));
    w.byte(kListClose);
    return w.length();
  }
  const uint8_t* parts[2][2];
  COLORREF partner, colour;
  if (SplitList(s, e, parts, 2) == 2) {
    if (!ParseColour(parts[0][0], parts[0][1], &partner) || !ParseColour(parts[1][0], parts[1][1], &colour)) return 0;
  } else {
    if (!ParseColour(s, e, &colour)) return 0;
    partner = LightenColor(colour);
  }
  DefineTwoToneColor(index, partner, colour);
  return True();
}

bool ReadNumber(const uint8_t* s, const uint8_t* e, uint32_t* n) {
  if (s >= e) return false;
  uint32_t v = 0;
  for (; s < e; ++s) {
    if (*s < '0' || *s > '9' || v > 100000) return false;
    v = v * 10 + (*s - '0');
  }
  *n = v;
  return true;
}

// T codes: the font of the font byte the tokens select.
int32_t DefineFontSlot(uint8_t code, const uint8_t* s, const uint8_t* e) {
  uint32_t font = DefaultFontIndex();
  for (;;) {
    if (code <= 121) font = (font & ~7u) | (code - kFontSlotFirst);
    else font |= 1u << (code - 122 + 3);
    if (e - s < 3 || s[0] != display::kDisplayToken || s[1] < kFontSlotFirst || s[1] > kFontStyleLast) break;
    code = s[1];
    s += 2;
  }
  if (IsNil(s, e)) {
    HFONT f = CreatedFont(font);
    if (!f) {
      DisplayRequestAnswer[0] = kNilByte;
      return 1;
    }
    HDC dc = MeasureDC();
    HGDIOBJ old = SelectObject(dc, f);
    char face[32] = {};
    int n = GetTextFaceA(dc, sizeof face, face);
    TEXTMETRICA tm = {};
    GetTextMetricsA(dc, &tm);
    SelectObject(dc, old);
    Writer w;
    w.byte(kListOpen);
    w.text(face, n > 0 ? std::strlen(face) : 0);
    w.byte(kListSeparator);
    w.number(tm.tmHeight);
    w.byte(kListSeparator);
    w.number(tm.tmWeight);
    w.byte(kListClose);
    return w.length();
  }
  // Fonts made after the first layout would not match the laid-out sizes.
  if (WindowShownFlag == -1) {
    DisplayRequestError = 51;
    return 0;
  }
  FontSlot& slot = FontSlotAt(font & 7);
  uint32_t n;
  if (ReadNumber(s, e, &n)) {
    if (n > 0xFFFF) return 0;
    slot.size = static_cast<uint16_t>(n);
    return True();
  }
  const uint8_t* parts[3][2];
  int count = SplitList(s, e, parts, 3);
  if (count < 1) return 0;
  FontSlot next = slot;
  size_t faceLength = static_cast<size_t>(parts[0][1] - parts[0][0]);
  if (faceLength > sizeof next.face - 1) return 0;
  if (faceLength) {
    std::memset(next.face, 0, sizeof next.face);
    std::memcpy(next.face, parts[0][0], faceLength);
  }
  for (int k = 1; k < count; ++k) {
    if (parts[k][0] == parts[k][1]) continue;
    if (!ReadNumber(parts[k][0], parts[k][1], &n) || n > 0xFFFF) return 0;
    (k == 1 ? next.size : next.weight) = static_cast<uint16_t>(n);
  }
  slot = next;
  return True();
}

// Ef and Ee: the frame pens; a list's second and third colours give the
// highlight and shadow pens.
int32_t DefineFramePens(uint8_t code, const uint8_t* s, const uint8_t* e) {
  if (IsNil(s, e)) return 0;
  const uint8_t* parts[3][2];
  int n = SplitList(s, e, parts, 3);
  COLORREF c;
  if (n < 1) {
    parts[0][0] = s;
    parts[0][1] = e;
    n = 1;
  }
  if (!ParseColour(parts[0][0], parts[0][1], &c)) return 0;
  ReplaceFramePen(code == kCodeEe ? FramePen::Darkest : FramePen::DarkShadow, c);
  if (n >= 2 && ParseColour(parts[1][0], parts[1][1], &c)) ReplaceFramePen(FramePen::Highlight, c);
  if (n >= 3 && ParseColour(parts[2][0], parts[2][1], &c)) ReplaceFramePen(FramePen::Shadow, c);
  return True();
}

// BO: 't' for the system's own drawing, or the two frame colours and
// colour 70.
int32_t DefineFrameColors(const uint8_t* s, const uint8_t* e) {
  BoxFrameColors& bo = GetBoxFrameColors();
  Writer w;
  if (IsNil(s, e)) {
    if (bo.systemDrawing) {
      w.byte('t');
      return w.length();
    }
    w.byte(kListOpen);
    w.colour(bo.first ? bo.first : LightenColor(LightenColor(TableColor(64))));
    w.byte(kListSeparator);
    w.colour(bo.second ? bo.second : TableColor(65));
    w.byte(kListSeparator);
    w.colour(TableColor(70) ? TableColor(70) : TableColor(63));
    w.byte(kListClose);
    return w.length();
  }
  if (e - s == 1 && *s == 't') {
    bo.systemDrawing = true;
    return True();
  }
  const uint8_t* parts[3][2];
  int n = SplitList(s, e, parts, 3);
  if (n < 1) return 0;
  bo.systemDrawing = false;
  for (int k = 0; k < 3; ++k) {
    COLORREF c;
    if (k >= n || !ParseColour(parts[k][0], parts[k][1], &c)) return 0;
    if (k == 0) bo.first = c;
    else if (k == 1) bo.second = c;
    else DefineTableColor(70, c);
  }
  return True();
}

// The colour as the screen shows it (a palette index on a palette display).
COLORREF NearestColorOnScreen(COLORREF c) { return GetNearestDisplayColor(c, nullptr); }

// V and a letter: {kind|colour...}; {} while the letter has none.
int32_t DefineLetterStyle(const uint8_t* s, const uint8_t* e) {
  if (s >= e || *s < 'a' || *s > 'z') return 0;
  uint32_t letter = static_cast<uint32_t>(*s - 'a');
  ++s;
  Writer w;
  if (IsNil(s, e)) {
    const LetterStyle* style = LetterStyleAt(letter);
    w.byte(kListOpen);
    if (style) {
      // The style's record order: B, F and D keep the colour and its screen
      // value, G both colours and then both screen values, the framed kinds
      // only the screen values.
      w.byte(static_cast<uint8_t>(style->kind));
      COLORREF record[4];
      int n = 0;
      if (style->kind == 'B' || style->kind == 'F' || style->kind == 'D' || style->kind == 'G') {
        for (int k = 0; k < style->count; ++k) record[n++] = style->colours[k];
        for (int k = 0; k < style->count && n < 4; ++k) record[n++] = style->nearest[k];
      } else {
        for (int k = 0; k < style->count; ++k) record[n++] = style->nearest[k];
      }
      for (int k = 0; k < n; ++k) {
        w.byte(kListSeparator);
        w.colour(record[k]);
      }
    }
    w.byte(kListClose);
    return w.length();
  }
  const uint8_t* parts[5][2];
  int n = SplitList(s, e, parts, 5);
  if (n < 0) {
    DisplayRequestError = 3;
    return 0;
  }
  char kind = parts[0][1] - parts[0][0] == 1 ? static_cast<char>(*parts[0][0]) : 0;
  int count = LetterStyleColourCount(kind);
  if (!count) {
    DisplayRequestError = 4;
    return 0;
  }
  LetterStyle style = {};
  style.kind = kind;
  style.count = count;
  // Every colour is checked before the old style goes, so a bad definition
  // changes nothing: one colour too few or one that is no colour text is 4.
  if (n < count + 1) {
    DisplayRequestError = 4;
    return 0;
  }
  for (int k = 0; k < count; ++k) {
    COLORREF c = 0;
    if (!ParseColour(parts[k + 1][0], parts[k + 1][1], &c)) {
      DisplayRequestError = 4;
      return 0;
    }
    style.colours[k] = c;
    style.nearest[k] = NearestColorOnScreen(c);
  }
  SetLetterStyle(letter, &style);
  return True();
}

// Main thread: request kind 3 over the working value the evaluator sent.
int32_t QueryDisplayCode(GuiRequestBlock* block) {
  const uint8_t* s = block->value_start;
  const uint8_t* e = block->value_end;
  if (e - s < 3 || s[0] != display::kDisplayToken) return 0;
  uint8_t code = s[1];
  s += 2;
  if (code >= 36 && code <= 61) return DefinePlainColour(static_cast<uint32_t>(CodeColourIndex(code)), s, e);
  if (code >= 88 && code <= 113) return DefinePlainColour(static_cast<uint32_t>(CodeColourIndex(code)), s, e);
  if (code >= 62 && code <= 87) return DefineTwoTone(static_cast<uint32_t>(CodeColourIndex(code)), s, e);
  if (code >= kFontSlotFirst && code <= kFontStyleLast) return DefineFontSlot(code, s, e);
  if (code == kCodeDe) return DefinePlainColour(kColour66, s, e);
  if (code == kCodeEf || code == kCodeEe) return DefineFramePens(code, s, e);
  if (code == kCodeBO) return DefineFrameColors(s, e);
  if (code == display::kCodeVLetter) return DefineLetterStyle(s, e);
  return 0;
}

int32_t GuardedQuery(GuiRequestBlock* block) {
  try {
    return QueryDisplayCode(block);
  } catch (...) {
    DisplayRequestError = 80;
    return 0;
  }
}

// Ig: the answer the main thread wrote, copied to the data stack.
void FunIg(uint32_t) {
  ValueRange v = WorkingValue;
  int32_t n = 0;
  if (v.length() >= 3 && v.start[0] == display::kDisplayToken)
    n = RequestDisplayOperation(GuiRequestKind::QueryDisplayCode, 0);
  if (n < 0 || n > static_cast<int32_t>(sizeof DisplayRequestAnswer)) n = 0;
  Byte* out = DataStackTop;
  ReserveDataStackBytes(out, static_cast<uint32_t>(n));
  if (n) std::memcpy(out, DisplayRequestAnswer, static_cast<size_t>(n));
  WorkingValue = {out, out + n};
}

}  // namespace

void InstallDisplayCodeQuery() { SetGuiRequestHandler(GuiRequestKind::QueryDisplayCode, GuardedQuery); }

namespace {

// Do asks whether a V token's style is a divider style. The evaluator asks
// while the main thread is not inside a request, so a definition cannot
// change under it.
const char* StyleDefinitionOfLetter(uint8_t letter) {
  if (letter < 'a' || letter > 'z') return nullptr;
  LetterStyle* style = LetterStyleAt(static_cast<uint32_t>(letter - 'a'));
  return style ? &style->kind : nullptr;
}

// The edit controls read their keys on the main thread; none is held for
// the evaluator's formatting.
bool NoEditKeysPending() { return false; }

const DisplayStateAccess kDisplayState = {NoEditKeysPending, StyleDefinitionOfLetter};

}  // namespace

void InstallDisplayCodeQueryBuiltin() {
  RegisterBuiltin('I', 'g', FunIg);
  DisplayStateHooks = &kDisplayState;
}

}  // namespace vorka
