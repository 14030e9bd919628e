// PNG files through libpng. The library's errors leave by longjmp to the
// frame that set the jump, which holds no C++ objects; everything it must
// free lives in a plain record outside that frame.
#include <png.h>

#include <csetjmp>
#include <cstring>

#include "foldkeep/ztool.h"
#include "image.h"

namespace zimage {

namespace {

// One record is both the error pointer and the I/O pointer of a read, so the handlers and the read
// procedures share its state. It lives in LoadPngImage's frame, outside the jump, and can still be
// read after an error.
struct PngSource {
  HANDLE file;
  const uint8_t* mem;
  // Only the memory reader moves at, and it keeps at <= length; for a file load at stays 0.
  uint32_t length, at;
  const char* problem;  // set by the handlers
  bool rowPhase;
};

// Does not return: the jump lands at the setjmp in ReadPngRows, which then answers 0.
void PngErrorHandler(png_structp png, png_const_charp message) {
  PngSource* s = (PngSource*)png_get_error_ptr(png);
  if (s) s->problem = "error";
  LogImageMessage("ZIMAGE: PNG ERROR", message, message ? uint32_t(strlen(message)) : 0, 0);
  png_longjmp(png, 1);
}

// Warnings only fail a load while rows are being read; what libpng reports
// about ancillary chunks after the image data does not spoil a decoded image.
void PngWarningHandler(png_structp png, png_const_charp) {
  // Returns to libpng, so decoding goes on until the row loop sees problem after the current row.
  PngSource* s = (PngSource*)png_get_error_ptr(png);
  if (s && s->rowPhase) s->problem = "warning";
}

void PngFileReadProc(png_structp png, png_bytep data, png_size_t n) {
  PngSource* s = (PngSource*)png_get_io_ptr(png);
  DWORD got = 0;
  // A read at the end of a file can succeed with fewer bytes than asked, so the count is checked
  // as well as the result.
  if (!ZToolReadFile(s->file, data, DWORD(n), &got, nullptr) || got != n) png_error(png, "read past the end");
}

void PngMemoryReadProc(png_structp png, png_bytep data, png_size_t n) {
  PngSource* s = (PngSource*)png_get_io_ptr(png);
  // Compares with what is left instead of adding n to at, which could overflow. With length 100
  // and at 90, a request for 20 exceeds the 10 left and fails before anything is copied.
  if (n > s->length - s->at) png_error(png, "read past the end");
  memcpy(data, s->mem + s->at, n);
  s->at += uint32_t(n);
}

// What ReadPngRows acquires is stored here at once, so after a jump LoadPngImage can release
// exactly what exists.
struct PngWork {
  png_structp png;
  png_infop info;
  png_bytepp rows;
  uint32_t rowCount;
  HBITMAP section;
};

// Pixels per metre to dots per inch, rounded to nearest: 3780 gives 96.012, so 96, and 11811 gives
// 300. Values below 20 round to 0, which the caller replaces by 96.
uint32_t PngDpi(png_uint_32 ppm) { return uint32_t(MulDiv(int(ppm), 254, 10000)); }

// The jump frame: plain data only.
uint32_t ReadPngRows(PngWork* volatile w, PngSource* s, const char* path, uint32_t index) {
  png_structp png = w->png;
  png_infop info = w->info;
  // An error comes back here a second time with a nonzero value. The branch touches no local
  // variable, because locals changed since the first return may have lost their values.
  if (setjmp(png_jmpbuf(png))) return 0;
  // Has to come before png_read_info, which checks the header's width and height against these
  // limits.
  png_set_user_limits(png, 65535, 65535);
  png_read_info(png, info);
  png_uint_32 width = 0, height = 0;
  int bitDepth = 0, colourType = 0, interlace = 0;
  png_get_IHDR(png, info, &width, &height, &bitDepth, &colourType, &interlace, nullptr, nullptr);
  uint32_t pix = 96, piy = 96;
  png_uint_32 rx = 0, ry = 0;
  int unit = 0;
  if (png_get_pHYs(png, info, &rx, &ry, &unit)) {
    if (unit == PNG_RESOLUTION_METER) {
      pix = PngDpi(rx);
      piy = PngDpi(ry);
    } else if (rx) {
      // Without a unit the chunk gives only the pixel aspect ratio, so pix stays 96 and piy
      // follows it: rx 1 and ry 2 give 192.
      piy = uint32_t(MulDiv(96, int(ry), int(rx)));
    }
    if (!pix) pix = 96;
    if (!piy) piy = 96;
  }
  // One-bit grey and eight-bit palette images keep their depth; everything else, palettes of 1, 2
  // or 4 bits included, becomes 24-bit.
  uint32_t depth = 24;
  bool packedGrey = colourType == PNG_COLOR_TYPE_GRAY && bitDepth == 1;
  bool palette8 = colourType == PNG_COLOR_TYPE_PALETTE && bitDepth == 8;
  bool hasTrns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  if (packedGrey) {
    depth = 1;
  } else if (palette8) {
    depth = 8;
  } else if (colourType == PNG_COLOR_TYPE_GRAY_ALPHA || colourType == PNG_COLOR_TYPE_RGB_ALPHA) {
    png_color_16 fallback = {0, 0xFFFF, 0xFFFF, 0xFFFF, 0};
    png_color_16p background = nullptr;
    double gamma = colourType == PNG_COLOR_TYPE_GRAY_ALPHA ? 0.0 : 1.0;
    // Alpha is blended onto a background while decoding, since the rows kept are three bytes a
    // pixel. The file's own background colour wins over the fallback.
    if (png_get_bKGD(png, info, &background))
      png_set_background(png, background, PNG_BACKGROUND_GAMMA_FILE, 1, 1.0);
    else
      png_set_background(png, &fallback, PNG_BACKGROUND_GAMMA_FILE, 1, gamma);
    png_set_strip_16(png);
    if (colourType == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
    png_set_bgr(png);
  } else {
    // Expanding turns palette entries into RGB, small greys into 8 bits and a tRNS chunk into an
    // alpha channel. That channel is dropped again below, so a row holds three bytes a pixel in
    // the bitmap's blue-first order.
    png_set_expand(png);
    if (hasTrns) png_set_strip_alpha(png);
    png_set_strip_16(png);
    if (colourType == PNG_COLOR_TYPE_GRAY) png_set_gray_to_rgb(png);
    png_set_bgr(png);
  }
  // Must be called before png_read_update_info; it answers 7 for an interlaced image and 1
  // otherwise.
  int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  // The page name: the last "Title" text, else the file name.
  static char title[256];
  // The buffer is static and shared by all loads, so the title of an earlier image has to be
  // cleared.
  title[0] = 0;
  // Only texts stored ahead of the image data are known at this point; a title after it is not
  // seen.
  png_textp texts = nullptr;
  int textCount = 0;
  if (png_get_text(png, info, &texts, &textCount) > 0)
    for (int i = 0; i < textCount; ++i)
      if (texts[i].key && !strcmp(texts[i].key, "Title") && texts[i].text) {
        size_t k = strnlen(texts[i].text, sizeof title - 1);
        memcpy(title, texts[i].text, k);
        title[k] = 0;
      }
  // Four bytes a pixel is an upper bound for all three depths, and 64 bits keep the product from
  // wrapping: 20000 x 30000 needs 2,400,000,000 bytes and is refused. The second test makes sure a
  // decoded row fits its buffer.
  uint64_t rowSize = uint64_t(width) * 4;
  if (uint64_t(height) * rowSize >= 0x7FFFFFFFull || png_get_rowbytes(png, info) > rowSize) return 0;
  // png_malloc raises a libpng error instead of answering null, so no result is tested here.
  w->rows = (png_bytepp)png_malloc(png, (height + 1) * sizeof(png_bytep));
  memset(w->rows, 0, (height + 1) * sizeof(png_bytep));
  for (uint32_t y = 0; y < height; ++y) {
    w->rows[y] = (png_bytep)png_malloc(png, png_size_t(rowSize));
    // Counted after each allocation, so if a later one jumps out, only rows that exist are freed.
    w->rowCount = y + 1;
  }
  RGBQUAD colours[256];
  memset(colours, 0, sizeof colours);
  uint32_t colourCount = 0;
  if (depth == 1) {
    // Grey value 0 is black and 1 is white, so the bits can be copied unchanged.
    colours[1].rgbRed = colours[1].rgbGreen = colours[1].rgbBlue = 255;
    colourCount = 2;
  } else if (depth == 8) {
    png_colorp plte = nullptr;
    int n = 0;
    if (png_get_PLTE(png, info, &plte, &n))
      for (int i = 0; i < n && i < 256; ++i) {
        colours[i].rgbRed = plte[i].red;
        colours[i].rgbGreen = plte[i].green;
        colours[i].rgbBlue = plte[i].blue;
      }
    // The table always has 256 entries; with a 16-colour palette entries 16 to 255 stay black.
    colourCount = 256;
  }
  uint8_t* bits = nullptr;
  w->section = CreatePageSection(width, height, depth, colours, colourCount, &bits);
  if (!w->section) return 0;
  s->problem = nullptr;
  s->rowPhase = true;
  // Each interlace pass adds its own pixels to the same row buffers, so the rows must be kept
  // until the last pass: 100 rows in 7 passes take 700 calls.
  for (int pass = 0; pass < passes && !s->problem; ++pass)
    for (uint32_t y = 0; y < height && !s->problem; ++y) png_read_row(png, w->rows[y], nullptr);
  s->rowPhase = false;
  if (s->problem) return 0;
  uint32_t stride = RowBytes(depth, width);
  // Only the pixel bytes of a row, without the bitmap's padding: a width of 10 gives 2 bytes at
  // depth 1, 10 at depth 8 and 30 at depth 24.
  uint32_t copy = depth == 1 ? (width + 7) / 8 : depth == 8 ? width : 3 * width;
  for (uint32_t y = 0; y < height; ++y) memcpy(bits + size_t(y) * stride, w->rows[y], copy);
  // Reads on to the end of the PNG, so that at covers all of it when loading from memory. An error
  // here still fails the load, and the section is deleted because it has not been handed over yet.
  png_read_end(png, nullptr);
  PageValues v;
  v.bitmap = w->section;
  v.bits = bits;
  v.depth = depth;
  v.width = width;
  v.height = height;
  v.pix = pix;
  v.piy = piy;
  v.filename = title[0] ? title : path;
  v.origFilename = path;
  w->section = nullptr;  // the document owns it now, or deleted it
  return InsertPage(index, v);
}

}  // namespace

// With mem set, the data comes from memory and path only names the page; otherwise path is opened.
// Answers what InsertPage answers, or 0 on failure. Success and error both run through the same
// cleanup.
uint32_t LoadPngImage(const char* path, uint32_t index, const uint8_t* mem, uint32_t memLength,
                      uint32_t* consumed) {
  if (KoviLoaded()) return ReadPngWithKovi(path, index, mem, memLength, consumed);
  LogImageMessage("ZIMAGE: Loading PNG with libpng", nullptr, 0, 2);
  PngSource s = {INVALID_HANDLE_VALUE, mem, memLength, 0, nullptr, false};
  if (!mem) {
    s.file = ZToolCreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (s.file == INVALID_HANDLE_VALUE) return 0;
  }
  PngWork w = {};
  uint32_t result = 0;
  // libpng compares this version string with its own and answers null when they do not fit, which
  // leaves result at 0.
  w.png = png_create_read_struct("1.6.29", &s, PngErrorHandler, PngWarningHandler);
  if (w.png) w.info = png_create_info_struct(w.png);
  if (w.png && w.info) {
    png_set_read_fn(w.png, &s, mem ? PngMemoryReadProc : PngFileReadProc);
    result = ReadPngRows(&w, &s, path ? path : "", index);
  }
  // Still set only when the load failed after the bitmap was made.
  if (w.section) DeleteObject(w.section);
  if (w.rows) {
    // The rows came from png_malloc, so they go back through png_free while the read struct still
    // exists.
    for (uint32_t y = 0; y < w.rowCount; ++y) png_free(w.png, w.rows[y]);
    png_free(w.png, w.rows);
  }
  if (w.png) png_destroy_read_struct(&w.png, w.info ? &w.info : nullptr, nullptr);
  if (s.file != INVALID_HANDLE_VALUE) ZToolCloseHandle(s.file);
  if (consumed) *consumed = s.at;
  return result;
}

// ---- Writing ---------------------------------------------------------------
namespace {

struct PngTarget {
  OutputSink* sink;
};

void PngWriteProc(png_structp png, png_bytep data, png_size_t n) {
  PngTarget* t = (PngTarget*)png_get_io_ptr(png);
  // A failed write becomes a libpng error, which jumps back into WritePngRows and makes it answer
  // false.
  if (!WriteOutputBytes(*t->sink, data, uint32_t(n))) png_error(png, "write failed");
}
// Does nothing, but has to be passed: for a null procedure libpng uses its default flush, which
// takes the I/O pointer for a FILE.
void PngFlushProc(png_structp) {}

void PngWriteError(png_structp png, png_const_charp message) {
  LogImageMessage("ZIMAGE: PNG ERROR", message, message ? uint32_t(strlen(message)) : 0, 0);
  png_longjmp(png, 1);
}
void PngWriteWarning(png_structp, png_const_charp) {}

bool IsColour(const RGBQUAD& c, uint8_t v) { return c.rgbRed == v && c.rgbGreen == v && c.rgbBlue == v; }

// The jump frame for writing. The row buffer is handed out through row, so the caller can free it
// after an error.
bool WritePngRows(png_structp png, png_infop info, const PageRecord* r, const RGBQUAD* colours,
                  const TransparentColour* t, png_bytep* row) {
  if (setjmp(png_jmpbuf(png))) return false;
  uint32_t W = r->width, H = r->height;
  int colourType, bitDepth = 8;
  bool invert = false;
  // A black and white page is stored as one-bit grey, inverted while writing when entry 0 is the
  // white one. Any other pair of colours needs a two-entry palette.
  if (r->info == 1) {
    bitDepth = 1;
    if (IsColour(colours[0], 0) && IsColour(colours[1], 255)) colourType = PNG_COLOR_TYPE_GRAY;
    else if (IsColour(colours[0], 255) && IsColour(colours[1], 0)) colourType = PNG_COLOR_TYPE_GRAY, invert = true;
    else colourType = PNG_COLOR_TYPE_PALETTE;
  } else if (r->info == 8) {
    colourType = PNG_COLOR_TYPE_PALETTE;
  } else {
    colourType = PNG_COLOR_TYPE_RGB;
  }
  png_set_IHDR(png, info, W, H, bitDepth, colourType, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  uint32_t entries = 0;
  if (colourType == PNG_COLOR_TYPE_PALETTE) {
    entries = 1u << bitDepth;
    png_color plte[256];
    for (uint32_t i = 0; i < entries; ++i) {
      plte[i].red = colours[i].rgbRed;
      plte[i].green = colours[i].rgbGreen;
      plte[i].blue = colours[i].rgbBlue;
    }
    png_set_PLTE(png, info, plte, int(entries));
  }
  // Dots per inch to pixels per metre, leaning upwards so that PngDpi gives the same number back:
  // 96 becomes 3781, which reads as 96.04 and so 96.
  png_uint_32 xppm = png_uint_32(MulDiv(int(r->pix) * 10000 + 253, 1, 254));
  png_uint_32 yppm = png_uint_32(MulDiv(int(r->piy) * 10000 + 253, 1, 254));
  png_set_pHYs(png, info, xppm, yppm, PNG_RESOLUTION_METER);
  png_text texts[3];
  memset(texts, 0, sizeof texts);
  const char* keys[3] = {"Title", "Software", "Source"};
  // ReadPngRows takes the "Title" text as the page name, so a saved name survives a reload. Each
  // value goes through strlen and must not be null.
  const char* values[3] = {r->filename, "Imaging by TALVORIN", ComputerName()};
  for (int i = 0; i < 3; ++i) {
    texts[i].compression = PNG_TEXT_COMPRESSION_zTXt;
    texts[i].key = (png_charp)keys[i];
    texts[i].text = (png_charp)values[i];
    texts[i].text_length = strlen(values[i]);
  }
  png_set_text(png, info, texts, 3);
  if (t && t->present) {
    if (colourType == PNG_COLOR_TYPE_PALETTE) {
      png_byte alpha[256];
      int last = -1;
      for (uint32_t i = 0; i < entries; ++i) {
        bool match = colours[i].rgbRed == t->red && colours[i].rgbGreen == t->green && colours[i].rgbBlue == t->blue;
        alpha[i] = match ? 0 : 255;
        if (match) last = int(i);
      }
      // Entries beyond the chunk's end count as opaque, so it stops at the last match: a match at
      // entry 5 writes 6 values. Without a match no chunk is written.
      if (last >= 0) png_set_tRNS(png, info, alpha, last + 1, nullptr);
    } else if (colourType == PNG_COLOR_TYPE_RGB) {
      png_color_16 c = {0, t->red, t->green, t->blue, 0};
      png_set_tRNS(png, info, nullptr, 0, &c);
    }
  }
  png_write_info(png, info);
  // The stored pixels are converted as rows are written, so these calls must come before the first
  // row.
  if (invert) png_set_invert_mono(png);
  if (colourType == PNG_COLOR_TYPE_RGB) png_set_bgr(png);
  uint32_t stride = RowBytes(r->info, W);
  *row = (png_bytep)png_malloc(png, stride);
  for (uint32_t y = 0; y < H; ++y) {
    memcpy(*row, r->bits + size_t(y) * stride, stride);  // the library may change the row it is given
    png_write_row(png, *row);
  }
  png_write_end(png, info);
  return true;
}

}  // namespace

int32_t SavePngImage(const char* path, uint32_t index, OutputSink* sink, const TransparentColour& t) {
  if (KoviLoaded()) return SavePngWithKovi(path, index, sink, t);
  return WritePngWithLibpng(path, index, sink, t);
}

// Answers the page's bitmap handle as a number on success, -1 when the file cannot be opened and 0
// for other failures. A null sink means writing to path.
int32_t WritePngWithLibpng(const char* path, uint32_t index, OutputSink* sink, const TransparentColour& t) {
  LogImageMessage("ZIMAGE: Saving PNG with libpng", nullptr, 0, 2);
  if (!g_doc || index >= g_doc->count) return 0;
  const PageRecord& r = g_doc->pages[index];
  if (!r.hbmp || !r.bits) return 0;
  // Finishes batched GDI drawing before the page's bits are read directly.
  GdiFlush();
  RGBQUAD colours[256];
  memset(colours, 0, sizeof colours);
  ReadPageColours(r, colours);
  OutputSink local;
  SafeTarget target;
  OutputSink* s = sink;
  if (!s) {
    local.file = target.open(path, GENERIC_WRITE);
    if (local.file == INVALID_HANDLE_VALUE) return -1;
    s = &local;
  }
  PngTarget pt = {s};
  bool ok = false;
  png_bytep row = nullptr;
  png_structp png = png_create_write_struct("1.6.29", nullptr, PngWriteError, PngWriteWarning);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (png && info) {
    png_set_write_fn(png, &pt, PngWriteProc, PngFlushProc);
    ok = WritePngRows(png, info, &r, colours, &t, &row);
  }
  if (row) png_free(png, row);
  if (png) png_destroy_write_struct(&png, info ? &info : nullptr);
  // FinishOutput stands first so that it runs even when writing has failed.
  ok = FinishOutput(*s) && ok;
  // Only a file opened here is committed, and commit is told whether the writing worked; a
  // caller's sink is left to the caller.
  if (!sink) ok = target.commit(local.file, ok);
  return ok ? int32_t(uintptr_t(r.hbmp)) : 0;
}

}  // namespace zimage
