// The region built-ins of the evaluator thread that act on the laid-out
// windows: XW hides, restores and moves regions, We sets the main window's
// background.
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

// XW: the value goes to the main thread unchanged; an answer of 0 empties it.
void FunXW(uint32_t) {
  if (!RequestDisplayOperation(GuiRequestKind::PlaceControls, 0)) AnswerBytes(nullptr, 0);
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

void InstallRegionBuiltins() {
  RegisterBuiltin('X', 'W', FunXW);
  RegisterBuiltin('W', 'e', FunWe);
}

}  // namespace vorka
