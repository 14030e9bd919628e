// The paint pass: each PaintItem runs its entry of the 33-entry operation
// table over its box. Entries whose drawing belongs to edit controls, media,
// live data, plug-in text objects and the framed styles draw nothing here.
#include <algorithm>
#include <cstring>

#include "event_queue.h"
#include "palette.h"
#include "render.h"
#include "slots.h"

namespace vorka {

namespace {

struct PaintContext {
  HDC dc;
  const uint8_t* image;
  size_t length;
  int32_t id;
  HWND window;
  // The colour table of the last CO item, for packed rows.
  RGBQUAD colours[256];
  uint32_t count;
  uint32_t transparent;
};

using PaintOp = void (*)(PaintContext&, PaintItem&, const RECT&);

COLORREF ItemColor(uint8_t index) { return TableColor(index); }

COLORREF MixedToColor(uint32_t w) {
  uint32_t v = w - 0x80402010u;
  return RGB((v >> 5) & 0xFF, (v >> 14) & 0xFF, (v >> 23) & 0xFF);
}

void FillGradientV(HDC dc, const RECT& r, COLORREF top, COLORREF bottom) {
  TRIVERTEX v[2] = {};
  v[0].x = r.left;
  v[0].y = r.top;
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

void OpFill(PaintContext& c, PaintItem& it, const RECT& r) {
  uint8_t index = it.arg & 0x7f;
  int w = r.right - r.left, h = r.bottom - r.top;
  if (index == kTransparentIndex || w <= 0 || h <= 0) return;
  if (index == kSystemEdgeIndex) {
    RECT e = r;
    DrawEdge(c.dc, &e, 0, BF_MIDDLE);
    return;
  }
  if (index == kMixedColorIndex) {
    HGDIOBJ old = SelectObject(c.dc, GetStockObject(DC_BRUSH));
    SetDCBrushColor(c.dc, MixedToColor(it.data2));
    PatBlt(c.dc, r.left, r.top, w, h, PATCOPY);
    SelectObject(c.dc, old);
    return;
  }
  if (index >= 0x60) return;  // lettered styles: none defined
  if (index >= 0x25 && index <= 0x3d) {
    FillGradientV(c.dc, r, TableColor(index), PartnerColor(index));
    return;
  }
  HBRUSH b = GetColorBrush(index);
  if (!b) return;
  HGDIOBJ old = SelectObject(c.dc, b);
  PatBlt(c.dc, r.left, r.top, w, h, PATCOPY);
  SelectObject(c.dc, old);
}

void OpText(PaintContext& c, PaintItem& it, const RECT& r) {
  if (it.foreground == kTransparentIndex || it.data1 >= c.length) return;
  FontMetrics fm = SelectFontIndex(it.arg, c.dc);
  SetTextColor(c.dc, it.foreground >= 0x60 ? RGB(0, 0, 0) : ItemColor(it.foreground));
  SetBkMode(c.dc, TRANSPARENT);
  const uint8_t* p = c.image + it.data1;
  size_t n = 0;
  while (it.data1 + n < c.length && p[n] > 0x0f) ++n;
  bool noMargin = (it.arg & 0x80) || ((it.data2 >> 16) & 0x04);
  int x = r.left + (noMargin ? 0 : fm.spaceWidth);
  TextOutA(c.dc, x, r.top, reinterpret_cast<const char*>(p), static_cast<int>(std::min<size_t>(n, 0x7fffffff)));
}

void OpSlotPicture(PaintContext& c, PaintItem& it, const RECT& r) {
  if (it.arg < 0x10) return;
  uint32_t slot = it.arg - 0x10u;
  COLORREF key = TableColor(kKeyColorIndex);
  if (it.data2 == 0xFFFFFFFFu || it.data2 == 0xFFFFFFFEu) {
    BlitSlot(slot, c.dc, r.left, r.top, 0, 0, true, 0, 0, key);
    return;
  }
  int sx = static_cast<int16_t>(it.data2 & 0xFFFF), sy = static_cast<int16_t>(it.data2 >> 16);
  BlitSlot(slot, c.dc, r.left, r.top, r.right - r.left, r.bottom - r.top, false, sx, sy, key);
}

// The colour table: 4-byte cells between separators, at most 240; a cell cut
// short is skipped.
void OpColourTable(PaintContext& c, PaintItem& it, const RECT&) {
  size_t from = it.data1, to = std::min<size_t>(c.length, static_cast<size_t>(it.data1) + it.data2);
  c.count = 0;
  c.transparent = 255;
  size_t k = from;
  while (k < to && c.count < 240) {
    size_t e = k;
    while (e < to && c.image[e] != 0x03) ++e;
    if (e - k == 4) {
      uint32_t cell;
      std::memcpy(&cell, c.image + k, 4);
      COLORREF col = 0;
      if (cell == 0xFFFFFFFFu) c.transparent = c.count;
      else if (cell & 0x80000000u) col = MixedToColor(cell);
      else col = TableColor(cell & 0x7f);
      c.colours[c.count] = {GetBValue(col), GetGValue(col), GetRValue(col), 0};
      ++c.count;
    }
    k = e + 1;
  }
}

// BlitPixelRow: one row of 8-bit pixels under the colour table.
void BlitPixelRow(PaintContext& c, const uint8_t* pixels, int x, int width, int y) {
  if (width <= 0) return;
  struct {
    BITMAPINFOHEADER h;
    RGBQUAD q[256];
  } bi = {};
  bi.h.biSize = sizeof bi.h;
  bi.h.biWidth = width;
  bi.h.biHeight = 1;
  bi.h.biPlanes = 1;
  bi.h.biBitCount = 8;
  bi.h.biCompression = BI_RGB;
  bi.h.biClrUsed = 256;
  std::memcpy(bi.q, c.colours, sizeof bi.q);
  SetDIBitsToDevice(c.dc, x, y, static_cast<DWORD>(width), 1, 0, 0, 0, 1, pixels,
                    reinterpret_cast<BITMAPINFO*>(&bi), DIB_RGB_COLORS);
}

void OpPackedRow(PaintContext& c, PaintItem& it, const RECT& r) {
  size_t from = it.data1, to = std::min<size_t>(c.length, static_cast<size_t>(it.data1) + it.data2);
  static uint8_t row[65536];
  int x = r.left, start = r.left, n = 0;
  for (size_t k = from; k < to; ++k) {
    PackedRunInfo run = PackedRun(c.image[k], c.count);
    if (run.colour < 0) break;
    if (static_cast<uint32_t>(run.colour) == c.transparent) {
      BlitPixelRow(c, row, start, n, r.top);
      x += static_cast<int>(run.length);
      start = x;
      n = 0;
      continue;
    }
    for (uint32_t p = 0; p < run.length && n < static_cast<int>(sizeof row); ++p) row[n++] = static_cast<uint8_t>(run.colour);
    x += static_cast<int>(run.length);
  }
  BlitPixelRow(c, row, start, n, r.top);
}

// DrawBevelBox: sunken (15) shadow top and left, highlight bottom and right;
// raised (16) the other way; right and bottom lines one pixel inside.
void OpBevel(PaintContext& c, PaintItem& it, const RECT& r) {
  const FramePens& pens = GetFramePens();
  bool sunken = (it.op & 0x7f) == 15;
  HPEN tl = sunken ? pens.shadow : pens.highlight, br = sunken ? pens.highlight : pens.shadow;
  int w = std::max(1, static_cast<int>(it.arg));
  HGDIOBJ old = SelectObject(c.dc, tl);
  for (int k = 0; k < w; ++k) {
    int l = r.left + k, t = r.top + k, rr = r.right - 1 - k, b = r.bottom - 1 - k;
    if (rr < l || b < t) break;
    SelectObject(c.dc, tl);
    MoveToEx(c.dc, l, b, nullptr);
    LineTo(c.dc, l, t);
    LineTo(c.dc, rr + 1, t);
    SelectObject(c.dc, br);
    MoveToEx(c.dc, rr, t + 1, nullptr);
    LineTo(c.dc, rr, b);
    LineTo(c.dc, l, b);
    LineTo(c.dc, l, b + 1);
  }
  SelectObject(c.dc, old);
}

void OpNothing(PaintContext&, PaintItem&, const RECT&) {}

// A GO element posts its event once, at its first paint.
void OpPaintedEvent(PaintContext&, PaintItem& it, const RECT&) {
  if (it.arg) return;
  it.arg = 1;
  PostEventValue(274, it.data2);
}

// Entries 2-7 (edit cells), 9 (picture files), 12 (scroll bars), 13-14
// (media), 17-29 (framed styles, diagonal rules, live data), 31 (plug-in
// text objects) are drawn by their own parts of the display.
void OpEditItem(PaintContext& c, PaintItem& it, const RECT& r) {
  if (EditItemPainter) EditItemPainter(c.window, c.id, c.dc, it, r, c.image, c.length);
}

const PaintOp kPaintOpTable[kPaintOpCount] = {
    OpFill,        OpText,    OpEditItem, OpEditItem, OpEditItem, OpEditItem, OpNothing,
    OpNothing,     OpSlotPicture, OpNothing, OpColourTable, OpPackedRow, OpNothing, OpNothing,
    OpNothing,     OpBevel,   OpBevel,   OpNothing, OpNothing,    OpNothing, OpNothing,
    OpNothing,     OpNothing, OpNothing, OpNothing, OpNothing,    OpNothing, OpNothing,
    OpNothing,     OpNothing, OpNothing, OpNothing, OpPaintedEvent};

}  // namespace

void (*EditItemPainter)(HWND, int32_t, HDC, const PaintItem&, const RECT&, const uint8_t*, size_t) = nullptr;

void PaintRegionItems(const PassSetup& setup, RegionCache& cache, HDC dc, int dx, int dy, const RECT* clip) {
  PaintContext c;
  c.dc = dc;
  c.image = reinterpret_cast<const uint8_t*>(cache.working.data());
  c.length = cache.working.size();
  c.id = setup.id;
  c.window = setup.window;
  c.count = 0;
  c.transparent = 255;
  std::memset(c.colours, 0, sizeof c.colours);
  for (int sweep = 0; sweep < (cache.deferred ? 2 : 1); ++sweep) {
    for (PaintItem& it : cache.items) {
      bool late = it.op & 0x80;
      if (late != (sweep == 1)) continue;
      uint8_t op = it.op & 0x7f;
      if (op >= kPaintOpCount) continue;
      RECT r = {it.left - dx, it.top - dy, it.right - dx, it.bottom - dy};
      if (clip && op != 10 && op != 32 &&
          (r.right <= clip->left || r.left >= clip->right || r.bottom <= clip->top || r.top >= clip->bottom))
        continue;
      kPaintOpTable[op](c, it, r);
    }
  }
}

}  // namespace vorka
