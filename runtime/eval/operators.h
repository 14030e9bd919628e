// Registration points the evaluator calls into for what other parts of the
// runtime supply: operator bodies, the '~' operator forms, opcodes (0x07),
// '@' forms other than member calls and IF/DO, and the underscore forms.
// Every slot starts with its documented default error.
#pragma once
#include <cstdint>

#include "eval/value.h"

namespace vorka {

// Combines two evaluated values; the result becomes WorkingValue (built at
// DataStackTop; for the arithmetic operators LEFT lies at DataStackTop with
// RIGHT directly behind it). Indexed by the operator character; default error 2.
using OperatorRoutine = void (*)(ValueRange left, ValueRange right);
extern OperatorRoutine OperatorTable[128];

// An OperandTable routine: called with the code byte in hand, CodePosition
// after it and WorkingValue; answers 0 (operand done) or a terminator byte.
using OperandRoutine = uint32_t (*)(uint32_t byte);

// The '~' operator forms reach OperandTable[0x80 + c]; default error 2.
void SetTildeOperandRoutine(uint8_t operatorChar, OperandRoutine routine);

// Byte 0x07: CodePosition is just past the u16 when this runs; routines read
// their further operand bytes from there. Default error 1.
using OpcodeRoutine = void (*)(uint32_t opcode);
extern OpcodeRoutine OpcodeDispatch;

// '@' followed by a character that is not a digit nor the IF{ / DO forms;
// CodePosition is on that character. Default error 1.
extern OperandRoutine AtFormDispatch;

// '_' followed by a non-digit (CodePosition on it), and '^_'. Default error 1.
extern OperandRoutine UnderscoreFormDispatch;
extern OperandRoutine UnderscorePutDispatch;

// A proxy member (kind 'X') reached by a member call, run through its target.
// Default (null): a proxy with a cached target runs it; any other raises 16.
using ProxyCallRoutine = void (*)(uint32_t set, uint32_t member);
extern ProxyCallRoutine ProxyMemberDispatch;

// Evaluate the single operand after an operator, keeping LEFT (see the
// evaluator): RIGHT read directly or evaluated behind the protected LEFT.
void EvaluateRightOperand(ValueRange* left, ValueRange* right);
// LEFT moved to DataStackTop, RIGHT directly behind it.
void EvaluateArithmeticOperand(ValueRange* left, ValueRange* right);

// Restores the default of every slot above.
void ResetOperatorHooks();

}  // namespace vorka
