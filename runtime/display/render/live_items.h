// The live progress items of display images: the position (UO), the total
// (WO), an element of the live data list (ZO) and the progress bar (JO),
// measured and drawn from the progress last collected; the text runs and
// numbers they are drawn as; and the windows whose images hold live items,
// which a new progress report repaints. Main thread.
#pragma once
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "render.h"

namespace vorka {

struct TextRunSize {
  uint64_t w, h;
};

// A text run (its bytes above 0x0f) in the font byte's font: the extent,
// plus twice the space width unless noMargin (font bit 7 or Aj); at least
// the font's height high.
TextRunSize MeasureTextRun(HDC dc, uint8_t font, bool noMargin, const uint8_t* text, size_t n);
// The text operation: the run in the item's font and foreground colour at
// the box's top left, one space width in unless the item has no margin.
void DrawTextRun(HDC dc, const PaintItem& item, const RECT& box, const uint8_t* text, size_t n);
// A number as its decimal text, measured and drawn as a text run.
TextRunSize MeasureNumber(HDC dc, uint8_t font, bool noMargin, uint32_t n);
void DrawNumber(HDC dc, uint32_t n, const PaintItem& item, const RECT& box);

// A live data list with the places of its top-level elements, found once
// per report so that each item finds its element at once.
struct LiveList {
  std::string data;
  std::vector<uint32_t> elements;  // start and length of each element
  // Takes the data and finds its elements (a plain text is element 0).
  void Assign(const std::string& list);
  void Clear();
};

// The text a live-data item shows: the atom after the item's code byte is
// an element number n (counted from 0 at the list's top level), or
// nothing, which selects the whole data without its opening byte (drawn
// to its first control byte). A missing element is the empty text.
void SelectLiveText(const LiveList& list, const uint8_t* atom, size_t n, const uint8_t** text, size_t* length);

// The measure of the live kinds 26-29 from the atom (the item's own code
// byte and what follows it); false for other kinds. JO remembers the
// marker slot written after its code byte (-1 none) for the paint.
bool MeasureLiveItem(const PassSetup& setup, uint8_t kind, uint8_t font, bool noMargin, uint32_t hPercent,
                     const uint8_t* atom, size_t n, uint64_t* w, uint64_t* h);
// Ops 26-28 over the box; the item's data1 is its atom in the image.
void PaintLiveItem(HDC dc, const PaintItem& item, const RECT& box, const uint8_t* image, size_t length);

// The data list live texts read (main thread): the live copy, or while the
// wait window is prepared the program's saved one.
const LiveList& LiveDataForItems();

// The windows whose regions' layouts hold live items (each region cache
// keeps its own, so a modal window's swap carries them) and their region
// ids; answers how many.
int LiveRepaintWindows(HWND windows[7], int32_t ids[7]);
void ForgetLiveRepaintWindow(int32_t id);

}  // namespace vorka
