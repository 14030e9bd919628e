// Substring search over byte ranges in time linear in the text and the
// needle, with constant extra space (no table per needle byte), so a needle
// as long as half the text costs no more than a short one.
#pragma once
#include <cstdint>

namespace vorka {

// Offset of the first occurrence of the needle in the text; textLen when it
// does not occur. An empty needle occurs at 0.
uint32_t FindFirstBytes(const uint8_t* text, uint32_t textLen, const uint8_t* needle,
                        uint32_t needleLen);

// Number of text bytes after the last occurrence of the needle; textLen when
// it does not occur. An empty needle occurs at the end (answers 0).
uint32_t FindLastBytesFromEnd(const uint8_t* text, uint32_t textLen, const uint8_t* needle,
                              uint32_t needleLen);

}  // namespace vorka
