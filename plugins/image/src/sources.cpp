// Image sources and format dispatch: content signatures, the loaders'
// common after-load step, the output sink shared by every writer, save by
// extension, and BMP files and packed DIBs.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "foldkeep/ztool.h"
#include "image.h"

namespace zimage {

// Brings images in from files, memory blocks, global handles, the clipboard and host slots, and
// sends pages out by file extension. LoadImageSource picks a loader from the first four bytes, and
// most single-page loads then pass through AfterPageLoaded. Outside DIBs meet in InsertDib, which
// checks sizes before it converts pixels into a new page. Writers push bytes through
// WriteOutputBytes, where a failure sticks, and must call FinishOutput before the file is closed.
// SafeTarget writes to a temporary name and gives it the final one in commit.
MemoryOutput g_programOutput;

// ---- Output sink -----------------------------------------------------------
bool CreateMemoryOutput(MemoryOutput& m, uint32_t initial) {
  // Releases what m held before, so the same object can be used again without leaking its heap.
  ReleaseMemoryOutput(m);
  // A private heap with maximum size 0 can grow. The block lives alone in it, so destroying the
  // heap frees everything at once, as ReleaseMemoryOutput does.
  m.heap = HeapCreate(0, initial, 0);
  if (!m.heap) return false;
  m.block = (uint8_t*)HeapAlloc(m.heap, 0, initial);
  if (!m.block) {
    HeapDestroy(m.heap);
    m.heap = nullptr;
    return false;
  }
  m.capacity = initial;
  m.length = 0;
  return true;
}

void ReleaseMemoryOutput(MemoryOutput& m) {
  if (m.heap) HeapDestroy(m.heap);
  m = MemoryOutput();
}

bool WriteOutputBytes(OutputSink& s, const void* bytes, uint32_t n) {
  // Once failed is set, later calls write nothing. A writer can therefore ignore single results
  // and ask FinishOutput at the end.
  if (s.failed) return false;
  if (s.countOnly) {
    s.count += n;
    return true;
  }
  if (s.callerBlock) {
    // The block's size is not known here, so the caller must provide enough room. A countOnly pass
    // over the same output gives the number of bytes.
    memcpy(s.callerBlock + s.count, bytes, n);
    s.count += n;
    return true;
  }
  if (s.memory) {
    MemoryOutput& m = *s.memory;
    if (!m.block) return s.failed = true, false;
    // The sum is taken in 64 bits so that it cannot wrap. With capacity 4096 and need 14000,
    // doubling goes through 8192 to 16384.
    uint64_t need = uint64_t(m.length) + n;
    if (need > m.capacity) {
      uint64_t cap = m.capacity ? m.capacity : 4096;
      while (cap < need) cap *= 2;
      if (cap > 0x7FFFFFFF) return s.failed = true, false;
      // When HeapReAlloc fails the old block stays valid, so m.block is replaced only after
      // success and can still be released.
      void* p = HeapReAlloc(m.heap, 0, m.block, SIZE_T(cap));
      if (!p) return s.failed = true, false;
      m.block = (uint8_t*)p;
      m.capacity = uint32_t(cap);
    }
    memcpy(m.block + m.length, bytes, n);
    m.length += n;
    s.count += n;
    return true;
  }
  // Every file call goes through the encrypted-file layer; rows of a few
  // hundred bytes are gathered into one block per 64 KB.
  const uint32_t kBlock = 64 * 1024;
  if (!s.pending && n < kBlock) s.pending = (uint8_t*)malloc(kBlock);
  if (s.pending && n < kBlock) {
    // FinishOutput also frees the block, which is why a new one is allocated right after. With
    // 65000 bytes waiting, another 1000 would pass 65536 and force this write.
    if (s.pendingLength + n > kBlock && !FinishOutput(s)) return false;
    if (!s.pending) s.pending = (uint8_t*)malloc(kBlock);
    if (s.pending) {
      memcpy(s.pending + s.pendingLength, bytes, n);
      s.pendingLength += n;
      s.count += n;
      return true;
    }
  }
  // Reached by large writes, or when no block could be allocated. Waiting bytes must go out first
  // or the file's order would break.
  if (!FinishOutput(s)) return false;
  DWORD done = 0;
  if (!ZToolWriteFile(s.file, bytes, n, &done, nullptr) || done != n) return s.failed = true, false;
  s.count += n;
  return true;
}

// Writes what is waiting and frees the block, even after a failure. Bytes in the block are already
// counted in s.count, so skipping this call would lose them unnoticed. With nothing pending it
// just reports the state, so repeated calls do no harm.
bool FinishOutput(OutputSink& s) {
  if (s.pending) {
    DWORD done = 0;
    if (s.pendingLength && !s.failed &&
        (!ZToolWriteFile(s.file, s.pending, s.pendingLength, &done, nullptr) || done != s.pendingLength))
      s.failed = true;
    free(s.pending);
    s.pending = nullptr;
    s.pendingLength = 0;
  }
  return !s.failed;
}

void SafeTarget::stage(const char* name) {
  size_t k = strnlen(name, sizeof finalName - 1);
  memcpy(finalName, name, k);
  finalName[k] = 0;
  // The thread id keeps two threads that save to the same name from sharing a temporary file. The
  // file lies beside its target, so commit can simply rename it.
  snprintf(stagedName, sizeof stagedName, "%s.%lx.tmp", finalName, (unsigned long)GetCurrentThreadId());
}

HANDLE SafeTarget::open(const char* name, DWORD access) {
  stage(name);
  // Opened without sharing, and a leftover of the same name is overwritten. The file under the
  // final name is not touched until commit.
  return ZToolCreateFileA(stagedName, access, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

bool SafeTarget::commit(HANDLE h, bool ok) {
  // Closes the handle in every case where there is one, so the caller must not close it again. A
  // failed close counts as a failed save.
  if (h != INVALID_HANDLE_VALUE && !ZToolCloseHandle(h)) ok = false;
  WCHAR staged[300], target[300];
  if (!MultiByteToWideChar(CP_ACP, 0, stagedName, -1, staged, 300) ||
      !MultiByteToWideChar(CP_ACP, 0, finalName, -1, target, 300))
    ok = false;
  if (ok) {
    // An existing target is removed only after the new file has been written and closed without
    // error.
    DWORD attributes = ZToolGetFileAttributesW(target);
    if (attributes != INVALID_FILE_ATTRIBUTES && !ZToolDeleteFileW(target)) ok = false;
    if (ok && !ZToolMoveFileW(staged, target)) ok = false;
  }
  // Whatever step failed, the temporary file does not stay behind.
  if (!ok) ZToolDeleteFileA(stagedName);
  return ok;
}

// ---- Whole files -----------------------------------------------------------
bool ReadWholeFile(const char* path, uint8_t** data, uint32_t* size) {
  *data = nullptr;
  *size = 0;
  HANDLE h = ZToolCreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD high = 0;
  DWORD low = ZToolGetFileSize(h, &high);
  // INVALID_FILE_SIZE could also be a real low half, so GetLastError decides whether the call
  // failed. Files of 2 GB or more are refused.
  bool ok = !(low == INVALID_FILE_SIZE && GetLastError() != NO_ERROR) && high == 0 && low < 0x80000000u;
  uint8_t* p = nullptr;
  if (ok) {
    // An empty file still gets one byte, so success gives a non-null pointer that FreeWholeFile
    // can release.
    p = (uint8_t*)GlobalAlloc(GMEM_FIXED, low ? low : 1);
    ok = p != nullptr;
  }
  DWORD got = 0;
  // A short read counts as a failure. The outputs then keep the null and 0 set at the start.
  if (ok && low) ok = ZToolReadFile(h, p, low, &got, nullptr) && got == low;
  ZToolCloseHandle(h);
  if (!ok) {
    if (p) GlobalFree(p);
    return false;
  }
  *data = p;
  *size = low;
  return true;
}
void FreeWholeFile(uint8_t* data) {
  if (data) GlobalFree(data);
}

// ---- Signatures and dispatch -----------------------------------------------
FileKind FileSignature(const uint8_t* b) {
  // b must hold at least four bytes. They are joined with the first one lowest, so a file starting
  // with "BM" has 0x4D42 in the lower half and is tested that way below.
  uint32_t w = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
  if (w == 0x474E5089) return kPng;
  if (w == 1) return kEmf;
  if (w == 0x9AC6CDD7) return kWmf;
  if (w == 0x38464947) return kGif;
  uint16_t lo = uint16_t(w);
  if (lo == 0x4D42) return kBmp;
  if (lo == 0x4949 || lo == 0x4D4D) return kTiff;
  if (lo == 0xD8FF) return kJpeg;
  return kNone;
}

void AfterPageLoaded(const char* prefix, const char* suffix, uint32_t& counter) {
  if (!g_doc->count) return;
  // During an export the page leaves the document again, and the prefix is not looked at.
  if (g_plugin.pdfExport) {
    // The page goes into the open export and leaves the document; this is
    // no deletion of the user's, so the undo copy stays.
    AppendPageToPdf(g_doc->current);
    DeletePage(g_doc->current, false);
    return;
  }
  if (!prefix || !*prefix) return;
  char name[300];
  // Prefix "scan", counter 0 and suffix ".png" give "scan_1.png". The suffix also chooses the
  // format, because SavePagesToFile goes by the extension.
  snprintf(name, sizeof name, "%s_%u%s", prefix, counter + 1, suffix ? suffix : "");
  ++counter;
  SaveRequest r;
  r.name = name;
  r.page = g_doc->current;
  r.last = g_doc->current;
  SavePagesToFile(r);
  // A batch page is not the user's deletion: the undo copy stays theirs.
  DeletePage(g_doc->current, false);
}

uint32_t LoadImageSource(const char* source, uint32_t index, const LoadOptions& o) {
  if (!g_doc || g_doc->count >= kMaxPages || !source) return 0;
  if (source[0] == '?') {
    const uint8_t* c = (const uint8_t*)source + 1;
    // The text after '?' is a global handle written as a decimal number; 0, which an empty number
    // gives too, is refused.
    uint32_t handle = ReadDecimal(c, c + strlen(source + 1));
    return handle ? InsertDibHandle((HGLOBAL)(uintptr_t)handle, index) : 0;
  }
  if (source[0] == '#') {
    const uint8_t* c = (const uint8_t*)source + 1;
    uint32_t slot = ReadDecimal(c, c + strlen(source + 1));
    // Four zeros ask for the slot's whole bitmap, from its top left corner to its edges.
    return InsertCachedImage(slot, 0, 0, 0, 0, index);
  }
  HANDLE h = ZToolCreateFileA(source, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 0;
  uint8_t head[4] = {};
  DWORD got = 0;
  BOOL ok = ZToolReadFile(h, head, 4, &got, nullptr);
  // The file is closed after the signature has been read; the loader is given the path and not
  // this handle.
  ZToolCloseHandle(h);
  if (!ok || got != 4) return 0;
  uint32_t counter = 0;
  uint32_t result = 0;
  switch (FileSignature(head)) {
    case kBmp: result = LoadBmpImage(source, index, nullptr, 0); break;
    case kPng: result = LoadPngImage(source, index, nullptr, 0); break;
    case kJpeg:
      if (g_plugin.pdfExport) {
        // The file's own bytes go into the export: only its header is read.
        uint32_t w = 0, h = 0, pix = 0, piy = 0;
        if (!ReadJpegHeader(source, &w, &h, &pix, &piy)) return 0;
        return AppendImageFileToPdf(w, h, pix, piy, source);
      }
      result = LoadJpegImage(source, index, nullptr, 0);
      break;
    case kTiff:
      // These three loaders receive the options themselves. They return directly, so
      // AfterPageLoaded below does not run for them.
      g_plugin.batchCounter = 0;
      return LoadTiffImage(source, index, nullptr, 0, o);
    case kGif:
      g_plugin.batchCounter = 0;
      return LoadGifImage(source, index, nullptr, 0, o);
    case kEmf:
      g_plugin.batchCounter = 0;
      return LoadEnhMetafile(source, index, o);
    case kWmf: result = LoadPlaceableMetafile(source, index, o.depth); break;
    default: return 0;
  }
  // counter is local and starts at 0, so a single-page source saved through a prefix gets the
  // number 1.
  if (result) AfterPageLoaded(o.prefix, o.suffix, counter);
  return result;
}

uint32_t LoadImageFile(const char* source, uint32_t index, uint32_t depth) {
  LoadOptions o;
  o.depth = depth;
  return LoadImageSource(source, index, o);
}

// ---- BMP and packed DIBs ---------------------------------------------------
namespace {

struct DibInfo {
  BITMAPINFOHEADER h;
  DWORD extra[259];  // masks and up to 256 colour entries
};

// Rounds to the nearest: 11811 pixels per metre gives 300 dpi. Zero or a negative value falls back
// to 96.
uint32_t DpiFromPpm(LONG ppm) { return ppm > 0 ? uint32_t(MulDiv(ppm, 254, 10000)) : 96; }

// Checks a packed DIB (header, masks, colours, pixels) against the bytes
// present and inserts it as a top-down page. pixels is null for a packed DIB
// (pixels follow the table) or the file's pixel offset.
uint32_t InsertDib(const uint8_t* dib, uint32_t size, const uint8_t* pixels, uint32_t pixelRoom, uint32_t index,
                   const char* name, const char* path) {
  if (size < 40) return 0;
  BITMAPINFOHEADER h;
  // Copied out because the DIB may be unaligned, for example 14 bytes into a BMP file.
  memcpy(&h, dib, 40);
  uint32_t hs = h.biSize;
  if (hs != 40 && hs != 52 && hs != 56 && hs != 108 && hs != 124) return 0;
  if (hs > size) return 0;
  // Widened before the sign is changed, since the lowest 32-bit value has no positive counterpart
  // in 32 bits.
  int64_t H = h.biHeight < 0 ? -int64_t(h.biHeight) : int64_t(h.biHeight);
  uint32_t bits = h.biBitCount;
  if (h.biWidth <= 0 || H <= 0 || h.biWidth > 0x7FFFFFF || H > 0x7FFFFFF || h.biPlanes != 1) return 0;
  bool rle = h.biCompression == BI_RLE8 || h.biCompression == BI_RLE4;
  if (h.biCompression == BI_RLE8 && bits != 8) return 0;
  if (h.biCompression == BI_RLE4 && bits != 4) return 0;
  if (h.biCompression == BI_BITFIELDS && bits != 16 && bits != 32) return 0;
  if (h.biCompression != BI_RGB && !rle && h.biCompression != BI_BITFIELDS) return 0;
  if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32) return 0;
  // Run-length coded bitmaps exist only bottom-up, so a negative height contradicts the format.
  if (rle && h.biHeight < 0) return 0;
  // The three colour masks follow a 40-byte header as 12 extra bytes; larger headers already
  // contain them.
  uint32_t masks = (h.biCompression == BI_BITFIELDS && hs == 40) ? 12 : 0;
  uint32_t colours = bits <= 8 ? (h.biClrUsed ? h.biClrUsed : (1u << bits)) : 0;
  // Also bounds the copy into info.extra, which has room for three masks and 256 colours. A count
  // of 0 was replaced above by the full table, 16 entries for 4 bits.
  if (colours > (1u << (bits <= 8 ? bits : 8))) return 0;
  uint64_t tableEnd = uint64_t(hs) + masks + uint64_t(colours) * 4;
  if (tableEnd > size) return 0;
  // Rows are padded to 4 bytes: 10 pixels of 24 bits are 240 bits and take 32 bytes.
  uint64_t stride = ((uint64_t(h.biWidth) * bits + 31) / 32) * 4;
  // The length of run-length data cannot be worked out from the dimensions, so the header's size
  // is used, and 0 is refused below.
  uint64_t need = rle ? h.biSizeImage : stride * uint64_t(H);
  if (!pixels) {
    pixels = dib + tableEnd;
    pixelRoom = uint32_t(size - tableEnd);
  }
  if (rle && need == 0) return 0;
  // The unpacked size is limited as well, because a few compressed bytes can describe a huge
  // bitmap.
  if (need > pixelRoom || stride * uint64_t(H) >= 0x80000000ull) return 0;

  // SetDIBits gets a plain 40-byte header: V4 and V5 fields (colour spaces,
  // profiles) play no part, and their masks move behind the header.
  DibInfo info;
  memset(&info, 0, sizeof info);
  memcpy(&info.h, dib, 40);
  info.h.biSize = 40;
  info.h.biClrUsed = colours;
  // Run-length data keeps its biSizeImage, since GDI needs the compressed length; for the other
  // kinds 0 is allowed.
  if (info.h.biCompression == BI_RGB || info.h.biCompression == BI_BITFIELDS) info.h.biSizeImage = 0;
  uint32_t at = 0;
  if (h.biCompression == BI_BITFIELDS) {
    memcpy(info.extra, dib + 40, 12);  // right after a 40-byte header, or inside a V4/V5 one
    at = 3;
  }
  memcpy(info.extra + at, dib + hs + masks, size_t(colours) * 4);
  const RGBQUAD* table = (const RGBQUAD*)(info.extra + at);
  // Pages hold 1, 8 or 24 bits, so 4-bit images grow to 8 and 16- or 32-bit ones become 24.
  uint32_t depth = bits == 1 ? 1 : bits <= 8 ? 8 : 24;
  uint8_t* out = nullptr;
  HBITMAP b = CreatePageSection(uint32_t(h.biWidth), uint32_t(H), depth, table, colours, &out);
  if (!b) return 0;
  HDC screen = GetDC(nullptr);
  // SetDIBits converts the depth, unpacks run-length data and follows the sign of the header's
  // height, so bottom-up sources end up top-down in the section.
  int rows = SetDIBits(screen, b, 0, UINT(H), pixels, (BITMAPINFO*)&info, DIB_RGB_COLORS);
  ReleaseDC(nullptr, screen);
  GdiFlush();
  if (rows <= 0) {
    DeleteObject(b);
    return 0;
  }
  PageValues v;
  v.bitmap = b;
  v.bits = out;
  v.depth = depth;
  v.height = uint32_t(H);
  v.width = uint32_t(h.biWidth);
  v.pix = DpiFromPpm(h.biXPelsPerMeter);
  v.piy = DpiFromPpm(h.biYPelsPerMeter);
  v.filename = name;
  v.origFilename = path;
  return InsertPage(index, v);
}

}  // namespace

uint32_t ReadBmpDirect(const char* path, uint32_t index, const uint8_t* mem, uint32_t memLength) {
  LogImageMessage("ZIMAGE: Loading BMP without Kovi", nullptr, 0, 2);
  uint8_t* file = nullptr;
  uint32_t size = memLength;
  if (!mem) {
    if (!ReadWholeFile(path, &file, &size)) return 0;
    mem = file;
  }
  uint32_t result = 0;
  if (size >= 14 + 40 && mem[0] == 'B' && mem[1] == 'M') {
    uint32_t offset;
    memcpy(&offset, mem + 10, 4);
    // The offset counts from the file's start and must lie behind both headers. The upper test
    // keeps size - offset from wrapping.
    if (offset >= 14 + 40 && offset <= size)
      result = InsertDib(mem + 14, size - 14, mem + offset, size - offset, index, path, path);
  }
  // file is null when the caller passed memory, so that memory is left alone.
  FreeWholeFile(file);
  return result;
}

uint32_t InsertMemoryImage(const uint8_t* dib, uint32_t size, uint32_t index, const char* name) {
  return InsertDib(dib, size, nullptr, 0, index, name ? name : "Image Source Unknown", nullptr);
}

uint32_t InsertDibHandle(HGLOBAL handle, uint32_t index) {
  // GlobalSize fails on anything that is not a global handle, so a bad
  // number from a program goes no further.
  SIZE_T size = GlobalSize(handle);
  if (!size) return 0;
  const uint8_t* p = (const uint8_t*)GlobalLock(handle);
  if (!p) return 0;
  uint32_t r = InsertMemoryImage(p, uint32_t(size), index, "Image Acquired From Twain Scanning Source");
  // The block is unlocked but not freed; it still belongs to whoever supplied the handle.
  GlobalUnlock(handle);
  return r;
}

uint32_t InsertClipboardImage(uint32_t index) {
  if (!g_doc || g_doc->count >= kMaxPages) return 0;
  if (!OpenClipboard(g_plugin.frame)) return 0;
  uint32_t r = 0;
  // The clipboard keeps ownership of this handle, so it is unlocked below and not freed. After
  // OpenClipboard the code has a single way out, through CloseClipboard, or other programs would
  // stay locked out.
  HGLOBAL handle = (HGLOBAL)GetClipboardData(CF_DIB);
  SIZE_T size = handle ? GlobalSize(handle) : 0;
  const uint8_t* p = size >= 40 ? (const uint8_t*)GlobalLock(handle) : nullptr;
  if (p) {
    DWORD headerSize;
    memcpy(&headerSize, p, 4);
    // Only the plain 40-byte header; the DIB is checked against the block's
    // size like every other outside DIB. Masks follow the header only for
    // BI_BITFIELDS: a BI_RGB 16- or 32-bit DIB has its pixels right there.
    if (headerSize == 40)
      r = InsertDib(p, size > 0x7FFFFFFF ? 0x7FFFFFFFu : uint32_t(size), nullptr, 0, index,
                    "Image Inserted From Clipboard", nullptr);
    GlobalUnlock(handle);
  }
  CloseClipboard();
  return r;
}

uint32_t InsertCachedImage(uint32_t slot, int32_t x, int32_t y, int32_t eh, int32_t ew, uint32_t index) {
  uint32_t service = g_plugin.env[VORKA_ENV_HOST_SERVICE];
  if (!service || service == 0xFFFFFFFFu) return 0;
  auto fn = (VorkaDllHostServiceFn)(uintptr_t)service;
  HDC dc = (HDC)(uintptr_t)(uint32_t)fn(VORKA_HS_BITMAP_SLOT_DC, int32_t(slot), 0, 0);
  if (!dc) return 0;
  HGDIOBJ current = GetCurrentObject(dc, OBJ_BITMAP);
  BITMAP bm;
  // A free slot's DC holds only the stock 1 x 1 bitmap of every memory DC.
  if (!current || current == g_doc->defaultBitmap || !GetObjectA(current, sizeof bm, &bm) || bm.bmWidth <= 0 || bm.bmHeight <= 0) return 0;
  if (x < 0 || y < 0 || x >= bm.bmWidth || y >= bm.bmHeight) return 0;
  // A size of 0 or less means up to the edge, and a larger one is trimmed: on a bitmap 640 wide, x
  // = 600 and ew = 100 give 40.
  int32_t w = ew > 0 ? ew : bm.bmWidth - x;
  int32_t h = eh > 0 ? eh : bm.bmHeight - y;
  if (w > bm.bmWidth - x) w = bm.bmWidth - x;
  if (h > bm.bmHeight - y) h = bm.bmHeight - y;
  uint8_t* out = nullptr;
  HBITMAP b = CreatePageSection(uint32_t(w), uint32_t(h), 24, nullptr, 0, &out);
  if (!b) return 0;
  HDC mem = CreateCompatibleDC(dc);
  HGDIOBJ old = mem ? SelectObject(mem, b) : nullptr;
  BOOL ok = mem && BitBlt(mem, 0, 0, w, h, dc, x, y, SRCCOPY);
  if (mem) {
    // The section has to be out of the DC before it becomes a page or is deleted.
    SelectObject(mem, old);
    DeleteDC(mem);
  }
  GdiFlush();
  if (!ok) {
    DeleteObject(b);
    return 0;
  }
  PageValues v;
  v.bitmap = b;
  v.bits = out;
  v.depth = 24;
  v.height = uint32_t(h);
  v.width = uint32_t(w);
  v.filename = "Vorka Cached Image";
  return InsertPage(index, v);
}

// Writes to the given sink, or to a file of its own when sink is null. The result is the page's
// bitmap handle as a number, 0 on failure, or -1 when the file cannot be created.
int32_t WriteBmpDirect(const char* path, uint32_t index, OutputSink* sink) {
  LogImageMessage("ZIMAGE: Saving BMP without Kovi", nullptr, 0, 2);
  if (index >= g_doc->count) return 0;
  const PageRecord& r = g_doc->pages[index];
  if (!r.hbmp || !r.bits) return 0;
  GdiFlush();
  RGBQUAD colours[256];
  uint32_t n = ReadPageColours(r, colours);
  uint32_t stride = RowBytes(r.info, r.width);
  // A 24-bit page without a table starts its pixels at 54, and an 8-bit page with 256 colours at
  // 1078.
  uint32_t offset = 14 + 40 + n * 4;
  uint64_t image = uint64_t(stride) * r.height;
  if (image + offset >= 0x80000000ull) return 0;
  uint8_t head[54];
  memset(head, 0, sizeof head);
  head[0] = 'B';
  head[1] = 'M';
  uint32_t fileSize = offset + uint32_t(image);
  memcpy(head + 2, &fileSize, 4);
  memcpy(head + 10, &offset, 4);
  // 300 dpi becomes 11812 pixels per metre, which DpiFromPpm turns back into 300 on loading.
  LONG xppm = MulDiv(int(r.pix) * 10000 + 253, 1, 254), yppm = MulDiv(int(r.piy) * 10000 + 253, 1, 254);
  InitBitmapInfo((BITMAPINFOHEADER*)(head + 14), LONG(r.width), LONG(r.height), 1, WORD(r.info), BI_RGB,
                 uint32_t(image), xppm, yppm, n, n);
  OutputSink local;
  SafeTarget target;
  OutputSink* s = sink;
  if (!s) {
    local.file = target.open(path, GENERIC_WRITE);
    if (local.file == INVALID_HANDLE_VALUE) return -1;
    s = &local;
  }
  WriteOutputBytes(*s, head, sizeof head);
  if (n) WriteOutputBytes(*s, colours, n * 4);
  // The positive height in the header means bottom-up, while the page is stored top-down, so the
  // last row goes first. The test comes before the decrement, so the unsigned counter stops after
  // row 0.
  for (uint32_t y = r.height; y-- > 0 && !s->failed;) WriteOutputBytes(*s, r.bits + size_t(y) * stride, stride);
  bool ok = FinishOutput(*s);
  // commit closes the file, so FinishOutput has to come before it. A sink passed in stays under
  // the caller's control.
  if (!sink) ok = target.commit(local.file, ok);
  return ok ? int32_t(uintptr_t(r.hbmp)) : 0;
}

// ---- Save by extension -----------------------------------------------------
SaveKind SaveFormat(const char* name) {
  size_t n = strlen(name);
  if (n < 5) return kSaveNone;
  char ext[6] = {};
  // Holds the last five characters in capitals; ext + 1 then gives the last four. "a.bmp" yields
  // "A.BMP" and matches ".BMP", while a bare ".bmp" is too short and was refused above.
  for (int i = 0; i < 5; ++i) ext[i] = char(toupper((unsigned char)name[n - 5 + i]));
  if (!strcmp(ext, ".JPEG")) return kSaveJpg;
  if (!strcmp(ext, ".TIFF")) return kSaveTif;
  const char* e = ext + 1;
  if (!strcmp(e, ".BMP")) return kSaveBmp;
  if (!strcmp(e, ".JPG")) return kSaveJpg;
  if (!strcmp(e, ".TIF")) return kSaveTif;
  if (!strcmp(e, ".PNG")) return kSavePng;
  if (!strcmp(e, ".PDF")) return kSavePdf;
  if (!strcmp(e, ".GIF")) return kSaveGif;
  return kSaveNone;
}

int32_t SavePagesToFile(const SaveRequest& r) {
  if (!g_doc || !g_doc->count || !r.name) return 0;
  // With allPages, BMP, JPEG and PNG save just the current page; TIFF, GIF and PDF take the whole
  // document.
  uint32_t page = r.allPages ? g_doc->current : r.page;
  if (page >= g_doc->count) return 0;
  switch (SaveFormat(r.name)) {
    case kSaveBmp: return WriteBmpDirect(r.name, page, nullptr);
    case kSaveJpg: return SaveJpegImage(r.name, page, r.quality, nullptr);
    case kSavePng: return SavePngImage(r.name, page, nullptr, r.transparent);
    case kSaveTif: return r.allPages ? SaveTiffAllPages(r.name, r.quality) : SaveTiffPage(r.name, page, r.quality);
    case kSaveGif: return r.allPages ? SaveGifAllPages(r.name) : SaveGifPage(r.name, page);
    case kSavePdf:
      return r.allPages ? SavePdfFile(r.name, 0, g_doc->count - 1)
                        : SavePdfFile(r.name, r.page, r.last < g_doc->count ? r.last : g_doc->count - 1);
    default: return 0;
  }
}

const char* ComputerName() {
  static char name[33];
  // The name is asked for once and kept. After a failure it stays empty, so the next call tries
  // again.
  if (!name[0]) {
    DWORD n = sizeof name;
    if (!GetComputerNameA(name, &n)) name[0] = 0;
    name[32] = 0;
  }
  return name;
}

}  // namespace zimage
