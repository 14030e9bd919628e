// The main display on the main thread: the window classes, the region
// windows inside the main window, and the requests that open, lay out,
// close, reset and measure them.
#include "item_scroll_bar.h"
#include "display.h"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "display_settings.h"
#include "drag_drop.h"
#include "gui_request.h"
#include "main_image.h"
#include "main_window_options.h"
#include "media_items.h"
#include "eval/value.h"
#include "plugins/plugins.h"
#include "edit_controls.h"
#include "modal_windows.h"
#include "pointer_input.h"
#include "quiptip.h"
#include "render/letter_styles.h"
#include "render/palette.h"
#include "render/render.h"
#include "render/pictures.h"
#include "render/slots.h"
#include "region_windows.h"
#include "render/body_scroll.h"
#include "render/text_objects.h"
#include "window_services.h"
#include "vorka/window_props.h"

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
extern HANDLE DisplayInterruptEvent;

namespace {

constexpr char kDisplayClass[] = "VorkaJX Display";
constexpr char kTooltipClass[] = "VorkaJX Quiptip";
constexpr char kFoClass[] = "VorkaJX FO";
constexpr char kMainTitle[] = "Software by TALVORIN";

HWND& g_main = DisplayWindows.main;
HINSTANCE g_instance = nullptr;
HWND (&g_region)[7] = DisplayWindows.region;
HWND& g_outer_pane = DisplayWindows.outerPane;
HWND& g_inner_pane = DisplayWindows.innerPane;
HWND g_tooltip = nullptr;
// The stored show command: the start-up state, 1 after a reset.
int g_show_command = SW_SHOWNORMAL;
RegionRecord (&g_records)[7] = DisplayWindows.records;
int& g_a_placement = DisplayWindows.aPlacement;
// A modal window's own first rectangle (screen), taken by its first layout
// in place of the one the main window's options give.
bool g_has_first_place = false;
RECT g_first_place = {};

LRESULT CALLBACK DisplayWindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  try {
    // The last press and the held pointer's moves place windows with 'M'.
    if (msg == WM_LBUTTONDOWN || msg == WM_RBUTTONDOWN || msg == WM_LBUTTONDBLCLK || msg == WM_RBUTTONDBLCLK ||
        (msg == WM_MOUSEMOVE && (wp & (MK_LBUTTON | MK_RBUTTON))))
      RecordRegionPointer(hwnd, static_cast<short>(LOWORD(lp)), static_cast<short>(HIWORD(lp)), msg != WM_MOUSEMOVE);
    if (QuiptipRegionMessage(hwnd, msg, wp, lp)) return 0;
    // A Ctrl + right drag selects a screen area; the pointer code never
    // sees its press, moves or release.
    if (ScreenCaptureRegionMessage(hwnd, msg, wp, lp)) return 0;
    if (RegionPointerMessage(hwnd, msg, wp, lp)) return 0;
    intptr_t colours = 0;
    if (EditColorMessage(hwnd, msg, wp, lp, &colours)) return colours;
    if (EditNotifyMessage(msg, wp)) return 0;
    switch (msg) {
      case WM_ERASEBKGND:
        return 1;  // the region paints its whole area itself
      case WM_SIZE:
        // Region B's bars change its client area from inside its own paint:
        // the size is only noted, so no new arrangement or layout follows.
        return 0;
      case WM_VSCROLL:
      case WM_HSCROLL:
        if (msg == WM_VSCROLL && lp && IsItemScrollBar(reinterpret_cast<HWND>(lp))) {
          OnItemScrollBar(hwnd, LOWORD(wp));
          return 0;
        }
        if (WindowRegion(hwnd) == kRegionB) {
          ScrollRegionB(hwnd, msg == WM_VSCROLL, LOWORD(wp));
          RefreshRegionBDropTargets();
          return 0;
        }
        return DefWindowProcA(hwnd, msg, wp, lp);
      case WM_PAINT:
        PaintDisplay(hwnd, WindowRegion(hwnd));
        return 0;
      case WM_SETCURSOR:
        UpdateCursor();
        return 1;
      case WM_NCMOUSEMOVE:
        // Over a region's scroll bars and frame the pointer is the arrow,
        // busy or not.
        SetCursor(LoadCursorA(nullptr, IDC_ARROW));
        return DefWindowProcA(hwnd, msg, wp, lp);
      default:
        return DefWindowProcA(hwnd, msg, wp, lp);
    }
  } catch (...) {
    return 0;
  }
}

