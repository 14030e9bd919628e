// The two-letter built-ins whose bodies belong to the evaluator itself: the
// DO form, executing a value as code, and the list-value operations of the
// list encoding.
#include "dispatch/dispatch.h"
#include "eval/evaluator.h"
#include "eval/listvalue.h"

namespace vorka {

namespace {

// DO followed by '{' is the subject form '@DO{'; alone it is the display
// token of DO (the compiled DO gives the token without looking for '{').
void RunDO(uint32_t) {
  if (CodePosition < CodeEnd && *CodePosition == '{') {
    ++CodePosition;
    RunDoBlock();
    return;
  }
  PrefixDisplayToken(opcodes::kDisplayCodeDo);
}

void RunEV(uint32_t) { ExecuteValue(); }
void RunCV(uint32_t) { FunCV(); }
void RunFV(uint32_t) { FunFV(); }
void RunTV(uint32_t) { FunTV(); }
void RunYV(uint32_t) { FunYV(); }
void RunBV(uint32_t) { FunBV(); }
void RunLE(uint32_t) { FunLE(); }
void RunEE(uint32_t) { FunEE(); }
void RunEI(uint32_t) { FunEI(); }

struct Row {
  char first, second;
  BuiltinRoutine routine;
};

const Row kEvaluatorBuiltins[] = {
    {'D', 'O', RunDO}, {'E', 'V', RunEV}, {'C', 'V', RunCV}, {'F', 'V', RunFV}, {'T', 'V', RunTV}, {'Y', 'V', RunYV},
    {'B', 'V', RunBV}, {'L', 'E', RunLE}, {'E', 'E', RunEE}, {'E', 'I', RunEI},
};

}  // namespace

void InstallEvaluatorBuiltins() {
  for (const Row& row : kEvaluatorBuiltins) RegisterBuiltin(row.first, row.second, row.routine);
}

}  // namespace vorka
