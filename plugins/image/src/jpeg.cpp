// JPEG files through libjpeg (the libjpeg 8 interface). The error exit
// leaves by longjmp to the frame that set it; that frame holds no C++
// objects, and what must be freed lives in a record outside it.
#include <cstdio>
#include <cstdlib>
#include <new>
#include <csetjmp>
#include <cstring>

#include <jpeglib.h>

#include "foldkeep/ztool.h"
#include "image.h"

namespace zimage {

namespace {

// mgr must stay the first member: libjpeg hands back a jpeg_error_mgr pointer, and the handlers
// cast it to JpegError to reach jump and warnings.
struct JpegError {
  jpeg_error_mgr mgr;
  jmp_buf jump;
  uint32_t warnings;
};

void JpegErrorExit(j_common_ptr c) {
  JpegError* e = (JpegError*)c->err;
  char text[JMSG_LENGTH_MAX];
  c->err->format_message(c, text);
  LogImageMessage("ZIMAGE: JPEG ERROR", text, uint32_t(strlen(text)), 2);
  // libjpeg requires that error_exit never return. The jump is valid only while the function that
  // called setjmp is still running.
  longjmp(e->jump, 1);
}
void JpegEmitMessage(j_common_ptr c, int level) {
  // Negative levels are warnings about damaged data; they are counted and decoding goes on. Trace
  // messages are dropped.
  if (level < 0) ((JpegError*)c->err)->warnings++;
}
void JpegOutputMessage(j_common_ptr) {}

// jpeg_std_error fills the whole table, so the three replacements must come after it.
void InitError(JpegError& e) {
  jpeg_std_error(&e.mgr);
  e.mgr.error_exit = JpegErrorExit;
  e.mgr.emit_message = JpegEmitMessage;
  e.mgr.output_message = JpegOutputMessage;
  e.warnings = 0;
}

// Built byte by byte, so p needs no alignment. The caller must have checked that four bytes are
// there.
uint32_t Read32(const uint8_t* p, bool big) {
  return big ? (uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3])
             : (uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0]);
}
uint16_t Read16(const uint8_t* p, bool big) { return big ? uint16_t(p[0] << 8 | p[1]) : uint16_t(p[1] << 8 | p[0]); }

}  // namespace

// The EXIF Orientation tag of the first APP1 "Exif" marker; every offset is
// checked against the marker's bytes in 64-bit arithmetic.
int32_t ReadJpegExifOrientation(j_decompress_ptr d) {
  // The list holds only what jpeg_save_markers asked for before the header was read, and it is
  // gone after jpeg_finish_decompress.
  for (jpeg_saved_marker_ptr m = d->marker_list; m; m = m->next) {
    if (m->marker != JPEG_APP0 + 1) continue;
    const uint8_t* p = m->data;
    uint64_t n = m->data_length;
    if (n < 6 || memcmp(p, "Exif\0\0", 6)) continue;
    if (n < 32) return 0;
    // Looks for the byte-order mark in the first 16 positions; right after the Exif prefix it sits
    // at h = 6.
    for (uint32_t h = 0; h < 16 && h + 8 <= n; ++h) {
      bool ii = !memcmp(p + h, "II\x2A\x00", 4), mm = !memcmp(p + h, "MM\x00\x2A", 4);
      if (!ii && !mm) continue;
      bool big = mm;
      uint64_t ifd = Read32(p + h + 4, big);
      // Directory offsets count from the byte-order mark, not from the marker: a mark at 6 with
      // offset 8 puts the entry count at byte 14.
      uint64_t at = h + ifd;
      if (at + 2 > n) return 0;
      uint32_t count = Read16(p + at, big);
      if (at + 2 + uint64_t(count) * 12 > n) return 0;
      for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* e = p + at + 2 + i * 12;
        // An entry is 12 bytes: tag, type, count, value. A single 16-bit value fills the first two
        // bytes of the value field in either byte order, hence Read16 at 8.
        if (Read16(e, big) == 0x0112 && Read16(e + 2, big) == 3 && Read32(e + 4, big) == 1) {
          uint16_t v = Read16(e + 8, big);
          // A value above 8 is passed over and the search goes on with the next entry.
          if (v <= 8) return v;
        }
      }
      return 0;
    }
    return 0;
  }
  return 0;
}

