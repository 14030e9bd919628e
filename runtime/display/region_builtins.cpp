// The region built-ins of the evaluator thread that act on the laid-out
// windows: XW hides, restores and moves regions, BZ dumps a region's
// layout data, We sets the main window's background.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "dispatch/dispatch.h"
#include "eval/datastack.h"
#include "eval/evaluator.h"
#include "eval/raise.h"
#include "gui_request.h"
#include "region_windows.h"
#include "render/palette.h"
#include "render/render.h"
#include "sets/set_registry.h"

namespace vorka {

int32_t RequestDisplayOperation(GuiRequestKind kind, uint32_t argument);

namespace {

void AnswerBytes(const void* bytes, size_t n) {
  Byte* out = DataStackTop;
  ReserveDataStackBytes(out, static_cast<uint32_t>(n));
  if (n) std::memcpy(out, bytes, n);
  WorkingValue = {out, out + n};
}

void AnswerNil() {
  const Byte nil = kNilByte;
  AnswerBytes(&nil, 1);
}

// XW: the value goes to the main thread unchanged; an answer of 0 empties it.
void FunXW(uint32_t) {
  if (!RequestDisplayOperation(GuiRequestKind::PlaceControls, 0)) AnswerBytes(nullptr, 0);
}

// ---- BZ ----

void PutDecimal(std::string& o, int64_t v) {
  char t[24];
  snprintf(t, sizeof t, "%lld", static_cast<long long>(v));
  o += t;
}

// {{path|index}|{top|bottom|left|right}} per box record of the hit map; the
// path starts with the region's letter and grows by an index per open list.
std::string DumpHitMap(const std::vector<uint32_t>& m, char letter) {
  std::string o(1, static_cast<char>(kListOpen));
  std::vector<int64_t> path;
  int64_t index = -1;
  bool first = true;
  for (size_t k = 5; k < m.size();) {
    uint32_t w = m[k];
    if (w == 0xFFFFFFFFu) break;
    if (w == 1) {
      if (index >= 0) path.push_back(index);
      index = 0;
      ++k;
      continue;
    }
    if (w == 3) {
      ++index;
      ++k;
      continue;
    }
    if (w == 2) {
      if (path.empty()) {
        index = -1;
      } else {
        index = path.back();
        path.pop_back();
      }
      ++k;
      continue;
    }
    if (k + 5 > m.size()) break;
    if (!first) o += static_cast<char>(kListSeparator);
    first = false;
    o += static_cast<char>(kListOpen);
    o += static_cast<char>(kListOpen);
    o += letter;
    for (int64_t p : path) {
      o += static_cast<char>(kListSeparator);
      PutDecimal(o, p);
    }
    if (index >= 0) {
      o += static_cast<char>(kListSeparator);
      PutDecimal(o, index);
    }
    o += static_cast<char>(kListClose);
    o += static_cast<char>(kListSeparator);
    o += static_cast<char>(kListOpen);
    for (int f = 0; f < 4; ++f) {
      if (f) o += static_cast<char>(kListSeparator);
      uint32_t v = m[k + f];
      if (f == 2) v &= 0x07FFFFFFu;
      PutDecimal(o, static_cast<int64_t>(v) - 16);
    }
    o += static_cast<char>(kListClose);
    o += static_cast<char>(kListClose);
    k += 5;
  }
  o += static_cast<char>(kListClose);
  return o;
}

void PutList(std::string& o, std::initializer_list<int64_t> values) {
  o += static_cast<char>(kListOpen);
  bool first = true;
  for (int64_t v : values) {
    if (!first) o += static_cast<char>(kListSeparator);
    first = false;
    PutDecimal(o, v);
  }
  o += static_cast<char>(kListClose);
}

// The PaintItems after a header that names their fields.
std::string DumpPaintItems(const std::vector<PaintItem>& items) {
  static const char* const kHeader[] = {"#", "rulx", "ruly", "rlrx", "rlry", "type", "b", "@Bclr", "@Fclr", "Y", "C"};
  std::string o(1, static_cast<char>(kListOpen));
  o += static_cast<char>(kListOpen);
  for (size_t k = 0; k < 11; ++k) {
    if (k) o += static_cast<char>(kListSeparator);
    o += kHeader[k];
  }
  o += static_cast<char>(kListClose);
  for (size_t k = 0; k < items.size(); ++k) {
    const PaintItem& it = items[k];
    o += static_cast<char>(kListSeparator);
    PutList(o, {static_cast<int64_t>(k), it.left, it.top, it.right, it.bottom, it.op, it.arg, it.background,
                it.foreground, it.data1, it.data2});
  }
  o += static_cast<char>(kListClose);
  return o;
}

struct DumpRequest {
  int32_t id;
  char letter;
  bool items;  // the PaintItems, else the hit map
  std::string out;
  bool found;
};

// Main thread: the caches belong to the passes.
int32_t DumpOnGui(void* argument) {
  auto* r = static_cast<DumpRequest*>(argument);
  const RegionCache& c = RegionCacheFor(r->id);
  if (r->items) {
    r->found = !c.items.empty();
    if (r->found) r->out = DumpPaintItems(c.items);
  } else {
    r->found = c.hitMap.size() > 5;
    if (r->found) r->out = DumpHitMap(c.hitMap, r->letter);
  }
  return 1;
}

int32_t RegionOfLetter(uint8_t letter) {
  switch (letter | 0x20) {
    case 'b': return kRegionB;
    case 'h': return kRegionH;
    case 'n': return kRegionN;
    case 'f': return kRegionF;
    case 'm': return kRegionM;
    case 'a': return kRegionA;
    default: return -1;
  }
}

void AnswerMember(uint32_t set, uint32_t member, bool withoutLast) {
  SetMember* m = set == kNoSet ? nullptr : GetSetMember(set, member);
  if (!m || !m->data || !m->length || m->kind != 'L') return AnswerNil();
  std::string copy(reinterpret_cast<const char*>(m->data), m->length - (withoutLast ? 1 : 0));
  AnswerBytes(copy.data(), copy.size());
}

// BZ: a region letter, or {set|letter}; upper case the PaintItems, lower
// case the committed image, with a digit 0 the hit map and 1..5 the
// region's other lists.
void FunBZ(uint32_t) {
  ValueRange v = WorkingValue;
  if (v.empty()) return AnswerBytes(nullptr, 0);
  const Byte* named = v.start;
  const Byte* end = v.end;
  uint32_t set = WindowWorkSet;
  if (*named == kListOpen) {
    const Byte* p = named + 1;
    uint32_t handle = 0;
    bool digits = false;
    for (; p < end && *p >= '0' && *p <= '9'; ++p) {
      handle = handle * 10 + (*p - '0');
      digits = true;
    }
    if (p >= end || *p != kListSeparator) return AnswerBytes(nullptr, 0);
    set = digits ? handle : kNoSet;
    named = p + 1;
  }
  if (named >= end) return AnswerNil();
  int32_t id = RegionOfLetter(*named);
  if (id < 0) return AnswerNil();
  bool upper = *named >= 'A' && *named <= 'Z';
  bool hasDigit = named + 1 < end && named[1] >= '0' && named[1] <= '5';
  if (!upper && hasDigit && named[1] != '0') {
    static const uint32_t kBase[] = {0, 31, 37, 43, 49, 55};
    return AnswerMember(set, kBase[named[1] - '0'] + static_cast<uint32_t>(id / 4), false);
  }
  if (!upper && !hasDigit) return AnswerMember(set, static_cast<uint32_t>(id + 3), true);
  // The window work set's layout data lives with the passes.
  if (set != WindowWorkSet || set == kNoSet) return AnswerNil();
  DumpRequest r = {id, static_cast<char>(*named & ~0x20), upper, std::string(), false};
  RequestGuiRoutine(DumpOnGui, &r);
  if (!r.found) return AnswerNil();
  AnswerBytes(r.out.data(), r.out.size());
}

// ---- We ----

struct BackgroundRequest {
  bool reset;
  COLORREF colour;
};

HBRUSH g_background = nullptr;

// Main thread: the brush the main window erases with; the regions'
// separators show it. A shown window is arranged and painted again.
int32_t SetBackgroundOnGui(void* argument) {
  auto* r = static_cast<BackgroundRequest*>(argument);
  RegionWindowSet& d = DisplayWindows;
  if (!d.main) return 0;
  HBRUSH brush = r->reset ? GetColorBrush(62) : CreateSolidBrush(r->colour);
  if (r->reset && !brush) brush = GetSysColorBrush(COLOR_BTNFACE);
  SetClassLongPtrA(d.main, GCLP_HBRBACKGROUND, reinterpret_cast<LONG_PTR>(brush));
  if (g_background) DeleteObject(g_background);
  g_background = r->reset ? nullptr : brush;
  d.borderColour = r->reset ? -1 : static_cast<int32_t>(r->colour);
  if (DisplayState == 1 && IsWindowVisible(d.main)) {
    RECT c;
    GetClientRect(d.main, &c);
    SendMessageA(d.main, WM_SIZE, IsZoomed(d.main) ? SIZE_MAXIMIZED : SIZE_RESTORED, MAKELPARAM(c.right, c.bottom));
    InvalidateRect(d.main, nullptr, TRUE);
  }
  return 1;
}

// r, g and b each followed by a number (0..255), in any order.
bool ParseRgb(const Byte* p, const Byte* end, COLORREF* colour) {
  int rgb[3] = {-1, -1, -1};
  while (p < end) {
    uint8_t c = static_cast<uint8_t>(*p | 0x20);
    int which = c == 'r' ? 0 : c == 'g' ? 1 : c == 'b' ? 2 : -1;
    if (which < 0) {
      if (*p == ' ' || *p == kListSeparator || *p == kListOpen || *p == kListClose) {
        ++p;
        continue;
      }
      return false;
    }
    ++p;
    int n = 0;
    bool digits = false;
    for (; p < end && *p >= '0' && *p <= '9'; ++p) {
      n = n * 10 + (*p - '0');
      digits = true;
      if (n > 255) return false;
    }
    if (!digits) return false;
    rgb[which] = n;
  }
  if (rgb[0] < 0 || rgb[1] < 0 || rgb[2] < 0) return false;
  *colour = RGB(rgb[0], rgb[1], rgb[2]);
  return true;
}

void FunWe(uint32_t) {
  ValueRange v = WorkingValue;
  BackgroundRequest r = {v.empty(), 0};
  if (!r.reset && !ParseRgb(v.start, v.end, &r.colour)) return AnswerBytes(nullptr, 0);
  RequestGuiRoutine(SetBackgroundOnGui, &r);
  if (r.reset) return AnswerBytes(nullptr, 0);
  const Byte yes = kTrueByte;
  AnswerBytes(&yes, 1);
}

}  // namespace

void InstallLetterStyleQuery();

void InstallRegionBuiltins() {
  InstallLetterStyleQuery();
  RegisterBuiltin('X', 'W', FunXW);
  RegisterBuiltin('B', 'Z', FunBZ);
  RegisterBuiltin('W', 'e', FunWe);
}

}  // namespace vorka
