// Scrolling region B line by line: 200 line-down messages to a body of
// 10-pixel rows, each followed by an RDW_UPDATENOW barrier (so every
// scroll is painted before the next), against 200 direct paints of the
// same visible rows: a PatBlt per row into one memory bitmap of the
// window's size and one BitBlt to the window. Rows at 10x steps of the row count; a
// ratio of 2.0 means twice the reference's time.
#include "../bench_timing.h"
#include <windows.h>

#include <cstdio>
#include <string>

#include "display.h"
#include "gui_request.h"
#include "render/palette.h"
#include "render/render.h"

namespace vorka {
// This host publishes without an evaluator and takes no dropped files.
HANDLE DisplayMutex = nullptr;
void KeepDroppedFiles(void*) {}
uintptr_t RegionWindowHandle(int32_t id);
}  // namespace vorka

namespace {

using namespace vorka;

using bench::Now;

LRESULT CALLBACK MainProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  intptr_t answer = 0;
  if (DisplayMainWindowMessage(h, m, w, l, &answer)) return answer;
  return DefWindowProcA(h, m, w, l);
}

void Pump() {
  MSG m;
  while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&m);
}

// {row|row|...} vertically, each row a 10-pixel box in one of three colours.
std::string Rows(int rows, int width) {
  std::string s = "\x05\x10\x01";
  for (int k = 0; k < rows; ++k) {
    if (k) s += '\x03';
    s += "\x05";
    s += static_cast<char>(k % 3 == 0 ? 0x25 : k % 3 == 1 ? 0x27 : 0x29);
    s += "\x05\x1A\x01" "10\x03" + std::to_string(width) + "\x02";
  }
  return s + '\x02';
}

}  // namespace

int main() {
  HINSTANCE inst = GetModuleHandleA(nullptr);
  WNDCLASSA wc = {};
  wc.lpfnWndProc = MainProc;
  wc.hInstance = inst;
  wc.lpszClassName = "VorkaScrollBench";
  RegisterClassA(&wc);
  RegisterDisplayWindowClasses(inst);
  HWND main = CreateWindowExA(0, wc.lpszClassName, "scroll bench", WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN, 0, 0, 700,
                              500, nullptr, nullptr, inst, nullptr);
  HANDLE done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  SetGuiRequestObjects(nullptr, nullptr, main);
  InstallDisplay(main, done);
  RequestGuiOperation(GuiRequestKind::MainDisplay, 'O', nullptr, nullptr);
  RequestGuiOperation(GuiRequestKind::LayoutWindows, static_cast<uint32_t>(-1), nullptr, nullptr);
  FirstLayoutPending = 0;
  DisplayState = 1;
  Pump();
  HWND body = reinterpret_cast<HWND>(RegionWindowHandle(kRegionB));
  std::printf("%-8s %12s %12s %8s\n", "rows", "scroll ms", "direct ms", "ratio");
  for (int rows : {500, 5000, 50000}) {
    RECT full;
    GetClientRect(body, &full);
    std::string image = Rows(rows, full.right - GetSystemMetrics(SM_CXVSCROLL));
    CommitRegionImage(kRegionB, reinterpret_cast<const uint8_t*>(image.data()), static_cast<uint32_t>(image.size()));
    RequestGuiOperation(GuiRequestKind::InvalidateRegion, kRegionB, nullptr, nullptr);
    RedrawWindow(body, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW);
    Pump();
    SendMessageA(body, WM_VSCROLL, SB_TOP, 0);
    RedrawWindow(body, nullptr, nullptr, RDW_UPDATENOW);
    double t = Now();
    for (int k = 0; k < 200; ++k) {
      SendMessageA(body, WM_VSCROLL, SB_LINEDOWN, 0);
      RedrawWindow(body, nullptr, nullptr, RDW_UPDATENOW);
    }
    double scroll = Now() - t;
    // The reference draws what each scrolled paint shows: the visible rows.
    RECT cr;
    GetClientRect(body, &cr);
    int w = cr.right, h = cr.bottom;
    int step = GetFontMetrics(DefaultFontIndex()).height + 1;
    HDC wdc = GetDC(body);
    HBRUSH brushes[3] = {GetColorBrush(0x25), GetColorBrush(0x27), GetColorBrush(0x29)};
    HDC mem = CreateCompatibleDC(wdc);
    HBITMAP bm = CreateCompatibleBitmap(wdc, w, h);
    HGDIOBJ old = SelectObject(mem, bm);
    t = Now();
    for (int k = 1; k <= 200; ++k) {
      int top = k * step;
      for (int y = -(top % 10), row = top / 10; y < h && row < rows; y += 10, ++row) {
        SelectObject(mem, brushes[row % 3]);
        PatBlt(mem, 0, y, w, 10, PATCOPY);
      }
      BitBlt(wdc, 0, 0, w, h, mem, 0, 0, SRCCOPY);
    }
    GdiFlush();
    double direct = Now() - t;
    SelectObject(mem, old);
    DeleteObject(bm);
    DeleteDC(mem);
    ReleaseDC(body, wdc);
    std::printf("%-8d %12.3f %12.3f %8.2f\n", rows, scroll * 1e3, direct * 1e3, scroll / direct);
  }
  RequestGuiOperation(GuiRequestKind::MainDisplay, 'C', nullptr, nullptr);
  DestroyWindow(main);
  return 0;
}
