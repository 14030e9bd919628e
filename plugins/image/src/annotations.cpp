// Annotation stores: markup lists in and out, note layout, drawing at any
// resolution, burning in and the page transforms.
#include "annotations.h"

#include <cstring>
#include <vector>

namespace zimage {

namespace {

// One named colour: letter is the key kept in a record, mark colours pens and text, fill colours
// the background. Brown is filed under 'F' because 'B' belongs to Blue.
struct ColourRow {
  uint8_t letter;
  const char* name;
  uint32_t mark, fill;
};
// Red goes in the low byte, as in a COLORREF, so the values can be handed to GDI directly:
// Rgb(0x00, 0xEA, 0x75) is 0x75EA00.
constexpr uint32_t Rgb(uint32_t r, uint32_t g, uint32_t b) { return r | g << 8 | b << 16; }
const ColourRow kColours[] = {
    {'A', "Aquamarine", Rgb(0x00, 0xEA, 0x75), Rgb(0xD4, 0xFF, 0xEA)},
    {'B', "Blue", Rgb(0x00, 0x00, 0xD8), Rgb(0xAC, 0xAC, 0xFF)},
    {'C', "Cyan", Rgb(0x00, 0x90, 0x90), Rgb(0xAC, 0xFF, 0xFF)},
    {'D', "Dark", Rgb(0x00, 0x00, 0x00), Rgb(0xAC, 0xAC, 0xAC)},
    {'E', "Emerald", Rgb(0x75, 0xEA, 0x00), Rgb(0xEA, 0xFF, 0xD4)},
    {'F', "Brown", Rgb(0x7E, 0x44, 0x2C), Rgb(0xDA, 0xB8, 0xA5)},
    {'G', "Green", Rgb(0x00, 0x90, 0x00), Rgb(0xAC, 0xFF, 0xAC)},
    {'L', "Light", Rgb(0xA0, 0xA0, 0xA0), Rgb(0xFF, 0xFF, 0xFF)},
    {'M', "Magenta", Rgb(0xC0, 0x00, 0xC0), Rgb(0xFF, 0xAC, 0xFF)},
    {'N', "None", Rgb(0x00, 0x00, 0x00), kNoFill},
    {'O', "Orange", Rgb(0xEA, 0x75, 0x00), Rgb(0xFF, 0xA0, 0x00)},
    {'P', "Purple", Rgb(0x75, 0x00, 0xEA), Rgb(0xEA, 0xD4, 0xFF)},
    {'R', "Red", Rgb(0xC8, 0x00, 0x00), Rgb(0xFF, 0xAC, 0xAC)},
    {'S', "Sapphire", Rgb(0x00, 0x75, 0xEA), Rgb(0xC8, 0xE1, 0xFF)},
    {'T', "Tan", Rgb(0x96, 0x52, 0x2D), Rgb(0xF0, 0xE6, 0xBE)},
    {'V', "Violet", Rgb(0xEA, 0x00, 0x75), Rgb(0xFF, 0xDD, 0xE5)},
    {'W', "Wheat", Rgb(0x4F, 0x4F, 0x4F), Rgb(0xD7, 0xD7, 0xD7)},
    {'Y', "Yellow", Rgb(0xA0, 0xA0, 0x00), Rgb(0xFF, 0xFF, 0xAC)},
};

const ColourRow* FindColour(uint8_t letter) {
  for (const ColourRow& c : kColours)
    if (c.letter == letter) return &c;
  return nullptr;
}

bool IsTextType(uint32_t t) { return t == 'T' || t == 'N' || t == 'P'; }

uint8_t Upper(uint8_t c) { return (c >= 'a' && c <= 'z') ? uint8_t(c - 32) : c; }

// An index past the last page means the current page. Null is answered only when there is no
// document, no page or no valid current page.
PageRecord* PageAt(uint32_t page) {
  if (!g_doc || !g_doc->count) return nullptr;
  if (page >= g_doc->count) page = g_doc->current;
  return page < g_doc->count ? &g_doc->pages[page] : nullptr;
}

// A locked store for the length of a scope.
struct LockedStore {
  HGLOBAL h;
  uint8_t* p = nullptr;
  size_t size = 0;
  explicit LockedStore(HGLOBAL handle) : h(handle) {
    if (h) {
      p = (uint8_t*)GlobalLock(h);
      // GlobalSize can be larger than the size asked for, so size bounds the walk but does not
      // tell where the records end; StoreWalk finds that. A failed lock leaves p null, which
      // callers test.
      size = p ? GlobalSize(h) : 0;
    }
  }
  ~LockedStore() {
    if (p) GlobalUnlock(h);
  }
  LockedStore(const LockedStore&) = delete;
  LockedStore& operator=(const LockedStore&) = delete;
};

// ---- Markup reading ------------------------------------------------------------
struct Reader {
  const uint8_t* c;
  const uint8_t* end;
  bool more() const { return c < end; }
  // Reads one byte; false at the end of the value.
  bool take(uint8_t& b) {
    if (c >= end) return false;
    b = *c++;
    return true;
  }
  // Digits accumulated modulo 2^32, then the byte after them, which must be
  // the wanted one.
  bool number(uint32_t& v, uint8_t wanted) {
    // An element without digits reads as 0 and passes as long as the wanted byte follows.
    v = 0;
    while (c < end && *c >= '0' && *c <= '9') v = v * 10u + uint32_t(*c++ - '0');
    uint8_t b;
    return take(b) && b == wanted;
  }
  // The rest of an element up to its ending byte (0x03 or below), which is
  // read and answered in last.
  bool skipElement(uint8_t& last) {
    while (c < end && *c > 0x03) ++c;
    // The reader ends up one past the ending byte, so the element's text is what lies from the
    // caller's saved start up to c - 1.
    return take(last);
  }
};

// A colour element: a name, or a list of numbers. Fill lists of one or two
// numbers give no fill.
bool ReadColour(Reader& in, bool fill, uint8_t& letter, uint32_t& value) {
  if (!in.more()) return false;
  uint8_t b;
  if (*in.c == 0x01) {
    ++in.c;
    uint32_t n[3] = {};
    int count = 0;
    for (;;) {
      uint32_t v = 0;
      while (in.c < in.end && *in.c >= '0' && *in.c <= '9') v = v * 10u + uint32_t(*in.c++ - '0');
      if (!in.take(b)) return false;
      n[count++] = v;
      if (b == 0x02) break;
      // A third separator fails here, before the loop could store a fourth number behind the end
      // of n.
      if (b != 0x03 || count == 3) return false;
    }
    if (count == 3) {
      // Letter 0 marks a colour without a name, which FormatMarkup writes back as three numbers.
      // Red comes first: 255, 128, 0 gives 255 + 256 * 128 = 33023.
      letter = 0;
      value = n[0] + 256u * n[1] + 65536u * n[2];
    } else if (fill) {
      // Written back as "None": a numeric no-fill would come back as white.
      letter = 'N';
      value = kNoFill;
    } else {
      return false;
    }
    // The loop has read the list's own 0x02; this is the separator between the colour and the next
    // element.
    return in.take(b) && b == 0x03;
  }
  const uint8_t* name = in.c;
  if (!in.skipElement(b) || b != 0x03) return false;
  size_t len = size_t(in.c - 1 - name);
  if (!len) return false;
  // Only the first letter of a name counts, in either case, so "Red" and "r" are the same colour.
  // "Brown" must match as a whole word, because its first letter alone means Blue; a name that
  // starts with F is refused.
  uint8_t l = Upper(name[0]);
  static const char kBrown[] = "BROWN";
  bool brown = len == 5;
  for (size_t i = 0; brown && i < 5; ++i) brown = Upper(name[i]) == uint8_t(kBrown[i]);
  if (brown) l = 'F';
  else if (l == 0 || !strchr("ABCDEGLMNOPRSTVWY", l)) return false;
  letter = l;
  // Depth 24 is passed because MarkColour answers black for one bit per pixel, and the record must
  // keep the real colour.
  value = fill ? FillColour(l) : MarkColour(l, 24);
  return true;
}

// One record into out (appended only when it is whole). False when the
// record failed; the reader then stands after the byte that failed it.
bool ReadRecord(Reader& in, std::vector<uint8_t>& out) {
  uint8_t b;
  if (!in.take(b) || b != 0x01) return false;
  AnnotationRecord h = {};
  if (!in.more()) return false;
  uint8_t t = Upper(*in.c);
  // strchr also finds the string's closing zero, so a zero byte would pass as a type without the
  // first test.
  if (t == 0 || !strchr("ACDLMNOPRTV", t)) {
    ++in.c;
    return false;
  }
  // Types that share a first letter are told apart by a lower-case second one: "Right Triangle"
  // becomes 'S' while "Rectangle" stays 'R', and "Triangle" becomes 'I' while "Text" stays 'T'.
  // 'S' and 'I' themselves are refused as first letters above.
  if (in.c + 1 < in.end && in.c[1] > 0x03) {
    if (t == 'R' && in.c[1] == 'i') t = 'S';
    else if (t == 'T' && in.c[1] == 'r') t = 'I';
  }
  if (!in.skipElement(b) || b != 0x03) return false;
  h.type = t;
  if (!ReadColour(in, false, h.markLetter, h.mark)) return false;
  if (!ReadColour(in, true, h.fillLetter, h.fill)) return false;
  uint32_t n[7];
  for (uint32_t& v : n)
    if (!in.number(v, 0x03)) return false;
  // Rows come before columns, and FormatMarkup writes the same order. Positions and sizes are in
  // 1/7200 inch, the unit that Dev scales from.
  h.y0 = int32_t(n[0]);
  h.x0 = int32_t(n[1]);
  h.y1 = int32_t(n[2]);
  h.x1 = int32_t(n[3]);
  h.size = int32_t(n[4]);
  h.turn = n[5];
  h.spare = n[6];
  size_t at = out.size();
  // The header's place is reserved first and filled last, since its length is known only after the
  // data. The final memcpy takes out.data() again because the inserts may have moved the buffer.
  out.resize(at + sizeof h);
  bool ok = true;
  if (t == 'D') {
    ok = in.take(b) && b == 0x01;
    if (ok && in.more() && *in.c == 0x02) {
      ++in.c;  // no points
    } else {
      while (ok) {
        uint32_t v = 0;
        while (in.c < in.end && *in.c >= '0' && *in.c <= '9') v = v * 10u + uint32_t(*in.c++ - '0');
        uint8_t e;
        if (!in.take(e) || (e != 0x03 && e != 0x02)) { ok = false; break; }
        // Low byte first, so that the memcpy reads in DrawStroke and FormatMarkup get the same
        // number back on Windows.
        uint8_t w[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
        out.insert(out.end(), w, w + 4);
        if (e == 0x02) break;
      }
    }
    ok = ok && in.take(b) && b == 0x02;
  } else {
    const uint8_t* text = in.c;
    ok = in.skipElement(b) && b == 0x02;
    if (ok) {
      out.insert(out.end(), text, in.c - 1);
      // The closing zero counts in the record's length: "abc" is stored with length 4, and an
      // empty text with length 1.
      out.push_back(0);
    }
  }
  if (!ok) {
    // Cuts off the reserved header and any data already added, so the records before this one stay
    // intact.
    out.resize(at);
    return false;
  }
  h.length = uint32_t(out.size() - at - sizeof h);
  memcpy(out.data() + at, &h, sizeof h);
  return true;
}

// ---- Drawing ------------------------------------------------------------------------
HBITMAP DitherBitmap(uint32_t colour) {
  uint32_t r = colour & 0xFF, g = (colour >> 8) & 0xFF, b = (colour >> 16) & 0xFF;
  // The channel sum is rounded to steps of 48: black gives entry 0 and white gives (765 + 24) / 48
  // = 16, so the index runs from 0 to 16.
  uint32_t pattern = kDitherTable[(r + g + b + 24) / 48];
  // Rows of a monochrome bitmap are word aligned; rows 4 to 7 repeat 0 to 3.
  WORD rows[8];
  // The shifts 24, 16, 8, 0 take the pattern's bytes from the highest down. The cast leaves the
  // eight pixels in the word's low byte, which is the first in memory and so the visible part of
  // the row.
  for (int k = 0; k < 8; ++k) rows[k] = WORD(uint8_t(pattern >> (24 - 8 * (k & 3))));
  return CreateBitmap(8, 8, 1, 1, rows);
}

// MulDiv keeps a 64-bit product and rounds, so a large coordinate does not overflow before the
// division. With origin 0, 3600 at 300 per inch gives pixel 150.
int Dev(int32_t v, int32_t origin, int res) { return MulDiv(v - origin, res, 7200); }

void DrawLine(HDC dc, int x0, int y0, int x1, int y1) {
  MoveToEx(dc, x0, y0, nullptr);
  LineTo(dc, x1, y1);
}

void FillNoteBox(HDC dc, const AnnotationRecord& h, HBRUSH brush, int X0, int Y0, int X1, int Y1) {
  if (h.fill == kNoFill) return;
  // The second corner can lie to the left of or above the first, as LayoutNoteText makes it for
  // turned text, so the edges are sorted for FillRect.
  RECT box = {X0 < X1 ? X0 : X1, Y0 < Y1 ? Y0 : Y1, X0 < X1 ? X1 : X0, Y0 < Y1 ? Y1 : Y0};
  FillRect(dc, &box, brush);
}

// The next line of a note: control characters and blanks skipped, then the
// run of printable characters.
bool NextNoteLine(const char* text, size_t length, size_t& pos, size_t& start, size_t& count) {
  while (pos < length && text[pos] && uint8_t(text[pos]) <= 0x20) ++pos;
  // Empty lines take no row, since leading control characters are already skipped. Any byte below
  // 0x20 ends the run, including the 0x0B that WrapNoteLine sets as its soft break.
  if (pos >= length || !text[pos]) return false;
  start = pos;
  while (pos < length && uint8_t(text[pos]) >= 0x20) ++pos;
  count = pos - start;
  return true;
}

void DrawNote(HDC dc, const AnnotationRecord& h, const char* text, size_t length, int X0, int Y0, int X1, int Y1,
              int vres, int hres, HBRUSH brush, uint32_t depth) {
  FillNoteBox(dc, h, brush, X0, Y0, X1, Y1);
  // LayoutNoteText stores size 0 for a 'P' record whose text would have become too small, and then
  // only the box is shown.
  if (h.type != 'T' && h.size == 0) return;
  uint32_t turn = h.turn & 3;
  HFONT font = CreateNoteFont(dc, "Verdana", turn, h.size, vres, hres);
  HGDIOBJ oldFont = SelectObject(dc, font);
  SetTextColor(dc, h.mark);
  SetBkMode(dc, TRANSPARENT);
  // The length bounds the scan, so data without a closing zero is not read past its record.
  size_t n = strnlen(text, length);
  if (h.type == 'T') {
    TextOutA(dc, X0, Y0, text, int(n));
  } else {
    // Lines are spaced by the font size: 1200 at 300 per inch both ways gives 50 pixels. They
    // follow each other downwards at turn 0, to the right at 1, upwards at 2 and to the left at 3.
    int s = (turn == 0 || turn == 2) ? MulDiv(h.size, hres, 7200) : MulDiv(h.size, vres, 7200);
    size_t pos = 0, start = 0, count = 0;
    for (int k = 0; NextNoteLine(text, n, pos, start, count); ++k) {
      int x = X0, y = Y0;
      if (turn == 0) y += k * s;
      else if (turn == 1) x += k * s;
      else if (turn == 2) y -= k * s;
      else x -= k * s;
      TextOutA(dc, x, y, text + start, int(count));
    }
  }
  (void)depth;
  // GDI does not delete a font properly while it is selected, so the old one goes back first.
  SelectObject(dc, oldFont);
  DeleteObject(font);
}

void DrawStroke(HDC dc, const AnnotationRecord& h, const uint8_t* data, int X0, int Y0, int vres, int hres) {
  // A point is eight bytes, dy and then dx, measured from the record's first corner in 1/7200
  // inch. A leftover shorter than a whole point is not drawn.
  uint32_t points = h.length / 8;
  uint32_t turn = h.turn & 3;
  // Long strokes go out in pieces that share their end points, so the
  // round joins look as one polyline's.
  POINT chunk[64];
  int n = 0;
  for (uint32_t i = 0; i < points; ++i) {
    int32_t dy, dx;
    memcpy(&dy, data + 8 * i, 4);
    memcpy(&dx, data + 8 * i + 4, 4);
    POINT p;
    switch (turn) {
      // The turn is applied here and not to the stored offsets. At turn 1, dy moves right and dx
      // moves up, which is what TransformStore's 'L' does to corners, so a rotation can leave the
      // stroke's data as it is.
      case 0: p = {X0 + MulDiv(dx, hres, 7200), Y0 + MulDiv(dy, vres, 7200)}; break;
      case 1: p = {X0 + MulDiv(dy, hres, 7200), Y0 - MulDiv(dx, vres, 7200)}; break;
      case 2: p = {X0 - MulDiv(dx, hres, 7200), Y0 - MulDiv(dy, vres, 7200)}; break;
      default: p = {X0 - MulDiv(dy, hres, 7200), Y0 + MulDiv(dx, vres, 7200)}; break;
    }
    chunk[n++] = p;
    if (n == 64) {
      Polyline(dc, chunk, n);
      chunk[0] = chunk[63];
      n = 1;
    }
  }
  // After a full piece, n is 1 for the shared point alone, and with no further point there is
  // nothing left to draw. A stroke of a single point draws nothing either.
  if (n > 1) Polyline(dc, chunk, n);
}

// Draws with the pen and brush already selected in dc. The corners may come in either order, so w
// and hh can be negative and the points follow the sign. Only 'I' and 'V' look at the turn; the
// other shapes take their direction from the corners.
void DrawShapeOf(HDC dc, uint32_t type, uint32_t turnIn, int X0, int Y0, int X1, int Y1) {
  int w = X1 - X0, hh = Y1 - Y0, Xm = X0 + w / 2, Ym = Y0 + hh / 2;
  int dx = X1 - X0, dy = Y1 - Y0;
  uint32_t turn = turnIn & 3;
  switch (type) {
    case 'O': Ellipse(dc, X0, Y0, X1, Y1); break;
    case 'R': Rectangle(dc, X0, Y0, X1, Y1); break;
    case 'M':
      DrawLine(dc, X0, Y0, X1, Y1);
      DrawLine(dc, X0, Y1, X1, Y0);
      break;
    case 'C':
      DrawLine(dc, X0, Ym, X1, Ym);
      DrawLine(dc, Xm, Y1, Xm, Y0);
      break;
    case 'I': {
      POINT p[3];
      if (turn == 0) { p[0] = {X0, Y1}; p[1] = {X1, Y1}; p[2] = {Xm, Y0}; }
      else if (turn == 1) { p[0] = {X0, Y0}; p[1] = {X0, Y1}; p[2] = {X1, Ym}; }
      else if (turn == 2) { p[0] = {X0, Y0}; p[1] = {X1, Y0}; p[2] = {Xm, Y1}; }
      else { p[0] = {X1, Y0}; p[1] = {X1, Y1}; p[2] = {X0, Ym}; }
      Polygon(dc, p, 3);
      break;
    }
    case 'S': {
      POINT p[3] = {{X0, Y0}, {X1, Y0}, {X0, Y1}};
      Polygon(dc, p, 3);
      break;
    }
    case 'A': {
      // The tip is the second corner, and (dy, -dx) is the axis turned by a right angle. The head
      // begins at three quarters of the length and reaches an eighth of it to each side, the shaft
      // a sixteenth. From (0,0) to (80,0) the head's corners are (60,-10) and (60,10), and the
      // shaft runs from y = -5 to 5.
      POINT p[7] = {{X1, Y1},
                    {(2 * X0 + 6 * X1 + dy) / 8, (2 * Y0 + 6 * Y1 - dx) / 8},
                    {(4 * X0 + 12 * X1 + dy) / 16, (4 * Y0 + 12 * Y1 - dx) / 16},
                    {(16 * X0 + dy) / 16, (16 * Y0 - dx) / 16},
                    {(16 * X0 - dy) / 16, (16 * Y0 + dx) / 16},
                    {(4 * X0 + 12 * X1 - dy) / 16, (4 * Y0 + 12 * Y1 + dx) / 16},
                    {(2 * X0 + 6 * X1 - dy) / 8, (2 * Y0 + 6 * Y1 + dx) / 8}};
      Polygon(dc, p, 7);
      break;
    }
    case 'V': {
      // The points are the end of the long arm, the outer bend, the end of the short arm and the
      // inner bend, which lies a quarter of the height away from the outer one.
      POINT p[4];
      if (turn == 0 || turn == 2) {
        p[0] = {X1, Y0}; p[1] = {X0 + w / 4, Y1}; p[2] = {X0, Ym}; p[3] = {X0 + w / 4, Y1 - hh / 4};
      } else {
        p[0] = {X0, Y1}; p[1] = {X1, Y0 + hh / 4}; p[2] = {Xm, Y0}; p[3] = {X1 - w / 4, Y0 + hh / 4};
      }
      Polygon(dc, p, 4);
      break;
    }
    // The line is a filled band whose width grows with its length, 1/64 of it to each side: from
    // (0,0) to (640,0) it covers y from -10 to 10.
    case 'L': {
      // The band's corners in 1/64 pixel: shifted up, offset, shifted down.
      POINT p[4] = {{((X0 << 6) + dy) >> 6, ((Y0 << 6) - dx) >> 6},
                    {((X0 << 6) - dy) >> 6, ((Y0 << 6) + dx) >> 6},
                    {((X1 << 6) - dy) >> 6, ((Y1 << 6) + dx) >> 6},
                    {((X1 << 6) + dy) >> 6, ((Y1 << 6) - dx) >> 6}};
      Polygon(dc, p, 4);
      break;
    }
    default: break;
  }
}

void DrawShape(HDC dc, const AnnotationRecord& h, int X0, int Y0, int X1, int Y1) {
  DrawShapeOf(dc, h.type, h.turn, X0, Y0, X1, Y1);
}

// Works on a copy and leaves the given store alone, so the caller owns the result and still owns
// the source. Null stands for a missing store as well as for a failed allocation or lock.
HGLOBAL TransformStore(HGLOBAL store, uint32_t height, uint32_t width, uint32_t piy, uint32_t pix, char op) {
  if (!store) return nullptr;
  LockedStore src(store);
  if (!src.p) return nullptr;
  HGLOBAL out = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, src.size ? src.size : 1);
  if (!out) return nullptr;
  uint8_t* d = (uint8_t*)GlobalLock(out);
  if (!d) {
    GlobalFree(out);
    return nullptr;
  }
  memcpy(d, src.p, src.size);
  // The page size in 1/7200 inch: 2550 pixels at 300 per inch give 61200. A resolution of 0 gives
  // 0, where MulDiv would answer -1.
  int32_t W = pix ? MulDiv(int(width), 7200, int(pix)) : 0;
  int32_t H = piy ? MulDiv(int(height), 7200, int(piy)) : 0;
  StoreWalk walk(d, src.size);
  AnnotationRecord* h;
  uint8_t* data;
  while (walk.next(&h, &data)) {
    AnnotationRecord r;
    // Data of any length precedes a record, so its header can start at an odd address; it is
    // changed in an aligned copy and written back.
    memcpy(&r, h, sizeof r);
    int32_t ys[2] = {r.y0, r.y1}, xs[2] = {r.x0, r.x1};
    for (int k = 0; k < 2; ++k) {
      int32_t x = xs[k], y = ys[k];
      switch (op) {
        // On a page 61200 wide, the point x = 1000, y = 2000 becomes x = 2000, y = 60200. The
        // unsigned subtraction lets extreme coordinates wrap without signed overflow.
        case 'L': xs[k] = y; ys[k] = int32_t(uint32_t(W) - uint32_t(x)); break;
        case 'R': xs[k] = int32_t(uint32_t(H) - uint32_t(y)); ys[k] = x; break;
        case 'V': ys[k] = int32_t(uint32_t(H) - uint32_t(y)); break;
        default: xs[k] = int32_t(uint32_t(W) - uint32_t(x)); break;
      }
    }
    uint32_t oldTurn = r.turn;
    // The turn counts quarter turns to the left and wraps between 3 and 0. A flip exchanges 0 with
    // 2 and 1 with 3.
    if (op == 'L') r.turn = r.turn == 3 ? 0 : r.turn + 1;
    else if (op == 'R') r.turn = r.turn == 0 ? 3 : r.turn - 1;
    else r.turn = r.turn ^ 2;
    if (r.type == 'D' && (op == 'V' || op == 'H')) {
      // Which offset mirrors depends on the axis it lands on at the old turn.
      bool even = (oldTurn & 1) == 0;
      // The flipped turn makes DrawStroke reverse both axes, so the offset on the axis that must
      // not mirror is negated to cancel that. For 'V' at turn 0 this is dx: 100 becomes -100,
      // which turn 2 draws 100 to the right again, while dy comes out reversed.
      size_t which = ((op == 'V') == even) ? 4 : 0;  // dx at +4, dy at +0
      for (uint32_t i = 0; 8 * i + 8 <= r.length; ++i) {
        int32_t v;
        memcpy(&v, data + 8 * i + which, 4);
        v = int32_t(0u - uint32_t(v));
        memcpy(data + 8 * i + which, &v, 4);
      }
    }
    r.y0 = ys[0];
    r.x0 = xs[0];
    r.y1 = ys[1];
    r.x1 = xs[1];
    memcpy(h, &r, sizeof r);
  }
  GlobalUnlock(out);
  return out;
}

}  // namespace

void DrawAnnotationShape(HDC dc, uint32_t type, uint32_t turn, int X0, int Y0, int X1, int Y1) {
  DrawShapeOf(dc, type, turn, X0, Y0, X1, Y1);
}

// ---- Store walking ---------------------------------------------------------------
bool StoreWalk::next(AnnotationRecord** head, uint8_t** data) {
  // The position moves only past a whole record, so after a false answer it still stands right
  // behind the last one. AppendAnnotation relies on that to find where to write.
  if (!base || at + 4 > size) return false;
  uint32_t type;
  memcpy(&type, base + at, 4);
  // A type with a zero low byte ends the list, which is why a store carries a zero byte behind its
  // records.
  if (!(type & 0xFF) || at + sizeof(AnnotationRecord) > size) return false;
  AnnotationRecord* h = (AnnotationRecord*)(base + at);
  uint32_t length;
  memcpy(&length, &h->length, 4);
  size_t room = size - at - sizeof(AnnotationRecord);
  // Compared with the room left and not added to the position first, so a huge length cannot wrap
  // and pass.
  if (length > room) return false;
  *head = h;
  *data = base + at + sizeof(AnnotationRecord);
  at += sizeof(AnnotationRecord) + length;
  return true;
}

// ---- Names and colours --------------------------------------------------------------
const char* AnnotationTypeName(uint32_t t) {
  switch (t) {
    case 'A': return "Arrow";
    case 'C': return "Cross";
    case 'D': return "Draw";
    case 'I': return "Triangle";
    case 'L': return "Line";
    case 'M': return "Mark";
    case 'N': return "Note";
    case 'O': return "Oval";
    case 'P': return "Post";
    case 'R': return "Rectangle";
    case 'S': return "Right Triangle";
    case 'T': return "Text";
    case 'V': return "Valid";
    default: return "Unknown";
  }
}

const char* AnnotationColourName(uint8_t letter) {
  const ColourRow* c = FindColour(letter);
  return c ? c->name : "Unknown";
}

// At one bit per pixel every mark is black, and so is an unknown letter at any depth. FillColour
// differs there: an unknown letter gives no fill.
uint32_t MarkColour(uint8_t letter, uint32_t depth) {
  if (depth <= 1) return 0;
  const ColourRow* c = FindColour(letter);
  return c ? c->mark : 0;
}

uint32_t FillColour(uint8_t letter) {
  const ColourRow* c = FindColour(letter);
  return c ? c->fill : kNoFill;
}

// The caller deletes the brush, except for kNoFill, where it is a stock object. At one bit per
// pixel the colour becomes a dither pattern, and PrepareDitherFill must have set the DC's colours
// before the brush is used.
HBRUSH ColourFillBrush(uint32_t colour, uint32_t depth) {
  if (colour == kNoFill) return (HBRUSH)GetStockObject(NULL_BRUSH);
  if (depth > 1) return CreateSolidBrush(colour & 0xFFFFFF);
  HBITMAP pattern = DitherBitmap(colour);
  HBRUSH b = pattern ? CreatePatternBrush(pattern) : nullptr;
  // The brush keeps its own copy of the pattern.
  if (pattern) DeleteObject(pattern);
  return b;
}

HBRUSH LetterFillBrush(uint8_t letter, uint32_t depth) { return ColourFillBrush(FillColour(letter), depth); }
HBRUSH LetterSolidBrush(uint8_t letter) { return CreateSolidBrush(MarkColour(letter, 24)); }

// A monochrome pattern brush paints its 0 bits in the text colour and its 1 bits in the background
// colour, so these make them black and white. DrawNote therefore fills its box before it sets its
// own text colour.
void PrepareDitherFill(HDC dc, uint32_t depth) {
  if (depth > 1) return;
  SetTextColor(dc, 0);
  SetBkColor(dc, 0xFFFFFF);
}

// Geometric pens allow the choice of ends and joins at any width. A negative width counts as 0,
// since it would turn into a huge DWORD.
static HPEN GeometricPen(int width, uint32_t colour, DWORD ends, DWORD joins) {
  LOGBRUSH lb = {BS_SOLID, colour & 0xFFFFFF, 0};
  return ExtCreatePen(PS_GEOMETRIC | PS_SOLID | PS_INSIDEFRAME | ends | joins, DWORD(width < 0 ? 0 : width), &lb, 0,
                      nullptr);
}
HPEN CreateMarkPen(int width, uint32_t colour) { return GeometricPen(width, colour, PS_ENDCAP_FLAT, PS_JOIN_MITER); }
HPEN CreateStrokePen(int width, uint32_t colour) { return GeometricPen(width, colour, PS_ENDCAP_ROUND, PS_JOIN_ROUND); }
HPEN CreatePreviewPen(int width, uint32_t colour, bool squareEnds) {
  return GeometricPen(width, colour, squareEnds ? PS_ENDCAP_SQUARE : PS_ENDCAP_ROUND, PS_JOIN_ROUND);
}

HFONT CreateNoteFont(HDC dc, const char* face, uint32_t turn, int32_t size, int vres, int hres) {
  // GDI counts the angle in tenths of a degree, anticlockwise, so turn 1 is 900 and the text reads
  // up the page.
  int esc = int(turn & 3) * 900;
  int height, width = 0;
  if (vres == hres) {
    // The width stays 0 here, which lets GDI use the face's own proportions.
    height = MulDiv(size, vres, 7200);
  } else {
    HFONT ref = CreateFontA(7200, 0, 0, 0, 700, 0, 0, 0, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS,
                            DEFAULT_QUALITY, DEFAULT_PITCH, face);
    TEXTMETRICA tm = {};
    HGDIOBJ old = SelectObject(dc, ref);
    GetTextMetricsA(dc, &tm);
    SelectObject(dc, old);
    DeleteObject(ref);
    // With unequal resolutions the width must be given too. It comes from the face's ratio of
    // average width to height, measured on a large reference font so that rounding hardly matters.
    int lh = size, lw = tm.tmHeight ? MulDiv(size, tm.tmAveCharWidth, tm.tmHeight) : 0;
    if (turn & 1) {
      int t = lh;
      lh = lw;
      lw = t;
    }
    height = MulDiv(lh, vres, 7200);
    width = MulDiv(lw, hres, 7200);
  }
  return CreateFontA(height, width, esc, esc, 700, 0, 0, 0, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS,
                     DEFAULT_QUALITY, DEFAULT_PITCH, face);
}

// ---- Markup in -------------------------------------------------------------------------
uint32_t ParseMarkup(const uint8_t* value, uint32_t length) {
  if (!g_doc || !g_doc->count || !length || !value) return 0;
  PageRecord& page = g_doc->pages[g_doc->current];
  // The old store goes before the value is judged, so a value that is not a list, such as nil, or
  // one that fails later leaves the page without annotations.
  if (page.note) GlobalFree(page.note);
  page.note = nullptr;
  if (value[0] != 0x01) return 0;
  // Records are gathered first and the store made to their size: a record
  // can be longer than its markup, so no fixed share of the value's length
  // is always enough.
  std::vector<uint8_t> records;
  records.reserve(size_t(length) + 64);
  Reader in{value + 1, value + length};
  // The empty list is a store without records.
  for (bool empty = length > 1 && value[1] == 0x02; !empty;) {
    // The answer is ignored on purpose of the byte that follows: after a failed record, which adds
    // nothing, 0x03 goes on to the next record and 0x02 ends the list. Any other byte, or the end
    // of the value, gives up and drops the records gathered so far.
    ReadRecord(in, records);
    uint8_t b;
    if (!in.take(b)) return 0;
    if (b == 0x02) break;
    if (b != 0x03) return 0;
  }
  // The extra zero byte ends the walk. It also keeps the size above 0 for an empty list, because a
  // moveable block of size 0 is a discarded one that cannot be locked.
  HGLOBAL store = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, records.size() + 1);
  if (!store) return 0;
  uint8_t* p = (uint8_t*)GlobalLock(store);
  if (!p) {
    GlobalFree(store);
    return 0;
  }
  if (!records.empty()) memcpy(p, records.data(), records.size());
  GlobalUnlock(store);
  page.note = store;
  return length;
}

