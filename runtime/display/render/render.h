// Rendering display images: the per-region caches, the two layout passes
// (measure, then place into PaintItems and the hit map), the paint pass and
// the entries through which the main thread paints a region window, renders
// the off-window region into a bitmap slot or reports its size.
#pragma once
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vorka {

// One paint operation over a box, in region coordinates before scrolling.
struct PaintItem {
  int32_t left, top, right, bottom;
  uint8_t op;  // PaintOpTable entry; bit 7 the deferred layer
  uint8_t arg, background, foreground;
  uint32_t data1;  // byte offset of the element's bytes in the working copy
  uint32_t data2;  // alignment word, (M << 24) | font byte, a MixedColor, picture offsets or a number
};
static_assert(sizeof(PaintItem) == 28, "PaintItem is 28 bytes");

constexpr int32_t kRegionOffWindowId = 28;
constexpr uint32_t kNewImage = 0xFFFFFFFFu;
constexpr int kPaintOpCount = 33;

// What each region keeps between passes (the region id / 4 indexes them).
struct RegionCache {
  std::string committed;           // the latest published image
  std::string working;             // the copy that is laid out; item data points into it
  std::vector<uint32_t> sizes;     // measure pass: {width, height} per element, matrix column tables
  std::vector<PaintItem> items;    // place pass
  std::vector<uint32_t> hitMap;    // header, records and markers (regions 4..24)
  std::vector<uint32_t> marks;     // MarkRecords, five words each
  uint32_t state = kNewImage;      // RegionLayoutState
  uint32_t width = 0, height = 0;  // laid-out size
  uint32_t boxWidth = 0, boxHeight = 0, layoutWidth = 0, layoutHeight = 0;
  int passMode = 0;
  bool measured = false;
  bool deferred = false;
  // Region B: rows above frozenHeight and columns left of frozenWidth stay
  // while the body scrolls (codes Aa and Ad), and the element the layout
  // asks to bring into view (As, Ac, Ai): box and mode letter, 0 for none.
  int32_t frozenWidth = 0, frozenHeight = 0;
  // Rows of a DB band (top to bottom, equal for none): they belong to the
  // body pane across the whole width, frozen columns included.
  int32_t bandTop = 0, bandBottom = 0;
  int32_t target[4] = {};
  char targetMode = 0;
  // The committed image's layout error was raised (once per image).
  volatile bool errorReported = false;
  // Counts commits: the edit controls set their text only from a new image.
  uint32_t generation = 0;
  // The window whose layout placed live progress items or a cancel area:
  // it is repainted with each progress report (null: none).
  HWND liveWindow = nullptr;
};

// A byte of a packed picture row: colour and run length by the colour count.
struct PackedRunInfo {
  int colour;
  uint32_t length;
};
PackedRunInfo PackedRun(uint8_t b, uint32_t colourCount);

// A layout error: ends the pass, which leaves the previous caches in place.
struct LayoutError {
  uint32_t number;
};

// The colour index a B, S or F code selects (0x5f for the transparent
// ones); -1 for any other code.
int32_t CodeColourIndex(uint8_t code);
RegionCache& RegionCacheFor(int32_t id);
// Raises the layout state to at least `level` (unsigned: a new image wins).
void MarkRegionDirty(int32_t id, uint32_t level);

// Pass state shared by the passes of one region on the main thread.
struct PassSetup {
  int32_t id;
  HWND window;
  HDC dc;
  int width, height;      // the box given
  int windowWidth;        // for H widths and alignment 7
  bool intoBitmap;        // Bt yields the key colour
};

// The attribute record of a pass, in its order: the first four bytes make
// the word GUI request 17 answers.
struct DisplayCodeAttributes {
  uint8_t font, box, dividerWidth, edgeWidth;
  uint8_t background, foreground, dividerColour, edgeStyle;
  uint8_t alignment, arrangement, flags, kind;
  uint8_t margin;
  uint32_t h, m, matrixMinimum, hitFlags;
  int32_t letter;
};
// The attributes a pass of the off-window region (size 0 x 0) has after
// every display token of [start, end) is applied in order; bytes other than
// tokens are passed over. Throws LayoutError for a code without an apply
// operation.
DisplayCodeAttributes RunDisplayCodeTokens(const uint8_t* start, const uint8_t* end);

// Measures the working copy of `cache`; answers false with *error set.
// Throws LayoutError.
void MeasureRegionImage(const PassSetup& setup, RegionCache& cache);
// The pointer code's cancel area: dropped when its window is laid out
// again, registered by the QO/KO element the place pass meets (image
// coordinates of the window). Null until the pointer input is installed.
extern void (*CancelAreaLayoutStarted)(HWND window);
extern void (*CancelAreaPlaced)(HWND window, int32_t left, int32_t top, int32_t right, int32_t bottom,
                                bool interrupt);
// The paint of edit items (ops 2..5) in a region window or a bitmap
// (window null); rect is in the painted DC's coordinates. Null until the
// edit controls are installed.
extern void (*EditItemPainter)(HWND window, int32_t id, HDC dc, const PaintItem& item, const RECT& rect,
                               const uint8_t* image, size_t length);
// After a place pass of a region window: its new items (the edit controls
// give up a window whose image has no focus item left). Null: nothing.
extern void (*RegionItemsPlaced)(HWND window, const std::vector<PaintItem>& items);
// The measure of an edit item (kinds 2..5) with its H percentage, font and
// text in a box of width x height; null: no size.
extern void (*EditItemMeasurer)(HDC dc, uint8_t kind, uint32_t hPercent, uint8_t font, int width, int height,
                                const uint8_t* text, size_t length, uint64_t* w, uint64_t* h);
// Places the working copy in a box of width x height. Throws LayoutError.
void LayoutRegionItems(const PassSetup& setup, RegionCache& cache, int width, int height);
// Paints the cached items into dc, shifted by (dx, dy).
void PaintRegionItems(const PassSetup& setup, RegionCache& cache, HDC dc, int dx, int dy, const RECT* clip);
// The default background of a region's pass.
uint8_t DefaultBackground(int32_t id, bool intoBitmap);

// Region windows: the main thread's WM_PAINT of a region window.
void PaintDisplay(HWND window, int32_t id);
// Lays out a region's committed image or its working copy again for a box;
// a layout error keeps the previous layout and answers its number.
uint32_t RelayoutRegion(const PassSetup& setup, RegionCache& cache, std::string* image, int width, int height);
// The committed image into *out; false (and the region marked again) when
// the display mutex stays taken for 5 s.
bool LoadRegionImage(int32_t id, std::string* out);
// A layout error of the region's committed image reaches the program once.
void RaiseRegionError(RegionCache& cache, uint32_t number);
// Modal windows: the 8 caches and B's scroll state change places with the
// saved ones; a region window's laid-out image painted into a DC.
struct BodyScroll;
void SwapRegionCaches(RegionCache* saved, BodyScroll* scroll);
bool PaintRegionSnapshot(HWND window, int32_t id, HDC dc);
// Requests 4 and 8 for the off-window region, from the request's value.
// A layout error is stored in *error; the slot number, -1 when none.
int32_t RenderRegionToBitmap(const uint8_t* start, const uint8_t* end, uint32_t* error);
// {width|height} as decimal text into answer; its length.
int32_t RenderRegionSize(const uint8_t* start, const uint8_t* end, uint8_t* answer, uint32_t capacity,
                         uint32_t* error);
// The natural size of a region's committed image (0 x 0 without one).
bool NaturalRegionSize(int32_t id, int windowWidth, uint32_t* width, uint32_t* height);
// Evaluator thread, the display mutex held: the region's new image.
void CommitRegionImage(int32_t id, const uint8_t* image, uint32_t length);
void ForgetRegionImages();
extern volatile uint32_t DisplayPaintError;
// Place passes that did not end where their measure pass did (a fault).
extern volatile uint32_t LayoutDriftCount;

}  // namespace vorka