namespace {

// Allocated zeroed by LoadJpegImage, so created and section tell its cleanup how far DecodeJpeg
// came, even after a jump.
struct JpegRead {
  jpeg_decompress_struct d;
  JpegError e;
  bool created;
  HBITMAP section;
};

uint32_t DecodeJpeg(JpegRead* volatile w, const uint8_t* data, uint32_t size, const char* path, uint32_t index) {
  j_decompress_ptr d = &w->d;
  // Must precede the first libjpeg call; a later error arrives here as a nonzero return and leaves
  // the cleanup to the caller.
  if (setjmp(w->e.jump)) return 0;
  jpeg_create_decompress(d);
  w->created = true;
  jpeg_mem_src(d, data, size);
  // Has to come before jpeg_read_header, or the marker is skipped and the orientation is 0. The
  // limit 0xFFFF keeps the marker whole.
  jpeg_save_markers(d, JPEG_APP0 + 1, 0xFFFF);
  jpeg_read_header(d, TRUE);
  bool cmyk = d->jpeg_color_space == JCS_CMYK || d->jpeg_color_space == JCS_YCCK;
  bool adobe = d->saw_Adobe_marker != 0;
  // Set after jpeg_read_header, which writes its own default, and before the start. libjpeg turns
  // YCCK into CMYK but not into RGB, so the loop below does that last step.
  d->out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
  jpeg_start_decompress(d);
  int32_t orientation = ReadJpegExifOrientation(d);
  uint32_t W = d->output_width, H = d->output_height, comps = uint32_t(d->output_components);
  uint32_t pix = 96, piy = 96;
  if (d->X_density && d->Y_density) {
    // Unit 0 gives only a ratio: 1 to 2 becomes 96 by 192. Unit 1 is dots per inch. Unit 2 is dots
    // per centimetre: 118 becomes 300.
    if (d->density_unit == 0) piy = uint32_t(MulDiv(96, d->Y_density, d->X_density));
    else if (d->density_unit == 1) pix = d->X_density, piy = d->Y_density;
    else if (d->density_unit == 2) pix = uint32_t(MulDiv(d->X_density, 254, 100)), piy = uint32_t(MulDiv(d->Y_density, 254, 100));
  }
  if (comps < 3 || W > 65535 || H > 65535) return 0;
  uint8_t* bits = nullptr;
  w->section = CreatePageSection(W, H, 24, nullptr, 0, &bits);
  if (!w->section) return 0;
  // The row belongs to libjpeg's image pool, so it needs no free here, even after a jump.
  JSAMPARRAY row = (*d->mem->alloc_sarray)((j_common_ptr)d, JPOOL_IMAGE, W * comps, 1);
  uint32_t stride = RowBytes(24, W);
  while (d->output_scanline < H) {
    // Taken before the read, because jpeg_read_scanlines advances output_scanline.
    uint32_t r = d->output_scanline;
    if (jpeg_read_scanlines(d, row, 1) != 1) break;
    uint8_t* o = bits + size_t(r) * stride;
    const uint8_t* s = row[0];
    for (uint32_t x = 0; x < W; ++x, s += comps, o += 3) {
      if (cmyk) {
        // Adobe files store inverted samples; K multiplies the rest.
        uint32_t c = s[0], m = s[1], y = s[2], k = s[3];
        // After this step 255 means no ink. Cyan 255 with black 128 gives red 255 * 128 / 255 =
        // 128.
        if (!adobe) c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
        o[2] = uint8_t(c * k / 255);
        o[1] = uint8_t(m * k / 255);
        o[0] = uint8_t(y * k / 255);
      } else {
        o[2] = s[0];
        o[1] = s[1];
        o[0] = s[2];
      }
    }
  }
  // This can still jump, so section stays in the record until it has returned.
  jpeg_finish_decompress(d);
  PageValues v;
  v.bitmap = w->section;
  v.bits = bits;
  v.depth = 24;
  v.width = W;
  v.height = H;
  v.pix = pix ? pix : 96;
  v.piy = piy ? piy : 96;
  v.filename = path;
  v.origFilename = path;
  v.exifOrient = orientation;
  // Ownership leaves the record here; otherwise LoadJpegImage would delete the bitmap of the
  // inserted page.
  w->section = nullptr;
  return InsertPage(index, v);
}

}  // namespace