// ---- Note layout -----------------------------------------------------------------------
int32_t WrapNoteLine(HDC dc, char* text, size_t length, size_t& pos, int32_t width) {
  // Takes back the soft breaks of an earlier layout, so the text can be wrapped again to another
  // width or font size. A break replaces a space one for one, so the text's length never changes.
  for (size_t i = pos; i < length && text[i]; ++i)
    if (text[i] == 0x0B) text[i] = ' ';
  while (pos < length && text[pos] && uint8_t(text[pos]) <= 0x20) ++pos;
  size_t start = pos, stop = pos;
  SIZE ext = {};
  bool reached = false;
  while (stop < length && uint8_t(text[stop]) >= 0x20) {
    ++stop;
    GetTextExtentPoint32A(dc, text + start, int(stop - start), &ext);
    // A line that exactly reaches the width already counts as too long.
    if (ext.cx >= width) {
      reached = true;
      break;
    }
  }
  if (stop == start) {
    pos = stop;
    return 0;
  }
  if (reached) {
    // In "aaa bbb" with the width reached at the second b, stop is 6 and the search ends at 4. The
    // space at 3 becomes the break, and the next line starts at 4.
    size_t space = stop;
    while (space > start && text[space - 1] != ' ') --space;
    if (space > start) {
      stop = space - 1;  // back to the last space, which becomes the break
    } else {
      // No space inside the line: the break moves to the end of its word.
      while (stop < length && uint8_t(text[stop]) > 0x20) ++stop;
    }
    if (stop < length && text[stop] == ' ') text[stop] = 0x0B;
  }
  SIZE line = {};
  GetTextExtentPoint32A(dc, text + start, int(stop - start), &line);
  // Past the break, so that the next line does not undo it.
  pos = stop < length && text[stop] == 0x0B ? stop + 1 : stop;
  return line.cy;
}

