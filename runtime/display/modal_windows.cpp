// Modal windows over the main display. Opening one freezes the level
// beneath: its region windows show a snapshot rendered from their images
// (dimmed when asked), their procedures swallow input, and the display's
// window table, region caches and B's scroll state are saved and reset for
// the new window. Closing puts all of it back exactly, with the focus.
#include "item_scroll_bar.h"
#include "modal_windows.h"

#include <windows.h>

#include <algorithm>
#include <cstring>

#include "dispatch/dispatch.h"
#include "display.h"
#include "event_queue.h"
#include "eval/datastack.h"
#include "eval/evaluator.h"
#include "eval/raise.h"
#include "eval/value.h"
#include "gui_request.h"
#include "plugins/plugins.h"
#include "pointer_input.h"
#include "region_windows.h"
#include "render/body_scroll.h"
#include "render/palette.h"
#include "render/render.h"

namespace vorka {

extern volatile uint32_t DisplayRequestError;
extern HANDLE DisplayMutex;
struct DisplayWindowsBlock;
DisplayWindowsBlock* SwapOutDisplayWindows(void* modal, const RECT* place);
void SwapInDisplayWindows(DisplayWindowsBlock* block);
void DestroyModalDisplayWindows();
int32_t CreateModalBody();
void* DisplayMainWindow();
int ListDisplayWindows(void** windows, int32_t* ids);
int32_t DisplayRequest(GuiRequestKind kind, uint32_t argument);
uintptr_t RegionWindowHandle(int32_t id);

volatile bool ModalBodyOnly = false;

int32_t ModalDimAlpha(int64_t given) {
  if (given < 0) return -1;
  return given == 0 || given > 240 ? 120 : static_cast<int32_t>(given);
}

uint8_t FadeAlpha(int counter) { return static_cast<uint8_t>(31 + 32 * (5 - counter)); }

namespace {

constexpr char kModalTitle[] = "Software by TALVORIN";
constexpr UINT_PTR kFadeTimer = 6;
constexpr UINT kFadeStepMs = 50;
constexpr uint32_t kKeyColourIndex = 68;

// The type the built-in asks for; the request's value carries the options.
volatile int32_t g_pending_type = 0;
// Set when a type-6 window closes in exit mode: the windows beneath stay
// hidden and only the deferred wait window opens until the main display is
// closed or reset.
volatile LONG g_exit_flag = 0;
// How the windows beneath a type-6 window show again at its close: a show
// command, or kRestoreThenMinimise.
constexpr int kRestoreThenMinimise = -1;
int g_reshow = SW_SHOW;
// Set while CW or KW close the modal windows: their values close no window
// in exit mode.
volatile bool g_plain_close = false;
HINSTANCE g_instance = nullptr;
WNDPROC g_main_proc = nullptr;

// A window of a frozen level: its own procedure and, for region windows,
// the snapshot it paints while frozen.
struct Frozen {
  HWND window;
  WNDPROC proc;
  int32_t id;
  HBITMAP snapshot;
};

// What one open modal window keeps of the level beneath it.
struct Level {
  HWND modal = nullptr;
  DisplayWindowsBlock* block = nullptr;
  RegionCache caches[8];
  BodyScroll scroll;
  Frozen frozen[9] = {};
  int frozen_count = 0;
  HWND focus = nullptr;
  int32_t type_beneath = 0;
  int fade = 0;
  // The main display's style while a modal window is over it (no maximise box).
  LONG main_style = 0;
  bool body_only_beneath = false;
};
Level g_levels[8];

struct ModalOptions {
  int64_t height = -1, width = -1, dim = -1;
  uint8_t placement = 'B', body_letter = 0;
};

// {height|width|placement|margin|min height|min width|dim alpha|letter}:
// numbers are read only from elements that begin with a digit; a nested
// list ends the reading.
ModalOptions ParseOptions(const uint8_t* p, const uint8_t* end) {
  ModalOptions o;
  if (p >= end || *p != kListOpen) return o;
  ++p;
  for (int index = 0; p < end && *p != kListClose; ++index) {
    const uint8_t* e = p;
    while (e < end && *e != kListSeparator && *e != kListClose && *e != kListOpen) ++e;
    if (e < end && *e == kListOpen) break;
    int64_t n = -1;
    if (p < e && *p >= '0' && *p <= '9') {
      n = 0;
      for (const uint8_t* q = p; q < e && *q >= '0' && *q <= '9'; ++q) n = n > 100000 ? n : n * 10 + (*q - '0');
    }
    uint8_t letter = p < e ? static_cast<uint8_t>(*p & ~0x20) : 0;
    if (index == 0) o.height = n;
    if (index == 1) o.width = n;
    if (index == 2 && letter >= 'A' && letter <= 'Z') o.placement = letter;
    if (index == 6) o.dim = n;
    if (index == 7 && (letter == 'I' || letter == 'A')) o.body_letter = letter;
    p = e < end && *e == kListSeparator ? e + 1 : e;
  }
  return o;
}

RECT WorkRect() {
  RECT r;
  if (!SystemParametersInfoA(SPI_GETWORKAREA, 0, &r, 0))
    SetRect(&r, 0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN));
  return r;
}

// The item a window is placed against: its rectangle in the image of the
// region window it lies in.
struct RowItem {
  HWND window = nullptr;
  int32_t region = 0;
  RECT rect = {};
};

// Placement 'O': the pressed item's own paint item when it is an edit or
// text cell (ops 2..7), else its hit rectangle, becomes the row item and
// its region window the reference; 'R', or 'M' without a pressed item.
uint8_t ResolveItemPlacement(RowItem* row) {
  void* window = nullptr;
  int32_t x = 0, y = 0;
  HitResult item;
  if (!LastPress(&window, &x, &y, &item) || item.top < 0) return 'M';
  HWND h = static_cast<HWND>(window);
  int32_t id = WindowRegion(h);
  if (id < kRegionB) return 'M';
  row->window = h;
  row->region = id;
  SetRect(&row->rect, item.left, item.top, item.right, item.bottom);
  const RegionCache& c = RegionCacheFor(id);
  size_t k = item.itemOffset / sizeof(PaintItem);
  if (item.itemOffset % sizeof(PaintItem) == 0 && k < c.items.size()) {
    const PaintItem& p = c.items[k];
    uint8_t op = p.op & 0x7f;
    if (op >= 2 && op <= 7) SetRect(&row->rect, p.left, p.top, p.right, p.bottom);
  }
  return 'R';
}

// Placement 'R': against the row item, below it when the work area has
// the room, else above it within its region, else centred (type 4 takes
// the larger space as its height); horizontally centred on the item within
// the region's window. Region B's scroll positions move the item, except
// the vertical one for items in its frozen header rows.
RECT PlaceAtItem(int type, const RowItem& row, int w, int h, const RECT& work, const RECT& owner) {
  RECT client;
  GetClientRect(row.window, &client);
  POINT origin = {0, 0};
  ClientToScreen(row.window, &origin);
  bool body = row.region == kRegionB;
  int vpos = body ? Body.vPos : 0, hpos = body ? Body.hPos : 0;
  int frozen = body ? RegionCacheFor(kRegionB).frozenHeight : 0;
  int top = row.rect.top - (row.rect.top >= frozen ? vpos : 0);
  int bottom = top + (row.rect.bottom - row.rect.top);
  int y;
  if (bottom <= 0) {
    y = origin.y;
  } else if (bottom > client.bottom) {
    y = work.bottom - h;
  } else {
    int below = work.bottom - (origin.y + bottom), above = top;
    if (below > h) {
      y = origin.y + bottom;
    } else if (above > h) {
      y = origin.y + top - h;
    } else if (type != 4) {
      y = origin.y + (work.bottom - origin.y - h) / 2;
    } else if (below >= above) {
      h = below;
      y = origin.y + bottom;
    } else {
      h = above;
      y = origin.y + top - h;
    }
  }
  int left = row.rect.left - hpos, right = row.rect.right - hpos;
  int x;
  if (w > client.right) {
    x = owner.left + ((owner.right - owner.left) - w) / 2;
  } else if (right <= 0) {
    x = origin.x;
  } else {
    x = origin.x + left + (right - left) / 2 - w / 2;
    x = std::max(static_cast<int>(origin.x), std::min(x, static_cast<int>(origin.x + client.right - w)));
  }
  return {x, y, x + w, y + h};
}

// The window's first rectangle: the size asked for (else region B's of the
// level beneath), placed by the options' letter: 'D' centred in the work
// area, 'W' on the window beneath, 'H' at the top of region B beneath and
// centred on the window beneath, 'M' at the last press, 'O' and 'R' at an
// item, any other letter centred on region B beneath; then kept within the
// work area. Type 5 sits at the work area's bottom right less 6.
RECT ModalPlacement(int type, const ModalOptions& o, HWND beneath) {
  RECT work = WorkRect();
  RECT owner = work, ref = work;
  if (beneath && IsWindowVisible(beneath)) GetWindowRect(beneath, &owner);
  ref = owner;
  HWND body = reinterpret_cast<HWND>(RegionWindowHandle(kRegionB));
  if (body && IsWindowVisible(body)) GetWindowRect(body, &ref);
  uint8_t letter = o.placement;
  RowItem row;
  if (letter == 'O') {
    letter = ResolveItemPlacement(&row);
  } else if (letter == 'R' && (ResolveItemPlacement(&row) != 'R' || row.region != kRegionB)) {
    letter = 'B';  // no row of region B under the pointer
  }
  int w = o.width > 0 ? static_cast<int>(o.width)
                      : letter == 'R' ? static_cast<int>(row.rect.right - row.rect.left) : ref.right - ref.left;
  int h = o.height > 0 ? static_cast<int>(o.height) : ref.bottom - ref.top;
  w = std::min(std::max(w, 16), static_cast<int>(work.right - work.left));
  h = std::min(std::max(h, 16), static_cast<int>(work.bottom - work.top));
  RECT r;
  if (type == 5) {
    w += 6;
    h += 6;
    SetRect(&r, work.right - w - 6, work.bottom - h - 6, work.right - 6, work.bottom - 6);
    return r;
  }
  auto centre_on = [&](const RECT& c) {
    SetRect(&r, c.left + ((c.right - c.left) - w) / 2, c.top + ((c.bottom - c.top) - h) / 2, 0, 0);
  };
  POINT pointer = {0, 0};
  bool at_pointer = false;
  switch (letter) {
    case 'D':
      centre_on(work);
      break;
    case 'W':
      centre_on(owner);
      break;
    case 'H':
      centre_on(owner);
      r.top = ref.top;
      break;
    case 'M': {
      void* window = nullptr;
      int32_t x = 0, y = 0;
      HitResult item;
      at_pointer = LastPress(&window, &x, &y, &item);
      if (at_pointer) {
        pointer = {x, y};
        ClientToScreen(static_cast<HWND>(window), &pointer);
        SetRect(&r, pointer.x - w / 2 - 8, pointer.y + 8, 0, 0);
      } else {
        centre_on(work);
      }
      break;
    }
    case 'R':
      r = PlaceAtItem(type, row, w, h, work, owner);
      h = r.bottom - r.top;
      break;
    default:
      centre_on(ref);
      break;
  }
  if (r.top + h > work.bottom) r.top = at_pointer ? pointer.y - h : work.bottom - h;
  if (r.left + w > work.right) r.left = work.right - w;
  r.left = std::max(r.left, work.left);
  r.top = std::max(r.top, work.top);
  r.right = r.left + w;
  r.bottom = r.top + h;
  return r;
}

bool RegisterModalClass(int type) {
  char name[32];
  wsprintfA(name, "VorkaJX Modal(%d)", type);
  WNDCLASSA wc = {};
  wc.style = CS_HREDRAW | CS_VREDRAW;
  wc.lpfnWndProc = g_main_proc;
  wc.hInstance = g_instance;
  wc.hIcon = LoadIconA(g_instance, MAKEINTRESOURCEA(1));
  wc.hCursor = LoadCursorA(nullptr, IDC_ARROW);
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  wc.lpszClassName = name;
  // A class left from an earlier open of the same type is the same class.
  return RegisterClassA(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

Frozen* FindFrozen(HWND window) {
  for (Level& level : g_levels)
    for (int k = 0; k < level.frozen_count; ++k)
      if (level.frozen[k].window == window) return &level.frozen[k];
  return nullptr;
}

bool IsInputMessage(UINT msg) {
  return (msg >= WM_KEYFIRST && msg <= WM_KEYLAST) || (msg >= WM_MOUSEFIRST && msg <= WM_MOUSELAST) ||
         msg == WM_VSCROLL || msg == WM_HSCROLL || msg == WM_MOUSEHWHEEL || msg == WM_CONTEXTMENU;
}

void PaintSnapshot(HWND hwnd, HBITMAP snapshot) {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(hwnd, &ps);
  if (dc && snapshot) {
    HDC mem = CreateCompatibleDC(dc);
    HGDIOBJ old = SelectObject(mem, snapshot);
    BITMAP bm = {};
    GetObjectA(snapshot, sizeof bm, &bm);
    BitBlt(dc, 0, 0, bm.bmWidth, bm.bmHeight, mem, 0, 0, SRCCOPY);
    SelectObject(mem, old);
    DeleteDC(mem);
  }
  EndPaint(hwnd, &ps);
}

// A frame beneath that is hidden or shown with its owner (minimised,
// restored) takes the windows above it along: each owns only the next one,
// so the system tells only the first of them.
void ForwardShowToHigherTypes(HWND frame, WPARAM wp, LPARAM lp) {
  int32_t beneath = -1;
  for (const Level& level : g_levels)
    for (int k = 0; k < level.frozen_count; ++k)
      if (level.frozen[k].window == frame && level.frozen[k].id == kRegionMain) beneath = level.type_beneath;
  if (beneath < 0) return;
  for (int32_t type = beneath + 1; type < 8; ++type)
    if (HWND above = g_levels[type].modal) PostMessageA(above, WM_SHOWWINDOW, wp, lp);
}

// The procedure of every window of a frozen level: input is swallowed,
// region windows paint their snapshot, the frame hands the focus on to the
// current modal window; the rest goes to the window's own procedure.
LRESULT CALLBACK FrozenWindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  Frozen* f = FindFrozen(hwnd);
  if (!f) return DefWindowProcA(hwnd, msg, wp, lp);
  if (IsInputMessage(msg)) return 0;
  bool frame = f->id == kRegionMain;
  switch (msg) {
    case WM_SETCURSOR:
      SetCursor(LoadCursorA(nullptr, IDC_ARROW));
      return TRUE;
    case WM_MOUSEACTIVATE:
      return frame ? CallWindowProcA(f->proc, hwnd, msg, wp, lp) : MA_NOACTIVATE;
    case WM_SETFOCUS:
      if (HWND modal = static_cast<HWND>(DisplayMainWindow())) SetFocus(modal);
      return 0;
    case WM_ERASEBKGND:
      if (!frame) return 1;
      break;
    case WM_PAINT:
      if (f->id >= kRegionB) {
        PaintSnapshot(hwnd, f->snapshot);
        return 0;
      }
      break;
    case WM_TIMER:
      if (!frame) {
        KillTimer(hwnd, wp);  // a region's auto-repeat stops with the level
        return 0;
      }
      break;
    case WM_SYSCOMMAND:
      if ((wp & 0xFFF0) == SC_CLOSE) return 0;
      break;
    case WM_SHOWWINDOW:
      if (frame) {
        ForwardShowToHigherTypes(hwnd, wp, lp);
        return DefWindowProcA(hwnd, msg, wp, lp);
      }
      break;
    case WM_CLOSE:
      // The close box beneath asks as the current window's would: the
      // first close is the break request, a second one ends the main loop.
      if (frame) {
        if (HWND modal = static_cast<HWND>(DisplayMainWindow())) SendMessageA(modal, WM_CLOSE, 0, 0);
        return 0;
      }
      break;
    default:
      break;
  }
  return CallWindowProcA(f->proc, hwnd, msg, wp, lp);
}

// The region window as it shows now, rendered from its image (colour 62
// where it has none) and dimmed toward black by `dim` when asked.
HBITMAP SnapshotWindow(HWND window, int32_t id, int32_t dim) {
  RECT r;
  GetClientRect(window, &r);
  if (r.right <= 0 || r.bottom <= 0) return nullptr;
  HDC wdc = GetDC(window);
  HDC mem = CreateCompatibleDC(wdc);
  HBITMAP bm = CreateCompatibleBitmap(wdc, r.right, r.bottom);
  if (mem && bm) {
    HGDIOBJ old = SelectObject(mem, bm);
    FillRect(mem, &r, GetColorBrush(0x3e));
    PaintRegionSnapshot(window, id, mem);
    if (dim > 0) {
      HDC shade = CreateCompatibleDC(wdc);
      HBITMAP black = CreateCompatibleBitmap(wdc, 1, 1);
      HGDIOBJ old_shade = SelectObject(shade, black);
      RECT one = {0, 0, 1, 1};
      FillRect(shade, &one, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
      BLENDFUNCTION blend = {AC_SRC_OVER, 0, static_cast<BYTE>(dim), 0};
      AlphaBlend(mem, 0, 0, r.right, r.bottom, shade, 0, 0, 1, 1, blend);
      SelectObject(shade, old_shade);
      DeleteObject(black);
      DeleteDC(shade);
    }
    SelectObject(mem, old);
  }
  if (mem) DeleteDC(mem);
  ReleaseDC(window, wdc);
  return bm;
}

void Freeze(Level& level, int32_t dim) {
  void* windows[9];
  int32_t ids[9];
  int n = ListDisplayWindows(windows, ids);
  level.frozen_count = 0;
  for (int k = 0; k < n; ++k) {
    HWND h = static_cast<HWND>(windows[k]);
    Frozen& f = level.frozen[level.frozen_count++];
    f.window = h;
    f.id = ids[k];
    f.snapshot = ids[k] >= kRegionB ? SnapshotWindow(h, ids[k], dim) : nullptr;
    f.proc = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrA(h, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(FrozenWindowProc)));
    if (f.id >= kRegionB) InvalidateRect(h, nullptr, FALSE);
  }
}

void Unfreeze(Level& level) {
  for (int k = level.frozen_count - 1; k >= 0; --k) {
    Frozen& f = level.frozen[k];
    if (IsWindow(f.window)) {
      SetWindowLongPtrA(f.window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(f.proc));
      InvalidateRect(f.window, nullptr, FALSE);
    }
    if (f.snapshot) DeleteObject(f.snapshot);
    f = {};
  }
  level.frozen_count = 0;
}

HWND CreateModalFrame(int type, const ModalOptions& o, const RECT& r, HWND beneath) {
  DWORD style = WS_POPUP | WS_BORDER | WS_CLIPCHILDREN, ex = 0;
  HWND owner = beneath;
  switch (type) {
    case 3:
      style = WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_CLIPCHILDREN;
      break;
    case 4:
      if (o.body_letter) {
        style = WS_POPUP | WS_CLIPCHILDREN;
        ex = WS_EX_LAYERED;
      }
      break;
    case 5:
      style = WS_POPUP | WS_CLIPCHILDREN;
      ex = WS_EX_LAYERED | WS_EX_TOOLWINDOW;
      owner = nullptr;
      break;
    case 6:
      style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_CLIPCHILDREN;
      owner = nullptr;
      break;
    default:
      break;
  }
  char name[32];
  wsprintfA(name, "VorkaJX Modal(%d)", type);
  HWND h = CreateWindowExA(ex, name, kModalTitle, style, r.left, r.top, r.right - r.left, r.bottom - r.top, owner,
                           nullptr, g_instance, nullptr);
  if (h && (ex & WS_EX_LAYERED))
    SetLayeredWindowAttributes(h, TableColor(kKeyColourIndex), type == 5 ? 31 : 255, LWA_COLORKEY | LWA_ALPHA);
  if (h && type == 3) {
    // Restore, Move and Size leave the system menu: the window stays put.
    if (HMENU menu = GetSystemMenu(h, FALSE))
      for (int k = 0; k < 3; ++k) DeleteMenu(menu, 0, MF_BYPOSITION);
  }
  return h;
}

// The windows of the other types than `type`: the main display and the
// open modal windows, each once.
int WindowsOfOtherTypes(int type, HWND* out) {
  int n = 0;
  auto add = [&](HWND h) {
    if (!h || h == g_levels[type].modal) return;
    for (int k = 0; k < n; ++k)
      if (out[k] == h) return;
    out[n++] = h;
  };
  for (int t = 1; t <= 7; ++t) {
    if (g_levels[t].frozen_count) add(g_levels[t].frozen[0].window);
    if (t != type) add(g_levels[t].modal);
  }
  return n;
}

// Type 6 shows the windows beneath again as they were: minimised ones
// minimised without activation, one that restores to maximised restored
// first.
int ReshowCommand(HWND beneath) {
  if (!beneath || !IsIconic(beneath)) return SW_SHOW;
  WINDOWPLACEMENT wp = {};
  wp.length = sizeof wp;
  if (GetWindowPlacement(beneath, &wp) && (wp.flags & WPF_RESTORETOMAXIMIZED)) return kRestoreThenMinimise;
  return SW_SHOWMINNOACTIVE;
}

void Reshow(HWND h) {
  if (g_reshow == kRestoreThenMinimise) {
    ShowWindow(h, SW_RESTORE);
    ShowWindow(h, SW_SHOWMINNOACTIVE);
  } else {
    ShowWindow(h, g_reshow);
  }
}

// The main display beneath a modal window keeps no maximise box; its own
// style comes back at the close, with the visibility it has then.
void TakeMaximiseBox(Level& level, HWND beneath) {
  level.main_style = 0;
  if (level.type_beneath != 0 || !beneath) return;
  level.main_style = GetWindowLongA(beneath, GWL_STYLE);
  SetWindowLongA(beneath, GWL_STYLE, level.main_style & ~WS_MAXIMIZEBOX);
}

void GiveBackStyle(const Level& level, HWND beneath) {
  if (!level.main_style || !beneath || !IsWindow(beneath)) return;
  LONG visible = GetWindowLongA(beneath, GWL_STYLE) & WS_VISIBLE;
  SetWindowLongA(beneath, GWL_STYLE, (level.main_style & ~WS_VISIBLE) | visible);
  SetWindowPos(beneath, nullptr, 0, 0, 0, 0,
               SWP_FRAMECHANGED | SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

int32_t OpenModalWindow(GuiRequestBlock* block) {
  int type = g_pending_type;
  if (type != 7 && g_exit_flag) {
    DisplayRequestError = 54;
    return 0;
  }
  if (type < 1 || type > 7 || !RegisterModalClass(type)) {
    DisplayRequestError = 80;
    return 0;
  }
  ModalOptions o = ParseOptions(block->value_start, block->value_end);
  int32_t dim = ModalDimAlpha(o.dim);
  Level& level = g_levels[type];
  HWND beneath = static_cast<HWND>(DisplayMainWindow());
  if (type == 6) g_reshow = ReshowCommand(beneath);
  HideItemScrollBar();
  RECT place = ModalPlacement(type, o, beneath);
  NotifyDlls(1, static_cast<uint32_t>(type));
  level.focus = GetFocus();
  level.type_beneath = WindowType;
  level.body_only_beneath = ModalBodyOnly;
  // A held button, its auto-repeat and the capture end with the level.
  if (beneath) SendMessageA(beneath, WM_CANCELMODE, 0, 0);
  ReleaseCapture();
  Freeze(level, dim);
  TakeMaximiseBox(level, beneath);
  HWND modal = CreateModalFrame(type, o, place, beneath);
  if (modal) {
    level.block = SwapOutDisplayWindows(modal, &place);
    SwapRegionCaches(level.caches, &level.scroll);
    WindowType = type;
    bool body_only = type == 4 && o.body_letter;
    ModalBodyOnly = body_only;
    DisplayWindows.gripBar = body_only && o.body_letter == 'A';
    // The new level starts without a break request.
    InterlockedExchange(ExitRequestedAddress(), 0);
    if (CreateModalBody()) {
      level.modal = modal;
      if (type == 5) {
        level.fade = 5;
        SetTimer(modal, kFadeTimer, kFadeStepMs, nullptr);
      }
      if (type == 6) {
        HWND others[16];
        for (int k = WindowsOfOtherTypes(type, others) - 1; k >= 0; --k) ShowWindow(others[k], SW_HIDE);
      }
      NotifyDlls(4, static_cast<uint32_t>(type));
      return 1;
    }
    // The swap goes back before the error is raised: the display stays as
    // it was.
    DestroyModalDisplayWindows();
    SwapRegionCaches(level.caches, &level.scroll);
    SwapInDisplayWindows(level.block);
    level.block = nullptr;
    WindowType = level.type_beneath;
    ModalBodyOnly = level.body_only_beneath;
    DestroyWindow(modal);
  }
  GiveBackStyle(level, beneath);
  Unfreeze(level);
  if (level.focus && IsWindow(level.focus)) SetFocus(level.focus);
  DisplayRequestError = 80;
  return 0;
}

// Edit controls are made once and moved between region windows: those the
// modal level used go back beneath, hidden, before its windows are destroyed.
BOOL CALLBACK KeepEditControl(HWND child, LPARAM beneath) {
  char name[16] = {};
  GetClassNameA(child, name, sizeof name);
  if (lstrcmpiA(name, "Edit") == 0) {
    ShowWindow(child, SW_HIDE);
    SetParent(child, reinterpret_cast<HWND>(beneath));
  }
  return TRUE;
}

int32_t CloseModalWindow(GuiRequestBlock* block) {
  int type = WindowType;
  if (type < 1 || type > 7 || !g_levels[type].modal) return 0;
  Level& level = g_levels[type];
  NotifyDlls(8, static_cast<uint32_t>(type));
  // The evaluator waits for this request; another holder of the mutex is
  // given 5 s, after which the swap goes ahead anyway.
  bool held = DisplayMutex && WaitForSingleObject(DisplayMutex, 5000) == WAIT_OBJECT_0;
  HWND modal = level.modal;
  if (type == 6) {
    if (!g_plain_close && block->value_start < block->value_end && *block->value_start == 'X')
      InterlockedExchange(&g_exit_flag, 1);
    if (!g_exit_flag && !*MainLoopStopAddress()) {
      HWND others[16];
      int n = WindowsOfOtherTypes(type, others);
      for (int k = 0; k < n; ++k) Reshow(others[k]);
    }
  }
  KillTimer(modal, kFadeTimer);
  HWND beneath = level.frozen_count ? level.frozen[0].window : nullptr;
  EnumChildWindows(modal, KeepEditControl, reinterpret_cast<LPARAM>(beneath));
  DestroyModalDisplayWindows();
  SwapRegionCaches(level.caches, &level.scroll);
  SwapInDisplayWindows(level.block);
  level.block = nullptr;
  WindowType = level.type_beneath;
  ModalBodyOnly = level.body_only_beneath;
  // The level beneath gets the break request of an exit-mode close only.
  InterlockedExchange(ExitRequestedAddress(), g_exit_flag ? 1 : 0);
  InterlockedExchange(MainLoopStopAddress(), 0);
  GiveBackStyle(level, beneath);
  Unfreeze(level);
  if (held) ReleaseMutex(DisplayMutex);
  if (beneath) SetFocus(beneath);
  DestroyWindow(modal);
  level.modal = nullptr;
  if (level.focus && IsWindow(level.focus)) SetFocus(level.focus);
  NotifyDlls(2, static_cast<uint32_t>(type));
  return 1;
}

}  // namespace

// The deferred wait window opens its type-7 window here, on the main
// thread, with its record's content as the options.
int32_t OpenDeferredModalWindow(const std::string& options) {
  g_pending_type = 7;
  GuiRequestBlock block = {};
  block.value_start = reinterpret_cast<const uint8_t*>(options.data());
  block.value_end = block.value_start + options.size();
  DisplayRequestError = 0;
  int32_t opened = OpenModalWindow(&block);
  // No request waits for this open: its error is not the evaluator's.
  DisplayRequestError = 0;
  return opened;
}

namespace {

int32_t ModalRequest(GuiRequestBlock* block) {
  try {
    if (block->argument == 'o') return OpenModalWindow(block);
    if (block->argument == 'c') return CloseModalWindow(block);
  } catch (...) {
    DisplayRequestError = 80;
  }
  return 0;
}

// Type 5 fades in over five steps of timer 6.
void StepLayeredFade(HWND modal) {
  Level& level = g_levels[5];
  if (level.modal != modal || level.fade <= 0) {
    KillTimer(modal, kFadeTimer);
    return;
  }
  --level.fade;
  SetLayeredWindowAttributes(modal, TableColor(kKeyColourIndex), FadeAlpha(level.fade), LWA_COLORKEY | LWA_ALPHA);
  if (level.fade == 0) KillTimer(modal, kFadeTimer);
  InvalidateRect(modal, nullptr, FALSE);
}

// Evaluator thread.
void EmptyAnswer() { WorkingValue = {DataStackTop, DataStackTop}; }

// Opens type `type` while the window type is 0..type-1 and the value is
// not empty; closes it while it is current and the value is empty (HW: or
// begins with 'X').
void OpenOrCloseModal(int32_t type) {
  ValueRange v = WorkingValue;
  bool closing = v.empty() || (type == 6 && *v.start == 'X');
  if (closing ? WindowType != type : (WindowType < 0 || WindowType >= type)) RaiseError(52);
  if (!closing && type != 7 && g_exit_flag) RaiseError(54);
  RequestModalWindow(type, closing);
  EmptyAnswer();
}

template <int32_t T>
void FunModal(uint32_t) {
  OpenOrCloseModal(T);
}

}  // namespace

bool ModalWindowMessage(HWND hwnd, UINT msg, WPARAM wp, LPARAM, LRESULT* answer) {
  *answer = 0;
  if (msg == WM_TIMER && wp == kDeferredWindowTimer) {
    PresentDeferredWindow(hwnd);
    return true;
  }
  if (WindowType <= 0) return false;
  switch (msg) {
    case WM_TIMER:
      if (wp != kFadeTimer) return false;
      StepLayeredFade(hwnd);
      return true;
    case WM_QUERYENDSESSION:
      return true;
    case WM_SYSCOMMAND:
      if ((wp & 0xFFF0) == SC_CLOSE) return true;
      if ((wp & 0xFFF0) == SC_MAXIMIZE) {
        PostMessageA(hwnd, WM_SYSCOMMAND, SC_RESTORE, 0);
        return true;
      }
      if ((wp & 0xFFF0) == SC_RESTORE && IsZoomed(hwnd)) return true;
      return false;
    default:
      return false;
  }
}

void InstallModalWindows(void* main_window) {
  HWND main = static_cast<HWND>(main_window);
  g_instance = reinterpret_cast<HINSTANCE>(GetWindowLongPtrA(main, GWLP_HINSTANCE));
  g_main_proc = reinterpret_cast<WNDPROC>(GetClassLongPtrA(main, GCLP_WNDPROC));
  SetGuiRequestHandler(GuiRequestKind::ModalWindow, ModalRequest);
}

int32_t RequestModalWindow(int32_t type, bool closing) {
  g_pending_type = type;
  return DisplayRequest(GuiRequestKind::ModalWindow, closing ? 'c' : 'o');
}

void CloseAllModalWindows() {
  // Not an exit-mode close, whatever value the closing built-in has.
  g_plain_close = true;
  for (int guard = 0; WindowType > 0 && guard < 8; ++guard) {
    g_pending_type = WindowType;
    if (!DisplayRequest(GuiRequestKind::ModalWindow, 'c')) break;
  }
  g_plain_close = false;
}

void ForgetModalStates() {
  InterlockedExchange(&g_exit_flag, 0);
  ForgetDeferredWindow();
}

void InstallModalBuiltins() {
  RegisterBuiltin('L', 'W', FunModal<1>);
  RegisterBuiltin('A', 'W', FunModal<2>);
  RegisterBuiltin('M', 'W', FunModal<3>);
  RegisterBuiltin('F', 'W', FunModal<4>);
  RegisterBuiltin('N', 'W', FunModal<5>);
  RegisterBuiltin('H', 'W', FunModal<6>);
  InstallWaitWindowBuiltins();
}

}  // namespace vorka
