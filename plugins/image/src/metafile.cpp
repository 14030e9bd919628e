// Metafile pages: a stream of enhanced metafiles (one per page, as print
// spooling stores a document) and a placeable Windows metafile, each played
// into a new DIB section of the plug-in's memory DC. One-bit pages are
// played record by record so that coloured solid brushes become dither
// patterns instead of collapsing to black or white.
#include <cstring>
#include <new>

#include "foldkeep/ztool.h"
#include "image.h"

namespace zimage {

// 8 x 8 patterns by brightness; the bytes of each word, most significant
// first, are rows 0 to 3 (rows 4 to 7 repeat them); a set bit is white.
const uint32_t kDitherTable[17] = {0x00000000, 0x00440000, 0x00440011, 0x00550011, 0x00550055, 0x00552255,
                                   0x88552255, 0x8855AA55, 0xAA55AA55, 0xAADDAA55, 0xAADDAA77, 0xAAFFAA77,
                                   0xAAFFAAFF, 0xBBFFAAFF, 0xBBFFEEFF, 0xFFFFEEFF, 0xFFFFFFFF};

namespace {

const uint32_t kEmfSignature = 0x464D4520;  // " EMF"
const uint32_t kHeadBytes = 108;            // the fixed part of ENHMETAHEADER

uint32_t Word32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
int32_t Short16(const uint8_t* p) { return int16_t(uint16_t(p[0] | p[1] << 8)); }

void Put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

// The EMR_CREATEDIBPATTERNBRUSHPT record that replaces a solid brush.
void MakePatternBrushRecord(uint8_t rec[112], uint32_t brushIndex, uint32_t pattern) {
  memset(rec, 0, 112);
  Put32(rec + 0, EMR_CREATEDIBPATTERNBRUSHPT);
  Put32(rec + 4, 112);
  Put32(rec + 8, brushIndex);
  Put32(rec + 12, DIB_RGB_COLORS);
  Put32(rec + 16, 32);  // offBmi
  Put32(rec + 20, 48);  // cbBmi
  Put32(rec + 24, 80);  // offBits
  Put32(rec + 28, 32);  // cbBits
  InitBitmapInfo((BITMAPINFOHEADER*)(rec + 32), 8, 8, 1, 1, BI_RGB, 32, 3780, 3780, 2, 2);
  // Colours at 72: black, then white.
  rec[76] = rec[77] = rec[78] = 0xFF;
  // The 8 x 8 DIB is bottom-up: its last row is the pattern's top row, so
  // the rows go in reverse and the table's order shows from the top.
  for (int k = 0; k < 8; ++k) {
    int row = (7 - k) & 3;
    rec[80 + 4 * k] = uint8_t(pattern >> (24 - 8 * row));
  }
}

int CALLBACK MonoMetafileRecordProc(HDC dc, HANDLETABLE* table, const ENHMETARECORD* record, int objects,
                                    LPARAM) {
  if (record->iType == EMR_CREATEBRUSHINDIRECT && record->nSize >= sizeof(EMRCREATEBRUSHINDIRECT)) {
    const EMRCREATEBRUSHINDIRECT* b = (const EMRCREATEBRUSHINDIRECT*)record;
    // Palette-index flags in the high byte are no part of the brightness.
    uint32_t colour = b->lb.lbColor & 0xFFFFFF;
    if (b->lb.lbStyle == BS_SOLID && colour != 0 && colour != 0xFFFFFF) {
      uint32_t r = colour & 0xFF, g = (colour >> 8) & 0xFF, bl = (colour >> 16) & 0xFF;
      alignas(4) uint8_t rec[112];
      MakePatternBrushRecord(rec, b->ihBrush, kDitherTable[(r + g + bl + 24) / 48]);
      PlayEnhMetaFileRecord(dc, table, (const ENHMETARECORD*)rec, UINT(objects));
      return 1;
    }
  }
  PlayEnhMetaFileRecord(dc, table, record, UINT(objects));
  return 1;
}

// Plays the metafile into a new page of the layout its palette (or the
// render depth) decides. pageName is used when the metafile has no title.
uint32_t RenderMetafile(HENHMETAFILE emf, uint32_t index, uint32_t width, uint32_t height, uint32_t pix,
                        uint32_t piy, const char* fileName, const char* pageName, uint32_t renderDepth) {
  if (!g_doc || !g_doc->scratch || !width || !height) return 0;
  char description[256] = {};
  char title[256] = {};
  UINT dn = GetEnhMetaFileDescriptionA(emf, sizeof description, description);
  if (dn != GDI_ERROR && dn > 0 && dn <= sizeof description) {
    description[sizeof description - 1] = 0;
    size_t first = strnlen(description, dn);
    if (first + 1 < dn) {
      size_t k = strnlen(description + first + 1, dn - first - 1);
      memcpy(title, description + first + 1, k);
      title[k] = 0;
    }
  }
  UINT n = GetEnhMetaFilePaletteEntries(emf, 0, nullptr);
  if (n == GDI_ERROR) n = 0;
  RGBQUAD colours[256];
  memset(colours, 0, sizeof colours);
  uint32_t depth = 24, count = 0;
  if (n > 0) {
    PALETTEENTRY* entries = new (std::nothrow) PALETTEENTRY[n];
    if (!entries) return 0;
    UINT got = GetEnhMetaFilePaletteEntries(emf, n, entries);
    if (got == GDI_ERROR || got == 0) got = 0;
    count = got > 256 ? 256 : got;
    for (uint32_t i = 0; i < count; ++i)
      colours[i] = RGBQUAD{entries[i].peBlue, entries[i].peGreen, entries[i].peRed, 0};
    delete[] entries;
    depth = count > 2 ? 8 : 1;
    if (!count) depth = 24;
  }
  if (!count) {
    if (renderDepth == 1) {
      depth = 1;
      colours[1] = RGBQUAD{255, 255, 255, 0};
      count = 2;
    } else if (renderDepth == 8) {
      depth = 8;
      for (uint32_t i = 0; i < 256; ++i) colours[i] = RGBQUAD{uint8_t(i), uint8_t(i), uint8_t(i), 0};
      count = 256;
    }
  }
  uint8_t* bits = nullptr;
  HBITMAP page = CreatePageSection(width, height, depth, count ? colours : nullptr, count, &bits);
  if (!page) return 0;
  HDC dc = g_doc->scratch;
  HGDIOBJ old = SelectObject(dc, page);
  bool ok = old != nullptr && PatBlt(dc, 0, 0, int(width), int(height), WHITENESS);
  RECT box = {0, 0, LONG(width), LONG(height)};
  if (ok) {
    if (depth == 1) EnumEnhMetaFile(dc, emf, MonoMetafileRecordProc, nullptr, &box);
    else PlayEnhMetaFile(dc, emf, &box);
  }
  SelectObject(dc, g_doc->defaultBitmap);
  GdiFlush();
  if (!ok) {
    DeleteObject(page);
    return 0;
  }
  PageValues v;
  v.bitmap = page;
  v.bits = bits;
  v.depth = depth;
  v.width = width;
  v.height = height;
  v.pix = pix;
  v.piy = piy;
  v.filename = title[0] ? title : pageName;
  v.origFilename = fileName;
  return InsertPage(index, v) ? uint32_t(uintptr_t(page)) : 0;
}

}  // namespace

uint32_t RenderEnhMetafilePage(uint32_t index, const uint8_t* bytes, uint32_t size, const char* fileName,
                               uint32_t renderDepth) {
  HENHMETAFILE emf = SetEnhMetaFileBits(size, bytes);
  if (!emf) return 0;
  ENHMETAHEADER head;
  memset(&head, 0, sizeof head);
  uint32_t result = 0;
  UINT need = GetEnhMetaFileHeader(emf, 0, nullptr);
  if (need && GetEnhMetaFileHeader(emf, kHeadBytes, &head) && head.szlDevice.cx > 0 && head.szlDevice.cy > 0 &&
      head.szlMillimeters.cx > 0 && head.szlMillimeters.cy > 0) {
    uint32_t w = uint32_t(head.szlDevice.cx), h = uint32_t(head.szlDevice.cy);
    int pix = MulDiv(head.szlDevice.cx, 254, head.szlMillimeters.cx * 10);
    int piy = MulDiv(head.szlDevice.cy, 254, head.szlMillimeters.cy * 10);
    if (pix > 0 && piy > 0) result = RenderMetafile(emf, index, w, h, uint32_t(pix), uint32_t(piy), fileName, fileName, renderDepth);
  }
  DeleteEnhMetaFile(emf);
  return result;
}

uint32_t LoadEnhMetafile(const char* path, uint32_t index, const LoadOptions& o) {
  HANDLE file = ZToolCreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 0;
  LARGE_INTEGER size = {};
  if (!ZToolGetFileSizeEx(file, &size) || size.QuadPart <= 0) {
    ZToolCloseHandle(file);
    return 0;
  }
  uint8_t* block = nullptr;
  uint32_t capacity = 0, result = 0, at = index;
  uint64_t offset = 0;
  while (offset < uint64_t(size.QuadPart)) {
    uint8_t head[kHeadBytes];
    DWORD got = 0;
    if (!ZToolReadFile(file, head, kHeadBytes, &got, nullptr) || got != kHeadBytes) break;
    uint32_t headerSize = Word32(head + 4), total = Word32(head + 48);
    if (!total) break;
    // A total below the header, beyond the bytes left or a record that is
    // no metafile header ends the stream; the pages so far stay.
    if (Word32(head) != EMR_HEADER || Word32(head + 40) != kEmfSignature || total < kHeadBytes ||
        total < headerSize || total > uint64_t(size.QuadPart) - offset)
      break;
    if (capacity < total) {
      if (block) GlobalFree(block);
      block = (uint8_t*)GlobalAlloc(GMEM_FIXED, total);
      capacity = block ? total : 0;
      if (!block) break;
    }
    memcpy(block, head, kHeadBytes);
    if (!ZToolReadFile(file, block + kHeadBytes, total - kHeadBytes, &got, nullptr) || got != total - kHeadBytes) break;
    uint32_t page = RenderEnhMetafilePage(at, block, total, path, o.depth);
    if (!page) break;
    result = page;
    if (o.update) ApplyUpdateList(o.update, o.updateLength);
    AfterPageLoaded(o.prefix, o.suffix, g_plugin.batchCounter);
    at = g_doc->count ? g_doc->current + 1 : 0;
    offset += total;
  }
  ZToolCloseHandle(file);
  if (block) GlobalFree(block);
  return result;
}

uint32_t LoadPlaceableMetafile(const char* path, uint32_t index, uint32_t renderDepth) {
  uint8_t* data = nullptr;
  uint32_t size = 0;
  if (!ReadWholeFile(path, &data, &size)) return 0;
  uint32_t result = 0;
  // The 22-byte placeable header, then the metafile's own 18-byte header.
  if (size >= 22 + 18 && Word32(data) == 0x9AC6CDD7u) {
    int32_t left = Short16(data + 6), top = Short16(data + 8), right = Short16(data + 10), bottom = Short16(data + 12);
    uint32_t unitsPerInch = uint32_t(data[14] | data[15] << 8);
    uint64_t wmfBytes = uint64_t(Word32(data + 22 + 6)) * 2;
    if (unitsPerInch && wmfBytes >= 18 && wmfBytes <= size - 22 && right > left && bottom > top) {
      int h = MulDiv(bottom - top, 96, int(unitsPerInch)), w = MulDiv(right - left, 96, int(unitsPerInch));
      // The picture's own box, so that it lands where it was drawn.
      METAFILEPICT picture = {MM_ANISOTROPIC, MulDiv(right - left, 2540, int(unitsPerInch)),
                              MulDiv(bottom - top, 2540, int(unitsPerInch)), nullptr};
      HDC screen = GetDC(nullptr);
      HENHMETAFILE emf = (h > 0 && w > 0) ? SetWinMetaFileBits(UINT(wmfBytes), data + 22, screen, &picture) : nullptr;
      if (screen) ReleaseDC(nullptr, screen);
      if (emf) {
        result = RenderMetafile(emf, index, uint32_t(w), uint32_t(h), 96, 96, nullptr, path, renderDepth);
        DeleteEnhMetaFile(emf);
      }
    }
  }
  FreeWholeFile(data);
  return result;
}

}  // namespace zimage
