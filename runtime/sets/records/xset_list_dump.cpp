// The list dump of a record set: a codeset-file image, one record per tag
// number, that the debugger and later runtimes read like any listset.
#include <cstdio>
#include <cstring>

#include "sets/records/xset_engine.h"

namespace vorka {

namespace {

// Decimal length of n, found by dividing by ten; 0 still takes one digit and 250 takes three.
uint32_t Digits(uint32_t n) {
  uint32_t d = 1;
  while (n >= 10) {
    n /= 10;
    ++d;
  }
  return d;
}

// Tag numbers the list dump walks: every addressable one, up to the highest
// in use.
uint32_t DumpedTags(XsetSet* s) {
  uint32_t n = 0;
  // Gaps are counted too: with only slots 0 and 3 in use, n ends at 4.
  for (uint32_t i = 0; i < s->room; ++i)
    if (s->tags[i]) n = i + 1;
  return n;
}

// Must match byte for byte what XsetListDump writes after the five-byte header. The 8 covers the
// fixed marker bytes of a tag without records.
uint32_t TagBodySize(XsetTag* t) {
  uint32_t meta = 0;
  if (t->metadata) std::memcpy(&meta, t->metadata, 4);
  uint32_t n = 8 + meta + Digits(t->keyCount) + t->nameSize;
  uint32_t records = 0;
  for (XsetRecord* r = t->head; r; r = r->next) {
    // A record costs 12 bytes of markers and flags, less the one data byte that is not dumped,
    // plus a separator before all but the first.
    n += r->keySize + r->dataSize + 11 + (records ? 1 : 0);
    ++records;
  }
  // The extra byte is the 0x02 that closes a non-empty record list.
  return records ? n + 1 : n;
}

}  // namespace

uint32_t XsetListDumpSize(uint32_t set) {
  XsetSet* s = XsetFindSet(set);
  if (!s) return 0;
  uint32_t n = 0;
  for (uint32_t i = 0, e = DumpedTags(s); i < e; ++i) n += 5 + (s->tags[i] ? TagBodySize(s->tags[i]) : 0);
  return n;
}

// Writes without a bounds check, so out needs XsetListDumpSize bytes, taken with the set unchanged
// since.
uint32_t XsetListDump(uint32_t set, Byte* out) {
  XsetSet* s = XsetFindSet(set);
  if (!s) return 0;
  Byte* o = out;
  for (uint32_t i = 0, e = DumpedTags(s); i < e; ++i) {
    XsetTag* t = s->tags[i];
    uint32_t body = t ? TagBodySize(t) : 0;
    std::memcpy(o, &body, 4);
    o[4] = t ? 'L' : 0;
    o += 5;
    // An empty slot is just a zero size and a zero type byte, which keeps later tags at their
    // numbers.
    if (!t) continue;
    uint32_t meta = 0;
    if (t->metadata) std::memcpy(&meta, t->metadata, 4);
    *o++ = 0x01;
    *o++ = 0x01;
    o += snprintf(reinterpret_cast<char*>(o), 4, "%u", t->keyCount);
    *o++ = 0x03;
    std::memcpy(o, XsetTagName(t), t->nameSize);
    o += t->nameSize;
    *o++ = 0x03;
    if (meta) std::memcpy(o, t->metadata + 4, meta);
    o += meta;
    *o++ = 0x02;
    *o++ = 0x03;
    if (!t->head) {
      *o++ = 0x00;
    } else {
      *o++ = 0x01;
      for (XsetRecord* r = t->head; r; r = r->next) {
        if (r != t->head) *o++ = 0x03;
        *o++ = 0x01;
        *o++ = 0x01;
        std::memcpy(o, XsetKeyBytes(t, r), r->keySize);
        o += r->keySize;
        *o++ = 0x03;
        std::memcpy(o, XsetData(t, r) + 1, r->dataSize - 1);
        o += r->dataSize - 1;
        *o++ = 0x03;
        uint32_t f = r->flags;
        // When both bits are set, kRecMarked wins over kRecStored and gives '2'.
        Byte flags[7] = {0x01, static_cast<Byte>(f & kRecHeld ? '1' : '0'), 0x03,
                         static_cast<Byte>(f & kRecChanged ? '1' : '0'), 0x03,
                         static_cast<Byte>(f & kRecMarked ? '2' : f & kRecStored ? '1' : '0'), 0x02};
        std::memcpy(o, flags, 7);
        o += 7;
        *o++ = 0x02;
      }
      *o++ = 0x02;
    }
    *o++ = 0x02;
  }
  return static_cast<uint32_t>(o - out);
}

}  // namespace vorka
