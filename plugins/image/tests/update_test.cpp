// The Update command through the plug-in test host: resolution, crop,
// resampling and the colour reductions, pixel-compared; the resize list of
// the Open command on every page of a multi-page source.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>

#include "fixtures.h"
#include "image.h"
#include "plughost.h"
#include "process.h"

using namespace zit;

namespace {

std::unique_ptr<vplug::PluginHost> Host() {
  vplug::HostOptions o;
  o.dataAreaSize = 4u << 20;
  std::unique_ptr<vplug::PluginHost> h(new vplug::PluginHost(o));
  std::string error;
  EXPECT_TRUE(h->Load(vtest::ExecutableFolder() + "ZImageDLL.dll", &error)) << error;
  return h;
}

bool OpenBytes(vplug::PluginHost& h, const std::string& name, const std::string& bytes) {
  std::string path = TempDir() + name;
  EXPECT_TRUE(WriteBytes(path, bytes));
  // An empty answer means that the open failed; a page opened successfully becomes the current
  // one.
  return !h.Call('O', path).result.empty();
}

// A 24-bit BMP of w x h filled with one colour (0xRRGGBB).
std::string UniformBmp(uint32_t w, uint32_t h, uint32_t rgb) {
  BmpShape s;
  s.width = int32_t(w);
  s.height = int32_t(h);
  s.bits = 24;
  std::string bmp = MakeBmp(s);
  // Rows are padded to a multiple of 4 bytes: 5 pixels take 15 bytes and a stride of 16.
  uint32_t stride = (w * 3 + 3) & ~3u;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      // Pixels follow the 14-byte file header and the 40-byte info header. Rows may be stored
      // bottom up, which makes no difference for a single colour.
      char* p = &bmp[54 + y * stride + x * 3];
      // A 24-bit BMP stores blue, green, red, so the lowest byte of 0xRRGGBB comes first.
      p[0] = char(rgb);
      p[1] = char(rgb >> 8);
      p[2] = char(rgb >> 16);
    }
  return bmp;
}

// Doubles backslashes for paths placed inside a brace list given to L. A path passed to O on its
// own goes in as it is.
std::string Esc(const std::string& path) {
  std::string o;
  for (char c : path) {
    if (c == '\\') o += '\\';
    o += c;
  }
  return o;
}

std::string Enumerate(vplug::PluginHost& h) { return h.Call('E', "").result; }

TEST(ZimageUpdate, ResolutionOnly) {
  auto h = Host();
  // The answer repeats the argument even without a page, so it does not show whether anything
  // changed; the tests read the page back for that.
  EXPECT_EQ(h->Call('U', L("{|||300|300}")).result, L("{|||300|300}")) << "no page: unchanged";
  Image before, after;
  BmpShape s;
  s.width = 7;
  s.height = 5;
  ASSERT_TRUE(OpenBytes(*h, "res.bmp", MakeBmp(s)));
  ASSERT_TRUE(CurrentPage(*h, &before));
  EXPECT_EQ(h->Call('U', L("{|||300|300}")).result, L("{|||300|300}"));
  // E lists height, width, depth and the two resolutions for each page.
  EXPECT_EQ(Enumerate(*h), L("{{5|7|24|300|300}}"));
  // The empty fifth element keeps 300 while the fourth becomes 150.
  EXPECT_EQ(h->Call('U', L("{|||150|}")).result, L("{|||150|}"));
  EXPECT_EQ(Enumerate(*h), L("{{5|7|24|150|300}}"));
  // A value that is not a list passes five -1: nothing changes.
  EXPECT_EQ(h->Call('U', "x").result, "x");
  EXPECT_EQ(Enumerate(*h), L("{{5|7|24|150|300}}"));
  ASSERT_TRUE(CurrentPage(*h, &after));
  EXPECT_EQ(before.rgb, after.rgb);
}

struct CropCase {
  const char* name;
  uint16_t bits;
  const char* arg;
  uint32_t top, left, height, width;
};

class ZimageCrop : public ::testing::TestWithParam<CropCase> {};

