// Each third-party library links statically and does real work under Wine.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <zlib.h>
#include <png.h>
#include <jpeglib.h>
#include <tiffio.h>
#include "btree_shim.h"

namespace {

// Pushes data made by simple formulas through zlib, libpng, libjpeg, libtiff and a B-tree wrapper,
// then checks what comes back. The tests share no state: each builds its own input, encodes or
// stores it, reads it again and compares, exactly where the format is lossless and within a
// tolerance for JPEG pixels. The PNG, TIFF and B-tree tests work on files in the temporary
// directory and delete them at the end, while zlib and JPEG stay in memory.
std::vector<unsigned char> Pattern(size_t n) {
  std::vector<unsigned char> v(n);
  // The shift changes the sequence every 32 bytes, so it is not a plain repeat of i * 7: at i = 32
  // the byte is 224 ^ 1 = 225.
  for (size_t i = 0; i < n; ++i) v[i] = (unsigned char)((i * 7) ^ (i >> 5));
  return v;
}

// GetTempPathA returns the directory with its trailing backslash, so the name is appended without
// a separator.
std::string TempPath(const char* name) {
  char dir[MAX_PATH];
  GetTempPathA(MAX_PATH, dir);
  return std::string(dir) + name;
}

TEST(Deps, ZlibRawDeflateLevel6RoundTrips) {
  auto in = Pattern(100000);
  z_stream s{};
  // Negative window bits ask for raw deflate, with a 32 KB window and no zlib header or checksum.
  // The inflater below must be given the same -15.
  ASSERT_EQ(deflateInit2(&s, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound needs the initialised stream, and its worst-case size is what lets a single
  // Z_FINISH call reach Z_STREAM_END.
  std::vector<unsigned char> packed(deflateBound(&s, in.size()));
  s.next_in = in.data();
  s.avail_in = (uInt)in.size();
  s.next_out = packed.data();
  s.avail_out = (uInt)packed.size();
  ASSERT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
  packed.resize(s.total_out);
  deflateEnd(&s);
  EXPECT_LT(packed.size(), in.size());

  z_stream d{};
  ASSERT_EQ(inflateInit2(&d, -15), Z_OK);
  std::vector<unsigned char> out(in.size());
  d.next_in = packed.data();
  d.avail_in = (uInt)packed.size();
  d.next_out = out.data();
  d.avail_out = (uInt)out.size();
  EXPECT_EQ(inflate(&d, Z_FINISH), Z_STREAM_END);
  inflateEnd(&d);
  // A raw stream carries no checksum, so this comparison is what would show damaged data.
  EXPECT_EQ(out, in);
}

TEST(Deps, PngWritesAndReadsBackPixels) {
  const int w = 17, h = 5;
  std::vector<unsigned char> rgb(w * h * 3);
  // 17 * 5 * 3 is 255 bytes, and 13 is odd, so no value occurs twice modulo 256: a swapped
  // channel, pixel or row would show.
  for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = (unsigned char)(i * 13);
  std::string path = TempPath("vorka_deps.png");
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_TRUE(f);
  png_structp wp = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop wi = png_create_info_struct(wp);
  png_init_io(wp, f);
  png_set_IHDR(wp, wi, w, h, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(wp, wi);
  for (int y = 0; y < h; ++y) png_write_row(wp, &rgb[y * w * 3]);
  png_write_end(wp, nullptr);
  png_destroy_write_struct(&wp, &wi);
  // The file is read again by name below, so buffered output has to reach it first.
  fclose(f);

  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_file(&img, path.c_str()));
  // The format must be set before PNG_IMAGE_SIZE, which works out the buffer size from it.
  img.format = PNG_FORMAT_RGB;
  std::vector<unsigned char> back(PNG_IMAGE_SIZE(img));
  ASSERT_TRUE(png_image_finish_read(&img, nullptr, back.data(), 0, nullptr));
  EXPECT_EQ((int)img.width, w);
  EXPECT_EQ(back, rgb);
  DeleteFileA(path.c_str());
}

TEST(Deps, JpegEncodesAndDecodesInMemory) {
  const int w = 32, h = 16;
  std::vector<unsigned char> grey(w * h);
  // A ramp from 0 to 248 across the 32 columns, the same in each row; such smooth content loses
  // little in JPEG.
  for (int i = 0; i < w * h; ++i) grey[i] = (unsigned char)((i % w) * 8);
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  // The error manager must be in place before jpeg_create_compress, which may already report
  // through it.
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* mem = nullptr;
  unsigned long memSize = 0;
  // Starting from a null buffer makes the library allocate one with malloc, so the test frees mem
  // itself, after decoding has finished reading it.
  jpeg_mem_dest(&c, &mem, &memSize);
  c.image_width = w;
  c.image_height = h;
  c.input_components = 1;
  c.in_color_space = JCS_GRAYSCALE;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 95, TRUE);
  jpeg_start_compress(&c, TRUE);
  // jpeg_write_scanlines advances next_scanline, which ends the loop.
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = &grey[c.next_scanline * w];
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  ASSERT_GT(memSize, 2u);
  EXPECT_EQ(mem[0], 0xFF);
  EXPECT_EQ(mem[1], 0xD8);

  jpeg_decompress_struct d{};
  d.err = jpeg_std_error(&err);
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, mem, memSize);
  ASSERT_EQ(jpeg_read_header(&d, TRUE), JPEG_HEADER_OK);
  jpeg_start_decompress(&d);
  std::vector<unsigned char> back(w * h);
  while (d.output_scanline < d.output_height) {
    JSAMPROW row = &back[d.output_scanline * w];
    jpeg_read_scanlines(&d, &row, 1);
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  free(mem);
  int worst = 0;
  for (int i = 0; i < w * h; ++i) worst = std::max(worst, std::abs(back[i] - grey[i]));
  EXPECT_LE(worst, 12);  // lossy: compare decoded pixels, never encoded bytes
}

TEST(Deps, TiffWritesTwoPagesDeflateAndJpegAndReadsThemBack) {
  std::string path = TempPath("vorka_deps.tif");
  TIFF* t = TIFFOpen(path.c_str(), "w");
  ASSERT_TRUE(t);
  const int w = 16, h = 8;
  std::vector<unsigned char> row(w * 3);
  const uint16_t compressions[2] = {COMPRESSION_ADOBE_DEFLATE, COMPRESSION_JPEG};
  for (int page = 0; page < 2; ++page) {
    // TIFFWriteDirectory starts the next page with fresh tags, so the whole set is given again for
    // each page.
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_COMPRESSION, compressions[page]);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, h);
    for (int y = 0; y < h; ++y) {
      // A whole row holds one value that tells page and line: row 3 is 30 on page 0 and 130 on
      // page 1.
      for (int x = 0; x < w * 3; ++x) row[x] = (unsigned char)(page * 100 + y * 10);
      ASSERT_EQ(TIFFWriteScanline(t, row.data(), y, 0), 1);
    }
    ASSERT_TRUE(TIFFWriteDirectory(t));
  }
  TIFFClose(t);

