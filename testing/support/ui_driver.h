// Driving the runtime's windows from a test: finding them on the Xvfb
// screen by class and title, waiting for the region read-backs that the
// test plug-in writes in the runtime's process, and real mouse input
// through SendInput.
#pragma once
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vtest {

// The shown main window of a runtime and its region B window (null when
// none appeared within about 20 s).
HWND WaitForBodyWindow(HWND* mainOut);
// A region window of the runtime's main window by its title ("H WND"...).
HWND FindRegionWindow(HWND main, const char* title);

// Pixels (0xRRGGBB) of a region window as the test plug-in's read-back
// wrote them to `file`, once the file holds the client area whole.
struct ReadBack {
  int w = 0, h = 0;
  std::vector<uint32_t> rgb;
  uint32_t at(int x, int y) const { return rgb[static_cast<size_t>(y) * w + x]; }
  // The first pixel of the colour in reading order; false when none.
  bool Find(uint32_t colour, int* x, int* y) const;
};
bool WaitForReadBack(const std::string& file, HWND window, ReadBack* out);

// Keeps the window above the windows of other tests on the same screen
// (input goes to whatever lies under the pointer) and makes it the
// foreground window.
void BringToFront(HWND main);

// Mouse input at a client point of the window.
void MouseMoveTo(HWND window, int x, int y);
void MouseButton(bool right, bool down);
void ClickAt(HWND window, int x, int y, bool right = false);

// The screen's pixels in the rectangle (screen coordinates), top-down
// 0x00RRGGBB words, copied at once.
std::vector<uint32_t> ScreenPixels(const RECT& r);

}  // namespace vtest