TEST_P(ZimageCrop, CutsTheRectangle) {
  const CropCase& c = GetParam();
  auto h = Host();
  BmpShape s;
  s.width = 240;
  s.height = 130;
  s.bits = c.bits;
  Image orig, out;
  ASSERT_TRUE(OpenBytes(*h, std::string("crop_") + c.name + ".bmp", MakeBmp(s)));
  ASSERT_TRUE(CurrentPage(*h, &orig));
  h->Call('U', L(c.arg));
  ASSERT_TRUE(CurrentPage(*h, &out));
  // Size is asserted before the pixels, so the loop below stays inside the cut page.
  ASSERT_EQ(out.height, c.height);
  ASSERT_EQ(out.width, c.width);
  EXPECT_EQ(out.depth, c.bits);
  for (uint32_t y = 0; y < c.height; ++y)
    for (uint32_t x = 0; x < c.width; ++x)
      ASSERT_EQ(out.colour(x, y), orig.colour(x + c.left, y + c.top)) << x << "," << y;
}

// On the 240 x 130 page, "bw" starts at column 21, inside a byte, so its bits have to be shifted.
// In "topbeyond" the top of 500 lies past the page and counts as 0. In "toedge" the missing
// extents run to the edge: 130 - 120 = 10 rows and 240 - 200 = 40 columns.
INSTANTIATE_TEST_SUITE_P(Cases, ZimageCrop,
                         ::testing::Values(CropCase{"rgb", 24, "{100|200|0|10|20}", 10, 20, 100, 200},
                                           CropCase{"pal", 8, "{100|200|0|10|20}", 10, 20, 100, 200},
                                           CropCase{"bw", 1, "{100|200|0|10|21}", 10, 21, 100, 200},
                                           CropCase{"topbeyond", 24, "{50|30|0|500|7}", 0, 7, 50, 30},
                                           CropCase{"toedge", 8, "{||0|120|200}", 120, 200, 10, 40}),
                         [](const ::testing::TestParamInfo<CropCase>& i) { return std::string(i.param.name); });

TEST(ZimageUpdate, ThresholdAndDiffusionToBlackAndWhite) {
  struct C {
    uint32_t rgb;
    const char* mode;
    int expect;  // 1 all white, 0 all black, 2 a mixture
  } cases[] = {{0xC8C8C8, "2", 1}, {0x808080, "2", 0}, {0xC8C8C8, "1", 2}, {0x808080, "1", 2}};
  for (const C& c : cases) {
    auto h = Host();
    ASSERT_TRUE(OpenBytes(*h, "bw.bmp", UniformBmp(40, 30, c.rgb)));
    h->Call('U', L(std::string("{||") + c.mode + "||}"));
    Image out;
    ASSERT_TRUE(CurrentPage(*h, &out));
    EXPECT_EQ(out.depth, 1u);
    size_t white = 0;
    for (uint32_t v : out.rgb) {
      ASSERT_TRUE(v == 0 || v == 0xFFFFFF);
      white += v == 0xFFFFFF;
    }
    if (c.expect == 1) EXPECT_EQ(white, out.rgb.size()) << c.rgb;
    else if (c.expect == 0) EXPECT_EQ(white, 0u) << c.rgb;
    else {
      EXPECT_GT(white, 0u) << c.rgb;
      EXPECT_LT(white, out.rgb.size()) << c.rgb;
      // The share of white follows the gray level.
      uint32_t gray = (c.rgb & 0xFF);
      // For 0xC8 the expected share is 200 / 255, about 0.78, and for 0x80 about 0.50.
      double share = double(white) / out.rgb.size(), want = gray / 255.0;
      EXPECT_NEAR(share, want, 0.1) << c.rgb;
    }
  }
}

TEST(ZimageUpdate, GrayscaleWeightsTheFirstByteMost) {
  auto h = Host();
  // Stored bytes (blue 255, green 0, red 0) weigh 77; (0, 0, 255) weighs 28.
  ASSERT_TRUE(OpenBytes(*h, "blue.bmp", UniformBmp(5, 3, 0x0000FF)));
  ASSERT_TRUE(OpenBytes(*h, "red.bmp", UniformBmp(5, 3, 0xFF0000)));
  // The red page was opened last and is current, so it is converted first; P steps back to the
  // blue one, and N below returns to red.
  h->Call('U', L("{||8||}"));
  h->Call('P', "");
  h->Call('U', L("{||8||}"));
  Image blue, red;
  ASSERT_TRUE(CurrentPage(*h, &blue));
  h->Call('N', "");
  ASSERT_TRUE(CurrentPage(*h, &red));
  EXPECT_EQ(blue.depth, 8u);
  // 77 * 255 = 19635, shifted right by 8, is 76 or 0x4C; 28 * 255 = 7140 gives 27 or 0x1B. The
  // fraction is cut off, not rounded.
  EXPECT_EQ(blue.colour(4, 2), 0x4C4C4Cu);
  EXPECT_EQ(red.colour(0, 0), 0x1B1B1Bu);
}

