// Annotations: markup lists read and written byte for byte, the note layout,
// drawing compared with reference drawings made here with plain GDI calls,
// burning in, and the records following the page's turns and flips. The
// parser, layout and drawing run in the core library; the Markup and Join
// commands through the plug-in test host.
#include <windows.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "annotations.h"
#include "fixtures.h"
#include "image.h"
#include "plughost.h"
#include "process.h"

using namespace zimage;

namespace {

// Byte 1 opens a list, 3 separates its elements and 2 closes it. An element may itself be a list,
// so calls can be nested. No elements give just the bytes 1 and 2.
std::string List(const std::vector<std::string>& elements) {
  std::string s = "\x01";
  for (size_t i = 0; i < elements.size(); ++i) {
    if (i) s += '\x03';
    s += elements[i];
  }
  return s + "\x02";
}

// One record {type|mark|fill|y0|x0|y1|x1|size|turn|spare|data}.
std::string Rec(const std::string& type, const std::string& mark, const std::string& fill,
                std::vector<uint32_t> n, const std::string& data) {
  // Three names, seven numbers and the data make eleven elements; a test that wants a malformed
  // record builds it with List instead.
  std::vector<std::string> e = {type, mark, fill};
  for (uint32_t v : n) e.push_back(std::to_string(v));
  e.push_back(data);
  return List(e);
}

std::string Format(bool hex = false) {
  // The first pass has no room and only measures; the second writes into a string of exactly that
  // size. Both passes need the same arguments, or the sizes would differ.
  BoundedText count(nullptr, 0);
  size_t need = FormatMarkup(count, kMaxPages, hex);
  std::string s(need, '\0');
  BoundedText out(&s[0], s.size());
  FormatMarkup(out, kMaxPages, hex);
  return s;
}

// Copies the records out while the block is locked, because r and d point into it. The data
// strings are appended without clearing the vector, so they line up with the records only if it
// came in empty. A page without a note gives no records.
std::vector<AnnotationRecord> Records(std::vector<std::string>* data = nullptr) {
  std::vector<AnnotationRecord> out;
  HGLOBAL h = g_doc->pages[g_doc->current].note;
  if (!h) return out;
  uint8_t* p = (uint8_t*)GlobalLock(h);
  StoreWalk w(p, GlobalSize(h));
  AnnotationRecord* r;
  uint8_t* d;
  while (w.next(&r, &d)) {
    out.push_back(*r);
    if (data) data->push_back(std::string((const char*)d, r->length));
  }
  GlobalUnlock(h);
  return out;
}

// These tests work on the global document inside the test process. TearDown removes the pages and
// the undo copy, so that each test starts without those of the one before.
struct ZimageAnnotations : testing::Test {
  void SetUp() override { ASSERT_TRUE(InitDisplayContext()); }
  void TearDown() override {
    DeleteAllPages();
    ReleaseUndoCopy();
  }
  // A page of one colour (index 1 for the palettes: white).
  void AddPage(uint32_t w, uint32_t h, uint32_t depth, uint32_t piy = 96, uint32_t pix = 96) {
    RGBQUAD c[256] = {};
    for (int i = 0; i < 256; ++i) c[i].rgbRed = c[i].rgbGreen = c[i].rgbBlue = uint8_t(i ? 255 : 0);
    uint8_t* bits = nullptr;
    HBITMAP b = CreatePageSection(w, h, depth, c, depth == 1 ? 2 : 256, &bits);
    ASSERT_NE(b, nullptr);
    // Sets every bit, which means index 1 at one bit, index 255 at eight bits and plain white at
    // 24 bits; the palette above makes both indexes white.
    memset(bits, 0xFF, size_t(RowBytes(depth, w)) * h);
    PageValues v;
    v.bitmap = b;
    v.bits = bits;
    v.depth = depth;
    v.width = w;
    v.height = h;
    v.piy = piy;
    v.pix = pix;
    v.filename = "page";
    // Inserting at the current count puts the page at the end.
    ASSERT_EQ(InsertPage(g_doc->count, v), 1u);
  }
  // The tests expect the size of the markup for a full parse and 0 for a failed one.
  uint32_t Parse(const std::string& m) { return ParseMarkup((const uint8_t*)m.data(), uint32_t(m.size())); }
};

// Coordinates are in 1/7200 inch with y before x: the box starts 0.1 inch from the top and left
// edges and ends at 0.2 and 0.3 inch.
const std::string kRectangle = List({Rec("Rectangle", "Red", "None", {720, 720, 1440, 2160, 100, 0, 0}, "")});

TEST_F(ZimageAnnotations, RectangleStoredAndWrittenBack) {
  AddPage(300, 200, 24);
  ASSERT_EQ(Parse(kRectangle), kRectangle.size());
  auto r = Records();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].type, uint32_t('R'));
  EXPECT_EQ(r[0].markLetter, 'R');
  // Colours are COLORREF values with red in the lowest byte, so a pure red of 0xC8 is just that
  // number.
  EXPECT_EQ(r[0].mark, 0xC8u);
  EXPECT_EQ(r[0].fillLetter, 'N');
  EXPECT_EQ(r[0].fill, kNoFill);
  EXPECT_EQ(r[0].y0, 720);
  EXPECT_EQ(r[0].x0, 720);
  EXPECT_EQ(r[0].y1, 1440);
  EXPECT_EQ(r[0].x1, 2160);
  EXPECT_EQ(r[0].size, 100);
  // Empty data still stores its terminating zero.
  EXPECT_EQ(r[0].length, 1u);
  EXPECT_EQ(Format(), kRectangle);
  // In the hex form each colour is a list of its name and eight digits, lowest byte first: 0xC8 is
  // written as C8000000, and no fill as FFFFFFFF.
  EXPECT_EQ(Format(true), List({List({"Rectangle", List({"Red", "C8000000"}), List({"None", "FFFFFFFF"}), "720",
                                      "720", "1440", "2160", "100", "0", "0", ""})}));
}

