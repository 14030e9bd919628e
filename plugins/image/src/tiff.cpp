// TIFF files through libtiff: multi-page reading from files and memory,
// writing every page with the compression its depth and quality choose.
#include <tiffio.h>

#include <cmath>
#include <cstring>
#include <new>

#include "foldkeep/ztool.h"
#include "image.h"

namespace zimage {

namespace {

// One client record per open TIFF: two memory TIFFs never share a cursor.
struct TiffClient {
  // INVALID_HANDLE_VALUE for a TIFF in memory, and again once FileClose has closed the handle.
  HANDLE file;
  // True when loading, where TIFFClose ends the file through FileClose; false when saving, where
  // the handle must outlive TIFFClose so that the target can commit it.
  bool closeFile;
  // The caller's buffer, borrowed: it must stay in place until TIFFClose, because MemMap hands
  // libtiff this very pointer.
  const uint8_t* mem;
  // at never passes length: MemSeek and MemRead both keep it so, and the subtraction in MemRead
  // would wrap otherwise.
  uint64_t length, at;
};

// A failed read answers 0 bytes, which libtiff sees as a short read.
tmsize_t FileRead(thandle_t h, void* buf, tmsize_t n) {
  DWORD got = 0;
  return ZToolReadFile(((TiffClient*)h)->file, buf, DWORD(n), &got, nullptr) ? tmsize_t(got) : 0;
}
tmsize_t FileWrite(thandle_t h, void* buf, tmsize_t n) {
  DWORD done = 0;
  return ZToolWriteFile(((TiffClient*)h)->file, buf, DWORD(n), &done, nullptr) ? tmsize_t(done) : 0;
}
// toff_t is unsigned, so a step backwards arrives wrapped round; the cast to LONGLONG gives it its
// sign back. Failure is toff_t(-1), as libtiff expects of a seek.
toff_t FileSeek(thandle_t h, toff_t off, int whence) {
  LARGE_INTEGER d, pos;
  d.QuadPart = LONGLONG(off);
  DWORD method = whence == SEEK_SET ? FILE_BEGIN : whence == SEEK_CUR ? FILE_CURRENT : FILE_END;
  if (!ZToolSetFilePointerEx(((TiffClient*)h)->file, d, &pos, method)) return toff_t(-1);
  return toff_t(pos.QuadPart);
}
int FileClose(thandle_t h) {
  TiffClient* c = (TiffClient*)h;
  // A file being written is closed by its target, which then replaces the
  // old file with it.
  if (c->closeFile && c->file != INVALID_HANDLE_VALUE) {
    ZToolCloseHandle(c->file);
    // Marks the handle as gone, so that a second call does nothing.
    c->file = INVALID_HANDLE_VALUE;
  }
  return 0;
}
toff_t FileSize(thandle_t h) {
  LARGE_INTEGER s;
  return ZToolGetFileSizeEx(((TiffClient*)h)->file, &s) ? toff_t(s.QuadPart) : 0;
}
// Answering 0 tells libtiff that there is no mapping, and it goes through the read and seek
// callbacks instead.
int NoMap(thandle_t, void**, toff_t*) { return 0; }
void NoUnmap(thandle_t, void*, toff_t) {}

// Gives what is left when more is asked for: with length 100 and at 90, a request for 20 bytes
// copies 10 and leaves at on 100, and the next read answers 0.
tmsize_t MemRead(thandle_t h, void* buf, tmsize_t n) {
  TiffClient* c = (TiffClient*)h;
  uint64_t k = c->length - c->at;
  if (uint64_t(n) < k) k = uint64_t(n);
  memcpy(buf, c->mem + c->at, size_t(k));
  c->at += k;
  return tmsize_t(k);
}
tmsize_t MemWrite(thandle_t, void*, tmsize_t) { return -1; }
// Accepts positions from 0 up to length itself, so seeking to the end works; a position outside
// that range answers -1 and leaves the cursor where it was.
toff_t MemSeek(thandle_t h, toff_t off, int whence) {
  TiffClient* c = (TiffClient*)h;
  int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? int64_t(c->at) : int64_t(c->length);
  int64_t p = base + int64_t(off);
  if (p < 0 || uint64_t(p) > c->length) return toff_t(-1);
  c->at = uint64_t(p);
  return toff_t(p);
}
int MemClose(thandle_t) { return 0; }
toff_t MemSize(thandle_t h) { return ((TiffClient*)h)->length; }
// Lends the whole buffer as the mapping, without a copy; NoUnmap therefore has nothing to release.
int MemMap(thandle_t h, void** base, toff_t* size) {
  TiffClient* c = (TiffClient*)h;
  *base = (void*)c->mem;
  *size = c->length;
  return 1;
}

void SilentHandler(const char*, const char*, va_list) {}

// The handlers are global to libtiff, so this silences its other users in the process too.
// Failures then show only in the return values of the calls.
void SilenceLibtiff() {
  TIFFSetErrorHandler(SilentHandler);
  TIFFSetWarningHandler(SilentHandler);
}

// Rounds first, then turns dots per centimetre into dots per inch: 118 per centimetre gives 118 *
// 254 / 100 = 299.72, which MulDiv rounds to 300.
uint32_t TiffDpi(float v, uint16_t unit) {
  uint32_t d = uint32_t(lround(v));
  if (unit == RESUNIT_CENTIMETER) d = uint32_t(MulDiv(int(d), 254, 100));
  return d;
}

// One directory into one page; 0 when the directory gives none.
uint32_t ReadTiffDirectory(TIFF* tif, const char* path, uint32_t index) {
  uint32_t W = 0, H = 0;
  // TIFFGetField leaves its target alone when the tag is absent, so these starting values are the
  // defaults. A missing photometric stays 0, which is PHOTOMETRIC_MINISWHITE and keeps the
  // inversion below off.
  uint16_t bps = 1, compression = 1, photometric = 0, unit = RESUNIT_INCH;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &W);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &H);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bps);
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
  bool hasUnit = TIFFGetField(tif, TIFFTAG_RESOLUTIONUNIT, &unit) != 0;
  float rx = 0, ry = 0;
  TIFFGetField(tif, TIFFTAG_XRESOLUTION, &rx);
  TIFFGetField(tif, TIFFTAG_YRESOLUTION, &ry);
  const char* description = nullptr;
  TIFFGetField(tif, TIFFTAG_IMAGEDESCRIPTION, &description);
  // The raster is w x h cells of 32 bits: refuse what cannot be a page
  // before allocating it.
  if (!W || !H || W > 65535 || H > 65535 || uint64_t(W) * H * 4 >= 0x7FFFFFFFull) return 0;
  uint32_t pix = 96, piy = 96;
  // Written as a negated comparison so that NaN is caught along with zero and negative values.
  if (!(rx > 0) || !(ry > 0)) {
    pix = piy = 96;
  } else if (hasUnit && unit == RESUNIT_NONE) {
    // Without a unit the two resolutions give only the pixel's shape: x is taken as 96 and y
    // follows the ratio, so 1 by 2 becomes 96 by 192. An x that rounds to 0 divides as 1.
    pix = 96;
    piy = uint32_t(MulDiv(96, int(lround(ry)), int(lround(rx)) ? int(lround(rx)) : 1));
  } else {
    pix = TiffDpi(rx, unit);
    piy = TiffDpi(ry, unit);
  }
  // A resolution below one half rounds to 0 and falls back to 96 here.
  if (!pix) pix = 96;
  if (!piy) piy = 96;
  uint32_t* raster = (uint32_t*)_TIFFmalloc(tmsize_t(uint64_t(W) * H * 4));
  if (!raster) return 0;
  // Grey and palette images become 24-bit pages as well; only one bit per sample keeps a 1-bit
  // page.
  uint32_t depth = bps == 1 ? 1 : 24;
  RGBQUAD colours[2] = {{0, 0, 0, 0}, {255, 255, 255, 0}};
  uint8_t* bits = nullptr;
  HBITMAP b = nullptr;
  // The section is made only after the decode succeeds, so a failure of either step leaves just
  // the raster to free.
  if (TIFFReadRGBAImage(tif, W, H, raster, 0)) b = CreatePageSection(W, H, depth, colours, 2, &bits);
  if (!b) {
    _TIFFfree(raster);
    return 0;
  }
  uint32_t stride = RowBytes(depth, W);
  // Applies to bilevel pages in every compression but the three named, unless they are
  // WhiteIsZero. WriteTiffDirectory chooses its photometric values to match this rule.
  bool invert = depth == 1 && compression != COMPRESSION_NONE && compression != COMPRESSION_LZW &&
                compression != COMPRESSION_PACKBITS && photometric != PHOTOMETRIC_MINISWHITE;
  for (uint32_t r = 0; r < H; ++r) {
    const uint32_t* s = raster + size_t(r) * W;
    // libtiff's raster starts with the bottom row while the page's bits start with the top one:
    // with H = 10, raster row 0 goes to page row 9.
    uint8_t* o = bits + size_t(H - 1 - r) * stride;
    if (depth == 1) {
      memset(o, 0, stride);
      // A pixel that is not pure black sets its bit, which is white in the colour table; the mask
      // leaves alpha out. The leftmost pixel is the high bit: x = 10 sets 0x20 in byte 1.
      for (uint32_t x = 0; x < W; ++x)
        if (s[x] & 0x00FFFFFFu) o[x >> 3] |= uint8_t(0x80 >> (x & 7));
      if (invert)
        for (uint32_t k = 0; k < (W + 7) / 8; ++k) o[k] = uint8_t(~o[k]);
      // The inversion also set the unused bits after the last pixel; this clears them. For W = 10
      // the mask is 0xFF00 >> 2, whose low byte 0xC0 keeps two pixels.
      if (invert && (W & 7)) o[(W - 1) / 8] &= uint8_t(0xFF00 >> (W & 7));
    } else {
      for (uint32_t x = 0; x < W; ++x) {
        // 24-bit page rows are stored blue, green, red.
        o[3 * x] = uint8_t(TIFFGetB(s[x]));
        o[3 * x + 1] = uint8_t(TIFFGetG(s[x]));
        o[3 * x + 2] = uint8_t(TIFFGetR(s[x]));
      }
    }
  }
  _TIFFfree(raster);
  PageValues v;
  v.bitmap = b;
  v.bits = bits;
  v.depth = depth;
  v.width = W;
  v.height = H;
  v.pix = pix;
  v.piy = piy;
  // WriteTiffDirectory stores a page's filename as the description, so it comes back here. The
  // pointer belongs to libtiff and holds only until the next directory is read or the TIFF is
  // closed.
  v.filename = description && *description ? description : path;
  v.origFilename = path;
  return InsertPage(index, v);
}

}  // namespace

