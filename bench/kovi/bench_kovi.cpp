// Kovi against direct imaging-component calls: decode of a PNG and a JPEG
// into a 24-bit DIB, and encode of a 24-bit DIB section, at three sizes ten
// times apart in pixels. Ratios above 1 mean Kovi is faster.
#include <windows.h>
#include <objbase.h>
#include <shlwapi.h>
#include <wincodec.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "vorka/kovi_api.h"

namespace {

// main sets the factory and the six entry points once, before any timing, so neither loading the
// library nor looking up its exports counts in a row. The direct helpers work through F, the timed
// lambdas through the pointers.
IWICImagingFactory* F;
CreateDecoderFromMemoryFn DecoderFromMemory;
CreateDIBforFrameFn DibForFrame;
DeleteDecoderFn DeleteDecoder;
CreateEncoderForMemoryFn EncoderForMemory;
HBmp2FrameFn Frame;
DeleteEncoderFn DeleteEncoder;

double Now() {
  LARGE_INTEGER f, c;
  QueryPerformanceFrequency(&f);
  QueryPerformanceCounter(&c);
  return double(c.QuadPart) / f.QuadPart;
}

// Keeps the shortest run in seconds, since other load on the machine can only lengthen one: runs
// of 12, 9 and 10 ms answer 0.009. With no rounds the starting 1e9 comes back.
template <class Fn>
double Best(int rounds, Fn fn) {
  double best = 1e9;
  for (int i = 0; i < rounds; ++i) {
    double a = Now();
    fn();
    best = std::min(best, Now() - a);
  }
  return best;
}

// The caller frees the section with DeleteObject, which also ends the life of the memory behind
// bits. DirectDecode passes fill as false, so that drawing the pattern does not count in its time.
HBITMAP Section(int w, int h, void** bits, bool fill = true) {
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof bi.bmiHeader;
  bi.bmiHeader.biWidth = w;
  // A negative height makes the DIB top-down, so row y starts at y * stride, the row order
  // CopyPixels writes.
  bi.bmiHeader.biHeight = -h;
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 24;
  HBITMAP b = CreateDIBSection(nullptr, &bi, DIB_RGB_COLORS, bits, nullptr, 0);
  if (!fill) return b;
  uint8_t* p = static_cast<uint8_t*>(*bits);
  // DIB rows are padded to four bytes: a width of 5 needs 15 bytes, and (120 + 31) / 8 = 18 is cut
  // down to 16.
  int stride = ((24 * w + 31) / 8) & ~3;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // Blue, green and red, each cut to a byte: x = 100, y = 20 gives 320 - 256 = 64, then 100,
      // then 0x70.
      uint8_t* q = p + y * stride + x * 3;
      q[0] = uint8_t(x * 3 + y);
      q[1] = uint8_t(y * 5);
      q[2] = uint8_t((x ^ y) & 0xF0);
    }
  return b;
}

// The platform's encoder writing the DIB section into a memory stream.
std::string DirectEncode(HBITMAP section, const GUID& container) {
  IWICBitmap* source = nullptr;
  F->CreateBitmapFromHBITMAP(section, nullptr, WICBitmapIgnoreAlpha, &source);
  IStream* s = SHCreateMemStream(nullptr, 0);
  IWICBitmapEncoder* e = nullptr;
  IWICBitmapFrameEncode* fr = nullptr;
  IPropertyBag2* bag = nullptr;
  UINT w, h;
  source->GetSize(&w, &h);
  F->CreateEncoder(container, nullptr, &e);
  e->Initialize(s, WICBitmapEncoderNoCache);
  e->CreateNewFrame(&fr, &bag);
  fr->Initialize(bag);
  fr->SetSize(w, h);
  WICPixelFormatGUID f = GUID_WICPixelFormat24bppBGR;
  fr->SetPixelFormat(&f);
  fr->WriteSource(source, nullptr);
  // The frame has to be committed before its encoder; only after both is the stream complete and
  // the size from Stat final.
  fr->Commit();
  e->Commit();
  STATSTG st{};
  s->Stat(&st, STATFLAG_NONAME);
  std::string out(size_t(st.cbSize.QuadPart), '\0');
  LARGE_INTEGER zero{};
  // Encoding moved the stream's position, so it goes back to the start before the read.
  s->Seek(zero, STREAM_SEEK_SET, nullptr);
  ULONG got = 0;
  s->Read(&out[0], ULONG(out.size()), &got);
  bag->Release();
  fr->Release();
  e->Release();
  s->Release();
  source->Release();
  return out;
}

