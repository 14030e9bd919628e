// Scanning into the viewer through the TWAIN source manager (the state:
// manager open, source open, source enabled; one of each per process).
#pragma once
#include <windows.h>

namespace zimage {

bool LoadTwainManager(HWND frame);
void UnloadTwainManager();  // closes the source first; at clean-up
bool SelectTwainSource();
bool OpenTwainSource();
bool EnableTwainSource(bool showUi);
void DisableTwainSource();
void CloseTwainSource();
// The toolbar's Scan: load, select, open and enable with the source's own
// interface, each step after the one before succeeded.
bool ScanPage(HWND frame);
bool TwainSourceEnabled();
// A message of the frame while a source is enabled: 1 when it was the
// source's (and handled here), 0 for the frame's own handling.
int AcquireFromScanner(HWND window, UINT message, WPARAM w, LPARAM l);

}  // namespace zimage
