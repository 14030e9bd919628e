// The member-function rows of list members and of byte-buffer (atomic)
// members, registered into the member-function table.
#pragma once
#include <cstdint>

#include "eval/value.h"
#include "sets/set_registry.h"

namespace vorka {

void InstallListMemberFunctions();
void InstallRecordMemberFunctions();
void InstallAtomicMemberFunctions();
// The listset built-ins (?L, ?U) and KS.
void InstallListsetBuiltins();
// NS and the '_' key forms (read and put).
void InstallKeyedStores();
// Member `member` of the keyed-store set becomes a new empty store (MM on
// that set); nothing while the set does not exist.
void ClearKeyedStore(uint32_t member);

// Row-1 routine for a letter on any listmember-shaped member.
void RunListMemberFunction(uint32_t letter, SetMember** slot, ValueRange argument);

// The matching rule of E (strict) and Y (wildcard): the key against the
// element bytes [e, eEnd); reads stay inside both ranges.
bool KeyMatchesElement(const Byte* e, const Byte* eEnd, const Byte* k, const Byte* kEnd, bool wildcard);

}  // namespace vorka
