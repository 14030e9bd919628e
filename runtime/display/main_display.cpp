// The main display on the main thread: the window classes, the region
// windows inside the main window, and the requests that open, lay out,
// close, reset and measure them.
#include "display.h"

#include <windows.h>

#include <algorithm>
#include <string>

#include "display_settings.h"
#include "gui_request.h"
#include "eval/value.h"
#include "plugins/plugins.h"
#include "edit_controls.h"
#include "modal_windows.h"
#include "pointer_input.h"
#include "render/palette.h"
#include "render/render.h"
#include "render/slots.h"

namespace vorka {

volatile int32_t WindowType = -1;
volatile int32_t DisplayState = -1;
volatile int32_t FirstLayoutPending = 0;
volatile int32_t WindowShownFlag = 0;

// An error a request handler met on the main thread: the request completes
// first and the evaluator raises it afterwards, so no error unwinds through
// user32 frames and no evaluator waits for a done event that never comes.
volatile uint32_t DisplayRequestError = 0;
// The answer of an "answer at the top" request, copied by the evaluator.
uint8_t DisplayRequestAnswer[128];
// The colour the window scheme is built from, read at start-up.
volatile uint32_t SchemeBaseColor = 0;
// IW's answer, with room for eight monitors.
uint8_t ScreenMetricsAnswer[512];
// Set when a layout is complete; RequestLayoutAndWait waits for it.
HANDLE DisplayLayoutDone = nullptr;

namespace {

constexpr char kDisplayClass[] = "VorkaJX Display";
constexpr char kTooltipClass[] = "VorkaJX Quiptip";
constexpr char kFoClass[] = "VorkaJX FO";
constexpr char kMainTitle[] = "Software by TALVORIN";

HWND g_main = nullptr;
HINSTANCE g_instance = nullptr;
// Region windows by id / 4 (1 B .. 6 A) and region B's outer and inner panes.
HWND g_region[7] = {};
HWND g_outer_pane = nullptr;
HWND g_inner_pane = nullptr;
HWND g_tooltip = nullptr;
// The stored show command: the start-up state, 1 after a reset.
int g_show_command = SW_SHOWNORMAL;
// A modal window's own first rectangle (screen), taken by its first layout
// in place of the main window's three quarters of the work area.
bool g_has_first_place = false;
RECT g_first_place = {};

// Where each region lies in the main window and its current size; index 0
// is the main window's client area.
struct RegionRecord {
  int left, top, width, height;
};
RegionRecord g_records[7] = {};
// Display options the arrangement reads, at their reset values.
int g_splitter_width = 0;  // the stored margin: 0 until Iw sets one
int32_t g_border_colour = -1;
bool g_thin_borders = false;
bool g_grip_bar = false;
bool g_grip_flipped = false;
int g_a_placement = 3;     // 0 left, 1 right, 2 above, 3 below
bool g_n_outside = false;

int32_t WindowRegion(HWND hwnd) {
  for (int slot = 1; slot <= 6; ++slot)
    if (hwnd && g_region[slot] == hwnd) return slot * 4;
  return -1;
}

LRESULT CALLBACK DisplayWindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  try {
    if (RegionPointerMessage(hwnd, msg, wp, lp)) return 0;
    intptr_t colours = 0;
    if (EditColorMessage(hwnd, msg, wp, lp, &colours)) return colours;
    switch (msg) {
      case WM_ERASEBKGND:
        return 1;  // the region paints its whole area itself
      case WM_VSCROLL:
      case WM_HSCROLL:
        if (WindowRegion(hwnd) == kRegionB) {
          ScrollRegionB(hwnd, msg == WM_VSCROLL, LOWORD(wp));
          return 0;
        }
        return DefWindowProcA(hwnd, msg, wp, lp);
      case WM_PAINT: {
        int32_t id = WindowRegion(hwnd);
        if (id >= kRegionB) {
          PaintDisplay(hwnd, id);
        } else {
          // B's two panes: region B covers them.
          PAINTSTRUCT ps;
          BeginPaint(hwnd, &ps);
          EndPaint(hwnd, &ps);
        }
        return 0;
      }
      default:
        return DefWindowProcA(hwnd, msg, wp, lp);
    }
  } catch (...) {
    return 0;
  }
}

LRESULT CALLBACK TooltipWindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  try {
    return DefWindowProcA(hwnd, msg, wp, lp);
  } catch (...) {
    return 0;
  }
}

