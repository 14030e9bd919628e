// The in-runtime engine's bodies of the sixteen record-set built-ins: what
// each takes from the working value and gives back. Every result is a copy
// on the data stack, never a view into engine storage.
#include <cstring>

#include "eval/datastack.h"
#include "eval/evaluator.h"
#include "eval/raise.h"
#include "eval/values/collation.h"
#include "eval/values/decimal.h"
#include "host/errors.h"
#include "host/io_failure.h"
#include "host/memory.h"
#include "sets/records/recordset_functions.h"
#include "sets/records/xset_engine.h"
#include "sets/set_registry.h"

namespace vorka {

// State of the last trap, defined elsewhere and read back by ZC 6. ZC 0 hands the member to call
// to RegisterRecordSetTrap.
extern bool RecordSetTrapSeen;
extern uint32_t RecordSetTrapSet, RecordSetTrapTag, RecordSetTrapNumber;
void RegisterRecordSetTrap(uint32_t name, MemberRef ref);

namespace {

// The tag of the current call (also the current tag of the text dump).
XsetTag* g_tag = nullptr;
// Set and tag number go with g_tag and are reported by Trap4. A member run inside a built-in may
// make record-set calls of its own and overwrite these, so a body that goes on after one keeps
// copies and puts them back.
uint32_t g_set = 0, g_tagNumber = 0;
// The start pointers in a parsed key point into the input list, so the key has to be read again
// once that value has moved.
XsetKey g_key;
// Needed by KC, which has the new and the old key parsed at the same time.
XsetKey g_key2;

bool IsNil(ValueRange v) { return v.length() == 1 && v.start[0] == kNilByte; }
// Looks at the first and last byte only. Whether the nesting between them is balanced is for
// IsWellFormedList or the key readers to find out.
bool IsList(ValueRange v) { return v.length() >= 2 && v.start[0] == kListOpen && v.end[-1] == kListClose; }
// True for {} as well as {||}: a key list in which no field is given.
bool OnlySeparators(ValueRange v) {
  if (!IsList(v)) return false;
  for (const Byte* p = v.start + 1; p < v.end - 1; ++p)
    if (*p != kListSeparator) return false;
  return true;
}

// Must stay out of line: the recorded return address then lies in the body that found the bad
// input. Inlined, it would be the address that body returns to.
[[noreturn]] __attribute__((noinline)) void Trap4() {
  RecordErrorCodeAddress(__builtin_return_address(0));
  RecordSetTrapError(4, g_set, g_tagNumber);
}

// Reads the call and its designator (argument 0); the tag must exist.
__attribute__((noinline)) void ReadCallWithTag() {
  ReadRecordSetCall(__builtin_return_address(0));
  uint32_t set, tag;
  ArgumentDesignator(0, 1, &set, &tag);
  XsetTag* t = XsetFindTag(set, tag);
  if (!t) RecordSetParameterError(1);
  g_tag = t;
  g_set = set;
  g_tagNumber = tag;
}

// Raised as 97 while a walk, sort or re-keying holds the tag. The bodies call it after reading
// their arguments and before judging the input, so a bad argument is reported first and bad input
// last.
void CheckNotBusy() {
  if (g_tag->flags & kTagBusy) RaiseError(97);
}

// Only the arguments up to `max` are allowed.
void AllowArguments(uint32_t max) {
  if (CurrentRecordSetCall.count > max) RecordSetParameterError(static_cast<int32_t>(max + 1));
}

// ---- Output on the data stack ----
struct Out {
  // An answer being built: start stays, o moves on. Nothing is visible to the caller until Finish
  // makes the range the working value.
  Byte* start;
  Byte* o;
  void Bytes(const Byte* p, uint32_t n) {
    ReserveDataStackBytes(o, n);
    // memmove, because the source may itself lie on the data stack and overlap the answer.
    std::memmove(o, p, n);
    o += n;
  }
  void Put(Byte b) {
    ReserveDataStackBytes(o, 1);
    *o++ = b;
  }
  void Number(uint32_t n) { o = EmitDecimalOnDataStack(o, n); }
  void Finish() { WorkingValue = {start, o}; }
};
// The answer may be built over the input it replaces. Whatever is still needed from the input must
// be used, copied or protected before the first byte is put.
Out StartOut() {
  Byte* p = ResultPlace(WorkingValue);
  return {p, p};
}
// Empty is a range of no bytes and differs from nil, which is one byte.
void AnswerEmpty() { WorkingValue = {DataStackTop, DataStackTop}; }
void AnswerNumber(uint32_t n) {
  Out o = StartOut();
  o.Number(n);
  o.Finish();
}

// The end (the closing 0x02's position) of the list at p.
const Byte* ListClose(const Byte* p, const Byte* end) {
  uint32_t depth = 0;
  for (const Byte* q = p; q < end; ++q) {
    if (*q == kListOpen) ++depth;
    else if (*q == kListClose && --depth == 0) return q;
  }
  return nullptr;
}

// End of the element starting at p (its 0x03 or 0x02 at depth 0).
const Byte* ElementEnd(const Byte* p, const Byte* end) {
  uint32_t depth = 0;
  for (; p < end; ++p) {
    if (*p == kListOpen) ++depth;
    else if (*p == kListClose) {
      if (depth == 0) return p;
      --depth;
    } else if (*p == kListSeparator && depth == 0) {
      return p;
    }
  }
  return end;
}

// Element i of the list [l, lEnd) (l on 0x01).
bool Element(const Byte* l, const Byte* lEnd, uint32_t i, const Byte** s, const Byte** e) {
  if (lEnd - l < 2 || l[0] != kListOpen) return false;
  const Byte* p = l + 1;
  for (uint32_t k = 0;; ++k) {
    const Byte* q = ElementEnd(p, lEnd);
    if (k == i) {
      *s = p;
      *e = q;
      return true;
    }
    if (q >= lEnd || *q == kListClose) return false;
    p = q + 1;
  }
}

// One more than the top-level separators, hence at least 1, even for {}.
uint32_t ElementCount(const Byte* l, const Byte* lEnd) {
  uint32_t n = 0;
  const Byte* p = l + 1;
  for (;;) {
    const Byte* q = ElementEnd(p, lEnd);
    ++n;
    if (q >= lEnd || *q == kListClose) return n;
    p = q + 1;
  }
}

// Writes {key list|data elements}. The data is stored as a list of its own: its 0x01 is dropped
// and its 0x02 closes the whole value. Key {a} (3 bytes) and data {x|y} (5 bytes) give {{a}|x|y},
// 3 + 5 + 1 = 9 bytes, which is also the length AnswerRecordPart reports. The data must have at
// least its opening byte, or D - 1 would wrap.
void PutRecordValue(Out* o, XsetTag* t, XsetRecord* r) {
  uint32_t K = r->keySize, D = r->dataSize;
  // One reservation covers every byte below, so they are written without further checks.
  ReserveDataStackBytes(o->o, K + D + 1);
  *o->o++ = kListOpen;
  std::memcpy(o->o, XsetKeyBytes(t, r), K);
  o->o += K;
  *o->o++ = kListSeparator;
  std::memcpy(o->o, XsetData(t, r) + 1, D - 1);
  o->o += D - 1;
}

// Gives {held|changed|state}, 7 bytes in each case. The third digit is 2 for a marked record,
// otherwise 1 when stored and 0 when not, so the mark hides the stored flag.
void PutFlagsList(Out* o, uint32_t f) {
  Byte b[7] = {kListOpen, static_cast<Byte>(f & kRecHeld ? '1' : '0'), kListSeparator,
               static_cast<Byte>(f & kRecChanged ? '1' : '0'), kListSeparator,
               static_cast<Byte>(f & kRecMarked ? '2' : f & kRecStored ? '1' : '0'), kListClose};
  o->Bytes(b, 7);
}

// The live record of an exact key in the input list; null when none or the
// key has too few fields.
XsetRecord* LookupExact(ValueRange v, XsetKey* k, Byte* stored, uint32_t* storedSize) {
  if (!XsetReadExactKey(g_tag, v.start, v.end, k)) return nullptr;
  uint32_t n = XsetStoredKey(g_tag, k, stored);
  if (storedSize) *storedSize = n;
  uint32_t position;
  return XsetFindRecord(g_tag, stored, n, false, &position);
}

// Stored keys are built here rather than on the call stack. Bodies that take a key out of a larger
// list refuse one closing more than 65535 bytes in, which keeps it within this room.
Byte g_keyBuffer[65536 + 8];
// Lets KC hold the old key while g_keyBuffer has the new one. WC and PC use it too.
Byte g_keyBuffer2[65536 + 8];

// ---- Selections (EC, FC, SC, VC) ----
enum SelectionKind { kAll, kExact, kSearch };
// Which records a call works on, settled once before the walk. Null in record or search means that
// the walk visits nothing.
struct Selection {
  SelectionKind kind;
  XsetRecord* record;  // kExact: the live record or null
  XsetSearch* search;  // kSearch
  bool gap;
};

// nil / only separators: all; an exact key; else a cached search.
Selection Select(ValueRange v, bool nilAllowed) {
  Selection s = {kAll, nullptr, nullptr, false};
  if ((nilAllowed && IsNil(v)) || (OnlySeparators(v) && nilAllowed)) return s;
  XsetReadSearchKey(g_tag, v.start, v.end, &g_key);
  s.gap = g_key.gap;
  if (g_key.prefix == g_tag->keyCount) {
    s.kind = kExact;
    uint32_t n = XsetStoredKey(g_tag, &g_key, g_keyBuffer);
    uint32_t position;
    s.record = XsetFindRecord(g_tag, g_keyBuffer, n, false, &position);
    return s;
  }
  s.kind = kSearch;
  s.search = XsetFindCachedSearch(g_tag, &g_key);
  return s;
}

// Visits the selection in key order; act answers false to stop.
template <typename Act>
uint32_t WalkKeyOrder(const Selection& s, bool firstOnly, Act act) {
  // Taken once, because act may run a member whose own calls change g_tag.
  XsetTag* t = g_tag;
  uint32_t acted = 0;
  if (s.kind == kExact) {
    if (s.record) {
      ++acted;
      act(s.record);
    }
    return acted;
  }
  if (s.kind == kAll) {
    for (uint32_t i = 0; i < t->count; ++i) {
      XsetRecord* r = XsetAt(t, i);
      if (r->flags & kRecDeleted) continue;
      ++acted;
      if (!act(r) || firstOnly) break;
    }
    return acted;
  }
  XsetSearch* search = s.search;
  if (!search || search->count == 0) return 0;
  // act may start other searches through a member. Pinning keeps this cache entry from being
  // recycled while the loop reads its bit and count.
  search->pinned = 1;
  uint32_t i = search->firstPosition;
  // The first match is looked up once and remembered, so that later walks of the same search skip
  // the records before it.
  if (i == kNoPosition) {
    for (i = 0; i < t->count && !(XsetAt(t, i)->searchBits & search->bit); ++i) {
    }
    if (i == t->count) {
      t->lastPosition = 0;
      search->pinned = 0;
      return 0;
    }
    search->firstPosition = i;
  }
  uint32_t visited = 0;
  // Stops as soon as every match has been seen instead of running to the end of the index. With
  // matches at 4, 5 and 9 and a count of 3, the walk starts at 4, passes over 6 to 8 and ends
  // after 9 with i = 10. Deleted matches count as visited.
  for (; i < t->count && visited < search->count; ++i) {
    XsetRecord* r = XsetAt(t, i);
    if (!(r->searchBits & search->bit)) continue;
    ++visited;
    if (r->flags & kRecDeleted) continue;
    ++acted;
    if (!act(r) || firstOnly) {
      // A break skips the loop's own increment. This keeps lastPosition one past the last record
      // visited, as after a full walk.
      ++i;
      break;
    }
  }
  t->lastPosition = i;
  search->pinned = 0;
  return acted;
}

template <typename Act>
uint32_t WalkSetOrder(const Selection& s, bool firstOnly, Act act) {
  XsetTag* t = g_tag;
  uint32_t acted = 0;
  if (s.kind == kExact) return WalkKeyOrder(s, firstOnly, act);
  if (s.kind == kAll) {
    for (XsetRecord* r = t->head; r;) {
      // Read before act, which may unlink the record.
      XsetRecord* next = r->next;
      ++acted;
      if (!act(r) || firstOnly) break;
      r = next;
    }
    return acted;
  }
  XsetSearch* search = s.search;
  if (!search || search->count == 0) return 0;
  search->pinned = 1;
  XsetRecord* r = search->firstRecord;
  // The remembered first match depends on set order. Whoever moves records in the list must call
  // XsetResetFirstRecords, as OC and SC do, or a walk would start in the wrong place.
  if (!r) {
    for (r = t->head; r && !(r->searchBits & search->bit); r = r->next) {
    }
    search->firstRecord = r;
  }
  uint32_t visited = 0;
  for (; r && visited < search->count; r = r->next) {
    if (!(r->searchBits & search->bit)) continue;
    ++visited;
    ++acted;
    if (!act(r) || firstOnly) break;
  }
  search->pinned = 0;
  return acted;
}

// ---------------------------------------------------------------- BC

void FunBC() {
  ReadCallWithTag();
  AllowArguments(1);
  ValueRange v = WorkingValue;
  if (!IsList(v)) Trap4();
  XsetRecord* r = LookupExact(v, &g_key, g_keyBuffer, nullptr);
  if (!r) return AnswerEmpty();
  Out o = StartOut();
  PutFlagsList(&o, r->flags);
  o.Finish();
}

// ---------------------------------------------------------------- CC

// {keylist|data...}: the key list and the data tail (from the first data
// byte to the input's closing byte).
struct RecordInput {
  const Byte* keyClose;
  const Byte* tail;
  uint32_t tailSize;
};
// The byte after the key list is not examined. For {{a}} the tail starts at the input's end with
// size 0, so a caller must check for the separator before it reads the tail.
bool SplitRecordInput(ValueRange v, RecordInput* in) {
  if (v.length() < 2 || v.start[0] != kListOpen || v.start[1] != kListOpen || !IsList(v)) return false;
  if (!IsWellFormedList(v.start, v.length())) return false;
  const Byte* close = ListClose(v.start + 1, v.end);
  if (!close || close - v.start > 65535) return false;
  in->keyClose = close;
  in->tail = close + 2;
  in->tailSize = close + 2 <= v.end ? static_cast<uint32_t>(v.end - (close + 2)) : 0;
  return true;
}

// Options 1 and 2 work in reverse: they hold a flag back. Options 0 gives changed and stored;
// options 9 gives stored and held, 0x06. Bit 16 sets no flag; FunCC tests it itself.
uint32_t FlagsFromOptions(uint32_t options) {
  uint32_t f = 0;
  if (!(options & 1)) f |= kRecChanged;
  if (!(options & 2)) f |= kRecStored;
  if (options & 4) f |= kRecMarked;
  if (options & 8) f |= kRecHeld;
  return f;
}

// Creates a record or, with option 16, replaces the data and flags of a live one. Without that
// option an existing key gives empty and changes nothing. The answer is the stored record in full.
void FunCC() {
  ReadCallWithTag();
  AllowArguments(2);
  uint32_t options = HasArgument(1) ? ArgumentNumber(1, 2) : 0;
  if (options >= 32) RecordSetParameterError(2);
  CheckNotBusy();
  ValueRange v = WorkingValue;
  RecordInput in;
  if (!SplitRecordInput(v, &in)) Trap4();
  if (!XsetReadExactKey(g_tag, v.start + 1, in.keyClose + 1, &g_key)) Trap4();
  // Guarantees at least one byte after the separator, so that tail[0] can be read. For {{a}|} that
  // byte is the outer close, which the next line refuses.
  if (in.keyClose + 1 >= v.end - 1 || in.keyClose[1] != kListSeparator) Trap4();
  // The first data element has to be a list or nil. WriteData keeps the same rule when it replaces
  // that element.
  if (in.tail[0] != kListOpen && in.tail[0] != kNilByte) Trap4();
  uint32_t keySize = XsetStoredKey(g_tag, &g_key, g_keyBuffer);
  uint32_t flags = FlagsFromOptions(options);
  uint32_t position;
  // Deleted records are included, but they take the branch below that stores: XsetStoreRecord
  // revives them.
  XsetRecord* r = XsetFindRecord(g_tag, g_keyBuffer, keySize, true, &position);
  // The data list: 0x01 then the tail, copied before anything is written.
  uint32_t D = in.tailSize + 1;
  Byte* data = static_cast<Byte*>(ContextHeapAlloc(D, nullptr));
  data[0] = kListOpen;
  std::memcpy(data + 1, in.tail, in.tailSize);
  if (r && !(r->flags & kRecDeleted)) {
    if (!(options & 16)) {
      ContextHeapFree(data);
      return AnswerEmpty();
    }
    XsetBeforeChange(g_tag);
    XsetReplaceData(g_tag, r, data, D);
    // kRecDataApart tells where the data bytes lie, not what state the record is in. Losing it
    // here would make the engine read a block pointer as data.
    r->flags = flags | (r->flags & kRecDataApart);
  } else {
    XsetBeforeChange(g_tag);
    r = XsetStoreRecord(g_tag, g_keyBuffer, keySize, data, D, flags);
  }
  ContextHeapFree(data);
  Out o = StartOut();
  PutRecordValue(&o, g_tag, r);
  o.Finish();
}

// ---------------------------------------------------------------- EC

void FunEC() {
  ReadCallWithTag();
  AllowArguments(3);
  uint32_t options = HasArgument(1) ? ArgumentNumber(1, 2) : 0;
  if (options >= 256) RecordSetParameterError(2);
  bool withMember = HasArgument(2);
  MemberRef member = withMember ? ArgumentMember(2, 3) : MemberRef{0, 0};
  CheckNotBusy();
  ValueRange v = WorkingValue;
  if (!IsList(v) && !IsNil(v)) Trap4();
  XsetTag* t = g_tag;
  Selection s = Select(v, true);
  bool keyOrder = (options & 1) != 0;
  // A key with a gap cannot be walked in key order unless option 32 asks for it. Such input is
  // refused before the tag is marked busy.
  if (s.kind == kSearch && s.gap && keyOrder && !(options & 32)) Trap4();
  bool firstOnly = (options & 128) != 0;
  // From here until the walk is done, calls that test for a busy tag raise 97, so a member cannot
  // create, delete or re-key records under the walk.
  t->flags |= kTagBusy;
  auto passes = [&](XsetRecord* r) {
    if ((options & 2) && !(r->flags & kRecChanged)) return false;
    if ((options & 8) && (r->flags & kRecHeld)) return false;
    return true;
  };
  if (!withMember) {
    // The selection is complete by now and no longer needs the input, so the answer may overwrite
    // it.
    Out o = StartOut();
    o.Put(kListOpen);
    bool any = false;
    auto emit = [&](XsetRecord* r) {
      if (!passes(r)) return true;
      if (any) o.Put(kListSeparator);
      any = true;
      if (options & 64) PutRecordValue(&o, t, r);
      else o.Bytes(XsetKeyBytes(t, r), r->keySize);
      // Option 128 is applied here and not through the walk's firstOnly: the walk would stop at
      // the first live record even if passes had rejected it.
      return !firstOnly;
    };
    if (keyOrder) WalkKeyOrder(s, false, emit);
    else WalkSetOrder(s, false, emit);
    t->flags &= static_cast<uint8_t>(~kTagBusy);
    // Nothing passed: the opening byte already written is taken back and nil answered instead of
    // {}.
    if (!any) {
      o.o = o.start;
      o.Put(kNilByte);
    } else {
      o.Put(kListClose);
    }
    return o.Finish();
  }
  // With a member: the input stays safe below what the member writes.
  Byte* top0 = DataStackTop;
  ProtectValue(v);
  PerRecordMember run;
  BeginPerRecordMember(&run, member);
  uint32_t count = 0;
  // Decides whether the record at which the member stops the walk is counted. If the member
  // answers non-empty twice and then empty, a walk of the whole tag gives 2 in set order and 3 in
  // key order. Exact keys and searches count it in either order.
  bool countsStop = s.kind != kAll || keyOrder;
  if (firstOnly && s.kind == kAll) countsStop = false;
  auto emit = [&](XsetRecord* r) {
    if (!passes(r)) return true;
    Byte* item = DataStackTop;
    Out o = {item, item};
    if (options & 64) PutRecordValue(&o, t, r);
    else o.Bytes(XsetKeyBytes(t, r), r->keySize);
    ValueRange result = RunPerRecordMember(&run, t, r, item, static_cast<uint32_t>(o.o - item));
    // An empty member result ends the walk. In FC it merely spares the record.
    if (result.empty()) {
      if (countsStop) ++count;
      return false;
    }
    ++count;
    return !firstOnly;
  };
  if (keyOrder) WalkKeyOrder(s, false, emit);
  else WalkSetOrder(s, false, emit);
  EndPerRecordMember(&run);
  t->flags &= static_cast<uint8_t>(~kTagBusy);
  DataStackTop = top0;
  AnswerNumber(count);
}

// ---------------------------------------------------------------- FC

void FunFC() {
  ReadCallWithTag();
  AllowArguments(2);
  bool withMember = HasArgument(1);
  MemberRef member = withMember ? ArgumentMember(1, 3) : MemberRef{0, 0};
  CheckNotBusy();
  ValueRange v = WorkingValue;
  if (!IsList(v) && !IsNil(v)) Trap4();
  XsetTag* t = g_tag;
  Selection s = Select(v, true);
  t->flags |= kTagBusy;
  uint32_t deleted = 0;
  Byte* top0 = DataStackTop;
  if (!withMember) {
    WalkKeyOrder(s, false, [&](XsetRecord* r) {
      // Called for each record because a tag with nothing deleted needs no saved state. Once the
      // innermost level has its state, further calls save nothing more.
      XsetBeforeChange(t);
      XsetDeleteRecord(t, r);
      ++deleted;
      return true;
    });
  } else {
    ProtectValue(v);
    PerRecordMember run;
    BeginPerRecordMember(&run, member);
    WalkKeyOrder(s, false, [&](XsetRecord* r) {
      ValueRange result = RunPerRecordMember(&run, t, r, XsetKeyBytes(t, r), r->keySize);
      if (!result.empty()) {
        XsetBeforeChange(t);
        XsetDeleteRecord(t, r);
        ++deleted;
      }
      return true;
    });
    EndPerRecordMember(&run);
  }
  DataStackTop = top0;
  t->flags &= static_cast<uint8_t>(~kTagBusy);
  // Left until the walk is over, since compaction removes index entries and would shift the
  // positions the walk is using.
  if (deleted) {
    XsetResetFirstRecords(t);
    XsetCompactAfterDelete(t);
  }
  AnswerNumber(deleted);
}

// ---------------------------------------------------------------- RC, QC, GC

// Element n (and sub-element m) of the record's data; false when missing.
bool DataPart(XsetTag* t, XsetRecord* r, bool hasN, uint32_t n, bool hasM, uint32_t m, const Byte** s,
              const Byte** e) {
  const Byte* d = XsetData(t, r);
  const Byte* dEnd = d + r->dataSize;
  if (!Element(d, dEnd, n, s, e)) return false;
  (void)hasN;
  if (!hasM) return true;
  const Byte* es = *s;
  const Byte* ee = *e;
  if (ee - es < 2 || es[0] != kListOpen) return false;
  return Element(es, ee, m, s, e);
}

// Shared end of RC, GC and QC; QC asks for the length only. Without n the whole record is answered
// and m is ignored. A missing part is empty, or 0 as a length.
void AnswerRecordPart(XsetRecord* r, bool hasN, uint32_t n, bool hasM, uint32_t m, bool lengthOnly) {
  XsetTag* t = g_tag;
  if (!hasN) {
    if (lengthOnly) return AnswerNumber(r->keySize + r->dataSize + 1);
    Out o = StartOut();
    PutRecordValue(&o, t, r);
    return o.Finish();
  }
  const Byte* s;
  const Byte* e;
  if (!DataPart(t, r, hasN, n, hasM, m, &s, &e)) {
    if (lengthOnly) return AnswerNumber(0);
    return AnswerEmpty();
  }
  if (lengthOnly) return AnswerNumber(static_cast<uint32_t>(e - s));
  if (s == e) return AnswerEmpty();
  Out o = StartOut();
  o.Bytes(s, static_cast<uint32_t>(e - s));
  o.Finish();
}

// first is the argument's index, parameter the number used in errors. Numbers not given are read
// as 0, so callers must go by hasN and hasM.
void ReadPartArguments(uint32_t first, int32_t parameter, bool* hasN, uint32_t* n, bool* hasM, uint32_t* m) {
  *hasN = HasArgument(first);
  *n = *hasN ? ArgumentNumber(first, parameter) : 0;
  *hasM = HasArgument(first + 1);
  *m = *hasM ? ArgumentNumber(first + 1, parameter + 1) : 0;
}

void FunRC() {
  ReadCallWithTag();
  AllowArguments(3);
  bool hasN, hasM;
  uint32_t n, m;
  ReadPartArguments(1, 2, &hasN, &n, &hasM, &m);
  ValueRange v = WorkingValue;
  if (v.empty() || IsNil(v)) return AnswerEmpty();
  if (!IsList(v)) Trap4();
  XsetRecord* r = LookupExact(v, &g_key, g_keyBuffer, nullptr);
  if (!r) return AnswerEmpty();
  AnswerRecordPart(r, hasN, n, hasM, m, false);
}

// Gives the length of what RC would answer. Empty input is an error here, whereas RC answers empty
// for it.
void FunQC() {
  ReadCallWithTag();
  AllowArguments(3);
  bool hasN, hasM;
  uint32_t n, m;
  ReadPartArguments(1, 2, &hasN, &n, &hasM, &m);
  ValueRange v = WorkingValue;
  if (v.empty() || (!IsList(v) && !IsNil(v))) Trap4();
  if (IsNil(v)) return AnswerEmpty();
  XsetRecord* r = LookupExact(v, &g_key, g_keyBuffer, nullptr);
  if (!r) return AnswerEmpty();
  AnswerRecordPart(r, hasN, n, hasM, m, true);
}

// Runs a loader member once on a value (GC, PC); its result is ignored.
void RunLoader(MemberRef member, const Byte* value, uint32_t n) {
  PerRecordMember run;
  BeginPerRecordMember(&run, member);
  RunPerRecordMember(&run, nullptr, nullptr, value, n);
  EndPerRecordMember(&run);
}

// Like RC, but a missing record gives the member one chance to create it before a second lookup.
void FunGC() {
  ReadCallWithTag();
  AllowArguments(4);
  MemberRef member = ArgumentMember(1, 2);
  bool hasN, hasM;
  uint32_t n, m;
  ReadPartArguments(2, 3, &hasN, &n, &hasM, &m);
  // Tested even when the record exists and the loader will not run.
  CheckNotBusy();
  ValueRange v = WorkingValue;
  if (v.empty() || IsNil(v)) return AnswerEmpty();
  if (!IsList(v)) Trap4();
  XsetRecord* r = LookupExact(v, &g_key, g_keyBuffer, nullptr);
  if (!r) {
    Byte* top0 = DataStackTop;
    // The loader uses the data stack and would overwrite the key list, which is needed again for
    // the second lookup.
    v = ProtectValue(v);
    XsetTag* t = g_tag;
    uint32_t set = g_set, tag = g_tagNumber;
    RunLoader(member, v.start, v.length());
    DataStackTop = top0;
    g_tag = t;
    g_set = set;
    g_tagNumber = tag;
    WorkingValue = v;
    // The loader may have deleted the tag. Only the pointer is compared, so t is not read before
    // it is known to be current.
    if (XsetFindTag(set, tag) != t) return AnswerEmpty();
    // Parsed anew: g_key may hold the loader's last key, and the list itself may have moved.
    r = LookupExact(v, &g_key, g_keyBuffer, nullptr);
    if (!r) return AnswerEmpty();
  }
  AnswerRecordPart(r, hasN, n, hasM, m, false);
}

// ---------------------------------------------------------------- WC, PC

// Builds the record's new data list into a context-heap block.
Byte* g_newData = nullptr;
uint32_t g_newDataRoom = 0;
// Growing may move the block, so an earlier result must not be used after another call. The
// contents are scratch and have to be copied before the next write.
Byte* NewDataRoom(uint32_t n) {
  if (n > g_newDataRoom) {
    g_newData = static_cast<Byte*>(ContextHeapResize(n, g_newData, nullptr));
    g_newDataRoom = n;
  }
  return g_newData;
}

// The list [l, lEnd) with element i's content replaced by value (empty
// elements added before it when the list is shorter), into out.
uint32_t ReplaceElement(const Byte* l, const Byte* lEnd, uint32_t i, const Byte* value, uint32_t vn, Byte* out) {
  uint32_t count = ElementCount(l, lEnd);
  Byte* o = out;
  *o++ = kListOpen;
  const Byte* p = l + 1;
  uint32_t last = count > i + 1 ? count : i + 1;
  for (uint32_t k = 0; k < last; ++k) {
    if (k) *o++ = kListSeparator;
    const Byte* q = p;
    if (k < count) q = ElementEnd(p, lEnd);
    if (k == i) {
      std::memcpy(o, value, vn);
      o += vn;
    } else if (k < count) {
      std::memcpy(o, p, q - p);
      o += q - p;
    }
    if (k < count) p = q + 1;
  }
  *o++ = kListClose;
  return static_cast<uint32_t>(o - out);
}

// WC and PC after the lookup. Answers false when the call gives empty.
void WriteData(ValueRange v, const RecordInput& in, XsetRecord* r, bool hasN, uint32_t n, bool hasM, uint32_t m) {
  XsetTag* t = g_tag;
  // The new value: after the key list's separator to the input's closing byte.
  const Byte* value = in.keyClose + 2 <= v.end - 1 ? in.keyClose + 2 : v.end - 1;
  uint32_t vn = static_cast<uint32_t>(v.end - 1 - value);
  const Byte* d = XsetData(t, r);
  uint32_t D = r->dataSize;
  if (!hasN || (n == 0 && !hasM && false)) {
    if (vn == 0 || (value[0] != kListOpen && value[0] != kNilByte)) Trap4();
    XsetBeforeChange(t);
    Byte* nd = NewDataRoom(vn + 2);
    nd[0] = kListOpen;
    std::memcpy(nd + 1, value, vn);
    nd[vn + 1] = kListClose;
    XsetReplaceData(t, r, nd, vn + 2);
    r->flags |= kRecChanged;
    return;
  }
  // Replacing element 0 as a whole must leave a list or nil there, the form FunCC demands on
  // creation.
  if (n == 0 && !hasM && (vn == 0 || (value[0] != kListOpen && value[0] != kNilByte))) Trap4();
  // Old data, new value, one separator for each element that may have to be added, and a little
  // for the brackets.
  uint32_t room = D + vn + n + m + 8;
  Byte* nd;
  uint32_t size;
  if (!hasM) {
    nd = NewDataRoom(room);
    size = ReplaceElement(d, d + D, n, value, vn, nd);
  } else {
    const Byte* es;
    const Byte* ee;
    // A missing element n can be added as a whole, but a sub-element needs an element n that
    // exists.
    if (!Element(d, d + D, n, &es, &ee)) RaiseError(40);
    uint32_t en = static_cast<uint32_t>(ee - es);
    // The new element n first, in the upper half of the room.
    nd = NewDataRoom(2 * room + en);
    Byte* sub = nd + room;
    uint32_t subSize;
    // Nil is treated as a list still to be made: m = 2 and value x give {||x}.
    if (en == 1 && es[0] == kNilByte) {
      Byte* o = sub;
      *o++ = kListOpen;
      for (uint32_t k = 0; k < m; ++k) *o++ = kListSeparator;
      std::memcpy(o, value, vn);
      o += vn;
      *o++ = kListClose;
      subSize = static_cast<uint32_t>(o - sub);
    } else if (en >= 2 && es[0] == kListOpen && ee[-1] == kListClose) {
      subSize = ReplaceElement(es, ee, m, value, vn, sub);
    } else {
      Trap4();
    }
    d = XsetData(t, r);
    size = ReplaceElement(d, d + D, n, sub, subSize, nd);
  }
  XsetBeforeChange(t);
  XsetReplaceData(t, r, nd, size);
  r->flags |= kRecChanged;
}

// Body of WC and PC. After a write the answer is the input itself; without a record it is empty.
void WriteFunction(bool loader) {
  ReadCallWithTag();
  AllowArguments(loader ? 4 : 3);
  MemberRef member = loader ? ArgumentMember(1, 2) : MemberRef{0, 0};
  bool hasN, hasM;
  uint32_t n, m;
  ReadPartArguments(loader ? 2 : 1, loader ? 3 : 2, &hasN, &n, &hasM, &m);
  // WC goes without this test, so a member running inside a walk may rewrite a record's data. PC
  // may run a loader that creates records.
  if (loader) CheckNotBusy();
  ValueRange v = WorkingValue;
  if (!IsList(v)) Trap4();
  if (v.length() >= 2 && v.start[1] == kNilByte) return AnswerEmpty();
  RecordInput in;
  if (!SplitRecordInput(v, &in)) Trap4();
  if (!XsetReadExactKey(g_tag, v.start + 1, in.keyClose + 1, &g_key)) {
    // With too few key fields the call is an error, except that one naming both n and m gets
    // empty.
    if (hasN && hasM) return AnswerEmpty();
    Trap4();
  }
  uint32_t keySize = XsetStoredKey(g_tag, &g_key, g_keyBuffer2);
  uint32_t position;
  XsetRecord* r = XsetFindRecord(g_tag, g_keyBuffer2, keySize, false, &position);
  if (!r && loader) {
    Byte* top0 = DataStackTop;
    v = ProtectValue(v);
    XsetTag* t = g_tag;
    uint32_t set = g_set, tag = g_tagNumber;
    // The loader sees the key list alone, both brackets included: for {{a}|x} the 3 bytes {a}.
    RunLoader(member, v.start + 1, static_cast<uint32_t>(in.keyClose - (v.start + 1)) + 1);
    DataStackTop = top0;
    g_tag = t;
    g_set = set;
    g_tagNumber = tag;
    WorkingValue = v;
    if (XsetFindTag(set, tag) != t) return AnswerEmpty();
    // The pointers in `in` and g_key belong to the input's old place. The same bytes passed both
    // checks before, so the results need no second test.
    SplitRecordInput(v, &in);
    XsetReadExactKey(t, v.start + 1, in.keyClose + 1, &g_key);
    keySize = XsetStoredKey(t, &g_key, g_keyBuffer2);
    r = XsetFindRecord(t, g_keyBuffer2, keySize, false, &position);
  }
  if (!r) return AnswerEmpty();
  WriteData(v, in, r, hasN, n, hasM, m);
  WorkingValue = v;
}

void FunWC() { WriteFunction(false); }
void FunPC() { WriteFunction(true); }

// ---------------------------------------------------------------- KC

void FunKC() {
  ReadCallWithTag();
  AllowArguments(2);
  uint32_t options = HasArgument(1) ? ArgumentNumber(1, 2) : 0;
  CheckNotBusy();
  ValueRange v = WorkingValue;
  XsetTag* t = g_tag;
  if (v.length() < 2 || v.start[0] != kListOpen || v.start[1] != kListOpen || !IsList(v)) Trap4();
  const Byte* close = ListClose(v.start + 1, v.end);
  if (!close) Trap4();
  if (close - v.start > 65535 || !XsetReadExactKey(t, v.start + 1, close + 1, &g_key)) Trap4();
  uint32_t newSize = XsetStoredKey(t, &g_key, g_keyBuffer);
  if (close + 2 >= v.end || close[1] != kListSeparator || close[2] != kListOpen) return AnswerEmpty();
  const Byte* old = close + 2;
  const Byte* oldClose = ListClose(old, v.end);
  if (!oldClose) Trap4();
  if (oldClose - old > 65535 || !XsetReadExactKey(t, old, oldClose + 1, &g_key2)) Trap4();
  uint32_t oldSize = XsetStoredKey(t, &g_key2, g_keyBuffer2);
  uint32_t position;
  XsetRecord* r = XsetFindRecord(t, g_keyBuffer2, oldSize, false, &position);
  if (!r) return AnswerEmpty();
  // A deleted record under the new key does not stand in the way. Testing here means that no state
  // is saved for a refused change.
  XsetRecord* holder = XsetFindRecord(t, g_keyBuffer, newSize, false, &position);
  if (holder) return AnswerEmpty();
  t->flags |= kTagBusy;
  XsetBeforeChange(t);
  XsetChangeKey(t, r, g_keyBuffer, newSize, (options & 1) != 0);
  t->flags &= static_cast<uint8_t>(~kTagBusy);
  WorkingValue = v;
}

// ---------------------------------------------------------------- MC

void FunMC() {
  ReadCallWithTag();
  AllowArguments(2);
  uint32_t n = HasArgument(1) ? ArgumentNumber(1, 2) : 0;
  XsetTag* t = g_tag;
  if (n >= t->keyCount) RecordSetParameterError(2);
  ValueRange v = WorkingValue;
  uint32_t p = 0;
  uint32_t keySize = 0;
  if (IsList(v)) {
    XsetReadSearchKey(t, v.start, v.end, &g_key);
    p = g_key.prefix;
    if (g_key.size) keySize = XsetStoredKey(t, &g_key, g_keyBuffer);
  } else if (!v.empty() && !IsNil(v)) {
    return AnswerEmpty();
  }
  XsetRecord* best = nullptr;
  const Byte* bestField = nullptr;
  uint32_t bestSize = 0;
  uint32_t lo, hi;
  // Fields between the prefix and n are open, so key order does not sort the range by field n and
  // each live record is compared. With keys {1|5}, {1|9}, {2|3}, n = 1 and nil as input, the last
  // record has 3 but the answer is 9.
  if (p < n) {
    XsetPrefixRange(t, g_keyBuffer, keySize, p, &lo, &hi);
    for (uint32_t i = hi; i-- > lo;) {
      XsetRecord* r = XsetAt(t, i);
      if (r->flags & kRecDeleted) continue;
      uint32_t fn;
      const Byte* f = XsetKeyField(t, r, n, &fn);
      if (!best || CollateCompare(f, f + fn, bestField, bestField + bestSize) == kCollateGreater) {
        best = r;
        bestField = f;
        bestSize = fn;
      }
    }
  } else {
    // The fields before n are fixed, so the range is sorted by field n and the last live record
    // has the greatest value. In the example above, input {1} leads straight to 9. Fields given
    // from n onward are ignored.
    XsetPrefixRange(t, g_keyBuffer, keySize, n, &lo, &hi);
    for (uint32_t i = hi; i-- > lo;) {
      XsetRecord* r = XsetAt(t, i);
      if (r->flags & kRecDeleted) continue;
      best = r;
      bestField = XsetKeyField(t, r, n, &bestSize);
      break;
    }
  }
  if (!best || bestSize == 0) return AnswerEmpty();
  Out o = StartOut();
  o.Bytes(bestField, bestSize);
  o.Finish();
}

// ---------------------------------------------------------------- OC

void FunOC() {
  ReadCallWithTag();
  AllowArguments(2);
  uint32_t options = HasArgument(1) ? ArgumentNumber(1, 2) & 1 : 0;
  CheckNotBusy();
  ValueRange v = WorkingValue;
  XsetTag* t = g_tag;
  if (!IsList(v) || !IsWellFormedList(v.start, v.length())) Trap4();
  // The keys in the order they are taken.
  uint32_t count = ElementCount(v.start, v.end);
  auto keyAt = [&](uint32_t k, const Byte** s, const Byte** e) {
    Element(v.start, v.end, options ? count - 1 - k : k, s, e);
  };
  auto recordOf = [&](uint32_t k) -> XsetRecord* {
    const Byte* s;
    const Byte* e;
    keyAt(k, &s, &e);
    if (e - s < 2 || s[0] != kListOpen) Trap4();
    if (!XsetReadExactKey(t, s, e, &g_key)) Trap4();
    uint32_t n = XsetStoredKey(t, &g_key, g_keyBuffer);
    uint32_t position;
    return XsetFindRecord(t, g_keyBuffer, n, false, &position);
  };
  XsetRecord* anchor = recordOf(0);
  // Without the first record there is no place to move the others to. Later keys without a record
  // are skipped.
  if (!anchor) return AnswerEmpty();
  t->flags |= kTagBusy;
  Out o = StartOut();
  // The input may lie where the answer goes: the answer is built above it.
  if (o.start < v.end && o.start >= v.start) o.start = o.o = v.end;
  o.Put(kListOpen);
  bool moved = false;
  for (uint32_t k = 1; k < count; ++k) {
    XsetRecord* r = recordOf(k);
    if (!r) continue;
    // Already in its place: it becomes the anchor without a change, so it is neither saved for nor
    // listed.
    if (r == anchor || (!options && anchor->next == r) || (options && anchor->prior == r)) {
      anchor = r;
      continue;
    }
    XsetBeforeChange(t);
    if (moved) o.Put(kListSeparator);
    moved = true;
    o.Bytes(XsetKeyBytes(t, r), r->keySize);
    XsetUnlink(t, r);
    if (options) XsetLinkBefore(t, r, anchor);
    else XsetLinkAfter(t, r, anchor);
    // The next record goes beside this one, which keeps the records in the order of the input.
    anchor = r;
  }
  t->flags &= static_cast<uint8_t>(~kTagBusy);
  // A search may have remembered a first record that no longer comes first.
  XsetResetFirstRecords(t);
  if (!moved) {
    o.o = o.start;
    o.Put(kNilByte);
  } else {
    o.Put(kListClose);
  }
  o.Finish();
}

// ---------------------------------------------------------------- SC

struct SortEntry {
  XsetRecord* record;
  const Byte* value;
  uint32_t size;
};

// Merge sort; scratch needs room for n entries. On a tie the right half goes first, so records
// with equal values come out in the reverse of the order they came in.
void SortEntries(SortEntry* a, SortEntry* scratch, uint32_t n, bool descending) {
  if (n < 2) return;
  uint32_t h = n / 2;
  SortEntries(a, scratch, h, descending);
  SortEntries(a + h, scratch, n - h, descending);
  uint32_t i = 0, j = h, k = 0;
  while (i < h && j < n) {
    int c = CollateCompare(a[i].value, a[i].value + a[i].size, a[j].value, a[j].value + a[j].size);
    bool left = descending ? c == kCollateGreater : c == kCollateLess;
    scratch[k++] = left ? a[i++] : a[j++];
  }
  while (i < h) scratch[k++] = a[i++];
  while (j < n) scratch[k++] = a[j++];
  std::memcpy(a, scratch, n * sizeof(SortEntry));
}

// Sorts the selected records by what the member answers for each. They are taken out of the set
// order and appended sorted, so they end up behind the records not selected: with b and d
// selected, a b c d becomes a c followed by those two.
void FunSC() {
  ReadCallWithTag();
  AllowArguments(3);
  if (CurrentRecordSetCall.count < 2) RecordSetParameterError(2);
  MemberRef member = ArgumentMember(1, 2);
  uint32_t direction = HasArgument(2) ? ArgumentNumber(2, 3) : 0;
  if (direction > 1) RecordSetParameterError(3);
  CheckNotBusy();
  ValueRange v = WorkingValue;
  if (!IsList(v) && !IsNil(v)) Trap4();
  XsetTag* t = g_tag;
  // With fewer than two live records there is no order to change; the input is the answer and the
  // member does not run.
  if (t->count - t->deleted < 2) return;
  Selection s = Select(v, true);
  uint32_t n = 0;
  // A first walk to count, because the entries are allocated in one piece. The second walk
  // collects them.
  WalkKeyOrder(s, false, [&](XsetRecord*) {
    ++n;
    return true;
  });
  if (n == 0) return;
  t->flags |= kTagBusy;
  XsetBeforeChange(t);
  Byte* top0 = DataStackTop;
  v = ProtectValue(v);
  // The second half is the scratch room for SortEntries.
  SortEntry* entries = static_cast<SortEntry*>(ContextHeapAlloc(2 * n * sizeof(SortEntry), nullptr));
  uint32_t k = 0;
  WalkKeyOrder(s, false, [&](XsetRecord* r) {
    if (k < n) entries[k++] = {r, nullptr, 0};
    return true;
  });
  for (uint32_t i = 0; i < k; ++i) XsetUnlink(t, entries[i].record);
  PerRecordMember run;
  BeginPerRecordMember(&run, member);
  for (uint32_t i = 0; i < k; ++i) {
    XsetRecord* r = entries[i].record;
    ValueRange result = RunPerRecordMember(&run, t, r, XsetKeyBytes(t, r), r->keySize);
    // The sort value stays in the working area until the sort is done.
    Byte* keep = DataStackTop;
    uint32_t rn = result.length();
    ReserveDataStackBytes(keep, rn);
    std::memmove(keep, result.start, rn);
    // Moving the top above the value keeps the next member run from overwriting it. The entries
    // point at these bytes until SortEntries is done, so the top is restored only at the end.
    DataStackTop = keep + rn;
    entries[i].value = keep;
    entries[i].size = rn;
  }
  EndPerRecordMember(&run);
  SortEntries(entries, entries + n, k, direction == 1);
  for (uint32_t i = 0; i < k; ++i) XsetAppend(t, entries[i].record);
  ContextHeapFree(entries);
  XsetResetFirstRecords(t);
  t->flags &= static_cast<uint8_t>(~kTagBusy);
  DataStackTop = top0;
  WorkingValue = v;
}

// ---------------------------------------------------------------- VC

void FunVC() {
  ReadCallWithTag();
  AllowArguments(2);
  uint32_t mask = HasArgument(1) ? ArgumentNumber(1, 2) : 0;
  if (mask >= 8) RecordSetParameterError(2);
  ValueRange v = WorkingValue;
  if (!IsList(v)) Trap4();
  XsetTag* t = g_tag;
  Selection s;
  if (OnlySeparators(v)) {
    // A key of no fields is made by hand, so that a list without content goes through the search
    // cache and not through the walk of the whole tag.
    g_key.fields = g_key.prefix = 0;
    g_key.size = 0;
    g_key.gap = false;
    s = {kSearch, nullptr, XsetFindCachedSearch(t, &g_key), false};
  } else {
    s = Select(v, false);
  }
  uint32_t cleared = 0;
  WalkKeyOrder(s, false, [&](XsetRecord* r) {
    // An unchanged record is left alone, even if it is marked or stored.
    if (!(r->flags & kRecChanged)) return true;
    XsetBeforeChange(t);
    if (!(mask & 1)) r->flags &= ~kRecChanged;
    if (!(mask & 2)) r->flags &= ~kRecStored;
    if (!(mask & 4)) r->flags &= ~kRecMarked;
    ++cleared;
    return true;
  });
  AnswerNumber(cleared);
}

// ---------------------------------------------------------------- TC

// Top-level elements of a list (at most max); false when not a list.
uint32_t SplitElements(ValueRange v, const Byte** s, const Byte** e, uint32_t max) {
  if (!IsList(v)) return 0;
  uint32_t n = 0;
  const Byte* p = v.start + 1;
  for (;;) {
    const Byte* q = ElementEnd(p, v.end - 1);
    if (n == max) return max + 1;
    s[n] = p;
    e[n] = q;
    ++n;
    if (q >= v.end - 1) return n;
    p = q + 1;
  }
}

// Up to ten digits and nothing else. Ten digits may exceed 32 bits, hence the 64-bit sum:
// 4294967295 is taken, 4294967296 is not. On false, out is unchanged.
bool DecimalRange(const Byte* s, const Byte* e, uint32_t* out) {
  if (s == e || e - s > 10) return false;
  uint64_t n = 0;
  for (const Byte* p = s; p < e; ++p) {
    if (*p < '0' || *p > '9') return false;
    n = n * 10 + (*p - '0');
  }
  if (n > 0xFFFFFFFFull) return false;
  *out = static_cast<uint32_t>(n);
  return true;
}

void AnswerPair(uint32_t a, uint32_t b) {
  Out o = StartOut();
  o.Put(kListOpen);
  o.Number(a);
  o.Put(kListSeparator);
  o.Number(b);
  o.Put(kListClose);
  o.Finish();
}

// Argument 0 is an operation here, not a designator: 0 finds or creates a tag, 1 finds one by
// name, 2 deletes one and 3 lists the tags of a set. Operations 0 to 2 leave g_tag alone, except
// for a deleted current tag.
void FunTC() {
  ReadRecordSetCall(__builtin_return_address(0));
  AllowArguments(1);
  uint32_t op = ArgumentNumber(0, 1);
  if (op > 3) RecordSetParameterError(1);
  ValueRange v = WorkingValue;
  if (op == 0) {
    TagCreateArguments a = ReadTagCreateArguments(v, kXsetMaxKeyCount);
    uint32_t set = a.set;
    XsetCreateStorage();
    XsetSet* rs = XsetFindSet(set);
    // A missing set is created on the way, so a first tag needs no separate step.
    if (!rs) rs = XsetCreateSet(set, 64);
    uint32_t position;
    int32_t existing = XsetFindTagByName(rs, a.name, a.nameSize, &position);
    uint32_t tag;
    if (existing >= 0) {
      // An existing name gives its number. The key count and metadata of the call are not compared
      // with those of the tag.
      tag = static_cast<uint32_t>(existing);
    } else {
      XsetTag* t = XsetAddTag(set, rs, a.name, a.nameSize, a.keys, a.metadata, a.metadataSize, a.metadataSize != 0, -1);
      tag = t->tagNumber;
    }
    return AnswerPair(set, tag);
  }
  if (op == 1) {
    uint32_t set, nameSize;
    const Byte* name;
    ReadTagFindArguments(v, &set, &name, &nameSize);
    XsetSet* rs = XsetFindSet(set);
    uint32_t position;
    int32_t tag = rs ? XsetFindTagByName(rs, name, nameSize, &position) : -1;
    if (tag < 0) return AnswerEmpty();
    XsetTag* t = rs->tags[tag];
    Out o = StartOut();
    o.Put(kListOpen);
    o.Number(set);
    o.Put(kListSeparator);
    o.Number(static_cast<uint32_t>(tag));
    o.Put(kListSeparator);
    if (t->metadata) {
      uint32_t mn;
      // Metadata starts with its length. memcpy reads it without asking for alignment.
      std::memcpy(&mn, t->metadata, 4);
      o.Bytes(t->metadata + 4, mn);
    }
    o.Put(kListClose);
    return o.Finish();
  }
  if (op == 2) {
    uint32_t set, tag;
    ReadTagDeleteArguments(v, &set, &tag);
    XsetTag* t = XsetFindTag(set, tag);
    if (!t) return AnswerEmpty();
    // The working value may hold bytes of the tag's records.
    if (!OnDataStack(WorkingValue.start)) WorkingValue = MoveValue(DataStackTop);
    if (!XsetDeleteTag(XsetFindSet(set), t)) return AnswerEmpty();
    // The tag's block is gone, and the text dump would otherwise still reach it as the current
    // tag.
    if (g_tag == t) g_tag = nullptr;
    ReleaseProxyResolutions(set, tag);
    return;
  }
  // op 3: the tags of a set in name order.
  if (v.empty()) RaiseError(4);
  uint32_t set = 0;
  // A list of whatever content stands for set 0; anything else must be a decimal number.
  if (!IsList(v) && !DecimalRange(v.start, v.end, &set)) RaiseError(4);
  XsetSet* rs = XsetFindSet(set);
  Out o = StartOut();
  if (!rs || rs->tagCount == 0) {
    o.Put(kNilByte);
    return o.Finish();
  }
  o.Put(kListOpen);
  for (uint32_t i = 0; i < rs->tagCount; ++i) {
    if (i) o.Put(kListSeparator);
    XsetTag* t = rs->names[i].tag;
    o.Put(kListOpen);
    o.Bytes(XsetTagName(t), t->nameSize);
    o.Put(kListSeparator);
    o.Number(rs->names[i].number);
    o.Put(kListClose);
  }
  o.Put(kListClose);
  o.Finish();
}

// ---------------------------------------------------------------- ZC

bool OneLetter(ValueRange v, Byte* letter) {
  if (v.length() != 1) return false;
  *letter = v.start[0];
  return true;
}

// ZC 7: records {set|tag|record} of a record member, sorted by {set|tag}.
struct BulkEntry {
  const Byte* start;
  uint32_t size;
};
// Brings records of the same tag together. Compared is the text from the opening byte to the end
// of the second element, so the record part has no influence.
void SortBulk(BulkEntry* a, BulkEntry* scratch, uint32_t n) {
  if (n < 2) return;
  uint32_t h = n / 2;
  SortBulk(a, scratch, h);
  SortBulk(a + h, scratch, n - h);
  auto sortKey = [](const BulkEntry& b, const Byte** e) {
    // The first two elements {set|tag}.
    const Byte* p = b.start + 1;
    const Byte* end = b.start + b.size;
    const Byte* q = ElementEnd(p, end);
    if (q < end && *q == kListSeparator) q = ElementEnd(q + 1, end);
    *e = q;
    return b.start;
  };
  uint32_t i = 0, j = h, k = 0;
  while (i < h && j < n) {
    const Byte *ae, *be;
    const Byte* as = sortKey(a[i], &ae);
    const Byte* bs = sortKey(a[j], &be);
    scratch[k++] = CollateCompare(as, ae, bs, be) == kCollateLess ? a[i++] : a[j++];
  }
  while (i < h) scratch[k++] = a[i++];
  while (j < n) scratch[k++] = a[j++];
  std::memcpy(a, scratch, n * sizeof(BulkEntry));
}

// Takes {codeset|member} and stores each record of that member in the tag it names. A missing
// member, one of another kind and one without records do nothing.
void BulkStore(ValueRange v) {
  const Byte* s[3];
  const Byte* e[3];
  uint32_t codeset, member;
  if (SplitElements(v, s, e, 2) != 2 || !DecimalRange(s[0], e[0], &codeset) || !DecimalRange(s[1], e[1], &member))
    RaiseError(4);
  SetMember* m = GetSetMember(codeset, member);
  if (!m || m->kind != 'r') return;
  RecordMember* rm = reinterpret_cast<RecordMember*>(m);
  uint32_t n = rm->recordCount;
  if (n == 0) return;
  // Sorted in place: the record array itself.
  BulkEntry* entries = static_cast<BulkEntry*>(ContextHeapAlloc(2 * n * sizeof(BulkEntry), nullptr));
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t size;
    std::memcpy(&size, rm->records[i], 4);
    entries[i] = {rm->records[i] + 4, size};
  }
  SortBulk(entries, entries + n, n);
  Byte** sorted = static_cast<Byte**>(ContextHeapAlloc(n * sizeof(Byte*), nullptr));
  // Back to the size in front of the record, where the member's own array points. The member keeps
  // the sorted order afterwards.
  for (uint32_t i = 0; i < n; ++i) sorted[i] = const_cast<Byte*>(entries[i].start) - 4;
  std::memcpy(rm->records, sorted, n * sizeof(Byte*));
  ContextHeapFree(sorted);
  for (uint32_t i = 0; i < n; ++i) {
    ValueRange rec = {const_cast<Byte*>(entries[i].start), const_cast<Byte*>(entries[i].start) + entries[i].size};
    const Byte* es[4];
    const Byte* ee[4];
    uint32_t set, tag;
    if (SplitElements(rec, es, ee, 3) != 3 || !DecimalRange(es[0], ee[0], &set) || !DecimalRange(es[1], ee[1], &tag))
      Trap4();
    XsetTag* t = XsetFindTag(set, tag);
    if (!t) Trap4();
    // Set for each record, so that an error raised below names the tag this record belongs to.
    g_tag = t;
    g_set = set;
    g_tagNumber = tag;
    if (t->flags & kTagBusy) RaiseError(97);
    ValueRange r = {const_cast<Byte*>(es[2]), const_cast<Byte*>(ee[2])};
    RecordInput in;
    if (!SplitRecordInput(r, &in)) Trap4();
    if (!XsetReadBulkKey(t, r.start + 1, in.keyClose + 1, &g_key)) Trap4();
    if (in.keyClose + 1 >= r.end - 1 || in.keyClose[1] != kListSeparator) Trap4();
    if (in.tail[0] != kListOpen && in.tail[0] != kNilByte) Trap4();
    uint32_t keySize = XsetStoredKey(t, &g_key, g_keyBuffer);
    uint32_t position;
    // A live record with the same key is an error here; FunCC answers empty or replaces it.
    if (XsetFindRecord(t, g_keyBuffer, keySize, false, &position)) Trap4();
    XsetBeforeChange(t);
    Byte* data = static_cast<Byte*>(ContextHeapAlloc(in.tailSize + 1, nullptr));
    data[0] = kListOpen;
    std::memcpy(data + 1, in.tail, in.tailSize);
    // Flags 0: a record loaded this way counts as neither changed nor stored.
    XsetStoreRecord(t, g_keyBuffer, keySize, data, in.tailSize + 1, 0);
    ContextHeapFree(data);
  }
  ContextHeapFree(entries);
}

void SetNumbers() {
  Out o = StartOut();
  o.Put(kListOpen);
  bool any = false;
  for (uint32_t i = 0; i < XsetSlotCount(); ++i)
    if (XsetFindSet(i)) {
      if (any) o.Put(kListSeparator);
      any = true;
      o.Number(i);
    }
  o.Put(kListClose);
  o.Finish();
}

// Service calls chosen by the number in argument 0. Only 0 and 1 take a second argument.
void FunZC() {
  ReadRecordSetCall(__builtin_return_address(0));
  uint32_t n = ArgumentNumber(0, 1);
  if (n != 0 && n != 1) AllowArguments(1);
  else AllowArguments(2);
  ValueRange v = WorkingValue;
  switch (n) {
    case 0: {
      MemberRef member = ArgumentMember(1, 2);
      if (v.length() != 4) RaiseError(4);
      uint32_t name = 0;
      for (int k = 0; k < 4; ++k) {
        if (v.start[k] < 'A' || v.start[k] > 'Z') RaiseError(4);
        // The first letter goes into the lowest byte: ABCD becomes 0x44434241.
        name |= static_cast<uint32_t>(v.start[k]) << (8 * k);
      }
      RegisterRecordSetTrap(name, member);
      return;
    }
    case 1: {
      uint32_t set, tag;
      ArgumentDesignator(1, 2, &set, &tag);
      XsetTag* t = XsetFindTag(set, tag);
      if (!t) RecordSetParameterError(2);
      g_tag = t;
      g_set = set;
      g_tagNumber = tag;
      Byte letter;
      if (!OneLetter(v, &letter) || (letter != 'S' && letter != 'U' && letter != 'R')) RaiseError(4);
      if (t->flags & kTagBusy) RaiseError(97);
      // S opens a level, U undoes and R commits the innermost one. U and R give empty when no
      // level is open; otherwise the input stays the answer.
      if (letter == 'S') return XsetBegin(t);
      if (letter == 'U') {
        // Undo replaces the tag's records, and the working value may point into one of them.
        if (!OnDataStack(WorkingValue.start)) WorkingValue = MoveValue(DataStackTop);
        if (!XsetUndo(t)) AnswerEmpty();
        return;
      }
      if (!XsetCommit(t)) AnswerEmpty();
      return;
    }
    case 2: {
      if (IsNil(v)) return SetNumbers();
      const Byte* s[3];
      const Byte* e[3];
      uint32_t count = SplitElements(v, s, e, 2);
      // Input {}: the totals of all sets and of the heap. The fifth number is left out when there
      // is no free block.
      if (count == 1 && s[0] == e[0]) {
        uint32_t total = 0;
        for (uint32_t i = 0; i < XsetSlotCount(); ++i) total += XsetSetBytes(i);
        ContextHeapStatistics heap;
        ReadContextHeapStatistics(&heap);
        Out o = StartOut();
        o.Put(kListOpen);
        o.Number(total);
        o.Put(kListSeparator);
        o.Number(heap.bytesInUse);
        o.Put(kListSeparator);
        o.Number(heap.overhead);
        o.Put(kListSeparator);
        o.Number(heap.blocksInUse);
        if (heap.largestFree) {
          o.Put(kListSeparator);
          o.Number(heap.largestFree);
        }
        o.Put(kListClose);
        return o.Finish();
      }
      uint32_t set, tag;
      if (count == 1 && DecimalRange(s[0], e[0], &set)) {
        uint32_t bytes = XsetSetBytes(set);
        if (!bytes) return AnswerEmpty();
        return AnswerNumber(bytes);
      }
      if (count == 2 && DecimalRange(s[0], e[0], &set) && DecimalRange(s[1], e[1], &tag)) {
        XsetTag* t = XsetFindTag(set, tag);
        if (!t) return AnswerEmpty();
        // Size with the name included, then the low 32 bits of the tag's address.
        return AnswerPair(XsetTagBytes(t) + t->nameSize, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(t)));
      }
      RaiseError(4);
    }
    case 3:
      return XsetSaveToFile();
    case 4:
      return XsetLoadFromFile();
    case 5: {
      Byte letter;
      if (!OneLetter(v, &letter)) RaiseError(4);
      if (letter == '?') {
        Out o = StartOut();
        o.Put(static_cast<Byte>(XsetCompactionMode));
        return o.Finish();
      }
      if (letter == 'A' || letter == 'I' || letter == 'D') {
        XsetCompactionMode = static_cast<char>(letter);
        return;
      }
      if (letter == 'N') {
        // Compaction frees deleted records, and the working value may still lie in one.
        if (!OnDataStack(WorkingValue.start)) WorkingValue = MoveValue(DataStackTop);
        XsetCompactAll(true);
        return;
      }
      RaiseError(4);
    }
    case 6: {
      if (!RecordSetTrapSeen) return AnswerEmpty();
      XsetTag* t = XsetFindTag(RecordSetTrapSet, RecordSetTrapTag);
      Out o = StartOut();
      o.Put(kListOpen);
      o.Number(RecordSetTrapSet);
      o.Put(kListSeparator);
      o.Number(RecordSetTrapTag);
      o.Put(kListSeparator);
      // If the tag has been deleted since, its name and metadata stay empty but their separators
      // are written, so the answer keeps five elements.
      if (t) o.Bytes(XsetTagName(t), t->nameSize);
      o.Put(kListSeparator);
      if (t && t->metadata) {
        uint32_t mn;
        std::memcpy(&mn, t->metadata, 4);
        o.Bytes(t->metadata + 4, mn);
      }
      o.Put(kListSeparator);
      o.Number(RecordSetTrapNumber);
      o.Put(kListClose);
      return o.Finish();
    }
    case 7:
      return BulkStore(v);
    case 101:
      return XsetTextDump();
    default:
      RaiseError(4);
  }
}

}  // namespace