TEST_F(ZimageAnnotations, TypeAndColourNames) {
  AddPage(50, 50, 24);
  // The first letter counts in either case, but the second only in lower case: "Ri" is a right
  // triangle 'S', while "rI" and "RIGHT" are rectangles 'R'. In the same way "Tr" is a triangle
  // 'I' and a lone "T" a text.
  struct Case {
    const char* type;
    uint32_t want;  // 0: the whole markup fails
  } types[] = {{"ri...", 'S'}, {"Ri", 'S'}, {"rI", 'R'}, {"RIGHT", 'R'}, {"Tr", 'I'}, {"tr", 'I'}, {"T", 'T'},
               {"arrow", 'A'}, {"S...", 0},  {"Zebra", 0}, {"", 0}};
  for (const Case& c : types) {
    std::string m = List({Rec(c.type, "Dark", "None", {1, 2, 3, 4, 5, 0, 9}, c.want == 'D' ? "{}" : "t")});
    uint32_t n = Parse(m);
    auto r = Records();
    if (!c.want) {
      EXPECT_EQ(n, 0u) << c.type;
      EXPECT_TRUE(r.empty()) << c.type;
    } else {
      ASSERT_EQ(n, m.size()) << c.type;
      ASSERT_EQ(r.size(), 1u);
      EXPECT_EQ(r[0].type, c.want) << c.type;
    }
  }
  // An r, g, b list is stored with letter 0 and red in the lowest byte, so {1, 2, 3} becomes
  // 0x030201. A list that is too short means no fill in the fill's place but fails in the mark's
  // place, and one with four numbers fails. "Brown" exists as a mark only: as a fill, "brownish"
  // is read as Blue. The same name has a paler value as a fill.
  struct Colour {
    std::string mark, fill;
    uint8_t markLetter, fillLetter;
    uint32_t markValue, fillValue;
    std::string written;  // the two colour elements as written back, "" when the markup fails
  } colours[] = {
      {"bRoWn", "Blue", 'F', 'B', 0x2C447E, 0xFFACAC, "Brown\x03" "Blue"},
      {"Blue", "brownish", 'B', 'B', 0xD80000, 0xFFACAC, "Blue\x03" "Blue"},
      {List({"255", "0", "0"}), "Yellow", 0, 'Y', 0xFF, 0xACFFFF, List({"255", "0", "0"}) + "\x03Yellow"},
      {"Red", List({"1", "2", "3"}), 'R', 0, 0xC8, 0x030201, "Red\x03" + List({"1", "2", "3"})},
      {"Red", List({"1", "2"}), 'R', 'N', 0xC8, kNoFill, "Red\x03None"},
      {"Red", List({"7"}), 'R', 'N', 0xC8, kNoFill, "Red\x03None"},
      {"Red", List({"1", "2", "3", "4"}), 0, 0, 0, 0, ""},
      {List({"1", "2"}), "None", 0, 0, 0, 0, ""},
      {"Xanadu", "None", 0, 0, 0, 0, ""},
      {"Red", "Quartz", 0, 0, 0, 0, ""},
  };
  for (const Colour& c : colours) {
    std::string m = List({Rec("Line", c.mark, c.fill, {1, 2, 3, 4, 5, 0, 0}, "")});
    uint32_t n = Parse(m);
    auto r = Records();
    if (c.written.empty()) {
      EXPECT_EQ(n, 0u) << vplug::ToBraces(m);
      continue;
    }
    ASSERT_EQ(r.size(), 1u) << vplug::ToBraces(m);
    EXPECT_EQ(r[0].markLetter, c.markLetter);
    EXPECT_EQ(r[0].fillLetter, c.fillLetter);
    EXPECT_EQ(r[0].mark, c.markValue);
    EXPECT_EQ(r[0].fill, c.fillValue);
    // The string in written already holds both colours with the separator between them, so it
    // passes as one element here and still produces two.
    EXPECT_EQ(Format(), List({List({"Line", c.written, "1", "2", "3", "4", "5", "0", "0", ""})}));
  }
}

TEST_F(ZimageAnnotations, NumbersAreUnsignedModulo32Bits) {
  AddPage(50, 50, 24);
  ASSERT_NE(Parse(List({Rec("Oval", "Dark", "Dark", {4294967295u, 0, 0, 0, 0, 0, 0}, "")})), 0u);
  // Ten digits beyond 2^32 wrap: 4294967296 is 0, 4294967301 is 5.
  std::string m = List({List({"Oval", "Dark", "Dark", "4294967296", "4294967301", "12", "13", "14", "7", "99", "x"})});
  ASSERT_EQ(Parse(m), m.size());
  auto r = Records();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].y0, 0);
  EXPECT_EQ(r[0].x0, 5);
  EXPECT_EQ(r[0].turn, 7u);
  EXPECT_EQ(r[0].spare, 99u);
  // A negative coordinate travels as its two's complement.
  ASSERT_NE(Parse(List({Rec("Oval", "Dark", "Dark", {uint32_t(-3), 0, 0, 0, 0, 0, 0}, "")})), 0u);
  // The number 4294967293 is 2^32 - 3, stored in a signed field as -3 and written back unsigned.
  EXPECT_EQ(Records()[0].y0, -3);
  EXPECT_NE(Format().find("\x03" "4294967293\x03"), std::string::npos);
  // Anything but digits inside a number fails the record; as the failure
  // lies before a separator, the parser goes on element by element and
  // meets the list's end: no records, and the markup is taken.
  std::string bad = List({List({"Oval", "Dark", "Dark", "12a", "0", "0", "0", "0", "0", "0", ""})});
  EXPECT_EQ(Parse(bad), bad.size());
  EXPECT_TRUE(Records().empty());
  // Before anything but a separator, it fails the markup.
  EXPECT_EQ(Parse(List({List({"Oval", "Dark", "Dark", "12ab", "0", "0", "0", "0", "0", "0", ""})})), 0u);
}

TEST_F(ZimageAnnotations, NilAndAtomsRemoveEverything) {
  AddPage(50, 50, 24);
  // A page without a note is written as a single zero byte. The length is given explicitly because
  // a plain "\0" literal would make an empty string.
  EXPECT_EQ(Format(), std::string("\0", 1));
  ASSERT_NE(Parse(kRectangle), 0u);
  // The answer 0 does not mean that nothing happened: the note is gone, as the next line checks.
  EXPECT_EQ(Parse(std::string("\0", 1)), 0u);
  EXPECT_EQ(g_doc->pages[0].note, nullptr);
  EXPECT_EQ(Format(), std::string("\0", 1));
  ASSERT_NE(Parse(kRectangle), 0u);
  // Text that does not start a list has the same effect as the zero byte.
  EXPECT_EQ(Parse("Rectangle"), 0u);
  EXPECT_EQ(g_doc->pages[0].note, nullptr);
  // An empty list is a store without records: written as the empty list.
  EXPECT_EQ(Parse("\x01\x02"), 2u);
  EXPECT_EQ(Format(), "\x01\x02");
}

