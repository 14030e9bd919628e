// Where code runs, as a list a program can read: {set|member|name}, the name
// coming from the set's member-name list when it has one.
#pragma once
#include <cstdint>
#include <string>

#include "eval/value.h"

namespace vorka {

// The name of member `member` of `set` from the set's member-name index,
// which is built on first use from the set's last member when that member
// has kind 'M' and holds a list (element n + 1 names member n). False when
// the set has no such list or it names nothing for that member. Error 71 when
// the index cannot be allocated.
bool FindMemberName(uint32_t set, uint32_t member, const Byte** name, uint32_t* length);

// {set|member|name}, or {set|member} when no name is found.
void AppendCodePosition(std::string* out, uint32_t set, uint32_t member);

// With an empty value the innermost code-member call (nil when no code member
// runs); with {set|member} that pair; error 4 for any other value.
void CodePositionOf(ValueRange v, std::string* out);

}  // namespace vorka
