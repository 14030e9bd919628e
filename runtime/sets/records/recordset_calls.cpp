// What both record-set engines share: the code stream after the two letters,
// the argument forms, the parameter error, the error trap and the member
// calls run once per record.
#include <cstring>

#include "eval/datastack.h"
#include "eval/dispatch/proxy.h"
#include "eval/eval_buffer.h"
#include "eval/evaluator.h"
#include "eval/raise.h"
#include "eval/statement_loop.h"
#include "eval/values/decimal.h"
#include "host/errors.h"
#include "sets/records/recordset_functions.h"
#include "sets/records/xset_engine.h"
#include "sets/set_registry.h"

namespace vorka {

// Holds one call at a time: ReadRecordSetCall fills it, the argument helpers read it and
// RecordSetTrapError takes the trap name out of it. The argument ranges point into the code stream
// itself, so they hold only while that code stays in place. A nested record-set call overwrites
// the whole record.
RecordSetCall CurrentRecordSetCall;

namespace {

bool IsDigitByte(Byte b) { return b >= '0' && b <= '9'; }
bool IsLetter(Byte b) { return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z'); }

// The codeset whose members the call's digits name.
uint32_t OwnerCodeset() {
  return CurrentToolsetMember[0] != kNoSet ? CurrentToolsetMember[0] : CurrentCodeset;
}

// Accepts one to ten digits and leaves *out untouched on refusal. Ten digits cannot overflow the
// 64-bit sum, so the range is tested once at the end: 4294967295 passes, 4294967296 is refused.
bool Decimal(const Byte* p, const Byte* e, uint32_t* out) {
  if (p == e || e - p > 10) return false;
  uint64_t v = 0;
  for (; p < e; ++p) {
    if (!IsDigitByte(*p)) return false;
    v = v * 10 + (*p - '0');
  }
  if (v > 0xFFFFFFFFull) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// The caller must have checked IsLetter first; the single comparison works because every
// lower-case letter sorts above 'Z'.
ValueRange Variable(Byte letter) {
  return letter <= 'Z' ? FetchUpperVariable(letter) : FetchLowerVariable(letter);
}

// {a|b} with two decimal elements.
bool DecimalPair(ValueRange v, uint32_t* a, uint32_t* b) {
  // The shortest pair, such as {1|2}, takes five bytes, and testing the length first keeps the
  // reads of the first and last byte inside the value.
  if (v.length() < 5 || v.start[0] != kListOpen || v.end[-1] != kListClose) return false;
  const Byte* p = v.start + 1;
  const Byte* sep = p;
  while (sep < v.end - 1 && *sep != kListSeparator) ++sep;
  if (sep >= v.end - 1) return false;
  // For {12|7} this gives 12 and 7. In {1|2|3} the second part is "2|3", which Decimal refuses at
  // the separator, though *a has been written by then.
  return Decimal(p, sep, a) && Decimal(sep + 1, v.end - 1, b);
}

// The trap table, kept for the life of the process.
struct TrapEntry {
  uint32_t name;
  uint16_t codeset;
  uint16_t member;
};
TrapEntry g_traps[256];
uint32_t g_trapCount = 0;

}  // namespace

// Last trapped failure for ZC 6.
bool RecordSetTrapSeen = false;
uint32_t RecordSetTrapSet = 0, RecordSetTrapTag = 0, RecordSetTrapNumber = 0;

// Searching before testing for room keeps one entry per name and lets a known name be pointed at
// another member even when all 256 entries are taken. Only a new name can raise error 72.
void RegisterRecordSetTrap(uint32_t name, MemberRef ref) {
  for (uint32_t i = 0; i < g_trapCount; ++i)
    if (g_traps[i].name == name) {
      g_traps[i].codeset = static_cast<uint16_t>(ref.set);
      g_traps[i].member = static_cast<uint16_t>(ref.member);
      return;
    }
  if (g_trapCount == sizeof g_traps / sizeof g_traps[0]) RaiseErrorExtra(72, g_trapCount);
  g_traps[g_trapCount++] = {name, static_cast<uint16_t>(ref.set), static_cast<uint16_t>(ref.member)};
}

void ReadRecordSetCall(const void* site) {
  RecordSetCall& c = CurrentRecordSetCall;
  // Trap and count are cleared before parsing, so nothing from the previous call survives in a
  // call without a trap name or with "()".
  c.site = site;
  c.trap = 0;
  c.count = 0;
  Byte* p = CodePosition;
  Byte* end = CodeEnd;
  if (p < end && *p == '.') {
    ++p;
    uint32_t name = 0;
    for (int k = 0; k < 4; ++k, ++p) {
      if (p >= end || *p < 'A' || *p > 'Z') {
        CodePosition = p;
        RecordSetParameterError(0);
      }
      // The first letter lands in the lowest byte, so .ABCD gives 0x44434241. Zero can therefore
      // stand for "no trap", as four capital letters never pack to it.
      name |= static_cast<uint32_t>(*p) << (8 * k);
    }
    c.trap = name;
  }
  if (p >= end || *p != '(') {
    CodePosition = p;
    RecordSetParameterError(0);
  }
  ++p;
  // Only "()" yields no arguments. In the loop below, an empty place still counts: "(5,,A)" gives
  // three arguments, the second with start equal to end.
  if (p < end && *p == ')') {
    CodePosition = p + 1;
    return;
  }
  for (;;) {
    const Byte* s = p;
    while (p < end && (IsDigitByte(*p) || IsLetter(*p))) ++p;
    // Ten arguments fill the arrays, so an eleventh is refused before anything is stored.
    if (c.count == 10) {
      CodePosition = p;
      RecordSetParameterError(-1);
    }
    c.start[c.count] = s;
    c.end[c.count] = p;
    // Counting before the terminator is looked at makes count the one-based number of the argument
    // just read, which is what the stray-byte error reports: 2 for "(12,3#)".
    ++c.count;
    if (p < end && *p == ',') {
      ++p;
      continue;
    }
    if (p < end && *p == ')') {
      CodePosition = p + 1;
      return;
    }
    CodePosition = p;
    // A stray byte inside an argument spoils that argument; a missing ')'
    // is parameter -1.
    if (p < end && *p != ' ' && *p != ';') RecordSetParameterError(static_cast<int32_t>(c.count));
    RecordSetParameterError(-1);
  }
}

// Error 99 with the parameter in its text; the raising position is the
// calling function's check.
void RecordSetParameterError(int32_t parameter) {
  // Parameter 0 stands for a fault before or at the opening parenthesis and a negative one for the
  // list's end. A parameter above 9 has no single digit and shows as '?'.
  char mark = parameter < 0 ? ')' : parameter == 0 ? '(' : parameter <= 9 ? static_cast<char>('0' + parameter) : '?';
  SetParameterErrorMark(mark);
  RecordErrorCodeAddress(CurrentRecordSetCall.site);
  RaiseErrorExtra(99, static_cast<uint32_t>(parameter));
}

// An argument left empty counts as missing, just like one beyond the end of the list.
bool HasArgument(uint32_t i) {
  return i < CurrentRecordSetCall.count && CurrentRecordSetCall.start[i] != CurrentRecordSetCall.end[i];
}

// A literal number is tried first, then a one-letter variable whose value is wholly decimal. The
// helpers depend on RecordSetParameterError not returning, since there is no return after the last
// call.
uint32_t ArgumentNumber(uint32_t i, int32_t parameter) {
  if (!HasArgument(i)) RecordSetParameterError(parameter);
  const Byte* s = CurrentRecordSetCall.start[i];
  const Byte* e = CurrentRecordSetCall.end[i];
  uint32_t v;
  if (Decimal(s, e, &v)) return v;
  if (e - s == 1 && IsLetter(*s)) {
    ValueRange var = Variable(*s);
    if (Decimal(var.start, var.end, &v)) return v;
  }
  RecordSetParameterError(parameter);
}

void ArgumentDesignator(uint32_t i, int32_t parameter, uint32_t* set, uint32_t* tag) {
  if (!HasArgument(i)) RecordSetParameterError(parameter);
  const Byte* s = CurrentRecordSetCall.start[i];
  const Byte* e = CurrentRecordSetCall.end[i];
  uint32_t member;
  if (Decimal(s, e, &member)) {
    uint32_t owner = OwnerCodeset();
    SetMember* m = GetSetMember(owner, member);
    if (!m || m->kind != 'X') RecordSetParameterError(parameter);
    // A resolved proxy already carries its target, so LoadCodeMember is needed only for one
    // without the flag.
    if (m->flags & kMemberResolved) {
      *set = m->proxySet;
      *tag = m->proxyMember;
      return;
    }
    ProxyTarget t = LoadCodeMember(owner, member, 1);
    *set = t.set;
    *tag = t.member;
    return;
  }
  if (e - s == 1 && IsLetter(*s) && DecimalPair(Variable(*s), set, tag)) return;
  RecordSetParameterError(parameter);
}

MemberRef ArgumentMember(uint32_t i, int32_t parameter) {
  if (!HasArgument(i)) RecordSetParameterError(parameter);
  const Byte* s = CurrentRecordSetCall.start[i];
  const Byte* e = CurrentRecordSetCall.end[i];
  MemberRef ref;
  uint32_t member;
  if (Decimal(s, e, &member)) {
    uint32_t owner = OwnerCodeset();
    SetMember* m = GetSetMember(owner, member);
    if (!m) RaiseErrorExtra(16, member);
    ref = {owner, member};
    if (m->kind == 'X') {
      ProxyTarget t = LoadCodeMember(owner, member, 0);
      ref = {t.set, t.member};
      m = GetSetMember(t.set, t.member);
      if (!m) RaiseErrorExtra(16, t.member);
    }
    // Tested after a proxy has been followed, so the kind that counts is the target's and not the
    // 'X' of the member named in the call.
    if (m->kind != 'C' && m->kind != 'c') RaiseError(98);
    return ref;
  }
  if (e - s == 1 && IsLetter(*s) && DecimalPair(Variable(*s), &ref.set, &ref.member)) return ref;
  RecordSetParameterError(parameter);
}

namespace {

// Makes the member's codeset current: as a toolset member of the running
// toolset call's codeset, else as the current codeset.
void EnterMemberCodeset(MemberRef ref) {
  if (CurrentToolsetMember[0] != kNoSet && ref.set == CurrentToolsetMember[0]) {
    CurrentToolsetMember[1] = ref.member;
  } else {
    CurrentCodeset = ref.set;
    CurrentMember = ref.member;
    // With the toolset pair cleared, OwnerCodeset falls back to CurrentCodeset, so digits in the
    // member's own calls name members of its codeset.
    CurrentToolsetMember[0] = kNoSet;
    CurrentToolsetMember[1] = kNoMember;
  }
}

// Runs the member for its side effects only: the evaluator state, including the working value, is
// saved first and put back afterwards, so its result is dropped. A name without an entry, or an
// entry whose member is gone, is passed over silently.
void RunTrapMember(uint32_t name) {
  const TrapEntry* entry = nullptr;
  for (uint32_t i = 0; i < g_trapCount; ++i)
    if (g_traps[i].name == name) entry = &g_traps[i];
  if (!entry) return;
  MemberRef ref = {entry->codeset, entry->member};
  SetMember* m = GetSetMember(ref.set, ref.member);
  if (!m) return;
  uint32_t codeset0 = CurrentCodeset, member0 = CurrentMember;
  uint32_t tool0[2] = {CurrentToolsetMember[0], CurrentToolsetMember[1]};
  EvaluatorPositionRecord position0 = EvaluatorPosition;
  Byte* top0 = DataStackTop;
  Byte* code0 = CodePosition;
  Byte* codeEnd0 = CodeEnd;
  ValueRange value0 = WorkingValue;
  EnterMemberCodeset(ref);
  WorkingValue = ProtectValue(WorkingValue);
  ExecuteMember(ref.set, ref.member, m->kind, m);
  CurrentCodeset = codeset0;
  CurrentMember = member0;
  CurrentToolsetMember[0] = tool0[0];
  CurrentToolsetMember[1] = tool0[1];
  EvaluatorPosition = position0;
  DataStackTop = top0;
  CodePosition = code0;
  CodeEnd = codeEnd0;
  WorkingValue = value0;
}

}  // namespace

void RecordSetTrapError(uint32_t number, uint32_t set, uint32_t tag) {
  // Taken here so that the error is recorded against the function that reported the failure, even
  // after a trap member has run.
  const void* site = __builtin_return_address(0);
  uint32_t name = CurrentRecordSetCall.trap;
  // The name is consumed by its first use.
  CurrentRecordSetCall.trap = 0;
  if (name) {
    bool registered = false;
    for (uint32_t i = 0; i < g_trapCount; ++i)
      if (g_traps[i].name == name) registered = true;
    if (registered) {
      // The failure is stored before the member runs, so the member can already see it. An
      // unregistered name leaves the previous failure in place.
      RecordSetTrapSeen = true;
      RecordSetTrapSet = set;
      RecordSetTrapTag = tag;
      RecordSetTrapNumber = number;
      RunTrapMember(name);
    }
  }
  // The trap does not replace the error: once its member returns, the error is still raised.
  RecordErrorCodeAddress(site);
  RaiseError(number);
}

// ---------------------------------------------------------------- per-record members

void BeginPerRecordMember(PerRecordMember* run, MemberRef ref) {
  SetMember* m = GetSetMember(ref.set, ref.member);
  if (!m) RaiseErrorExtra(16, ref.member);
  run->ref = ref;
  run->kind = m->kind;
  run->savedCodeset = CurrentCodeset;
  run->savedMember = CurrentMember;
  run->savedTool[0] = CurrentToolsetMember[0];
  run->savedTool[1] = CurrentToolsetMember[1];
  EnterMemberCodeset(ref);
  uint32_t need = CodeMemberCallStack.used + 8;
  if (need > CodeMemberCallStack.capacity && !GrowEvaluatorBuffer(&CodeMemberCallStack, need))
    RaiseErrorExtra(72, need);
  // The address is worked out after any growth, so it refers to the buffer as it stands now.
  uint32_t* e = reinterpret_cast<uint32_t*>(static_cast<Byte*>(CodeMemberCallStack.block) + CodeMemberCallStack.used);
  e[0] = ref.set;
  e[1] = ref.member;
  CodeMemberCallStack.used = need;
  if (run->kind == 'C') {
    // A fresh frame whose entries continue the caller's.
    uint32_t used = UpperFrameStack.used;
    uint32_t frameNeed = used + kFrameSize;
    if (frameNeed > UpperFrameStack.capacity && !GrowEvaluatorBuffer(&UpperFrameStack, frameNeed))
      RaiseErrorExtra(72, frameNeed);
    uint32_t* frame = reinterpret_cast<uint32_t*>(static_cast<Byte*>(UpperFrameStack.block) + used);
    if (used == 0) {
      std::memset(frame, 0, kFrameSize);
    } else {
      const uint32_t* prev = frame - kFrameSize / 4;
      std::memset(frame, 0, kFrameSize);
      // Each letter has a pair of numbers, and the new first number is the sum of the caller's
      // two: a pair of 40 and 3 gives 43 and 0.
      for (int k = 0; k < 26; ++k) frame[2 * k] = prev[2 * k] + prev[2 * k + 1];
    }
    UpperFrameStack.used = frameNeed;
  }
}

ValueRange RunPerRecordMember(PerRecordMember* run, XsetTag* tag, XsetRecord* record, const Byte* item, uint32_t n) {
  XsetRecord* mark0 = tag ? tag->memberRecord : nullptr;
  uint32_t trap0 = CurrentRecordSetCall.trap;
  // The member may make record-set calls of its own, which would overwrite the arguments of the
  // call still under way.
  RecordSetCall call0 = CurrentRecordSetCall;
  Byte* top0 = DataStackTop;
  EvaluatorPositionRecord position0 = EvaluatorPosition;
  Byte* code0 = CodePosition;
  Byte* codeEnd0 = CodeEnd;
  if (tag) tag->memberRecord = record;
  Byte* out = DataStackTop;
  ReserveDataStackBytes(out, n);
  std::memmove(out, item, n);
  WorkingValue = {out, out + n};
  // Looked up again for each record, so a member removed since the previous one raises error 16
  // instead of running from an old pointer.
  SetMember* m = GetSetMember(run->ref.set, run->ref.member);
  if (!m) RaiseErrorExtra(16, run->ref.member);
  CodePosition = m->data;
  CodeEnd = m->data + m->length;
  uint32_t t = StatementLoop<false>();
  if (t != ';') RaiseError(39);
  ValueRange result = WorkingValue;
  CurrentRecordSetCall = call0;
  CurrentRecordSetCall.trap = trap0;
  // The result may lie above the restored top, so the caller has to use or copy it before anything
  // else goes on the data stack.
  DataStackTop = top0;
  EvaluatorPosition = position0;
  CodePosition = code0;
  CodeEnd = codeEnd0;
  if (tag) tag->memberRecord = mark0;
  return result;
}

void EndPerRecordMember(PerRecordMember* run) {
  if (run->kind == 'C') UpperFrameStack.used -= kFrameSize;
  // While an error is being handled the call-stack entry stays; the frame and the codeset state
  // are put back in either case.
  if (!ErrorBeingHandled) CodeMemberCallStack.used -= 8;
  CurrentCodeset = run->savedCodeset;
  CurrentMember = run->savedMember;
  CurrentToolsetMember[0] = run->savedTool[0];
  CurrentToolsetMember[1] = run->savedTool[1];
}

}  // namespace vorka
