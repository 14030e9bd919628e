// The native interface: plain stdcall exports through which a program that
// is not the runtime loads, encodes, draws, reads and reduces the pages of
// the document without the viewer. Every export is an exception boundary.
#include <cstring>

#include "image.h"
#include "viewer.h"

namespace zimage {
namespace {

// Lets a caller work on the shared document g_doc through plain functions that name pages by an
// index from 0. Loading functions compare the page count before and after and answer an index or
// -1; the PNG functions send one encoder into a sink that counts, fills memory or writes to a
// file. ImageLibraryInit comes first, since without g_doc the loaders answer -1 and the page
// functions 0. ImageToCurrentMem also needs an earlier ImagePNGSize for the same page, whose
// answer is kept in g_lastPngSize.
const char kEmbedded[] = "Embedded Image";

PageRecord* NativePage(uint32_t page) {
  if (!g_doc || page >= g_doc->count) return nullptr;
  return &g_doc->pages[page];
}

// Success is judged by whether the document has grown, not by what the loader returned. The index
// is g_doc->current, so the loader is expected to make the new page the current one.
int32_t AddedIndex(uint32_t before) {
  return (g_doc && g_doc->count > before) ? int32_t(g_doc->current) : -1;
}

int32_t FromMemory(const uint8_t* b, uint32_t n) {
  // Four bytes are the longest signature tested below, so shorter input is refused before it is
  // read.
  if (!g_doc || !b || n < 4) return -1;
  uint32_t before = g_doc->count, at = g_doc->count;
  LoadOptions o;
  if (b[0] == 0x89 && b[1] == 'P' && b[2] == 'N' && b[3] == 'G') LoadPngImage(kEmbedded, at, b, n);
  else if (b[0] == 'B' && b[1] == 'M') LoadBmpImage(kEmbedded, at, b, n);
  else if ((b[0] == 'I' && b[1] == 'I') || (b[0] == 'M' && b[1] == 'M')) LoadTiffImage(kEmbedded, at, b, n, o);
  else if (b[0] == 0xFF && b[1] == 0xD8) LoadJpegImage(kEmbedded, at, b, n);
  else return -1;
  return AddedIndex(before);
}

// Answers the number of bytes that went through the sink, or 0 for a missing page, a failed save
// or a failed sink.
int32_t EncodePng(uint32_t page, OutputSink& sink) {
  if (!NativePage(page)) return 0;
  int32_t r = SavePngImage(nullptr, page, &sink, TransparentColour());
  return (r == 0 || r == -1 || sink.failed) ? 0 : int32_t(sink.count);
}

// The caller's block for ImageToCurrentMem has no stated capacity: it is
// the size the last ImagePNGSize answered for that page, and an encoding
// that would not fit is refused.
struct SizeAnswer {
  bool given = false;
  uint32_t page = 0, size = 0;
};
// One answer is kept for all pages: asking for another page's size replaces it, and a failed
// attempt clears it.
SizeAnswer g_lastPngSize;

uint32_t ReduceImage(uint32_t page, uint32_t maxWidth, uint32_t maxHeight, uint32_t bits) {
  PageRecord* r = NativePage(page);
  if (!r || !r->hbmp) return 0;
  // A depth of 1 to 23 asks for fewer colours and matters only for pages deeper than 8 bits. This
  // step stands even when the page then proves small enough and the function answers 0.
  if (bits >= 1 && bits <= 23 && r->info > 8) ReduceToCubePalette(page, false);
  r = NativePage(page);
  if (!maxWidth || !maxHeight || !r->width || !r->height) return 0;
  // Ratios of actual to allowed size, with 65536 as 1. The side that is further over its limit
  // decides, and pages are never enlarged: 3000 by 2000 into 1000 by 1000 gives ratios of 3 and 2,
  // so 1000 by 667.
  int rw = MulDiv(int(r->width), 65536, int(maxWidth)), rh = MulDiv(int(r->height), 65536, int(maxHeight));
  uint32_t w, h;
  if (rw >= rh && rw > 65536) {
    w = maxWidth;
    h = uint32_t(MulDiv(int(r->height), int(maxWidth), int(r->width)));
  } else if (rh >= rw && rh > 65536) {
    h = maxHeight;
    w = uint32_t(MulDiv(int(r->width), int(maxHeight), int(r->height)));
  } else {
    return 0;
  }
  // A long thin page can round to nothing: 5000 by 1 reduced to a width of 100 has a height of
  // 0.02, which is raised to 1.
  if (!w) w = 1;
  if (!h) h = 1;
  return ResamplePage(page, false, h, w, 96, 96) ? 1 : 0;
}

}  // namespace
}  // namespace zimage

