// The page document and the support services, driven directly through the
// plug-in's core library: page bookkeeping, undo, turns and flips against a
// per-pixel reference, EXIF orientation, hashes and the log's data text.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "image.h"

using namespace zimage;

namespace {

// The tests work on the global g_doc, so whatever one test leaves there the next would see.
// TearDown therefore drops the pages and the undo copy and sets undoOn again, which the page limit
// test switches off.
struct ZimageDoc : testing::Test {
  void SetUp() override {
    ASSERT_TRUE(InitDisplayContext());
    g_doc->undoOn = true;
  }
  void TearDown() override {
    DeleteAllPages();
    ReleaseUndoCopy();
    g_doc->undoOn = true;
  }
};

// A page whose pixel (x, y) is a function of (x, y) (bit, index or colour).
uint32_t Pixel(uint32_t depth, uint32_t x, uint32_t y) {
  // One-bit pixels are set where the sum leaves a remainder of 0 or 1: at (0,0) it is 0, so the
  // pixel is set, and at (1,0) 7 % 5 is 2, so it is clear.
  if (depth == 1) return ((x * 7 + y * 3 + x * y) % 5) < 2;
  if (depth == 8) return (x * 13 + y * 29) & 0xFF;
  return ((x * 37 + y * 11) & 0xFF) | ((x * 5 + y * 53) & 0xFF) << 8 | ((x * 91 + y) & 0xFF) << 16;
}

// Reads a pixel back in the form Pixel() returns, so the two compare directly. A 24-bit value has
// the first stored byte lowest, and in a one-bit row the leftmost pixel is the byte's highest bit:
// x = 9 is bit 6 of byte 1.
uint32_t Get(const PageRecord& r, uint32_t x, uint32_t y) {
  const uint8_t* row = r.bits + size_t(y) * RowBytes(r.info, r.width);
  if (r.info == 1) return (row[x >> 3] >> (7 - (x & 7))) & 1;
  if (r.info == 8) return row[x];
  return uint32_t(row[3 * x]) | uint32_t(row[3 * x + 1]) << 8 | uint32_t(row[3 * x + 2]) << 16;
}

// Draws the Pixel() pattern into a new section and hands it to InsertPage, which owns the bitmap
// from then on, even when it refuses the page. A result of 0 means failure, which the callers'
// ASSERT_TRUE relies on. The default index stands for the current page count, so the page is
// appended.
uint32_t AddPage(uint32_t w, uint32_t h, uint32_t depth, uint32_t index = 0xFFFFFFFF, int32_t exif = 0) {
  RGBQUAD c[256] = {};
  for (int i = 0; i < 256; ++i) c[i].rgbRed = c[i].rgbGreen = c[i].rgbBlue = uint8_t(i);
  // A one-bit page takes only the first two colours, and the grey ramp would make colour 1 almost
  // black, so it is set to white there.
  c[1].rgbRed = c[1].rgbGreen = c[1].rgbBlue = depth == 1 ? 255 : 1;
  uint8_t* bits = nullptr;
  HBITMAP b = CreatePageSection(w, h, depth, c, depth == 1 ? 2 : 256, &bits);
  if (!b) return 0;
  uint32_t stride = RowBytes(depth, w);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* row = bits + size_t(y) * stride;
      uint32_t v = Pixel(depth, x, y);
      // The OR only ever sets bits, so the section has to start out as zeros. For x = 9 the shift
      // is 7 - 1 = 6.
      if (depth == 1) row[x >> 3] |= uint8_t(v << (7 - (x & 7)));
      else if (depth == 8) row[x] = uint8_t(v);
      else row[3 * x] = uint8_t(v), row[3 * x + 1] = uint8_t(v >> 8), row[3 * x + 2] = uint8_t(v >> 16);
    }
  PageValues v;
  v.bitmap = b;
  v.bits = bits;
  v.depth = depth;
  v.width = w;
  v.height = h;
  // The two resolutions differ on purpose: a quarter turn has to swap them, and equal values would
  // hide a missing swap.
  v.pix = 200;
  v.piy = 100;
  v.filename = "page";
  v.exifOrient = exif;
  return InsertPage(index == 0xFFFFFFFF ? g_doc->count : index, v);
}

struct TurnCase {
  uint32_t w, h, depth;
};
std::string TurnName(const testing::TestParamInfo<TurnCase>& i) {
  return std::to_string(i.param.w) + "x" + std::to_string(i.param.h) + "_" + std::to_string(i.param.depth) + "bit";
}

