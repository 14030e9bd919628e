// Copying an area of the screen to the clipboard: Ctrl + right drag over a
// region selects whole items (shown as a negative image on the screen),
// Ctrl+C copies their texts (TAB between items of a row, CR LF between
// rows), Ctrl+Shift+C the selected pixels as a bitmap. Main thread only.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "display.h"
#include "render/frames.h"
#include "render/palette.h"
#include "render/render.h"
#include "region_text.h"
#include "window_services.h"

namespace vorka {

uintptr_t RegionWindowHandle(int32_t id);

namespace {

struct Capture {
  int mode = 0;  // 0 off, 1 selecting, -1 selected
  HDC screen = nullptr;
  HDC snapshotDC = nullptr;
  HBITMAP snapshot = nullptr;
  HGDIOBJ oldBitmap = nullptr;
  POINT origin = {};  // the client area's screen position
  RECT rect = {};     // the selection, screen coordinates
  HWND savedFocus = nullptr;
  bool focusMoved = false;
  POINT press = {};  // where the Ctrl + right press was, screen coordinates
};
Capture g_cap;
HWND g_main = nullptr;

// The texts go into a bounded block: a long item text stops the copy at
// the block's end, never past it.
constexpr size_t kTextBlockBytes = 128 * 1024;
constexpr size_t kItemSoftLimit = 128 * 1024 * 3 / 8 / 16;

constexpr int kSelectionBand = 2;
constexpr uint32_t kSelectionColour = 71;

const int32_t kRegionOrder[] = {kRegionB, kRegionH, kRegionN, kRegionA, kRegionF, kRegionM};

HWND RegionWindow(int32_t id) { return reinterpret_cast<HWND>(RegionWindowHandle(id)); }

// The offset of region coordinates against the window's client area.
POINT ScrollOffset(int32_t id, HWND window) {
  POINT p = {0, 0};
  if (id == kRegionB) {
    LONG style = GetWindowLongA(window, GWL_STYLE);
    if (style & WS_HSCROLL) p.x = GetScrollPos(window, SB_HORZ);
    if (style & WS_VSCROLL) p.y = GetScrollPos(window, SB_VERT);
  }
  return p;
}

// The selection as a negative image inside a frame of two-pixel bands in
// the highlight colour; restoring the rectangle takes both away.
void DrawSelection() {
  if (!g_cap.screen || IsRectEmpty(&g_cap.rect)) return;
  RECT r = g_cap.rect;
  BitBlt(g_cap.screen, r.left, r.top, r.right - r.left, r.bottom - r.top, g_cap.snapshotDC, r.left - g_cap.origin.x,
         r.top - g_cap.origin.y, NOTSRCCOPY);
  DrawRoundBandFrame(g_cap.screen, r, kSelectionBand, GetColorBrush(kSelectionColour));
}

void RestoreScreen(const RECT& r) {
  if (!g_cap.screen || IsRectEmpty(&r)) return;
  BitBlt(g_cap.screen, r.left, r.top, r.right - r.left, r.bottom - r.top, g_cap.snapshotDC, r.left - g_cap.origin.x,
         r.top - g_cap.origin.y, SRCCOPY);
}

bool TakeScreenSnapshot() {
  WINDOWINFO info = {};
  info.cbSize = sizeof info;
  if (!GetWindowInfo(g_main, &info)) return false;
  RECT c = info.rcClient;
  int w = c.right - c.left, h = c.bottom - c.top;
  if (w <= 0 || h <= 0) return false;
  g_cap.screen = CreateDCA("DISPLAY", nullptr, nullptr, nullptr);
  if (!g_cap.screen) return false;
  g_cap.snapshotDC = CreateCompatibleDC(g_cap.screen);
  g_cap.snapshot = g_cap.snapshotDC ? CreateCompatibleBitmap(g_cap.screen, w, h) : nullptr;
  if (!g_cap.snapshot) return false;
  g_cap.oldBitmap = SelectObject(g_cap.snapshotDC, g_cap.snapshot);
  g_cap.origin = {c.left, c.top};
  BitBlt(g_cap.snapshotDC, 0, 0, w, h, g_cap.screen, c.left, c.top, SRCCOPY);
  return true;
}

// Walks the text items of every region window that overlap the selection:
// with grow, the selection snaps outwards to whole items (answers whether
// it grew); otherwise the items are collected.
bool VisitCapturedItems(bool grow, std::vector<CapturedItem>* items) {
  bool grew = false;
  for (int32_t id : kRegionOrder) {
    HWND window = RegionWindow(id);
    if (!window || !IsWindowVisible(window)) continue;
    for (;;) {
      RECT client;
      GetClientRect(window, &client);
      POINT tl = {client.left, client.top}, br = {client.right, client.bottom};
      ClientToScreen(window, &tl);
      ClientToScreen(window, &br);
      RECT screenClient = {tl.x, tl.y, br.x, br.y}, sel;
      if (!IntersectRect(&sel, &screenClient, &g_cap.rect)) break;
      POINT scroll = ScrollOffset(id, window);
      // The selection in region coordinates.
      RECT rs = {sel.left - tl.x + scroll.x, sel.top - tl.y + scroll.y, sel.right - tl.x + scroll.x,
                 sel.bottom - tl.y + scroll.y};
      const RegionCache& c = RegionCacheFor(id);
      bool grewHere = false;
      for (const PaintItem& it : c.items) {
        uint8_t op = it.op & 0x7f;
        if (op < 1 || op > 7 || it.data1 >= c.working.size()) continue;
        if (it.right <= rs.left || it.left >= rs.right || it.bottom <= rs.top || it.top >= rs.bottom) continue;
        if (grow) {
          RECT item = {it.left - scroll.x + tl.x, it.top - scroll.y + tl.y, it.right - scroll.x + tl.x,
                       it.bottom - scroll.y + tl.y};
          RECT united;
          UnionRect(&united, &g_cap.rect, &item);
          if (!EqualRect(&united, &g_cap.rect)) {
            g_cap.rect = united;
            grewHere = grew = true;
          }
        } else if (items->size() < kItemSoftLimit) {
          const uint8_t* text = reinterpret_cast<const uint8_t*>(c.working.data()) + it.data1;
          // Screen positions order the items across regions.
          items->push_back({it.top - scroll.y + tl.y, it.left - scroll.x + tl.x, text, c.working.size() - it.data1, op});
        }
      }
      if (!grewHere) break;
    }
  }
  return grew;
}

void WriteCapturedText() {
  std::vector<CapturedItem> items;
  VisitCapturedItems(false, &items);
  std::string text = CapturedText(items, kTextBlockBytes);
  SetClipboardText(reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()));
}

}  // namespace


