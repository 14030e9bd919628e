// The layout passes run in this process over images given as bytes: the
// hit map and items inspected directly, fuzzed images that end against a
// no-access page.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "display_settings.h"
#include "render/palette.h"
#include "render/render.h"
#include "render/slots.h"
#include "render/letter_styles.h"

// This host runs the passes without the runtime's start-up, which owns the
// display mutex: no evaluator publishes here.
namespace vorka {
HANDLE DisplayMutex = nullptr;
// Files dropped on the main window belong to the runtime's shell layer.
void KeepDroppedFiles(void*) {}
}

namespace {

using namespace vorka;

std::string L(const std::string& s) {
  std::string o;
  for (char c : s) o.push_back(c == '{' ? '\x01' : c == '}' ? '\x02' : c == '|' ? '\x03' : c);
  return o;
}

RegionCache Laid(int32_t id, const std::string& image, int w, int h, int windowWidth = 0) {
  RegionCache c;
  c.working = image;
  PassSetup s = {id, nullptr, MeasureDC(), w, h, windowWidth, false};
  MeasureRegionImage(s, c);
  LayoutRegionItems(s, c, w, h);
  return c;
}

TEST(LayoutHost, HitMapRecordsEveryElementWithItsMarkers) {
  RegionCache c = Laid(8, L("\x05\x10{ab|cd}"), 300, 100);
  const std::vector<uint32_t>& m = c.hitMap;
  ASSERT_GE(m.size(), 5u + 5 + 1 + 5 + 1 + 5 + 1 + 1);
  EXPECT_EQ(m[0], 300u);
  EXPECT_EQ(m[1], 100u);
  EXPECT_EQ(m[4], 0xFFFFFFFFu);
  EXPECT_EQ(m[10], 1u);   // the root's list opens
  EXPECT_EQ(m[16], 3u);   // between its two elements
  EXPECT_EQ(m[22], 2u);   // and closes
  EXPECT_EQ(m.back(), 0xFFFFFFFFu);
  // Records hold coordinates + 16: the first child lies above the second.
  EXPECT_EQ(m[12], m[17]);  // bottom of the first = top of the second
  EXPECT_LT(m[11], m[12]);
  EXPECT_GE(m[11], 16u);
  EXPECT_EQ(LayoutDriftCount, 0u);
}

// A horizontal list with Hi gives its child half the window's width (71 of
// 142); the child, a spread of boxes 10, 20 and 30 wide, fills it.
std::vector<uint32_t> ChildLefts(const std::string& arrangement, const std::string& second) {
  std::string image = L("\x05\x11\x05\x87{" + arrangement + "{\x05\x1A{1|10}|" + second + "\x05\x1A{1|20}|\x05\x1A{1|30}}}");
  RegionCache c = Laid(8, image, 200, 10, 142);
  const std::vector<uint32_t>& m = c.hitMap;
  std::vector<uint32_t> lefts;
  if (m.size() < 36) return lefts;
  for (size_t at : {19u, 25u, 31u}) lefts.push_back(m[at] & 0x07FFFFFF);
  return lefts;
}

TEST(LayoutHost, SpreadsGiveTheRemainderToTheFirstGaps) {
  // 11 extra pixels: gaps of 6 and 5.
  std::vector<uint32_t> l = ChildLefts("\x05\xBD", "");
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[1] - l[0], 10u + 6);
  EXPECT_EQ(l[2] - l[1], 20u + 5);
}

TEST(LayoutHost, ShareGivesAllExtraWidthToTheChildWithAnHCode) {
  // The second box carries Hb: all 41 extra pixels go to it.
  std::vector<uint32_t> l = ChildLefts("\x05\xBE", "\x05\x80");
  ASSERT_EQ(l.size(), 3u);
  // The second box carries Hb: all 11 extra pixels widen its cell to 31,
  // in which it is centred.
  EXPECT_EQ(l[1] - l[0], 10u + 5);
  EXPECT_EQ(l[2] - l[1], 31u - 5);
  // Without an H code the three share them: cells of 14, 24 and 33.
  l = ChildLefts("\x05\xBE", "");
  ASSERT_EQ(l.size(), 3u);
  // Centred in them, the boxes start 2, 14 + 2 and 38 + 1 from the left.
  EXPECT_EQ(l[1] - l[0], 14u);
  EXPECT_EQ(l[2] - l[1], 23u);
}

