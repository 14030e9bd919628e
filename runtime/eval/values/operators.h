// The operator bodies of the language and its '~' operator forms, over the
// evaluator's operator table and operand-table registration points.
#pragma once

namespace vorka {

// Fills OperatorTable with the operator bodies and registers the '~' forms.
// Call after ResetOperatorHooks (start-up, and tests).
void InstallValueOperators();

}  // namespace vorka