// The platform's decoder into a new 24-bit DIB section, the same result the
// caller of Kovi gets.
void DirectDecode(const std::string& bytes) {
  IStream* s = SHCreateMemStream(reinterpret_cast<const BYTE*>(bytes.data()), UINT(bytes.size()));
  IWICBitmapDecoder* d = nullptr;
  IWICBitmapFrameDecode* fr = nullptr;
  F->CreateDecoderFromStream(s, nullptr, WICDecodeMetadataCacheOnDemand, &d);
  d->GetFrame(0, &fr);
  UINT w, h;
  fr->GetSize(&w, &h);
  UINT stride = ((24 * w + 31) / 8) & ~3u;
  void* bits = nullptr;
  HBITMAP dib = Section(int(w), int(h), &bits, false);
  // No format converter stands in between, so the buffer fits only frames that decode to 24 bits
  // per pixel, the format DirectEncode asks for.
  fr->CopyPixels(nullptr, stride, stride * h, static_cast<BYTE*>(bits));
  DeleteObject(dib);
  fr->Release();
  d->Release();
  s->Release();
}

}  // namespace

int main() {
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  // The library path is turned into a Windows path on drive Z: /out/k.dll becomes Z:\out\k.dll.
  std::string path = std::string("Z:") + KOVI_DLL_PATH;
  for (char& c : path)
    if (c == '/') c = '\\';
  HMODULE k = LoadLibraryA(path.c_str());
  if (!k) {
    fprintf(stderr, "cannot load %s\n", path.c_str());
    return 1;
  }
  reinterpret_cast<KoviInitFn>(GetProcAddress(k, "KoviInit"))();
  DecoderFromMemory = reinterpret_cast<CreateDecoderFromMemoryFn>(GetProcAddress(k, "CreateDecoderFromMemory"));
  DibForFrame = reinterpret_cast<CreateDIBforFrameFn>(GetProcAddress(k, "CreateDIBforFrame"));
  DeleteDecoder = reinterpret_cast<DeleteDecoderFn>(GetProcAddress(k, "DeleteDecoder"));
  EncoderForMemory = reinterpret_cast<CreateEncoderForMemoryFn>(GetProcAddress(k, "CreateEncoderForMemory"));
  Frame = reinterpret_cast<HBmp2FrameFn>(GetProcAddress(k, "HBmp2Frame"));
  DeleteEncoder = reinterpret_cast<DeleteEncoderFn>(GetProcAddress(k, "DeleteEncoder"));
  CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                   reinterpret_cast<void**>(&F));
  struct Size {
    int w, h;
  } sizes[] = {{200, 150}, {632, 474}, {2000, 1500}};
  struct Kind {
    const char* name;
    int container;
    GUID guid;
  } kinds[] = {{"PNG", KOVI_CONTAINER_PNG, GUID_ContainerFormatPng}, {"JPEG", KOVI_CONTAINER_JPEG, GUID_ContainerFormatJpeg}};
  for (const Kind& kind : kinds) {
    for (const Size& sz : sizes) {
      void* bits = nullptr;
      HBITMAP section = Section(sz.w, sz.h, &bits);
      // Both decoders get these same bytes, and their length later sizes the block for Kovi's
      // encoder.
      std::string image = DirectEncode(section, kind.guid);
      int rounds = sz.w >= 2000 ? 3 : 10;
      double direct = Best(rounds, [&] { DirectDecode(image); });
      double viaKovi = Best(rounds, [&] {
        uint32_t frames = 0, size = uint32_t(image.size());
        // No handle passes between the Kovi calls, so each round must open, use and delete its
        // decoder in this order. The bitmap is deleted separately, as DirectDecode does with its
        // own.
        DecoderFromMemory(image.data(), &frames, &size);
        std::vector<uint8_t> info(KOVI_BITMAPINFO_BYTES);
        void* out = nullptr;
        void* dib = nullptr;
        int32_t w, h, x, y;
        DibForFrame(0, &out, info.data(), &w, &h, &x, &y, &dib);
        DeleteDecoder();
        DeleteObject(static_cast<HBITMAP>(out));
      });
      printf("decode %-4s %4d x %4d: direct %8.2f ms, Kovi %8.2f ms, ratio %.2f\n", kind.name, sz.w, sz.h,
             direct * 1000, viaKovi * 1000, direct / viaKovi);
      // Allocated outside the timing, with room for twice the direct encoder's output plus 64 KiB:
      // an image of 100,000 bytes gives 265,536.
      std::string block(image.size() * 2 + 65536, '\0');
      double directEnc = Best(rounds, [&] { DirectEncode(section, kind.guid); });
      double koviEnc = Best(rounds, [&] {
        uint32_t used = 0;
        EncoderForMemory(&block[0], &used, kind.container);
        Frame(section, sz.w, sz.h, 96, 96, 24, 90);
        DeleteEncoder();
      });
      printf("encode %-4s %4d x %4d: direct %8.2f ms, Kovi %8.2f ms, ratio %.2f\n", kind.name, sz.w, sz.h,
             directEnc * 1000, koviEnc * 1000, directEnc / koviEnc);
      fflush(stdout);
      DeleteObject(section);
    }
  }
  // The factory is a COM object and has to be released before COM is shut down.
  F->Release();
  CoUninitialize();
  return 0;
}
