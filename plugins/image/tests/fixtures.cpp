/*
 * Builds the image files that the tests feed to the plug-in, and decodes images for comparison.
 * The Make functions return a file as a string of bytes, and those with an Image argument also
 * fill in the pixels a reader should arrive at. The decoders deliver the same form, 0xRRGGBB
 * values row by row from the top, so two pictures compare as plain vectors. Pixels are computed
 * from their position, so expected values can be worked out again anywhere. PNG and JPEG errors
 * come back by longjmp and end in an empty or false result, while TIFF data passes through
 * temporary files.
 */
#include "fixtures.h"

#include <windows.h>

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <csetjmp>

#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>

namespace zit {

// The folder is created on the first call and its name kept for later ones. The process id keeps
// test runs side by side apart, and the trailing backslash lets callers simply append a file name.
std::string TempDir() {
  static std::string dir;
  if (dir.empty()) {
    char t[MAX_PATH];
    GetTempPathA(sizeof t, t);
    dir = std::string(t) + "zimage_tests_" + std::to_string(GetCurrentProcessId()) + "\\";
    CreateDirectoryA(dir.c_str(), nullptr);
  }
  return dir;
}

bool WriteBytes(const std::string& path, const std::string& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // Closing comes first in the condition, so the file is closed even after a short write. Its
  // result counts too, because buffered data may fail to reach the disk only at this point.
  return fclose(f) == 0 && ok;
}

// A file that cannot be opened and an empty file both give an empty string. Binary mode keeps line
// ends as they are stored.
std::string ReadBytes(const std::string& path) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return std::string();
  std::string s;
  char b[65536];
  size_t n;
  while ((n = fread(b, 1, sizeof b, f)) > 0) s.append(b, n);
  fclose(f);
  return s;
}

bool FileExists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// Lets a test write a list readably, as {#CHUNKGET|0|1000000}, and turns it into the control-byte
// form the plug-in takes.
std::string L(const std::string& braces) {
  std::string b;
  vplug::FromBraces(braces, &b);
  return b;
}

// Gives 0xRRGGBB with neighbouring pixels far apart, so a shifted or swapped pixel is noticed:
// (0,0) is 0x001165 and (1,0) is 0x2516C0.
uint32_t TestColour(uint32_t x, uint32_t y) {
  uint32_t r = (x * 37 + y * 11) & 0xFF, g = (x * 5 + y * 53 + 17) & 0xFF, b = (x * 91 + y * 7 + 101) & 0xFF;
  return r << 16 | g << 8 | b;
}

// Appends the low byte first, as BMP fields are stored, whatever the type's width: 0x0102 becomes
// 02 01.
static void Put16(std::string& s, uint32_t v) { s.push_back(char(v)); s.push_back(char(v >> 8)); }
static void Put32(std::string& s, uint32_t v) { Put16(s, v); Put16(s, v >> 16); }

// Reads uncompressed BMPs of 1, 8 or 24 bits and returns false for other kinds. Rows come out from
// the top whichever way the file stores them, and index is meaningful for the palette depths only.
bool ParseBmp(const std::string& bytes, Image* out) {
  if (bytes.size() < 54 || bytes[0] != 'B' || bytes[1] != 'M') return false;
  // Header fields such as the one at offset 10 are not aligned to four bytes, so they are copied
  // out and not read through a cast pointer.
  auto u32 = [&](size_t at) { uint32_t v; memcpy(&v, bytes.data() + at, 4); return v; };
  auto u16 = [&](size_t at) { uint16_t v; memcpy(&v, bytes.data() + at, 2); return v; };
  uint32_t offset = u32(10), hs = u32(14);
  int32_t w = int32_t(u32(18)), h = int32_t(u32(22));
  uint16_t bits = u16(28);
  uint32_t used = u32(46);
  if (u32(30) != 0 || w <= 0 || h == 0) return false;
  // A negative height marks a file whose first stored row is the top one.
  bool topDown = h < 0;
  uint32_t H = uint32_t(topDown ? -h : h), W = uint32_t(w);
  out->width = W;
  out->height = H;
  out->depth = bits;
  out->xppm = int32_t(u32(38));
  out->yppm = int32_t(u32(42));
  // A colour count of 0 in the header means the full table, for example 256 entries at 8 bits.
  uint32_t colours = bits <= 8 ? (used ? used : 1u << bits) : 0;
  out->palette.clear();
  // The table starts right behind the header, whose own size field is used so that longer headers
  // work as well. The mask drops the reserved fourth byte.
  for (uint32_t i = 0; i < colours; ++i) out->palette.push_back(u32(14 + hs + 4 * i) & 0xFFFFFF);
  // Rows are padded to four bytes: 7 pixels of 24 bits are 168 bits, (168 + 31) / 32 = 6 words, so
  // 24 bytes.
  uint32_t stride = ((W * bits + 31) / 32) * 4;
  // The sum is done in 64 bits because offset, stride and height come from the file and a 32-bit
  // sum could wrap and pass the test.
  if (offset + uint64_t(stride) * H > bytes.size()) return false;
  out->index.assign(size_t(W) * H, 0);
  out->rgb.assign(size_t(W) * H, 0);
  for (uint32_t y = 0; y < H; ++y) {
    // In a bottom-up file of 3 rows, picture row 0 is stored row 2.
    const uint8_t* row = (const uint8_t*)bytes.data() + offset + size_t(topDown ? y : H - 1 - y) * stride;
    for (uint32_t x = 0; x < W; ++x) {
      uint32_t c;
      if (bits == 1) {
        uint32_t i = (row[x >> 3] >> (7 - (x & 7))) & 1;
        out->index[size_t(y) * W + x] = uint8_t(i);
        c = out->palette[i];
      } else if (bits == 8) {
        out->index[size_t(y) * W + x] = row[x];
        // An index beyond the table shows as black instead of reading past the palette.
        c = row[x] < out->palette.size() ? out->palette[row[x]] : 0;
      } else if (bits == 24) {
        c = uint32_t(row[3 * x + 2]) << 16 | uint32_t(row[3 * x + 1]) << 8 | row[3 * x];
      } else {
        return false;
      }
      out->rgb[size_t(y) * W + x] = c;
    }
  }
  return true;
}

