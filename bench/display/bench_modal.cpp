// Opening, laying out and closing a modal window over the main display
// (state swap, snapshot of the region windows beneath, procedures replaced
// and restored) against creating, showing and destroying the same windows
// directly: a popup with region B's two panes and B inside. Rows at 10,
// 100 and 1000 cycles; a flat per-cycle ratio shows no growth with the
// number of cycles.
#include <windows.h>

#include <cstdio>
#include <initializer_list>

#include "display.h"
#include "gui_request.h"
#include "modal_windows.h"
#include "startup/startup.h"

namespace vorka {
// The runtime's start-up makes the display mutex; here nothing else commits.
HANDLE DisplayMutex = nullptr;
HWND MainWindow = nullptr;
HANDLE InterruptEvent = nullptr;
RuntimeServices Services = {};
SECURITY_ATTRIBUTES* FileSecurityAttributes() { return nullptr; }
}  // namespace vorka

namespace {

double Now() {
  LARGE_INTEGER f, c;
  QueryPerformanceFrequency(&f);
  QueryPerformanceCounter(&c);
  return static_cast<double>(c.QuadPart) / static_cast<double>(f.QuadPart);
}

LRESULT CALLBACK BenchMainProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  intptr_t answer = 0;
  if (vorka::DisplayMainWindowMessage(hwnd, msg, wp, lp, &answer)) return answer;
  return DefWindowProcA(hwnd, msg, wp, lp);
}

void Pump() {
  MSG m;
  while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&m);
}

}  // namespace

int main() {
  HINSTANCE inst = GetModuleHandleA(nullptr);
  if (!vorka::RegisterDisplayWindowClasses(inst)) return 1;
  WNDCLASSA wc = {};
  wc.lpfnWndProc = BenchMainProc;
  wc.hInstance = inst;
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  wc.lpszClassName = "BenchModalMain";
  if (!RegisterClassA(&wc)) return 1;
  HWND main = CreateWindowExA(0, "BenchModalMain", "bench", WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN, 0, 0, 600, 400,
                              nullptr, nullptr, inst, nullptr);
  if (!main) return 1;
  vorka::SetGuiRequestObjects(nullptr, nullptr, main);
  vorka::InstallDisplay(main, nullptr);
  vorka::RequestGuiOperation(vorka::GuiRequestKind::MainDisplay, 'O', nullptr, nullptr);
  vorka::RequestGuiOperation(vorka::GuiRequestKind::LayoutWindows, static_cast<uint32_t>(-1), nullptr, nullptr);
  Pump();
  std::printf("%-8s %12s %12s %8s\n", "cycles", "modal ms", "direct ms", "ratio");
  for (int cycles : {10, 100, 1000}) {
    double t = Now();
    for (int k = 0; k < cycles; ++k) {
      if (!vorka::RequestModalWindow(2, false)) return 2;
      vorka::RequestGuiOperation(vorka::GuiRequestKind::LayoutWindows, static_cast<uint32_t>(-1), nullptr, nullptr);
      vorka::RequestModalWindow(2, true);
      Pump();
    }
    double modal = Now() - t;
    t = Now();
    for (int k = 0; k < cycles; ++k) {
      HWND w = CreateWindowExA(0, "BenchModalMain", "direct", WS_POPUP | WS_BORDER | WS_CLIPCHILDREN, 150, 100, 300,
                               200, main, nullptr, inst, nullptr);
      HWND outer = CreateWindowExA(0, "VorkaJX Display", "", WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN, 0, 0, 298, 198,
                                   w, nullptr, inst, nullptr);
      HWND inner = CreateWindowExA(0, "VorkaJX Display", "", WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN, 0, 0, 298, 198,
                                   outer, nullptr, inst, nullptr);
      CreateWindowExA(0, "VorkaJX Display", "B WND", WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN, 0, 0,
                      298, 198, inner, nullptr, inst, nullptr);
      ShowWindow(w, SW_SHOWNORMAL);
      UpdateWindow(w);
      DestroyWindow(w);
      Pump();
    }
    double direct = Now() - t;
    std::printf("%-8d %12.3f %12.3f %8.2f\n", cycles, modal * 1e3, direct * 1e3, modal / direct);
  }
  DestroyWindow(main);
  return 0;
}