TEST(ZimageUpdate, GrayscaleOfAPalettePageKeepsTheIndices) {
  auto h = Host();
  BmpShape s;
  s.bits = 8;
  s.width = 9;
  s.height = 4;
  Image orig, out;
  ASSERT_TRUE(OpenBytes(*h, "pal8.bmp", MakeBmp(s)));
  ASSERT_TRUE(CurrentPage(*h, &orig));
  h->Call('U', L("{||8||}"));
  ASSERT_TRUE(CurrentPage(*h, &out));
  // Only the palette is converted; the pixel bytes stay.
  EXPECT_EQ(out.index, orig.index);
  for (size_t i = 0; i < orig.palette.size() && i < out.palette.size(); ++i) {
    uint32_t c = orig.palette[i];
    // The lowest byte of an entry is blue and weighs 77, green 150, red 28. The weights add up to
    // 255, not 256, so white becomes 254.
    uint32_t g = (77 * (c & 0xFF) + 150 * ((c >> 8) & 0xFF) + 28 * (c >> 16)) >> 8;
    EXPECT_EQ(out.palette[i], g << 16 | g << 8 | g) << i;
  }
  // A reduction that would deepen is refused, one for 24-bit pages only
  // leaves the page as it is.
  h->Call('U', L("{||24||}"));
  h->Call('U', L("{||216||}"));
  Image again;
  ASSERT_TRUE(CurrentPage(*h, &again));
  EXPECT_EQ(again.index, out.index);
  EXPECT_EQ(again.palette, out.palette);
}

std::set<uint32_t> Colours(const Image& i) { return std::set<uint32_t>(i.rgb.begin(), i.rgb.end()); }

TEST(ZimageUpdate, CubeAndPeoplePalettes) {
  for (const char* mode : {"216", "256"}) {
    auto h = Host();
    BmpShape s;
    s.width = 64;
    s.height = 48;
    s.smooth = true;
    ASSERT_TRUE(OpenBytes(*h, "grad.bmp", MakeBmp(s)));
    // Opened second, so it is the current page; P below goes back to the gradient.
    ASSERT_TRUE(OpenBytes(*h, "flat.bmp", UniformBmp(8, 8, 0xFF6600)));
    h->Call('U', L(std::string("{||") + mode + "||}"));
    Image flat;
    ASSERT_TRUE(CurrentPage(*h, &flat));
    EXPECT_EQ(flat.depth, 8u);
    // A colour of the table stays exact: no error to carry.
    EXPECT_EQ(Colours(flat), std::set<uint32_t>({0xFF6600u})) << mode;
    h->Call('P', "");
    h->Call('U', L(std::string("{||") + mode + "||}"));
    Image grad;
    ASSERT_TRUE(CurrentPage(*h, &grad));
    std::set<uint32_t> table(grad.palette.begin(), grad.palette.end());
    for (uint32_t c : Colours(grad)) {
      EXPECT_TRUE(table.count(c)) << std::hex << c;
      if (std::string(mode) == "216") {
        // The cube has six steps per channel, 0 to 255 in steps of 51.
        for (int k = 0; k < 24; k += 8) EXPECT_EQ(((c >> k) & 0xFF) % 51, 0u) << std::hex << c;
      }
    }
    // Guards against a reduction that passes the checks above by collapsing the gradient into a
    // few colours.
    EXPECT_GT(Colours(grad).size(), 8u) << mode;
    for (uint32_t rgb : {0xFFFFFFu, 0x000000u, 0x0000FFu}) {
      ASSERT_TRUE(OpenBytes(*h, "flat2.bmp", UniformBmp(6, 5, rgb)));
      h->Call('U', L(std::string("{||") + mode + "||}"));
      Image f;
      ASSERT_TRUE(CurrentPage(*h, &f));
      EXPECT_EQ(Colours(f), std::set<uint32_t>({rgb})) << mode << " " << std::hex << rgb;
    }
  }
}

