/*
 * Runs the operand forms written with '@': the byte after it picks a routine from AtFormTable,
 * which reads the rest of its form at CodePosition and leaves its answer in WorkingValue. Folds,
 * subject forms and apply-to-all work on the value that was current before the '@', while digits
 * and '.' call members and letters go on to another dispatcher. Forms that run nested code protect
 * their subject, collect results above it and put DataStackTop back at the end, so the result lies
 * unprotected above the top. InstallAtForms has to run before the first dispatch.
 */
#include "atforms.h"

#include <cstring>

#include "collation.h"
#include "decimal.h"
#include "eval/datastack.h"
#include "eval/evaluator.h"
#include "eval/raise.h"
#include "eval/statement_loop.h"
#include "operators.h"
#include "vorka/opcodes.h"

namespace vorka {

// Number of the current apply round, counted from 0, or kNoApplyIndex outside any apply. AtApply
// saves and restores it, so an inner apply does not disturb the outer one.
uint32_t ApplyIndex = kNoApplyIndex;
// A nonzero value ends the innermost running apply after its current round, whose result is still
// kept.
uint32_t ApplyStopFlag = 0;
// One slot for each byte from 0x20 to 0x7F, indexed by the byte minus 0x20.
OperandRoutine AtFormTable[96];

namespace {

[[noreturn]] uint32_t NoForm(uint32_t) { RaiseError(1); }
[[noreturn]] uint32_t NoPlugin(uint32_t) { RaiseError(76); }
[[noreturn]] uint32_t NoToolset(uint32_t) { RaiseError(22); }

inline bool IsDigit(Byte b) { return b >= '0' && b <= '9'; }
inline bool IsUpper(Byte b) { return b >= 'A' && b <= 'Z'; }
inline bool IsLower(Byte b) { return b >= 'a' && b <= 'z'; }
inline ValueRange EmptyAtTop() { return {DataStackTop, DataStackTop}; }

// The 0x03 or 0x02 that ends the element starting at p (nested lists
// stepped over); end when the list is cut short.
inline Byte* ElementEnd(Byte* p, const Byte* end) { return const_cast<Byte*>(ListElementEnd(p, end)); }

bool IsListValue(ValueRange v) { return !v.empty() && v.start[0] == kListOpen; }

// ------------------------------------------------------------------ folds

bool InSet(Byte c, const char* set) { return c != 0 && std::strchr(set, c) != nullptr; }

// acc = body(acc, element) over the elements of the working value. The
// accumulator is kept at one place above the elements so the fold needs room
// for two values only, whatever the list's length.
void Fold(OperatorRoutine body, bool sideBySide, bool earlyEnd) {
  ValueRange w = WorkingValue;
  if (w.empty()) {
    WorkingValue = EmptyAtTop();
    return;
  }
  if (!IsListValue(w)) RaiseError(11);
  Byte* top0 = DataStackTop;
  // The list has to stay intact below `base` while results are written above it, since later
  // elements are still read from it.
  w = ProtectValue(w);
  Byte* base = DataStackTop;
  Byte* e = ElementEnd(w.start + 1, w.end);
  // The accumulator starts as the first element, still inside the list, so a list of one element
  // gives that element without calling the operator. For @+ on {1|2|3} it goes 1, 3, 6.
  ValueRange acc = {w.start + 1, e};
  while (e < w.end && *e == kListSeparator) {
    if (earlyEnd && acc.empty()) break;
    Byte* s = e + 1;
    e = ElementEnd(s, w.end);
    ValueRange element = {s, e};
    uint32_t la = acc.length(), le = element.length();
    // Going back to `base` each round lets the operator reuse the same room, so the stack does not
    // grow with the number of elements.
    DataStackTop = base;
    if (sideBySide) {
      ReserveDataStackBytes(base, la + le);
      // The accumulator moves first: it may lie just above `base`, where copying the element would
      // overwrite it. It may also overlap its new place, hence memmove. With lengths 2 and 3 the
      // operands end up at base+0 to 2 and base+2 to 5.
      std::memmove(base, acc.start, la);
      std::memcpy(base + la, element.start, le);
      body({base, base + la}, {base + la, base + la + le});
    } else {
      // A previous result that lies above `base` is moved down to it. An accumulator still inside
      // the list is left there, because it is protected.
      if (acc.start >= base && acc.start != base) {
        std::memmove(base, acc.start, la);
        acc = {base, base + la};
      }
      body(acc, element);
    }
    acc = WorkingValue;
  }
  DataStackTop = top0;
  WorkingValue = acc;
}

template <Byte op>
uint32_t AtFold(uint32_t) {
  // The first set names the operators that get their operands side by side, the second those whose
  // fold stops once the accumulator is empty. The operator is looked up when the form runs, so a
  // change in OperatorTable takes effect without a new InstallAtForms.
  Fold(OperatorTable[op], InSet(op, "*+:-/\\"), InSet(op, "$%&<=>-/\\"));
  return 0;
}

// '@~!' and '@~&': the list without its first greatest (least) element.
void RemoveExtreme(bool greatest) {
  ValueRange w = WorkingValue;
  if (!IsListValue(w)) RaiseError(11);
  // The marker in front of the best element is remembered rather than its first byte, because the
  // marker is removed along with the element.
  Byte* bestMarker = w.start;
  Byte* bestEnd = ElementEnd(w.start + 1, w.end);
  uint32_t count = 1;
  for (Byte* m = bestEnd; m < w.end && *m == kListSeparator; ++count) {
    Byte* e = ElementEnd(m + 1, w.end);
    int c = CollateCompare(m + 1, e, bestMarker + 1, bestEnd);
    // A strict comparison keeps the first of several equal extremes.
    if (c == (greatest ? kCollateGreater : kCollateLess)) {
      bestMarker = m;
      bestEnd = e;
    }
    m = e;
  }
  Byte* out = ResultPlace(w);
  // Removing the sole element leaves nil, not an empty list.
  if (count == 1) {
    ReserveDataStackBytes(out, 1);
    *out = kNilByte;
    WorkingValue = {out, out + 1};
    return;
  }
  // Keep the bytes before the removed element's marker and after its end; the
  // element that becomes the first one gets the opening byte.
  uint32_t before = uint32_t(bestMarker - w.start), after = uint32_t(w.end - bestEnd);
  ReserveDataStackBytes(out, before + after);
  std::memmove(out, w.start, before);
  std::memmove(out + before, bestEnd, after);
  if (before == 0) out[0] = kListOpen;
  WorkingValue = {out, out + before + after};
}

uint32_t AtTilde(uint32_t) {
  if (CodePosition >= CodeEnd) RaiseError(2);
  Byte c = *CodePosition++;
  if (WorkingValue.empty()) {
    // An empty value has nothing to fold, but the operator byte is still checked, so an unknown
    // one raises 2 whatever the value is.
    if (!InSet(c, "=<>!&+-*/\\$#%?|")) RaiseError(2);
    WorkingValue = EmptyAtTop();
    return 0;
  }
  if (c == '!' || c == '&') {
    RemoveExtreme(c == '!');
    return 0;
  }
  // The range check comes first because c is then used as a table index.
  if (c >= 0x80 || !TildeOperatorTable[c]) RaiseError(2);
  Fold(TildeOperatorTable[c], InSet(c, "+-*/\\"), false);
  return 0;
}

// ------------------------------------------------------------ subject forms

uint32_t AtSubexpression(uint32_t) {
  if (CodePosition < CodeEnd && *CodePosition == ')') {
    ++CodePosition;
    return 0;
  }
  Byte* top0 = DataStackTop;
  // Each statement starts again from the subject, so it must survive the ones before it. With
  // subject 5, @(-1,-2) joins 4 and 3 to 43.
  ValueRange subject = ProtectValue(WorkingValue);
  Byte* start = DataStackTop;
  Byte* collected = start;
  bool done = false;
  // A comma directly after '(' makes the subject itself the first piece: with subject ab, @(,"c")
  // gives abc, and @(,) gives the subject alone.
  if (CodePosition < CodeEnd && *CodePosition == ',') {
    ++CodePosition;
    ReserveDataStackBytes(collected, subject.length());
    std::memcpy(collected, subject.start, subject.length());
    collected += subject.length();
    if (CodePosition < CodeEnd && *CodePosition == ')') {
      ++CodePosition;
      done = true;
    }
  }
  while (!done) {
    // Raising the top to the end of the collected pieces keeps the next statement from writing
    // over them.
    DataStackTop = collected;
    WorkingValue = subject;
    uint32_t t = StatementLoop<true>();
    collected = MoveValue(collected).end;
    if (t == ')') break;
    if (t != ',') RaiseError(5);
  }
  DataStackTop = top0;
  WorkingValue = {start, collected};
  return 0;
}

uint32_t AtListExpression(uint32_t) {
  Byte* top0 = DataStackTop;
  ValueRange subject = ProtectValue(WorkingValue);
  Byte* start = DataStackTop;
  Byte* p = start;
  uint32_t n = subject.length();
  // Room for the opening byte, a copy of the subject and the separator or closing byte after it,
  // which the branch below writes without reserving again.
  ReserveDataStackBytes(p, n + 2);
  *p++ = kListOpen;
  bool done = false;
  if (CodePosition < CodeEnd && (*CodePosition == '}' || *CodePosition == ',')) {
    // '@{}' is {subject}; '@{,' makes the subject element 0.
    bool closed = *CodePosition++ == '}';
    std::memcpy(p, subject.start, n);
    p += n;
    if (!closed && CodePosition < CodeEnd && *CodePosition == '}') {
      ++CodePosition;
      closed = true;
    }
    *p++ = closed ? kListClose : kListSeparator;
    done = closed;
  }
  while (!done) {
    DataStackTop = p;
    WorkingValue = subject;
    uint32_t t = StatementLoop<true>();
    // Moves the statement's value behind the elements already built. The byte that ended the
    // statement then decides between a separator and the close: with subject 5, @{-1,-2} gives
    // {4|3}.
    p = MoveValue(p).end;
    ReserveDataStackBytes(p, 1);
    if (t == ',') {
      *p++ = kListSeparator;
      continue;
    }
    if (t != '}') RaiseError(6);
    *p++ = kListClose;
    done = true;
  }
  DataStackTop = top0;
  WorkingValue = {start, p};
  return 0;
}

// ------------------------------------------------------------ apply-to-all

// Past the ']' that closes a body whose '[' is already passed.
Byte* SkipApplyBody(Byte* p, const Byte* end) {
  // Starts at 1 for the '[' already passed. In "a[b]c]" it goes 1, 2, 1, 0, and the answer is the
  // position behind the last ']'.
  uint32_t depth = 1;
  for (;;) {
    if (p >= end) RaiseError(10);
    Byte b = *p;
    if (b == ']') {
      ++p;
      if (--depth == 0) return p;
    } else if (b == '[') {
      ++depth;
      ++p;
    } else {
      p = SkipCodeItem(p, end, 10);
    }
  }
}

void RunApplyRound(Byte* body) {
  // Every round starts at the same body. StatementLoop also passes the ']' that ends it, so after
  // the last round CodePosition is already behind the form.
  CodePosition = body;
  if (StatementLoop<false>() != ']') RaiseError(10);
}

uint32_t AtApply(uint32_t) {
  ValueRange w = WorkingValue;
  if (w.empty()) RaiseError(4);
  Byte* body = CodePosition;
  // Nil runs no round and stays the value, but the body must still be skipped or it would be
  // executed as the code that follows.
  if (w.start[0] == kNilByte) {
    CodePosition = SkipApplyBody(body, CodeEnd);
    return 0;
  }
  if (CodePosition < CodeEnd && *CodePosition == ']') {
    ++CodePosition;
    return 0;
  }
  bool list = IsListValue(w);
  if (!list) {
    // A value that is not a list is a round count, so a single byte other than a digit raises 4
    // before any round runs.
    for (const Byte* q = w.start; q < w.end; ++q)
      if (!IsDigit(*q)) RaiseError(4);
  }
  // Saved so that an apply inside another one's body hands back the outer index and stop flag.
  uint32_t savedIndex = ApplyIndex, savedStop = ApplyStopFlag;
  ApplyStopFlag = 0;
  Byte* top0 = DataStackTop;
  if (!list) {
    uint32_t n = ParseDecimal(w.start, w.end);
    uint32_t rounds = 0;
    if (n == 0) {
      CodePosition = SkipApplyBody(body, CodeEnd);
    } else {
      while (rounds < n) {
        ApplyIndex = rounds;
        DataStackTop = top0;
        WorkingValue = EmptyAtTop();
        RunApplyRound(body);
        // Counted before the stop flag is tested, so the round that stops is included: a count of
        // 5 stopped in the round with index 1 gives 2, and an unstopped one gives 5.
        ++rounds;
        if (ApplyStopFlag) break;
      }
    }
    DataStackTop = top0;
    ReserveDataStackBytes(top0, 12);
    WorkingValue = {top0, EmitDecimal(rounds, top0)};
  } else {
    w = ProtectValue(w);
    Byte* start = DataStackTop;
    Byte* p = start;
    Byte* marker = w.start;
    for (uint32_t k = 0;; ++k) {
      Byte* s = marker + 1;
      Byte* e = ElementEnd(s, w.end);
      // A list that is cut short raises here, before its last element is used, which also makes it
      // valid to read *e at the end of the round.
      if (e >= w.end) RaiseError(11);
      ReserveDataStackBytes(p, 1);
      *p++ = k == 0 ? kListOpen : kListSeparator;
      ApplyIndex = k;
      DataStackTop = p;
      WorkingValue = {s, e};
      RunApplyRound(body);
      p = MoveValue(p).end;
      // Stopping keeps the result just moved: {a|b|c} stopped in the round for b gives a list of
      // two elements.
      if (ApplyStopFlag || *e == kListClose) break;
      marker = e;
    }
    ReserveDataStackBytes(p, 1);
    *p++ = kListClose;
    DataStackTop = top0;
    WorkingValue = {start, p};
  }
  ApplyIndex = savedIndex;
  ApplyStopFlag = savedStop;
  return 0;
}

// ------------------------------------------------------------ member calls

// '@' digits: a member number, at most 65535 as the compiler allows (68).
uint32_t AtMemberNumber(uint32_t) {
  // The dispatcher has already passed the first digit, so it is taken back to be read with the
  // others.
  --CodePosition;
  uint32_t n = 0;
  while (CodePosition < CodeEnd && IsDigit(*CodePosition)) {
    n = n * 10 + (*CodePosition++ - '0');
    // Tested after each digit, so n is at most 65535 before it is multiplied and cannot overflow,
    // however many digits follow.
    if (n > 65535) RaiseError(68);
  }
  CallCodeMember(n);
  return 0;
}

// A member or set number in '@.[': digits, or a variable whose value's
// leading digits give it.
uint32_t ReadCallNumber() {
  if (CodePosition >= CodeEnd) RaiseError(16);
  Byte c = *CodePosition;
  if (IsDigit(c)) {
    const Byte* p = CodePosition;
    uint32_t n = ParseDecimalAdvance(&p, CodeEnd);
    CodePosition = const_cast<Byte*>(p);
    return n;
  }
  if (!IsUpper(c) && !IsLower(c)) RaiseError(16);
  ++CodePosition;
  ValueRange v = IsUpper(c) ? FetchUpperVariable(c) : FetchLowerVariable(c);
  // An unset number raises 16 instead of quietly calling member 0.
  if (v.empty()) RaiseError(16);
  return ParseDecimal(v.start, v.end);
}

void ExpectCallByte(Byte b) {
  if (CodePosition >= CodeEnd || *CodePosition != b) RaiseError(16);
  ++CodePosition;
}

void CallMemberInSet(uint32_t set, uint32_t member) {
  uint32_t savedCodeset = CurrentCodeset;
  // The codeset is switched just for the call and put back afterwards, so the caller's later calls
  // by number refer to its own set again.
  CurrentCodeset = set;
  CallCodeMember(member);
  CurrentCodeset = savedCodeset;
}

void CallByNumber() {
  // Three forms are read: @.[12] calls member 12 of the current codeset, @.[12,3] member 12 of set
  // 3, and @.[12,.] member 12 of the set in CurrentToolsetMember[0].
  uint32_t m = ReadCallNumber();
  if (CodePosition < CodeEnd && *CodePosition == ']') {
    ++CodePosition;
    CallCodeMember(m);
    return;
  }
  ExpectCallByte(',');
  if (CodePosition < CodeEnd && *CodePosition == '.') {
    ++CodePosition;
    ExpectCallByte(']');
    if (CurrentToolsetMember[0] == kNoMember) {
      // Nothing runs; an argument list written for the call is passed over.
      if (CodeEnd - CodePosition >= 2 && CodePosition[0] == '.' && CodePosition[1] == '(')
        CodePosition = SkipArguments(CodePosition + 1, CodeEnd, 0xFFFFFFFFu, 2) + 1;
      return;
    }
    CallMemberInSet(CurrentToolsetMember[0], m);
    return;
  }
  uint32_t s = ReadCallNumber();
  ExpectCallByte(']');
  CallMemberInSet(s, m);
}

uint32_t AtDot(uint32_t byte) {
  if (CodePosition < CodeEnd) {
    Byte c = *CodePosition;
    if (c == '[') {
      ++CodePosition;
      CallByNumber();
      return 0;
    }
    if (c == '(') {
      // The '(' is left in place for the called routine, unlike the '[' above, which is passed
      // first.
      ExecuteValueWithArguments();
      return 0;
    }
    if (IsUpper(c) || c == '~') return CallDllByNameDispatch(byte);
  }
  return ToolsetCallByNameDispatch(byte);
}

uint32_t AtLetter(uint32_t byte) {
  // The letter is given back because the letter dispatcher reads it from CodePosition itself.
  --CodePosition;
  return AtLetterFormDispatch(byte);
}

}  // namespace

// These pointers start out at routines that raise, so a form whose handler has not been installed
// ends in a numbered error instead of a call through null.
OperandRoutine AtLetterFormDispatch = NoForm;
OperandRoutine CallDllByNameDispatch = NoPlugin;
OperandRoutine ToolsetCallByNameDispatch = NoToolset;

// An error raised inside a body leaves AtApply before it restores these, so they need a way back
// to the state outside any apply.
void ResetApplyState() {
  ApplyIndex = kNoApplyIndex;
  ApplyStopFlag = 0;
}

uint32_t AtFormTableDispatch(uint32_t byte) {
  if (CodePosition >= CodeEnd) RaiseError(1);
  Byte c = *CodePosition;
  // Keeps the table index within 0 to 95.
  if (c < 0x20 || c >= 0x80) RaiseError(1);
  ++CodePosition;
  return AtFormTable[c - 0x20](byte);
}

void AtFormByPunctuationIndex(uint32_t index) {
  // Here the character comes from the opcode's index and not from the code, so CodePosition is not
  // moved before the routine runs.
  Byte c = static_cast<Byte>(opcodes::AtPunctuationChar(index));
  if (c < 0x20 || c >= 0x80) RaiseError(1);
  AtFormTable[c - 0x20](c);
}

void InstallAtForms() {
  // Filled first, so that bytes not set below raise 1 instead of calling a null pointer.
  for (auto& slot : AtFormTable) slot = NoForm;
  auto set = [](Byte c, OperandRoutine r) { AtFormTable[c - 0x20] = r; };
  set('!', AtFold<'!'>);
  set('#', AtFold<'#'>);
  set('?', AtFold<'?'>);
  set('|', AtFold<'|'>);
  set('$', AtFold<'$'>);
  set('%', AtFold<'%'>);
  set('&', AtFold<'&'>);
  set('<', AtFold<'<'>);
  set('=', AtFold<'='>);
  set('>', AtFold<'>'>);
  set('*', AtFold<'*'>);
  set('+', AtFold<'+'>);
  set(':', AtFold<':'>);
  set('-', AtFold<'-'>);
  set('/', AtFold<'/'>);
  set('\\', AtFold<'\\'>);
  set('~', AtTilde);
  set('(', AtSubexpression);
  set('{', AtListExpression);
  set('[', AtApply);
  set('.', AtDot);
  for (Byte c = '0'; c <= '9'; ++c) set(c, AtMemberNumber);
  for (Byte c = 'A'; c <= 'Z'; ++c) set(c, AtLetter);
  for (Byte c = 'a'; c <= 'z'; ++c) set(c, AtLetter);
  // The dispatcher found here becomes the one for letter forms. The test matters when this runs
  // twice: without it the table would be its own letter dispatcher, and AtLetter, which gives the
  // letter back, would recurse without end.
  if (AtFormDispatch != AtFormTableDispatch) AtLetterFormDispatch = AtFormDispatch;
  AtFormDispatch = AtFormTableDispatch;
}

}  // namespace vorka
