/*
 * Builds small pictures in memory and reads 24-bit BMPs back. The BMP and icon builders start from
 * a zeroed string and set header fields through one little-endian helper, so fields not set stay
 * zero. JPEG goes through a COM encoder into a memory stream, while the metafile is drawn to disk
 * and read back.
 */
#include "picture_files.h"

#include <windows.h>
#include <wincodec.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace vtest {

namespace {

// Stores the low n bytes of v from offset at, lowest first; the string must already reach at + n.
// Put(s, 10, 54, 4) gives 36 00 00 00.
void Put(std::string& s, size_t at, uint32_t v, int n) {
  for (int k = 0; k < n; ++k) s[at + k] = static_cast<char>(v >> (8 * k));
}

}  // namespace

uint32_t PatternPixel(int x, int y) {
  return static_cast<uint32_t>((x * 37) & 0xFF) << 16 | static_cast<uint32_t>((y * 53) & 0xFF) << 8 |
         static_cast<uint32_t>(((x + y) * 11) & 0xFF);
}

std::string BmpBytes(int w, int h, const PixelFn& colour) {
  // Rows are padded to a multiple of four bytes: w = 3 needs 9 bytes and takes 12.
  int stride = (3 * w + 3) & ~3;
  std::string s(54 + static_cast<size_t>(stride) * h, '\0');
  s[0] = 'B';
  s[1] = 'M';
  Put(s, 2, static_cast<uint32_t>(s.size()), 4);
  Put(s, 10, 54, 4);
  Put(s, 14, 40, 4);
  Put(s, 18, static_cast<uint32_t>(w), 4);
  Put(s, 22, static_cast<uint32_t>(h), 4);
  Put(s, 26, 1, 2);
  Put(s, 28, 24, 2);
  // Row 0 of the picture goes last, since a positive height means bottom-up storage.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) Put(s, 54 + static_cast<size_t>(h - 1 - y) * stride + 3 * x, colour(x, y), 3);
  return s;
}

BmpPixels ReadBmp24(const std::string& s) {
  BmpPixels p;
  if (s.size() < 54 || s.compare(0, 2, "BM") != 0 || s[28] != 24) return p;
  auto u32 = [&](size_t at) {
    uint32_t v = 0;
    for (int k = 3; k >= 0; --k) v = v << 8 | static_cast<uint8_t>(s[at + k]);
    return v;
  };
  uint32_t offset = u32(10);
  int w = static_cast<int>(u32(18)), h = static_cast<int>(u32(22));
  size_t stride = (3 * static_cast<size_t>(w) + 3) & ~size_t{3};
  // A negative height, which marks a top-down file, is refused here while p is still 0 x 0.
  if (w <= 0 || h <= 0 || s.size() < offset + stride * h) return p;
  p.w = w;
  p.h = h;
  p.rgb.resize(static_cast<size_t>(w) * h);
  for (int y = 0; y < h; ++y) {
    const uint8_t* row = reinterpret_cast<const uint8_t*>(s.data()) + offset + (h - 1 - y) * stride;
    for (int x = 0; x < w; ++x)
      p.rgb[static_cast<size_t>(y) * w + x] = row[3 * x + 2] << 16 | row[3 * x + 1] << 8 | row[3 * x];
  }
  return p;
}

std::string IcoBytes() {
  // Header, four 4-byte pixels, then a mask of two rows padded to four bytes each; the mask stays
  // zero.
  std::string img(40 + 16 + 8, '\0');
  Put(img, 0, 40, 4);
  Put(img, 4, 2, 4);
  Put(img, 8, 4, 4);  // twice the height: colour and mask
  Put(img, 12, 1, 2);
  Put(img, 14, 32, 2);
  for (int k = 0; k < 4; ++k) Put(img, 40 + 4 * k, 0xFF2080C0u, 4);
  std::string ico(6 + 16, '\0');
  Put(ico, 2, 1, 2);
  Put(ico, 4, 1, 2);
  ico[6] = 2;
  ico[7] = 2;
  Put(ico, 10, 1, 2);
  Put(ico, 12, 32, 2);
  Put(ico, 14, static_cast<uint32_t>(img.size()), 4);
  Put(ico, 18, 22, 4);
  return ico + img;
}

