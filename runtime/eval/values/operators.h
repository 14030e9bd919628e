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

}  // namespace vorka
