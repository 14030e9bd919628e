// The viewer's paint of a 24-bit page fitted to an 800 x 600 display
// against one StretchBlt of the same bitmap per frame (50 frames, page sizes
// in 10x steps of pixels up to A4 at 300 dpi); a page's annotations (every
// shape type, a freehand stroke and a text line per twelve records) drawn
// into a DIB section against the same GDI calls issued directly with one
// pen and one brush per record, at 10, 100 and 1000 records; a 20-page
// one-bit document printed to the prefix's file printer against the same
// StretchDIBits calls into a DC of that printer. A ratio of 2.0 means twice
// the reference time.
#include "../bench_timing.h"
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "annotations.h"
#include "image.h"
#include "print.h"
#include "viewer.h"

namespace {

using bench::Now;

using bench::Best;

std::string List(const std::vector<std::string>& e) {
  std::string s = "\x01";
  for (size_t i = 0; i < e.size(); ++i) s += (i ? "\x03" : "") + e[i];
  return s + "\x02";
}

const char* const kTypes[] = {"Arrow", "Cross", "Triangle", "Line", "Mark", "Oval", "Rectangle", "Right Triangle",
                              "Valid", "Draw", "Text", "Oval"};

std::string Markup(int count) {
  std::vector<std::string> records;
  for (int i = 0; i < count; ++i) {
    const char* t = kTypes[i % 12];
    int y = 200 + (i * 37) % 6000, x = 200 + (i * 53) % 6000;
    std::string data = strcmp(t, "Draw") == 0 ? List({"0", "0", "300", "600", "900", "300", "1200", "900"})
                       : strcmp(t, "Text") == 0 ? "note"
                                                : "";
    records.push_back(List({t, "Blue", "Yellow", std::to_string(y), std::to_string(x), std::to_string(y + 900),
                            std::to_string(x + 1400), "144", "0", "0", data}));
  }
  return List(records);
}

// The same drawing as plain GDI calls: corners converted, a pen and a brush
// per record, the shape call.
void Direct(HDC dc, int count, int res) {
  for (int i = 0; i < count; ++i) {
    int y = 200 + (i * 37) % 6000, x = 200 + (i * 53) % 6000;
    int X0 = MulDiv(x, res, 7200), Y0 = MulDiv(y, res, 7200);
    int X1 = MulDiv(x + 1400, res, 7200), Y1 = MulDiv(y + 900, res, 7200);
    LOGBRUSH lb = {BS_SOLID, RGB(0, 0, 0xD8), 0};
    HPEN pen = ExtCreatePen(PS_GEOMETRIC | PS_SOLID | PS_INSIDEFRAME | PS_ENDCAP_FLAT | PS_JOIN_MITER,
                            DWORD(MulDiv(144, res, 7200)), &lb, 0, nullptr);
    HBRUSH brush = CreateSolidBrush(RGB(0xFF, 0xFF, 0xAC));
    HGDIOBJ op = SelectObject(dc, pen), ob = SelectObject(dc, brush);
    POINT p[7] = {{X0, Y1}, {X1, Y1}, {(X0 + X1) / 2, Y0}, {X0, Y0}, {X1, Y0}, {X0, Y1}, {X1, Y1}};
    switch (i % 4) {
      case 0: Ellipse(dc, X0, Y0, X1, Y1); break;
      case 1: Rectangle(dc, X0, Y0, X1, Y1); break;
      case 2: Polygon(dc, p, 7); break;
      default: Polygon(dc, p, 3); break;
    }
    SelectObject(dc, op);
    SelectObject(dc, ob);
    DeleteObject(pen);
    DeleteObject(brush);
  }
}

}  // namespace

