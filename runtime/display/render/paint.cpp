// The paint pass: each PaintItem runs its entry of the 33-entry operation
// table over its box. Entries whose drawing belongs to the edit controls
// draw nothing here.
#include <windows.h>
#include <uxtheme.h>
#include <vsstyle.h>

#include <algorithm>
#include <cstring>

#include "item_scroll_bar.h"
#include "event_queue.h"
#include "frames.h"
#include "live_items.h"
#include "live_progress.h"
#include "palette.h"
#include "pictures.h"
#include "render.h"
#include "slots.h"
#include "letter_styles.h"
#include "media_items.h"
#include "text_objects.h"

namespace vorka {

namespace {

// State of one PaintRegionItems call. The colour table is what links items to each other:
// OpColourTable fills it and the packed rows painted later read it, so the order of the items
// matters.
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

void FillWithColour(HDC dc, const RECT& r, COLORREF colour) {
  // Recolouring the stock DC brush avoids making and deleting a brush for each fill. The old
  // colour is put back too, as it belongs to the DC and would outlast the selection.
  HGDIOBJ old = SelectObject(dc, GetStockObject(DC_BRUSH));
  COLORREF was = SetDCBrushColor(dc, colour);
  PatBlt(dc, r.left, r.top, r.right - r.left, r.bottom - r.top, PATCOPY);
  SetDCBrushColor(dc, was);
  SelectObject(dc, old);
}

COLORREF MixedToColor(uint32_t w) {
  // After the subtraction red sits at bit 5, green at bit 14 and blue at bit 23, with a spare bit
  // between neighbours. For example 0x81C0A030 leaves 0x01808020, which is RGB(1, 2, 3).
  uint32_t v = w - 0x80402010u;
  return RGB((v >> 5) & 0xFF, (v >> 14) & 0xFF, (v >> 23) & 0xFF);
}

void OpFill(PaintContext& c, PaintItem& it, const RECT& r) {
  // Bit 7 of arg is not part of the colour index. The index then picks the kind of fill: the
  // special indexes are tested first, then styles from 0x60, gradients from 0x25 to 0x3d, and a
  // plain brush for the rest.
  uint8_t index = it.arg & 0x7f;
  int w = r.right - r.left, h = r.bottom - r.top;
  if (index == kTransparentIndex || w <= 0 || h <= 0) return;
  if (index == kSystemEdgeIndex) {
    RECT e = r;
    DrawEdge(c.dc, &e, 0, BF_MIDDLE);
    return;
  }
  if (index == kMixedColorIndex) {
    FillWithColour(c.dc, r, MixedToColor(it.data2));
    return;
  }
  if (index >= 0x60) {
    LetterStyle* style = LetterStyleOf(index);
    // A G style with both colours becomes a gradient; other styles fill with their first colour.
    // An undefined letter, or an index past the last letter, draws nothing.
    if (style && style->kind == 'G' && style->count >= 2) FillGradientV(c.dc, r, style->colours[0], style->colours[1]);
    else if (style && style->count) FillWithColour(c.dc, r, style->colours[0]);
    return;
  }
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
  // The test comes before the subtraction because the lengths are unsigned: an offset past the
  // image would wrap to a huge length.
  if (it.data1 < c.length) DrawTextRun(c.dc, it, r, c.image + it.data1, c.length - it.data1);
}

// Ops 26-28: the live position, total and data text.
void OpLiveItem(PaintContext& c, PaintItem& it, const RECT& r) { PaintLiveItem(c.dc, it, r, c.image, c.length); }

void OpSlotPicture(PaintContext& c, PaintItem& it, const RECT& r) {
  if (it.arg < 0x10) return;
  // Slots are numbered from arg 0x10, so 0x12 means slot 2; smaller values name no slot.
  uint32_t slot = it.arg - 0x10u;
  COLORREF key = TableColor(kKeyColorIndex);
  if (it.data2 == 0xFFFFFFFFu || it.data2 == 0xFFFFFFFEu) {
    BlitSlot(slot, c.dc, r.left, r.top, 0, 0, true, 0, 0, key);
    return;
  }
  // The two halves of data2 are signed offsets, so 0x0005FFFD gives sx = -3 and sy = 5. The casts
  // to int16_t carry the sign. The two values tested above are taken out of this range and cannot
  // be used as offsets.
  int sx = static_cast<int16_t>(it.data2 & 0xFFFF), sy = static_cast<int16_t>(it.data2 >> 16);
  BlitSlot(slot, c.dc, r.left, r.top, r.right - r.left, r.bottom - r.top, false, sx, sy, key);
}

// The colour table: 4-byte cells between separators, at most 240; a cell cut
// short is skipped.
void OpColourTable(PaintContext& c, PaintItem& it, const RECT&) {
  size_t from = it.data1, to = std::min<size_t>(c.length, static_cast<size_t>(it.data1) + it.data2);
  c.count = 0;
  // Entries are numbered 0 to 239 at the most, so 255 matches none of them and stands for a table
  // without a transparent colour.
  c.transparent = 255;
  size_t k = from;
  while (k < to && c.count < 240) {
    size_t e = k;
    while (e < to && c.image[e] != 0x03) ++e;
    if (e - k == 4) {
      uint32_t cell;
      std::memcpy(&cell, c.image + k, 4);
      COLORREF col = 0;
      // This test must come first, because the all-ones cell also has the top bit set and would
      // otherwise be read as a mixed colour. The cell still takes up an entry, which keeps the
      // numbers of the later colours in step.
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
  // Rows of a DIB are read in whole 4-byte units, so a width of 5 takes 8 bytes from pixels. The
  // buffer of OpPackedRow is a multiple of 4 long, which keeps even a full row inside it.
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
  // The row is static to keep 64 KB off the stack. It is shared by all calls, so packed rows must
  // be painted one at a time, on one thread.
  static uint8_t row[65536];
  int x = r.left, start = r.left, n = 0;
  for (size_t k = from; k < to; ++k) {
    PackedRunInfo run = PackedRun(c.image[k], c.count);
    if (run.colour < 0) break;
    // A transparent run sends out the pixels gathered so far and moves on without drawing. From
    // left 10, runs of 3 solid, 4 transparent and 2 solid pixels are blitted as 3 at x = 10 and 2
    // at x = 17, leaving the background visible between them.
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
  // The last solid run has no transparent run after it to send it out. When nothing is pending the
  // width is 0 and BlitPixelRow returns at once.
  BlitPixelRow(c, row, start, n, r.top);
}

// Ops 15, 16: one bevel ring per pixel of the edge width, in the frame
// pens; at printer scale the banded frames of the frame width.
void OpBevel(PaintContext& c, PaintItem& it, const RECT& r) {
  bool sunken = (it.op & 0x7f) == 15;
  if (PrinterFrameWidth()) {
    RECT box = r;
    if (sunken) DrawSunkenFrame(c.dc, box);
    else DrawRaisedFrame(c.dc, box);
    return;
  }
  const FramePens& pens = GetFramePens();
  // Sunken and raised are the same ring with the two pens exchanged: shadow at the top left looks
  // sunken, highlight there looks raised.
  HPEN tl = sunken ? pens.shadow : pens.highlight, br = sunken ? pens.highlight : pens.shadow;
  int w = std::max(1, static_cast<int>(it.arg));
  for (int k = 0; k < w; ++k) {
    RECT ring = {r.left + k, r.top + k, r.right - k, r.bottom - k};
    // A wide edge on a small box stops when the rings meet, so the coordinates do not cross over.
    if (ring.right <= ring.left || ring.bottom <= ring.top) break;
    DrawBevelBox(c.dc, ring, tl, br);
  }
}

void OpSoftCorners(PaintContext& c, PaintItem&, const RECT& r) { DrawSoftCorners(c.dc, r); }

// Ops 18, 19: the rounded frame in the frame pens.
void OpRoundFrame(PaintContext& c, PaintItem& it, const RECT& r) {
  const FramePens& pens = GetFramePens();
  bool soft = (it.op & 0x7f) == 18;
  // An arg of 1 draws the outline in a single pen; other values add the highlight and shadow pens.
  // Op 18 selects the soft form and op 19 the hard one.
  if (it.arg == 1) {
    if (soft) DrawRoundFrameSoft(c.dc, r, pens.darkShadow, pens.darkShadowColor);
    else DrawRoundFrameHard(c.dc, r, pens.darkest, pens.darkestColor);
    return;
  }
  DrawRoundFrame3D(c.dc, r, soft ? pens.darkShadow : pens.darkest, pens.highlight, pens.shadow);
}

void OpTab(PaintContext& c, PaintItem& it, const RECT& r) {
  const FramePens& pens = GetFramePens();
  if (it.arg == 2) DrawTabOutline3D(c.dc, r, pens.highlight, pens.shadow);
  else DrawTabOutline(c.dc, r, pens.frame);
}

// Ops 21-24: the frames of the lettered style in arg; pens made on
// first use and kept in the style.
void OpStyleFrame(PaintContext& c, PaintItem& it, const RECT& r) {
  LetterStyle* style = LetterStyleOf(it.arg);
  if (!style || r.right <= r.left || r.bottom <= r.top) return;
  int l = r.left, t = r.top, x1 = r.right - 1, y1 = r.bottom - 1;
  switch (it.op & 0x7f) {
    case 21: {
      // LineTo leaves out its end point, so each side aims one pixel past its last. The order
      // left, top, right, bottom decides the shared corners: the top pen owns the top left, the
      // right pen the top right, and the bottom pen both lower corners.
      HGDIOBJ old = SelectObject(c.dc, StylePen(*style, 0));
      MoveToEx(c.dc, l, y1, nullptr);
      LineTo(c.dc, l, t - 1);
      SelectObject(c.dc, StylePen(*style, 1));
      MoveToEx(c.dc, l, t, nullptr);
      LineTo(c.dc, x1 + 1, t);
      SelectObject(c.dc, StylePen(*style, 2));
      MoveToEx(c.dc, x1, t, nullptr);
      LineTo(c.dc, x1, y1 + 1);
      SelectObject(c.dc, StylePen(*style, 3));
      MoveToEx(c.dc, l, y1, nullptr);
      LineTo(c.dc, x1 + 1, y1);
      // The DC's own pen goes back in because GDI does not delete a pen that is still selected,
      // and the style deletes its pens when the letter is redefined.
      SelectObject(c.dc, old);
      return;
    }
    case 22:
      DrawRoundFrame3D(c.dc, r, StylePen(*style, 0), StylePen(*style, 1), StylePen(*style, 2));
      return;
    case 23:
      DrawRoundFrameSoft(c.dc, r, StylePen(*style, 0), style->colours[0]);
      return;
    default:
      DrawRoundFrameHard(c.dc, r, StylePen(*style, 0), style->colours[0]);
      return;
  }
}

// The list's decimal elements from `at` (its opening byte); false when it
// has fewer than n.
bool Numbers(const PaintContext& c, uint32_t at, uint64_t* out, int n) {
  // The bytes 01 "100" 03 "20" 03 "5" give 100, 20 and 5. What follows the last number is not
  // looked at. On failure the earlier entries of out may already be written, so callers must go by
  // the result.
  size_t k = at;
  if (k >= c.length || c.image[k] != 0x01) return false;
  ++k;
  for (int e = 0; e < n; ++e) {
    uint64_t v = 0;
    bool any = false;
    while (k < c.length && c.image[k] >= '0' && c.image[k] <= '9') {
      v = std::min<uint64_t>(v * 10 + (c.image[k] - '0'), 0xFFFFFFFFull);
      any = true;
      ++k;
    }
    if (!any) return false;
    out[e] = v;
    if (e + 1 < n) {
      if (k >= c.length || c.image[k] != 0x03) return false;
      ++k;
    }
  }
  return true;
}

HTHEME ScrollBarTheme(HWND window) {
  // The choice is made on the first call, with that call's window, and kept from then on; a null
  // theme is remembered as well, so a failed open is not tried again for each bar.
  static bool tried = false;
  static HTHEME theme = nullptr;
  if (!tried) {
    tried = true;
    // An application that turned control themes off gets the classic bar.
    bool themed = IsThemeActive() && (GetThemeAppProperties() & STAP_ALLOW_CONTROLS);
    theme = themed ? OpenThemeData(window, L"SCROLLBAR") : nullptr;
  }
  return theme;
}

}  // namespace

int32_t ScrollBarItemRegion = -1;
// While this hook is null, OpScrollBar leaves the test out and draws the thumb.
bool (*CrossesFrozenPane)(int32_t regionId, const RECT& box) = nullptr;
LiveProgress LiveProgressValues = {0, 0, -1};

ScrollBarThumb ItemScrollBarThumb(int boxHeight, int arrow, uint64_t total, uint64_t visible, uint64_t position) {
  ScrollBarThumb t = {0, 0, false};
  // Nothing is shown when everything fits, that is when total is at most visible. Past this line
  // total is larger than visible, so span below is at least 1.
  if (total == 0 || total - 1 < visible) return t;
  // A position past the end is pulled back to the last full page, which puts the thumb at the very
  // bottom of the track.
  if (visible + position > total - 1) position = total - visible;
  int64_t track = static_cast<int64_t>(boxHeight) - 2 * arrow;
  if (track < arrow) return t;
  // Take a height of 134, arrow 17, total 300, visible 40 and position 100. The track is 100, and
  // 4000 / 300 rounds to 13, which is raised to the arrow's 17. The offset is 83 * 100 / 260,
  // rounded to 32, so top is 49 and height 17.
  uint64_t product = static_cast<uint64_t>(track) * visible;
  int64_t thumb = static_cast<int64_t>(product / total);
  if (2 * (product % total) > total - 1) ++thumb;
  thumb = std::max<int64_t>(thumb, arrow);
  if (thumb > track) thumb = track;
  uint64_t span = total - visible;
  int64_t offset = span ? static_cast<int64_t>(static_cast<uint64_t>(track - thumb) * position / span) : 0;
  // MulDiv rounds half away from zero.
  if (span && 2 * ((static_cast<uint64_t>(track - thumb) * position) % span) >= span) ++offset;
  t.top = static_cast<int>(arrow + offset);
  t.height = static_cast<int>(thumb);
  t.shown = true;
  return t;
}

namespace {

// Op 12: a vertical scroll bar drawn from {total|visible|position}.
void OpScrollBar(PaintContext& c, PaintItem& it, const RECT& r) {
  int w = r.right - r.left, h = r.bottom - r.top;
  if (w <= 0 || h <= 0) return;
  ScrollBarItemRegion = c.id;
  // The shared control exists from the first bar drawn on (its theme is
  // the one the bars are drawn with).
  CreateScrollBarControl();
  uint64_t v[3] = {};
  bool numbers = Numbers(c, it.data1, v, 3);
  // The hook gets the box in the item's own coordinates, not the shifted r. A crossing bar is
  // treated like one without numbers: arrows and an empty track, no thumb.
  if (numbers && (c.id == 4 || c.id == 24) && CrossesFrozenPane &&
      CrossesFrozenPane(c.id, RECT{it.left, it.top, it.right, it.bottom}))
    numbers = false;
  int arrow = GetSystemMetrics(SM_CYVSCROLL);
  ScrollBarThumb t = numbers ? ItemScrollBarThumb(h, arrow, v[0], v[1], v[2]) : ScrollBarThumb{0, 0, false};
  // In a bar too short for two full arrows they share the height, 10 each for a height of 20. A
  // thumb is shown only when the track is at least one arrow long, so a equals arrow then and
  // t.top meets the arrow's edge.
  int a = std::min(arrow, h / 2);
  RECT up = {r.left, r.top, r.right, r.top + a}, down = {r.left, r.bottom - a, r.right, r.bottom};
  // Without a thumb the upper part covers the whole track and the lower part is empty, which the
  // tests before drawing skip.
  RECT upper = {r.left, r.top + a, r.right, t.shown ? r.top + t.top : r.bottom - a};
  RECT thumb = {r.left, r.top + t.top, r.right, r.top + t.top + t.height};
  RECT lower = {r.left, t.shown ? thumb.bottom : r.bottom - a, r.right, r.bottom - a};
  bool grip = t.shown && t.height >= 19;
  if (HTHEME theme = ScrollBarTheme(c.window)) {
    DrawThemeBackground(theme, c.dc, SBP_ARROWBTN, ABS_UPNORMAL, &up, nullptr);
    DrawThemeBackground(theme, c.dc, SBP_ARROWBTN, ABS_DOWNNORMAL, &down, nullptr);
    if (upper.bottom > upper.top) DrawThemeBackground(theme, c.dc, SBP_UPPERTRACKVERT, SCRBS_NORMAL, &upper, nullptr);
    if (lower.bottom > lower.top) DrawThemeBackground(theme, c.dc, SBP_LOWERTRACKVERT, SCRBS_NORMAL, &lower, nullptr);
    if (t.shown) DrawThemeBackground(theme, c.dc, SBP_THUMBBTNVERT, SCRBS_NORMAL, &thumb, nullptr);
    if (grip) DrawThemeBackground(theme, c.dc, SBP_GRIPPERVERT, SCRBS_NORMAL, &thumb, nullptr);
    return;
  }
  DrawScrollArrow(c.dc, up, true);
  DrawScrollArrow(c.dc, down, false);
  HBRUSH face = GetSysColorBrush(COLOR_BTNFACE);
  if (upper.bottom > upper.top) FillRect(c.dc, &upper, face);
  if (lower.bottom > lower.top) FillRect(c.dc, &lower, face);
  if (!t.shown) return;
  FillRect(c.dc, &thumb, face);
  RECT e = thumb;
  DrawEdge(c.dc, &e, EDGE_RAISED, BF_RECT);
  if (grip) {
    // Three grip lines across the thumb's middle.
    int mid = thumb.top + t.height / 2;
    for (int k = -2; k <= 2; k += 2) {
      RECT line = {thumb.left + 4, mid + k, thumb.right - 4, mid + k + 1};
      FillRect(c.dc, &line, GetSysColorBrush(COLOR_BTNSHADOW));
    }
  }
}

// Op 25: {colour word|inset}, the inset optionally after "~"; the two pens
// are made for the paint and deleted after it.
void OpDiagonal(PaintContext& c, PaintItem& it, const RECT& r) {
  size_t k = it.data1;
  if (k >= c.length || c.image[k] != 0x01) return;
  ++k;
  size_t e = k;
  while (e < c.length && c.image[e] != 0x03 && c.image[e] != 0x02) ++e;
  if (e - k != 4 || e >= c.length || c.image[e] != 0x03) return;  // a cut cell is skipped
  uint32_t word;
  std::memcpy(&word, c.image + k, 4);
  COLORREF colour = (word & 0x80000000u) ? MixedToColor(word) : TableColor(word & 0x7f);
  k = e + 1;
  bool rising = k < c.length && c.image[k] == '~';
  if (rising) ++k;
  // Digits are taken only while the value is below 100000, so it stays under a million and the
  // multiplication cannot overflow.
  int inset = 0;
  while (k < c.length && c.image[k] >= '0' && c.image[k] <= '9' && inset < 100000) inset = inset * 10 + (c.image[k++] - '0');
  int x0 = r.left + inset, x1 = r.right - inset - 1, ya = rising ? r.bottom - 1 : r.top, yb = rising ? r.top : r.bottom - 1;
  if (x1 < x0 || r.bottom <= r.top) return;
  HPEN wide = CreatePen(PS_SOLID, 2, LightenColor(colour)), thin = CreatePen(PS_SOLID, 1, colour);
  // The lighter line, two pixels wide, goes down first and the thin one over it, one pixel to the
  // right. If either pen could not be made nothing is drawn, but the other one is still deleted
  // below.
  if (wide && thin) {
    HGDIOBJ old = SelectObject(c.dc, wide);
    MoveToEx(c.dc, x0, ya, nullptr);
    LineTo(c.dc, x1, yb);
    SelectObject(c.dc, thin);
    MoveToEx(c.dc, x0 + 1, ya, nullptr);
    LineTo(c.dc, x1 + 1, yb);
    // The old pen must be back in the DC before the deletes, since GDI does not delete a selected
    // pen.
    SelectObject(c.dc, old);
  }
  if (wide) DeleteObject(wide);
  if (thin) DeleteObject(thin);
}

// Op 29: the fill of the live position over the total, the marker centred
// on its right end.
void OpProgress(PaintContext& c, PaintItem& it, const RECT& r) {
  int w = r.right - r.left, h = r.bottom - r.top;
  if (w <= 0 || h <= 0) return;
  const LiveProgress p = LiveProgressValues;
  // Unsigned 64-bit: positions and totals of 2^31 and more keep their ratio.
  uint64_t share = p.total ? (static_cast<uint64_t>(w) * p.position + p.total / 2) / p.total : static_cast<uint64_t>(w);
  int fill = static_cast<int>(std::min<uint64_t>(share, static_cast<uint64_t>(w)));
  uint8_t fg = it.foreground == 0 ? 0x41 : it.foreground;
  if (fg != kTransparentIndex && fill > 0) FillItemBox(c.dc, {r.left, r.top, r.left + fill, r.bottom}, fg);
  uint32_t mw = 0, mh = 0;
  if (p.markerSlot >= 0 && SlotSize(static_cast<uint32_t>(p.markerSlot), &mw, &mh) && mw && mh) {
    int x = r.left + fill - static_cast<int>(mw) / 2;
    // The marker stays inside the box at both ends. The left limit is applied last, so a marker
    // wider than the box starts at its left edge.
    x = std::max<int>(r.left, std::min<int>(x, r.right - static_cast<int>(mw)));
    int y = r.top + (h - static_cast<int>(mh)) / 2;
    BlitSlot(static_cast<uint32_t>(p.markerSlot), c.dc, x, y, 0, 0, true, 0, 0, TableColor(kKeyColorIndex));
  }
}

// Op 9: the picture file named by the atom, at its own size.
void OpPictureFile(PaintContext& c, PaintItem& it, const RECT& r) {
  if (it.data1 >= c.length) return;
  const uint8_t* name = c.image + it.data1;
  uint32_t n = 0;
  while (it.data1 + n < c.length && name[n] > 0x0f && n <= kPictureNameMax) ++n;
  if (IsPngName(name, n)) DrawPngPicture(c.dc, name, n, r.left, r.top);
  else DrawPicture(c.dc, name, n, r.left, r.top);
}

void OpTextObject(PaintContext& c, PaintItem& it, const RECT& r) {
  PaintDllTextObject(c.id, c.window, c.dc, it, r, c.image, c.length);
}

void OpNothing(PaintContext&, PaintItem&, const RECT&) {}

// AO and RO: the video of the item's device over its box (data 2 is the
// device's kind; sound has nothing to draw).
void OpMedia(PaintContext& c, PaintItem& it, const RECT& r) {
  // The flag test uses data2 as bits. The name that follows in the image runs to its first control
  // byte or to the image's end.
  if ((it.data2 & kMediaSoundOnly) || it.data1 >= c.length) return;
  const uint8_t* name = c.image + it.data1;
  uint32_t n = 0;
  while (it.data1 + n < c.length && name[n] > 0x0f) ++n;
  PlaceVideo(c.window, name, n, r);
}

// A GO element posts its event once, at its first paint.
void OpPaintedEvent(PaintContext&, PaintItem& it, const RECT&) {
  if (it.arg) return;
  // The mark is kept in the cached item itself, which is why operations get a PaintItem they may
  // change; later paints of the same item then post nothing.
  it.arg = 1;
  PostEventValue(274, it.data2);
}

// Entries 2-5 (edit cells) are drawn by the edit controls; 6-7 (edit
// cells) by their own part of the display.
void OpEditItem(PaintContext& c, PaintItem& it, const RECT& r) {
  // The painter is a hook that starts out null; until one is set, edit items are passed over.
  if (EditItemPainter) EditItemPainter(c.window, c.id, c.dc, it, r, c.image, c.length);
}

// The position in the table is the op number, so entries cannot be moved or removed; OpNothing
// holds the place of ops 6, 7 and 30.
const PaintOp kPaintOpTable[kPaintOpCount] = {
    OpFill,        OpText,        OpEditItem,    OpEditItem,   OpEditItem,    OpEditItem,  OpNothing,
    OpNothing,     OpSlotPicture, OpPictureFile, OpColourTable, OpPackedRow,  OpScrollBar, OpMedia,
    OpMedia,       OpBevel,       OpBevel,       OpSoftCorners, OpRoundFrame, OpRoundFrame, OpTab,
    OpStyleFrame,  OpStyleFrame,  OpStyleFrame,  OpStyleFrame, OpDiagonal,    OpLiveItem,  OpLiveItem,
    OpLiveItem,    OpProgress,    OpNothing,     OpTextObject, OpPaintedEvent};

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
  // Items with bit 7 set in op wait for a second sweep and so land on top of the others. That
  // sweep runs only if cache.deferred is set; without it such items are not painted at all.
  for (int sweep = 0; sweep < (cache.deferred ? 2 : 1); ++sweep) {
    for (PaintItem& it : cache.items) {
      bool late = it.op & 0x80;
      if (late != (sweep == 1)) continue;
      uint8_t op = it.op & 0x7f;
      if (op >= kPaintOpCount) continue;
      RECT r = {it.left - dx, it.top - dy, it.right - dx, it.bottom - dy};
      // Two ops run even outside the clip because their effect is not in their box: op 10 loads
      // the colours for later packed rows, and op 32 posts its event. The tests count a box that
      // merely touches the clip's edge as outside.
      if (clip && op != 10 && op != 32 &&
          (r.right <= clip->left || r.left >= clip->right || r.bottom <= clip->top || r.top >= clip->bottom))
        continue;
      kPaintOpTable[op](c, it, r);
    }
  }
}

}  // namespace vorka