TEST(ZimageUpdate, ResampleChangesTheSizeAndKeepsPixelsForAResolutionChange) {
  auto h = Host();
  BmpShape s;
  s.width = 40;
  s.height = 30;
  Image orig, same, bigger;
  ASSERT_TRUE(OpenBytes(*h, "rs.bmp", MakeBmp(s)));
  ASSERT_TRUE(CurrentPage(*h, &orig));
  // The size equals the page's own, so the pixels must stay untouched while both resolutions
  // change.
  h->Call('U', L("{30|40||200|150}"));
  EXPECT_EQ(Enumerate(*h), L("{{30|40|24|200|150}}"));
  ASSERT_TRUE(CurrentPage(*h, &same));
  EXPECT_EQ(same.rgb, orig.rgb);
  h->Call('U', L("{60|80|||}"));
  EXPECT_EQ(Enumerate(*h), L("{{60|80|24|200|150}}"));
  ASSERT_TRUE(CurrentPage(*h, &bigger));
  EXPECT_EQ(bigger.width, 80u);
  // One-bit pages are stretched black on white and stay one bit.
  BmpShape b;
  b.bits = 1;
  // A width of 33 leaves one pixel in the last byte of a row, and doubled to 66 it still ends
  // inside a byte.
  b.width = 33;
  b.height = 9;
  ASSERT_TRUE(OpenBytes(*h, "rs1.bmp", MakeBmp(b)));
  h->Call('U', L("{18|66|||}"));
  Image one;
  ASSERT_TRUE(CurrentPage(*h, &one));
  EXPECT_EQ(one.depth, 1u);
  EXPECT_EQ(one.width, 66u);
  EXPECT_EQ(one.height, 18u);
}

TEST(ZimageUpdate, OpenAppliesTheResizeListToEveryPageOfAMultiPageSource) {
  auto h = Host();
  std::vector<TiffPage> pages(3);
  // Different seeds give the pages different content.
  for (uint32_t i = 0; i < 3; ++i) pages[i].seed = i + 1;
  std::string path = TempDir() + "three.tif";
  ASSERT_TRUE(WriteBytes(path, MakeTiff(pages)));
  std::string arg = L("{" + Esc(path) + "|24|||{||8||}}");
  // The fifth element of O is itself a list with the layout U takes; its mode 8 makes the three
  // pages 8 bits deep.
  EXPECT_EQ(h->Call('O', arg).result, arg);
  EXPECT_EQ(Enumerate(*h), L("{{6|8|8|96|96}|{6|8|8|96|96}|{6|8|8|96|96}}"));
  // A fifth element that is not a list breaks the grammar.
  EXPECT_EQ(h->Call('O', L("{" + Esc(path) + "|24|||8}")).answer, 0u);
  // With a batch prefix the list acts before each page is saved.
  std::string folder = TempDir() + "gray";
  CreateDirectoryA(folder.c_str(), nullptr);
  EXPECT_FALSE(h->Call('O', L("{" + Esc(path) + "|24|" + Esc(folder + "\\p") + "|.png|{||8||}}")).result.empty());
  for (int n = 1; n <= 3; ++n) {
    Image png;
    // The files are numbered from 1 after the prefix: p_1.png to p_3.png.
    ASSERT_TRUE(DecodePng(ReadBytes(folder + "\\p_" + std::to_string(n) + ".png"), &png)) << n;
    std::set<uint32_t> colours(png.rgb.begin(), png.rgb.end());
    // A blank picture would pass the gray check below, so more than one colour is required.
    EXPECT_GT(colours.size(), 1u);
    for (uint32_t c : colours) EXPECT_TRUE((c & 0xFF) == (c >> 16) && (c & 0xFF) == ((c >> 8) & 0xFF)) << std::hex << c;
  }
}

