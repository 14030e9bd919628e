// The monitor table: at most 8 monitors, the primary one first and the
// others in the order the system gives them, each with its work area.
// Main thread.
#include <windows.h>

#include <algorithm>

#include "main_window_options.h"

namespace vorka {

namespace {

struct MonitorEntry {
  HMONITOR handle;
  RECT work;
};
MonitorEntry g_monitors[8];
int g_monitor_count = 0;
bool g_monitors_enumerated = false;

BOOL CALLBACK AddMonitor(HMONITOR monitor, HDC, LPRECT, LPARAM) {
  // At least 1, so a zero metric still lets one monitor in, and at most 8, the length of
  // g_monitors.
  int limit = std::min(8, std::max(1, GetSystemMetrics(SM_CMONITORS)));
  if (g_monitor_count >= limit) return FALSE;
  MONITORINFO info = {};
  info.cbSize = sizeof info;
  // A monitor that cannot be read takes no slot, and the enumeration goes on.
  if (!GetMonitorInfoA(monitor, &info)) return TRUE;
  MonitorEntry entry = {monitor, info.rcWork};
  if (info.dwFlags & MONITORINFOF_PRIMARY) {
    // Runs from the top down so no entry is overwritten: with two entries, 1 moves to 2, then 0 to
    // 1, which frees slot 0.
    for (int k = g_monitor_count; k > 0; --k) g_monitors[k] = g_monitors[k - 1];
    g_monitors[0] = entry;
  } else {
    g_monitors[g_monitor_count] = entry;
  }
  ++g_monitor_count;
  return g_monitor_count < limit;
}

}  // namespace

void EnumerateMonitors() {
  g_monitor_count = 0;
  EnumDisplayMonitors(nullptr, nullptr, AddMonitor, 0);
  g_monitors_enumerated = true;
}

bool MonitorsEnumerated() { return g_monitors_enumerated; }

int MonitorCount() { return g_monitor_count; }

// The index is 0-based; one outside the table gets the primary work area, or the whole primary
// screen if that query fails.
RECT MonitorWorkArea(int index) {
  if (index >= 0 && index < g_monitor_count) return g_monitors[index].work;
  RECT r;
  if (!SystemParametersInfoA(SPI_GETWORKAREA, 0, &r, 0))
    SetRect(&r, 0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN));
  return r;
}

// Null gives 0, the first slot, even when the table is empty; 8, never a valid index, means a
// handle the table does not hold.
int MonitorIndexOf(HMONITOR monitor) {
  if (!monitor) return 0;
  for (int k = 0; k < g_monitor_count; ++k)
    if (g_monitors[k].handle == monitor) return k;
  return 8;
}

int MonitorIndexOfWindow(HWND window) {
  return MonitorIndexOf(window ? MonitorFromWindow(window, MONITOR_DEFAULTTONULL) : nullptr);
}

}  // namespace vorka