namespace {

int32_t WidestWord(HDC dc, const char* text, size_t length) {
  int32_t widest = 0;
  size_t i = 0;
  while (i < length && text[i]) {
    while (i < length && text[i] && uint8_t(text[i]) <= 0x20) ++i;
    size_t s = i;
    while (i < length && uint8_t(text[i]) > 0x20) ++i;
    if (i > s) {
      SIZE e = {};
      GetTextExtentPoint32A(dc, text + s, int(i - s), &e);
      if (e.cx > widest) widest = e.cx;
    }
  }
  return widest;
}

int32_t WrapAll(HDC dc, char* text, size_t length, int32_t width) {
  int32_t sum = 0;
  size_t pos = 0;
  while (pos < length && text[pos]) {
    size_t before = pos;
    sum += WrapNoteLine(dc, text, length, pos, width);
    // Each round must move pos on, or the loop would not end.
    if (pos == before) break;
  }
  return sum;
}

// The measuring font at 7200 per inch: sizes come out in 1/7200 inch.
struct NoteFont {
  HDC dc;
  HFONT font;
  HGDIOBJ old;
  NoteFont(HDC d, uint32_t turn, int32_t size) : dc(d) {
    font = CreateNoteFont(dc, "Verdana", turn, size, 7200, 7200);
    old = SelectObject(dc, font);
  }
  ~NoteFont() {
    SelectObject(dc, old);
    DeleteObject(font);
  }
};

// Across is the extent in reading direction, Along the one in which lines follow each other. At
// turn 1 the text runs up the page, so Across is y0 - y1. Either is negative when the corners lie
// the other way round.
int32_t Across(const AnnotationRecord& r, uint32_t turn) {
  switch (turn) {
    case 0: return r.x1 - r.x0;
    case 1: return r.y0 - r.y1;
    case 2: return r.x0 - r.x1;
    default: return r.y1 - r.y0;
  }
}
int32_t Along(const AnnotationRecord& r, uint32_t turn) {
  switch (turn) {
    case 0: return r.y1 - r.y0;
    case 1: return r.x1 - r.x0;
    case 2: return r.y0 - r.y1;
    default: return r.x0 - r.x1;
  }
}

}  // namespace

