// Sets and members as the evaluator sees them: the set registry's member
// layout and lookups, and what the evaluator builds on top of them.
#pragma once
#include <cstdint>

#include "eval/value.h"
#include "sets/set_registry.h"

namespace vorka {

// Iz with a list: {L|size|set|member} or {r|size|set|member[|index]}.
void DataStackListForm(ValueRange value);

// The list of a record member's records, built at DataStackTop as the
// working value (nil when it holds none).
void BuildRecordMemberList(const RecordMember* member);

}  // namespace vorka
