// Searches of the in-runtime record-set engine: the per-tag cache of at most
// eight searches, each marking its records with one bit, and the prefix
// ranges of the record index.
#include <cstring>

#include "host/memory.h"
#include "sets/records/xset_engine.h"

namespace vorka {

namespace {

// End of field p-1's content in a key list (p >= 1), nested lists stepped over.
uint32_t PrefixEnd(const Byte* key, uint32_t size, uint32_t p) {
  // For the bytes open, A, separator, B, close, p 1 answers 2 and p 2 answers 4: the prefix runs
  // from the opening byte up to, but without, the delimiter. A list with fewer than p fields
  // answers the place of its close.
  uint32_t fields = 0, depth = 0;
  for (uint32_t i = 1; i < size; ++i) {
    Byte b = key[i];
    if (b == kListOpen) ++depth;
    else if (b == kListClose && depth) --depth;
    else if (depth == 0 && (b == kListSeparator || b == kListClose)) {
      if (++fields == p || b == kListClose) return i;
    }
  }
  return size;
}

// Gives the same length as PrefixEnd from the stored field lengths, with no scan; n starts at 1
// for the opening byte, and separators count between fields but not after the last.
uint32_t RecordPrefixEnd(const XsetTag* t, XsetRecord* r, uint32_t p) {
  const uint16_t* len = XsetFieldLengths(r);
  uint32_t n = 1;
  for (uint32_t f = 0; f < p; ++f) n += len[f] + (f + 1 < p ? 1 : 0);
  return n;
}

int ComparePrefix(const XsetTag* t, XsetRecord* r, const Byte* key, uint32_t keyPrefix, uint32_t p) {
  return XsetCompareKeys(XsetKeyBytes(t, r), RecordPrefixEnd(t, r, p), key, keyPrefix);
}

// Relies on s->count being the number of marked records, deleted ones included, so that the scan
// can stop early. Without a known first position it starts at 0.
void ClearBit(XsetTag* t, XsetSearch* s) {
  uint32_t cleared = 0;
  uint32_t i = s->firstPosition == kNoPosition ? 0 : s->firstPosition;
  for (; i < t->count && cleared < s->count; ++i) {
    XsetRecord* r = XsetAt(t, i);
    if (r->searchBits & s->bit) {
      r->searchBits &= static_cast<uint16_t>(~s->bit);
      ++cleared;
    }
  }
}

}  // namespace

Byte* XsetSearchKeyBytes(const XsetTag* t, XsetSearch* s) {
  return reinterpret_cast<Byte*>(XsetSearchLengths(s) + t->keyCount);
}

void XsetResetFirstRecords(XsetTag* t) {
  for (XsetSearch* s = t->searches; s; s = s->next) s->firstRecord = nullptr;
}

// Two binary searches over the sorted index give the half-open range [lo, hi) of entries that
// share the first p fields; lo equals hi when there are none.
void XsetPrefixRange(XsetTag* t, const Byte* key, uint32_t keySize, uint32_t p, uint32_t* lo, uint32_t* hi) {
  if (p == 0) {
    *lo = 0;
    *hi = t->count;
    return;
  }
  uint32_t kp = PrefixEnd(key, keySize, p);
  uint32_t a = 0, b = t->count;
  while (a < b) {  // first entry whose prefix is not smaller
    uint32_t mid = a + (b - a) / 2;
    if (ComparePrefix(t, XsetAt(t, mid), key, kp, p) < 0) a = mid + 1;
    else b = mid;
  }
  *lo = a;
  b = t->count;
  while (a < b) {  // first entry whose prefix is greater
    uint32_t mid = a + (b - a) / 2;
    if (ComparePrefix(t, XsetAt(t, mid), key, kp, p) <= 0) a = mid + 1;
    else b = mid;
  }
  *hi = a;
}

// A hit moves to the front, which keeps the list in order of last use. A miss marks the matching
// records before it returns; null means that all eight entries are pinned.
XsetSearch* XsetFindCachedSearch(XsetTag* t, const XsetKey* k) {
  // The stored form of the key: the list to the end of the last field read.
  uint32_t size = k->size ? k->size : 2;
  XsetSearch* prev = nullptr;
  uint32_t entries = 0;
  for (XsetSearch* s = t->searches; s; prev = s, s = s->next) {
    ++entries;
    // The last byte is left out, since the caller's list may have a separator where the stored
    // form has its close.
    if (s->keySize == size && (size < 2 || std::memcmp(XsetSearchKeyBytes(t, s), k->list, size - 1) == 0) &&
        (k->size || XsetSearchKeyBytes(t, s)[0] == kListOpen)) {
      if (prev) {
        prev->next = s->next;
        s->next = t->searches;
        t->searches = s;
      }
      return s;
    }
  }
  uint32_t need = sizeof(XsetSearch) + 2u * t->keyCount + size;
  XsetSearch* s;
  if (entries < 8) {
    s = static_cast<XsetSearch*>(ContextHeapAllocZero(need, nullptr));
    // A recycled entry keeps its bit, so n entries hold bits 0 to n-1; the fourth gets 1u << 3,
    // which is 8.
    s->bit = static_cast<uint16_t>(1u << entries);
  } else {
    // Recycle the least recently used entry that no walk holds.
    XsetSearch* victim = nullptr;
    XsetSearch* victimPrev = nullptr;
    XsetSearch* before = nullptr;
    for (XsetSearch* e = t->searches; e; before = e, e = e->next)
      if (!e->pinned) {
        victim = e;
        victimPrev = before;
      }
    if (!victim) return nullptr;
    // Old marks must go before the bit serves another key, or records of the old search would seem
    // to match the new one.
    ClearBit(t, victim);
    if (victimPrev) victimPrev->next = victim->next;
    else t->searches = victim->next;
    uint16_t bit = victim->bit;
    // The entry is already unlinked, so a block moved by the resize leaves no stale pointer in the
    // list.
    if (ContextHeapSize(victim) < need) victim = static_cast<XsetSearch*>(ContextHeapResize(need, victim, nullptr));
    std::memset(victim, 0, need);
    victim->bit = bit;
    s = victim;
  }
  s->firstRecord = nullptr;
  s->firstPosition = kNoPosition;
  s->count = 0;
  s->keySize = static_cast<uint16_t>(size);
  uint16_t* lengths = XsetSearchLengths(s);
  for (uint32_t f = 0; f < t->keyCount; ++f) lengths[f] = f < k->fields ? k->lengths[f] : 0;
  Byte* key = XsetSearchKeyBytes(t, s);
  if (k->size) std::memcpy(key, k->list, size - 1);
  else key[0] = kListOpen;
  key[size - 1] = kListClose;
  s->next = t->searches;
  t->searches = s;

  uint32_t lo, hi;
  XsetPrefixRange(t, key, size, k->prefix, &lo, &hi);
  bool onlyWildcards = !k->gap;
  uint32_t count = 0;
  for (uint32_t i = lo; i < hi; ++i) {
    XsetRecord* r = XsetAt(t, i);
    bool belongs = true;
    // The range has settled the prefix fields; non-empty fields after a gap still need a byte
    // comparison.
    if (!onlyWildcards) {
      for (uint32_t f = k->prefix; f < k->fields && belongs; ++f) {
        if (!k->lengths[f]) continue;
        uint32_t n;
        const Byte* field = XsetKeyField(t, r, f, &n);
        belongs = n == k->lengths[f] && std::memcmp(field, k->starts[f], n) == 0;
      }
    }
    if (belongs) {
      r->searchBits |= s->bit;
      ++count;
    }
  }
  s->count = count;
  // With a gap the record at lo may itself be unmarked, so this is a place to start scanning, not
  // necessarily the first match.
  s->firstPosition = lo < hi ? lo : kNoPosition;
  return s;
}

}  // namespace vorka
