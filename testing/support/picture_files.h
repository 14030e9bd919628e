// Picture files written by tests and benchmarks: BMP, ICO and GIF built
// byte by byte, EMF through GDI, JPEG through the platform's encoder.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

namespace vtest {

using PixelFn = std::function<uint32_t(int x, int y)>;  // 0xRRGGBB

// A 24-bit bottom-up BMP.
std::string BmpBytes(int w, int h, const PixelFn& colour);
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