// Writes a BMP in the shape asked for and, if e is given, the picture it stands for. The order of
// the Put calls is the header layout itself, so none may be moved or left out.
std::string MakeBmp(const BmpShape& s, Image* e) {
  uint32_t colours = s.bits <= 8 ? (s.coloursUsed ? s.coloursUsed : 1u << s.bits) : 0;
  bool fields = s.compression == 3;
  // Compression 3 means that channel masks are given. With a 40-byte header they follow it as 12
  // extra bytes, which also move the pixel offset; a longer header has room for them inside.
  uint32_t masks = fields && s.headerSize == 40 ? 12 : 0;
  uint32_t stride = ((uint32_t(s.width) * s.bits + 31) / 32) * 4;
  uint32_t H = uint32_t(s.height);
  uint32_t offset = 14 + s.headerSize + masks + colours * 4;
  std::string b = "BM";
  Put32(b, offset + stride * H);
  Put32(b, 0);
  Put32(b, offset);
  Put32(b, s.headerSize);
  Put32(b, uint32_t(s.width));
  Put32(b, s.topDown ? uint32_t(-int32_t(H)) : H);
  Put16(b, 1);
  Put16(b, s.bits);
  Put32(b, s.compression);
  Put32(b, stride * H);
  Put32(b, uint32_t(s.ppm));
  Put32(b, uint32_t(s.ppm));
  Put32(b, s.coloursUsed);
  Put32(b, 0);
  uint32_t rm = s.bits == 16 ? 0x7C00 : 0xFF0000, gm = s.bits == 16 ? 0x03E0 : 0xFF00, bm = s.bits == 16 ? 0x1F : 0xFF;
  if (s.headerSize > 40) {
    // The longer header is filled with zeros, and the masks take its first 12 extra bytes. With
    // masks, headerSize must therefore be 40 or at least 52.
    std::string extra(s.headerSize - 40, '\0');
    if (fields) {
      memcpy(&extra[0], &rm, 4);
      memcpy(&extra[4], &gm, 4);
      memcpy(&extra[8], &bm, 4);
    }
    b += extra;
  }
  if (masks) {
    Put32(b, rm);
    Put32(b, gm);
    Put32(b, bm);
  }
  std::vector<uint32_t> pal;
  for (uint32_t i = 0; i < colours; ++i) {
    // The smooth table is a grey ramp from black to white: with 16 colours, entry 1 is 255 / 15 =
    // 17, so 0x111111. The inner test avoids a division by zero for a table of one colour.
    pal.push_back(s.smooth ? (i * 255 / (colours > 1 ? colours - 1 : 1)) * 0x010101u : TestColour(i, 7));
    Put32(b, pal.back());
  }
  if (e) {
    e->width = uint32_t(s.width);
    e->height = H;
    e->rgb.assign(size_t(s.width) * H, 0);
    e->index.assign(size_t(s.width) * H, 0);
    e->palette = pal;
  }
  for (uint32_t r = 0; r < H; ++r) {
    // r counts rows in file order and y is the picture row it holds, so the file may be bottom-up
    // while e is filled from the top.
    uint32_t y = s.topDown ? r : H - 1 - r;
    std::string row(stride, '\0');
    for (uint32_t x = 0; x < uint32_t(s.width); ++x) {
      uint32_t c;
      if (s.bits <= 8) {
        // x + y is at most width + height - 2, so the smooth index always stays below the number
        // of colours.
        uint32_t i = s.smooth ? (x + y) * colours / (uint32_t(s.width) + H) : (x + y) % colours;
        c = pal[i];
        if (e) e->index[size_t(y) * s.width + x] = uint8_t(i);
        uint32_t bit = x * s.bits;
        // Indices are packed from the high bits down. At 4 bits, pixel 0 is shifted by 4 and pixel
        // 1 by 0; at 1 bit, pixel 9 goes to byte 1 with a shift of 6.
        row[bit / 8] = char(uint8_t(row[bit / 8]) | (i << (8 - s.bits - bit % 8)));
      } else if (s.bits == 16) {
        uint32_t t = TestColour(x, y);
        // Each channel keeps its upper five bits. The expected colour widens them by repeating the
        // top bits below, so 31 becomes 248 | 7 = 255 and white stays white.
        uint32_t r5 = (t >> 19) & 31, g5 = (t >> 11) & 31, b5 = (t >> 3) & 31;
        uint16_t v = uint16_t(r5 << 10 | g5 << 5 | b5);
        memcpy(&row[2 * x], &v, 2);
        c = (r5 << 3 | r5 >> 2) << 16 | (g5 << 3 | g5 >> 2) << 8 | (b5 << 3 | b5 >> 2);
      } else {
        c = s.smooth ? ((x * 8) & 0xFF) << 16 | ((y * 8) & 0xFF) << 8 | 0x80 : TestColour(x, y);
        // At 32 bits the fourth byte of each pixel stays zero.
        uint32_t px = s.bits / 8;
        row[px * x] = char(c);
        row[px * x + 1] = char(c >> 8);
        row[px * x + 2] = char(c >> 16);
      }
      if (e) e->rgb[size_t(y) * s.width + x] = c;
    }
    b += row;
  }
  return b;
}