// Fits the current page's text records in place: 'T' gets its box from the text, 'N' keeps its
// width unless a word is wider and takes the height it needs, 'P' keeps its box and shrinks the
// font. Only headers and break bytes change, so the store keeps its size.
void LayoutNoteText() {
  if (!g_doc || !g_doc->count || !g_doc->scratch) return;
  PageRecord& page = g_doc->pages[g_doc->current];
  LockedStore s(page.note);
  if (!s.p) return;
  HDC dc = g_doc->scratch;
  StoreWalk walk(s.p, s.size);
  AnnotationRecord* hp;
  uint8_t* data;
  while (walk.next(&hp, &data)) {
    AnnotationRecord r;
    memcpy(&r, hp, sizeof r);
    if (!IsTextType(r.type)) continue;
    char* text = (char*)data;
    size_t n = r.length;
    uint32_t turn = r.turn & 3;
    if (r.type == 'T') {
      NoteFont f(dc, turn, r.size);
      SIZE e = {};
      GetTextExtentPoint32A(dc, text, int(strnlen(text, n)), &e);
      switch (turn) {
        // The measured extent ignores the font's angle, so the turn is applied here, from the
        // first corner. A text 600 wide and 200 high at x0 = 1000, y0 = 5000 and turn 1 ends at x1
        // = 1200, y1 = 4400.
        case 0: r.y1 = r.y0 + e.cy; r.x1 = r.x0 + e.cx; break;
        case 1: r.y1 = r.y0 - e.cx; r.x1 = r.x0 + e.cy; break;
        case 2: r.y1 = r.y0 - e.cy; r.x1 = r.x0 - e.cx; break;
        default: r.y1 = r.y0 + e.cx; r.x1 = r.x0 - e.cy; break;
      }
    } else if (r.type == 'N') {
      NoteFont f(dc, turn, r.size);
      int32_t W = Across(r, turn);
      int32_t widest = WidestWord(dc, text, n);
      // With the width at least that of the widest word, no word sticks out of the box.
      if (widest > W) W = widest;
      int32_t sum = WrapAll(dc, text, n, W);
      switch (turn) {
        case 0: r.x1 = r.x0 + W; r.y1 = r.y0 + sum; break;
        case 1: r.y1 = r.y0 - W; r.x1 = r.x0 + sum; break;
        case 2: r.x1 = r.x0 - W; r.y1 = r.y0 - sum; break;
        default: r.y1 = r.y0 + W; r.x1 = r.x0 - sum; break;
      }
    } else {
      int32_t W = Across(r, turn), room = Along(r, turn);
      int32_t size = r.size;
      while (size > 50) {
        NoteFont f(dc, turn, size);
        int32_t widest = WidestWord(dc, text, n);
        if (widest <= W || widest <= 0) break;
        // Scales the font to the widest word: size 1200 with a word of 6000 in a width of 3000
        // gives 600. Widths do not scale exactly, so the result is measured again, and the loop
        // stops when rounding brings no smaller size.
        int32_t smaller = MulDiv(size, W, widest);
        if (smaller >= size) break;
        size = smaller;
      }
      for (;;) {
        NoteFont f(dc, turn, size);
        int32_t sum = WrapAll(dc, text, n, W);
        if (size <= 50 || sum <= room) break;
        // Five per cent at a time until the wrapped height fits, as in 1000, 950, 903. Every size
        // above 50 gets smaller, so the loop ends.
        size = MulDiv(size, 95, 100);
      }
      // Size 0 makes DrawNote leave the text out. It also stays 0 in later layouts, since the text
      // is never enlarged.
      r.size = size < 100 ? 0 : size;
    }
    memcpy(hp, &r, sizeof r);
  }
}

