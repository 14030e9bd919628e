// The region caches and the entries that paint a region window, render the
// off-window region into a bitmap slot and measure it. Everything but the
// commit runs on the main thread, one pass at a time.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "body_scroll.h"
#include "display.h"
#include "palette.h"
#include "render.h"
#include "slots.h"
#include "text_objects.h"

namespace vorka {

extern HANDLE DisplayMutex;
// A layout error met while painting: the paint ends first, and the
// evaluator raises it at its next window request.
volatile uint32_t DisplayPaintError = 0;

namespace {

RegionCache g_cache[8];
CRITICAL_SECTION& Section() {
  static CRITICAL_SECTION cs;
  static bool ready = [] {
    InitializeCriticalSection(&cs);
    return true;
  }();
  (void)ready;
  return cs;
}

}  // namespace

// Lays out `image` for setup into a scratch cache and takes it over only
// when both passes complete, so an error keeps what was shown.
uint32_t RelayoutRegion(const PassSetup& s, RegionCache& c, std::string* image, int w, int h) {
  RegionCache scratch;
  scratch.working = image ? *image : c.working;
  try {
    MeasureRegionImage(s, scratch);
    LayoutRegionItems(s, scratch, w, h);
  } catch (const LayoutError& e) {
    // The previous layout stays and counts as the one for this size, so the
    // error is raised once, not at every repaint.
    c.boxWidth = static_cast<uint32_t>(w);
    c.boxHeight = static_cast<uint32_t>(h);
    c.measured = true;
    return e.number;
  }
  c.working.swap(scratch.working);
  c.sizes.swap(scratch.sizes);
  c.items.swap(scratch.items);
  c.hitMap.swap(scratch.hitMap);
  c.marks.swap(scratch.marks);
  c.width = scratch.width;
  c.height = scratch.height;
  c.boxWidth = scratch.boxWidth;
  c.boxHeight = scratch.boxHeight;
  c.layoutWidth = scratch.layoutWidth;
  c.layoutHeight = scratch.layoutHeight;
  c.passMode = scratch.passMode;
  c.deferred = scratch.deferred;
  c.frozenWidth = scratch.frozenWidth;
  c.frozenHeight = scratch.frozenHeight;
  c.bandTop = scratch.bandTop;
  c.bandBottom = scratch.bandBottom;
  std::copy(scratch.target, scratch.target + 4, c.target);
  c.targetMode = scratch.targetMode;
  c.liveWindow = scratch.liveWindow;
  c.measured = true;
  return 0;
}

// The committed image, or false when the display mutex stays taken for 5 s;
// the region is then marked again, so the image shows at the next paint.
bool LoadRegionImage(int32_t id, std::string* out) {
  DWORD w = DisplayMutex ? WaitForSingleObject(DisplayMutex, 5000) : WAIT_OBJECT_0;
  if (w != WAIT_OBJECT_0 && w != WAIT_ABANDONED) {
    MarkRegionDirty(id, kNewImage);
    return false;
  }
  EnterCriticalSection(&Section());
  *out = RegionCacheFor(id).committed;
  LeaveCriticalSection(&Section());
  if (DisplayMutex) ReleaseMutex(DisplayMutex);
  return true;
}

namespace {

void Raise(uint32_t number) {
  if (number) InterlockedCompareExchange(reinterpret_cast<volatile LONG*>(&DisplayPaintError), static_cast<LONG>(number), 0);
}

}  // namespace

// Each committed image's layout error reaches the program once, from
// whichever pass meets it first.
void RaiseRegionError(RegionCache& c, uint32_t number) {
  if (!number || c.errorReported) return;
  c.errorReported = true;
  Raise(number);
}

RegionCache& RegionCacheFor(int32_t id) { return g_cache[(id / 4) & 7]; }

void MarkRegionDirty(int32_t id, uint32_t level) {
  volatile LONG* state = reinterpret_cast<volatile LONG*>(&RegionCacheFor(id).state);
  for (;;) {
    LONG now = *state;
    if (static_cast<uint32_t>(now) >= level) return;
    if (InterlockedCompareExchange(state, static_cast<LONG>(level), now) == now) return;
  }
}

void CommitRegionImage(int32_t id, const uint8_t* image, uint32_t length) {
  if (id < 0 || id > kRegionOffWindowId || id % 4) return;
  EnterCriticalSection(&Section());
  RegionCacheFor(id).committed.assign(reinterpret_cast<const char*>(image), length);
  RegionCacheFor(id).errorReported = false;
  ++RegionCacheFor(id).generation;
  LeaveCriticalSection(&Section());
  MarkRegionDirty(id, kNewImage);
}

void ForgetRegionImages() {
  EnterCriticalSection(&Section());
  for (RegionCache& c : g_cache) {
    std::string().swap(c.committed);
    c = RegionCache();
  }
  LeaveCriticalSection(&Section());
}

// A modal window's open and close: the caches of the display beneath and
// B's scroll state change places with the saved ones, under the lock the
// evaluator commits through.
void SwapRegionCaches(RegionCache* saved, BodyScroll* scroll) {
  EnterCriticalSection(&Section());
  for (int k = 0; k < 8; ++k) std::swap(g_cache[k], saved[k]);
  std::swap(Body, *scroll);
  LeaveCriticalSection(&Section());
}

// The region as its window shows it now (B with its scroll positions) into
// dc at (0, 0), from the items already laid out; false when there are none.
bool PaintRegionSnapshot(HWND window, int32_t id, HDC dc) {
  RegionCache& c = RegionCacheFor(id);
  RECT cr;
  GetClientRect(window, &cr);
  if (!c.measured || c.items.empty() || cr.right <= 0 || cr.bottom <= 0) return false;
  PassSetup s = {id, window, dc, cr.right, cr.bottom, cr.right, false};
  if (id == kRegionB) {
    RECT all = {0, 0, cr.right, cr.bottom};
    FillRect(dc, &all, GetColorBrush(0x3e));
  }
  int dx = id == kRegionB ? Body.hPos : 0, dy = id == kRegionB ? Body.vPos : 0;
  try {
    PaintRegionItems(s, c, dc, dx, dy, nullptr);
  } catch (...) {
    return false;
  }
  return true;
}

// The off-window region's text objects live for one rendering.
struct OffWindowObjects {
  OffWindowObjects() { ReleaseDllTextObjects(kRegionOffWindowId); }
  ~OffWindowObjects() { ReleaseDllTextObjects(kRegionOffWindowId); }
};

int32_t RenderRegionToBitmap(const uint8_t* start, const uint8_t* end, uint32_t* error) {
  OffWindowObjects objects;
  RegionCache c;
  c.working.assign(reinterpret_cast<const char*>(start), static_cast<size_t>(end - start));
  PassSetup s = {kRegionOffWindowId, nullptr, MeasureDC(), 0, 0, 0, true};
  try {
    MeasureRegionImage(s, c);
  } catch (const LayoutError& e) {
    *error = e.number;
    return -1;
  }
  int32_t slot = TakeRenderSlot(c.width, c.height);
  if (slot == -1) return -1;
  if (slot == -2) {
    *error = 72;
    return -1;
  }
  BitmapSlot& bs = SlotAt(static_cast<uint32_t>(slot));
  s.dc = bs.dc;
  try {
    LayoutRegionItems(s, c, static_cast<int>(c.width), static_cast<int>(c.height));
  } catch (const LayoutError& e) {
    UnlockSlots();
    FreeBitmapSlot(static_cast<uint32_t>(slot));
    *error = e.number;
    return -1;
  }
  PaintRegionItems(s, c, bs.dc, 0, 0, nullptr);
  GdiFlush();
  UnlockSlots();
  return slot;
}

int32_t RenderRegionSize(const uint8_t* start, const uint8_t* end, uint8_t* answer, uint32_t capacity,
                         uint32_t* error) {
  OffWindowObjects objects;
  RegionCache c;
  c.working.assign(reinterpret_cast<const char*>(start), static_cast<size_t>(end - start));
  PassSetup s = {kRegionOffWindowId, nullptr, MeasureDC(), 0, 0, 0, false};
  try {
    MeasureRegionImage(s, c);
  } catch (const LayoutError& e) {
    *error = e.number;
    return 0;
  }
  char text[40];
  int n = snprintf(text, sizeof text, "\x01%u\x03%u\x02", c.width, c.height);
  if (n < 0 || static_cast<uint32_t>(n) > capacity) return 0;
  std::memcpy(answer, text, static_cast<size_t>(n));
  return n;
}

bool NaturalRegionSize(int32_t id, int windowWidth, uint32_t* width, uint32_t* height) {
  *width = *height = 0;
  std::string image;
  EnterCriticalSection(&Section());
  image = RegionCacheFor(id).committed;
  LeaveCriticalSection(&Section());
  if (image.empty()) return false;
  RegionCache c;
  c.working.swap(image);
  PassSetup s = {id, nullptr, MeasureDC(), windowWidth, 0, windowWidth, false};
  try {
    MeasureRegionImage(s, c);
  } catch (const LayoutError& e) {
    RaiseRegionError(RegionCacheFor(id), e.number);
    return false;
  }
  *width = c.width;
  *height = c.height;
  return true;
}

}  // namespace vorka