using namespace zimage;

// Variadic because commas in the guarded block would otherwise split it into several macro
// arguments. The return statements leave the export itself, so the block has to return on each of
// its paths; the fallback is used only after an exception.
#define GUARD(fallback, ...) \
  try {                      \
    __VA_ARGS__;             \
  } catch (...) {            \
    return fallback;         \
  }

// Answers the scratch DC as a number, or 0 on failure. A second call empties the document again.
extern "C" uint32_t __stdcall ImageLibraryInit() {
  GUARD(0, {
    if (!InitDisplayContext()) return 0;
    // The native caller starts with an empty document.
    DeleteAllPages();
    ReleaseUndoCopy();
    g_doc->current = 0;
    return uint32_t(uintptr_t(g_doc->scratch));
  })
}

extern "C" void __stdcall ImageLibraryCleanup() {
  try {
    ShutdownDocument();
  } catch (...) {
  }
}

extern "C" int32_t __stdcall ImageFromFile(const char* path) {
  // Counts at most 256 characters, so a path of 255 passes and a longer one is refused instead of
  // being cut.
  GUARD(-1, {
    if (!g_doc || !path || strnlen(path, 256) > 255) return -1;
    uint32_t before = g_doc->count;
    LoadImageFile(path, g_doc->count, 24);
    return AddedIndex(before);
  })
}

// The owner stays in g_plugin.frame after the call. A dialog that adds no page gives -1.
extern "C" int32_t __stdcall ImageFromFileDialog(HWND owner) {
  GUARD(-1, {
    if (!g_doc) return -1;
    g_plugin.frame = owner;
    uint32_t before = g_doc->count;
    OpenFileDialog();
    return AddedIndex(before);
  })
}

// The cursor moves past the image only when a page was added, so a caller can read several PNG
// images in a row, and a failure leaves it where it was. The data must hold a complete image.
extern "C" int32_t __stdcall ImageFromCurrent(const uint8_t** cursor) {
  GUARD(-1, {
    if (!g_doc || !cursor || !*cursor) return -1;
    uint32_t before = g_doc->count, used = 0;
    // The interface gives no length: the image's own chunks bound the read.
    LoadPngImage(kEmbedded, g_doc->count, *cursor, 0x7FFFFFFF, &used);
    int32_t added = AddedIndex(before);
    if (added >= 0) *cursor += used;
    return added;
  })
}

extern "C" int32_t __stdcall ImageFromCurrentMemory(const uint8_t* bytes, uint32_t length) {
  GUARD(-1, return FromMemory(bytes, length))
}

// Runs the whole encoding with a sink that only counts, so it costs about as much as a real save.
extern "C" uint32_t __stdcall ImagePNGSize(uint32_t page) {
  GUARD(0, {
    OutputSink s;
    s.countOnly = true;
    uint32_t n = uint32_t(EncodePng(page, s));
    g_lastPngSize.given = n != 0;
    g_lastPngSize.page = page;
    g_lastPngSize.size = n;
    return n;
  })
}

// Encodes into a block of its own and copies only a complete result, so the caller's buffer is
// untouched on failure. If 5000 bytes were answered and the page now needs 5200, the result is 0.
extern "C" uint32_t __stdcall ImageToCurrentMem(uint32_t page, uint8_t* buffer) {
  GUARD(0, {
    if (!buffer || !g_lastPngSize.given || g_lastPngSize.page != page) return 0;
    MemoryOutput m;
    if (!CreateMemoryOutput(m, g_lastPngSize.size)) return 0;
    OutputSink s;
    s.memory = &m;
    uint32_t n = uint32_t(EncodePng(page, s));
    if (n && m.length == n && n <= g_lastPngSize.size) memcpy(buffer, m.block, n);
    else n = 0;
    ReleaseMemoryOutput(m);
    return n;
  })
}

// Passes on the result of SavePngImage itself, not the byte count that EncodePng works out.
extern "C" int32_t __stdcall ImageToCurrent(uint32_t page, HANDLE file) {
  GUARD(0, {
    if (!NativePage(page) || !file || file == INVALID_HANDLE_VALUE) return 0;
    OutputSink s;
    s.file = file;
    return SavePngImage(nullptr, page, &s, TransparentColour());
  })
}

