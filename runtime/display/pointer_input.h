// Pointer input over the region windows: the hit test of the region's hit
// map, the selection events of the mouse buttons with their auto-repeat,
// the cancel area that stays live while the program is busy, and the
// selection queries (path, value, offsets) of the evaluator.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace vorka {

// Hit id: region number in bits 24-31 (H 1, B 2, M 3, F 4, N 5, A 6), bit 23
// when only the region was hit, bits 0-22 the running number of the token
// at which the walk stopped; 0 = no map.
constexpr uint32_t kHitRegionOnly = 0x00800000u;
constexpr size_t kSelectionPathBytes = 256;

// One hit test over a map as the place pass leaves it (words 0-3 window and
// image sizes, word 4 the end mark, 5-9 the root record, then the tokens).
// The point is in image coordinates + 16. Never reads outside `words`; the
// path ({letter|i|j...} as a list, NUL-terminated) never passes
// kSelectionPathBytes.
constexpr size_t kHighlightLevels = kSelectionPathBytes / 2;
struct HitResult {
  uint32_t id = 0;
  int32_t xOffset = -1, yOffset = -1;
  uint32_t leftFlags = 0;     // the hit item's left word (flag bits 27-31)
  uint32_t itemOffset = 0;    // byte offset of its first paint item
  // The hit item's rectangle in image coordinates; top -1 without a hit.
  int32_t top = -1, bottom = -1, left = -1, right = -1;
  size_t pathLength = 0;      // without the NUL
  char path[kSelectionPathBytes] = {};
  // The hit items that carry the hover-highlight flag (bit 27), outermost
  // first: the byte offsets of their records in the map, as the mark
  // records name them.
  size_t highlightCount = 0;
  uint32_t highlightRecords[kHighlightLevels] = {};
};
void WalkHitMap(const uint32_t* words, size_t count, uint32_t regionNumber, char letter, int64_t x, int64_t y,
                int32_t extra, HitResult* out);

// Main thread, from the region windows' procedure: true when the message
// was pointer input (or timer 3) and has been handled.
bool RegionPointerMessage(void* hwnd, uint32_t message, uintptr_t wparam, intptr_t lparam);
// Main thread, from the main window procedure.
void OnRegionCancelMode();
// The mark record index of the hover-highlight item under the pointer in
// the region's window; kNoHoverHighlight when none (the highlight overlay
// draws the records with this index besides those without one).
constexpr uint32_t kNoHoverHighlight = 0xFFFFFFFEu;
uint32_t HoverHighlightRecord(int32_t id);

// The place pass of a region: the area is dropped when its window is laid
// out again and registered by the QO/KO element it meets.
void BeginCancelAreaPlacement(void* window);
void PlaceCancelArea(void* window, int32_t left, int32_t top, int32_t right, int32_t bottom, bool interrupt);
// Edit controls, the close command and plug-in service 20: activity in a
// registered cancel area; answers 1 when it was noted.
int32_t SignalEditActivity();
// The deferred wait window's preparation: the registered area and its
// activity flag are kept aside (none is registered meanwhile, KK is false)
// and put back when the window closes. Any thread; runs on the main one.
void SaveCancelArea();
void RestoreCancelArea();

// Main thread: the region window pressed last, the press point in its
// client area and the item it hit (a modal window's placement at an item or
// at the pointer); false when there was none or its window is gone.
bool LastPress(void** window, int32_t* x, int32_t* y, HitResult* item);
// Main thread: the button held now (28 left, 30 right), 0 for none.
uint32_t HeldButton();
// Main thread, for a drag: whether the press still holds a button, the
// pressed window with the press point, the pointer's offsets in the pressed
// item, the end of the press's auto-repeat, and the path event 273 answers.
bool PointerButtonHeld();
void* PressedRegionWindow(int32_t* x, int32_t* y);
void PressedItemOffsets(int32_t* x, int32_t* y);
void StopPressRepeat();
void SetLiveSelectionPath(const std::string& path);

// Main thread, for the item scroll bar: a hit test at a client point of a
// region window that leaves the selection alone (false without a map), and
// the press of a bar step at the item with the new position appended to its
// path (the bar holds the pointer: no capture and no auto-repeat).
bool HoverHitTest(void* window, int32_t x, int32_t y, HitResult* out);
void PressForItemScroll(void* window, int32_t x, int32_t y, int32_t position);

// Main thread, once the main window exists: the query request kind.
void InstallPointerInput(void* main_window);
// Evaluator thread: GK HK OK PK NK KK FK AK.
void InstallPointerBuiltins();

}  // namespace vorka
