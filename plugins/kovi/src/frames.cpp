// Frames to device-independent bitmaps and GDI bitmaps to frames.
//
// Decoded frames reach the caller as 1- or 8-bit palette DIBs or 24-bit BGR.
// Where the platform's format converter cannot go straight from a frame's
// format to the target (grey, 2/4-bit palette and 16-bit frames on some
// systems), the road goes through 32-bit BGRA first; a black-and-white
// frame is taken as it is with the fixed black/white palette, which is
// what its bits already mean.
#include <cmath>
#include <cstring>
#include <vector>

#include "kovi.h"

namespace kovi {
namespace {

// Takes the pointer by reference and clears it, so a session field such as convertedSource can't
// be left dangling and a second call on the same pointer does nothing. Null is accepted, which
// lets cleanup code run over pointers that were never filled.
template <class T>
void ReleaseOnce(T*& p) {
  if (p) p->Release();
  p = nullptr;
}

bool Same(const GUID& a, const GUID& b) { return IsEqualGUID(a, b) != 0; }

// Bytes per row, rounded up to a multiple of four as GDI lays out DIB rows. For 24 bits and width
// 10: 240 + 31 = 271, / 8 = 33, & ~3 = 32, which holds the 30 bytes of pixels. For 1 bit and width
// 33 the result is 8.
uint32_t StrideFor(uint32_t bits, uint32_t width) { return ((bits * width + 31) / 8) & ~3u; }

// Rounds to the nearest whole number by adding a half and truncating, so 96.012 becomes 96 and
// 71.9836 becomes 72. This holds for non-negative values only, since the cast cuts towards zero.
int32_t Dpi(double v) { return static_cast<int32_t>(v + 0.5); }

// A converter from source to target; probed with one pixel, since some
// platforms accept a conversion in Initialize that CopyPixels then refuses.
HRESULT MakeConverter(IWICImagingFactory* f, IWICBitmapSource* source, const GUID& target, IWICPalette* palette,
                      WICBitmapPaletteType translate, IWICBitmapSource** out) {
  *out = nullptr;
  IWICFormatConverter* c = nullptr;
  HRESULT hr = f->CreateFormatConverter(&c);
  if (FAILED(hr)) {
    KoviLog("ConvertBitmapSource", "Failed CreateFormatConverter %X\n", hr);
    return hr;
  }
  hr = c->Initialize(source, target, WICBitmapDitherTypeNone, palette, 0.0, translate);
  if (FAILED(hr)) KoviLog("ConvertBitmapSource", "Failed Initialize %X\n", hr);
  if (SUCCEEDED(hr)) {
    // One pixel takes at most four bytes in the formats asked for here (8, 24 and 32 bits), so the
    // 16-byte probe has room to spare. Its contents are thrown away; only the result of CopyPixels
    // counts.
    BYTE probe[16];
    WICRect one = {0, 0, 1, 1};
    hr = c->CopyPixels(&one, sizeof probe, sizeof probe, probe);
  }
  if (SUCCEEDED(hr)) {
    // QueryInterface gives the caller a reference of its own, so the Release below drops only the
    // local one. On a failure before this point `out` stays null and that Release destroys the
    // converter.
    hr = c->QueryInterface(IID_IWICBitmapSource, reinterpret_cast<void**>(out));
    if (FAILED(hr)) KoviLog("ConvertBitmapSource", "Failed QueryInterface %X\n", hr);
  }
  c->Release();
  return hr;
}

// Chooses the DIB format for the session's current frame and leaves a source delivering it in
// convertedSource. It needs frameSource set, and records targetFormat and paletteTranslate, which
// GetBITMAPINFOFromBitmapSource later uses to pick the bit count and a fallback palette.
HRESULT ConvertBitmapSource(CodecSession* s) {
  HRESULT hr = s->frameSource->GetPixelFormat(&s->sourceFormat);
  if (FAILED(hr)) {
    KoviLog("ConvertBitmapSource", "FAILED %X\n", hr);
    return hr;
  }
  const GUID& f = s->sourceFormat;
  bool ownPalette = false;
  if (Same(f, GUID_WICPixelFormat1bppIndexed) || Same(f, GUID_WICPixelFormat8bppIndexed) ||
      Same(f, GUID_WICPixelFormat24bppBGR) || Same(f, GUID_WICPixelFormatBlackWhite)) {
    bool bw = Same(f, GUID_WICPixelFormatBlackWhite);
    s->targetFormat = bw ? GUID_WICPixelFormat1bppIndexed : f;
    s->paletteTranslate = bw ? WICBitmapPaletteTypeFixedBW : WICBitmapPaletteTypeCustom;
    // A plain copy of the pointer without AddRef: both fields now share one reference. ReadFrame
    // compares them before releasing, so whoever changes this to take a reference must change that
    // cleanup too.
    s->convertedSource = s->frameSource;
    KoviLog("ConvertBitmapSource", "No Conversion - Returns %X\n", S_OK);
    return S_OK;
  } else if (Same(f, GUID_WICPixelFormat2bppIndexed) || Same(f, GUID_WICPixelFormat4bppIndexed)) {
    s->targetFormat = GUID_WICPixelFormat8bppIndexed;
    s->paletteTranslate = WICBitmapPaletteTypeMedianCut;
    // The frame's own colours are fetched below and handed to the converter, so the widened 8-bit
    // pixels are matched against the original palette.
    ownPalette = true;
  } else if (Same(f, GUID_WICPixelFormat2bppGray) || Same(f, GUID_WICPixelFormat4bppGray)) {
    s->targetFormat = GUID_WICPixelFormat8bppIndexed;
    s->paletteTranslate = WICBitmapPaletteTypeFixedGray4;
  } else if (Same(f, GUID_WICPixelFormat8bppGray)) {
    s->targetFormat = GUID_WICPixelFormat8bppIndexed;
    s->paletteTranslate = WICBitmapPaletteTypeFixedGray16;
  } else if (Same(f, GUID_WICPixelFormat8bppAlpha)) {
    s->targetFormat = GUID_WICPixelFormat8bppIndexed;
    s->paletteTranslate = WICBitmapPaletteTypeMedianCut;
  } else {
    // Every format not named above ends here, including 16-bit, 32-bit and deeper ones. The target
    // has no alpha channel, so a 32-bit BGRA frame loses its transparency.
    s->targetFormat = GUID_WICPixelFormat24bppBGR;
    s->paletteTranslate = WICBitmapPaletteTypeCustom;
  }
  IWICPalette* palette = nullptr;
  if (ownPalette) {
    hr = s->factory->CreatePalette(&palette);
    if (FAILED(hr)) {
      KoviLog("ConvertBitmapSource", "Failed CreatePalette %X\n", hr);
    } else {
      hr = s->frameSource->CopyPalette(palette);
      if (FAILED(hr)) KoviLog("ConvertBitmapSource", "Failed CopyPalette %X\n", hr);
    }
  }
  auto translate = static_cast<WICBitmapPaletteType>(s->paletteTranslate);
  if (SUCCEEDED(hr)) {
    hr = MakeConverter(s->factory, s->frameSource, s->targetFormat, palette, translate, &s->convertedSource);
    if (FAILED(hr)) {
      IWICBitmapSource* bgra = nullptr;
      // Second attempt in two hops, frame to BGRA and BGRA to target, with the same palette and
      // translation as the direct attempt. The BGRA hop needs no palette because its target isn't
      // indexed.
      HRESULT first = MakeConverter(s->factory, s->frameSource, GUID_WICPixelFormat32bppBGRA, nullptr,
                                    WICBitmapPaletteTypeCustom, &bgra);
      // If even the BGRA hop fails, hr keeps the error of the direct conversion, and that is what
      // the caller sees. When it succeeds, the second converter holds its own reference to the
      // BGRA source, so the local one can go at once.
      if (SUCCEEDED(first)) {
        hr = MakeConverter(s->factory, bgra, s->targetFormat, palette, translate, &s->convertedSource);
        bgra->Release();
      }
    }
  }
  ReleaseOnce(palette);
  if (FAILED(hr)) KoviLog("ConvertBitmapSource", "FAILED %X\n", hr);
  else KoviLog("ConvertBitmapSource", "conversion Returns %X\n", hr);
  return hr;
}

HRESULT GetBITMAPINFOFromBitmapSource(CodecSession* s, BITMAPINFO* info) {
  // Clears the whole colour table as well as the header, so the caller's buffer must be at least
  // KOVI_BITMAPINFO_BYTES long; a bare BITMAPINFO has room for one colour only.
  memset(info, 0, KOVI_BITMAPINFO_BYTES);
  // ConvertBitmapSource sets only three target formats, so whatever is neither 1-bit nor 8-bit
  // indexed is 24-bit BGR.
  WORD bits = Same(s->targetFormat, GUID_WICPixelFormat1bppIndexed)   ? 1
              : Same(s->targetFormat, GUID_WICPixelFormat8bppIndexed) ? 8
                                                                      : 24;
  // Both counts stay 0 for 24-bit frames, which is how the header says that there is no colour
  // table.
  UINT used = 0, copied = 0;
  HRESULT hr = S_OK;
  if (bits != 24) {
    IWICPalette* palette = nullptr;
    hr = s->factory->CreatePalette(&palette);
    if (SUCCEEDED(hr)) {
      hr = s->convertedSource->CopyPalette(palette);
      // A frame taken as it is under a fixed palette may carry none itself.
      if (FAILED(hr) && s->paletteTranslate != WICBitmapPaletteTypeCustom &&
          s->paletteTranslate != WICBitmapPaletteTypeMedianCut)
        hr = palette->InitializePredefined(static_cast<WICBitmapPaletteType>(s->paletteTranslate), FALSE);
    }
    if (SUCCEEDED(hr)) hr = palette->GetColorCount(&used);
    if (SUCCEEDED(hr)) {
      WICColor colours[256];
      hr = palette->GetColors(256, colours, &copied);
      // A WICColor is 0xAARRGGBB, which lies in little-endian memory as blue, green, red, alpha:
      // the order of an RGBQUAD. The table can therefore be copied whole, the alpha landing in
      // rgbReserved.
      if (SUCCEEDED(hr)) memcpy(info->bmiColors, colours, copied * sizeof(WICColor));
    }
    ReleaseOnce(palette);
    if (FAILED(hr)) {
      KoviLog("GetBITMAPINFOFromBitmapSource", "FAILED %X\n", hr);
      return hr;
    }
  }
  UINT w = 0, h = 0;
  hr = s->convertedSource->GetSize(&w, &h);
  if (FAILED(hr)) {
    KoviLog("GetBITMAPINFOFromBitmapSource", "GetSize failed %X\n", hr);
    KoviLog("GetBITMAPINFOFromBitmapSource", "FAILED %X\n", hr);
    return hr;
  }
  BITMAPINFOHEADER& b = info->bmiHeader;
  b.biSize = sizeof(BITMAPINFOHEADER);
  b.biWidth = static_cast<LONG>(w);
  // A negative height makes the DIB top-down, matching the row order of CopyPixels. A frame 48
  // rows high gets -48, and CreateDIBSectionFromBitmapSource negates it again to get its row
  // count.
  b.biHeight = -static_cast<LONG>(h);
  b.biPlanes = 1;
  b.biBitCount = bits;
  b.biCompression = BI_RGB;
  b.biClrUsed = used;
  b.biClrImportant = copied;
  KoviLog("GetBITMAPINFOFromBitmapSource", "Returns %X\n", hr);
  return S_OK;
}

HRESULT CreateDIBSectionFromBitmapSource(CodecSession* s, BITMAPINFO* info, HBITMAP* out, void** bitsOut) {
  *out = nullptr;
  HRESULT hr = GetBITMAPINFOFromBitmapSource(s, info);
  if (FAILED(hr)) return hr;
  HDC dc = GetDC(nullptr);
  if (!dc) return E_FAIL;
  void* bits = nullptr;
  HBITMAP section = CreateDIBSection(dc, info, DIB_RGB_COLORS, &bits, nullptr, 0);
  // The screen DC is needed only to create the section, which lives on without it, so it is
  // returned before any of the exits below.
  ReleaseDC(nullptr, dc);
  if (!section || !bits) {
    if (section) DeleteObject(section);
    return E_FAIL;
  }
  uint32_t w = static_cast<uint32_t>(info->bmiHeader.biWidth);
  uint32_t h = static_cast<uint32_t>(-info->bmiHeader.biHeight);
  uint32_t stride = StrideFor(info->bmiHeader.biBitCount, w);
  // Multiplied in 64 bits because CopyPixels takes its buffer size as a 32-bit UINT. A larger
  // total is refused as E_OUTOFMEMORY instead of being cut off by the cast.
  uint64_t total = static_cast<uint64_t>(stride) * h;
  if (total > 0xFFFFFFFFull) hr = E_OUTOFMEMORY;
  else hr = s->convertedSource->CopyPixels(nullptr, stride, static_cast<UINT>(total), static_cast<BYTE*>(bits));
  if (FAILED(hr)) {
    DeleteObject(section);
    return hr;
  }
  *out = section;
  // The pointer refers to memory owned by the section and is valid only until the bitmap is
  // deleted.
  if (bitsOut) *bitsOut = bits;
  return S_OK;
}

// Common to both frame entries: fetch the frame, normalise it, then `build`.
template <class Build>
HRESULT ReadFrame(CodecSession* s, const char* operation, uint32_t frame, int32_t* width, int32_t* height,
                  int32_t* xdpi, int32_t* ydpi, Build build, HBITMAP* made) {
  // The session's two source fields are only borrowed for one call: frameSource is filled here,
  // convertedSource by ConvertBitmapSource, `build` reads them, and the end of this function
  // clears both on success and failure alike. Each step runs only if the one before it succeeded.
  IWICBitmapFrameDecode* decoded = nullptr;
  HRESULT hr = s->decoder->GetFrame(frame, &decoded);
  if (SUCCEEDED(hr)) {
    hr = decoded->QueryInterface(IID_IWICBitmapSource, reinterpret_cast<void**>(&s->frameSource));
    decoded->Release();
    if (FAILED(hr)) KoviLog(operation, "QueryInterface failed %X\n", hr);
  }
  if (SUCCEEDED(hr)) {
    hr = ConvertBitmapSource(s);
    if (FAILED(hr)) KoviLog(operation, "ConvertBitmapSource failed %X\n", hr);
  }
  if (SUCCEEDED(hr)) hr = build();
  if (SUCCEEDED(hr)) {
    UINT w = 0, h = 0;
    // A failing GetSize is logged but doesn't fail the call; the width and height are then
    // reported as 0. A failing GetResolution, in contrast, becomes the result of the whole call.
    HRESULT size = s->convertedSource->GetSize(&w, &h);
    if (FAILED(size)) KoviLog(operation, "GetSize failed %X\n", size);
    if (width) *width = static_cast<int32_t>(w);
    if (height) *height = static_cast<int32_t>(h);
    double x = 0, y = 0;
    hr = s->convertedSource->GetResolution(&x, &y);
    if (FAILED(hr)) {
      KoviLog(operation, "GetResolution failed %X\n", hr);
    } else {
      if (xdpi) *xdpi = Dpi(x);
      if (ydpi) *ydpi = Dpi(y);
    }
  }
  // A failing answer leaves no bitmap with the caller.
  if (FAILED(hr) && made && *made) {
    // Reached when `build` made a bitmap but GetResolution then failed. The pixel pointer dies
    // with the bitmap, which is why FrameToDib clears its `bits` on failure.
    DeleteObject(*made);
    *made = nullptr;
  }
  // For an unconverted frame both fields share a single reference. Without this line it would be
  // released twice.
  if (s->convertedSource == s->frameSource) s->convertedSource = nullptr;
  ReleaseOnce(s->convertedSource);
  ReleaseOnce(s->frameSource);
  if (FAILED(hr)) KoviLog(operation, "FAILED %X\n", hr);
  else
    KoviLog(operation, "Width %d - Height %d - X-Res %d - Y-Res %d", width ? *width : 0, height ? *height : 0,
            xdpi ? *xdpi : 0, ydpi ? *ydpi : 0);
  return hr;
}

// Encoder options, one property each; the platform may refuse one, which
// the caller ignores.
void WriteEncoderOptions(IPropertyBag2* bag, IWICMetadataQueryWriter* meta, const GUID& container, int32_t option,
                         int32_t depth) {
  // Callers must have checked `bag` for null. The copy is there because Write takes a non-const
  // VARIANT; the values are plain numbers, so nothing has to be cleared afterwards.
  auto write = [&](const wchar_t* name, VARTYPE type, const VARIANT& v) {
    PROPBAG2 p{};
    p.dwType = PROPBAG2_TYPE_DATA;
    p.vt = type;
    p.pstrName = const_cast<LPOLESTR>(name);
    VARIANT copy = v;
    bag->Write(1, &p, &copy);
  };
  auto quality = [&]() {
    // Maps a percentage to the 0.0 to 1.0 range of the encoder: 75 gives 0.75. Anything outside 0
    // to 100, such as -1, counts as 100 and gives 1.0.
    int32_t q = option < 0 || option > 100 ? 100 : option;
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_R4;
    v.fltVal = static_cast<float>(q) / 100.0f;
    return v;
  };
  auto byteValue = [](BYTE b) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_UI1;
    v.bVal = b;
    return v;
  };
  if (Same(container, GUID_ContainerFormatJpeg)) {
    if (bag) {
      write(L"ImageQuality", VT_R4, quality());
      write(L"JpegYCrCbSubsampling", VT_UI1, byteValue(0));
    }
  } else if (Same(container, GUID_ContainerFormatTiff)) {
    if (!bag) return;
    // The meaning of `option` depends on the depth. For 1-bit TIFF pages it picks a compression
    // method, 4 giving CCITT4, since the RLE and CCITT methods take only bilevel pixels. For other
    // depths 0 means LZW and any other value is read as a quality.
    if (depth == 1) {
      // Option 5 and anything else outside 0-4 leave the choice to the platform.
      static const BYTE kMethods[] = {WICTiffCompressionLZW, WICTiffCompressionNone, WICTiffCompressionRLE,
                                      WICTiffCompressionCCITT3, WICTiffCompressionCCITT4};
      BYTE m = option >= 0 && option <= 4 ? kMethods[option] : static_cast<BYTE>(WICTiffCompressionDontCare);
      write(L"TiffCompressionMethod", VT_UI1, byteValue(m));
    } else if (option == 0) {
      write(L"TiffCompressionMethod", VT_UI1, byteValue(WICTiffCompressionLZW));
    } else {
      write(L"CompressionQuality", VT_R4, quality());
    }
  } else if (Same(container, GUID_ContainerFormatGif) && meta) {
    static BYTE kApplication[] = {'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0'};
    static BYTE kLoop[] = {3, 1, 0, 0, 0};
    PROPVARIANT v;
    PropVariantInit(&v);
    v.vt = VT_UI1 | VT_VECTOR;
    // The variant only points at the static arrays, so it must not be passed to PropVariantClear,
    // which would try to free them.
    v.caub.cElems = sizeof kApplication;
    v.caub.pElems = kApplication;
    meta->SetMetadataByName(L"/appext/Application", &v);
    v.caub.cElems = sizeof kLoop;
    v.caub.pElems = kLoop;
    meta->SetMetadataByName(L"/appext/Data", &v);
  }
}

bool IsIndexed(const GUID& f) {
  return Same(f, GUID_WICPixelFormat1bppIndexed) || Same(f, GUID_WICPixelFormat2bppIndexed) ||
         Same(f, GUID_WICPixelFormat4bppIndexed) || Same(f, GUID_WICPixelFormat8bppIndexed);
}

// The section's own colour table, given to the platform bitmap: a bitmap
// made from an indexed section may otherwise come without a palette, and
// an indexed frame cannot then be written.
void GiveSectionColours(IWICImagingFactory* f, HBITMAP bitmap, IWICBitmap* wic) {
  DIBSECTION ds{};
  // GetObjectW fills a whole DIBSECTION only for a DIB section; for a device-dependent bitmap it
  // returns a smaller size. Such bitmaps, and those above 8 bits, have no colour table to read, so
  // the platform bitmap is left as it was.
  if (GetObjectW(bitmap, sizeof ds, &ds) != sizeof ds || ds.dsBm.bmBitsPixel > 8) return;
  HDC dc = CreateCompatibleDC(nullptr);
  if (!dc) return;
  // GetDIBColorTable reads from the bitmap selected into the DC, so the caller's bitmap must not
  // be selected into another DC at that time. It is deselected again before the DC is deleted.
  HGDIOBJ old = SelectObject(dc, bitmap);
  RGBQUAD table[256];
  UINT n = GetDIBColorTable(dc, 0, 256, table);
  SelectObject(dc, old);
  DeleteDC(dc);
  if (!n) return;
  WICColor colours[256];
  // Alpha is forced to 255 because GDI doesn't maintain rgbReserved, which is usually 0 and would
  // make the colours transparent. Pure red becomes 0xFFFF0000.
  for (UINT i = 0; i < n; ++i)
    colours[i] = 0xFF000000u | (uint32_t(table[i].rgbRed) << 16) | (uint32_t(table[i].rgbGreen) << 8) |
                 table[i].rgbBlue;
  IWICPalette* p = nullptr;
  if (SUCCEEDED(f->CreatePalette(&p))) {
    if (SUCCEEDED(p->InitializeCustom(colours, n))) wic->SetPalette(p);
    p->Release();
  }
}

}  // namespace

