// Pointer input over the region windows on the main thread: hit tests of the
// region's hit map, selection events of the two mouse buttons with their
// auto-repeat, the cancel area, and GUI request kind 1 that answers the
// selection's path, value and offsets to the evaluator.
#include "pointer_input.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "display.h"
#include "drag_drop.h"
#include "event_queue.h"
#include "gui_request.h"
#include "item_scroll_bar.h"
#include "live_data.h"
#include "memory.h"
#include "plugins/plugins.h"
#include "quiptip.h"
#include "render/body_scroll.h"
#include "render/hit_map_format.h"
#include "render/render.h"
#include "render/text_objects.h"
#include "sets/set_registry.h"
#include "truncated_cells.h"

namespace vorka {

uintptr_t RegionWindowHandle(int32_t id);
// The evaluator's interrupt, handed over by InstallDisplay.
HANDLE DisplayInterruptEvent = nullptr;
extern volatile uint32_t OverlayMask;

namespace {

constexpr UINT_PTR kRepeatTimer = 3;
constexpr UINT kRepeatFirstMs = 250, kRepeatNextMs = 50;


// ---- Selection state (main thread; the event path is written by the
// evaluator when it takes a selection event, while the main thread waits
// for nothing of it) ----
HWND g_main = nullptr;
HitResult g_live;          // the last hit of a press, a repeat or a hover-event move
HitResult g_scratch;       // moves while hover events are off
char g_event_path[kSelectionPathBytes] = {};
int32_t g_event_x = -1, g_event_y = -1;
uint32_t g_first_button = 0, g_second_button = 0;
HWND g_press_window = nullptr;
// The item of the last press as it was hit (moves may change the live one).
HitResult g_pressed_item;
POINT g_press_point = {};
uint32_t g_last_hit = 0;
volatile uint32_t g_repeat_count = 0;
// The mouse option of FK: hover events (event 256 when the pointer moves
// onto another item, the live path following the pointer).
volatile int32_t MouseOption = 0;
bool HoverEventsOn() { return MouseOption != 0; }
// The hover-highlight item under the pointer: its window and the index of
// its box record (kNoHoverHighlight none).
HWND g_highlight_window = nullptr;
uint32_t g_highlight_record = kNoHoverHighlight;

struct CancelArea {
  HWND window = nullptr;
  RECT rect = {};  // image coordinates of its window
  bool pressed = false;
  bool interrupt = false;
};
CancelArea g_cancel;
volatile uint32_t g_cancel_activity = 0;
// The area being laid out again keeps its activity flag.
HWND g_cancel_relayout = nullptr;
// While the deferred wait window is prepared the display's area waits
// here with its activity flag; the display still shows it, so presses on
// it and edit activity count for it.
CancelArea g_saved_cancel;
uint32_t g_saved_activity = 0;
bool g_cancel_saved = false;

struct RegionOf {
  int32_t id;
  uint32_t number;
  char letter;
};

bool RegionOfWindow(HWND w, RegionOf* out) {
  static const RegionOf kRegions[] = {{kRegionH, 1, 'H'}, {kRegionB, 2, 'B'}, {kRegionM, 3, 'M'},
                                      {kRegionF, 4, 'F'}, {kRegionN, 5, 'N'}, {kRegionA, 6, 'A'}};
  if (!w) return false;
  for (const RegionOf& r : kRegions)
    if (reinterpret_cast<HWND>(RegionWindowHandle(r.id)) == w) {
      *out = r;
      return true;
    }
  return false;
}

// A window point in the image coordinates of the region's layout: scaled
// when the image was stretched onto a window of another size, moved by the
// scroll positions for region B.
POINT ImagePoint(HWND w, int32_t id, const std::vector<uint32_t>& map, POINT p) {
  if (id == kRegionB) {
    // As the panes are painted: the frozen rows move only sideways, the
    // frozen columns only up and down, except the rows of a DB band below
    // the frozen rows, which go with the body across the whole width.
    const RegionCache& c = RegionCacheFor(kRegionB);
    bool inHeader = p.y < c.frozenHeight;
    if (!inHeader) p.y += Body.vPos;
    bool inBand = !inHeader && c.bandBottom > c.bandTop && p.y >= c.bandTop && p.y < c.bandBottom;
    if (p.x >= c.frozenWidth || inBand) p.x += Body.hPos;
    return p;
  }
  if (map.size() >= 4 && map[0] && map[1] && (map[0] != map[2] || map[1] != map[3])) {
    p.x = MulDiv(p.x, static_cast<int>(map[2]), static_cast<int>(map[0]));
    p.y = MulDiv(p.y, static_cast<int>(map[3]), static_cast<int>(map[1]));
  }
  return p;
}

// mode 0 the live path, 1 the scratch path.
uint32_t HitTestRegion(HWND w, POINT p, int mode, int32_t extra) {
  RegionOf r;
  if (!RegionOfWindow(w, &r)) return 0;
  const std::vector<uint32_t>& map = RegionCacheFor(r.id).hitMap;
  POINT q = ImagePoint(w, r.id, map, p);
  HitResult& out = mode == 1 ? g_scratch : g_live;
  WalkHitMap(map.data(), map.size(), r.number, r.letter, static_cast<int64_t>(q.x) + 16,
             static_cast<int64_t>(q.y) + 16, extra, &out);
  return out.id;
}

void ClearInactivity() { *ActivityFlagAddress() = 0; }

// {u32 x offset, u32 y offset, path NUL} with the event; freed when refused.
void PostSelectionEvent(uint32_t code) {
  if (!EventQueueMutexHandle()) return;
  size_t n = g_live.pathLength + 1;
  void* block = AllocLocal(static_cast<uint32_t>(8 + n), nullptr);
  if (!block) {
    PostEvent(code);
    return;
  }
  uint8_t* b = static_cast<uint8_t*>(block);
  uint32_t x = static_cast<uint32_t>(g_live.xOffset), y = static_cast<uint32_t>(g_live.yOffset);
  std::memcpy(b, &x, 4);
  std::memcpy(b + 4, &y, 4);
  std::memcpy(b + 8, g_live.path, n);
  if (PostEventValue(code, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(block))) < 0) FreeLocal(block);
}

bool InArea(const CancelArea& area, HWND w, POINT p) {
  if (!area.window || w != area.window) return false;
  RegionOf r;
  if (!RegionOfWindow(w, &r)) return false;
  POINT q = ImagePoint(w, r.id, RegionCacheFor(r.id).hitMap, p);
  return PtInRect(&area.rect, q) != 0;
}

bool InCancelArea(HWND w, POINT p) { return InArea(g_cancel, w, p); }

bool InSavedCancelArea(HWND w, POINT p) { return g_cancel_saved && InArea(g_saved_cancel, w, p); }

void InvalidateCancelArea(const CancelArea& area = g_cancel) {
  if (area.window) InvalidateRect(area.window, nullptr, FALSE);
}

void NoteCancelActivity() {
  g_cancel_activity = 1;
  if (g_cancel.interrupt && DisplayInterruptEvent) SetEvent(DisplayInterruptEvent);
}

// The area a press went down in: the registered one, else the one the
// deferred wait window's preparation keeps; null for neither.
CancelArea* PressedArea(HWND w, POINT p) {
  if (InCancelArea(w, p)) return &g_cancel;
  if (InSavedCancelArea(w, p)) return &g_saved_cancel;
  return nullptr;
}

// A press released in the area it went down in.
void NoteAreaActivity(CancelArea* area) {
  if (area == &g_cancel) return NoteCancelActivity();
  g_saved_activity = 1;
  if (area->interrupt && DisplayInterruptEvent) SetEvent(DisplayInterruptEvent);
}

// The pressed area, registered or kept for the deferred window; null
// without a press.
CancelArea* HeldArea() {
  if (g_cancel.pressed) return &g_cancel;
  if (g_cancel_saved && g_saved_cancel.pressed) return &g_saved_cancel;
  return nullptr;
}

// The plug-in whose text object the item is (its op 31 paint item) hears
// of the pointer: `message` 0 for a move, else the button's event code. A
// move's answer may pick the cursor, a button's a repaint.
static void NotifyTextObjectMouse(HWND w, const HitResult& item, POINT p, uint32_t message) {
  if (!item.id || (item.id & kHitRegionOnly) || !(item.leftFlags & hit_map::kFlagTextObject)) return;
  RegionOf region;
  if (!RegionOfWindow(w, &region)) return;
  const RegionCache& c = RegionCacheFor(region.id);
  for (size_t k = item.itemOffset / sizeof(PaintItem); k < c.items.size(); ++k) {
    const PaintItem& pi = c.items[k];
    if (pi.left < item.left || pi.top < item.top || pi.right > item.right || pi.bottom > item.bottom) return;
    if ((pi.op & 0x7F) != 31) continue;
    uint32_t cursor = 0;
    uint32_t bits = NotifyDllTextObjectMouse(region.id, w, pi, message, item.xOffset, item.yOffset, p, &cursor);
    if (message == 0 && (bits & 1))
      SetCursor(cursor ? reinterpret_cast<HCURSOR>(static_cast<uintptr_t>(cursor)) : LoadCursorA(nullptr, IDC_HAND));
    if (message != 0 && (bits & 2)) InvalidateRect(w, nullptr, FALSE);
    return;
  }
}

// The press the selection, the repeats and the release refer to.
static void RememberPress(HWND w, POINT p, uint32_t hit) {
  g_last_hit = hit;
  g_press_window = w;
  g_press_point = p;
  g_pressed_item = g_live;
  ClearInactivity();
  g_repeat_count = 1;
}

void OnRegionButtonDown(HWND w, POINT p, uint32_t code) {
  bool second = g_first_button != 0;
  uint32_t& button = second ? g_second_button : g_first_button;
  button = code;
  if (CancelArea* area = PressedArea(w, p)) {
    button = 0;
    SetCapture(w);
    area->pressed = true;
    InvalidateCancelArea(*area);
    return;
  }
  // The wait window stands for a program that is busy: a press there
  // selects nothing (the release owed for a press held when it appeared
  // comes at its close).
  if (DeferredWindowShown()) {
    button = 0;
    InvalidateRect(w, nullptr, FALSE);
    return;
  }
  uint32_t hit = HitTestRegion(w, p, 0, -1);
  if ((hit & 0x00FFFFFFu) == 0 || (code == 28 && TruncatedPress(w, g_live, p.x, p.y))) {
    button = 0;
    return;
  }
  RememberPress(w, p, hit);
  NotifyTextObjectMouse(w, g_pressed_item, p, code);
  PostSelectionEvent(code);
  SetTimer(w, kRepeatTimer, kRepeatFirstMs, nullptr);
  SetCapture(w);
}

// A step of the item scroll bar: the press at the item carries the new
// position as the last path element. The bar's own loop holds the capture
// and repeats by itself, so the press takes neither.
void PressItem(HWND w, POINT p, int32_t position) {
  if (InCancelArea(w, p)) return;
  uint32_t hit = HitTestRegion(w, p, 0, position);
  if ((hit & 0x00FFFFFFu) == 0) return;
  RememberPress(w, p, hit);
  PostSelectionEvent(28);
}

void OnAutoRepeatTimer(HWND w) {
  KillTimer(w, kRepeatTimer);
  if (!g_first_button || w != g_press_window) return;
  uint32_t hit = HitTestRegion(w, g_press_point, 0, -1);
  if ((hit & 0x00FFFFFFu) != 0) {
    // Coalescing: a repeat still queued is not joined by another.
    if (EventQueueMutexHandle()) PostEditEvent(g_first_button, 0);
    ClearInactivity();
    ++g_repeat_count;
  }
  SetTimer(w, kRepeatTimer, kRepeatNextMs, nullptr);
}

void OnRegionButtonUp(HWND w, POINT p, uint32_t code) {
  if (CancelArea* area = HeldArea()) {
    ReleaseCapture();
    area->pressed = false;
    if (InArea(*area, w, p)) NoteAreaActivity(area);
    InvalidateCancelArea(*area);
    return;
  }
  if (code == g_first_button) {
    g_first_button = g_second_button;
    g_second_button = 0;
    NotifyTextObjectMouse(w, g_pressed_item, p, code + 1);
    PostSelectionEvent(code + 1);
    if (!g_first_button && g_main) SendMessageA(g_main, WM_CANCELMODE, 0, 0);
  } else if (code == g_second_button) {
    g_second_button = 0;
    NotifyTextObjectMouse(w, g_pressed_item, p, code + 1);
    PostSelectionEvent(code + 1);
  }
}

bool OverlaysShown(HWND w) {
  RegionOf r;
  return RegionOfWindow(w, &r) && (OverlayMask & (1u << (r.id / 4)));
}

// The hover-highlight item is the deepest hit item with the flag whose box
// has a mark record (the flag reaches the items nested in the marked one);
// the windows whose highlight changed are painted again where overlays
// are shown.
void UpdateHoverHighlight(HWND w, const HitResult& r) {
  uint32_t record = kNoHoverHighlight;
  RegionOf region;
  if (r.highlightCount && RegionOfWindow(w, &region)) {
    const std::vector<uint32_t>& marks = RegionCacheFor(region.id).marks;
    for (size_t k = r.highlightCount; k-- > 0 && record == kNoHoverHighlight;)
      for (size_t m = 0; m + 5 <= marks.size(); m += 5)
        if (marks[m] == r.highlightRecords[k]) {
          record = marks[m];
          break;
        }
  }
  HWND window = record == kNoHoverHighlight ? nullptr : w;
  if (window == g_highlight_window && record == g_highlight_record) return;
  HWND old = g_highlight_window;
  g_highlight_window = window;
  g_highlight_record = record;
  if (old && OverlaysShown(old)) InvalidateRect(old, nullptr, FALSE);
  if (window && window != old && OverlaysShown(window)) InvalidateRect(window, nullptr, FALSE);
}

void OnRegionMouseMove(HWND w, POINT p) {
  SetItemScrollActive(false);
  if (g_cancel.pressed) {
    // The pressed look follows the pointer.
    bool inside = InCancelArea(w, p);
    SetCursor(LoadCursorA(nullptr, inside ? IDC_ARROW : IDC_WAIT));
    return;
  }
  bool hover = HoverEventsOn();
  uint32_t hit = HitTestRegion(w, p, hover ? 0 : 1, -1);
  if (!hover && g_first_button && w == g_press_window) g_press_point = p;
  const HitResult& r = hover ? g_live : g_scratch;
  if (hit != g_last_hit) {
    g_last_hit = hit;
    if (hover && !g_first_button && (hit & 0x00FFFFFFu)) {
      if (EventQueueMutexHandle()) PostEditEvent(kEventWindowFirst, 0);
      ClearInactivity();
    }
    if (!g_first_button) FindTooltipForPath(w, r.path);
    if (!g_first_button && TruncationOnMove()) CheckTruncatedText(w, r, p.x, p.y, false);
    UpdateHoverHighlight(w, r);
    RegionOf region;
    if (RegionOfWindow(w, &region)) ItemScrollBarHover(w, region.id, r);
  } else {
    UpdateTruncationCursor(w, r);
  }
  if (!(hit & kHitRegionOnly) && (r.leftFlags & hit_map::kFlagHand)) SetCursor(LoadCursorA(nullptr, IDC_HAND));
  NotifyTextObjectMouse(w, r, p, 0);
}

// ---- GUI request kind 1 ----

std::string g_answer;

// The top-level elements of a list value [p, end): begin/end pairs.
void ListElements(const uint8_t* p, const uint8_t* end, std::vector<std::pair<const uint8_t*, const uint8_t*>>* out) {
  out->clear();
  if (p >= end || *p != 0x01) return;
  const uint8_t* start = ++p;
  int depth = 0;
  for (; p < end; ++p) {
    if (*p == 0x01) ++depth;
    else if (*p == 0x02) {
      if (depth-- == 0) {
        out->push_back({start, p});
        return;
      }
    } else if (*p == 0x03 && depth == 0) {
      out->push_back({start, p});
      start = p + 1;
    }
  }
}

// The value member of the path's region: {{i|j...}|value} pairs; the path
// loses trailing elements until one is found.
std::string LookUpSelectionValue(const char* path) {
  size_t n = std::strlen(path);
  if (n < 3 || path[0] != 0x01) return "";
  static const char kLetters[] = "?BHFMNA";
  const char* at = std::strchr(kLetters, path[1]);
  if (!at || at == kLetters) return "";
  uint32_t member = 37 + static_cast<uint32_t>(at - kLetters);
  if (WindowWorkSet == kNoSet) return "";
  SetMember* m = GetSetMember(WindowWorkSet, member);
  if (!m || !m->data || !m->length) return "";
  std::vector<std::pair<const uint8_t*, const uint8_t*>> pairs, fields;
  ListElements(m->data, m->data + m->length, &pairs);
  // The indexes after the letter, as the member writes a path: {i|j...}.
  std::string indexes(path + 2, path + n - 1);
  while (!indexes.empty()) {
    std::string key = "\x01" + indexes.substr(1) + "\x02";
    for (const auto& pr : pairs) {
      ListElements(pr.first, pr.second, &fields);
      if (fields.size() >= 2 && static_cast<size_t>(fields[0].second - fields[0].first) == key.size() &&
          std::memcmp(fields[0].first, key.data(), key.size()) == 0)
        return std::string(reinterpret_cast<const char*>(fields[1].first),
                           static_cast<size_t>(fields[1].second - fields[1].first));
    }
    size_t cut = indexes.rfind('\x03');
    if (cut == std::string::npos || cut == 0) break;
    indexes.resize(cut);
  }
  return "";
}

std::string Decimal16(int32_t v) {
  if (v == -1) return "";
  char t[8];
  snprintf(t, sizeof t, "%u", static_cast<uint32_t>(v) & 0xFFFFu);
  return t;
}

int32_t QueryGuiLetter(GuiRequestBlock* block) {
  g_answer.clear();
  int32_t code = CurrentEvent.code;
  bool selection = code >= 28 && code <= 31;
  bool carried = selection && CurrentEvent.value != 0;
  const char* path = carried ? g_event_path : g_live.path;
  switch (block->argument) {
    case 'H':
      if (selection || code == 256 || code == 260 || code == 273) g_answer = code >= 256 ? g_live.path : path;
      break;
    case 'O':
      if (selection) g_answer = LookUpSelectionValue(path);
      else if (code == 256) g_answer = LookUpSelectionValue(g_live.path);
      else if (code == 273) g_answer = DroppedTargetData();
      break;
    case 'I':
      g_answer = StartDrag(block);
      break;
    case 'P':
      if (selection) {
        int32_t x = carried ? g_event_x : g_live.xOffset, y = carried ? g_event_y : g_live.yOffset;
        g_answer = "\x01" + Decimal16(y) + "\x03" + Decimal16(x) + "\x02";
      }
      break;
    case 'G':
      g_live = HitResult();
      g_scratch = HitResult();
      g_event_path[0] = 0;
      g_event_x = g_event_y = -1;
      break;
    default:
      break;
  }
  return static_cast<int32_t>(g_answer.size());
}

int32_t GuardedQuery(GuiRequestBlock* block) {
  try {
    return QueryGuiLetter(block);
  } catch (...) {
    g_answer.clear();
    return 0;
  }
}

// Evaluator thread: RK takes a selection event; its value block is freed
// right after.
void KeepEventSelection(uint32_t, uint32_t value) {
  if (!value) return;
  const uint8_t* b = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(value));
  uint32_t size = GetLocalSize(const_cast<uint8_t*>(b));
  if (size < 9) return;
  uint32_t x, y;
  std::memcpy(&x, b, 4);
  std::memcpy(&y, b + 4, 4);
  g_event_x = static_cast<int32_t>(x);
  g_event_y = static_cast<int32_t>(y);
  size_t n = strnlen(reinterpret_cast<const char*>(b + 8), std::min<size_t>(size - 8, kSelectionPathBytes - 1));
  std::memcpy(g_event_path, b + 8, n);
  g_event_path[n] = 0;
}

}  // namespace

