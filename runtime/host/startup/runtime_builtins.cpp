// What the evaluator thread installs at every start: the built-in dispatch,
// the operator bodies, the '@' forms, the host's own built-ins, and the set
// registry's answers to the member-function dispatch.
#include <cstring>

#include "dispatch/compile.h"
#include "dispatch/dispatch.h"
#include "dispatch/member_functions.h"
#include "dispatch/proxy.h"
#include "errors.h"
#include "eval/datastack.h"
#include "eval/evaluator.h"
#include "eval/operators.h"
#include "eval/raise.h"
#include "memory.h"
#include "event_queue.h"
#include "sets/codeset_io.h"
#include "sets/member_storage.h"
#include "sets/set_registry.h"
#include "startup.h"
#include "stdio.h"
#include "values/atforms.h"
#include "values/operators.h"

namespace vorka {

namespace {

// ---- Built-ins of the host that answer into a buffer ----

// The answer survives an abandoned built-in as a plain global; its block is
// reused by every call.
ReserveBuffer g_answer = {nullptr, 0, 0};

using BufferBuiltin = void (*)(const uint8_t* value, uint32_t length, ReserveBuffer* answer);

template <BufferBuiltin F>
void AnswerThroughBuffer(uint32_t) {
  ValueRange v = WorkingValue;
  g_answer.used = 0;
  F(v.start, v.length(), &g_answer);
  // The answer is a copy, so it may overwrite the working value it came from.
  uint32_t n = g_answer.used;
  Byte* out = DataStackTop;
  ReserveDataStackBytes(out, n);
  if (n) std::memcpy(out, g_answer.block, n);
  WorkingValue = {out, out + n};
}

void RunPx(uint32_t) { FunPx(); }
void RunPr(uint32_t) { FunPr(); }
void RunXZ(uint32_t) { FunXZ(); }
void RunIz(uint32_t) { DataStackControl(); }

struct BufferBuiltinRow {
  char first, second;
  BuiltinRoutine routine;
};

const BufferBuiltinRow kHostBuiltins[] = {
    {'P', 'x', RunPx},
    {'P', 'r', RunPr},
    {'X', 'Z', RunXZ},
    {'I', 'z', RunIz},
    {'Q', 'e', AnswerThroughBuffer<FunQe>},
    {'Z', 'i', AnswerThroughBuffer<FunZi>},
    {'Z', 'b', AnswerThroughBuffer<FunZb>},
    {'Z', 'a', AnswerThroughBuffer<FunZa>},
    {'Z', 'e', AnswerThroughBuffer<FunZe>},
    {'Z', 'd', AnswerThroughBuffer<FunZd>},
    {'Z', 'c', AnswerThroughBuffer<FunZc>},
    {'Z', 'h', AnswerThroughBuffer<FunZh>},
    {'Z', 'l', AnswerThroughBuffer<FunZl>},
    {'Z', 'm', AnswerThroughBuffer<FunZm>},
    {'Z', 's', AnswerThroughBuffer<FunZs>},
    {'Z', 'j', AnswerThroughBuffer<FunZj>},
    {'Z', 'o', AnswerThroughBuffer<FunZo>},
    {'Z', 'v', AnswerThroughBuffer<FunZv>},
    {'Z', 'u', AnswerThroughBuffer<FunZu>},
};

// ---- The opened-listset stacks as member-function dispatch sees them ----

OpenedListsetStack& Stack(int lower) { return lower ? LowerListsetStack : UpperListsetStack; }

// Error 36 for no current listset or a free number, 38 beyond the registry;
// a slot beyond the slot count is added (empty) so that it can be filled.
SetMember** SelectListmember(int lower, uint32_t n) {
  uint32_t set = Stack(lower).currentListset;
  if (set == kNoSet) RaiseError(36);
  Set* s = FindSet(set);
  if (s == kSetOutOfRange) RaiseError(38);
  if (!s) RaiseError(36);
  if (n >= s->slotCount) s = EnsureSetSlot(set, n);
  SetMember** slot = &s->slots[n];
  SetMember* m = *slot;
  CurrentListmember.slot = slot;
  CurrentListmember.member = m;
  CurrentListmember.position = (m && m->kind != 'r' && m->kind != 'a') ? m->position : nullptr;
  return slot;
}

uint32_t CurrentWildMember(int lower) { return Stack(lower).currentWildMember; }

SetMember** RestoreFromWildCursor(int lower, uint32_t) {
  OpenedListsetStack& st = Stack(lower);
  if (!st.wildCursorSlot || *st.wildCursorSlot != st.wildCursorMember) return nullptr;
  SetMember* m = st.wildCursorMember;
  CurrentListmember.slot = st.wildCursorSlot;
  CurrentListmember.member = m;
  CurrentListmember.position = (m && m->kind != 'r' && m->kind != 'a') ? m->position : nullptr;
  return st.wildCursorSlot;
}

void KeepInWildCursor(int lower, SetMember** slot) {
  OpenedListsetStack& st = Stack(lower);
  st.wildCursorSlot = slot;
  st.wildCursorMember = slot ? *slot : nullptr;
}

// A reclaim tells the program that memory ran short.
constexpr uint32_t kEventMemoryShort = 275;
void PostMemoryShort() { PostEvent(kEventMemoryShort); }

const ListsetAccess kListsets = {SelectListmember, CurrentWildMember, RestoreFromWildCursor, KeepInWildCursor,
                                 UnshareMemberData};

}  // namespace

// ---- Answers of other built-ins that an error report shows ----

namespace {

uint32_t StatementTextAnswer(uint8_t* out, uint32_t capacity) {
  uint32_t n = static_cast<uint32_t>(std::strlen(ErrorStatementText));
  if (n > capacity) n = capacity;
  std::memcpy(out, ErrorStatementText, n);
  return n;
}

struct ReportAnswerRow {
  const char* code;
  uint32_t (*answer)(uint8_t* out, uint32_t capacity);
};

// RT and GT (the time built-ins), NZ (the version list) and Zf (the dump
// folder) have no body in this runtime: their report lines stay empty.
const ReportAnswerRow kReportAnswers[] = {
    {"Zc", StatementTextAnswer}, {"RT", nullptr}, {"GT", nullptr}, {"NZ", nullptr}, {"Zf", nullptr},
};

}  // namespace

uint32_t ErrorReportAnswer(const char* code, uint8_t* out, uint32_t capacity) {
  for (const ReportAnswerRow& row : kReportAnswers)
    if (std::strcmp(row.code, code) == 0) return row.answer ? row.answer(out, capacity) : 0;
  return 0;
}

void InstallRuntimeBuiltins() {
  ResetOperatorHooks();
  // The '@' forms chain the lettered forms to the dispatch installed before them.
  InstallBuiltinDispatch();
  InstallEvaluatorBuiltins();
  InstallValueOperators();
  InstallAtForms();
  for (uint32_t k = 0; k < 26; ++k) {
    char c = opcodes::AtPunctuationChar(k);
    if (c) RegisterAtPunctuation(c, AtFormByPunctuationIndex);
  }
  for (const BufferBuiltinRow& row : kHostBuiltins) RegisterBuiltin(row.first, row.second, row.routine);
  ListsetHooks = &kListsets;
  InstallListMemberFunctions();
  InstallRecordMemberFunctions();
  InstallAtomicMemberFunctions();
  InstallListsetBuiltins();
  InstallKeyedStores();
  SetHeapReclaimHook(ReclaimSetHeap);
  MemoryShortHook = PostMemoryShort;
  ProxyMemberDispatch = CallProxyMember;
  CompileOptions = 0;
  ResetApplyState();
}

}  // namespace vorka