TEST_F(ZimageAnnotations, CutRecordsAndCutValues) {
  AddPage(50, 50, 24);
  std::string full = Rec("Mark", "Green", "None", {10, 20, 30, 40, 50, 0, 0}, "");
  // Five of the eleven elements: the record ends in the middle of its numbers.
  std::string cut = List({"Mark", "Green", "None", "10", "20"});
  // A record cut just before a separator is skipped, the rest is parsed.
  std::string m = List({cut, full, cut});
  // The whole markup counts as consumed even though two of its three records are dropped.
  ASSERT_EQ(Parse(m), m.size());
  EXPECT_EQ(Format(), List({full}));
  // The same record followed by anything but a separator fails the whole.
  EXPECT_EQ(Parse("\x01" + cut + "x" + full + "\x02"), 0u);
  EXPECT_EQ(g_doc->pages[0].note, nullptr);
  // Every shorter prefix of a valid list: an answer, never a read beyond it.
  std::string text = Rec("Note", "Blue", "Yellow", {100, 100, 900, 3000, 600, 1, 0}, "some words here");
  std::string draw = Rec("Draw", "Red", "None", {7, 8, 9, 10, 11, 2, 3}, List({"1", "2", "3", "4"}));
  // One record without data, one with text and one with a list of offsets, so that the prefixes
  // below end inside every kind of data.
  std::string value = List({full, text, draw});
  // Stops one short of the full size, since the complete value must parse; that is checked after
  // the loop and also shows that the failures left nothing behind.
  for (size_t k = 1; k < value.size(); ++k) {
    // The prefix goes into a block of its own size so that a read past it
    // would be caught by the heap checks of the page below.
    std::vector<uint8_t> prefix(value.begin(), value.begin() + k);
    uint32_t n = ParseMarkup(prefix.data(), uint32_t(k));
    EXPECT_EQ(n, 0u) << k;
    EXPECT_EQ(g_doc->pages[0].note, nullptr) << k;
  }
  ASSERT_EQ(Parse(value), value.size());
  EXPECT_EQ(Format(), value);
}

TEST_F(ZimageAnnotations, TenThousandMinimalRecordsGrowTheStore) {
  AddPage(50, 50, 24);
  // Two list bytes, ten separators, three letters and seven digits: 22 bytes, the shortest form
  // with all elements present.
  std::string one = Rec("M", "D", "N", {0, 0, 0, 0, 0, 0, 0}, "");
  std::vector<std::string> many(10000, one);
  std::string m = List(many);
  ASSERT_EQ(Parse(m), m.size());
  auto r = Records();
  ASSERT_EQ(r.size(), 10000u);
  // 47 stored bytes per record against 22 of markup: more than the markup's
  // length and 4096.
  EXPECT_GT(size_t(10000) * 47, m.size() + 4096);
  // The records need 470000 bytes, about twice the 230001 bytes of the markup, so a store sized
  // from the input alone would be too small.
  EXPECT_GE(GlobalSize(g_doc->pages[0].note), size_t(10000) * 47 + 1);
  std::string back = Format();
  // Writing back spells the names out: "Mark", "Dark" and "None" each add three letters, nine
  // bytes a record and 90000 in all.
  EXPECT_EQ(back.size(), m.size() + 10000 * (strlen("Mark") - 1 + strlen("Dark") - 1 + strlen("None") - 1));
}

TEST_F(ZimageAnnotations, DrawOffsetsRoundTripAndDataTypes) {
  AddPage(50, 50, 24);
  std::vector<std::string> offsets;
  // The first 28 offsets are negative, from -1000 up to -1, and travel as large unsigned numbers;
  // from the 29th on they are positive, starting at 36.
  for (int i = 0; i < 80; ++i) offsets.push_back(std::to_string(uint32_t(i * 37 - 1000)));
  std::string m = List({Rec("Draw", "Red", "None", {100, 200, 0, 0, 72, 0, 0}, List(offsets)),
                        Rec("Draw", "Red", "None", {1, 2, 0, 0, 72, 0, 0}, "\x01\x02")});
  ASSERT_EQ(Parse(m), m.size());
  auto r = Records();
  ASSERT_EQ(r.size(), 2u);
  // Eighty offsets of four bytes each.
  EXPECT_EQ(r[0].length, 320u);
  // Offsets have no terminating zero, so an empty list has length 0 where an empty text has 1.
  EXPECT_EQ(r[1].length, 0u);
  EXPECT_EQ(Format(), m);
  // A Draw record's data must be a list.
  EXPECT_EQ(Parse(List({Rec("Draw", "Red", "None", {1, 2, 0, 0, 72, 0, 0}, "12")})), 0u);
  // A text record with a twelfth element fails.
  EXPECT_EQ(Parse(List({List({"Text", "Red", "None", "1", "2", "3", "4", "5", "0", "0", "a", "b"})})), 0u);
}

// ---- Turns and flips ---------------------------------------------------------------
std::string EveryType() {
  std::vector<std::string> r;
  const char* names[] = {"Arrow", "Cross", "Triangle", "Line", "Mark", "Oval", "Rectangle", "Right Triangle",
                         "Valid", "Text", "Note", "Post"};
  uint32_t k = 0;
  for (const char* n : names) {
    // The corners, turn and spare differ from record to record, so a mix-up of fields or records
    // shows in the comparison.
    r.push_back(Rec(n, "Blue", "Yellow", {100 + k, 200 + 3 * k, 900 + 7 * k, 1300 + k, 50, k % 4, 1000 + k}, "ab"));
    ++k;
  }
  // One stroke for each of the four turns, because the page operations have to handle a stroke's
  // offsets together with its turn.
  for (uint32_t t = 0; t < 4; ++t)
    r.push_back(Rec("Draw", "Red", "None", {300, 400, 0, 0, 72, t, 77}, List({"10", "20", uint32_t(-30) == 0 ? "" :
                                                                               std::to_string(uint32_t(-30)), "40"})));
  return List(r);
}

