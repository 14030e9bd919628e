// Pages printed through the print request the band built-ins send (header,
// body and footer of each page laid out and painted at printer scale, then
// the page ended), against the same GDI work done directly into a DC of
// the same printer: the page and band fills, the frame lines and one text
// run per band in a font made once at the printer's height. Both sides
// open and close their job in the measured time; the printer is the tests'
// own (a PostScript port into a file). Rows at 1, 10 and 100 pages; a
// ratio of 2.0 means twice the reference's time.
#include "../bench_timing.h"
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "display.h"
#include "gui_request.h"
#include "test_printer.h"

namespace vorka {
HANDLE DisplayMutex = nullptr;
void KeepDroppedFiles(void*) {}
}  // namespace vorka

namespace {

const std::string kOpen = "\x01" "Bench\x03\x03P\x03" "D\x02";
const std::string kTexts[3] = {"Page header", "Body of the page", "Page footer"};
const uint32_t kCodes[3] = {'H', 'B', 'F'};

int32_t Print(uint32_t code, const std::string& value) {
  const uint8_t* s = reinterpret_cast<const uint8_t*>(value.data());
  return vorka::RequestGuiOperation(vorka::GuiRequestKind::Print, code, s, s + value.size());
}

bool PrintPages(int pages) {
  if (Print(1, kOpen) <= 0) return false;
  for (int p = 0; p < pages; ++p) {
    for (int k = 0; k < 3; ++k) Print(kCodes[k], kTexts[k]);
    Print(3, "");
  }
  Print(2, "");
  return true;
}

void FillBox(HDC dc, HBRUSH brush, int x, int y, int w, int h) {
  RECT r = {x, y, x + w, y + h};
  FillRect(dc, &r, brush);
}

void FrameBox(HDC dc, HBRUSH light, HBRUSH dark, int x, int y, int w, int h, int f) {
  FillBox(dc, light, x, y, w, f);
  FillBox(dc, light, x, y, f, h);
  FillBox(dc, dark, x, y + h - f, w, f);
  FillBox(dc, dark, x + w - f, y, f, h);
}

// The reference: the page, its three boxes and texts by the same geometry.
bool DrawPages(const std::string& printer, int pages) {
  HDC dc = CreateDCA("WINSPOOL", printer.c_str(), nullptr, nullptr);
  if (!dc) return false;
  int hres = GetDeviceCaps(dc, HORZRES), vres = GetDeviceCaps(dc, VERTRES);
  int hsize = GetDeviceCaps(dc, HORZSIZE), vsize = GetDeviceCaps(dc, VERTSIZE);
  int factor = vres * 256 / (vsize * 8), f = factor / 256, gap = 3 * factor / 256;
  int width = hres - 16, height = vres - 16, band = height / 32;
  int fontHeight = 10 * MulDiv(hres * 256 / (hsize * 6), 164, 100) / 256;
  HFONT font = CreateFontA(-fontHeight, 0, 0, 0, 400, FALSE, FALSE, FALSE, 0, OUT_STRING_PRECIS, CLIP_STROKE_PRECIS,
                           DRAFT_QUALITY, VARIABLE_PITCH | FF_SWISS, "Verdana");
  HBRUSH white = CreateSolidBrush(RGB(255, 255, 255)), grey = CreateSolidBrush(RGB(128, 128, 128));
  HGDIOBJ oldFont = SelectObject(dc, font);
  SetBkMode(dc, TRANSPARENT);
  DOCINFOA doc = {};
  doc.cbSize = sizeof doc;
  doc.lpszDocName = "Bench";
  StartDocA(dc, &doc);
  int x = 8 + gap, w = width - 2 * gap;
  int tops[3] = {8 + gap, 8 + gap + band + gap, 8 + height - gap - band};
  int heights[3] = {band, tops[2] - gap - tops[1], band};
  for (int p = 0; p < pages; ++p) {
    StartPage(dc);
    FillBox(dc, white, 8, 8, width, height);
    FrameBox(dc, white, grey, 8, 8, width, height, f);
    for (int k = 0; k < 3; ++k) {
      FillBox(dc, white, x, tops[k], w, heights[k]);
      FrameBox(dc, grey, white, x, tops[k], w, heights[k], f);
      FillBox(dc, white, x + f, tops[k] + f, w - 2 * f, heights[k] - 2 * f);
      SIZE size;
      GetTextExtentPoint32A(dc, kTexts[k].data(), static_cast<int>(kTexts[k].size()), &size);
      TextOutA(dc, x + (w - size.cx) / 2, tops[k] + f, kTexts[k].data(), static_cast<int>(kTexts[k].size()));
    }
    EndPage(dc);
  }
  EndDoc(dc);
  SelectObject(dc, oldFont);
  DeleteDC(dc);
  DeleteObject(font);
  DeleteObject(white);
  DeleteObject(grey);
  return true;
}

}  // namespace

int main() {
  vtest::TestPrinter printer("bench");
  if (!printer.ready()) {
    std::printf("no test printer could be installed\n");
    return 1;
  }
  // Requests run at once on the thread of the window they are sent to.
  HWND window = CreateWindowExA(0, "STATIC", "bench", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
  vorka::SetGuiRequestObjects(nullptr, nullptr, window);
  vorka::InstallPrinting();
  std::printf("%-8s %12s %12s %8s\n", "pages", "print ms", "direct ms", "ratio");
  for (int pages : {1, 10, 100}) {
    bool ok = true;
    // The port's file is emptied between runs, outside the measured time.
    auto measure = [&](auto job) {
      double best = 1e30;
      for (int run = 0; run < 3; ++run) {
        double t = bench::Now();
        ok = job() && ok;
        best = std::min(best, bench::Now() - t);
        printer.Output();
        printer.Clear();
      }
      return best;
    };
    double print = measure([&] { return PrintPages(pages); });
    double direct = measure([&] { return DrawPages(printer.name(), pages); });
    if (!ok) {
      std::printf("printing failed\n");
      return 2;
    }
    std::printf("%-8d %12.2f %12.2f %8.2f\n", pages, print * 1000, direct * 1000, print / direct);
  }
  DestroyWindow(window);
  return 0;
}