LRESULT CALLBACK TooltipWindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  try {
    return QuiptipWindowMessage(hwnd, msg, wp, lp);
  } catch (...) {
    return 0;
  }
}

LRESULT CALLBACK FoWindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  try {
    return FoWindowMessage(hwnd, msg, wp, lp);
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
  } else if (id == kRegionN && !DisplayWindows.nOutside) {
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
  DestroyItemScrollBar();
  CloseWindowMedia(nullptr);
  ForgetQuiptip();
  ReleaseAllDllTextObjects();
  DestroyFoWindow();
  ForgetPictures();
  for (RegionRecord& r : g_records) r = {};
  // Windows that go never paint: nothing waits for them.
  LayoutPendingMask = 0;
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
  ChooseMainWindowMonitor(g_main);
  InitializePalette();
  if (!CreateRegionWindow(kRegionB)) return 0;
  if (!g_tooltip) {
    g_tooltip = CreateWindowExA(WS_EX_NOACTIVATE | WS_EX_NOPARENTNOTIFY, kTooltipClass, "", WS_POPUP | WS_BORDER, 20,
                                20, 200, 200, g_main, nullptr, g_instance, nullptr);
    if (!g_tooltip) {
      DisplayRequestError = 80;
      return 0;
    }
    SetQuiptipWindow(g_tooltip);
  }
  return 1;
}

void ClearDisplayFlags() {
  WindowType = -1;
  DisplayState = -1;
  FirstLayoutPending = 0;
  WindowShownFlag = 0;
  InterlockedExchange(&WindowRendered, 0);
  ClearMainImageFlags();
}

int32_t CloseMainDisplay() {
  ShowWindow(g_main, SW_HIDE);
  ForgetWindowServiceState(false);
  DestroyRegionWindows();
  DeleteFonts();
  ResetMainWindowSizes(false);
  ClearDisplayFlags();
  return 1;
}

int32_t ResetMainDisplay() {
  DestroyRegionWindows();
  ForgetWindowServiceState(true);
  if (IsWindowVisible(g_main) && (IsIconic(g_main) || IsZoomed(g_main))) ShowWindow(g_main, SW_SHOWNOACTIVATE);
  g_show_command = SW_SHOWNORMAL;
  SetWindowTextA(g_main, kMainTitle);
  ResetPalette();
  ResetDefaultFonts();
  ResetMainWindowSizes(true);
  FreeAllLetterStyles();
  ClearDisplayFlags();
  return 1;
}

RECT WorkArea() {
  RECT r;
  if (!SystemParametersInfoA(SPI_GETWORKAREA, 0, &r, 0)) SetRect(&r, 0, 0, GetSystemMetrics(SM_CXSCREEN),
                                                                GetSystemMetrics(SM_CYSCREEN));
  return r;
}

// The size each region's image asks for, measured from its latest image;
// the arrangement takes what applies: H, F and N the height, M the width,
// A its height above or below B and its width beside it. Answers true when
// one changed.
bool MeasureNaturalSizes() {
  if (!g_main) return false;
  RECT r;
  GetClientRect(g_main, &r);
  bool changed = false;
  for (int slot = 2; slot <= 6; ++slot) {
    RegionRecord& rec = g_records[slot];
    uint32_t w = 0, h = 0;
    if (g_region[slot]) NaturalRegionSize(slot * 4, r.right - r.left, &w, &h);
    int nw = static_cast<int>(w), nh = static_cast<int>(h);
    if (nw == rec.naturalWidth && nh == rec.naturalHeight) continue;
    rec.naturalWidth = nw;
    rec.naturalHeight = nh;
    // A hidden region keeps its size 0 until it is restored.
    if (rec.hidden) continue;
    rec.width = nw;
    rec.height = nh;
    changed = true;
  }
  return changed;
}

