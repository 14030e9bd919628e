// The display state that the evaluator's built-ins read and write: numbers
// the display keeps and uses when it lays out, paints and takes input. The
// evaluator thread writes them under the display lock (the evaluator lock),
// which the host installs; the display reads them under the same lock.
#pragma once
#include <cstdint>

namespace vorka {

// Mouse-point offsets: the first is subtracted from a point's vertical
// coordinate, the second from its horizontal one (0 after a display reset).
extern uint32_t RegionMouseOffsets[2];
// Pending scroll values of region B, taken over by Wb (-1: none).
extern int32_t RegionBPendingScroll[2];
// The text limit given to edit controls when they are created.
constexpr uint32_t kDefaultEditTextLimit = 65533;
extern uint32_t EditTextLimit;
// The colour count of the colour list last converted (pixel maps use it).
extern uint32_t PixelMapColorCount;
// Set by Ix with option G: numbers use ',' as the decimal point and '.'
// between digit groups.
extern uint32_t DecimalCommaFlag;

// What the display answers about its own state; null while no display runs
// (then no edit control is active and no style is defined).
struct DisplayStateAccess {
  // True when the active edit control's pending keyboard messages hold a
  // character below 32 other than backspace, or a key-down of Delete.
  bool (*editKeyPending)();
  // The style definition of a V-token letter ('a'-'z'); null when undefined.
  const char* (*styleDefinition)(uint8_t letter);
};
extern const DisplayStateAccess* DisplayStateHooks;

// The display lock; no-ops until the host installs its critical section.
extern void (*EnterDisplayLock)();
extern void (*LeaveDisplayLock)();

// Back to the values of a display reset.
void ResetDisplayState();

}  // namespace vorka
