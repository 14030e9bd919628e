/*
 * Writes and searches a list member through a cursor that holds the slot, the member and a write
 * position. SelectOutputMember or FindOutputMember fills the cursor, the append, put and find
 * functions work from it, and SyncOutputPosition stores the position back into the member. Since
 * growing or unsharing moves the data, these functions carry the position over as an offset or
 * take a new one, and bring a value out of the member's own storage first.
 */
#include "sets/output_member.h"

#include <cstring>

#include "eval/datastack.h"
#include "eval/listvalue.h"
#include "eval/raise.h"
#include "eval/values/collation.h"
#include "host/memory.h"
#include "sets/codeset_io.h"
#include "sets/member_storage.h"

namespace vorka {

OutputMemberCursor OutputMember = {nullptr, nullptr, nullptr};

namespace {

constexpr uint32_t kOutputMemberSize = 1024;

// The closing byte is not a marker, which is what ends the search in FindOutputElement at the end
// of a level.
bool IsMarker(Byte b) { return b == kListOpen || b == kListSeparator; }

// Only listmember-shaped members take elements.
void CheckListShape(const SetMember* m) {
  if (m->kind == 'r' || m->kind == 'a' || m->kind == 'X') RaiseError(20);
}

// The write position must rest inside the member's data.
void CheckWritePosition(const OutputMemberCursor* c) {
  const SetMember* m = c->member;
  if (!m) RaiseError(57);
  // One past the last byte is refused too, as the position must rest on an existing byte.
  if (!m->data || m->length == 0 || c->position < m->data || c->position >= m->data + m->length) RaiseError(41);
}

Set* OpenedSet(uint32_t set) {
  if (set == kNoSet) RaiseError(36);
  Set* s = FindSet(set);
  if (s == kSetOutOfRange) RaiseError(38);
  if (!s) RaiseError(36);
  return s;
}

void Take(OutputMemberCursor* c, SetMember** slot) {
  c->slot = slot;
  c->member = *slot;
  // Byte and record members have no position of this kind, so the cursor gets null.
  c->position = c->member && c->member->kind != 'a' && c->member->kind != 'r' ? c->member->position : nullptr;
}

// A value lying in the member's own storage is copied to the data-stack top
// first: the storage moves as the member grows.
ValueRange OutsideMember(const SetMember* m, ValueRange v) {
  // The stack top is not raised, so the copy lasts only until something else is written there.
  if (m->data && !v.empty() && v.start >= m->data && v.start < m->data + m->capacity) {
    CopyValueBytes(DataStackTop, v.start, v.length());
    v = {DataStackTop, DataStackTop + v.length()};
  }
  return v;
}

SetMember* EnsureOutputMember(OutputMemberCursor* c) {
  if (c->member) return c->member;
  SetMember* m = CreateListmember(kOutputMemberSize, c->slot);
  c->member = m;
  c->position = m->data;
  return m;
}

}  // namespace

void SelectOutputMember(OutputMemberCursor* c, uint32_t set, uint32_t member) {
  Set* s = OpenedSet(set);
  if (member >= s->slotCount || !s->slots[member]) {
    // The set may have moved; the slot address below must come from the returned pointer.
    s = EnsureSetSlot(set, member);
    CreateListmember(kOutputMemberSize, &s->slots[member]);
  }
  Take(c, &s->slots[member]);
}

// Unlike SelectOutputMember this creates nothing. An empty slot within the count stays in the
// cursor, so a later append or put can create the member there; past the count the slot is cleared
// too.
SetMember* FindOutputMember(OutputMemberCursor* c, uint32_t set, uint32_t member) {
  Set* s = FindSet(set);
  if (!s || s == kSetOutOfRange) RaiseError(36);
  if (member >= s->slotCount) {
    *c = {nullptr, nullptr, nullptr};
    return nullptr;
  }
  Take(c, &s->slots[member]);
  return c->member;
}

void AppendOutputElement(OutputMemberCursor* c, ValueRange value) {
  if (c->member) CheckListShape(c->member);
  SetMember* m = EnsureOutputMember(c);
  if (m->flags & kMemberShared) {
    uint32_t offset = static_cast<uint32_t>(c->position - m->data);
    UnshareMemberData(m);
    c->position = m->data + offset;
  }
  value = OutsideMember(m, value);
  uint32_t n = value.length();
  // The value lies outside the member: the member may move as it grows.
  Byte* p = ReserveMemberSpace(m, c->position, n + 1);
  c->position = p;
  // The gap of n + 1 bytes pushed the old byte here, and it picks the case. Inserting x: {a} at
  // its opening becomes {x|a}, nil becomes {x}, and {a} at its closing becomes {a|x}. The position
  // stays at p, so a further y at once would give {a|y|x}.
  Byte old = p[n + 1];
  if (old == kListOpen) {
    p[0] = kListOpen;
    std::memcpy(p + 1, value.start, n);
    p[n + 1] = kListSeparator;
  } else if (old == kNilByte) {
    p[0] = kListOpen;
    std::memcpy(p + 1, value.start, n);
    p[n + 1] = kListClose;
  } else {
    p[0] = kListSeparator;
    std::memcpy(p + 1, value.start, n);
  }
  m->currentElementExtent = n + 1;
  // Nil that has become a list is no longer atomic.
  if (m->flags & kMemberAtomic && !IsAtomicValue(m->data, m->length))
    m->flags = static_cast<uint8_t>(m->flags & ~kMemberAtomic);
}

void AppendOutputElementChecked(OutputMemberCursor* c, ValueRange value) {
  if (c->member) {
    CheckListShape(c->member);
    CheckWritePosition(c);
  }
  AppendOutputElement(c, value);
}

void SetOutputPosition(OutputMemberCursor* c, Byte* p) {
  c->position = p;
  if (c->member) c->member->currentElementExtent = 0;
}

void PutOutputMember(OutputMemberCursor* c, ValueRange value) {
  uint32_t n = value.length();
  SetMember* m = c->member;
  if (!m) {
    if (!c->slot) RaiseError(36);
    m = CreateListmember(n ? n : 1, c->slot);
    c->member = m;
  } else {
    CheckListShape(m);
    // Must come before the block is reallocated, which could free the bytes being put.
    value = OutsideMember(m, value);
  }
  m->elementNumber = 0;
  m->currentElementExtent = 0;
  m->openDepth = 0;
  if (m->elementIndex) {
    RuntimeHeapFree(m->elementIndex);
    m->elementIndex = nullptr;
  }
  if (m->flags & kMemberShared) {
    // The image keeps its bytes; the member gets a block of its own.
    uint32_t real = 0;
    m->data = static_cast<Byte*>(RuntimeHeapAllocOrReclaim(n ? n : 1, &real));
    m->capacity = real;
    m->growthStep = 0;
  } else if (n > m->capacity || !m->data) {
    uint32_t real = 0;
    void* block = m->data ? RuntimeHeapReAllocOrReclaim(n, m->data, &real) : RuntimeHeapAllocOrReclaim(n, &real);
    m->data = static_cast<Byte*>(block);
    m->capacity = real;
  }
  if (n) std::memmove(m->data, value.start, n);
  m->length = n;
  // A plain assignment, so the shared flag goes as well; the data is the member's own by now.
  m->flags = IsAtomicValue(m->data, n) ? kMemberAtomic : 0;
  m->position = m->data;
  c->position = m->data;
}

Byte* FindOutputElement(OutputMemberCursor* c, ValueRange* value) {
  SetMember* m = c->member;
  if (m) CheckListShape(m);
  if (m && m->data && c->position >= m->data && c->position < m->data + m->length) {
    const Byte* end = m->data + m->length;
    // Steps from control byte to control byte: in {a|b} it tries the elements behind indexes 0 and
    // 2 and stops at the closing byte at 4.
    for (Byte* p = c->position; p < end && IsMarker(*p);) {
      if (MatchElement(p, end, value->start, value->end) == 1) return p;
      p = ElementEnd(p, end).end;
    }
  }
  *value = {DataStackTop, DataStackTop};
  return nullptr;
}

void SyncOutputPosition(OutputMemberCursor* c) {
  // Checked first, because it also rules out the null member used below.
  CheckWritePosition(c);
  c->member->position = c->position;
  c->member->currentElementExtent = 0;
}

}  // namespace vorka
