// Drawing primitives shared by the paint operations and the region, edit
// and printing code: bevels, rounded frames, tabs, softened corners,
// gradients, scroll-bar arrows, the frames that also work at printer scale.
// GUI thread; every rectangle is {left, top, right, bottom} with right and
// bottom exclusive.
#pragma once
#include <windows.h>

#include <cstdint>

namespace vorka {

// Two vertices, top colour first; rows truncate as GradientFill does.
void FillGradientV(HDC dc, const RECT& r, COLORREF top, COLORREF bottom);
// The box in the brush of a colour index; 0x5f paints nothing.
void FillItemBox(HDC dc, const RECT& box, uint8_t index);

// One ring: the top and left lines in `topLeft`, the bottom and right lines
// (one pixel inside the box) in `bottomRight`.
void DrawBevelBox(HDC dc, const RECT& r, HPEN topLeft, HPEN bottomRight);
// The two pixels beside each corner become the average of their colour and
// the corner's; the diagonal pixel the average of its blend and the corner.
void DrawSoftCorners(HDC dc, const RECT& r);
// An octagon with corners cut by two pixels: outline, then the highlight
// inside the top and left sides and the shadow inside the bottom and right.
void DrawRoundFrame3D(HDC dc, const RECT& r, HPEN outline, HPEN highlight, HPEN shadow);
// The octagon in one pen, its corner pixels blended towards `blend`: six a
// corner (soft) or three (hard).
void DrawRoundFrameSoft(HDC dc, const RECT& r, HPEN pen, COLORREF blend);
void DrawRoundFrameHard(HDC dc, const RECT& r, HPEN pen, COLORREF blend);
// From the bottom-left up, across the top and down the right, open at the
// bottom: one pen with corners cut by 3, or highlight (left, top) and
// shadow (right) with corners cut by 5.
void DrawTabOutline(HDC dc, const RECT& r, HPEN pen);
void DrawTabOutline3D(HDC dc, const RECT& r, HPEN highlight, HPEN shadow);
// Three outer pixels of each corner in colour 0x44.
void MarkCornerPixels(HDC dc, const RECT& r);
// Bands of `thickness` inside r in the brush, corners blended towards 0x44.
void DrawRoundBandFrame(HDC dc, const RECT& r, int thickness, HBRUSH brush);
// A classic arrow button: face fill, raised edge and the arrow.
void DrawScrollArrowShape(HDC dc, const RECT& r, bool up, COLORREF colour);
void DrawScrollArrow(HDC dc, const RECT& r, bool up);

// The thumb of a drawn vertical scroll bar {total|visible|position} in a
// box `boxHeight` high with arrows `arrow` high: none when everything is
// visible or the track is shorter than an arrow.
struct ScrollBarThumb {
  int top, height;  // from the box's top
  bool shown;
};
ScrollBarThumb ItemScrollBarThumb(int boxHeight, int arrow, uint64_t total, uint64_t visible, uint64_t position);
// The region that last drew a scroll-bar item (-1 none), for the pointer.
extern int32_t ScrollBarItemRegion;
// Regions B and A with frozen panes: whether a box (region coordinates,
// before scrolling) crosses a pane boundary; such a bar is drawn empty.
// Null while no region has frozen panes.
extern bool (*CrossesFrozenPane)(int32_t regionId, const RECT& box);

// Frames inside the box, which then shrinks to their inside: DrawEdge on the
// screen (display factor 1), bands of the frame width at printer scale.
void DrawSunkenFrame(HDC dc, RECT& box);
void DrawRaisedFrame(HDC dc, RECT& box);
// The frame width in device pixels at the current display factor (0 on the
// screen).
int PrinterFrameWidth();

}  // namespace vorka