namespace {

struct JpegHead {
  jpeg_decompress_struct d;
  JpegError e;
  bool created;
};

// The jump frame of the header read: plain data only.
bool ReadHeaderFacts(JpegHead* volatile w, const uint8_t* data, uint32_t size, uint32_t* width, uint32_t* height,
                     uint32_t* pix, uint32_t* piy) {
  j_decompress_ptr d = &w->d;
  if (setjmp(w->e.jump)) return false;
  jpeg_create_decompress(d);
  w->created = true;
  jpeg_mem_src(d, data, size);
  // The size and density are known once the header is read, so no pixels are decoded.
  jpeg_read_header(d, TRUE);
  *width = d->image_width;
  *height = d->image_height;
  *pix = *piy = 96;
  if (d->X_density && d->Y_density) {
    if (d->density_unit == 0) *piy = uint32_t(MulDiv(96, d->Y_density, d->X_density));
    else if (d->density_unit == 1) *pix = d->X_density, *piy = d->Y_density;
    else if (d->density_unit == 2) *pix = uint32_t(MulDiv(d->X_density, 254, 100)), *piy = uint32_t(MulDiv(d->Y_density, 254, 100));
  }
  return *width && *height;
}

}  // namespace

bool ReadJpegHeader(const char* path, uint32_t* width, uint32_t* height, uint32_t* pix, uint32_t* piy) {
  if (KoviLoaded()) return ReadJpegHeaderWithKovi(path, width, height, pix, piy);
  LogImageMessage("ZIMAGE: Loading JPEG with libjpeg", nullptr, 0, 2);
  uint8_t* file = nullptr;
  uint32_t size = 0;
  if (!ReadWholeFile(path, &file, &size)) return false;
  JpegHead* w = new (std::nothrow) JpegHead();
  bool ok = false;
  if (w) {
    InitError(w->e);
    // Set before jpeg_create_decompress, which keeps this pointer while clearing the struct and
    // may already report an error through it.
    w->d.err = &w->e.mgr;
    ok = ReadHeaderFacts(w, file, size, width, height, pix, piy);
    if (w->created) jpeg_destroy_decompress(&w->d);
    delete w;
  }
  // jpeg_mem_src reads from the buffer without copying it, so the file is released only after
  // decoding has ended.
  FreeWholeFile(file);
  return ok;
}

uint32_t LoadJpegImage(const char* path, uint32_t index, const uint8_t* mem, uint32_t memLength) {
  if (KoviLoaded()) return ReadJpegWithKovi(path, index, mem, memLength);
  LogImageMessage("ZIMAGE: Loading JPEG with libjpeg", nullptr, 0, 2);
  uint8_t* file = nullptr;
  uint32_t size = memLength;
  // A memory block wins over the path, which then only names the page. file stays null in that
  // case, so the caller's block is not freed below.
  if (!mem) {
    if (!ReadWholeFile(path, &file, &size)) return 0;
    mem = file;
  }
  JpegRead* w = new (std::nothrow) JpegRead();
  uint32_t result = 0;
  if (w) {
    InitError(w->e);
    w->d.err = &w->e.mgr;
    result = DecodeJpeg(w, mem, size, path ? path : "", index);
    // Still set only when decoding failed after the section was made.
    if (w->section) DeleteObject(w->section);
    if (w->created) jpeg_destroy_decompress(&w->d);
    delete w;
  }
  FreeWholeFile(file);
  return result;
}