int main() {
  using namespace zimage;
  if (!InitDisplayContext()) return 1;
  const int W = 900, H = 900, res = 100;
  BITMAPINFO bi = {};
  bi.bmiHeader.biSize = sizeof bi.bmiHeader;
  bi.bmiHeader.biWidth = W;
  bi.bmiHeader.biHeight = -H;
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 24;
  void* bits = nullptr;
  HDC dc = CreateCompatibleDC(nullptr);
  HBITMAP section = CreateDIBSection(dc, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  SelectObject(dc, section);
  uint8_t* pageBits = nullptr;
  HBITMAP page = CreatePageSection(W, H, 24, nullptr, 0, &pageBits);
  PageValues v;
  v.bitmap = page;
  v.bits = pageBits;
  v.depth = 24;
  v.width = W;
  v.height = H;
  v.piy = v.pix = res;
  v.filename = "bench";
  InsertPage(0, v);
  printf("%-34s %10s %12s %8s\n", "annotations drawn", "records", "seconds", "ratio");
  for (int count : {10, 100, 1000}) {
    std::string m = Markup(count);
    if (ParseMarkup((const uint8_t*)m.data(), uint32_t(m.size())) != m.size()) return 2;
    int runs = count >= 1000 ? 5 : 20;
    double plugin = Best(runs, [&] {
      DrawAnnotations(0, dc, res, res, 0, 0, false);
      GdiFlush();
    });
    double direct = Best(runs, [&] {
      Direct(dc, count, res);
      GdiFlush();
    });
    printf("%-34s %10d %12.6f %8.2f\n", "DrawAnnotations / direct GDI", count, plugin, plugin / direct);
  }
  DeleteAllPages();
  // The viewer's paint of a fitted page: only the shown part is stretched.
  printf("%-34s %10s %12s %8s\n", "fitted page painted, 50 frames", "pixels", "seconds", "ratio");
  const int CW = 800, CH = 600;
  bi.bmiHeader.biWidth = CW;
  bi.bmiHeader.biHeight = -CH;
  HBITMAP screen = CreateDIBSection(dc, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  SelectObject(dc, screen);
  g_viewer.clientW = CW;
  g_viewer.clientH = CH;
  const uint32_t sizes[][2] = {{248, 351}, {784, 1109}, {2480, 3508}};
  for (const auto& sz : sizes) {
    uint8_t* pb = nullptr;
    HBITMAP pbmp = CreatePageSection(sz[0], sz[1], 24, nullptr, 0, &pb);
    for (size_t i = 0; i < size_t(RowBytes(24, sz[0])) * sz[1]; ++i) pb[i] = uint8_t(i * 7);
    PageValues pv;
    pv.bitmap = pbmp;
    pv.bits = pb;
    pv.depth = 24;
    pv.width = sz[0];
    pv.height = sz[1];
    pv.piy = pv.pix = 300;
    pv.filename = "bench";
    InsertPage(0, pv);
    FitWhole(0);
    int dw = DisplayedWidth(g_doc->pages[0]), dh = DisplayedHeight(g_doc->pages[0]);
    double paint = Best(3, [&] {
      for (int f = 0; f < 50; ++f) PaintPage(dc, false);
      GdiFlush();
    });
    HDC src = CreateCompatibleDC(nullptr);
    HGDIOBJ old = SelectObject(src, pbmp);
    double stretch = Best(3, [&] {
      for (int f = 0; f < 50; ++f) {
        // The paint's own mode: HALFTONE when shrinking, else COLORONCOLOR.
        SetStretchBltMode(dc, dw <= int(sz[0]) && dh <= int(sz[1]) ? HALFTONE : COLORONCOLOR);
        StretchBlt(dc, 0, 0, dw, dh, src, 0, 0, int(sz[0]), int(sz[1]), SRCCOPY);
      }
      GdiFlush();
    });
    SelectObject(src, old);
    DeleteDC(src);
    printf("%-34s %10u %12.6f %8.2f\n", "PaintPage / StretchBlt", sz[0] * sz[1], paint, paint / stretch);
    DeleteAllPages();
  }
  DeleteObject(screen);
  DeleteDC(dc);
  // Printing a 20-page one-bit document to the prefix's file printer (the
  // tests' "Vorka File Printer") against the same StretchDIBits calls into
  // the same kind of printer DC.
  const char printer[] = "Vorka File Printer";
  HDC probe = CreateDCA("WINSPOOL", printer, nullptr, nullptr);
  if (!probe) {
    printf("no file printer \"%s\" in this prefix: printing not measured\n", printer);
    return 0;
  }
  DeleteDC(probe);
  printf("%-34s %10s %12s %8s\n", "20 one-bit pages printed", "pixels", "seconds", "ratio");
  const uint32_t psizes[][2] = {{80, 104}, {255, 330}, {807, 1043}};
  for (const auto& sz : psizes) {
    RGBQUAD bw[2] = {{0, 0, 0, 0}, {255, 255, 255, 0}};
    for (int k = 0; k < 20; ++k) {
      uint8_t* pb = nullptr;
      HBITMAP pbmp = CreatePageSection(sz[0], sz[1], 1, bw, 2, &pb);
      for (size_t i = 0; i < size_t(RowBytes(1, sz[0])) * sz[1]; ++i) pb[i] = uint8_t(0xF0 ^ (i * 13 + k));
      PageValues pv;
      pv.bitmap = pbmp;
      pv.bits = pb;
      pv.depth = 1;
      pv.width = sz[0];
      pv.height = sz[1];
      pv.piy = pv.pix = 100;
      pv.filename = "bench";
      InsertPage(g_doc->count, pv);
    }
    PrintRequest q;
    q.printerMode = 1;
    q.printer = printer;
    q.first = 1;
    q.last = q.highest = 20;
    double plugin = Best(1, [&] { PrintPages(q, nullptr); });
    double direct = Best(1, [&] {
      HDC pdc = CreateDCA("WINSPOOL", printer, nullptr, nullptr);
      DOCINFOA di = {};
      di.cbSize = sizeof di;
      di.lpszDocName = "bench";
      StartDocA(pdc, &di);
      int ph = 0, pw = 0;
      PrintSize(sz[1], sz[0], 100, 100, false, GetDeviceCaps(pdc, LOGPIXELSY), GetDeviceCaps(pdc, LOGPIXELSX),
                GetDeviceCaps(pdc, VERTRES), GetDeviceCaps(pdc, HORZRES), &ph, &pw);
      struct {
        BITMAPINFOHEADER h;
        RGBQUAD c[2];
      } info = {};
      InitBitmapInfo(&info.h, LONG(sz[0]), -LONG(sz[1]), 1, 1, BI_RGB, 0, 0, 0, 2, 2);
      info.c[1] = bw[1];
      for (uint32_t k = 0; k < 20; ++k) {
        StartPage(pdc);
        SetStretchBltMode(pdc, BLACKONWHITE);
        StretchDIBits(pdc, 0, 0, pw, ph, 0, 0, int(sz[0]), int(sz[1]), g_doc->pages[k].bits, (BITMAPINFO*)&info,
                      DIB_RGB_COLORS, SRCCOPY);
        EndPage(pdc);
      }
      EndDoc(pdc);
      DeleteDC(pdc);
    });
    printf("%-34s %10u %12.6f %8.2f\n", "PrintPages / StretchDIBits", sz[0] * sz[1], plugin, plugin / direct);
    DeleteAllPages();
  }
  DeleteObject(section);
  return 0;
}
