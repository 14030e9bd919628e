// Region 0, the main display's own image: Wt and Ww publish it, region B
// shows it underneath its own items (B's background is transparent), Wt
// repeated over the whole window, Ww once, centred.
#include <windows.h>

#include "dispatch/dispatch.h"
#include "eval/evaluator.h"
#include "gui_request.h"
#include "main_image.h"
#include "region_windows.h"

namespace vorka {

void ShowRegionImageOf(int32_t id);

namespace {

// Main thread: the whole main window with every region window in it is
// painted again, so region B repaints over the new main image.
int32_t RepaintMainWindow(void*) {
  HWND main = DisplayWindows.main;
  if (!main || WindowShownFlag != -1) return 0;
  RedrawWindow(main, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN);
  return 1;
}

// The flag is set before the image is committed: a paint that runs between
// the two shows the previous image in the new way, never nothing.
template <uint32_t kFlags>
void PublishMainImage(uint32_t) {
  InterlockedExchange(reinterpret_cast<volatile LONG*>(&MainDisplayFlags), static_cast<LONG>(kFlags));
  ShowRegionImageOf(kRegionMain);
  if (WindowShownFlag == -1) RequestGuiRoutine(RepaintMainWindow, nullptr);
}

}  // namespace

void ClearMainImageFlags() { InterlockedExchange(reinterpret_cast<volatile LONG*>(&MainDisplayFlags), 0); }

void InstallMainImageBuiltins() {
  RegisterBuiltin('W', 't', PublishMainImage<kMainImageShown | kMainImageTiled>);
  RegisterBuiltin('W', 'w', PublishMainImage<kMainImageShown>);
}

}  // namespace vorka
