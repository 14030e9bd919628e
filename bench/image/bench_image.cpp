// Image plug-in speed as ratios against references measured in the same run,
// at page sizes in 10x steps of pixels up to A4 at 300 dpi (2480 x 3508):
// the one-bit 8 x 8 turn against a per-pixel turn, and opening plus saving a
// 24-bit BMP, PNG and JPEG and a 20-page Group 4 TIFF through the plug-in
// against the same libraries (ReadFile + SetDIBits for BMP) called directly;
// the error-diffused reductions of the Update command against a threshold;
// a stream of enhanced metafiles loaded as pages against PlayEnhMetaFile of
// the same metafiles into DIB sections; a one-bit TIFF to PDF through the
// {#PDF} road against libtiff, libpng and the same PDF writer called directly;
// PNG and JPEG decoding and encoding through the plug-in with the imaging
// codec library loaded against the same plug-in on its own codecs.
// A ratio of 2.0 means twice the reference time.
#include "../bench_timing.h"
#include <windows.h>

#include <cstdio>

#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fixtures.h"
#include "image.h"
#include "plughost.h"
#include "vorka/pdf_writer_api.h"

namespace {

using bench::Now;

using bench::Best;

struct Size {
  uint32_t w, h;
};
// Each step has about ten times the pixels of the one before: 87,048, then 869,456, then
// 8,699,840.
const Size kSizes[] = {{248, 351}, {784, 1109}, {2480, 3508}};

// Turns a one-bit page clockwise: source row y becomes column h - 1 - y and source column x
// becomes row x, so dst holds w rows of RowBytes(1, h) bytes. With h = 351, pixel (0, 0) lands in
// row 0, column 350, which is byte 43, mask 0x02.
void TurnPerPixel(const uint8_t* src, uint32_t w, uint32_t h, uint8_t* dst) {
  uint32_t ss = zimage::RowBytes(1, w), ds = zimage::RowBytes(1, h);
  // The loop below only sets bits, so whatever an earlier run left in dst must be cleared first.
  memset(dst, 0, size_t(ds) * w);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      if ((src[size_t(y) * ss + (x >> 3)] >> (7 - (x & 7))) & 1) {
        uint32_t dx = h - 1 - y;
        dst[size_t(x) * ds + (dx >> 3)] |= uint8_t(0x80 >> (dx & 7));
      }
}

// Only the size and the smooth flag are set here. BmpDirect relies on the remaining defaults
// giving 24 bits per pixel.
std::string Smooth24Bmp(uint32_t w, uint32_t h) {
  zit::BmpShape s;
  s.width = int32_t(w);
  s.height = int32_t(h);
  s.smooth = true;
  return zit::MakeBmp(s);
}

// ---- References: the libraries called directly ------------------------------
bool BmpDirect(const std::string& in, const std::string& out) {
  HANDLE f = CreateFileA(in.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  DWORD size = GetFileSize(f, nullptr), got = 0;
  std::vector<uint8_t> data(size);
  ReadFile(f, data.data(), size, &got, nullptr);
  CloseHandle(f);
  // The info header follows the 14-byte file header, and the offset of the pixels is stored at
  // byte 10 of the file.
  BITMAPINFOHEADER* h = (BITMAPINFOHEADER*)(data.data() + 14);
  BITMAPINFOHEADER top = *h;
  // A negative height makes the DIB section top-down, so its row 0 is the top of the picture. Only
  // this copy is changed; SetDIBits still gets the file's own header and turns the rows over while
  // copying.
  top.biHeight = -std::abs(h->biHeight);
  void* bits = nullptr;
  HBITMAP b = CreateDIBSection(nullptr, (BITMAPINFO*)&top, DIB_RGB_COLORS, &bits, nullptr, 0);
  HDC dc = GetDC(nullptr);
  SetDIBits(dc, b, 0, UINT(std::abs(h->biHeight)), data.data() + *(uint32_t*)(data.data() + 10), (BITMAPINFO*)h,
            DIB_RGB_COLORS);
  ReleaseDC(nullptr, dc);
  // BMP rows are padded to four bytes: a width of 5 needs 15 bytes, and (120 + 31) / 32 * 4 gives
  // 16.
  uint32_t stride = ((h->biWidth * 24 + 31) / 32) * 4, H = uint32_t(std::abs(h->biHeight));
  HANDLE o = CreateFileA(out.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  DWORD done;
  // The input's first 54 bytes serve as the output's headers, so the input must have its pixels
  // right at byte 54 and a positive height.
  WriteFile(o, data.data(), 54, &done, nullptr);
  // A positive height means the bottom row comes first in the file, so the top-down section is
  // written from its last row to row 0.
  for (uint32_t y = H; y-- > 0;) WriteFile(o, (uint8_t*)bits + size_t(y) * stride, stride, &done, nullptr);
  CloseHandle(o);
  DeleteObject(b);
  return true;
}

// Decodes the whole picture into memory, then encodes it again from the same rows. The buffer has
// three bytes per pixel, so the input must be 8-bit RGB without alpha.
bool PngDirect(const std::string& in, const std::string& out) {
  FILE* f = fopen(in.c_str(), "rb");
  png_structp p = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(p);
  png_init_io(p, f);
  png_read_info(p, info);
  // Rows are kept in the blue-green-red order of DIBs. The writer below sets the same swap, so the
  // colours come out unchanged.
  png_set_bgr(p);
  png_uint_32 w = png_get_image_width(p, info), h = png_get_image_height(p, info);
  std::vector<uint8_t> pixels(size_t(w) * 3 * h);
  std::vector<png_bytep> rows(h);
  // libpng takes a table of row pointers for a whole image; the same table serves reading and
  // writing.
  for (uint32_t y = 0; y < h; ++y) rows[y] = pixels.data() + size_t(y) * w * 3;
  png_read_image(p, rows.data());
  png_read_end(p, nullptr);
  png_destroy_read_struct(&p, &info, nullptr);
  fclose(f);
  FILE* o = fopen(out.c_str(), "wb");
  png_structp q = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop qi = png_create_info_struct(q);
  png_init_io(q, o);
  // The three zeros are no interlacing and the default compression and filter methods.
  png_set_IHDR(q, qi, w, h, 8, PNG_COLOR_TYPE_RGB, 0, 0, 0);
  png_write_info(q, qi);
  png_set_bgr(q);
  png_write_image(q, rows.data());
  png_write_end(q, qi);
  png_destroy_write_struct(&q, &qi);
  fclose(o);
  return true;
}

// Converts a BMP by opening and saving it through the plug-in, then deletes the page so that the
// next case does not find it still open. Despite its name it also makes the JPEG inputs, when
// given a .jpg name. The result depends on the codecs the plug-in uses at that moment.
std::string PngFile(const std::string& bmp, const std::string& name, vplug::PluginHost& h) {
  h.Call('O', bmp);
  h.Call('S', name);
  h.Call('D', "");
  return name;
}

// Decodes to RGB rows in memory and encodes them again at quality 100. The input must decode to
// three components, as the buffer and the encoder both count three bytes per pixel.
bool JpegDirect(const std::string& in, const std::string& out) {
  FILE* f = fopen(in.c_str(), "rb");
  jpeg_decompress_struct d;
  jpeg_error_mgr e;
  // The error manager has to be in place before the create call, which already reports its errors
  // through it. The compressor below reuses the same one.
  d.err = jpeg_std_error(&e);
  jpeg_create_decompress(&d);
  jpeg_stdio_src(&d, f);
  jpeg_read_header(&d, TRUE);
  jpeg_start_decompress(&d);
  // The output size is valid only once decompression has started.
  uint32_t w = d.output_width, h = d.output_height;
  std::vector<uint8_t> pixels(size_t(w) * 3 * h);
  // Each read advances output_scanline, which therefore is both the loop counter and the index of
  // the row to fill.
  while (d.output_scanline < h) {
    JSAMPROW r = pixels.data() + size_t(d.output_scanline) * w * 3;
    jpeg_read_scanlines(&d, &r, 1);
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  fclose(f);
  FILE* o = fopen(out.c_str(), "wb");
  jpeg_compress_struct c;
  c.err = jpeg_std_error(&e);
  jpeg_create_compress(&c);
  jpeg_stdio_dest(&c, o);
  c.image_width = w;
  c.image_height = h;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  // The defaults depend on in_color_space, so that is set before. The quality comes after, because
  // the defaults would overwrite its tables.
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 100, TRUE);
  jpeg_start_compress(&c, TRUE);
  for (uint32_t y = 0; y < h; ++y) {
    JSAMPROW r = pixels.data() + size_t(y) * w * 3;
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  fclose(o);
  return true;
}

// Doubles each backslash, for paths put inside a braced argument: C:\a becomes C:\\a.
std::string Escaped(const std::string& path) {
  std::string o;
  for (char c : path) {
    if (c == '\\') o += '\\';
    o += c;
  }
  return o;
}

// Serves as both the error and the warning handler of libtiff, so that its messages do not break
// up the printed table.
void Silent(const char*, const char*, va_list) {}

// Writes a Group 4 TIFF with the given number of pages, each a single strip, and returns its path
// so that a call can initialise the caller's variable.
std::string G4Tiff(const std::string& path, uint32_t w, uint32_t h, int pages) {
  TIFF* t = TIFFOpen(path.c_str(), "w");
  std::vector<uint8_t> line((w + 7) / 8);
  for (int p = 0; p < pages; ++p) {
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, h);
    // Rows 0 to 11 are dark, 12 to 47 blank, 48 to 59 dark again, and so on. In a dark row three
    // bytes of five hold four black pixels each; adding p shifts this by a byte per page, so page
    // 0 starts with three dark bytes and page 1 with two.
    for (uint32_t y = 0; y < h; ++y) {
      // Text-like lines: dark runs on every fourth band of rows.
      for (uint32_t k = 0; k < line.size(); ++k) line[k] = ((y / 12) % 4 == 0 && (k + p) % 5 < 3) ? 0xF0 : 0;
      TIFFWriteScanline(t, line.data(), y, 0);
    }
    // Ends the page and starts an empty directory, which is why all tags are set again for each
    // page.
    TIFFWriteDirectory(t);
  }
  TIFFClose(t);
  return path;
}

// Copies every page by way of 32-bit pixels: libtiff expands it to RGBA, and the black pixels are
// packed back into bits for Group 4.
bool TiffDirect(const std::string& in, const std::string& out) {
  TIFF* t = TIFFOpen(in.c_str(), "r");
  TIFF* o = TIFFOpen(out.c_str(), "w");
  do {
    uint32_t w = 0, h = 0;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
    std::vector<uint32_t> raster(size_t(w) * h);
    TIFFReadRGBAImage(t, w, h, raster.data(), 0);
    TIFFSetField(o, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(o, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(o, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(o, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(o, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
    TIFFSetField(o, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(o, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(o, 0));
    std::vector<uint8_t> line((w + 7) / 8);
    for (uint32_t r = 0; r < h; ++r) {
      // TIFFReadRGBAImage puts the bottom row first, so output row 0 comes from raster row h - 1.
      const uint32_t* s = raster.data() + size_t(h - 1 - r) * w;
      std::fill(line.begin(), line.end(), 0);
      // The low 24 bits hold the three colours and the top byte the alpha. A pixel with all
      // colours zero is black, which is a set bit in a min-is-white page.
      for (uint32_t x = 0; x < w; ++x)
        if (!(s[x] & 0xFFFFFF)) line[x >> 3] |= uint8_t(0x80 >> (x & 7));
      TIFFWriteScanline(o, line.data(), r, 0);
    }
    TIFFWriteDirectory(o);
  } while (TIFFReadDirectory(t));
  TIFFClose(t);
  TIFFClose(o);
  return true;
}

// One spooled-page-like metafile: a frame of the whole screen, fills,
// lines and a few rectangles.
std::string PageMetafile(int k) {
  HDC screen = GetDC(nullptr);
  // The frame is measured in hundredths of a millimetre, while the device reports whole
  // millimetres.
  RECT frame = {0, 0, GetDeviceCaps(screen, HORZSIZE) * 100, GetDeviceCaps(screen, VERTSIZE) * 100};
  ReleaseDC(nullptr, screen);
  // The description is two strings, each with its own zero, closed by one more zero.
  HDC dc = CreateEnhMetaFileA(nullptr, nullptr, &frame, "Bench\0Page\0\0");
  for (int i = 0; i < 40; ++i) {
    // Only the red part depends on k, so the metafiles of a stream differ in content but carry the
    // same number of drawing calls.
    HBRUSH b = CreateSolidBrush(RGB((i * 37 + k) & 0xFF, (i * 11) & 0xFF, (i * 91) & 0xFF));
    RECT r = {i * 20, i * 10, i * 20 + 200, i * 10 + 120};
    FillRect(dc, &r, b);
    DeleteObject(b);
    MoveToEx(dc, 0, i * 15, nullptr);
    LineTo(dc, 900, 700 - i * 15);
  }
  HENHMETAFILE e = CloseEnhMetaFile(dc);
  // The first call, without a buffer, only returns the size; the second copies the bits. The
  // returned string no longer needs the metafile handle.
  UINT n = GetEnhMetaFileBits(e, 0, nullptr);
  std::string bytes(n, '\0');
  GetEnhMetaFileBits(e, n, (BYTE*)&bytes[0]);
  DeleteEnhMetaFile(e);
  return bytes;
}

// The reference: each metafile of the stream played into a white 24-bit
// DIB section of its device size, which is then deleted.
void PlayStreamDirect(const std::string& stream) {
  HDC dc = CreateCompatibleDC(nullptr);
  // 108 bytes is the full ENHMETAHEADER. The walk ends when less than one header is left, so an
  // empty stream plays nothing.
  for (size_t at = 0; at + 108 <= stream.size();) {
    uint32_t total;
    // Byte 48 of the header is nBytes, the length of the whole metafile. It bounds the copy made
    // here and is also the step to the next metafile.
    memcpy(&total, stream.data() + at + 48, 4);
    HENHMETAFILE e = SetEnhMetaFileBits(total, (const BYTE*)stream.data() + at);
    ENHMETAHEADER h;
    GetEnhMetaFileHeader(e, sizeof h, &h);
    BITMAPINFO bi = {};
    bi.bmiHeader.biSize = sizeof bi.bmiHeader;
    bi.bmiHeader.biWidth = h.szlDevice.cx;
    bi.bmiHeader.biHeight = -h.szlDevice.cy;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 24;
    void* bits = nullptr;
    HBITMAP b = CreateDIBSection(nullptr, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ old = SelectObject(dc, b);
    // A new DIB section is all zeros, which is black, so the page is painted white before playing.
    PatBlt(dc, 0, 0, h.szlDevice.cx, h.szlDevice.cy, WHITENESS);
    RECT r = {0, 0, h.szlDevice.cx, h.szlDevice.cy};
    PlayEnhMetaFile(dc, e, &r);
    // GDI does not delete a bitmap that is still selected into a device context, so the old one
    // goes back first.
    SelectObject(dc, old);
    DeleteObject(b);
    DeleteEnhMetaFile(e);
    at += total;
  }
  DeleteDC(dc);
}

// The io pointer is the string that PdfDirect gave to png_set_write_fn; libpng calls this with
// successive pieces of the file.
void PngWriteToString(png_structp p, png_bytep data, png_size_t n) {
  static_cast<std::string*>(png_get_io_ptr(p))->append((const char*)data, n);
}
// Memory needs no flushing, but with a null flush function libpng would fall back to its own,
// which treats the io pointer as a FILE.
void PngNoFlush(png_structp) {}

// The reference of the PDF road: each TIFF page read with libtiff, written
// as a one-bit grey PNG with libpng and handed to the writer.
bool PdfDirect(HMODULE writer, const std::string& in, const std::string& out) {
  auto create = (PdfCreateFn)(void*)GetProcAddress(writer, "PDF_Create");
  auto destroy = (PdfDestroyFn)(void*)GetProcAddress(writer, "PDF_Destroy");
  auto page = (PdfCreatePageFn)(void*)GetProcAddress(writer, "PDF_CreatePage");
  auto png = (PdfLoadImageFn)(void*)GetProcAddress(writer, "PDF_LoadPngImage");
  auto draw = (PdfDrawImageFn)(void*)GetProcAddress(writer, "PDF_DrawImage");
  auto size = (PdfGetExportSizeFn)(void*)GetProcAddress(writer, "PDF_GetExportSize");
  auto exp = (PdfExportFn)(void*)GetProcAddress(writer, "PDF_Export");
  void* doc = create(1, 1);
  TIFF* t = TIFFOpen(in.c_str(), "r");
  do {
    uint32_t w = 0, h = 0;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
    std::vector<uint8_t> line(TIFFScanlineSize(t));
    std::string bytes;
    png_structp q = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop qi = png_create_info_struct(q);
    png_set_write_fn(q, &bytes, PngWriteToString, PngNoFlush);
    png_set_IHDR(q, qi, w, h, 1, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(q, qi);
    for (uint32_t y = 0; y < h; ++y) {
      TIFFReadScanline(t, line.data(), y, 0);
      for (uint8_t& b : line) b = uint8_t(~b);  // min-is-white to grey
      png_write_row(q, line.data());
    }
    png_write_end(q, qi);
    png_destroy_write_struct(&q, &qi);
    page(doc);
    // Pixels at 300 dpi become points of 1/72 inch, rounded down: 784 x 1109 is drawn as 188 x
    // 266.
    draw(doc, png(doc, bytes.data(), uint32_t(bytes.size())), 0, 0, int32_t(w * 72 / 300), int32_t(h * 72 / 300));
  } while (TIFFReadDirectory(t));
  TIFFClose(t);
  // The writer is asked for the size first, then fills a buffer of that size. A count of zero or
  // less leaves an empty file and makes the function return false.
  std::vector<char> buffer(size(doc));
  int32_t n = exp(doc, buffer.data(), uint32_t(buffer.size()));
  destroy(doc);
  FILE* f = fopen(out.c_str(), "wb");
  fwrite(buffer.data(), 1, size_t(n > 0 ? n : 0), f);
  fclose(f);
  return n > 0;
}

}  // namespace

int main() {
  TIFFSetErrorHandler(Silent);
  TIFFSetWarningHandler(Silent);
  char folder[MAX_PATH];
  GetTempPathA(sizeof folder, folder);
  std::string dir = std::string(folder) + "bench_image\\";
  // If the folder is already there the call fails without effect, and the files in it are
  // overwritten.
  CreateDirectoryA(dir.c_str(), nullptr);
  std::string exe(MAX_PATH, '\0');
  exe.resize(GetModuleFileNameA(nullptr, &exe[0], MAX_PATH));
  std::string dll = exe.substr(0, exe.find_last_of('\\') + 1) + "ZImageDLL.dll";
  vplug::PluginHost host;
  std::string error;
  if (!host.Load(dll, &error)) {
    printf("cannot load %s: %s\n", dll.c_str(), error.c_str());
    return 1;
  }
  // Set once before the first case, so that all measurements run under the same setting.
  host.CallByName("SetUndo", "OFF");

  printf("%-34s %12s %12s %8s\n", "case", "plug-in ms", "reference ms", "ratio");
  for (const Size& s : kSizes) {
    // The turned page has s.w rows of s.h bits, so its buffer swaps the two sizes.
    std::vector<uint8_t> src(size_t(zimage::RowBytes(1, s.w)) * s.h), dst(size_t(zimage::RowBytes(1, s.h)) * s.w);
    // A repeatable, scattered pattern: bytes 0, 1 and 2 become 0, 158 and 60. It gives the same
    // bits in every run of the benchmark.
    for (size_t i = 0; i < src.size(); ++i) src[i] = uint8_t(i * 2654435761u >> 24);
    double a = Best(5, [&] { zimage::TurnBitsRight(src.data(), s.w, s.h, dst.data()); });
    double b = Best(5, [&] { TurnPerPixel(src.data(), s.w, s.h, dst.data()); });
    char label[64];
    snprintf(label, sizeof label, "1-bit turn %ux%u", s.w, s.h);
    printf("%-34s %12.2f %12.2f %8.2f\n", label, a * 1e3, b * 1e3, a / b);
  }
  for (const Size& s : kSizes) {
    std::string bmp = dir + "in.bmp";
    zit::WriteBytes(bmp, Smooth24Bmp(s.w, s.h));
    char label[64];
    double a = Best(3, [&] {
      // The page is deleted inside the timed block, so each repetition starts with the same list
      // of pages.
      host.Call('O', bmp);
      host.Call('S', dir + "out.bmp");
      host.Call('D', "");
    });
    double b = Best(3, [&] { BmpDirect(bmp, dir + "ref.bmp"); });
    snprintf(label, sizeof label, "BMP 24-bit %ux%u", s.w, s.h);
    printf("%-34s %12.2f %12.2f %8.2f\n", label, a * 1e3, b * 1e3, a / b);
    // The PNG and JPEG inputs are made from the BMP before their timing starts, and the plug-in
    // and the library then read the same file.
    std::string png = PngFile(bmp, dir + "in.png", host);
    a = Best(3, [&] {
      host.Call('O', png);
      host.Call('S', dir + "out.png");
      host.Call('D', "");
    });
    b = Best(3, [&] { PngDirect(png, dir + "ref.png"); });
    snprintf(label, sizeof label, "PNG 24-bit %ux%u", s.w, s.h);
    printf("%-34s %12.2f %12.2f %8.2f\n", label, a * 1e3, b * 1e3, a / b);
    std::string jpg = PngFile(bmp, dir + "in.jpg", host);
    a = Best(3, [&] {
      host.Call('O', jpg);
      host.Call('S', dir + "out.jpg");
      host.Call('D', "");
    });
    b = Best(3, [&] { JpegDirect(jpg, dir + "ref.jpg"); });
    snprintf(label, sizeof label, "JPEG 24-bit %ux%u", s.w, s.h);
    printf("%-34s %12.2f %12.2f %8.2f\n", label, a * 1e3, b * 1e3, a / b);
  }
  // The colour reductions of the Update command against a plain gray
  // threshold of the same pixels (both include opening and deleting the page).
  for (const char* mode : {"1", "256"}) {
    for (const Size& s : kSizes) {
      std::string bmp = dir + "in.bmp";
      zit::WriteBytes(bmp, Smooth24Bmp(s.w, s.h));
      std::string arg = zit::L(std::string("{||") + mode + "||}");
      uint32_t stride = (s.w * 3 + 3) & ~3u;
      // px has the size and row padding of the page but is filled with the scattered pattern, not
      // read from the BMP.
      std::vector<uint8_t> px(size_t(stride) * s.h), out(size_t(zimage::RowBytes(1, s.w)) * s.h);
      for (size_t i = 0; i < px.size(); ++i) px[i] = uint8_t(i * 2654435761u >> 24);
      double a = Best(3, [&] {
        host.Call('O', bmp);
        host.Call('U', arg);
        host.Call('D', "");
      });
      double b = Best(3, [&] {
        // Opening and deleting are timed here too, so that both sides carry the same file cost.
        host.Call('O', bmp);
        host.Call('D', "");
        for (uint32_t y = 0; y < s.h; ++y) {
          const uint8_t* r = px.data() + size_t(y) * stride;
          uint8_t* o = out.data() + size_t(y) * zimage::RowBytes(1, s.w);
          // The weights add up to 255, so the grey value reaches at most 254. A pixel of three
          // 128s gives 32640 >> 8 = 127 and stays clear; three 129s give 128 and set the bit.
          for (uint32_t x = 0; x < s.w; ++x)
            if (((77u * r[3 * x] + 150u * r[3 * x + 1] + 28u * r[3 * x + 2]) >> 8) >= 128) o[x >> 3] |= uint8_t(0x80 >> (x & 7));
        }
      });
      char label[64];
      snprintf(label, sizeof label, "Update mode %s %ux%u", mode, s.w, s.h);
      printf("%-34s %12.2f %12.2f %8.2f\n", label, a * 1e3, b * 1e3, a / b);
    }
  }
  for (const Size& s : kSizes) {
    std::string tif = G4Tiff(dir + "in.tif", s.w, s.h, 20);
    double a = Best(2, [&] {
      host.Call('O', tif);
      host.Call('S', zit::L("{" + Escaped(dir + "out.tif") + "||4}"));
      // The file brings in 20 pages, so deletion is repeated until the result comes back empty.
      while (!host.Call('D', "x").result.empty()) {
      }
    });
    double b = Best(2, [&] { TiffDirect(tif, dir + "ref.tif"); });
    char label[64];
    snprintf(label, sizeof label, "TIFF G4 20 pages %ux%u", s.w, s.h);
    printf("%-34s %12.2f %12.2f %8.2f\n", label, a * 1e3, b * 1e3, a / b);
  }
  // The PDF writer is looked for beside the program. Without it only the PDF cases are left out,
  // and the rest still run.
  HMODULE writer = LoadLibraryA((exe.substr(0, exe.find_last_of('\\') + 1) + "QalTool.ZEditor.PDF.dll").c_str());
  if (writer) {
    for (int pages : {5, 50}) {
      std::string tif = G4Tiff(dir + "pdf.tif", 784, 1109, pages);
      std::string open = zit::L("{#PDF|" + Escaped(dir + "out.pdf") + "}");
      double a = Best(2, [&] {
        // The order matters: the argument with the path comes first, the TIFF is opened next, and
        // the argument without a path comes last. PdfDirect likewise creates, fills and exports
        // one document per run.
        host.Call('S', open);
        host.Call('O', tif);
        host.Call('S', zit::L("{#PDF}"));
      });
      double b = Best(2, [&] { PdfDirect(writer, tif, dir + "ref.pdf"); });
      char label[64];
      snprintf(label, sizeof label, "TIFF to PDF %d pages 784x1109", pages);
      printf("%-34s %12.2f %12.2f %8.2f\n", label, a * 1e3, b * 1e3, a / b);
    }
  }
  for (int pages : {5, 50}) {
    std::string stream;
    // The metafiles simply follow one another; the length in each header is what separates them
    // again.
    for (int k = 0; k < pages; ++k) stream += PageMetafile(k);
    std::string emf = dir + "stream.emf";
    zit::WriteBytes(emf, stream);
    double a = Best(2, [&] {
      host.Call('O', emf);
      while (!host.Call('D', "x").result.empty()) {
      }
    });
    double b = Best(2, [&] { PlayStreamDirect(stream); });
    char label[64];
    snprintf(label, sizeof label, "EMF stream %d pages", pages);
    printf("%-34s %12.2f %12.2f %8.2f\n", label, a * 1e3, b * 1e3, a / b);
  }
  // Through Kovi.dll (loaded with DllLoad from kovi\ beside the benchmark, so
  // that the plug-in does not start with it) against
  // the plug-in's own libpng and libjpeg: decode is open plus delete, encode
  // a save of the open page. A Kovi path that does not exist turns it off.
  std::string kovi = exe.substr(0, exe.find_last_of('\\') + 1) + "kovi\\Kovi.dll";
  // Returns whether a codec library is loaded afterwards, not whether the request succeeded:
  // switching off properly gives false.
  auto koviOn = [&](bool on) {
    std::string path = on ? kovi : dir + "no-such-kovi.dll";
    return !host.CallByName("DllLoad", zit::L("{Kovi|" + Escaped(path) + "}")).result.empty();
  };
  // Again steps of about ten: 30,000, 299,568 and 3,000,000 pixels.
  const Size kCodecSizes[] = {{200, 150}, {632, 474}, {2000, 1500}};
  printf("%-34s %12s %12s %8s\n", "case", "Kovi ms", "own ms", "ratio");
  for (const Size& s : kCodecSizes) {
    std::string bmp = dir + "codec.bmp";
    zit::WriteBytes(bmp, Smooth24Bmp(s.w, s.h));
    // Both inputs are written by the plug-in's own codecs, so the two sides decode identical
    // files.
    koviOn(false);
    std::string png = PngFile(bmp, dir + "codec.png", host);
    std::string jpg = PngFile(bmp, dir + "codec.jpg", host);
    for (const char* kind : {"png", "jpg"}) {
      std::string in = kind[0] == 'p' ? png : jpg, out = dir + "codec_out." + kind;
      // The first index is 1 with Kovi and 0 without; the second is 0 for decoding and 1 for
      // encoding.
      double t[2][2];
      for (int on = 1; on >= 0; --on) {
        // The state reached must match the state asked for. With on = 0 an empty result gives
        // false against false and the run goes on; any mismatch ends the program, as the ratio
        // would then not compare the two codecs.
        if (koviOn(on != 0) != (on != 0)) {
          printf("Kovi.dll not loaded from %s\n", kovi.c_str());
          return 1;
        }
        t[on][0] = Best(3, [&] {
          host.Call('O', in);
          host.Call('D', "");
        });
        // The page is opened before the clock starts and deleted after it stops, so only the saves
        // count as encoding.
        host.Call('O', in);
        t[on][1] = Best(3, [&] { host.Call('S', out); });
        host.Call('D', "");
      }
      for (int step = 0; step < 2; ++step) {
        char label[64];
        snprintf(label, sizeof label, "%s %s %ux%u", kind[0] == 'p' ? "PNG" : "JPEG", step ? "encode" : "decode", s.w, s.h);
        // Kovi's time is divided by the plug-in's own, so a value below 1 means Kovi was faster.
        printf("%-34s %12.2f %12.2f %8.2f\n", label, t[1][step] * 1e3, t[0][step] * 1e3, t[1][step] / t[0][step]);
      }
    }
  }
  return 0;
}
