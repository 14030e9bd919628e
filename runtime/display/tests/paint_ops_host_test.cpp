// Paint operations over images given as bytes, in this process: frames in
// the frame pens, softened corners against the picture painted without
// them, rounded frames and tabs against reviewed pixel maps, the scroll-bar
// item's thumb, printer-scale frames, and picture files measured through
// OLE's loader.
#include <windows.h>
#include <ocidl.h>
#include <olectl.h>
#include <uxtheme.h>
#include <vsstyle.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/system/paths.h"
#include "render/frames.h"
#include "render/live_progress.h"
#include "render/palette.h"
#include "render/pictures.h"
#include "render/render.h"
#include "render/slots.h"
#include "render/letter_styles.h"
#include "picture_files.h"

namespace {

using namespace vorka;

std::string L(const std::string& s) {
  std::string o;
  for (char c : s) o.push_back(c == '{' ? '\x01' : c == '}' ? '\x02' : c == '|' ? '\x03' : c);
  return o;
}

// A 32-bit DIB to paint into, read back as 0xRRGGBB.
struct Canvas {
  int w, h;
  HDC dc;
  HBITMAP bm;
  HGDIOBJ old;
  uint32_t* bits = nullptr;
  Canvas(int width, int height, COLORREF fill = RGB(255, 255, 255)) : w(width), h(height) {
    BITMAPINFOHEADER bi = {};
    bi.biSize = sizeof bi;
    bi.biWidth = w;
    bi.biHeight = -h;
    bi.biPlanes = 1;
    bi.biBitCount = 32;
    void* p = nullptr;
    bm = CreateDIBSection(nullptr, reinterpret_cast<BITMAPINFO*>(&bi), DIB_RGB_COLORS, &p, nullptr, 0);
    bits = static_cast<uint32_t*>(p);
    dc = CreateCompatibleDC(nullptr);
    old = SelectObject(dc, bm);
    HBRUSH b = CreateSolidBrush(fill);
    RECT r = {0, 0, w, h};
    FillRect(dc, &r, b);
    DeleteObject(b);
  }
  ~Canvas() {
    SelectObject(dc, old);
    DeleteDC(dc);
    DeleteObject(bm);
  }
  uint32_t at(int x, int y) const {
    GdiFlush();
    return bits[y * w + x] & 0xFFFFFF;
  }
};

uint32_t Rgb(COLORREF c) { return GetRValue(c) << 16 | GetGValue(c) << 8 | GetBValue(c); }

RegionCache Laid(const std::string& image, int w, int h) {
  RegionCache c;
  c.working = image;
  PassSetup s = {kRegionOffWindowId, nullptr, MeasureDC(), w, h, w, true};
  MeasureRegionImage(s, c);
  LayoutRegionItems(s, c, w ? w : static_cast<int>(c.width), h ? h : static_cast<int>(c.height));
  return c;
}

void Paint(RegionCache& c, Canvas& canvas) {
  PassSetup s = {kRegionOffWindowId, nullptr, canvas.dc, canvas.w, canvas.h, canvas.w, true};
  PaintRegionItems(s, c, canvas.dc, 0, 0, nullptr);
  GdiFlush();
}

const PaintItem* FirstOp(const RegionCache& c, uint8_t op) {
  for (const PaintItem& it : c.items)
    if ((it.op & 0x7f) == op) return &it;
  return nullptr;
}

// The frame pens as the palette derives them from the system scheme colour.
struct Pens {
  uint32_t shadow, highlight, darkShadow, darkest;
};
Pens ExpectedPens() {
  COLORREF b = GetSysColor(COLOR_GRADIENTINACTIVECAPTION);
  COLORREF shadow = DarkenColor(b), light = LightenColor(LightenColor(b));
  COLORREF highlight = LightenColor(LightenColor(light));
  return {Rgb(shadow), Rgb(highlight), Rgb(DarkenColor(shadow)), Rgb(DarkenColor(DarkenColor(shadow)))};
}

// Es (sunken, 155) and Er (raised, 156) around a Br box 12 x 10.
TEST(PaintOps, BevelLinesCarryTheFramePensColours) {
  Pens p = ExpectedPens();
  for (uint8_t code : {155, 156}) {
    SCOPED_TRACE(code);
    RegionCache c = Laid(L(std::string("\x05\x25\x05") + static_cast<char>(code) + "\x05\x1A{10|12}"), 0, 0);
    ASSERT_EQ(c.width, 14u);
    ASSERT_EQ(c.height, 12u);
    const PaintItem* it = FirstOp(c, code == 155 ? 15 : 16);
    ASSERT_NE(it, nullptr);
    Canvas cv(14, 12);
    Paint(c, cv);
    uint32_t tl = code == 155 ? p.shadow : p.highlight, br = code == 155 ? p.highlight : p.shadow;
    for (int x = 0; x < 14; ++x) {
      EXPECT_EQ(cv.at(x, 0), tl) << x;    // the top row, to its last pixel
      EXPECT_EQ(cv.at(x, 11), br) << x;   // the bottom row, one pixel inside
    }
    for (int y = 1; y < 11; ++y) {
      EXPECT_EQ(cv.at(0, y), tl) << y;
      EXPECT_EQ(cv.at(13, y), br) << y;   // the right column, one pixel inside
    }
    EXPECT_EQ(cv.at(1, 1), 0xFFD4D4u);    // the box inside stays Br
  }
}

// En (158): each corner's neighbours are the averages of their colour and
// the corner's, the diagonal the average of its blend and the corner.
TEST(PaintOps, SoftenedCornersAreTheAverages) {
  // A green box inside a red one, so that the corners differ from their
  // neighbours.
  RegionCache c = Laid(L("\x05\x25\x05\x9E{\x05\x27\x05\x1A{8|10}}"), 0, 0);
  ASSERT_NE(FirstOp(c, 17), nullptr);
  int w = static_cast<int>(c.width), h = static_cast<int>(c.height);
  Canvas with(w, h), without(w, h);
  Paint(c, with);
  RegionCache bare = c;
  bare.items.clear();
  for (const PaintItem& it : c.items)
    if ((it.op & 0x7f) != 17) bare.items.push_back(it);
  Paint(bare, without);
  const PaintItem& s = *FirstOp(c, 17);
  auto avg = [](uint32_t a, uint32_t b) {
    uint32_t o = 0;
    for (int sh = 0; sh <= 16; sh += 8) o |= ((((a >> sh) & 0xFF) + ((b >> sh) & 0xFF)) / 2) << sh;
    return o;
  };
  int changed = 0;
  for (int cx : {s.left, s.right - 1})
    for (int cy : {s.top, s.bottom - 1}) {
      int sx = cx == s.left ? 1 : -1, sy = cy == s.top ? 1 : -1;
      uint32_t corner = without.at(cx, cy);
      EXPECT_EQ(with.at(cx, cy), corner);
      EXPECT_EQ(with.at(cx + sx, cy), avg(without.at(cx + sx, cy), corner));
      EXPECT_EQ(with.at(cx, cy + sy), avg(without.at(cx, cy + sy), corner));
      EXPECT_EQ(with.at(cx + sx, cy + sy), avg(avg(without.at(cx + sx, cy + sy), corner), corner));
      changed += with.at(cx + sx, cy + sy) != without.at(cx + sx, cy + sy);
    }
  EXPECT_GT(changed, 0);  // the fixture has corners that differ
}

// Pixel maps of the shapes that are ours to choose, reviewed as drawn:
// '#' the outline pen, 'h' highlight, 's' shadow, '+' a pixel blended
// towards the outline colour, '.' the white canvas.
std::string Map(const Canvas& cv, const std::function<char(uint32_t)>& name) {
  std::string m;
  for (int y = 0; y < cv.h; ++y) {
    for (int x = 0; x < cv.w; ++x) m += name(cv.at(x, y));
    m += '\n';
  }
  return m;
}

TEST(PaintOps, RoundedFramesAndTabsMatchTheirReviewedMaps) {
  InitializePalette();
  const FramePens& f = GetFramePens();
  uint32_t blendDark = Rgb(AverageColors(RGB(255, 255, 255), f.darkShadowColor));
  uint32_t blendDarkest = Rgb(AverageColors(RGB(255, 255, 255), f.darkestColor));
  auto name = [&](uint32_t v) {
    if (v == 0xFFFFFFu) return '.';
    if (v == Rgb(f.darkShadowColor) || v == Rgb(f.darkestColor) || v == Rgb(f.frameColor)) return '#';
    if (v == Rgb(f.highlightColor)) return 'h';
    if (v == Rgb(f.shadowColor)) return 's';
    if (v == blendDark || v == blendDarkest) return '+';
    return '?';
  };
  struct Shape {
    const char* what;
    std::function<void(HDC, const RECT&)> draw;
    const char* map;
  };
  const Shape shapes[] = {
      {"soft", [&](HDC dc, const RECT& r) { DrawRoundFrameSoft(dc, r, f.darkShadow, f.darkShadowColor); },
       "++#####++\n+#+...+#+\n#++...++#\n#.......#\n#++...++#\n+#+...+#+\n++#####++\n"},
      {"hard", [&](HDC dc, const RECT& r) { DrawRoundFrameHard(dc, r, f.darkest, f.darkestColor); },
       "++#####++\n+#.....#+\n#.......#\n#.......#\n#.......#\n+#.....#+\n++#####++\n"},
      {"3d", [&](HDC dc, const RECT& r) { DrawRoundFrame3D(dc, r, f.darkShadow, f.highlight, f.shadow); },
       "..#####..\n.#hhhhh#.\n#h.....s#\n#h.....s#\n#h.....s#\n.#sssss#.\n..#####..\n"},
      {"tab", [&](HDC dc, const RECT& r) { DrawTabOutline(dc, r, f.frame); },
       "...###...\n..#...#..\n.#.....#.\n#.......#\n#.......#\n#.......#\n#.......#\n"},
      {"tab3d", [&](HDC dc, const RECT& r) { DrawTabOutline3D(dc, r, f.highlight, f.shadow); },
       ".....hhhhhhsss\n....h........s\n...h..........s\n..h...........s\n"},
  };
  for (const Shape& s : shapes) {
    SCOPED_TRACE(s.what);
    std::string want = s.map;
    int h = 0;
    for (char ch : want) h += ch == '\n';
    int w = static_cast<int>(want.find('\n'));
    if (std::string(s.what) == "tab3d") { w = 15; h = 8; }
    Canvas cv(w, h);
    s.draw(cv.dc, RECT{0, 0, w, h});
    GdiFlush();
    std::string got = Map(cv, name);
    if (std::string(s.what) == "tab3d") {
      // Highlight up the left and across, shadow from the top-right cut down.
      for (int y = 5; y < h; ++y) {
        EXPECT_EQ(cv.at(0, y), Rgb(f.highlightColor)) << y;
        EXPECT_EQ(cv.at(w - 1, y), Rgb(f.shadowColor)) << y;
      }
      for (int k = 0; k <= 5; ++k) {
        EXPECT_EQ(cv.at(k, 5 - k), Rgb(f.highlightColor)) << k;
        EXPECT_EQ(cv.at(w - 1 - 5 + k, k), Rgb(f.shadowColor)) << k;
      }
      for (int x = 5; x < w - 6; ++x) EXPECT_EQ(cv.at(x, 0), Rgb(f.highlightColor)) << x;
      EXPECT_EQ(cv.at(w / 2, h - 1), 0xFFFFFFu);  // open at the bottom
      continue;
    }
    EXPECT_EQ(got, want) << "\n" << got;
  }
}

struct ThumbCase {
  int height;
  uint64_t total, visible, position;
  bool shown;
  int top, size;
};

// With arrows 17 high: {10|10|0} is empty, {10|5|9} sits at the bottom,
// {100|10|0} gives 18 pixels in 214 and 19 in 224; totals near 2^32 do not
// wrap.
TEST(PaintOps, ScrollBarItemsPlaceTheThumbByTheFormula) {
  const ThumbCase cases[] = {
      {214, 10, 10, 0, false, 0, 0},          {214, 10, 5, 9, true, 17 + 90, 90},
      {214, 100, 10, 0, true, 17, 18},        {224, 100, 10, 0, true, 17, 19},
      {214, 100, 10, 45, true, 17 + 81, 18},  {30, 100, 10, 0, false, 0, 0},
      {214, 4000000000u, 3000000000u, 500000000u, true, 17 + 23, 135},
  };
  for (const ThumbCase& k : cases) {
    ScrollBarThumb t = ItemScrollBarThumb(k.height, 17, k.total, k.visible, k.position);
    EXPECT_EQ(t.shown, k.shown) << k.total << " " << k.visible << " " << k.position;
    if (!k.shown) continue;
    EXPECT_EQ(t.top, k.top) << k.total << " " << k.visible << " " << k.position;
    EXPECT_EQ(t.height, k.size) << k.total << " " << k.visible << " " << k.position;
  }
}

// An SB item paints the theme's parts at the formula's places: the same
// parts drawn here at those rectangles give the same pixels.
TEST(PaintOps, ScrollBarItemsDrawTheThemedParts) {
  HTHEME theme = OpenThemeData(nullptr, L"SCROLLBAR");
  if (!theme) GTEST_SKIP() << "no scroll-bar theme";
  int arrow = GetSystemMetrics(SM_CYVSCROLL), bw = GetSystemMetrics(SM_CXVSCROLL);
  RegionCache c;
  c.working = L("{100|10|45}");
  PaintItem it = {0, 0, bw, 214, 12, 0, 0x5f, 0, 0, 0};
  c.items.push_back(it);
  Canvas got(bw, 214);
  Paint(c, got);
  ScrollBarThumb t = ItemScrollBarThumb(214, arrow, 100, 10, 45);
  ASSERT_TRUE(t.shown);
  Canvas want(bw, 214);
  RECT up = {0, 0, bw, arrow}, down = {0, 214 - arrow, bw, 214}, upper = {0, arrow, bw, t.top},
       thumb = {0, t.top, bw, t.top + t.height}, lower = {0, t.top + t.height, bw, 214 - arrow};
  DrawThemeBackground(theme, want.dc, SBP_ARROWBTN, ABS_UPNORMAL, &up, nullptr);
  DrawThemeBackground(theme, want.dc, SBP_ARROWBTN, ABS_DOWNNORMAL, &down, nullptr);
  DrawThemeBackground(theme, want.dc, SBP_UPPERTRACKVERT, SCRBS_NORMAL, &upper, nullptr);
  DrawThemeBackground(theme, want.dc, SBP_LOWERTRACKVERT, SCRBS_NORMAL, &lower, nullptr);
  DrawThemeBackground(theme, want.dc, SBP_THUMBBTNVERT, SCRBS_NORMAL, &thumb, nullptr);
  GdiFlush();
  CloseThemeData(theme);
  int bad = 0;
  for (int y = 0; y < 214; ++y)
    for (int x = 0; x < bw; ++x)
      if (got.at(x, y) != want.at(x, y) && bad++ < 5) ADD_FAILURE() << x << "," << y;
  // The thumb differs from the track, so its place shows.
  EXPECT_NE(want.at(bw / 2, t.top + t.height / 2), want.at(bw / 2, arrow + 1));
}

// At printer scale (frame width 3) the sunken frame takes 9 on every side,
// the raised one 9 left and top and 6 right and bottom.
TEST(PaintOps, FramesAtPrinterScaleShrinkByTheFrameWidth) {
  uint32_t saved = DisplayFactor;
  DisplayFactor = 3 * 256;
  Canvas cv(40, 40);
  RECT sunken = {0, 0, 40, 40}, raised = {0, 0, 40, 40};
  DrawSunkenFrame(cv.dc, sunken);
  EXPECT_EQ(sunken.left, 9);
  EXPECT_EQ(sunken.top, 9);
  EXPECT_EQ(sunken.right, 31);
  EXPECT_EQ(sunken.bottom, 31);
  GdiFlush();
  // The outer band is colour 14, the innermost colour 0.
  EXPECT_EQ(cv.at(1, 1), Rgb(TableColor(14)));
  EXPECT_EQ(cv.at(7, 7), Rgb(TableColor(0)));
  DrawRaisedFrame(cv.dc, raised);
  EXPECT_EQ(raised.left, 9);
  EXPECT_EQ(raised.top, 9);
  EXPECT_EQ(raised.right, 34);
  EXPECT_EQ(raised.bottom, 34);
  DisplayFactor = 1;
  RECT screen = {0, 0, 40, 40};
  DrawSunkenFrame(cv.dc, screen);
  EXPECT_EQ(screen.left, 2);
  EXPECT_EQ(screen.right, 38);
  DisplayFactor = saved;
}

// ---- picture files ----

std::string Folder() {
  char t[MAX_PATH];
  GetTempPathA(MAX_PATH, t);
  return t;
}

// The size OLE's loader reports, turned into 96-dpi pixels.
bool OleSize(const std::string& bytes, int* w, int* h) {
  HGLOBAL g = GlobalAlloc(GMEM_MOVEABLE, bytes.size());
  memcpy(GlobalLock(g), bytes.data(), bytes.size());
  GlobalUnlock(g);
  IStream* s = nullptr;
  CreateStreamOnHGlobal(g, TRUE, &s);
  IPicture* p = nullptr;
  bool ok = SUCCEEDED(OleLoadPicture(s, static_cast<LONG>(bytes.size()), FALSE, IID_IPicture, reinterpret_cast<void**>(&p)));
  if (ok) {
    OLE_XSIZE_HIMETRIC hw;
    OLE_YSIZE_HIMETRIC hh;
    p->get_Width(&hw);
    p->get_Height(&hh);
    *w = MulDiv(hw, 96, 2540);
    *h = MulDiv(hh, 96, 2540);
    p->Release();
  }
  s->Release();
  return ok;
}

bool Measured(const std::string& path, int* w, int* h) {
  return MeasurePicture(MeasureDC(), reinterpret_cast<const uint8_t*>(path.data()), static_cast<uint32_t>(path.size()), w, h);
}

bool ClosedAfterwards(const std::string& path) {
  HANDLE f = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) return false;
  CloseHandle(f);
  return true;
}