// ---- Markup out ------------------------------------------------------------------------
size_t FormatMarkup(BoundedText& out, uint32_t page, bool hex) {
  size_t start = out.n;
  PageRecord* pr = PageAt(page);
  if (!pr) return 0;
  LockedStore s(pr->note);
  if (!s.p) {
    // No store is written as nil, while a store without records gives the empty list 0x01 0x02;
    // ParseMarkup keeps the two apart as well.
    out.ch(0x00);
    return out.n - start;
  }
  out.ch(0x01);
  StoreWalk walk(s.p, s.size);
  AnnotationRecord* hp;
  uint8_t* data;
  bool first = true;
  while (walk.next(&hp, &data)) {
    AnnotationRecord r;
    memcpy(&r, hp, sizeof r);
    if (!first) out.ch(0x03);
    first = false;
    out.ch(0x01);
    out.str(AnnotationTypeName(r.type));
    out.ch(0x03);
    uint8_t letters[2] = {r.markLetter, r.fillLetter};
    uint32_t values[2] = {r.mark, r.fill};
    for (int k = 0; k < 2; ++k) {
      // The hex form pairs the name with the value. ReadColour refuses such a pair, because a list
      // there may hold only digits.
      if (hex) {
        out.ch(0x01);
        out.str(letters[k] ? AnnotationColourName(letters[k]) : "Unknown");
        out.ch(0x03);
        out.hexWord(values[k]);
        out.ch(0x02);
      } else if (letters[k]) {
        out.str(AnnotationColourName(letters[k]));
      } else {
        out.ch(0x01);
        out.dec(values[k] & 0xFF);
        out.ch(0x03);
        out.dec((values[k] >> 8) & 0xFF);
        out.ch(0x03);
        out.dec((values[k] >> 16) & 0xFF);
        out.ch(0x02);
      }
      out.ch(0x03);
    }
    // Negative values go out as unsigned decimals: -1 is written as 4294967295, which
    // Reader::number and the casts in ReadRecord turn back into -1.
    uint32_t n[7] = {uint32_t(r.y0), uint32_t(r.x0), uint32_t(r.y1), uint32_t(r.x1), uint32_t(r.size), r.turn,
                     r.spare};
    for (uint32_t v : n) {
      out.dec(v);
      out.ch(0x03);
    }
    if (r.type == 'D') {
      out.ch(0x01);
      for (uint32_t i = 0; 4 * i + 4 <= r.length; ++i) {
        uint32_t v;
        memcpy(&v, data + 4 * i, 4);
        if (i) out.ch(0x03);
        out.dec(v);
      }
      out.ch(0x02);
    } else {
      // Soft breaks leave as spaces, so the layout does not show in the markup.
      for (uint32_t i = 0; i < r.length && data[i]; ++i) out.ch(data[i] == 0x0B ? ' ' : char(data[i]));
    }
    out.ch(0x02);
  }
  out.ch(0x02);
  return out.n - start;
}