LRESULT CALLBACK FoWindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  try {
    return DefWindowProcA(hwnd, msg, wp, lp);
  } catch (...) {
    return 0;
  }
}

HWND MakeChild(HWND parent, const char* title, DWORD style) {
  return CreateWindowExA(0, kDisplayClass, title, style, 0, 0, 100, 100, parent, reinterpret_cast<HMENU>(1),
                         g_instance, nullptr);
}

// Ids other than 4..24 answer 0; a failure records error 80.
int32_t CreateRegionWindow(int32_t id) {
  if (id < kRegionB || id > kRegionA || id % 4) return 0;
  int32_t slot = id / 4;
  if (g_region[slot]) return 1;
  static const char* const kTitles[] = {nullptr, "B WND", "H WND", "F WND", "M WND", "N WND", "A WND"};
  constexpr DWORD kRegionStyle = WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN;
  HWND parent = g_main;
  if (id == kRegionB) {
    g_outer_pane = MakeChild(g_main, "", WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN);
    if (g_outer_pane) g_inner_pane = MakeChild(g_outer_pane, "", kRegionStyle);
    parent = g_inner_pane;
  } else if (id == kRegionN) {
    parent = g_inner_pane;
  }
  HWND h = parent ? MakeChild(parent, kTitles[slot], kRegionStyle) : nullptr;
  if (!h) {
    DisplayRequestError = 80;
    return 0;
  }
  g_region[slot] = h;
  return 1;
}

void DestroyRegionWindows() {
  for (RegionRecord& r : g_records) r = {};
  ForgetRegionImages();
  ForgetBodyScroll();
  for (int slot = 6; slot >= 1; --slot) {
    if (g_region[slot]) DestroyWindow(g_region[slot]);
    g_region[slot] = nullptr;
  }
  if (g_inner_pane) DestroyWindow(g_inner_pane);
  if (g_outer_pane) DestroyWindow(g_outer_pane);
  g_inner_pane = g_outer_pane = nullptr;
}

int32_t OpenMainDisplay() {
  DisplayState = -1;
  FirstLayoutPending = 1;
  WindowType = 0;
  InitializePalette();
  if (!CreateRegionWindow(kRegionB)) return 0;
  if (!g_tooltip) {
    g_tooltip = CreateWindowExA(WS_EX_NOACTIVATE | WS_EX_NOPARENTNOTIFY, kTooltipClass, "", WS_POPUP | WS_BORDER, 20,
                                20, 200, 200, g_main, nullptr, g_instance, nullptr);
    if (!g_tooltip) {
      DisplayRequestError = 80;
      return 0;
    }
  }
  return 1;
}

void ClearDisplayFlags() {
  WindowType = -1;
  DisplayState = -1;
  FirstLayoutPending = 0;
  WindowShownFlag = 0;
  InterlockedExchange(&WindowRendered, 0);
}

int32_t CloseMainDisplay() {
  ShowWindow(g_main, SW_HIDE);
  DestroyRegionWindows();
  DeleteFonts();
  ClearDisplayFlags();
  return 1;
}

int32_t ResetMainDisplay() {
  DestroyRegionWindows();
  if (IsWindowVisible(g_main) && (IsIconic(g_main) || IsZoomed(g_main))) ShowWindow(g_main, SW_SHOWNOACTIVATE);
  g_show_command = SW_SHOWNORMAL;
  SetWindowTextA(g_main, kMainTitle);
  ResetPalette();
  ResetDefaultFonts();
  ClearDisplayFlags();
  return 1;
}

RECT WorkArea() {
  RECT r;
  if (!SystemParametersInfoA(SPI_GETWORKAREA, 0, &r, 0)) SetRect(&r, 0, 0, GetSystemMetrics(SM_CXSCREEN),
                                                                GetSystemMetrics(SM_CYSCREEN));
  return r;
}

