// The Quiptip on the main thread: the pointer code names the hovered
// item's path, the region's tooltip list gives its tooltip, timer 1 of the
// tooltip window waits the tooltip delay, the tooltip is rendered into a
// bitmap slot of its own and shown beside the pointer; timer 2, a click on
// it, a press, a scroll or leaving the owner window hide it again.
#include "quiptip.h"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "display.h"
#include "display_settings.h"
#include "vorka/display_codes.h"
#include "eval/value.h"
#include "region_windows.h"
#include "render/palette.h"
#include "render/render.h"
#include "render/slots.h"
#include "sets/set_registry.h"

namespace vorka {

extern HANDLE DisplayMutex;
// The pointer code's hovered item: forgotten when the pointer leaves the
// window, so coming back onto the same item looks its tooltip up again.
void ForgetHoveredItem();

namespace {

constexpr UINT_PTR kDelayTimer = 1, kShownTimer = 2;
constexpr UINT kShownMs = 10000;
constexpr UINT kShortestDelayMs = 500;

struct Quiptip {
  HWND window = nullptr;
  HWND owner = nullptr;      // the region window the tooltip belongs to
  std::string pending;       // the content timer 1 shows
  std::string shown;         // the content on the screen (while slot >= 0)
  std::string lastShown;     // hidden again: not shown until another item
  int32_t slot = -1;         // -1 none, -2 while rendering
  bool tracking = false;     // WM_MOUSELEAVE asked of the owner
  UINT delay = kShortestDelayMs;
  // The truncated text cell whose full text timer 1 shows.
  bool cellPending = false;
  std::string cellText;
  POINT cellAt = {};         // the cell's top-left on the screen
  bool cellWide = false, cellRtl = false;
  int cellAlignment = 0;
};
Quiptip g_tip;

void TrackLeave(HWND owner, bool on) {
  if (!owner || !IsWindow(owner)) return;
  TRACKMOUSEEVENT t = {};
  t.cbSize = sizeof t;
  t.dwFlags = on ? TME_LEAVE : TME_LEAVE | TME_CANCEL;
  t.hwndTrack = owner;
  TrackMouseEvent(&t);
  if (!on) return;
  // The system posts WM_MOUSELEAVE at once when the pointer is already
  // elsewhere; Wine starts no tracking then and posts nothing.
  TRACKMOUSEEVENT q = {};
  q.cbSize = sizeof q;
  q.dwFlags = TME_QUERY;
  if (TrackMouseEvent(&q) && (q.hwndTrack != owner || !(q.dwFlags & TME_LEAVE)))
    PostMessageA(owner, WM_MOUSELEAVE, 0, 0);
}

void FreeTooltipSlot() {
  if (g_tip.slot >= 0) FreeBitmapSlot(static_cast<uint32_t>(g_tip.slot));
  g_tip.slot = -1;
}

void Hide(bool remember) {
  if (g_tip.window) {
    KillTimer(g_tip.window, kShownTimer);
    ShowWindow(g_tip.window, SW_HIDE);
  }
  bool wasShown = g_tip.slot >= 0;
  FreeTooltipSlot();
  if (g_tip.tracking) TrackLeave(g_tip.owner, false);
  g_tip.tracking = false;
  if (wasShown) g_tip.lastShown = remember ? g_tip.shown : std::string();
  g_tip.shown.clear();
}

void CancelPending() {
  if (g_tip.window) KillTimer(g_tip.window, kDelayTimer);
  g_tip.pending.clear();
  g_tip.cellPending = false;
}

// The code byte of a display code by its name.
constexpr uint8_t Code(const char* name) {
  for (uint32_t k = 0; k < display::kDisplayCodeCount; ++k) {
    const char* n = display::kDisplayCodeNames[k];
    if (n[0] == name[0] && n[0] && n[1] == name[1]) return static_cast<uint8_t>(k);
  }
  return 0;
}
void AddCode(std::string* out, uint8_t code) {
  *out += '\x05';
  *out += static_cast<char>(code);
}

// The cell's full text as a display element: right to left in the cell's
// alignment, wrapped when wider than the main window.
std::string TruncatedTextElement(uint8_t frame) {
  static constexpr uint8_t kAlign[8] = {Code("Tp"), Code("Ts"), Code("Tm"), Code("Tl"),
                                        Code("Tx"), Code("Ty"), Code("Tz"), Code("Tf")};
  std::string e;
  AddCode(&e, frame);
  if (g_tip.cellRtl && Display.rightToLeft) AddCode(&e, kAlign[g_tip.cellAlignment & 7]);
  if (g_tip.cellWide) {
    AddCode(&e, Code("MO"));
    AddCode(&e, Code("Mz"));
  }
  return e + g_tip.cellText;
}

// The region's tooltip list: {{i|j...}|tooltip} pairs. The key is the
// path without its region letter; trailing elements are dropped while more
// than one remains.
bool LookUpTooltip(int32_t id, const char* path, std::string* out) {
  size_t n = std::strlen(path);
  if (n < 3 || static_cast<uint8_t>(path[0]) != kListOpen || WindowWorkSet == kNoSet) return false;
  std::string list;
  DWORD w = DisplayMutex ? WaitForSingleObject(DisplayMutex, 5000) : WAIT_OBJECT_0;
  if (w != WAIT_OBJECT_0 && w != WAIT_ABANDONED) return false;
  if (SetMember* m = GetSetMember(WindowWorkSet, static_cast<uint32_t>(31 + id / 4)))
    if (m->data && m->length) list.assign(reinterpret_cast<const char*>(m->data), m->length);
  if (DisplayMutex) ReleaseMutex(DisplayMutex);
  if (list.size() < 2 || static_cast<uint8_t>(list[0]) != kListOpen) return false;
  // {i|j...} from {L|i|j...}.
  std::string key(path + 2, path + n);
  if (key.size() < 2 || static_cast<uint8_t>(key[0]) != kListSeparator) return false;
  key[0] = static_cast<char>(kListOpen);
  for (;;) {
    // Each pair opens with 0x01 0x01 key: compare in place, at depth 1.
    size_t depth = 0;
    for (size_t i = 0; i < list.size(); ++i) {
      uint8_t b = static_cast<uint8_t>(list[i]);
      if (b == kListOpen) {
        if (depth == 1 && list.compare(i + 1, key.size(), key) == 0 && i + 1 + key.size() < list.size() &&
            static_cast<uint8_t>(list[i + 1 + key.size()]) == kListSeparator) {
          // The tooltip: up to the pair's closing byte at its own depth.
          size_t s = i + 2 + key.size(), e = s;
          int d = 0;
          while (e < list.size() && !(d == 0 && static_cast<uint8_t>(list[e]) == kListClose)) {
            uint8_t c = static_cast<uint8_t>(list[e]);
            if (c == kListOpen) ++d;
            else if (c == kListClose) --d;
            ++e;
          }
          out->assign(list, s, e - s);
          return true;
        }
        ++depth;
      } else if (b == kListClose && depth) {
        --depth;
      }
    }
    size_t cut = key.rfind(static_cast<char>(kListSeparator));
    if (cut == std::string::npos) return false;
    key.resize(cut);
    key += static_cast<char>(kListClose);
  }
}

// A list, also behind the display tokens that format it ({...}@By).
bool IsListElement(const std::string& e) {
  size_t k = 0;
  while (k + 1 < e.size() && static_cast<uint8_t>(e[k]) == 0x05) {
    uint8_t code = static_cast<uint8_t>(e[k + 1]);
    // The lettered codes carry their letter, Mb its four colour bytes.
    k += code == 175 || code == 186 ? 3 : code == 217 ? 6 : 2;
  }
  return k < e.size() && static_cast<uint8_t>(e[k]) == kListOpen;
}

void WorkAreaOf(HWND w, int32_t area[4]) {
  RECT r = {0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
  MONITORINFO mi = {};
  mi.cbSize = sizeof mi;
  if (HMONITOR m = MonitorFromWindow(w, MONITOR_DEFAULTTONEAREST))
    if (GetMonitorInfoA(m, &mi)) r = mi.rcWork;
  area[0] = r.left;
  area[1] = r.top;
  area[2] = r.right;
  area[3] = r.bottom;
}

// The window's top-left for a tooltip of width x height (window size)
// with the pointer at (px, py), inside the work area {left, top, right,
// bottom}: below the pointer by three quarters of the cursor height,
// moved back inside, above the pointer when it would cover it.
struct TooltipPlace {
  int32_t x, y;
};
TooltipPlace PlaceTooltip(int32_t px, int32_t py, int32_t startX, int32_t width, int32_t height,
                          int32_t cursorHeight, const int32_t work[4]) {
  int64_t x = startX, y = static_cast<int64_t>(py) + cursorHeight / 4 + cursorHeight / 2;
  // Beyond the right or bottom edge: back by the overflow, one more pixel
  // on the right.
  if (x + width > work[2]) x -= x + width - work[2] + 1;
  if (y + height > work[3]) y -= y + height - work[3];
  if (px >= x && px < x + width && py >= y && py < y + height) y = static_cast<int64_t>(py) - 4 - height;
  x = std::max<int64_t>(x, work[0]);
  y = std::max<int64_t>(y, work[1]);
  return {static_cast<int32_t>(x), static_cast<int32_t>(y)};
}

// Size = picture + the border on each side; at the pointer (or from the
// truncated cell's left edge), inside the main window's monitor work area.
void PositionTooltipWindow(POINT pointer, const POINT* cell) {
  uint32_t pw = 0, ph = 0;
  LockSlots();
  if (g_tip.slot >= 0) {
    BitmapSlot& s = SlotAt(static_cast<uint32_t>(g_tip.slot));
    pw = s.width;
    ph = s.height;
  }
  UnlockSlots();
  int32_t w = static_cast<int32_t>(pw) + 2, h = static_cast<int32_t>(ph) + 2;
  int32_t area[4];
  WorkAreaOf(DisplayWindows.main ? DisplayWindows.main : g_tip.owner, area);
  TooltipPlace at = PlaceTooltip(pointer.x, pointer.y, cell ? cell->x - 1 : pointer.x, w, h, GetSystemMetrics(SM_CYCURSOR), area);
  // The leave tracking starts before the window shows: a pointer that
  // leaves at once is then seen leaving.
  g_tip.tracking = true;
  TrackLeave(g_tip.owner, true);
  SetWindowPos(g_tip.window, HWND_TOPMOST, at.x, at.y, w, h, SWP_NOACTIVATE | SWP_NOREDRAW);
  ShowWindow(g_tip.window, SW_SHOWNOACTIVATE);
  EnableWindow(g_tip.window, FALSE);
  InvalidateRect(g_tip.window, nullptr, FALSE);
}

// The tooltip list rendered into a slot of its own and shown at the
// pointer. A content that is not a list, or one that ends in a byte 3..15
// (error 11 of a badly ended list), is not shown: this runs from a timer,
// outside any request, so no error is raised.
bool ShowImage(const std::string& content, const std::string& image, POINT pointer, const POINT* cell);
bool ShowTooltipList(const std::string& content, POINT pointer) {
  if (!IsListElement(content)) return false;
  uint8_t last = static_cast<uint8_t>(content.back());
  if (last >= 3 && last <= 15) return false;
  return ShowImage(content, content, pointer, nullptr);
}

// What the shown tooltip is remembered by: the full text of a cell never
// equals a tooltip list, which opens with a list or a display token.
std::string CellKey() { return "\x10" + g_tip.cellText; }

// The full text alone, over the cell.
bool ShowTruncatedText(POINT pointer) {
  if (g_tip.cellText.empty()) return false;
  POINT at = g_tip.cellAt;
  return ShowImage(CellKey(), TruncatedTextElement(Code("Et")), pointer, &at);
}

// The tooltip list below the full text, together.
bool ShowTooltipAndText(const std::string& content, POINT pointer) {
  if (g_tip.cellText.empty() || !IsListElement(content)) return ShowTooltipList(content, pointer);
  std::string image;
  AddCode(&image, Code("Dd"));
  AddCode(&image, Code("Av"));
  image += '\x01';
  image += TruncatedTextElement(Code("Ec"));
  image += '\x03';
  AddCode(&image, Code("Et"));
  image += content;
  image += '\x02';
  return ShowImage(content, image, pointer, nullptr);
}

bool ShowImage(const std::string& content, const std::string& image, POINT pointer, const POINT* cell) {
  Hide(false);
  g_tip.slot = -2;
  uint32_t error = 0;
  const uint8_t* start = reinterpret_cast<const uint8_t*>(image.data());
  int32_t slot = RenderRegionToBitmap(start, start + image.size(), &error);
  if (slot < 0 || error) {
    if (slot >= 0) FreeBitmapSlot(static_cast<uint32_t>(slot));
    g_tip.slot = -1;
    return false;
  }
  g_tip.slot = slot;
  g_tip.shown = content;
  PositionTooltipWindow(pointer, cell);
  return true;
}

void OnDelayTimer() {
  KillTimer(g_tip.window, kDelayTimer);
  std::string content;
  content.swap(g_tip.pending);
  bool cell = g_tip.cellPending;
  g_tip.cellPending = false;
  if ((content.empty() && !cell) || !g_tip.owner || !IsWindow(g_tip.owner)) return;
  POINT p;
  GetCursorPos(&p);
  // The pointer left the owner before the delay ran out: nothing to show.
  HWND under = WindowFromPoint(p);
  if (under != g_tip.owner && under != g_tip.window) return;
  // The item's tooltip list wins over the cell's full text unless the
  // expansion's resting mode asks for both.
  bool ok = content.empty()          ? ShowTruncatedText(p)
            : cell && (Display.mode & 4) ? ShowTooltipAndText(content, p)
                                       : ShowTooltipList(content, p);
  if (ok) SetTimer(g_tip.window, kShownTimer, kShownMs, nullptr);
}

void PaintTooltip(HWND hwnd) {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(hwnd, &ps);
  if (!dc) return;
  RECT r;
  GetClientRect(hwnd, &r);
  // Where the picture is transparent the tooltip colour shows.
  FillRect(dc, &r, GetColorBrush(69));
  LockSlots();
  BitmapSlot& s = SlotAt(static_cast<uint32_t>(g_tip.slot));
  if (s.dc && s.width && s.height)
    TransparentBlt(dc, 0, 0, static_cast<int>(s.width), static_cast<int>(s.height), s.dc, 0, 0,
                   static_cast<int>(s.width), static_cast<int>(s.height), TableColor(kKeyColorIndex));
  UnlockSlots();
  EndPaint(hwnd, &ps);
}

}  // namespace

void SetQuiptipWindow(void* window) {
  g_tip.window = static_cast<HWND>(window);
  UINT hover = 0;
  if (!SystemParametersInfoA(SPI_GETMOUSEHOVERTIME, 0, &hover, 0)) hover = 0;
  g_tip.delay = std::max<UINT>(hover, kShortestDelayMs);
}

intptr_t QuiptipWindowMessage(void* hwnd, uint32_t message, uintptr_t wparam, intptr_t lparam) {
  HWND w = static_cast<HWND>(hwnd);
  switch (message) {
    case WM_PAINT:
      if (g_tip.slot >= 0 && w == g_tip.window) {
        PaintTooltip(w);
      } else {
        PAINTSTRUCT ps;
        BeginPaint(w, &ps);
        EndPaint(w, &ps);
        ShowWindow(w, SW_HIDE);
      }
      return 0;
    case WM_SETCURSOR: {
      UINT mouse = HIWORD(lparam);
      if (mouse == WM_LBUTTONDOWN || mouse == WM_RBUTTONDOWN) HideTooltip();
      break;
    }
    case WM_TIMER:
      if (wparam == kDelayTimer) {
        OnDelayTimer();
        return 0;
      }
      if (wparam == kShownTimer) {
        KillTimer(w, kShownTimer);
        HideTooltip();
        return 0;
      }
      break;
    default:
      break;
  }
  return DefWindowProcA(w, message, wparam, lparam);
}

bool QuiptipRegionMessage(void* hwnd, uint32_t message, uintptr_t, intptr_t) {
  switch (message) {
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK:
    case WM_RBUTTONDOWN:
    case WM_RBUTTONDBLCLK:
    case WM_VSCROLL:
    case WM_HSCROLL:
      CancelPending();
      if (g_tip.slot >= 0) HideTooltip();
      return false;
    case WM_MOUSELEAVE:
      if (hwnd != g_tip.owner) return false;
      g_tip.tracking = false;  // the system ended the tracking itself
      CancelPending();
      if (g_tip.slot >= 0) HideTooltip();
      ForgetHoveredItem();
      return true;
    default:
      return false;
  }
}

void QuiptipMainWindowMessage(uint32_t message) {
  switch (message) {
    case WM_KEYDOWN:
    case WM_SYSKEYDOWN:
    case WM_MOUSEWHEEL:
    case WM_KILLFOCUS:
    case WM_NCLBUTTONDOWN:
    case WM_NCRBUTTONDOWN:
      CancelPending();
      if (g_tip.slot >= 0) HideTooltip();
      break;
    default:
      break;
  }
}

void FindTooltipForPath(void* window, const char* path) {
  HWND w = static_cast<HWND>(window);
  int32_t id = WindowRegion(w);
  if (!g_tip.window || id < 0) return;
  std::string content;
  if (!LookUpTooltip(id, path, &content) || content.empty()) {
    // Another item without a tooltip: a shown one goes, and coming back
    // shows it again.
    CancelPending();
    if (g_tip.slot >= 0) Hide(false);
    g_tip.lastShown.clear();
    return;
  }
  bool sameOwner = w == g_tip.owner;
  if (sameOwner && (content == g_tip.shown || content == g_tip.lastShown || content == g_tip.pending)) return;
  if (!sameOwner) g_tip.lastShown.clear();
  g_tip.owner = w;
  g_tip.pending = content;
  SetTimer(g_tip.window, kDelayTimer, g_tip.delay, nullptr);
}

void PendTruncatedText(void* window, const std::string& text, int32_t left, int32_t top, bool wide, bool rtl,
                       int alignment) {
  HWND w = static_cast<HWND>(window);
  if (!g_tip.window || text.empty()) return;
  g_tip.cellText = text;
  g_tip.cellAt = {left, top};
  g_tip.cellWide = wide;
  g_tip.cellRtl = rtl;
  g_tip.cellAlignment = alignment;
  if (w == g_tip.owner && (g_tip.shown == CellKey() || g_tip.lastShown == CellKey())) return;
  if (w != g_tip.owner) {
    g_tip.lastShown.clear();
    g_tip.pending.clear();
  }
  g_tip.owner = w;
  g_tip.cellPending = true;
  SetTimer(g_tip.window, kDelayTimer, g_tip.delay, nullptr);
}

bool ShowTruncatedTextNow(void* window, const std::string& text, int32_t left, int32_t top, bool wide, bool rtl,
                          int alignment) {
  if (!g_tip.window || text.empty()) return false;
  CancelPending();
  g_tip.owner = static_cast<HWND>(window);
  g_tip.cellText = text;
  g_tip.cellAt = {left, top};
  g_tip.cellWide = wide;
  g_tip.cellRtl = rtl;
  g_tip.cellAlignment = alignment;
  POINT p;
  GetCursorPos(&p);
  if (!ShowTruncatedText(p)) return false;
  SetTimer(g_tip.window, kShownTimer, kShownMs, nullptr);
  return true;
}

void HideTooltip() { Hide(true); }

void HideTooltipOfWindow(void* window) {
  // Only a tooltip shown or waiting for this window belongs to it.
  if (!window || window != g_tip.owner || (g_tip.slot < 0 && g_tip.pending.empty() && !g_tip.cellPending)) return;
  CancelPending();
  if (g_tip.slot >= 0) HideTooltip();
  ForgetHoveredItem();
}

void ForgetTooltipPicture() {
  g_tip.slot = -1;
  g_tip.shown.clear();
  // Its next paint finds no picture and hides the window.
  if (g_tip.window) InvalidateRect(g_tip.window, nullptr, FALSE);
}

void ForgetQuiptip() {
  CancelPending();
  Hide(false);
  g_tip.lastShown.clear();
  g_tip.owner = nullptr;
}

}  // namespace vorka
