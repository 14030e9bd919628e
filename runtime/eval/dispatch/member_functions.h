// The member-function rows of list members and of byte-buffer (atomic)
// members, registered into the member-function table.
#pragma once
#include <cstdint>

#include "eval/value.h"
#include "sets/set_registry.h"

namespace vorka {

void InstallListMemberFunctions();
void InstallAtomicMemberFunctions();
// The listset built-ins (?L, ?U) and KS.
void InstallListsetBuiltins();

// Row-1 routine for a letter on any listmember-shaped member.
void RunListMemberFunction(uint32_t letter, SetMember** slot, ValueRange argument);

}  // namespace vorka
