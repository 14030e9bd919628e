// The region built-ins of the evaluator thread that act on the laid-out
// windows: XW hides, restores and moves regions, We sets the main window's
// background.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "dispatch/dispatch.h"
#include "eval/builtins/builtins.h"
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
  int32_t index;  // a table colour instead of `colour`; -1 none
};

HBRUSH g_background = nullptr;

// Main thread: the brush the main window erases with; the regions'
// separators show it. A shown window is arranged and painted again.
int32_t SetBackgroundOnGui(void* argument) {
  auto* r = static_cast<BackgroundRequest*>(argument);
  RegionWindowSet& d = DisplayWindows;
  if (!d.main) return 0;
  if (r->index >= 0) r->colour = TableColor(static_cast<uint32_t>(r->index));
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

// The first colour of a colour-list text: a mixed colour, or a table
// index resolved on the main thread; false for none or transparent.
bool ReadColourItem(ValueRange v, BackgroundRequest* r) {
  uint32_t cell = 0;
  if (!FirstColourCell(v.start, v.end, &cell) || cell == kTransparentCell) return false;
  if (cell & 0x80000000u) r->colour = UnpackMixedColor(cell);
  else r->index = static_cast<int32_t>(cell & 0x7F);
  return true;
}

void FunWe(uint32_t) {
  ValueRange v = WorkingValue;
  BackgroundRequest r = {v.empty(), 0, -1};
  if (!r.reset && !ReadColourItem(v, &r)) return AnswerBytes(nullptr, 0);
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
