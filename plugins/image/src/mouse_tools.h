// The left mouse button in the display window: one tool at a time, a
// rubber-band preview while dragging, and a result in page units (1/7200
// inch) with an event for the program when the button is released.
#pragma once
#include "image.h"
#include "reply.h"

namespace zimage {

enum CursorTool : int {
  kToolZoom, kToolSelect, kToolDraw, kToolArrow, kToolLine, kToolCrop, kToolValid, kToolRectangle, kToolOrb,
  kToolTotal, kToolInvalid, kToolEllipse, kToolTriangle, kToolRightTriangle, kToolPick, kToolCount
};

struct ToolState {
  int tool = kToolZoom;
  int32_t lineWidth = 100;
  uint8_t mark = 'D', fill = 'N';
  POINT anchor = {0, -1}, current = {0, 0}, press = {0, 0};
  POINT stroke[33] = {};
  int strokeCount = 0;
  RECT orbBox = {};
  HCURSOR cursors[14] = {};
  HCURSOR arrow = nullptr, hand = nullptr;
  bool loaded = false;
};
extern ToolState g_tools;

const char* ToolName(int tool);
// The two system cursors and the tools' cursors, once per process.
bool LoadToolCursors();
// The Cursor command: sets the tool and its pen, answers the tool's name.
uint32_t CursorCommand(Reply& r);
// The mouse messages of the display window; true when handled.
bool MouseToolMessage(HWND h, UINT msg, WPARAM w, LPARAM l);
// A client point of the display window in page units.
int32_t PageUnitsY(int y);
int32_t PageUnitsX(int x);
// One point appended to the stroke; at 33 points the inner point that bends
// it least is dropped, so that it keeps 32.
void AddStrokePoint(POINT p);
// The "Draw" report's elements after the name: the stroke's bounds and its
// points, converted; the stroke is emptied.
void WriteStrokeReport(BoundedText& o);

}  // namespace zimage