TEST_F(ZimageAnnotations, FourLeftTurnsAndTwoFlipsBringEveryRecordBack) {
  // Unequal resolutions: W and H of the page in 1/7200 inch differ from
  // its pixel sizes.
  AddPage(300, 200, 24, 150, 100);
  std::string m = EveryType();
  ASSERT_EQ(Parse(m), m.size());
  std::string first = Format();
  auto before = Records();
  ASSERT_TRUE(RotateLeft(0));
  std::vector<std::string> data;
  auto left = Records(&data);
  ASSERT_EQ(left.size(), before.size());
  // 300 pixels at 100 per inch are 3 inches, or 21600 units.
  int32_t W = MulDiv(300, 7200, 100);
  for (size_t i = 0; i < before.size(); ++i) {
    // A left turn takes the point (x, y) to (y, W - x). The first record starts at x 200, y 100
    // and moves to x 100, y 21400.
    EXPECT_EQ(left[i].x0, before[i].y0);
    EXPECT_EQ(left[i].y0, W - before[i].x0);
    EXPECT_EQ(left[i].x1, before[i].y1);
    EXPECT_EQ(left[i].y1, W - before[i].x1);
    // The turn counts quarter turns to the left and wraps after four.
    EXPECT_EQ(left[i].turn, (before[i].turn + 1) & 3);
    EXPECT_EQ(left[i].spare, before[i].spare);
  }
  // Three more complete the circle. Comparing the written markup covers all fields at once,
  // including the data.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(RotateLeft(0));
  EXPECT_EQ(Format(), first);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(RotateRight(0));
  EXPECT_EQ(Format(), first);
  ASSERT_TRUE(FlipVertical(0));
  auto flipped = Records(&data);
  // 200 pixels at 150 per inch are 9600 units, so the first record's y of 100 becomes 9500.
  int32_t H = MulDiv(200, 7200, 150);
  EXPECT_EQ(flipped[0].y0, H - before[0].y0);
  EXPECT_EQ(flipped[0].x0, before[0].x0);
  // The vertical flip changes the turn by two quarters here: 0 becomes 2.
  EXPECT_EQ(flipped[0].turn, before[0].turn ^ 2);
  EXPECT_NE(Format(), first);
  ASSERT_TRUE(FlipVertical(0));
  EXPECT_EQ(Format(), first);
  ASSERT_TRUE(FlipHorizontal(0));
  EXPECT_NE(Format(), first);
  ASSERT_TRUE(FlipHorizontal(0));
  EXPECT_EQ(Format(), first);
}

// The freehand points in page units: the record's turn applied to its
// offsets.
std::vector<POINT> StrokePoints(const AnnotationRecord& r, const std::string& data) {
  std::vector<POINT> p;
  // The data is pairs of 32-bit offsets, dy before dx. They are copied out with memcpy because the
  // string promises no alignment for int32_t.
  for (size_t i = 0; 8 * i + 8 <= data.size(); ++i) {
    int32_t dy, dx;
    memcpy(&dy, data.data() + 8 * i, 4);
    memcpy(&dx, data.data() + 8 * i + 4, 4);
    // Each further turn takes the offset (dx, dy) to (dy, -dx), the same quarter turn to the left
    // as that of the page. An offset of dy 1500 and dx 3000 at turn 1 lands 1500 to the right and
    // 3000 up.
    switch (r.turn & 3) {
      case 0: p.push_back({r.x0 + dx, r.y0 + dy}); break;
      case 1: p.push_back({r.x0 + dy, r.y0 - dx}); break;
      case 2: p.push_back({r.x0 - dx, r.y0 - dy}); break;
      default: p.push_back({r.x0 - dy, r.y0 + dx}); break;
    }
  }
  return p;
}

// After any turn or flip, the stroke's points are the old points moved as
// the page moved.
TEST_F(ZimageAnnotations, FreehandStrokeFollowsThePage) {
  AddPage(200, 120, 24, 150, 100);
  // The page is 14400 units wide and 5760 high. The resolutions differ, so swapped axes would not
  // go unnoticed.
  int32_t W = MulDiv(200, 7200, 100), H = MulDiv(120, 7200, 150);
  // Three points as dy, dx: the origin, then (1500, 3000), then (-4500, 600).
  std::string stroke = List({"0", "0", "1500", "3000", std::to_string(uint32_t(-4500)), "600"});
  for (uint32_t turn = 0; turn < 4; ++turn) {
    for (char op : {'L', 'R', 'V', 'H'}) {
      // Every one of the 16 combinations starts from a fresh page, as the operation before has
      // changed both the page and its note.
      DeleteAllPages();
      AddPage(200, 120, 24, 150, 100);
      std::string m = List({Rec("Draw", "Dark", "None", {2000, 2500, 0, 0, 300, turn, 0}, stroke)});
      ASSERT_EQ(Parse(m), m.size());
      std::vector<std::string> d0, d1;
      auto before = Records(&d0);
      std::vector<POINT> p0 = StrokePoints(before[0], d0[0]);
      switch (op) {
        case 'L': RotateLeft(0); break;
        case 'R': RotateRight(0); break;
        case 'V': FlipVertical(0); break;
        default: FlipHorizontal(0); break;
      }
      auto after = Records(&d1);
      ASSERT_EQ(after.size(), 1u);
      std::vector<POINT> p1 = StrokePoints(after[0], d1[0]);
      ASSERT_EQ(p1.size(), 3u);
      for (size_t i = 0; i < p0.size(); ++i) {
        POINT want;
        // The expected points come from the page's movement alone, so the test does not depend on
        // how the operation divides it between origin, offsets and turn. At turn 0 the stroke
        // starts at x 2500, y 2000; a left turn should take it to x 2000, y 14400 - 2500 = 11900.
        switch (op) {
          case 'L': want = {p0[i].y, W - p0[i].x}; break;
          case 'R': want = {H - p0[i].y, p0[i].x}; break;
          case 'V': want = {p0[i].x, H - p0[i].y}; break;
          default: want = {W - p0[i].x, p0[i].y}; break;
        }
        EXPECT_EQ(p1[i].x, want.x) << "turn " << turn << " " << op << " point " << i;
        EXPECT_EQ(p1[i].y, want.y) << "turn " << turn << " " << op << " point " << i;
      }
    }
  }
}

