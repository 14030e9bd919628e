// New pixel content for a page: resolution, resampling, crop and the colour
// reductions (thresholds, error-diffused black and white, grayscale, the
// 6x6x6 cube and the fixed people palette).
#include <cstring>
#include <initializer_list>
#include <new>

#include "image.h"
#include "recognition.h"

namespace zimage {

namespace {

// Rebuilds a page's pixels for cropping, resampling and colour reduction, and draws page regions
// into the host's bitmap slots. A pixel operation here fetches its record through Page, fills a
// new section and then hands it to Replace, so a failure before that point leaves the page as it
// was. ApplyUpdateList parses five numbers for ApplyResize, which picks a resolution change, a
// crop or ConvertPage; ConvertPage resamples first and reduces colours after. The dithering
// reductions share ErrorRows, whose rotate must run before a row is read. RenderRegionToSlot
// leaves the page unchanged.
struct PageBitmapInfo {
  BITMAPINFOHEADER h;
  RGBQUAD c[256];
};

// The header StretchDIBits reads the page's rows with (top-down).
void DescribePage(const PageRecord& r, PageBitmapInfo& bi) {
  // The entry count goes into biClrUsed, and StretchPage and RenderRegionToSlot read it back from
  // there when they create a section with the same colour table.
  uint32_t n = ReadPageColours(r, bi.c);
  InitBitmapInfo(&bi.h, LONG(r.width), -LONG(r.height), 1, WORD(r.info), BI_RGB, 0, 0, 0, n, 0);
}

// The names and orientation of a page carried to its new content.
struct Carried {
  char name[256];
  char orig[260];
};
// The returned values point into c, not into the record that is about to be replaced, so c must
// outlive the Replace call that takes them.
PageValues CarryPage(const PageRecord& r, Carried& c, HBITMAP b, uint8_t* bits, uint32_t depth, uint32_t h,
                     uint32_t w, uint32_t piy, uint32_t pix, HGLOBAL note) {
  memcpy(c.name, r.filename, sizeof c.name);
  memcpy(c.orig, r.origFilename, sizeof c.orig);
  PageValues v;
  v.bitmap = b;
  v.bits = bits;
  v.depth = depth;
  v.height = h;
  v.width = w;
  v.piy = piy;
  v.pix = pix;
  v.filename = c.name;
  v.origFilename = c.orig;
  v.note = note;
  v.orient = r.orient;
  v.exifOrient = r.exifOrient;
  return v;
}

void Replace(uint32_t page, bool keepUndo, const PageValues& v) {
  if (keepUndo) ReplacePageKeepUndo(page, v);
  else ReplacePage(page, v);
}

// Draws the page's rows (source rectangle counted from the bottom, as
// StretchDIBits counts) into a new section of w x h.
HBITMAP StretchPage(const PageRecord& r, uint32_t w, uint32_t h, int mode, int sx, int sy, int sw, int sh,
                    uint8_t** bits) {
  // GDI batches its drawing. The page's bits are read directly below, so pending output has to
  // reach them first; the second flush does the same for the new section before the caller uses
  // its bits.
  GdiFlush();
  PageBitmapInfo bi;
  DescribePage(r, bi);
  HBITMAP b = CreatePageSection(w, h, r.info, bi.c, bi.h.biClrUsed, bits);
  if (!b) return nullptr;
  HDC dc = g_doc->scratch;
  HGDIOBJ old = SelectObject(dc, b);
  SetStretchBltMode(dc, mode);
  // Windows asks for the brush origin to be set again after HALFTONE is chosen, or the halftone
  // pattern can be misaligned.
  SetBrushOrgEx(dc, 0, 0, nullptr);
  StretchDibToDC(dc, 0, 0, int(w), int(h), r.bits, (const BITMAPINFO*)&bi, sx, sy, sw, sh);
  GdiFlush();
  // A bitmap can be selected into one DC at a time, so the shared scratch DC must let go of the
  // new section before it becomes a page.
  SelectObject(dc, old ? old : g_doc->defaultBitmap);
  return b;
}

// Gives nullptr without a document, for an index past the end, or for a page without bitmap or
// bits. Callers may therefore read the pixels after one null test.
PageRecord* Page(uint32_t page) {
  if (!g_doc || page >= g_doc->count) return nullptr;
  PageRecord* r = &g_doc->pages[page];
  return (r->hbmp && r->bits) ? r : nullptr;
}

// The weights add up to 255, so the result fits a byte without clamping: three channels of 255
// give 65025 >> 8 = 254.
inline uint32_t GrayOf(uint8_t first, uint8_t second, uint8_t third) {
  return (77u * first + 150u * second + 28u * third) >> 8;
}

// Error cells hold sixteenths of a gray level on top of this bias. Readers shift by 4 and subtract
// 0x1000, which is the bias after the same shift. A cell gathers at most 16 x 255 = 4080 either
// way, far less than the bias.
const int32_t kBias = 0x10000;

// Two rows of error cells, (width + 2) per channel, biased so that no cell
// goes negative; one cell margin either side keeps the spread unchecked.
struct ErrorRows {
  int32_t* cur = nullptr;
  int32_t* next = nullptr;
  size_t cells = 0;
  // One allocation holds both rows. Both start at the bias because rotate swaps them before the
  // first pixel row is read.
  bool make(uint32_t width, uint32_t channels) {
    cells = (size_t(width) + 2) * channels;
    cur = new (std::nothrow) int32_t[cells * 2];
    if (!cur) return false;
    next = cur + cells;
    for (size_t i = 0; i < cells * 2; ++i) cur[i] = kBias;
    return true;
  }
  // The rows may have been swapped, and the lower address is the start of the allocation. If make
  // failed or was not called, both are null and the delete does nothing.
  ~ErrorRows() { delete[] (cur < next ? cur : next); }
  // Called at the start of a pixel row: the errors gathered for it become cur, and the old row is
  // reset to the bias to collect for the one below. With damp an error loses an eighth, so 800
  // above the bias becomes 700; less than 8 stays as it is.
  void rotate(bool damp) {
    int32_t* t = cur;
    cur = next;
    next = t;
    if (damp)
      for (size_t i = 0; i < cells; ++i) {
        int32_t c = cur[i];
        if (c < kBias) cur[i] = c + ((kBias - c) >> 3);
        else if (c > kBias) cur[i] = c - ((c - kBias) >> 3);
      }
    for (size_t i = 0; i < cells; ++i) next[i] = kBias;
  }
};

inline int32_t Clamp255(int32_t v) { return v < 0 ? 0 : v > 255 ? 255 : v; }

// Floyd-Steinberg over 16 for the cell of pixel x (cells x + 1 hold pixel x).
inline void Spread(ErrorRows& e, size_t cell, size_t stride, int32_t err) {
  // The weights 7, 3, 5 and 1 add up to 16, and the division waits until the cell is read: an
  // error of 16 adds 112 here and is read back as 7. stride is the number of channels. At the
  // row's ends the outer shares land in the margin cells and are dropped.
  e.cur[cell + stride] += 7 * err;
  e.next[cell - stride] += 3 * err;
  e.next[cell] += 5 * err;
  e.next[cell + stride] += err;
}

struct PeopleTable {
  RGBQUAD c[256];
  PeopleTable() {
    uint32_t n = 0;
    // Skips a colour already present and ignores further ones once 256 are in, so the order of the
    // calls below decides both the indices and which colours get a place.
    auto add = [&](uint8_t b, uint8_t g, uint8_t r) {
      for (uint32_t i = 0; i < n; ++i)
        if (c[i].rgbBlue == b && c[i].rgbGreen == g && c[i].rgbRed == r) return;
      if (n < 256) c[n++] = RGBQUAD{b, g, r, 0};
    };
    // Black has to stay entry 0, because ReduceToPeoplePalette's zeroed memo answers black with
    // index 0.
    add(0, 0, 0);
    add(255, 255, 255);
    for (int k = 1; k <= 14; ++k) add(uint8_t(17 * k), uint8_t(17 * k), uint8_t(17 * k));
    static const uint8_t fixed[16][3] = {{0, 0, 255},   {0, 255, 0},   {0, 255, 255},  {255, 0, 0},
                                         {255, 0, 255}, {255, 255, 0}, {0, 0, 128},    {0, 128, 0},
                                         {0, 128, 128}, {128, 0, 0},   {128, 0, 128},  {128, 128, 0},
                                         {243, 218, 58}, {249, 237, 29}, {237, 199, 87}, {74, 100, 23}};
    // Grays and fixed colours fill 32 entries. The lattice of step 51 adds 204 more, since six of
    // its colours are already there, and the first 20 new ones of step 64 complete the 256.
    for (auto& f : fixed) add(f[0], f[1], f[2]);
    // The rest spread over the cube: its 6-level lattice without its grays,
    // then the 5-level lattice, until the table is full. Every colour then
    // lies within 3 x 26^2 of an entry (the grays by the gray ramp).
    for (int step : {51, 64})
      for (int b = 0; b <= 255; b += step)
        for (int g = 0; g <= 255; g += step)
          for (int r = 0; r <= 255; r += step)
            if (!(b == g && g == r)) add(uint8_t(b), uint8_t(g), uint8_t(r));
    for (uint32_t i = n; i < 256; ++i) c[i] = RGBQUAD{0, 0, 0, 0};
  }
};

// Built on the first call and kept for the life of the process, so pointers to its entries stay
// valid.
const PeopleTable& People() {
  static PeopleTable t;
  return t;
}

}  // namespace

// Compares squared distances and drops an entry as soon as its partial sum exceeds the best so
// far. On a tie the later entry wins, because only a larger sum is skipped.
uint32_t NearestPeopleColour(int32_t blue, int32_t green, int32_t red) {
  const RGBQUAD* p = People().c;
  uint32_t best = 65535, index = 0;
  for (uint32_t i = 0; i < 256; ++i) {
    int32_t d = blue - p[i].rgbBlue;
    uint32_t s = uint32_t(d * d);
    if (s > best) continue;
    d = green - p[i].rgbGreen;
    s += uint32_t(d * d);
    if (s > best) continue;
    d = red - p[i].rgbRed;
    s += uint32_t(d * d);
    if (s > best) continue;
    best = s;
    index = i;
    // A distance of 12 or less ends the walk, even if a later entry is closer: blue 10 with green
    // and red 0 gives 100 at entry 0 and is answered as black.
    if (best <= 144) break;
  }
  return index;
}

const RGBQUAD* PeoplePalette() { return People().c; }

// Changes the stored resolution alone: the pixels stay and no undo copy is made. A value of -1
// keeps the old number.
void SetPageResolution(uint32_t page, int32_t vertical, int32_t horizontal) {
  if (!g_doc || page >= g_doc->count) return;
  PageRecord& r = g_doc->pages[page];
  if (vertical != -1) r.piy = uint32_t(vertical);
  if (horizontal != -1) r.pix = uint32_t(horizontal);
}

HBITMAP CropPage(uint32_t page, bool keepUndo, uint32_t top, uint32_t left, uint32_t height, uint32_t width) {
  PageRecord* r = Page(page);
  if (!r || !height || !width || top + height > r->height || left + width > r->width) return nullptr;
  uint8_t* bits = nullptr;
  // The source row is counted from the bottom: on a page of 100 rows, top 10 and height 30 start
  // at 100 - 30 - 10 = 60. Source and target sizes are equal, so pixels are copied without
  // scaling.
  HBITMAP b = StretchPage(*r, width, height, COLORONCOLOR, int(left), int(r->height - height - top), int(width),
                          int(height), &bits);
  if (!b) return nullptr;
  Carried c;
  // CarryPage reads the old record before Replace changes it. The note is not carried over here,
  // while the colour reductions pass it on.
  Replace(page, keepUndo, CarryPage(*r, c, b, bits, r->info, height, width, r->piy, r->pix, nullptr));
  return b;
}

HBITMAP CropToRectangle(uint32_t page, bool keepUndo, uint32_t top, uint32_t left, uint32_t height,
                        uint32_t width) {
  PageRecord* r = Page(page);
  if (!r) return nullptr;
  // The origin is corrected before the sizes are trimmed; otherwise the unsigned subtractions
  // below could wrap. With 100 rows, top 80 and height 50 the height becomes 20.
  if (top >= r->height) top = 0;
  if (left >= r->width) left = 0;
  if (height > r->height - top) height = r->height - top;
  if (width > r->width - left) width = r->width - left;
  return CropPage(page, keepUndo, top, left, height, width);
}

HBITMAP ResamplePage(uint32_t page, bool keepUndo, uint32_t height, uint32_t width, uint32_t piy, uint32_t pix) {
  PageRecord* r = Page(page);
  if (!r) return nullptr;
  // nullptr means "nothing to change" as well as "failed". ConvertPage relies on this to see
  // whether an undo copy has already been made.
  if (height == r->height && width == r->width && piy == r->piy && pix == r->pix) return nullptr;
  // For one-bit pages BLACKONWHITE favours black where pixels merge, so thin strokes survive
  // shrinking. A change of resolution alone copies the pixels one to one, and other scaling
  // averages with HALFTONE.
  int mode = r->info == 1 ? BLACKONWHITE : (height == r->height && width == r->width) ? COLORONCOLOR : HALFTONE;
  uint8_t* bits = nullptr;
  HBITMAP b = StretchPage(*r, width, height, mode, 0, 0, int(r->width), int(r->height), &bits);
  if (!b) return nullptr;
  Carried c;
  Replace(page, keepUndo, CarryPage(*r, c, b, bits, r->info, height, width, piy, pix, nullptr));
  return b;
}

HBITMAP ConvertToGrayscale(uint32_t page, bool keepUndo) {
  PageRecord* r = Page(page);
  if (!r || (r->info != 8 && r->info != 24)) return nullptr;
  RGBQUAD colours[256];
  uint32_t W = r->width, H = r->height;
  if (r->info == 8) {
    ReadPageColours(*r, colours);
    // On an 8-bit page only the colour table turns gray and the pixel indices are copied as they
    // are, so an index need not equal its gray level. A 24-bit page gets a ramp where it does.
    for (auto& q : colours) {
      uint8_t g = uint8_t(GrayOf(q.rgbBlue, q.rgbGreen, q.rgbRed));
      q.rgbBlue = q.rgbGreen = q.rgbRed = g;
    }
  } else {
    for (uint32_t i = 0; i < 256; ++i) colours[i] = RGBQUAD{uint8_t(i), uint8_t(i), uint8_t(i), 0};
  }
  uint8_t* out = nullptr;
  HBITMAP b = CreatePageSection(W, H, 8, colours, 256, &out);
  if (!b) return nullptr;
  uint32_t ss = RowBytes(r->info, W), ds = RowBytes(8, W);
  for (uint32_t y = 0; y < H; ++y) {
    const uint8_t* s = r->bits + size_t(y) * ss;
    uint8_t* o = out + size_t(y) * ds;
    if (r->info == 8) memcpy(o, s, W);
    else
      for (uint32_t x = 0; x < W; ++x, s += 3) o[x] = uint8_t(GrayOf(s[0], s[1], s[2]));
  }
  Carried c;
  Replace(page, keepUndo, CarryPage(*r, c, b, out, 8, H, W, r->piy, r->pix, r->note));
  return b;
}

HBITMAP ConvertToBlackWhite(uint32_t page, bool keepUndo, bool diffuse) {
  PageRecord* r = Page(page);
  if (!r || (r->info != 8 && r->info != 24)) return nullptr;
  uint32_t W = r->width, H = r->height;
  uint8_t grays[256];
  if (r->info == 8) {
    RGBQUAD colours[256];
    ReadPageColours(*r, colours);
    for (uint32_t i = 0; i < 256; ++i) grays[i] = uint8_t(GrayOf(colours[i].rgbBlue, colours[i].rgbGreen, colours[i].rgbRed));
  }
  ErrorRows e;
  // Allocated before the section is created, so this failure has no bitmap to delete.
  if (!e.make(W, 1)) return nullptr;
  RGBQUAD bw[2] = {{0, 0, 0, 0}, {255, 255, 255, 0}};
  uint8_t* out = nullptr;
  HBITMAP b = CreatePageSection(W, H, 1, bw, 2, &out);
  if (!b) return nullptr;
  uint32_t ss = RowBytes(r->info, W), ds = RowBytes(1, W);
  for (uint32_t y = 0; y < H; ++y) {
    e.rotate(true);
    const uint8_t* s = r->bits + size_t(y) * ss;
    uint8_t* o = out + size_t(y) * ds;
    // The loop sets bits for white pixels only, so the row has to start black, padding included.
    memset(o, 0, ds);
    for (uint32_t x = 0; x < W; ++x) {
      int32_t gray = r->info == 8 ? grays[s[x]] : int32_t(GrayOf(s[3 * x], s[3 * x + 1], s[3 * x + 2]));
      // A gray of 100 alone gives black. With 448 above the bias, which is 7 x 64 from a left
      // neighbour's error of 64, it becomes 100 + 28 = 128 and gives white. Without diffuse the
      // cells stay at the bias and add nothing.
      int32_t v = Clamp255(gray + (e.cur[x + 1] >> 4) - 0x1000);
      int32_t out255 = v >= 128 ? 255 : 0;
      // The leftmost pixel is the highest bit: x = 10 sets 0x20 in byte 1.
      if (out255) o[x >> 3] |= uint8_t(0x80 >> (x & 7));
      if (diffuse) Spread(e, x + 1, 1, v - out255);
    }
  }
  Carried c;
  Replace(page, keepUndo, CarryPage(*r, c, b, out, 1, H, W, r->piy, r->pix, r->note));
  return b;
}

namespace {

// Error-diffused reduction of a 24-bit page to an 8-bit table; pick gives
// the index for the corrected channels (blue, green, red).
template <class Pick>
HBITMAP ReduceColours(uint32_t page, bool keepUndo, const RGBQUAD* table, uint32_t entries, Pick pick) {
  PageRecord* r = Page(page);
  if (!r || r->info != 24) return nullptr;
  uint32_t W = r->width, H = r->height;
  ErrorRows e;
  if (!e.make(W, 3)) return nullptr;
  uint8_t* out = nullptr;
  HBITMAP b = CreatePageSection(W, H, 8, table, entries, &out);
  if (!b) return nullptr;
  uint32_t ss = RowBytes(24, W), ds = RowBytes(8, W);
  for (uint32_t y = 0; y < H; ++y) {
    // No damping here: the colour reductions pass the whole error on to the next row.
    e.rotate(false);
    const uint8_t* s = r->bits + size_t(y) * ss;
    uint8_t* o = out + size_t(y) * ds;
    for (uint32_t x = 0; x < W; ++x) {
      int32_t v[3];
      for (int k = 0; k < 3; ++k) v[k] = Clamp255(s[3 * x + k] + (e.cur[3 * (x + 1) + k] >> 4) - 0x1000);
      // pick must return an index below entries, because the table is read with it unchecked.
      uint32_t i = pick(v[0], v[1], v[2]);
      o[x] = uint8_t(i);
      const uint8_t ch[3] = {table[i].rgbBlue, table[i].rgbGreen, table[i].rgbRed};
      // The error is measured from the clamped value to the table colour really used, separately
      // for each channel, so what clamping cut off is not spread.
      for (int k = 0; k < 3; ++k) Spread(e, 3 * (x + 1) + k, 3, v[k] - ch[k]);
    }
  }
  Carried c;
  Replace(page, keepUndo, CarryPage(*r, c, b, out, 8, H, W, r->piy, r->pix, r->note));
  return b;
}

}  // namespace

HBITMAP ReduceToCubePalette(uint32_t page, bool keepUndo) {
  RGBQUAD cube[216];
  for (int r = 0; r < 6; ++r)
    for (int g = 0; g < 6; ++g)
      for (int b = 0; b < 6; ++b) cube[r * 36 + g * 6 + b] = RGBQUAD{uint8_t(51 * b), uint8_t(51 * g), uint8_t(51 * r), 0};
  return ReduceColours(page, keepUndo, cube, 216, [](int32_t b, int32_t g, int32_t r) {
    // Adding 25 rounds to the nearest of the levels 0, 51 up to 255: 76 gives level 1 and 77 gives
    // level 2. Red 255, green 128 and blue 0 give 5 x 36 + 3 x 6 + 0 = 198, matching the order in
    // which cube was filled.
    return uint32_t((r + 25) / 51 * 36 + (g + 25) / 51 * 6 + (b + 25) / 51);
  });
}

HBITMAP ReduceToPeoplePalette(uint32_t page, bool keepUndo) {
  // The walk's answer depends only on the colour: a direct-mapped memo of
  // recent colours spares most walks (one table per call, not per pixel).
  const uint32_t kSlots = 1u << 16;
  uint32_t* memo = new (std::nothrow) uint32_t[kSlots];
  if (!memo) return nullptr;
  // An empty slot reads as black, whose answer is entry 0.
  for (uint32_t i = 0; i < kSlots; ++i) memo[i] = 0;
  HBITMAP b = ReduceColours(page, keepUndo, People().c, 256, [memo](int32_t bl, int32_t g, int32_t r) {
    uint32_t key = uint32_t(r) << 16 | uint32_t(g) << 8 | uint32_t(bl);
    // The top 16 bits of the 32-bit product give a slot from 0 to 65535, exactly the table's size.
    uint32_t slot = (key * 2654435761u) >> 16;
    // The slot keeps the full 24-bit colour above its 8-bit answer. Colours sharing a slot
    // therefore cannot take each other's answer; they just overwrite it.
    if ((memo[slot] >> 8) == key) return memo[slot] & 0xFF;
    uint32_t i = NearestPeopleColour(bl, g, r);
    memo[slot] = key << 8 | i;
    return i;
  });
  delete[] memo;
  return b;
}

HBITMAP ConvertPage(uint32_t page, bool keepUndo, int32_t height, int32_t width, int32_t mode, int32_t piy,
                    int32_t pix) {
  PageRecord* r = Page(page);
  if (!r) return nullptr;
  if (mode < 1001) {
    int32_t result = (mode == 1 || mode == 2) ? 1 : (mode == 8 || mode == 216 || mode == 256) ? 8 : mode;
    // Refuses a mode that needs more depth than the page has, before anything is resampled: mode 8
    // on a one-bit page stops here and leaves the page alone.
    if (result > int32_t(r->info)) return nullptr;
  }
  uint32_t h = height == -1 ? r->height : uint32_t(height);
  uint32_t w = width == -1 ? r->width : uint32_t(width);
  uint32_t v = piy == -1 ? r->piy : uint32_t(piy);
  uint32_t x = pix == -1 ? r->pix : uint32_t(pix);
  // Resampling comes first, while the page still has its full depth to average from. If the
  // reduction then returns nullptr, the page may already have its new size.
  HBITMAP last = ResamplePage(page, keepUndo, h, w, v, x);
  if (last) keepUndo = false;  // one undo copy holds the state before both steps
  switch (mode) {
    case 1: return ConvertToBlackWhite(page, keepUndo, true);
    case 2: return ConvertToBlackWhite(page, keepUndo, false);
    case 8: return ConvertToGrayscale(page, keepUndo);
    case 216: return ReduceToCubePalette(page, keepUndo);
    case 256: return ReduceToPeoplePalette(page, keepUndo);
    default:
      // 1000 + 10 f + d: the one-bit clean-up with fill level f and despeckle level d.
      if (mode > 1000 && mode <= 1043 && mode % 10 <= 3)
        return CleanMonoPage(page, uint32_t(mode - 1000) / 10, uint32_t(mode % 10));
      return last;
  }
}

uint32_t ApplyResize(uint32_t page, bool keepUndo, int32_t height, int32_t width, int32_t mode, int32_t a,
                     int32_t b) {
  // The last two numbers change meaning with the branch: vertical and horizontal resolution, then
  // top and left of a crop, then the target resolution of a conversion. The result is 1 whatever
  // the operation achieved.
  if (height == -1 && width == -1 && mode == -1) SetPageResolution(page, a, b);
  else if (mode == 0) CropToRectangle(page, keepUndo, uint32_t(a), uint32_t(b), uint32_t(height), uint32_t(width));
  else ConvertPage(page, keepUndo, height, width, mode, a, b);
  return 1;
}

uint32_t RenderRegionToSlot(uint32_t page, int32_t slot, int32_t top, int32_t left, int32_t height, int32_t width,
                            int32_t outHeight, int32_t outWidth) {
  PageRecord* r = Page(page);
  if (!r || slot < 0) return 0;
  uint32_t service = g_plugin.env[VORKA_ENV_HOST_SERVICE];
  if (!service || service == 0xFFFFFFFFu) return 0;
  // Page pixels from 1/7200 inch; the rectangle is held inside the page so
  // that no pixel outside it is asked for.
  int64_t t = top == -1 ? 0 : MulDiv(top, int(r->piy), 7200);
  int64_t l = left == -1 ? 0 : MulDiv(left, int(r->pix), 7200);
  int64_t h = (height == -1 || height == 0) ? int64_t(r->height) : MulDiv(height, int(r->piy), 7200);
  int64_t w = (width == -1 || width == 0) ? int64_t(r->width) : MulDiv(width, int(r->pix), 7200);
  // Checked before the sizes are trimmed, so the subtractions below stay positive. MulDiv returns
  // -1 on overflow or a zero divisor, and these tests reject that too.
  if (t < 0 || l < 0 || t >= r->height || l >= r->width || h <= 0 || w <= 0) return 0;
  if (h > int64_t(r->height) - t) h = int64_t(r->height) - t;
  if (w > int64_t(r->width) - l) w = int64_t(r->width) - l;
  // -1 scales to the document's sdpi, 0 keeps the page's pixel count and other values are taken as
  // given. With sdpi 96, 300 rows at 300 dpi become 96.
  int64_t oh = outHeight == -1 ? MulDiv(int(h), int(g_doc->sdpi), int(r->piy)) : outHeight == 0 ? h : outHeight;
  int64_t ow = outWidth == -1 ? MulDiv(int(w), int(g_doc->sdpi), int(r->pix)) : outWidth == 0 ? w : outWidth;
  if (oh <= 0 || ow <= 0) return 0;
  auto fn = (VorkaDllHostServiceFn)(uintptr_t)service;
  HDC dc = (HDC)(uintptr_t)(uint32_t)fn(VORKA_HS_BITMAP_SLOT_DC, slot, 0, 0);
  if (!dc) return 0;
  GdiFlush();
  PageBitmapInfo bi;
  DescribePage(*r, bi);
  uint8_t* bits = nullptr;
  HBITMAP b = CreatePageSection(uint32_t(ow), uint32_t(oh), r->info, bi.c, bi.h.biClrUsed, &bits);
  if (!b) return 0;
  // The slot owns the bitmap once it has taken it.
  if (!fn(VORKA_HS_SELECT_SLOT_BITMAP, slot, int32_t(uintptr_t(b)), 0)) {
    // The host refused the bitmap, so it is still ours to delete.
    DeleteObject(b);
    return 0;
  }
  SetStretchBltMode(dc, r->info == 1 ? BLACKONWHITE : COLORONCOLOR);
  SetBrushOrgEx(dc, 0, 0, nullptr);
  StretchDibToDC(dc, 0, 0, int(ow), int(oh), r->bits, (const BITMAPINFO*)&bi, int(l), int(r->height - h - t), int(w),
                 int(h));
  GdiFlush();
  return 1;
}

void ApplyUpdateList(const uint8_t* list, uint32_t length) {
  // -1 means "keep", so a list that does not start with 0x01 leaves five of them and ApplyResize
  // changes nothing.
  int32_t v[5] = {-1, -1, -1, -1, -1};
  if (length >= 2 && list[0] == 0x01) {
    // Elements up to the first unexpected byte; what was parsed acts.
    const uint8_t* end = list + length;
    const uint8_t* c = list + 1;
    // Elements are decimals separated by 0x03, and an empty one stays -1. After the 0x01, "600",
    // 0x03, "800", 0x03, "8" gives height 600, width 800 and mode 8 with the resolution kept.
    for (int k = 0; k < 5 && c < end; ++k) {
      bool negative = *c == '-';
      if (negative) ++c;
      if (c < end && *c >= '0' && *c <= '9') {
        uint32_t n = ReadDecimal(c, end);
        v[k] = negative ? -int32_t(n) : int32_t(n);
      } else if (!negative && c < end && (*c == 0x03 || *c == 0x02)) {
        v[k] = -1;
      } else {
        break;
      }
      if (c >= end || *c != 0x03) break;
      ++c;
    }
  }
  if (g_doc && g_doc->count) ApplyResize(g_doc->current, false, v[0], v[1], v[2], v[3], v[4]);
}

}  // namespace zimage