TEST(Pictures, FilesMeasureTheirHimetricSizeInPixels) {
  CoInitialize(nullptr);
  std::string dir = Folder();
  struct File {
    const char* name;
    std::string bytes;
  };
  std::vector<File> files = {{"vorka_pic.bmp", vtest::BmpBytes(7, 5, vtest::PatternPixel)},
                             {"vorka_pic.ico", vtest::IcoBytes()},
                             {"vorka_pic.gif", vtest::GifBytes()},
                             {"vorka_pic.emf", vtest::WriteEmf(dir + "vorka_pic_made.emf")},
                             {"vorka_pic.jpg", vtest::JpegBytes(20, 10, vtest::PatternPixel)}};
  for (const File& f : files) {
    SCOPED_TRACE(f.name);
    std::string path = dir + f.name;
    ASSERT_FALSE(f.bytes.empty());
    ASSERT_TRUE(vtest::WriteBytes(path, f.bytes));
    int ew = 0, eh = 0, w = -1, h = -1;
    ASSERT_TRUE(OleSize(f.bytes, &ew, &eh));
    EXPECT_TRUE(Measured(path, &w, &h));
    EXPECT_GT(w, 0);
    EXPECT_EQ(w, ew);
    EXPECT_EQ(h, eh);
    EXPECT_TRUE(ClosedAfterwards(path));
  }
  int w, h;
  ASSERT_TRUE(Measured(dir + "vorka_pic.bmp", &w, &h));
  EXPECT_EQ(w, 7);
  EXPECT_EQ(h, 5);
  ASSERT_TRUE(Measured(dir + "vorka_pic.gif", &w, &h));
  EXPECT_EQ(w, 3);
  EXPECT_EQ(h, 2);
  ASSERT_TRUE(Measured(dir + "vorka_pic.jpg", &w, &h));
  EXPECT_EQ(w, 20);
  EXPECT_EQ(h, 10);
  // A picture kept loaded is read again once its file changed.
  ASSERT_TRUE(vtest::WriteBytes(dir + "vorka_pic.bmp", vtest::BmpBytes(4, 3, vtest::PatternPixel)));
  ASSERT_TRUE(Measured(dir + "vorka_pic.bmp", &w, &h));
  EXPECT_EQ(w, 4);
  EXPECT_EQ(h, 3);
  ForgetPictures();
  EXPECT_TRUE(ClosedAfterwards(dir + "vorka_pic.bmp"));
}

