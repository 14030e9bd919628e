/*
 * Grows a set's slot table and creates, replaces, converts and frees the members its slots point
 * to. A kind letter at the same place in each member block decides its layout: 'a' for plain
 * bytes, 'r' for an array of length-prefixed records, other letters for one data block with a
 * position and an element index. StoreSetMember overwrites in place when it can and otherwise goes
 * through FreeSetMember and AddSetMember, which calls EnsureSetSlot. Growing can move the set
 * block, so a Set pointer must be taken again afterwards. CurrentListmember is reset before the
 * member it names is freed.
 */
#include <cstring>

#include "eval/raise.h"
#include "host/memory.h"
#include "sets/codeset_io.h"
#include "sets/member_storage.h"
#include "sets/set_registry.h"

namespace vorka {

namespace {

// Clears only the size asked for; bytes between size and *real keep whatever the heap left there.
void* AllocZeroOrRaise(uint32_t size, uint32_t* real) {
  void* block = RuntimeHeapAllocOrReclaim(size, real);
  std::memset(block, 0, size);
  return block;
}

uint32_t RoundUp(uint32_t n, uint32_t unit) { return (n + unit - 1) / unit * unit; }

// Releases what the record member owns but not the member itself, which FreeMemberBlock frees
// last.
void FreeRecords(RecordMember* r) {
  for (uint32_t i = 0; i < r->recordCount; ++i)
    if (r->records[i]) RuntimeHeapFree(r->records[i]);
  if (r->records) RuntimeHeapFree(r->records);
  if (r->cursor) {
    if (r->cursor->elementIndex) RuntimeHeapFree(r->cursor->elementIndex);
    RuntimeHeapFree(r->cursor);
  }
}

}  // namespace

// Makes slot `index` exist and returns the set's current address, which replaces any pointer the
// caller held. An index below slotCount changes nothing. The slot itself may still be empty
// (null).
Set* EnsureSetSlot(uint32_t set, uint32_t index) {
  EnterSetLock();
  Set* s = GetSet(set);
  if (!s) RaiseError(38);
  if (index >= s->slotCount) {
    // Computed in 64 bits because four bytes per slot would wrap for a large index. The limit is a
    // multiple of 4096, so rounding an accepted size up cannot pass it.
    uint64_t used64 = static_cast<uint64_t>(kSetFixedSize) + 4ull * (static_cast<uint64_t>(index) + 1);
    if (used64 > 0x7FFFF000u) RaiseErrorExtra(71, 0x7FFFF000u);
    uint32_t used = static_cast<uint32_t>(used64);
    if (used > s->allocatedBytes) {
      uint32_t size = RoundUp(used, 4096);
      uint32_t real = 0;
      uint32_t old = s->allocatedBytes;
      auto* grown = static_cast<Set*>(RuntimeHeapReAllocOrReclaim(size, s, &real));
      // The whole new tail is cleared, not just the slots in use now: a later call that fits into
      // allocatedBytes only raises slotCount and relies on those slots being null.
      std::memset(reinterpret_cast<Byte*>(grown) + old, 0, real - old);
      grown->allocatedBytes = real;
      s = grown;
      // The block may have moved, so the registry must learn the new address before anyone looks
      // the set up again.
      StoreSetPointer(set, s);
      ClearWildMemberCursors();
    }
    s->slotCount = index + 1;
    s->usedBytes = used;
  }
  LeaveSetLock();
  return s;
}

// A negative `member` appends: with slotCount 5 the new index is 5 and slotCount becomes 6. A
// given slot that is occupied raises error 57, so replacing a member means freeing it first.
// Returns the index used.
uint32_t AddSetMember(uint32_t set, int32_t member, int32_t kind, uint32_t dataSize, SetMember** out) {
  // EnsureSetSlot takes this lock again while it is held here, so the lock has to be re-enterable
  // by its owner.
  EnterSetLock();
  Set* s = GetSet(set);
  if (!s) RaiseError(38);
  // A new member makes the name index stale. kNoMemberNames is a marker and not a heap block, so
  // it is only overwritten.
  if (s->memberNameIndex && s->memberNameIndex != kNoMemberNames) RuntimeHeapFree(s->memberNameIndex);
  s->memberNameIndex = nullptr;
  uint32_t index = member < 0 ? s->slotCount : static_cast<uint32_t>(member);
  if (index < s->slotCount && s->slots[index]) RaiseError(57);
  s = EnsureSetSlot(set, index);
  if (out) *out = nullptr;
  // Kind -1 or 0 without bytes merely reserves the slot; *out stays null, which StoreSetMember
  // tests for.
  if (dataSize == 0 && (kind == -1 || kind == 0)) {
    LeaveSetLock();
    return index;
  }
  uint8_t letter = kind < 0 ? 'L' : static_cast<uint8_t>(kind);
  SetMember* m;
  if (letter == 'a') {
    uint32_t real = 0;
    auto* a = static_cast<AtomicMember*>(AllocZeroOrRaise(kAtomicMemberSize, &real));
    a->kind = 'a';
    if (dataSize) {
      a->data = static_cast<Byte*>(RuntimeHeapAllocOrReclaim(dataSize, &real));
      a->capacity = real;
    }
    a->length = dataSize;
    m = reinterpret_cast<SetMember*>(a);
  } else {
    uint32_t real = 0;
    m = static_cast<SetMember*>(AllocZeroOrRaise(letter == 'X' ? kProxyMemberSize : kFullMemberSize, &real));
    m->kind = letter;
    if (dataSize) {
      m->data = static_cast<Byte*>(RuntimeHeapAllocOrReclaim(dataSize, &real));
      m->capacity = real;
    }
    m->position = m->data;
    // A negative kind asks for storage rather than a value: dataSize 100 gives an 'L' member with
    // room for at least 100 bytes that holds nil, with length 1, or length 0 in the two variable
    // sets. Otherwise length is dataSize and the caller must fill in the bytes.
    if (kind < 0) {
      bool variables = set == UpperVariableSet || set == LowerVariableSet;
      m->length = variables ? 0 : 1;
      if (m->data) m->data[0] = 0x00;
    } else {
      m->length = dataSize;
    }
  }
  // The slot is filled only after the allocations are done, so it does not point at a half-built
  // member.
  s->slots[index] = m;
  if (out) *out = m;
  LeaveSetLock();
  return index;
}

// Does not touch the slot that points to m; the caller must clear or replace it. Data marked
// kMemberShared belongs to someone else and is left alone.
void FreeMemberBlock(SetMember* m) {
  if (m->kind == 'a') {
    auto* a = reinterpret_cast<AtomicMember*>(m);
    if (a->data && !(a->flags & kMemberShared)) RuntimeHeapFree(a->data);
  } else if (m->kind == 'r' && !(m->flags & kMemberShared)) {
    FreeRecords(reinterpret_cast<RecordMember*>(m));
  } else {
    if (m->elementIndex) RuntimeHeapFree(m->elementIndex);
    if (m->data && !(m->flags & kMemberShared)) RuntimeHeapFree(m->data);
  }
  RuntimeHeapFree(m);
}

// A missing set, an index past the slot count or an empty slot is silently accepted, so callers
// need not test first. slotCount does not shrink.
void FreeSetMember(uint32_t set, uint32_t member) {
  Set* s = FindSet(set);
  if (!s || s == kSetOutOfRange || member >= s->slotCount || !s->slots[member]) return;
  SetMember* m = s->slots[member];
  s->slots[member] = nullptr;
  if (CurrentListmember.member == m) CurrentListmember = {};
  FreeMemberBlock(m);
}

void DeleteSetMember(uint32_t set, uint32_t member) { FreeSetMember(set, member); }

SetMember* StoreSetMember(uint32_t set, uint32_t member, uint8_t kind, const Byte* data, uint32_t length) {
  if (!SetExists(set)) RaiseError(38);
  // A plain member of the same kind whose block is large enough takes the new
  // value in place. Besides sparing a free and an allocation per variable
  // put, this keeps a value that lies inside the member's own data (a put of
  // a variable into itself) readable: freeing first would copy from freed
  // memory.
  if (Set* s = FindSet(set); s && s != kSetOutOfRange && member < s->slotCount) {
    SetMember* m = s->slots[member];
    if (m && m->kind == kind && kind != 'a' && kind != 'r' && kind != 'X' && !(m->flags & kMemberShared) &&
        m->openDepth == 0 && m->data && length && m->capacity >= length) {
      if (CurrentListmember.member == m) CurrentListmember = {};
      if (m->elementIndex) {
        RuntimeHeapFree(m->elementIndex);
        m->elementIndex = nullptr;
      }
      // memmove, because source and target may overlap when the value is a part of this member's
      // own data.
      std::memmove(m->data, data, length);
      m->length = length;
      m->position = m->data;
      m->currentElementExtent = 0;
      m->elementNumber = -1;
      // The atomic flag describes the value, so it is worked out afresh; the other flags stay.
      m->flags = static_cast<uint8_t>(m->flags & ~kMemberAtomic);
      if (IsAtomicValue(m->data, length)) m->flags |= kMemberAtomic;
      return m;
    }
  }
  // Otherwise a new block; a value inside the old one is copied out first.
  Byte* saved = nullptr;
  uint32_t savedReal = 0;
  if (Set* s = FindSet(set); s && s != kSetOutOfRange && member < s->slotCount && s->slots[member] && length) {
    SetMember* old = s->slots[member];
    // Tested against capacity, not length, so a value in the unused tail of the block is rescued
    // as well.
    if (old->kind != 'a' && old->kind != 'r' && old->data && data >= old->data && data < old->data + old->capacity) {
      saved = static_cast<Byte*>(RuntimeHeapAllocOrReclaim(length, &savedReal));
      std::memcpy(saved, data, length);
      data = saved;
    }
  }
  FreeSetMember(set, member);
  SetMember* m = nullptr;
  AddSetMember(set, static_cast<int32_t>(member), kind, length, &m);
  if (!m) {  // kind 0 and no bytes: the slot stays empty
    return nullptr;
  }
  if (kind == 'a') {
    auto* a = reinterpret_cast<AtomicMember*>(m);
    if (length) std::memcpy(a->data, data, length);
    if (saved) RuntimeHeapFree(saved);
    return m;
  }
  if (length) std::memcpy(m->data, data, length);
  m->elementNumber = -1;
  if (IsAtomicValue(m->data, length)) m->flags |= kMemberAtomic;
  if (saved) RuntimeHeapFree(saved);
  return m;
}

// ---- List values ----

bool IsWellFormedList(const Byte* p, uint32_t n) {
  // Checking the two ends is not enough: 01 61 02 03 01 62 02 starts and ends correctly, but the
  // depth falls to 0 at index 2, before the last byte, so it is two lists and not one.
  if (n < 2 || p[0] != 0x01 || p[n - 1] != 0x02) return false;
  uint32_t depth = 0;
  for (uint32_t i = 0; i < n; ++i) {
    if (p[i] == 0x01) {
      ++depth;
    } else if (p[i] == 0x02) {
      if (depth == 0) return false;
      if (--depth == 0 && i != n - 1) return false;
    }
  }
  return depth == 0;
}

// ---- Record members ----

RecordMember* CreateRecordMember(uint32_t arrayCapacity) {
  // A new record member has no records and length 1, the size of the single nil byte that
  // RecordListForm writes for it. arrayCapacity counts bytes, not entries.
  uint32_t real = 0;
  auto* r = static_cast<RecordMember*>(AllocZeroOrRaise(kRecordMemberSize, &real));
  r->kind = 'r';
  r->length = 1;
  r->records = static_cast<Byte**>(AllocZeroOrRaise(arrayCapacity, &real));
  r->arrayCapacity = real;
  r->cursor = static_cast<SetMember*>(AllocZeroOrRaise(kFullMemberSize, &real));
  r->cursor->kind = 'r';
  return r;
}

// A record block is a four-byte length followed by the bytes, so 3 bytes need a block of 7.
// r->length is left to the caller.
static void AppendRecord(RecordMember* r, const Byte* bytes, uint32_t n) {
  while ((r->recordCount + 1) * sizeof(Byte*) > r->arrayCapacity) GrowRecordArray(r);
  uint32_t real = 0;
  auto* block = static_cast<Byte*>(RuntimeHeapAllocOrReclaim(n + 4, &real));
  std::memcpy(block, &n, 4);
  if (n) std::memcpy(block + 4, bytes, n);
  r->records[r->recordCount++] = block;
}

// Splits a list at its top level into records. For {a|{b|c}}, 9 bytes, the separator at index 2
// ends record "a", the inner one at 5 is skipped at depth 1, and the closing byte at 8 ends record
// {b|c}. Nil gives no records, {} one empty record. On false the slot is unchanged.
bool ConvertToRecordMember(SetMember** slot) {
  SetMember* m = *slot;
  const Byte* p = m->data;
  uint32_t n = m->length;
  bool nil = n == 1 && p[0] == 0x00;
  if (!nil && !IsWellFormedList(p, n)) return false;
  RecordMember* r = CreateRecordMember(1024);
  if (!nil) {
    uint32_t depth = 0;
    uint32_t start = 1;
    for (uint32_t i = 1; i < n; ++i) {
      Byte b = p[i];
      if (b == 0x01) {
        ++depth;
      } else if (b == 0x02 && depth > 0) {
        --depth;
      } else if (depth == 0 && (b == 0x03 || b == 0x02)) {
        AppendRecord(r, p + start, i - start);
        start = i + 1;
      }
    }
    // The list form is as long as the source: one byte plus length + 1 per record, here 1 + 2 + 6
    // = 9.
    r->length = n;
  }
  if (UpperListsetStack.wildCursorMember == m || LowerListsetStack.wildCursorMember == m) ClearWildMemberCursors();
  if (CurrentListmember.member == m) CurrentListmember = {};
  *slot = reinterpret_cast<SetMember*>(r);
  // Freed last, since p points into its data while the records are copied.
  FreeMemberBlock(m);
  return true;
}

volatile long RecordListDumpMode = 0;

// Call with a null `out` to get the size, then again with a buffer of that size. Records "a" and
// "bc" give 1 + 2 + 3 = 6 bytes.
uint32_t RecordListForm(const RecordMember* r, Byte* out) {
  if (r->recordCount == 0) {
    if (out) out[0] = 0x00;
    return 1;
  }
  uint32_t total = 1;
  for (uint32_t i = 0; i < r->recordCount; ++i) {
    uint32_t n;
    const Byte* bytes;
    if (!r->records[i] && RecordListDumpMode) {
      bytes = reinterpret_cast<const Byte*>(kImproperRecordText);
      n = sizeof kImproperRecordText - 1;
    } else {
      std::memcpy(&n, r->records[i], 4);
      bytes = r->records[i] + 4;
    }
    if (out) {
      // total - 1 is the byte reserved in front of this record; the last one reserved takes the
      // closing byte after the loop.
      out[total - 1] = i == 0 ? 0x01 : 0x03;
      std::memcpy(out + total, bytes, n);
    }
    total += n + 1;
  }
  if (out) out[total - 1] = 0x02;
  return total;
}

// ---- Storage sizes asked for ahead of use (built-in Iz) ----

void ResizeMemberData(SetMember* m, uint32_t size) {
  // Image data belongs to the cached file: the member takes a copy first.
  if (m->flags & kMemberShared) UnshareMemberData(m);
  if (size <= m->capacity && m->data) return;
  // Room is never cut below the bytes the member already holds.
  if (size < m->length) size = m->length;
  // Kept as an offset because the data may move.
  uint32_t offset = m->position && m->data ? static_cast<uint32_t>(m->position - m->data) : 0;
  uint32_t real = 0;
  Byte* data = m->data ? static_cast<Byte*>(RuntimeHeapReAllocOrReclaim(size ? size : 1, m->data, &real))
                       : static_cast<Byte*>(RuntimeHeapAllocOrReclaim(size ? size : 1, &real));
  m->data = data;
  m->position = data + offset;
  m->capacity = real;
}

// Answers the capacity in bytes, or 0 when the heap refuses, leaving the old array valid. It never
// shrinks the array.
uint32_t PresizeRecordArray(RecordMember* r, uint32_t bytes) {
  if (bytes > r->arrayCapacity) {
    uint32_t real = 0;
    void* grown = RuntimeHeapReAlloc(bytes, r->records, &real);
    if (!grown) return 0;
    r->records = static_cast<Byte**>(grown);
    r->arrayCapacity = real;
  }
  return r->arrayCapacity;
}

// Answers the room for record bytes without the four-byte length, or 0 on failure. An index equal
// to recordCount appends; a larger one is refused. The bound on bytes keeps bytes + 4 from
// wrapping.
uint32_t PresizeRecord(RecordMember* r, uint32_t index, uint32_t bytes) {
  if (index > r->recordCount || bytes > 0xFFFFFFFFu - 4) return 0;
  uint32_t real = 0;
  if (index == r->recordCount) {
    // A new empty record with the room asked for (AppendEmptyRecord).
    if ((r->recordCount + 1) * sizeof(Byte*) > r->arrayCapacity) {
      uint32_t cap = r->arrayCapacity;
      // Doubles up to 65536 bytes, which become 131072; beyond that it adds 4096 at a time.
      uint32_t grown = cap == 0 ? 4 : (cap <= 0x10000 ? cap * 2 : cap + 4096);
      if (!PresizeRecordArray(r, grown)) return 0;
    }
    auto* block = static_cast<Byte*>(RuntimeHeapAlloc(bytes + 4, &real));
    if (!block) return 0;
    uint32_t zero = 0;
    std::memcpy(block, &zero, 4);
    r->records[r->recordCount++] = block;
    r->currentIndex = index;
    // An empty record adds just one control byte to the list form: nil (1) becomes {} (2), {a} (3)
    // becomes {a|} (4).
    r->length += 1;
    return real - 4;
  }
  Byte* block = r->records[index];
  real = RuntimeHeapSize(block);
  if (real < bytes + 4) {
    void* grown = RuntimeHeapReAlloc(bytes + 4, block, &real);
    if (!grown) return 0;
    r->records[index] = static_cast<Byte*>(grown);
  }
  return real - 4;
}

}  // namespace vorka
