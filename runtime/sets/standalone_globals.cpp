// The evaluator's globals that set storage refers to, for programs that run
// set storage without the evaluator. The evaluator defines them itself.
#include "sets/evaluator_links.h"
#include "eval/raise.h"
#include "sets/set_registry.h"

namespace vorka {

uint32_t CurrentCodeset = kNoSet;
ReserveBuffer CodeMemberCallStack = {nullptr, 0, 0};
ReserveBuffer ArgumentStack = {nullptr, 0, 0};
ReserveBuffer UpperFrameStack = {nullptr, 0, 0};
uint32_t LowerVariableBase = 0;

}  // namespace vorka

namespace vorka {

// The data stack's built-in Iz reaches these evaluator routines; without an
// evaluator there are no upper variables to trim and no built-in to answer.
void TrimUpperVariables(Byte*) {}
void DataStackListForm(ValueRange) { RaiseError(4); }

}  // namespace vorka