struct ZimageTurns : ZimageDoc, testing::WithParamInterface<TurnCase> {};

// Every source pixel is looked up at the place where the transform must have put it. On a 7 x 9
// page, pixel (0,0) lands at (8,0) after a right turn and at (0,6) after a left turn.
TEST_P(ZimageTurns, EveryTransformMatchesThePerPixelMapping) {
  const TurnCase c = GetParam();
  for (char op : {'R', 'L', 'H', 'V'}) {
    ASSERT_TRUE(AddPage(c.w, c.h, c.depth));
    // The insert makes the new page current, so this is the index of the page just added.
    uint32_t i = g_doc->current;
    bool ok = op == 'R' ? RotateRight(i) : op == 'L' ? RotateLeft(i) : op == 'H' ? FlipHorizontal(i) : FlipVertical(i);
    ASSERT_TRUE(ok);
    const PageRecord& r = g_doc->pages[i];
    bool turn = op == 'R' || op == 'L';
    // Size is asserted, not just expected, because the pixel loop below would read outside the
    // page if the sides had not been swapped.
    ASSERT_EQ(r.width, turn ? c.h : c.w);
    ASSERT_EQ(r.height, turn ? c.w : c.h);
    EXPECT_EQ(r.pix, turn ? 100u : 200u);
    for (uint32_t y = 0; y < c.h; ++y)
      for (uint32_t x = 0; x < c.w; ++x) {
        uint32_t dx, dy;
        if (op == 'R') dx = c.h - 1 - y, dy = x;
        else if (op == 'L') dx = y, dy = c.w - 1 - x;
        else if (op == 'H') dx = c.w - 1 - x, dy = y;
        else dx = x, dy = c.h - 1 - y;
        ASSERT_EQ(Get(r, dx, dy), Pixel(c.depth, x, y)) << op << " at " << x << "," << y;
      }
    // Padding bits of one-bit rows stay clear, so hashes of equal pages agree.
    if (c.depth == 1 && (r.width & 7)) {
      uint32_t stride = RowBytes(1, r.width);
      for (uint32_t y = 0; y < r.height; ++y)
        EXPECT_EQ(r.bits[size_t(y) * stride + (r.width - 1) / 8] & (0xFF >> (r.width & 7)), 0);
    }
    DeleteAllPages();
  }
}

// The comparison covers whole rows with their padding, not only pixels, so a turn that left stray
// padding bits would fail here. After four turns the sides are back in place and one stride fits
// both copies.
TEST_P(ZimageTurns, FourRightTurnsGiveTheOriginalBytes) {
  const TurnCase c = GetParam();
  ASSERT_TRUE(AddPage(c.w, c.h, c.depth));
  uint32_t stride = RowBytes(c.depth, c.w);
  std::vector<uint8_t> before(g_doc->pages[0].bits, g_doc->pages[0].bits + stride * c.h);
  for (int k = 0; k < 4; ++k) ASSERT_TRUE(RotateRight(0));
  std::vector<uint8_t> after(g_doc->pages[0].bits, g_doc->pages[0].bits + stride * c.h);
  EXPECT_EQ(before, after);
  EXPECT_EQ(g_doc->pages[0].orient, 0u);
}

// The widths 7, 8 and 9 lie on both sides of a byte boundary, and 33 one-bit pixels just pass a
// four-byte row boundary. Unequal sides show up a mix-up of width and height.
INSTANTIATE_TEST_SUITE_P(Sizes, ZimageTurns,
                         testing::Values(TurnCase{1, 1, 1}, TurnCase{7, 9, 1}, TurnCase{8, 8, 1}, TurnCase{9, 17, 1},
                                         TurnCase{100, 60, 1}, TurnCase{33, 64, 1}, TurnCase{1, 1, 8},
                                         TurnCase{7, 9, 8}, TurnCase{9, 17, 8}, TurnCase{100, 60, 8},
                                         TurnCase{1, 1, 24}, TurnCase{7, 9, 24}, TurnCase{33, 64, 24}),
                         TurnName);