// The main window takes three quarters of the work area each way (half plus
// quarter, each rounded down), within the system minimum and the work area,
// centred; size and position are set only before the first show, so a later
// layout never moves a window the user moved.
// The size each region's image asks for, measured from its latest image:
// H, F and N take its height, M its width, A its height above or below B
// and its width beside it. Answers true when one changed.
bool MeasureNaturalSizes() {
  if (!g_main) return false;
  RECT r;
  GetClientRect(g_main, &r);
  bool changed = false;
  for (int slot = 2; slot <= 6; ++slot) {
    RegionRecord& rec = g_records[slot];
    uint32_t w = 0, h = 0;
    if (g_region[slot]) NaturalRegionSize(slot * 4, r.right - r.left, &w, &h);
    int nw = rec.width, nh = rec.height;
    if (slot == 4) nw = static_cast<int>(w);
    else if (slot == 6 && (g_a_placement == 0 || g_a_placement == 1)) nw = static_cast<int>(w);
    else nh = static_cast<int>(h);
    if (nw != rec.width || nh != rec.height) changed = true;
    rec.width = nw;
    rec.height = nh;
  }
  return changed;
}

int32_t LayoutWindows() {
  if (WindowType < 0) return 1;
  MeasureNaturalSizes();
  if (WindowShownFlag != -1) {
    RECT work = WorkArea();
    int ww = work.right - work.left, wh = work.bottom - work.top;
    int width = ww / 2 + ww / 4, height = wh / 2 + wh / 4;
    width = std::max(width, GetSystemMetrics(SM_CXMIN));
    height = std::max(height, GetSystemMetrics(SM_CYMIN));
    width = std::min(width, ww);
    height = std::min(height, wh);
    int left = work.left + (ww - width) / 2, top = work.top + (wh - height) / 2;
    if (g_has_first_place) {
      left = g_first_place.left;
      top = g_first_place.top;
      width = g_first_place.right - left;
      height = g_first_place.bottom - top;
    }
    SetWindowPos(g_main, nullptr, left, top, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
  }
  ArrangeRegionWindows();
  if (WindowShownFlag != -1) {
    ShowWindow(g_main, g_show_command);
    UpdateWindow(g_main);
  }
  SetActiveWindow(g_main);
  WindowShownFlag = -1;
  InterlockedExchange(&WindowRendered, 1);
  if (DisplayLayoutDone) SetEvent(DisplayLayoutDone);
  return 1;
}

uint8_t* PutDecimal(uint8_t* o, long n) {
  char digits[16];
  int k = 0;
  unsigned long u = n < 0 ? 0 : static_cast<unsigned long>(n);
  do digits[k++] = static_cast<char>('0' + u % 10); while (u /= 10);
  while (k) *o++ = static_cast<uint8_t>(digits[--k]);
  return o;
}

// {height|width}; a region without a window answers nil; 's' the scroll-bar sizes.
int32_t GetRegionGeometry(GuiRequestBlock* block) {
  uint8_t letter = block->value_start < block->value_end ? *block->value_start : 0;
  if (letter >= 'A' && letter <= 'Z') letter = static_cast<uint8_t>(letter + 32);
  uint8_t* o = DisplayRequestAnswer;
  *o++ = kListOpen;
  if (letter == 's') {
    HWND b = g_region[1];
    LONG style = b ? GetWindowLongA(b, GWL_STYLE) : 0;
    o = PutDecimal(o, GetSystemMetrics(SM_CXVSCROLL));
    *o++ = kListSeparator;
    o = PutDecimal(o, GetSystemMetrics(SM_CYHSCROLL));
    *o++ = kListSeparator;
    if (style & WS_VSCROLL) o = PutDecimal(o, GetSystemMetrics(SM_CXVSCROLL));
    *o++ = kListSeparator;
    if (style & WS_HSCROLL) o = PutDecimal(o, GetSystemMetrics(SM_CYHSCROLL));
    *o++ = kListClose;
    return static_cast<int32_t>(o - DisplayRequestAnswer);
  }
  static const char kLetters[] = "bhfmna";
  HWND window = g_main;
  bool region = false;
  for (int k = 0; kLetters[k]; ++k)
    if (letter == static_cast<uint8_t>(kLetters[k])) {
      window = g_region[k + 1];
      region = true;
    }
  if (region && !window) {
    *o++ = kNilByte;
    *o++ = kListClose;
    return static_cast<int32_t>(o - DisplayRequestAnswer);
  }
  RECT r;
  GetClientRect(window, &r);
  long height = r.bottom - r.top, width = r.right - r.left;
  if (!region) {
    if (WindowType == 4 || WindowType == 5) {
      width += 2;
      height += 2;
    } else {
      width += 2 * GetSystemMetrics(SM_CXFRAME);
      height += 2 * GetSystemMetrics(SM_CYFRAME) + GetSystemMetrics(SM_CYCAPTION);
    }
  }
  o = PutDecimal(o, height);
  *o++ = kListSeparator;
  o = PutDecimal(o, width);
  *o++ = kListClose;
  return static_cast<int32_t>(o - DisplayRequestAnswer);
}

// BW: 'T' with only the notification-area icon, else the main window's
// state: I hidden, S minimised, L maximised, M normal.
int32_t GetWindowStateLetter(GuiRequestBlock*) {
  uint8_t letter;
  if (DisplayState == 0) letter = 'T';
  else if (!g_main || !IsWindowVisible(g_main)) letter = 'I';
  else if (IsIconic(g_main)) letter = 'S';
  else if (IsZoomed(g_main)) letter = 'L';
  else letter = 'M';
  DisplayRequestAnswer[0] = letter;
  return 1;
}

// The monitors, at most 8: the primary one first, the others in the order
// the system gives them, each with its work area.
struct MonitorEntry {
  HMONITOR handle;
  RECT work;
};
MonitorEntry g_monitors[8];
int g_monitor_count = 0;
bool g_monitors_enumerated = false;

BOOL CALLBACK AddMonitor(HMONITOR monitor, HDC, LPRECT, LPARAM) {
  int limit = std::min(8, std::max(1, GetSystemMetrics(SM_CMONITORS)));
  if (g_monitor_count >= limit) return FALSE;
  MONITORINFO info = {};
  info.cbSize = sizeof info;
  if (!GetMonitorInfoA(monitor, &info)) return TRUE;
  MonitorEntry entry = {monitor, info.rcWork};
  if (info.dwFlags & MONITORINFOF_PRIMARY) {
    for (int k = g_monitor_count; k > 0; --k) g_monitors[k] = g_monitors[k - 1];
    g_monitors[0] = entry;
  } else {
    g_monitors[g_monitor_count] = entry;
  }
  ++g_monitor_count;
  return g_monitor_count < limit;
}

void EnumerateMonitors() {
  g_monitor_count = 0;
  EnumDisplayMonitors(nullptr, nullptr, AddMonitor, 0);
  g_monitors_enumerated = true;
}

// 0..7, 8 when the window's monitor is not in the table, 0 on no monitor.
int MonitorIndexOfWindow(HWND window) {
  HMONITOR monitor = window ? MonitorFromWindow(window, MONITOR_DEFAULTTONULL) : nullptr;
  if (!monitor) return 0;
  for (int k = 0; k < g_monitor_count; ++k)
    if (g_monitors[k].handle == monitor) return k;
  return 8;
}

uint8_t* PutSigned(uint8_t* o, long n) {
  if (n < 0) {
    *o++ = '-';
    n = -n;
  }
  return PutDecimal(o, n);
}

// IW: {screen height|width|bits per pixel|work-area height|width|horizontal
// DPI|monitors|monitor of the main window|N or S (swapped buttons)|
// {{top|left|height|width}|...}}.
int32_t GetScreenMetrics(GuiRequestBlock*) {
  if (!g_monitors_enumerated) EnumerateMonitors();
  HDC screen = GetDC(nullptr);
  long values[6] = {GetDeviceCaps(screen, VERTRES), GetDeviceCaps(screen, HORZRES),
                    GetDeviceCaps(screen, BITSPIXEL) * GetDeviceCaps(screen, PLANES), 0, 0,
                    GetDeviceCaps(screen, LOGPIXELSX)};
  ReleaseDC(nullptr, screen);
  RECT work = WorkArea();
  values[3] = work.bottom - work.top;
  values[4] = work.right - work.left;
  uint8_t* o = ScreenMetricsAnswer;
  *o++ = kListOpen;
  for (long v : values) {
    o = PutDecimal(o, v);
    *o++ = kListSeparator;
  }
  o = PutDecimal(o, g_monitor_count);
  *o++ = kListSeparator;
  int index = MonitorIndexOfWindow(g_main);
  o = PutDecimal(o, index >= 8 ? 1 : index + 1);
  *o++ = kListSeparator;
  *o++ = GetSystemMetrics(SM_SWAPBUTTON) ? 'S' : 'N';
  *o++ = kListSeparator;
  *o++ = kListOpen;
  for (int k = 0; k < g_monitor_count; ++k) {
    if (k) *o++ = kListSeparator;
    const RECT& r = g_monitors[k].work;
    *o++ = kListOpen;
    o = PutSigned(o, r.top);
    *o++ = kListSeparator;
    o = PutSigned(o, r.left);
    *o++ = kListSeparator;
    o = PutSigned(o, r.bottom - r.top);
    *o++ = kListSeparator;
    o = PutSigned(o, r.right - r.left);
    *o++ = kListClose;
  }
  *o++ = kListClose;
  *o++ = kListClose;
  return static_cast<int32_t>(o - ScreenMetricsAnswer);
}

int32_t RefreshRequest(GuiRequestBlock* block) {
  int32_t id = static_cast<int32_t>(block->argument);
  HWND h = id == kRegionMain ? g_main : (id >= kRegionB && id <= kRegionA && id % 4 == 0 ? g_region[id / 4] : nullptr);
  if (!h) return 0;
  // A new image of H, F, M, N or A may ask for another size.
  if (id > kRegionB && WindowShownFlag == -1 && MeasureNaturalSizes()) ArrangeRegionWindows();
  InvalidateRgn(h, nullptr, FALSE);
  return 1;
}

int32_t MainDisplayRequest(GuiRequestBlock* block) {
  switch (block->argument) {
    case 'O': return OpenMainDisplay();
    case 'C': return CloseMainDisplay();
    case 'K': return ResetMainDisplay();
    default: return 0;
  }
}

int32_t LayoutRequest(GuiRequestBlock* block) {
  int32_t id = static_cast<int32_t>(block->argument);
  if (id == -1) return LayoutWindows();
  if (id >= 0 && id < kRegionOffWindow) {
    int32_t made = CreateRegionWindow(id);
    // A window made after the layout takes its place at once.
    if (made && WindowShownFlag == -1) {
      MeasureNaturalSizes();
      ArrangeRegionWindows();
    }
    return made;
  }
  return 0;
}

// Host service 6: a region window by its letter.
uint32_t RegionWindowOfLetter(char letter) {
  static const char kLetters[] = "BHFMNA";
  for (int k = 0; kLetters[k]; ++k)
    if (letter == kLetters[k]) return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(g_region[k + 1]));
  return 0;
}

