// Text cells whose text does not fit: the expansion spot at the cell's
// end, the hand cursor over it, and the cell's full text in the tooltip
// window, as the display-option mode of Id chooses (1 the hand cursor on
// the spot, 2 a left press on the spot shows the full text, 4 resting on
// the cell shows it). Main thread only.
#pragma once
#include <cstdint>

#include "pointer_input.h"

namespace vorka {

// Whether the pointer moves onto a new item should look at truncation.
bool TruncationOnMove();
// The pointer is over `item` of the region window at client point (x, y)
// (a new item, or a left press when `click`): finds the item's text cell,
// starts the full text's delay (mode 4, no click), sets the hand cursor
// on the spot (mode 1), shows the full text at once for a click on the
// spot. Answers whether the pointer is on the expansion spot.
bool CheckTruncatedText(void* window, const HitResult& item, int32_t x, int32_t y, bool click);
// A left press at (x, y) on `item`: true when it fell on the expansion
// spot with mode 2 on and showed the full text (no selection then).
bool TruncatedPress(void* window, const HitResult& item, int32_t x, int32_t y);
// The pointer moved within the item checked last: the hand cursor
// follows the spot.
void UpdateTruncationCursor(void* window, const HitResult& item);

}  // namespace vorka
