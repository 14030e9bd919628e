// What the evaluator thread installs at every start: the built-in dispatch,
// the operator bodies, the '@' forms, the host's own built-ins, and the set
// registry's answers to the member-function dispatch.
#include <cstring>

#include "builtins.h"
#include "child/child.h"
#include "child/debug_channel.h"
#include "dump/dump.h"
#include "dispatch/compile.h"
#include "display_state.h"
#include "display/display.h"
#include "session_builtins.h"
#include "dispatch/dispatch.h"
#include "dispatch/member_functions.h"
#include "dispatch/proxy.h"
#include "clock.h"
#include "client_server.h"
#include "locale_library.h"
#include "io_failure.h"
#include "display_settings.h"
#include "files.h"
#include "paths.h"
#include "system.h"
#include "sets/sha256.h"
#include "errors.h"
#include "eval/datastack.h"
#include "eval/evaluator.h"
#include "eval/operators.h"
#include "eval/raise.h"
#include "memory.h"
#include "event_queue.h"
#include "sets/codeset_io.h"
#include "sets/listset_stacks.h"
#include "sets/member_storage.h"
#include "sets/memory_use.h"
#include "sets/set_registry.h"
#include "sets/set_builtins.h"
#include "sets/records/recordset_functions.h"
#include "sets/toolsets.h"
#include "startup.h"
#include "implementation_options.h"
#include "stdio.h"
#include "io/console_options.h"
#include "io/stdin.h"
#include "net/net_queries.h"
#include "resources/program_resources.h"
#include "resources/versions.h"
#include "session/session_info.h"
#include "values/atforms.h"
#include "decimal.h"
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

// MZ: "0" the data stack {1|used|committed}; "1" and "2" the upper and the
// lower opened-listset stack {4|used bytes|80} (20 entries of 4 bytes).
void FunMZ(const uint8_t* value, uint32_t length, ReserveBuffer* answer) {
  answer->used = 0;
  if (length != 1 || value[0] < '0' || value[0] > '2') return;
  uint8_t out[40];
  uint8_t* o = out;
  *o++ = 0x01;
  if (value[0] == '0') {
    *o++ = '1';
    *o++ = 0x03;
    o = EmitDecimal64(static_cast<uint32_t>(DataStackTop - DataStack.base), o);
    *o++ = 0x03;
    o = EmitDecimal64(DataStack.committedSize, o);
  } else {
    const OpenedListsetStack& stack = value[0] == '1' ? UpperListsetStack : LowerListsetStack;
    *o++ = '4';
    *o++ = 0x03;
    o = EmitDecimal64(stack.savedCount * 4u, o);
    *o++ = 0x03;
    o = EmitDecimal64(sizeof stack.saved, o);
  }
  *o++ = 0x02;
  uint32_t n = static_cast<uint32_t>(o - out);
  ReserveBufferSpace(answer, n, 0);
  std::memcpy(answer->block, out, n);
  answer->used = n;
}

// SHA-256 of the working value; the runtime's own digest takes over when the
// platform provider fails, so the answer is always the 32 bytes.
void FunHM(const uint8_t* value, uint32_t length, ReserveBuffer* answer) {
  Sha256State s;
  Sha256Begin(&s);
  Sha256Update(&s, value, length);
  ReserveBufferSpace(answer, 32, 0);
  Sha256Finish(&s, static_cast<uint8_t*>(answer->block));
  answer->used = 32;
}

// The last file names: Zg sets loaded by name, Zp sets written, Zr and Zw
// files opened, Zx the start codeset and toolsets.
void AnswerFileName(const char* name, ReserveBuffer* answer) {
  uint32_t n = static_cast<uint32_t>(strnlen(name, 520));
  answer->used = 0;
  if (!n) return;
  ReserveBufferSpace(answer, n, 0);
  std::memcpy(answer->block, name, n);
  answer->used = n;
}
void FunZg(const uint8_t*, uint32_t, ReserveBuffer* answer) { AnswerFileName(LastLoadedSetName, answer); }
void FunZp(const uint8_t*, uint32_t, ReserveBuffer* answer) { AnswerFileName(LastWrittenSetName, answer); }
void FunZr(const uint8_t*, uint32_t, ReserveBuffer* answer) { AnswerFileName(LastReadFileName, answer); }
void FunZw(const uint8_t*, uint32_t, ReserveBuffer* answer) { AnswerFileName(LastWriteFileName, answer); }
void FunZx(const uint8_t*, uint32_t, ReserveBuffer* answer) { AnswerFileName(LastRunCodesetName, answer); }