// Pi: the request's value is region 28's image, committed and rendered in
// one step here, so nothing else can publish between the two.
int32_t RenderToBitmapRequest(GuiRequestBlock* block) {
  uint32_t error = 0;
  int32_t slot = RenderRegionToBitmap(block->value_start, block->value_end, &error);
  if (error) DisplayRequestError = error;
  return slot;
}

// SZ: {width|height} of the value laid out as region 28.
int32_t RenderSizeRequest(GuiRequestBlock* block) {
  uint32_t error = 0;
  int32_t n = RenderRegionSize(block->value_start, block->value_end, DisplayRequestAnswer,
                               sizeof DisplayRequestAnswer, &error);
  if (error) DisplayRequestError = error;
  return n;
}

// Handlers run inside the request's completion: whatever goes wrong, the
// request still completes.
template <int32_t (*F)(GuiRequestBlock*)>
int32_t Guarded(GuiRequestBlock* block) {
  try {
    return F(block);
  } catch (...) {
    DisplayRequestError = 80;
    return 0;
  }
}

}  // namespace

// The slots go (they are guarded by their own lock, so any thread may do
// this); fonts, brushes and pens belong to the main thread, which may be
// painting now, and are released with the display.
void FreeDisplayGdiResources() { DeleteBitmapSlots(); }

