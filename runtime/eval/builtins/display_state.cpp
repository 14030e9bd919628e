/*
 * Defines the display state shared by the evaluator and the display, and resets the numeric part
 * of it under the display lock, whose two routines do nothing until replaced.
 */
#include "display_state.h"

namespace vorka {

namespace {
void NoLock() {}
}  // namespace

uint32_t RegionMouseOffsets[2] = {0, 0};
int32_t RegionBPendingScroll[2] = {-1, -1};
uint32_t EditTextLimit = kDefaultEditTextLimit;
uint32_t PixelMapColorCount = 0;
uint32_t DecimalCommaFlag = 0;
const DisplayStateAccess* DisplayStateHooks = nullptr;
void (*EnterDisplayLock)() = NoLock;
void (*LeaveDisplayLock)() = NoLock;

void ResetDisplayState() {
  EnterDisplayLock();
  // A reset leaves DecimalCommaFlag, the hooks and the lock routines as they are.
  RegionMouseOffsets[0] = RegionMouseOffsets[1] = 0;
  RegionBPendingScroll[0] = RegionBPendingScroll[1] = -1;
  EditTextLimit = kDefaultEditTextLimit;
  PixelMapColorCount = 0;
  LeaveDisplayLock();
}

}  // namespace vorka
