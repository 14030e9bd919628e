// The main window's size and place as the program asks for them (built-in
// Iw) and the rectangle the first layout gives the main window from them
// and from what its regions' images ask for. Main thread, except Iw's
// parsing.
#pragma once
#include <windows.h>

namespace vorka {

struct MainWindowOptions {
  // -1 three quarters of the work area; 0 sized to the content.
  int requestedHeight = -1, requestedWidth = -1;
  int minTrackHeight = -1, minTrackWidth = -1;
  int minAutoHeight = 0, minAutoWidth = 0;
  char placement = 'B';
  bool explicitPosition = false;
  int top = 0, left = 0;
  int monitor = -1;
};
extern MainWindowOptions MainOptions;

// The main window's rectangle for the first layout.
RECT MainWindowLayoutRect(HWND main);
// WM_GETMINMAXINFO: the minimum tracking size the program set.
void ApplyMinimumTrackingSize(MINMAXINFO* info);
// At a close or reset: sizes, minimums and the monitor back to none; a
// reset also forgets the program's position.
void ResetMainWindowSizes(bool forgetPosition);
// Evaluator thread: registers Iw.
void InstallMainWindowOptionsBuiltin();
// When no monitor is chosen yet: the monitor of the parent runtime's window
// (of the main window for a runtime that is no child).
void ChooseMainWindowMonitor(HWND main);
// WM_DISPLAYCHANGE: minimum tracking sizes the screen no longer holds are
// lowered (and given back once it does again), the monitor table is read
// again.
void OnDisplayChange();
// The pointer's point (client coordinates of `window`) in the region window
// pressed last, recorded by the region windows' procedure for placement 'M'.
void RecordRegionPointer(HWND window, int x, int y, bool press);

// The monitor table (main thread): at most 8, the primary one first.
void EnumerateMonitors();
bool MonitorsEnumerated();
int MonitorCount();
// The work area of table entry `index`; the primary work area outside it.
RECT MonitorWorkArea(int index);
// 0..7, 8 when not in the table, 0 on no monitor.
int MonitorIndexOf(HMONITOR monitor);
int MonitorIndexOfWindow(HWND window);

}  // namespace vorka