TEST(ZimagePeoplePalette, DistinctGraysFixedAndCoversTheCube) {
  const RGBQUAD* p = zimage::PeoplePalette();
  std::set<uint32_t> seen;
  for (int i = 0; i < 256; ++i) {
    // Blue is put in the high byte here; the value serves just to detect duplicates, so the order
    // has no effect.
    uint32_t c = uint32_t(p[i].rgbBlue) << 16 | p[i].rgbGreen << 8 | p[i].rgbRed;
    EXPECT_TRUE(seen.insert(c).second) << i;
    bool gray = p[i].rgbBlue == p[i].rgbGreen && p[i].rgbGreen == p[i].rgbRed;
    // Grays fill the first 16 entries and appear nowhere after them.
    EXPECT_EQ(gray, i < 16) << i;
    if (i >= 2 && i < 16) {
      // Entries 2 to 15 rise in steps of 17, from 17 to 238.
      EXPECT_EQ(p[i].rgbBlue, 17 * (i - 1)) << i;
    }
  }
  EXPECT_EQ(p[16].rgbRed, 255);
  EXPECT_EQ(p[28].rgbBlue, 243);
  EXPECT_EQ(p[31].rgbGreen, 100);
  // Finds the largest squared distance from a sampled colour to its nearest entry. Steps of 5 give
  // 52 values per channel, including 0 and 255, so the corners of the cube are sampled. The limit
  // 16049 is a distance of about 126.7.
  uint32_t worst = 0;
  for (int b = 0; b < 256; b += 5)
    for (int g = 0; g < 256; g += 5)
      for (int r = 0; r < 256; r += 5) {
        uint32_t best = ~0u;
        for (int i = 0; i < 256; ++i) {
          int db = b - p[i].rgbBlue, dg = g - p[i].rgbGreen, dr = r - p[i].rgbRed;
          uint32_t d = uint32_t(db * db + dg * dg + dr * dr);
          if (d < best) best = d;
        }
        if (best > worst) worst = best;
      }
  EXPECT_LE(worst, 16049u);
}

}  // namespace

namespace {

TEST(ZimageInfo, AdvancedModeDrawsARegionIntoABitmapSlot) {
  auto h = Host();
  BmpShape s;
  s.width = 40;
  s.height = 30;
  Image page;
  ASSERT_TRUE(OpenBytes(*h, "region.bmp", MakeBmp(s)));
  ASSERT_TRUE(CurrentPage(*h, &page));
  // 96 dpi: 75 units of 1/7200 inch per pixel. Rows 10..19, columns 20..39.
  std::string arg = L("{1|750|1500|1500|3000|0|0}");
  std::string rect = L("{0|0|0|0}");
  // The elements are slot, top, left, bottom, right, output height and output width. Drawing needs
  // advanced mode, which the "A" call below turns on; before that the same argument yields the
  // rectangle.
  EXPECT_EQ(h->Call('I', arg).result, rect) << "basic mode answers the rectangle";
  EXPECT_EQ(h->Call('I', "A").result, "A");
  EXPECT_EQ(h->Call('I', arg).result, arg);
  vplug::BitmapSlotState st = h->bitmapSlot(1);
  ASSERT_TRUE(st.bitmap);
  BITMAP bm;
  ASSERT_TRUE(GetObjectA((HBITMAP)st.bitmap, sizeof bm, &bm));
  // With output size 0 the region keeps its own size: (3000 - 1500) / 75 = 20 columns and (1500 -
  // 750) / 75 = 10 rows.
  EXPECT_EQ(bm.bmWidth, 20);
  EXPECT_EQ(bm.bmHeight, 10);
  HDC dc = (HDC)st.dc;
  for (int y = 0; y < 10; y += 3)
    for (int x = 0; x < 20; x += 7) {
      COLORREF c = GetPixel(dc, x, y);
      // COLORREF keeps red in the lowest byte, so the channels are put together again as 0xRRGGBB
      // to match the page's colours.
      uint32_t rgb = uint32_t(GetRValue(c)) << 16 | GetGValue(c) << 8 | GetBValue(c);
      EXPECT_EQ(rgb, page.colour(20 + x, 10 + y)) << x << "," << y;
    }
  // Output size given: the whole page stretched to 15 x 8; empty elements
  // take the whole page.
  EXPECT_EQ(h->Call('I', L("{2|||||8|15}")).result, L("{2|||||8|15}"));
  st = h->bitmapSlot(2);
  ASSERT_TRUE(st.bitmap);
  ASSERT_TRUE(GetObjectA((HBITMAP)st.bitmap, sizeof bm, &bm));
  EXPECT_EQ(bm.bmWidth, 15);
  EXPECT_EQ(bm.bmHeight, 8);
  // A region outside the page or a slot without a DC answers the rectangle.
  EXPECT_EQ(h->Call('I', L("{1|750000|0|760000|75|0|0}")).result, rect);
  EXPECT_EQ(h->Call('I', L("{9|||||0|0}")).result, rect);
  EXPECT_EQ(h->Call('I', L("{1|||||0}")).result, rect) << "six elements";
}

}  // namespace