// ---- Layout -------------------------------------------------------------------------------
SIZE Extent7200(const char* text, size_t n, uint32_t turn, int32_t size) {
  // At 7200 dots per inch the measured extents are already in the units of the records and need no
  // conversion.
  HFONT f = CreateNoteFont(g_doc->scratch, "Verdana", turn, size, 7200, 7200);
  HGDIOBJ old = SelectObject(g_doc->scratch, f);
  SIZE e = {};
  GetTextExtentPoint32A(g_doc->scratch, text, int(n), &e);
  // The font must leave the device context before it can be deleted.
  SelectObject(g_doc->scratch, old);
  DeleteObject(f);
  return e;
}

TEST_F(ZimageAnnotations, TextNoteAndPostLayout) {
  AddPage(400, 400, 24);
  std::string words = "tiny Incomprehensibilities ok";
  std::string m = List({Rec("Text", "Dark", "None", {1000, 2000, 0, 0, 720, 0, 0}, "Hello"),
                        Rec("Text", "Dark", "None", {1000, 2000, 0, 0, 720, 1, 0}, "Hello"),
                        Rec("Note", "Dark", "None", {500, 500, 600, 1000, 720, 0, 0}, words),
                        Rec("Post", "Dark", "None", {500, 500, 600, 1000, 720, 0, 0}, words),
                        Rec("Post", "Dark", "None", {0, 0, 7200, 7200, 720, 0, 0}, "fits")});
  ASSERT_EQ(Parse(m), m.size());
  // Parsing kept the given corners; this call computes the boxes, so the records are read only
  // after it.
  LayoutNoteText();
  std::vector<std::string> data;
  auto r = Records(&data);
  SIZE hello = Extent7200("Hello", 5, 0, 720);
  EXPECT_EQ(r[0].y1, 1000 + hello.cy);
  EXPECT_EQ(r[0].x1, 2000 + hello.cx);
  SIZE hello1 = Extent7200("Hello", 5, 1, 720);
  // With turn 1 the text runs upwards: its length is taken from y0, and its line height is added
  // to x0.
  EXPECT_EQ(r[1].y1, 1000 - hello1.cx);
  EXPECT_EQ(r[1].x1, 2000 + hello1.cy);
  // The note's box widens to its longest word and grows with its lines.
  SIZE word = Extent7200("Incomprehensibilities", 21, 0, 720);
  // Confirms the premise: the box given is 500 wide, so the long word has to widen it.
  ASSERT_GT(word.cx, 500);
  EXPECT_EQ(r[2].x1, 500 + word.cx);
  EXPECT_GT(r[2].y1 - r[2].y0, 2 * word.cy);
  // The chosen line breaks are stored in the text itself, as byte 0x0B in the place of spaces.
  EXPECT_NE(data[2].find('\x0B'), std::string::npos);
  // A Post whose longest word cannot fit above 1 point is not drawn.
  EXPECT_EQ(r[3].size, 0);
  // Text that has room keeps the size it was given.
  EXPECT_EQ(r[4].size, 720);
  // The line breaks are written back as spaces.
  std::string back = Format();
  EXPECT_NE(back.find(words), std::string::npos);
  EXPECT_EQ(back.find('\x0B'), std::string::npos);
}

TEST_F(ZimageAnnotations, WrapNoteLineBreaksAtSpacesOrAfterTheWord) {
  AddPage(10, 10, 24);
  HFONT f = CreateNoteFont(g_doc->scratch, "Verdana", 0, 720, 7200, 7200);
  HGDIOBJ old = SelectObject(g_doc->scratch, f);
  // Position 10 holds the old break, "gamma" starts at 11 and the space after it is at 16.
  char text[] = "alpha beta\x0Bgamma longestwordhere z";
  SIZE two = {};
  GetTextExtentPoint32A(g_doc->scratch, "alpha beta", 10, &two);
  size_t pos = 0;
  // One unit more than the first two words need, so they fit and the third does not. WrapNoteLine
  // also moves pos on to the start of the next line.
  int32_t h = WrapNoteLine(g_doc->scratch, text, sizeof text, pos, two.cx + 1);
  EXPECT_GT(h, 0);
  EXPECT_EQ(text[10], '\x0B');  // the space after "beta" (it was a break before)
  EXPECT_EQ(pos, 11u);
  SIZE gamma = {};
  GetTextExtentPoint32A(g_doc->scratch, "gamma", 5, &gamma);
  // Half the width of "gamma" leaves no room for even one word.
  h = WrapNoteLine(g_doc->scratch, text, sizeof text, pos, gamma.cx / 2);
  // Narrower than its first word: the break moves to the word's end.
  EXPECT_EQ(std::string(text + 11, 5), "gamma");
  EXPECT_EQ(text[16], '\x0B');
  EXPECT_EQ(pos, 17u);
  SelectObject(g_doc->scratch, old);
  DeleteObject(f);
}

// ---- Drawing --------------------------------------------------------------------------------
struct Surface {
  HDC dc = nullptr;
  HBITMAP bmp = nullptr;
  HGDIOBJ old = nullptr;
  uint32_t* bits = nullptr;
  int w, h;
  Surface(int width, int height) : w(width), h(height) {
    BITMAPINFO bi = {};
    bi.bmiHeader.biSize = sizeof bi.bmiHeader;
    bi.bmiHeader.biWidth = w;
    // A negative height puts the top row first, so pixel (x, y) is bits[y * w + x].
    bi.bmiHeader.biHeight = -h;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    dc = CreateCompatibleDC(nullptr);
    bmp = CreateDIBSection(dc, &bi, DIB_RGB_COLORS, (void**)&bits, nullptr, 0);
    old = SelectObject(dc, bmp);
    // Starts out white, which Marked takes as untouched.
    memset(bits, 0xFF, size_t(w) * h * 4);
  }
  ~Surface() {
    // A bitmap can't be deleted while it is selected, so the old one goes back first.
    SelectObject(dc, old);
    DeleteObject(bmp);
    DeleteDC(dc);
  }
  // The top byte is masked out on both sides, since it is no part of the colour and GDI does not
  // maintain it.
  size_t Differences(const Surface& o) const {
    // GDI may still hold drawing calls in its batch; they must be finished before the bits are
    // read directly.
    GdiFlush();
    size_t n = 0;
    for (int i = 0; i < w * h; ++i) n += (bits[i] & 0xFFFFFF) != (o.bits[i] & 0xFFFFFF);
    return n;
  }
  // Goes with Differences: two surfaces left blank would be equal too, so the tests also ask for a
  // minimum of drawn pixels.
  size_t Marked() const {
    GdiFlush();
    size_t n = 0;
    for (int i = 0; i < w * h; ++i) n += (bits[i] & 0xFFFFFF) != 0xFFFFFF;
    return n;
  }
};

