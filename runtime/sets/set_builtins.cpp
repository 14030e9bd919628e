// Set built-ins: the current codeset (QS), the program mark (DS), deleting a
// set (FS), running a member of another set (XS), loading a codeset (GF),
// running a codeset file once (XF), bytes from decimal codes (SI), and
// building a codeset at run time (BS, BM, JM, EM, LM, CM, ES) with the
// current member number (QM).
#include <cstring>

#include "eval/datastack.h"
#include "eval/dispatch/compile.h"
#include "eval/dispatch/dispatch.h"
#include "eval/evaluator.h"
#include "eval/raise.h"
#include "eval/value.h"
#include "eval/values/decimal.h"
#include "host/io_failure.h"
#include "sets/codeset_io.h"
#include "sets/exchange_set.h"
#include "sets/member_transfers.h"
#include "sets/set_compaction.h"
#include "sets/set_builtins.h"
#include "sets/set_registry.h"

namespace vorka {

namespace {

bool IsNil(ValueRange v) { return v.length() == 1 && v.start[0] == kNilByte; }
bool IsDigitByte(Byte b) { return b >= '0' && b <= '9'; }

// Top-level elements of a list value; false when v is not a list or an
// element count passes max.
struct Elements {
  ValueRange item[4];
  uint32_t count;
};
bool SplitList(ValueRange v, Elements* out, uint32_t max) {
  out->count = 0;
  if (v.length() < 2 || v.start[0] != kListOpen || v.end[-1] != kListClose) return false;
  Byte* p = v.start + 1;
  Byte* end = v.end - 1;
  Byte* itemStart = p;
  uint32_t depth = 0;
  for (;; ++p) {
    if (p == end || (depth == 0 && *p == kListSeparator)) {
      if (out->count == max) return false;
      out->item[out->count++] = {itemStart, p};
      if (p == end) break;
      itemStart = p + 1;
      continue;
    }
    if (*p == kListOpen) ++depth;
    else if (*p == kListClose) {
      if (depth == 0) return false;
      --depth;
    }
  }
  return depth == 0;
}

void AnswerNumber(uint32_t n) {
  Byte* out = DataStackTop;
  WorkingValue = {out, EmitDecimalOnDataStack(out, n)};
}

void AnswerEmpty() { WorkingValue = {DataStackTop, DataStackTop}; }

// A set whose code runs anywhere on the code-member call stack must not go.
void CheckSetNotRunningCode(uint32_t set) {
  const uint32_t* calls = static_cast<const uint32_t*>(CodeMemberCallStack.block);
  for (uint32_t i = 0; i + 1 < CodeMemberCallStack.used / 4; i += 2)
    if (calls[i] == set) RaiseError(42);
  if (CurrentToolsetMember[0] == set) RaiseError(42);
}

// Runs member `member` of `set` as CurrentCodeset with the working value as
// it is; the member's result stays the working value.
void RunMemberOfSet(uint32_t set, uint32_t member) {
  SetMember* m = GetSetMember(set, member);
  if (!m) RaiseErrorExtra(16, member);
  uint32_t savedCodeset = CurrentCodeset, savedMember = CurrentMember;
  uint32_t savedTool0 = CurrentToolsetMember[0], savedTool1 = CurrentToolsetMember[1];
  Byte* savedPosition = CodePosition;
  Byte* savedEnd = CodeEnd;
  CurrentCodeset = set;
  CurrentMember = member;
  CurrentToolsetMember[0] = CurrentToolsetMember[1] = kNoMember;
  ExecuteMember(set, member, m->kind, m);
  CurrentCodeset = savedCodeset;
  CurrentMember = savedMember;
  CurrentToolsetMember[0] = savedTool0;
  CurrentToolsetMember[1] = savedTool1;
  CodePosition = savedPosition;
  CodeEnd = savedEnd;
}

// The value a member is given: moved to the data-stack top so that what the
// member writes cannot overwrite it.
void GiveValue(ValueRange v) {
  Byte* out = DataStackTop;
  uint32_t n = v.length();
  ReserveDataStackBytes(out, n);
  std::memmove(out, v.start, n);
  WorkingValue = {out, out + n};
  DataStackTop = out + n;
}

// ---- The built-ins ----

void BuiltinQS(uint32_t) { AnswerNumber(CurrentCodeset); }

// DS {set|} clears the program mark, {set|nil} sets it; unchanged, or empty
// when the set does not exist.
void BuiltinDS(uint32_t) {
  Elements e;
  if (!SplitList(WorkingValue, &e, 2) || e.count != 2 || e.item[0].empty() || !IsDigitByte(e.item[0].start[0]))
    RaiseError(4);
  bool mark;
  if (e.item[1].empty()) mark = false;
  else if (IsNil(e.item[1])) mark = true;
  else RaiseError(4);
  Set* s = FindSet(ParseDecimal(e.item[0].start, e.item[0].end));
  if (!s || s == kSetOutOfRange) {
    AnswerEmpty();
    return;
  }
  if (mark) s->flags |= kSetProgramMark;
  else s->flags &= static_cast<uint8_t>(~kSetProgramMark);
}

// FS: deletes a set; nothing for an empty value.
void BuiltinFS(uint32_t) {
  ValueRange v = WorkingValue;
  if (v.empty()) return;
  uint32_t set = ParseDecimal(v.start, v.end);
  GetSet(set);  // 38 beyond the registry
  CheckSetNotInUse(set, 1);
  CheckSetNotRunningCode(set);
  // The working value may lie in the set about to go.
  if (!OnDataStack(WorkingValue.start)) WorkingValue = MoveValue(DataStackTop);
  DeleteSetChecked(set);
}

// XS: a set number (member 0, the number as the value) or
// {value|set|member}.
void BuiltinXS(uint32_t) {
  ValueRange v = WorkingValue;
  if (v.empty()) RaiseError(16);
  uint32_t set, member;
  Byte* top0 = DataStackTop;
  if (v.start[0] == kListOpen) {
    Elements e;
    if (!SplitList(v, &e, 3) || e.count != 3 || e.item[1].empty() || !IsDigitByte(e.item[1].start[0]) ||
        e.item[2].empty() || !IsDigitByte(e.item[2].start[0]))
      RaiseError(16);
    set = ParseDecimal(e.item[1].start, e.item[1].end);
    member = ParseDecimal(e.item[2].start, e.item[2].end);
    if (!GetSetMember(set, member)) RaiseErrorExtra(16, member);
    GiveValue(e.item[0]);
  } else {
    if (!IsDigitByte(v.start[0])) RaiseError(16);
    set = ParseDecimal(v.start, v.end);
    member = 0;
    if (!GetSetMember(set, member)) RaiseErrorExtra(16, member);
    GiveValue(v);
  }
  RunMemberOfSet(set, member);
  DataStackTop = top0;
}

// GF: nil lists the handles of the sets handed over by a parent; anything
// else loads a codeset and answers its number, empty when it failed.
void BuiltinGF(uint32_t) {
  ValueRange v = WorkingValue;
  if (IsNil(v)) {
    ReserveBuffer answer = {nullptr, 0, 0};
    ListMappedCodesets(&answer);
    Byte* out = DataStackTop;
    uint32_t n = answer.used;
    ReserveDataStackBytes(out, n);
    if (n) std::memcpy(out, answer.block, n);
    if (answer.block) ReserveBufferSpace(&answer, 0, 1);
    WorkingValue = {out, out + n};
    return;
  }
  BeginIoBuiltin("GF");
  // The name is kept below what the load writes.
  Byte* top0 = DataStackTop;
  if (OnDataStack(v.start) && v.end > DataStackTop) DataStackTop = v.end;
  int32_t set = LoadCodeset(v.start, v.length());
  DataStackTop = top0;
  if (set < 0) AnswerEmpty();
  else AnswerNumber(static_cast<uint32_t>(set));
}

// XF: a file name or {value|file name}: the codeset is loaded, its member 0
// runs with the value, and the set is deleted again.
void BuiltinXF(uint32_t) {
  ValueRange v = WorkingValue;
  ValueRange value = {DataStackTop, DataStackTop};
  ValueRange name = v;
  if (!v.empty() && v.start[0] == kListOpen) {
    Elements e;
    if (!SplitList(v, &e, 2) || e.count != 2) RaiseError(4);
    value = e.item[0];
    name = e.item[1];
  }
  Byte* top0 = DataStackTop;
  if (OnDataStack(v.start) && v.end > DataStackTop) DataStackTop = v.end;
  int32_t loaded = ToolsetCodesetLoad(name.start, name.length());
  uint32_t set = static_cast<uint32_t>(loaded);
  // A missing member 0 leaves the set loaded (it is reachable by number).
  if (!GetSetMember(set, 0)) RaiseErrorExtra(16, 0);
  GiveValue(value);
  RunMemberOfSet(set, 0);
  // The result may lie in the set: it moves to the stack first.
  if (!OnDataStack(WorkingValue.start)) WorkingValue = MoveValue(DataStackTop);
  Byte* resultEnd = WorkingValue.end;
  DataStackTop = resultEnd > top0 ? resultEnd : top0;
  DeleteSet(set);
  DataStackTop = top0;
}

// SI: decimal byte codes to bytes.
void BuiltinSI(uint32_t) {
  ValueRange v = WorkingValue;
  if (v.empty()) return;
  Byte* out = ResultPlace(v);
  if (v.start[0] != kListOpen) {
    const uint8_t* p = v.start;
    uint8_t b = ParseDecimalByte(&p, v.end);
    ReserveDataStackBytes(out, 1);
    *out = b;
    WorkingValue = {out, out + 1};
    return;
  }
  if (v.length() < 2 || v.end[-1] != kListClose) RaiseError(3);
  // One byte per element: the text is never longer than its list.
  ReserveDataStackBytes(out, v.length());
  Byte* o = out;
  const uint8_t* p = v.start + 1;
  const uint8_t* end = v.end - 1;
  while (p < end) {
    const uint8_t* q = p;
    while (q < end && *q != kListSeparator) {
      if (*q == kListOpen || *q == kListClose) RaiseError(3);
      ++q;
    }
    const uint8_t* d = p;
    *o++ = ParseDecimalByte(&d, q);
    p = q < end ? q + 1 : q;
  }
  WorkingValue = {out, o};
}

// ---- Building a codeset ----

uint32_t g_buildSet = kNoSet;
uint32_t g_buildMember = kNoMember;

// One upper-case letter other than 'H', or {C} for kind 'c'; 0 otherwise.
uint8_t BuildKind(const Byte* p, uint32_t n) {
  if (n == 1 && p[0] >= 'A' && p[0] <= 'Z' && p[0] != 'H') return p[0];
  if (n == 3 && p[0] == kListOpen && p[1] == 'C' && p[2] == kListClose) return 'c';
  return 0;
}

void BuiltinBS(uint32_t) {
  if (g_buildSet != kNoSet) RaiseError(36);
  g_buildSet = CreateSet('C');
  AnswerNumber(g_buildSet);
}

void BuiltinES(uint32_t) {
  if (g_buildSet == kNoSet || g_buildMember != kNoMember) RaiseError(36);
  uint32_t set = g_buildSet;
  g_buildSet = kNoSet;
  AnswerNumber(set);
}

void BuiltinBM(uint32_t) {
  if (g_buildSet == kNoSet || g_buildMember != kNoMember) RaiseError(36);
  uint8_t kind = BuildKind(WorkingValue.start, WorkingValue.length());
  if (!kind) RaiseError(4);
  g_buildMember = AddSetMember(g_buildSet, -1, kind, 0, nullptr);
  AnswerNumber(g_buildMember);
}

void BuiltinEM(uint32_t) {
  if (g_buildMember == kNoMember) RaiseError(36);
  uint32_t member = g_buildMember;
  g_buildMember = kNoMember;
  AnswerNumber(member);
}

void BuiltinJM(uint32_t) {
  if (g_buildSet == kNoSet || g_buildMember == kNoMember) RaiseError(36);
  SetMember* m = GetSetMember(g_buildSet, g_buildMember);
  if (!m) RaiseError(36);
  ValueRange v = WorkingValue;
  uint32_t n = v.length();
  if (!n) return;
  ResizeMemberData(m, m->length + n);
  std::memcpy(m->data + m->length, v.start, n);
  m->length += n;
  m->position = m->data;
}

// LM {kind|body}.
void BuiltinLM(uint32_t) {
  ValueRange v = WorkingValue;
  if (g_buildSet == kNoSet || g_buildMember != kNoMember || v.length() < 4) RaiseError(36);
  if (v.start[0] != kListOpen) RaiseError(3);
  if (v.end[-1] != kListClose) RaiseError(11);
  // The kind ends at the first separator of the outer level.
  Byte* p = v.start + 1;
  uint32_t depth = 0;
  while (p < v.end - 1 && !(depth == 0 && *p == kListSeparator)) {
    if (*p == kListOpen) ++depth;
    else if (*p == kListClose) --depth;
    ++p;
  }
  if (p >= v.end - 1) RaiseError(11);
  uint8_t kind = BuildKind(v.start + 1, static_cast<uint32_t>(p - v.start - 1));
  if (!kind) RaiseError(4);
  const Byte* body = p + 1;
  uint32_t n = static_cast<uint32_t>(v.end - 1 - body);
  SetMember* m = nullptr;
  uint32_t member = AddSetMember(g_buildSet, -1, kind, n, &m);
  if (m && n) {
    std::memcpy(m->data, body, n);
    m->length = n;
  }
  AnswerNumber(member);
}

// CM: compiles a member of the set under construction from its own bytes.
void BuiltinCM(uint32_t) {
  if (g_buildSet == kNoSet || g_buildMember != kNoMember) RaiseError(36);
  ValueRange v = WorkingValue;
  if (v.empty()) RaiseError(1);
  uint32_t member = ParseDecimal(v.start, v.end);
  SetMember* m = GetSetMember(g_buildSet, member);
  if (!m || m->length == 0 || (m->kind != 'C' && m->kind != 'X' && m->kind != 'c')) {
    AnswerEmpty();
    return;
  }
  // The source is copied out: compiling replaces the member's bytes.
  Byte* source = DataStackTop;
  uint32_t n = m->length;
  ReserveDataStackBytes(source, n);
  std::memcpy(source, m->data, n);
  Byte* top0 = DataStackTop;
  DataStackTop = source + n;
  CompileCodeMember(g_buildSet, member, source, n, m->kind);
  DataStackTop = top0;
  m = GetSetMember(g_buildSet, member);
  if (!m) {
    AnswerEmpty();
    return;
  }
  WorkingValue = {m->data, m->data + m->length};
}

// QM: the current member, or for code run as a value the innermost call's.
void BuiltinQM(uint32_t) {
  uint32_t member = CurrentMember;
  if (member == kNoMember && CodeMemberCallStack.used >= 8)
    member = static_cast<const uint32_t*>(CodeMemberCallStack.block)[CodeMemberCallStack.used / 4 - 1];
  if (member == kNoMember) AnswerEmpty();
  else AnswerNumber(member);
}

// Lj: nil -> the shared exchange set's number; a plug-in letter (or '~') ->
// the last record that plug-in appended to its exchange member.
void BuiltinLj(uint32_t) {
  ValueRange v = WorkingValue;
  if (IsNil(v)) {
    if (SharedExchangeSet == kNoSet || !SetExists(SharedExchangeSet)) AnswerEmpty();
    else AnswerNumber(SharedExchangeSet);
    return;
  }
  if (v.length() != 1 || !((v.start[0] >= 'a' && v.start[0] <= 'z') || v.start[0] == '~')) RaiseError(4);
  uint32_t slot = v.start[0] == '~' ? 26 : static_cast<uint32_t>(v.start[0] - 'a');
  Byte* out = DataStackTop;
  int64_t n = LastExchangeRecordLength(slot);
  for (;;) {
    if (n < 0) {
      AnswerEmpty();
      return;
    }
    ReserveDataStackBytes(out, static_cast<uint32_t>(n));
    int64_t copied = LastExchangeRecord(slot, out, static_cast<uint32_t>(n));
    if (copied == n) break;
    n = copied;  // a plug-in changed it meanwhile
  }
  WorkingValue = {out, out + n};
}

struct Row {
  char first, second;
  BuiltinRoutine routine;
};
const Row kSetBuiltins[] = {
    {'Q', 'S', BuiltinQS}, {'D', 'S', BuiltinDS}, {'F', 'S', BuiltinFS}, {'X', 'S', BuiltinXS},
    {'G', 'F', BuiltinGF}, {'X', 'F', BuiltinXF}, {'S', 'I', BuiltinSI}, {'B', 'S', BuiltinBS},
    {'E', 'S', BuiltinES}, {'B', 'M', BuiltinBM}, {'E', 'M', BuiltinEM}, {'J', 'M', BuiltinJM},
    {'L', 'M', BuiltinLM}, {'C', 'M', BuiltinCM}, {'Q', 'M', BuiltinQM}, {'L', 'j', BuiltinLj},
    {'R', 'S', SpillSetToTempFile},
};

}  // namespace

void InstallSetBuiltins() {
  g_buildSet = kNoSet;
  g_buildMember = kNoMember;
  for (const Row& r : kSetBuiltins) RegisterBuiltin(r.first, r.second, r.routine);
  InstallMemberTransfers();
}

}  // namespace vorka
