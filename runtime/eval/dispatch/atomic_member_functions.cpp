// The member functions of byte-buffer members (kind 'a'): a byte position
// over any bytes, never parsed as a list. Numbers are the leading decimal
// digits of the working value; views are ranges of the buffer.
#include <cstring>

#include "dispatch/dispatch.h"
#include "dispatch/member_functions.h"
#include "eval/datastack.h"
#include "eval/raise.h"
#include "eval/values/decimal.h"
#include "eval/values/search.h"
#include "host/memory.h"
#include "sets/member_storage.h"

namespace vorka {

namespace {

AtomicMember* Buffer(SetMember** slot) { return reinterpret_cast<AtomicMember*>(*slot); }

// False is the empty value, so nothing is written to the stack.
void False() { WorkingValue = {DataStackTop, DataStackTop}; }
void True() {
  ReserveDataStackBytes(DataStackTop, 1);
  *DataStackTop = kTrueByte;
  WorkingValue = {DataStackTop, DataStackTop + 1};
}
void Number(uint32_t n) { WorkingValue = {DataStackTop, EmitDecimalOnDataStack(DataStackTop, n)}; }

uint32_t ArgumentNumber(ValueRange v) {
  const Byte* p = v.start;
  return ParseDecimalAdvance(&p, v.end);
}

// A position read from a member built elsewhere is kept inside the bytes.
uint32_t Pos(AtomicMember* a) {
  // A position equal to length is valid and means behind the last byte; routines that read a byte
  // must test for it.
  if (a->position > a->length) a->position = a->length;
  return a->position;
}

// The value written into the buffer is taken from the stack when it lies in
// the buffer itself: the block may move.
ValueRange Outside(AtomicMember* a, ValueRange v) {
  // The test uses capacity, not length, since any address in the block becomes invalid when it
  // moves. The copy lies at DataStackTop without raising it, so it lasts only until the next write
  // there.
  if (a->data && !v.empty() && v.start >= a->data && v.start < a->data + a->capacity) {
    CopyValueBytes(DataStackTop, v.start, v.length());
    return {DataStackTop, DataStackTop + v.length()};
  }
  return v;
}

// Room for `size` bytes, the block rounded up to 256 (reclaim, then 71).
void Reserve(AtomicMember* a, uint64_t size) {
  // A buffer without a block gets one even for size 0, so WriteAt can rely on data afterwards.
  if (size <= a->capacity && a->data) return;
  if (size > kMaxMemberData) RaiseErrorExtra(71, static_cast<uint32_t>(size > 0xFFFFFFFFu ? 0xFFFFFFFFu : size));
  // Rounding lets small appends reuse the block: 300 bytes ask for 512.
  uint32_t want = static_cast<uint32_t>((size + 255) / 256 * 256);
  if (want == 0) want = 256;
  uint32_t real = 0;
  void* block = a->data ? RuntimeHeapReAllocOrReclaim(want, a->data, &real) : RuntimeHeapAllocOrReclaim(want, &real);
  a->data = static_cast<Byte*>(block);
  // Capacity is what the heap reports, not what was asked for.
  a->capacity = real;
}

// Writes v at offset, first moving the bytes there up by gap.
void WriteAt(AtomicMember* a, uint32_t offset, uint32_t gap, ValueRange v) {
  // The new length is the larger of the old length plus gap and the end of the write. With length
  // 10 and 5 bytes at offset 8, overwriting gives 13; inserting with gap 5 gives 15 and moves the
  // last two bytes to offset 13.
  uint64_t newLength = static_cast<uint64_t>(a->length) + gap;
  uint64_t end = static_cast<uint64_t>(offset) + v.length();
  if (end > newLength) newLength = end;
  // May move the block, which is why callers pass v through Outside first and why a->data is read
  // only after this.
  Reserve(a, newLength);
  if (gap) std::memmove(a->data + offset + gap, a->data + offset, a->length - offset);
  std::memmove(a->data + offset, v.start, v.length());
  a->length = static_cast<uint32_t>(newLength);
}

void FunA(uint32_t, SetMember** slot, ValueRange) {
  AtomicMember* a = Buffer(slot);
  // True while another byte follows the current one: with length 5, positions 0 to 3. The length
  // test keeps length - 1 from wrapping on an empty buffer.
  if (a->length > 0 && Pos(a) < a->length - 1) True(); else False();
}
void FunB(uint32_t, SetMember** slot, ValueRange) {
  if (Pos(Buffer(slot)) > 0) True(); else False();
}
// Deletes n bytes at the position. A run reaching past the end cuts the buffer there and answers
// how many bytes went: length 10, position 7 and n 5 answer 3. A run that fits leaves the argument
// as the result.
void FunD(uint32_t, SetMember** slot, ValueRange v) {
  AtomicMember* a = Buffer(slot);
  uint32_t n = ArgumentNumber(v), pos = Pos(a);
  if (n == 0 || pos >= a->length) return False();
  if (static_cast<uint64_t>(pos) + n > a->length) {
    uint32_t removed = a->length - pos;
    a->length = pos;
    return Number(removed);
  }
  ValueRange kept = v;
  // The argument may be a view of this very buffer, and closing the gap would change its bytes.
  if (!v.empty() && v.start >= a->data && v.start < a->data + a->capacity) kept = Outside(a, v);
  std::memmove(a->data + pos, a->data + pos + n, a->length - pos - n);
  a->length -= n;
  WorkingValue = kept;
}
void FunF(uint32_t, SetMember** slot, ValueRange) { Buffer(slot)->position = 0; }
void FunG(uint32_t, SetMember** slot, ValueRange v) {
  AtomicMember* a = Buffer(slot);
  uint32_t n = ArgumentNumber(v), pos = Pos(a);
  if (n == 0 || pos >= a->length) return False();
  // Compares by subtraction, because pos + n could wrap for a large n.
  uint32_t end = a->length - pos < n ? a->length : pos + n;
  // The bytes are copied to the stack, so later changes to the buffer do not alter the result,
  // unlike the views from FunK, FunR and FunV.
  CopyValueBytes(DataStackTop, a->data + pos, end - pos);
  WorkingValue = {DataStackTop, DataStackTop + (end - pos)};
  a->position = end;
}
void FunH(uint32_t, SetMember** slot, ValueRange) { Number(Pos(Buffer(slot))); }
void FunI(uint32_t, SetMember** slot, ValueRange v) {
  AtomicMember* a = Buffer(slot);
  v = Outside(a, v);
  // The gap equals the value's length, so this inserts. The position is not advanced and ends up
  // in front of the new bytes.
  WriteAt(a, Pos(a), v.length(), v);
  WorkingValue = v;
}
void FunJ(uint32_t, SetMember** slot, ValueRange v) {
  AtomicMember* a = Buffer(slot);
  v = Outside(a, v);
  WriteAt(a, a->length, 0, v);
  a->position = a->length;
  WorkingValue = v;
}
void FunK(uint32_t, SetMember** slot, ValueRange) {
  AtomicMember* a = Buffer(slot);
  uint32_t pos = Pos(a);
  if (pos >= a->length) return False();
  // A one-byte view into the buffer, valid only until the buffer is changed. FunR answers the same
  // byte without advancing.
  WorkingValue = {a->data + pos, a->data + pos + 1};
  a->position = pos + 1;
}
void FunL(uint32_t, SetMember** slot, ValueRange) {
  AtomicMember* a = Buffer(slot);
  // An empty buffer has no last byte, so its position is left alone.
  if (a->length > 0) a->position = a->length - 1;
}
void FunM(uint32_t, SetMember** slot, ValueRange) {
  AtomicMember* a = Buffer(slot);
  if (Pos(a) < a->length) True(); else False();
}
void FunN(uint32_t, SetMember** slot, ValueRange) {
  AtomicMember* a = Buffer(slot);
  if (Pos(a) < a->length) ++a->position;
}
void FunP(uint32_t, SetMember** slot, ValueRange) {
  AtomicMember* a = Buffer(slot);
  if (Pos(a) > 0) --a->position;
}
void FunQ(uint32_t, SetMember** slot, ValueRange) {
  AtomicMember* a = Buffer(slot);
  // An empty buffer answers false, whereas a filled one with its position at the end answers the
  // number 0.
  if (a->length == 0) return False();
  Number(a->length - Pos(a));
}
void FunR(uint32_t, SetMember** slot, ValueRange) {
  AtomicMember* a = Buffer(slot);
  uint32_t pos = Pos(a);
  if (pos >= a->length) return False();
  WorkingValue = {a->data + pos, a->data + pos + 1};
}
void FunT(uint32_t, SetMember** slot, ValueRange v) {
  AtomicMember* a = Buffer(slot);
  uint32_t n = ArgumentNumber(v);
  // Positions count from zero: with length 5, 4 is accepted, while 5 goes to the end and answers
  // false.
  if (n < a->length) {
    a->position = n;
    WorkingValue = v;
    return;
  }
  a->position = a->length;
  False();
}
// Replaces the whole content and rewinds the position.
void FunU(uint32_t, SetMember** slot, ValueRange v) {
  AtomicMember* a = Buffer(slot);
  uint32_t n = v.length();
  if (n == 0) {
    // Emptying gives back a block larger than 32 bytes; if the heap refuses, the old block and its
    // capacity simply stay.
    if (a->data && a->capacity > 32) {
      uint32_t real = 0;
      void* block = RuntimeHeapReAlloc(32, a->data, &real);
      if (block) a->data = static_cast<Byte*>(block), a->capacity = real;
    }
  } else if (n > a->capacity || !a->data) {
    v = Outside(a, v);
    uint32_t real = 0;
    // A fresh block is taken instead of a reallocation, since none of the old bytes are kept.
    auto* block = static_cast<Byte*>(RuntimeHeapAllocOrReclaim(n, &real));
    if (a->data) RuntimeHeapFree(a->data);
    a->data = block;
    a->capacity = real;
  }
  // When the block was big enough, v may still be a view of this buffer, so the ranges can
  // overlap.
  if (n) std::memmove(a->data, v.start, n);
  a->length = n;
  a->position = 0;
  WorkingValue = n ? ValueRange{a->data, a->data + n} : ValueRange{DataStackTop, DataStackTop};
}
void FunV(uint32_t, SetMember** slot, ValueRange) {
  AtomicMember* a = Buffer(slot);
  WorkingValue = a->data ? ValueRange{a->data, a->data + a->length} : ValueRange{DataStackTop, DataStackTop};
}
void FunW(uint32_t, SetMember** slot, ValueRange v) {
  AtomicMember* a = Buffer(slot);
  v = Outside(a, v);
  // With gap 0 the bytes are overwritten in place, and the buffer grows only if the value runs
  // past the end. The position stays.
  WriteAt(a, Pos(a), 0, v);
  WorkingValue = v;
}
void FunY(uint32_t, SetMember** slot, ValueRange v) {
  AtomicMember* a = Buffer(slot);
  uint32_t pos = Pos(a);
  if (v.empty() || pos >= a->length) return False();
  uint32_t at = FindFirstBytes(a->data + pos, a->length - pos, v.start, v.length());
  // The offset is relative to the position, and a value reaching the searched length means no
  // match.
  if (at >= a->length - pos) return False();
  // The position lands on the start of the match, so repeating the search without moving on finds
  // the same place again.
  a->position = pos + at;
  WorkingValue = v;
}

struct Row {
  char letter;
  MemberFunctionRoutine routine;
};
// C, E, O, S, X and Z have no meaning on a byte buffer (error 20).
const Row kAtomicRow[] = {{'A', FunA}, {'B', FunB}, {'D', FunD}, {'F', FunF}, {'G', FunG}, {'H', FunH},
                          {'I', FunI}, {'J', FunJ}, {'K', FunK}, {'L', FunL}, {'M', FunM}, {'N', FunN},
                          {'P', FunP}, {'Q', FunQ}, {'R', FunR}, {'T', FunT}, {'U', FunU}, {'V', FunV},
                          {'W', FunW}, {'Y', FunY}};

}  // namespace

void InstallAtomicMemberFunctions() {
  // Registration under the byte-buffer row ties these routines to the layout that Buffer casts to.
  for (const Row& r : kAtomicRow) RegisterMemberFunction(kAtomicMemberRow, r.letter, r.routine);
}

}  // namespace vorka
