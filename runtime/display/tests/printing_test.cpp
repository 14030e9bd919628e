// Printing from programs run by Vorka.exe to a test printer of our own in
// the prefix, whose port appends every job to a Unix file read back here.
#include <windows.h>
#include <winspool.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process.h"
#include "program_output.h"
#include "test_printer.h"
#include "vorka_program.h"

namespace {

using vtest::InstalledPrinters;
using vtest::Shown;
using vtest::TestPrinter;
using vtest::ZeroPaperPpd;

vtest::ProcessResult RunPrinting(const std::string& name, const std::string& code) {
  std::string codeset = vtest::PackMember0("vorka_print_" + name, code);
  EXPECT_FALSE(codeset.empty());
  return vtest::RunVorka(codeset, "", {}, 30000);
}


bool Has(const std::string& text, const std::string& wanted) { return text.find(wanted) != std::string::npos; }

// What the driver drew on a page, in its page coordinates (y downwards):
// filled rectangles (a "moveto" and three "rlineto" then a colour and
// "fill") and the starts of text runs (a "moveto" before glyphs).
struct Fill {
  long x, y, w, h;
  double grey;  // the red part of the colour: 1 white, 0.5 the frame shade
};
struct PageMarks {
  std::vector<Fill> fills;
  std::vector<std::pair<long, long>> texts;
};
PageMarks ReadPage(const std::string& ps) {
  PageMarks page;
  std::istringstream in(ps);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  for (size_t k = 0; k + 1 < lines.size(); ++k) {
    long x = 0, y = 0, w = 0, h = 0, zero = 0;
    if (sscanf(lines[k].c_str(), "%ld %ld moveto", &x, &y) != 2 || lines[k].find("moveto") == std::string::npos) continue;
    if (k + 7 < lines.size() && sscanf(lines[k + 1].c_str(), "%ld %ld rlineto", &w, &zero) == 2 &&
        sscanf(lines[k + 2].c_str(), "%ld %ld rlineto", &zero, &h) == 2) {
      double r = -1, g = 0, b = 0;
      for (size_t j = k + 3; j < k + 8 && j < lines.size(); ++j)
        if (sscanf(lines[j].c_str(), "%lf %lf %lf setrgbcolor", &r, &g, &b) == 3) break;
      page.fills.push_back({x, y, w, h, r});
    } else {
      for (size_t j = k + 1; j < lines.size() && lines[j].find("moveto") == std::string::npos; ++j)
        if (lines[j].find("glyphshow") != std::string::npos) {
          page.texts.push_back({x, y});
          break;
        }
    }
  }
  return page;
}

bool HasFill(const PageMarks& page, long x, long y, long w, long h, double grey) {
  for (const Fill& f : page.fills)
    if (f.x == x && f.y == y && f.w == w && f.h == h && f.grey > grey - 0.02 && f.grey < grey + 0.02) return true;
  return false;
}

// Frame lines: fills one frame width thick.
size_t FrameLines(const PageMarks& page, long width) {
  size_t n = 0;
  for (const Fill& f : page.fills) n += f.w == width || f.h == width;
  return n;
}

// The page as the printing code lays it out, from the printer's caps.
struct PageGeometry {
  long width, height, band, gap, frame, fontHeight;
};
PageGeometry GeometryOf(const std::string& printer) {
  PageGeometry g = {};
  HDC dc = CreateDCA("WINSPOOL", printer.c_str(), nullptr, nullptr);
  if (!dc) return g;
  long hres = GetDeviceCaps(dc, HORZRES), vres = GetDeviceCaps(dc, VERTRES);
  long hsize = GetDeviceCaps(dc, HORZSIZE), vsize = GetDeviceCaps(dc, VERTSIZE);
  DeleteDC(dc);
  if (!hsize || !vsize) return g;
  long factor = vres * 256 / (vsize * 8);
  g.width = hres - 16;
  g.height = vres - 16;
  g.band = g.height / 32;
  g.gap = 3 * factor / 256;
  g.frame = factor / 256;
  // The default font's slot is 10 points.
  g.fontHeight = 10 * MulDiv(static_cast<int>(hres * 256 / (hsize * 6)), 164, 100) / 256;
  return g;
}

// OP with a document name asks the dialog (confirmed unchanged) and answers
// one copy; the bands and NP make one portrait page titled by the name.
TEST(Printing, ReportWithBandsMakesOnePage) {
  TestPrinter printer("report");
  ASSERT_TRUE(printer.ready());
  vtest::ProcessResult r = RunPrinting("report",
                               "\"head\"@SZ@Px,\"Report\"@OP@Px,\";\"@Px,\"head\"@HP@Px,\";\"@Px,\"foot\"@FP,"
                               "\"body\"@BP,@NP@Px,\";\"@Px,@CP@Px,\"head\"@SZ@Px,\"end\"@Px;");
  EXPECT_EQ(r.exitCode, 0u) << r.err;
  // The screen's fonts measure the text alike before and after the job.
  std::string out = Shown(r.out);
  size_t first = out.find("{1};");
  ASSERT_NE(first, std::string::npos) << out;
  std::string before = out.substr(0, first);
  EXPECT_EQ(out.substr(first), "{1};head;body;" + before + "end");
  EXPECT_EQ(before.front(), '{') << out;
  std::string ps = printer.Output();
  EXPECT_TRUE(Has(ps, "%%Title: Report")) << ps.substr(0, 400);
  EXPECT_TRUE(Has(ps, "%%Orientation: Portrait"));
  EXPECT_TRUE(Has(ps, "%%Pages: 1"));
  // The page's raised frame; the header band at the top, the footer at the
  // bottom and the body between them, each in a sunken frame, a gap apart.
  PageGeometry g = GeometryOf(printer.name());
  ASSERT_GT(g.band, 0);
  PageMarks page = ReadPage(ps);
  long left = 8 + g.gap, inner = g.width - 2 * g.gap;
  long headTop = 8 + g.gap, footTop = 8 + g.height - g.gap - g.band;
  long bodyTop = headTop + g.band + g.gap, bodyBottom = footTop - g.gap;
  EXPECT_TRUE(HasFill(page, 8, 8, g.width, g.frame, 1.0));
  EXPECT_TRUE(HasFill(page, 8, 8 + g.height - g.frame, g.width, g.frame, 0.5));
  for (long top : {headTop, footTop}) {
    EXPECT_TRUE(HasFill(page, left, top, inner, g.band, 1.0)) << top;
    EXPECT_TRUE(HasFill(page, left, top, inner, g.frame, 0.5)) << top;
  }
  EXPECT_TRUE(HasFill(page, left, bodyTop, inner, bodyBottom - bodyTop, 1.0));
  EXPECT_TRUE(HasFill(page, left, bodyTop, inner, g.frame, 0.5));
  // The texts in the order printed (head, foot, body), each in its box, in
  // the fonts made for the printer.
  ASSERT_EQ(page.texts.size(), 3u);
  EXPECT_GT(page.texts[0].second, headTop);
  EXPECT_LT(page.texts[0].second, headTop + g.band);
  EXPECT_GT(page.texts[1].second, footTop);
  EXPECT_LT(page.texts[1].second, footTop + g.band);
  EXPECT_GT(page.texts[2].second, bodyTop);
  EXPECT_LT(page.texts[2].second, bodyBottom);
  std::string font = "[" + std::to_string(g.fontHeight) + " 0 0 -" + std::to_string(g.fontHeight) + " 0 0]";
  EXPECT_TRUE(Has(ps, font + "\nmakefont")) << font;
  bool dialog = false;
  for (const vtest::MessageBoxSeen& box : r.boxes) dialog = dialog || box.title == "Print";
  EXPECT_TRUE(dialog);
}

// 'D' prints on the default printer without a dialog; a page count answers
// the range; 'L' turns the page.
TEST(Printing, DefaultPrinterLandscapeWithPages) {
  TestPrinter printer("landscape");
  ASSERT_TRUE(printer.ready());
  vtest::ProcessResult r = RunPrinting("landscape", "{\"Wide\",\"3\",\"L\",\"D\"}@OP@Px,\"x\"@BP,@CP,\"end\"@Px;");
  EXPECT_EQ(Shown(r.out), "{1|1|3}end") << r.err;
  EXPECT_TRUE(r.boxes.empty());
  std::string ps = printer.Output();
  EXPECT_TRUE(Has(ps, "%%Title: Wide"));
  EXPECT_TRUE(Has(ps, "%%Orientation: Landscape"));
}

// Raw mode spools exactly the bytes of the writes, NUL included.
TEST(Printing, RawModeSpoolsTheBytes) {
  TestPrinter printer("raw");
  ASSERT_TRUE(printer.ready());
  printer.expectRaw();
  vtest::ProcessResult r = RunPrinting("raw", "{\"Raw\",\"\",\"R\",\"D\"}@OP,\"abc\"@HP,\"d\\x00e\"@BP,\"fgh\"@FP,@CP,\"end\"@Px;");
  EXPECT_EQ(Shown(r.out), "end") << r.err;
  EXPECT_EQ(printer.Output(), std::string("abcd\0efgh", 9));
}

// A second OP while a job is open raises 61; band built-ins without a job
// do nothing and keep the working value.
TEST(Printing, JobRules) {
  TestPrinter printer("rules");
  ASSERT_TRUE(printer.ready());
  vtest::ProcessResult r = RunPrinting("no_job", "\"keep\"@BP@Px,\"kept\"@HP@Px,@NP,\"end\"@Px;");
  EXPECT_EQ(Shown(r.out), "keepkeptend");
  r = RunPrinting("twice", "1@Zi,\"\\x00\"@Zh$2~$1@LE@Px,\"|\"@Px,{\"a\",\"\",\"P\",\"D\"}@OP,{\"b\",\"\",\"P\",\"D\"}@OP;");
  EXPECT_TRUE(Has(r.out, "{61")) << Shown(r.out);
}

// Without any printer OP answers empty and later prints do nothing. The
// printers other suites' tests install (named "Vorka ...", installed again
// by the tests that need them) are taken away first.
TEST(Printing, NoPrinterAnswersEmpty) {
  for (const std::string& name : InstalledPrinters()) {
    if (name.rfind("Vorka ", 0) != 0) continue;
    PRINTER_DEFAULTSA access = {nullptr, nullptr, PRINTER_ALL_ACCESS};
    HANDLE p = nullptr;
    if (OpenPrinterA(const_cast<char*>(name.c_str()), &p, &access)) {
      DeletePrinter(p);
      ClosePrinter(p);
    }
  }
  if (!InstalledPrinters().empty()) GTEST_SKIP() << "a printer of the system is installed in this prefix";
  vtest::ProcessResult r = RunPrinting("none", "{\"x\",\"\",\"P\",\"D\"}@OP@Px,\";\"@Px,\"b\"@BP@Px,@CP,\"end\"@Px;");
  EXPECT_EQ(Shown(r.out), ";bend");
}

// PP's page has neither the page frame nor band frames, until NP; the
// next page has them again.
TEST(Printing, PlainPageHasNoFrames) {
  TestPrinter printer("plain");
  ASSERT_TRUE(printer.ready());
  vtest::ProcessResult r = RunPrinting("plain", "{\"Plain\",\"\",\"P\",\"D\"}@OP,\"body\"@PP,\"head\"@HP,\"foot\"@FP,@NP,"
                                                "\"next\"@BP,@NP,@CP,\"end\"@Px;");
  EXPECT_EQ(Shown(r.out), "end") << r.err;
  std::string ps = printer.Output();
  size_t second = ps.find("%%Page: 2");
  ASSERT_NE(second, std::string::npos) << ps.substr(0, 400);
  PageGeometry g = GeometryOf(printer.name());
  ASSERT_GT(g.frame, 0);
  PageMarks plain = ReadPage(ps.substr(0, second)), framed = ReadPage(ps.substr(second));
  EXPECT_EQ(FrameLines(plain, g.frame), 0u);
  EXPECT_EQ(plain.texts.size(), 3u);
  // Four lines of the page's frame and four of the body's.
  EXPECT_EQ(FrameLines(framed, g.frame), 8u);
  EXPECT_TRUE(HasFill(framed, 8, 8, g.width, g.frame, 1.0));
}

// A driver that answers device caps of 0 (no printer description) opens no
// job: OP answers empty, the bands and CP do nothing, and the program goes
// on.
TEST(Printing, DeviceCapsOfZeroOpenNoJob) {
  TestPrinter printer("nocaps", ZeroPaperPpd());
  ASSERT_TRUE(printer.ready());
  HDC dc = CreateDCA("WINSPOOL", printer.name().c_str(), nullptr, nullptr);
  ASSERT_NE(dc, nullptr);
  int caps = GetDeviceCaps(dc, HORZRES) * GetDeviceCaps(dc, VERTRES) * GetDeviceCaps(dc, HORZSIZE) *
             GetDeviceCaps(dc, VERTSIZE);
  DeleteDC(dc);
  if (caps) GTEST_SKIP() << "the driver answers device caps without a description here";
  vtest::ProcessResult r = RunPrinting("nocaps", "{\"x\",\"\",\"P\",\"D\"}@OP@Px,\";\"@Px,\"b\"@BP@Px,\"h\"@HP@Px,@NP,@CP,"
                                                 "{\"y\",\"\",\"P\",\"D\"}@OP@Px,\";\"@Px,\"end\"@Px;");
  EXPECT_EQ(r.exitCode, 0u) << r.err;
  EXPECT_EQ(Shown(r.out), ";bh;end");
}

}  // namespace
