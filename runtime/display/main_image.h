// The main display's background flags: whether region 0 shows under
// region B, and whether it is repeated over the whole window.
#pragma once
#include <cstdint>

namespace vorka {

constexpr uint32_t kMainImageShown = 1, kMainImageTiled = 0x80000000u;
// 0 until Wt or Ww publishes region 0; 0 again after a close or reset.
extern volatile uint32_t MainDisplayFlags;

// Evaluator thread: Wt and Ww.
void InstallMainImageBuiltins();
// Main thread, when the display closes or is reset.
void ClearMainImageFlags();

}  // namespace vorka
