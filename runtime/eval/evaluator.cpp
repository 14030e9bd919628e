// Statement loop, operand routines and forms. Code is read in place, one
// table lookup per byte; values are built on the data stack by its discipline.
#include "eval/evaluator.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "eval/datastack.h"
#include "eval/eval_buffer.h"
#include "eval/listvalue.h"
#include "eval/values/decimal.h"
#include "eval/raise.h"
#include "sets/member_storage.h"
#include "eval/restart.h"
#include "eval/statement_loop.h"

namespace vorka {

// Runs compiled code where it lies: a byte at CodePosition selects a routine from OperandTable,
// which consumes its own operands and leaves its result in WorkingValue. Routines answer 0 to go
// on, while terminator bytes answer themselves, so the form that started the inner loop can tell
// how it ended. Operators read one right-hand operand and go through OperatorTable; calls save the
// position, push onto the call, argument and frame stacks, run the member and undo this in
// reverse. Built values sit at DataStackTop and stay unprotected until the top is raised past
// them. Operators, '@' forms and most '_' forms raise errors until their hooks are installed after
// static initialisation.
Byte* CodePosition = nullptr;
Byte* CodeEnd = nullptr;
uint32_t CurrentCodeset = kNoSet;
uint32_t CurrentMember = kNoMember;
// Set and member of the toolset call in progress. CallMemberAsToolset fills both; CallCodeMember
// sets both to kNoMember for the callee and puts the caller's pair back afterwards.
uint32_t CurrentToolsetMember[2] = {kNoMember, kNoMember};
EvaluatorPositionRecord EvaluatorPosition = {nullptr, nullptr, nullptr, nullptr};
// A position of 0 means the running code was called without an argument list. Otherwise it is the
// address of the '(' in the caller's code, and frameStackUsed is the height of UpperFrameStack at
// the call, which identifies the caller's frame.
ArgumentRecord CurrentArguments = {0, 0};
ReserveBuffer CodeMemberCallStack = {nullptr, 0, 0};
ReserveBuffer ArgumentStack = {nullptr, 0, 0};
ReserveBuffer UpperFrameStack = {nullptr, 0, 0};
// Added to a lowercase letter's index to find its slot in LowerVariableSet: with a base of 26, 'c'
// is slot 2 + 26 = 28.
uint32_t LowerVariableBase = 0;
char ErrorStatementText[kErrorTextSize] = {0};
int ErrorBeingHandled = 0;
void (*SetErrorModeHook)(int32_t mode) = nullptr;

// The lower half is indexed by the code byte itself, the upper half by 0x80 plus the character
// after '~'.
OperandRoutine OperandTable[256];
OperatorRoutine OperatorTable[128];
OpcodeRoutine OpcodeDispatch;
OperandRoutine AtFormDispatch;
OperandRoutine UnderscoreFormDispatch;
OperandRoutine UnderscorePutDispatch;
ProxyCallRoutine ProxyMemberDispatch = nullptr;

namespace {

// The bound of the current argument record's code, kept beside ArgumentStack
// (one pointer per record) so that argument reads stay inside the caller's code.
Byte* g_currentArgumentsEnd = nullptr;
ReserveBuffer g_argumentEnds = {nullptr, 0, 0};

inline ValueRange& WV() { return WorkingValue; }
inline ValueRange EmptyAtTop() { return {DataStackTop, DataStackTop}; }
inline uint32_t ReadU16(const Byte* p) { return p[0] | (p[1] << 8); }
inline bool IsDigit(Byte b) { return b >= '0' && b <= '9'; }
inline bool IsUpper(Byte b) { return b >= 'A' && b <= 'Z'; }
inline bool IsLower(Byte b) { return b >= 'a' && b <= 'z'; }

// Looks ahead without consuming; the length test comes first so that the comparison stays inside
// CodeEnd.
inline bool Follows(const char* text) {
  size_t n = std::strlen(text);
  return static_cast<size_t>(CodeEnd - CodePosition) >= n && std::memcmp(CodePosition, text, n) == 0;
}

uint32_t RunExpression() { return StatementLoop<true>(); }

// ---------------------------------------------------------------- literals

uint32_t OpInvalid(uint32_t) { RaiseError(2); }
uint32_t OpTerminator(uint32_t byte) { return byte; }

// Operand routines are entered with CodePosition already behind their byte. The value here is that
// one byte in the code itself, so it has length 1 and does not count as empty.
uint32_t OpNil(uint32_t) {
  WV() = {CodePosition - 1, CodePosition};
  return 0;
}

// The value is the list's bytes in the code, both delimiters included. Nested opens and closes are
// counted, so the scan stops at the close matching the first open; code that ends earlier raises
// error 2.
uint32_t OpInternalList(uint32_t) {
  Byte* start = CodePosition - 1;
  Byte* q = CodePosition;
  uint32_t depth = 1;
  while (depth) {
    if (q >= CodeEnd) RaiseError(2);
    Byte c = *q++;
    if (c == kCodeListOpen) ++depth;
    else if (c == kCodeListClose) --depth;
  }
  WV() = {start, q};
  CodePosition = q;
  return 0;
}

// Steps over the two bytes behind the marker and leaves WorkingValue as it was, so a marker may
// stand in the middle of an expression.
uint32_t OpSkipMarker(uint32_t) {
  if (CodeEnd - CodePosition < 2) RaiseError(2);
  CodePosition += 2;
  return 0;
}

uint32_t OpEmpty(uint32_t) {
  WV() = EmptyAtTop();
  return 0;
}

// The two-byte little-endian operand behind a code byte, consumed.
uint32_t TakeU16Operand() {
  if (CodeEnd - CodePosition < 2) RaiseError(2);
  uint32_t n = ReadU16(CodePosition);
  CodePosition += 2;
  return n;
}

uint32_t OpMemberCall(uint32_t) {
  CallCodeMember(TakeU16Operand());
  return 0;
}

// '@': one table by the character after it (the '@'-form table, which
// hands letters on to the built-in dispatch).
uint32_t OpAtForm(uint32_t byte) { return AtFormDispatch(byte); }

uint32_t OpOpcode(uint32_t) {
  OpcodeDispatch(TakeU16Operand());
  return 0;
}

// The value points into the code between the quotes. The first following quote ends it, so a
// literal cannot hold a quote of its own.
uint32_t OpString(uint32_t) {
  const void* q = std::memchr(CodePosition, '"', CodeEnd - CodePosition);
  if (!q) RaiseError(2);
  Byte* close = static_cast<Byte*>(const_cast<void*>(q));
  WV() = {CodePosition, close};
  CodePosition = close + 1;
  return 0;
}

// Takes digits, dots and uppercase letters as one token and keeps the text unconverted: `12.5E3`
// is a single value, while in `3E-5` the token stops before the '-'.
uint32_t OpNumber(uint32_t) {
  Byte* start = CodePosition - 1;
  Byte* q = CodePosition;
  while (q < CodeEnd && (IsDigit(*q) || *q == '.' || IsUpper(*q))) ++q;
  WV() = {start, q};
  CodePosition = q;
  return 0;
}

uint32_t OpInlineList(uint32_t) {
  ValueRange v;
  CodePosition = ReadInlineList(CodePosition, CodeEnd, DataStackTop, &v);
  WV() = v;
  return 0;
}

// ---------------------------------------------------------------- forms

void IfForm() {
  // A clause is a condition, optionally a space and a body, ended by ';' or '}'. In `IF{a b;c}` a
  // non-empty a runs b and then skips c; an empty a skips b and goes on to c. The later clauses
  // must be skipped even after a hit, because CodePosition has to end up behind the '}'. The
  // result is whatever the last evaluated part left, so a condition without a body supplies its
  // own value.
  uint32_t t;
  for (;;) {
    t = StatementLoop<false>();
    if (!WV().empty()) {
      if (t == ' ') t = StatementLoop<false>();
      while (t == ';') CodePosition = SkipCodeClause(CodePosition, CodeEnd, 7, &t);
      break;
    }
    if (t == ' ') CodePosition = SkipCodeClause(CodePosition, CodeEnd, 7, &t);
    if (t != ';') break;
  }
  if (t != '}') RaiseError(7);
}

void DoForm() {
  // The loop starts again from this position after a clause holds, so earlier conditions are
  // tested first on each round. It ends when a round reaches '}' without a non-empty condition.
  Byte* first = CodePosition;
  for (;;) {
    uint32_t t = StatementLoop<false>();
    if (!WV().empty()) {
      if (t == ' ') t = StatementLoop<false>();
      if (t != ';' && t != '}') RaiseError(8);
      CodePosition = first;
      continue;
    }
    if (t == ' ') CodePosition = SkipCodeClause(CodePosition, CodeEnd, 8, &t);
    if (t == ';') continue;
    if (t == '}') return;
    RaiseError(8);
  }
}

uint32_t OpUpper(uint32_t byte) {
  if (byte == 'D' && Follows("O{")) {
    CodePosition += 2;
    DoForm();
    return 0;
  }
  if (byte == 'I' && Follows("F{")) {
    CodePosition += 2;
    IfForm();
    return 0;
  }
  WV() = FetchUpperVariable(byte);
  return 0;
}

uint32_t OpLower(uint32_t byte) {
  WV() = FetchLowerVariable(byte);
  return 0;
}

// Joins the comma-separated pieces into one value. With the top at 100, `("ab",12)` puts ab at
// 100..102, raises the top to 102 so that evaluating the next piece cannot overwrite it, and
// appends 12 at 102..104. The top then drops back to 100 and the result 100..104 lies above it,
// unprotected.
uint32_t OpSubexpression(uint32_t) {
  Byte* top0 = DataStackTop;
  Byte* collected = top0;
  for (;;) {
    DataStackTop = collected;
    WV() = {collected, collected};
    uint32_t t = RunExpression();
    collected = MoveValue(collected).end;
    if (t == ',') continue;
    if (t == ')') break;
    RaiseError(5);
  }
  DataStackTop = top0;
  WV() = {top0, collected};
  return 0;
}

// Works as OpSubexpression does but keeps the pieces apart: `{12,"ab"}` becomes open, 12,
// separator, ab, close. The pieces may be lists themselves, since they are copied whole with their
// delimiters.
uint32_t OpListExpression(uint32_t) {
  Byte* top0 = DataStackTop;
  Byte* p = top0;
  ReserveDataStackBytes(p, 1);
  *p++ = kListOpen;
  for (;;) {
    DataStackTop = p;
    WV() = {p, p};
    uint32_t t = RunExpression();
    p = MoveValue(p).end;
    // The delimiter goes one byte behind the piece just moved, so its room is reserved on its own.
    ReserveDataStackBytes(p, 1);
    if (t == ',') {
      *p++ = kListSeparator;
      continue;
    }
    if (t == '}') {
      *p++ = kListClose;
      break;
    }
    RaiseError(6);
  }
  DataStackTop = top0;
  WV() = {top0, p};
  return 0;
}

// '[' ... ']' for effects only; '~[' keeps the last value.
void BracketForm(bool keepValue) {
  // The code in the brackets starts with the current value, which is protected first because that
  // code may build on the data stack. Restoring the top leaves the result above it again, to be
  // protected by whoever needs it longer.
  Byte* top0 = DataStackTop;
  ValueRange safe = ProtectValue(WV());
  WV() = safe;
  uint32_t t = StatementLoop<false>();
  if (t != ']') RaiseError(9);
  DataStackTop = top0;
  if (!keepValue) WV() = safe;
}

// `[]` is consumed without running anything, and the working value stays where it is.
uint32_t OpStackProtect(uint32_t) {
  if (CodePosition < CodeEnd && *CodePosition == ']') {
    ++CodePosition;
    return 0;
  }
  BracketForm(false);
  return 0;
}

// '^{...}': targets in the code walked together with the value's elements.
// Nested targets recurse, bounded by the stack floor (error 72).
void PutToVariableList(ValueRange value) {
  // The cursor moves through the value's elements in step with the targets. Storing {1,2,3}
  // through `^{a,,b}` gives a the 1, passes over the 2 at the empty target, and gives b the 3. A
  // nested '{' takes one element and spreads that element over its own targets.
  CheckEvaluatorStackDepth();
  Byte* cursor = value.start;
  for (;;) {
    if (CodePosition >= CodeEnd) RaiseError(15);
    Byte b = *CodePosition++;
    if (b == ',') {
      cursor = SkipElement(cursor, value.end);
      continue;
    }
    if (b == '}') return;
    ValueRange element = ElementEnd(cursor, value.end);
    WV() = element;
    if (b == '{') PutToVariableList(element);
    else if (IsUpper(b)) PutUpperVariable(b);
    else if (IsLower(b)) PutLowerVariable(b);
    else if (b == '_') UnderscorePutDispatch(b);
    else RaiseError(15);
    cursor = element.end;
    if (CodePosition >= CodeEnd) RaiseError(15);
    // The comma behind a target is consumed here, so a comma met at the top of the loop stands for
    // an empty target. Without this step, the ordinary separator would skip an element.
    if (*CodePosition == ',') ++CodePosition;
    else if (*CodePosition != '}') RaiseError(15);
  }
}

uint32_t OpPut(uint32_t) {
  if (CodePosition >= CodeEnd) RaiseError(14);
  Byte b = *CodePosition++;
  if (IsUpper(b)) {
    PutUpperVariable(b);
  } else if (IsLower(b)) {
    PutLowerVariable(b);
  } else if (b == '_') {
    UnderscorePutDispatch(b);
  } else if (b == '{') {
    Byte* top0 = DataStackTop;
    // The value is protected before the first store: the stores replace WorkingValue and may move
    // or delete member data, yet later targets still need the remaining elements. Afterwards the
    // full list is the working value again.
    ValueRange safe = ProtectValue(WV());
    PutToVariableList(safe);
    DataStackTop = top0;
    WV() = safe;
  } else {
    RaiseError(14);
  }
  return 0;
}

// `_2` reads argument 2 and `_0` the argument count; other '_' forms go to the installed dispatch.
uint32_t OpUnderscore(uint32_t byte) {
  if (CodePosition < CodeEnd && IsDigit(*CodePosition)) {
    const Byte* p = CodePosition;
    uint32_t k = ParseDecimalAdvance(&p, CodeEnd);
    CodePosition = const_cast<Byte*>(p);
    ReadArgument(k);
    return 0;
  }
  return UnderscoreFormDispatch(byte);
}

// ---------------------------------------------------------------- operators

bool IsArithmetic(uint32_t c) {
  return c == '+' || c == '-' || c == '*' || c == '/' || c == '\\' || c == ':';
}

// There is no precedence: one operand is read and the operator applied before the next is looked
// at, so `2+3*4` applies '+' to 2 and 3 first. A doubled '&' with an empty left side skips the
// rest of the expression and gives empty; a doubled '!' with a non-empty left side skips it and
// keeps the left value. In the other cases the second character is dropped and the single operator
// runs.
uint32_t OpOperator(uint32_t c) {
  if ((c == '&' || c == '!') && CodePosition < CodeEnd && *CodePosition == c) {
    ++CodePosition;
    bool leftEmpty = WV().empty();
    if (c == '&' ? leftEmpty : !leftEmpty) {
      // Short circuit: the rest of the expression is not evaluated.
      CodePosition = SkipCodeExpression(CodePosition, CodeEnd, 2);
      if (c == '&') WV() = EmptyAtTop();
      return 0;
    }
  }
  ValueRange left = WV(), right;
  // Arithmetic routines get both operands copied next to each other on the data stack; the other
  // operators get them in place where possible.
  if (IsArithmetic(c)) EvaluateArithmeticOperand(&left, &right);
  else EvaluateRightOperand(&left, &right);
  OperatorTable[c](left, right);
  return 0;
}

uint32_t OpTilde(uint32_t) {
  if (CodePosition >= CodeEnd) RaiseError(2);
  Byte c = *CodePosition++;
  if (c == '[') {
    BracketForm(true);
    return 0;
  }
  // The bound keeps 0x80 + c inside the 256 entries; '+' (0x2B), for example, selects entry 0xAB.
  if (c >= 0x80) RaiseError(2);
  return OperandTable[0x80 + c](0x80 + c);
}

void RaiseOperatorUndefined(ValueRange, ValueRange) { RaiseError(2); }
void RaiseFunctionUndefined(uint32_t) { RaiseError(1); }
uint32_t RaiseFormUndefined(uint32_t) { RaiseError(1); }

// The operand bytes after an operator that are read directly (not evaluated).
bool IsDirectOperand(Byte b) {
  // The byte is examined before it is consumed, which is why the whole "IF{" is matched here while
  // OpUpper looks for just "F{".
  return IsDigit(b) || b == '"' || IsLower(b) || (IsUpper(b) && !(b == 'I' && Follows("IF{")));
}
bool IsEvaluatedOperand(Byte b) {
  return b == kCodeOpcode || b == kCodeMemberCall || b == '@' || b == '(' || b == '{' || b == '_' ||
         (b == 'I' && Follows("IF{")) || (b == '~' && Follows("~["));
}

// Evaluates one operand from the empty value at DataStackTop.
void EvaluateOperandFromEmpty(Byte b) {
  // Starting from empty keeps the left operand from leaking into the right one as its initial
  // value. The byte is consumed first because the operand routines expect that; the two-character
  // openings are then stepped over before their forms start.
  WV() = EmptyAtTop();
  ++CodePosition;
  if (b == 'I') {
    CodePosition += 2;
    IfForm();
  } else if (b == '~') {
    ++CodePosition;
    BracketForm(true);
  } else {
    OperandTable[b](b);
  }
}

// A directly read operand: literal or variable, in place.
void ReadDirectOperand(Byte b) {
  ++CodePosition;
  if (IsDigit(b)) OpNumber(b);
  else if (b == '"') OpString(b);
  else if (IsLower(b)) WV() = FetchLowerVariable(b);
  else WV() = FetchUpperVariable(b);  // after an operator 'D' is always variable D
}

}  // namespace

uint32_t EvaluateExpression() { return RunExpression(); }

// Literals and variables are read in place, so the left value can stay where it is. An inline list
// is built at the place ResultPlace picks with regard to the left value. Operands that run code
// may build at the top, so the left value is protected first and may move, which is why left is
// passed by pointer.
void EvaluateRightOperand(ValueRange* left, ValueRange* right) {
  if (CodePosition >= CodeEnd) RaiseError(2);
  Byte b = *CodePosition;
  if (IsDirectOperand(b)) {
    ReadDirectOperand(b);
  } else if (b == kCodeEmpty) {
    ++CodePosition;
    WV() = EmptyAtTop();
  } else if (b == '`') {
    ValueRange v;
    CodePosition = ReadInlineList(CodePosition + 1, CodeEnd, ResultPlace(*left), &v);
    WV() = v;
  } else if (IsEvaluatedOperand(b)) {
    Byte* top0 = DataStackTop;
    *left = ProtectValue(*left);
    EvaluateOperandFromEmpty(b);
    DataStackTop = top0;
  } else {
    RaiseError(2);
  }
  *right = WV();
}

// Lays the operands out back to back: with the top at 100, `12+345` puts the left at 100..102 and
// the right at 102..105. WorkingValue is the left operand again on return. An inline list is not
// accepted here and raises error 2.
void EvaluateArithmeticOperand(ValueRange* left, ValueRange* right) {
  WV() = *left;
  ValueRange l = MoveValue(DataStackTop);
  *left = l;
  if (CodePosition >= CodeEnd) RaiseError(2);
  Byte b = *CodePosition;
  if (IsDirectOperand(b)) {
    ReadDirectOperand(b);
    uint32_t n = WV().length();
    CopyValueBytes(l.end, WV().start, n);
    *right = {l.end, l.end + n};
  } else if (b == kCodeEmpty) {
    ++CodePosition;
    *right = {l.end, l.end};
  } else if (IsEvaluatedOperand(b)) {
    Byte* top0 = DataStackTop;
    // Raising the top to the end of the left operand makes the evaluated operand build behind it.
    // The result may lie elsewhere, so it is moved up against the left one afterwards.
    DataStackTop = l.end;
    EvaluateOperandFromEmpty(b);
    DataStackTop = top0;
    *right = MoveValue(l.end);
  } else {
    RaiseError(2);
  }
  WV() = *left;
}

// A null routine makes the form invalid again; characters from 0x80 up are ignored, as they have
// no entry.
void SetTildeOperandRoutine(uint8_t c, OperandRoutine routine) {
  if (c < 0x80) OperandTable[0x80 + c] = routine ? routine : OpInvalid;
}

// Undefined operators and '~' forms raise error 2, undefined functions and the '@' and '_' forms
// error 1. The upper half of OperandTable is cleared too, so routines set through
// SetTildeOperandRoutine must be installed again after a reset.
void ResetOperatorHooks() {
  for (auto& slot : OperatorTable) slot = RaiseOperatorUndefined;
  for (uint32_t i = 0x80; i < 0x100; ++i) OperandTable[i] = OpInvalid;
  OpcodeDispatch = RaiseFunctionUndefined;
  AtFormDispatch = RaiseFormUndefined;
  UnderscoreFormDispatch = RaiseFormUndefined;
  UnderscorePutDispatch = RaiseFormUndefined;
  ProxyMemberDispatch = nullptr;
}

namespace {

void BuildOperandTable() {
  for (auto& slot : OperandTable) slot = OpInvalid;
  OperandTable[0x00] = OpNil;
  OperandTable[0x01] = OpInternalList;
  OperandTable[0x04] = OpSkipMarker;
  OperandTable[0x05] = OpEmpty;
  OperandTable[0x06] = OpMemberCall;
  OperandTable[0x07] = OpOpcode;
  for (Byte t : {' ', ')', ',', ';', ']', '}'}) OperandTable[t] = OpTerminator;
  OperandTable['"'] = OpString;
  for (int c = '0'; c <= '9'; ++c) OperandTable[c] = OpNumber;
  for (int c = 'A'; c <= 'Z'; ++c) OperandTable[c] = OpUpper;
  for (int c = 'a'; c <= 'z'; ++c) OperandTable[c] = OpLower;
  OperandTable['('] = OpSubexpression;
  OperandTable['{'] = OpListExpression;
  OperandTable['['] = OpStackProtect;
  OperandTable['^'] = OpPut;
  OperandTable['_'] = OpUnderscore;
  OperandTable['`'] = OpInlineList;
  OperandTable['@'] = OpAtForm;
  for (Byte c : {'+', '-', '*', '/', '\\', '&', '!', '<', '=', '>', '?', ':', '|', '#', '$', '%'})
    OperandTable[c] = OpOperator;
  OperandTable['~'] = OpTilde;
}

struct TablesAtStart {
  // Fills the tables during static initialisation, before main. Hooks have to be installed later
  // than that, because the reset here would replace them.
  TablesAtStart() {
    BuildOperandTable();
    ResetOperatorHooks();
  }
} g_tablesAtStart;

}  // namespace

// ---------------------------------------------------------------- calls

namespace {

// An entry is 8 bytes, codeset then member. When this stack grows, ArgumentStack is grown to the
// same size rounded down to whole entries, so a capacity of 1030 asks for 1024.
void PushCallEntry(uint32_t codeset, uint32_t member) {
  uint32_t need = CodeMemberCallStack.used + 8;
  if (need > CodeMemberCallStack.capacity) {
    if (!GrowEvaluatorBuffer(&CodeMemberCallStack, need)) RaiseErrorExtra(72, member);
    uint32_t cap = CodeMemberCallStack.capacity & ~7u;
    if (!GrowEvaluatorBuffer(&ArgumentStack, cap)) RaiseErrorExtra(72, cap);
  }
  uint32_t* e = reinterpret_cast<uint32_t*>(static_cast<Byte*>(CodeMemberCallStack.block) + CodeMemberCallStack.used);
  e[0] = codeset;
  e[1] = member;
  CodeMemberCallStack.used = need;
}

// A frame holds an offset and a length for each of the 26 uppercase variables. A new frame begins
// behind the previous frame's values: offset 10 with length 5 becomes offset 15 with length 0. The
// callee thus sees its variables empty and writes behind the caller's bytes in the same member,
// and dropping the frame brings the caller's values back. The frame pointer is computed after
// growth, which may move the block.
void PushFrame() {
  uint32_t used = UpperFrameStack.used;
  uint32_t need = used + kFrameSize;
  if (need > UpperFrameStack.capacity && !GrowEvaluatorBuffer(&UpperFrameStack, need)) RaiseErrorExtra(72, need);
  uint32_t* frame = reinterpret_cast<uint32_t*>(static_cast<Byte*>(UpperFrameStack.block) + used);
  if (used == 0) {
    std::memset(frame, 0, kFrameSize);
  } else {
    const uint32_t* prev = frame - kFrameSize / 4;
    for (int k = 0; k < 26; ++k) {
      frame[2 * k] = prev[2 * k] + prev[2 * k + 1];
      frame[2 * k + 1] = 0;
    }
  }
  UpperFrameStack.used = need;
}

// Saves the current record before a call replaces it. Records are 8 bytes and end pointers 4, so
// with 24 bytes used the record goes to index 3 and the ends need 24 / 2 + 4 = 16 bytes. This,
// like the 32-bit position in the record, relies on 4-byte pointers. The index in both buffers
// comes from ArgumentStack.used, so the two move together.
void PushArgumentRecord() {
  uint32_t need = ArgumentStack.used + 8;
  if (need > ArgumentStack.capacity && !GrowEvaluatorBuffer(&ArgumentStack, need)) RaiseErrorExtra(72, need);
  uint32_t endsNeed = ArgumentStack.used / 2 + 4;
  if (endsNeed > g_argumentEnds.capacity && !GrowEvaluatorBuffer(&g_argumentEnds, endsNeed))
    RaiseErrorExtra(72, endsNeed);
  uint32_t index = ArgumentStack.used / 8;
  static_cast<ArgumentRecord*>(ArgumentStack.block)[index] = CurrentArguments;
  static_cast<Byte**>(g_argumentEnds.block)[index] = g_currentArgumentsEnd;
  ArgumentStack.used = need;
}

// With no saved record, the current one is cleared instead of letting the count wrap below zero.
void PopArgumentRecord() {
  if (ArgumentStack.used < 8) {
    CurrentArguments = {0, 0};
    g_currentArgumentsEnd = nullptr;
    return;
  }
  ArgumentStack.used -= 8;
  uint32_t index = ArgumentStack.used / 8;
  CurrentArguments = static_cast<ArgumentRecord*>(ArgumentStack.block)[index];
  g_currentArgumentsEnd = static_cast<Byte**>(g_argumentEnds.block)[index];
}

// Notes where the arguments are without evaluating them; ReadArgument does that on demand. The
// frame height is taken before the callee's frame is pushed, so uppercase arguments resolve to the
// caller's variables. CodePosition ends behind the ')', and callers must save their return
// position after this call, or they would resume at the argument list.
void RecordCallArguments() {
  PushArgumentRecord();
  if (CodePosition < CodeEnd && *CodePosition == '.') {
    if (CodeEnd - CodePosition < 2 || CodePosition[1] != '(') RaiseError(2);
    Byte* paren = CodePosition + 1;
    if (CountArguments(paren, CodeEnd, 2) > 255) RaiseError(2);
    Byte* close = SkipArguments(paren, CodeEnd, 0xFFFFFFFFu, 2);
    CurrentArguments = {static_cast<uint32_t>(reinterpret_cast<uintptr_t>(paren)), UpperFrameStack.used};
    g_currentArgumentsEnd = CodeEnd;
    CodePosition = close + 1;
  } else {
    CurrentArguments = {0, 0};
    g_currentArgumentsEnd = nullptr;
  }
}

}  // namespace

// Kind 'C' gets a fresh frame of uppercase variables, while 'c' works on its caller's. Both must
// end at ';', otherwise error 39 is raised. CodePosition and CodeEnd are left changed, so the
// caller has to save and restore them. Kinds without a case here give their data in place as the
// value.
void ExecuteMember(uint32_t codeset, uint32_t member, uint8_t kind, SetMember* m) {
  CheckEvaluatorStackDepth();
  switch (kind) {
    case 'C':
    case 'c': {
      PushCallEntry(codeset, member);
      if (kind == 'C') PushFrame();
      CodePosition = m->data;
      CodeEnd = m->data + m->length;
      uint32_t t = StatementLoop<false>();
      if (t != ';') RaiseError(39);
      if (kind == 'C') UpperFrameStack.used -= kFrameSize;
      // While an error is being handled the entry is left on the call stack, so the stack does not
      // shrink back as calls return; ResetEvaluatorState empties it.
      if (!ErrorBeingHandled) CodeMemberCallStack.used -= 8;
      return;
    }
    case 'r':
      BuildRecordMemberList(reinterpret_cast<const RecordMember*>(m));
      return;
    case 'X':
      // Proxies resolve through the code compiler, which the dispatch
      // installs; without it no proxy's target can be found.
      if (!ProxyMemberDispatch) RaiseErrorExtra(16, member);
      ProxyMemberDispatch(codeset, member);
      return;
    default:
      WV() = {m->data, m->data + m->length};
      return;
  }
}

void BuildRecordMemberList(const RecordMember* r) {
  // The first pass, without an output place, yields the size to reserve; the second writes the
  // list.
  uint32_t n = RecordListForm(r, nullptr);
  Byte* out = DataStackTop;
  ReserveDataStackBytes(out, n);
  RecordListForm(r, out);
  WV() = {out, out + n};
}

// WorkingValue is deliberately not saved: the callee starts with the caller's value and hands its
// result back the same way. A raise does not return here, so the restoring lines run just for
// completed calls, and ResetEvaluatorState clears the globals and stacks otherwise.
void CallCodeMember(uint32_t n) {
  uint32_t savedMember = CurrentMember;
  CurrentMember = n;
  RecordCallArguments();
  Byte* savedPosition = CodePosition;
  Byte* savedEnd = CodeEnd;
  uint32_t savedTool0 = CurrentToolsetMember[0], savedTool1 = CurrentToolsetMember[1];
  CurrentToolsetMember[0] = CurrentToolsetMember[1] = kNoMember;
  SetMember* m = GetSetMember(CurrentCodeset, n);
  if (!m) RaiseErrorExtra(16, n);
  ExecuteMember(CurrentCodeset, n, m->kind, m);
  CurrentToolsetMember[0] = savedTool0;
  CurrentToolsetMember[1] = savedTool1;
  CodePosition = savedPosition;
  CodeEnd = savedEnd;
  PopArgumentRecord();
  CurrentMember = savedMember;
}

// Unlike CallCodeMember, this leaves CurrentMember and CurrentCodeset alone, so a numbered member
// call inside the toolset's code is still looked up in CurrentCodeset.
void CallMemberAsToolset(uint32_t set, uint32_t member) {
  RecordCallArguments();
  Byte* savedPosition = CodePosition;
  Byte* savedEnd = CodeEnd;
  uint32_t savedTool0 = CurrentToolsetMember[0], savedTool1 = CurrentToolsetMember[1];
  CurrentToolsetMember[0] = set;
  CurrentToolsetMember[1] = member;
  SetMember* m = GetSetMember(set, member);
  if (!m) RaiseErrorExtra(16, member);
  ExecuteMember(set, member, m->kind, m);
  CurrentToolsetMember[0] = savedTool0;
  CurrentToolsetMember[1] = savedTool1;
  CodePosition = savedPosition;
  CodeEnd = savedEnd;
  PopArgumentRecord();
}

void RunInitialCodeset() {
  CurrentMember = 0;
  SetMember* m = GetSetMember(CurrentCodeset, 0);
  if (!m) EvaluatorFatalError("Bad argument to exe: Initial codeset is invalid");
  if (SetErrorModeHook) SetErrorModeHook(0);
  ExecuteMember(CurrentCodeset, 0, m->kind, m);
}

// ---------------------------------------------------------------- arguments

namespace {

// Brace text of an argument as a list, without evaluation.
ValueRange ConvertBraceArgument(Byte* p, const Byte* end) {
  // Expects p at the '{', so depth is 1 after the first byte and the matching '}' ends the loop.
  // Quotes are dropped and quoted bytes copied as they are: `{a,"b,c"}` gives two elements, a and
  // b,c. Letters are plain text here, not variables.
  Byte* out = DataStackTop;
  Byte* o = out;
  bool quoted = false;
  uint32_t depth = 0;
  for (;;) {
    if (p >= end) RaiseError(4);
    Byte b = *p++;
    ReserveDataStackBytes(o, 1);
    if (b == '"') {
      quoted = !quoted;
    } else if (quoted) {
      *o++ = b;
    } else if (b == '{') {
      *o++ = kListOpen;
      ++depth;
    } else if (b == '}') {
      *o++ = kListClose;
      if (--depth == 0) break;
    } else if (b == ',') {
      *o++ = kListSeparator;
    } else {
      *o++ = b;
    }
  }
  return {out, o};
}

ValueRange UpperVariableInFrameView(Byte letter, uint32_t frameStackUsed) {
  // The height names the frame that ends there, which lets an argument be read from a caller's
  // frame. A height below one frame or above the current stack gives an empty value.
  if (frameStackUsed < kFrameSize || frameStackUsed > UpperFrameStack.used) return EmptyAtTop();
  const uint32_t* frame =
      reinterpret_cast<const uint32_t*>(static_cast<Byte*>(UpperFrameStack.block) + frameStackUsed - kFrameSize);
  uint32_t k = letter - 'A';
  uint32_t offset = frame[2 * k], length = frame[2 * k + 1];
  SetMember* m = GetSetMember(UpperVariableSet, k);
  // The offset is checked first so that the subtraction cannot wrap; comparing offset + length
  // instead could overflow.
  if (!length || !m || !m->data || offset > m->length || length > m->length - offset) return EmptyAtTop();
  return {m->data + offset, m->data + offset + length};
}

}  // namespace

// Finds argument k of the current call in the caller's code. For `.("x",A)`, k = 2 reads A, k = 3
// gives empty and k = 0 gives 2. Without an argument list, k = 0 gives empty and a higher k raises
// error 4. CodePosition is not moved, since the text belongs to the caller.
void ReadArgument(uint32_t k) {
  ArgumentRecord record = CurrentArguments;
  Byte* recordEnd = g_currentArgumentsEnd;
  uint32_t level = ArgumentStack.used / 8;
  for (;;) {
    if (record.position == 0) {
      if (k == 0) {
        WV() = EmptyAtTop();
        return;
      }
      RaiseError(4);
    }
    Byte* paren = reinterpret_cast<Byte*>(static_cast<uintptr_t>(record.position));
    if (k == 0) {
      uint32_t n = CountArguments(paren, recordEnd, 4);
      WV() = {DataStackTop, EmitDecimalOnDataStack(DataStackTop, n)};
      return;
    }
    // Stops at the '(' or ',' in front of argument k, or at the ')' when there are fewer
    // arguments.
    Byte* p = SkipArguments(paren, recordEnd, k - 1, 4);
    if (*p == ')') {
      WV() = EmptyAtTop();
      return;
    }
    ++p;
    if (p >= recordEnd) RaiseError(4);
    Byte b = *p;
    if (b == ',' || b == ')' || b == kCodeEmpty) {
      WV() = EmptyAtTop();
    } else if (b == '"') {
      const void* q = std::memchr(p + 1, '"', recordEnd - (p + 1));
      if (!q) RaiseError(4);
      WV() = {p + 1, static_cast<Byte*>(const_cast<void*>(q))};
    } else if (b == '`') {
      ValueRange v;
      ReadInlineList(p + 1, recordEnd, DataStackTop, &v);
      WV() = v;
    } else if (b == '{') {
      WV() = ConvertBraceArgument(p, recordEnd);
    } else if (IsUpper(b)) {
      // The recorded height selects the frame of the code that made the call; the callee's own
      // frame may hold a different value under the same letter.
      WV() = UpperVariableInFrameView(b, record.frameStackUsed);
    } else if (IsLower(b)) {
      WV() = FetchLowerVariable(b);
    } else if (b == '_' && p + 1 < recordEnd && IsDigit(p[1])) {
      // The caller's own argument: resolved against the caller's record.
      k = ParseDecimal(p + 1, recordEnd);
      // The walk goes one call outward per forwarded argument. If a routine called with `.("x")`
      // calls another with `.(_1)`, reading `_1` there finds `_1`, steps to the saved record below
      // and finds "x". Below the lowest saved record there are no arguments, which the top of the
      // loop handles.
      if (level == 0) {
        record = {0, 0};
        continue;
      }
      --level;
      record = static_cast<ArgumentRecord*>(ArgumentStack.block)[level];
      recordEnd = static_cast<Byte**>(g_argumentEnds.block)[level];
      continue;
    } else if (b == '_') {
      // The form is read from the caller's code, so the position and its bound are switched for
      // the dispatch and then put back.
      Byte* savedPosition = CodePosition;
      Byte* savedEnd = CodeEnd;
      CodePosition = p + 1;
      CodeEnd = recordEnd;
      UnderscoreFormDispatch(b);
      CodePosition = savedPosition;
      CodeEnd = savedEnd;
    } else {
      RaiseError(4);
    }
    return;
  }
}

// ---------------------------------------------------------------- variables

ValueRange FetchUpperVariable(uint32_t letter) {
  return UpperVariableInFrameView(static_cast<Byte>(letter), UpperFrameStack.used);
}

void PutUpperVariable(uint32_t letter) {
  // The value is written at the frame's offset in the letter's member. An empty value just sets
  // the length to 0 and leaves the bytes alone. Otherwise the member is cut to offset + n, which
  // is allowed because the current frame is the topmost: bytes beyond it belong to no live frame.
  if (UpperFrameStack.used < kFrameSize) PushFrame();
  uint32_t k = letter - 'A';
  uint32_t* frame =
      reinterpret_cast<uint32_t*>(static_cast<Byte*>(UpperFrameStack.block) + UpperFrameStack.used - kFrameSize);
  uint32_t n = WV().length();
  frame[2 * k + 1] = n;
  if (n == 0) return;
  uint32_t offset = frame[2 * k];
  uint32_t end = offset + n;
  SetMember* m = GetSetMember(UpperVariableSet, k);
  if (!m) {
    m = StoreSetMember(UpperVariableSet, k, 'L', nullptr, 0);
    ResizeMemberData(m, end > 1024 ? end : 1024);
  }
  if (m->capacity < end) {
    // A value inside this member's own data is found again at its offset.
    bool inside = m->data && WV().start >= m->data && WV().start < m->data + m->capacity;
    // Growing may move the block, which would leave WorkingValue pointing at the old one; the
    // offset lets it be rebuilt.
    uint32_t rel = inside ? static_cast<uint32_t>(WV().start - m->data) : 0;
    // The member grows by its growth steps, as every member does.
    ReserveMemberSpace(m, nullptr, end - m->length);
    if (inside) WV() = {m->data + rel, m->data + rel + n};
  }
  m->length = end;
  // Source and target may overlap when the value comes from this same member, hence memmove.
  std::memmove(m->data + offset, WV().start, n);
  WV() = {m->data + offset, m->data + end};
}

ValueRange FetchLowerVariable(uint32_t letter) {
  SetMember* m = GetSetMember(LowerVariableSet, letter - 'a' + LowerVariableBase);
  if (!m || !m->data || !m->length) return EmptyAtTop();
  return {m->data, m->data + m->length};
}

// Storing an empty value deletes the slot, which reads back as empty. Otherwise the working value
// is pointed at the stored bytes.
void PutLowerVariable(uint32_t letter) {
  uint32_t slot = letter - 'a' + LowerVariableBase;
  if (WV().empty()) {
    DeleteSetMember(LowerVariableSet, slot);
    return;
  }
  SetMember* m = StoreSetMember(LowerVariableSet, slot, 'L', WV().start, WV().length());
  WV() = {m->data, m->data + m->length};
}

// Gives back space that uppercase variables no longer use. A member is needed up to the top
// frame's offset + length, as outer frames lie below that. The member whose data starts at keep is
// left untouched.
void TrimUpperVariables(Byte* keep) {
  if (UpperFrameStack.used < kFrameSize) return;
  const uint32_t* frame =
      reinterpret_cast<const uint32_t*>(static_cast<Byte*>(UpperFrameStack.block) + UpperFrameStack.used - kFrameSize);
  for (uint32_t k = 0; k < 26; ++k) {
    SetMember* m = GetSetMember(UpperVariableSet, k);
    if (!m || !m->data || m->data == keep) continue;
    uint32_t length = frame[2 * k] + frame[2 * k + 1];
    if (length > m->length) length = m->length;
    m->length = length;
    if (length == 0) {
      // Member data lives on the runtime heap unless it belongs to a cached image.
      if (!(m->flags & kMemberShared)) RuntimeHeapFree(m->data);
      m->data = m->position = nullptr;
      m->capacity = 0;
      m->growthStep = 0;
      continue;
    }
    // Rounds up to whole kilobytes: 1500 becomes 2048 and 1024 stays 1024. The block is replaced
    // when this is smaller than the capacity; if the reallocation fails, the old block stays in
    // use.
    uint32_t size = (length + 1023) & ~1023u;
    if (size < m->capacity && !(m->flags & kMemberShared)) {
      uint32_t real = 0;
      Byte* data = static_cast<Byte*>(RuntimeHeapReAlloc(size, m->data, &real));
      if (data) {
        m->data = m->position = data;
        m->capacity = real;
        m->growthStep = 0;
      }
    }
  }
  // The value may have pointed into a block that was just freed or moved.
  WV() = EmptyAtTop();
}

// ---------------------------------------------------------------- values as code

void ExecuteValue() {
  // Runs the value's text as code. It is moved to the data stack because a ';' must follow it as
  // terminator: `1+2` runs as `1+2;`. The top is raised past that text for the run, since code is
  // read in place and new values would otherwise overwrite it. The code starts from an empty
  // value, and its result is left in WorkingValue.
  if (WV().empty()) return;
  Byte* top0 = DataStackTop;
  uint32_t member0 = CurrentMember;
  Byte* position0 = CodePosition;
  Byte* end0 = CodeEnd;
  CurrentMember = kNoMember;
  ValueRange text = MoveValue(DataStackTop);
  ReserveDataStackBytes(text.end, 1);
  *text.end = ';';
  DataStackTop = text.end + 1;
  CodePosition = text.start;
  CodeEnd = text.end + 1;
  WV() = EmptyAtTop();
  StatementLoop<false>();
  DataStackTop = top0;
  CurrentMember = member0;
  CodePosition = position0;
  CodeEnd = end0;
}

namespace {

// Subject of '@IF{', '@DO{' and calls by name: made safe and protected. A value
// above the top stays unless the gap below it is at least the free room behind.
ValueRange ProtectSubject(ValueRange v) {
  // With the top at 100, a value at 140..150 and room up to 4096, the gap of 40 is below the room
  // of 3946, so the value stays and the top becomes 150. Empty values and values outside the data
  // stack are moved to the top.
  bool move = v.empty() || !OnDataStack(v.start);
  if (!move && v.start >= DataStackTop) {
    uint32_t gap = static_cast<uint32_t>(v.start - DataStackTop);
    uint32_t room = static_cast<uint32_t>(DataStack.committedEnd - v.end);
    move = gap >= room;
  } else if (!move && v.end > DataStackTop) {
    move = true;  // straddles the top
  }
  if (move) {
    // MoveValue works on WorkingValue, so the subject is put there for the move and the former
    // value restored.
    ValueRange saved = WV();
    WV() = v;
    v = MoveValue(DataStackTop);
    WV() = saved;
  }
  if (v.end > DataStackTop) DataStackTop = v.end;
  return v;
}

}  // namespace

void ExecuteValueWithArguments() {
  // The parentheses yield the code text, and the value in front of them is what that code starts
  // with. The subject is protected before the parentheses are evaluated, because their result is
  // built at the top.
  if (CodePosition >= CodeEnd || *CodePosition != '(') RaiseError(5);
  Byte* top0 = DataStackTop;
  uint32_t member0 = CurrentMember;
  CurrentMember = kNoMember;
  ValueRange subject = ProtectSubject(WV());
  ++CodePosition;
  OpSubexpression('(');
  ValueRange text = WV();
  // The joined text already lies at the data stack top, so the ';' can be appended without moving
  // it, unlike in ExecuteValue.
  ReserveDataStackBytes(text.end, 1);
  *text.end = ';';
  DataStackTop = text.end + 1;
  Byte* after = CodePosition;
  Byte* afterEnd = CodeEnd;
  CodePosition = text.start;
  CodeEnd = text.end + 1;
  WV() = subject;
  StatementLoop<false>();
  CodePosition = after;
  CodeEnd = afterEnd;
  DataStackTop = top0;
  CurrentMember = member0;
}

void RunIfBlock() {
  // Follows the clause rules of IfForm, but conditions and bodies start from the subject instead
  // of the value left before them. If no condition holds, the subject is the result.
  Byte* top0 = DataStackTop;
  ValueRange subject = ProtectSubject(WV());
  uint32_t t;
  bool decided = false;
  for (;;) {
    WV() = subject;
    t = StatementLoop<false>();
    if (!WV().empty()) {
      if (t == ' ') {
        WV() = subject;
        t = StatementLoop<false>();
      }
      while (t == ';') CodePosition = SkipCodeClause(CodePosition, CodeEnd, 7, &t);
      decided = true;
      break;
    }
    if (t == ' ') CodePosition = SkipCodeClause(CodePosition, CodeEnd, 7, &t);
    if (t != ';') break;
  }
  if (t != '}') RaiseError(7);
  if (!decided) WV() = subject;
  DataStackTop = top0;
}

void RunDoBlock() {
  // A round runs the first clause whose condition holds, and its result becomes the subject of the
  // next round. When no condition holds in a round, the current subject is the result.
  Byte* top0 = DataStackTop;
  ValueRange subject = ProtectSubject(WV());
  Byte* first = CodePosition;
  for (;;) {
    CodePosition = first;
    bool held = false;
    for (;;) {
      WV() = subject;
      uint32_t t = StatementLoop<false>();
      if (!WV().empty()) {
        if (t == ' ') {
          WV() = subject;
          t = StatementLoop<false>();
        }
        if (t != ';' && t != '}') RaiseError(8);
        held = true;
        break;
      }
      if (t == ' ') CodePosition = SkipCodeClause(CodePosition, CodeEnd, 8, &t);
      if (t == ';') continue;
      if (t == '}') break;
      RaiseError(8);
    }
    if (!held) break;
    // Lowering the top first lets the new subject reuse the old one's room; otherwise the data
    // stack would grow with the number of rounds.
    DataStackTop = top0;
    subject = ProtectSubject(WV());
  }
  WV() = subject;
  DataStackTop = top0;
}

void PrefixDisplayToken(Byte code) {
  ValueRange v = WV();
  Byte* out = ResultPlace(v);
  uint32_t n = v.length();
  ReserveDataStackBytes(out, n + 2);
  // The value is copied before the two prefix bytes are written, because the result place may be
  // the value's own start. A 3-byte value becomes 5 bytes.
  CopyValueBytes(out + 2, v.start, n);
  out[0] = kCodeEmpty;
  out[1] = code;
  WV() = {out, out + n + 2};
}

// ---------------------------------------------------------------- state

void ResetEvaluatorState() {
  // Empties the stacks by count and keeps their buffers for reuse. Stored variables are not
  // touched. The data stack is reset just when it exists, so this can run before it is set up.
  OpenStatementLoops = 0;
  ErrorBeingHandled = 0;
  CodeMemberCallStack.used = 0;
  ArgumentStack.used = 0;
  UpperFrameStack.used = 0;
  CurrentArguments = {0, 0};
  g_currentArgumentsEnd = nullptr;
  CurrentMember = kNoMember;
  CurrentToolsetMember[0] = CurrentToolsetMember[1] = kNoMember;
  LowerVariableBase = 0;
  CodePosition = CodeEnd = nullptr;
  if (DataStack.base) {
    DataStackTop = DataStack.base + 1;
    WV() = EmptyAtTop();
  }
}

namespace {

// The facts of a raise that only the evaluator thread can see, taken before
// the error policy reports them.
void NoteRaiseOnEvaluator() {
  // From here on ExecuteMember leaves call entries in place.
  ErrorBeingHandled = 1;
  BuildErrorStatementText();
}

}  // namespace

void InitializeEvaluator() {
  ResetEvaluatorState();
  SetRaiseOnEvaluatorHook(NoteRaiseOnEvaluator);
  // The variable sets are created once, so a repeated initialisation keeps the variables stored so
  // far.
  if (UpperVariableSet == kNoSet) CreateVariableSets();
  // Room for 128 end pointers of 4 bytes; PushArgumentRecord grows the buffer when calls nest
  // deeper.
  if (!GrowEvaluatorBuffer(&g_argumentEnds, 512)) RaiseErrorExtra(71, 512);
  SetEvaluatorStackFloor(128 * 1024);
}

}  // namespace vorka