uint32_t LoadTiffImage(const char* path, uint32_t index, const uint8_t* mem, uint32_t memLength,
                       const LoadOptions& o) {
  if (KoviLoaded()) return ReadTiffWithKovi(path, index, mem, memLength, o);
  LogImageMessage("ZIMAGE: Loading TIFF with LibTIFF", nullptr, 0, 2);
  SilenceLibtiff();
  // The callbacks reach this record by address, so it must live until TIFFClose.
  TiffClient c = {INVALID_HANDLE_VALUE, true, mem, memLength, 0};
  TIFF* tif;
  if (mem) {
    // The M in the mode turns memory mapping on, so MemMap is used; the file modes carry m, which
    // turns it off.
    tif = TIFFClientOpen("memory", "rM", &c, MemRead, MemWrite, MemSeek, MemClose, MemSize, MemMap, NoUnmap);
  } else {
    c.file = ZToolCreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (c.file == INVALID_HANDLE_VALUE) return 0;
    tif = TIFFClientOpen(path, "rm", &c, FileRead, FileWrite, FileSeek, FileClose, FileSize, NoMap, NoUnmap);
  }
  if (!tif) {
    // Closes the file that was opened above; for a TIFF in memory the handle is invalid and
    // nothing happens.
    FileClose(&c);
    return 0;
  }
  uint32_t loaded = 0;
  uint32_t at = index;
  // Opening for reading has already loaded the first directory, so the body runs once before
  // TIFFReadDirectory moves on.
  do {
    // A directory that gives no page ends the load; the pages before stay.
    if (!ReadTiffDirectory(tif, path ? path : "", at)) break;
    ++loaded;
    if (o.update) ApplyUpdateList(o.update, o.updateLength);
    AfterPageLoaded(o.prefix, o.suffix, g_plugin.batchCounter);
    // The place for the next page is read anew from the document after the update list and
    // AfterPageLoaded have run, not counted up from index.
    at = g_doc->count ? g_doc->current + 1 : 0;
  } while (TIFFReadDirectory(tif));
  TIFFClose(tif);
  return loaded;
}