// The arrangement for the main window's client area as it is now.
bool ArrangeClientArea() {
  RECT r;
  GetClientRect(g_main, &r);
  return ArrangeRegionWindows(r.right - r.left, r.bottom - r.top, SIZE_RESTORED);
}

// The main window takes three quarters of the work area each way (half plus
// quarter, each rounded down), within the system minimum and the work area,
// centred; size and position are set only before the first show, so a later
// layout never moves a window the user moved.
int32_t LayoutWindows() {
  if (WindowType < 0) return 1;
  MeasureNaturalSizes();
  if (WindowShownFlag != -1) {
    RECT r = g_has_first_place ? g_first_place : MainWindowLayoutRect(g_main);
    SetWindowPos(g_main, nullptr, r.left, r.top, r.right - r.left, r.bottom - r.top,
                 SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOCOPYBITS);
  }
  bool arranged = ArrangeClientArea();
  if (WindowShownFlag != -1) {
    ShowWindow(g_main, g_show_command);
    UpdateWindow(g_main);
  }
  SetActiveWindow(g_main);
  WindowShownFlag = -1;
  InterlockedExchange(&WindowRendered, 1);
  // The region windows' paints set the layout-done event; without an
  // arrangement it is set now.
  if (!arranged) SignalLayoutDoneIfSettled();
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
  if (TrayIconShown()) letter = 'T';
  else if (!g_main || !IsWindowVisible(g_main)) letter = 'I';
  else if (IsIconic(g_main)) letter = 'S';
  else if (IsZoomed(g_main)) letter = 'L';
  else letter = 'M';
  DisplayRequestAnswer[0] = letter;
  return 1;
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
  if (!MonitorsEnumerated()) EnumerateMonitors();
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
  o = PutDecimal(o, MonitorCount());
  *o++ = kListSeparator;
  int index = MonitorIndexOfWindow(g_main);
  o = PutDecimal(o, index >= 8 ? 1 : index + 1);
  *o++ = kListSeparator;
  *o++ = GetSystemMetrics(SM_SWAPBUTTON) ? 'S' : 'N';
  *o++ = kListSeparator;
  *o++ = kListOpen;
  for (int k = 0; k < MonitorCount(); ++k) {
    if (k) *o++ = kListSeparator;
    const RECT r = MonitorWorkArea(k);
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
  if (id > kRegionB && WindowShownFlag == -1 && MeasureNaturalSizes()) ArrangeClientArea();
  if (h == g_main) InvalidateRgn(h, nullptr, FALSE);
  else RefreshRegionWindow(h, false);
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
      ArrangeClientArea();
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

int32_t PlaceControlsRequest(GuiRequestBlock* block) { return PlaceControls(block->value_start, block->value_end); }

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
void FreeDisplayGdiResources() {
  ForgetTooltipPicture();
  DeleteBitmapSlots();
}

int StoredShowCommand() { return g_show_command; }
void StoreShowCommand(int command) { g_show_command = command; }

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

void InstallBusyCursor();
void InstallDisplayCodeRuns();

void InstallDisplay(void* main_window, void* layout_done_event, void* interrupt_event) {
  DisplayInterruptEvent = interrupt_event;
  g_main = static_cast<HWND>(main_window);
  DisplayLayoutDone = layout_done_event;
  SchemeBaseColor = GetSysColor(COLOR_GRADIENTINACTIVECAPTION);
  SetGuiRequestHandler(GuiRequestKind::InvalidateRegion, Guarded<RefreshRequest>);
  InstallDisplayCodeQuery();
  SetGuiRequestHandler(GuiRequestKind::MainDisplay, Guarded<MainDisplayRequest>);
  SetGuiRequestHandler(GuiRequestKind::LayoutWindows, Guarded<LayoutRequest>);
  SetGuiRequestHandler(GuiRequestKind::RegionGeometry, Guarded<GetRegionGeometry>);
  SetGuiRequestHandler(GuiRequestKind::WindowState, Guarded<GetWindowStateLetter>);
  SetGuiRequestHandler(GuiRequestKind::ScreenMetrics, Guarded<GetScreenMetrics>);
  SetGuiRequestHandler(GuiRequestKind::RenderToBitmap, Guarded<RenderToBitmapRequest>);
  SetGuiRequestHandler(GuiRequestKind::RenderSize, Guarded<RenderSizeRequest>);
  SetGuiRequestHandler(GuiRequestKind::PlaceControls, Guarded<PlaceControlsRequest>);
  InstallDisplayCodeRuns();
  LoadScrollBarMetrics();
  InstallPointerInput(main_window);
  InstallEditControls(main_window);
  InstallWindowServices(main_window, g_instance);
  InstallPrinting();
  InstallBusyCursor();
  InstallModalWindows(main_window);
  InstallDragDrop(main_window);
  PluginEnv.regionWindow = RegionWindowOfLetter;
  PluginEnv.bitmapSlotDC = GetBitmapSlotDC;
  PluginEnv.selectSlotBitmap = SelectBitmapIntoSlot;
  PluginEnv.dropTextObjects = DropDllTextObjects;
  TextObjectWindowType = [] { return static_cast<int32_t>(WindowType); };
}

bool MainWindowInputMessage(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp, LRESULT* answer);
bool MainWindowStateMessage(UINT msg, WPARAM wp, LRESULT* answer);
bool MainWindowSessionMessage(HWND hwnd, UINT msg, WPARAM wp, LRESULT* answer);

// The table of the display's windows as a modal window saves it: the
// windows, their records and the arrangement options, with the first-layout
// state of the level beneath.
struct DisplayWindowsBlock {
  RegionWindowSet windows;
  bool has_place;
  RECT place;
  int show;
  int32_t first_layout, shown_flag, display_state;
};

// The new level keeps the arrangement options and starts without windows.
DisplayWindowsBlock* SwapOutDisplayWindows(void* modal, const RECT* place) {
  auto* b = new DisplayWindowsBlock;
  b->windows = DisplayWindows;
  b->has_place = g_has_first_place;
  b->place = g_first_place;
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

int32_t CreateDisplayRegionWindow(int32_t id) { return CreateRegionWindow(id); }

void SwapInDisplayWindows(DisplayWindowsBlock* b) {
  DisplayWindows = b->windows;
  g_has_first_place = b->has_place;
  g_first_place = b->place;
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
    if (DragDropMainWindowMessage(hwnd, message, wparam, lparam, answer)) return true;
    QuiptipMainWindowMessage(message);
    if (MainBackgroundMessage(hwnd, message, answer)) return true;
    if (message == WM_SETTINGCHANGE && lparam &&
        std::strcmp(reinterpret_cast<const char*>(lparam), "WindowMetrics") == 0)
      LoadScrollBarMetrics();
    if (WindowServicesMessage(hwnd, message, wparam, lparam, answer)) return true;
    if (message == WM_GETMINMAXINFO) {
      ApplyMinimumTrackingSize(reinterpret_cast<MINMAXINFO*>(lparam));
      *answer = 0;
      return true;
    }
    LRESULT result = 0;
    bool programShows = message == WM_QUERYOPEN && GetPropA(static_cast<HWND>(hwnd), kProgramShowsMainWindowProp);
    if (MainWindowSessionMessage(static_cast<HWND>(hwnd), message, wparam, &result)) {
      *answer = result;
      return true;
    }
    if ((!programShows && MainWindowStateMessage(message, wparam, &result)) ||
        ModalWindowMessage(static_cast<HWND>(hwnd), message, wparam, lparam, &result)) {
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