TEST_F(ZimageDoc, OneBitRightTurnPutsTheTopLeftPixelTopRight) {
  ASSERT_TRUE(AddPage(100, 60, 1));
  ASSERT_TRUE(RotateRight(0));
  EXPECT_EQ(g_doc->pages[0].width, 60u);
  EXPECT_EQ(g_doc->pages[0].height, 100u);
  // A right turn sends (x, y) to (height - 1 - y, x), so (0,0) of the 60-row page goes to (59,0).
  EXPECT_EQ(Get(g_doc->pages[0], 59, 0), Pixel(1, 0, 0));
  EXPECT_EQ(Pixel(1, 0, 0), 1u);  // the pixel compared is set, not padding
}

TEST_F(ZimageDoc, OrientAndExifFollowTheTransforms) {
  ASSERT_TRUE(AddPage(4, 3, 24));
  // Starting from 3 shows the wrap: the right turn takes orient round to 0, and the horizontal
  // flip takes it from 0 to 3.
  g_doc->pages[0].orient = 3;
  RotateRight(0);
  EXPECT_EQ(g_doc->pages[0].orient, 0u);
  FlipHorizontal(0);
  EXPECT_EQ(g_doc->pages[0].orient, 3u);
  // Value 6 calls for a right turn, so the 4 x 3 page becomes 3 wide and its value 1, meaning
  // upright.
  ASSERT_TRUE(AddPage(4, 3, 24, 1, 6));
  ApplyExifOrientation(1);
  EXPECT_EQ(g_doc->pages[1].exifOrient, 1);
  EXPECT_EQ(g_doc->pages[1].width, 3u);
  // A value of -1 names no orientation: applying it leaves page and value alone. The later left
  // turn makes it 0, as ExifAfterTransform does for values outside 1 to 8.
  ASSERT_TRUE(AddPage(4, 3, 24, 2, -1));
  ApplyExifOrientation(2);
  EXPECT_EQ(g_doc->pages[2].exifOrient, -1);
  EXPECT_EQ(g_doc->pages[2].width, 4u);
  RotateLeft(2);
  EXPECT_EQ(g_doc->pages[2].exifOrient, 0);
}

TEST(ZimageExif, AfterTransformTable) {
  // Each row belongs to a value from 1 to 8 and each column to a transform, in the order of ops:
  // R, L, V, H. An upright page (1) turned right gets 8, the value that asks for a left turn, and
  // a page with 6 turned right gets 1.
  const int table[8][4] = {{8, 6, 4, 2}, {7, 5, 3, 1}, {6, 8, 2, 4}, {5, 7, 1, 3},
                           {2, 4, 6, 8}, {1, 3, 5, 7}, {4, 2, 8, 6}, {3, 1, 7, 5}};
  const char ops[4] = {'R', 'L', 'V', 'H'};
  for (int v = 1; v <= 8; ++v)
    for (int k = 0; k < 4; ++k) EXPECT_EQ(ExifAfterTransform(ops[k], v), table[v - 1][k]) << v << ops[k];
  for (int v : {0, -1, 9}) EXPECT_EQ(ExifAfterTransform('R', v), 0);
  EXPECT_EQ(ExifAfterTransform('X', 1), 0);
}

TEST_F(ZimageDoc, ApplyExifOrientationTurnsEveryValueUpright) {
  // A page stored with orientation v shows upright after the turn: compare
  // with the transforms the value names, applied one by one.
  for (int v = 1; v <= 8; ++v) {
    ASSERT_TRUE(AddPage(5, 3, 24, 0, v));
    ASSERT_TRUE(AddPage(5, 3, 24, 1, 0));
    // Page 1 is the reference, turned by hand. Value 1 has no case because that page is already
    // upright. For 5 and 7 the turn comes before the flip, and the other order would give a
    // different picture.
    switch (v) {
      case 2: FlipHorizontal(1); break;
      case 3: RotateRight(1); RotateRight(1); break;
      case 4: FlipVertical(1); break;
      case 5: RotateRight(1); FlipHorizontal(1); break;
      case 6: RotateRight(1); break;
      case 7: RotateLeft(1); FlipHorizontal(1); break;
      case 8: RotateLeft(1); break;
    }
    EXPECT_EQ(ApplyExifOrientation(0), 1);
    EXPECT_EQ(g_doc->pages[0].exifOrient, 1) << v;
    const PageRecord &a = g_doc->pages[0], &b = g_doc->pages[1];
    ASSERT_EQ(a.width, b.width) << v;
    for (uint32_t y = 0; y < a.height; ++y)
      for (uint32_t x = 0; x < a.width; ++x) ASSERT_EQ(Get(a, x, y), Get(b, x, y)) << v;
    DeleteAllPages();
  }
}

