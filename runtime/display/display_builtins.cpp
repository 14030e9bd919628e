// The window built-ins on the evaluator thread: they check the window type,
// have the main thread act through GUI requests, and raise afterwards what
// a request met there.
#include <cstring>

#include <windows.h>

#include "display.h"
#include "dispatch/dispatch.h"
#include "eval/datastack.h"
#include "eval/evaluator.h"
#include "eval/raise.h"
#include "event_queue.h"
#include "gui_request.h"

namespace vorka {

extern volatile uint32_t DisplayRequestError;
extern uint8_t DisplayRequestAnswer[128];
extern HANDLE DisplayLayoutDone;

namespace {

int32_t Request(GuiRequestKind kind, uint32_t argument) {
  DisplayRequestError = 0;
  int32_t result = RequestGuiOperation(kind, argument, WorkingValue.start, WorkingValue.end);
  uint32_t error = DisplayRequestError;
  if (error) {
    DisplayRequestError = 0;
    RaiseError(error);
  }
  return result;
}

void FunOW(uint32_t) {
  if (WindowType != -1) RaiseError(52);
  Request(GuiRequestKind::MainDisplay, 'O');
}

void FunCW(uint32_t) {
  if (WindowType != 0) RaiseError(52);
  Request(GuiRequestKind::MainDisplay, 'C');
  WindowType = -1;
}

void FunKW(uint32_t) {
  if (WindowType != 0) RaiseError(52);
  Request(GuiRequestKind::MainDisplay, 'K');
  WindowType = -1;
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
  RequestLayoutHook = RequestLayoutAndWait;
}

}  // namespace vorka
