// Record-set files and the hand-over block that carries record sets to a
// child runtime. All integers are little-endian.
//
//   file:   "100X", u16 version 1, one serialised set; nothing after it
//   block:  "100X", u16 number of sets, that many serialised sets
//   set:    u16 record-set number, u16 tag entry count T, T tag entries
//   tag:    u8 key count (1-255), u16 name length N, u16 metadata length M,
//           name, metadata, record entries in set order, u32 0xFFFFFFFF
//   record: u32 L = K + D + 1, u32 K, u32 flags (kCanonicalFlags only),
//           then the record value: 0x01, the key list (K bytes, ending 0x02),
//           0x03, the data list without its leading 0x01 (D - 1 bytes)
//
// The same tag-entry and record-entry layout is the saved state of a
// transaction level.
#pragma once
#include <stdint.h>

namespace vorka {
namespace recordset_file {

constexpr uint8_t kSignature[4] = {'1', '0', '0', 'X'};
constexpr uint16_t kVersion = 1;
constexpr uint32_t kHeaderSize = 6;
constexpr uint32_t kSetHeaderSize = 4;
constexpr uint32_t kTagHeaderSize = 5;
constexpr uint32_t kRecordHeaderSize = 12;
constexpr uint32_t kEndOfRecords = 0xFFFFFFFFu;
constexpr uint32_t kMaxKeyCount = 255;

// Record flags as files carry them.
constexpr uint32_t kFlagChanged = 0x01;   // not set by CC option 1
constexpr uint32_t kFlagStored = 0x02;    // not set by CC option 2
constexpr uint32_t kFlagHeld = 0x04;      // CC option 8
constexpr uint32_t kFlagMarked = 0x10;    // CC option 4
constexpr uint32_t kCanonicalFlags = 0x17;

}  // namespace recordset_file
}  // namespace vorka