TEST(Pictures, ABmpDrawsPixelExactAtTheBoxCorner) {
  CoInitialize(nullptr);
  std::string path = Folder() + "vorka_pic_draw.bmp";
  ASSERT_TRUE(vtest::WriteBytes(path, vtest::BmpBytes(9, 6, vtest::PatternPixel)));
  Canvas cv(13, 9);
  DrawPicture(cv.dc, reinterpret_cast<const uint8_t*>(path.data()), static_cast<uint32_t>(path.size()), 2, 3);
  GdiFlush();
  for (int y = 0; y < 9; ++y)
    for (int x = 0; x < 13; ++x) {
      bool in = x >= 2 && x < 11 && y >= 3;
      ASSERT_EQ(cv.at(x, y), in ? vtest::PatternPixel(x - 2, y - 3) : 0xFFFFFFu) << x << "," << y;
    }
}

TEST(Pictures, BadFilesMeasureZeroAndDrawNothing) {
  CoInitialize(nullptr);
  std::string dir = Folder();
  std::string bmp = vtest::BmpBytes(8, 8, vtest::PatternPixel);
  struct Bad {
    const char* name;
    std::string bytes;
  };
  const Bad bad[] = {{"vorka_bad_garbage.bin", std::string(300, 'x')},
                     {"vorka_bad_empty.bmp", ""},
                     {"vorka_bad_cut.bmp", bmp.substr(0, 30)},
                     {"vorka_bad_wmf.wmf", std::string("\x01\x00\x09\x00\x00\x03", 6) + std::string(40, '\0')}};
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    std::string path = dir + b.name;
    ASSERT_TRUE(vtest::WriteBytes(path, b.bytes));
    int w = -1, h = -1;
    EXPECT_FALSE(Measured(path, &w, &h));
    EXPECT_EQ(w, 0);
    EXPECT_EQ(h, 0);
    Canvas cv(10, 10);
    DrawPicture(cv.dc, reinterpret_cast<const uint8_t*>(path.data()), static_cast<uint32_t>(path.size()), 0, 0);
    for (int y = 0; y < 10; ++y)
      for (int x = 0; x < 10; ++x) ASSERT_EQ(cv.at(x, y), 0xFFFFFFu);
    EXPECT_TRUE(ClosedAfterwards(path));
  }
  // Missing, and a name of 260 characters: not loaded.
  int w = -1, h = -1;
  EXPECT_FALSE(Measured(dir + "vorka_no_such_picture.bmp", &w, &h));
  std::string longName = dir + std::string(260 - dir.size() - 4, 'n') + ".bmp";
  ASSERT_EQ(longName.size(), 260u);
  EXPECT_FALSE(Measured(longName, &w, &h));
  EXPECT_EQ(w, 0);
}