bool LastPress(void** window, int32_t* x, int32_t* y, HitResult* item) {
  if (!g_press_window || !IsWindow(g_press_window)) return false;
  *window = g_press_window;
  *x = g_press_point.x;
  *y = g_press_point.y;
  *item = g_pressed_item;
  return true;
}

uint32_t HeldButton() { return g_first_button; }

bool HoverHitTest(void* window, int32_t x, int32_t y, HitResult* out) {
  HWND w = static_cast<HWND>(window);
  RegionOf r;
  if (!RegionOfWindow(w, &r)) return false;
  const std::vector<uint32_t>& map = RegionCacheFor(r.id).hitMap;
  POINT q = ImagePoint(w, r.id, map, POINT{x, y});
  WalkHitMap(map.data(), map.size(), r.number, r.letter, static_cast<int64_t>(q.x) + 16,
             static_cast<int64_t>(q.y) + 16, -1, out);
  return out->id != 0;
}

void PressForItemScroll(void* window, int32_t x, int32_t y, int32_t position) {
  PressItem(static_cast<HWND>(window), POINT{x, y}, position);
}

void ForgetHoveredItem() { g_last_hit = 0; }

void OnRegionCancelMode() {
  g_repeat_count = 0;
  ClearInactivity();
  g_last_hit = 0;
  if (g_press_window) KillTimer(g_press_window, kRepeatTimer);
  g_first_button = g_second_button = 0;
  ReleaseCapture();
  for (CancelArea* area : {&g_cancel, &g_saved_cancel}) {
    if (!area->pressed) continue;
    area->pressed = false;
    InvalidateCancelArea(*area);
  }
}

