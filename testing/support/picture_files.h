// Picture files written by tests and benchmarks: BMP, ICO and GIF built
// byte by byte, EMF through GDI, JPEG through the platform's encoder.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vtest {

using PixelFn = std::function<uint32_t(int x, int y)>;  // 0xRRGGBB

// A 24-bit bottom-up BMP.
std::string BmpBytes(int w, int h, const PixelFn& colour);
// The pixels of a 24-bit BMP (Qi's answer), top row first; 0 x 0 when the
// bytes are no such file.
struct BmpPixels {
  int w = 0, h = 0;
  std::vector<uint32_t> rgb;  // 0xRRGGBB
  uint32_t at(int x, int y) const { return rgb[static_cast<size_t>(y) * w + x]; }
};
BmpPixels ReadBmp24(const std::string& bytes);
// A 2 x 2 32-bit icon.
std::string IcoBytes();
// A 3 x 2 GIF with a two-colour table.
std::string GifBytes();
// An EMF whose frame is 2540 x 1270 HIMETRIC, written to path; its bytes.
std::string WriteEmf(const std::string& path);
// A JPEG of w x h through WIC; empty on failure.
std::string JpegBytes(int w, int h, const PixelFn& colour);
bool WriteBytes(const std::string& path, const std::string& bytes);
std::string ReadBytes(const std::string& path);
// A pattern with every pixel distinct from its neighbours.
uint32_t PatternPixel(int x, int y);

}  // namespace vtest