std::string GifBytes() {
  const unsigned char b[] = {'G', 'I', 'F', '8', '9', 'a', 3, 0, 2, 0, 0x80, 0, 0, 0xFF, 0, 0, 0, 0, 0xFF,
                             ',', 0, 0, 0, 0, 3, 0, 2, 0, 0, 2, 3, 0x84, 0x13, 0x05, 0, ';'};
  return std::string(reinterpret_cast<const char*>(b), sizeof b);
}

std::string WriteEmf(const std::string& path) {
  RECT frame = {0, 0, 2540, 1270};
  HDC dc = CreateEnhMetaFileA(nullptr, path.c_str(), &frame, nullptr);
  if (!dc) return "";
  Rectangle(dc, 0, 0, 50, 20);
  // Closing completes the file on disk; deleting then frees just the handle, so the bytes can
  // still be read back.
  DeleteEnhMetaFile(CloseEnhMetaFile(dc));
  return ReadBytes(path);
}

std::string JpegBytes(int w, int h, const PixelFn& colour) {
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  std::string out;
  IWICImagingFactory* factory = nullptr;
  IWICBitmapEncoder* encoder = nullptr;
  IWICBitmapFrameEncode* frame = nullptr;
  IStream* stream = nullptr;
  if (FAILED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                              reinterpret_cast<void**>(&factory))))
    return out;
  // The chain stops at the first failure and leaves later pointers null, which the releases at the
  // end test for.
  bool ok = SUCCEEDED(CreateStreamOnHGlobal(nullptr, TRUE, &stream)) &&
            SUCCEEDED(factory->CreateEncoder(GUID_ContainerFormatJpeg, nullptr, &encoder)) &&
            SUCCEEDED(encoder->Initialize(stream, WICBitmapEncoderNoCache)) &&
            SUCCEEDED(encoder->CreateNewFrame(&frame, nullptr)) && SUCCEEDED(frame->Initialize(nullptr)) &&
            SUCCEEDED(frame->SetSize(static_cast<UINT>(w), static_cast<UINT>(h)));
  WICPixelFormatGUID format = GUID_WICPixelFormat24bppBGR;
  // The encoder may put a different format in its place; rows packed as BGR would then be misread,
  // so that counts as failure.
  ok = ok && SUCCEEDED(frame->SetPixelFormat(&format)) && IsEqualGUID(format, GUID_WICPixelFormat24bppBGR);
  if (ok) {
    UINT stride = static_cast<UINT>((3 * w + 3) & ~3);
    std::vector<BYTE> rows(static_cast<size_t>(stride) * h);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        uint32_t c = colour(x, y);
        BYTE* p = &rows[static_cast<size_t>(y) * stride + 3 * x];
        p[0] = static_cast<BYTE>(c);
        p[1] = static_cast<BYTE>(c >> 8);
        p[2] = static_cast<BYTE>(c >> 16);
      }
    ok = SUCCEEDED(frame->WritePixels(static_cast<UINT>(h), stride, static_cast<UINT>(rows.size()), rows.data())) &&
         SUCCEEDED(frame->Commit()) && SUCCEEDED(encoder->Commit());
  }
  if (ok) {
    HGLOBAL g = nullptr;
    STATSTG st = {};
    // The memory block can be larger than what was written, so the length comes from the stream.
    if (SUCCEEDED(GetHGlobalFromStream(stream, &g)) && SUCCEEDED(stream->Stat(&st, STATFLAG_NONAME))) {
      const char* p = static_cast<const char*>(GlobalLock(g));
      if (p) out.assign(p, static_cast<size_t>(st.cbSize.QuadPart));
      GlobalUnlock(g);
    }
  }
  if (frame) frame->Release();
  if (encoder) encoder->Release();
  // Frees the memory block too, because the stream was created owning it; out already holds a
  // copy.
  if (stream) stream->Release();
  factory->Release();
  return out;
}

bool WriteBytes(const std::string& path, const std::string& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // fclose runs even after a short write, and its own failure counts, as buffered bytes may be
  // written only then.
  return fclose(f) == 0 && ok;
}

std::string ReadBytes(const std::string& path) {
  std::string s;
  if (FILE* f = fopen(path.c_str(), "rb")) {
    char b[4096];
    size_t n;
    while ((n = fread(b, 1, sizeof b, f)) > 0) s.append(b, n);
    fclose(f);
  }
  return s;
}

}  // namespace vtest