  t = TIFFOpen(path.c_str(), "r");
  ASSERT_TRUE(t);
  EXPECT_EQ(TIFFNumberOfDirectories(t), 2);
  uint16_t comp = 0;
  TIFFGetField(t, TIFFTAG_COMPRESSION, &comp);
  EXPECT_EQ(comp, COMPRESSION_ADOBE_DEFLATE);
  // Rows of a compressed strip are decoded in sequence, so rows 0 to 2 are read on the way to row
  // 3, whose value is 0 * 100 + 3 * 10 = 30.
  for (int y = 0; y <= 3; ++y) ASSERT_EQ(TIFFReadScanline(t, row.data(), y, 0), 1);
  EXPECT_EQ(row[0], 30);
  ASSERT_TRUE(TIFFReadDirectory(t));
  TIFFGetField(t, TIFFTAG_COMPRESSION, &comp);
  EXPECT_EQ(comp, COMPRESSION_JPEG);
  TIFFClose(t);
  DeleteFileA(path.c_str());
}

TEST(Deps, SqliteBtreeFileCarriesTheProjectHeaderAndKeepsRecords) {
  std::string path = TempPath("vorka_deps.ndb");
  // A file left by an interrupted run would bring its old records along and upset the count.
  DeleteFileA(path.c_str());
  VkBtree* b = nullptr;
  ASSERT_EQ(vk_btree_open(path.c_str(), &b), 0);
  ASSERT_EQ(vk_btree_begin(b, 1), 0);
  int root = 0;
  ASSERT_EQ(vk_btree_create_table(b, &root), 0);
  for (int k = 1; k <= 500; ++k) {
    std::string v = "value-" + std::to_string(k * k);
    ASSERT_EQ(vk_btree_put(b, root, k, v.data(), (int)v.size()), 0);
  }
  // Removing one of the 500 keys gives the later checks an absent key and a count of 499.
  ASSERT_EQ(vk_btree_delete(b, root, 7), 0);
  ASSERT_EQ(vk_btree_commit(b), 0);

  ASSERT_EQ(vk_btree_begin(b, 0), 0);
  char buf[64];
  int len = 0;
  ASSERT_EQ(vk_btree_get(b, root, 12, buf, sizeof buf, &len), 0);
  EXPECT_EQ(std::string(buf, len), "value-144");
  ASSERT_EQ(vk_btree_get(b, root, 7, buf, sizeof buf, &len), 0);
  // A missing key is not an error here: the call returns 0 and reports the absence as length -1.
  EXPECT_EQ(len, -1);
  int64_t count = 0;
  ASSERT_EQ(vk_btree_count(b, root, &count), 0);
  EXPECT_EQ(count, 499);
  ASSERT_EQ(vk_btree_commit(b), 0);
  ASSERT_EQ(vk_btree_close(b), 0);

  FILE* f = fopen(path.c_str(), "rb");
  ASSERT_TRUE(f);
  unsigned char head[18] = {0};
  ASSERT_EQ(fread(head, 1, 18, f), 18u);
  fclose(f);
  EXPECT_EQ(std::string((char*)head, 16), "NDB-Version:0100");
  EXPECT_EQ(head[16], 0x10);  // page size 4096, big-endian
  EXPECT_EQ(head[17], 0x00);

  // Reopened, the library accepts its own header.
  ASSERT_EQ(vk_btree_open(path.c_str(), &b), 0);
  ASSERT_EQ(vk_btree_begin(b, 0), 0);
  // The root number from the first session still finds the table after reopening; key 500 holds
  // 500 * 500 = 250000.
  ASSERT_EQ(vk_btree_get(b, root, 500, buf, sizeof buf, &len), 0);
  EXPECT_EQ(std::string(buf, len), "value-250000");
  vk_btree_commit(b);
  vk_btree_close(b);
  DeleteFileA(path.c_str());
}

}  // namespace
