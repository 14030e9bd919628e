// Test fixtures for the image plug-in: files written at test time with the
// project's own libpng, libjpeg and libtiff or by hand (BMP), and a pixel
// oracle that reads a page back through the plug-in's lossless BMP transfer.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "plughost.h"

namespace zit {

std::string TempDir();  // a fresh folder per test program, with a trailing backslash
bool WriteBytes(const std::string& path, const std::string& bytes);
std::string ReadBytes(const std::string& path);
bool FileExists(const std::string& path);
std::string L(const std::string& braces);  // brace notation to bytes

// A decoded page: top-down, depth 1, 8 or 24; colour(x, y) as 0x00RRGGBB.
struct Image {
  uint32_t width = 0, height = 0, depth = 0;
  std::vector<uint32_t> palette;
  std::vector<uint8_t> index;  // for 1 and 8 bits: one entry per pixel
  std::vector<uint32_t> rgb;   // every depth: one colour per pixel
  int32_t xppm = 0, yppm = 0;
  uint32_t colour(uint32_t x, uint32_t y) const { return rgb[size_t(y) * width + x]; }
};
bool ParseBmp(const std::string& bytes, Image* out);

// Pixels of a test picture: deterministic, different everywhere.
uint32_t TestColour(uint32_t x, uint32_t y);

struct BmpShape {
  int32_t width = 4, height = 3;
  uint16_t bits = 24;
  uint32_t compression = 0;  // BI_RGB
  bool topDown = false;
  uint32_t headerSize = 40;
  uint32_t coloursUsed = 0;
  int32_t ppm = 3780;
  bool smooth = false;  // gradients (for lossy round trips) instead of TestColour
};
// A BMP whose pixel (x, y) is index (x + y) % colours (<= 8 bits) or
// TestColour (16/24/32 bits, 5-5-5 or 8-8-8); palette entries TestColour(i, 7).
std::string MakeBmp(const BmpShape& s, Image* expected = nullptr);
std::string MakeRle8Bmp(Image* expected);
std::string MakeRle4Bmp(Image* expected);

struct PngShape {
  uint32_t width = 5, height = 4;
  int colourType = 2, bitDepth = 8;
  bool interlace = false;
  bool trns = false, bkgd = false;
  int physUnit = -1;  // -1 none
  uint32_t physX = 0, physY = 0;
  std::string title;
};
// Pixels: TestColour-based per layout; expected holds the 24-bit (or 1/8-bit) look.
std::string MakePng(const PngShape& s, Image* expected = nullptr);

struct JpegShape {
  uint32_t width = 16, height = 16;
  int components = 3;  // 1 grey, 3 RGB, 4 CMYK
  int densityUnit = 0;
  uint16_t xDensity = 1, yDensity = 1;
  std::string app1;  // raw APP1 payload
  int quality = 95;
  bool noise = false;  // TestColour pixels instead of two flat halves
};
std::string MakeJpeg(const JpegShape& s);
uint32_t JpegQuantisationSum(const std::string& jpeg);  // of table 0, to tell qualities apart
bool DecodeJpeg(const std::string& jpeg, Image* out);

struct TiffPage {
  uint32_t width = 8, height = 6;
  uint16_t bits = 8;  // 1 or 8 (RGB)
  uint16_t compression = 1;
  uint16_t photometric = 2;
  int unit = -1;  // -1 absent
  float xres = 0, yres = 0;
  std::string description;
  uint32_t seed = 0;
};
std::string MakeTiff(const std::vector<TiffPage>& pages, bool bigEndian = false);
bool DecodeTiff(const std::string& bytes, std::vector<Image>* pages, std::vector<uint16_t>* compression = nullptr,
                std::vector<uint16_t>* photometric = nullptr, std::vector<std::pair<uint16_t, uint16_t>>* pageNumbers = nullptr);
bool DecodePng(const std::string& bytes, Image* out, std::string* title = nullptr, int* colourType = nullptr,
               int* bitDepth = nullptr, uint32_t* ppm = nullptr, std::vector<uint8_t>* trns = nullptr);
// Expected TIFF pixel of page seed s at (x, y).
uint32_t TiffColour(uint32_t seed, uint32_t x, uint32_t y);
bool TiffBit(uint32_t seed, uint32_t x, uint32_t y);

// The viewer's background texture (bitmap 10 of the plug-in) tinted by a
// colour (0x00BBGGRR), as 200 x 100 top-down 0x00RRGGBB values: the
// background at client (x, y) is entry (y % 100) * 200 + x % 200. Empty
// when the plug-in has no such bitmap.
std::vector<uint32_t> TintedTexture(void* plugin, uint32_t colour);

// The current page through {#CHUNKBEGIN|BMP} and CHUNKGET.
bool CurrentPage(vplug::PluginHost& h, Image* out);

}  // namespace zit