// ---- Writing ---------------------------------------------------------------
namespace {

bool IsGrey(const RGBQUAD& c, uint8_t v) { return c.rgbRed == v && c.rgbGreen == v && c.rgbBlue == v; }

bool WriteTiffDirectory(TIFF* tif, uint32_t index, uint32_t pageNumber, uint32_t pageCount, int32_t q) {
  const PageRecord& r = g_doc->pages[index];
  if (!r.hbmp || !r.bits) return false;
  RGBQUAD colours[256];
  // Entries that ReadPageColours leaves alone stay black.
  memset(colours, 0, sizeof colours);
  ReadPageColours(r, colours);
  uint32_t W = r.width, H = r.height;
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, W);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, H);
  TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
  TIFFSetField(tif, TIFFTAG_XRESOLUTION, double(r.pix));
  TIFFSetField(tif, TIFFTAG_YRESOLUTION, double(r.piy));
  TIFFSetField(tif, TIFFTAG_PAGENUMBER, uint16_t(pageNumber), uint16_t(pageCount));
  TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_IMAGEDESCRIPTION, r.filename);
  TIFFSetField(tif, TIFFTAG_SOFTWARE, "Imaging by TALVORIN");
  TIFFSetField(tif, TIFFTAG_HOSTCOMPUTER, ComputerName());
  // Chosen with the tags below, and used again in the row loop to decide how each page row is
  // converted.
  enum { kBits, kPalette, kJpeg, kRgb } layout;
  // Only exact black and white in either order counts as bilevel; a 1-bit page in other colours,
  // say red and white, is written as full colour further down.
  bool blackFirst = r.info == 1 && IsGrey(colours[0], 0) && IsGrey(colours[1], 255);
  bool whiteFirst = r.info == 1 && IsGrey(colours[0], 255) && IsGrey(colours[1], 0);
  bool invert = false;
  if (blackFirst || whiteFirst) {
    layout = kBits;
    // For bilevel pages q from 1 to 5 is a choice of compression, not a quality: 4 gives CCITT fax
    // 4, while 0 or 75 gives LZW. COMPRESSION_LZW is itself 5, its own place in codes, so it
    // serves as the index.
    uint16_t compression = (q >= 1 && q <= 5) ? uint16_t(q) : COMPRESSION_LZW;
    static const uint16_t codes[6] = {0, COMPRESSION_NONE, COMPRESSION_CCITTRLE, COMPRESSION_CCITTFAX3,
                                      COMPRESSION_CCITTFAX4, COMPRESSION_LZW};
    compression = codes[compression];
    bool ccitt = compression == COMPRESSION_CCITTRLE || compression == COMPRESSION_CCITTFAX3 ||
                 compression == COMPRESSION_CCITTFAX4;
    uint16_t photometric;
    if (blackFirst) {
      // Page bit 0 is black but file bit 0 means white, so the bits are flipped.
      photometric = PHOTOMETRIC_MINISWHITE;
      invert = true;
    } else if (ccitt) {
      // The reader inverts CCITT pages that are not WhiteIsZero (fax files
      // rely on it): write this page so that it reads back as it is.
      photometric = PHOTOMETRIC_MINISWHITE;
      invert = false;
    } else {
      // Page bit 0 is white and file bit 0 means black, so this case needs the flip too.
      photometric = PHOTOMETRIC_MINISBLACK;
      invert = true;
    }
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, compression);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, photometric);
  } else if (r.info == 8 && q == 0) {
    layout = kPalette;
    uint16_t map[3][256];
    for (int i = 0; i < 256; ++i) {
      // Multiplying by 257 spreads 8 bits over the full 16 of a TIFF colour map: 255 becomes 65535
      // and 0 stays 0.
      map[0][i] = uint16_t(colours[i].rgbRed * 257);
      map[1][i] = uint16_t(colours[i].rgbGreen * 257);
      map[2][i] = uint16_t(colours[i].rgbBlue * 257);
    }
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_PALETTE);
    TIFFSetField(tif, TIFFTAG_COLORMAP, map[0], map[1], map[2]);
  } else if (q >= 1 && q <= 100) {
    layout = kJpeg;
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_JPEG);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
    TIFFSetField(tif, TIFFTAG_JPEGQUALITY, int(q));
    // Lets the rows be handed over as RGB while the codec converts them to YCbCr. The JPEG tags
    // exist only once the compression is set, and this one must precede TIFFScanlineSize, whose
    // answer depends on it.
    TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    // With the default 2 by 2 chroma subsampling a JPEG block row covers 16 lines, and strips must
    // hold whole block rows.
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 16);
  } else {
    layout = kRgb;
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  }
  // The default is worked out from the width and sample layout, so those tags have to be set
  // first.
  if (layout != kJpeg) TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tif, 0));
  tmsize_t lineSize = TIFFScanlineSize(tif);
  if (lineSize <= 0) return false;
  uint8_t* line = (uint8_t*)_TIFFmalloc(lineSize);
  if (!line) return false;
  uint32_t stride = RowBytes(r.info, W);
  bool ok = true;
  for (uint32_t y = 0; y < H && ok; ++y) {
    const uint8_t* s = r.bits + size_t(y) * stride;
    if (layout == kBits) {
      // lineSize covers just the bytes that hold pixels, while stride may include padding after
      // them.
      for (tmsize_t k = 0; k < lineSize; ++k) line[k] = invert ? uint8_t(~s[k]) : s[k];
    } else if (layout == kPalette) {
      memcpy(line, s, W);
    } else {
      for (uint32_t x = 0; x < W; ++x) {
        uint8_t* o = line + 3 * x;
        if (r.info == 24) {
          o[0] = s[3 * x + 2];
          o[1] = s[3 * x + 1];
          o[2] = s[3 * x];
        } else {
          // Gets the palette index: for a 1-bit page, x = 10 takes bit 5 of byte 1; otherwise one
          // byte is one pixel.
          uint32_t i = r.info == 1 ? (s[x >> 3] >> (7 - (x & 7))) & 1 : s[x];
          o[0] = colours[i].rgbRed;
          o[1] = colours[i].rgbGreen;
          o[2] = colours[i].rgbBlue;
        }
      }
    }
    ok = TIFFWriteScanline(tif, line, y, 0) == 1;
  }
  _TIFFfree(line);
  return ok;
}

