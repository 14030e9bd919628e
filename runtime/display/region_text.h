// Texts made from a region's laid-out items: the paint-item dump of BZ and
// the rows and columns the screen-area copy puts on the clipboard.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "render/render.h"

namespace vorka {

// {header} then {index|left|top|right|bottom|op|arg|background|foreground|
// data 1|data 2} per item; empty without items.
std::string PaintItemDump(const RegionCache& cache);

// One item to copy: its place, its text and how it is written.
struct CapturedItem {
  int y, x;
  const uint8_t* text;
  size_t length;
  uint8_t op;
};
// Sorted by row then column: TAB between the items of a row, CR LF between
// rows, at most `limit` bytes.
std::string CapturedText(std::vector<CapturedItem>& items, size_t limit);

}  // namespace vorka