TEST_F(ZimageDoc, InsertBeyondTheCountAppends) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(AddPage(2, 2, 8));
  // Index 99 is past the three pages, so the page goes in at index 3 and becomes current.
  ASSERT_TRUE(AddPage(2, 2, 8, 99));
  EXPECT_EQ(g_doc->count, 4u);
  EXPECT_EQ(g_doc->current, 3u);
  // Deleting the last page has to pull current back to the new last one, and deleting the only
  // page leaves it at 0 instead of wrapping below zero.
  DeletePage(3);
  EXPECT_EQ(g_doc->current, 2u);
  DeleteAllPages();
  ASSERT_TRUE(AddPage(2, 2, 8));
  DeletePage(0);
  EXPECT_EQ(g_doc->count, 0u);
  EXPECT_EQ(g_doc->current, 0u);
}

TEST_F(ZimageDoc, The1025thPageIsRefusedAndItsBitmapDeleted) {
  g_doc->undoOn = false;
  for (uint32_t i = 0; i < kMaxPages; ++i) ASSERT_TRUE(AddPage(1, 1, 1)) << i;
  uint8_t* bits = nullptr;
  HBITMAP extra = CreatePageSection(1, 1, 1, nullptr, 0, &bits);
  ASSERT_NE(extra, nullptr);
  PageValues v;
  v.bitmap = extra;
  v.bits = bits;
  v.depth = 1;
  v.width = v.height = 1;
  // InsertPage takes the bitmap over even when it returns 0. The caller must not delete it again,
  // and GetObject failing on the handle shows that it is gone.
  EXPECT_EQ(InsertPage(0, v), 0u);
  BITMAP bm;
  EXPECT_EQ(GetObjectA(extra, sizeof bm, &bm), 0);
  EXPECT_EQ(g_doc->count, kMaxPages);
}

TEST_F(ZimageDoc, UndoReinsertsADeletedPageOnce) {
  // The widths run from 2 to 6, so each page can be told by its width: the deleted page 2 is the
  // one 4 wide.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(AddPage(2 + i, 2, 24));
  DeletePage(2);
  EXPECT_EQ(g_doc->count, 4u);
  UndoLastChange();
  EXPECT_EQ(g_doc->count, 5u);
  EXPECT_EQ(g_doc->current, 2u);
  EXPECT_EQ(g_doc->pages[2].width, 4u);
  EXPECT_EQ(g_doc->undoIndex, kUndoNone);
  EXPECT_EQ(g_doc->undo.hbmp, nullptr);
  // The first undo used up the copy of the deletion, so a second one finds kUndoNone and must not
  // insert the page twice.
  UndoLastChange();
  EXPECT_EQ(g_doc->count, 5u);
}

TEST_F(ZimageDoc, UndoOfEarlierContentSwapsBackAndForth) {
  ASSERT_TRUE(AddPage(3, 3, 24));
  ASSERT_TRUE(AddPage(4, 4, 24));
  g_doc->pages[1].note = GlobalAlloc(GMEM_MOVEABLE, 16);
  HGLOBAL note = g_doc->pages[1].note;
  uint8_t* bits = nullptr;
  HBITMAP b = CreatePageSection(9, 9, 24, nullptr, 0, &bits);
  PageValues v;
  v.bitmap = b;
  v.bits = bits;
  v.width = v.height = 9;
  v.note = note;  // a conversion passes the page's store on unchanged
  ReplacePageKeepUndo(1, v);
  EXPECT_EQ(g_doc->pages[1].width, 9u);
  // The old content keeps the original handle and the page gets another one. If both held the same
  // handle, releasing the undo copy would also free the page's note.
  EXPECT_EQ(g_doc->undo.note, note);
  EXPECT_NE(g_doc->pages[1].note, nullptr);
  EXPECT_NE(g_doc->pages[1].note, note);  // owned once
  // Current is moved away first to show that an undo goes back to the page it changes.
  g_doc->current = 0;
  UndoLastChange();
  EXPECT_EQ(g_doc->current, 1u);
  EXPECT_EQ(g_doc->pages[1].width, 4u);
  // Undoing a replacement swaps the page with the copy, so a second undo works as a redo and
  // brings the 9-wide content back.
  UndoLastChange();
  EXPECT_EQ(g_doc->pages[1].width, 9u);
  ReleaseUndoCopy();
  EXPECT_NE(GlobalSize(g_doc->pages[1].note), 0u);  // the page's store survives
}

