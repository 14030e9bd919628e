// Built-ins of the opened-listset stacks: the second letter L works on the
// lower stack, U on the upper one. KS lists what both stacks saved, Zk and Zq
// what they held at the last error; MS names a code position.
#include <cstring>
#include <string>

#include "dispatch/dispatch.h"
#include "dispatch/member_functions.h"
#include "eval/datastack.h"
#include "eval/listvalue.h"
#include "eval/raise.h"
#include "eval/values/decimal.h"
#include "sets/code_position.h"
#include "sets/codeset_io.h"
#include "sets/listset_stacks.h"

namespace vorka {

namespace {

int LowerOf(uint32_t slot) {
  char letters[2];
  BuiltinLetters(slot, letters);
  return letters[1] == 'L' ? 1 : 0;
}

bool IsDigit(Byte b) { return b >= '0' && b <= '9'; }

// A set number: the value must start with a digit (error 18).
uint32_t SetNumberOf(ValueRange v) {
  if (v.empty() || !IsDigit(*v.start)) RaiseError(18);
  uint64_t n = 0;
  for (const Byte* p = v.start; p < v.end && IsDigit(*p); ++p) {
    n = n * 10 + (*p - '0');
    if (n > 0xFFFFFFFEu) n = 0xFFFFFFFEu;
  }
  return static_cast<uint32_t>(n);
}

void Open(uint32_t slot) { OpenListset(LowerOf(slot), kOpenNormal, SetNumberOf(WorkingValue)); }
void OpenKeep(uint32_t slot) { OpenListset(LowerOf(slot), kOpenKeepPositions, SetNumberOf(WorkingValue)); }
void Close(uint32_t slot) { CloseListset(LowerOf(slot), kCloseNormal); }
void CloseKeep(uint32_t slot) { CloseListset(LowerOf(slot), kCloseKeepPositions); }

void CloseDelete(uint32_t slot) {
  if (!WorkingValue.empty() && WorkingValue.start != DataStackTop) {
    ReserveDataStackBytes(DataStackTop, WorkingValue.length());
    MoveValue(DataStackTop);
  }
  CloseListset(LowerOf(slot), kCloseDelete);
}

void CreateAndOpen(uint32_t slot) { OpenListset(LowerOf(slot), kOpenNormal, CreateSet('L')); }

void CurrentNumber(uint32_t slot) {
  uint32_t set = ListsetStack(LowerOf(slot)).currentListset;
  if (set == kNoSet) {
    WorkingValue = {DataStackTop, DataStackTop};
    return;
  }
  WorkingValue = {DataStackTop, EmitDecimalOnDataStack(DataStackTop, set)};
}

void NilAnswer(uint32_t) {
  ReserveDataStackBytes(DataStackTop, 1);
  *DataStackTop = kNilByte;
  WorkingValue = {DataStackTop, DataStackTop + 1};
}

void WildMember(uint32_t slot) {
  int lower = LowerOf(slot);
  ValueRange v = WorkingValue;
  if (v.empty()) {
    PopWildMember(lower);
    return;
  }
  if (v.length() == 1 && *v.start == kNilByte) {
    uint32_t n = ListsetStack(lower).currentWildMember;
    WorkingValue = n == kNoSet ? ValueRange{DataStackTop, DataStackTop}
                               : ValueRange{DataStackTop, EmitDecimalOnDataStack(DataStackTop, n)};
    return;
  }
  uint32_t n = 0;
  for (const Byte* p = v.start; p < v.end; ++p) {
    if (!IsDigit(*p)) RaiseError(4);
    n = n * 10 + (*p - '0');
    if (n > 65535) n = 65536;
  }
  if (n > 65535) RaiseError(68);
  PushWildMember(lower, n);
}

const char* CodeOf(uint32_t slot) {
  static char letters[3];
  BuiltinLetters(slot, letters);
  letters[2] = 0;
  return letters;
}

// GL/GU: a listset file loaded and opened; the empty value when the load
// failed (LastIoFailure tells why).
void LoadAndOpen(uint32_t slot) {
  BeginIoBuiltin(CodeOf(slot));
  ValueRange name = WorkingValue;
  int32_t set = CodesetLoadByName('L', name.start, name.length());
  if (set < 0) {
    WorkingValue = {DataStackTop, DataStackTop};
    return;
  }
  OpenListset(LowerOf(slot), kOpenNormal, static_cast<uint32_t>(set));
  WorkingValue = {DataStackTop, EmitDecimalOnDataStack(DataStackTop, static_cast<uint32_t>(set))};
}

// WL/WU write the current listset to the named file; PL/PU also close it
// and delete the set when a name was given.
void WriteListset(uint32_t slot, bool close) {
  BeginIoBuiltin(CodeOf(slot));
  int lower = LowerOf(slot);
  ValueRange name = WorkingValue;
  uint32_t set = ListsetStack(lower).currentListset;
  uint32_t osError = 0;
  if (set == kNoSet || ListsetWrite(1, set, name.start, name.length(), &osError) != 0)
    RaiseErrorExtra(19, osError);
  if (close && !name.empty()) CloseListset(lower, kCloseDelete);
  WorkingValue = name;
}
void WriteAndClose(uint32_t slot) { WriteListset(slot, true); }
void WriteOnly(uint32_t slot) { WriteListset(slot, false); }

void OpenedStacks(uint32_t) {
  Byte* end = WriteOpenedStacksList(DataStackTop);
  WorkingValue = {DataStackTop, end};
}

void ResultEmpty() { WorkingValue = {DataStackTop, DataStackTop}; }

void AnswerBytes(const std::string& bytes) {
  ReserveDataStackBytes(DataStackTop, static_cast<uint32_t>(bytes.size()));
  std::memcpy(DataStackTop, bytes.data(), bytes.size());
  WorkingValue = {DataStackTop, DataStackTop + bytes.size()};
}

// MS: {set|member|name} of the innermost code-member call, or of the pair
// given as {set|member}.
void CodePositionBuiltin(uint32_t) {
  std::string out;
  CodePositionOf(WorkingValue, &out);
  AnswerBytes(out);
}

// Zk and Zq: the opened-listset stacks as the last error left them.
void StacksAtError(uint32_t) { AnswerBytes(OpenedStacksSnapshot()); }
void ListsetsAtError(uint32_t) { AnswerBytes(CurrentListsetsAtError()); }

struct Row {
  const char* code;
  BuiltinRoutine routine;
};

const Row kListsetBuiltins[] = {
    {"OL", Open},          {"OU", Open},       {"RL", OpenKeep},    {"RU", OpenKeep},
    {"CL", Close},         {"CU", Close},      {"FL", CloseKeep},   {"FU", CloseKeep},
    {"DL", CloseDelete},   {"DU", CloseDelete}, {"IL", CreateAndOpen}, {"IU", CreateAndOpen},
    {"QL", CurrentNumber}, {"QU", CurrentNumber}, {"ML", WildMember}, {"MU", WildMember},
    {"NL", NilAnswer},     {"KS", OpenedStacks},
    {"GL", LoadAndOpen},   {"GU", LoadAndOpen}, {"PL", WriteAndClose}, {"PU", WriteAndClose},
    {"WL", WriteOnly},     {"WU", WriteOnly},
    {"MS", CodePositionBuiltin},  {"Zk", StacksAtError}, {"Zq", ListsetsAtError},
};

}  // namespace

void InstallListsetBuiltins() {
  for (const Row& r : kListsetBuiltins) RegisterBuiltin(r.code[0], r.code[1], r.routine);
}

}  // namespace vorka