TEST(Pictures, PngNamesTakeThePluginRoadOnly) {
  const char* names[] = {"a.PNG", "a.pNg", "a.png"};
  for (const char* n : names) EXPECT_TRUE(IsPngName(reinterpret_cast<const uint8_t*>(n), 5)) << n;
  EXPECT_FALSE(IsPngName(reinterpret_cast<const uint8_t*>("apng"), 4));
  EXPECT_FALSE(IsPngName(reinterpret_cast<const uint8_t*>("a.pnx"), 5));
  // Without Im's binding a PNG measures nothing.
  int w = -1, h = -1;
  EXPECT_FALSE(MeasurePngPicture(reinterpret_cast<const uint8_t*>("a.png"), 5, &w, &h));
  EXPECT_EQ(w, 0);
}

}  // namespace

namespace {

// Op 25 makes its two pens for each paint and deletes them: 70,000 paints
// (past the 65,480-object table were they kept) leave CreatePen working,
// and the rule shows its colour and the lightened one.
TEST(PaintOps, DiagonalRulesLeaveTheHandleTableUsable) {
  const uint32_t r = 200, g = 40, b = 10;
  uint32_t cell = 0x80402010u + (r << 5 | g << 14 | b << 23);
  RegionCache c;
  c.working = std::string("\x01", 1) + std::string(reinterpret_cast<const char*>(&cell), 4) + "\x03" "2\x02";
  PaintItem it = {0, 0, 30, 20, 25, 0, 0x5f, 0, 0, 0};
  c.items.push_back(it);
  Canvas cv(30, 20);
  for (int k = 0; k < 70000; ++k) Paint(c, cv);
  HPEN probe = CreatePen(PS_SOLID, 1, RGB(1, 2, 3));
  EXPECT_NE(probe, nullptr);
  if (probe) DeleteObject(probe);
  uint32_t colour = r << 16 | g << 8 | b, light = Rgb(LightenColor(RGB(r, g, b)));
  int thin = 0, wide = 0;
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 30; ++x) {
      thin += cv.at(x, y) == colour;
      wide += cv.at(x, y) == light;
    }
  EXPECT_GT(thin, 10);
  EXPECT_GT(wide, 10);
  // Inset 2: the 2-pixel line centred on column 2 leaves column 0 alone.
  EXPECT_EQ(cv.at(0, 0), 0xFFFFFFu);
}

}  // namespace

