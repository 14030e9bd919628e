// Codeset and listset files: a plain sequence of records, no file header.
// The same bytes are used in files, read-only file images, program resources
// and the page-file images that carry sets to a child runtime.
//
//   offset 0  u32 little-endian body length
//   offset 4  u8  kind (member kind letter, or 0 for an empty slot)
//   offset 5  body (length bytes)
//
// Record n is member n. The digest record closes a file: kind 'H', body the
// 32-byte SHA-256 of every byte before it. It is an integrity check against
// damaged files, not a proof of origin.
#pragma once
#include <stdint.h>

namespace vorka {
namespace codeset_file {

constexpr uint32_t kRecordHeaderSize = 5;
constexpr uint8_t kEmptySlot = 0;
constexpr uint8_t kDigestKind = 'H';
constexpr uint32_t kDigestSize = 32;
constexpr uint32_t kDigestRecordSize = kRecordHeaderSize + kDigestSize;  // 37
// Records stored as a list value: record members through the file reader,
// listmembers through the image cache.
constexpr uint8_t kRecordKind = 'r';
constexpr uint8_t kRecordKindAlt = 'd';
constexpr uint8_t kAtomicKind = 'a';
constexpr uint8_t kFramelessCodeKind = 'c';

// Kinds a reader accepts; any other kind makes the whole file invalid.
inline bool IsRecordKind(uint8_t kind) {
  return kind == kEmptySlot || kind == kFramelessCodeKind || (kind >= 'A' && kind <= 'Z') ||
         kind == kRecordKind || kind == kRecordKindAlt || kind == kAtomicKind;
}

inline uint32_t ReadLength(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
inline void WriteHeader(uint8_t* p, uint32_t length, uint8_t kind) {
  p[0] = static_cast<uint8_t>(length);
  p[1] = static_cast<uint8_t>(length >> 8);
  p[2] = static_cast<uint8_t>(length >> 16);
  p[3] = static_cast<uint8_t>(length >> 24);
  p[4] = kind;
}

// Table of sets handed to a child runtime: a u32 count, then one entry per
// set. The padding is never written (the table lives in a fresh mapping).
// An entry whose mapping is 0 has been taken.
struct MappedCodesetEntry {
  uint32_t mapping;    // handle value of a page-file mapping
  uint32_t imageSize;  // bytes of codeset records in it
  uint8_t kind;        // the set's kind
  uint8_t padding[3];
};
static_assert(sizeof(MappedCodesetEntry) == 12, "mapped codeset entry is 12 bytes");
constexpr uint32_t kMappedEntryWrittenBytes = 9;

}  // namespace codeset_file
}  // namespace vorka