TEST_F(ZimageDoc, MovesKeepTheUndoIndexWithItsPage) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(AddPage(2 + i, 2, 8));
  // Moving the first page backward or the last one forward has no effect.
  MovePageBackward(0);
  EXPECT_EQ(g_doc->pages[0].width, 2u);
  MovePageForward(2);
  EXPECT_EQ(g_doc->pages[2].width, 4u);
  uint8_t* bits = nullptr;
  PageValues v;
  v.bitmap = CreatePageSection(7, 7, 8, nullptr, 0, &bits);
  v.bits = bits;
  v.depth = 8;
  v.width = v.height = 7;
  // The replaced page had width 3, and undoIndex starts at 1. It must follow the page to 2, back
  // to 0, and up to 1 after the insert at 0, or the undo would overwrite a different page.
  ReplacePageKeepUndo(1, v);
  MovePageForward(1);
  EXPECT_EQ(g_doc->undoIndex, 2u);
  EXPECT_EQ(g_doc->current, 2u);
  MovePageBackward(2);
  MovePageBackward(1);
  EXPECT_EQ(g_doc->undoIndex, 0u);
  ASSERT_TRUE(AddPage(5, 5, 8, 0));  // an insert before it moves it up
  EXPECT_EQ(g_doc->undoIndex, 1u);
  UndoLastChange();
  EXPECT_EQ(g_doc->pages[1].width, 3u);
}

TEST_F(ZimageDoc, InternalDeletionsLeaveTheUserUndoCopy) {
  ASSERT_TRUE(AddPage(3, 3, 8));
  ASSERT_TRUE(AddPage(4, 4, 8));
  DeletePage(0);  // the user's deletion
  ASSERT_TRUE(AddPage(5, 5, 8));
  // With false as second argument the deletion does not touch the undo copy, which still holds the
  // 3-wide page from the user's deletion. The undo then puts that page back at index 0.
  DeletePage(1, false);  // a batch page
  EXPECT_EQ(g_doc->undo.width, 3u);
  UndoLastChange();
  EXPECT_EQ(g_doc->pages[0].width, 3u);
}

TEST_F(ZimageDoc, HashesAreMd5OfTheStrideBytes) {
  ASSERT_TRUE(AddPage(2, 2, 24));
  // Two 24-bit pixels take 6 bytes, padded to a stride of 8, so two rows make 16 bytes. The bits
  // change after the insert, so the hash has to be taken again.
  memset(g_doc->pages[0].bits, 0, 16);
  HashPageBits(g_doc->pages[0]);
  EXPECT_EQ(std::string(g_doc->pages[0].hash, 32), "4AE71336E44BF9BF79D2752E234818A5");
  uint8_t* bits = nullptr;
  PageValues v;
  v.bitmap = CreatePageSection(33, 1, 1, nullptr, 0, &bits);
  v.bits = bits;
  v.depth = 1;
  v.width = 33;
  v.height = 1;
  // No call to HashPageBits follows here: the insert itself fills in hash and guid.
  ASSERT_TRUE(InsertPage(1, v));
  EXPECT_EQ(std::string(g_doc->pages[1].hash, 32), "7DEA362B3FAC8E00956A4952A3D4F474");  // 8 zero bytes
  EXPECT_EQ(strlen(g_doc->pages[1].guid), 36u);
  EXPECT_STRNE(g_doc->pages[0].guid, g_doc->pages[1].guid);
}

// The input is a std::string because it may contain zero bytes. An empty expectedEnd means that
// the end is not checked.
struct DataCase {
  const char* name;
  std::string in;
  std::string expectedStart, expectedEnd;
};

