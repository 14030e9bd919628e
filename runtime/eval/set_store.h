// Sets and members as the evaluator sees them: the member layout, the lookups
// the evaluator calls, and the few store operations variables need.
#pragma once
#include <cstdint>

#include "eval/value.h"

namespace vorka {

// One heap block per occupied member slot (fields in this order).
struct SetMember {
  uint32_t length;
  uint8_t kind;
  uint8_t flags;       // 0x80 shared image, 0x01 atomic, 0x02 resolved proxy
  uint8_t openDepth;
  uint8_t growthStep;
  int32_t elementNumber;
  uint32_t capacity;
  Byte* data;
  Byte* position;
  void* elementIndex;
  uint32_t currentElementExtent;
  uint32_t proxySet;     // kind 'X' only
  uint32_t proxyMember;  // kind 'X' only
};

constexpr uint8_t kMemberShared = 0x80;
constexpr uint8_t kMemberAtomic = 0x01;
constexpr uint8_t kMemberResolved = 0x02;

struct CodeMemberRef {
  uint8_t kind;
  uint32_t length;
  Byte* data;
};

constexpr uint32_t kNoSet = 0xFFFFFFFFu;
extern uint32_t UpperVariableSet;
extern uint32_t LowerVariableSet;

// Creates a set of the kind ('C', 'L', ...) and answers its number.
uint32_t CreateSet(uint8_t kind);
void DeleteSet(uint32_t set);
bool SetExists(uint32_t set);
// Null when the set or the slot is absent.
SetMember* GetSetMember(uint32_t set, uint32_t member);
// False when the set is free, the number is beyond the slot count or the slot
// is empty.
bool FindCodeMember(uint32_t set, uint32_t member, CodeMemberRef* out);
// Stores a member with a copy of the bytes (replacing any member there).
SetMember* StoreSetMember(uint32_t set, uint32_t member, uint8_t kind, const Byte* data, uint32_t length);
void DeleteSetMember(uint32_t set, uint32_t member);
// Grows the member's data block to at least size bytes (error 71 on failure).
void ResizeMemberData(SetMember* m, uint32_t size);
// Drops every set (evaluator restart and tests).
void DestroySetStorage();

// The variable sets with 26 empty slots each, the frame, call and argument
// stacks at their initial capacities (evaluator start).
void CreateVariableSets();

// Iz with a list: {L|size|set|member} or {r|size|set|member[|index]}.
void DataStackListForm(ValueRange value);

// The list of a record member's records.
void BuildRecordMemberList(SetMember* member);
// Resolves a proxy member to its target (set, member); false when it cannot.
bool ResolveProxyMember(SetMember* proxy, uint32_t* set, uint32_t* member);

}  // namespace vorka
