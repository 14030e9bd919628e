// The evaluator: compiled code evaluated byte by byte through OperandTable.
// All state is plain globals of the evaluator thread, safe to abandon at any
// instruction (restart.h); ResetEvaluatorState puts it back after a restart.
#pragma once
#include <cstdint>

#include "eval/operators.h"
#include "eval/set_store.h"
#include "eval/value.h"
#include "host/memory.h"
#include "vorka/opcodes.h"

namespace vorka {

// Code bytes with a meaning of their own.
constexpr Byte kCodeNil = 0x00;
constexpr Byte kCodeListOpen = 0x01;
constexpr Byte kCodeListClose = 0x02;
constexpr Byte kCodeSkipMarker = 0x04;
constexpr Byte kCodeEmpty = 0x05;
constexpr Byte kCodeMemberCall = 0x06;
constexpr Byte kCodeOpcode = 0x07;
// Opcodes followed by a body that code readers step over as a whole.
constexpr uint32_t kOpcodeBracketBody = opcodes::kAtBracketBody;  // '@['
constexpr uint32_t kOpcodeBraceBody = opcodes::kAtBraceBody;      // '@{'

// Returned by the statement loop when the code ends before a terminator; every
// form treats it as a wrong terminator and raises its own error.
constexpr uint32_t kEndOfCode = 0x100;
constexpr uint32_t kNoMember = 0xFFFFFFFFu;

// The code being read: [CodePosition, CodeEnd).
extern Byte* CodePosition;
extern Byte* CodeEnd;

extern uint32_t CurrentCodeset;
extern uint32_t CurrentMember;
extern uint32_t CurrentToolsetMember[2];

struct EvaluatorPositionRecord {
  Byte* code;        // position of the byte about to be dispatched (0: none)
  Byte* valueStart;
  Byte* valueEnd;
  Byte* codeEnd;     // bound of the code around `code`
};
extern EvaluatorPositionRecord EvaluatorPosition;

struct ArgumentRecord {
  uint32_t position;        // address of the '(' of the call, or 0
  uint32_t frameStackUsed;  // used size of UpperFrameStack at the call
};
extern ArgumentRecord CurrentArguments;
extern ReserveBuffer CodeMemberCallStack;  // 8-byte {codeset, member}
extern ReserveBuffer ArgumentStack;        // 8-byte ArgumentRecord
extern ReserveBuffer UpperFrameStack;      // 208-byte frames
extern uint32_t LowerVariableBase;

constexpr uint32_t kFrameSize = 208;
constexpr uint32_t kErrorTextSize = 512;
extern char ErrorStatementText[kErrorTextSize];

// Set when an error is raised on the evaluator thread, until the evaluator
// restarts: members that return meanwhile leave their call-stack entries for
// the reports.
extern int ErrorBeingHandled;

// 256 slots indexed by the code byte.
extern OperandRoutine OperandTable[256];

// Hooks for start-up (ErrorMode 0 before member 0 runs).
extern void (*SetErrorModeHook)(int32_t mode);

// Evaluator start: state, tables, the processor-stack floor of this thread.
void InitializeEvaluator();
// Clears the per-run state after an abandoned evaluation.
void ResetEvaluatorState();
// Sets the floor below which a deeper evaluation raises error 72 instead of
// overflowing the processor stack: margin bytes above the calling thread's
// stack reservation.
void SetEvaluatorStackFloor(uint32_t marginBytes);

void RunInitialCodeset();
void ExecuteMember(uint32_t codeset, uint32_t member, uint8_t kind, SetMember* m);
void CallCodeMember(uint32_t member);
// A toolset member: arguments recorded, CurrentToolsetMember {set, member}
// for the call; CurrentCodeset and CurrentMember stay (error 16 when the
// member is missing).
void CallMemberAsToolset(uint32_t set, uint32_t member);
void ExecuteValue();                 // EV
void ExecuteValueWithArguments();    // at a '(' in the code
// One expression from CodePosition into the working value; answers the byte
// that ended it (',', ')', '}', ...).
uint32_t EvaluateExpression();
void RunIfBlock();                   // '@IF{' with CodePosition after '{'
void RunDoBlock();                   // '@DO{' with CodePosition after '{'
void PrefixDisplayToken(Byte code);  // 0x05 code in front of the working value

// Variables.
ValueRange FetchUpperVariable(uint32_t letter);
void PutUpperVariable(uint32_t letter);
ValueRange FetchLowerVariable(uint32_t letter);
void PutLowerVariable(uint32_t letter);
void TrimUpperVariables(Byte* keep);

// Arguments of the running call: '_' k.
void ReadArgument(uint32_t k);

// Code skippers; errorNumber is raised when the code ends first.
// SkipCodeExpression (the operand skip of '&&' and '!!') stops on ' ', ';',
// '}', on a ',' of its own level and on a ')' or ']' it did not open.
Byte* SkipCodeClause(Byte* p, const Byte* end, uint32_t errorNumber, uint32_t* terminator);
Byte* SkipCodeExpression(Byte* p, const Byte* end, uint32_t errorNumber);
Byte* SkipInlineList(Byte* p, const Byte* end, uint32_t errorNumber);  // p after the backquote
Byte* SkipArguments(Byte* p, const Byte* end, uint32_t count, uint32_t errorNumber);
uint32_t CountArguments(Byte* p, const Byte* end, uint32_t errorNumber);  // p on the '('
// One item of code (literal, list, body, operand) from p; answers after it.
Byte* SkipCodeItem(Byte* p, const Byte* end, uint32_t errorNumber);

void BuildErrorStatementText();
// Appends the statement text (zero-terminated) to a report buffer of the given
// size; answers the new end.
char* AppendErrorStatementText(char* report, char* reportEnd);

}  // namespace vorka