bool RegionPointerMessage(void* hwnd, uint32_t message, uintptr_t wparam, intptr_t lparam) {
  HWND w = static_cast<HWND>(hwnd);
  POINT p = {static_cast<short>(LOWORD(lparam)), static_cast<short>(HIWORD(lparam))};
  switch (message) {
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK:
      OnRegionButtonDown(w, p, 28);
      return true;
    case WM_RBUTTONDOWN:
    case WM_RBUTTONDBLCLK:
      OnRegionButtonDown(w, p, 30);
      return true;
    case WM_LBUTTONUP:
      OnRegionButtonUp(w, p, 28);
      return true;
    case WM_RBUTTONUP:
      OnRegionButtonUp(w, p, 30);
      return true;
    case WM_MOUSEMOVE:
      OnRegionMouseMove(w, p);
      return true;
    case WM_CANCELMODE:
      OnRegionCancelMode();
      return true;
    case WM_TIMER:
      if (wparam != kRepeatTimer) return false;
      OnAutoRepeatTimer(w);
      return true;
    default:
      return false;
  }
}

// While the wait window is only prepared, the display beneath is still
// the one on the screen: its layouts (a first one may come late) place the
// kept area, which is the one that comes back at the close.
namespace {
bool PlacesKeptArea() { return g_cancel_saved && !DeferredWindowShown(); }
}  // namespace