// The in-runtime bodies, in the order of kRecordSetCodes.
extern const RecordSetBody XsetBodies[kRecordSetFunctionCount] = {
    FunBC, FunCC, FunEC, FunFC, FunGC, FunKC, FunMC, FunOC, FunPC, FunQC, FunRC, FunSC, FunTC, FunVC, FunWC, FunZC,
};

// Gives code outside this unit the same splitting rules, the 0 and max + 1 results included.
uint32_t RecordSetListElements(ValueRange v, const Byte** s, const Byte** e, uint32_t max) {
  return SplitElements(v, s, e, max);
}
bool RecordSetDecimal(const Byte* s, const Byte* e, uint32_t* out) { return DecimalRange(s, e, out); }

// Reads {set|name|key count} with metadata as an optional fourth element. Name and metadata point
// into v and have to be used before v is overwritten. The limit of 65535 lets the name's size fit
// the tag's 16-bit field.
TagCreateArguments ReadTagCreateArguments(ValueRange v, uint32_t maxKeys) {
  const Byte* s[5];
  const Byte* e[5];
  uint32_t n = SplitElements(v, s, e, 4);
  TagCreateArguments a{};
  if (n < 3 || n > 4 || !DecimalRange(s[0], e[0], &a.set) || !DecimalRange(s[2], e[2], &a.keys)) RaiseError(4);
  a.name = s[1];
  a.nameSize = static_cast<uint32_t>(e[1] - s[1]);
  a.metadata = n == 4 ? s[3] : nullptr;
  a.metadataSize = n == 4 ? static_cast<uint32_t>(e[3] - s[3]) : 0;
  if (a.keys < 1 || a.keys > maxKeys || a.nameSize > 65535 || a.metadataSize > 65535) RaiseError(4);
  return a;
}

// The name is taken as it stands, and name points into v.
void ReadTagFindArguments(ValueRange v, uint32_t* set, const Byte** name, uint32_t* nameSize) {
  const Byte* s[3];
  const Byte* e[3];
  if (SplitElements(v, s, e, 2) != 2 || !DecimalRange(s[0], e[0], set)) RaiseError(4);
  *name = s[1];
  *nameSize = static_cast<uint32_t>(e[1] - s[1]);
}

void ReadTagDeleteArguments(ValueRange v, uint32_t* set, uint32_t* tag) {
  const Byte* s[3];
  const Byte* e[3];
  if (SplitElements(v, s, e, 2) != 2 || !DecimalRange(s[0], e[0], set) || !DecimalRange(s[1], e[1], tag))
    RaiseError(4);
}

XsetTag* XsetCurrentTag() { return g_tag; }
// Frees nothing: it is for the time when the context heap goes as a whole. With the room back at 0
// the next write allocates afresh instead of using the old block.
void XsetForgetCurrentTag() {
  g_tag = nullptr;
  g_newData = nullptr;
  g_newDataRoom = 0;
}

}  // namespace vorka
