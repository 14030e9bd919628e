// Copies of members, freeing and converting record and byte-buffer members,
// and what record members occupy.
#include <cstring>

#include "eval/raise.h"
#include "host/memory.h"
#include "sets/codeset_io.h"
#include "sets/member_storage.h"

namespace vorka {

namespace {

// Kinds laid out as a listmember: letters, and 'c' (code without a frame).
// Proxies carry their resolution and are never copied as plain data.
bool IsListmemberKind(uint8_t kind) { return (kind >= 'A' && kind <= 'Z' && kind != 'X') || kind == 'c'; }

void* AllocZero(uint32_t size, uint32_t* real) {
  void* block = RuntimeHeapAllocOrReclaim(size, real);
  std::memset(block, 0, size);
  return block;
}

uint32_t BlockSize(const void* block) { return block ? RuntimeHeapSize(const_cast<void*>(block)) : 0; }

void ForgetMember(const SetMember* m) {
  ClearWildMemberCursors();
  if (CurrentListmember.member == m) CurrentListmember = {};
}

}  // namespace

SetMember* CopyMember(const SetMember* source, SetMember** destination) {
  if (!destination) RaiseError(36);
  if (*destination) RaiseError(57);
  if (!source) RaiseError(41);
  uint32_t real = 0;
  if (source->kind == 'r') {
    const auto* from = reinterpret_cast<const RecordMember*>(source);
    RecordMember* to = CreateRecordMember(from->arrayCapacity ? from->arrayCapacity : 4);
    // The copy is stored first so that a failing record allocation (71)
    // leaves a member the caller's slot owns and frees, not a lost block.
    *destination = reinterpret_cast<SetMember*>(to);
    for (uint32_t i = 0; i < from->recordCount; ++i) {
      const Byte* rec = from->records[i];
      if (!rec) RaiseError(41);
      InsertRecordBlock(to, to->recordCount, NewRecordBlock(rec + 4, RecordLength(rec)));
    }
    to->length = from->length;
    to->flags = static_cast<uint8_t>(from->flags & ~kMemberShared);
    return *destination;
  }
  if (source->kind == 'a') {
    const auto* from = reinterpret_cast<const AtomicMember*>(source);
    AtomicMember* to = CreateAtomicMember(from->length, destination);
    if (from->length) std::memcpy(to->data, from->data, from->length);
    to->length = from->length;
    return *destination;
  }
  if (!IsListmemberKind(source->kind)) RaiseError(41);
  auto* to = static_cast<SetMember*>(AllocZero(kFullMemberSize, &real));
  to->kind = source->kind;
  to->flags = static_cast<uint8_t>(source->flags & ~kMemberShared);
  *destination = to;
  uint32_t n = source->length;
  to->data = static_cast<Byte*>(RuntimeHeapAllocOrReclaim(n ? n : 1, &real));
  to->capacity = real;
  if (n && source->data) std::memcpy(to->data, source->data, n);
  to->length = source->data ? n : 0;
  to->position = to->data;
  return to;
}

void FreeRecordMember(SetMember* member, SetMember** slot) {
  if (!member || member->kind != 'r') RaiseError(20);
  if (slot && *slot == member) *slot = nullptr;
  ForgetMember(member);
  FreeMemberBlock(member);
}

AtomicMember* ConvertToAtomicMember(SetMember** slot, SetMember* member) {
  if (!slot) RaiseError(36);
  if (!member || *slot != member) RaiseError(57);
  if (member->kind == 'a') return reinterpret_cast<AtomicMember*>(member);
  if (!IsListmemberKind(member->kind)) RaiseError(20);
  // Data in a set file's image belongs to the file: the buffer would later
  // grow or be freed through the heap.
  if (member->flags & kMemberShared) UnshareMemberData(member);
  uint32_t real = 0;
  auto* a = static_cast<AtomicMember*>(AllocZero(kAtomicMemberSize, &real));
  a->kind = 'a';
  a->length = member->length;
  a->capacity = member->capacity;
  a->data = member->data;
  if (!a->data) a->length = a->capacity = 0;
  if (member->elementIndex) RuntimeHeapFree(member->elementIndex);
  ForgetMember(member);
  RuntimeHeapFree(member);
  *slot = reinterpret_cast<SetMember*>(a);
  return a;
}


}  // namespace vorka
