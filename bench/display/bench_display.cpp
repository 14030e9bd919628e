// Measuring, placing and painting a matrix of short text cells with
// backgrounds into a memory bitmap, against the GDI work such a picture
// needs when done directly: per cell one GetTextExtentPoint32A, one PatBlt
// and one TextOutA into a memory DC of the same size. Rows at 10x steps of
// the cell count (40 columns); a ratio of 2.0 means twice the reference's
// time.
#include "../bench_timing.h"
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "render/palette.h"
#include "render/render.h"

// The runtime's start-up owns the display mutex and the shell layer keeps
// dropped files; neither runs here.
namespace vorka {
HANDLE DisplayMutex = nullptr;
void KeepDroppedFiles(void*) {}
}  // namespace vorka

namespace {

using bench::Best;
using bench::Now;

constexpr int kColumns = 40;

// {{cell|cell|...}|...} with the matrix token; each cell "r<row>c<col>" on
// background Bd.
std::string MatrixImage(int cells, std::vector<std::string>* texts) {
  std::string s = "\x05\x12\x01";  // Am
  int rows = (cells + kColumns - 1) / kColumns;
  for (int r = 0; r < rows; ++r) {
    if (r) s += '\x03';
    s += '\x01';
    for (int c = 0; c < kColumns && r * kColumns + c < cells; ++c) {
      if (c) s += '\x03';
      std::string t = "r" + std::to_string(r) + "c" + std::to_string(c);
      texts->push_back(t);
      s += "\x05\x24" + t;
    }
    s += '\x02';
  }
  return s + '\x02';
}

}  // namespace

int main() {
  using namespace vorka;
  HDC screen = GetDC(nullptr);
  std::printf("%-8s %12s %12s %8s\n", "cells", "render ms", "GDI ms", "ratio");
  for (int cells : {20, 200, 2000, 20000}) {
    std::vector<std::string> texts;
    std::string image = MatrixImage(cells, &texts);
    RegionCache cache;
    cache.working = image;
    PassSetup s = {kRegionOffWindowId, nullptr, MeasureDC(), 0, 0, 0, true};
    MeasureRegionImage(s, cache);
    int w = static_cast<int>(cache.width), h = static_cast<int>(cache.height);
    HDC mem = CreateCompatibleDC(screen);
    HBITMAP bm = CreateCompatibleBitmap(screen, w, h);
    HGDIOBJ old = SelectObject(mem, bm);
    int runs = cells >= 20000 ? 3 : 7;
    double render = Best(runs, [&] {
      RegionCache c;
      c.working = image;
      PassSetup p = {kRegionOffWindowId, nullptr, mem, 0, 0, 0, true};
      MeasureRegionImage(p, c);
      LayoutRegionItems(p, c, static_cast<int>(c.width), static_cast<int>(c.height));
      PaintRegionItems(p, c, mem, 0, 0, nullptr);
      GdiFlush();
    });
    // The reference: the same text extents, fills and texts, no layout.
    HBRUSH brush = GetColorBrush(14);
    SelectFontIndex(0, mem);
    SetBkMode(mem, TRANSPARENT);
    double gdi = Best(runs, [&] {
      int x = 0, y = 0, col = 0;
      SelectObject(mem, brush);
      for (const std::string& t : texts) {
        SIZE sz;
        GetTextExtentPoint32A(mem, t.data(), static_cast<int>(t.size()), &sz);
        PatBlt(mem, x, y, sz.cx + 8, sz.cy, PATCOPY);
        TextOutA(mem, x + 4, y, t.data(), static_cast<int>(t.size()));
        x += sz.cx + 8;
        if (++col == kColumns) {
          col = 0;
          x = 0;
          y += sz.cy;
        }
      }
      GdiFlush();
    });
    std::printf("%-8d %12.3f %12.3f %8.2f\n", cells, render * 1e3, gdi * 1e3, render / gdi);
    SelectObject(mem, old);
    DeleteObject(bm);
    DeleteDC(mem);
  }
  ReleaseDC(nullptr, screen);
  return 0;
}
