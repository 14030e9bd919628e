// Ig for the lettered styles: the evaluator sends the V token, its letter
// and the argument; the main thread, which owns the styles and the GDI
// objects made from them, answers into the request's answer buffer, which
// the evaluator copies to its data stack.
#include <windows.h>

#include <cstring>

#include "dispatch/dispatch.h"
#include "eval/builtins/display_state.h"
#include "eval/datastack.h"
#include "eval/evaluator.h"
#include "gui_request.h"
#include "vorka/display_codes.h"
#include "render/styles.h"

namespace vorka {

extern volatile uint32_t DisplayRequestError;
extern uint8_t DisplayRequestAnswer[128];
int32_t RequestDisplayOperation(GuiRequestKind kind, uint32_t argument);

namespace {

constexpr uint8_t kCodeLetterStyle = 175;

}  // namespace

// The V token's request: value = 0x05 175 letter argument.
int32_t DefineLetterStyleRequest(const uint8_t* s, const uint8_t* e) {
  if (e - s < 4 || s[0] != display::kDisplayToken || s[1] != kCodeLetterStyle) return 0;
  uint32_t letter = static_cast<uint32_t>(s[2]) - 'a';
  uint32_t error = 0;
  int32_t n = DefineLetterStyle(letter, s + 3, e, DisplayRequestAnswer, sizeof DisplayRequestAnswer, &error);
  if (error) DisplayRequestError = error;
  return n;
}

namespace {

int32_t QueryLetterStyle(GuiRequestBlock* block) {
  try {
    return DefineLetterStyleRequest(block->value_start, block->value_end);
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

// Do asks whether a V token's style is a divider style. The evaluator asks
// while the main thread is not inside a request, so a definition cannot
// change under it.
const char* StyleDefinitionOfLetter(uint8_t letter) {
  if (letter < 'a' || letter > 'z') return nullptr;
  LetterStyle* style = LetterStyleOf(static_cast<uint8_t>(0x60 + (letter - 'a')));
  return style ? &style->kind : nullptr;
}

// No edit control holds keys while none can be created.
bool NoEditKeysPending() { return false; }

const DisplayStateAccess kDisplayState = {NoEditKeysPending, StyleDefinitionOfLetter};

}  // namespace

void InstallLetterStyleQuery() {
  SetGuiRequestHandler(GuiRequestKind::QueryDisplayCode, QueryLetterStyle);
  RegisterBuiltin('I', 'g', FunIg);
  DisplayStateHooks = &kDisplayState;
}

}  // namespace vorka