void BeginCancelAreaPlacement(void* window) {
  CancelArea& area = PlacesKeptArea() ? g_saved_cancel : g_cancel;
  if (window && area.window == window && !area.pressed) {
    g_cancel_relayout = area.window;
    area.window = nullptr;
  }
}

void PlaceCancelArea(void* window, int32_t left, int32_t top, int32_t right, int32_t bottom, bool interrupt) {
  HWND w = static_cast<HWND>(window);
  if (!w) return;
  bool kept = PlacesKeptArea();
  CancelArea& area = kept ? g_saved_cancel : g_cancel;
  // A new area starts without activity; the same window laid out again
  // keeps what the user did.
  if (!area.window && g_cancel_relayout != w) {
    if (kept) g_saved_activity = 0;
    else g_cancel_activity = 0;
  }
  g_cancel_relayout = nullptr;
  area.window = w;
  area.rect = {left, top, right, bottom};
  area.interrupt = interrupt;
}

int32_t SignalEditActivity() {
  if (g_cancel.window) {
    NoteCancelActivity();
    return 1;
  }
  if (!g_cancel_saved || !g_saved_cancel.window) return 0;
  g_saved_activity = 1;
  return 1;
}

namespace {

// Main thread.
int32_t KeepCancelArea(void*) {
  if (g_cancel_saved) return 0;
  g_saved_cancel = g_cancel;
  g_saved_activity = g_cancel_activity;
  g_cancel_saved = true;
  g_cancel = {};
  g_cancel_activity = 0;
  g_cancel_relayout = nullptr;
  return 1;
}

// Main thread. An area the wait window registered goes with it; a press
// held on the kept area carries on.
int32_t PutBackCancelArea(void*) {
  if (!g_cancel_saved) return 0;
  if (g_cancel.pressed && !g_saved_cancel.pressed) ReleaseCapture();
  g_cancel = g_saved_cancel;
  g_cancel_activity = g_saved_activity;
  if (g_cancel.window && !IsWindow(g_cancel.window)) g_cancel = {};
  g_saved_cancel = {};
  g_saved_activity = 0;
  g_cancel_saved = false;
  g_cancel_relayout = nullptr;
  return 1;
}

}  // namespace