// The reference: the shapes as plain GDI calls from corners the test
// converts itself.
void Reference(HDC dc, const std::string& type, int X0, int Y0, int X1, int Y1, int width, COLORREF mark,
               COLORREF fill, uint32_t turn) {
  LOGBRUSH lb = {BS_SOLID, mark, 0};
  HPEN pen = ExtCreatePen(PS_GEOMETRIC | PS_SOLID | PS_INSIDEFRAME | PS_ENDCAP_FLAT | PS_JOIN_MITER, DWORD(width),
                          &lb, 0, nullptr);
  // The stock brush is shared, so the cleanup at the end deletes only a brush created here.
  HBRUSH brush = fill == kNoFill ? (HBRUSH)GetStockObject(NULL_BRUSH) : CreateSolidBrush(fill);
  HGDIOBJ op = SelectObject(dc, pen), ob = SelectObject(dc, brush);
  int w = X1 - X0, h = Y1 - Y0, xm = X0 + w / 2, ym = Y0 + h / 2, dx = w, dy = h;
  auto poly = [&](std::vector<POINT> p) { Polygon(dc, p.data(), int(p.size())); };
  auto line = [&](int a, int b, int c, int d) {
    MoveToEx(dc, a, b, nullptr);
    LineTo(dc, c, d);
  };
  if (type == "Oval") Ellipse(dc, X0, Y0, X1, Y1);
  else if (type == "Rectangle") Rectangle(dc, X0, Y0, X1, Y1);
  else if (type == "Mark") { line(X0, Y0, X1, Y1); line(X0, Y1, X1, Y0); }
  else if (type == "Cross") { line(X0, ym, X1, ym); line(xm, Y1, xm, Y0); }
  else if (type == "Triangle") {
    // The apex moves with the turn: up, right, down, left for 0 to 3.
    if (turn == 0) poly({{X0, Y1}, {X1, Y1}, {xm, Y0}});
    else if (turn == 1) poly({{X0, Y0}, {X0, Y1}, {X1, ym}});
    else if (turn == 2) poly({{X0, Y0}, {X1, Y0}, {xm, Y1}});
    else poly({{X1, Y0}, {X1, Y1}, {X0, ym}});
  } else if (type == "Right Triangle") poly({{X0, Y0}, {X1, Y0}, {X0, Y1}});
  else if (type == "Arrow") {
    // Three quarters along, then across by an eighth and a sixteenth.
    double ax = X0 + 0.75 * dx, ay = Y0 + 0.75 * dy;
    auto p = [](double v) { return int(v); };
    // Starts at the tip and goes around the head and shaft. With corners (16, 16) and (360, 288),
    // dx is 344 and dy is 272, the head begins at (274, 220), and its outer corners lie at (308,
    // 177) and (240, 263).
    poly({{X1, Y1}, {p(ax + dy / 8.0), p(ay - dx / 8.0)}, {p(ax + dy / 16.0), p(ay - dx / 16.0)},
          {p(X0 + dy / 16.0), p(Y0 - dx / 16.0)}, {p(X0 - dy / 16.0), p(Y0 + dx / 16.0)},
          {p(ax - dy / 16.0), p(ay + dx / 16.0)}, {p(ax - dy / 8.0), p(ay + dx / 8.0)}});
  } else if (type == "Valid") {
    // Only the parity of the turn matters to this shape.
    if (turn % 2 == 0) poly({{X1, Y0}, {X0 + w / 4, Y1}, {X0, ym}, {X0 + w / 4, Y1 - h / 4}});
    else poly({{X0, Y1}, {X1, Y0 + h / 4}, {xm, Y0}, {X1 - w / 4, Y0 + h / 4}});
  } else if (type == "Line") {
    auto f = [](double v) { return int(floor(v)); };
    // The line is a thin four-cornered shape: the ends are shifted to both sides at right angles
    // by 1/64 of its length. The results are floored, not truncated, which matters for negative
    // coordinates.
    double nx = dy / 64.0, ny = -dx / 64.0;
    poly({{f(X0 + nx), f(Y0 + ny)}, {f(X0 - nx), f(Y0 - ny)}, {f(X1 - nx), f(Y1 - ny)}, {f(X1 + nx), f(Y1 + ny)}});
  }
  // Pen and brush have to be deselected before they are deleted.
  SelectObject(dc, op);
  SelectObject(dc, ob);
  DeleteObject(pen);
  if (fill != kNoFill) DeleteObject(brush);
}

TEST_F(ZimageAnnotations, EveryShapeDrawsLikeTheReference) {
  AddPage(600, 400, 24, 100, 100);
  // Corners chosen so that the sums of the arrow divide exactly: the test's
  // real arithmetic and the integer sums then agree.
  const char* types[] = {"Oval", "Rectangle", "Mark", "Cross", "Triangle", "Right Triangle", "Arrow", "Valid", "Line"};
  // The second entry scales the axes differently and moves the origin, so that errors in either
  // show up.
  struct Res {
    int v, h, oy, ox;
  } resolutions[] = {{100, 100, 0, 0}, {50, 75, 40, 30}};
  for (const char* t : types) {
    for (uint32_t turn = 0; turn < 4; ++turn) {
      for (const Res& res : resolutions) {
        std::string m = List({Rec(t, "Blue", "Yellow", {1152, 1152, 20736, 25920, 288, turn, 0}, "")});
        ASSERT_EQ(Parse(m), m.size());
        Surface a(400, 300), b(400, 300);
        DrawAnnotations(0, a.dc, res.v, res.h, res.oy, res.ox, false);
        // The origin is given in pixels of the page, which has 100 per inch: 40 pixels become 2880
        // units and 30 become 2160. At 50 per inch Y0 is then (1152 - 2880) x 50 / 7200 = -12, so
        // part of the shape lies off the surface.
        int oy = MulDiv(res.oy, 7200, 100), ox = MulDiv(res.ox, 7200, 100);
        int X0 = MulDiv(1152 - ox, res.h, 7200), Y0 = MulDiv(1152 - oy, res.v, 7200);
        int X1 = MulDiv(25920 - ox, res.h, 7200), Y1 = MulDiv(20736 - oy, res.v, 7200);
        // The pen's width follows the horizontal resolution: 288 units are 4 pixels at 100 and 3
        // at 75.
        Reference(b.dc, t, X0, Y0, X1, Y1, MulDiv(288, res.h, 7200), RGB(0, 0, 0xD8), RGB(0xFF, 0xFF, 0xAC), turn);
        EXPECT_GT(a.Marked(), 100u) << t;
        EXPECT_EQ(a.Differences(b), 0u) << t << " turn " << turn << " at " << res.v << "x" << res.h;
      }
    }
  }
}

