// The words of a region's hit map, as the place pass writes them and the
// pointer and drag-and-drop code read them: a five-word header, then per
// item a record {top, bottom, left | flags, right, item offset} with
// coordinates biased by 16, nested lists between open and close marks,
// and an end mark.
#pragma once
#include <cstdint>

namespace vorka {
namespace hit_map {

constexpr uint32_t kFiller = 0, kOpen = 1, kClose = 2, kNext = 3, kEnd = 0xFFFFFFFFu;
constexpr uint32_t kRecordWords = 5;
constexpr uint32_t kLeftCoordinate = 0x07FFFFFFu;  // the left word's coordinate bits
constexpr uint32_t kLeftFlags = 0xF8000000u;       // the left word's flag bits
// The flags: hand cursor, own item scroll bar, expandable text cell,
// plug-in text object, hover highlight.
constexpr uint32_t kFlagHand = 0x80000000u;
constexpr uint32_t kFlagScrollBar = 0x40000000u;
constexpr uint32_t kFlagExpandable = 0x20000000u;
constexpr uint32_t kFlagTextObject = 0x10000000u;
constexpr uint32_t kFlagHoverHighlight = 0x08000000u;
constexpr uint32_t kTopCoordinate = 0x0FFFFFFFu;
constexpr int32_t kCoordinateBias = 16;

inline bool IsMark(uint32_t w) { return w <= kNext || w == kEnd; }

}  // namespace hit_map
}  // namespace vorka