// 6 x 3 RLE files: encoded runs and an absolute run, rows bottom-up.
static std::string RleBmp(uint16_t bits, const std::string& data, uint32_t colours, Image* e,
                          const std::vector<std::vector<uint8_t>>& rows) {
  uint32_t offset = 14 + 40 + colours * 4;
  std::string b = "BM";
  Put32(b, offset + uint32_t(data.size()));
  Put32(b, 0);
  Put32(b, offset);
  Put32(b, 40);
  Put32(b, 6);
  Put32(b, 3);
  Put16(b, 1);
  Put16(b, bits);
  // 1 is the 8-bit and 2 the 4-bit run-length coding.
  Put32(b, bits == 8 ? 1 : 2);
  Put32(b, uint32_t(data.size()));
  Put32(b, 0);
  Put32(b, 0);
  Put32(b, colours);
  Put32(b, 0);
  std::vector<uint32_t> pal;
  for (uint32_t i = 0; i < colours; ++i) {
    pal.push_back(TestColour(i, 3));
    Put32(b, pal.back());
  }
  b += data;
  e->width = 6;
  e->height = 3;
  e->palette = pal;
  e->rgb.clear();
  e->index.clear();
  // The expected rows are written out by hand, top row first, and not derived from the coded data,
  // so a mistake in decoding cannot hide in both.
  for (auto& r : rows)
    for (uint8_t i : r) {
      e->index.push_back(i);
      e->rgb.push_back(pal[i]);
    }
  return b;
}

// A pair with a nonzero count repeats an index. After a zero byte, 0 ends the row, 1 ends the
// picture, and 6 announces six literal indices, which need no padding as their number is even.
std::string MakeRle8Bmp(Image* e) {
  // bottom row first: 6 x index 2; then 1,2,3,4,5,6 absolute; then 3 x 7, 3 x 1
  std::string d = std::string("\x06\x02\x00\x00", 4) + std::string("\x00\x06\x01\x02\x03\x04\x05\x06\x00\x00", 10) +
                  std::string("\x03\x07\x03\x01\x00\x01", 6);
  return RleBmp(8, d, 8, e, {{7, 7, 7, 1, 1, 1}, {1, 2, 3, 4, 5, 6}, {2, 2, 2, 2, 2, 2}});
}

// In the 4-bit coding a run alternates two half-byte values: 06 12 gives 1, 2, 1, 2, 1, 2. The six
// literal values take three bytes and one zero to fill up to an even count, before the 00 00 that
// ends the row.
std::string MakeRle4Bmp(Image* e) {
  std::string d = std::string("\x06\x12\x00\x00", 4) + std::string("\x00\x06\x34\x56\x78\x00\x00\x00", 8) +
                  std::string("\x06\x9A\x00\x01", 4);
  return RleBmp(4, d, 16, e, {{9, 10, 9, 10, 9, 10}, {3, 4, 5, 6, 7, 8}, {1, 2, 1, 2, 1, 2}});
}

// ---- PNG -------------------------------------------------------------------
static void PngAppend(png_structp p, png_bytep d, png_size_t n) {
  ((std::string*)png_get_io_ptr(p))->append((const char*)d, n);
}
static void PngNoFlush(png_structp) {}

