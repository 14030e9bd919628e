// Sets and members as the evaluator sees them: the set registry's member
// layout and lookups, and the few store operations variables and the
// evaluator's member kinds need on top of it.
#pragma once
#include <cstdint>

#include "eval/value.h"
#include "sets/set_registry.h"

namespace vorka {

// Grows the member's data block to at least size bytes (error 71 on failure);
// shared image data is copied into a block of the member's own first.
void ResizeMemberData(SetMember* m, uint32_t size);

// Iz with a list: {L|size|set|member} or {r|size|set|member[|index]}.
void DataStackListForm(ValueRange value);

// The list of a record member's records.
void BuildRecordMemberList(SetMember* member);
// A proxy member's cached target (set, member); false when it has none.
bool ResolveProxyMember(SetMember* proxy, uint32_t* set, uint32_t* member);

}  // namespace vorka
