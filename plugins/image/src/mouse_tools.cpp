// The display window's mouse tools: the press, the previews while the
// button is held (drawn by inversion or erased by painting the page again
// inside the same regions, never from a saved copy), the release with its
// result in page units and the event for the program.
#include "mouse_tools.h"

#include <cstring>

#include "annotations.h"
#include "viewer.h"
#include "viewer_dialogs.h"

namespace zimage {

// Turns a left-button drag into four numbers in g_plugin.gesture and an event, with one drag at a
// time held in the shared g_tools. CursorCommand sets the tool and pen; Press then stores the
// anchor, Move replaces the preview between anchor and current, and Release takes it away and acts
// on the result. An anchor.y of -1 means that no drag is in progress. Erasing rebuilds the old
// preview from the same points, tool and pen, so current may change only once the old preview is
// gone.
ToolState g_tools;

namespace {

// The three tables are indexed by CursorTool, so a change to the enum's order has to be made in
// each of them and in the cursor resources.
const char* const kToolNames[kToolCount] = {"Zoom",  "Select",  "Draw",    "Arrow",   "Line",
                                            "Crop",  "Valid",   "Rectangle", "Orb",   "Total",
                                            "Invalid", "Ellipse", "Triangle", "Right Triangle", "Pick"};
const uint32_t kToolEvents[kToolCount] = {4,     0x4000, 8,     0x80,  0x40,    0x2000,  0x1000, 0x100,
                                          0x10,  0x200,  0x400, 0x20,  0x20000, 0x40000, 0x800};
// The annotation shape each preview draws (0: none of them).
const char kToolShapes[kToolCount] = {0, 0, 0, 'A', 'L', 0, 'V', 'R', 'O', 'C', 'M', 'O', 'I', 'S', 0};

// Null when there is no document, no page, or current lies past the last page; callers test for it
// before they touch g_doc.
PageRecord* Current() {
  if (!g_doc || !g_doc->count || g_doc->current >= g_doc->count) return nullptr;
  return &g_doc->pages[g_doc->current];
}

bool IsBand(int t) { return t == kToolZoom || t == kToolCrop || t == kToolSelect; }
bool IsShape(int t) { return kToolShapes[t] != 0; }

// Screen pixels per page unit, multiplied by kScaleOne. It reads g_doc unchecked, so call it only
// with a page that Current() returned.
int PageFactor(const PageRecord& r) { return MulDiv(int(r.scale), int(g_doc->sdpi), 7200); }

POINT Clamp(LPARAM l) {
  // The casts to short keep the sign: during capture the mouse can be left of the window, and
  // 0xFFFB has to read as -5, which becomes 0, and not as 65531.
  POINT p = {short(LOWORD(l)), short(HIWORD(l))};
  PageRecord* r = Current();
  // Without a page both limits are 0, so the press and the release land on (0, 0) and the drag
  // counts as not moved.
  int h = r ? DisplayedHeight(*r) : 0, w = r ? DisplayedWidth(*r) : 0;
  if (p.x < 0) p.x = 0;
  if (p.y < 0) p.y = 0;
  if (p.x > w) p.x = w;
  if (p.y > h) p.y = h;
  return p;
}

int PenWidth() {
  PageRecord* r = Current();
  if (!r) return 0;
  // lineWidth is in 1/7200 inch and grows with the zoom. The default of 100 at scale kScaleOne and
  // 96 dpi gives 100 * 96 / 7200, rounded to 1 pixel; a width of 20 rounds to 0.
  return MulDiv(MulDiv(g_tools.lineWidth, int(r->scale), int(kScaleOne)), int(g_doc->sdpi), 7200);
}

// The page painted again inside a region of the display window (the
// background where the page does not reach).
void RepaintRegion(HDC dc, HRGN region) {
  if (!region) return;
  int saved = SaveDC(dc);
  // The clip limits the painting to the region, and RestoreDC lifts it again. GDI works with a
  // copy, so the region still belongs to the caller.
  ExtSelectClipRgn(dc, region, RGN_AND);
  PaintPage(dc, true);
  HBRUSH b = (HBRUSH)GetStockObject(WHITE_BRUSH);
  if (g_viewer.background) b = g_viewer.background;
  FillRgn(dc, region, b);
  RestoreDC(dc, saved);
}

HRGN EmptyRegion() { return CreateRectRgn(0, 0, 0, 0); }

// The regions of a shape preview: the outline (the edges widened with the
// pen) and the fill (the polygon itself).
struct Preview {
  HRGN outline = nullptr, fill = nullptr;
  // The regions go with the Preview, so BuildPreview can give up half way without a leak. Pass it
  // by reference: a copy would delete the same handles twice.
  ~Preview() {
    if (outline) DeleteObject(outline);
    if (fill) DeleteObject(fill);
  }
};

// Newton's method from above, rounded down. For 25 the steps are 25, 13, 7, 5, and it stops when
// the next value no longer falls. Zero and negative input give 0, which also keeps the division
// valid.
int64_t IntegerRoot(int64_t n) {
  if (n <= 0) return 0;
  int64_t r = n;
  for (;;) {
    int64_t next = (r + n / r) / 2;
    if (next >= r) return r;
    r = next;
  }
}

// The circle or ellipse of the Orb and Ellipse tools around the anchor; the
// box is remembered for the release. False when nothing is drawn.
bool RoundBox(POINT a, POINT p, RECT* box) {
  int64_t dx = a.x - p.x, dy = a.y - p.y;
  int64_t r = IntegerRoot(dx * dx + dy * dy);
  if (!r) return false;
  // The Orb is a circle through p. For the Ellipse the radii are stretched by the drag's slope: dx
  // 30 and dy 40 give r = 50, ra = 50 * 30 / 40 = 37 and rb = 50 * 40 / 30 = 66.
  int64_t ra = r, rb = r;
  if (g_tools.tool == kToolEllipse) {
    // A straight drag would divide by zero below, so an ellipse needs movement on both axes.
    if (!dx || !dy) return false;
    int64_t ax = dx < 0 ? -dx : dx, ay = dy < 0 ? -dy : dy;
    ra = r * ax / ay;
    rb = r * ay / ax;
  }
  *box = {int(a.x - ra), int(a.y - rb), int(a.x + ra), int(a.y + rb)};
  g_tools.orbBox = *box;
  return true;
}

bool BuildPreview(HDC dc, POINT a, POINT p, Preview& v) {
  int w = PenWidth();
  char shape = kToolShapes[g_tools.tool];
  if (shape == 'O') {
    RECT box;
    if (!RoundBox(a, p, &box)) return false;
    // The ring is the outer ellipse minus one inset by the pen on each side; at least one pixel is
    // used so that a thin pen still shows.
    int s = w < 1 ? 1 : w;
    v.outline = CreateEllipticRgn(box.left, box.top, box.right, box.bottom);
    v.fill = CreateEllipticRgn(box.left + s, box.top + s, box.right - s, box.bottom - s);
    if (v.outline && v.fill) CombineRgn(v.outline, v.outline, v.fill, RGN_DIFF);
    return v.outline && v.fill;
  }
  int x0 = a.x, y0 = a.y, x1 = p.x, y1 = p.y;
  if (shape == 'L') {
    // The band's corners stay inside the window at its top and left edges.
    int fx = (x1 > x0 ? x1 - x0 : x0 - x1) / 64 + 1, fy = (y1 > y0 ? y1 - y0 : y0 - y1) / 64 + 1;
    // The margin grows with the length of the line. From (0, 0) to (640, 0) fx is 11 and fy is 1,
    // so the preview runs from (1, 11) to (640, 11). Only the local copies move; the anchor and
    // the result do not.
    if (x0 < fy) x0 = fy;
    if (x1 < fy) x1 = fy;
    if (y0 < fx) y0 = fx;
    if (y1 < fx) y1 = fx;
  }
  bool lines = shape == 'C' || shape == 'M';
  HPEN pen = CreatePreviewPen(w < 1 ? 1 : w, 0, lines);
  if (!pen) return false;
  HGDIOBJ old = SelectObject(dc, pen);
  // Saved after the pen is selected, so RestoreDC resets the fill mode but leaves the pen in place
  // until SelectObject puts the old one back. A pen must be out of the DC before it is deleted.
  int saved = SaveDC(dc);
  SetPolyFillMode(dc, ALTERNATE);
  BeginPath(dc);
  DrawAnnotationShape(dc, uint32_t(shape), 0, x0, y0, x1, y1);
  EndPath(dc);
  // PathToRegion uses up the path, which is why the shape is drawn a second time for the outline.
  // The shapes 'C' and 'M' are made of open lines and get an empty fill.
  v.fill = lines ? EmptyRegion() : PathToRegion(dc);
  BeginPath(dc);
  DrawAnnotationShape(dc, uint32_t(shape), 0, x0, y0, x1, y1);
  EndPath(dc);
  WidenPath(dc);
  v.outline = PathToRegion(dc);
  RestoreDC(dc, saved);
  SelectObject(dc, old);
  DeleteObject(pen);
  if (!v.fill) v.fill = EmptyRegion();
  return v.outline != nullptr;
}

void PaintPreview(HDC dc, const Preview& v) {
  if (g_tools.mark == 'N') {
    // With mark 'N' the fill letter plays no part. A pen that rounds to 0 pixels inverts the whole
    // shape instead of its edge.
    InvertRgn(dc, PenWidth() == 0 ? v.fill : v.outline);
    return;
  }
  HBRUSH markBrush = LetterSolidBrush(g_tools.mark);
  // The fill goes first so that the outline lies on top where the two overlap. A fill of 'N'
  // leaves the inside as it is.
  if (g_tools.fill != 'N') {
    HBRUSH fillBrush = LetterFillBrush(g_tools.fill, 24);
    if (fillBrush) {
      FillRgn(dc, v.fill, fillBrush);
      DeleteObject(fillBrush);
    }
  }
  if (markBrush) {
    FillRgn(dc, v.outline, markBrush);
    DeleteObject(markBrush);
  }
}

// Draws (erase false) or takes away (erase true) the preview of the shape
// between the anchor a and p.
void ShapePreview(HDC dc, POINT a, POINT p, bool erase) {
  // Nothing is drawn for a zero-length drag, so the first erase after a press has nothing to undo
  // either.
  if (p.x == a.x && p.y == a.y) return;
  Preview v;
  if (!BuildPreview(dc, a, p, v)) return;
  if (g_tools.mark == 'N') {
    PaintPreview(dc, v);  // inverting again erases
  } else if (erase) {
    // Inside and edge are joined so that one repaint removes both.
    CombineRgn(v.outline, v.outline, v.fill, RGN_OR);
    RepaintRegion(dc, v.outline);
  } else {
    PaintPreview(dc, v);
  }
}

// Takes its corners in either order. Inverting the same span twice restores it, and a span without
// area draws nothing, which Move relies on.
void InvertSpan(HDC dc, int xa, int ya, int xb, int yb) {
  RECT r = {xa < xb ? xa : xb, ya < yb ? ya : yb, xa < xb ? xb : xa, ya < yb ? yb : ya};
  if (r.right > r.left && r.bottom > r.top) InvertRect(dc, &r);
}

// The stroke's outline: the polyline widened with the pen, round ends.
HRGN StrokeOutline(HDC dc) {
  // One point has no outline, so the result is null until the first move adds a second. The caller
  // deletes the region.
  if (g_tools.strokeCount < 2) return nullptr;
  int w = PenWidth();
  HPEN pen = CreateStrokePen(w < 1 ? 1 : w, 0);
  if (!pen) return nullptr;
  HGDIOBJ old = SelectObject(dc, pen);
  int saved = SaveDC(dc);
  BeginPath(dc);
  Polyline(dc, g_tools.stroke, g_tools.strokeCount);
  EndPath(dc);
  WidenPath(dc);
  HRGN r = PathToRegion(dc);
  RestoreDC(dc, saved);
  SelectObject(dc, old);
  DeleteObject(pen);
  return r;
}

int64_t Square(int64_t x, int64_t y) { return x * x + y * y; }

// Move calls this with the next point. Release calls it with finish set, which takes the stroke
// off the screen without using p and leaves the points for WriteStrokeReport.
void TrackFreehand(HDC dc, POINT p, bool finish) {
  HRGN before = StrokeOutline(dc);
  if (finish) {
    if (before) {
      if (g_tools.mark == 'N') InvertRgn(dc, before);
      else RepaintRegion(dc, before);
      DeleteObject(before);
    }
    return;
  }
  AddStrokePoint(p);
  HRGN after = StrokeOutline(dc);
  if (g_tools.mark == 'N') {
    if (after) {
      // Only pixels that differ between the old and the new outline are inverted. Inverting both
      // in full would give the same picture with more flicker.
      if (before) CombineRgn(after, after, before, RGN_XOR);
      InvertRgn(dc, after);
    }
  } else {
    if (before && after) {
      // The new outline need not cover the old one, because AddStrokePoint may drop an inner
      // point. What is no longer covered gets the page back before the new outline is filled.
      HRGN gone = EmptyRegion();
      CombineRgn(gone, before, after, RGN_DIFF);
      RepaintRegion(dc, gone);
      DeleteObject(gone);
    }
    // The polyline drawn as its own outline region, so that what is drawn
    // is exactly what the next step and the release paint over.
    HBRUSH mark = LetterSolidBrush(g_tools.mark);
    if (mark && after) FillRgn(dc, after, mark);
    if (mark) DeleteObject(mark);
  }
  if (before) DeleteObject(before);
  if (after) DeleteObject(after);
}

// The order is top, left, bottom, right, with y before x, and CropToSelection reads it back in
// that order.
void SetResult(int32_t y0, int32_t x0, int32_t y1, int32_t x1) {
  g_plugin.gesture[0] = y0;
  g_plugin.gesture[1] = x0;
  g_plugin.gesture[2] = y1;
  g_plugin.gesture[3] = x1;
}

void CropToSelection() {
  PageRecord* r = Current();
  if (!r) return;
  const int32_t* g = g_plugin.gesture;
  // From 1/7200 inch to image pixels: at 300 pixels per inch a value of 3600 becomes 150. The
  // edges are rounded first and then subtracted, so the size agrees with the rounded corners.
  int top = MulDiv(g[0], int(r->piy), 7200), left = MulDiv(g[1], int(r->pix), 7200);
  int height = MulDiv(g[2], int(r->piy), 7200) - top, width = MulDiv(g[3], int(r->pix), 7200) - left;
  if (top < 0 || left < 0 || height <= 0 || width <= 0) return;
  CropToRectangle(g_doc->current, true, uint32_t(top), uint32_t(left), uint32_t(height), uint32_t(width));
  FitWhole(g_doc->current);
  RefreshView();
}

// Picks the smaller of the two ratios so that the whole rectangle fits. An 800 by 600 client and a
// 200 by 100 drag give 4 and 6 times the old scale, so 4 is used. Release has already refused a
// drag without width or height.
void ZoomToRectangle(POINT a, POINT p) {
  PageRecord* r = Current();
  if (!r) return;
  int w = a.x > p.x ? a.x - p.x : p.x - a.x, h = a.y > p.y ? a.y - p.y : p.y - a.y;
  int top = a.y < p.y ? a.y : p.y, left = a.x < p.x ? a.x : p.x;
  uint32_t old = r->scale ? r->scale : 1;
  int64_t sw = MulDiv(g_viewer.clientW, int(old), w), sh = MulDiv(g_viewer.clientH, int(old), h);
  // An overflow (-1) holds at the largest zoom.
  if (sw < 0) sw = kScaleMax;
  if (sh < 0) sh = kScaleMax;
  int64_t s = sw < sh ? sw : sh;
  if (s > int64_t(kScaleMax)) s = kScaleMax;
  if (s < 1) s = 1;
  uint32_t now = uint32_t(s);
  // The rectangle's corner becomes the new scroll position. With the scale four times larger, a
  // top of 50 on an unscrolled page moves uly to 200.
  r->uly = MulDiv(top + r->uly, int(now), int(old));
  r->ulx = MulDiv(left + r->ulx, int(now), int(old));
  r->scale = now;
  UpdateScrollAndTitle();
  UpdateToolbarState();
  if (g_viewer.display) {
    InvalidateRect(g_viewer.display, nullptr, FALSE);
    UpdateWindow(g_viewer.display);
  }
  PostViewerEvent(kToolEvents[kToolZoom]);
}

HCURSOR ToolCursor() {
  // cursors holds 14 entries and Pick is tool 14, so it has to be answered before the array is
  // indexed.
  if (g_tools.tool == kToolPick) return g_tools.arrow;
  return g_tools.cursors[g_tools.tool];
}

void Press(HWND h, LPARAM l) {
  // Capture brings the moves and the release here even when the mouse leaves the window.
  SetCapture(h);
  POINT p = Clamp(l);
  // Setting the anchor starts the drag. This relies on Clamp raising negative coordinates to 0, so
  // that a press is not mistaken for the -1 that means idle.
  g_tools.anchor = g_tools.current = g_tools.press = p;
  g_tools.stroke[0] = p;
  g_tools.strokeCount = 1;
  if (g_tools.tool == kToolPick) {
    PostViewerEvent(0x100000);  // "Down"
    if (g_tools.hand) SetCursor(g_tools.hand);
  }
}

void Move(HWND h, WPARAM w, LPARAM l) {
  if (!(w & MK_LBUTTON) || g_tools.anchor.y == -1) return;
  // Windows sends no WM_SETCURSOR while the mouse is captured, so the cursor is set here.
  if (HCURSOR c = g_tools.tool == kToolPick ? g_tools.hand : ToolCursor()) SetCursor(c);
  POINT p = Clamp(l);
  int t = g_tools.tool;
  if (t == kToolPick) {
    g_tools.current = p;
    return;
  }
  HDC dc = GetDC(h);
  // Leaves current alone, so that it still describes the preview on the screen.
  if (!dc) return;
  const POINT a = g_tools.anchor, c = g_tools.current;
  if (t == kToolDraw) {
    TrackFreehand(dc, p, false);
  } else if (IsShape(t)) {
    // The old preview goes before the new one is drawn; in the other order the erase would cut
    // into the new shape.
    ShapePreview(dc, a, c, true);
    ShapePreview(dc, a, p, false);
  } else if (IsBand(t)) {
    // Only the change is inverted. With anchor (10, 10), current (50, 50) and p (60, 70), the
    // first strip is x 10 to 50, y 50 to 70 and the second x 50 to 60, y 10 to 70. A shrinking
    // band works alike, since its strips are inverted back.
    InvertSpan(dc, a.x, c.y, c.x, p.y);
    InvertSpan(dc, c.x, a.y, p.x, p.y);
  }
  ReleaseDC(h, dc);
  g_tools.current = p;
}

void Release(HWND h, LPARAM l) {
  if (g_tools.anchor.y == -1) return;
  const POINT a = g_tools.anchor, c = g_tools.current;
  POINT p = Clamp(l);
  // The drag is closed before anything else happens; a and c were copied above because the preview
  // still has to be erased with them.
  g_tools.anchor.y = -1;
  ReleaseCapture();
  int t = g_tools.tool;
  if (t == kToolPick) {
    if (g_tools.arrow) SetCursor(g_tools.arrow);
    int32_t Y = PageUnitsY(p.y), X = PageUnitsX(p.x);
    if (g_viewer.standalone) {
      // A click has no size, so the dialog gets a square of 3600 units, half an inch, centred on
      // the point. A program gets the bare point twice.
      SetResult(Y - 1800, X - 1800, Y + 1800, X + 1800);
      RunAnnotateDialog();
    } else {
      SetResult(Y, X, Y, X);
      PostViewerEvent(kToolEvents[kToolPick]);
    }
    return;
  }
  HDC dc = GetDC(h);
  if (!dc) return;
  if (IsBand(t)) InvertSpan(dc, a.x, a.y, c.x, c.y);  // the band goes first
  // Judged by the end points alone: a drag that returns exactly to its anchor has no result and
  // posts no event.
  bool moved = p.x != a.x || p.y != a.y;
  if (t == kToolDraw) {
    TrackFreehand(dc, p, true);
    ReleaseDC(h, dc);
    if (moved) PostViewerEvent(kToolEvents[kToolDraw]);
    return;
  }
  if (IsShape(t)) ShapePreview(dc, a, c, true);
  ReleaseDC(h, dc);
  if (!moved) return;
  // A band needs an area; ZoomToRectangle divides by both sides.
  if (IsBand(t) && (p.x == a.x || p.y == a.y)) return;
  if (t == kToolZoom) {
    ZoomToRectangle(a, p);
    return;
  }
  if (t == kToolOrb || t == kToolEllipse) {
    // The box is computed anew from the release point, which may differ from the last move. Its
    // edges are not clamped, so a circle near the top left can have negative edges.
    RECT box;
    if (!RoundBox(a, p, &box)) return;
    SetResult(PageUnitsY(box.top), PageUnitsX(box.left), PageUnitsY(box.bottom), PageUnitsX(box.right));
  } else if (t == kToolCrop || t == kToolSelect) {
    // Corners are sorted, so a drag up and to the left gives the same rectangle as one down and to
    // the right.
    SetResult(PageUnitsY(a.y < p.y ? a.y : p.y), PageUnitsX(a.x < p.x ? a.x : p.x), PageUnitsY(a.y < p.y ? p.y : a.y),
              PageUnitsX(a.x < p.x ? p.x : a.x));
    if (g_viewer.standalone) {
      if (t == kToolCrop) CropToSelection();
      else RunAnnotateDialog();
      return;
    }
  } else {
    // These keep the order press, then release, so that the direction of a line or arrow is not
    // lost.
    SetResult(PageUnitsY(a.y), PageUnitsX(a.x), PageUnitsY(p.y), PageUnitsX(p.x));
  }
  PostViewerEvent(kToolEvents[t]);
}

// Compares without regard to ASCII case. Text after the word is accepted, and input shorter than
// the word fails before a byte past its end is read.
bool StartsWith(const uint8_t* p, uint32_t n, const char* word) {
  size_t k = strlen(word);
  if (n < k) return false;
  for (size_t i = 0; i < k; ++i) {
    uint8_t a = p[i], b = uint8_t(word[i]);
    if (a >= 'a' && a <= 'z') a = uint8_t(a - 32);
    if (b >= 'a' && b <= 'z') b = uint8_t(b - 32);
    if (a != b) return false;
  }
  return true;
}

// The first letter decides, in either case. Only T and R stand for two tools, and there the full
// name is needed: "Tri" still means Total and "Right" still means Rectangle. Empty or unknown
// names keep the current tool.
int ToolFromName(const uint8_t* p, uint32_t n, int keep) {
  if (!n) return keep;
  switch (p[0] | 0x20) {
    case 'a': return kToolArrow;
    case 'c': return kToolCrop;
    case 'd': return kToolDraw;
    case 'e': return kToolEllipse;
    case 'i': return kToolInvalid;
    case 'l': return kToolLine;
    case 'o': return kToolOrb;
    case 'p': return kToolPick;
    case 's': return kToolSelect;
    case 'v': return kToolValid;
    case 'z': return kToolZoom;
    case 't': return StartsWith(p, n, "Triangle") ? kToolTriangle : kToolTotal;
    case 'r': return StartsWith(p, n, "Right Triangle") ? kToolRightTriangle : kToolRectangle;
    default: return keep;
  }
}

uint8_t ColourLetter(const uint8_t* p, uint32_t n, uint8_t keep) {
  if (!n) return keep;
  // Brown has to be tested first, or it would end as 'B' like any other name with that initial.
  if (StartsWith(p, n, "BROWN")) return 'F';
  uint8_t c = p[0];
  return (c >= 'a' && c <= 'z') ? uint8_t(c - 32) : c;
}

}  // namespace

void AddStrokePoint(POINT p) {
  // The array has 33 places, so the count is brought to 32 at most before the new point is
  // written.
  if (g_tools.strokeCount < 0 || g_tools.strokeCount > 32) g_tools.strokeCount = 32;
  g_tools.stroke[g_tools.strokeCount++] = p;
  if (g_tools.strokeCount < 33) return;
  // The inner point whose removal bends the stroke least goes (the last
  // such on ties); the first and the newest always stay.
  int drop = 1;
  int64_t best = -1;
  for (int i = 1; i <= 31; ++i) {
    const POINT &a = g_tools.stroke[i - 1], &b = g_tools.stroke[i], &c = g_tools.stroke[i + 1];
    // Equals the squared length of 2b - a - c, so it is never negative and best = -1 can mean
    // unset. For (0, 0), (10, 0), (20, 0) it is 200 + 200 - 400 = 0; with the middle point at (10,
    // 5) it is 250 + 250 - 400 = 100.
    int64_t v = 2 * Square(b.x - a.x, b.y - a.y) + 2 * Square(c.x - b.x, c.y - b.y) - Square(c.x - a.x, c.y - a.y);
    if (best < 0 || v <= best) {
      best = v;
      drop = i;
    }
  }
  memmove(&g_tools.stroke[drop], &g_tools.stroke[drop + 1], sizeof(POINT) * size_t(32 - drop));
  g_tools.strokeCount = 32;
}

const char* ToolName(int tool) { return tool >= 0 && tool < kToolCount ? kToolNames[tool] : "Zoom"; }

// Adds the scroll position, then undoes PageFactor. Without a page, or when the factor rounds to
// 0, the answer is 0.
int32_t PageUnitsY(int y) {
  PageRecord* r = Current();
  int k = r ? PageFactor(*r) : 0;
  return k ? MulDiv(r->uly + y, int(kScaleOne), k) : 0;
}
int32_t PageUnitsX(int x) {
  PageRecord* r = Current();
  int k = r ? PageFactor(*r) : 0;
  return k ? MulDiv(r->ulx + x, int(kScaleOne), k) : 0;
}

bool LoadToolCursors() {
  if (g_tools.loaded) return true;
  if (g_plugin.webDisplay) {
    // A web display has no window to show a cursor in: each tool keeps a
    // small number of its own (1 to 16) in its cursor's place.
    for (int i = 0; i < 14; ++i) g_tools.cursors[i] = (HCURSOR)(uintptr_t)(i + 1);
    g_tools.arrow = (HCURSOR)(uintptr_t)15;
    g_tools.hand = (HCURSOR)(uintptr_t)16;
    g_tools.loaded = true;
    return true;
  }
  g_tools.arrow = LoadCursorA(nullptr, (LPCSTR)IDC_ARROW);
  g_tools.hand = LoadCursorA(nullptr, (LPCSTR)IDC_HAND);
  if (!g_tools.arrow || !g_tools.hand) return false;
  for (int i = 0; i < 14; ++i) {
    // Resource numbers follow the enum, 10000 for Zoom to 10013 for Right Triangle. On a failure
    // loaded stays false, so the next call tries again.
    g_tools.cursors[i] = LoadCursorA(g_plugin.module, MAKEINTRESOURCEA(10000 + i));
    if (!g_tools.cursors[i]) return false;
  }
  g_tools.loaded = true;
  return true;
}

uint32_t CursorCommand(Reply& r) {
  auto answer = [&] { return r.text(ToolName(g_tools.tool)); };
  // An empty command changes nothing and serves as a query for the current tool.
  if (!r.length || !LoadToolCursors()) return answer();
  if (r.buffer[0] != 0x01) {
    g_tools.tool = ToolFromName(r.buffer, r.length, g_tools.tool);
    return answer();
  }
  // {tool|width|mark|fill}: missing elements keep their settings.
  const uint8_t* end = r.buffer + r.length - (r.buffer[r.length - 1] == 0x02 ? 1 : 0);
  const uint8_t* c = r.buffer + 1;
  // Reaching end is still allowed, so that an empty last element counts as one. The elements
  // "Line", "200", an empty one and "W" set the tool, the width and the fill, and keep the mark.
  for (int k = 0; k < 4 && c <= end; ++k) {
    const uint8_t* e = SkipElement(c, end);
    uint32_t n = uint32_t(e - c);
    if (k == 0) g_tools.tool = ToolFromName(c, n, g_tools.tool);
    else if (k == 1 && n) g_tools.lineWidth = int32_t(PeekDecimal(c, e));
    else if (k == 2) g_tools.mark = ColourLetter(c, n, g_tools.mark);
    else if (k == 3) g_tools.fill = ColourLetter(c, n, g_tools.fill);
    if (e >= end || *e != 0x03) break;
    c = e + 1;
  }
  return answer();
}

bool MouseToolMessage(HWND h, UINT msg, WPARAM w, LPARAM l) {
  switch (msg) {
    case WM_LBUTTONDOWN: Press(h, l); return true;
    case WM_MOUSEMOVE: Move(h, w, l); return true;
    case WM_LBUTTONUP: Release(h, l); return true;
    case WM_SETCURSOR:
      // Borders and scroll bars are left to the default handling.
      if (LOWORD(l) != HTCLIENT) return false;
      if (HCURSOR c = g_tools.anchor.y != -1 && g_tools.tool == kToolPick ? g_tools.hand : ToolCursor()) {
        SetCursor(c);
        return true;
      }
      return false;
    default: return false;
  }
}

void WriteStrokeReport(BoundedText& o) {
  int n = g_tools.strokeCount;
  LONG minY = 0, minX = 0, maxY = 0, maxX = 0;
  for (int i = 0; i < n; ++i) {
    const POINT& p = g_tools.stroke[i];
    // The first point seeds all four bounds, so the zeros above count only for an empty stroke.
    if (!i || p.y < minY) minY = p.y;
    if (!i || p.x < minX) minX = p.x;
    if (!i || p.y > maxY) maxY = p.y;
    if (!i || p.x > maxX) maxX = p.x;
  }
  PageRecord* r = Current();
  int k = r ? PageFactor(*r) : 0;
  // Differences between points must not have the scroll position added, as PageUnitsY would do.
  auto units = [&](int v) { return uint32_t(k ? MulDiv(v, int(kScaleOne), k) : 0); };
  o.dec(uint32_t(PageUnitsY(minY)));
  o.ch(0x03);
  o.dec(uint32_t(PageUnitsX(minX)));
  o.ch(0x03);
  o.dec(uint32_t(PageUnitsY(maxY)));
  o.ch(0x03);
  o.dec(uint32_t(PageUnitsX(maxX)));
  o.ch(0x03);
  o.ch(0x01);
  for (int i = 0; i < n; ++i) {
    if (i) o.ch(0x03);
    // Offsets are taken from the top left of the bounds and so are not negative. The points (10,
    // 20) and (30, 25) give 0, 0 and 5, 20 before conversion, y first.
    o.dec(units(g_tools.stroke[i].y - minY));
    o.ch(0x03);
    o.dec(units(g_tools.stroke[i].x - minX));
  }
  o.ch(0x02);
}

}  // namespace zimage