bool RegisterDisplayWindowClasses(void* instance) {
  g_instance = static_cast<HINSTANCE>(instance);
  HICON icon = LoadIconA(g_instance, MAKEINTRESOURCEA(1));
  WNDCLASSA wc = {};
  wc.style = CS_HREDRAW | CS_VREDRAW | CS_DBLCLKS;
  wc.lpfnWndProc = DisplayWindowProc;
  wc.hInstance = g_instance;
  wc.hIcon = icon;
  wc.lpszClassName = kDisplayClass;
  if (!RegisterClassA(&wc)) return false;
  wc = {};
  wc.style = CS_DROPSHADOW | CS_DBLCLKS;
  wc.lpfnWndProc = TooltipWindowProc;
  wc.hInstance = g_instance;
  wc.lpszClassName = kTooltipClass;
  if (!RegisterClassA(&wc)) return false;
  wc = {};
  wc.style = CS_HREDRAW | CS_VREDRAW;
  wc.lpfnWndProc = FoWindowProc;
  wc.hInstance = g_instance;
  wc.lpszClassName = kFoClass;
  return RegisterClassA(&wc) != 0;
}

bool RegionHasWindow(int32_t id) {
  if (id == kRegionMain) return g_main != nullptr;
  return id >= kRegionB && id <= kRegionA && id % 4 == 0 && g_region[id / 4] != nullptr;
}

