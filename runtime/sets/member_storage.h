// Growing and shrinking member data in place, the reclaim step every failing
// set allocation runs, and the storage routines of record and atomic members
// that the member functions share.
#pragma once
#include <cstdint>

#include "sets/set_registry.h"

namespace vorka {

// Member data is never larger than this.
constexpr uint32_t kMaxMemberData = 0x80000000u;

// Element index of a listmember: a header {highest recorded level, capacity
// in 8-byte slots counting the header}, then per level >= 1 {length of that
// sublist from its opening to its closing (0 unknown), offset of its opening}.
struct ElementIndexSlot {
  uint32_t length;
  uint32_t offset;
};

// Makes room for n more bytes. With a gap pointer the bytes from it to the
// old end move up by n (the caller fills the gap) and the recorded lengths
// of the enclosing open levels grow by n. Answers the gap pointer after any
// move of the data (null when none was given). Error 71 with the size when
// even a reclaim does not help; the member is then unchanged.
Byte* ReserveMemberSpace(SetMember* member, Byte* gap, uint32_t n);
// Removes n bytes at p; the enclosing open levels shrink by n.
void ShrinkMemberData(SetMember* member, uint32_t n, Byte* p);
// The highest level whose entries the open levels use: the open depth for
// kind 'L', one less for every other kind (a record cursor starts at depth 1).
uint32_t OpenLevels(const SetMember* member);

// The reclaim step: trims set storage, frees what can go, retries the
// request (block null: an allocation, else a reallocation of block) and
// tells the program that memory ran short. Answers the block or null.
void* ReclaimSetHeap(uint32_t size, void* block, uint32_t* real);
// The same without the retry and without telling the program.
void ReclaimSetHeapQuiet();
// Run after a reclaim that retried (the runtime posts event 275).
extern void (*MemoryShortHook)();
// Frees the memory reserve the program keeps with FZ (installed by the
// runtime); the reclaim frees it before it retries.
extern void (*ReleaseMemoryReserveHook)();

// Shrinks a member's storage to its contents (error 42 for the system sets,
// the named-member set and the shared exchange set).
void TrimMember(uint32_t set, SetMember* member);

// Member positions reset as an open or close does (record 0, byte 0, data
// start); with depth the open depth is cleared too.
void ResetMemberCursor(SetMember* member, bool depth);
// The cursor at the end: closing byte, record count or byte length.
void PositionAtEnd(SetMember* member);

// A listmember holding nil with a data block of the given size in an empty
// slot (36 without a slot, 57 when occupied).
SetMember* CreateListmember(uint32_t size, SetMember** slot);
// An empty atomic member with `size` bytes of capacity (36 / 57 as above).
AtomicMember* CreateAtomicMember(uint32_t size, SetMember** slot);

// Record members.
void GrowRecordArray(RecordMember* member);
void ClearRecordMember(RecordMember* member);
// Appends each element of the value as a record; nothing for empty or nil,
// error 3 for a value that is not a list.
void AppendRecordsFromList(RecordMember* member, const Byte* value, uint32_t n);
// A record block holding the bytes (u32 length + bytes).
Byte* NewRecordBlock(const Byte* bytes, uint32_t n);
void InsertRecordBlock(RecordMember* member, uint32_t index, Byte* block);
inline uint32_t RecordLength(const Byte* block) { return *reinterpret_cast<const uint32_t*>(block); }

// A copy of the member in the empty destination slot: a listmember with a
// block of the source's length (position at its start), a record member with
// the source's array capacity and a copy of every record, a byte buffer with
// a copy of its bytes. 36 without a slot, 57 when it is occupied, 41 for a
// proxy or any kind that is none of these; 71 when memory runs out (the slot
// then holds what was copied so far, for the caller to free).
SetMember* CopyMember(const SetMember* source, SetMember** destination);
// Frees a record member (records, cursor, array, block) and empties the slot
// when it holds it; error 20 for any other member.
void FreeRecordMember(SetMember* member, SetMember** slot);
// The listmember in the slot becomes a byte buffer taking over its data
// (position 0, flags 0); data lying in a set file's image is copied first.
// 36 without a slot, 57 when the slot does not hold the member, 20 for a
// record member or proxy; a byte buffer stays as it is.
AtomicMember* ConvertToAtomicMember(SetMember** slot, SetMember* member);

// What a record member and one record occupy: sets/memory_use.h.

}  // namespace vorka
