// The operator bodies of the language and its '~' operator forms, over the
// evaluator's operator table and operand-table registration points.
#pragma once

#include "eval/operators.h"

namespace vorka {

// Fills OperatorTable with the operator bodies and registers the '~' forms.
// Call after ResetOperatorHooks (start-up, and tests).
void InstallValueOperators();

// The bodies of the '~' forms by operator character, for the folds that
// combine already evaluated values; null where a character has no '~' body.
// Filled by InstallValueOperators.
extern OperatorRoutine TildeOperatorTable[128];

// The end of the element that starts at p (its 0x03 or 0x02, nested lists
// stepped over), bounded by end.
const Byte* ListElementEnd(const Byte* p, const Byte* end);

}  // namespace vorka
