/*
 * Allocates, grows, trims and empties the heap blocks behind list, atomic and record members. When
 * the heap refuses a growth, ReclaimSetHeap trims spare room from the sets, tries once more, and
 * the caller raises error 71 if that fails too. Trimming leaves alone the block being resized and
 * blocks in which the working value starts, since both are still in use. Record members hold an
 * array of pointers to separate blocks, each starting with a 4-byte length; NewRecordBlock builds
 * such a block and InsertRecordBlock hands it to the member.
 */
#include "sets/member_storage.h"

#include <cstring>

#include "eval/raise.h"
#include "host/memory.h"
#include "sets/evaluator_links.h"

namespace vorka {

void TrimUpperVariables(Byte* keep);

// Called after the heap lock has been released, and only by ReclaimSetHeap; null means no call.
void (*MemoryShortHook)() = nullptr;
// Called while the heap lock is held, between trimming the sets and OptimizeHeapResources.
void (*ReleaseMemoryReserveHook)() = nullptr;

namespace {

// The sum is formed in 64 bits so it cannot wrap; 1500 with unit 1024 gives 2048, and 1024 stays
// 1024.
uint32_t RoundUp(uint64_t n, uint32_t unit) { return static_cast<uint32_t>((n + unit - 1) / unit * unit); }

ElementIndexSlot* IndexSlots(SetMember* m) { return static_cast<ElementIndexSlot*>(m->elementIndex); }

// Enclosing open levels: entries 1..k whose length is known move with a
// change of n bytes (grow when n is positive).
void AdjustOpenLevels(SetMember* m, int64_t n) {
  if (!m->elementIndex) return;
  ElementIndexSlot* slots = IndexSlots(m);
  // Slot 0 describes the index itself: its offset field is the number of slots, which is why
  // levels start at 1 and stay below it.
  uint32_t capacity = slots[0].offset;
  uint32_t k = OpenLevels(m);
  for (uint32_t level = 1; level <= k && level < capacity; ++level) {
    uint32_t& length = slots[level].length;
    // Zero stands for a length not yet known, so there is nothing to correct.
    if (length == 0) continue;
    if (n >= 0)
      length += static_cast<uint32_t>(n);
    else
      length = length > static_cast<uint32_t>(-n) ? length - static_cast<uint32_t>(-n) : 0;
  }
}

// TrimMember refuses these sets with 42 and ReleaseSetStorage passes over them; the upper
// variables get their own treatment at its end.
bool IsSystemSet(uint32_t set) {
  return set == CurrentCodeset || set == UpperVariableSet || set == LowerVariableSet || set == WindowWorkSet ||
         set == NamedMemberSet || set == SharedExchangeSet;
}

// A block that holds the working value stays as it is: the routine that
// asked for memory may still read its argument there.
bool HoldsWorkingValue(const Byte* start, uint32_t size) {
  return start && !WorkingValue.empty() && WorkingValue.start >= start && WorkingValue.start < start + size;
}

// Shrinks a block to `size` through the heap; answers the block (the old one
// when the heap refuses, which shrinking may do and which costs nothing).
Byte* ShrinkBlock(Byte* block, uint32_t size, uint32_t* capacity) {
  uint32_t real = 0;
  // A size of 0 is raised to 1 so that a real block remains. The capacity is updated only on
  // success and so keeps matching the block.
  void* moved = RuntimeHeapReAlloc(size ? size : 1, block, &real);
  if (!moved) return block;
  *capacity = real;
  return static_cast<Byte*>(moved);
}

// `keep` is the block a caller is about to resize; moving it here would leave that caller with a
// stale pointer.
void TrimMemberStorage(SetMember* m, const void* keep) {
  if (m->flags & kMemberShared) return;  // image-backed data belongs to the file
  if (m->kind == 'a') {
    auto* a = reinterpret_cast<AtomicMember*>(m);
    if (!a->data || a->data == keep || a->capacity <= a->length) return;
    if (HoldsWorkingValue(a->data, a->capacity)) return;
    a->data = ShrinkBlock(a->data, a->length, &a->capacity);
    return;
  }
  if (m->kind == 'r') {
    auto* r = reinterpret_cast<RecordMember*>(m);
    if (r->openDepth) return;
    uint32_t array = r->recordCount * 4 < 4 ? 4 : r->recordCount * 4;
    // The block may be larger than the capacity (the array grows ahead of it).
    if (r->records && r->records != keep && RuntimeHeapSize(r->records) > array)
      r->records = reinterpret_cast<Byte**>(ShrinkBlock(reinterpret_cast<Byte*>(r->records), array, &r->arrayCapacity));
    for (uint32_t i = 0; i < r->recordCount; ++i) {
      Byte* rec = r->records[i];
      if (!rec || rec == keep) continue;
      // The 4 bytes are the length prefix: a record of 10 bytes needs a block of 14.
      uint32_t want = RecordLength(rec) + 4, capacity = RuntimeHeapSize(rec);
      if (capacity <= want) continue;
      if (HoldsWorkingValue(rec, capacity)) continue;
      r->records[i] = ShrinkBlock(rec, want, &capacity);
    }
    return;
  }
  if (m->kind == 'X' || m->openDepth || !m->data || m->data == keep || m->capacity <= m->length) return;
  if (HoldsWorkingValue(m->data, m->capacity)) return;
  // The position is a pointer into the data, so it is carried over as an offset in case the block
  // moves.
  uint32_t offset = m->position ? static_cast<uint32_t>(m->position - m->data) : 0;
  m->data = ShrinkBlock(m->data, m->length, &m->capacity);
  m->position = m->data + offset;
  // The next growth starts again with the smallest unit, 1024 bytes.
  m->growthStep = 0;
}

void ReleaseSetStorage(void* keep) {
  for (uint32_t set = 3; set < SetRegistryCount(); ++set) {
    if (IsSystemSet(set)) continue;
    Set* s = FindSet(set);
    if (!s || s == kSetOutOfRange) continue;
    // kNoMemberNames is a marker and not a block, so it must not reach the heap's free.
    if (s->memberNameIndex && s->memberNameIndex != kNoMemberNames && s->memberNameIndex != keep) {
      RuntimeHeapFree(s->memberNameIndex);
      s->memberNameIndex = nullptr;
    }
    for (uint32_t k = 0; k < s->slotCount; ++k)
      if (s->slots[k]) TrimMemberStorage(s->slots[k], keep);
  }
  // The upper variables are trimmed unless one of them holds the working value.
  if (UpperVariableSet != kNoSet) {
    for (uint32_t k = 0; k < 26; ++k) {
      SetMember* m = GetSetMember(UpperVariableSet, k);
      if (m && m->data != keep && HoldsWorkingValue(m->data, m->capacity)) return;
    }
  }
  // The caller goes on reading its argument through WorkingValue, so the range is put back after
  // the trim.
  ValueRange kept = WorkingValue;
  TrimUpperVariables(static_cast<Byte*>(keep));
  WorkingValue = kept;
}

// Returns with the runtime heap still locked; each caller must unlock it.
void FreeUpSetHeap(void* keep) {
  LockRuntimeHeap();
  ReleaseSetStorage(keep);
  if (ReleaseMemoryReserveHook) ReleaseMemoryReserveHook();
  OptimizeHeapResources();
}

}  // namespace

// With openDepth 3 a member of kind 'L' has 3 open levels and the other kinds have 2; depth 0
// gives 0 for both.
uint32_t OpenLevels(const SetMember* m) {
  if (m->kind == 'L') return m->openDepth;
  return m->openDepth ? m->openDepth - 1u : 0u;
}

// Holds the heap lock from the trim through the second attempt, so another thread that takes this
// lock cannot use up the freed room in between. Answers null when the attempt fails; a given
// `block` is then still the caller's.
void* ReclaimSetHeap(uint32_t size, void* block, uint32_t* real) {
  FreeUpSetHeap(block);
  void* answer = block ? RuntimeHeapReAlloc(size, block, real) : RuntimeHeapAlloc(size, real);
  UnlockRuntimeHeap();
  if (MemoryShortHook) MemoryShortHook();
  return answer;
}

void ReclaimSetHeapQuiet() {
  FreeUpSetHeap(nullptr);
  UnlockRuntimeHeap();
}

// Lengthens the data by n bytes and, when `gap` is given, moves the tail up to open a hole there.
// Growth may move the block, so callers must go on with the returned pointer and drop older ones
// into the data. Errors are raised before the length changes.
Byte* ReserveMemberSpace(SetMember* m, Byte* gap, uint32_t n) {
  uint32_t h = m->kind == 'r' ? 4 : 0;
  uint64_t needed = static_cast<uint64_t>(m->length) + n;
  uint32_t oldLength = m->length;
  if (needed + h > m->capacity || !m->data) {
    if (needed > kMaxMemberData) RaiseErrorExtra(71, static_cast<uint32_t>(needed > 0xFFFFFFFFu ? 0xFFFFFFFFu : needed));
    // Both pointers are turned into offsets while the old block is still valid.
    uint32_t gapOffset = gap ? static_cast<uint32_t>(gap - m->data) : 0;
    uint32_t posOffset = m->position && m->data ? static_cast<uint32_t>(m->position - m->data) : 0;
    uint32_t size;
    Byte* block = m->data ? m->data - h : nullptr;
    if (!block) {
      size = RoundUp(needed + h, 1024);
    } else if (h == 0) {
      // The unit doubles with each growth, so repeated appends copy less often. With step 0, 1500
      // needed bytes give 2048 and 2048 give 3072: there is always some room to spare.
      uint32_t unit = 1024u << m->growthStep;
      size = static_cast<uint32_t>((needed + unit) / unit * unit);
    } else {
      size = RoundUp(2 * needed + 4, 1024);
    }
    uint32_t real = 0;
    void* moved = block ? RuntimeHeapReAlloc(size, block, &real) : RuntimeHeapAlloc(size, &real);
    if (!moved) {
      // Goes back to small units while memory is short; the step is 1 after this growth, so the
      // next unit is 2048.
      m->growthStep = 0;
      moved = ReclaimSetHeap(size, block, &real);
      if (!moved) RaiseErrorExtra(71, static_cast<uint32_t>(needed + h));
    }
    m->data = static_cast<Byte*>(moved) + h;
    m->capacity = real;
    // The cap of 12 holds the unit at 4 MB.
    if (m->growthStep < 12) ++m->growthStep;
    m->position = m->data + posOffset;
    if (gap) gap = m->data + gapOffset;
  }
  m->length = static_cast<uint32_t>(needed);
  if (gap) {
    AdjustOpenLevels(m, n);
    // Only the old bytes from the gap onward move: with old length 10, gap at 4 and n 3, six bytes
    // go from offset 4 to 7.
    std::memmove(gap + n, gap, m->data + oldLength - gap);
  }
  return gap;
}

// Removes n bytes at p, cut down to what follows p: at offset 8 of 10 bytes, a request for 5
// removes 2. The block keeps its size, and m->position is not corrected.
void ShrinkMemberData(SetMember* m, uint32_t n, Byte* p) {
  Byte* end = m->data + m->length;
  if (n > static_cast<uint32_t>(end - p)) n = static_cast<uint32_t>(end - p);
  std::memmove(p, p + n, end - (p + n));
  m->length -= n;
  AdjustOpenLevels(m, -static_cast<int64_t>(n));
}

void TrimMember(uint32_t set, SetMember* m) {
  if (IsSystemSet(set)) RaiseError(42);
  TrimMemberStorage(m, nullptr);
}

// `depth` decides whether openDepth is cleared too; without it the member stays open at its
// present level. Proxies of kind 'X' are left untouched.
void ResetMemberCursor(SetMember* m, bool depth) {
  if (m->kind == 'r') {
    auto* r = reinterpret_cast<RecordMember*>(m);
    r->currentIndex = 0;
    if (depth) r->openDepth = 0;
    return;
  }
  if (m->kind == 'a') {
    reinterpret_cast<AtomicMember*>(m)->position = 0;
    return;
  }
  if (m->kind == 'X') return;
  m->position = m->data;
  if (depth) m->openDepth = 0;
  m->elementNumber = 0;
  m->currentElementExtent = 0;
}

// The end differs by kind: records and atomic data stand one past the last item, while list data
// stands on its last byte, offset 9 for length 10.
void PositionAtEnd(SetMember* m) {
  if (m->kind == 'r') {
    auto* r = reinterpret_cast<RecordMember*>(m);
    r->currentIndex = r->recordCount;
  } else if (m->kind == 'a') {
    auto* a = reinterpret_cast<AtomicMember*>(m);
    a->position = a->length;
  } else {
    m->position = m->data && m->length ? m->data + m->length - 1 : m->data;
    m->elementNumber = -1;
    m->currentElementExtent = 0;
  }
}

// The new member is a valid nil list of length 1, hence at least one byte of data. The slot is
// filled last, so it stays null if an allocation raises.
SetMember* CreateListmember(uint32_t size, SetMember** slot) {
  if (!slot) RaiseError(36);
  if (*slot) RaiseError(57);
  uint32_t real = 0;
  auto* m = static_cast<SetMember*>(RuntimeHeapAllocOrReclaim(kFullMemberSize, &real));
  std::memset(m, 0, kFullMemberSize);
  m->kind = 'L';
  uint32_t block = size ? size : 1;
  auto* data = static_cast<Byte*>(RuntimeHeapAllocOrReclaim(block, &real));
  m->data = m->position = data;
  m->capacity = real;
  m->length = 1;
  data[0] = kNilByte;
  *slot = m;
  return m;
}

// `size` only reserves room: the length stays 0 until the caller sets it, and size 0 leaves the
// data pointer null.
AtomicMember* CreateAtomicMember(uint32_t size, SetMember** slot) {
  if (!slot) RaiseError(36);
  if (*slot) RaiseError(57);
  uint32_t real = 0;
  auto* a = static_cast<AtomicMember*>(RuntimeHeapAllocOrReclaim(kAtomicMemberSize, &real));
  std::memset(a, 0, kAtomicMemberSize);
  a->kind = 'a';
  if (size) {
    a->data = static_cast<Byte*>(RuntimeHeapAllocOrReclaim(size, &real));
    a->capacity = real;
  }
  *slot = reinterpret_cast<SetMember*>(a);
  return a;
}

void GrowRecordArray(RecordMember* r) {
  LockRuntimeHeap();
  uint32_t cap = r->arrayCapacity;
  // Capacities are in bytes, not records: 4, 8, 16 and so on up to 65536, then 131072, then 135168
  // in steps of 4096.
  uint64_t step = cap == 0 ? 4 : cap <= 0x10000 ? static_cast<uint64_t>(cap) * 2 : static_cast<uint64_t>(cap) + 4096;
  if (step > 0xFFFFFFFFu) {
    UnlockRuntimeHeap();
    RaiseErrorExtra(71, 0xFFFFFFFFu);
  }
  uint32_t grown = static_cast<uint32_t>(step);
  if (grown > 0x10000 && r->records) {
    // Past 64 KB the capacity rises by 4 KB a step, but the block itself grows
    // by doubling: a long run of appends would otherwise copy the whole array
    // once per 1024 records. The capacity stays the stepped one.
    uint32_t block = RuntimeHeapSize(r->records);
    if (block >= grown) {
      r->arrayCapacity = grown;
      UnlockRuntimeHeap();
      return;
    }
    // If the block is 131072 bytes and 135168 are wanted, 262144 are requested; the next 31 steps
    // then only raise the capacity. A refused doubling falls through to a request for the stepped
    // size.
    uint64_t ahead = 2ull * block;
    uint32_t real = 0;
    void* moved = ahead <= 0x7FFFFFFFu ? RuntimeHeapReAlloc(static_cast<uint32_t>(ahead), r->records, &real) : nullptr;
    if (moved) {
      r->records = static_cast<Byte**>(moved);
      r->arrayCapacity = grown;
      UnlockRuntimeHeap();
      return;
    }
  }
  uint32_t real = 0;
  void* moved = r->records ? RuntimeHeapReAlloc(grown, r->records, &real) : RuntimeHeapAlloc(grown, &real);
  // Released before the reclaim, which takes the lock for itself.
  UnlockRuntimeHeap();
  if (!moved) moved = ReclaimSetHeap(grown, r->records, &real);
  if (!moved) RaiseErrorExtra(71, grown);
  r->records = static_cast<Byte**>(moved);
  r->arrayCapacity = grown > 0x10000 ? grown : real;
}

// Answers the start of the block, so the record's bytes begin 4 further on. The block belongs to
// the caller until InsertRecordBlock stores it.
Byte* NewRecordBlock(const Byte* bytes, uint32_t n) {
  if (n > kMaxMemberData) RaiseErrorExtra(71, n);
  uint32_t real = 0;
  auto* block = static_cast<Byte*>(RuntimeHeapAllocOrReclaim(n + 4, &real));
  std::memcpy(block, &n, 4);
  if (n) std::memmove(block + 4, bytes, n);
  return block;
}

void InsertRecordBlock(RecordMember* r, uint32_t index, Byte* block) {
  while ((r->recordCount + 1) * sizeof(Byte*) > r->arrayCapacity) GrowRecordArray(r);
  // An index past the end appends: index 9 with three records becomes 3.
  if (index > r->recordCount) index = r->recordCount;
  std::memmove(r->records + index + 1, r->records + index, (r->recordCount - index) * sizeof(Byte*));
  r->records[index] = block;
  ++r->recordCount;
}

// Frees the records but leaves an array ready for new ones: one of up to 1024 bytes is reused, a
// larger or missing one is replaced.
void ClearRecordMember(RecordMember* r) {
  for (uint32_t i = 0; i < r->recordCount; ++i)
    if (r->records[i]) RuntimeHeapFree(r->records[i]);
  if (r->arrayCapacity > 1024 || !r->records) {
    uint32_t real = 0;
    auto* array = static_cast<Byte**>(RuntimeHeapAllocOrReclaim(1024, &real));
    if (r->records) RuntimeHeapFree(r->records);
    r->records = array;
    r->arrayCapacity = real;
  }
  // A member without records counts as a nil list, which is one byte long.
  r->length = 1;
  r->currentIndex = 0;
  r->openDepth = 0;
  r->recordCount = 0;
}

// Splits a list into one record per top-level element; separators inside nested lists stay part of
// their record. Nil adds nothing, and a malformed list raises 3 before any record is added.
void AppendRecordsFromList(RecordMember* r, const Byte* p, uint32_t n) {
  if (n == 0 || (n == 1 && p[0] == kNilByte)) return;
  if (!IsWellFormedList(p, n)) RaiseError(3);
  // Read before the loop, which raises the count.
  bool empty = r->recordCount == 0;
  uint32_t depth = 0, start = 1;
  for (uint32_t i = 1; i < n; ++i) {
    Byte b = p[i];
    if (b == kListOpen) {
      ++depth;
    } else if (b == kListClose && depth > 0) {
      --depth;
    } else if (depth == 0 && (b == kListSeparator || b == kListClose)) {
      InsertRecordBlock(r, r->recordCount, NewRecordBlock(p + start, i - start));
      start = i + 1;
    }
  }
  // Keeps the length the records would have as one list. {ab|c} in an empty member gives 6;
  // appending {d} gives 6 + 3 - 1 = 8, the size of {ab|c|d}, as two brackets go and one separator
  // comes.
  r->length = empty ? n : r->length + n - 1;
}

}  // namespace vorka