// Random tokens, escapes and list bytes, each image ending at the last byte
// before a no-access page: every pass ends in a layout or a defined error.
TEST(LayoutHost, FuzzedImagesNeverReadPastTheirEnd) {
  SYSTEM_INFO si;
  GetSystemInfo(&si);
  uint8_t* region = static_cast<uint8_t*>(VirtualAlloc(nullptr, 2 * si.dwPageSize, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
  ASSERT_NE(region, nullptr);
  DWORD old;
  ASSERT_TRUE(VirtualProtect(region + si.dwPageSize, si.dwPageSize, PAGE_NOACCESS, &old));
  uint8_t* pageEnd = region + si.dwPageSize;
  std::mt19937 rng(12345);
  const uint8_t kBytes[] = {0x00, 0x01, 0x02, 0x03, 0x05, 0x06, 0x07, 0x08, 0x09, 0x10, 'a', '1', 0xD9, 0xAF, 0x1A};
  uint32_t before = LayoutDriftCount;
  int errors = 0, laid = 0;
  std::string drifted;
  for (int k = 0; k < 10000; ++k) {

    size_t n = 1 + rng() % 64;
    uint8_t* start = pageEnd - n;
    for (size_t j = 0; j < n; ++j) {
      uint32_t r = rng() % 4;
      start[j] = r == 0 ? static_cast<uint8_t>(rng()) : kBytes[rng() % sizeof kBytes];
      // GO (215) posts an event when painted, which needs the runtime's
      // event queue: this host has none.
      if (start[j] == 0x05 && j + 1 < n) {
        uint8_t code;
        do code = static_cast<uint8_t>(16 + rng() % 202); while (code == 215);
        start[++j] = code;
      } else if (start[j] == 0xD7 && j && start[j - 1] == 0x05) {
        start[j] = 0xD6;
      }
    }
    uint32_t error = 0;
    int32_t slot = RenderRegionToBitmap(start, start + n, &error);
    if (slot >= 0) {
      ++laid;
      FreeBitmapSlot(static_cast<uint32_t>(slot));
    } else {
      ++errors;
      EXPECT_TRUE(error == 1 || error == 47 || error == 48 || error == 49 || error == 58 || error == 72 ||
                  error == 111)
          << error;
    }
    if (LayoutDriftCount != before && drifted.empty()) drifted.assign(reinterpret_cast<char*>(start), n);
  }
  EXPECT_GT(laid, 100);
  EXPECT_GT(errors, 10);
  std::string hex;
  for (unsigned char ch : drifted) {
    char t[4];
    snprintf(t, sizeof t, "%02x ", ch);
    hex += t;
  }
  EXPECT_EQ(LayoutDriftCount, before) << "first: " << hex;
  VirtualFree(region, 0, MEM_RELEASE);
}

TEST(LayoutHost, AMixedBackgroundWithoutItsTokenIsError111) {
  // 0x5d comes only from Mb; a cut Mb token (fewer than four colour bytes)
  // counts as absent, so its element finds no colour.
  uint32_t error = 0;
  std::string image = "\x05\xD9\x20\x20";
  EXPECT_EQ(RenderRegionToBitmap(reinterpret_cast<const uint8_t*>(image.data()),
                                 reinterpret_cast<const uint8_t*>(image.data()) + image.size(), &error),
            -1);
  EXPECT_EQ(error, 111u);
  // With its four bytes the colour paints.
  std::string good = "\x05\xD9\x10\x20\x40\x80";
  error = 0;
  int32_t slot = RenderRegionToBitmap(reinterpret_cast<const uint8_t*>(good.data()),
                                      reinterpret_cast<const uint8_t*>(good.data()) + good.size(), &error);
  EXPECT_EQ(error, 0u);
  ASSERT_GE(slot, 0);
  FreeBitmapSlot(static_cast<uint32_t>(slot));
}

// A picture too large for a bitmap is error 72 and takes no slot: the next
// rendering gets the same, lowest slot.
TEST(LayoutHost, AnImageTooLargeForABitmapLeavesItsSlotFree) {
  std::string small = L("\x05\x1A{1|1}");
  auto render = [](const std::string& image, uint32_t* error) {
    return RenderRegionToBitmap(reinterpret_cast<const uint8_t*>(image.data()),
                                reinterpret_cast<const uint8_t*>(image.data()) + image.size(), error);
  };
  uint32_t error = 0;
  int32_t first = render(small, &error);
  ASSERT_GE(first, 0);
  FreeBitmapSlot(static_cast<uint32_t>(first));
  EXPECT_EQ(render(L("\x05\x1A{60000|65535}"), &error), -1);
  EXPECT_EQ(error, 72u);
  error = 0;
  EXPECT_EQ(render(small, &error), first);
  EXPECT_EQ(error, 0u);
  FreeBitmapSlot(static_cast<uint32_t>(first));
}

TEST(LayoutHost, ThirtyThreeSelectedTabsAddAtMostThirtyTwoBands) {
  // Eh (tab) with a transparent divider of width 2 (Dt): each element
  // opens into the area below with one trailing band.
  std::string image = "\x05\x10\x01";
  for (int k = 0; k < 33; ++k) image += std::string(k ? "\x03" : "") + "\x05\xA9\x05\xA0x";
  image += "\x02";
  RegionCache c = Laid(8, image, 400, 2000);
  int bands = 0;
  for (const PaintItem& it : c.items)
    if (it.op == 0 && it.bottom - it.top == 2) ++bands;
  EXPECT_EQ(bands, 32);
}

// Each kind of lettered style placed on a 10 x 12 box: the frame item, its
// box and its arg (the style's colour index): four-pen frames over the
// element, rounded style frames one pixel beyond the edge they keep, the
// rounded 3D frame over its two pixels; a "B" style fills the background.
TEST(LayoutHost, LetteredStylesPlaceTheirFrames) {
  const COLORREF colours[4] = {RGB(200, 0, 0), RGB(0, 200, 0), RGB(0, 0, 200), RGB(200, 200, 0)};
  struct Case {
    char letter, kind;
    uint8_t op;
    int w, h;
    RECT box;
  } cases[] = {
      {'p', 'P', 21, 14, 12, {0, 0, 14, 12}},  {'e', 'E', 21, 14, 12, {0, 0, 14, 12}},
      {'c', 'C', 23, 14, 12, {-1, -1, 15, 13}}, {'n', 'N', 24, 14, 12, {-1, -1, 15, 13}},
      {'r', 'R', 22, 16, 14, {0, 0, 16, 14}},  {'x', 'X', 22, 16, 14, {0, 0, 16, 14}},
      {'b', 'B', 0, 12, 10, {0, 0, 12, 10}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.kind);
    SetLetterStyle(static_cast<uint32_t>(k.letter - 'a'), k.kind, colours, 4);
    std::string image = std::string("\x05\xAF") + k.letter + L("\x05\x1A{10|12}");
    RegionCache c = Laid(8, image, k.w, k.h);
    EXPECT_EQ(c.width, static_cast<uint32_t>(k.w));
    EXPECT_EQ(c.height, static_cast<uint32_t>(k.h));
    const uint8_t style = static_cast<uint8_t>(0x60 + (k.letter - 'a'));
    int found = 0;
    for (const PaintItem& it : c.items) {
      if ((it.op & 0x7f) != k.op || it.arg != style) continue;
      ++found;
      EXPECT_EQ(it.left, k.box.left);
      EXPECT_EQ(it.top, k.box.top);
      EXPECT_EQ(it.right, k.box.right);
      EXPECT_EQ(it.bottom, k.box.bottom);
    }
    EXPECT_EQ(found, 1);
  }
  // A "D" style after Do colours the divider before its cell.
  SetLetterStyle(3, 'D', colours, 1);
  RegionCache d = Laid(8, L("\x05\x11\x05\xA5{\x05\x1A{10|12}|\x08\xAF" "d\x05\x1A{10|12}}"), 25, 10);
  int dividers = 0;
  for (const PaintItem& it : d.items)
    if (it.op == 0 && it.right - it.left == 1) {
      ++dividers;
      EXPECT_EQ(it.arg, 0x63);
    }
  EXPECT_EQ(dividers, 1);
  // An undefined letter changes nothing: the plain box, no frame.
  FreeAllLetterStyles();
  RegionCache c = Laid(8, std::string("\x05\xAFp") + L("\x05\x1A{10|12}"), 12, 10);
  EXPECT_EQ(c.width, 12u);
  for (const PaintItem& it : c.items) EXPECT_LT(it.op & 0x7f, 15);
}

}  // namespace

namespace {

// With a right-to-left code page (Ix "A" 1256, "H" 1255) the fonts of
// right-to-left items (index bit 6) carry the script's charset; the other
// fonts, and every font of a left-to-right code page, the default one.
TEST(FontCache, RightToLeftCodePagesGiveTheirItemsTheScriptsCharset) {
  struct Case {
    uint32_t codePage;
    bool rightToLeft;
    uint32_t index;
    BYTE charset;
  };
  const Case cases[] = {
      {1256, true, 64, ARABIC_CHARSET}, {1255, true, 64 | 8, HEBREW_CHARSET}, {1256, true, 0, 0},
      {1252, false, 64, 0},
  };
  vorka::DisplaySettings saved = vorka::Display;
  for (const Case& c : cases) {
    vorka::Display.codePage = c.codePage;
    vorka::Display.rightToLeft = c.rightToLeft;
    vorka::DeleteFonts();
    vorka::FontMetrics m = vorka::GetFontMetrics(c.index);
    LOGFONTW lf = {};
    HFONT font = vorka::CreatedFont(c.index);
    ASSERT_NE(font, nullptr) << c.codePage << " " << c.index;
    ASSERT_EQ(GetObjectW(font, sizeof lf, &lf), static_cast<int>(sizeof lf));
    EXPECT_EQ(lf.lfCharSet, c.charset) << c.codePage << " " << c.index;
    EXPECT_EQ(lf.lfWeight >= 600, (c.index & 8) != 0) << c.codePage << " " << c.index;
    EXPECT_GT(m.height, 0);
    EXPECT_GT(m.spaceWidth, 0);
  }
  vorka::Display = saved;
  vorka::DeleteFonts();
}

}  // namespace
