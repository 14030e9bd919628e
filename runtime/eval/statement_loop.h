// The statement loop itself, shared by the evaluator and the '@' forms that
// run nested statements, so both stop at the same terminators and keep the
// same position record and stack-depth guard.
#pragma once

#include <cstdint>

#include "eval/datastack.h"
#include "eval/evaluator.h"
#include "eval/raise.h"

namespace vorka {

extern uintptr_t EvaluatorStackFloor;  // stack_floor.cpp

// Error 72 before the machine stack runs out under deep nesting.
inline void CheckEvaluatorStackDepth() {
  if (reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) < EvaluatorStackFloor)
    RaiseErrorExtra(72, 0);
}

// Runs statements from CodePosition; answers the terminator (kEndOfCode when
// the code ends first). A ',' ends the run only when kCommaEnds.
template <bool kCommaEnds>
uint32_t StatementLoop() {
  CheckEvaluatorStackDepth();
  // An abandoned loop leaves the count behind; the evaluator's reset clears it.
  ++OpenStatementLoops;
  for (;;) {
    EvaluatorPosition = {CodePosition, WorkingValue.start, WorkingValue.end, CodeEnd};
    if (CodePosition >= CodeEnd) {
      --OpenStatementLoops;
      return kEndOfCode;
    }
    uint32_t b = *CodePosition++;
    uint32_t r = OperandTable[b](b);
    if (r && (kCommaEnds || r != ',')) {
      --OpenStatementLoops;
      return r;
    }
  }
}

}  // namespace vorka
