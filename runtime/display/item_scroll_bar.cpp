// The shared item scroll bar on the main thread: laid over the item the
// pointer rests on when the item's image holds a scroll record, moved by
// the user through the system's scroll loop, and hidden when the pointer
// leaves, the region is refreshed, the main window is sized or a modal
// window opens.
#include "item_scroll_bar.h"

#include <algorithm>
#include <climits>

#include "gui_request.h"
#include "pointer_input.h"
#include "region_windows.h"
#include "render/body_scroll.h"
#include "render/hit_map_format.h"
#include "render/render.h"

namespace vorka {

uintptr_t RegionWindowHandle(int32_t id);
extern volatile uint32_t DisplayRequestError;
void ForgetHoveredItem();

namespace {

HWND g_bar = nullptr;

// The item the bar lies over: its window, region and record.
struct ShownItem {
  HWND window = nullptr;
  int32_t id = -1;
  int32_t total = 0, visible = 0;
};
ShownItem g_item;

struct ScrollRecord {
  uint64_t total = 0, visible = 0, position = 0;
};

bool Digits(const std::string& s, size_t& k, uint64_t* v) {
  bool any = false;
  *v = 0;
  while (k < s.size() && s[k] >= '0' && s[k] <= '9') {
    *v = std::min<uint64_t>(*v * 10 + static_cast<uint64_t>(s[k] - '0'), 0xFFFFFFFFull);
    any = true;
    ++k;
  }
  return any;
}

// {total|visible|position} at byte k of the working image; an empty
// position counts as 0.
bool ParseRecord(const std::string& s, size_t k, ScrollRecord* r) {
  if (k >= s.size() || s[k] != 0x01) return false;
  ++k;
  if (!Digits(s, k, &r->total) || k >= s.size() || s[k] != 0x03) return false;
  ++k;
  if (!Digits(s, k, &r->visible)) return false;
  r->position = 0;
  if (k < s.size() && s[k] == 0x03) {
    ++k;
    Digits(s, k, &r->position);
  }
  return true;
}

// The scroll paint item of the hit item: the first one of the element's
// paint items (they start at the record's offset word) that lies inside
// the item's box.
bool ReadScrollRecord(int32_t id, const HitResult& item, ScrollRecord* r) {
  const RegionCache& c = RegionCacheFor(id);
  size_t first = item.itemOffset / sizeof(PaintItem);
  for (size_t k = first; k < c.items.size(); ++k) {
    const PaintItem& p = c.items[k];
    if (p.left < item.left || p.top < item.top || p.right > item.right || p.bottom > item.bottom) break;
    if ((p.op & 0x7F) == 12) return ParseRecord(c.working, p.data1, r);
  }
  return false;
}

// The item's box in the window's client coordinates: region B without its
// scroll positions (frozen rows and columns stay), the other regions scaled
// as their image was stretched onto the window.
RECT ItemWindowRect(int32_t id, const HitResult& item) {
  RECT r = {item.left, item.top, item.right, item.bottom};
  if (id == kRegionB) {
    const RegionCache& c = RegionCacheFor(kRegionB);
    if (item.top >= c.frozenHeight) {
      r.top -= Body.vPos;
      r.bottom -= Body.vPos;
    }
    if (item.left >= c.frozenWidth) {
      r.left -= Body.hPos;
      r.right -= Body.hPos;
    }
    return r;
  }
  const std::vector<uint32_t>& map = RegionCacheFor(id).hitMap;
  if (map.size() >= 4 && map[2] && map[3] && (map[0] != map[2] || map[1] != map[3])) {
    int ww = static_cast<int>(map[0]), wh = static_cast<int>(map[1]);
    int iw = static_cast<int>(map[2]), ih = static_cast<int>(map[3]);
    r = {MulDiv(r.left, ww, iw), MulDiv(r.top, wh, ih), MulDiv(r.right, ww, iw), MulDiv(r.bottom, wh, ih)};
  }
  return r;
}

int32_t Clamp32(uint64_t v) { return static_cast<int32_t>(std::min<uint64_t>(v, INT_MAX)); }

void SetBarState(int32_t total, int32_t visible, int32_t position) {
  SCROLLINFO si = {sizeof si, SIF_ALL, 0, total - 1, static_cast<UINT>(visible), position, 0};
  SetScrollInfo(g_bar, SB_CTL, &si, TRUE);
}

bool BarAlive() { return g_bar && IsWindow(g_bar); }

// Both presses of the bar land on the item at the bar's corner.
POINT ClickPoint(HWND parent) {
  RECT b;
  GetWindowRect(g_bar, &b);
  MapWindowPoints(nullptr, parent, reinterpret_cast<POINT*>(&b), 2);
  if (b.top < 0) return {b.right - 2, b.bottom - 2};
  return {b.left + 2, b.top + 2};
}

}  // namespace

HWND CreateScrollBarControl() {
  if (BarAlive()) return g_bar;
  g_bar = nullptr;
  g_item = ShownItem();
  HWND body = reinterpret_cast<HWND>(RegionWindowHandle(kRegionB));
  if (!body) return nullptr;
  HWND bar = CreateWindowExA(0, "SCROLLBAR", "", WS_CHILD | WS_CLIPSIBLINGS | SBS_VERT, 10, 10, 25, 100, body,
                             nullptr, reinterpret_cast<HINSTANCE>(GetWindowLongPtrA(body, GWLP_HINSTANCE)), nullptr);
  if (!bar) {
    DisplayRequestError = 80;
    return nullptr;
  }
  SCROLLINFO si = {sizeof si, SIF_ALL | SIF_DISABLENOSCROLL, 0, 100, 25, 0, 0};
  SetScrollInfo(bar, SB_CTL, &si, FALSE);
  g_bar = bar;
  return g_bar;
}

void DestroyItemScrollBar() {
  if (BarAlive()) DestroyWindow(g_bar);
  g_bar = nullptr;
  g_item = ShownItem();
  SetItemScrollActive(false);
}

bool ItemScrollBarShown() { return BarAlive() && IsWindowVisible(g_bar); }

bool IsItemScrollBar(HWND window) { return window && window == g_bar; }

void HideItemScrollBar() {
  if (BarAlive() && IsWindowVisible(g_bar)) ShowWindow(g_bar, SW_HIDE);
  g_item = ShownItem();
}

void HideItemScrollBarOfRefresh(HWND window) {
  if (GuiRequestViaScrollLoop()) return;
  if (ItemScrollBarShown() && g_item.window == window) {
    HideItemScrollBar();
    // The next move over the item lays the bar on its new record.
    ForgetHoveredItem();
  }
}

void ItemScrollBarHover(HWND window, int32_t id, const HitResult& item) {
  bool onItem = item.id && !(item.id & kHitRegionOnly) && (item.leftFlags & hit_map::kFlagScrollBar);
  ScrollRecord rec;
  if (!onItem || id < 0 || !ReadScrollRecord(id, item, &rec) ||
      rec.total == 0 || rec.total - 1 < rec.visible) {
    if (g_item.window) HideItemScrollBar();
    return;
  }
  if (!CreateScrollBarControl()) return;
  if (GetParent(g_bar) != window) SetParent(g_bar, window);
  RECT r = ItemWindowRect(id, item);
  int32_t total = Clamp32(rec.total), visible = Clamp32(rec.visible);
  int32_t position = Clamp32(std::min<uint64_t>(rec.position, rec.total - rec.visible));
  SetBarState(total, visible, position);
  SetWindowPos(g_bar, HWND_TOP, r.left, r.top, r.right - r.left, r.bottom - r.top,
               SWP_NOACTIVATE | SWP_SHOWWINDOW);
  g_item.window = window;
  g_item.id = id;
  g_item.total = total;
  g_item.visible = visible;
}

void OnItemScrollBar(HWND window, int code) {
  if (!BarAlive()) return;
  SCROLLINFO si = {sizeof si, SIF_ALL, 0, 0, 0, 0, 0};
  if (!GetScrollInfo(g_bar, SB_CTL, &si)) return;
  int page = static_cast<int>(si.nPage);
  int last = std::max(si.nMin, si.nMax - page + 1);
  int pos = si.nPos;
  switch (code) {
    case SB_LINEUP: pos = std::max(si.nMin, pos - 1); break;
    case SB_LINEDOWN: pos = std::min(last, pos + 1); break;
    case SB_PAGEUP: pos = std::max(si.nMin, pos - (page - 1)); break;
    case SB_PAGEDOWN: pos = std::min(last, pos + (page - 1)); break;
    // The track position carries all 32 bits (the message only 16).
    case SB_THUMBTRACK: pos = si.nTrackPos; break;
    case SB_TOP: pos = si.nMin; break;
    case SB_BOTTOM: pos = last; break;
    case SB_ENDSCROLL:
      SetItemScrollActive(false);
      StopPressRepeat();
      return;
    default: return;
  }
  if (pos == si.nPos) return;
  SCROLLINFO set = {sizeof set, SIF_POS, 0, 0, 0, pos, 0};
  SetScrollInfo(g_bar, SB_CTL, &set, TRUE);
  SetItemScrollActive(true);
  POINT click = ClickPoint(window);
  PressForItemScroll(window, click.x, click.y, pos);
}

bool ItemScrollBarWheel(WPARAM wp, LPARAM lp) {
  POINT screen = {static_cast<short>(LOWORD(lp)), static_cast<short>(HIWORD(lp))};
  HWND w = WindowFromPoint(screen);
  // The bar and the edit controls stand for the region window they lie on.
  if (w && WindowRegion(w) < 0 && GetParent(w) && WindowRegion(GetParent(w)) >= 0) w = GetParent(w);
  int32_t id = WindowRegion(w);
  if (id != kRegionB && id != kRegionA) return false;
  POINT p = screen;
  ScreenToClient(w, &p);
  HitResult item;
  if (!HoverHitTest(w, p.x, p.y, &item) || (item.id & kHitRegionOnly) || !(item.leftFlags & hit_map::kFlagScrollBar)) return false;
  RECT box = ItemWindowRect(id, item);
  if (id == kRegionB) {
    const RegionCache& c = RegionCacheFor(kRegionB);
    if (box.top < c.frozenHeight && item.top >= c.frozenHeight) return false;
    if (box.left < c.frozenWidth && item.left >= c.frozenWidth) return false;
  }
  ScrollRecord rec;
  if (!ReadScrollRecord(id, item, &rec) || rec.total <= 1 || rec.visible > rec.total - 1) return false;
  int64_t pos = static_cast<int64_t>(rec.position);
  int64_t next = static_cast<short>(HIWORD(wp)) < 0 ? std::min<int64_t>(pos + 3, rec.total - rec.visible)
                                                    : std::max<int64_t>(pos - 3, 0);
  if (next == pos) return true;
  int32_t position = Clamp32(static_cast<uint64_t>(next));
  if (ItemScrollBarShown() && g_item.window == w) {
    SCROLLINFO set = {sizeof set, SIF_POS, 0, 0, 0, position, 0};
    SetScrollInfo(g_bar, SB_CTL, &set, TRUE);
  }
  SetItemScrollActive(true);
  PressForItemScroll(w, box.left + 2, box.top + 2, position);
  StopPressRepeat();
  return true;
}

void SetItemScrollActive(bool on) { SetGuiRequestViaScrollLoop(on); }

void ItemScrollRegionPainted() {
  if (!GuiRequestViaScrollLoop()) return;
  if (BarAlive() && GetCapture() == g_bar) return;
  SetItemScrollActive(false);
}

}  // namespace vorka
