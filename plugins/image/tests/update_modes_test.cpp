// The Update command's colour modes across their whole range on every
// depth, the one-bit clean-up modes, crops with -1, zero and oversized
// extents, and a conversion made with undo on, undone and redone.
#include <windows.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "barcode_pages.h"
#include "fixtures.h"
#include "image.h"
#include "plughost.h"
#include "process.h"

using namespace zit;

namespace {

std::unique_ptr<vplug::PluginHost> Host() {
  vplug::HostOptions o;
  o.dataAreaSize = 1u << 20;
  std::unique_ptr<vplug::PluginHost> h(new vplug::PluginHost(o));
  std::string error;
  EXPECT_TRUE(h->Load(vtest::ExecutableFolder() + "ZImageDLL.dll", &error)) << error;
  return h;
}

std::string Update(vplug::PluginHost& h, const std::string& braces) { return h.Call('U', L(braces)).result; }

// The depth a mode gives a page of `depth`, 0 when the page stays as it was.
uint32_t ModeDepth(int mode, uint32_t depth) {
  if (mode == 1 || mode == 2) return 1;
  if (mode == 8 || mode == 216 || mode == 256) return depth >= 8 ? 8 : 0;
  return 0;
}
bool CleanUpMode(int mode) { return mode > 1000 && mode <= 1043 && mode % 10 <= 3; }

// Every mode from -1 to 2000 on a 1-, 8- and 24-bit page: the table's modes
// give their depth, the clean-up modes keep it, any other mode (and a mode
// whose depth is above the page's) leaves the page exactly as it was.
TEST(ZimageUpdateModes, EveryModeOnEveryDepth) {
  auto h = Host();
  for (uint16_t depth : {1, 8, 24}) {
    BmpShape s;
    s.width = 13;
    s.height = 6;
    s.bits = depth;
    std::string path = TempDir() + "modes_" + std::to_string(depth) + ".bmp";
    ASSERT_TRUE(WriteBytes(path, MakeBmp(s)));
    ASSERT_FALSE(h->Call('O', path).result.empty());
    Image original;
    ASSERT_TRUE(CurrentPage(*h, &original));
    for (int mode = -1; mode <= 2000; ++mode) {
      std::string arg = "{||" + std::to_string(mode) + "||}";
      EXPECT_EQ(L(arg), h->Call('U', L(arg)).result) << "the answer is the argument: " << depth << " " << mode;
      Image now;
      ASSERT_TRUE(CurrentPage(*h, &now)) << depth << " " << mode;
      ASSERT_EQ("1", h->Call('T', "").result) << "no page lost or added: " << depth << " " << mode;
      uint32_t expect = ModeDepth(mode, depth);
      if (expect) {
        EXPECT_EQ(expect, now.depth) << depth << " " << mode;
        EXPECT_EQ(original.width, now.width);
        h->Call('D', "");
        ASSERT_FALSE(h->Call('O', path).result.empty());
      } else if (CleanUpMode(mode) && depth == 1) {
        EXPECT_EQ(1u, now.depth) << mode;
        EXPECT_EQ(original.width, now.width);
        h->Call('D', "");
        ASSERT_FALSE(h->Call('O', path).result.empty());
      } else {
        ASSERT_EQ(original.depth, now.depth) << depth << " " << mode;
        ASSERT_EQ(original.rgb, now.rgb) << depth << " " << mode;
      }
    }
    h->Call('D', "");
  }
}

// The clean-up modes fill a white pinhole in black (fill 4) and remove a
// black speck on white (despeckle 2), on pages of either polarity; on a
// 24-bit page they change nothing.
TEST(ZimageUpdateModes, CleanUpModesFilterTheOneBitPage) {
  auto h = Host();
  struct Case {
    const char* name;
    bool blackGround;
    int mode;
    uint32_t after;  // the colour at (4, 2) afterwards
  } cases[] = {{"pinhole_fill4", true, 1040, 0x000000}, {"pinhole_fill0", true, 1003, 0xFFFFFF},
               {"speck_despeckle2", false, 1002, 0xFFFFFF}, {"speck_fill4", false, 1040, 0x000000},
               {"speck_d4_is_no_mode", false, 1004, 0x000000}};
  for (const Case& c : cases) {
    for (bool colourZeroBlack : {true, false}) {
      BarPage page(20, 6);
      if (c.blackGround) page.fill(0, 0, 20, 6);
      page.black[2 * 20 + 4] = c.blackGround ? 0 : 1;
      BmpLook look;
      look.blackIsColourZero = colourZeroBlack;
      std::string path = TempDir() + "clean_" + c.name + ".bmp";
      ASSERT_TRUE(WriteBytes(path, BarPageBmp(page, look)));
      h->Call('D', "");
      ASSERT_FALSE(h->Call('O', path).result.empty());
      Update(*h, "{||" + std::to_string(c.mode) + "||}");
      Image now;
      ASSERT_TRUE(CurrentPage(*h, &now));
      EXPECT_EQ(1u, now.depth) << c.name;
      EXPECT_EQ(c.after, now.colour(4, 2)) << c.name << " colour 0 black: " << colourZeroBlack;
      EXPECT_EQ(c.blackGround ? 0u : 0xFFFFFFu, now.colour(10, 3)) << c.name << ": the ground stays";
    }
  }
  BmpShape s;
  s.bits = 24;
  s.width = 12;
  s.height = 5;
  std::string path = TempDir() + "clean_deep.bmp";
  ASSERT_TRUE(WriteBytes(path, MakeBmp(s)));
  h->Call('D', "");
  ASSERT_FALSE(h->Call('O', path).result.empty());
  Image before, after;
  ASSERT_TRUE(CurrentPage(*h, &before));
  Update(*h, "{||1043||}");
  ASSERT_TRUE(CurrentPage(*h, &after));
  EXPECT_EQ(before.rgb, after.rgb);
}

// Crops whose extents are -1 (to the edge), 0 (nothing to cut: the page
// stays) or beyond the page (cut at the edge), on every depth.
TEST(ZimageUpdateModes, CropExtentsMinusOneZeroAndOversized) {
  auto h = Host();
  struct Case {
    const char* arg;
    uint32_t top, left, height, width;  // the expected rectangle; height 0: unchanged
  } cases[] = {
      {"{-1|-1|0|-1|-1}", 0, 0, 9, 14},      {"{-1|-1|0|3|5}", 3, 5, 6, 9},
      {"{0|0|0|2|2}", 0, 0, 0, 0},           {"{0|5|0|2|2}", 0, 0, 0, 0},
      {"{4|0|0|2|2}", 0, 0, 0, 0},           {"{100000|100000|0|1|1}", 1, 1, 8, 13},
      {"{4294967295|7|0|2|3}", 2, 3, 7, 7},  {"{3|3|0|9|14}", 0, 0, 3, 3},
  };
  for (uint16_t depth : {1, 8, 24}) {
    BmpShape s;
    s.width = 14;
    s.height = 9;
    s.bits = depth;
    std::string path = TempDir() + "crop_" + std::to_string(depth) + ".bmp";
    ASSERT_TRUE(WriteBytes(path, MakeBmp(s)));
    for (const Case& c : cases) {
      h->Call('D', "");
      ASSERT_FALSE(h->Call('O', path).result.empty());
      Image orig, out;
      ASSERT_TRUE(CurrentPage(*h, &orig));
      Update(*h, c.arg);
      ASSERT_EQ("1", h->Call('T', "").result) << c.arg;
      ASSERT_TRUE(CurrentPage(*h, &out)) << c.arg;
      EXPECT_EQ(depth, out.depth) << c.arg;
      if (!c.height) {
        EXPECT_EQ(orig.width, out.width) << c.arg;
        EXPECT_EQ(orig.rgb, out.rgb) << depth << " " << c.arg << ": the page untouched";
        continue;
      }
      ASSERT_EQ(c.height, out.height) << depth << " " << c.arg;
      ASSERT_EQ(c.width, out.width) << depth << " " << c.arg;
      for (uint32_t y = 0; y < c.height; ++y)
        for (uint32_t x = 0; x < c.width; ++x)
          ASSERT_EQ(orig.colour(x + c.left, y + c.top), out.colour(x, y)) << depth << " " << c.arg;
    }
  }
}

// A resample and a colour step in one conversion that keeps an undo copy:
// the first Undo brings back the page from before both steps, the second
// the converted page.
TEST(ZimageUpdateModes, AConversionWithUndoIsUndoneTwice) {
  using namespace zimage;
  ASSERT_TRUE(InitDisplayContext());
  g_doc->undoOn = true;
  uint8_t* bits = nullptr;
  HBITMAP b = CreatePageSection(6, 4, 24, nullptr, 0, &bits);
  ASSERT_NE(nullptr, b);
  for (uint32_t k = 0; k < RowBytes(24, 6) * 4; ++k) bits[k] = uint8_t(k * 37);
  PageValues v;
  v.bitmap = b;
  v.bits = bits;
  v.width = 6;
  v.height = 4;
  v.filename = "undo";
  ASSERT_TRUE(InsertPage(0, v));
  const std::string before((const char*)bits, RowBytes(24, 6) * 4);
  ASSERT_NE(nullptr, ConvertPage(0, true, 8, 12, 8, -1, -1));
  auto shape = [] {
    const PageRecord& r = g_doc->pages[0];
    return std::to_string(r.width) + "x" + std::to_string(r.height) + "x" + std::to_string(r.info);
  };
  EXPECT_EQ("12x8x8", shape());
  UndoLastChange();
  EXPECT_EQ("6x4x24", shape()) << "the state before both steps";
  EXPECT_EQ(before, std::string((const char*)g_doc->pages[0].bits, RowBytes(24, 6) * 4));
  UndoLastChange();
  EXPECT_EQ("12x8x8", shape()) << "the second Undo brings the conversion back";
  DeleteAllPages();
  ReleaseUndoCopy();
}

}  // namespace
