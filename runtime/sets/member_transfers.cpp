// Members changed as wholes: FM removes numbered elements or records (or
// trims storage), MM duplicates, renames, swaps, copies or moves members
// between sets, IM inserts a list's elements, RM changes a member's kind.
//
// A member whose code runs (on the code-member call stack) is never freed,
// moved or joined into: the evaluator would resume in freed memory.
#include <cstring>

#include "eval/datastack.h"
#include "eval/dispatch/dispatch.h"
#include "eval/evaluator.h"
#include "eval/raise.h"
#include "eval/value.h"
#include "eval/values/decimal.h"
#include "eval/values/sort.h"
#include "host/memory.h"
#include "sets/evaluator_links.h"
#include "sets/codeset_io.h"
#include "sets/exchange_set.h"
#include "sets/member_storage.h"
#include "sets/member_transfers.h"
#include "sets/set_builtins.h"
#include "sets/set_registry.h"

namespace vorka {

namespace {

using Items = ListItems;

bool IsNil(ValueRange v) { return v.length() == 1 && v.start[0] == kNilByte; }
// Looks only at the first and last byte, so unbalanced contents still pass; the record branch of
// IM therefore runs IsWellFormedList before it cuts the list up.
bool IsList(ValueRange v) { return v.length() >= 2 && v.start[0] == kListOpen && v.end[-1] == kListClose; }

constexpr auto Split = SplitListItems;

// A plain decimal number of at most 9 digits' worth (bigger values saturate).
bool Number(ValueRange v, uint32_t* n) {
  // An empty value is refused rather than read as 0, so a missing set or member number cannot turn
  // into set 0 or member 0.
  if (v.empty()) return false;
  uint64_t x = 0;
  for (const Byte* p = v.start; p < v.end; ++p) {
    if (*p < '0' || *p > '9') return false;
    x = x * 10 + (*p - '0');
    // The clamp is applied after every digit, so x * 10 cannot overflow 64 bits however long the
    // digit string is. "4294967295" gives 4294967294, and further digits leave it there.
    if (x > 0xFFFFFFFEu) x = 0xFFFFFFFEu;
  }
  *n = static_cast<uint32_t>(x);
  return true;
}

// The handlers run this first. Afterwards a non-empty argument starts at DataStackTop, so its end
// is the first byte a handler can use as scratch without overwriting the argument.
void WorkingValueToTop() {
  if (!WorkingValue.empty() && WorkingValue.start != DataStackTop) {
    ReserveDataStackBytes(DataStackTop, WorkingValue.length());
    WorkingValue = MoveValue(DataStackTop);
  }
}

// A zero-length value at the top of the stack, distinct from nil, which is one byte long.
void AnswerEmpty() { WorkingValue = {DataStackTop, DataStackTop}; }

// {set|member|third} with two plain numbers; error 4 otherwise.
void SetMemberArgument(ValueRange v, Items* e, uint32_t* set, uint32_t* member) {
  // The third element stays unchecked in e->item[2]; its meaning differs between the callers,
  // which test it themselves.
  if (!Split(v, e, 3) || e->count != 3 || !Number(e->item[0], set) || !Number(e->item[1], member)) RaiseError(4);
}

// Null means there is no such slot; a non-null answer may still point to an empty slot, so callers
// test both levels. The pointer goes into the set's slots array and must be fetched again after
// anything that can enlarge that array.
SetMember** SlotOf(uint32_t set, uint32_t member) {
  Set* s = FindSet(set);
  if (!s || s == kSetOutOfRange || member >= s->slotCount) return nullptr;
  return &s->slots[member];
}

bool IsCurrentListset(uint32_t set) {
  return set == UpperListsetStack.currentListset || set == LowerListsetStack.currentListset;
}

bool IsSystemSetForKinds(uint32_t set) {
  return set == WindowWorkSet || set == UpperVariableSet || set == LowerVariableSet || set == NamedMemberSet ||
         set == SharedExchangeSet;
}

// The evaluator is the only writer of the busy mark: it may read it freely.
bool AlreadyBusy(uint32_t set) {
  // Callers use this to decide whether they own the mark: they set and clear it only when it was
  // not set before, so a set the program holds open stays busy afterwards.
  Set* s = FindSet(set);
  return s && s != kSetOutOfRange && (s->flags & kSetBusy);
}

// Drops the wildcard cursor and the current listmember when they refer to m. It has to run before
// m is freed, converted or moved to another slot, because both keep a raw pointer to the member.
void ForgetMember(const SetMember* m) {
  if (!m) return;
  if (UpperListsetStack.wildCursorMember == m || LowerListsetStack.wildCursorMember == m) ClearWildMemberCursors();
  if (CurrentListmember.member == m) CurrentListmember = {};
}

// ---- Copies ----

SetMember* CopyMember(const SetMember* m) {
  // Each branch builds an independent member whose data or records are its own. Only the contents
  // are taken over: the cursor, open depth and element index of the source are not copied.
  uint32_t real = 0;
  if (m->kind == 'L') {
    auto* c = static_cast<SetMember*>(RuntimeHeapAllocOrReclaim(kFullMemberSize, &real));
    std::memset(c, 0, kFullMemberSize);
    c->kind = 'L';
    // Only the atomic flag is kept. The shared flag must not follow, since the copy's data is a
    // fresh heap block of its own.
    c->flags = static_cast<uint8_t>(m->flags & kMemberAtomic);
    uint32_t n = m->length;
    // An empty source still gets a one-byte block, so data is never null in the copy. The capacity
    // is then the size the heap reports, not the size asked for.
    c->data = static_cast<Byte*>(RuntimeHeapAllocOrReclaim(n ? n : 1, &real));
    c->capacity = real;
    if (n) std::memcpy(c->data, m->data, n);
    c->length = n;
    c->position = c->data;
    return c;
  }
  if (m->kind == 'r') {
    auto* src = reinterpret_cast<const RecordMember*>(m);
    // arrayCapacity counts bytes, not records, as the comparison with recordCount * sizeof(Byte*)
    // shows. A source without an array still gets a small one.
    RecordMember* r = CreateRecordMember(src->arrayCapacity ? src->arrayCapacity : 4);
    while (r->arrayCapacity < src->recordCount * sizeof(Byte*)) GrowRecordArray(r);
    for (uint32_t i = 0; i < src->recordCount; ++i) {
      const Byte* rec = src->records[i];
      // A record block starts with its u32 length, so the bytes begin at offset 4.
      r->records[i] = NewRecordBlock(rec + 4, RecordLength(rec));
      // The count is raised after each record is stored, so at every moment it covers only filled
      // entries, even if the next allocation fails.
      r->recordCount = i + 1;
    }
    r->length = src->length;
    return reinterpret_cast<SetMember*>(r);
  }
  if (m->kind == 'a') {
    auto* src = reinterpret_cast<const AtomicMember*>(m);
    auto* a = static_cast<AtomicMember*>(RuntimeHeapAllocOrReclaim(kAtomicMemberSize, &real));
    std::memset(a, 0, kAtomicMemberSize);
    a->kind = 'a';
    a->data = static_cast<Byte*>(RuntimeHeapAllocOrReclaim(src->length ? src->length : 1, &real));
    a->capacity = real;
    if (src->length) std::memcpy(a->data, src->data, src->length);
    a->length = src->length;
    return reinterpret_cast<SetMember*>(a);
  }
  // Kinds other than 'L', 'r' and 'a' cannot be copied.
  RaiseError(41);
}

// ---- FM ----

// The numbers of a sorted list ({n|n|...}), one after another; empty
// elements are passed over.
struct NumberWalk {
  // p is the start of the next element and stop is the closing byte of the list, which is not part
  // of any number. The walk only moves forward, so its users need the numbers in ascending order.
  const Byte* p;
  const Byte* stop;
};
bool NextNumber(NumberWalk* w, uint32_t* n) {
  while (w->p < w->stop) {
    const Byte* q = w->p;
    while (q < w->stop && *q != kListSeparator) ++q;
    ValueRange item = {const_cast<Byte*>(w->p), const_cast<Byte*>(q)};
    // After the last element this is one past stop, which the loop condition treats as the end.
    w->p = q + 1;
    if (!item.empty() && Number(item, n)) return true;
  }
  return false;
}

// Cuts the listed elements (ascending, unique) out of a listmember's value.
void CutElements(SetMember* m, ValueRange numbers) {
  if (m->length < 2 || m->data[0] != kListOpen) return;  // nil or an atom: nothing to cut
  // The kept elements are written above the numbers, then copied back.
  Byte* out = DataStackTop > numbers.end ? DataStackTop : numbers.end;
  // The result is never longer than the old value: each kept element brings one leading byte and
  // the end brings one more. Cutting element 1 from {a|b|c} writes "{a", then "|c", then "}".
  ReserveDataStackBytes(out, m->length + 1);
  Byte* o = out;
  const Byte* end = m->data + m->length - 1;  // the closing byte
  const Byte* p = m->data + 1;
  NumberWalk w = {numbers.start + 1, numbers.end - 1};
  uint32_t next = 0;
  // From here on, have tells whether next still holds a number to be cut; numbers beyond the last
  // element simply never match.
  bool have = NextNumber(&w, &next);
  uint32_t kept = 0;
  for (uint32_t index = 0;; ++index) {
    // Separators inside nested lists are passed over by counting brackets, so {a|{b|c}|d} has
    // three elements and number 1 is the whole {b|c}.
    uint32_t depth = 0;
    const Byte* q = p;
    for (; q < end; ++q) {
      if (*q == kListOpen) ++depth;
      else if (*q == kListClose) --depth;
      else if (*q == kListSeparator && depth == 0) break;
    }
    while (have && next < index) have = NextNumber(&w, &next);
    // The leading byte depends on how many elements were kept, not on the index. Cutting element 0
    // therefore still starts the result with an opening bracket, and cutting everything leaves
    // nil.
    if (!(have && next == index)) {
      *o++ = kept ? kListSeparator : kListOpen;
      std::memcpy(o, p, q - p);
      o += q - p;
      ++kept;
    }
    // The end is tested after the element was handled, so an empty last element, as in {a|}, still
    // gets a number of its own.
    if (q >= end) break;
    p = q + 1;
  }
  *o++ = kept ? kListClose : kNilByte;
  uint32_t length = static_cast<uint32_t>(o - out);
  std::memcpy(m->data, out, length);
  m->length = length;
  // The index records offsets and lengths of the old bytes, which no longer hold after the cut.
  if (m->elementIndex) {
    RuntimeHeapFree(m->elementIndex);
    m->elementIndex = nullptr;
  }
}

// Frees the listed records (ascending, unique).
void CutRecords(RecordMember* r, ValueRange numbers) {
  // Kept records slide down over the freed ones in the same array. write never passes read, so no
  // pointer is overwritten before it was looked at.
  NumberWalk w = {numbers.start + 1, numbers.end - 1};
  uint32_t next = 0;
  bool have = NextNumber(&w, &next);
  uint32_t write = 0;
  for (uint32_t read = 0; read < r->recordCount; ++read) {
    while (have && next < read) have = NextNumber(&w, &next);
    Byte* rec = r->records[read];
    if (have && next == read) {
      // r->length is the size the records would have as one list: one byte plus, for each record,
      // its bytes and a separator or bracket. Records of 3 and 5 bytes make 1 + 4 + 6 = 11;
      // freeing the first leaves 7.
      r->length -= RecordLength(rec) + 1;
      RuntimeHeapFree(rec);
    } else {
      r->records[write++] = rec;
    }
  }
  r->recordCount = write;
  // Without records the member counts as nil, which is one byte long.
  if (write == 0) r->length = 1;
  uint32_t want = write * 4 < 1024 ? 1024 : write * 4;
  uint32_t real = 0;
  // Giving back array space is optional: when the heap answers null, the old array and its
  // capacity stay in use.
  if (void* moved = RuntimeHeapReAlloc(want, r->records, &real)) {
    r->records = static_cast<Byte**>(moved);
    r->arrayCapacity = real;
  }
  r->currentIndex = 0;
}

// The third element selects the work: nil trims the member's storage, a list names the elements or
// records to remove. A missing member, or one that is neither 'L' nor 'r', answers empty instead
// of raising an error. On success the argument itself is the answer.
void BuiltinFM(uint32_t) {
  WorkingValueToTop();
  ValueRange v = WorkingValue;
  // A bare nil argument names no member and asks for a reclaim of set storage; nil stays as the
  // answer.
  if (IsNil(v)) {
    ReclaimSetHeapQuiet();
    return;
  }
  if (!IsList(v)) RaiseError(3);
  Items e;
  uint32_t set, member;
  SetMemberArgument(v, &e, &set, &member);
  SetMember** slot = SlotOf(set, member);
  SetMember* m = slot ? *slot : nullptr;
  if (!m) return AnswerEmpty();
  if (m->flags & kMemberShared) RaiseError(94);
  if (m->kind != 'L' && m->kind != 'r') return AnswerEmpty();
  ValueRange third = e.item[2];
  if (IsNil(third)) {
    // A record member that is open is left untrimmed, and the empty answer tells the program so;
    // in the removal form below an open member is error 44.
    if (m->kind == 'r' && m->openDepth) return AnswerEmpty();
    TrimMember(set, m);
    return;
  }
  if (!IsList(third)) RaiseError(4);
  if (m->openDepth) RaiseError(44);
  CheckSetNotInUse(set, 0);
  // The numbers sorted as numbers, without empties and duplicates, above
  // the working value.
  uint32_t n = third.length();
  // The argument must survive as the answer, so the copy of the numbers starts at its end and the
  // sort's output follows the copy.
  Byte* copy = v.end;
  Byte* scratch = copy + n;
  // Separators at every depth are counted, which can only make the estimate too high.
  uint32_t elements = 1;
  for (const Byte* p = third.start; p < third.end; ++p)
    if (*p == kListSeparator) ++elements;
  ReserveDataStackBytes(copy, 2 * n + 16 * elements + 16);
  std::memcpy(copy, third.start, n);
  Byte* top0 = DataStackTop;
  // With the top above both areas, whatever is written at DataStackTop from now on, such as the
  // kept elements in CutElements, cannot overwrite the sorted numbers. The old top is put back
  // once the cut is done.
  DataStackTop = scratch + n + 16 * elements + 16;
  // Sorting and dropping duplicates is what lets the cut functions work in one forward pass:
  // {9|10|2|9} has to reach them as {2|9|10}.
  SortedValue sorted = SortList('U', scratch, 1, false, copy, copy + n);
  ValueRange numbers = {sorted.start, sorted.end};
  // Every number must be plain digits before anything changes.
  if (IsList(numbers)) {
    const Byte* p = numbers.start + 1;
    const Byte* stop = numbers.end - 1;
    while (p < stop) {
      const Byte* q = p;
      while (q < stop && *q != kListSeparator) ++q;
      uint32_t x;
      ValueRange item = {const_cast<Byte*>(p), const_cast<Byte*>(q)};
      if (!item.empty() && !Number(item, &x)) RaiseError(4);
      p = q + 1;
    }
  } else if (!IsNil(numbers)) {
    RaiseError(4);
  }
  // With no numbers to cut the contents stay as they are, but the cursor is still reset below.
  bool nothing = IsNil(numbers) || numbers.length() <= 2;
  if (m->kind == 'r') {
    auto* r = reinterpret_cast<RecordMember*>(m);
    bool exchange = set == SharedExchangeSet;
    // Outside the current listsets a cursor away from the start refuses the removal, since cutting
    // would move the records it counts on. The exchange set is exempt and is guarded by the busy
    // mark instead.
    if (!exchange && !IsCurrentListset(set) && r->currentIndex != 0) RaiseError(41);
    // Already busy means the program holds the set open itself (RU/RL).
    bool mark = exchange && !AlreadyBusy(set);
    if (mark) SetBusyFlag(true, set);
    if (!nothing) CutRecords(r, numbers);
    else r->currentIndex = 0;
    if (mark) SetBusyFlag(false, set);
  } else {
    if (m->flags & kMemberAtomic) RaiseError(20);
    if (!IsCurrentListset(set) && m->position != m->data) RaiseError(41);
    // The cut rewrites the data, so remembered positions in it are dropped first.
    ForgetMember(m);
    if (!nothing) CutElements(m, numbers);
    // The old position may lie beyond the shortened value; the cursor goes back to the start
    // together with its element number and extent.
    m->position = m->data;
    m->elementNumber = 0;
    m->currentElementExtent = 0;
  }
  DataStackTop = top0;
  WorkingValue = v;
}

// ---- MM ----

bool MemberIsRunning(uint32_t set, uint32_t member) {
  // The call stack block holds pairs of set and member number. used counts bytes, hence the
  // division by 4: 16 bytes are two callers, at words 0 and 2.
  const uint32_t* calls = static_cast<const uint32_t*>(CodeMemberCallStack.block);
  for (uint32_t i = 0; i + 1 < CodeMemberCallStack.used / 4; i += 2)
    if (calls[i] == set && calls[i + 1] == member) return true;
  // The member being executed and the current toolset member are tested separately from the
  // callers on the stack.
  if (CurrentCodeset == set && CurrentMember == member) return true;
  return CurrentToolsetMember[0] == set && CurrentToolsetMember[1] == member;
}

bool Pair(ValueRange v, uint32_t* set, uint32_t* member) {
  Items e;
  return Split(v, &e, 2) && e.count == 2 && Number(e.item[0], set) && Number(e.item[1], member);
}

// The refusals of JoinInto, checked before anything changes (the exchange
// set must not stay busy after a refused join).
void CheckJoin(const SetMember* dst, const SetMember* src) {
  if (dst->kind != src->kind) RaiseError(20);
  if (dst->kind == 'L') {
    if (dst->openDepth) RaiseError(44);
    // JoinInto adds nothing for sources of up to 2 bytes, so an atomic destination refuses only
    // longer ones.
    if ((dst->flags & kMemberAtomic) && src->length > 2) RaiseError(95);
  } else if (dst->kind == 'r') {
    // An open destination matters only when there are records to add; an empty source joins
    // without effect.
    if (reinterpret_cast<const RecordMember*>(src)->recordCount && dst->openDepth) RaiseError(44);
  } else if (dst->kind != 'a') {
    RaiseError(41);
  }
}

// Joins src's contents into dst of the same kind (C and M with a
// destination); with move, record blocks change hands instead of copies.
void JoinInto(SetMember** dstSlot, SetMember* src, bool move) {
  SetMember* dst = *dstSlot;
  if (dst->kind != src->kind) RaiseError(20);
  if (dst->kind == 'L') {
    if (dst->openDepth) RaiseError(44);
    if (src->length <= 2) return;  // empty, nil or the empty list: nothing to join
    ValueRange inner = {src->data + 1, src->data + src->length - 1};
    // WorkingValue still holds the argument, which is the answer of MM, so it is put back after
    // the member function has run.
    ValueRange kept = WorkingValue;
    ApplyMemberFunction('J', dstSlot, inner);
    WorkingValue = kept;
    return;
  }
  if (dst->kind == 'r') {
    auto* s = reinterpret_cast<RecordMember*>(src);
    auto* d = reinterpret_cast<RecordMember*>(dst);
    if (!s->recordCount) return;
    if (d->openDepth) RaiseError(44);
    while ((d->recordCount + s->recordCount) * sizeof(Byte*) > d->arrayCapacity) GrowRecordArray(d);
    for (uint32_t i = 0; i < s->recordCount; ++i) {
      Byte* rec = s->records[i];
      d->records[d->recordCount + i] = move ? rec : NewRecordBlock(rec + 4, RecordLength(rec));
    }
    d->recordCount += s->recordCount;
    // Both lengths include one byte for the list as a whole, which the joined list needs only
    // once: 11 and 5 give 15.
    d->length = d->length + s->length - 1;
    // The cursor ends behind the last record, as after a copy into an empty slot.
    d->currentIndex = d->recordCount;
    if (move) {
      // The blocks now belong to the destination. The source must stop counting them, or freeing
      // it afterwards would free records still in use.
      s->recordCount = 0;
      s->length = 1;
    }
    return;
  }
  if (dst->kind == 'a') {
    auto* s = reinterpret_cast<AtomicMember*>(src);
    ValueRange bytes = {s->data, s->data + s->length};
    ValueRange kept = WorkingValue;
    if (s->length) ApplyMemberFunction('J', dstSlot, bytes);
    WorkingValue = kept;
    return;
  }
  RaiseError(41);
}

// D replaces the destination with a copy, R moves the source over it, S swaps the two, and C and M
// join a copy or the source itself into an existing destination. The refusals come first, then the
// slots are made sure of, and the pointers change under the evaluator lock.
void BuiltinMM(uint32_t) {
  WorkingValueToTop();
  ValueRange v = WorkingValue;
  if (!IsList(v)) RaiseError(3);
  Items e;
  uint32_t srcSet, srcMember, dstSet, dstMember;
  if (!Split(v, &e, 3) || e.count != 3 || !Pair(e.item[0], &srcSet, &srcMember) ||
      !Pair(e.item[1], &dstSet, &dstMember) || e.item[2].length() != 1)
    RaiseError(4);
  // Source and destination must differ: R, for one, would store the member, clear the same slot
  // and then free the member.
  if (srcSet == dstSet && srcMember == dstMember) RaiseError(4);
  if (srcSet == WindowWorkSet || srcSet == UpperVariableSet || srcSet == LowerVariableSet) RaiseError(42);
  if (IsSystemSetForKinds(dstSet)) RaiseError(42);
  Byte op = e.item[2].start[0];
  if (op != 'C' && op != 'M' && op != 'R' && op != 'D' && op != 'S') RaiseError(4);
  bool fromExchange = srcSet == SharedExchangeSet;
  bool fromNamed = srcSet == NamedMemberSet;
  if (fromExchange && op == 'S') RaiseError(42);
  // Member 0 of the named-member set cannot be a source, not even for a copy.
  if (fromNamed && (op == 'S' || srcMember == 0)) RaiseError(42);
  Set* ss = FindSet(srcSet);
  Set* ds = FindSet(dstSet);
  if (!ss || ss == kSetOutOfRange || !ds || ds == kSetOutOfRange) RaiseError(38);
  if ((ss->flags & kSetImageBacked) || (ds->flags & kSetImageBacked)) RaiseError(37);
  // Code that runs is neither changed (the destination) nor taken away (an
  // R, M or S source).
  if (MemberIsRunning(dstSet, dstMember)) RaiseError(42);
  if ((op == 'R' || op == 'M' || op == 'S') && MemberIsRunning(srcSet, srcMember)) RaiseError(42);
  if (op == 'C' || op == 'M') {
    SetMember** s0 = SlotOf(srcSet, srcMember);
    SetMember** d0 = SlotOf(dstSet, dstMember);
    // When either member is absent no join takes place, so there is nothing to refuse.
    if (s0 && *s0 && d0 && *d0) CheckJoin(*d0, *s0);
  }
  bool mark = fromExchange && !AlreadyBusy(srcSet);
  if (mark) SetBusyFlag(true, srcSet);
  EnsureSetSlot(srcSet, srcMember);
  EnsureSetSlot(dstSet, dstMember);
  EnterEvaluatorLockForSets();
  ClearWildMemberCursors();
  // Both slot pointers are taken only after both slots exist. The two members may lie in the same
  // set, and a pointer taken earlier would be stale if the second call enlarged that set's slots.
  SetMember** srcSlot = SlotOf(srcSet, srcMember);
  SetMember** dstSlot = SlotOf(dstSet, dstMember);
  SetMember* src = *srcSlot;
  SetMember* dst = *dstSlot;
  ForgetMember(src);
  ForgetMember(dst);
  switch (op) {
    case 'D':
      *dstSlot = src ? CopyMember(src) : nullptr;
      // The slot already holds its new content when the old member is freed, so it never points to
      // freed memory. An absent source leaves the destination empty with D and R.
      if (dst) FreeMemberBlock(dst);
      break;
    case 'R':
      *dstSlot = src;
      *srcSlot = nullptr;
      if (dst) FreeMemberBlock(dst);
      break;
    case 'S':
      *dstSlot = src;
      *srcSlot = dst;
      break;
    case 'C':
      // Unlike D and R, joining an absent source leaves the destination as it was.
      if (!src) break;
      if (!dst) {
        *dstSlot = CopyMember(src);
        // A join appends, so a destination created by C also has its cursor at the end.
        PositionAtEnd(*dstSlot);
      } else {
        JoinInto(dstSlot, src, false);
      }
      break;
    case 'M':
      if (!src) break;
      if (!dst) {
        *dstSlot = src;
        *srcSlot = nullptr;
      } else {
        JoinInto(dstSlot, src, true);
        *srcSlot = nullptr;
        // Only what the join left behind is freed here: record blocks have already changed hands,
        // while list and byte data was copied.
        FreeMemberBlock(src);
      }
      break;
  }
  LeaveEvaluatorLockForSets();
  // True when the source member has left its slot. The exchange and named-member sets then get a
  // fresh empty record member, so the slot does not stay empty; for the exchange set this happens
  // before the busy mark is cleared.
  bool emptied = (op == 'R' || op == 'M') && src && !*SlotOf(srcSet, srcMember);
  if (fromExchange) {
    if (emptied) *SlotOf(srcSet, srcMember) = reinterpret_cast<SetMember*>(CreateRecordMember(8));
    if (mark) SetBusyFlag(false, srcSet);
  } else if (fromNamed && emptied) {
    *SlotOf(srcSet, srcMember) = reinterpret_cast<SetMember*>(CreateRecordMember(1024));
  }
  WorkingValue = v;
}

// ---- IM ----

void BuiltinIM(uint32_t) {
  WorkingValueToTop();
  ValueRange v = WorkingValue;
  Items e;
  uint32_t set, member;
  SetMemberArgument(v, &e, &set, &member);
  SetMember** slot = SlotOf(set, member);
  // IM never creates a member: a missing slot and an empty one are the same error.
  if (!slot || !*slot) RaiseError(21);
  ValueRange list = e.item[2];
  if (!IsList(list)) RaiseError(4);
  SetMember* m = *slot;
  if (m->openDepth) RaiseError(44);
  if (MemberIsRunning(set, member)) RaiseError(42);
  if (m->kind == 'L') {
    ValueRange inner = {list.start + 1, list.end - 1};
    ApplyMemberFunction('I', slot, inner);
    // The slot is read again because the member function was given its address and may have
    // changed what it holds.
    if (*slot) (*slot)->currentElementExtent = 0;
    WorkingValue = v;
    return;
  }
  if (m->kind == 'r') {
    // The whole list is checked before the first record goes in; the bracket counting below relies
    // on balanced nesting.
    if (!IsWellFormedList(list.start, list.length())) RaiseError(11);
    auto* r = reinterpret_cast<RecordMember*>(m);
    // A cursor beyond the last record inserts at the end.
    uint32_t at = r->currentIndex < r->recordCount ? r->currentIndex : r->recordCount;
    Byte* p = list.start + 1;
    Byte* end = list.end - 1;
    uint32_t added = 0;
    for (;;) {
      Byte* q = p;
      uint32_t depth = 0;
      // Only outer separators divide records: {a|{b|c}} inserts "a" and "{b|c}". An empty list
      // inserts one empty record.
      while (q < end && !(depth == 0 && *q == kListSeparator)) {
        if (*q == kListOpen) ++depth;
        else if (*q == kListClose) --depth;
        ++q;
      }
      // Counting the position up with each record keeps the list's order; inserting always at the
      // same index would reverse it.
      InsertRecordBlock(r, at + added, NewRecordBlock(p, static_cast<uint32_t>(q - p)));
      ++added;
      if (q >= end) break;
      p = q + 1;
    }
    // The records' list grows by the inner bytes and one separator or bracket.
    r->length += static_cast<uint32_t>(list.length() - 2) + 1;
    WorkingValue = v;
    return;
  }
  // A byte buffer has no elements to insert before, so it is refused here with every other kind.
  RaiseError(98);
}

// ---- RM ----

void BuiltinRM(uint32_t) {
  WorkingValueToTop();
  ValueRange v = WorkingValue;
  Items e;
  uint32_t set, member;
  // Two elements are enough at this point: the named member becomes the current listmember even
  // when the kind letter turns out to be missing or wrong and error 4 follows.
  if (!Split(v, &e, 3) || e.count < 2 || !Number(e.item[0], &set) || !Number(e.item[1], &member)) RaiseError(4);
  Set* s = FindSet(set);
  if (!s || s == kSetOutOfRange) RaiseError(36);
  SetMember** slot = SlotOf(set, member);
  SetMember* m = slot ? *slot : nullptr;
  CurrentListmember = {};
  // A byte buffer gets no position, since the current position is a pointer into list data.
  if (slot) CurrentListmember = {slot, m, m && m->kind != 'a' ? m->position : nullptr};
  if (e.count != 3 || e.item[2].length() != 1) RaiseError(4);
  Byte letter = e.item[2].start[0];
  if (letter == 'q' || letter == 'Q') {
    // The one-byte answer may overwrite the argument, which lies at the same place; the letter has
    // already been read. An empty slot answers 'L', and system sets can be asked too because their
    // refusal comes later.
    Byte* out = DataStackTop;
    ReserveDataStackBytes(out, 1);
    *out = m ? m->kind : 'L';
    WorkingValue = {out, out + 1};
    return;
  }
  if (IsSystemSetForKinds(set)) RaiseError(42);
  if (letter != 'r' && letter != 'L' && letter != 'a') RaiseError(4);
  if (m && MemberIsRunning(set, member)) RaiseError(42);
  if (letter == 'r') {
    if (!m) {
      RecordMember* r = CreateRecordMember(1024);
      // For an empty member the slot itself may not exist yet, so its address is taken from the
      // set that EnsureSetSlot answers.
      slot = &EnsureSetSlot(set, member)->slots[member];
      *slot = reinterpret_cast<SetMember*>(r);
    } else if (m->kind == 'L') {
      // Shared data gets storage of its own before the conversion takes the member apart.
      if (m->flags & kMemberShared) UnshareMemberData(m);
      ForgetMember(m);
      if (!ConvertToRecordMember(slot)) RaiseError(20);
    } else if (m->kind != 'r') {
      RaiseError(20);
    }
  } else if (letter == 'L') {
    if (!m || m->kind == 'L') {
      // nothing to change
    } else if (m->kind == 'r') {
      // Only a record member without records can go back to 'L', and it does so by leaving the
      // slot empty.
      if (reinterpret_cast<RecordMember*>(m)->recordCount) RaiseError(20);
      ForgetMember(m);
      *slot = nullptr;
      FreeMemberBlock(m);
    } else if (m->kind == 'a') {
      auto* a = reinterpret_cast<AtomicMember*>(m);
      uint32_t real = 0;
      auto* l = static_cast<SetMember*>(RuntimeHeapAllocOrReclaim(kFullMemberSize, &real));
      std::memset(l, 0, kFullMemberSize);
      l->kind = 'L';
      l->length = a->length;
      l->capacity = a->capacity;
      l->data = a->data;
      // The data block changes hands without a copy, so the flag saying it is shared must go with
      // it.
      l->flags = static_cast<uint8_t>(a->flags & kMemberShared);
      // A listmember needs at least one byte of data, so a buffer without a block becomes nil.
      if (!l->data) {
        l->data = static_cast<Byte*>(RuntimeHeapAllocOrReclaim(1, &real));
        l->capacity = real;
        l->data[0] = kNilByte;
        l->length = 1;
      }
      // Bytes written as a buffer can be any value, so whether they form an atom is determined
      // anew.
      if (IsAtomicValue(l->data, l->length)) l->flags |= kMemberAtomic;
      l->position = l->data;
      ForgetMember(m);
      *slot = l;
      // Frees only the old member block; its data now belongs to the listmember.
      RuntimeHeapFree(a);
    } else {
      RaiseError(20);
    }
  } else {
    if (!m) {
      // CreateAtomicMember fills an existing empty slot and raises error 36 without one, so the
      // slot is made first.
      slot = &EnsureSetSlot(set, member)->slots[member];
      CreateAtomicMember(32, slot);
    } else if (m->kind == 'L') {
      // Image bytes are copied first: atomic writes reallocate the data.
      if (m->flags & kMemberShared) UnshareMemberData(m);
      uint32_t real = 0;
      auto* a = static_cast<AtomicMember*>(RuntimeHeapAllocOrReclaim(kAtomicMemberSize, &real));
      std::memset(a, 0, kAtomicMemberSize);
      a->kind = 'a';
      a->length = m->length;
      a->capacity = m->capacity;
      a->data = m->data;
      ForgetMember(m);
      *slot = reinterpret_cast<SetMember*>(a);
      // The new member does not take over the element index, so it has to be freed here, before
      // the only pointer to it goes with m. The data block is not freed, as the buffer now owns
      // it.
      if (m->elementIndex) RuntimeHeapFree(m->elementIndex);
      RuntimeHeapFree(m);
    } else if (m->kind != 'a') {
      RaiseError(20);
    }
  }
  WorkingValue = v;
}

}  // namespace

// The handlers are local to this source, so other code reaches them only through this registration
// under their two letters.
void InstallMemberTransfers() {
  RegisterBuiltin('F', 'M', BuiltinFM);
  RegisterBuiltin('M', 'M', BuiltinMM);
  RegisterBuiltin('I', 'M', BuiltinIM);
  RegisterBuiltin('R', 'M', BuiltinRM);
}

}  // namespace vorka