uintptr_t RegionWindowHandle(int32_t id) {
  if (id == kRegionMain) id = kRegionB;
  if (id < kRegionB || id > kRegionA || id % 4) return 0;
  return reinterpret_cast<uintptr_t>(g_region[id / 4]);
}

void InstallDisplay(void* main_window, void* layout_done_event) {
  g_main = static_cast<HWND>(main_window);
  DisplayLayoutDone = layout_done_event;
  SchemeBaseColor = GetSysColor(COLOR_GRADIENTINACTIVECAPTION);
  SetGuiRequestHandler(GuiRequestKind::InvalidateRegion, Guarded<RefreshRequest>);
  SetGuiRequestHandler(GuiRequestKind::MainDisplay, Guarded<MainDisplayRequest>);
  SetGuiRequestHandler(GuiRequestKind::LayoutWindows, Guarded<LayoutRequest>);
  SetGuiRequestHandler(GuiRequestKind::RegionGeometry, Guarded<GetRegionGeometry>);
  SetGuiRequestHandler(GuiRequestKind::WindowState, Guarded<GetWindowStateLetter>);
  SetGuiRequestHandler(GuiRequestKind::ScreenMetrics, Guarded<GetScreenMetrics>);
  SetGuiRequestHandler(GuiRequestKind::RenderToBitmap, Guarded<RenderToBitmapRequest>);
  SetGuiRequestHandler(GuiRequestKind::RenderSize, Guarded<RenderSizeRequest>);
  InstallPointerInput(main_window);
  InstallEditControls(main_window);
  InstallModalWindows(main_window);
  PluginEnv.regionWindow = RegionWindowOfLetter;
  PluginEnv.bitmapSlotDC = GetBitmapSlotDC;
  PluginEnv.selectSlotBitmap = SelectBitmapIntoSlot;
}