// Writes a PNG with the chunks the shape asks for and, if e is given, the picture expected from a
// reader that blends transparent pixels. An empty string means that libpng reported an error.
std::string MakePng(const PngShape& s, Image* e) {
  std::string out;
  png_structp p = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(p);
  // libpng reports errors by jumping back here, so this has to be set before the first call that
  // can fail.
  if (setjmp(png_jmpbuf(p))) {
    png_destroy_write_struct(&p, &info);
    return std::string();
  }
  png_set_write_fn(p, &out, PngAppend, PngNoFlush);
  png_set_IHDR(p, info, s.width, s.height, s.bitDepth, s.colourType,
               s.interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, 0, 0);
  uint32_t entries = s.colourType == 3 ? 1u << s.bitDepth : 0;
  std::vector<png_color> plte(entries);
  for (uint32_t i = 0; i < entries; ++i) {
    uint32_t c = TestColour(i, 9);
    plte[i] = {png_byte(c >> 16), png_byte(c >> 8), png_byte(c)};
  }
  if (entries) png_set_PLTE(p, info, plte.data(), int(entries));
  if (s.trns && entries) {
    std::vector<png_byte> a(entries, 255);
    // Entry 0 becomes fully transparent and the others stay opaque. The expected picture still
    // shows entry 0 in its own colour.
    a[0] = 0;
    png_set_tRNS(p, info, a.data(), int(entries), nullptr);
  }
  if (s.bkgd) {
    png_color_16 bg = {0, 0, 0, 0, 0};
    // The background is red for colour pictures and a middle grey for grey ones, so it stands out
    // from the black or white expected without a background chunk.
    if (s.colourType & 2) bg.red = 0xFF, bg.green = 0, bg.blue = 0;
    else bg.gray = uint16_t(s.bitDepth == 16 ? 0x8080 : 0x80);
    png_set_bKGD(p, info, &bg);
  }
  // A negative unit leaves the resolution chunk out.
  if (s.physUnit >= 0) png_set_pHYs(p, info, s.physX, s.physY, s.physUnit);
  if (!s.title.empty()) {
    png_text t = {};
    t.compression = PNG_TEXT_COMPRESSION_zTXt;
    t.key = (png_charp) "Title";
    t.text = (png_charp)s.title.c_str();
    t.text_length = s.title.size();
    png_set_text(p, info, &t, 1);
  }
  png_write_info(p, info);
  // Interlacing takes several passes, and each one must be given every row again. The rows are
  // therefore collected in all first and written at the end.
  int passes = s.interlace ? png_set_interlace_handling(p) : 1;
  std::vector<std::vector<png_byte>> all;
  int channels = s.colourType == 0 ? 1 : s.colourType == 2 ? 3 : s.colourType == 3 ? 1 : s.colourType == 4 ? 2 : 4;
  int bps = s.bitDepth;
  size_t rowBytes = (size_t(s.width) * channels * bps + 7) / 8;
  if (e) {
    e->width = s.width;
    e->height = s.height;
    e->rgb.assign(size_t(s.width) * s.height, 0);
    e->index.assign(size_t(s.width) * s.height, 0);
  }
  for (uint32_t y = 0; y < s.height; ++y) {
    std::vector<png_byte> row(rowBytes, 0);
    for (uint32_t x = 0; x < s.width; ++x) {
      uint32_t c = TestColour(x, y), look = 0;
      uint32_t maxv = (1u << bps) - 1;
      // Stores a sample at its bit position: 16-bit samples have the high byte first, as PNG
      // requires, and those under 8 bits fill a byte from the top. At 2 bits, pixel 1 of a grey
      // row starts at bit 2 and is shifted by 4.
      auto putSample = [&](int ch, uint32_t v) {
        size_t bit = (size_t(x) * channels + ch) * bps;
        if (bps == 16) {
          row[bit / 8] = png_byte(v >> 8);
          row[bit / 8 + 1] = png_byte(v);
        } else if (bps == 8) {
          row[bit / 8] = png_byte(v);
        } else {
          row[bit / 8] |= png_byte(v << (8 - bps - bit % 8));
        }
      };
      if (s.colourType == 3) {
        uint32_t i = (x + 2 * y) % (1u << bps);
        putSample(0, i);
        uint32_t pc = TestColour(i, 9);
        look = pc;
        if (e) e->index[size_t(y) * s.width + x] = uint8_t(i);
      } else if (s.colourType == 0 || s.colourType == 4) {
        uint32_t g8 = (c >> 8) & 0xFF;
        // Multiplying by 257 repeats the byte, so 0xAB becomes 0xABAB and its high byte is the
        // original value. Lower depths round: at 4 bits, 100 is stored as 6 and is expected back
        // as 102, not 100.
        uint32_t v = bps == 16 ? g8 * 257 : (g8 * maxv + 127) / 255;
        putSample(0, v);
        uint32_t shown = bps == 16 ? g8 : (v * 255 + maxv / 2) / maxv;
        if (bps == 1) shown = v ? 255 : 0;
        look = shown << 16 | shown << 8 | shown;
        if (e) e->index[size_t(y) * s.width + x] = uint8_t(v);
        if (s.colourType == 4) {
          // Every second column is fully transparent and the rest opaque, so no partial blending
          // has to be predicted.
          uint32_t a = (x % 2) ? 0 : maxv;
          putSample(1, a);
          // Transparent grey pixels are expected in the background grey, or black without one. The
          // colour case below expects red, or white without one.
          if (!a) look = s.bkgd ? 0x808080 : 0;
        }
      } else {
        uint32_t r = c >> 16, g = (c >> 8) & 0xFF, b = c & 0xFF;
        putSample(0, bps == 16 ? r * 257 : r);
        putSample(1, bps == 16 ? g * 257 : g);
        putSample(2, bps == 16 ? b * 257 : b);
        look = c;
        if (s.colourType == 6) {
          uint32_t a = (x % 2) ? 0 : maxv;
          putSample(3, a);
          if (!a) look = s.bkgd ? 0xFF0000 : 0xFFFFFF;
        }
      }
      if (e) e->rgb[size_t(y) * s.width + x] = look;
    }
    all.push_back(row);
  }
  for (int pass = 0; pass < passes; ++pass)
    for (auto& row : all) png_write_row(p, row.data());
  png_write_end(p, info);
  png_destroy_write_struct(&p, &info);
  return out;
}