// ---- Drawing ------------------------------------------------------------------------------
void DrawAnnotations(uint32_t page, HDC dc, int vres, int hres, int originRow, int originCol, bool pageDepth) {
  PageRecord* pr = PageAt(page);
  if (!pr || !pr->note || !dc) return;
  LockedStore s(pr->note);
  if (!s.p) return;
  // The depth decides between black pens with dithered fills and real colours. BurnAnnotations
  // asks for the page's own depth.
  uint32_t depth = pageDepth ? (pr->info & 0xFFFF) : uint32_t(GetDeviceCaps(dc, BITSPIXEL));
  // The origin comes in page pixels and is brought to the records' unit, so Dev can subtract it
  // before scaling: row 150 on a page of 300 per inch is 3600.
  int32_t oy = pr->piy ? MulDiv(originRow, 7200, int(pr->piy)) : 0;
  int32_t ox = pr->pix ? MulDiv(originCol, 7200, int(pr->pix)) : 0;
  // Drawing changes the DC's text colour, background colour and background mode; the matching
  // RestoreDC gives the caller's state back.
  int saved = SaveDC(dc);
  StoreWalk walk(s.p, s.size);
  AnnotationRecord* hp;
  uint8_t* data;
  while (walk.next(&hp, &data)) {
    AnnotationRecord r;
    memcpy(&r, hp, sizeof r);
    // StoreWalk tests only the type's low byte, and strchr converts its argument to char, so 0x141
    // would pass as 'A' without the range test.
    if (r.type == 0 || r.type > 0xFF || !strchr("ACDILMNOPRSTV", int(r.type))) continue;
    int X0 = Dev(r.x0, ox, hres), Y0 = Dev(r.y0, oy, vres);
    int X1 = Dev(r.x1, ox, hres), Y1 = Dev(r.y1, oy, vres);
    int width = MulDiv(r.size, hres, 7200);
    uint32_t pen = depth <= 1 ? 0 : r.mark;
    HBRUSH brush = ColourFillBrush(r.fill, depth);
    PrepareDitherFill(dc, depth);
    if (IsTextType(r.type)) {
      DrawNote(dc, r, (const char*)data, r.length, X0, Y0, X1, Y1, vres, hres, brush, depth);
    } else {
      HPEN p = r.type == 'D' ? CreateStrokePen(width, pen) : CreateMarkPen(width, pen);
      HGDIOBJ oldPen = SelectObject(dc, p);
      HGDIOBJ oldBrush = SelectObject(dc, r.type == 'D' ? GetStockObject(NULL_BRUSH) : brush);
      if (r.type == 'D') DrawStroke(dc, r, data, X0, Y0, vres, hres);
      else DrawShape(dc, r, X0, Y0, X1, Y1);
      // Pen and brush leave the DC before they are deleted, as GDI requires.
      SelectObject(dc, oldBrush);
      SelectObject(dc, oldPen);
      DeleteObject(p);
    }
    if (r.fill != kNoFill && brush) DeleteObject(brush);
  }
  RestoreDC(dc, saved);
}

