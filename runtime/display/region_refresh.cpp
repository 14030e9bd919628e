// A region window painted again: the refresh the evaluator asks for after
// it published an image (and the scrolls ask for), and the invalidation that
// also marks the region for a new layout. What lies over the window (the
// edit control's caret, the screen-area selection, the tooltip) goes first.
#include <windows.h>

#include "item_scroll_bar.h"
#include "media_items.h"
#include "quiptip.h"
#include "region_windows.h"
#include "render/render.h"
#include "window_services.h"

namespace vorka {

namespace {

// The edit control whose caret a refresh hid, until its window painted.
HWND g_caret_hidden = nullptr;

void HideEditCaret(HWND window) {
  HWND focus = GetFocus();
  if (g_caret_hidden || !focus || GetParent(focus) != window) return;
  if (HideCaret(focus)) g_caret_hidden = focus;
}

}  // namespace

void RefreshRegionWindow(HWND window, bool keepMedia) {
  if (!window) return;
  HideEditCaret(window);
  if (ScreenCaptureActive()) EndScreenCapture();
  HideTooltipOfWindow(window);
  if (!keepMedia) CloseWindowMedia(window);
  int32_t id = WindowRegion(window);
  if (id == kRegionB || id == kRegionA) HideItemScrollBarOfRefresh(window);
  InvalidateRgn(window, nullptr, FALSE);
}

void InvalidateRegionOfWindow(HWND window) {
  int32_t id = WindowRegion(window);
  if (id >= 0) MarkRegionDirty(id, 1);
  if (window) InvalidateRect(window, nullptr, FALSE);
}

void RegionPaintFinished(HWND window) {
  if (!g_caret_hidden) return;
  if (!IsWindow(g_caret_hidden)) {
    g_caret_hidden = nullptr;
  } else if (GetParent(g_caret_hidden) == window) {
    ShowCaret(g_caret_hidden);
    g_caret_hidden = nullptr;
  }
}

}  // namespace vorka
