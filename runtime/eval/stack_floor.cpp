// The processor-stack floor of the evaluator thread. Member recursion runs on
// this stack; crossing the floor raises error 72 while enough stack is left
// for the error handling to run, instead of an overflow that kills the
// process without a report.
#include <windows.h>

#include <cstdint>

#include "eval/evaluator.h"

namespace vorka {

uintptr_t EvaluatorStackFloor = 0;

void SetEvaluatorStackFloor(uint32_t marginBytes) {
  MEMORY_BASIC_INFORMATION info = {};
  if (!VirtualQuery(&info, &info, sizeof info)) return;
  EvaluatorStackFloor = reinterpret_cast<uintptr_t>(info.AllocationBase) + marginBytes;
}

}  // namespace vorka
