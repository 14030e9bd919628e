// The viewer's lettered commands: View (with its sub-commands), Window,
// Buttons, Zoom and the three fits, and the event reports of Info.
#pragma once
#include "image.h"
#include "reply.h"

namespace zimage {

// The runtime's region windows by letter (-1 where there is none).
extern HWND g_hostWindows[26];
void FetchHostWindows();

uint32_t ViewCommand(Reply& r);
uint32_t WindowCommand(Reply& r);
uint32_t ButtonsCommand(Reply& r);
uint32_t ZoomCommand(Reply& r);
uint32_t FitCommand(Reply& r, char which);  // 'A' whole, 'X' width, 'Y' height
// The last event as its report, read and cleared; 0 when there is none.
uint32_t EventReport(Reply& r);
// A mouse gesture as if the user had made it, from the list
// {y|x|tool|mark|fill|Y0|X0|Y1|X1|...|...|points}: the scroll origin, the
// result rectangle or stroke, and the tool's event. False when refused.
bool InjectGesture(const uint8_t* list, uint32_t length);
// The zoom of a page as the percentage text the program reads.
void WriteZoomText(BoundedText& out, uint32_t scale);

}  // namespace zimage
