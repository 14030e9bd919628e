// TEMPORARY ADAPTER: until the built-in tables exist, Px, Pr and XZ are
// reached through the evaluator's opcode and '@' hooks here; every other code
// goes on to whatever was installed before. Replace with the tables'
// registration when they land.
#include "eval/evaluator.h"
#include "eval/operators.h"
#include "eval/raise.h"
#include "startup.h"
#include "stdio.h"

namespace vorka {

namespace {

// Built-in slots: '@XY' (Y - 'A') * 26 + (X - 'A'); '@Xy' 676 + (X - 'A') * 26 + (y - 'a').
constexpr uint32_t SlotOf(char x, char y) {
  return (y >= 'a') ? 676 + (x - 'A') * 26 + (y - 'a') : (y - 'A') * 26 + (x - 'A');
}
constexpr uint32_t kSlotPx = SlotOf('P', 'x');
constexpr uint32_t kSlotPr = SlotOf('P', 'r');
constexpr uint32_t kSlotXZ = SlotOf('X', 'Z');

OpcodeRoutine g_next_opcode = nullptr;
OperandRoutine g_next_at_form = nullptr;

bool RunStartupBuiltin(uint32_t slot) {
  switch (slot) {
    case kSlotPx: FunPx(); return true;
    case kSlotPr: FunPr(); return true;
    case kSlotXZ: FunXZ(); return true;
    default: return false;
  }
}

void StartupOpcodes(uint32_t opcode) {
  if (RunStartupBuiltin(opcode)) return;
  if (g_next_opcode) g_next_opcode(opcode);
  else RaiseError(1);
}

// '@' + two letters in source code: CodePosition on the first letter.
uint32_t StartupAtForms(uint32_t byte) {
  if (CodePosition && CodePosition + 1 < CodeEnd) {
    char x = static_cast<char>(CodePosition[0]), y = static_cast<char>(CodePosition[1]);
    if (x >= 'A' && x <= 'Z' && ((y >= 'A' && y <= 'Z') || (y >= 'a' && y <= 'z'))) {
      uint32_t slot = SlotOf(x, y);
      if (slot == kSlotPx || slot == kSlotPr || slot == kSlotXZ) {
        CodePosition += 2;
        RunStartupBuiltin(slot);
        return 0;
      }
    }
  }
  if (g_next_at_form) return g_next_at_form(byte);
  RaiseError(1);
}

}  // namespace

void RegisterStartupBuiltins() {
  if (OpcodeDispatch != StartupOpcodes) {
    g_next_opcode = OpcodeDispatch;
    OpcodeDispatch = StartupOpcodes;
  }
  if (AtFormDispatch != StartupAtForms) {
    g_next_at_form = AtFormDispatch;
    AtFormDispatch = StartupAtForms;
  }
}

}  // namespace vorka