TEST(ZimageLogData, Formats) {
  std::string big(600, 'x');
  std::string bigList = "\x01" + std::string(598, 'y') + "\x02";
  // The literals are split after some escapes because a hex escape takes in every hex digit that
  // follows: "\x01A" would be one character. Explicit lengths keep the zero byte in the input.
  std::vector<DataCase> cases = {
      {"list", std::string("\x01" "A\x03" "B\x02", 5), "{A|B}", ""},
      {"nil_inside", std::string("\x01\x00\x02", 3), "{~}", ""},
      {"control", std::string("A\x0A" "B"), "A(10)B", ""},
      {"empty", std::string(), "(Nil)", ""},
      {"long", big, "(600 Bytes) xxx", "x..."},
      {"long_list", bigList, "(600 Bytes) {yyy", "y..."},
  };
  for (const DataCase& c : cases) {
    char buffer[2000];
    BoundedText o(buffer, sizeof buffer);
    FormatLogData(o, (const uint8_t*)c.in.data(), uint32_t(c.in.size()));
    std::string s(buffer, o.n);
    EXPECT_EQ(s.substr(0, c.expectedStart.size()), c.expectedStart) << c.name;
    if (!c.expectedEnd.empty()) EXPECT_EQ(s.substr(s.size() - c.expectedEnd.size()), c.expectedEnd) << c.name;
    // Over 512 bytes the text is the size note, 512 characters of data and three dots: 12 + 512 +
    // 3 = 527.
    if (c.in.size() > 512) EXPECT_EQ(s.size(), std::string("(600 Bytes) ").size() + 512 + 3) << c.name;
  }
  // Bytes outside 0x20..0x7F grow four times: the text stops at 950 bytes.
  std::string binary(512, '\x90');
  char buffer[2000];
  BoundedText o(buffer, sizeof buffer);
  FormatLogData(o, (const uint8_t*)binary.data(), 512);
  EXPECT_LE(o.n, 955u);
  EXPECT_GE(o.n, 945u);
}

TEST(ZimageLogData, WritersAndReaders) {
  char b[64];
  BoundedText o(b, sizeof b);
  o.dec(0);
  o.ch(' ');
  o.dec(4294967295u);
  o.ch(' ');
  o.hex(0xABC);
  o.ch(' ');
  // The word comes out in memory order, lowest byte first, while hex() writes the number as it is
  // read and without leading zeros.
  o.hexWord(0x11223344);
  EXPECT_EQ(std::string(b, o.n), "0 4294967295 ABC 44332211");
  // A writer with room for 3 characters fills all 3 and drops the rest.
  BoundedText cut(b, 3);
  cut.str("abcdef");
  EXPECT_EQ(cut.n, 3u);
  // This is the inside of a list: 12, then a nested list of a and b, then c. Reading the number
  // leaves the cursor on the separator at index 2, and skipping from the nested opening byte at 3
  // ends behind its closing byte, at 8.
  const uint8_t list[] = {'1', '2', 0x03, 0x01, 'a', 0x03, 'b', 0x02, 0x03, 'c', 0x02};
  const uint8_t* c = list;
  EXPECT_EQ(ReadDecimal(c, list + sizeof list), 12u);
  EXPECT_EQ(c, list + 2);
  EXPECT_EQ(PeekDecimal(list + 3, list + sizeof list), 0u);
  EXPECT_EQ(SkipElement(list + 3, list + sizeof list), list + 8);  // over the nested list
}

TEST(ZimageStretch, ARefusingDeviceEndsTheSplit) {
  HDC dc = CreateCompatibleDC(nullptr);
  // No source DC: every blit fails; the split must end instead of recursing
  // for ever on one-wide halves.
  StretchBitmapToDC(dc, 0, 0, 1000, 10, nullptr, 0, 0, 1000, 10);
  StretchBitmapToDC(dc, 0, 0, 1, 10, nullptr, 0, 0, 1, 10);
  StretchDibToDC(dc, 0, 0, 999, 10, nullptr, nullptr, 0, 0, 999, 10);
  DeleteDC(dc);
  // Returning at all is the result, since an endless split would have exhausted the stack.
  SUCCEED();
}

TEST(ZimageLog, EntriesKeepTheLastError) {
  uint32_t saved = g_log.level;
  g_log.level = 1;
  g_log.ready = false;
  // Logging must not disturb the error code that its caller may still want to read, so a marker
  // value is set and checked after each entry.
  SetLastError(1234);
  LogImageMessage("ZIMAGE: test", "abc", 3, 1);
  EXPECT_EQ(GetLastError(), 1234u);
  // A 600-byte list after a long message stays within the entry buffer.
  std::string list = "\x01" + std::string(598, 'z') + "\x02";
  std::string message(700, 'm');
  LogImageMessage(message.c_str(), list.data(), uint32_t(list.size()), 1);
  EXPECT_EQ(GetLastError(), 1234u);
  g_log.level = saved;
}

}  // namespace
