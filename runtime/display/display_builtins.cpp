// The window built-ins on the evaluator thread: they check the window type,
// have the main thread act through GUI requests, and raise afterwards what
// a request met there.
#include <cstdio>
#include <cstring>

#include <windows.h>

#include "display.h"
#include "dispatch/dispatch.h"
#include "eval/datastack.h"
#include "eval/evaluator.h"
#include "eval/raise.h"
#include "event_queue.h"
#include "gui_request.h"
#include "sets/set_registry.h"
#include "render/palette.h"
#include "render/render.h"
#include "render/slots.h"

namespace vorka {

extern volatile uint32_t DisplayRequestError;
extern uint8_t DisplayRequestAnswer[128];
extern HANDLE DisplayLayoutDone;
extern HANDLE DisplayMutex;
bool RegionHasWindow(int32_t id);
uintptr_t RegionWindowHandle(int32_t id);

namespace {

int32_t Request(GuiRequestKind kind, uint32_t argument) {
  DisplayRequestError = 0;
  int32_t result = RequestGuiOperation(kind, argument, WorkingValue.start, WorkingValue.end);
  uint32_t error = DisplayRequestError;
  if (error) {
    DisplayRequestError = 0;
    RaiseError(error);
  }
  // A layout error met while a region window painted.
  error = static_cast<uint32_t>(InterlockedExchange(reinterpret_cast<volatile LONG*>(&DisplayPaintError), 0));
  if (error) RaiseError(error);
  return result;
}

void Answer(const void* bytes, uint32_t n) {
  Byte* out = DataStackTop;
  ReserveDataStackBytes(out, n);
  if (n) std::memcpy(out, bytes, n);
  WorkingValue = {out, out + n};
}

void AnswerDecimal(uint32_t v) {
  char text[16];
  int n = snprintf(text, sizeof text, "%u", v);
  Answer(text, static_cast<uint32_t>(n));
}

// A slot number: decimal digits from p; false when the value does not begin
// with one. Saturates far above the table.
bool SlotNumber(const Byte* p, const Byte* end, uint32_t* slot) {
  if (p >= end || *p < '0' || *p > '9') return false;
  uint64_t v = 0;
  for (; p < end && *p >= '0' && *p <= '9'; ++p) v = v > 100000 ? v : v * 10 + (*p - '0');
  *slot = static_cast<uint32_t>(v);
  return true;
}

// SZ: the working value's laid-out {width|height}.
void FunSZ(uint32_t) {
  int32_t n = Request(GuiRequestKind::RenderSize, 0);
  if (n < 0 || n > static_cast<int32_t>(sizeof DisplayRequestAnswer)) n = 0;
  Answer(DisplayRequestAnswer, static_cast<uint32_t>(n));
}

// Pi: the working value rendered into the lowest free slot; its number, or
// empty when all are taken.
void FunPi(uint32_t) {
  int32_t slot = Request(GuiRequestKind::RenderToBitmap, 0);
  if (slot < 0) Answer(nullptr, 0);
  else AnswerDecimal(static_cast<uint32_t>(slot));
}

// Qi: the slot's picture as a BMP file; the key colour turns into colour
// 36 unless the number follows the token of Bt.
void FunQi(uint32_t) {
  ValueRange v = WorkingValue;
  const Byte* p = v.start;
  bool keepKey = false;
  if (p < v.end && *p == 0x05) {
    if (p + 1 >= v.end || p[1] != 0x32) RaiseError(4);
    keepKey = true;
    p += 2;
  }
  uint32_t slot = 0;
  if (!SlotNumber(p, v.end, &slot)) RaiseError(4);
  uint32_t size = SlotBmpSize(slot);
  if (!size) return Answer(nullptr, 0);
  Byte* out = DataStackTop;
  ReserveDataStackBytes(out, size);
  COLORREF fill = PaletteReady() ? TableColor(36) : RGB(255, 255, 255);
  COLORREF key = PaletteReady() ? TableColor(kKeyColorIndex) : RGB(0, 254, 254);
  if (!WriteSlotBmp(slot, keepKey, fill, key, out, size)) return Answer(nullptr, 0);
  WorkingValue = {out, out + size};
}

void FunCi(uint32_t) {
  uint32_t slot = 0;
  if (!SlotNumber(WorkingValue.start, WorkingValue.end, &slot)) RaiseError(4);
  FreeBitmapSlot(slot);
}

void FunLi(uint32_t) {
  int32_t slot = NewEmptySlot();
  if (slot < 0) Answer(nullptr, 0);
  else AnswerDecimal(static_cast<uint32_t>(slot));
}

// Mi: {height|width} of a slot below 240 with a DC, nil otherwise.
void FunMi(uint32_t) {
  uint32_t slot = 0, w = 0, h = 0;
  if (!SlotNumber(WorkingValue.start, WorkingValue.end, &slot) || !SlotDimensions(slot, &w, &h)) {
    const Byte nil = kNilByte;
    return Answer(&nil, 1);
  }
  char text[40];
  int n = snprintf(text, sizeof text, "\x01%u\x03%u\x02", h, w);
  Answer(text, static_cast<uint32_t>(n));
}

// Set storage belongs to the evaluator thread: the window work set is made
// and deleted here, around the requests that open and close the display.
void FunOW(uint32_t) {
  if (WindowType != -1) RaiseError(52);
  if (WindowWorkSet == kNoSet) CreateWindowWorkSet();
  Request(GuiRequestKind::MainDisplay, 'O');
}

void FunCW(uint32_t) {
  if (WindowType != 0) RaiseError(52);
  Request(GuiRequestKind::MainDisplay, 'C');
  WindowType = -1;
  DeleteWindowWorkSet();
}

void FunKW(uint32_t) {
  if (WindowType != 0) RaiseError(52);
  Request(GuiRequestKind::MainDisplay, 'K');
  WindowType = -1;
  DeleteWindowWorkSet();
}

// Publishes the working value as the region's image. An image that cannot
// take the display mutex within 5 s is dropped (the working value stays); a
// failed wait counts as not owned, so nothing is committed unlocked.
void ShowRegionImage(int32_t id) {
  ValueRange v = WorkingValue;
  DWORD w = WaitForSingleObject(DisplayMutex, 5000);
  if (w != WAIT_OBJECT_0 && w != WAIT_ABANDONED) return;
  CommitRegionImage(id, v.start, v.length());
  if (WindowWorkSet != kNoSet) StoreSetMember(WindowWorkSet, static_cast<uint32_t>(id + 3), 'L', v.start, v.length());
  ReleaseMutex(DisplayMutex);
  if (id > 0 && id < kRegionOffWindow && !RegionHasWindow(id)) {
    if (!Request(GuiRequestKind::LayoutWindows, static_cast<uint32_t>(id))) RaiseError(56);
  } else if (RegionHasWindow(id) && !FirstLayoutPending) {
    Request(GuiRequestKind::InvalidateRegion, static_cast<uint32_t>(id));
  }
}

// The handle of region B's window in decimal, -1 without one.
void FunHY(uint32_t) {
  uintptr_t h = RegionWindowHandle(kRegionB);
  char text[16];
  int n = h ? snprintf(text, sizeof text, "%lu", static_cast<unsigned long>(h)) : snprintf(text, sizeof text, "-1");
  Byte* out = DataStackTop;
  ReserveDataStackBytes(out, static_cast<uint32_t>(n));
  std::memcpy(out, text, static_cast<size_t>(n));
  WorkingValue = {out, out + n};
}

template <int32_t kId>
void PublishRegion(uint32_t) {
  if (kId == kRegionM && WindowType == 5) RaiseError(52);
  ShowRegionImage(kId);
}

void FunDW(uint32_t) {
  ValueRange v = WorkingValue;
  bool scroll_sizes = !v.empty() && (*v.start == 'S' || *v.start == 's');
  if (WindowShownFlag != -1 && !scroll_sizes) RaiseError(50);
  int32_t n = Request(GuiRequestKind::RegionGeometry, 0);
  if (n < 0 || n > static_cast<int32_t>(sizeof DisplayRequestAnswer)) n = 0;
  Byte* out = DataStackTop;
  ReserveDataStackBytes(out, static_cast<uint32_t>(n));
  if (n) std::memcpy(out, DisplayRequestAnswer, static_cast<size_t>(n));
  WorkingValue = {out, out + n};
}

}  // namespace

void RequestLayoutAndWait() {
  if (DisplayState != -1 || FirstLayoutPending != 1) return;
  if (DisplayLayoutDone) ResetEvent(DisplayLayoutDone);
  Request(GuiRequestKind::LayoutWindows, static_cast<uint32_t>(-1));
  FirstLayoutPending = 0;
  DisplayState = 1;
  if (DisplayLayoutDone) WaitForSingleObject(DisplayLayoutDone, 1000);
}

void InstallDisplayBuiltins() {
  RegisterBuiltin('O', 'W', FunOW);
  RegisterBuiltin('C', 'W', FunCW);
  RegisterBuiltin('K', 'W', FunKW);
  RegisterBuiltin('D', 'W', FunDW);
  RegisterBuiltin('H', 'Y', FunHY);
  RegisterBuiltin('W', 'b', PublishRegion<kRegionB>);
  RegisterBuiltin('W', 'h', PublishRegion<kRegionH>);
  RegisterBuiltin('W', 'f', PublishRegion<kRegionF>);
  RegisterBuiltin('W', 'm', PublishRegion<kRegionM>);
  RegisterBuiltin('W', 'n', PublishRegion<kRegionN>);
  RegisterBuiltin('W', 'a', PublishRegion<kRegionA>);
  RegisterBuiltin('S', 'Z', FunSZ);
  RegisterBuiltin('P', 'i', FunPi);
  RegisterBuiltin('Q', 'i', FunQi);
  RegisterBuiltin('C', 'i', FunCi);
  RegisterBuiltin('L', 'i', FunLi);
  RegisterBuiltin('M', 'i', FunMi);
  RequestLayoutHook = RequestLayoutAndWait;
}

}  // namespace vorka
