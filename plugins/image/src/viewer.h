// The viewer: a frame with a toolbar, a page-number edit and a display
// window in which the current page is drawn at its zoom and scroll origin.
// One viewer per process, on the thread that created its windows.
#pragma once
#include "image.h"

namespace zimage {

constexpr uint32_t kScaleOne = 1u << 24;  // physical size
constexpr uint32_t kScaleMin = 1u << 17, kScaleMax = 1u << 27;

enum ViewerEvent : uint32_t {
  kEventPrint = 3, kEventZoom = 4, kEventFlip = 0x8000, kEventScroll = 0x10000, kEventUser = 0x80000,
  kEventDown = 0x100000
};

struct ViewerState {
  HWND frame = nullptr, toolbar = nullptr, edit = nullptr, display = nullptr, parent = nullptr;
  bool standalone = false;
  HMODULE exe = nullptr;
  RECT defaultFrame = {};
  int lastW = 0, lastH = 0;
  int toolbarW = 0, toolbarH = 0;
  int clientW = 0, clientH = 0;
  int shownH = 0, shownW = 0;  // displayed page size
  POINT minTrack = {};
  HBITMAP one = nullptr;
  HFONT bold = nullptr;
  HBRUSH background = nullptr, toolbarBrush = nullptr;
  uint32_t hostColour = 0xFFFFFFFFu;
  int wheelMode = 0, wheelLines = 3;
  int32_t shownPage = -1;
  WNDPROC editProc = nullptr;
  bool frameClass = false, displayClass = false;
  uint32_t scrollDirection = 0;
  uint32_t userButton = 0;
};
extern ViewerState g_viewer;

// Displayed size of a page at its zoom, in screen pixels.
int DisplayedHeight(const PageRecord& r);
int DisplayedWidth(const PageRecord& r);
// Zoom steps and fits of a page (callers refresh).
void ZoomIn(uint32_t page);
void ZoomOut(uint32_t page);
void ZoomOriginalSize(uint32_t page);
void FitWidth(uint32_t page);
void FitHeight(uint32_t page);
void FitWhole(uint32_t page);

// parent 0 with standalone set builds a top-level viewer.
bool CreateViewerWindows(HWND parent, bool standalone);
void LayoutViewer();
void RefreshView();
void UpdateScrollAndTitle();
void UpdateToolbarState();
void PaintPage(HDC dc, bool exclude);
void ScrollVertical(uint32_t code, int step);
void ScrollHorizontal(uint32_t code, int step);
void PostViewerEvent(uint32_t code);
void PumpMessages();
bool DestroyViewerWindows();
bool ShutdownViewer();
// The plug-in's toolbar image strip given to a toolbar.
bool AddToolbarImages(HWND toolbar);
// The display's background: white, or the plug-in's texture tinted by the
// host colour (the system's button face when there is none, -1).
HBRUSH CreateViewerBrushes(bool white, uint32_t hostColour);
// The frame's notifications: tooltip texts from the plug-in's strings and
// the toolbar painted in the host colour.
LRESULT ViewerNotify(const NMHDR* n);
// The standalone entries: the file in a top-level viewer until it closes.
uint32_t RunStandaloneViewer(const char* path, uint32_t buttonSet);

}  // namespace zimage

namespace zimage {
// The keyboard focus back to the runtime's main window (host service 14
// when the runtime offers it).
void ReturnFocus();
}  // namespace zimage
