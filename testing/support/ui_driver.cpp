/*
 * Finds the runtime's windows, waits for its pixel read-backs, sends mouse input and copies screen
 * pixels. The waiting functions poll with a limited number of tries and report a time-out through
 * their result. Mouse input goes to the screen position and not to a window handle, so
 * BringToFront belongs before the first click.
 */
#include "ui_driver.h"

#include <cstdio>

namespace vtest {

// FindWindowExA looks at direct children only. The region is therefore tried first right below the
// main window and then below two nested display windows.
HWND FindRegionWindow(HWND main, const char* title) {
  if (HWND direct = FindWindowExA(main, nullptr, "VorkaJX Display", title)) return direct;
  HWND outer = FindWindowExA(main, nullptr, "VorkaJX Display", "");
  HWND inner = outer ? FindWindowExA(outer, nullptr, "VorkaJX Display", "") : nullptr;
  return inner ? FindWindowExA(inner, nullptr, "VorkaJX Display", title) : nullptr;
}

HWND WaitForBodyWindow(HWND* mainOut) {
  for (int k = 0; k < 400; ++k) {
    HWND main = nullptr;
    // Passing the last hit back in continues the search behind it, so a hidden main window, or one
    // without its region yet, does not hide the next.
    while ((main = FindWindowExA(nullptr, main, "VorkaJX", "Software by TALVORIN"))) {
      if (!IsWindowVisible(main)) continue;
      if (HWND b = FindRegionWindow(main, "B WND")) {
        if (mainOut) *mainOut = main;
        return b;
      }
    }
    Sleep(50);
  }
  return nullptr;
}

// On failure *x and *y are left as they were.
bool ReadBack::Find(uint32_t colour, int* x, int* y) const {
  for (int j = 0; j < h; ++j)
    for (int i = 0; i < w; ++i)
      if (at(i, j) == colour) {
        *x = i;
        *y = j;
        return true;
      }
  return false;
}

bool WaitForReadBack(const std::string& file, HWND window, ReadBack* out) {
  for (int k = 0; k < 400; ++k) {
    RECT client;
    GetClientRect(window, &client);
    // Four bytes a pixel: a client area of 100 by 50 wants 20000 bytes. It is measured again on
    // each try, since the window may still change its size.
    size_t want = 4u * static_cast<size_t>(client.right) * static_cast<size_t>(client.bottom);
    if (FILE* f = fopen(file.c_str(), "rb")) {
      std::vector<uint32_t> rgb(want / 4);
      size_t n = want ? fread(rgb.data(), 4, rgb.size(), f) : 0;
      int extra = fgetc(f);
      fclose(f);
      // Only a file of exactly the wanted length counts; a shorter one may still be in writing. An
      // older file of the same length passes as well, so it has to be gone before a new one is
      // awaited.
      if (want && n == rgb.size() && extra == EOF) {
        out->w = client.right;
        out->h = client.bottom;
        out->rgb.swap(rgb);
        return true;
      }
    }
    Sleep(25);
  }
  return false;
}

void BringToFront(HWND main) {
  SetWindowPos(main, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
  SetForegroundWindow(main);
}

void MouseMoveTo(HWND window, int x, int y) {
  POINT p = {x, y};
  ClientToScreen(window, &p);
  INPUT in = {};
  in.type = INPUT_MOUSE;
  // On a screen 1024 wide, pixel 10 becomes (655360 + 32768) / 1024 = 672, which maps back to
  // 10.5, the middle of the pixel.
  int sw = GetSystemMetrics(SM_CXSCREEN), sh = GetSystemMetrics(SM_CYSCREEN);
  // The centre of the pixel, in the 0..65535 range of absolute moves.
  in.mi.dx = static_cast<LONG>((p.x * 65536LL + 32768) / sw);
  in.mi.dy = static_cast<LONG>((p.y * 65536LL + 32768) / sh);
  in.mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE;
  SendInput(1, &in, sizeof in);
}

void MouseButton(bool right, bool down) {
  INPUT in = {};
  in.type = INPUT_MOUSE;
  in.mi.dwFlags = right ? (down ? MOUSEEVENTF_RIGHTDOWN : MOUSEEVENTF_RIGHTUP)
                        : (down ? MOUSEEVENTF_LEFTDOWN : MOUSEEVENTF_LEFTUP);
  SendInput(1, &in, sizeof in);
}

void ClickAt(HWND window, int x, int y, bool right) {
  MouseMoveTo(window, x, y);
  MouseButton(right, true);
  MouseButton(right, false);
}

std::vector<uint32_t> ScreenPixels(const RECT& r) {
  int w = r.right - r.left, h = r.bottom - r.top;
  if (w <= 0 || h <= 0) return {};
  std::vector<uint32_t> pixels(static_cast<size_t>(w) * h);
  HDC screen = GetDC(nullptr);
  HDC mem = CreateCompatibleDC(screen);
  HBITMAP bitmap = CreateCompatibleBitmap(screen, w, h);
  HGDIOBJ old = SelectObject(mem, bitmap);
  BitBlt(mem, 0, 0, w, h, screen, r.left, r.top, SRCCOPY);
  // GetDIBits requires that the bitmap is not selected into a device context.
  SelectObject(mem, old);
  BITMAPINFO bi = {};
  bi.bmiHeader.biSize = sizeof bi.bmiHeader;
  bi.bmiHeader.biWidth = w;
  // A negative height asks for the top row first.
  bi.bmiHeader.biHeight = -h;
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  GetDIBits(mem, bitmap, 0, h, pixels.data(), &bi, DIB_RGB_COLORS);
  DeleteObject(bitmap);
  DeleteDC(mem);
  ReleaseDC(nullptr, screen);
  // The fourth byte carries no colour and is cleared, so that pixels compare equal to plain
  // 0x00RRGGBB values.
  for (uint32_t& c : pixels) c &= 0xFFFFFFu;
  return pixels;
}

}  // namespace vtest
