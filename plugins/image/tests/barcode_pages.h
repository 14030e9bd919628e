// A generator of barcode pages for the image plug-in's tests: Code 39 and
// Code 128 symbols drawn at chosen module widths and places into a pixel
// raster, written as 1-, 8- or 24-bit BMP files at a chosen resolution.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace zit {

struct BarPage {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> black;  // one byte a pixel, 1 = black
  BarPage(uint32_t w, uint32_t h) : width(w), height(h), black(size_t(w) * h, 0) {}
  void fill(uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1);  // [x0, x1) x [y0, y1)
};

// Element widths in modules (bar, space, bar, ...), quiet zones excluded.
std::vector<int> Code39Elements(const std::string& text);  // wide = 3 modules
// values: from the start value through the data; the checksum is appended
// (plus delta, to make it wrong), then the stop.
std::vector<int> Code128Elements(const std::vector<int>& values, int checksumDelta = 0);
// Draws the elements from (x, y), `height` rows high; answers the x after
// the last bar.
uint32_t DrawSymbol(BarPage& page, const std::vector<int>& elements, uint32_t x, uint32_t y, uint32_t height,
                    uint32_t module);

// EAN-13 of 12 digits (the check digit is added) as modules, 1 = bar.
std::string Ean13Modules(const std::string& twelveDigits, std::string* withCheck);
uint32_t DrawModules(BarPage& page, const std::string& modules, uint32_t x, uint32_t y, uint32_t height,
                     uint32_t module);

// A version-1 QR code (21 x 21, error correction L, mask 0) of up to 17
// bytes in byte mode, as rows of modules, 1 = dark.
std::vector<std::string> QrVersion1(const std::string& bytes);
uint32_t DrawMatrix(BarPage& page, const std::vector<std::string>& rows, uint32_t x, uint32_t y, uint32_t module);

struct BmpLook {
  uint16_t bits = 1;          // 1, 8 (grey ramp) or 24
  bool blackIsColourZero = true;
  uint32_t dpi = 300;
};
std::string BarPageBmp(const BarPage& page, const BmpLook& look);

}  // namespace zit