// Fills only the header and colour table, without reading the frame's pixels. No bitmap is made,
// so ReadFrame gets null for `made` and has nothing to delete.
HRESULT FrameToBitmapInfo(CodecSession* s, uint32_t frame, BITMAPINFO* info, int32_t* width, int32_t* height,
                          int32_t* xdpi, int32_t* ydpi) {
  return ReadFrame(
      s, "GetBITMAPINFOforFrame", frame, width, height, xdpi, ydpi,
      [&] { return GetBITMAPINFOFromBitmapSource(s, info); }, nullptr);
}

HRESULT FrameToDib(CodecSession* s, uint32_t frame, HBITMAP* bitmap, BITMAPINFO* info, int32_t* width,
                   int32_t* height, int32_t* xdpi, int32_t* ydpi, void** bits) {
  *bitmap = nullptr;
  // The bitmap handle is cleared before this call because ReadFrame deletes whatever `made` points
  // to on failure, even when the frame couldn't be fetched and the lambda never ran.
  HRESULT hr = ReadFrame(
      s, "CreateDIBforFrame", frame, width, height, xdpi, ydpi,
      [&] {
        HRESULT r = CreateDIBSectionFromBitmapSource(s, info, bitmap, bits);
        if (FAILED(r)) KoviLog("CreateDIBforFrame", "CreateDIBSectionFromBitmapSource failed %X\n", r);
        return r;
      },
      bitmap);
  if (FAILED(hr) && bits) *bits = nullptr;
  return hr;
}

