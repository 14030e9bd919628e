// Iw and the main window's first size: requested sizes within the primary
// work area, a size taken from the regions' images when none is requested
// (with room for a scroll bar when the other direction does not fit), the
// system's minimums, centred, placed by the parent runtime's window or at
// the program's position, kept on screen; the monitor table behind the
// chosen monitor, and display changes.
#include "main_window_options.h"

#include <algorithm>

#include "dispatch/dispatch.h"
#include "display.h"
#include "eval/datastack.h"
#include "eval/evaluator.h"
#include "eval/value.h"
#include "gui_request.h"
#include "region_windows.h"
#include "render/render.h"
#include "host/child/parent_runtime.h"

namespace vorka {

MainWindowOptions MainOptions;

namespace {

RECT PrimaryWorkArea() {
  RECT r;
  if (!SystemParametersInfoA(SPI_GETWORKAREA, 0, &r, 0))
    SetRect(&r, 0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN));
  return r;
}

// The work area of the chosen monitor (1-based); the primary one for none
// or a number the table does not hold.
RECT ChosenWorkArea() {
  int m = MainOptions.monitor;
  if (m <= 1) return PrimaryWorkArea();
  if (!MonitorsEnumerated()) EnumerateMonitors();
  return m <= MonitorCount() ? MonitorWorkArea(m - 1) : PrimaryWorkArea();
}

// The parent runtime's main window while it exists.
HWND ParentWindow() {
  HWND h = reinterpret_cast<HWND>(static_cast<uintptr_t>(ParentRuntimeWindow));
  return h && IsWindow(h) ? h : nullptr;
}

// Minimum tracking sizes that a display change made smaller (0 none).
int g_saved_min_width = 0, g_saved_min_height = 0;

void LowerOrRestoreMinimum(int* minimum, int* saved, int screen) {
  if (*minimum > 0 && screen < *minimum) {
    if (!*saved) *saved = *minimum;
    *minimum = screen;
  } else if (*saved && *saved <= screen) {
    *minimum = *saved;
    *saved = 0;
  }
}

// The pointer's last point in the region window pressed last, on the
// screen: it stays meaningful once that window is gone with its display.
HWND g_pressed_window = nullptr;
bool g_pressed = false;
POINT g_pressed_point = {};

struct Content {
  int width, height;
};

// What the regions' images ask for, with the separators and lines the
// arrangement puts between them and the window's frame.
Content ContentSize(HWND main) {
  RegionWindowSet& d = DisplayWindows;
  RECT outer, client;
  GetWindowRect(main, &outer);
  GetClientRect(main, &client);
  int frameW = (outer.right - outer.left) - client.right, frameH = (outer.bottom - outer.top) - client.bottom;
  const RegionRecord& rh = d.records[2];
  const RegionRecord& rf = d.records[3];
  const RegionRecord& rm = d.records[4];
  const RegionRecord& rn = d.records[5];
  const RegionRecord& ra = d.records[6];
  uint32_t bw = 0, bh = 0;
  NaturalRegionSize(kRegionB, client.right, &bw, &bh);
  int bWidth = static_cast<int>(bw), bHeight = static_cast<int>(bh);
  // The margin the arrangement keeps around B.
  bWidth += 2 * d.splitterWidth;
  bHeight += 2 * d.splitterWidth;
  const int sep = (d.borderColour >= 0 && !d.thinBorders) ? 2 : 0;
  const int line = d.thinBorders ? 1 : 0;
  const int reserve = d.thinBorders ? 0 : sep / 2;
  const bool aAbove = d.aPlacement == 2, aBelow = d.aPlacement == 3, aBeside = !aAbove && !aBelow;
  int column = frameH;
  if (rh.height) column += rh.height + sep;
  if (rn.height && d.nOutside) column += rn.height + sep;
  if (ra.height && !aBeside) column += ra.height + sep;
  int band = bHeight + (line && (rh.height || (ra.height && aAbove)) ? 1 : 0) +
             (line && (rf.height || (ra.height && aBelow)) ? 1 : 0);
  if (aBeside) band = std::max(band, ra.height);
  column += band + sep;
  if (rf.height) column += rf.height + sep;
  Content c;
  c.height = std::max(frameH + rm.height + 2 * reserve, column) - reserve;
  int body = bWidth + (line && rm.width ? 1 : 0) + (line && ra.width && aBeside ? 1 : 0);
  int widest = std::max({body, rh.width, rn.width, rf.width, ra.width});
  c.width = frameW + (rm.width ? rm.width + sep : 0) + widest;
  return c;
}

// One direction of the size: requested, three quarters of the work area,
// or the content's within the minimum and the work area.
int SizeFor(int requested, int content, int minAuto, int work, bool addBar, int bar) {
  if (requested > 0) return std::min(requested, work);
  if (requested < 0) return work / 2 + work / 4;
  int size = std::max(content, minAuto);
  if (addBar) size += bar;
  return std::min(size, work);
}

bool StartsWithDigit(const Byte* s, const Byte* e) { return s < e && *s >= '0' && *s <= '9'; }

// A decimal with an optional leading '-'; false for anything else.
bool SignedNumber(const Byte* s, const Byte* e, int* n) {
  bool negative = s < e && *s == '-';
  if (negative) ++s;
  if (s >= e) return false;
  long v = 0;
  for (; s < e; ++s) {
    if (*s < '0' || *s > '9' || v > 1000000) return false;
    v = v * 10 + (*s - '0');
  }
  *n = static_cast<int>(negative ? -v : v);
  return true;
}

struct OptionsRequest {
  MainWindowOptions options;
  int margin;  // -1 unchanged
  char frame;  // 'R', 'F' or 0
  bool monitorGiven;
  int monitor;
};

// Main thread: the options take effect for the next layout.
int32_t ApplyOptions(void* argument) {
  auto* r = static_cast<OptionsRequest*>(argument);
  MainWindowOptions o = r->options;
  RECT work = PrimaryWorkArea();
  if (o.requestedWidth > 0) o.requestedWidth = std::min<int>(o.requestedWidth, work.right - work.left);
  if (o.requestedHeight > 0) o.requestedHeight = std::min<int>(o.requestedHeight, work.bottom - work.top);
  o.monitor = MainOptions.monitor;
  if (r->monitorGiven && o.monitor < 1) {
    EnumerateMonitors();
    o.monitor = r->monitor > MonitorCount() ? 0 : r->monitor;
  }
  if (o.explicitPosition) {
    POINT p = {o.left, o.top};
    if (!MonitorsEnumerated()) EnumerateMonitors();
    HMONITOR at = MonitorFromPoint(p, MONITOR_DEFAULTTONULL);
    int k = at ? MonitorIndexOf(at) : 8;
    o.monitor = k < MonitorCount() ? k + 1 : MonitorCount();
  }
  MainOptions = o;
  g_saved_min_width = g_saved_min_height = 0;
  if (r->margin >= 0) DisplayWindows.splitterWidth = r->margin;
  HWND main = DisplayWindows.main;
  if (main && r->frame) {
    LONG style = GetWindowLongA(main, GWL_STYLE) & ~(WS_CAPTION | WS_SYSMENU | WS_THICKFRAME);
    style |= WS_CAPTION | WS_SYSMENU | (r->frame == 'R' ? WS_THICKFRAME : 0);
    SetWindowLongA(main, GWL_STYLE, style);
    SetWindowPos(main, nullptr, 0, 0, 0, 0,
                 SWP_FRAMECHANGED | SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
  return 1;
}

// Iw: {height|width|min height|min width|margin|placement|min auto height|
// min auto width|monitor|frame}; a number is read only where the element
// begins with a digit, and a list that is not well formed stops the reading.
void FunIw(uint32_t) {
  ValueRange v = WorkingValue;
  OptionsRequest r = {MainOptions, -1, 0, false, 0};
  MainWindowOptions& o = r.options;
  o.placement = 'B';
  o.explicitPosition = false;
  // The saved minimum tracking sizes go with every Iw.
  o.minTrackHeight = o.minTrackWidth = -1;
  if (v.length() >= 2 && v.start[0] == kListOpen && v.end[-1] == kListClose) {
    const Byte* p = v.start + 1;
    const Byte* end = v.end - 1;
    for (int k = 1; k <= 10 && p <= end; ++k) {
      const Byte* s = p;
      int depth = 0;
      while (p < end && (depth || *p != kListSeparator)) {
        if (*p == kListOpen) ++depth;
        else if (*p == kListClose && --depth < 0) break;
        ++p;
      }
      if (depth) break;
      const Byte* e = p;
      int n = 0;
      bool number = StartsWithDigit(s, e) && SignedNumber(s, e, &n);
      switch (k) {
        case 1: if (number) o.requestedHeight = n; break;
        case 2: if (number) o.requestedWidth = n; break;
        case 3: if (number) o.minTrackHeight = n; break;
        case 4: if (number) o.minTrackWidth = n; break;
        case 5: if (number) r.margin = n; break;
        case 6:
          if (e - s == 1 && *s >= 'A' && *s <= 'Z') {
            o.placement = static_cast<char>(*s);
          } else if (e - s > 2 && *s == kListOpen && e[-1] == kListClose) {
            const Byte* bar = s + 1;
            while (bar < e - 1 && *bar != kListSeparator) ++bar;
            int top, left;
            if (bar < e - 1 && SignedNumber(s + 1, bar, &top) && SignedNumber(bar + 1, e - 1, &left)) {
              o.explicitPosition = true;
              o.top = top;
              o.left = left;
            }
          }
          break;
        case 7: if (number) o.minAutoHeight = n; break;
        case 8: if (number) o.minAutoWidth = n; break;
        case 9:
          if (number && n >= 1 && n <= 8) {
            r.monitorGiven = true;
            r.monitor = n;
          }
          break;
        case 10:
          if (e - s == 1 && (*s == 'R' || *s == 'F')) r.frame = static_cast<char>(*s);
          break;
      }
      if (p >= end) break;
      ++p;
    }
  }
  RequestGuiRoutine(ApplyOptions, &r);
}

}  // namespace

namespace {

RECT WindowRectOf(HWND h) {
  RECT r = {};
  GetWindowRect(h, &r);
  return r;
}

// The left or top that centres `size` on [from, to).
int Centred(int from, int to, int size) { return from + (to - from - size) / 2; }

}  // namespace

RECT MainWindowLayoutRect(HWND main) {
  const MainWindowOptions& o = MainOptions;
  RECT work = ChosenWorkArea();
  int ww = work.right - work.left, wh = work.bottom - work.top;
  Content c = ContentSize(main);
  HWND parent = ParentWindow();
  // 0 asks for the content's size; -1 the parent runtime's window size, or
  // three quarters of the work area.
  int reqW = o.requestedWidth, reqH = o.requestedHeight;
  if (parent) {
    RECT pr = WindowRectOf(parent);
    if (reqW < 0) reqW = std::max<int>(1, std::min<int>(pr.right - pr.left, ww));
    if (reqH < 0) reqH = std::max<int>(1, std::min<int>(pr.bottom - pr.top, wh));
  }
  int barW = GetSystemMetrics(SM_CXVSCROLL), barH = GetSystemMetrics(SM_CYHSCROLL);
  // The height the width is measured against: an auto-sized one is the
  // content's within the work area, so a bar is added only when the content
  // cannot be shown whole.
  int against = reqH < 0 ? wh / 2 + wh / 4 : reqH == 0 ? std::min(std::max(c.height, o.minAutoHeight), wh) : reqH;
  int width = SizeFor(reqW, c.width, o.minAutoWidth, ww, reqW == 0 && c.height > against, barW);
  int height = SizeFor(reqH, c.height, o.minAutoHeight, wh, reqH == 0 && c.width > width, barH);
  width = std::max(width, GetSystemMetrics(SM_CXMIN));
  height = std::max(height, GetSystemMetrics(SM_CYMIN));
  MainOptions.minTrackWidth = o.minTrackWidth > width ? width : o.minTrackWidth;
  MainOptions.minTrackHeight = o.minTrackHeight > height ? height : o.minTrackHeight;
  int left = width > ww ? work.left : work.left + (ww - width) / 2;
  int top = height > wh ? work.top : work.top + (wh - height) / 2;
  // A letter other than 'D' places the window by the parent runtime's
  // window while that is on the chosen monitor; otherwise it stays centred.
  bool abovePointer = false;
  POINT pointer = {};
  int chosen = o.monitor <= 1 ? 1 : o.monitor;
  if (o.placement != 'D' && parent) {
    if (!MonitorsEnumerated()) EnumerateMonitors();
    int k = MonitorIndexOfWindow(parent);
    if ((k >= 8 ? 1 : k + 1) == chosen) {
      RECT ref = WindowRectOf(parent);
      HWND owner = GetWindow(parent, GW_OWNER);
      RECT around = owner ? WindowRectOf(owner) : ref;
      switch (o.placement) {
        case 'W':
          left = Centred(around.left, around.right, width);
          top = Centred(around.top, around.bottom, height);
          break;
        case 'H':
          left = Centred(around.left, around.right, width);
          top = ref.top;
          break;
        case 'M':
          if (g_pressed) {
            pointer = g_pressed_point;
            left = pointer.x - width / 2 - 8;
            top = pointer.y + 8;
            abovePointer = true;
          }
          break;
        default:
          left = Centred(ref.left, ref.right, width);
          top = Centred(ref.top, ref.bottom, height);
          break;
      }
    }
  }
  if (o.explicitPosition) {
    left = o.left;
    top = o.top;
    abovePointer = false;
  }
  if (top + height > work.bottom) top = abovePointer ? pointer.y - 8 - height : top - (top + height - work.bottom);
  if (left + width > work.right) left -= left + width - work.right;
  left = std::max<int>(left, work.left);
  top = std::max<int>(top, work.top);
  return {left, top, left + width, top + height};
}

void ChooseMainWindowMonitor(HWND main) {
  if (MainOptions.monitor >= 0) return;
  EnumerateMonitors();
  HWND parent = ParentWindow();
  int k = MonitorIndexOfWindow(parent ? parent : main);
  MainOptions.monitor = k >= 8 ? 1 : k + 1;
}

void OnDisplayChange() {
  LowerOrRestoreMinimum(&MainOptions.minTrackWidth, &g_saved_min_width, GetSystemMetrics(SM_CXFULLSCREEN));
  LowerOrRestoreMinimum(&MainOptions.minTrackHeight, &g_saved_min_height, GetSystemMetrics(SM_CYFULLSCREEN));
  EnumerateMonitors();
  if (MainOptions.monitor > MonitorCount()) MainOptions.monitor = 1;
}

void RecordRegionPointer(HWND window, int x, int y, bool press) {
  if (!press && window != g_pressed_window) return;
  POINT p = {x, y};
  if (!ClientToScreen(window, &p)) return;
  g_pressed_window = window;
  g_pressed_point = p;
  g_pressed = true;
}

void ApplyMinimumTrackingSize(MINMAXINFO* info) {
  if (MainOptions.minTrackWidth > 0) info->ptMinTrackSize.x = MainOptions.minTrackWidth;
  if (MainOptions.minTrackHeight > 0) info->ptMinTrackSize.y = MainOptions.minTrackHeight;
}

void ResetMainWindowSizes(bool forgetPosition) {
  if (forgetPosition) MainOptions.explicitPosition = false;
  MainOptions.requestedHeight = MainOptions.requestedWidth = -1;
  MainOptions.minTrackHeight = MainOptions.minTrackWidth = -1;
  MainOptions.minAutoHeight = MainOptions.minAutoWidth = 0;
  MainOptions.monitor = -1;
  g_saved_min_width = g_saved_min_height = 0;
  DisplayWindows.splitterWidth = 0;
}

void InstallMainWindowOptionsBuiltin() { RegisterBuiltin('I', 'w', FunIw); }

}  // namespace vorka
