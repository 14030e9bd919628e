// Set built-ins: the current codeset (QS), the program mark (DS), deleting a
// set (FS), running a member of another set (XS), loading a codeset (GF),
// running a codeset file once (XF), bytes from decimal codes (SI), and
// building a codeset at run time (BS, BM, JM, EM, LM, CM, ES) with the
// current member number (QM).
#include <cstdio>
#include <cstring>

#include "eval/dispatch/dispatch.h"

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
#include "sets/memory_use.h"
#include "sets/listset_stacks.h"
#include "sets/set_builtins.h"
#include "sets/set_registry.h"

namespace vorka {

int32_t (*WindowTypeForSets)() = nullptr;

// Top-level elements of a list value; false when v is not a list or an
// element count passes max.
bool SplitListItems(ValueRange v, ListItems* out, uint32_t max) {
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

namespace {

bool IsNil(ValueRange v) { return v.length() == 1 && v.start[0] == kNilByte; }
bool IsDigitByte(Byte b) { return b >= '0' && b <= '9'; }

using Elements = ListItems;
constexpr auto SplitList = SplitListItems;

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

// UM: member function U on the member under construction.
void BuiltinUM(uint32_t) {
  if (g_buildSet == kNoSet || g_buildMember == kNoMember) RaiseError(36);
  Set* s = FindSet(g_buildSet);
  if (!s || s == kSetOutOfRange || g_buildMember >= s->slotCount) RaiseError(36);
  ApplyMemberFunction('U', &s->slots[g_buildMember], WorkingValue);
}

// VM: the value of the member under construction, else of a member of the
// current codeset.
void BuiltinVM(uint32_t) {
  if (g_buildSet != kNoSet && g_buildMember != kNoMember) {
    Set* s = FindSet(g_buildSet);
    if (s && s != kSetOutOfRange && g_buildMember < s->slotCount) {
      ApplyMemberFunction('V', &s->slots[g_buildMember], {DataStackTop, DataStackTop});
      return;
    }
  }
  ValueRange v = WorkingValue;
  if (v.empty() || !IsDigitByte(v.start[0])) RaiseError(4);
  uint32_t member = ParseDecimal(v.start, v.end);
  Set* s = FindSet(CurrentCodeset);
  if (!s || s == kSetOutOfRange || member >= s->slotCount) return AnswerEmpty();
  ApplyMemberFunction('V', &s->slots[member], {DataStackTop, DataStackTop});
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

// ---- Running members ----

// {value|member} or a member number: the member and the value it is given.
// Error 16 for any other shape (also an empty value).
uint32_t MemberArgument(ValueRange v, ValueRange* value) {
  if (v.empty()) RaiseError(16);
  if (v.start[0] == kListOpen) {
    Elements e;
    if (!SplitList(v, &e, 2) || e.count != 2 || e.item[1].empty() || !IsDigitByte(e.item[1].start[0]))
      RaiseError(16);
    *value = e.item[0];
    return ParseDecimal(e.item[1].start, e.item[1].end);
  }
  if (!IsDigitByte(v.start[0])) RaiseError(16);
  *value = {DataStackTop, DataStackTop};
  return ParseDecimal(v.start, v.end);
}

// XM: a member of the current codeset, with no toolset call current.
void BuiltinXM(uint32_t) {
  ValueRange value;
  uint32_t member = MemberArgument(WorkingValue, &value);
  if (!GetSetMember(CurrentCodeset, member)) RaiseErrorExtra(16, member);
  Byte* top0 = DataStackTop;
  GiveValue(value);
  RunMemberOfSet(CurrentCodeset, member);
  DataStackTop = top0;
}

// TM: inside a toolset call, another member of the running toolset.
void BuiltinTM(uint32_t) {
  if (WorkingValue.empty() || CurrentToolsetMember[0] == kNoMember) return;
  ValueRange value;
  uint32_t member = MemberArgument(WorkingValue, &value);
  uint32_t set = CurrentToolsetMember[0];
  if (!GetSetMember(set, member)) RaiseErrorExtra(16, member);
  Byte* top0 = DataStackTop;
  GiveValue(value);
  uint32_t saved0 = CurrentToolsetMember[0], saved1 = CurrentToolsetMember[1];
  Byte* savedPosition = CodePosition;
  Byte* savedEnd = CodeEnd;
  CallMemberAsToolset(set, member);
  CurrentToolsetMember[0] = saved0;
  CurrentToolsetMember[1] = saved1;
  CodePosition = savedPosition;
  CodeEnd = savedEnd;
  DataStackTop = top0;
}

SetMember** CodesetSlot(uint32_t member) {
  Set* s = FindSet(CurrentCodeset);
  if (!s || s == kSetOutOfRange || member >= s->slotCount) return nullptr;
  return &s->slots[member];
}

// Member function V on a slot (an empty slot answers as V does).
void ValueOfSlot(SetMember** slot) {
  if (!slot) {
    AnswerEmpty();
    return;
  }
  ApplyMemberFunction('V', slot, {DataStackTop, DataStackTop});
}

void BuiltinZM(uint32_t) {
  ValueRange v = WorkingValue;
  if (v.empty() || !IsDigitByte(v.start[0])) RaiseError(4);
  ValueOfSlot(CodesetSlot(ParseDecimal(v.start, v.end)));
}

// ---- Proxies ----

// PM {{m|s|t}|...}: proxy m of the current codeset points at member t of set s.
void BuiltinPM(uint32_t) {
  ValueRange v = WorkingValue;
  if (v.length() < 2 || v.start[0] != kListOpen || v.end[-1] != kListClose) RaiseError(4);
  Byte* p = v.start + 1;
  Byte* end = v.end - 1;
  for (;;) {
    Byte* q = p;
    uint32_t depth = 0;
    while (q < end && !(depth == 0 && *q == kListSeparator)) {
      if (*q == kListOpen) ++depth;
      else if (*q == kListClose) --depth;
      ++q;
    }
    Elements e;
    if (!SplitList({p, q}, &e, 3) || e.count != 3) RaiseError(4);
    uint32_t n[3];
    for (int i = 0; i < 3; ++i) {
      if (e.item[i].empty()) RaiseError(4);
      for (const Byte* d = e.item[i].start; d < e.item[i].end; ++d)
        if (!IsDigitByte(*d)) RaiseError(4);
      n[i] = ParseDecimal(e.item[i].start, e.item[i].end);
    }
    SetMember* proxy = GetSetMember(CurrentCodeset, n[0]);
    if (!proxy || proxy->kind != 'X') RaiseError(98);
    Set* target = FindSet(n[1]);
    if (!target || target == kSetOutOfRange || (target->kind != 'C' && target->kind != 'L')) RaiseError(88);
    SetMember* t = GetSetMember(n[1], n[2]);
    if (!t || t->kind == 'X') RaiseError(88);
    target->flags |= kSetProxyTarget;
    proxy->proxySet = n[1];
    proxy->proxyMember = n[2];
    proxy->flags |= kMemberResolved;
    if (Set* code = FindSet(CurrentCodeset); code && code != kSetOutOfRange) code->flags |= kSetHoldsProxies;
    if (q >= end) break;
    p = q + 1;
  }
}

// ---- Memory reports ----

Byte* PutNumber(Byte* out, uint64_t n) {
  char t[24];
  int k = snprintf(t, sizeof t, "%llu", static_cast<unsigned long long>(n));
  std::memcpy(out, t, static_cast<size_t>(k));
  return out + k;
}

uint32_t BlockBytes(const void* p) { return p ? RuntimeHeapSize(const_cast<void*>(p)) : 0; }

uint32_t IndexSize(const void* index) { return BlockBytes(index); }

// {length|memory|list|shared|slack}
void AnswerReport(uint64_t length, uint64_t memory, bool list, bool shared, uint64_t slack) {
  Byte* out = DataStackTop;
  ReserveDataStackBytes(out, 96);
  Byte* o = out;
  *o++ = kListOpen;
  o = PutNumber(o, length);
  *o++ = kListSeparator;
  o = PutNumber(o, memory);
  *o++ = kListSeparator;
  if (list) *o++ = 0x7F;
  *o++ = kListSeparator;
  if (shared) *o++ = 0x7F;
  *o++ = kListSeparator;
  o = PutNumber(o, slack);
  *o++ = kListClose;
  WorkingValue = {out, o};
}

// SM {set|member} or {set|member|record}.
void BuiltinSM(uint32_t) {
  Elements e;
  ValueRange v = WorkingValue;
  if (!SplitList(v, &e, 3) || e.count < 2) return AnswerEmpty();
  for (uint32_t i = 0; i < e.count; ++i) {
    if (e.item[i].empty()) return AnswerEmpty();
    for (const Byte* d = e.item[i].start; d < e.item[i].end; ++d)
      if (!IsDigitByte(*d)) return AnswerEmpty();
  }
  uint32_t set = ParseDecimal(e.item[0].start, e.item[0].end);
  uint32_t member = ParseDecimal(e.item[1].start, e.item[1].end);
  Set* s = FindSet(set);
  if (!s || s == kSetOutOfRange) return AnswerEmpty();
  SetMember* m = member < s->slotCount ? s->slots[member] : nullptr;
  if (!m) return AnswerReport(0, 0, true, false, 0);
  bool shared = (m->flags & kMemberShared) != 0;
  if (m->kind == 'r') {
    auto* r = reinterpret_cast<RecordMember*>(m);
    if (e.count == 3) {
      uint32_t index = ParseDecimal(e.item[2].start, e.item[2].end);
      if (index >= r->recordCount) return AnswerReport(0, 0, true, shared, 0);
      RecordFigures f = RecordMemoryUse(r, index);
      return AnswerReport(f.length, f.allocated, true, shared, f.slack);
    }
    RecordMemberFigures f = RecordMemberMemoryUse(r);
    return AnswerReport(r->length, f.used, true, shared, f.wasted);
  }
  if (m->kind == 'a') {
    auto* a = reinterpret_cast<AtomicMember*>(m);
    uint64_t memory = BlockBytes(a) + (shared ? 0 : BlockBytes(a->data));
    return AnswerReport(a->length, memory, false, shared, a->capacity > a->length ? a->capacity - a->length : 0);
  }
  uint64_t memory = BlockBytes(m) + IndexSize(m->elementIndex) + (shared ? 0 : BlockBytes(m->data));
  bool list = !(m->flags & kMemberAtomic) && (m->length == 0 || !IsAtomicValue(m->data, m->length));
  AnswerReport(m->length, memory, list, shared, m->capacity > m->length ? m->capacity - m->length : 0);
}

// Bytes a set occupies: header, name index, members and what they own.
uint64_t SetBytes(const Set* s) {
  uint64_t n = BlockBytes(s);
  if (s->memberNameIndex && s->memberNameIndex != kNoMemberNames) n += BlockBytes(s->memberNameIndex);
  for (uint32_t k = 0; k < s->slotCount; ++k) {
    const SetMember* m = s->slots[k];
    if (!m) continue;
    bool shared = (m->flags & kMemberShared) != 0;
    if (m->kind == 'r') n += RecordMemberMemoryUse(reinterpret_cast<const RecordMember*>(m)).used;
    else if (m->kind == 'a') n += BlockBytes(m) + (shared ? 0 : BlockBytes(reinterpret_cast<const AtomicMember*>(m)->data));
    else n += BlockBytes(m) + IndexSize(m->elementIndex) + (shared ? 0 : BlockBytes(m->data));
  }
  return n;
}

// SS: empty unchanged; nil the registry's slot count; the empty list the
// heap report; a set number the set report.
void BuiltinSS(uint32_t) {
  ValueRange v = WorkingValue;
  if (v.empty()) return;
  if (IsNil(v)) return AnswerNumber(SetRegistryCount());
  Byte* out = DataStackTop;
  if (v.length() == 2 && v.start[0] == kListOpen && v.start[1] == kListClose) {
    uint32_t count = SetRegistryCount();
    ReserveDataStackBytes(out, 6 * 24 + 12 * count + 16);
    HeapFigures heap = {};
    uint64_t sets = 0;
    EnterEvaluatorLockForSets();
    for (uint32_t n = 0; n < count; ++n) {
      Set* s = FindSet(n);
      if (s && s != kSetOutOfRange) sets += SetBytes(s);
    }
    bool walked = RuntimeHeapFigures(&heap);
    LeaveEvaluatorLockForSets();
    sets += MemoryReserveBytes();
    Byte* o = out;
    *o++ = kListOpen;
    o = PutNumber(o, sets);
    *o++ = kListSeparator;
    if (walked) o = PutNumber(o, heap.busy);
    *o++ = kListSeparator;
    if (walked) o = PutNumber(o, heap.overhead);
    *o++ = kListSeparator;
    if (walked) o = PutNumber(o, heap.blocks);
    *o++ = kListSeparator;
    if (heap.largest) o = PutNumber(o, heap.largest);
    *o++ = kListSeparator;
    bool any = false;
    for (uint32_t n = 0; n < count; ++n) {
      Set* s = FindSet(n);
      if (!s || s == kSetOutOfRange || !(s->flags & kSetImageBacked)) continue;
      *o++ = any ? kListSeparator : kListOpen;
      o = PutNumber(o, n);
      any = true;
    }
    if (any) *o++ = kListClose;
    *o++ = kListClose;
    WorkingValue = {out, o};
    return;
  }
  if (!IsDigitByte(v.start[0])) return AnswerEmpty();
  uint32_t set = ParseDecimal(v.start, v.end);
  Set* s = FindSet(set);
  if (!s || s == kSetOutOfRange) return AnswerEmpty();
  ReserveDataStackBytes(out, 6 * 24 + 12 * s->slotCount + 16);
  Byte* o = out;
  *o++ = kListOpen;
  o = PutNumber(o, reinterpret_cast<uintptr_t>(s));
  *o++ = kListSeparator;
  uint64_t allocated = s->allocatedBytes;
  if (s->memberNameIndex && s->memberNameIndex != kNoMemberNames) allocated += BlockBytes(s->memberNameIndex);
  o = PutNumber(o, allocated);
  *o++ = kListSeparator;
  o = PutNumber(o, s->usedBytes);
  *o++ = kListSeparator;
  o = PutNumber(o, s->kind);
  *o++ = kListSeparator;
  o = PutNumber(o, s->slotCount);
  *o++ = kListSeparator;
  if (s->flags & kSetProgramMark) *o++ = kNilByte;
  *o++ = kListSeparator;
  if (s->flags & kSetImageBacked) {
    bool any = false;
    for (uint32_t k = 0; k < s->slotCount; ++k) {
      const SetMember* m = s->slots[k];
      if (!m || (m->flags & kMemberShared)) continue;
      *o++ = any ? kListSeparator : kListOpen;
      o = PutNumber(o, k);
      any = true;
    }
    if (any) *o++ = kListClose;
    else *o++ = kNilByte;
  }
  *o++ = kListClose;
  WorkingValue = {out, o};
}

// ZS: as XS, with no listset current and 26 fresh lower variables during
// the call; the member must leave both listset stacks as it found them.
void BuiltinZS(uint32_t) {
  ValueRange v = WorkingValue;
  if (v.empty()) RaiseError(16);
  uint32_t set, member;
  Byte* top0 = DataStackTop;
  ValueRange value = v;
  if (v.start[0] == kListOpen) {
    Elements e;
    if (!SplitList(v, &e, 3) || e.count != 3 || e.item[1].empty() || !IsDigitByte(e.item[1].start[0]) ||
        e.item[2].empty() || !IsDigitByte(e.item[2].start[0]))
      RaiseError(16);
    set = ParseDecimal(e.item[1].start, e.item[1].end);
    member = ParseDecimal(e.item[2].start, e.item[2].end);
    value = e.item[0];
  } else {
    if (!IsDigitByte(v.start[0])) RaiseError(16);
    set = ParseDecimal(v.start, v.end);
    member = 0;
  }
  if (!GetSetMember(set, member)) RaiseErrorExtra(16, member);
  uint32_t upper = UpperListsetStack.currentListset, lower = LowerListsetStack.currentListset;
  uint32_t upperDepth = UpperListsetStack.savedCount, lowerDepth = LowerListsetStack.savedCount;
  uint32_t base = LowerVariableBase + 26;
  EnsureSetSlot(LowerVariableSet, base + 25);
  for (uint32_t k = 0; k < 26; ++k) FreeSetMember(LowerVariableSet, base + k);
  GiveValue(value);
  UpperListsetStack.currentListset = kNoSet;
  LowerListsetStack.currentListset = kNoSet;
  LowerVariableBase = base;
  RunMemberOfSet(set, member);
  LowerVariableBase = base - 26;
  // The fresh variables go; the result may lie in one of them.
  if (!OnDataStack(WorkingValue.start)) WorkingValue = MoveValue(DataStackTop);
  Byte* resultEnd = WorkingValue.end > top0 ? WorkingValue.end : top0;
  DataStackTop = resultEnd;
  for (uint32_t k = 0; k < 26; ++k) FreeSetMember(LowerVariableSet, base + k);
  DataStackTop = top0;
  bool upperMoved = UpperListsetStack.savedCount != upperDepth;
  bool lowerMoved = LowerListsetStack.savedCount != lowerDepth;
  if (!upperMoved) UpperListsetStack.currentListset = upper;
  if (!lowerMoved) LowerListsetStack.currentListset = lower;
  if (upperMoved) RaiseError(30);
  if (lowerMoved) RaiseError(29);
}

// RS: compaction; empty when nothing was done. A set whose toolset member
// runs is refused like the other refusals.
void BuiltinRS(uint32_t) {
  ValueRange v = WorkingValue;
  if (v.empty()) return;
  uint32_t set = ParseDecimal(v.start, v.end);
  if (CurrentToolsetMember[0] == set) return AnswerEmpty();
  // The working value may lie in the set: it moves to the stack first.
  if (!OnDataStack(WorkingValue.start)) WorkingValue = MoveValue(DataStackTop);
  int32_t done = CompactSet(set);
  if (done < 0) AnswerEmpty();
  else AnswerNumber(static_cast<uint32_t>(done));
}

// GS: a codeset built from the bytes of the working value.
void BuiltinGS(uint32_t) {
  ValueRange v = WorkingValue;
  BeginIoBuiltin("GS");
  if (v.empty()) return AnswerEmpty();
  Byte* top0 = DataStackTop;
  if (OnDataStack(v.start) && v.end > DataStackTop) DataStackTop = v.end;
  int32_t set = CodesetReadMemory(v.start, v.length(), 'C');
  DataStackTop = top0;
  if (set < 0) AnswerEmpty();
  else AnswerNumber(static_cast<uint32_t>(set));
}

// SB: the display token of code 0xC6 in front of the value, for the main
// display and the modal windows of types 1 and 2.
void BuiltinSB(uint32_t) {
  int32_t type = WindowTypeForSets ? WindowTypeForSets() : -1;
  if (type < 0 || type > 2) RaiseError(52);
  PrefixDisplayToken(0xC6);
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
    {'R', 'S', BuiltinRS}, {'X', 'M', BuiltinXM}, {'T', 'M', BuiltinTM}, {'Z', 'M', BuiltinZM},
    {'P', 'M', BuiltinPM}, {'S', 'M', BuiltinSM}, {'S', 'S', BuiltinSS}, {'Z', 'S', BuiltinZS}, {'G', 'S', BuiltinGS},
    {'S', 'B', BuiltinSB}, {'U', 'M', BuiltinUM}, {'V', 'M', BuiltinVM},
};

}  // namespace

void InstallSetBuiltins() {
  g_buildSet = kNoSet;
  g_buildMember = kNoMember;
  for (const Row& r : kSetBuiltins) RegisterBuiltin(r.first, r.second, r.routine);
  InstallMemberTransfers();
}

}  // namespace vorka