// The region windows in the client area: H above, F below, M beside (on
// the left with swapped mouse buttons), A above, below or beside B, N inside
// or outside B, and B with its two panes taking the rest. Region sizes are
// those of the records (0 until a region is measured).
void ArrangeRegionWindows() {
  if (!g_main || !g_outer_pane) return;
  RECT r;
  GetClientRect(g_main, &r);
  int W = r.right - r.left, H = r.bottom - r.top;
  if (W <= 0 || H <= 0) return;
  constexpr UINT kFlags = SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOCOPYBITS;
  RegionRecord& rb = g_records[1];
  RegionRecord& rh = g_records[2];
  RegionRecord& rf = g_records[3];
  RegionRecord& rm = g_records[4];
  RegionRecord& rn = g_records[5];
  RegionRecord& ra = g_records[6];
  g_records[0].width = W;
  g_records[0].height = H;
  int g = 2 * g_splitter_width;
  int sep = (g_border_colour >= 0 && !g_thin_borders) ? 2 : 0;
  int t = g_thin_borders ? 1 : 0;
  bool gripped = WindowType == 5 || g_grip_bar;
  int b = gripped ? 3 : 0;
  int y0 = (WindowType == 4 || WindowType == 5) ? (g_grip_bar ? 8 : 0) : (g_thin_borders ? 0 : sep / 2);
  bool a_above = g_a_placement == 2, a_below = g_a_placement == 3;
  bool a_beside = g_a_placement == 0 || g_a_placement == 1;
  int cw = W - 2 * b;
  if (rm.width) cw = std::max(0, cw - rm.width - sep);
  int ch = H - y0 - 2 * b;
  if (rh.height) ch -= rh.height + sep;
  if (rn.height && g_n_outside) ch -= rn.height + sep;
  if (ra.height && (a_above || a_below)) ch -= ra.height + sep;
  if (rf.height) ch -= rf.height + sep;
  rm.height = H - y0 - 2 * b;
  rh.width = rf.width = cw;
  int line_top = t && (rh.height || (ra.height && a_above)) ? 1 : 0;
  int line_bottom = t && (rf.height || (ra.height && a_below)) ? 1 : 0;
  int line_m = t && rm.width ? 1 : 0;
  int line_a = t && ra.width && a_beside ? 1 : 0;
  ch -= line_top + line_bottom;
  int lines_x = line_m + line_a;
  int bcw = cw - lines_x;
  rb.width = std::max(0, bcw - g);
  rb.height = std::max(0, ch - g);
  bool m_left = GetSystemMetrics(SM_SWAPBUTTON) != 0;
  int x = 0, mx;
  if (m_left) {
    mx = 0;
    x = rm.width ? rm.width + sep : 0;
  } else {
    mx = W - 2 * b - rm.width;
  }
  int x4 = x + b;
  x = x4;
  int y = y0 + b;
  auto place = [&](int slot, int px, int py, int pw, int ph) {
    RegionRecord& rec = g_records[slot];
    rec.left = px;
    rec.top = py;
    if (g_region[slot]) SetWindowPos(g_region[slot], nullptr, px, py, pw, ph, kFlags);
  };
  place(2, x, y, rh.width, rh.height);
  y += rh.height ? rh.height + sep : 0;
  int n_out = g_n_outside && rn.height ? rn.height + sep : 0;
  if (a_above) {
    ra.width = rh.width;
    place(6, x, y, ra.width, ra.height);
    y += ra.height ? ra.height + sep : 0;
  } else if (a_below) {
    ra.width = rh.width;
    place(6, x, y + rb.height + sep + g + line_top + line_bottom + n_out, ra.width, ra.height);
  } else if (g_a_placement == 0) {
    if (ra.width <= rb.width) rb.width -= ra.width;
    ra.height = rb.height + g + line_top + line_bottom + n_out;
    place(6, x, y, ra.width, ra.height);
    x += ra.width;
  } else {
    if (ra.width <= rb.width) rb.width -= ra.width;
    ra.height = rb.height + g + line_top + line_bottom + n_out;
    place(6, x + rb.width + g + lines_x, y, ra.width, ra.height);
  }
  if (g_n_outside) {
    rn.width = rb.width + g_splitter_width + lines_x;
    place(5, x + g_splitter_width, y, rn.width, rn.height);
    y += rn.height ? rn.height + sep : 0;
  }
  if (rb.height) {
    if (g_grip_flipped) y = b;
    SetWindowPos(g_outer_pane, HWND_BOTTOM, x + line_a * (g_a_placement == 0) + line_m * m_left, y + line_top,
                 rb.width + g, rb.height + g, kFlags & ~SWP_NOZORDER);
    if (g_inner_pane) SetWindowPos(g_inner_pane, nullptr, 0, 0, rb.width + g, rb.height + g, kFlags);
    int n_in = 0;
    if (!g_n_outside && g_region[5]) {
      rn.width = rb.width;
      SetWindowPos(g_region[5], nullptr, 0, 0, rn.width, rn.height, kFlags);
      n_in = rn.height;
      rb.height = std::max(0, rb.height - rn.height);
    }
    if (g_region[1]) SetWindowPos(g_region[1], HWND_BOTTOM, 0, n_in, rb.width, rb.height, kFlags & ~SWP_NOZORDER);
    rb.left = x;
    rb.top = y;
    y += rb.height + n_in + g + sep + line_bottom;
  }
  if (a_below) y += ra.height ? ra.height + sep : 0;
  place(3, x4, y, rf.width, rf.height);
  place(4, mx, y0, rm.width, rm.height);
  for (HWND h : g_region)
    if (h) InvalidateRect(h, nullptr, FALSE);
}

