// Two paint paths against the GDI work they stand on, in one run:
// - Pi renders of a region holding one JPEG (SO) against loading and
//   rendering the same file directly through OLE's picture loader, for
//   pictures of 10, 100 and 1000 pixels square (50 renders each);
// - paints of a lettered four-pen frame against four LineTo calls a frame
//   with the pens made once, at 100, 1000 and 10000 frames.
// A ratio of 2.0 means twice the reference's time.
#include "../bench_timing.h"
#include <windows.h>
#include <ocidl.h>
#include <olectl.h>

#include <cstdio>
#include <string>

#include "picture_files.h"
#include "render/palette.h"
#include "render/render.h"
#include "render/slots.h"
#include "render/letter_styles.h"

namespace vorka {
HANDLE DisplayMutex = nullptr;
void KeepDroppedFiles(void*) {}
}

namespace {

using bench::Best;
using bench::Now;

// The reference: the file read into a block, a stream, the loader, Render.
void LoadAndRender(const std::string& path, HDC dc) {
  HANDLE f = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  DWORD size = GetFileSize(f, nullptr), got = 0;
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, size);
  ReadFile(f, GlobalLock(block), size, &got, nullptr);
  GlobalUnlock(block);
  CloseHandle(f);
  IStream* s = nullptr;
  CreateStreamOnHGlobal(block, FALSE, &s);
  IPicture* p = nullptr;
  if (SUCCEEDED(OleLoadPicture(s, static_cast<LONG>(size), FALSE, IID_IPicture, reinterpret_cast<void**>(&p)))) {
    OLE_XSIZE_HIMETRIC w;
    OLE_YSIZE_HIMETRIC h;
    p->get_Width(&w);
    p->get_Height(&h);
    p->Render(dc, 0, 0, MulDiv(w, 96, 2540), MulDiv(h, 96, 2540), 0, h, w, -h, nullptr);
    p->Release();
  }
  s->Release();
  GlobalFree(block);
}

void Pictures(HDC screen) {
  std::printf("%-8s %12s %12s %8s\n", "picture", "Pi ms", "OLE ms", "ratio");
  char folder[MAX_PATH];
  GetTempPathA(MAX_PATH, folder);
  for (int side : {10, 100, 1000}) {
    std::string path = std::string(folder) + "vorka_bench_" + std::to_string(side) + ".jpg";
    vtest::WriteBytes(path, vtest::JpegBytes(side, side, vtest::PatternPixel));
    std::string image = std::string("\x05\xB6") + path;
    const uint8_t* start = reinterpret_cast<const uint8_t*>(image.data());
    double pi = Best(3, [&] {
      for (int k = 0; k < 50; ++k) {
        uint32_t error = 0;
        int32_t slot = vorka::RenderRegionToBitmap(start, start + image.size(), &error);
        if (slot >= 0) vorka::FreeBitmapSlot(static_cast<uint32_t>(slot));
      }
    });
    HDC mem = CreateCompatibleDC(screen);
    HBITMAP bm = CreateCompatibleBitmap(screen, side, side);
    HGDIOBJ old = SelectObject(mem, bm);
    double ole = Best(3, [&] {
      for (int k = 0; k < 50; ++k) LoadAndRender(path, mem);
      GdiFlush();
    });
    SelectObject(mem, old);
    DeleteObject(bm);
    DeleteDC(mem);
    DeleteFileA(path.c_str());
    std::printf("%-8d %12.3f %12.3f %8.2f\n", side, pi * 1e3, ole * 1e3, pi / ole);
  }
}

void Frames(HDC screen) {
  using namespace vorka;
  std::printf("%-8s %12s %12s %8s\n", "frames", "paint ms", "LineTo ms", "ratio");
  const COLORREF colours[4] = {RGB(200, 0, 0), RGB(0, 200, 0), RGB(0, 0, 200), RGB(90, 90, 90)};
  SetLetterStyle(0, 'P', colours, 4);
  HDC mem = CreateCompatibleDC(screen);
  HBITMAP bm = CreateCompatibleBitmap(screen, 100, 40);
  HGDIOBJ old = SelectObject(mem, bm);
  RegionCache cache;
  PaintItem frame = {0, 0, 100, 40, 21, 0x60, 0x5f, 0, 0, 0};
  cache.items.push_back(frame);
  PassSetup s = {kRegionOffWindowId, nullptr, mem, 100, 40, 100, true};
  HPEN pens[4];
  for (int k = 0; k < 4; ++k) pens[k] = CreatePen(PS_SOLID, 0, colours[k]);
  for (int n : {100, 1000, 10000}) {
    double paint = Best(5, [&] {
      for (int k = 0; k < n; ++k) PaintRegionItems(s, cache, mem, 0, 0, nullptr);
      GdiFlush();
    });
    double lines = Best(5, [&] {
      for (int k = 0; k < n; ++k) {
        SelectObject(mem, pens[0]);
        MoveToEx(mem, 0, 39, nullptr);
        LineTo(mem, 0, -1);
        SelectObject(mem, pens[1]);
        MoveToEx(mem, 0, 0, nullptr);
        LineTo(mem, 100, 0);
        SelectObject(mem, pens[2]);
        MoveToEx(mem, 99, 0, nullptr);
        LineTo(mem, 99, 40);
        SelectObject(mem, pens[3]);
        MoveToEx(mem, 0, 39, nullptr);
        LineTo(mem, 100, 39);
      }
      GdiFlush();
    });
    std::printf("%-8d %12.3f %12.3f %8.2f\n", n, paint * 1e3, lines * 1e3, paint / lines);
  }
  SelectObject(mem, old);
  for (HPEN p : pens) DeleteObject(p);
  DeleteObject(bm);
  DeleteDC(mem);
  FreeAllLetterStyles();
}

}  // namespace

int main() {
  CoInitialize(nullptr);
  HDC screen = GetDC(nullptr);
  Pictures(screen);
  Frames(screen);
  ReleaseDC(nullptr, screen);
  return 0;
}
