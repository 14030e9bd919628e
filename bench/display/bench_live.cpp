// Live progress items repainted at a report rate: per report the plug-ins'
// data list of n elements is stored (host service 5), collected as the
// main loop's repaint does it, and a region of n live texts (each one
// element of that list) is measured, placed and painted into a memory
// bitmap; against the same passes over an image of the same n texts
// written as plain text, which a program would publish instead. Rows at
// 10x steps of n; a ratio near 1 means the live selection adds nothing
// that grows with the list. 20 reports a row.
#include "../bench_timing.h"
#include <windows.h>

#include <cstdio>
#include <string>

#include "live_data.h"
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

// A vertical list (Av) of n elements: live texts "ZO k", or the texts "k".
std::string ListImage(int n, bool live) {
  std::string s = "\x05\x10\x01";
  for (int k = 0; k < n; ++k) {
    if (k) s += '\x03';
    if (live) s += "\x05\xB2";
    s += std::to_string(k);
  }
  return s + '\x02';
}

std::string DataList(int n) {
  std::string s = "\x01";
  for (int k = 0; k < n; ++k) s += (k ? "\x03" : "") + std::to_string(k);
  return s + '\x02';
}

void Render(const std::string& image, HDC mem) {
  vorka::RegionCache c;
  c.working = image;
  vorka::PassSetup p = {vorka::kRegionOffWindowId, nullptr, mem, 0, 0, 0, true};
  vorka::MeasureRegionImage(p, c);
  vorka::LayoutRegionItems(p, c, static_cast<int>(c.width), static_cast<int>(c.height));
  vorka::PaintRegionItems(p, c, mem, 0, 0, nullptr);
  GdiFlush();
}

}  // namespace

int main() {
  using namespace vorka;
  HDC screen = GetDC(nullptr);
  std::printf("%-8s %12s %12s %8s\n", "items", "live ms", "plain ms", "ratio");
  for (int n : {10, 100, 1000}) {
    std::string live = ListImage(n, true), plain = ListImage(n, false), data = DataList(n);
    RegionCache probe;
    probe.working = plain;
    PassSetup s = {kRegionOffWindowId, nullptr, MeasureDC(), 0, 0, 0, true};
    MeasureRegionImage(s, probe);
    HDC mem = CreateCompatibleDC(screen);
    HBITMAP bm = CreateCompatibleBitmap(screen, static_cast<int>(probe.width), static_cast<int>(probe.height));
    HGDIOBJ old = SelectObject(mem, bm);
    double liveTime = Best(5, [&] {
      for (int r = 0; r < 20; ++r) {
        SetProgressData(reinterpret_cast<const uint8_t*>(data.data()), static_cast<uint32_t>(data.size()));
        RepaintLiveRegions();
        Render(live, mem);
      }
    });
    double plainTime = Best(5, [&] {
      for (int r = 0; r < 20; ++r) Render(plain, mem);
    });
    std::printf("%-8d %12.3f %12.3f %8.2f\n", n, liveTime * 1e3, plainTime * 1e3, liveTime / plainTime);
    SelectObject(mem, old);
    DeleteObject(bm);
    DeleteDC(mem);
  }
  ReleaseDC(nullptr, screen);
  return 0;
}
