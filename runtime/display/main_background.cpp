// The client area of a notification window (modal type 5) around and
// between its regions: the regions' background colour, with the three
// outer pixels of each corner in colour 68, the window's colour key, so the
// layered window shows rounded corners.
#include <windows.h>

#include "display.h"
#include "render/frames.h"
#include "render/palette.h"

namespace vorka {

namespace {

constexpr uint8_t kRegionBackground = 0x3e;

void PaintMainBackground(HWND hwnd) {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(hwnd, &ps);
  if (!dc) return;
  RECT r;
  GetClientRect(hwnd, &r);
  FillItemBox(dc, r, kRegionBackground);
  MarkCornerPixels(dc, r);
  EndPaint(hwnd, &ps);
}

}  // namespace

bool MainBackgroundMessage(void* hwnd, uint32_t message, intptr_t* answer) {
  if (WindowType != 5) return false;
  switch (message) {
    case WM_ERASEBKGND:
      *answer = 1;  // the paint covers the whole client area
      return true;
    case WM_PAINT:
      PaintMainBackground(static_cast<HWND>(hwnd));
      *answer = 0;
      return true;
    default:
      return false;
  }
}

}  // namespace vorka