struct PngReadCursor {
  const std::string* s;
  size_t at;
};
// Asking for more than is left raises a libpng error, which jumps back to the setjmp in DecodePng,
// so a truncated file ends as false.
static void PngReadMem(png_structp p, png_bytep d, png_size_t n) {
  PngReadCursor* c = (PngReadCursor*)png_get_io_ptr(p);
  if (c->at + n > c->s->size()) png_error(p, "short");
  memcpy(d, c->s->data() + c->at, n);
  c->at += n;
}

// Decodes a PNG to colours and reports details of the file through the optional pointers, each of
// which may be null. Alpha is dropped and not blended, so transparent pixels keep their stored
// colour.
bool DecodePng(const std::string& bytes, Image* out, std::string* title, int* colourType, int* bitDepth,
               uint32_t* ppm, std::vector<uint8_t>* trns) {
  png_structp p = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(p);
  PngReadCursor c{&bytes, 0};
  std::vector<std::vector<png_byte>> rows;
  if (setjmp(png_jmpbuf(p))) {
    png_destroy_read_struct(&p, &info, nullptr);
    return false;
  }
  png_set_read_fn(p, &c, PngReadMem);
  png_read_info(p, info);
  png_uint_32 w, h;
  int depth, type;
  png_get_IHDR(p, info, &w, &h, &depth, &type, nullptr, nullptr, nullptr);
  if (colourType) *colourType = type;
  if (bitDepth) *bitDepth = depth;
  // Without a resolution chunk this is 0. Only the horizontal value is reported.
  if (ppm) {
    png_uint_32 x = 0, y = 0;
    int unit = 0;
    *ppm = png_get_pHYs(p, info, &x, &y, &unit) ? x : 0;
  }
  // Taken before the transforms below are set up, so these are the alpha bytes stored for the
  // palette. A picture without them leaves the vector empty.
  if (trns) {
    trns->clear();
    png_bytep a = nullptr;
    int n = 0;
    png_color_16p col = nullptr;
    if (png_get_tRNS(p, info, &a, &n, &col) && a) trns->assign(a, a + n);
  }
  // Together these four turn every kind of PNG into three bytes of red, green and blue per pixel,
  // which the loop at the end depends on.
  png_set_expand(p);
  png_set_strip_alpha(p);
  png_set_strip_16(p);
  png_set_gray_to_rgb(p);
  png_read_update_info(p, info);
  // The row size is valid only after png_read_update_info, since the transforms change it.
  rows.assign(h, std::vector<png_byte>(png_get_rowbytes(p, info)));
  std::vector<png_bytep> ptrs;
  for (auto& r : rows) ptrs.push_back(r.data());
  png_read_image(p, ptrs.data());
  // Text may also stand behind the image data, so the rest of the file is read before looking for
  // the title.
  png_read_end(p, info);
  if (title) {
    png_textp t;
    int n = 0;
    title->clear();
    png_get_text(p, info, &t, &n);
    for (int i = 0; i < n; ++i)
      if (!strcmp(t[i].key, "Title")) *title = t[i].text;
  }
  png_destroy_read_struct(&p, &info, nullptr);
  out->width = w;
  out->height = h;
  out->rgb.clear();
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      out->rgb.push_back(uint32_t(rows[y][3 * x]) << 16 | uint32_t(rows[y][3 * x + 1]) << 8 | rows[y][3 * x + 2]);
  return true;
}

