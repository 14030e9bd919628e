// Qk: the letter of the region whose focus item (display code EO or VO)
// holds the edit control, asked of the main thread through a routine
// request: b h f n a, nothing for another region or without one.
#include <windows.h>

#include "display.h"
#include "dispatch/dispatch.h"
#include "edit_controls.h"
#include "eval/datastack.h"
#include "eval/evaluator.h"
#include "eval/value.h"
#include "gui_request.h"
#include "region_windows.h"

namespace vorka {

namespace {

struct FocusLetter {
  char letter;
};

// Main thread.
int32_t WriteFocusRegionLetter(void* argument) {
  FocusLetter* out = static_cast<FocusLetter*>(argument);
  out->letter = 0;
  switch (WindowRegion(static_cast<HWND>(ActiveEditWindow()))) {
    case kRegionB: out->letter = 'b'; break;
    case kRegionH: out->letter = 'h'; break;
    case kRegionF: out->letter = 'f'; break;
    case kRegionN: out->letter = 'n'; break;
    case kRegionA: out->letter = 'a'; break;
    default: break;
  }
  return out->letter ? 1 : 0;
}

void FunQk(uint32_t) {
  FocusLetter focus = {};
  int32_t n = RequestGuiRoutine(WriteFocusRegionLetter, &focus);
  Byte* out = DataStackTop;
  uint32_t length = n == 1 && focus.letter ? 1 : 0;
  ReserveDataStackBytes(out, length);
  if (length) out[0] = static_cast<Byte>(focus.letter);
  WorkingValue = {out, out + length};
}

}  // namespace

void InstallFocusRegionBuiltin() { RegisterBuiltin('Q', 'k', FunQk); }

}  // namespace vorka
