// The page document: up to 1024 pages in a fixed table, one undo copy, and
// the turns and flips of a page.
#include <cstdio>
#include <cstring>
#include <new>

#include "foldkeep/ztool.h"
#include "annotations.h"
#include "image.h"

namespace zimage {

// Keeps the open pages as records in g_doc and changes them by moving whole records, so the bitmap
// and note handles inside travel with their page. InitDisplayContext must succeed first: it
// creates the table and the scratch device context that the other routines use to read palettes
// and to deselect bitmaps before deletion. A turn or flip reads a page's pixels, builds a new
// section and passes it to ReplacePage, which frees the old one. Inserting, deleting and moving
// pages also adjust undoIndex, which ties the single undo copy to its page.
PageTable* g_doc = nullptr;
PluginState g_plugin;

uint8_t* HighWaterMark() { return (uint8_t*)(uintptr_t)g_plugin.env[VORKA_ENV_HIGH_WATER_MARK]; }
void (*g_dropRecognizerCache)() = nullptr;
void (*g_refreshView)() = nullptr;

namespace {

// The hook may be unset. Routines that change the table call this before touching a record, so
// that cached results do not outlive the page they came from.
void DropCache() {
  if (g_dropRecognizerCache) g_dropRecognizerCache();
}

// GDI refuses to delete a bitmap that is still selected into a device context, so the scratch
// context gets its default bitmap back first. The bits pointer is not cleared and dangles
// afterwards; callers overwrite the record.
void FreePageResources(PageRecord& r) {
  if (r.hbmp) {
    if (g_doc && g_doc->scratch && g_doc->defaultBitmap) SelectObject(g_doc->scratch, g_doc->defaultBitmap);
    DeleteObject(r.hbmp);
  }
  if (r.note) GlobalFree(r.note);
  r.hbmp = nullptr;
  r.note = nullptr;
}

// Cuts the text to cap - 1 characters and always terminates it: with cap 256, a 300-character name
// keeps its first 255. A null source gives an empty string. cap must be at least 1.
void CopyName(char* dst, size_t cap, const char* src) {
  size_t k = src ? strnlen(src, cap - 1) : 0;
  if (k) memmove(dst, src, k);
  dst[k] = 0;
}

HGLOBAL CopyStore(HGLOBAL note) {
  if (!note) return nullptr;
  SIZE_T n = GlobalSize(note);
  // A movable block of zero bytes would be allocated as discarded and could not be locked, hence
  // the minimum of one byte.
  HGLOBAL copy = GlobalAlloc(GMEM_MOVEABLE, n ? n : 1);
  if (!copy) return nullptr;
  void* s = GlobalLock(note);
  void* d = GlobalLock(copy);
  if (s && d) memcpy(d, s, n);
  if (d) GlobalUnlock(copy);
  if (s) GlobalUnlock(note);
  return copy;
}

}  // namespace

// May be called again: an existing table and scratch context are kept. After ShutdownDocument only
// the context has to be made anew, since the table stays allocated.
bool InitDisplayContext() {
  if (!g_doc) {
    void* p = VirtualAlloc(nullptr, sizeof(PageTable), MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    if (!p) return false;
    g_doc = new (p) PageTable();
  }
  ZToolInitialize(0);
  if (!g_doc->scratch) {
    HDC screen = GetDC(nullptr);
    g_doc->sdpi = screen ? uint32_t(GetDeviceCaps(screen, LOGPIXELSY)) : 96;
    if (!g_doc->sdpi) g_doc->sdpi = 96;
    if (screen) ReleaseDC(nullptr, screen);
    g_doc->scratch = CreateCompatibleDC(nullptr);
    // Remembered because a page bitmap can only leave the scratch context by selecting another
    // bitmap in its place.
    if (g_doc->scratch) g_doc->defaultBitmap = (HBITMAP)GetCurrentObject(g_doc->scratch, OBJ_BITMAP);
  }
  return g_doc->scratch != nullptr;
}

// The pages and the undo copy go before the scratch context, because freeing them selects the
// default bitmap into it. The undo copy needs its own release, as deleting pages may have filled
// it.
void ShutdownDocument() {
  if (!g_doc) return;
  DeleteAllPages();
  ReleaseUndoCopy();
  if (g_doc->scratch) DeleteDC(g_doc->scratch);
  g_doc->scratch = nullptr;
  ZToolCleanup();
}

// On success the caller owns the bitmap, and *bits points into memory that lives only as long as
// it does. On failure the result and *bits are both null.
HBITMAP CreatePageSection(uint32_t width, uint32_t height, uint32_t depth, const RGBQUAD* colours,
                          uint32_t colourCount, uint8_t** bits) {
  *bits = nullptr;
  if (!width || !height || width > 0x7FFFFFFF || height > 0x7FFFFFFF) return nullptr;
  // The pixel data must stay below 2 GB. At 90000 bytes a row, 23860 rows pass and 23861 are
  // refused. The 64-bit product keeps the test itself from wrapping.
  if (uint64_t(RowBytes(depth, width)) * height >= 0x80000000ull) return nullptr;
  struct {
    BITMAPINFOHEADER h;
    RGBQUAD c[256];
  } bi;
  uint32_t entries = depth == 1 ? 2 : depth == 8 ? 256 : 0;
  // The negative height makes the section top-down, so row 0 is first in memory. The pixel loops
  // below depend on this.
  InitBitmapInfo(&bi.h, LONG(width), -LONG(height), 1, WORD(depth), BI_RGB, 0, 0, 0, entries, 0);
  memset(bi.c, 0, sizeof bi.c);
  // A longer palette is cut to the depth's entries, and a shorter one leaves the rest black.
  if (colours && colourCount) memcpy(bi.c, colours, (colourCount < entries ? colourCount : entries) * sizeof(RGBQUAD));
  void* p = nullptr;
  HBITMAP b = CreateDIBSection(nullptr, (BITMAPINFO*)&bi, DIB_RGB_COLORS, &p, nullptr, 0);
  if (!b || !p) {
    if (b) DeleteObject(b);
    return nullptr;
  }
  *bits = (uint8_t*)p;
  return b;
}

// The caller's buffer needs room for 256 entries. GetDIBColorTable reads from the bitmap selected
// into a context, so the page is selected briefly and the former bitmap put back. Depths other
// than 1 and 8 have no palette and return 0.
uint32_t ReadPageColours(const PageRecord& r, RGBQUAD* colours) {
  uint32_t n = r.info == 1 ? 2 : r.info == 8 ? 256 : 0;
  if (!n || !r.hbmp || !g_doc->scratch) return 0;
  memset(colours, 0, n * sizeof(RGBQUAD));
  HGDIOBJ old = SelectObject(g_doc->scratch, r.hbmp);
  GetDIBColorTable(g_doc->scratch, 0, n, colours);
  SelectObject(g_doc->scratch, old ? old : g_doc->defaultBitmap);
  return n;
}

// Takes over the bitmap and note handles and overwrites the old ones without freeing them; callers
// must have freed or moved those first. The scale is left as it was.
void FillPageRecord(PageRecord& r, const PageValues& v) {
  r.hbmp = v.bitmap;
  r.bits = v.bits;
  r.info = v.depth;
  r.height = v.height;
  r.width = v.width;
  r.piy = v.piy;
  r.pix = v.pix;
  CopyName(r.filename, sizeof r.filename, v.filename);
  r.note = v.note;
  r.orient = v.orient;
  CopyName(r.origFilename, sizeof r.origFilename, v.origFilename);
  r.exifOrient = v.exifOrient;
}

// Takes ownership of the bitmap and note even when it fails: with a full table both are freed and
// 0 is returned. An index past the end appends.
uint32_t InsertPage(uint32_t index, const PageValues& v) {
  LogImageMessage("ZIMAGE: InsertPage Begin", nullptr, 0, 2);
  PageTable& d = *g_doc;
  if (d.count >= kMaxPages) {
    if (v.bitmap) DeleteObject(v.bitmap);
    if (v.note) GlobalFree(v.note);
    LogImageNumber("ZIMAGE: InsertPage END", 0, 2);
    return 0;
  }
  DropCache();
  if (index > d.count) index = d.count;
  memmove(&d.pages[index + 1], &d.pages[index], (d.count - index) * sizeof(PageRecord));
  d.current = index;
  PageRecord& r = d.pages[index];
  // The old contents of this slot now live one place up, so they are cleared here, not freed.
  memset(&r, 0, sizeof r);
  FillPageRecord(r, v);
  HashPageBits(r);
  MakePageGuid(r);
  uint32_t natural = r.pix > r.piy ? r.pix : r.piy;
  // The scale is the larger resolution over the screen's, in units of 2^24: 300 on a 96 dpi screen
  // gives 52428800, or 3.125. A turn only swaps the two resolutions, so the value stays right.
  r.scale = uint32_t(MulDiv(1 << 24, int(natural), int(d.sdpi)));
  d.count++;
  LogTableState("ZIMAGE: InsertPage TABLE STATE ", 2);
  // Below kUndoDeleted, undoIndex is the position of a page still in the table, so it must follow
  // that page up. With an undo copy for page 5, inserting at 3 or at 5 makes it 6.
  if (d.undoIndex < kUndoDeleted && d.undoIndex >= index) d.undoIndex++;
  LogImageNumber("ZIMAGE: InsertPage END", 1, 2);
  return 1;
}

// Frees the old bitmap and note unless v passes the same handle back, in which case it is kept.
// The undo copy is not touched. An index out of range leaves v's handles with the caller.
void ReplacePage(uint32_t index, const PageValues& v) {
  PageTable& d = *g_doc;
  if (index >= d.count) return;
  DropCache();
  PageRecord& r = d.pages[index];
  if (v.bitmap && d.scratch) SelectObject(d.scratch, v.bitmap);
  if (r.hbmp && r.hbmp != v.bitmap) {
    if (d.scratch) SelectObject(d.scratch, d.defaultBitmap);
    DeleteObject(r.hbmp);
  }
  if (r.note && r.note != v.note) GlobalFree(r.note);
  if (d.scratch) SelectObject(d.scratch, d.defaultBitmap);
  FillPageRecord(r, v);
}

// The old record moves whole into the undo copy, handles included, so nothing of it is freed here.
// v must bring a new bitmap, since only the note is duplicated when shared.
void ReplacePageKeepUndo(uint32_t index, const PageValues& v) {
  PageTable& d = *g_doc;
  if (index >= d.count) return;
  DropCache();
  PageRecord& r = d.pages[index];
  // The earlier undo copy must be released before the assignment below overwrites its handles.
  ReleaseUndoCopy();
  d.undoIndex = index;
  d.undo = r;
  PageValues own = v;
  // The page and its undo copy never share a store: the copy keeps the old
  // handle, the page gets its own copy of it.
  if (own.note && own.note == r.note) own.note = CopyStore(r.note);
  FillPageRecord(r, own);
}

void DeletePage(uint32_t index, bool takeUndo) {
  PageTable& d = *g_doc;
  if (!d.count || index >= d.count) return;
  DropCache();
  if (d.scratch) SelectObject(d.scratch, d.defaultBitmap);
  d.current = index;
  if (d.undoOn && takeUndo) {
    ReleaseUndoCopy();
    d.undo = d.pages[index];
    // Adding kUndoDeleted marks the copy as a removed page while keeping the position to restore
    // it to.
    d.undoIndex = kUndoDeleted + index;
  } else {
    FreePageResources(d.pages[index]);
    // An undo copy of a later page's content follows that page down.
    if (d.undoIndex < kUndoDeleted && d.undoIndex > index) d.undoIndex--;
    else if (d.undoIndex == index) ReleaseUndoCopy();
  }
  memmove(&d.pages[index], &d.pages[index + 1], (d.count - index - 1) * sizeof(PageRecord));
  d.count--;
  // The last slot still holds a duplicate of the record just moved down; clearing it leaves each
  // handle in one place.
  memset(&d.pages[d.count], 0, sizeof(PageRecord));
  if (d.count == 0) d.current = 0;
  else if (d.current >= d.count) d.current = d.count - 1;
}

void DeleteAllPages() {
  while (g_doc && g_doc->count) DeletePage(g_doc->count - 1);
}

// A changed page is swapped with its copy, so a second call redoes the change. A deleted page is
// put back and the copy emptied, so that step cannot be repeated.
void UndoLastChange() {
  PageTable& d = *g_doc;
  if (d.undoIndex == kUndoNone) return;
  DropCache();
  if (d.undoIndex < kUndoDeleted) {
    uint32_t n = d.undoIndex;
    if (n >= d.count) return;
    d.current = n;
    PageRecord t = d.pages[n];
    d.pages[n] = d.undo;
    d.undo = t;
    return;
  }
  // A deleted page goes back only when there is room for it; otherwise the
  // copy stays so that nothing is lost.
  if (d.count >= kMaxPages) return;
  uint32_t n = d.undoIndex - kUndoDeleted;
  // The table may have shrunk since the deletion: page 7 returns at position 4 if only four pages
  // remain.
  uint32_t at = n < d.count ? n : d.count;
  memmove(&d.pages[at + 1], &d.pages[at], (d.count - at) * sizeof(PageRecord));
  d.pages[at] = d.undo;
  d.count++;
  d.current = at;
  // The handles now belong to the page, so the copy is cleared without ReleaseUndoCopy, which
  // would delete them.
  memset(&d.undo, 0, sizeof d.undo);
  d.undoIndex = kUndoNone;
}

void ReleaseUndoCopy() {
  PageTable& d = *g_doc;
  if (d.undo.hbmp) {
    if (d.scratch) SelectObject(d.scratch, d.defaultBitmap);
    DeleteObject(d.undo.hbmp);
  }
  if (d.undo.note) GlobalFree(d.undo.note);
  memset(&d.undo, 0, sizeof d.undo);
  d.undoIndex = kUndoNone;
}

void MovePageBackward(uint32_t i) {
  PageTable& d = *g_doc;
  if (i == 0 || i >= d.count) return;
  DropCache();
  PageRecord t = d.pages[i - 1];
  d.pages[i - 1] = d.pages[i];
  d.pages[i] = t;
  d.current = i - 1;
  // The undo copy follows its page through the swap: for i = 3, an index of 3 becomes 2 and 2
  // becomes 3. A deleted page's stored position is unaffected.
  if (d.undoIndex == i) d.undoIndex = i - 1;
  else if (d.undoIndex == i - 1) d.undoIndex = i;
}

void MovePageForward(uint32_t i) {
  PageTable& d = *g_doc;
  if (i + 1 >= d.count) return;
  DropCache();
  PageRecord t = d.pages[i + 1];
  d.pages[i + 1] = d.pages[i];
  d.pages[i] = t;
  d.current = i + 1;
  if (d.undoIndex == i) d.undoIndex = i + 1;
  else if (d.undoIndex == i + 1) d.undoIndex = i;
}

// ---- Pixel transforms ------------------------------------------------------

// Eight rows of one byte column are gathered into two words (first row in
// the most significant byte); ((word >> k) & 0x01010101) % 127 packs bit k
// of four rows into a nibble, since 2^8, 2^16 and 2^24 are 2, 4 and 8
// modulo 127. A left turn gathers rows top-down, a right turn bottom-up, so
// that the destination byte column always starts on a byte boundary.
static void TurnBits(const uint8_t* src, uint32_t w, uint32_t h, uint8_t* dst, bool right) {
  uint32_t ss = RowBytes(1, w), ds = RowBytes(1, h);
  uint32_t blocks = (h + 7) / 8, cols = (w + 7) / 8;
  for (uint32_t j = 0; j < blocks; ++j) {
    const uint8_t* rows[8];
    for (uint32_t i = 0; i < 8; ++i) {
      int64_t y = right ? int64_t(h) - 1 - int64_t(8 * j + i) : int64_t(8 * j + i);
      // Rows beyond the page are null and contribute zero bits. With h = 10, the second block
      // holds two real rows and six empty ones, which pads the last byte of each destination row.
      rows[i] = (y >= 0 && y < int64_t(h)) ? src + size_t(y) * ss : nullptr;
    }
    for (uint32_t bx = 0; bx < cols; ++bx) {
      uint32_t hi = 0, lo = 0;
      for (uint32_t i = 0; i < 4; ++i) {
        if (rows[i]) hi |= uint32_t(rows[i][bx]) << (24 - 8 * i);
        if (rows[i + 4]) lo |= uint32_t(rows[i + 4][bx]) << (24 - 8 * i);
      }
      for (uint32_t p = 0; p < 8; ++p) {
        uint32_t x = 8 * bx + p;
        if (x >= w) break;
        uint32_t k = 7 - p;
        // For a left turn with only rows 0 and 2 set at x = 0, hi is 0x80008000. Shifted by 7 and
        // masked it is 0x01000100, whose remainder is 8 + 2 = 10, so the byte is 0xA0. The
        // remainder never exceeds 15, so the nibbles cannot collide.
        uint8_t b = uint8_t(((((hi >> k) & 0x01010101u) % 127) << 4) | (((lo >> k) & 0x01010101u) % 127));
        uint32_t row = right ? x : w - 1 - x;
        dst[size_t(row) * ds + j] = b;
      }
    }
  }
}
// src holds h top-down rows of RowBytes(1, w) bytes; dst needs room for w rows of RowBytes(1, h).
// Padding bytes past the last pixel byte are not written.
void TurnBitsRight(const uint8_t* src, uint32_t w, uint32_t h, uint8_t* dst) { TurnBits(src, w, h, dst, true); }
void TurnBitsLeft(const uint8_t* src, uint32_t w, uint32_t h, uint8_t* dst) { TurnBits(src, w, h, dst, false); }

// The leftmost pixel is the top bit: x = 10 reads bit 5 of byte 1.
static inline bool Bit(const uint8_t* row, uint32_t x) { return (row[x >> 3] >> (7 - (x & 7))) & 1; }

// Builds the result completely before touching the page, so a failed allocation returns false with
// the page unchanged.
static bool Transform(uint32_t index, char op) {
  PageTable& d = *g_doc;
  if (index >= d.count) return false;
  PageRecord& r = d.pages[index];
  if (!r.hbmp || !r.bits) return false;
  uint32_t W = r.width, H = r.height, depth = r.info;
  bool turn = op == 'R' || op == 'L';
  uint32_t orient = op == 'R' ? (r.orient + 1) & 3 : (r.orient + 3) & 3;
  int32_t exif = ExifAfterTransform(op, r.exifOrient);
  // GDI may batch drawing calls; they must reach the bitmap before its memory is read directly.
  GdiFlush();
  RGBQUAD colours[256];
  uint32_t n = ReadPageColours(r, colours);
  uint32_t nw = turn ? H : W, nh = turn ? W : H;
  uint8_t* out = nullptr;
  HBITMAP b = CreatePageSection(nw, nh, depth, colours, n, &out);
  if (!b) return false;
  const uint8_t* in = r.bits;
  uint32_t ss = RowBytes(depth, W), ds = RowBytes(depth, nw);
  if (depth == 1) {
    if (op == 'R') TurnBitsRight(in, W, H, out);
    else if (op == 'L') TurnBitsLeft(in, W, H, out);
    else if (op == 'V') {
      for (uint32_t y = 0; y < H; ++y) memcpy(out + size_t(H - 1 - y) * ds, in + size_t(y) * ss, ss);
    } else {
      for (uint32_t y = 0; y < H; ++y) {
        const uint8_t* s = in + size_t(y) * ss;
        uint8_t* o = out + size_t(y) * ds;
        // The loop below only sets bits, so the row has to start at zero.
        memset(o, 0, ds);
        for (uint32_t x = 0; x < W; ++x)
          if (Bit(s, W - 1 - x)) o[x >> 3] |= uint8_t(0x80 >> (x & 7));
      }
    }
  } else {
    // Any depth other than 1 and 8 is handled as three bytes a pixel.
    uint32_t px = depth == 8 ? 1 : 3;
    if (op == 'V') {
      for (uint32_t y = 0; y < H; ++y) memcpy(out + size_t(H - 1 - y) * ds, in + size_t(y) * ss, ss);
    } else {
      for (uint32_t y = 0; y < H; ++y) {
        const uint8_t* s = in + size_t(y) * ss;
        for (uint32_t x = 0; x < W; ++x) {
          uint32_t dx, dy;
          // In a page 3 wide and 2 high, a right turn sends (0,0) to (1,0) and (2,1) to (0,2); a
          // left turn sends (0,0) to (0,2).
          if (op == 'R') { dx = H - 1 - y; dy = x; }
          else if (op == 'L') { dx = y; dy = W - 1 - x; }
          else { dx = W - 1 - x; dy = y; }
          memcpy(out + size_t(dy) * ds + size_t(dx) * px, s + size_t(x) * px, px);
        }
      }
    }
  }
  PageValues v;
  v.bitmap = b;
  v.bits = out;
  v.depth = depth;
  v.height = nh;
  v.width = nw;
  // A turn exchanges the axes, so the two resolutions change places with the width and height.
  v.piy = turn ? r.pix : r.piy;
  v.pix = turn ? r.piy : r.pix;
  // The names are copied out because ReplacePage writes into the record they come from.
  char name[256], orig[260];
  memcpy(name, r.filename, sizeof name);
  memcpy(orig, r.origFilename, sizeof orig);
  v.filename = name;
  v.origFilename = orig;
  // The annotations turn with their page: a new store in place of the old.
  switch (op) {
    // The mark routines get the page's size and resolution from before the change, so they must
    // run while the record is still the old one.
    case 'R': v.note = RotateMarksRight(r.note, H, W, r.piy, r.pix); break;
    case 'L': v.note = RotateMarksLeft(r.note, H, W, r.piy, r.pix); break;
    case 'V': v.note = FlipMarksVertical(r.note, H, W, r.piy, r.pix); break;
    default: v.note = FlipMarksHorizontal(r.note, H, W, r.piy, r.pix); break;
  }
  v.orient = orient;
  v.exifOrient = exif;
  // Frees the old bitmap, so the source pixels must not be used after this call.
  ReplacePage(index, v);
  return true;
}

bool RotateRight(uint32_t i) { return Transform(i, 'R'); }
bool RotateLeft(uint32_t i) { return Transform(i, 'L'); }
bool FlipHorizontal(uint32_t i) { return Transform(i, 'H'); }
bool FlipVertical(uint32_t i) { return Transform(i, 'V'); }

// Rows are the orientation values 1 to 8; columns are right, left, vertical and horizontal. Value
// 6 turned right gives 1, upright. An unknown operation or value gives 0, which
// ApplyExifOrientation leaves alone.
int32_t ExifAfterTransform(char op, int32_t value) {
  static const int8_t table[8][4] = {{8, 6, 4, 2}, {7, 5, 3, 1}, {6, 8, 2, 4}, {5, 7, 1, 3},
                                     {2, 4, 6, 8}, {1, 3, 5, 7}, {4, 2, 8, 6}, {3, 1, 7, 5}};
  int col = op == 'R' ? 0 : op == 'L' ? 1 : op == 'V' ? 2 : op == 'H' ? 3 : -1;
  if (col < 0 || value < 1 || value > 8) return 0;
  return table[value - 1][col];
}

// Each case is the sequence that brings the value to 1 through ExifAfterTransform: 5 becomes 2
// after the right turn, then 1 after the flip. Once that is done, a second call changes nothing.
int ApplyExifOrientation(uint32_t i) {
  if (i >= g_doc->count) return 1;
  switch (g_doc->pages[i].exifOrient) {
    case 2: FlipHorizontal(i); break;
    case 3: RotateRight(i); RotateRight(i); break;
    case 4: FlipVertical(i); break;
    case 5: RotateRight(i); FlipHorizontal(i); break;
    case 6: RotateRight(i); break;
    case 7: RotateLeft(i); FlipHorizontal(i); break;
    case 8: RotateLeft(i); break;
    default: break;
  }
  return 1;
}

}  // namespace zimage

namespace zimage {

// The blank-page measure: the page stretched into a 128 x 128 black-and-white
// image, counting its black pixels (0 to 16384).
uint32_t CountDarkPixels(uint32_t index) {
  // 0 also stands for a missing page or a failed allocation, so it does not by itself prove a
  // blank page.
  if (!g_doc || index >= g_doc->count) return 0;
  const PageRecord& r = g_doc->pages[index];
  if (!r.hbmp || !r.bits) return 0;
  GdiFlush();
  struct {
    BITMAPINFOHEADER h;
    RGBQUAD c[256];
  } src;
  uint32_t n = ReadPageColours(r, src.c);
  InitBitmapInfo(&src.h, LONG(r.width), -LONG(r.height), 1, WORD(r.info), BI_RGB, 0, 0, 0, n, 0);
  // Entry 0 is black, so a clear bit in the small image is a dark pixel.
  RGBQUAD bw[2] = {{0, 0, 0, 0}, {255, 255, 255, 0}};
  uint8_t* bits = nullptr;
  HBITMAP small = CreatePageSection(128, 128, 1, bw, 2, &bits);
  if (!small) return 0;
  HDC dc = CreateCompatibleDC(nullptr);
  uint32_t count = 0;
  if (dc) {
    HGDIOBJ old = SelectObject(dc, small);
    // This mode combines dropped pixels with AND, which favours black, so thin strokes survive the
    // shrinking.
    SetStretchBltMode(dc, BLACKONWHITE);
    StretchDibToDC(dc, 0, 0, 128, 128, r.bits, (const BITMAPINFO*)&src, 0, 0, int(r.width), int(r.height));
    GdiFlush();
    static uint8_t zeros[256];
    // Entry 0 becomes 8 once the table is built, so it doubles as the built mark. Each entry
    // counts the clear bits of its index: 0xF0 gives 4.
    if (!zeros[0]) {
      for (int b = 0; b < 256; ++b) {
        int ones = 0;
        for (int k = 0; k < 8; ++k) ones += (b >> k) & 1;
        zeros[b] = uint8_t(8 - ones);
      }
    }
    // 128 pixels take 16 bytes, already a multiple of 4, so the rows have no padding and 16 x 128
    // = 2048 bytes cover the image.
    for (uint32_t i = 0; i < 2048; ++i) count += zeros[bits[i]];
    // The small bitmap must leave the context before DeleteObject can free it.
    SelectObject(dc, old);
    DeleteDC(dc);
  }
  DeleteObject(small);
  return count;
}

}  // namespace zimage