// ---- JPEG ------------------------------------------------------------------
struct JErr {
  // This must stay the first member: libjpeg hands back a pointer to it, and JExit casts that to
  // the whole JErr to find the jump buffer.
  jpeg_error_mgr m;
  jmp_buf j;
};
// libjpeg's own handler would end the process, and its error_exit must not return, so this one
// jumps back to the caller's setjmp.
static void JExit(j_common_ptr c) { longjmp(((JErr*)c->err)->j, 1); }
static void JQuiet(j_common_ptr, int) {}

// Writes a JPEG of two flat halves, or of noise when asked for with three components. An empty
// string means that libjpeg reported an error.
std::string MakeJpeg(const JpegShape& s) {
  jpeg_compress_struct c;
  JErr e;
  c.err = jpeg_std_error(&e.m);
  e.m.error_exit = JExit;
  e.m.emit_message = JQuiet;
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  if (setjmp(e.j)) {
    jpeg_destroy_compress(&c);
    return std::string();
  }
  jpeg_create_compress(&c);
  // The library allocates the output buffer and leaves it to the caller, hence the free() after
  // the bytes have been copied.
  jpeg_mem_dest(&c, &buf, &size);
  c.image_width = s.width;
  c.image_height = s.height;
  c.input_components = s.components;
  c.in_color_space = s.components == 1 ? JCS_GRAYSCALE : s.components == 4 ? JCS_CMYK : JCS_RGB;
  // The defaults depend on the input colour space, so that is set before. They also reset the
  // density fields, so those are set after.
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, s.quality, TRUE);
  c.density_unit = UINT8(s.densityUnit);
  c.X_density = s.xDensity;
  c.Y_density = s.yDensity;
  if (s.components == 4) c.write_Adobe_marker = TRUE;
  jpeg_start_compress(&c, TRUE);
  // A marker can be written only between starting the compression and the first row.
  if (!s.app1.empty()) jpeg_write_marker(&c, JPEG_APP0 + 1, (const JOCTET*)s.app1.data(), unsigned(s.app1.size()));
  std::vector<uint8_t> row(s.width * s.components);
  for (uint32_t y = 0; y < s.height; ++y) {
    for (uint32_t x = 0; x < s.width; ++x) {
      uint32_t col = s.noise ? TestColour(x, y) : (x < s.width / 2) ? 0x2040C0 : 0xE0A020;
      if (s.components == 1) row[x] = uint8_t((x < s.width / 2) ? 40 : 200);
      else if (s.components == 3) {
        row[3 * x] = uint8_t(col >> 16);
        row[3 * x + 1] = uint8_t(col >> 8);
        row[3 * x + 2] = uint8_t(col);
      } else {
        // Adobe (inverted) CMYK: left half pure black (K only), right half white.
        bool black = x < s.width / 2;
        row[4 * x] = row[4 * x + 1] = row[4 * x + 2] = 255;
        row[4 * x + 3] = black ? 0 : 255;
      }
    }
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::string out((const char*)buf, size);
  free(buf);
  return out;
}

// Adds up the 64 steps of table 0 as a measure of quality: larger steps mean coarser compression,
// so a lower quality setting gives a larger sum. Only the header is read, and 0 stands for an
// unreadable file or a missing table.
uint32_t JpegQuantisationSum(const std::string& jpeg) {
  jpeg_decompress_struct d;
  JErr e;
  d.err = jpeg_std_error(&e.m);
  e.m.error_exit = JExit;
  e.m.emit_message = JQuiet;
  if (setjmp(e.j)) {
    jpeg_destroy_decompress(&d);
    return 0;
  }
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, (const unsigned char*)jpeg.data(), (unsigned long)jpeg.size());
  jpeg_read_header(&d, TRUE);
  uint32_t sum = 0;
  if (d.quant_tbl_ptrs[0])
    for (int i = 0; i < 64; ++i) sum += d.quant_tbl_ptrs[0]->quantval[i];
  jpeg_destroy_decompress(&d);
  return sum;
}

