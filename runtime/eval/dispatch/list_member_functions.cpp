// The member functions of list members: a cursor that walks the elements of
// a member's list value, enters and leaves sublists, inserts, replaces and
// deletes elements, searches and sorts, all in the member's own storage.
//
// The cursor rests on a control byte: 0x01 or 0x03 before the current
// element, 0x02 after the last one of the level, 0x00 on a nil level. Every
// walk is bounded by the member's data end, so malformed member data ends in
// error 11 (or the letter's own error) instead of a read past the end.
#include <cstring>

#include "dispatch/dispatch.h"
#include "dispatch/member_functions.h"
#include "eval/datastack.h"
#include "eval/listvalue.h"
#include "eval/raise.h"
#include "eval/values/collation.h"
#include "eval/values/decimal.h"
#include "eval/values/sort.h"
#include "host/memory.h"
#include "sets/evaluator_links.h"
#include "sets/member_storage.h"

namespace vorka {

// Strict (E) and wildcard (Y) matching of a key against the element that
// follows the marker at p; both walks stay inside their ranges.
bool KeyMatchesElement(const Byte* e, const Byte* eEnd, const Byte* k, const Byte* kEnd, bool wildcard) {
  // The key drives the walk: equal bytes advance both sides, and the branches below handle the
  // places where the two lists differ in shape. A key may name fewer fields than the element has,
  // so key {1} (01 '1' 02) matches {1,2} (01 '1' 03 '2' 02).
  while (k < kEnd) {
    if (e >= eEnd) return false;
    Byte kb = *k, eb = *e;
    if (kb == eb) {
      ++k, ++e;
      continue;
    }
    if (kb == kListClose && eb == kListSeparator) {
      // The element's list has more fields: the key's closings end its part.
      while (k < kEnd && *k == kListClose) ++k;
      if (k >= kEnd) return true;
      // The depth starts at 1 for the element list that is still open here. The scan passes its
      // remaining fields, nested lists included, and rests on the closing byte that brings the
      // depth to 0. The ++e below then steps over that byte, so key and element continue behind
      // their closings.
      uint32_t depth = 1;
      while (e < eEnd && depth) {
        if (*e == kListOpen) ++depth;
        else if (*e == kListClose) --depth;
        if (depth) ++e;
      }
      if (e >= eEnd) return false;
      ++e;
      continue;
    }
    // The key asks for a further field where the element's list has already ended. This stands
    // before the wildcard test, so an empty key field cannot match a field that does not exist.
    if ((kb == kListSeparator || kb == kListClose) && eb == kListClose) return false;
    if (wildcard && (kb == kListSeparator || kb == kListClose) && (k[-1] == kListOpen || k[-1] == kListSeparator)) {
      // An empty key field matches any field: skip the element's field.
      uint32_t depth = 0;
      // For key {,B} against {A,B}, k rests on 0x03 while e passes 'A' and stops on the element's
      // 0x03; the next round finds the two equal. At least one byte is passed here, because
      // separators and closings at e were dealt with above, so the outer loop makes progress.
      while (e < eEnd) {
        Byte b = *e;
        if (depth == 0 && (b == kListSeparator || b == kListClose)) break;
        if (b == kListOpen) ++depth;
        else if (b == kListClose) --depth;
        ++e;
      }
      continue;
    }
    return false;
  }
  // The key is used up, and the element must be at a field boundary too. Without this test key
  // "ab" would match element "abc".
  return e >= eEnd || *e == kListSeparator || *e == kListClose;
}

namespace {

bool IsMarker(Byte b) { return b == kListOpen || b == kListSeparator; }
Byte* DataEnd(SetMember* m) { return m->data + m->length; }

// ---- Results ----

void ResultFalse() { WorkingValue = {DataStackTop, DataStackTop}; }
// Truth is a one-byte value and falsehood an empty range. The result helpers write at DataStackTop
// without raising it, so a later write at the top replaces the result.
void ResultTrue() {
  ReserveDataStackBytes(DataStackTop, 1);
  *DataStackTop = kTrueByte;
  WorkingValue = {DataStackTop, DataStackTop + 1};
}
void ResultNil() {
  ReserveDataStackBytes(DataStackTop, 1);
  *DataStackTop = kNilByte;
  WorkingValue = {DataStackTop, DataStackTop + 1};
}
void ResultCopy(const Byte* p, uint32_t n) {
  CopyValueBytes(DataStackTop, p, n);
  WorkingValue = {DataStackTop, DataStackTop + n};
}
void ResultNumber(uint32_t n) {
  Byte* end = EmitDecimalOnDataStack(DataStackTop, n);
  WorkingValue = {DataStackTop, end};
}

// ---- Element index and levels ----

ElementIndexSlot* Slots(SetMember* m) { return static_cast<ElementIndexSlot*>(m->elementIndex); }

// Deeper levels than the current one are no longer open: their lengths go.
void ForgetAbove(SetMember* m) {
  // Slot 0 is the header of the index: its length field holds the highest recorded level and its
  // offset field the number of slots. Slots from 1 up describe one open level each.
  if (!m->elementIndex) return;
  ElementIndexSlot* s = Slots(m);
  uint32_t level = OpenLevels(m);
  // Zeroing the length is enough: LevelEnd treats 0 as unknown and scans again, and RecordLevel
  // rewrites both fields when the level is entered anew.
  for (uint32_t k = level + 1; k <= s[0].length && k < s[0].offset; ++k) s[k].length = 0;
  if (s[0].length > level) s[0].length = level;
}

void RecordLevel(SetMember* m, uint32_t level, uint32_t offset, uint32_t length) {
  uint32_t capacity = m->elementIndex ? Slots(m)[0].offset : 0;
  if (level >= capacity) {
    // The index starts with 4 slots and grows to the larger of twice the level and twice the old
    // size. With 4 slots, level 4 gives 8 and level 9 gives 18.
    uint32_t slots = capacity ? capacity : 4;
    while (slots <= level) slots = 2 * level > slots ? 2 * level : slots * 2;
    uint32_t real = 0;
    void* block = m->elementIndex ? RuntimeHeapReAllocOrReclaim(slots * 8, m->elementIndex, &real)
                                  : RuntimeHeapAllocOrReclaim(slots * 8, &real);
    // New slots must read as length 0, meaning not known. For a first allocation the capacity is
    // 0, so this clears the header slot as well, before its slot count is stored.
    std::memset(static_cast<Byte*>(block) + capacity * 8, 0, (slots - capacity) * 8);
    m->elementIndex = block;
    Slots(m)[0].offset = slots;
  }
  ElementIndexSlot* s = Slots(m);
  s[level] = {length, offset};
  if (s[0].length < level) s[0].length = level;
}

// The opening byte of the current level (0x01, or 0x00 for an entered nil).
Byte* LevelStart(SetMember* m) {
  uint32_t level = OpenLevels(m);
  if (level == 0) return m->data;
  if (m->elementIndex && level < Slots(m)[0].offset) {
    uint32_t offset = Slots(m)[level].offset;
    // An offset at or past the end of the data cannot be the level's opening, so such a record is
    // passed over and the walk below is used.
    if (offset < m->length) return m->data + offset;
  }
  // No record of the level: back from the position to the opening at its depth.
  Byte* p = m->position;
  if (*p == kNilByte) return p;
  uint32_t depth = 0;
  for (--p; p >= m->data; --p) {
    if (*p == kListClose) ++depth;
    else if (*p == kListOpen && depth-- == 0) return p;
  }
  // RaiseError does not return, which is why no value follows it here.
  RaiseError(11);
}

// The closing byte of the current level (the 0x00 itself for a nil level).
Byte* LevelEnd(SetMember* m) {
  uint32_t level = OpenLevels(m);
  if (level == 0) return m->data + m->length - 1;
  Byte* start = LevelStart(m);
  ElementIndexSlot* s = m->elementIndex && level < Slots(m)[0].offset ? &Slots(m)[level] : nullptr;
  // A recorded length is used only if it fits between the level's start and the data end;
  // otherwise the closing byte is searched for again.
  if (s && s->length && s->length <= static_cast<uint32_t>(DataEnd(m) - start)) return start + s->length - 1;
  Byte* p = start;
  if (*p == kNilByte) {
    if (s) s->length = 1;
    return p;
  }
  // The walk starts on the level's own opening byte, which makes the depth 1, so the first return
  // to 0 is the matching closing byte.
  uint32_t depth = 0;
  for (; p < DataEnd(m); ++p) {
    if (*p == kListOpen) ++depth;
    else if (*p == kListClose && --depth == 0) break;
  }
  if (p >= DataEnd(m)) RaiseError(11);
  // The length counts both the opening and the closing byte. Keeping it lets the next call return
  // at once, as long as ForgetAbove has not cleared it.
  if (s) s->length = static_cast<uint32_t>(p - start + 1);
  return p;
}

// The walk bound of the current level: one past its closing byte.
const Byte* LevelBound(SetMember* m) { return LevelEnd(m) + 1; }

bool AtDepthZero(SetMember* m) { return OpenLevels(m) == 0; }

// An extent of 0 means that the size of the current element is not known. Callers that do know it
// set currentElementExtent after this call, since it would be wiped otherwise.
void Moved(SetMember* m) {
  m->currentElementExtent = 0;
  ForgetAbove(m);
}

// CurrentListmember mirrors the member and its position, so the letters call this once the
// position is final. A null member clears the mirrored position.
void Sync(SetMember** slot, SetMember* m) {
  CurrentListmember.slot = slot;
  CurrentListmember.member = m;
  CurrentListmember.position = m ? m->position : nullptr;
}

// The position must lie on a control byte inside the data; a member read
// from a file or built by a plug-in may hold anything.
void CheckPosition(SetMember* m) {
  // Only the range is tested here. What kind of byte lies at the position is decided by the
  // callers, mostly through IsMarker.
  if (!m->data || m->length == 0 || m->position < m->data || m->position >= DataEnd(m)) RaiseError(41);
}

// On a closing or nil byte there is no element, and the result is an empty range at the position.
// Otherwise the range begins after the marker and ends on the next control byte. The extent
// includes the marker, so element "abc" has extent 4.
ValueRange CurrentElement(SetMember* m) {
  Byte* p = m->position;
  if (!IsMarker(*p)) return {p, p};
  ValueRange e = ElementEnd(p, LevelBound(m));
  m->currentElementExtent = static_cast<uint32_t>(e.end - p);
  return e;
}

// A value lying in the member's own storage moves to the stack top first:
// the storage may move while the value is written into it.
ValueRange OutOfMember(SetMember* m, ValueRange v) {
  // The test runs to the capacity, not the length, because it is the whole block that may move or
  // be freed. The copy lies at the stack top, which is not raised, so nothing may be written there
  // until the value has been used.
  if (m && m->data && !v.empty() && v.start >= m->data && v.start < m->data + m->capacity) {
    Byte* top = DataStackTop;
    if (v.start == top) return v;
    CopyValueBytes(top, v.start, v.length());
    v = {top, top + v.length()};
  }
  return v;
}

// ---- Insertion ----

// The value becomes the element at P (see the letters I, J, W, T).
SetMember* InsertAt(SetMember** slot, SetMember* m, ValueRange v) {
  uint32_t n = v.length();
  if (!m) {
    // A new member is the value between an opening and a closing byte, in a block of at least 1024
    // bytes so that early insertions have room. A value of 5 bytes makes a length of 7.
    uint32_t size = n + 2 > 1024 ? n + 2 : 1024;
    m = CreateListmember(size, slot);
    m->data[0] = kListOpen;
    std::memcpy(m->data + 1, v.start, n);
    m->data[n + 1] = kListClose;
    m->length = n + 2;
    m->position = m->data;
    m->elementNumber = 0;
    m->currentElementExtent = n + 1;
    return m;
  }
  ForgetAbove(m);
  // The value may lie on the stack at the top; the member grows on the heap,
  // so its bytes stay where they are.
  Byte* p = ReserveMemberSpace(m, m->position, n + 1);
  // The block may have moved, so the position is taken from the returned pointer. The gap of n + 1
  // bytes starts at p, and the control byte that was at the cursor is now at p[n + 1]; it decides
  // which control bytes the new element needs.
  m->position = p;
  Byte old = p[n + 1];
  // Before the first element: 01 'A' 02 with 'B' inserted becomes 01 'B' 03 'A' 02. The new
  // element takes over the opening byte and the old opening turns into a separator.
  if (old == kListOpen) {
    p[0] = kListOpen;
    std::memcpy(p + 1, v.start, n);
    p[n + 1] = kListSeparator;
  } else if (old == kNilByte) {
    // A nil level becomes a list of one element: 00 turns into 01 value 02.
    p[0] = kListOpen;
    std::memcpy(p + 1, v.start, n);
    p[n + 1] = kListClose;
  } else {
    // On a separator or the closing, the old control byte stays as it is behind the value.
    // Inserting 'B' at the closing of 01 'A' 02 gives 01 'A' 03 'B' 02.
    p[0] = kListSeparator;
    std::memcpy(p + 1, v.start, n);
  }
  m->currentElementExtent = n + 1;
  return m;
}

// ---- The letters ----

SetMember* Member(SetMember** slot) {
  SetMember* m = *slot;
  if (m) CheckPosition(m);
  return m;
}

// True when another element follows the current one, which shows in the separator that ends it.
void FunA(uint32_t, SetMember** slot, ValueRange) {
  SetMember* m = Member(slot);
  if (!m || !IsMarker(*m->position)) return ResultFalse();
  ValueRange e = CurrentElement(m);
  if (*e.end == kListSeparator) ResultTrue(); else ResultFalse();
}

// True when the cursor is past the level's first element, including the place after the last one.
void FunB(uint32_t, SetMember** slot, ValueRange) {
  SetMember* m = Member(slot);
  if (m && (*m->position == kListSeparator || *m->position == kListClose)) ResultTrue(); else ResultFalse();
}

void FunC(uint32_t, SetMember** slot, ValueRange) {
  SetMember* m = Member(slot);
  if (!m || OpenLevels(m) == 0 || m->openDepth == 0) RaiseError(45);
  Byte* start = LevelStart(m);
  // The sublist is itself an element of the outer level, so the byte before its opening must be
  // that element's marker. The cursor goes back to this marker.
  if (start <= m->data || !IsMarker(start[-1])) RaiseError(45);
  m->position = start - 1;
  // The depth is lowered before Moved, so that ForgetAbove counts the level just left among the
  // closed ones and drops its length.
  --m->openDepth;
  Moved(m);
  // The index among the outermost elements was not tracked while inside; -1 marks it as unknown,
  // and FunH counts it again when asked.
  if (AtDepthZero(m)) m->elementNumber = -1;
  Sync(slot, m);
}

void FunD(uint32_t, SetMember** slot, ValueRange) {
  SetMember* m = Member(slot);
  if (!m || !IsMarker(*m->position)) return ResultFalse();
  ForgetAbove(m);
  ValueRange e = CurrentElement(m);
  Byte* p = m->position;
  Byte c = *e.end;
  // The element is copied to the stack before its bytes are removed, since it is the result of the
  // call.
  ResultCopy(e.start, e.length());
  uint32_t removed = static_cast<uint32_t>(e.end - p);
  // With an element following, the marker at p stays and the element goes together with the
  // separator behind it: 01 'A' 03 'B' 02 becomes 01 'B' 02. The cursor is then on the next
  // element, and its index is unchanged.
  if (c == kListSeparator) {
    ShrinkMemberData(m, removed, p + 1);
  } else if (*p == kListOpen) {
    // This was the level's only element: 01 'A' 02 shrinks to one byte, which is rewritten as nil
    // because a level without elements is stored as 0x00.
    ShrinkMemberData(m, removed, p + 1);
    *p = kNilByte;
  } else {
    // The last of several elements goes with the separator before it: 01 'A' 03 'B' 02 becomes 01
    // 'A' 02, leaving the cursor on the closing.
    ShrinkMemberData(m, removed, p);
  }
  m->currentElementExtent = 0;
  Sync(slot, m);
}

void MatchScan(SetMember** slot, ValueRange key, bool wildcard) {
  SetMember* m = Member(slot);
  // A missing member or an empty key gives false and leaves the cursor where it was.
  if (!m || key.empty()) return ResultFalse();
  const Byte* bound = LevelBound(m);
  Byte* p = m->position;
  uint32_t stepped = 0;
  bool found = false;
  while (IsMarker(*p)) {
    ValueRange e = ElementEnd(p, bound);
    if (KeyMatchesElement(e.start, e.end, key.start, key.end, wildcard)) {
      found = true;
      break;
    }
    // The end of one element is the control byte before the next, so the scan ends on the closing
    // byte if nothing matches, and the cursor is left there.
    p = e.end;
    ++stepped;
  }
  m->position = p;
  Moved(m);
  // The index is kept only for the outermost level and only if it was known: from 1, a match two
  // elements further on gives 3.
  if (AtDepthZero(m) && m->elementNumber >= 0) m->elementNumber += static_cast<int32_t>(stepped);
  Sync(slot, m);
  if (found) WorkingValue = key; else ResultFalse();
}

void FunE(uint32_t, SetMember** slot, ValueRange key) { MatchScan(slot, key, false); }
void FunY(uint32_t, SetMember** slot, ValueRange key) { MatchScan(slot, key, true); }

void FunF(uint32_t, SetMember** slot, ValueRange) {
  SetMember* m = Member(slot);
  if (!m) return;
  m->position = LevelStart(m);
  Moved(m);
  if (AtDepthZero(m)) m->elementNumber = 0;
  Sync(slot, m);
}

// The control byte that starts the depth-1 record holding byte q, found by
// a forward walk over whole records from lo; every read stays below hi.
Byte* RecordHolding(Byte* lo, Byte* hi, const Byte* q, const Byte* bound) {
  Byte* r = lo;
  for (;;) {
    Byte* next = SkipElement(r, bound);
    // Stops when byte q lies before the next record, or when r is the last record that starts
    // below hi. It needs lo <= q < hi, which the midpoint in FunG satisfies.
    if (next > q || next >= hi) return r;
    r = next;
  }
}

// The result describes the record relative to the key: kCollateLess means that the record sorts
// before it.
int CompareRecord(Byte* marker, const Byte* bound, ValueRange key) {
  ValueRange e = ElementEnd(marker, bound);
  return CollateCompareListsBounded(e.start, e.end, key.start, key.end);
}

void FunG(uint32_t, SetMember** slot, ValueRange key) {
  // The key must be a list or a single nil byte, and the next loop refuses nested lists in it. The
  // search itself relies on the member's records being in ascending order.
  if (key.length() < 2 || key.start[0] != kListOpen || key.end[-1] != kListClose) {
    if (!(key.length() == 1 && key.start[0] == kNilByte)) RaiseError(3);
  }
  for (const Byte* q = key.start + 1; q + 1 < key.end; ++q)
    if (*q == kListOpen) RaiseError(4);
  SetMember* m = Member(slot);
  if (!m) return ResultFalse();
  if (OpenLevels(m)) RaiseError(44);
  Byte* start = LevelStart(m);
  // Bisection jumps over records without counting them, so the index becomes unknown.
  m->elementNumber = -1;
  Moved(m);
  if (*start == kNilByte) {
    m->position = start;
    Sync(slot, m);
    return ResultFalse();
  }
  if (*start != kListOpen || *LevelEnd(m) != kListClose) RaiseError(3);
  const Byte* bound = LevelBound(m);
  Byte* closing = LevelEnd(m);
  if (key.length() <= 2) {  // {} or nil: found at the first element
    m->position = start;
    Sync(slot, m);
    WorkingValue = key;
    return;
  }
  int first = CompareRecord(start, bound, key);
  // If the first record is not less than the key, the answer is already here: equal is a hit,
  // greater means that the key belongs in front of it. On a miss the cursor is left where
  // inserting the key keeps the order.
  if (first != kCollateLess) {
    m->position = start;
    Sync(slot, m);
    if (first == kCollateEqual) WorkingValue = key; else ResultFalse();
    return;
  }
  Byte* last = PrevElement(closing, start);
  int lastCmp = CompareRecord(last, bound, key);
  if (lastCmp == kCollateLess) {
    m->position = closing;
    Sync(slot, m);
    return ResultFalse();
  }
  // Bisect the bytes [lo, hi): lo follows a record known to be less, hi is
  // the separator of a record known to be greater or equal to the last.
  Byte* lo = SkipElement(start, bound);
  Byte* hi = last;
  Byte* found = nullptr;
  if (lastCmp == kCollateEqual) found = last;
  // The midpoint is a byte, not a record, so RecordHolding maps it to the start of a record.
  // Offsets 10 and 30 probe the record around byte 20. Either lo moves behind that record or hi
  // moves down to its start, so the range shrinks each round.
  while (lo < hi && !found) {
    Byte* mid = lo + (hi - lo) / 2;
    Byte* r = RecordHolding(lo, hi, mid, bound);
    int c = CompareRecord(r, bound, key);
    if (c == kCollateLess) {
      lo = SkipElement(r, bound);
    } else if (c == kCollateGreater) {
      hi = r;
    } else {
      found = r;
    }
  }
  if (!found) {
    // The range has closed on the first record greater than the key, which is the place to insert
    // it.
    m->position = lo;
    Sync(slot, m);
    return ResultFalse();
  }
  // Step back over equal records to the first of them.
  while (found > start) {
    Byte* prev = PrevElement(found, start);
    if (CompareRecord(prev, bound, key) != kCollateEqual) break;
    found = prev;
  }
  m->position = found;
  Sync(slot, m);
  WorkingValue = key;
}

uint32_t CountBefore(SetMember* m) {
  Byte* p = LevelStart(m);
  const Byte* bound = LevelBound(m);
  uint32_t n = 0;
  while (p < m->position) {
    Byte* next = SkipElement(p, bound);
    // Ends the count if SkipElement does not advance, which would otherwise loop forever.
    if (next == p) break;
    p = next;
    ++n;
  }
  return n;
}

void FunH(uint32_t, SetMember** slot, ValueRange) {
  SetMember* m = Member(slot);
  if (!m) return ResultNumber(0);
  if (AtDepthZero(m)) {
    // The count is stored so that later calls at the outermost level need no walk. On the closing
    // byte of {a,b,c} it is 3, the number of elements.
    if (m->elementNumber < 0) m->elementNumber = static_cast<int32_t>(CountBefore(m));
    return ResultNumber(static_cast<uint32_t>(m->elementNumber));
  }
  ResultNumber(CountBefore(m));
}

void FunI(uint32_t, SetMember** slot, ValueRange v) {
  SetMember* m = Member(slot);
  // The value is moved out first because InsertAt may move the block it lies in. The cursor stays
  // on the new element, which takes over the index of the one it pushes back.
  v = OutOfMember(m, v);
  m = InsertAt(slot, m, v);
  Sync(slot, m);
  WorkingValue = v;
}

void FunJ(uint32_t, SetMember** slot, ValueRange v) {
  SetMember* m = Member(slot);
  v = OutOfMember(m, v);
  if (m) {
    // The value is inserted in front of the closing byte, and the cursor then passes its marker
    // and bytes, n + 1 in all, to rest on the closing again. Repeated calls therefore append in
    // order.
    m->position = LevelEnd(m);
    m = InsertAt(slot, m, v);
    m->position += v.length() + 1;
  } else {
    m = InsertAt(slot, m, v);
    m->position = m->data + m->length - 1;
  }
  if (AtDepthZero(m)) m->elementNumber = -1;
  m->currentElementExtent = 0;
  Sync(slot, m);
  WorkingValue = v;
}

// Moves on by one element. At the end of the level the cursor stays put, and the false result is
// set only if a result is wanted.
void StepForward(SetMember** slot, bool result) {
  SetMember* m = Member(slot);
  if (!m || !IsMarker(*m->position)) {
    if (result) ResultFalse();
    return;
  }
  ValueRange e = CurrentElement(m);
  m->position = e.end;
  Moved(m);
  if (AtDepthZero(m) && m->elementNumber >= 0) ++m->elementNumber;
  Sync(slot, m);
  // The result is the element just passed, as a range inside the member's storage and not a copy,
  // so it holds only until that storage changes.
  if (result) WorkingValue = e;
}

void FunK(uint32_t, SetMember** slot, ValueRange) { StepForward(slot, true); }
void FunN(uint32_t, SetMember** slot, ValueRange) { StepForward(slot, false); }

void FunL(uint32_t, SetMember** slot, ValueRange) {
  SetMember* m = Member(slot);
  if (!m) return;
  Byte* start = LevelStart(m);
  Byte* end = LevelEnd(m);
  Byte* p = PrevElement(end, start);
  Moved(m);
  // Jumping to the end does not count elements, so the index survives only if the cursor was
  // already on the last one.
  if (p != m->position && AtDepthZero(m)) m->elementNumber = -1;
  m->position = p;
  if (IsMarker(*p)) m->currentElementExtent = static_cast<uint32_t>(end - p);
  Sync(slot, m);
}

void FunM(uint32_t, SetMember** slot, ValueRange) {
  SetMember* m = *slot;
  if (!m) return ResultFalse();
  CheckPosition(m);
  // Both are needed: the member as a whole ends as a list does, and the cursor stands before an
  // element.
  if (m->data[m->length - 1] == kListClose && IsMarker(*m->position)) ResultTrue(); else ResultFalse();
}

void FunO(uint32_t, SetMember** slot, ValueRange) {
  SetMember* m = *slot;
  if (!m) RaiseError(40);
  CheckPosition(m);
  if (!IsMarker(*m->position)) RaiseError(40);
  ValueRange e = CurrentElement(m);
  bool sublist = e.length() >= 2 && e.start[0] == kListOpen;
  bool nil = e.length() == 1 && e.start[0] == kNilByte;
  if (!sublist && !nil) RaiseError(40);
  // 255 is the deepest level allowed, and the test comes before the increment below.
  if (m->openDepth == 255) RaiseError(40);
  ForgetAbove(m);
  ++m->openDepth;
  // OpenLevels is asked after the increment, so the record goes to the level just entered. The
  // offset is relative to the data and stays meaningful if the block moves. In 01 'A' 03 01 'x' 02
  // 02, entering the second element records offset 3 and length 3.
  RecordLevel(m, OpenLevels(m), static_cast<uint32_t>(e.start - m->data), e.length());
  // The sublist's opening byte is at the same time the marker of its first element, so the cursor
  // starts there.
  m->position = e.start;
  m->currentElementExtent = 0;
  Sync(slot, m);
}

void FunP(uint32_t, SetMember** slot, ValueRange) {
  SetMember* m = Member(slot);
  if (!m) return;
  Byte* p = m->position;
  // There is nothing before the first element of a level or before a nil level; the cursor stays
  // and no error is raised.
  if (*p == kListOpen || *p == kNilByte) return;
  Byte* prev = PrevElement(p, LevelStart(m));
  Moved(m);
  m->position = prev;
  m->currentElementExtent = static_cast<uint32_t>(p - prev);
  if (AtDepthZero(m) && m->elementNumber > 0) --m->elementNumber;
  Sync(slot, m);
}

// Classifies the current element without moving: true for a sublist, the nil byte for nil, and
// false for a plain value or when no element is current.
void FunQ(uint32_t, SetMember** slot, ValueRange) {
  SetMember* m = Member(slot);
  if (!m || !IsMarker(*m->position)) return ResultFalse();
  ValueRange e = CurrentElement(m);
  if (e.length() >= 2 && e.start[0] == kListOpen) return ResultTrue();
  if (e.length() == 1 && e.start[0] == kNilByte) return ResultNil();
  ResultFalse();
}

void FunR(uint32_t, SetMember** slot, ValueRange) {
  SetMember* m = Member(slot);
  if (!m || !IsMarker(*m->position)) return ResultFalse();
  WorkingValue = CurrentElement(m);
}

void FunS(uint32_t, SetMember** slot, ValueRange option) {
  SetMember* m = Member(slot);
  if (option.empty() || !m) return;
  m->position = LevelStart(m);
  Moved(m);
  if (AtDepthZero(m)) m->elementNumber = 0;
  Sync(slot, m);
  Byte* start = m->position;
  if (*start == kNilByte) {
    WorkingValue = option;
    return;
  }
  Byte* end = LevelEnd(m);
  const Byte* bound = end + 1;
  // Every element is checked before anything moves.
  uint32_t elements = 0;
  // The loop counts the elements for the scratch size below, and it raises error 11 before any
  // byte of the member has changed.
  for (Byte* p = start; *p != kListClose; p = SkipElement(p, bound)) {
    if (!IsMarker(*p)) RaiseError(11);
    ++elements;
  }
  Byte mode = option.start[0];
  int duplicates = 0;
  if (option.length() == 2) duplicates = option.start[1] == 'K' ? 1 : option.start[1] == 'k' ? -1 : 0;
  uint32_t levelLength = static_cast<uint32_t>(end - start + 1);
  if (mode == 'F') {
    Byte* out = DataStackTop;
    // The reversed level is built on the stack and copied back over the same bytes, as its length
    // does not change.
    ReserveDataStackBytes(out, levelLength);
    ValueRange r = ReverseValue({start, end + 1}, out);
    std::memcpy(start, r.start, levelLength);
    WorkingValue = option;
    return;
  }
  Byte sortMode = mode == 'A' ? 'U' : mode;
  if (sortMode != 'U' && sortMode != 'D' && sortMode != 'C' && sortMode != 'R') {
    WorkingValue = option;
    return;
  }
  // The larger of two work sizes is taken, and room for a copy of the level plus 16 bytes is
  // added. For 10 elements in a level of 100 bytes that is max(160, 180) + 100 + 16 = 296.
  uint64_t need64 = 16ull * elements > 8ull * elements + levelLength ? 16ull * elements : 8ull * elements + levelLength;
  uint32_t need = static_cast<uint32_t>(need64 + levelLength + 16);
  // The option stays readable: the scratch room starts above it.
  Byte* scratch = DataStackTop;
  if (option.end > scratch && option.end <= DataStack.committedEnd) scratch = option.end;
  void* region = nullptr;
  Byte* limit = DataStack.base + DataStack.reserveSize;
  // If the rest of the stack's reserve is too small, the scratch comes from a separate memory
  // region that is released after the sort.
  if (static_cast<uint64_t>(limit - scratch) < need) {
    region = CommitMemory(need);
    if (!region) RaiseErrorExtra(71, need);
    scratch = static_cast<Byte*>(region);
  } else {
    ReserveDataStackBytes(scratch, need);
  }
  SortedValue sorted = SortList(sortMode, scratch, duplicates, true, start, end + 1);
  uint32_t newLength = static_cast<uint32_t>(sorted.end - sorted.start);
  // The sorted bytes may lie in the scratch, so they are brought back into the member before the
  // region is released.
  if (sorted.start != start) std::memmove(start, sorted.start, newLength);
  if (region) ReleaseMemory(region);
  // The result is shorter if the sort dropped elements; the surplus bytes behind the new closing
  // are then cut out of the member.
  if (newLength < levelLength) ShrinkMemberData(m, levelLength - newLength, start + newLength);
  WorkingValue = option;
}

// T: n from the text or from the single element of {n}.
void FunT(uint32_t, SetMember** slot, ValueRange arg) {
  // Plain n only moves the cursor to the element with index n, counted from 0. The list form {n}
  // also extends a level that is too short with empty elements.
  bool listForm = !arg.empty() && arg.start[0] == kListOpen;
  ValueRange text = arg;
  if (listForm) {
    if (arg.length() < 2 || arg.end[-1] != kListClose) RaiseError(4);
    Byte* e = ScanElementEndQuiet(arg.start + 1, arg.end);
    // The single element must end directly before the closing byte, so a list of two elements such
    // as {1,2} raises error 4.
    if (!e || e + 1 != arg.end) RaiseError(4);
    text = {arg.start + 1, e};
  }
  const Byte* digitsEnd = text.start;
  uint32_t n = ParseDecimalAdvance(&digitsEnd, text.end);
  SetMember* m = Member(slot);
  if (listForm && n == 0) return ResultNumber(0);
  if (!m) {
    if (!listForm) return ResultFalse();
    ValueRange empties = {DataStackTop, DataStackTop + (n - 1)};
    ReserveDataStackBytes(DataStackTop, n - 1);
    // n - 1 separators between an opening and a closing byte make n empty elements: n = 3 gives 01
    // 03 03 02.
    std::memset(DataStackTop, kListSeparator, n - 1);
    m = InsertAt(slot, nullptr, empties);
    m->position = m->data + m->length - 1;
    m->elementNumber = static_cast<int32_t>(n);
    m->currentElementExtent = 0;
    Sync(slot, m);
    return ResultNumber(n);
  }
  Byte* start = LevelStart(m);
  if (*start == kNilByte && !listForm) return ResultFalse();
  const Byte* bound = LevelBound(m);
  Byte* p;
  uint32_t k;
  bool depthZero = AtDepthZero(m);
  // With a known index the walk starts from the cursor and goes either way; otherwise it starts at
  // the first element of the level.
  if (depthZero && m->elementNumber >= 0) {
    p = m->position;
    k = static_cast<uint32_t>(m->elementNumber);
    if (n < k) {
      while (k > n && *p != kListOpen) p = PrevElement(p, start), --k;
    }
  } else {
    p = start;
    k = 0;
  }
  while (k < n && IsMarker(*p)) {
    p = SkipElement(p, bound);
    ++k;
  }
  Moved(m);
  m->position = p;
  if (depthZero) m->elementNumber = static_cast<int32_t>(k);
  if (k == n && IsMarker(*p)) {
    m->currentElementExtent = static_cast<uint32_t>(SkipElement(p, bound) - p);
    Sync(slot, m);
    if (listForm) return ResultNumber(n);
    WorkingValue = arg;
    return;
  }
  // At the closing (or on nil) after k elements.
  if (!listForm) {
    Sync(slot, m);
    return ResultFalse();
  }
  if (*p == kNilByte) k = 0;
  uint32_t add = n - k;
  if (add == 0) {
    Sync(slot, m);
    return ResultNumber(n);
  }
  // add empty elements: add - 1 separators inserted as one element.
  ReserveDataStackBytes(DataStackTop, add);
  // InsertAt supplies one control byte itself, so add - 1 separators give add elements. For {a}
  // and n = 3, k is 1 and add is 2, giving 01 'a' 03 03 02.
  std::memset(DataStackTop, kListSeparator, add - 1);
  ValueRange empties = {DataStackTop, DataStackTop + (add - 1)};
  m = InsertAt(slot, m, empties);
  // Passes the inserted control byte and the add - 1 separators, so the cursor rests on the
  // level's closing.
  m->position += add;
  if (depthZero) m->elementNumber = static_cast<int32_t>(n);
  m->currentElementExtent = 0;
  Sync(slot, m);
  ResultNumber(n);
}

void FunU(uint32_t, SetMember** slot, ValueRange v) {
  SetMember* m = *slot;
  uint32_t n = v.length();
  if (n == 0) {
    if (m) {
      // An empty value deletes the member. WorkingValue may point into the block, so it is moved
      // out before the block is freed.
      MoveWorkingValueOutOf(m->data, m->data + m->capacity);
      *slot = nullptr;
      FreeMemberBlock(m);
    }
    CurrentListmember = {slot, nullptr, nullptr};
    WorkingValue = {DataStackTop, DataStackTop};
    return;
  }
  if (!m) {
    m = CreateListmember(n, slot);
  } else if (n > m->capacity || (m->flags & kMemberShared) || !m->data) {
    // A value inside the old block is kept on the stack while the block goes.
    v = OutOfMember(m, v);
    uint32_t real = 0;
    auto* data = static_cast<Byte*>(RuntimeHeapAllocOrReclaim(n, &real));
    if (m->data && !(m->flags & kMemberShared)) RuntimeHeapFree(m->data);
    m->data = data;
    m->capacity = real;
    m->growthStep = 0;
  }
  // memmove because the value may be a part of this same storage: when the block is kept, it was
  // not moved out first.
  std::memmove(m->data, v.start, n);
  m->length = n;
  m->openDepth = 0;
  m->position = m->data;
  m->elementNumber = 0;
  m->currentElementExtent = 0;
  // The flags are assigned as a whole, which also clears kMemberShared now that the data is the
  // member's own. The element index goes as well, since all levels are closed and its offsets
  // describe the old value.
  m->flags = IsAtomicValue(m->data, n) ? kMemberAtomic : 0;
  if (m->elementIndex) {
    RuntimeHeapFree(m->elementIndex);
    m->elementIndex = nullptr;
  }
  Sync(slot, m);
  WorkingValue = {m->data, m->data + n};
}

void FunV(uint32_t, SetMember** slot, ValueRange) {
  SetMember* m = *slot;
  if (!m) return ResultNil();
  WorkingValue = {m->data, m->data + m->length};
}

void FunW(uint32_t, SetMember** slot, ValueRange v) {
  SetMember* m = Member(slot);
  v = OutOfMember(m, v);
  // With no current element there is nothing to replace, so the value is inserted instead, which
  // on the closing byte appends it.
  if (!m || !IsMarker(*m->position)) {
    m = InsertAt(slot, m, v);
    Sync(slot, m);
    WorkingValue = v;
    return;
  }
  ForgetAbove(m);
  ValueRange e = CurrentElement(m);
  uint32_t old = e.length(), n = v.length();
  Byte* p = m->position;
  if (n < old) {
    ShrinkMemberData(m, old - n, p + 1 + n);
  } else if (n > old) {
    // Room is opened behind the old element, and the returned pointer is the new address of that
    // spot; going back over the element and its marker finds the marker again. For lengths 3 and
    // 5, a gap of 2 opens at p + 4.
    p = ReserveMemberSpace(m, p + 1 + old, n - old) - 1 - old;
    m->position = p;
  }
  std::memcpy(p + 1, v.start, n);
  m->currentElementExtent = n + 1;
  Sync(slot, m);
  WorkingValue = v;
}

// Elements that compare as skip are passed; the scan stops at an equal one or at the first that
// lies beyond the key. On a miss the cursor is then where the key belongs in the order.
void OrderedScan(SetMember** slot, ValueRange key, int skip) {
  SetMember* m = Member(slot);
  if (!m || key.empty() || !IsMarker(*m->position)) return ResultFalse();
  const Byte* bound = LevelBound(m);
  Byte* p = m->position;
  uint32_t stepped = 0;
  bool found = false;
  while (IsMarker(*p)) {
    ValueRange e = ElementEnd(p, bound);
    int c = CollateCompareListsBounded(e.start, e.end, key.start, key.end);
    if (c == kCollateEqual) {
      found = true;
      break;
    }
    if (c != skip) break;
    p = e.end;
    ++stepped;
  }
  m->position = p;
  Moved(m);
  if (AtDepthZero(m) && m->elementNumber >= 0) m->elementNumber += static_cast<int32_t>(stepped);
  Sync(slot, m);
  if (found) WorkingValue = key; else ResultFalse();
}

// Passing greater elements suits a descending list, and passing lesser ones in FunZ an ascending
// list.
void FunX(uint32_t, SetMember** slot, ValueRange key) { OrderedScan(slot, key, kCollateGreater); }
void FunZ(uint32_t, SetMember** slot, ValueRange key) { OrderedScan(slot, key, kCollateLess); }

// The order must stay alphabetical, because both the direct call and the registration below use
// the letter's distance from 'A' as the index.
const MemberFunctionRoutine kListRow[26] = {FunA, FunB, FunC, FunD, FunE, FunF, FunG, FunH, FunI,
                                            FunJ, FunK, FunL, FunM, FunN, FunO, FunP, FunQ, FunR,
                                            FunS, FunT, FunU, FunV, FunW, FunX, FunY, FunZ};

}  // namespace

void RunListMemberFunction(uint32_t letter, SetMember** slot, ValueRange argument) {
  // The letter has to be an uppercase A to Z, as it indexes the table directly: 'D' gives entry 3.
  kListRow[letter - 'A'](letter, slot, argument);
}

void InstallListMemberFunctions() {
  for (uint32_t k = 0; k < 26; ++k) RegisterMemberFunction(kListMemberRow, static_cast<char>('A' + k), kListRow[k]);
}

}  // namespace vorka
