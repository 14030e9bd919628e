// Storage of the in-runtime record-set engine: the set table, tags, records,
// the record index with its position hint, lazy deletion and compaction,
// transaction levels and the serialised byte form.
#include <cstring>

#include "eval/raise.h"
#include "eval/values/collation.h"
#include "host/memory.h"
#include "sets/records/xset_engine.h"
#include "vorka/recordset_file.h"

namespace vorka {

// 'D' turns compaction off and 'I' compacts a tag at once after a delete; other values use the 25
// percent threshold in XsetCompactAfterDelete.
char XsetCompactionMode = 'A';

namespace {

// Indexed by set number; a null entry is a number with no set.
XsetSet** g_table = nullptr;
uint32_t g_slots = 0;
// Counts index entries over all sets, so deleted records stay in it until compaction frees them;
// g_totalDeleted is the deleted part of the same total.
uint32_t g_totalRecords = 0;
uint32_t g_totalDeleted = 0;

// Copied with memcpy because the serialised form packs its fields without alignment.
inline uint32_t Get32(const Byte* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline uint16_t Get16(const Byte* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline void Put32(Byte* p, uint32_t v) { std::memcpy(p, &v, 4); }
inline void Put16(Byte* p, uint32_t v) {
  p[0] = static_cast<Byte>(v);
  p[1] = static_cast<Byte>(v >> 8);
}

void* Alloc(uint32_t n) { return ContextHeapAlloc(n ? n : 1, nullptr); }
void* AllocZero(uint32_t n) { return ContextHeapAllocZero(n ? n : 1, nullptr); }

// Size of a record block up to its data slot: the header, one 16-bit length per key field, then
// the key bytes.
uint32_t FixedSize(const XsetTag* t, uint32_t keySize) {
  return sizeof(XsetRecord) + 2u * t->keyCount + keySize;
}
// The slot after the key holds either the data itself or, when kRecDataApart is set, a pointer to
// a block with the data. The key size decides its address, so it may be unaligned, hence the
// memcpy in the two pointer helpers.
Byte* DataSlot(const XsetTag* t, XsetRecord* r) { return XsetKeyBytes(t, r) + r->keySize; }
Byte* ApartPointer(const XsetTag* t, XsetRecord* r) {
  Byte* p;
  std::memcpy(&p, DataSlot(t, r), sizeof p);
  return p;
}
void SetApartPointer(const XsetTag* t, XsetRecord* r, Byte* p) { std::memcpy(DataSlot(t, r), &p, sizeof p); }

// Frees the memory and nothing else; links, index entry and totals are the caller's to settle.
void FreeRecord(const XsetTag* t, XsetRecord* r) {
  if (r->flags & kRecDataApart) ContextHeapFree(ApartPointer(t, r));
  ContextHeapFree(r);
}

// Field lengths of the stored key list (well-formed, key-count fields).
void RecordFieldLengths(const XsetTag* t, XsetRecord* r) {
  // For open, A, separator, B, C, close the delimiters at 2 and 5 give the lengths 1 and 2.
  // Delimiters inside a nested list are skipped through depth.
  const Byte* k = XsetKeyBytes(t, r);
  uint16_t* len = XsetFieldLengths(r);
  uint32_t f = 0, start = 1, depth = 0;
  for (uint32_t i = 1; i < r->keySize && f < t->keyCount; ++i) {
    Byte b = k[i];
    if (b == kListOpen) ++depth;
    else if (b == kListClose && depth) --depth;
    else if (depth == 0 && (b == kListSeparator || b == kListClose)) {
      len[f++] = static_cast<uint16_t>(i - start);
      start = i + 1;
    }
  }
}

XsetRecord* NewRecord(const XsetTag* t, const Byte* key, uint32_t keySize, uint32_t dataSize) {
  // Data of kXsetDataApartSize or more gets a slot of pointer size here; ReserveRecordData then
  // makes the separate block.
  uint32_t room = dataSize >= kXsetDataApartSize ? sizeof(Byte*) : (dataSize < 4 ? 4 : dataSize);
  XsetRecord* r = static_cast<XsetRecord*>(Alloc(FixedSize(t, keySize) + room));
  // The record starts unlinked and without data. Flags must be zero before SetRecordData runs,
  // since ReserveRecordData reads kRecDataApart to decide whether the slot holds a pointer.
  r->prior = r->next = nullptr;
  r->dataSize = 0;
  r->flags = 0;
  r->searchBits = 0;
  r->keySize = static_cast<uint16_t>(keySize);
  std::memcpy(XsetKeyBytes(t, r), key, keySize);
  RecordFieldLengths(t, r);
  return r;
}

// Room for `size` data bytes; the record block never moves (in-place growth
// or a block of its own).
void ReserveRecordData(const XsetTag* t, XsetRecord* r, uint32_t size, bool keep) {
  // Once data lives apart it stays apart, even if later data would fit in the record. A resize may
  // move the block, so the pointer is stored again.
  if (r->flags & kRecDataApart) {
    Byte* p = ApartPointer(t, r);
    if (ContextHeapSize(p) < size) {
      p = static_cast<Byte*>(ContextHeapResize(size, p, nullptr));
      SetApartPointer(t, r, p);
    }
    return;
  }
  // Three choices in order: the block already has the room, it can grow where it is, or the data
  // gets its own block. The record must not move because set order, the index and memberRecord
  // point at it.
  uint32_t fixed = FixedSize(t, r->keySize);
  if (ContextHeapSize(r) >= fixed + size) return;
  if (size < kXsetDataApartSize && ContextHeapReAllocInPlace(fixed + size, r, nullptr)) return;
  Byte* p = static_cast<Byte*>(Alloc(size));
  // The old bytes must be copied before the pointer is stored, because the pointer overwrites the
  // start of the same slot.
  if (keep && r->dataSize) std::memcpy(p, DataSlot(t, r), r->dataSize);
  SetApartPointer(t, r, p);
  r->flags |= kRecDataApart;
}

// data: the data list's bytes from its second byte (they end with 0x02).
void SetRecordData(const XsetTag* t, XsetRecord* r, const Byte* tail, uint32_t tailSize, uint32_t flags) {
  ReserveRecordData(t, r, tailSize + 1, false);
  Byte* d = XsetData(t, r);
  d[0] = kListOpen;
  std::memmove(d + 1, tail, tailSize);
  r->dataSize = tailSize + 1;
  // The apart bit describes how this record is stored, so it comes from the record and not from
  // the caller's flags.
  r->flags = (flags & ~kRecDataApart) | (r->flags & kRecDataApart);
}

// Index positions shift when an entry goes in or out, so the remembered ones are dropped; ClearBit
// then scans from 0.
void ResetSearchPositions(XsetTag* t) {
  for (XsetSearch* s = t->searches; s; s = s->next) {
    s->firstPosition = kNoPosition;
    s->firstRecord = nullptr;
  }
}

// Does the record hold every non-empty field of the search, byte for byte?
bool SearchMatches(XsetTag* t, XsetSearch* s, XsetRecord* r) {
  const uint16_t* sl = XsetSearchLengths(s);
  const Byte* sk = XsetSearchKeyBytes(t, s) + 1;
  const Byte* sEnd = XsetSearchKeyBytes(t, s) + s->keySize - 1;
  // An empty field matches anything but still takes its one delimiter byte, so sk moves by n + 1
  // in both cases. Fields past the end of the search key are not tested, and a key of just open
  // and close matches all records.
  for (uint32_t f = 0; f < t->keyCount && sk < sEnd; ++f) {
    uint32_t n = sl[f];
    if (n) {
      uint32_t rn;
      const Byte* rf = XsetKeyField(t, r, f, &rn);
      if (rn != n || std::memcmp(rf, sk, n) != 0) return false;
    }
    sk += n + 1;
  }
  return true;
}

// The bit is tested first so that a record already marked isn't counted twice.
void JoinSearches(XsetTag* t, XsetRecord* r) {
  for (XsetSearch* s = t->searches; s; s = s->next)
    if (!(r->searchBits & s->bit) && SearchMatches(t, s, r)) {
      r->searchBits |= s->bit;
      ++s->count;
    }
}

void LeaveSearches(XsetTag* t, XsetRecord* r) {
  for (XsetSearch* s = t->searches; s; s = s->next)
    if (r->searchBits & s->bit) {
      r->searchBits &= static_cast<uint16_t>(~s->bit);
      if (s->count) --s->count;
    }
}

// The global total rises here and not through XsetIndexInsert itself, because XsetChangeKey calls
// that directly to move an entry, which leaves the total as it was.
void IndexInsert(XsetTag* t, uint32_t position, XsetRecord* r) {
  ResetSearchPositions(t);
  XsetIndexInsert(t, position, r);
  ++g_totalRecords;
}

int CompareRecords(const XsetTag* t, XsetRecord* a, XsetRecord* b) {
  return XsetCompareKeys(XsetKeyBytes(t, a), a->keySize, XsetKeyBytes(t, b), b->keySize);
}

// Sorts a in place with scratch room for n pointers. The halves are sorted one after the other, so
// they can share the same scratch.
void MergeSort(const XsetTag* t, XsetRecord** a, XsetRecord** scratch, uint32_t n) {
  if (n < 2) return;
  uint32_t h = n / 2;
  MergeSort(t, a, scratch, h);
  MergeSort(t, a + h, scratch, n - h);
  uint32_t i = 0, j = h, k = 0;
  while (i < h && j < n) scratch[k++] = CompareRecords(t, a[i], a[j]) <= 0 ? a[i++] : a[j++];
  while (i < h) scratch[k++] = a[i++];
  while (j < n) scratch[k++] = a[j++];
  std::memcpy(a, scratch, n * sizeof(XsetRecord*));
}

// The index built from set order and sorted by key; false when two records
// share a key.
bool RebuildIndex(XsetTag* t) {
  uint32_t n = 0;
  for (XsetRecord* r = t->head; r; r = r->next) ++n;
  // Rounds up to a multiple of 256 with at least two entries to spare: 254 records give 256, 255
  // give 512.
  XsetIndexReset(t, (n + 2 + 255) / 256 * 256);
  // One block serves both purposes: the first n pointers are sorted and the second n are the
  // scratch space.
  XsetRecord** sorted = static_cast<XsetRecord**>(Alloc(2 * n * sizeof(XsetRecord*)));
  uint32_t i = 0;
  for (XsetRecord* r = t->head; r; r = r->next) sorted[i++] = r;
  MergeSort(t, sorted, sorted + n, n);
  bool unique = true;
  // After sorting, equal keys are neighbours, so comparing each pair once is enough.
  for (uint32_t k = 1; k < n && unique; ++k) unique = CompareRecords(t, sorted[k - 1], sorted[k]) != 0;
  // The index is filled even when keys repeat, so that FreeRecords can still reach all the records
  // when the caller destroys the set.
  XsetIndexFill(t, sorted, n);
  ContextHeapFree(sorted);
  // Unsigned arithmetic wraps, so the total also comes out right when n is below the old count.
  g_totalRecords += n - t->count;
  t->count = n;
  t->lastPosition = 0;
  return unique;
}

// Search bits in the records are not cleared; both callers free the records first.
void FreeSearches(XsetTag* t) {
  for (XsetSearch* s = t->searches; s;) {
    XsetSearch* next = s->next;
    ContextHeapFree(s);
    s = next;
  }
  t->searches = nullptr;
}

// Every record of the tag freed (index entries dropped, totals down).
void FreeRecords(XsetTag* t) {
  // Goes through the index and not through set order, because deleted records are unlinked from
  // set order but keep their index entry. Records that were read but not yet indexed are not
  // reached.
  for (uint32_t i = 0; i < t->count; ++i) FreeRecord(t, XsetAt(t, i));
  XsetIndexReset(t, t->indexRoom);
  g_totalRecords -= t->count;
  g_totalDeleted -= t->deleted;
  t->count = t->deleted = 0;
  t->head = t->tail = nullptr;
  t->lastPosition = 0;
  t->memberRecord = nullptr;
}

// Field count, field lengths and nesting of a stored key list [k, k+n):
// exactly keyCount non-empty fields, the list closing at n-1.
bool ValidStoredKey(const Byte* k, uint32_t n, uint32_t keyCount) {
  // The shortest valid key is three bytes: open, one byte of content, close.
  if (n < 3 || k[0] != kListOpen || k[n - 1] != kListClose) return false;
  uint32_t fields = 0, start = 1, depth = 0;
  for (uint32_t i = 1; i < n; ++i) {
    Byte b = k[i];
    if (b == kListOpen) {
      ++depth;
    } else if (depth && b == kListClose) {
      --depth;
    } else if (depth == 0 && (b == kListSeparator || b == kListClose)) {
      if (i == start) return false;
      ++fields;
      start = i + 1;
      // The first close at depth 0 ends the list, so bytes after it make the key invalid.
      if (b == kListClose) return i == n - 1 && fields == keyCount;
    }
  }
  return false;
}

// Record entries until the end mark, appended to set order. Answers the bytes
// read, 0 for a malformed entry (the records read so far stay linked).
uint32_t ReadRecordEntries(XsetTag* t, const Byte* p, const Byte* end) {
  // Records are only linked in set order here; RebuildIndex must follow before key lookups work.
  const Byte* start = p;
  for (;;) {
    if (end - p < 4) return 0;
    uint32_t L = Get32(p);
    if (L == recordset_file::kEndOfRecords) return static_cast<uint32_t>(p + 4 - start);
    if (static_cast<uint32_t>(end - p) < recordset_file::kRecordHeaderSize) return 0;
    uint32_t K = Get32(p + 4), flags = Get32(p + 8);
    const Byte* v = p + recordset_file::kRecordHeaderSize;
    uint32_t room = static_cast<uint32_t>(end - v);
    // L covers the opening byte, the key, a separator and the data tail, so it is at least K + 3.
    // With K 3 and L 6 the tail is one byte, the close of an empty data list. K is limited before
    // the addition, which keeps K + 3 from wrapping and lets the key size fit in 16 bits.
    if (L > room || K > 65535 || K + 3 > L || (flags & ~recordset_file::kCanonicalFlags)) return 0;
    if (v[0] != kListOpen || v[1 + K] != kListSeparator || v[L - 1] != kListClose) return 0;
    if (!ValidStoredKey(v + 1, K, t->keyCount)) return 0;
    // The opening byte of the data list isn't in the entry, so the record needs tail + 1 bytes and
    // SetRecordData puts the byte back.
    uint32_t tail = L - K - 2;
    XsetRecord* r = NewRecord(t, v + 1, K, tail + 1);
    SetRecordData(t, r, v + 2 + K, tail, flags);
    XsetAppend(t, r);
    p = v + L;
  }
}

// Needs RecordEntriesSize bytes at out. It follows set order, so deleted records are not written.
uint32_t WriteRecordEntries(XsetTag* t, Byte* out) {
  Byte* o = out;
  for (XsetRecord* r = t->head; r; r = r->next) {
    uint32_t K = r->keySize, D = r->dataSize;
    // Key and data are written as one list: its open, the key, a separator, then the data without
    // its own open. The close of the data closes the whole, which makes K + D + 1 bytes.
    Put32(o, K + D + 1);
    Put32(o + 4, K);
    Put32(o + 8, r->flags & kRecVisibleFlags);
    o += 12;
    *o++ = kListOpen;
    std::memcpy(o, XsetKeyBytes(t, r), K);
    o += K;
    *o++ = kListSeparator;
    std::memcpy(o, XsetData(t, r) + 1, D - 1);
    o += D - 1;
  }
  Put32(o, recordset_file::kEndOfRecords);
  return static_cast<uint32_t>(o + 4 - out);
}

// Must agree with WriteRecordEntries: 4 bytes for the end mark and 12 for each header. A key of 3
// bytes with data of 2 takes 12 + 6, or 18.
uint32_t RecordEntriesSize(XsetTag* t) {
  uint32_t n = 4;
  for (XsetRecord* r = t->head; r; r = r->next) n += 12 + r->keySize + r->dataSize + 1;
  return n;
}

void FreeTagBlocks(XsetTag* t) {
  // Records go first, since freeing them needs both the index and the key count of the tag.
  FreeRecords(t);
  for (XsetTransactionFrame* f = t->stack; f;) {
    XsetTransactionFrame* outer = f->outer;
    ContextHeapFree(f->saved);
    ContextHeapFree(f);
    f = outer;
  }
  FreeSearches(t);
  XsetIndexFree(t);
  ContextHeapFree(t->metadata);
  ContextHeapFree(t);
}

// The set must exist. Tags are freed through their slots; the name entries merely point at the
// same tags.
void DestroySet(uint32_t number) {
  XsetSet* s = g_table[number];
  for (uint32_t i = 0; i < s->room; ++i)
    if (s->tags[i]) FreeTagBlocks(s->tags[i]);
  ContextHeapFree(s->tags);
  ContextHeapFree(s->names);
  ContextHeapFree(s);
  g_table[number] = nullptr;
}

}  // namespace

// ---------------------------------------------------------------- keys

Byte* XsetKeyBytes(const XsetTag* t, XsetRecord* r) {
  // The key follows the record header and the array of 16-bit field lengths.
  return reinterpret_cast<Byte*>(r + 1) + 2u * t->keyCount;
}

// The pointer may be out of date after the next SetRecordData, which can move the data.
Byte* XsetData(const XsetTag* t, XsetRecord* r) {
  return (r->flags & kRecDataApart) ? ApartPointer(t, r) : DataSlot(t, r);
}

int XsetCompareKeys(const Byte* a, uint32_t an, const Byte* b, uint32_t bn) {
  // Without the closing byte; a key that ends first is the smaller.
  if (an && a[an - 1] == kListClose) --an;
  // Dropping the close makes a list sort before its own extensions: open, A is a plain prefix of
  // open, A, separator, B and answers -1.
  if (bn && b[bn - 1] == kListClose) --bn;
  uint32_t i = 0;
  while (i < an && i < bn && a[i] == b[i]) ++i;
  if (i == an) return i == bn ? 0 : -1;
  if (i == bn) return 1;
  int r = CollateCompare(a, a + an, b, b + bn);
  // Keys that collate as equal but differ in bytes are ordered by their first differing byte, so 0
  // means identical bytes. The index depends on this to tell such keys apart.
  return r == kCollateLess ? -1 : r == kCollateGreater ? 1 : (a[i] < b[i] ? -1 : 1);
}

namespace {

// Reads fields from the list at p: their starts and content lengths, up to
// `limit` fields or the list's close. Answers the position after the last
// field read (on its delimiter). 11 when the list is malformed.
const Byte* ReadFields(const Byte* p, const Byte* end, uint32_t limit, XsetKey* k) {
  // The starts point into the caller's bytes, so the key is usable only as long as those bytes
  // are.
  k->list = p;
  k->fields = 0;
  if (p >= end || *p != kListOpen) RaiseError(11);
  const Byte* q = p + 1;
  while (k->fields < limit) {
    const Byte* s = q;
    uint32_t depth = 0;
    for (;;) {
      if (q >= end) RaiseError(11);
      Byte b = *q;
      if (b == kListOpen) ++depth;
      else if (b == kListClose && depth) --depth;
      else if (depth == 0 && (b == kListSeparator || b == kListClose)) break;
      ++q;
    }
    uint32_t n = static_cast<uint32_t>(q - s);
    k->starts[k->fields] = s;
    k->lengths[k->fields] = static_cast<uint16_t>(n > 65535 ? 65535 : n);
    ++k->fields;
    if (*q == kListClose) return q;
    ++q;
  }
  // The field limit was reached on a separator and q has already passed it, so step back onto it.
  return q - 1;
}

// Lengths 3, 0, 2 give prefix 1 and a gap, since a given field follows an empty one; lengths 3, 2,
// 0 give prefix 2 and no gap. XsetFindCachedSearch skips its field comparison when there is no
// gap.
void CountPrefix(XsetKey* k) {
  k->prefix = 0;
  while (k->prefix < k->fields && k->lengths[k->prefix]) ++k->prefix;
  k->gap = false;
  for (uint32_t f = k->prefix; f < k->fields; ++f)
    if (k->lengths[f]) k->gap = true;
}

}  // namespace

// Further fields after the key fields are allowed and left unread. The size includes the delimiter
// after the last key field, whose place XsetStoredKey fills with a close.
bool XsetReadExactKey(const XsetTag* t, const Byte* p, const Byte* end, XsetKey* k) {
  const Byte* q = ReadFields(p, end, t->keyCount, k);
  CountPrefix(k);
  k->size = static_cast<uint32_t>(q - p) + 1;
  return k->fields == t->keyCount && k->prefix == t->keyCount;
}

// Unlike XsetReadExactKey this also demands that the list end right after the last key field.
bool XsetReadBulkKey(const XsetTag* t, const Byte* p, const Byte* end, XsetKey* k) {
  const Byte* q = ReadFields(p, end, t->keyCount, k);
  CountPrefix(k);
  k->size = static_cast<uint32_t>(q - p) + 1;
  return k->fields == t->keyCount && k->prefix == t->keyCount && *q == kListClose;
}

void XsetReadSearchKey(const XsetTag* t, const Byte* p, const Byte* end, XsetKey* k) {
  k->list = p;
  k->fields = 0;
  k->prefix = 0;
  k->gap = false;
  k->size = 0;
  // Nil leaves no fields and size 0, a search that matches all records; a list of empty fields
  // ends the same way.
  if (p < end && *p == kNilByte) return;
  const Byte* q = ReadFields(p, end, t->keyCount, k);
  // Trailing empty fields are wildcards like the fields never given.
  while (k->fields && k->lengths[k->fields - 1] == 0) --k->fields;
  CountPrefix(k);
  if (k->fields == 0) return;
  // The end is taken again from the last field kept. The list open, A, separator, separator, close
  // keeps one field, and its size is 3: open, A and the close that replaces the separator.
  q = k->starts[k->fields - 1] + k->lengths[k->fields - 1];
  k->size = static_cast<uint32_t>(q - p) + 1;
}

// Needs k->size of at least 1 and that many bytes at out. The delimiter after the last field may
// be a separator, so the close is written and not copied.
uint32_t XsetStoredKey(const XsetTag*, const XsetKey* k, Byte* out) {
  uint32_t n = k->size - 1;
  std::memcpy(out, k->list, n);
  out[n] = kListClose;
  return n + 1;
}

// Steps over f fields by their stored lengths plus one delimiter each, so the key isn't parsed
// again.
const Byte* XsetKeyField(const XsetTag* t, XsetRecord* r, uint32_t f, uint32_t* length) {
  const uint16_t* len = XsetFieldLengths(r);
  const Byte* p = XsetKeyBytes(t, r) + 1;
  for (uint32_t i = 0; i < f; ++i) p += len[i] + 1;
  *length = len[f];
  return p;
}

// ---------------------------------------------------------------- table and tags

bool XsetStorageExists() { return g_table != nullptr; }

// Can be called repeatedly: an existing table is kept, and the totals start at zero only with a
// new one.
void XsetCreateStorage() {
  CreateContextHeap();
  if (g_table) return;
  g_table = static_cast<XsetSet**>(AllocZero(2 * sizeof(XsetSet*)));
  g_slots = 2;
  g_totalRecords = g_totalDeleted = 0;
}

// Frees nothing and just clears the globals, after which XsetCreateStorage builds a new table.
void XsetForgetStorage() {
  g_table = nullptr;
  g_slots = 0;
  g_totalRecords = g_totalDeleted = 0;
}

uint32_t XsetSlotCount() { return g_slots; }

XsetSet* XsetFindSet(uint32_t set) { return g_table && set < g_slots ? g_table[set] : nullptr; }

XsetSet* XsetCreateSet(uint32_t set, uint32_t room) {
  XsetCreateStorage();
  if (set >= g_slots) {
    // A number the table cannot reach is a request the heap cannot meet.
    uint64_t bytes = (static_cast<uint64_t>(set) + 64) * sizeof(XsetSet*);
    // The size is worked out in 64 bits so that a huge set number can't wrap round to a small
    // allocation.
    if (bytes > 0x7FFFFFFFull) RaiseErrorExtra(71, 0xFFFFFFFFu);
    // Leaves 64 slots from the requested number on: set 10 in a table of 2 slots makes it 74.
    uint32_t slots = set + 64;
    g_table = static_cast<XsetSet**>(ContextHeapResizeZero(slots * sizeof(XsetSet*), g_table, nullptr));
    g_slots = slots;
  }
  // Null tells the caller that the number is taken; the existing set isn't touched.
  if (g_table[set]) return nullptr;
  XsetSet* s = static_cast<XsetSet*>(AllocZero(sizeof(XsetSet)));
  s->names = static_cast<XsetNameEntry*>(AllocZero(room * sizeof(XsetNameEntry)));
  s->tags = static_cast<XsetTag**>(AllocZero(room * sizeof(XsetTag*)));
  s->room = room;
  g_table[set] = s;
  return s;
}

XsetTag* XsetFindTag(uint32_t set, uint32_t tag) {
  XsetSet* s = XsetFindSet(set);
  if (!s || tag >= s->room) return nullptr;
  return s->tags[tag];
}

// Binary search over the name entries, which are kept in byte order of the names. When the name is
// missing, position is where it has to be inserted to keep that order.
int32_t XsetFindTagByName(XsetSet* s, const Byte* name, uint32_t n, uint32_t* position) {
  uint32_t lo = 0, hi = s->tagCount;
  while (lo < hi) {
    uint32_t mid = (lo + hi) / 2;
    const XsetTag* t = s->names[mid].tag;
    int c = CompareBytes(XsetTagName(t), XsetTagName(t) + t->nameSize, name, name + n);
    if (c == kCollateEqual) {
      *position = mid;
      return s->names[mid].number;
    }
    if (c == kCollateLess) lo = mid + 1;
    else hi = mid;
  }
  *position = lo;
  return -1;
}

XsetTag* XsetAddTag(uint32_t setNumber, XsetSet* s, const Byte* name, uint32_t n, uint32_t keyCount,
                    const Byte* meta, uint32_t metaSize, bool hasMeta, int32_t number) {
  // The name must not be in the set yet. With number >= 0 the caller picks the slot, which must be
  // free and below s->room; otherwise the first free slot is taken.
  uint32_t position;
  XsetFindTagByName(s, name, n, &position);
  uint32_t free = 0;
  if (number >= 0) {
    free = static_cast<uint32_t>(number);
  } else {
    while (free < s->room && s->tags[free]) ++free;
    if (free == s->room) {
      // Both arrays grow together because room is the capacity of each. The position found earlier
      // is an index, so it holds after the names move.
      uint32_t room = s->room + 64;
      s->tags = static_cast<XsetTag**>(ContextHeapResizeZero(room * sizeof(XsetTag*), s->tags, nullptr));
      s->names = static_cast<XsetNameEntry*>(ContextHeapResizeZero(room * sizeof(XsetNameEntry), s->names, nullptr));
      s->room = room;
    }
  }
  // The name is stored right behind the tag in the same block and is freed with it.
  XsetTag* t = static_cast<XsetTag*>(AllocZero(sizeof(XsetTag) + n));
  std::memcpy(t + 1, name, n);
  t->nameSize = static_cast<uint16_t>(n);
  t->keyCount = static_cast<uint8_t>(keyCount);
  t->setNumber = setNumber;
  t->tagNumber = free;
  XsetIndexReset(t, 256);
  if (hasMeta) {
    // Metadata carries its own length in its first four bytes; a tag without metadata keeps a null
    // pointer.
    t->metadata = static_cast<Byte*>(Alloc(4 + metaSize));
    Put32(t->metadata, metaSize);
    std::memcpy(t->metadata + 4, meta, metaSize);
  }
  s->tags[free] = t;
  std::memmove(s->names + position + 1, s->names + position, (s->tagCount - position) * sizeof(XsetNameEntry));
  s->names[position] = {t, static_cast<uint16_t>(free)};
  ++s->tagCount;
  return t;
}

bool XsetDeleteTag(XsetSet* s, XsetTag* t) {
  // A tag with an open transaction level or marked busy is refused, and nothing has been changed
  // by then.
  if (t->stack || (t->flags & kTagBusy)) return false;
  uint32_t position;
  XsetFindTagByName(s, XsetTagName(t), t->nameSize, &position);
  s->tags[t->tagNumber] = nullptr;
  std::memmove(s->names + position, s->names + position + 1, (s->tagCount - position - 1) * sizeof(XsetNameEntry));
  --s->tagCount;
  FreeTagBlocks(t);
  return true;
}

// ---------------------------------------------------------------- records

XsetRecord* XsetFindRecord(XsetTag* t, const Byte* key, uint32_t keySize, bool includeDeleted,
                           uint32_t* position) {
  uint32_t n = t->count;
  if (n == 0) {
    *position = 0;
    return nullptr;
  }
  XsetRecord* m = t->memberRecord;
  if (m && m->keySize == keySize && std::memcmp(XsetKeyBytes(t, m), key, keySize) == 0) {
    *position = t->lastPosition;
    return (m->flags & kRecDeleted) && !includeDeleted ? nullptr : m;
  }
  auto cmp = [&](uint32_t i) {
    XsetRecord* r = XsetAt(t, i);
    return XsetCompareKeys(XsetKeyBytes(t, r), r->keySize, key, keySize);
  };
  // The hint may equal n after a lookup that ended past the last record, so it is brought back
  // into range.
  uint32_t start = t->lastPosition >= n ? n - 1 : t->lastPosition;
  uint32_t lo = 0, hi = 0;
  int found = -1;
  uint32_t at = 0;
  // Tries the hinted entry, then its neighbour on the key's side, then the far end on that side.
  // Repeated or adjacent keys are thus settled in one or two comparisons, before any binary
  // search.
  int c = cmp(start);
  if (c == 0) {
    found = 1;
    at = start;
  } else if (c > 0) {
    if (start == 0) {
      found = 0;
      at = 0;
    } else {
      int d = cmp(start - 1);
      if (d == 0) {
        found = 1;
        at = start - 1;
      } else if (d < 0) {
        found = 0;
        at = start;
      } else {
        int e = cmp(0);
        if (e > 0) {
          found = 0;
          at = 0;
        } else if (e == 0) {
          found = 1;
          at = 0;
        } else {
          // Entry 0 is known to be smaller and entry start - 1 greater, so just the entries
          // between are open. With start 9 the search covers 1 to 7, and 8 is the answer if the
          // key belongs after all of them.
          lo = 1;
          hi = start - 1;
        }
      }
    }
  } else {
    if (start == n - 1) {
      found = 0;
      at = n;
    } else {
      int d = cmp(start + 1);
      if (d == 0) {
        found = 1;
        at = start + 1;
      } else if (d > 0) {
        found = 0;
        at = start + 1;
      } else {
        int e = cmp(n - 1);
        if (e < 0) {
          found = 0;
          at = n;
        } else if (e == 0) {
          found = 1;
          at = n - 1;
        } else {
          // Mirror case: start + 1 is smaller and n - 1 greater. With n 20 and start 5 the search
          // covers 7 to 18.
          lo = start + 2;
          hi = n - 1;
        }
      }
    }
  }
  if (found < 0) {
    // Half-open [lo, hi), the lower middle of an even range.
    found = 0;
    // Covers an empty range, where the loop doesn't run and hi is already the insertion position.
    at = hi;
    while (lo < hi) {
      uint32_t mid = lo + (hi - lo - 1) / 2;
      int e = cmp(mid);
      if (e == 0) {
        found = 1;
        at = mid;
        break;
      }
      if (e < 0) lo = mid + 1;
      else hi = mid;
      at = lo;
    }
  }
  // Kept for misses too, so a following lookup near the insertion point starts close by.
  t->lastPosition = at;
  *position = at;
  if (!found) return nullptr;
  XsetRecord* r = XsetAt(t, at);
  // A deleted record can answer null while position still names its entry; callers that must not
  // insert a second entry for the key pass includeDeleted.
  return (r->flags & kRecDeleted) && !includeDeleted ? nullptr : r;
}

// Changes set order only; the index and the counts are left alone.
void XsetAppend(XsetTag* t, XsetRecord* r) {
  r->next = nullptr;
  r->prior = t->tail;
  if (t->tail) t->tail->next = r;
  else t->head = r;
  t->tail = r;
}

void XsetUnlink(XsetTag* t, XsetRecord* r) {
  if (r->prior) r->prior->next = r->next;
  else t->head = r->next;
  if (r->next) r->next->prior = r->prior;
  else t->tail = r->prior;
  r->prior = r->next = nullptr;
}

// A null after puts the record at the head. The neighbour's prior is set before after->next is
// overwritten.
void XsetLinkAfter(XsetTag* t, XsetRecord* r, XsetRecord* after) {
  r->prior = after;
  r->next = after ? after->next : t->head;
  if (r->next) r->next->prior = r;
  else t->tail = r;
  if (after) after->next = r;
  else t->head = r;
}

void XsetLinkBefore(XsetTag* t, XsetRecord* r, XsetRecord* before) {
  // A null before means the end of the set. If before is the head, its prior is null and
  // XsetLinkAfter links at the head.
  XsetLinkAfter(t, r, before ? before->prior : t->tail);
}

XsetRecord* XsetStoreRecord(XsetTag* t, const Byte* key, uint32_t keySize, const Byte* data, uint32_t dataSize,
                            uint32_t flags) {
  uint32_t position;
  // Deleted records are included so that a key keeps a single index entry. A record found here is
  // taken to be deleted, so the caller must make sure that the key isn't live.
  XsetRecord* r = XsetFindRecord(t, key, keySize, true, &position);
  if (r) {
    // Revival: the index entry and the search bits stay.
    XsetAppend(t, r);
    SetRecordData(t, r, data + 1, dataSize - 1, flags & kRecVisibleFlags);
    --t->deleted;
    --g_totalDeleted;
    return r;
  }
  r = NewRecord(t, key, keySize, dataSize);
  // The position comes from the lookup above, so nothing may change the index between the two
  // calls.
  IndexInsert(t, position, r);
  XsetAppend(t, r);
  SetRecordData(t, r, data + 1, dataSize - 1, flags & kRecVisibleFlags);
  JoinSearches(t, r);
  return r;
}

void XsetReplaceData(XsetTag* t, XsetRecord* r, const Byte* data, uint32_t dataSize) {
  // Passing the record's own flags leaves them as they are; key, set order and index entry stay
  // too.
  SetRecordData(t, r, data + 1, dataSize - 1, r->flags);
}

// Deletion is lazy: the record leaves set order, but its memory, index entry and search marks stay
// until XsetCompactTag or a revival. A second delete does nothing, which keeps the counts right.
void XsetDeleteRecord(XsetTag* t, XsetRecord* r) {
  if (r->flags & kRecDeleted) return;
  XsetUnlink(t, r);
  r->flags |= kRecDeleted;
  ++t->deleted;
  ++g_totalDeleted;
}

bool XsetChangeKey(XsetTag* t, XsetRecord* r, const Byte* key, uint32_t keySize, bool clearHeld) {
  uint32_t oldPosition;
  XsetFindRecord(t, XsetKeyBytes(t, r), r->keySize, true, &oldPosition);
  uint32_t newPosition;
  XsetRecord* holder = XsetFindRecord(t, key, keySize, true, &newPosition);
  if (holder == r) return true;
  // A live record under the new key refuses the change before anything is altered; a deleted one
  // is replaced further down.
  if (holder && !(holder->flags & kRecDeleted)) return false;
  ResetSearchPositions(t);
  LeaveSearches(t, r);
  // The record block is made anew for the new key; its place in set order
  // is kept by linking the new block where the old one was.
  uint32_t D = r->dataSize;
  bool apart = (r->flags & kRecDataApart) != 0;
  XsetRecord* fresh;
  if (apart) {
    fresh = NewRecord(t, key, keySize, kXsetDataApartSize);
    // The data block passes to the new record, so the old one is later freed with ContextHeapFree;
    // FreeRecord would free the data as well.
    SetApartPointer(t, fresh, ApartPointer(t, r));
  } else {
    fresh = NewRecord(t, key, keySize, D);
    std::memcpy(DataSlot(t, fresh), DataSlot(t, r), D);
  }
  fresh->dataSize = D;
  fresh->flags = r->flags & ~(clearHeld ? kRecHeld : 0u);
  fresh->prior = r->prior;
  fresh->next = r->next;
  if (r->prior) r->prior->next = fresh;
  else t->head = fresh;
  if (r->next) r->next->prior = fresh;
  else t->tail = fresh;
  if (t->memberRecord == r) t->memberRecord = fresh;
  ContextHeapFree(r);
  // Move the index entry: out of its old place, into the new key's.
  XsetIndexErase(t, oldPosition);
  // Erasing the old entry moves later ones down by one: from old position 3, a target of 7 becomes
  // 6.
  if (newPosition > oldPosition) --newPosition;
  if (holder) {
    // The deleted holder had the same key, so its marks fit the new record and are already in the
    // search counts. JoinSearches skips those bits and adds what is missing.
    fresh->searchBits = holder->searchBits;
    FreeRecord(t, holder);
    // The new record takes over the holder's index entry, so one entry fewer remains in total and
    // one deleted record fewer.
    XsetAt(t, newPosition) = fresh;
    --g_totalRecords;
    --t->deleted;
    --g_totalDeleted;
  } else {
    XsetIndexInsert(t, newPosition, fresh);
  }
  t->lastPosition = 0;
  JoinSearches(t, fresh);
  return true;
}

// ---------------------------------------------------------------- compaction

void XsetCompactTag(XsetTag* t) {
  if (t->deleted == 0 || (t->flags & kTagBusy)) return;
  ResetSearchPositions(t);
  // Counts, per search bit, the marked records about to be freed, so that the search counts can be
  // lowered without another scan.
  uint32_t tally[8] = {0};
  uint32_t kept = XsetIndexFilter(
      t,
      [](XsetTag* tag, XsetRecord* r, void* context) {
        if (!(r->flags & kRecDeleted)) return true;
        uint32_t* tally = static_cast<uint32_t*>(context);
        for (uint32_t b = 0; b < 8; ++b)
          if (r->searchBits & (1u << b)) ++tally[b];
        // The remembered record must not outlive its block.
        if (tag->memberRecord == r) tag->memberRecord = nullptr;
        FreeRecord(tag, r);
        return false;
      },
      tally);
  // Uses the old t->count, so it has to come before the count is replaced.
  g_totalRecords -= t->count - kept;
  g_totalDeleted -= t->deleted;
  t->count = kept;
  t->deleted = 0;
  t->lastPosition = 0;
  for (XsetSearch* s = t->searches; s; s = s->next) {
    // Turns the bit back into its tally index: bit value 8 gives b 3.
    uint32_t b = 0;
    while (b < 8 && !(s->bit & (1u << b))) ++b;
    if (b < 8) s->count = s->count > tally[b] ? s->count - tally[b] : 0;
  }
}

void XsetCompactAfterDelete(XsetTag* t) {
  if (XsetCompactionMode == 'D' || t->deleted == 0) return;
  if (XsetCompactionMode == 'I') {
    XsetCompactTag(t);
    return;
  }
  // Rounded as MulDiv rounds.
  uint32_t pct = t->count ? static_cast<uint32_t>((static_cast<uint64_t>(t->deleted) * 100 + t->count / 2) / t->count) : 0;
  // Rounds to the nearest percent, so 49 deleted of 200, or 24.5 percent, counts as 25 and
  // compacts.
  if (pct >= 25) XsetCompactTag(t);
}

void XsetCompactAll(bool forced) {
  if (XsetCompactionMode == 'D' || g_totalDeleted == 0 || !g_table) return;
  // Here the share over all sets is cut down, not rounded: 99 of 1000 gives 9 and does nothing,
  // 100 gives 10 and goes on. A forced call skips this test but not mode 'D'.
  if (!forced && (static_cast<uint64_t>(g_totalDeleted) * 100 / (g_totalRecords ? g_totalRecords : 1)) < 10) return;
  for (uint32_t i = 0; i < g_slots; ++i) {
    XsetSet* s = g_table[i];
    if (!s) continue;
    for (uint32_t k = 0; k < s->room; ++k)
      if (s->tags[k] && s->tags[k]->deleted) XsetCompactTag(s->tags[k]);
  }
}

// ---------------------------------------------------------------- transactions

void XsetBeforeChange(XsetTag* t) {
  // Must run before the tag is altered. The first call at a level saves the records in byte form;
  // later ones at that level return at once, and with no level open nothing is saved.
  XsetTransactionFrame* f = t->stack;
  if (!f || f->saved) return;
  Byte* saved = static_cast<Byte*>(Alloc(RecordEntriesSize(t)));
  WriteRecordEntries(t, saved);
  f->saved = saved;
}

// Opening a level copies nothing; the copy is left to XsetBeforeChange, so a level without changes
// stays cheap.
void XsetBegin(XsetTag* t) {
  XsetTransactionFrame* f = static_cast<XsetTransactionFrame*>(Alloc(sizeof(XsetTransactionFrame)));
  f->outer = t->stack;
  f->saved = nullptr;
  t->stack = f;
  t->flags |= kTagTransaction;
}

bool XsetUndo(XsetTag* t) {
  XsetTransactionFrame* f = t->stack;
  if (!f) return false;
  // Without a saved copy the level changed nothing, and closing it is enough.
  if (f->saved) {
    FreeRecords(t);
    // Cached searches hold counts and positions of the records just freed, so they go too and are
    // built again on demand.
    FreeSearches(t);
    const Byte* p = f->saved;
    // The heap block may be larger than the saved bytes; reading stops at the end mark.
    ReadRecordEntries(t, p, p + ContextHeapSize(f->saved));
    RebuildIndex(t);
    ContextHeapFree(f->saved);
  }
  t->stack = f->outer;
  ContextHeapFree(f);
  if (!t->stack) t->flags &= static_cast<uint8_t>(~kTagTransaction);
  return true;
}

bool XsetCommit(XsetTag* t) {
  XsetTransactionFrame* f = t->stack;
  if (!f) return false;
  if (f->saved) {
    // An outer level without a copy had seen no change before this one, so the inner copy is also
    // its starting state and passes to it. If the outer level has a copy, that one is older and
    // the inner copy is dropped.
    if (f->outer && !f->outer->saved) f->outer->saved = f->saved;
    else ContextHeapFree(f->saved);
  }
  t->stack = f->outer;
  ContextHeapFree(f);
  if (!t->stack) t->flags &= static_cast<uint8_t>(~kTagTransaction);
  return true;
}

// ---------------------------------------------------------------- byte forms

namespace {

// Has to add up to what XsetWriteSet writes for a tag, as callers size the buffer from it.
uint32_t TagEntrySize(XsetTag* t) {
  uint32_t meta = t->metadata ? Get32(t->metadata) : 0;
  return recordset_file::kTagHeaderSize + t->nameSize + meta + RecordEntriesSize(t);
}

}  // namespace

// Answers 0 both for a missing set and for a set without tags.
uint32_t XsetSerialisedSize(uint32_t set) {
  XsetSet* s = XsetFindSet(set);
  if (!s || s->tagCount == 0) return 0;
  uint32_t n = recordset_file::kSetHeaderSize;
  for (uint32_t i = 0; i < s->tagCount; ++i) n += TagEntrySize(s->names[i].tag);
  return n;
}

// The set must exist and out must have XsetSerialisedSize bytes. The number written is the
// caller's and may differ from the set's own.
uint32_t XsetWriteSet(uint32_t set, uint16_t number, Byte* out) {
  XsetSet* s = XsetFindSet(set);
  Byte* o = out;
  Put16(o, number);
  Put16(o + 2, s->tagCount);
  o += 4;
  // Tags in name order.
  for (uint32_t i = 0; i < s->tagCount; ++i) {
    XsetTag* t = s->names[i].tag;
    uint32_t meta = t->metadata ? Get32(t->metadata) : 0;
    *o = t->keyCount;
    Put16(o + 1, t->nameSize);
    Put16(o + 3, meta);
    o += 5;
    std::memcpy(o, XsetTagName(t), t->nameSize);
    o += t->nameSize;
    if (meta) std::memcpy(o, t->metadata + 4, meta);
    o += meta;
    o += WriteRecordEntries(t, o);
  }
  return static_cast<uint32_t>(o - out);
}

uint32_t XsetReadSet(const Byte* p, const Byte* end, uint32_t set, bool* exists) {
  *exists = false;
  const Byte* start = p;
  if (end - p < 4) return 0;
  // With kNoPosition the set takes the number found in the bytes; otherwise the caller's number
  // wins.
  uint32_t number = set == kNoPosition ? Get16(p) : set;
  uint32_t T = Get16(p + 2);
  if (T == 0) return 0;
  p += 4;
  // The set gets exactly T slots, so the tag at place i can be put in slot i without growing the
  // arrays.
  XsetSet* s = XsetCreateSet(number, T);
  if (!s) {
    *exists = true;
    return 0;
  }
  bool ok = true;
  for (uint32_t i = 0; i < T && ok; ++i) {
    if (end - p < 5) {
      ok = false;
      break;
    }
    uint32_t kc = p[0], N = Get16(p + 1), M = Get16(p + 3);
    // The fixed part, name and metadata must all fit before any of them is read. N and M are
    // 16-bit values, so the sum can't wrap.
    if (kc == 0 || kc > kXsetMaxKeyCount || static_cast<uint32_t>(end - p) < 5 + N + M) {
      ok = false;
      break;
    }
    uint32_t position;
    if (XsetFindTagByName(s, p + 5, N, &position) >= 0) {
      ok = false;  // one name twice
      break;
    }
    XsetTag* t = XsetAddTag(number, s, p + 5, N, kc, p + 5 + N, M, M != 0, static_cast<int32_t>(i));
    p += 5 + N + M;
    uint32_t used = ReadRecordEntries(t, p, end);
    if (!used) {
      // The records read so far are in set order only.
      for (XsetRecord* r = t->head; r;) {
        XsetRecord* next = r->next;
        FreeRecord(t, r);
        r = next;
      }
      t->head = t->tail = nullptr;
      ok = false;
      break;
    }
    // False means that two records share a key, which makes the bytes invalid.
    if (!RebuildIndex(t)) {
      ok = false;
      break;
    }
    p += used;
  }
  // A set is loaded whole or not at all. The answer 0 with exists still false means unusable or
  // empty input, while exists true means that the number was taken.
  if (!ok) {
    DestroySet(number);
    return 0;
  }
  return static_cast<uint32_t>(p - start);
}

void XsetDropSet(uint32_t set) {
  if (XsetFindSet(set)) DestroySet(set);
}

// ---------------------------------------------------------------- byte accounting

uint32_t XsetTagBytes(XsetTag* t) {
  // Adds up heap block sizes. Records are reached through set order, so deleted ones waiting for
  // compaction are not in the sum.
  uint32_t n = ContextHeapSize(t) + t->indexRoom * uint32_t(sizeof(XsetRecord*)) +
               ContextHeapSize(t->metadata);
  for (XsetTransactionFrame* f = t->stack; f; f = f->outer) n += ContextHeapSize(f->saved) + 8;
  for (XsetRecord* r = t->head; r; r = r->next) {
    n += ContextHeapSize(r);
    if (r->flags & kRecDataApart) n += ContextHeapSize(ApartPointer(t, r));
  }
  for (XsetSearch* s = t->searches; s; s = s->next) n += ContextHeapSize(s);
  return n;
}

// A missing set counts as 0 bytes; otherwise the set's own blocks are added to those of its tags.
uint32_t XsetSetBytes(uint32_t set) {
  XsetSet* s = XsetFindSet(set);
  if (!s) return 0;
  uint32_t n = ContextHeapSize(s) + ContextHeapSize(s->names) + ContextHeapSize(s->tags);
  for (uint32_t i = 0; i < s->room; ++i)
    if (s->tags[i]) n += XsetTagBytes(s->tags[i]);
  return n;
}

}  // namespace vorka