bool DecodeJpeg(const std::string& jpeg, Image* out) {
  jpeg_decompress_struct d;
  JErr e;
  d.err = jpeg_std_error(&e.m);
  e.m.error_exit = JExit;
  e.m.emit_message = JQuiet;
  if (setjmp(e.j)) {
    jpeg_destroy_decompress(&d);
    return false;
  }
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, (const unsigned char*)jpeg.data(), (unsigned long)jpeg.size());
  jpeg_read_header(&d, TRUE);
  // The output colour space has to be chosen after the header is read, which sets a default, and
  // before decompression starts. Grey files then also deliver three bytes per pixel.
  d.out_color_space = JCS_RGB;
  jpeg_start_decompress(&d);
  out->width = d.output_width;
  out->height = d.output_height;
  // For a JPEG, depth holds the number of colour components, not bits.
  out->depth = d.num_components;
  out->rgb.clear();
  std::vector<uint8_t> row(d.output_width * 3);
  while (d.output_scanline < d.output_height) {
    JSAMPROW r = row.data();
    jpeg_read_scanlines(&d, &r, 1);
    for (uint32_t x = 0; x < d.output_width; ++x)
      out->rgb.push_back(uint32_t(row[3 * x]) << 16 | uint32_t(row[3 * x + 1]) << 8 | row[3 * x + 2]);
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  return true;
}

// ---- TIFF ------------------------------------------------------------------
uint32_t TiffColour(uint32_t seed, uint32_t x, uint32_t y) { return TestColour(x + seed * 3, y + seed); }
// True means a dark pixel. The seed shifts the pattern, so pages with different seeds can be told
// apart.
bool TiffBit(uint32_t seed, uint32_t x, uint32_t y) { return ((x * 3 + y * 5 + seed) % 7) < 3; }

// The counter never resets, so two files of one run cannot share a name.
static std::string TempName(const char* tag) {
  static int n = 0;
  return TempDir() + tag + std::to_string(++n) + ".tif";
}

static void Silent(const char*, const char*, va_list) {}

// Writes the pages to a temporary file, since TIFFOpen works on paths, and returns its bytes. An
// empty string means that the file could not be opened.
std::string MakeTiff(const std::vector<TiffPage>& pages, bool bigEndian) {
  TIFFSetErrorHandler(Silent);
  TIFFSetWarningHandler(Silent);
  std::string path = TempName("fixture");
  // In libtiff's mode string the b means big-endian and not binary, and l means little-endian.
  TIFF* t = TIFFOpen(path.c_str(), bigEndian ? "wb" : "wl");
  if (!t) return std::string();
  for (size_t k = 0; k < pages.size(); ++k) {
    const TiffPage& p = pages[k];
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, p.width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, p.height);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, p.bits);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, p.bits == 1 ? 1 : 3);
    TIFFSetField(t, TIFFTAG_COMPRESSION, p.compression);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, p.photometric);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    // JPEG strips need a height in multiples of 8. The RGB colour mode lets the rows below be
    // passed as RGB whatever the photometric value says, with libtiff converting them.
    if (p.compression == COMPRESSION_JPEG) {
      TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
      TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 8);
    } else {
      TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, p.height);
    }
    if (p.unit >= 0) TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, p.unit);
    if (p.xres > 0) {
      TIFFSetField(t, TIFFTAG_XRESOLUTION, p.xres);
      TIFFSetField(t, TIFFTAG_YRESOLUTION, p.yres);
    }
    if (!p.description.empty()) TIFFSetField(t, TIFFTAG_IMAGEDESCRIPTION, p.description.c_str());
    TIFFSetField(t, TIFFTAG_PAGENUMBER, uint16_t(k), uint16_t(pages.size()));
    // The buffer has room for three bytes per pixel even if libtiff reports a shorter row, because
    // the loop below fills it that way for colour pages.
    std::vector<uint8_t> line(std::max<size_t>(size_t(TIFFScanlineSize(t)), size_t(p.width) * 3));
    for (uint32_t y = 0; y < p.height; ++y) {
      std::fill(line.begin(), line.end(), 0);
      for (uint32_t x = 0; x < p.width; ++x) {
        if (p.bits == 1) {
          // The stored bit is the pixel's darkness under WhiteIsZero.
          bool dark = TiffBit(p.seed, x, y);
          bool one = p.photometric == PHOTOMETRIC_MINISWHITE ? dark : !dark;
          if (one) line[x >> 3] |= uint8_t(0x80 >> (x & 7));
        } else {
          uint32_t c = TiffColour(p.seed, x, y);
          line[3 * x] = uint8_t(c >> 16);
          line[3 * x + 1] = uint8_t(c >> 8);
          line[3 * x + 2] = uint8_t(c);
        }
      }
      TIFFWriteScanline(t, line.data(), y, 0);
    }
    // Finishes this page, and the next TIFFSetField starts a new one.
    TIFFWriteDirectory(t);
  }
  // Closing writes out what is still buffered, so it must come before the file is read back.
  TIFFClose(t);
  std::string bytes = ReadBytes(path);
  DeleteFileA(path.c_str());
  return bytes;
}