// The member a program names for the '/' of its paths: it runs like a called
// member, in its own codeset, and everything the caller was doing is put back
// afterwards. Once an error has been handled it no longer runs.
void RunPathHookMember(uint32_t codeset, uint32_t member) {
  if (ErrorState.flag != 0) return;
  SetMember* m = GetSetMember(codeset, member);
  if (!m) return;
  uint32_t savedCodeset = CurrentCodeset, savedMember = CurrentMember;
  uint32_t savedTool0 = CurrentToolsetMember[0], savedTool1 = CurrentToolsetMember[1];
  ValueRange savedValue = WorkingValue;
  Byte* savedPosition = CodePosition;
  Byte* savedEnd = CodeEnd;
  Byte* savedTop = DataStackTop;
  // The caller's value stays below what the member writes.
  if (WorkingValue.end > DataStackTop && WorkingValue.start >= DataStack.base &&
      WorkingValue.end <= DataStack.committedEnd)
    DataStackTop = WorkingValue.end;
  CurrentCodeset = codeset;
  CurrentMember = member;
  CurrentToolsetMember[0] = CurrentToolsetMember[1] = kNoMember;
  ExecuteMember(codeset, member, m->kind, m);
  CurrentCodeset = savedCodeset;
  CurrentMember = savedMember;
  CurrentToolsetMember[0] = savedTool0;
  CurrentToolsetMember[1] = savedTool1;
  WorkingValue = savedValue;
  CodePosition = savedPosition;
  CodeEnd = savedEnd;
  DataStackTop = savedTop;
}