void EndScreenCapture() {
  if (g_cap.mode == 1 && GetCapture()) ReleaseCapture();
  g_cap.mode = 0;
  if (g_cap.screen) {
    RestoreScreen(g_cap.rect);
    if (g_cap.snapshotDC) {
      SelectObject(g_cap.snapshotDC, g_cap.oldBitmap);
      DeleteDC(g_cap.snapshotDC);
    }
    if (g_cap.snapshot) DeleteObject(g_cap.snapshot);
    DeleteDC(g_cap.screen);
  }
  if (g_cap.focusMoved && g_cap.savedFocus && IsWindow(g_cap.savedFocus)) SetFocus(g_cap.savedFocus);
  g_cap = Capture();
}

namespace {

void ExtendScreenCapture(POINT pt) {
  RECT client;
  GetClientRect(g_main, &client);
  POINT in = pt;
  ScreenToClient(g_main, &in);
  if (!PtInRect(&client, in)) return;
  if (!g_cap.screen) {
    g_cap.savedFocus = GetFocus();
    if (g_cap.savedFocus != g_main) {
      SetFocus(g_main);
      g_cap.focusMoved = true;
    }
    if (!TakeScreenSnapshot()) {
      EndScreenCapture();
      return;
    }
    // The selection reaches back to the press.
    SetRect(&g_cap.rect, std::min(pt.x, g_cap.press.x), std::min(pt.y, g_cap.press.y),
            std::max(pt.x, g_cap.press.x) + 1, std::max(pt.y, g_cap.press.y) + 1);
    DrawSelection();
    return;
  }
  RECT old = g_cap.rect, point = {pt.x, pt.y, pt.x + 1, pt.y + 1};
  UnionRect(&g_cap.rect, &old, &point);
  if (!EqualRect(&old, &g_cap.rect)) {
    RestoreScreen(old);
    DrawSelection();
  }
}

// The release snaps the selection to whole items and keeps it; Ctrl+C
// ends the capture and copies the texts.
void CopyCaptureAsText(bool fromRelease) {
  if (!g_cap.screen) {
    g_cap.mode = 0;
    return;
  }
  if (IsRectEmpty(&g_cap.rect)) return EndScreenCapture();
  if (fromRelease) {
    RECT old = g_cap.rect;
    while (VisitCapturedItems(true, nullptr)) {
    }
    if (!EqualRect(&old, &g_cap.rect)) {
      RestoreScreen(old);
      DrawSelection();
    }
    g_cap.mode = -1;
    return;
  }
  RECT selection = g_cap.rect;
  EndScreenCapture();
  g_cap.rect = selection;
  WriteCapturedText();
  g_cap.rect = RECT();
}

void CopyCaptureAsBitmap() {
  if (!g_cap.screen) return;
  if (IsRectEmpty(&g_cap.rect)) return EndScreenCapture();
  RECT r = g_cap.rect;
  int w = r.right - r.left, h = r.bottom - r.top;
  HDC local = CreateCompatibleDC(g_cap.screen);
  HBITMAP bitmap = local ? CreateCompatibleBitmap(g_cap.screen, w, h) : nullptr;
  if (bitmap) {
    HGDIOBJ old = SelectObject(local, bitmap);
    BitBlt(local, 0, 0, w, h, g_cap.snapshotDC, r.left - g_cap.origin.x, r.top - g_cap.origin.y, SRCCOPY);
    SelectObject(local, old);
  }
  EndScreenCapture();
  if (bitmap) SetClipboardBitmap(bitmap);
  if (local) DeleteDC(local);
}

}  // namespace