// Answers the bitmap handle of the last page written as a 32-bit value, or 0 on failure.
int32_t WriteTiff(const char* path, uint32_t first, uint32_t last, int32_t q) {
  LogImageMessage("ZIMAGE: Saving TIFF with LibTIFF", nullptr, 0, 2);
  if (!g_doc || last >= g_doc->count || first > last) return 0;
  SilenceLibtiff();
  SafeTarget target;
  TiffClient c = {INVALID_HANDLE_VALUE, false, nullptr, 0, 0};
  // Read access is needed as well, because libtiff reads back what it wrote when it links the
  // directories.
  c.file = target.open(path, GENERIC_READ | GENERIC_WRITE);
  if (c.file == INVALID_HANDLE_VALUE) return 0;
  TIFF* tif = TIFFClientOpen(path, "wm", &c, FileRead, FileWrite, FileSeek, FileClose, FileSize, NoMap, NoUnmap);
  if (!tif) {
    target.commit(c.file, false);
    return 0;
  }
  bool ok = true;
  uint32_t count = g_doc->count;
  for (uint32_t i = first; i <= last && ok; ++i) {
    // Pages are numbered by their place in the document, even when saved alone: the third of five
    // is written as 3 of 5.
    ok = WriteTiffDirectory(tif, i, i + 1, count, q) && TIFFWriteDirectory(tif);
  }
  // Must come before the commit, since libtiff may still write through the handle while closing.
  TIFFClose(tif);
  ok = target.commit(c.file, ok);
  return ok ? int32_t(uintptr_t(g_doc->pages[last].hbmp)) : 0;
}

}  // namespace

int32_t SaveTiffAllPages(const char* path, int32_t quality) {
  if (KoviLoaded()) return WriteTiffAllWithKovi(path, quality);
  // The count is tested first because count - 1 would wrap round for an empty document.
  return g_doc && g_doc->count ? WriteTiff(path, 0, g_doc->count - 1, quality) : 0;
}
int32_t SaveTiffPage(const char* path, uint32_t index, int32_t quality) {
  if (KoviLoaded()) return WriteTiffPageWithKovi(path, index, quality);
  return WriteTiff(path, index, index, quality);
}

}  // namespace zimage
