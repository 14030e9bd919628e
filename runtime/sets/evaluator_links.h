// What set storage uses of the evaluator: the data stack and working value,
// and the stacks that CreateVariableSets prepares. Declared here (not through
// evaluator.h) so that set code sees one member layout only.
#pragma once
#include <cstdint>

#include "eval/datastack.h"
#include "eval/value.h"
#include "host/memory.h"

namespace vorka {

extern ReserveBuffer CodeMemberCallStack;
extern ReserveBuffer ArgumentStack;
extern ReserveBuffer UpperFrameStack;
extern uint32_t LowerVariableBase;

// When the working value lies inside [start, end) it is moved to the top of
// the data stack, so that freeing that storage cannot leave it dangling.
void MoveWorkingValueOutOf(const Byte* start, const Byte* end);

// The free data-stack space behind the working value (or from the top), at
// least 64 KB when the stack can be grown; false when it offers nothing.
bool AcquireReadBuffer(Byte** buffer, uint32_t* size);

}  // namespace vorka
