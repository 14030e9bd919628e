/*
 * Gives the evaluator tests a new data stack, new sets and a few operators, and runs code under a
 * restart point so that a raised error comes back as an Outcome. Run stores the code as member 0
 * of the codeset that SetUp creates, puts the start value at DataStackTop and copies the final
 * WorkingValue into result. The sets and the data stack are globals, so TearDown has to clear them
 * for the next test.
 */
#include "eval_fixture.h"

#include <cstring>

#include "eval/values/decimal.h"
#include "dispatch/dispatch.h"
#include "dispatch/proxy.h"
#include "eval/operators.h"
#include "eval/values/atforms.h"
#include "eval/raise.h"
#include "eval/set_store.h"

namespace vorka {
namespace testing_support {

Outcome RunGuarded(void (*fn)(void*), void* context) {
  EvaluatorRestartPoint point;
  volatile bool raised = false;
  LastRaisedError = {0, 0};
  if (VORKA_ARM_RESTART_POINT(point) == 0) {
    fn(context);
  } else {
    raised = true;
  }
  // Needed on both paths: a jump leaves the point armed, and it lies in this frame, which is about
  // to end.
  DisarmRestartPoint(&point);
  return {raised, raised ? LastRaisedError.number : 0, raised ? LastRaisedError.extra : 0};
}

std::string Str(ValueRange v) { return std::string(reinterpret_cast<char*>(v.start), v.length()); }

// DataStackTop does not move, so the next value put on the stack overwrites this one.
ValueRange PutOnStack(const std::string& bytes) {
  std::memcpy(DataStackTop, bytes.data(), bytes.size());
  return {DataStackTop, DataStackTop + bytes.size()};
}

std::string U16(uint32_t n) {
  std::string s;
  s += static_cast<char>(n & 0xFF);
  s += static_cast<char>((n >> 8) & 0xFF);
  return s;
}

namespace {

uint32_t Num(ValueRange v) { return ParseDecimal(v.start, v.end); }

// Writes at DataStackTop, where the left operand may lie, so both operands must be parsed before
// the call.
void SetNumberResult(uint32_t n, bool emptyWhenZero) {
  if (emptyWhenZero && n == 0) {
    WorkingValue = {DataStackTop, DataStackTop};
    return;
  }
  Byte* end = EmitDecimalOnDataStack(DataStackTop, n);
  WorkingValue = {DataStackTop, end};
}

void Add(ValueRange l, ValueRange r) { SetNumberResult(Num(l) + Num(r), false); }
void Multiply(ValueRange l, ValueRange r) { SetNumberResult(Num(l) * Num(r), false); }
void Subtract(ValueRange l, ValueRange r) {
  uint32_t a = Num(l), b = Num(r);
  // The result stops at zero, and zero is the empty value: 3 - 5 and 5 - 5 both give an empty
  // result.
  SetNumberResult(a > b ? a - b : 0, true);
}
void Equal(ValueRange l, ValueRange r) {
  bool same = l.length() == r.length() && std::memcmp(l.start, r.start, l.length()) == 0;
  // A match answers the left operand itself, so two empty values give an empty result just as a
  // mismatch does.
  WorkingValue = same ? l : ValueRange{DataStackTop, DataStackTop};
}
}  // namespace

void InstallTestOperators() {
  OperatorTable['+'] = Add;
  OperatorTable['-'] = Subtract;
  OperatorTable['*'] = Multiply;
  OperatorTable['='] = Equal;
  ResetBuiltinTable();
  InstallBuiltinDispatch();
  InstallEvaluatorBuiltins();
  InstallAtForms();
  ProxyMemberDispatch = CallProxyMember;
}

void EvalTest::SetUp() {
  ASSERT_TRUE(CreateDataStack());
  InstallDataStackFaultHandler();
  DestroySetStorage();
  InitializeEvaluator();
  CurrentCodeset = CreateSet('C');
  InstallTestOperators();
}

void EvalTest::TearDown() {
  ResetOperatorHooks();
  ResetEvaluatorState();
  DestroySetStorage();
  UninstallDataStackFaultHandler();
  DestroyDataStack();
}

void EvalTest::Member(uint32_t n, const std::string& code, uint8_t kind) {
  StoreSetMember(CurrentCodeset, n, kind, reinterpret_cast<const Byte*>(code.data()),
                 static_cast<uint32_t>(code.size()));
}

void EvalTest::SetLower(char letter, const std::string& value) {
  // Setting an empty value removes the member; letters map to member numbers from a = 0.
  if (value.empty()) {
    DeleteSetMember(LowerVariableSet, letter - 'a');
    return;
  }
  StoreSetMember(LowerVariableSet, letter - 'a', 'L', reinterpret_cast<const Byte*>(value.data()),
                 static_cast<uint32_t>(value.size()));
}

std::string EvalTest::Lower(char letter) { return Str(FetchLowerVariable(letter)); }
std::string EvalTest::Upper(char letter) { return Str(FetchUpperVariable(letter)); }

Outcome EvalTest::Run(const std::string& code, const std::string& start) {
  Member(0, code);
  ResetEvaluatorState();
  WorkingValue = PutOnStack(start);
  Outcome o = Guard([] { RunInitialCodeset(); });
  result = o.raised ? std::string() : Str(WorkingValue);
  return o;
}

}  // namespace testing_support
}  // namespace vorka