namespace {

// Op 21: left, top, right and bottom each in its colour of the style, the
// right and bottom lines one pixel inside; the pens are made at the first
// paint and kept.
TEST(PaintOps, FourPenFramesDrawEachSideInItsColourWithPensMadeOnce) {
  const COLORREF colours[4] = {RGB(200, 0, 0), RGB(0, 200, 0), RGB(0, 0, 200), RGB(90, 90, 90)};
  SetLetterStyle(2, 'P', colours, 4);
  RegionCache c;
  PaintItem it = {0, 0, 8, 6, 21, 0x62, 0x5f, 0, 0, 0};
  c.items.push_back(it);
  Canvas cv(10, 8);
  Paint(c, cv);
  LetterStyle* style = LetterStyleOf(0x62);
  ASSERT_NE(style, nullptr);
  HPEN first[4];
  for (int k = 0; k < 4; ++k) {
    first[k] = static_cast<HPEN>(style->objects[k]);
    EXPECT_NE(first[k], nullptr) << k;
  }
  Paint(c, cv);
  for (int k = 0; k < 4; ++k) EXPECT_EQ(static_cast<HPEN>(style->objects[k]), first[k]) << k;
  for (int y = 1; y < 5; ++y) {
    EXPECT_EQ(cv.at(0, y), 0xC80000u) << y;
    EXPECT_EQ(cv.at(7, y), 0x0000C8u) << y;
    EXPECT_EQ(cv.at(8, y), 0xFFFFFFu) << y;  // nothing right of the box
  }
  for (int x = 0; x < 7; ++x) EXPECT_EQ(cv.at(x, 0), 0x00C800u) << x;
  for (int x = 0; x < 8; ++x) EXPECT_EQ(cv.at(x, 5), 0x5A5A5Au) << x;
  EXPECT_EQ(cv.at(0, 6), 0xFFFFFFu);  // nothing below it
  FreeAllLetterStyles();
  EXPECT_EQ(LetterStyleOf(0x62), nullptr);
}

// Op 29: position 1 of 3 fills 33 of 100 pixels in colour 0x41 (foreground
// 0); a total of 0 fills the whole width.
TEST(PaintOps, ProgressBarsFillTheLiveShare) {
  LiveProgress saved = LiveProgressValues;
  RegionCache c;
  PaintItem it = {0, 0, 100, 4, 29, 0, 0x5f, 0, 0, 0};
  c.items.push_back(it);
  uint32_t fill = Rgb(TableColor(0x41));
  LiveProgressValues = {1, 3, -1};
  Canvas a(100, 4);
  Paint(c, a);
  EXPECT_EQ(a.at(32, 2), fill);
  EXPECT_EQ(a.at(33, 2), 0xFFFFFFu);
  LiveProgressValues = {5, 0, -1};
  Canvas b(100, 4);
  Paint(c, b);
  EXPECT_EQ(b.at(99, 3), fill);
  LiveProgressValues = saved;
}

}  // namespace