void InstallScreenCapture(void* main_window) { g_main = static_cast<HWND>(main_window); }

bool ScreenCaptureActive() { return g_cap.mode != 0; }

bool ScreenCaptureRegionMessage(void* window, uint32_t message, uintptr_t wparam, intptr_t lparam) {
  HWND hwnd = static_cast<HWND>(window);
  POINT pt = {static_cast<short>(LOWORD(lparam)), static_cast<short>(HIWORD(lparam))};
  switch (message) {
    case WM_RBUTTONDOWN:
    case WM_RBUTTONDBLCLK:
      if (g_cap.mode) EndScreenCapture();
      if (wparam & MK_CONTROL) {
        g_cap.mode = 1;
        g_cap.press = pt;
        ClientToScreen(hwnd, &g_cap.press);
        // The moves and the release reach this window wherever the pointer goes.
        SetCapture(hwnd);
        return true;
      }
      return false;
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK:
      if (g_cap.mode) EndScreenCapture();
      return false;
    case WM_MOUSEMOVE:
      if (g_cap.mode != 1 || !(wparam & MK_RBUTTON)) return false;
      ClientToScreen(hwnd, &pt);
      ExtendScreenCapture(pt);
      return true;
    case WM_RBUTTONUP:
      if (g_cap.mode != 1) return false;
      if (GetCapture() == hwnd) ReleaseCapture();
      // The release point counts as the last move (moves may have been
      // merged before it arrived).
      if (g_cap.screen) {
        ClientToScreen(hwnd, &pt);
        ExtendScreenCapture(pt);
      }
      CopyCaptureAsText(true);
      return true;
    default:
      return false;
  }
}

bool ScreenCaptureKey(uintptr_t character) {
  if (character != 3 || !g_cap.mode) return false;
  if (GetKeyState(VK_SHIFT) < 0) CopyCaptureAsBitmap();
  else CopyCaptureAsText(false);
  return true;
}

}  // namespace vorka