// A name longer than 255 characters is cut to that length, unlike in ImageFromFile, which refuses
// it.
extern "C" int32_t __stdcall ImageToFile(uint32_t page, const char* name) {
  GUARD(0, {
    if (!NativePage(page) || !name) return 0;
    char n[256];
    CopyText(n, sizeof n, (const uint8_t*)name, uint32_t(strnlen(name, 255)));
    SaveRequest q;
    q.name = n;
    q.page = page;
    q.last = 0;
    return SavePagesToFile(q);
  })
}

// Answers 0 for a page that does not exist, but 1 for an existing page with no bitmap or when dc
// is null, although nothing is drawn then. The stretch mode set on the caller's DC stays.
extern "C" uint32_t __stdcall ImageToScreenDC(uint32_t page, HDC dc, int32_t top, int32_t left, int32_t height,
                                              int32_t width) {
  GUARD(0, {
    PageRecord* r = NativePage(page);
    if (!r) return 0;
    if (!r->hbmp || !dc) return 1;
    HGDIOBJ old = SelectObject(g_doc->scratch, r->hbmp);
    SetStretchBltMode(dc, HALFTONE);
    SetBrushOrgEx(dc, 0, 0, nullptr);
    StretchBitmapToDC(dc, left, top, width, height, g_doc->scratch, 0, 0, int(r->width), int(r->height));
    SelectObject(g_doc->scratch, old ? old : g_doc->defaultBitmap);
    return 1;
  })
}

// Draws from the page's stored pixels instead of a selected bitmap, which a printer DC need not be
// compatible with. The height is negative because the rows run from the top down, and one-bit
// pages use BLACKONWHITE so that thin black lines survive shrinking.
extern "C" uint32_t __stdcall ImageToPrintDC(uint32_t page, HDC dc, int32_t top, int32_t left, int32_t height,
                                             int32_t width) {
  GUARD(0, {
    PageRecord* r = NativePage(page);
    if (!r) return 0;
    if (!r->hbmp || !r->bits || !dc) return 1;
    struct {
      BITMAPINFOHEADER h;
      RGBQUAD c[256];
    } bi;
    uint32_t n = ReadPageColours(*r, bi.c);
    InitBitmapInfo(&bi.h, LONG(r->width), -LONG(r->height), 1, WORD(r->info), BI_RGB, 0, 0, 0, n, 0);
    SetStretchBltMode(dc, r->info == 1 ? BLACKONWHITE : HALFTONE);
    SetBrushOrgEx(dc, 0, 0, nullptr);
    StretchDibToDC(dc, left, top, width, height, r->bits, (const BITMAPINFO*)&bi, 0, 0, int(r->width),
                   int(r->height));
    return 1;
  })
}

extern "C" void __stdcall ImageDeleteAll() {
  try {
    if (g_doc) DeleteAllPages();
  } catch (...) {
  }
}

// out must have room for five 32-bit values; the answer is their size in bytes.
extern "C" uint32_t __stdcall ImageInfo(uint32_t page, uint32_t* out) {
  GUARD(0, {
    PageRecord* r = NativePage(page);
    if (!r || !out) return 0;
    out[0] = r->height;
    out[1] = r->width;
    out[2] = r->info;
    out[3] = r->piy;
    out[4] = r->pix;
    return 20;
  })
}

// The caller's buffer must be as large as the filename field, since no size is passed. The length
// returned leaves out the closing zero.
extern "C" uint32_t __stdcall ImageName(uint32_t page, char* out) {
  GUARD(0, {
    PageRecord* r = NativePage(page);
    if (!r || !out) return 0;
    size_t k = strnlen(r->filename, sizeof r->filename - 1);
    memcpy(out, r->filename, k);
    out[k] = 0;
    return uint32_t(k);
  })
}

extern "C" uint32_t __stdcall ImageReduceImage(uint32_t page, uint32_t maxWidth, uint32_t maxHeight,
                                               uint32_t bits) {
  GUARD(0, return ReduceImage(page, maxWidth, maxHeight, bits))
}

// The viewer's display window, for callers that draw beside it.
extern "C" uint32_t __stdcall ImageWindow() {
  // IsWindow guards against a handle whose window has been destroyed; 0 then means no window.
  GUARD(0, return (g_viewer.display && IsWindow(g_viewer.display)) ? uint32_t(uintptr_t(g_viewer.display)) : 0u)
}
