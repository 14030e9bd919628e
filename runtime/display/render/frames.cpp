// The drawing primitives of the paint operations. LineTo leaves out its end
// point, so every line here is given one step past its last pixel.
#include "frames.h"

#include <algorithm>

#include "host/system/paths.h"
#include "palette.h"

namespace vorka {

namespace {

int Sign(int v) { return (v > 0) - (v < 0); }

// A line from (x0, y0) to (x1, y1), both end pixels drawn; horizontal,
// vertical or diagonal.
void Line(HDC dc, int x0, int y0, int x1, int y1) {
  MoveToEx(dc, x0, y0, nullptr);
  // A line of one point would have no step and draw nothing, so it gets one to the right. From (2,
  // 5) to (6, 5) the call goes to (7, 5), which LineTo leaves out.
  LineTo(dc, x1 + Sign(x1 - x0) + (x1 == x0 && y1 == y0), y1 + Sign(y1 - y0));
}

// A path through the points, every pixel including the last drawn.
void Path(HDC dc, const POINT* p, int n) {
  MoveToEx(dc, p[0].x, p[0].y, nullptr);
  for (int k = 1; k < n; ++k) LineTo(dc, p[k].x, p[k].y);
  // Needs at least two points: the last segment gives the direction of the extra step.
  POINT last = p[n - 1], before = p[n - 2];
  LineTo(dc, last.x + Sign(last.x - before.x), last.y + Sign(last.y - before.y));
}

// Visits pixel (dx, dy) counted inwards from each of the four corners.
template <typename F>
void AtCorners(const RECT& r, int dx, int dy, F f) {
  // The last column and row inside, because right and bottom are exclusive.
  int x1 = r.right - 1, y1 = r.bottom - 1;
  f(r.left + dx, r.top + dy);
  f(x1 - dx, r.top + dy);
  f(r.left + dx, y1 - dy);
  f(x1 - dx, y1 - dy);
}

// GetPixel answers CLR_INVALID outside the clipping region; such a pixel is left alone instead of
// being mixed with a value that is no colour.
void Blend(HDC dc, int x, int y, COLORREF towards) {
  COLORREF c = GetPixel(dc, x, y);
  if (c != CLR_INVALID) SetPixel(dc, x, y, AverageColors(c, towards));
}

bool Wide(const RECT& r, int n) { return r.right - r.left >= n && r.bottom - r.top >= n; }
// A tab needs room for both corner cuts across and one down.
bool TabFits(const RECT& r, int cut) { return r.right - r.left >= 2 * cut + 1 && r.bottom - r.top >= cut + 1; }

// The octagon with corners cut by two pixels.
void Octagon(HDC dc, const RECT& r, HPEN pen) {
  // The first point comes again as the ninth to close the figure. The step past it ends at (l, t +
  // 1), which is not drawn, so the corner stays cut.
  int l = r.left, t = r.top, x1 = r.right - 1, y1 = r.bottom - 1;
  const POINT p[9] = {{l, t + 2},      {l + 2, t},      {x1 - 2, t}, {x1, t + 2}, {x1, y1 - 2},
                      {x1 - 2, y1},    {l + 2, y1},     {l, y1 - 2}, {l, t + 2}};
  HGDIOBJ old = SelectObject(dc, pen);
  Path(dc, p, 9);
  SelectObject(dc, old);
}

// Five pixels are the least that fit two cuts of two and a side between them. The outline comes
// first because the blend reads back what is on the surface.
void RoundFrameBlended(HDC dc, const RECT& r, HPEN pen, COLORREF blend, bool soft) {
  if (!Wide(r, 5)) return;
  Octagon(dc, r, pen);
  // The pixels cut off at each corner, and with the soft form the three
  // inside the diagonal.
  static const int kOuter[3][2] = {{0, 0}, {1, 0}, {0, 1}}, kInner[3][2] = {{2, 1}, {1, 2}, {2, 2}};
  for (const auto& d : kOuter) AtCorners(r, d[0], d[1], [&](int x, int y) { Blend(dc, x, y, blend); });
  if (soft)
    for (const auto& d : kInner) AtCorners(r, d[0], d[1], [&](int x, int y) { Blend(dc, x, y, blend); });
}

}  // namespace

void FillGradientV(HDC dc, const RECT& r, COLORREF top, COLORREF bottom) {
  TRIVERTEX v[2] = {};
  v[0].x = r.left;
  v[0].y = r.top;
  // The vertex channels have 16 bits, so the 8-bit value goes into the high byte: 0x80 becomes
  // 0x8000.
  v[0].Red = static_cast<COLOR16>(GetRValue(top) << 8);
  v[0].Green = static_cast<COLOR16>(GetGValue(top) << 8);
  v[0].Blue = static_cast<COLOR16>(GetBValue(top) << 8);
  v[1].x = r.right;
  v[1].y = r.bottom;
  v[1].Red = static_cast<COLOR16>(GetRValue(bottom) << 8);
  v[1].Green = static_cast<COLOR16>(GetGValue(bottom) << 8);
  v[1].Blue = static_cast<COLOR16>(GetBValue(bottom) << 8);
  GRADIENT_RECT g = {0, 1};
  GradientFill(dc, v, 2, &g, 1, GRADIENT_FILL_RECT_V);
}

// An empty box, the transparent index or a missing brush paints nothing, so callers may pass boxes
// that shrank away.
void FillItemBox(HDC dc, const RECT& box, uint8_t index) {
  if (index == kTransparentIndex || box.right <= box.left || box.bottom <= box.top) return;
  HBRUSH b = GetColorBrush(index);
  if (!b) return;
  HGDIOBJ old = SelectObject(dc, b);
  PatBlt(dc, box.left, box.top, box.right - box.left, box.bottom - box.top, PATCOPY);
  SelectObject(dc, old);
}

void DrawBevelBox(HDC dc, const RECT& r, HPEN topLeft, HPEN bottomRight) {
  int l = r.left, t = r.top, x1 = r.right - 1, y1 = r.bottom - 1;
  if (x1 < l || y1 < t) return;
  HGDIOBJ old = SelectObject(dc, topLeft);
  // Top-left owns the top row and the left column above the bottom row.
  if (y1 > t) Line(dc, l, y1 - 1, l, t);
  Line(dc, l, t, x1, t);
  SelectObject(dc, bottomRight);
  // In a box one row high the top-left pen keeps that row. In one two rows high the right column
  // between the rows is empty and is skipped.
  if (y1 > t) {
    if (y1 - 1 > t) Line(dc, x1, t + 1, x1, y1 - 1);
    Line(dc, x1, y1, l, y1);
  }
  SelectObject(dc, old);
}

// The corner's colour is read before its neighbours change, and the corner itself is not written.
// Averaging the diagonal pixel twice leaves it about three quarters corner colour: 0 beside a
// corner of 200 becomes 100, then 150.
void DrawSoftCorners(HDC dc, const RECT& r) {
  if (!Wide(r, 2)) return;
  int x1 = r.right - 1, y1 = r.bottom - 1;
  const POINT corner[4] = {{r.left, r.top}, {x1, r.top}, {r.left, y1}, {x1, y1}};
  for (const POINT& c : corner) {
    int sx = c.x == r.left ? 1 : -1, sy = c.y == r.top ? 1 : -1;
    COLORREF cc = GetPixel(dc, c.x, c.y);
    if (cc == CLR_INVALID) continue;
    Blend(dc, c.x + sx, c.y, cc);
    Blend(dc, c.x, c.y + sy, cc);
    COLORREF d = GetPixel(dc, c.x + sx, c.y + sy);
    if (d != CLR_INVALID) SetPixel(dc, c.x + sx, c.y + sy, AverageColors(AverageColors(d, cc), cc));
  }
}

void DrawRoundFrame3D(HDC dc, const RECT& r, HPEN outline, HPEN highlight, HPEN shadow) {
  if (!Wide(r, 5)) return;
  Octagon(dc, r, outline);
  int l = r.left, t = r.top, x1 = r.right - 1, y1 = r.bottom - 1;
  // The inner lines run from two pixels after one corner to two before the next, so they don't
  // touch the outline's diagonals.
  HGDIOBJ old = SelectObject(dc, highlight);
  Line(dc, l + 2, t + 1, x1 - 2, t + 1);
  Line(dc, l + 1, t + 2, l + 1, y1 - 2);
  SelectObject(dc, shadow);
  Line(dc, l + 2, y1 - 1, x1 - 2, y1 - 1);
  Line(dc, x1 - 1, t + 2, x1 - 1, y1 - 2);
  SelectObject(dc, old);
}

void DrawRoundFrameSoft(HDC dc, const RECT& r, HPEN pen, COLORREF blend) { RoundFrameBlended(dc, r, pen, blend, true); }
void DrawRoundFrameHard(HDC dc, const RECT& r, HPEN pen, COLORREF blend) { RoundFrameBlended(dc, r, pen, blend, false); }

void DrawTabOutline(HDC dc, const RECT& r, HPEN pen) {
  const int c = 3;
  if (!TabFits(r, c)) return;
  int l = r.left, t = r.top, x1 = r.right - 1, y1 = r.bottom - 1;
  const POINT p[6] = {{l, y1}, {l, t + c}, {l + c, t}, {x1 - c, t}, {x1, t + c}, {x1, y1}};
  HGDIOBJ old = SelectObject(dc, pen);
  Path(dc, p, 6);
  SelectObject(dc, old);
}

// The highlight ends one pixel before the shadow's first point on the top row, so the two pens
// meet without overlapping.
void DrawTabOutline3D(HDC dc, const RECT& r, HPEN highlight, HPEN shadow) {
  const int c = 5;
  if (!TabFits(r, c)) return;
  int l = r.left, t = r.top, x1 = r.right - 1, y1 = r.bottom - 1;
  const POINT left[4] = {{l, y1}, {l, t + c}, {l + c, t}, {x1 - c - 1, t}};
  const POINT right[3] = {{x1 - c, t}, {x1, t + c}, {x1, y1}};
  HGDIOBJ old = SelectObject(dc, highlight);
  Path(dc, left, 4);
  SelectObject(dc, shadow);
  Path(dc, right, 3);
  SelectObject(dc, old);
}

void MarkCornerPixels(HDC dc, const RECT& r) {
  if (!Wide(r, 2)) return;
  COLORREF c = TableColor(0x44);
  static const int kOuter[3][2] = {{0, 0}, {1, 0}, {0, 1}};
  for (const auto& d : kOuter) AtCorners(r, d[0], d[1], [&](int x, int y) { SetPixel(dc, x, y, c); });
}

void DrawRoundBandFrame(HDC dc, const RECT& r, int thickness, HBRUSH brush) {
  if (thickness <= 0 || !Wide(r, 2)) return;
  // At most half the shorter side, rounded up: in a box 7 high a thickness of 10 becomes 4. Top
  // and bottom bands then cover everything, and the side bands come out empty and are skipped.
  int w = std::min<int>(thickness, (std::min(r.right - r.left, r.bottom - r.top) + 1) / 2);
  const RECT bands[4] = {{r.left, r.top, r.right, r.top + w},
                         {r.left, r.bottom - w, r.right, r.bottom},
                         {r.left, r.top + w, r.left + w, r.bottom - w},
                         {r.right - w, r.top + w, r.right, r.bottom - w}};
  for (const RECT& b : bands)
    if (b.right > b.left && b.bottom > b.top) FillRect(dc, &b, brush);
  COLORREF c = TableColor(0x44);
  static const int kOuter[3][2] = {{0, 0}, {1, 0}, {0, 1}};
  for (const auto& d : kOuter) AtCorners(r, d[0], d[1], [&](int x, int y) { Blend(dc, x, y, c); });
}

// The arrow is sized by a quarter of the shorter side. In a 16 x 16 box at the origin s is 4, and
// the up arrow has its tip at (8, 5) and its base from (4, 9) to (12, 9). A side under 4 pixels
// draws nothing.
void DrawScrollArrowShape(HDC dc, const RECT& r, bool up, COLORREF colour) {
  int w = r.right - r.left, h = r.bottom - r.top;
  int s = std::min(w, h) / 4;
  if (s < 1) return;
  int cx = r.left + w / 2, cy = r.top + h / 2;
  int tip = up ? cy - s / 2 - 1 : cy + s / 2 + 1, base = up ? tip + s : tip - s;
  const POINT p[3] = {{cx - s, base}, {cx + s, base}, {cx, tip}};
  // The stock DC brush and pen take their colour from the device context, so no object has to be
  // created or deleted; the old colours and objects are put back at the end.
  HGDIOBJ oldBrush = SelectObject(dc, GetStockObject(DC_BRUSH));
  HGDIOBJ oldPen = SelectObject(dc, GetStockObject(DC_PEN));
  COLORREF b = SetDCBrushColor(dc, colour), pc = SetDCPenColor(dc, colour);
  Polygon(dc, p, 3);
  SetDCBrushColor(dc, b);
  SetDCPenColor(dc, pc);
  SelectObject(dc, oldPen);
  SelectObject(dc, oldBrush);
}

void DrawScrollArrow(HDC dc, const RECT& r, bool up) {
  RECT e = r;
  FillRect(dc, &e, GetSysColorBrush(COLOR_BTNFACE));
  DrawEdge(dc, &e, EDGE_RAISED, BF_RECT);
  DrawScrollArrowShape(dc, r, up, GetSysColor(COLOR_BTNTEXT));
}

// The integer division would give 0 for a small printer factor, and 0 means the screen here, hence
// the minimum of 1. A factor of 600 gives 2.
int PrinterFrameWidth() { return DisplayFactor == 1 ? 0 : std::max<int>(1, static_cast<int>(DisplayFactor / 256)); }

void DrawSunkenFrame(HDC dc, RECT& box) {
  int w = PrinterFrameWidth();
  if (!w) {
    DrawEdge(dc, &box, EDGE_SUNKEN, BF_RECT);
    InflateRect(&box, -2, -2);
    return;
  }
  // Each fill covers the whole remaining box and the next, smaller one leaves a strip of it
  // showing, so the order of the fills makes the frame. With w 1 a box 0..20 ends as 3..17; on the
  // screen DrawEdge takes 2 from each side.
  FillItemBox(dc, box, 14);
  InflateRect(&box, -w, -w);
  FillItemBox(dc, box, 36);
  box.right -= w; box.bottom -= w;
  FillItemBox(dc, box, 13);
  box.left += w; box.top += w;
  FillItemBox(dc, box, 14);
  box.right -= w; box.bottom -= w;
  FillItemBox(dc, box, 0);
  box.left += w; box.top += w;
}

void DrawRaisedFrame(HDC dc, RECT& box) {
  int w = PrinterFrameWidth();
  if (!w) {
    DrawEdge(dc, &box, EDGE_RAISED, BF_RECT);
    InflateRect(&box, -2, -2);
    return;
  }
  // The same nested fills as the sunken frame, but starting with the right and bottom strips. With
  // w 1 a box 0..20 ends as 3..18.
  FillItemBox(dc, box, 0);
  box.right -= w; box.bottom -= w;
  FillItemBox(dc, box, 14);
  box.left += w; box.top += w;
  FillItemBox(dc, box, 13);
  box.right -= w; box.bottom -= w;
  FillItemBox(dc, box, 36);
  box.left += w; box.top += w;
  FillItemBox(dc, box, 14);
  box.left += w; box.top += w;
}

}  // namespace vorka
