// The in-runtime record-set engine: every record set of the evaluator's
// context lives in the context heap as linked blocks. Per tag a record index
// in key order (deleted records stay until compaction), a doubly linked set
// order, a cache of at most eight searches and a stack of transaction levels.
//
// Evaluator thread only. Every routine may raise (71 for the heap, 11 for a
// malformed key); none holds a resource across a raising call.
#pragma once
#include <cstdint>

#include "eval/value.h"

namespace vorka {

constexpr uint32_t kXsetMaxKeyCount = 255;
constexpr uint32_t kXsetDataApartSize = 1024;

// Record flags.
constexpr uint32_t kRecChanged = 0x01;
constexpr uint32_t kRecStored = 0x02;
constexpr uint32_t kRecHeld = 0x04;
constexpr uint32_t kRecDeleted = 0x08;
constexpr uint32_t kRecMarked = 0x10;
constexpr uint32_t kRecDataApart = 0x40;
constexpr uint32_t kRecVisibleFlags = 0x17;

// Tag flags.
constexpr uint8_t kTagTransaction = 0x04;
constexpr uint8_t kTagBusy = 0x08;

constexpr uint32_t kNoPosition = 0xFFFFFFFFu;

struct XsetRecord {
  XsetRecord* prior;
  XsetRecord* next;
  uint32_t dataSize;   // D
  uint32_t flags;
  uint16_t searchBits;
  uint16_t keySize;    // K
  // key-count u16 field lengths, K key bytes, then D data bytes inline or a
  // pointer to a block of their own (kRecDataApart).
};

struct XsetSearch {
  XsetSearch* next;
  XsetRecord* firstRecord;
  uint32_t firstPosition;  // kNoPosition when unset
  uint32_t count;
  uint16_t bit;
  uint16_t keySize;
  uint8_t pinned;          // a walk in progress uses it: never recycled
  // key-count u16 field lengths, then the key bytes closed by 0x02.
};

struct XsetTransactionFrame {
  XsetTransactionFrame* outer;
  Byte* saved;  // record entries and end mark, or null
};

// The record index in key order: leaves of at most kXsetLeafRoom entries,
// a position found through a Fenwick tree of their counts, so an insertion
// or removal moves at most one leaf's entries and touches log(leaves) sums.
// The leaf last found by position is kept, so walks in key order step
// from leaf to leaf without a search.
constexpr uint32_t kXsetLeafRoom = 512;
struct XsetIndex {
  XsetRecord*** leaves;  // leafRoom slots, leafCount in use, none empty
  uint32_t* counts;      // entries per leaf
  uint32_t* tree;        // Fenwick sums of counts, 1-based, leafRoom + 1
  uint32_t leafCount;
  uint32_t leafRoom;
  uint32_t cursor;       // kNoPosition when unset
  uint32_t cursorStart;  // the cursor leaf's first position
};

struct XsetTag {
  XsetIndex index;
  // The room the index is accounted with (ZC 2): 256 entries at creation,
  // doubled while at most 64 KB, then 4 KB more, as one block would grow.
  uint32_t indexRoom;
  XsetRecord* head;
  XsetRecord* tail;
  XsetTransactionFrame* stack;
  Byte* metadata;  // u32 length + bytes, or null
  XsetSearch* searches;
  XsetRecord* memberRecord;
  uint32_t lastPosition;
  uint32_t count;
  uint32_t deleted;
  uint8_t keyCount;
  uint8_t flags;
  uint16_t nameSize;
  uint32_t setNumber;
  uint32_t tagNumber;
  // name bytes follow
};

struct XsetNameEntry {
  XsetTag* tag;
  uint16_t number;
};

struct XsetSet {
  XsetNameEntry* names;
  XsetTag** tags;
  uint32_t room;      // entries of both arrays
  uint16_t tagCount;  // tags in use
};

// The parsed key of the current call.
struct XsetKey {
  const Byte* list;   // the key list's 0x01
  uint32_t size;      // bytes of the list read (to the end of the last field read, closed)
  uint32_t fields;    // fields read
  uint32_t prefix;    // leading non-empty fields
  bool gap;           // an empty field before a non-empty one
  uint16_t lengths[kXsetMaxKeyCount];
  const Byte* starts[kXsetMaxKeyCount];
};

// ---- Tags and record sets ----
bool XsetStorageExists();
void XsetCreateStorage();           // context heap, table of 2 slots
// Forgets every pointer; the heap itself is destroyed with set storage.
void XsetForgetStorage();
uint32_t XsetSlotCount();
XsetSet* XsetFindSet(uint32_t set);
XsetSet* XsetCreateSet(uint32_t set, uint32_t room);  // null when the number is taken
// Addressable tags: below the tag array's size and in use.
XsetTag* XsetFindTag(uint32_t set, uint32_t tag);
// -1 when missing; *position gets the name-index position (found or insertion).
int32_t XsetFindTagByName(XsetSet* s, const Byte* name, uint32_t n, uint32_t* position);
XsetTag* XsetAddTag(uint32_t setNumber, XsetSet* s, const Byte* name, uint32_t n, uint32_t keyCount,
                    const Byte* meta, uint32_t metaSize, bool hasMeta, int32_t number);
// False when a transaction level is open or the tag is busy.
bool XsetDeleteTag(XsetSet* s, XsetTag* t);
inline const Byte* XsetTagName(const XsetTag* t) { return reinterpret_cast<const Byte*>(t + 1); }

// ---- Record index ----
// Entry i (below the tag's count) of the index.
XsetRecord*& XsetIndexLocate(XsetTag* t, uint32_t i);
inline XsetRecord*& XsetAt(XsetTag* t, uint32_t i) {
  const XsetIndex& x = t->index;
  if (x.cursor != kNoPosition) {
    uint32_t offset = i - x.cursorStart;
    if (offset < x.counts[x.cursor]) return x.leaves[x.cursor][offset];
  }
  return XsetIndexLocate(t, i);
}
// Both keep the tag's count.
void XsetIndexInsert(XsetTag* t, uint32_t position, XsetRecord* r);
void XsetIndexErase(XsetTag* t, uint32_t position);
// An empty index accounted with `room` entries.
void XsetIndexReset(XsetTag* t, uint32_t room);
void XsetIndexFree(XsetTag* t);
// The index made of n records in key order (the count is the caller's).
void XsetIndexFill(XsetTag* t, XsetRecord* const* sorted, uint32_t n);
// Keeps the entries `keep` answers true for, in order; answers how many.
uint32_t XsetIndexFilter(XsetTag* t, bool (*keep)(XsetTag*, XsetRecord*, void*), void* context);
// The index's heap blocks, for the text dump's pointer and accounting.
const void* XsetIndexBlock(const XsetTag* t);

// ---- Records ----
inline uint16_t* XsetFieldLengths(XsetRecord* r) { return reinterpret_cast<uint16_t*>(r + 1); }
Byte* XsetKeyBytes(const XsetTag* t, XsetRecord* r);
Byte* XsetData(const XsetTag* t, XsetRecord* r);
// Key order of two key lists (final 0x02 excluded): <0, 0, >0.
int XsetCompareKeys(const Byte* a, uint32_t an, const Byte* b, uint32_t bn);

// Key readers on the list at p (bounded by end). Exact/store: at least
// key-count non-empty fields (false otherwise). 11 for a malformed list.
bool XsetReadExactKey(const XsetTag* t, const Byte* p, const Byte* end, XsetKey* k);
bool XsetReadBulkKey(const XsetTag* t, const Byte* p, const Byte* end, XsetKey* k);
void XsetReadSearchKey(const XsetTag* t, const Byte* p, const Byte* end, XsetKey* k);
// The stored form of an exact key: the list up to the end of field n, closed.
uint32_t XsetStoredKey(const XsetTag* t, const XsetKey* k, Byte* out);

// Finds by the stored form of a key; *position gets the found or insertion
// position. Deleted records are none unless includeDeleted.
XsetRecord* XsetFindRecord(XsetTag* t, const Byte* key, uint32_t keySize, bool includeDeleted,
                           uint32_t* position);
// Stores {key|data}: revives a deleted one or adds a new record.
XsetRecord* XsetStoreRecord(XsetTag* t, const Byte* key, uint32_t keySize, const Byte* data, uint32_t dataSize,
                            uint32_t flags);
void XsetReplaceData(XsetTag* t, XsetRecord* r, const Byte* data, uint32_t dataSize);
void XsetDeleteRecord(XsetTag* t, XsetRecord* r);
// Re-keys r; false (nothing changed) when a live record holds the new key.
bool XsetChangeKey(XsetTag* t, XsetRecord* r, const Byte* key, uint32_t keySize, bool clearHeld);
void XsetUnlink(XsetTag* t, XsetRecord* r);
void XsetLinkAfter(XsetTag* t, XsetRecord* r, XsetRecord* after);  // after null: head
void XsetLinkBefore(XsetTag* t, XsetRecord* r, XsetRecord* before);
void XsetAppend(XsetTag* t, XsetRecord* r);

// ---- Compaction ----
extern char XsetCompactionMode;  // 'A', 'I', 'D'
void XsetCompactTag(XsetTag* t);
void XsetCompactAfterDelete(XsetTag* t);
void XsetCompactAll(bool forced);

// ---- Transactions ----
// Before a change: saves the tag when the innermost level has no state yet.
void XsetBeforeChange(XsetTag* t);
void XsetBegin(XsetTag* t);
bool XsetUndo(XsetTag* t);    // false without an open level
bool XsetCommit(XsetTag* t);  // false without an open level

// ---- Byte forms ----
uint32_t XsetSerialisedSize(uint32_t set);  // 0 for a missing or tagless set
// Writes the set under `number`; answers the bytes written.
uint32_t XsetWriteSet(uint32_t set, uint16_t number, Byte* out);
// Reads one serialised set from [p, end): into `set`, or the stored number
// when set is kNoPosition. Answers the bytes read; 0 for a malformed set
// (nothing is left behind); *exists is set when the number was taken.
uint32_t XsetReadSet(const Byte* p, const Byte* end, uint32_t set, bool* exists);
// Frees a whole record set and empties its slot.
void XsetDropSet(uint32_t set);

// ---- Text dump (ZC 101): "C:\TRAP\XRECSET_<n>.TXT" and the current
// tag's searches in "C:\TRAP\SEARCHES101.TXT", only when the folder exists.
void XsetWriteTextDump(uint32_t set, XsetTag* current);

// ---- List dump: one codeset-file record per tag number (an empty slot for
// a free number), each tag {{key count|name|metadata}|records} with its live
// records in set order as {record value|{a|b|c}}, nil when none.
uint32_t XsetListDumpSize(uint32_t set);  // 0 for a missing set
uint32_t XsetListDump(uint32_t set, Byte* out);

// ---- Searches and walks ----
XsetSearch* XsetFindCachedSearch(XsetTag* t, const XsetKey* k);
inline uint16_t* XsetSearchLengths(XsetSearch* s) { return reinterpret_cast<uint16_t*>(s + 1); }
Byte* XsetSearchKeyBytes(const XsetTag* t, XsetSearch* s);
void XsetResetFirstRecords(XsetTag* t);
// The record-index range whose first p fields equal those of the key.
void XsetPrefixRange(XsetTag* t, const Byte* key, uint32_t keySize, uint32_t p, uint32_t* lo, uint32_t* hi);
// Field f of a stored key: start and length.
const Byte* XsetKeyField(const XsetTag* t, XsetRecord* r, uint32_t f, uint32_t* length);

// Byte accounting (ZC 2).
uint32_t XsetSetBytes(uint32_t set);
uint32_t XsetTagBytes(XsetTag* t);

}  // namespace vorka
