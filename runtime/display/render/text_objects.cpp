// Text objects are numbered in the order the layout meets them; the table
// keeps each one's word so that a second layout of the same image measures
// the objects again without creating them again.
#include "text_objects.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "host/plugins/plugins.h"
#include "palette.h"
#include "render.h"
#include "vorka/plugin_abi.h"

namespace vorka {

namespace {

constexpr uint32_t kTableEntries = 256;
// A word holds the plug-in slot plus one in its top byte and the object id in its low 16 bits. The
// plus one keeps slot 0 with id 0 apart from the word 0, which marks a gap or a dropped object.
std::vector<uint32_t> g_objects[kTableEntries];
HWND g_fo = nullptr;
// Palette index behind the object placed last; FoWindowMessage paints with it.
uint8_t g_fo_colour = 0x3e;
// The table entry whose object the FO window shows.
const std::vector<uint32_t>* g_fo_entry = nullptr;

int32_t MainDisplayType() { return 0; }

std::vector<uint32_t>& EntryFor(int32_t regionId) {
  int32_t t = TextObjectWindowType();
  uint32_t type = t < 0 ? 0u : static_cast<uint32_t>(t);
  // Eight entries per window type: region id 12 in type 1 lands in 8 + 3 = 11. Ids that agree
  // after division by 4 share an entry.
  return g_objects[(type * 8 + static_cast<uint32_t>(regionId) / 4) % kTableEntries];
}

VorkaDllTextObjectFn HandlerOf(uint32_t slot) {
  if (AnyTextObjectHandler == -1 || slot >= kDllSlots || !DllSlotTable[slot]) return nullptr;
  return reinterpret_cast<VorkaDllTextObjectFn>(static_cast<uintptr_t>(DllSlotTable[slot]->textObjectHandler));
}

uint32_t Address(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// The run with every escape pair 0x10, b turned into b - 0x10.
std::vector<uint8_t> UnescapeControlBytes(const uint8_t* text, uint32_t length) {
  // For example 0x10 0x1A becomes 0x0A; a 0x10 in last place is copied as it is. The zero appended
  // at the end is not part of the text, so callers subtract one from the size.
  std::vector<uint8_t> out;
  out.reserve(length + 1);
  for (uint32_t k = 0; k < length; ++k) {
    if (text[k] == 0x10 && k + 1 < length) out.push_back(static_cast<uint8_t>(text[++k] - 0x10));
    else out.push_back(text[k]);
  }
  out.push_back(0);
  return out;
}

// A run stops at the first byte of 0x0f or less, which is why such bytes travel inside it as
// escape pairs.
uint32_t RunLength(const uint8_t* image, size_t length, uint32_t from) {
  uint32_t n = 0;
  while (from + n < length && image[from + n] > 0x0f) ++n;
  return n;
}

HWND CreateFoWindow(HWND main) {
  // The title is the shared region title with its first character 'f'.
  static char title[] = " WND";
  title[0] = 'f';
  // The size here is provisional; PaintDllTextObject moves, sizes and shows the window when an
  // object is placed.
  return CreateWindowExA(0, "VorkaJX FO", title, 0x44001044, 0, 0, 100, 100, main, nullptr,
                         reinterpret_cast<HINSTANCE>(GetWindowLongPtrA(main, GWLP_HINSTANCE)), nullptr);
}

}  // namespace

// EntryFor asks this at each lookup, so the type in force during a call decides which entry it
// works on.
int32_t (*TextObjectWindowType)() = MainDisplayType;

bool MeasureDllTextObject(int32_t regionId, int32_t letter, uint32_t sequence, const uint8_t* text, uint32_t length,
                          HDC dc, int characterHeight, int* width, int* height) {
  *width = *height = 0;
  if (letter < 0 || letter >= static_cast<int32_t>(kDllSlots)) return false;
  uint32_t slot = static_cast<uint32_t>(letter);
  VorkaDllTextObjectFn handler = HandlerOf(slot);
  if (!handler) return false;
  std::vector<uint32_t>& entry = EntryFor(regionId);
  std::vector<uint8_t> run = UnescapeControlBytes(text, length);
  uint32_t runLength = static_cast<uint32_t>(run.size() - 1);
  // A sequence the entry already covers skips creation, so a repeated layout goes straight to
  // measuring.
  if (sequence >= entry.size()) {
    // Fills skipped numbers with 0 so that the new word lands at index sequence: with two words
    // present and sequence 4, indexes 2 and 3 become gaps.
    entry.resize(sequence, 0);
    VorkaTextObjectCreate create = {16, Address(run.data()), runLength, 0};
    int32_t id = handler(VORKA_TEXT_OBJECT_CREATE, &create);
    // Slot 2 with id 5 gives 0x03000005. An answer of -1 is recorded as an object without an id.
    entry.push_back((slot + 1) << 24 | (id == -1 ? VORKA_TEXT_OBJECT_NONE : static_cast<uint32_t>(id) & 0xFFFF));
  }
  uint32_t word = entry[sequence];
  if (word >> 24 != slot + 1) return false;  // dropped, or another plug-in's
  uint32_t id = word & 0xFFFF;
  bool hasId = id != VORKA_TEXT_OBJECT_NONE;
  // An object with an id is measured by that id alone; one without gets its unescaped text again
  // on each call.
  VorkaTextObjectMeasure m = {32, hasId ? 0 : Address(run.data()), hasId ? 0 : runLength, id, Address(dc), 0, 0,
                              static_cast<uint32_t>(std::max(characterHeight, 0))};
  if (handler(VORKA_TEXT_OBJECT_MEASURE, &m) != 1) return false;
  *width = static_cast<int>(std::min<uint32_t>(m.width, 0x7fffffff));
  *height = static_cast<int>(std::min<uint32_t>(m.height, 0x7fffffff));
  return true;
}

void PaintDllTextObject(int32_t regionId, HWND regionWindow, HDC dc, const PaintItem& item, const RECT& box,
                        const uint8_t* image, size_t length) {
  // data2 0x02000005 means slot 2, object 5; the recorded word must then carry 3 in its top byte.
  uint32_t letter = item.data2 >> 24, sequence = item.data2 & 0xFFFF;
  VorkaDllTextObjectFn handler = HandlerOf(letter);
  std::vector<uint32_t>& entry = EntryFor(regionId);
  // An object that the layout has not recorded for this plug-in is not painted.
  if (!handler || sequence >= entry.size() || entry[sequence] >> 24 != letter + 1) return;
  uint32_t id = entry[sequence] & 0xFFFF;
  int w = box.right - box.left, h = box.bottom - box.top;
  if (w <= 0 || h <= 0) return;
  uint8_t back = item.background == kTransparentIndex ? 0x3e : item.background;
  // Window mode: the handler may take the box over in the FO window.
  HWND main = regionWindow ? GetAncestor(regionWindow, GA_ROOT) : nullptr;
  // Without an id or a region window the object goes to the drawing path below, whatever arg asks
  // for.
  if ((item.arg & 0xC0) && id != VORKA_TEXT_OBJECT_NONE && main) {
    if (!g_fo) g_fo = CreateFoWindow(main);
    if (g_fo) {
      // Set before the handler runs, so that colour messages reaching the FO window during the
      // call already find the new background.
      g_fo_colour = back;
      VorkaTextObjectPlace p = {28, Address(g_fo), TableColor(back), id, static_cast<uint32_t>(w),
                                static_cast<uint32_t>(h), (item.arg & 0x40) ? 1u : 2u};
      // A zero answer declines the placement, and the object is drawn into the DC instead.
      if (handler(VORKA_TEXT_OBJECT_PLACE, &p)) {
        // The box in the main window's client coordinates, after the scroll
        // offsets the pass applied.
        POINT at = {box.left, box.top};
        MapWindowPoints(regionWindow, main, &at, 1);
        SetWindowPos(g_fo, HWND_TOP, at.x, at.y, w, h, SWP_NOACTIVATE | SWP_SHOWWINDOW);
        g_fo_entry = &entry;
        // Asks for a repaint even when place and size stay the same, since the background colour
        // may have changed.
        InvalidateRect(g_fo, nullptr, FALSE);
        return;
      }
    }
  }
  // Drawn into the DC: clipped to the box (device units), the viewport at
  // the box's top-left; both restored afterwards.
  uint32_t from = item.data1 < length ? item.data1 : static_cast<uint32_t>(length);
  uint32_t n = RunLength(image, length, from);
  std::vector<uint8_t> run;
  const uint8_t* start = image + from;
  const uint8_t* end = start + n;
  // Without an id the handler receives an unescaped copy, which run keeps alive through the call;
  // with one, start and end point into the image with its escapes intact. In both cases end is
  // just past the last text byte.
  if (id == VORKA_TEXT_OBJECT_NONE) {
    run = UnescapeControlBytes(start, n);
    start = run.data();
    end = start + run.size() - 1;
  }
  HRGN saved = CreateRectRgn(0, 0, 0, 0);
  // GetClipRgn answers 1 when the DC has a clip region. Otherwise the null passed to SelectClipRgn
  // below removes the box's clip again.
  bool hadClip = saved && GetClipRgn(dc, saved) == 1;
  // Must come before the viewport moves: afterwards a box.left of 10 would be shifted a second
  // time and clip from 20.
  IntersectClipRect(dc, box.left, box.top, box.right, box.bottom);
  POINT origin;
  OffsetViewportOrgEx(dc, box.left, box.top, &origin);
  int mode = SetBkMode(dc, TRANSPARENT);
  VorkaTextObjectDraw d = {36, Address(start), Address(end), id, Address(dc), static_cast<uint32_t>(w),
                           static_cast<uint32_t>(h), TableColor(item.foreground), TableColor(back)};
  handler(VORKA_TEXT_OBJECT_DRAW, &d);
  SetBkMode(dc, mode);
  SetViewportOrgEx(dc, origin.x, origin.y, nullptr);
  SelectClipRgn(dc, hadClip ? saved : nullptr);
  if (saved) DeleteObject(saved);
}

uint32_t NotifyDllTextObjectMouse(int32_t regionId, HWND window, const PaintItem& item, uint32_t message,
                                  int32_t xOffset, int32_t yOffset, POINT point, uint32_t* cursor) {
  uint32_t letter = item.data2 >> 24, sequence = item.data2 & 0xFFFF;
  VorkaDllTextObjectFn handler = HandlerOf(letter);
  std::vector<uint32_t>& entry = EntryFor(regionId);
  if (!handler || sequence >= entry.size() || entry[sequence] >> 24 != letter + 1) return 0;
  uint32_t id = entry[sequence] & 0xFFFF;
  // Objects without an id get no pointer input.
  if (id == VORKA_TEXT_OBJECT_NONE) return 0;
  HDC dc = GetDC(window);
  VorkaTextObjectMouse m = {44, id, Address(dc), Address(window), message, xOffset, yOffset,
                            static_cast<uint32_t>(point.x), static_cast<uint32_t>(point.y), 0, 0};
  int32_t answer = handler(VORKA_TEXT_OBJECT_MOUSE, &m);
  // Released before the answer is examined, so that both outcomes give the DC back. The cursor is
  // written only when the handler answers 1.
  if (dc) ReleaseDC(window, dc);
  if (answer != 1) return 0;
  *cursor = m.cursor;
  return m.result;
}

namespace {

void ReleaseEntry(std::vector<uint32_t>& entry) {
  // The test reads k before lowering it, so the unsigned count ends cleanly at 0 and an empty
  // entry is skipped.
  for (size_t k = entry.size(); k-- > 0;) {
    uint32_t word = entry[k];
    uint32_t id = word & 0xFFFF;
    if (!word || id == VORKA_TEXT_OBJECT_NONE) continue;
    if (VorkaDllTextObjectFn handler = HandlerOf((word >> 24) - 1)) {
      VorkaTextObjectRelease r = {8, id};
      handler(VORKA_TEXT_OBJECT_RELEASE, &r);
    }
  }
  // Emptying the entry makes the next layout create its objects afresh, from sequence 0.
  entry.clear();
}

}  // namespace

void ReleaseDllTextObjects(int32_t regionId) {
  std::vector<uint32_t>& entry = EntryFor(regionId);
  // Handlers are told before the FO window is hidden. The address comparison that follows works
  // because g_objects is a fixed array whose vectors stay in place.
  ReleaseEntry(entry);
  // Only the region whose object the window shows hides it.
  if (g_fo && &entry == g_fo_entry) {
    ShowWindow(g_fo, SW_HIDE);
    g_fo_entry = nullptr;
  }
}

void ReleaseAllDllTextObjects() {
  for (uint32_t index = 0; index < kTableEntries; ++index) ReleaseEntry(g_objects[index]);
  if (g_fo) ShowWindow(g_fo, SW_HIDE);
  g_fo_entry = nullptr;
}

// Words are zeroed rather than erased, so the objects of other plug-ins keep their sequence
// numbers. The handler is not called, and the dropped numbers measure as false until the entry is
// released.
void DropDllTextObjects(uint32_t slot) {
  for (std::vector<uint32_t>& entry : g_objects)
    for (uint32_t& word : entry)
      if (word >> 24 == slot + 1) word = 0;
}

LRESULT FoWindowMessage(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(hwnd, &ps);
      RECT r;
      GetClientRect(hwnd, &r);
      if (dc) {
        if (HBRUSH b = GetColorBrush(g_fo_colour)) FillRect(dc, &r, b);
      }
      // EndPaint validates the area; without it WM_PAINT would keep coming.
      EndPaint(hwnd, &ps);
      return 0;
    }
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORSTATIC: {
      HDC dc = reinterpret_cast<HDC>(wp);
      SetBkColor(dc, TableColor(g_fo_colour));
      // The control paints its background with the returned brush, while SetBkColor covers the
      // area behind its characters; both use the object's background.
      return reinterpret_cast<LRESULT>(GetColorBrush(g_fo_colour));
    }
    default:
      return DefWindowProcA(hwnd, msg, wp, lp);
  }
}

void DestroyFoWindow() {
  if (g_fo) DestroyWindow(g_fo);
  // With the handle cleared, the next placement creates a new window.
  g_fo = nullptr;
  g_fo_entry = nullptr;
}

HWND FoWindowHandle() { return g_fo; }

}  // namespace vorka