void SaveCancelArea() { RequestGuiRoutine(KeepCancelArea, nullptr); }
void RestoreCancelArea() { RequestGuiRoutine(PutBackCancelArea, nullptr); }

void InstallPointerInput(void* main_window) {
  g_main = static_cast<HWND>(main_window);
  SetGuiRequestHandler(GuiRequestKind::Query, GuardedQuery);
  SelectionEventTakenHook = KeepEventSelection;
  PluginEnv.editActivity = SignalEditActivity;
  CancelAreaLayoutStarted = [](HWND w) { BeginCancelAreaPlacement(w); };
  CancelAreaPlaced = [](HWND w, int32_t l, int32_t t, int32_t r, int32_t b, bool interrupt) {
    PlaceCancelArea(w, l, t, r, b, interrupt);
  };
}

uint32_t HoverHighlightRecord(int32_t id) {
  if (!g_highlight_window || reinterpret_cast<HWND>(RegionWindowHandle(id)) != g_highlight_window)
    return kNoHoverHighlight;
  return g_highlight_record;
}

// ---- Built-ins (evaluator thread) ----

const std::string& PointerQueryAnswer() { return g_answer; }

// ---- The press a drag starts from (main thread) ----

bool PointerButtonHeld() { return g_first_button != 0; }
void* PressedRegionWindow(int32_t* x, int32_t* y) {
  *x = g_press_point.x;
  *y = g_press_point.y;
  return g_press_window;
}
void PressedItemOffsets(int32_t* x, int32_t* y) {
  bool carried = CurrentEvent.code >= 28 && CurrentEvent.code <= 31 && CurrentEvent.value != 0;
  *x = carried ? g_event_x : g_live.xOffset;
  *y = carried ? g_event_y : g_live.yOffset;
}
void StopPressRepeat() {
  if (g_press_window) KillTimer(g_press_window, kRepeatTimer);
}
void SetLiveSelectionPath(const std::string& path) {
  size_t n = std::min(path.size(), kSelectionPathBytes - 1);
  std::memcpy(g_live.path, path.data(), n);
  g_live.path[n] = 0;
  g_live.pathLength = n;
}
uint32_t PointerRepeatCount() { return g_repeat_count; }
bool CancelAreaActivity() { return g_cancel_activity != 0; }
void SetMouseOption(int32_t v) { MouseOption = v; }
int32_t GetMouseOption() { return MouseOption; }

}  // namespace vorka
