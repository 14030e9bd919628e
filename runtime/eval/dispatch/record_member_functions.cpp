// The member functions of record members (kind 'r'): at record level the
// cursor is a record index; an opened record is walked as a list through the
// record cursor member with the list-member routines, and every change made
// there is written back into the record (its length word, the member's
// length and, when the block moved, the record array).
#include <cstring>
#include <utility>

#include "dispatch/dispatch.h"
#include "dispatch/member_functions.h"
#include "eval/datastack.h"
#include "eval/raise.h"
#include "eval/values/collation.h"
#include "eval/values/decimal.h"
#include "host/memory.h"
#include "sets/member_storage.h"

namespace vorka {

namespace {

RecordMember* Rec(SetMember** slot) { return reinterpret_cast<RecordMember*>(*slot); }

void False() { WorkingValue = {DataStackTop, DataStackTop}; }
void True() {
  ReserveDataStackBytes(DataStackTop, 1);
  *DataStackTop = kTrueByte;
  WorkingValue = {DataStackTop, DataStackTop + 1};
}
void Nil() {
  ReserveDataStackBytes(DataStackTop, 1);
  *DataStackTop = kNilByte;
  WorkingValue = {DataStackTop, DataStackTop + 1};
}
void Number(uint32_t n) { WorkingValue = {DataStackTop, EmitDecimalOnDataStack(DataStackTop, n)}; }

// A member built elsewhere may carry an index beyond its records.
uint32_t Index(RecordMember* r) {
  // The clamp is stored, not just returned. Afterwards the index lies in 0..recordCount, and
  // recordCount itself means "past the last record".
  if (r->currentIndex > r->recordCount) r->currentIndex = r->recordCount;
  return r->currentIndex;
}
Byte* Record(RecordMember* r, uint32_t i) {
  Byte* block = r->records[i];
  if (!block) RaiseError(41);
  return block;
}
// A block is a 4-byte length word followed by the record's bytes. The range points into the block
// and holds only until that block is changed or freed.
ValueRange RecordBytes(RecordMember* r, uint32_t i) {
  Byte* block = Record(r, i);
  return {block + 4, block + 4 + RecordLength(block)};
}

// The member's length is that of its list form: one opening bracket, then each record plus one
// separator or closing bracket. Records of 3 and 5 bytes give 1 + 4 + 6 = 11.
void RecomputeLength(RecordMember* r) {
  uint64_t length = 1;
  for (uint32_t i = 0; i < r->recordCount; ++i) length += RecordLength(Record(r, i)) + 1ull;
  r->length = static_cast<uint32_t>(length);
}

// Needs i below recordCount. currentIndex is left alone, so after removing the current record it
// names the one that followed, or the end.
void RemoveRecord(RecordMember* r, uint32_t i) {
  Byte* block = r->records[i];
  uint32_t n = block ? RecordLength(block) : 0;
  std::memmove(r->records + i, r->records + i + 1, (r->recordCount - i - 1) * sizeof(Byte*));
  --r->recordCount;
  r->length -= n + 1;
  if (block) RuntimeHeapFree(block);
}

// The bytes are copied into a new block before the array is touched; the extra 1 is the record's
// separator in the list form.
void InsertCopy(RecordMember* r, uint32_t i, ValueRange v) {
  Byte* block = NewRecordBlock(v.start, v.length());
  InsertRecordBlock(r, i, block);
  r->length += v.length() + 1;
}

// ---- The opened record ----

void OpenCursor(RecordMember* r) {
  SetMember* c = r->cursor;
  if (!c) RaiseError(44);
  Byte* block = Record(r, r->currentIndex);
  // The element index belongs to the record opened before and would not fit the bytes of this one.
  if (c->elementIndex) {
    RuntimeHeapFree(c->elementIndex);
    c->elementIndex = nullptr;
  }
  // The cursor works directly on the record's block, not on a copy, which is why SyncRecord must
  // run after each routine that may change or move it.
  c->data = block + 4;
  c->length = RecordLength(block);
  c->capacity = RuntimeHeapSize(block);
  c->kind = 'r';
  c->flags = 0;
  c->openDepth = 1;
  c->growthStep = 0;
  c->position = c->data;
  c->elementNumber = 0;
  c->currentElementExtent = 0;
}

// What a list-member routine changed in the cursor member goes back into
// the record.
void SyncRecord(RecordMember* r) {
  SetMember* c = r->cursor;
  // The row-1 routines never write the length word: it still holds the
  // record's old length, in the old block or in the one it moved to.
  Byte* block = c->data - 4;
  uint32_t old = RecordLength(block);
  // The block may have moved, so the array takes its present address. With a member length of 30,
  // a record growing from 10 to 14 bytes gives 30 - 10 + 14 = 34.
  r->records[r->currentIndex] = block;
  r->length = r->length - old + c->length;
  std::memcpy(block, &c->length, 4);
}

void OnOpenRecord(uint32_t letter, SetMember** slot, ValueRange argument) {
  RecordMember* r = Rec(slot);
  if (r->currentIndex >= r->recordCount || !r->cursor || !r->cursor->data) RaiseError(44);
  SetMember** cursorSlot = &r->cursor;
  // The cursor's length word is written after every routine, so that a
  // routine that raised half-way never leaves the record and member apart.
  ListmemberCursor kept = CurrentListmember;
  RunListMemberFunction(letter, cursorSlot, argument);
  SyncRecord(r);
  // The list routine may select the cursor member as the current listmember; the selection made by
  // the caller is put back.
  CurrentListmember = kept;
}

// ---- Scans ----

void MatchScan(SetMember** slot, ValueRange key, bool wildcard) {
  // The scan begins at the current record, not at the first. A match leaves the index on it and
  // answers the key; no match leaves the index at recordCount. An empty key is refused without
  // moving beyond the clamp.
  RecordMember* r = Rec(slot);
  uint32_t i = Index(r);
  if (key.empty()) return False();
  for (; i < r->recordCount; ++i) {
    ValueRange e = RecordBytes(r, i);
    if (KeyMatchesElement(e.start, e.end, key.start, key.end, wildcard)) break;
  }
  r->currentIndex = i;
  if (i < r->recordCount) WorkingValue = key; else False();
}

// The argument skip is the comparison result that may be passed over. Any other result except
// equality ends the scan, with the index on the record that stopped it, which is where the key
// would be inserted.
void OrderedScan(SetMember** slot, ValueRange key, int skip) {
  RecordMember* r = Rec(slot);
  uint32_t i = Index(r);
  if (key.empty()) return False();
  bool found = false;
  for (; i < r->recordCount; ++i) {
    ValueRange e = RecordBytes(r, i);
    int c = CollateCompareListsBounded(e.start, e.end, key.start, key.end);
    if (c == kCollateEqual) {
      found = true;
      break;
    }
    if (c != skip) break;
  }
  r->currentIndex = i;
  if (found) WorkingValue = key; else False();
}

// The record is the left operand: kCollateLess means that the record sorts before the key.
int CompareAt(RecordMember* r, uint32_t i, ValueRange key) {
  ValueRange e = RecordBytes(r, i);
  return CollateCompareListsBounded(e.start, e.end, key.start, key.end);
}

// ---- The letters at record level ----

void FunA(uint32_t, SetMember** slot, ValueRange) {
  RecordMember* r = Rec(slot);
  // With three records this is true at index 0 and 1, false at 2 and at the end position 3.
  if (Index(r) + 1 < r->recordCount) True(); else False();
}
void FunB(uint32_t, SetMember** slot, ValueRange) {
  RecordMember* r = Rec(slot);
  if (r->recordCount > 0 && Index(r) > 0) True(); else False();
}
void FunC(uint32_t letter, SetMember** slot, ValueRange v) {
  RecordMember* r = Rec(slot);
  if (r->openDepth == 0) RaiseError(45);
  // Above depth 1 a list inside the record is open, so the letter goes to the list routine; at
  // depth 1 the record itself is closed.
  if (r->cursor && r->cursor->openDepth > 1) return OnOpenRecord(letter, slot, v);
  r->openDepth = 0;
}
void FunD(uint32_t, SetMember** slot, ValueRange) {
  RecordMember* r = Rec(slot);
  uint32_t i = Index(r);
  if (i >= r->recordCount) return False();
  ValueRange e = RecordBytes(r, i);
  // The bytes must reach the data stack before RemoveRecord frees the block they lie in.
  CopyValueBytes(DataStackTop, e.start, e.length());
  WorkingValue = {DataStackTop, DataStackTop + e.length()};
  RemoveRecord(r, i);
}
void FunE(uint32_t, SetMember** slot, ValueRange key) { MatchScan(slot, key, false); }
void FunY(uint32_t, SetMember** slot, ValueRange key) { MatchScan(slot, key, true); }
void FunF(uint32_t, SetMember** slot, ValueRange) { Rec(slot)->currentIndex = 0; }

// Finds the key by binary search, which needs the records in ascending collation order. The index
// ends on the first equal record or, when there is none, on the first greater one, so an insertion
// there keeps the order.
void FunG(uint32_t, SetMember** slot, ValueRange key) {
  RecordMember* r = Rec(slot);
  int32_t balance = 0;
  for (const Byte* p = key.start; p < key.end; ++p) {
    if (*p == kListOpen) ++balance;
    else if (*p == kListClose && --balance < 0) RaiseError(11);
  }
  if (balance) RaiseError(11);
  if (r->openDepth) RaiseError(44);
  if (key.length() == 1 && key.start[0] == kNilByte) {
    r->currentIndex = 0;
    WorkingValue = key;
    return;
  }
  uint32_t count = r->recordCount;
  if (count == 0) return False();
  // The two ends are tested first. They settle keys outside the range, and leave the loop with a
  // first record below the key and a last one not below it.
  int first = CompareAt(r, 0, key);
  if (first != kCollateLess) {
    r->currentIndex = 0;
    if (first == kCollateEqual) WorkingValue = key; else False();
    return;
  }
  int last = CompareAt(r, count - 1, key);
  if (last == kCollateLess) {
    r->currentIndex = count;
    return False();
  }
  uint32_t lo = 0, hi = count - 1;
  bool found = false;
  if (last == kCollateEqual) {
    lo = hi = count - 1;
    found = true;
  }
  while (lo < hi) {
    uint32_t span = hi - lo;
    // Both forms give a middle below hi, so setting hi to mid shortens the span each time: 0..4
    // gives 1, 0..5 gives 2.
    uint32_t mid = lo + ((span & 1) ? span / 2 : (span - 1) / 2);
    int c = CompareAt(r, mid, key);
    if (c == kCollateLess) {
      lo = mid + 1;
    } else if (c == kCollateGreater) {
      hi = mid;
    } else {
      lo = hi = mid;
      found = true;
    }
  }
  if (!found && lo < count && CompareAt(r, lo, key) == kCollateEqual) found = true;
  // The search may hit any record in a run of equal ones; stepping back finds the first, at a cost
  // that grows with the run.
  if (found)
    while (lo > 0 && CompareAt(r, lo - 1, key) == kCollateEqual) --lo;
  r->currentIndex = lo;
  if (found) WorkingValue = key; else False();
}

void FunH(uint32_t, SetMember** slot, ValueRange) { Number(Index(Rec(slot))); }
void FunI(uint32_t, SetMember** slot, ValueRange v) {
  RecordMember* r = Rec(slot);
  InsertCopy(r, Index(r), v);
  WorkingValue = v;
}
void FunJ(uint32_t, SetMember** slot, ValueRange v) {
  RecordMember* r = Rec(slot);
  InsertCopy(r, r->recordCount, v);
  // The count is read after the insertion, so the index stands past the new record.
  r->currentIndex = r->recordCount;
  WorkingValue = v;
}
void FunR(uint32_t, SetMember** slot, ValueRange) {
  RecordMember* r = Rec(slot);
  uint32_t i = Index(r);
  if (i >= r->recordCount) return False();
  // The answer is a view into the record, not a copy. U and W therefore have to cope with a value
  // that lies in a record they are about to replace.
  WorkingValue = RecordBytes(r, i);
}
void FunK(uint32_t letter, SetMember** slot, ValueRange v) {
  FunR(letter, slot, v);
  RecordMember* r = Rec(slot);
  // Index has already run in FunR, so the test is enough to stop at the end position, where the
  // answer is empty and the index stays.
  if (r->currentIndex < r->recordCount) ++r->currentIndex;
}
void FunL(uint32_t, SetMember** slot, ValueRange) {
  RecordMember* r = Rec(slot);
  if (r->recordCount > 0) r->currentIndex = r->recordCount - 1;
}
void FunM(uint32_t, SetMember** slot, ValueRange) {
  RecordMember* r = Rec(slot);
  if (r->recordCount > 0 && Index(r) < r->recordCount) True(); else False();
}
void FunN(uint32_t, SetMember** slot, ValueRange) {
  RecordMember* r = Rec(slot);
  if (Index(r) < r->recordCount) ++r->currentIndex;
}
void FunO(uint32_t, SetMember** slot, ValueRange) {
  RecordMember* r = Rec(slot);
  uint32_t i = Index(r);
  if (i >= r->recordCount) RaiseError(40);
  ValueRange e = RecordBytes(r, i);
  bool list = e.length() >= 1 && e.start[0] == kListOpen;
  bool nil = e.length() >= 1 && e.start[0] == kNilByte;
  if (!list && !nil) RaiseError(40);
  if (!r->cursor) RaiseError(44);
  // The cursor is set up before openDepth, so an error raised in OpenCursor leaves the record
  // closed.
  OpenCursor(r);
  r->openDepth = 1;
}
void FunP(uint32_t, SetMember** slot, ValueRange) {
  RecordMember* r = Rec(slot);
  if (Index(r) > 0) --r->currentIndex;
}
void FunQ(uint32_t, SetMember** slot, ValueRange) {
  RecordMember* r = Rec(slot);
  uint32_t i = Index(r);
  if (i >= r->recordCount) return False();
  // The first byte alone decides: a list answers true, the nil byte nil, and any other value
  // false, like an empty or absent record.
  ValueRange e = RecordBytes(r, i);
  if (e.empty()) return False();
  if (e.start[0] == kListOpen) return True();
  if (e.start[0] == kNilByte) return Nil();
  False();
}

// ---- S ----

bool Before(Byte mode, const Byte* a, const Byte* b) {
  uint32_t la = RecordLength(a), lb = RecordLength(b);
  const Byte *pa = a + 4, *pb = b + 4;
  // A and D use the collation, ascending and descending; C and the remaining mode, R, do the same
  // on plain bytes.
  switch (mode) {
    case 'A': return CollateCompare(pa, pa + la, pb, pb + lb) == kCollateLess;
    case 'D': return CollateCompare(pa, pa + la, pb, pb + lb) == kCollateGreater;
    case 'C': return CompareBytes(pa, pa + la, pb, pb + lb) == kCollateLess;
    default: return CompareBytes(pa, pa + la, pb, pb + lb) == kCollateGreater;
  }
}

// Top-down merge sort of the pointers; the right half has the extra
// element and is sorted first; a left record goes first only when strictly
// before the right one, so equal records come out reversed.
void MergeSort(Byte mode, Byte** a, Byte** scratch, uint32_t n) {
  if (n < 2) return;
  uint32_t left = n / 2;
  MergeSort(mode, a + left, scratch, n - left);
  MergeSort(mode, a, scratch, left);
  // Both halves are done with the shared scratch area by now, so one area of n pointers serves
  // every level. The run is copied there and merged back into place.
  std::memcpy(scratch, a, n * sizeof(Byte*));
  uint32_t i = 0, j = left, k = 0;
  while (i < left && j < n) a[k++] = Before(mode, scratch[i], scratch[j]) ? scratch[i++] : scratch[j++];
  while (i < left) a[k++] = scratch[i++];
  while (j < n) a[k++] = scratch[j++];
}

Byte** ScratchPointers(ValueRange option, uint32_t count) {
  Byte* scratch = DataStackTop;
  // An option lying above the stack top would be overwritten by the scratch area, which therefore
  // starts after it.
  if (option.end > scratch && option.end <= DataStack.committedEnd) scratch = option.end;
  // Rounds up to a multiple of 4: an address ending in 1 goes to 4, one ending in 4 stays.
  uintptr_t aligned = (reinterpret_cast<uintptr_t>(scratch) + 3) & ~uintptr_t(3);
  scratch = reinterpret_cast<Byte*>(aligned);
  ReserveDataStackBytes(scratch, count * sizeof(Byte*));
  return reinterpret_cast<Byte**>(scratch);
}

// Moves the named records to the end, in the order named, and keeps the others in front in their
// old order. Records a, b, c, d with {2|0} become b, d, c, a. The index returns to 0 even when the
// list is then refused.
void SortByIndexList(RecordMember* r, ValueRange option) {
  uint32_t count = r->recordCount;
  r->currentIndex = 0;
  // One area holds three parts: the new order, one mark byte per record, and the named pointers.
  // For 5 records the named part starts at slot 5 + 2 + 1 = 8 and ends before 13, within the 17
  // reserved.
  Byte** order = ScratchPointers(option, 3 * count + 2);
  Byte* taken = reinterpret_cast<Byte*>(order + count);
  std::memset(taken, 0, count);
  uint32_t named = 0;
  Byte** namedList = order + count + (count + 3) / 4 + 1;
  // Read the whole list first: a refused list leaves the order unchanged.
  const Byte* p = option.start + 1;
  while (p < option.end) {
    const Byte* q = p;
    uint32_t n = ParseDecimalAdvance(&q, option.end);
    if (q == p && (*q != kListSeparator && *q != kListClose)) RaiseError(11);
    if (n >= count) RaiseError(11);
    // Naming a record twice would put its block into the array twice and leave another record out.
    if (taken[n]) RaiseError(4);
    taken[n] = 1;
    namedList[named++] = r->records[n];
    while (q < option.end && *q != kListSeparator && *q != kListClose) ++q;
    if (q >= option.end || *q == kListClose) break;
    p = q + 1;
  }
  uint32_t k = 0;
  for (uint32_t i = 0; i < count; ++i)
    if (!taken[i]) order[k++] = r->records[i];
  for (uint32_t i = 0; i < named; ++i) order[k++] = namedList[i];
  std::memcpy(r->records, order, count * sizeof(Byte*));
}

void FunS(uint32_t, SetMember** slot, ValueRange option) {
  RecordMember* r = Rec(slot);
  if (option.empty()) return;
  // Raises error 41 for a missing block before anything moves, so the steps below can read each
  // block directly.
  for (uint32_t i = 0; i < r->recordCount; ++i) Record(r, i);
  if (option.start[0] == kListOpen) {
    SortByIndexList(r, option);
    WorkingValue = option;
    return;
  }
  Byte mode = option.start[0];
  int duplicates = 0;
  // K drops repeated and empty records; k drops repeated ones but keeps the first empty one. The
  // suffix counts only in an option of exactly two bytes.
  if (option.length() == 2) duplicates = option.start[1] == 'K' ? 1 : option.start[1] == 'k' ? -1 : 0;
  r->currentIndex = 0;
  if (r->recordCount < 2) {
    if (r->recordCount == 1 && duplicates == 1 && RecordLength(r->records[0]) == 0) RemoveRecord(r, 0);
    WorkingValue = option;
    return;
  }
  if (mode == 'F' && option.length() == 1) {
    for (uint32_t i = 0, j = r->recordCount - 1; i < j; ++i, --j) std::swap(r->records[i], r->records[j]);
  } else if (mode == 'A' || mode == 'D' || mode == 'C' || mode == 'R') {
    Byte** scratch = ScratchPointers(option, r->recordCount);
    MergeSort(mode, r->records, scratch, r->recordCount);
  }
  // Each record is compared with the last one kept, so only neighbours count as repeated. The
  // records a, a, empty, b become a, b under K and a, empty, b under k.
  if (duplicates) {
    uint32_t kept = 0;
    bool emptyKept = false;
    for (uint32_t i = 0; i < r->recordCount; ++i) {
      Byte* rec = r->records[i];
      uint32_t n = RecordLength(rec);
      bool drop;
      if (n == 0) {
        drop = !(duplicates == -1 && !emptyKept);
        if (!drop) emptyKept = true;
      } else {
        Byte* last = kept ? r->records[kept - 1] : nullptr;
        drop = last && RecordLength(last) == n && std::memcmp(last + 4, rec + 4, n) == 0;
      }
      if (drop) RuntimeHeapFree(rec); else r->records[kept++] = rec;
    }
    r->recordCount = kept;
    // The dropped records were freed without adjusting the member's length, so it is summed
    // afresh.
    RecomputeLength(r);
  }
  WorkingValue = option;
}

void FunT(uint32_t, SetMember** slot, ValueRange arg) {
  RecordMember* r = Rec(slot);
  bool listForm = !arg.empty() && arg.start[0] == kListOpen;
  const Byte* p = listForm ? arg.start + 1 : arg.start;
  uint32_t n = ParseDecimalAdvance(&p, arg.end);
  // The form {n} makes position n reachable: with 3 records, {5} adds two empty ones, sets the
  // index to 5 and answers 5.
  if (listForm) {
    if (p >= arg.end || *p != kListClose || p + 1 != arg.end) RaiseError(4);
    if (n < r->recordCount) {
      r->currentIndex = n;
    } else {
      while (r->recordCount < n) InsertCopy(r, r->recordCount, {DataStackTop, DataStackTop});
      r->currentIndex = n;
    }
    return Number(n);
  }
  if (r->recordCount == 0) return False();
  if (n < r->recordCount) {
    r->currentIndex = n;
    WorkingValue = arg;
    return;
  }
  // A plain number never adds records: with 3 records, 7 leaves the index at 3 and answers false.
  r->currentIndex = r->recordCount;
  False();
}

void FunU(uint32_t, SetMember** slot, ValueRange v) {
  RecordMember* r = Rec(slot);
  if (r->openDepth) RaiseError(44);
  // The value is checked before the old records are cleared, so a refused one leaves the member as
  // it was.
  if (!v.empty() && !(v.length() == 1 && v.start[0] == kNilByte) && !IsWellFormedList(v.start, v.length()))
    RaiseError(3);
  // A value that lies in a record is read before the records go.
  bool inside = false;
  for (uint32_t i = 0; i < r->recordCount && !inside; ++i) {
    Byte* b = r->records[i];
    inside = b && v.start >= b && v.start < b + 4 + RecordLength(b);
  }
  // Clearing frees the blocks, so a value such as one answered by R is first copied to the data
  // stack.
  if (inside) {
    CopyValueBytes(DataStackTop, v.start, v.length());
    v = {DataStackTop, DataStackTop + v.length()};
  }
  ClearRecordMember(r);
  AppendRecordsFromList(r, v.start, v.length());
  WorkingValue = v;
}

void FunV(uint32_t, SetMember** slot, ValueRange) {
  RecordMember* r = Rec(slot);
  for (uint32_t i = 0; i < r->recordCount; ++i) Record(r, i);
  BuildRecordMemberList(r);
}

void FunW(uint32_t letter, SetMember** slot, ValueRange v) {
  RecordMember* r = Rec(slot);
  uint32_t i = Index(r);
  // At the end position there is nothing to replace, and the value is inserted as a new last
  // record.
  if (i >= r->recordCount) return FunI(letter, slot, v);
  Byte* block = Record(r, i);
  uint32_t old = RecordLength(block), n = v.length();
  // The old block is reused only when it can hold the length word and the data. The new block is
  // filled before the old one is freed, since the value may lie in the old one.
  if (n == 0 || RuntimeHeapSize(block) < n + 4) {
    Byte* fresh = NewRecordBlock(v.start, n);
    r->records[i] = fresh;
    RuntimeHeapFree(block);
  } else {
    // The value may overlap this same block, hence memmove, and the length word is written only
    // after the bytes have been moved.
    std::memmove(block + 4, v.start, n);
    std::memcpy(block, &n, 4);
  }
  r->length = r->length - old + n;
  WorkingValue = v;
}

// X passes over records greater than the key and so suits descending order; Z passes over smaller
// ones and suits ascending order.
void FunX(uint32_t, SetMember** slot, ValueRange key) { OrderedScan(slot, key, kCollateGreater); }
void FunZ(uint32_t, SetMember** slot, ValueRange key) { OrderedScan(slot, key, kCollateLess); }

const MemberFunctionRoutine kRecordRow[26] = {FunA, FunB, FunC, FunD, FunE, FunF, FunG, FunH, FunI,
                                              FunJ, FunK, FunL, FunM, FunN, FunO, FunP, FunQ, FunR,
                                              FunS, FunT, FunU, FunV, FunW, FunX, FunY, FunZ};

// While a record is open every letter but C, G, U and V works on it.
void RecordMemberFunction(uint32_t letter, SetMember** slot, ValueRange argument) {
  RecordMember* r = Rec(slot);
  if (r->openDepth && letter != 'C' && letter != 'G' && letter != 'U' && letter != 'V')
    return OnOpenRecord(letter, slot, argument);
  // The letter indexes the table without a range check and must be A to Z, the range registered
  // below.
  kRecordRow[letter - 'A'](letter, slot, argument);
}

}  // namespace

// All letters get the same routine, because whether a record is open is known only at the call,
// before the table is consulted.
void InstallRecordMemberFunctions() {
  for (uint32_t k = 0; k < 26; ++k)
    RegisterMemberFunction(kRecordMemberRow, static_cast<char>('A' + k), RecordMemberFunction);
}

}  // namespace vorka