TEST_F(ZimageAnnotations, StrokeAndTextDrawLikeTheReference) {
  AddPage(600, 400, 24, 100, 100);
  // A stroke of 40 points is drawn whole.
  std::vector<std::string> offsets;
  std::vector<POINT> pts;
  // A zigzag: each point is 360 units further right, and every second one 720 units lower.
  for (int i = 0; i < 40; ++i) {
    int dy = (i % 2) * 720, dx = i * 360;
    offsets.push_back(std::to_string(dy));
    offsets.push_back(std::to_string(dx));
  }
  std::string m = List({Rec("Draw", "Red", "None", {720, 720, 0, 0, 144, 0, 0}, List(offsets))});
  ASSERT_EQ(Parse(m), m.size());
  Surface a(300, 100), b(300, 100);
  DrawAnnotations(0, a.dc, 50, 50, 0, 0, false);
  // The origin and each offset are converted separately and then added, because rounding the sum
  // could give another pixel. Point 1 is 5 + 3 across, from 2.5 rounded up, and 5 + 5 down.
  for (int i = 0; i < 40; ++i) pts.push_back({5 + MulDiv(i * 360, 50, 7200), 5 + MulDiv((i % 2) * 720, 50, 7200)});
  LOGBRUSH lb = {BS_SOLID, RGB(0xC8, 0, 0), 0};
  HPEN pen = ExtCreatePen(PS_GEOMETRIC | PS_SOLID | PS_INSIDEFRAME | PS_ENDCAP_ROUND | PS_JOIN_ROUND, 1, &lb, 0, nullptr);
  HGDIOBJ op = SelectObject(b.dc, pen);
  Polyline(b.dc, pts.data(), int(pts.size()));
  SelectObject(b.dc, op);
  DeleteObject(pen);
  EXPECT_GT(a.Marked(), 100u);
  GdiFlush();
  // Point 39 is an odd one, so it lies in row 10; 14040 units are 97.5 pixels, rounded to 98,
  // which puts it in column 103.
  EXPECT_NE(a.bits[10 * 300 + 5 + MulDiv(39 * 360, 50, 7200)] & 0xFFFFFF, 0xFFFFFFu);  // the 40th point
  EXPECT_EQ(a.Differences(b), 0u);
  // Text: the box filled, then one TextOut with the note font.
  m = List({Rec("Text", "Green", "Yellow", {720, 720, 2160, 5760, 720, 0, 0}, "Hi there")});
  ASSERT_EQ(Parse(m), m.size());
  Surface c(300, 100), d(300, 100);
  DrawAnnotations(0, c.dc, 50, 50, 0, 0, false);
  // The corners at 50 per inch: 720 is 5, 2160 is 15 and 5760 is 40.
  RECT box = {5, 5, 40, 15};
  HBRUSH fill = CreateSolidBrush(RGB(0xFF, 0xFF, 0xAC));
  FillRect(d.dc, &box, fill);
  DeleteObject(fill);
  // The size of 720 units gives a height of 5 pixels.
  HFONT font = CreateFontA(MulDiv(720, 50, 7200), 0, 0, 0, 700, 0, 0, 0, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                           CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH, "Verdana");
  HGDIOBJ of = SelectObject(d.dc, font);
  SetTextColor(d.dc, RGB(0, 0x90, 0));
  SetBkMode(d.dc, TRANSPARENT);
  TextOutA(d.dc, 5, 5, "Hi there", 8);
  SelectObject(d.dc, of);
  DeleteObject(font);
  EXPECT_GT(c.Marked(), 300u);
  EXPECT_EQ(c.Differences(d), 0u);
}

TEST_F(ZimageAnnotations, UnknownTurnsAndTypesDrawSafely) {
  AddPage(100, 100, 24);
  // The turns 6 and 4294967295 lie outside 0 to 3; drawing must still produce the shapes.
  std::string m = List({Rec("Triangle", "Dark", "Dark", {0, 0, 7200, 7200, 72, 6, 0}, ""),
                        Rec("Valid", "Dark", "Dark", {0, 0, 7200, 7200, 72, 4294967295u, 0}, "")});
  ASSERT_EQ(Parse(m), m.size());
  Surface a(100, 100);
  DrawAnnotations(0, a.dc, 96, 96, 0, 0, false);
  EXPECT_GT(a.Marked(), 100u);
  // The stored turns stay as given.
  EXPECT_EQ(Records()[1].turn, 4294967295u);
}

// ---- Through the plug-in ------------------------------------------------------------------
std::unique_ptr<vplug::PluginHost> Host() {
  vplug::HostOptions o;
  o.dataAreaSize = 4u << 20;
  std::unique_ptr<vplug::PluginHost> h(new vplug::PluginHost(o));
  std::string error;
  // An EXPECT, because ASSERT can't be used in a function that returns a value; after a failed
  // load the test goes on with a host that has no plug-in.
  EXPECT_TRUE(h->Load(vtest::ExecutableFolder() + "ZImageDLL.dll", &error)) << error;
  return h;
}