uint32_t BurnAnnotations(bool keep) {
  if (!g_doc || !g_doc->count || !g_doc->scratch) return 0;
  uint32_t index = g_doc->current;
  PageRecord& r = g_doc->pages[index];
  if (!r.note || !r.hbmp) return 0;
  HGDIOBJ old = SelectObject(g_doc->scratch, r.hbmp);
  DrawAnnotations(index, g_doc->scratch, int(r.piy), int(r.pix), 0, 0, true);
  // GDI may batch its drawing; the flush completes the bitmap's pixels before HashPageBits runs.
  GdiFlush();
  SelectObject(g_doc->scratch, old);
  // The page gives up its handle either way. With keep the store stays allocated, so the caller
  // must already hold the handle to own it afterwards.
  if (!keep) GlobalFree(r.note);
  r.note = nullptr;
  HashPageBits(r);
  // The pixels changed in place: a cleaned copy kept for recognition is stale.
  if (g_dropRecognizerCache) g_dropRecognizerCache();
  return 1;
}

bool AppendAnnotation(uint32_t page, const AnnotationRecord& head, const uint8_t* data) {
  if (!g_doc || page >= g_doc->count) return false;
  PageRecord& r = g_doc->pages[page];
  size_t end = 0, size = 0;
  if (r.note) {
    // This scope ends the lock before GlobalReAlloc, which may have to move the block.
    LockedStore s(r.note);
    if (!s.p) return false;
    StoreWalk w(s.p, s.size);
    AnnotationRecord* h;
    uint8_t* d;
    while (w.next(&h, &d)) {
    }
    // The new record goes right behind the last one and not at the end of the block, which can
    // have spare room from an earlier append.
    end = w.end();
    size = s.size;
  }
  // The store grows by the record's data and 4096 bytes, zero-filled.
  size_t grown = size + head.length + 4096;
  HGLOBAL g = r.note ? GlobalReAlloc(r.note, grown, GMEM_MOVEABLE | GMEM_ZEROINIT)
                     : GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, grown);
  // A failed GlobalReAlloc leaves the old block valid, and the page still holds it.
  if (!g) return false;
  r.note = g;
  LockedStore s(g);
  if (!s.p || end + sizeof head + head.length + 1 > s.size) return false;
  memcpy(s.p + end, &head, sizeof head);
  if (head.length) memcpy(s.p + end + sizeof head, data, head.length);
  // Ends the list for the next walk whatever the spare room held before.
  s.p[end + sizeof head + head.length] = 0;
  return true;
}

// ---- Transforms ---------------------------------------------------------------------------
HGLOBAL RotateMarksLeft(HGLOBAL s, uint32_t h, uint32_t w, uint32_t piy, uint32_t pix) {
  // The size is the page's before the turn: a left turn measures from the old width, a right turn
  // from the old height.
  return TransformStore(s, h, w, piy, pix, 'L');
}
HGLOBAL RotateMarksRight(HGLOBAL s, uint32_t h, uint32_t w, uint32_t piy, uint32_t pix) {
  return TransformStore(s, h, w, piy, pix, 'R');
}
HGLOBAL FlipMarksVertical(HGLOBAL s, uint32_t h, uint32_t w, uint32_t piy, uint32_t pix) {
  return TransformStore(s, h, w, piy, pix, 'V');
}
HGLOBAL FlipMarksHorizontal(HGLOBAL s, uint32_t h, uint32_t w, uint32_t piy, uint32_t pix) {
  return TransformStore(s, h, w, piy, pix, 'H');
}

}  // namespace zimage
