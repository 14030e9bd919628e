// Live progress items: measured in the layout pass and drawn in the paint
// pass from the progress the main thread collected last, so that a new
// report only needs the region laid out and painted again.
#include "live_items.h"

#include <algorithm>
#include <cstdio>

#include "letter_styles.h"
#include "live_progress.h"
#include "palette.h"
#include "region_windows.h"

namespace vorka {

namespace {

constexpr uint8_t kLivePosition = 26, kLiveTotal = 27, kLiveText = 28, kLiveBar = 29;

COLORREF TextColour(uint8_t index) {
  if (LetterStyle* style = LetterStyleOf(index)) return style->colours[0];
  return TableColor(index);
}

// Bytes up to 0x0f are control bytes and end a run. With n = 0 the pointer is not read, so a null
// text may be passed.
size_t RunLength(const uint8_t* text, size_t n) {
  size_t k = 0;
  while (k < n && text[k] > 0x0f) ++k;
  return k;
}

// Twelve bytes are enough: the largest value, 4294967295, has ten digits and needs one more byte
// for the terminator.
int Decimal(uint32_t n, char* out) { return snprintf(out, 12, "%lu", static_cast<unsigned long>(n)); }

// Digits from `at`; false when there are none. Saturates.
bool DigitsAt(const uint8_t* p, size_t n, uint32_t* value) {
  // The accumulator is 64 bits wide so that a step past 32 bits can be seen and capped; ten times
  // the cap plus a digit still fits.
  uint64_t v = 0;
  size_t k = 0;
  while (k < n && p[k] >= '0' && p[k] <= '9') v = std::min<uint64_t>(v * 10 + (p[k++] - '0'), 0xFFFFFFFFu);
  *value = static_cast<uint32_t>(v);
  return k > 0;
}

int ClientWidth(HWND w) {
  // The -1 sets a missing window apart from one of zero width: MeasureLiveItem limits the bar by
  // the region's width only when there is one.
  RECT r;
  return w && GetClientRect(w, &r) ? r.right : -1;
}

}  // namespace

TextRunSize MeasureTextRun(HDC dc, uint8_t font, bool noMargin, const uint8_t* text, size_t n) {
  // The font goes into the DC before the extent is taken, since the extent depends on it. An empty
  // run has no extent of its own and gets the font's height, which the progress bar uses as its
  // height.
  FontMetrics fm = SelectFontIndex(font, dc);
  SIZE sz = {0, 0};
  int len = static_cast<int>(std::min<size_t>(RunLength(text, n), 0x7fffffff));
  if (len) GetTextExtentPoint32A(dc, reinterpret_cast<const char*>(text), len, &sz);
  uint64_t w = static_cast<uint64_t>(std::max<LONG>(sz.cx, 0));
  if (!noMargin) w += 2u * static_cast<uint64_t>(std::max(fm.spaceWidth, 0));
  return {w, static_cast<uint64_t>(std::max<LONG>(sz.cy, fm.height))};
}

void DrawTextRun(HDC dc, const PaintItem& it, const RECT& r, const uint8_t* text, size_t n) {
  if (it.foreground == kTransparentIndex) return;
  FontMetrics fm = SelectFontIndex(it.arg, dc);
  SetTextColor(dc, TextColour(it.foreground));
  SetBkMode(dc, TRANSPARENT);
  bool noMargin = (it.arg & 0x80) || ((it.data2 >> 16) & 0x04);
  int x = r.left + (noMargin ? 0 : fm.spaceWidth);
  size_t len = RunLength(text, n);
  if (len) TextOutA(dc, x, r.top, reinterpret_cast<const char*>(text), static_cast<int>(std::min<size_t>(len, 0x7fffffff)));
}

TextRunSize MeasureNumber(HDC dc, uint8_t font, bool noMargin, uint32_t n) {
  char text[12];
  int len = Decimal(n, text);
  return MeasureTextRun(dc, font, noMargin, reinterpret_cast<const uint8_t*>(text), static_cast<size_t>(len));
}

void DrawNumber(HDC dc, uint32_t n, const PaintItem& it, const RECT& r) {
  char text[12];
  int len = Decimal(n, text);
  DrawTextRun(dc, it, r, reinterpret_cast<const uint8_t*>(text), static_cast<size_t>(len));
}

void LiveList::Clear() {
  data.clear();
  elements.clear();
}

void LiveList::Assign(const std::string& list) {
  data = list;
  elements.clear();
  const uint8_t* d = reinterpret_cast<const uint8_t*>(data.data());
  size_t n = data.size();
  if (!n) return;
  if (d[0] != 0x01) {
    elements.insert(elements.end(), {0, static_cast<uint32_t>(RunLength(d, n))});
    return;
  }
  // Separators and closers count only at depth 0; nested lists are stepped over. The bytes 01 'a'
  // 03 01 'b' 03 'c' 02 02 give two elements, (1,1) for "a" and (3,0) for the nested list, whose
  // run is empty because it starts with a control byte.
  int64_t depth = 0;
  size_t start = 1;
  for (size_t k = 1; k <= n; ++k) {
    // The end of the data stands in for a closing 0x02, so a top-level element that runs to the
    // end is still recorded.
    uint8_t b = k < n ? d[k] : 0x02;
    if (b == 0x01) {
      ++depth;
    } else if (b == 0x02 && depth) {
      --depth;
    } else if ((b == 0x03 && !depth) || b == 0x02) {
      elements.insert(elements.end(), {static_cast<uint32_t>(start), static_cast<uint32_t>(RunLength(d + start, k - start))});
      if (b == 0x02) return;
      start = k + 1;
    }
  }
}

// The text returned points into list.data, so it is good only until the list is next assigned or
// cleared.
void SelectLiveText(const LiveList& list, const uint8_t* atom, size_t n, const uint8_t** text, size_t* length) {
  const uint8_t* d = reinterpret_cast<const uint8_t*>(list.data.data());
  *text = d;
  *length = 0;
  if (list.data.empty()) return;
  uint32_t index = 0;
  // The atom begins with the item's own code byte.
  if (!(n > 1 && DigitsAt(atom + 1, n - 1, &index))) {
    size_t k = d[0] == 0x01 ? 1 : 0;
    *text = d + k;
    *length = RunLength(d + k, list.data.size() - k);
    return;
  }
  // The vector holds pairs, so element 2 has its start at [4] and its length at [5]. A number past
  // the end leaves the empty result set above.
  if (index >= list.elements.size() / 2) return;
  *text = d + list.elements[2 * index];
  *length = list.elements[2 * index + 1];
}

bool MeasureLiveItem(const PassSetup& s, uint8_t kind, uint8_t font, bool noMargin, uint32_t hPercent,
                     const uint8_t* atom, size_t n, uint64_t* w, uint64_t* h) {
  TextRunSize size = {0, 0};
  switch (kind) {
    case kLivePosition:
    case kLiveTotal:
      size = MeasureNumber(s.dc, font, noMargin,
                           kind == kLiveTotal ? LiveProgressValues.total : LiveProgressValues.position);
      break;
    case kLiveText: {
      const uint8_t* text;
      size_t length;
      SelectLiveText(LiveDataForItems(), atom, n, &text, &length);
      size = MeasureTextRun(s.dc, font, noMargin, text, length);
      break;
    }
    case kLiveBar: {
      uint32_t slot = 0;
      // Measuring has a lasting effect here: OpProgress reads this slot when it paints. Large
      // numbers are capped so that they cannot turn negative and read as no marker.
      LiveProgressValues.markerSlot = n > 1 && DigitsAt(atom + 1, n - 1, &slot) ? static_cast<int32_t>(std::min<uint32_t>(slot, 0x7fffffff)) : -1;
      // A share of the main window's width, within region B's less 4.
      int mainWidth = std::max(ClientWidth(DisplayWindows.main), 0);
      // An unset percentage means 60. With a main window 1000 wide that asks for 600; a region B
      // 500 wide then cuts it to 496, and one of 4 or less cuts it to 0.
      uint64_t percent = hPercent ? std::min<uint32_t>(hPercent, 100) : 60;
      uint64_t width = static_cast<uint64_t>(mainWidth) * percent / 100;
      int bodyWidth = ClientWidth(DisplayWindows.region[kRegionB / 4]);
      if (bodyWidth >= 0) width = std::min<uint64_t>(width, bodyWidth > 4 ? static_cast<uint64_t>(bodyWidth - 4) : 0);
      size = {width, MeasureTextRun(s.dc, font, true, nullptr, 0).h};
      break;
    }
    default:
      return false;
  }
  *w = size.w;
  *h = size.h;
  return true;
}

void PaintLiveItem(HDC dc, const PaintItem& it, const RECT& r, const uint8_t* image, size_t length) {
  uint8_t op = it.op & 0x7f;
  if (op != kLiveText) {
    DrawNumber(dc, op == kLiveTotal ? LiveProgressValues.total : LiveProgressValues.position, it, r);
    return;
  }
  if (it.data1 >= length) return;
  const uint8_t* atom = image + it.data1;
  // The item's code byte, 28, lies above 0x0f and so is part of the run, as SelectLiveText expects
  // when it looks for digits from the second byte on.
  size_t n = RunLength(atom, length - it.data1);
  const uint8_t* text;
  size_t count;
  SelectLiveText(LiveDataForItems(), atom, n, &text, &count);
  DrawTextRun(dc, it, r, text, count);
}

void ForgetLiveRepaintWindow(int32_t id) {
  // Region ids are the multiples of 4 from 0 to 24. That makes seven, the size of the arrays
  // LiveRepaintWindows fills from the front without gaps.
  if (id >= 0 && id <= 24 && id % 4 == 0) RegionCacheFor(id).liveWindow = nullptr;
}

int LiveRepaintWindows(HWND windows[7], int32_t ids[7]) {
  int count = 0;
  for (int32_t id = 0; id <= 24; id += 4)
    if (HWND w = RegionCacheFor(id).liveWindow) {
      windows[count] = w;
      ids[count++] = id;
    }
  return count;
}

}  // namespace vorka