bool BuiltinExists(char first, char second) {
  uint32_t slot = BuiltinSlotOf(first, second);
  return slot != kNoMember && BuiltinHasBody(slot);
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
    {'G', 't', FunGt},
    {'G', 'p', FunGp},
    {'G', 'x', FunGx},
    {'I', 'j', FunIj},
    {'I', 'r', FunIr},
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
    {'G', 'T', AnswerThroughBuffer<FunGT>},
    {'R', 'T', AnswerThroughBuffer<FunRT>},
    {'E', 'T', AnswerThroughBuffer<FunET>},
    {'M', 'T', AnswerThroughBuffer<FunMT>},
    {'B', 'T', AnswerThroughBuffer<FunBT>},
    {'A', 'T', AnswerThroughBuffer<FunAT>},
    {'V', 'T', AnswerThroughBuffer<FunVT>},
    {'D', 'T', AnswerThroughBuffer<FunDT>},
    {'W', 'T', AnswerThroughBuffer<FunWT>},
    {'Z', 'T', AnswerThroughBuffer<FunZT>},
    {'T', 'T', AnswerThroughBuffer<FunTT>},
    {'P', 'T', AnswerThroughBuffer<FunPT>},
    {'L', 'T', AnswerThroughBuffer<FunLT>},
    {'S', 'T', AnswerThroughBuffer<FunST>},
    {'A', 'Z', AnswerThroughBuffer<FunAZ>},
    {'F', 'Z', AnswerThroughBuffer<FunFZ>},
    {'G', 'Z', AnswerThroughBuffer<FunGZ>},
    {'H', 'Z', AnswerThroughBuffer<FunHZ>},
    {'J', 'Z', AnswerThroughBuffer<FunJZ>},
    {'K', 'Z', AnswerThroughBuffer<FunKZ>},
    {'L', 'Z', AnswerThroughBuffer<FunLZ>},
    {'M', 'Z', AnswerThroughBuffer<FunMZ>},
    {'N', 'Z', AnswerThroughBuffer<FunNZ>},
    {'O', 'Z', AnswerThroughBuffer<FunOZ>},
    {'R', 'Z', AnswerThroughBuffer<FunRZ>},
    {'Y', 'Z', AnswerThroughBuffer<FunYZ>},
    {'T', 'X', AnswerThroughBuffer<FunTX>},
    {'C', 'Y', AnswerThroughBuffer<FunCY>},
    {'Q', 'z', AnswerThroughBuffer<FunQz>},
    {'U', 'I', AnswerThroughBuffer<FunUI>},
    {'R', 'N', AnswerThroughBuffer<GetRandomBytes>},
    {'N', 'N', AnswerThroughBuffer<GetComputerNameText>},
    {'H', 'M', AnswerThroughBuffer<FunHM>},
    {'Z', 'g', AnswerThroughBuffer<FunZg>},
    {'Z', 'p', AnswerThroughBuffer<FunZp>},
    {'Z', 'r', AnswerThroughBuffer<FunZr>},
    {'Z', 'w', AnswerThroughBuffer<FunZw>},
    {'Z', 'x', AnswerThroughBuffer<FunZx>},
    {'I', 'x', AnswerThroughBuffer<FunIx>},
    {'I', 'c', AnswerThroughBuffer<FunIc>},
    {'I', 'd', AnswerThroughBuffer<FunId>},
    {'I', 'e', AnswerThroughBuffer<FunIe>},
    {'Z', 'y', AnswerThroughBuffer<FunZy>},
    {'I', 'l', FunIl},
    {'L', 't', FunLt},
    {'C', 's', FunCs},
    {'A', 'N', AnswerThroughBuffer<FunAN>},
    {'H', 'N', AnswerThroughBuffer<FunHN>},
    {'I', 'N', AnswerThroughBuffer<FunIN>},
    {'E', 'N', AnswerThroughBuffer<FunEN>},
    {'G', 'e', AnswerThroughBuffer<FunGe>},
    {'O', 'e', AnswerThroughBuffer<FunOe>},
    {'Q', 'v', AnswerThroughBuffer<FunQv>},
    {'D', 'N', AnswerThroughBuffer<GetClientNameText>},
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

void EnterEvaluatorLock() { EnterCriticalSection(&EvaluatorLock); }
void LeaveEvaluatorLock() { LeaveCriticalSection(&EvaluatorLock); }
// A reclaim tells the program that memory ran short.
constexpr uint32_t kEventMemoryShort = 275;
void PostMemoryShort() { PostEvent(kEventMemoryShort); }
void ReleaseReserveForReclaim() { ReleaseMemoryReserve(); }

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

uint32_t LocalTimeAnswer(uint8_t* out, uint32_t capacity) {
  uint8_t list[64];
  uint32_t n = GetDateTimeList(true, list);
  if (n > capacity) return 0;
  std::memcpy(out, list, n);
  return n;
}

uint32_t UtcTimeAnswer(uint8_t* out, uint32_t capacity) {
  uint8_t list[64];
  uint32_t n = GetDateTimeList(false, list);
  if (n > capacity) return 0;
  std::memcpy(out, list, n);
  return n;
}

// The answer of a buffer built-in for an empty value, cut to the capacity.
template <BufferBuiltin F>
uint32_t EmptyValueAnswer(uint8_t* out, uint32_t capacity) {
  static ReserveBuffer answer = {nullptr, 0, 0};
  answer.used = 0;
  F(reinterpret_cast<const uint8_t*>(""), 0, &answer);
  uint32_t n = answer.used < capacity ? answer.used : 0;
  if (n) std::memcpy(out, answer.block, n);
  return n;
}

uint32_t ErrorTextAnswer(uint8_t* out, uint32_t capacity) {
  const char* text = ErrorText(ErrorState.number);
  uint32_t n = static_cast<uint32_t>(std::strlen(text));
  if (n > capacity) n = capacity;
  std::memcpy(out, text, n);
  return n;
}

uint32_t DataStackSizeAnswer(uint8_t* out, uint32_t capacity) {
  uint8_t text[16];
  uint32_t n = static_cast<uint32_t>(EmitDecimal64(DataStack.committedSize, text) - text);
  if (n > capacity) return 0;
  std::memcpy(out, text, n);
  return n;
}

// The command-line arguments as the program sees them: a child's line is cut
// before the tail that names its block.
uint32_t CommandLineAnswer(uint8_t* out, uint32_t capacity) {
  uint32_t n = static_cast<uint32_t>(std::strlen(CommandLineRest));
  if (n > capacity) n = capacity;
  std::memcpy(out, CommandLineRest, n);
  return n;
}

// Codes without a row (built-ins not built yet) answer empty.
const ReportAnswerRow kReportAnswers[] = {
    {"Zc", StatementTextAnswer},
    {"CZ", CommandLineAnswer},
    {"RT", LocalTimeAnswer},
    {"GT", UtcTimeAnswer},
    {"NZ", VersionListValue},
    {"Zf", DumpFolderAnswer},
    {"ZT", EmptyValueAnswer<FunZT>},
    {"OZ", EmptyValueAnswer<FunOZ>},
    {"JZ", EmptyValueAnswer<FunJZ>},
    {"Zd", EmptyValueAnswer<FunZd>},
    {"Za", EmptyValueAnswer<FunZa>},
    {"Zh", EmptyValueAnswer<FunZh>},
    {"Zj", EmptyValueAnswer<FunZj>},
    {"Zl", EmptyValueAnswer<FunZl>},
    {"Zm", EmptyValueAnswer<FunZm>},
    {"Zs", EmptyValueAnswer<FunZs>},
    {"Zo", EmptyValueAnswer<FunZo>},
    {"Zg", EmptyValueAnswer<FunZg>},
    {"Zp", EmptyValueAnswer<FunZp>},
    {"Zr", EmptyValueAnswer<FunZr>},
    {"Zw", EmptyValueAnswer<FunZw>},
    {"Zx", EmptyValueAnswer<FunZx>},
    {"Qe", ErrorTextAnswer},
    {"DS", DataStackSizeAnswer},
    {"Il", LocaleArgumentsAnswer},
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
  InstallValueBuiltins();
  // The display state the value built-ins share with the display is
  // guarded by the evaluator lock; the number style starts plain.
  EnterDisplayLock = EnterEvaluatorLock;
  LeaveDisplayLock = LeaveEvaluatorLock;
  DecimalCommaFlag = 0;
  InstallValueOperators();
  InstallAtForms();
  for (uint32_t k = 0; k < 26; ++k) {
    char c = opcodes::AtPunctuationChar(k);
    if (c) RegisterAtPunctuation(c, AtFormByPunctuationIndex);
  }
  for (const BufferBuiltinRow& row : kHostBuiltins) RegisterBuiltin(row.first, row.second, row.routine);
  InstallDisplayBuiltins();
  RegisterSessionBuiltins();
  RegisterFileBuiltins();
  RegisterChildBuiltins();
  RegisterDumpBuiltins();
  RegisterDebugChannelBuiltins();
  ResetIoTiming();
  ResetDisplaySettings();
  SetSystemHooks({&SuspendImmuneFlag, nullptr, BuiltinExists});
  RunSlashHookMember = RunPathHookMember;
  ListsetHooks = &kListsets;
  InstallListMemberFunctions();
  InstallRecordMemberFunctions();
  InstallAtomicMemberFunctions();
  InstallListsetBuiltins();
  InstallKeyedStores();
  SetHeapReclaimHook(ReclaimSetHeap);
  MemoryShortHook = PostMemoryShort;
  ReleaseMemoryReserveHook = ReleaseReserveForReclaim;
  ProxyMemberDispatch = CallProxyMember;
  InstallToolsets();
  InstallSetBuiltins();
  InstallRecordSetBuiltins();
  InstallImplementationOptions();
  ListsetTraceControlHook = [](uint8_t letter) { ListsetTraceControl(letter); };
  WindowTypeForSets = [] { return static_cast<int32_t>(WindowType); };
  MemoryReserveBytesHook = MemoryReserveSize;
  InstallProgramResources();
  // A fault inside the session-information module is reported as its own.
  SetCodeRange(kModuleSessionInfo, SessionInfoCodeStart(), SessionInfoCodeEnd());
  CompileOptions = 0;
  ResetApplyState();
}

}  // namespace vorka