HRESULT BitmapToFrame(CodecSession* s, HBITMAP bitmap, int32_t width, int32_t height, int32_t xdpi, int32_t ydpi,
                      int32_t depth, int32_t option, const uint8_t* transparentBgr) {
  GUID container{};
  HRESULT hr = s->encoder->GetContainerFormat(&container);
  if (FAILED(hr)) return hr;
  // An in-memory TIFF encoder takes a single frame here; a second one is refused before anything
  // is created, so there is nothing to release.
  if (s->encoderInMemory && s->framesWritten > 0 && Same(container, GUID_ContainerFormatTiff)) return E_FAIL;
  IWICBitmapFrameEncode* frame = nullptr;
  IPropertyBag2* bag = nullptr;
  IWICMetadataQueryWriter* meta = nullptr;
  IWICBitmap* wic = nullptr;
  IWICBitmapSource* source = nullptr;
  IWICPalette* palette = nullptr;
  hr = s->encoder->CreateNewFrame(&frame, &bag);
  // The result is ignored on purpose of flow: `meta` stays null for containers without such a
  // writer, and WriteEncoderOptions checks for that.
  s->encoder->GetMetadataQueryWriter(&meta);
  // The transparent colour is honoured for PNG only. Clearing the pointer here spares the branches
  // below a container check.
  if (!Same(container, GUID_ContainerFormatPng)) transparentBgr = nullptr;
  if (SUCCEEDED(hr)) {
    // The options must be in the bag before Initialize, which is the call that reads them. Size
    // and resolution can be set only after it.
    WriteEncoderOptions(bag, meta, container, option, depth);
    hr = frame->Initialize(bag);
    if (SUCCEEDED(hr)) hr = frame->SetSize(static_cast<UINT>(width), static_cast<UINT>(height));
    if (SUCCEEDED(hr)) hr = frame->SetResolution(static_cast<double>(xdpi), static_cast<double>(ydpi));
  }
  if (SUCCEEDED(hr)) hr = s->factory->CreateBitmapFromHBITMAP(bitmap, nullptr, WICBitmapIgnoreAlpha, &wic);
  bool rowRoad = false;
  if (SUCCEEDED(hr)) {
    if (depth == 1 || depth == 8) {
      s->frameFormat = depth == 1 ? GUID_WICPixelFormat1bppIndexed : GUID_WICPixelFormat8bppIndexed;
      GiveSectionColours(s->factory, bitmap, wic);
      hr = s->factory->CreatePalette(&palette);
      // If the bitmap has no palette to copy, one is computed from its pixels, with 2 or 256
      // colours to suit the depth.
      if (SUCCEEDED(hr) && FAILED(wic->CopyPalette(palette)))
        hr = palette->InitializeFromBitmap(wic, depth == 1 ? 2 : 256, FALSE);
      if (SUCCEEDED(hr) && transparentBgr) {
        WICColor colours[256];
        UINT n = 0;
        hr = palette->GetColors(256, colours, &n);
        // transparentBgr is in blue, green, red order, and blue is the low byte of a WICColor.
        // With {255, 0, 255} the entry 0xFFFF00FF matches and becomes 0x00FF00FF. Every matching
        // entry loses its alpha, so duplicates of the colour turn transparent too.
        for (UINT i = 0; SUCCEEDED(hr) && i < n; ++i) {
          uint32_t c = colours[i];
          if ((c & 0xFF) == transparentBgr[0] && ((c >> 8) & 0xFF) == transparentBgr[1] &&
              ((c >> 16) & 0xFF) == transparentBgr[2])
            colours[i] = c & 0x00FFFFFFu;
        }
        if (SUCCEEDED(hr)) hr = palette->InitializeCustom(colours, n);
      }
      if (SUCCEEDED(hr)) hr = frame->SetPalette(palette);
    } else if (depth == 24 && transparentBgr) {
      // This branch writes and commits the frame itself, so the common ending below must be
      // skipped; committing twice would fail.
      rowRoad = true;
      s->frameFormat = GUID_WICPixelFormat32bppBGRA;
      IWICBitmapSource* bgra = nullptr;
      hr = WICConvertBitmapSource(GUID_WICPixelFormat32bppBGRA, wic, &bgra);
      if (SUCCEEDED(hr)) {
        WICPixelFormatGUID asked = s->frameFormat;
        hr = frame->SetPixelFormat(&asked);
        // SetPixelFormat may replace the requested format with the nearest one the encoder
        // supports. The rows below are laid out as four bytes per pixel, so any other format is
        // refused.
        if (SUCCEEDED(hr) && !Same(asked, GUID_WICPixelFormat32bppBGRA)) hr = E_FAIL;
      }
      if (SUCCEEDED(hr)) {
        std::vector<BYTE> row(static_cast<size_t>(width) * 4);
        // WritePixels continues where the previous call stopped, so the rows must go in order from
        // the top. Working a row at a time keeps the buffer at width * 4 bytes, 256 for a width of
        // 64.
        for (int32_t y = 0; y < height && SUCCEEDED(hr); ++y) {
          WICRect r = {0, y, width, 1};
          hr = bgra->CopyPixels(&r, static_cast<UINT>(row.size()), static_cast<UINT>(row.size()), row.data());
          for (int32_t x = 0; SUCCEEDED(hr) && x < width; ++x) {
            BYTE* p = &row[size_t(x) * 4];
            // An exact match on all three channels gives alpha 0, anything else 255; there are no
            // values in between.
            p[3] = p[0] == transparentBgr[0] && p[1] == transparentBgr[1] && p[2] == transparentBgr[2] ? 0 : 255;
          }
          if (SUCCEEDED(hr)) hr = frame->WritePixels(1, static_cast<UINT>(row.size()), static_cast<UINT>(row.size()),
                                                     row.data());
        }
      }
      if (bgra) bgra->Release();
      if (SUCCEEDED(hr)) hr = frame->Commit();
    } else if (depth == 24) {
      s->frameFormat = GUID_WICPixelFormat24bppBGR;
    } else {
      hr = E_FAIL;
    }
  }
  if (SUCCEEDED(hr) && !rowRoad) {
    // A copy is passed because SetPixelFormat overwrites it with the format actually taken.
    // s->frameFormat keeps the one requested.
    WICPixelFormatGUID asked = s->frameFormat;
    hr = frame->SetPixelFormat(&asked);
    GUID own{};
    if (SUCCEEDED(hr)) hr = wic->GetPixelFormat(&own);
    if (SUCCEEDED(hr)) {
      // An indexed page for a container that took another format (JPEG)
      // is written from 32-bit BGRA, the one road from indexed pixels that
      // every converter has.
      if (IsIndexed(own) && !Same(asked, own) && !IsIndexed(asked)) {
        hr = WICConvertBitmapSource(GUID_WICPixelFormat32bppBGRA, wic, &source);
      } else {
        source = wic;
        // `source` and `wic` are now the same object and both are released at the end, so the
        // second pointer needs its own reference.
        source->AddRef();
      }
    }
    if (SUCCEEDED(hr)) hr = frame->WriteSource(source, nullptr);
    if (SUCCEEDED(hr)) hr = frame->Commit();
  }
  // Counts only frames that were committed, the number the TIFF check at the top relies on. The
  // encoder itself isn't committed in this function.
  if (SUCCEEDED(hr)) ++s->framesWritten;
  ReleaseOnce(source);
  ReleaseOnce(palette);
  ReleaseOnce(wic);
  ReleaseOnce(bag);
  ReleaseOnce(frame);
  ReleaseOnce(meta);
  return hr;
}

}  // namespace kovi
