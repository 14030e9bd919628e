// The output-member cursor: how code outside the member functions (the
// display building region contents, entry lists, drop targets) writes and
// searches a listmember element by element. The cursor holds the slot, the
// member (none while the slot is empty) and a write position inside the
// member's data; like the current listmember it points into the set header,
// so it is selected again after anything that may grow that header.
#pragma once
#include <cstdint>

#include "eval/value.h"
#include "sets/set_registry.h"

namespace vorka {

struct OutputMemberCursor {
  SetMember** slot;
  SetMember* member;
  Byte* position;  // write position: a control byte of the member's data
};

// The cursor the display works through.
extern OutputMemberCursor OutputMember;

// Makes member `member` of `set` the output member: error 36 for set -1 or a
// free registry entry, 38 beyond the registry. An existing member keeps its
// position as the write position; an empty slot (the set grows to include
// it) receives a listmember with a 1024-byte block holding nil.
void SelectOutputMember(OutputMemberCursor* cursor, uint32_t set, uint32_t member);
// The member, or null when the slot is beyond the slot count or empty
// (the cursor then holds no member); error 36 when the set does not exist.
SetMember* FindOutputMember(OutputMemberCursor* cursor, uint32_t set, uint32_t member);

// Inserts `value` as an element at the write position: at the list's opening
// it becomes the first element, on nil the member becomes {value}, at a
// separator or the closing it follows the current element. Without a member
// a 1024-byte listmember is created in the cursor's slot (36 without one).
// The write position stays on the same byte; the member's extent is the
// value's length + 1. Error 20 for a record, byte-buffer or proxy member.
void AppendOutputElement(OutputMemberCursor* cursor, ValueRange value);
// The same after checking that the write position lies inside the data.
void AppendOutputElementChecked(OutputMemberCursor* cursor, ValueRange value);
// Write position := p; the member's extent 0.
void SetOutputPosition(OutputMemberCursor* cursor, Byte* p);
// Replaces the member's whole value (creating the member when absent): depth,
// element number and extent 0, flags exactly the atomic flag when the value
// is neither a list nor nil, element index freed, position at the data start.
void PutOutputMember(OutputMemberCursor* cursor, ValueRange value);
// From the write position, the first element of its level that `value`
// matches (element match: {a|b} matches {a|b|c}, {|b} matches {x|b}).
// Answers the control byte in front of it; without a match null, and *value
// becomes the empty value. The write position does not move.
Byte* FindOutputElement(OutputMemberCursor* cursor, ValueRange* value);
// Checks the write position (41 outside the data, 57 without a member) and
// stores it as the member's position, extent 0.
void SyncOutputPosition(OutputMemberCursor* cursor);

}  // namespace vorka