namespace {

// The classic path (no application theme): arrow buttons, face-coloured
// track, a raised thumb with grip lines only from 19 pixels.
TEST(PaintOps, ClassicScrollBarsHaveGripLinesFromNineteenPixels) {
  SetThemeAppProperties(0);
  int bw = GetSystemMetrics(SM_CXVSCROLL), arrow = GetSystemMetrics(SM_CYVSCROLL);
  uint32_t shadow = Rgb(GetSysColor(COLOR_BTNSHADOW)), face = Rgb(GetSysColor(COLOR_BTNFACE));
  ASSERT_NE(shadow, face);
  for (int height : {2 * arrow + 180, 2 * arrow + 190}) {
    SCOPED_TRACE(height);
    RegionCache c;
    c.working = L("{100|10|0}");
    PaintItem it = {0, 0, bw, height, 12, 0, 0x5f, 0, 0, 0};
    c.items.push_back(it);
    Canvas cv(bw, height);
    Paint(c, cv);
    ScrollBarThumb t = ItemScrollBarThumb(height, arrow, 100, 10, 0);
    ASSERT_TRUE(t.shown);
    EXPECT_EQ(t.height, height == 2 * arrow + 180 ? 18 : 19);
    int mid = t.top + t.height / 2;
    EXPECT_EQ(cv.at(bw / 2, mid) == shadow, t.height >= 19) << std::hex << cv.at(bw / 2, mid);
    EXPECT_EQ(cv.at(bw / 2, t.top + t.height + 3), face);  // the lower track
  }
}

// Three outer pixels of each corner in colour 0x44; a band frame's bands in
// its brush with those corners blended towards it.
TEST(PaintOps, CornerMarksAndBandFrames) {
  Canvas marks(6, 5), bands(8, 7);
  MarkCornerPixels(marks.dc, {0, 0, 6, 5});
  HBRUSH red = CreateSolidBrush(RGB(200, 0, 0));
  DrawRoundBandFrame(bands.dc, {0, 0, 8, 7}, 2, red);
  DeleteObject(red);
  uint32_t mark = Rgb(TableColor(0x44)), blended = Rgb(AverageColors(RGB(200, 0, 0), TableColor(0x44)));
  for (auto p : std::vector<std::pair<int, int>>{{0, 0}, {1, 0}, {0, 1}, {5, 0}, {4, 0}, {5, 1}, {0, 4}, {1, 4}, {0, 3},
                                                 {5, 4}, {4, 4}, {5, 3}})
    EXPECT_EQ(marks.at(p.first, p.second), mark) << p.first << "," << p.second;
  EXPECT_EQ(marks.at(1, 1), 0xFFFFFFu);
  EXPECT_EQ(bands.at(0, 0), blended);
  EXPECT_EQ(bands.at(7, 6), blended);
  EXPECT_EQ(bands.at(3, 1), 0xC80000u);
  EXPECT_EQ(bands.at(3, 3), 0xFFFFFFu);  // the inside stays
}

}  // namespace