// Decodes every page to colours. The pages vector is cleared first, while the optional ones are
// only appended to, so callers should pass them empty.
bool DecodeTiff(const std::string& bytes, std::vector<Image>* pages, std::vector<uint16_t>* compression,
                std::vector<uint16_t>* photometric, std::vector<std::pair<uint16_t, uint16_t>>* pageNumbers) {
  TIFFSetErrorHandler(Silent);
  TIFFSetWarningHandler(Silent);
  std::string path = TempName("decode");
  WriteBytes(path, bytes);
  TIFF* t = TIFFOpen(path.c_str(), "r");
  if (!t) return false;
  pages->clear();
  do {
    Image im;
    uint32_t w = 0, h = 0;
    uint16_t c = 0, ph = 0, bps = 1, a = 0, b = 0;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
    TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &c);
    TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &ph);
    TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bps);
    TIFFGetField(t, TIFFTAG_PAGENUMBER, &a, &b);
    if (compression) compression->push_back(c);
    if (photometric) photometric->push_back(ph);
    if (pageNumbers) pageNumbers->push_back({a, b});
    std::vector<uint32_t> raster(size_t(w) * h);
    // Asking for a top-left origin gives the top row first; libtiff's plain RGBA call would start
    // at the bottom.
    if (!TIFFReadRGBAImageOriented(t, w, h, raster.data(), ORIENTATION_TOPLEFT, 0)) {
      TIFFClose(t);
      return false;
    }
    im.width = w;
    im.height = h;
    im.depth = bps;
    // libtiff keeps red in the lowest byte, so the channels are put into 0xRRGGBB order here.
    for (uint32_t v : raster) im.rgb.push_back(TIFFGetR(v) << 16 | TIFFGetG(v) << 8 | TIFFGetB(v));
    pages->push_back(im);
  } while (TIFFReadDirectory(t));
  TIFFClose(t);
  DeleteFileA(path.c_str());
  return true;
}

// Fetches the plug-in's current page as a BMP: the first call answers its total size, the next
// ones deliver pieces from an offset, and the last one ends the transfer.
bool CurrentPage(vplug::PluginHost& h, Image* out) {
  vplug::CallResult r = h.Call('S', L("{#CHUNKBEGIN|BMP}"));
  if (r.result.empty()) return false;
  uint32_t n = uint32_t(strtoul(r.result.c_str(), nullptr, 10));
  std::string bytes;
  // The next offset is the number of bytes received so far, so pieces may be of any length. An
  // empty piece ends the loop with false, as it would otherwise run for ever.
  while (bytes.size() < n) {
    vplug::CallResult g = h.Call('S', L("{#CHUNKGET|" + std::to_string(bytes.size()) + "|1000000}"));
    if (g.result.empty()) return false;
    bytes += g.result;
  }
  h.Call('S', L("{#CHUNKEND}"));
  return ParseBmp(bytes, out);
}

// Works out the background texture expected for a tint colour, from the bitmap stored in the
// plug-in itself. The result has 200 x 100 pixels, or none if the resource is missing or has
// another shape.
std::vector<uint32_t> TintedTexture(void* plugin, uint32_t colour) {
  std::vector<uint32_t> out;
  HMODULE m = (HMODULE)plugin;
  HRSRC r = FindResourceA(m, MAKEINTRESOURCEA(10), (LPCSTR)RT_BITMAP);
  const uint8_t* d = r ? (const uint8_t*)LockResource(LoadResource(m, r)) : nullptr;
  // 40 bytes of header, 16 colours of 4 bytes, and 100 rows of 100 bytes at two pixels a byte.
  if (!d || SizeofResource(m, r) < 40 + 64 + 10000) return out;
  BITMAPINFOHEADER h;
  memcpy(&h, d, sizeof h);
  if (h.biWidth != 200 || h.biHeight != 100 || h.biBitCount != 4) return out;
  // A channel of 128 leaves the entry as it is; larger ones lighten and smaller ones darken it.
  // The sum is held within 0 to 255: 200 and 200 give 272, so 255.
  auto tint = [](int entry, int channel) {
    int v = entry + channel - 128;
    return uint32_t(v < 0 ? 0 : v > 255 ? 255 : v);
  };
  uint32_t table[16];
  for (int i = 0; i < 16; ++i) {
    const uint8_t* q = d + h.biSize + 4 * i;  // blue, green, red, 0
    // The tint colour has red in its lowest byte while the table stores blue first, so q[2] is
    // paired with the low byte.
    table[i] = tint(q[2], colour & 0xFF) << 16 | tint(q[1], (colour >> 8) & 0xFF) << 8 | tint(q[0], colour >> 16 & 0xFF);
  }
  const uint8_t* bits = d + h.biSize + 64;
  out.resize(200 * 100);
  for (int y = 0; y < 100; ++y)
    for (int x = 0; x < 200; ++x) {
      // Rows are stored from the bottom, so picture row 0 is stored row 99. The left pixel of each
      // pair is the upper half of the byte.
      uint8_t b = bits[(99 - y) * 100 + x / 2];
      out[size_t(y) * 200 + x] = table[(x & 1) ? (b & 15) : (b >> 4)];
    }
  return out;
}

}  // namespace zit