// ---- Writing ---------------------------------------------------------------
namespace {

struct JpegWrite {
  jpeg_compress_struct c;
  JpegError e;
  bool created;
  unsigned char* out;
  unsigned long outSize;
  uint8_t* row;
};

bool EncodeJpeg(JpegWrite* volatile w, const PageRecord* r, const RGBQUAD* colours, int quality) {
  j_compress_ptr c = &w->c;
  if (setjmp(w->e.jump)) return false;
  jpeg_create_compress(c);
  w->created = true;
  // out starts null, so libjpeg allocates the buffer with malloc and grows it;
  // jpeg_finish_compress stores the final address and length.
  jpeg_mem_dest(c, &w->out, &w->outSize);
  c->image_width = r->width;
  c->image_height = r->height;
  c->input_components = 3;
  c->in_color_space = JCS_RGB;
  // Needs in_color_space already set, and resets quality and density, so those follow it.
  jpeg_set_defaults(c);
  jpeg_set_quality(c, quality, TRUE);
  c->density_unit = 1;
  c->X_density = UINT16(r->pix);
  c->Y_density = UINT16(r->piy);
  jpeg_start_compress(c, TRUE);
  uint32_t stride = RowBytes(r->info, r->width);
  for (uint32_t y = 0; y < r->height; ++y) {
    const uint8_t* s = r->bits + size_t(y) * stride;
    uint8_t* o = w->row;
    for (uint32_t x = 0; x < r->width; ++x, o += 3) {
      if (r->info == 24) {
        o[0] = s[3 * x + 2];
        o[1] = s[3 * x + 1];
        o[2] = s[3 * x];
      } else {
        // One-bit pixels start at the high bit: x = 10 reads byte 1 shifted right by 5. Otherwise
        // the byte itself is the palette index.
        uint32_t i = r->info == 1 ? (s[x >> 3] >> (7 - (x & 7))) & 1 : s[x];
        o[0] = colours[i].rgbRed;
        o[1] = colours[i].rgbGreen;
        o[2] = colours[i].rgbBlue;
      }
    }
    JSAMPROW rows[1] = {w->row};
    jpeg_write_scanlines(c, rows, 1);
  }
  jpeg_finish_compress(c);
  return true;
}

}  // namespace

// Returns the page's bitmap handle as a number on success, 0 on failure and -1 when the target
// file cannot be opened.
int32_t SaveJpegImage(const char* path, uint32_t index, int32_t quality, OutputSink* sink) {
  if (KoviLoaded()) return WriteJpegWithKovi(path, index, quality, sink);
  LogImageMessage("ZIMAGE: Saving JPEG with libjpeg", nullptr, 0, 2);
  if (!g_doc || index >= g_doc->count) return 0;
  const PageRecord& r = g_doc->pages[index];
  if (!r.hbmp || !r.bits) return 0;
  if (quality == -1 || quality > 100) quality = 100;
  if (quality < 0) quality = 100;
  if (r.width > 65500 || r.height > 65500) return 0;
  // GDI may still hold batched drawing for the section; flush it before its bits are read
  // directly.
  GdiFlush();
  RGBQUAD colours[256];
  memset(colours, 0, sizeof colours);
  ReadPageColours(r, colours);
  JpegWrite* w = new (std::nothrow) JpegWrite();
  if (!w) return 0;
  w->row = (uint8_t*)malloc(size_t(r.width) * 3);
  bool ok = false;
  if (w->row) {
    InitError(w->e);
    w->c.err = &w->e.mgr;
    ok = EncodeJpeg(w, &r, colours, quality);
  }
  if (w->created) jpeg_destroy_compress(&w->c);
  int32_t result = 0;
  if (ok && w->out && w->outSize) {
    if (sink) {
      result = WriteOutputBytes(*sink, w->out, uint32_t(w->outSize)) ? int32_t(uintptr_t(r.hbmp)) : 0;
    } else {
      SafeTarget target;
      OutputSink local;
      // Opened only once the whole image is encoded in memory, so an encoding error leaves the
      // target alone.
      local.file = target.open(path, GENERIC_WRITE);
      if (local.file == INVALID_HANDLE_VALUE) {
        result = -1;
      } else {
        bool written = WriteOutputBytes(local, w->out, uint32_t(w->outSize)) && FinishOutput(local);
        // commit is called after a failed write too, and learns of it through written.
        result = target.commit(local.file, written) ? int32_t(uintptr_t(r.hbmp)) : 0;
      }
    }
  }
  if (w->out) free(w->out);
  free(w->row);
  delete w;
  return result;
}

}  // namespace zimage