bool MainWindowInputMessage(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp, LRESULT* answer);

// The table of the display's windows as a modal window saves it: the
// windows, their records, the arrangement options and the first-layout
// state of the level beneath.
struct DisplayWindowsBlock {
  HWND main;
  HWND region[7];
  HWND outer, inner;
  RegionRecord records[7];
  int splitter;
  int32_t border;
  bool thin, grip, flipped, n_out, has_place;
  int a_place, show;
  RECT place;
  int32_t first_layout, shown_flag, display_state;
};

DisplayWindowsBlock* SwapOutDisplayWindows(void* modal, const RECT* place) {
  auto* b = new DisplayWindowsBlock;
  b->main = g_main;
  std::copy(g_region, g_region + 7, b->region);
  b->outer = g_outer_pane;
  b->inner = g_inner_pane;
  std::copy(g_records, g_records + 7, b->records);
  b->splitter = g_splitter_width;
  b->border = g_border_colour;
  b->thin = g_thin_borders;
  b->grip = g_grip_bar;
  b->flipped = g_grip_flipped;
  b->n_out = g_n_outside;
  b->has_place = g_has_first_place;
  b->place = g_first_place;
  b->a_place = g_a_placement;
  b->show = g_show_command;
  b->first_layout = FirstLayoutPending;
  b->shown_flag = WindowShownFlag;
  b->display_state = DisplayState;
  g_main = static_cast<HWND>(modal);
  for (HWND& h : g_region) h = nullptr;
  g_outer_pane = g_inner_pane = nullptr;
  for (RegionRecord& r : g_records) r = {};
  g_has_first_place = place != nullptr;
  if (place) g_first_place = *place;
  g_show_command = SW_SHOWNORMAL;
  FirstLayoutPending = 1;
  WindowShownFlag = 0;
  DisplayState = -1;
  return b;
}

// The modal level's own region windows go; the modal window itself is the
// caller's.
void DestroyModalDisplayWindows() { DestroyRegionWindows(); }

int32_t CreateModalBody() { return CreateRegionWindow(kRegionB); }

void SwapInDisplayWindows(DisplayWindowsBlock* b) {
  g_main = b->main;
  std::copy(b->region, b->region + 7, g_region);
  g_outer_pane = b->outer;
  g_inner_pane = b->inner;
  std::copy(b->records, b->records + 7, g_records);
  g_splitter_width = b->splitter;
  g_border_colour = b->border;
  g_thin_borders = b->thin;
  g_grip_bar = b->grip;
  g_grip_flipped = b->flipped;
  g_n_outside = b->n_out;
  g_has_first_place = b->has_place;
  g_first_place = b->place;
  g_a_placement = b->a_place;
  g_show_command = b->show;
  FirstLayoutPending = b->first_layout;
  WindowShownFlag = b->shown_flag;
  DisplayState = b->display_state;
  delete b;
}

void* DisplayMainWindow() { return g_main; }

int32_t LayoutDisplayNow() { return LayoutWindows(); }

// The current level's windows: the frame, B's panes (id -1) and the region
// windows (their ids); answers how many, at most 9.
int ListDisplayWindows(void** windows, int32_t* ids) {
  int n = 0;
  auto add = [&](HWND h, int32_t id) {
    if (h) {
      windows[n] = h;
      ids[n++] = id;
    }
  };
  add(g_main, kRegionMain);
  add(g_outer_pane, -1);
  add(g_inner_pane, -1);
  for (int slot = 1; slot <= 6; ++slot) add(g_region[slot], slot * 4);
  return n;
}

bool ModalWindowMessage(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp, LRESULT* answer);

bool DisplayMainWindowMessage(void* hwnd, uint32_t message, uintptr_t wparam, intptr_t lparam, intptr_t* answer) {
  if (hwnd != g_main) return false;
  try {
    LRESULT result = 0;
    if (ModalWindowMessage(static_cast<HWND>(hwnd), message, wparam, lparam, &result)) {
      *answer = result;
      return true;
    }
    bool handled = MainWindowInputMessage(static_cast<HWND>(hwnd), message, wparam, lparam, &result);
    *answer = result;
    return handled;
  } catch (...) {
    *answer = 0;
    return true;
  }
}

}  // namespace vorka