namespace {

// In region B a bar that crosses a frozen pane boundary is drawn empty, as
// a bar with nothing to scroll; elsewhere the hook is not asked.
TEST(PaintOps, ScrollBarsAcrossFrozenPanesAreEmpty) {
  int bw = GetSystemMetrics(SM_CXVSCROLL);
  auto paint = [&](int32_t id, const std::string& list, Canvas& cv) {
    RegionCache c;
    c.working = L(list);
    PaintItem it = {0, 0, bw, 214, 12, 0, 0x5f, 0, 0, 0};
    c.items.push_back(it);
    PassSetup s = {id, nullptr, cv.dc, cv.w, cv.h, cv.w, false};
    PaintRegionItems(s, c, cv.dc, 0, 0, nullptr);
    GdiFlush();
  };
  static int asked = 0;
  CrossesFrozenPane = [](int32_t, const RECT& box) {
    ++asked;
    return box.top < 100 && box.bottom > 100;
  };
  Canvas frozen(bw, 214), empty(bw, 214), other(bw, 214), full(bw, 214);
  paint(4, "{100|10|45}", frozen);
  paint(4, "{10|10|0}", empty);
  paint(28, "{100|10|45}", other);
  paint(28, "{100|10|45}", full);
  CrossesFrozenPane = nullptr;
  EXPECT_EQ(asked, 2);  // region B's two bars only
  int differ = 0, same = 0;
  for (int y = 0; y < 214; ++y)
    for (int x = 0; x < bw; ++x) {
      differ += frozen.at(x, y) != empty.at(x, y);
      same += other.at(x, y) == full.at(x, y);
    }
  EXPECT_EQ(differ, 0);
  EXPECT_EQ(same, bw * 214);
  // The thumb shows outside region B: the picture differs from the empty bar.
  int thumb = 0;
  for (int y = 0; y < 214; ++y) thumb += other.at(bw / 2, y) != empty.at(bw / 2, y);
  EXPECT_GT(thumb, 0);
}

}  // namespace