// A white one-bit page of 64 x 48 at 96 dpi, palette black and white.
std::string OneBitWhiteBmp(const std::string& name) {
  // File header, info header and two palette entries take 62 bytes. A row of 64 one-bit pixels is
  // 8 bytes, already a multiple of four, so it needs no padding.
  const uint32_t w = 64, h = 48, stride = 8, bitsAt = 14 + 40 + 8;
  // All bits are set, so every pixel has index 1, the white entry.
  std::string b(bitsAt + stride * h, char(0xFF));
  // Many header fields lie at offsets that are no multiple of four, so they are written with
  // memcpy.
  auto put32 = [&](size_t at, uint32_t v) { memcpy(&b[at], &v, 4); };
  auto put16 = [&](size_t at, uint16_t v) { memcpy(&b[at], &v, 2); };
  b[0] = 'B';
  b[1] = 'M';
  put32(2, uint32_t(b.size()));
  put32(6, 0);
  put32(10, bitsAt);
  put32(14, 40);
  put32(18, w);
  put32(22, h);
  put16(26, 1);
  put16(28, 1);
  put32(30, 0);
  put32(34, stride * h);
  // 3780 pixels per metre are 96 per inch, rounded.
  put32(38, 3780);
  put32(42, 3780);
  put32(46, 2);
  put32(50, 2);
  put32(54, 0);           // black
  put32(58, 0x00FFFFFF);  // white
  std::string path = zit::TempDir() + name;
  EXPECT_TRUE(zit::WriteBytes(path, b));
  return path;
}

TEST(ZimageMarkupCommand, MarkupAndJoinThroughThePlugin) {
  auto h = Host();
  EXPECT_EQ(h->Call('M', kRectangle).answer, 0u);  // no page
  EXPECT_EQ(h->Call('J', "").answer, 0u);
  std::string path = OneBitWhiteBmp("annot1.bmp");
  ASSERT_FALSE(h->Call('O', path).result.empty());
  EXPECT_EQ(h->Call('M', "").result, std::string("\0", 1));
  EXPECT_EQ(h->Call('J', "x").answer, 0u);  // nothing to burn
  std::string m = List({Rec("Rectangle", "Dark", "Yellow", {720, 720, 2880, 3600, 144, 0, 0}, "")});
  // With an argument the command stores the markup and answers with what is now stored; with an
  // empty one it only reports.
  EXPECT_EQ(h->Call('M', m).result, m);
  EXPECT_EQ(h->Call('M', "").result, m);
  // Four left turns through the command bring the record back.
  for (int i = 0; i < 4; ++i) h->Call('L', "");
  EXPECT_EQ(h->Call('M', "").result, m);
  // One flip must change the record, and a second must restore it.
  h->Call('F', "");
  EXPECT_NE(h->Call('M', "").result, m);
  h->Call('F', "");
  EXPECT_EQ(h->Call('M', "").result, m);
  // Burnt in: the rectangle's inside is the dither pattern of brightness
  // (0xFF + 0xFF + 0xAC + 24) / 48 = 706 / 48 = 14, 0xBBFFEEFF, inside a
  // black outline.
  EXPECT_EQ(h->Call('J', "go").result, "go");
  // After the burn the page has no note left, so a second J would have nothing to do.
  EXPECT_EQ(h->Call('M', "").result, std::string("\0", 1));
  zit::Image img;
  ASSERT_TRUE(zit::CurrentPage(*h, &img));
  ASSERT_EQ(img.width, 64u);
  // Box at 96 dpi: x 9.6 .. 48, y 9.6 .. 38.4 -> pixels 9..47, 9..37; line 1.92 -> 1.
  int X0 = MulDiv(720, 96, 7200), Y0 = X0, X1 = MulDiv(3600, 96, 7200), Y1 = MulDiv(2880, 96, 7200);
  int pen = MulDiv(144, 96, 7200);
  ASSERT_GE(pen, 1);
  const uint32_t pattern = 0xBBFFEEFF;
  size_t checked = 0;
  // Leaves out the pen's width on all four sides, so only the filled inside is compared.
  for (int y = Y0 + pen; y < Y1 - pen; ++y)
    for (int x = X0 + pen; x < X1 - pen; ++x) {
      // The row modulo 4 picks a byte of the pattern, the highest for row 0, and the column modulo
      // 8 picks a bit, the leftmost for column 0. At row 12, byte 0xBB makes column 12 white and
      // column 13 black.
      bool white = (pattern >> (24 - 8 * (y & 3))) & (0x80 >> (x & 7));
      EXPECT_EQ(img.colour(x, y), white ? 0xFFFFFFu : 0u) << x << "," << y;
      ++checked;
    }
  // Guards against a box so small that the loops would compare next to nothing.
  EXPECT_GT(checked, 500u);
  // The right and bottom edges are exclusive, so the last row of the outline is Y1 - 1.
  for (int x = X0; x < X1; ++x) {
    EXPECT_EQ(img.colour(x, Y0), 0u) << x;
    EXPECT_EQ(img.colour(x, Y1 - 1), 0u) << x;
  }
  // The pixels just outside the box stay white, so the burn did not spill over.
  EXPECT_EQ(img.colour(X0 - 1, Y0 + 5), 0xFFFFFFu);
  EXPECT_EQ(img.colour(X1, Y0 + 5), 0xFFFFFFu);
}

TEST(ZimageMarkupCommand, AnswerBoundedByTheRoom) {
  vplug::HostOptions o;
  // The data area is kept small on purpose: 65536 bytes.
  o.dataAreaSize = 64u << 10;
  vplug::PluginHost h(o);
  std::string error;
  ASSERT_TRUE(h.Load(vtest::ExecutableFolder() + "ZImageDLL.dll", &error)) << error;
  ASSERT_FALSE(h.Call('O', OneBitWhiteBmp("annot2.bmp")).result.empty());
  // Names written longer than given: 2500 records of "M|D|N" come back as
  // "Mark|Dark|None", more than the data area holds.
  std::vector<std::string> many(2500, Rec("M", "D", "N", {1, 2, 3, 4, 5, 0, 0}, ""));
  std::string m = List(many);
  // The markup has 57501 bytes and fits. Written back it gains nine bytes a record, 80001 in all,
  // which does not.
  ASSERT_LT(m.size(), 64u << 10);
  vplug::CallResult r = h.Call('M', m);
  // Too little room must end in the ordinary answer 0, not in a hard failure of the call.
  EXPECT_FALSE(r.hardFailure);
  EXPECT_EQ(r.answer, 0u);
  // The store is in place all the same: the burn finds it.
  EXPECT_EQ(h.Call('J', "j").result, "j");
}

}  // namespace
