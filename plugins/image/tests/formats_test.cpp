// The file formats through the plug-in: BMP, PNG, JPEG and TIFF files made
// at test time, loaded, saved and compared pixel by pixel.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "fixtures.h"
#include "foldkeep/ztool.h"
#include "plughost.h"
#include "process.h"

using namespace zit;

namespace {

std::string DllPath() { return vtest::ExecutableFolder() + "ZImageDLL.dll"; }

// Holds one freshly loaded plug-in per test, so pages opened in one test can't leak into the next.
// The ASSERT in SetUp keeps the test body from running with a host that failed to load.
struct ZimageFormats : testing::Test {
  void SetUp() override {
    host.reset(new vplug::PluginHost());
    std::string error;
    ASSERT_TRUE(host->Load(DllPath(), &error)) << error;
  }
  // Writes the bytes under the test folder and hands back the path for Open. Reusing a name
  // replaces the earlier file. A failed write is reported, but the path is still returned, so the
  // Open that follows is likely to fail as well.
  std::string Fixture(const std::string& name, const std::string& bytes) {
    std::string path = TempDir() + name;
    EXPECT_TRUE(WriteBytes(path, bytes));
    return path;
  }
  // Success is judged by a non-empty reply to 'O'. The source can be a plain path, "?" followed by
  // a global memory handle in decimal, or a brace list for batch conversion.
  bool Open(const std::string& source) { return !host->Call('O', source).result.empty(); }
  // In the reply a page reads {height|width|depth|vertical dpi|horizontal dpi}, vertical values
  // first. A page 5 wide and 4 high at 300 dpi across and 150 down gives {4|5|24|150|300}.
  std::string Enumerate() { return vplug::ToBraces(host->Call('E', "").result); }
  // 'T' with an empty argument answers the number of pages as decimal text; with a number it
  // selects that page instead, counted from 0. An empty reply turns into 0 through atoi.
  uint32_t Count() { return uint32_t(atoi(host->Call('T', "").result.c_str())); }
  std::unique_ptr<vplug::PluginHost> host;
};

// A path inside brace notation: backslashes are escapes there.
std::string Esc(const std::string& path) {
  // Doubles backslashes and copies everything else as it is, so C:\a\b becomes C:\\a\\b. Paths
  // that go to 'O' or 'S' outside brace notation must not be passed through here.
  std::string o;
  for (char c : path) {
    if (c == '\\') o += '\\';
    o += c;
  }
  return o;
}

// Compares colours channel by channel and ignores depth, palette and density, so a 4-bit source
// can match an 8-bit page. The sizes are checked first because colour() indexes by each image's
// own width. A failing ASSERT leaves this helper alone, not the calling test, which goes on.
void ExpectSame(const Image& a, const Image& b, const std::string& what, int tolerance = 0) {
  ASSERT_EQ(a.width, b.width) << what;
  ASSERT_EQ(a.height, b.height) << what;
  for (uint32_t y = 0; y < a.height; ++y)
    for (uint32_t x = 0; x < a.width; ++x) {
      uint32_t p = a.colour(x, y), q = b.colour(x, y);
      // Shifts 0, 8 and 16 pick blue, green and red. The tolerance holds per channel: with 8, a
      // difference of 8 in all three still passes, while 9 in one fails.
      for (int s = 0; s < 24; s += 8) {
        int d = int((p >> s) & 0xFF) - int((q >> s) & 0xFF);
        ASSERT_LE(d < 0 ? -d : d, tolerance) << what << " at " << x << "," << y << std::hex << " " << p << " " << q;
      }
    }
}

// ---- BMP -------------------------------------------------------------------
struct BmpCase {
  const char* name;
  BmpShape shape;
  // The depth the plug-in should hold after loading, which can differ from the file's: 4 bits
  // widen to 8, and 16 and 32 bits become 24.
  uint32_t pageDepth;
};

struct ZimageBmp : ZimageFormats, testing::WithParamInterface<BmpCase> {};

// Sets what the BMP cases vary and leaves the density at 3780 pixels per metre and the smooth flag
// off, as BmpShape defines them.
BmpShape Shape(int w, int h, uint16_t bits, uint32_t compression = 0, bool topDown = false, uint32_t header = 40,
             uint32_t used = 0) {
  BmpShape s;
  s.width = w;
  s.height = h;
  s.bits = bits;
  s.compression = compression;
  s.topDown = topDown;
  s.headerSize = header;
  s.coloursUsed = used;
  return s;
}

// Checks the same picture at two points: as the plug-in holds it after loading, and as ParseBmp
// reads it from the file the plug-in saved. A mistake in loading therefore shows up separately
// from one in saving.
TEST_P(ZimageBmp, LoadsAndRoundTripsPixelExact) {
  const BmpCase& c = GetParam();
  Image expected;
  std::string path = Fixture(std::string("case_") + c.name + ".bmp", MakeBmp(c.shape, &expected));
  ASSERT_TRUE(Open(path));
  Image page;
  ASSERT_TRUE(CurrentPage(*host, &page));
  EXPECT_EQ(page.depth, c.pageDepth);
  ExpectSame(page, expected, c.name);
  // A 4-bit file defines at most 16 colours, but the widened page carries a full 256-entry
  // palette. Entries 16 to 255 must be zero, not leftover memory.
  if (c.pageDepth == 8 && c.shape.bits == 4) {
    ASSERT_EQ(page.palette.size(), 256u);
    for (uint32_t i = 16; i < 256; ++i) ASSERT_EQ(page.palette[i], 0u);
  }
  std::string saved = TempDir() + "saved_" + c.name + ".bmp";
  EXPECT_EQ(host->Call('S', saved).result, saved);
  Image back;
  ASSERT_TRUE(ParseBmp(ReadBytes(saved), &back));
  EXPECT_EQ(back.depth, c.pageDepth);
  // The source file says 3780, so the saved value is worked out anew from the page's dpi and not
  // copied through.
  EXPECT_EQ(back.xppm, 3781);  // 96 dpi, rounded up as the writer's formula does
  ExpectSame(back, expected, std::string(c.name) + " saved");
}

// Widths 1, 31 and 33 exercise the padding of rows to four bytes: at 1 bit, 31 pixels take 4 bytes
// and 33 take 8; at 24 bits, 31 pixels are 93 bytes padded to 96. The rest covers a short palette
// of 200 entries, bit masks, top-down rows and the longer headers. The case names become test
// names, so they must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Depths, ZimageBmp,
    testing::Values(BmpCase{"bits1_w1", Shape(1, 3, 1), 1}, BmpCase{"bits1_w31", Shape(31, 4, 1), 1},
                    BmpCase{"bits1_w33", Shape(33, 5, 1), 1}, BmpCase{"bits4", Shape(9, 3, 4), 8},
                    BmpCase{"bits8_w1", Shape(1, 2, 8), 8}, BmpCase{"bits8_w31", Shape(31, 3, 8), 8},
                    BmpCase{"bits8_w33", Shape(33, 3, 8, 0, false, 40, 200), 8},
                    BmpCase{"bits16", Shape(7, 3, 16), 24}, BmpCase{"bits24_w1", Shape(1, 2, 24), 24},
                    BmpCase{"bits24_w31", Shape(31, 3, 24), 24}, BmpCase{"bits24_w33", Shape(33, 4, 24), 24},
                    BmpCase{"bits32", Shape(5, 3, 32), 24}, BmpCase{"fields16", Shape(6, 3, 16, 3), 24},
                    BmpCase{"fields32", Shape(6, 3, 32, 3), 24}, BmpCase{"topdown8", Shape(6, 4, 8, 0, true), 8},
                    BmpCase{"topdown24", Shape(6, 4, 24, 0, true), 24},
                    BmpCase{"v4_8", Shape(6, 3, 8, 0, false, 108), 8}, BmpCase{"v5_24", Shape(6, 3, 24, 0, false, 124), 24},
                    BmpCase{"v5_fields32", Shape(6, 3, 32, 3, true, 124), 24}),
    [](const testing::TestParamInfo<BmpCase>& i) { return std::string(i.param.name); });

// The second file is opened while the first page is still loaded, so the comparison with e4 also
// depends on a newly opened page becoming the current one.
TEST_F(ZimageFormats, RunLengthBmps) {
  Image e8, e4;
  ASSERT_TRUE(Open(Fixture("rle8.bmp", MakeRle8Bmp(&e8))));
  Image p8;
  ASSERT_TRUE(CurrentPage(*host, &p8));
  ExpectSame(p8, e8, "rle8");
  ASSERT_TRUE(Open(Fixture("rle4.bmp", MakeRle4Bmp(&e4))));
  Image p4;
  ASSERT_TRUE(CurrentPage(*host, &p4));
  ExpectSame(p4, e4, "rle4");
}

TEST_F(ZimageFormats, DamagedBmpsLoadNothing) {
  BmpShape s = Shape(16, 16, 24);
  std::string good = MakeBmp(s);
  Image rle;
  // Takes the string by value, so each case patches its own copy and the good file stays intact.
  // The offsets used below are BMP header fields: 10 pixel data offset, 14 header size, 18 width,
  // 22 height, 34 image size and 46 colours used.
  auto set32 = [](std::string b, size_t at, uint32_t v) { memcpy(&b[at], &v, 4); return b; };
  struct Bad {
    const char* name;
    // Each case spoils one aspect of a loadable file. In width_overflow, 65536 pixels make rows of
    // 196608 bytes, and 65536 such rows come to 3 * 2^32 bytes, which is 0 in 32-bit arithmetic. A
    // size check done in 32 bits would let it through. Colours_beyond claims 1000 palette entries
    // where 8 bits can address 256.
    std::string bytes;
  } cases[] = {
      {"cut", good.substr(0, good.size() - 1)},
      {"header_only", good.substr(0, 30)},
      {"offset_beyond", set32(good, 10, 1u << 30)},
      {"width_huge", set32(good, 18, 0x7FFFFFFF)},
      {"height_huge", set32(good, 22, 0x40000000)},
      {"width_zero", set32(good, 18, 0)},
      {"width_overflow", set32(set32(good, 18, 0x10000), 22, 0x10000)},
      {"colours_beyond", set32(MakeBmp(Shape(4, 4, 8)), 46, 1000)},
      {"header_size", set32(good, 14, 4000)},
      {"rle_size_beyond", set32(MakeRle8Bmp(&rle), 34, 100000)},
      {"bits_odd", [&] { std::string b = good; b[28] = 7; return b; }()},
  };
  for (const Bad& b : cases) {
    std::string path = Fixture(std::string("bad_") + b.name + ".bmp", b.bytes);
    EXPECT_FALSE(Open(path)) << b.name;
    // Deleting doubles as a probe for leaks: Windows refuses to delete a file that is still open
    // without delete sharing, so an error path that forgets its handle fails here.
    EXPECT_TRUE(DeleteFileA(path.c_str())) << b.name << ": a handle stayed open";
  }
  // A document without pages enumerates as a single zero byte, not as empty text. The explicit
  // length is needed, since the literal alone would build an empty string.
  EXPECT_EQ(host->Call('E', "").result, std::string("\0", 1));
}

TEST_F(ZimageFormats, PackedDibWithColoursUsedZero) {
  BmpShape s = Shape(4, 2, 8);
  Image e;
  std::string bmp = MakeBmp(s, &e);
  // A packed DIB is a BMP without its 14-byte file header, hence the shift by 14. It has no pixel
  // offset, so the reader must derive it: with colours used at 0, an 8-bit palette has 256
  // entries, and the pixels start at 40 + 1024.
  HGLOBAL g = GlobalAlloc(GMEM_MOVEABLE, bmp.size() - 14);
  memcpy(GlobalLock(g), bmp.data() + 14, bmp.size() - 14);
  GlobalUnlock(g);
  ASSERT_TRUE(Open("?" + std::to_string((uintptr_t)g)));
  Image p;
  ASSERT_TRUE(CurrentPage(*host, &p));
  ExpectSame(p, e, "packed");
  // A handle whose block is smaller than its header says.
  HGLOBAL small = GlobalAlloc(GMEM_MOVEABLE, 40 + 1024 + 3);
  // The picture needs two rows of 4 bytes after header and palette; copying stops after 3 of those
  // 8 bytes.
  memcpy(GlobalLock(small), bmp.data() + 14, 40 + 1024 + 3);
  GlobalUnlock(small);
  EXPECT_FALSE(Open("?" + std::to_string((uintptr_t)small)));
  // The handles still belong to the test after Open, whether it succeeded or not, so both are
  // freed here.
  GlobalFree(g);
  GlobalFree(small);
}

TEST_F(ZimageFormats, SaveByExtension) {
  ASSERT_TRUE(Open(Fixture("ext.bmp", MakeBmp(Shape(8, 8, 24)))));
  struct Ext {
    const char* name;
    bool ok;
  } cases[] = {{"x.jpeg", true}, {"x.JPG", true}, {"x.tiff", true}, {"x.tif", true}, {"x.png", true},
               {"x.bmp", true},  {"x.jp", false}, {"x.tga", false}, {".bmp", false}, {"x.pdf", false}};
  for (const Ext& e : cases) {
    // The bare ".bmp" is passed without the folder, because with it the text would no longer be an
    // extension with no name before it.
    std::string path = e.name[0] == '.' ? std::string(e.name) : TempDir() + e.name;
    // Removes what an earlier run may have left, so that FileExists below speaks for this save.
    DeleteFileA(path.c_str());
    EXPECT_EQ(!host->Call('S', path).result.empty(), e.ok) << e.name;
    EXPECT_EQ(FileExists(path), e.ok) << e.name;
  }
  std::string jpeg = ReadBytes(TempDir() + "x.jpeg");
  EXPECT_EQ(jpeg.substr(0, 2), "\xFF\xD8");
  // From here on the calls must be refused: a missing folder, page 1 when the document holds just
  // page 0, the same page given as a list, an unclosed brace, and 256 characters without an
  // extension.
  EXPECT_EQ(host->Call('S', "Z:\\no\\such\\folder\\x.png").answer, 0u);
  EXPECT_EQ(host->Call('S', L("{x.png|1}")).answer, 0u);  // beyond the count
  EXPECT_EQ(host->Call('S', L("{x.png|{1|}}")).answer, 0u);
  EXPECT_EQ(host->Call('S', L("{x.png|0")).answer, 0u);
  EXPECT_EQ(host->Call('S', std::string(256, 'x')).answer, 0u);
  std::string q = TempDir() + "q.png";
  // The second field is the zero-based page, as a plain number or as a list, and the third is the
  // quality. PNG accepts -1 and 5 there alike.
  EXPECT_FALSE(host->Call('S', L("{" + Esc(q) + "|0|-1}")).result.empty());
  EXPECT_FALSE(host->Call('S', L("{" + Esc(q) + "|{0|}|5}")).result.empty());
}

TEST_F(ZimageFormats, AFailedSaveLeavesTheExistingFile) {
  std::string path = TempDir() + "keep.png";
  ASSERT_TRUE(WriteBytes(path, "previous"));
  // No page: nothing is written and the file stays.
  EXPECT_EQ(host->Call('S', path).answer, 0u);
  EXPECT_EQ(ReadBytes(path), "previous");
  // A file that is open without sharing cannot be replaced: the save fails
  // and the old content stays.
  ASSERT_TRUE(Open(Fixture("keep.bmp", MakeBmp(Shape(4, 4, 24)))));
  // Share mode 0 locks the file against any other opening, deletion or replacement until the
  // handle is closed.
  HANDLE held = CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  EXPECT_EQ(host->Call('S', path).answer, 0u);
  CloseHandle(held);
  EXPECT_EQ(ReadBytes(path), "previous");
  // The same call succeeds once the lock is gone, which shows that the lock was the reason for the
  // failure. The check below skips the first signature byte, 0x89, and reads the letters after it.
  EXPECT_FALSE(host->Call('S', path).result.empty());
  EXPECT_EQ(ReadBytes(path).substr(1, 3), "PNG");
}

TEST_F(ZimageFormats, SignatureDecidesNotTheExtension) {
  Image e;
  PngShape s;
  std::string png = MakePng(s, &e);
  // PNG content under a .gif name must load, while a .png name doesn't help content without a
  // known signature. The last file holds two bytes, fewer than the eight of a PNG signature.
  ASSERT_TRUE(Open(Fixture("picture.gif", png)));
  Image p;
  ASSERT_TRUE(CurrentPage(*host, &p));
  ExpectSame(p, e, "png in gif");
  EXPECT_FALSE(Open(Fixture("x.png", "\x12\x34\x56\x78 not a picture")));
  EXPECT_FALSE(Open(Fixture("tiny.png", "\x89P")));
}

// ---- PNG -------------------------------------------------------------------
struct PngCase {
  const char* name;
  int colourType, bitDepth;
  bool interlace, trns;
  // In the cases below, 1-bit grey stays at depth 1 and an 8-bit palette at 8; the other layouts
  // come out as 24 bits, smaller palettes and 2-bit or 4-bit grey included.
  uint32_t pageDepth;
};
struct ZimagePng : ZimageFormats, testing::WithParamInterface<PngCase> {};

// Compares the loaded page with the generated picture, then saves it as PNG and reads that file
// through DecodePng, independently of the plug-in's own reader.
TEST_P(ZimagePng, LoadsWithTheLayoutOfItsType) {
  const PngCase& c = GetParam();
  PngShape s;
  s.width = 11;
  s.height = 9;
  s.colourType = c.colourType;
  s.bitDepth = c.bitDepth;
  s.interlace = c.interlace;
  s.trns = c.trns;
  Image e;
  std::string png = MakePng(s, &e);
  ASSERT_FALSE(png.empty());
  ASSERT_TRUE(Open(Fixture(std::string("case_") + c.name + ".png", png)));
  Image page;
  ASSERT_TRUE(CurrentPage(*host, &page));
  EXPECT_EQ(page.depth, c.pageDepth);
  ExpectSame(page, e, c.name);
  // Saved again, it reads back with the same look.
  std::string out = TempDir() + "resaved_" + c.name + ".png";
  ASSERT_FALSE(host->Call('S', out).result.empty());
  Image back;
  // Starting at -1, values no PNG can have, makes the checks fail if the decoder doesn't fill them
  // in.
  int type = -1, depth = -1;
  uint32_t ppm = 0;
  ASSERT_TRUE(DecodePng(ReadBytes(out), &back, nullptr, &type, &depth, &ppm));
  ExpectSame(back, e, std::string(c.name) + " resaved");
  // These files carry no density, so the page falls back to 96 dpi, which is written as 3781
  // pixels per metre, the same figure as in the BMP test.
  EXPECT_EQ(ppm, 3781u);
  if (c.pageDepth == 1) {
    EXPECT_EQ(type, 0);
    EXPECT_EQ(depth, 1);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, ZimagePng,
    testing::Values(PngCase{"grey1", 0, 1, false, false, 1}, PngCase{"grey2", 0, 2, false, false, 24},
                    PngCase{"grey4", 0, 4, false, false, 24}, PngCase{"grey8", 0, 8, false, false, 24},
                    PngCase{"grey16", 0, 16, false, false, 24}, PngCase{"rgb8", 2, 8, false, false, 24},
                    PngCase{"rgb16", 2, 16, false, false, 24}, PngCase{"rgb8_interlaced", 2, 8, true, false, 24},
                    PngCase{"palette1", 3, 1, false, false, 24}, PngCase{"palette2", 3, 2, false, false, 24},
                    PngCase{"palette4", 3, 4, false, true, 24}, PngCase{"palette8", 3, 8, false, false, 8},
                    PngCase{"palette8_interlaced", 3, 8, true, true, 8}, PngCase{"rgba", 6, 8, false, false, 24},
                    PngCase{"grey_alpha", 4, 8, false, false, 24}),
    [](const testing::TestParamInfo<PngCase>& i) { return std::string(i.param.name); });

TEST_F(ZimageFormats, PngBackgroundTitleAndDensity) {
  PngShape s;
  s.colourType = 6;
  s.bkgd = true;
  s.title = "A page title";
  s.physUnit = 1;
  // PNG stores pixels per metre: 11811 * 0.0254 is 299.999, read as 300, and 5906 * 0.0254 is
  // 150.01, read as 150. The two axes differ so that swapping them would show.
  s.physX = 11811;  // 300 dpi
  s.physY = 5906;   // 150 dpi
  Image e;
  ASSERT_TRUE(Open(Fixture("bkgd.png", MakePng(s, &e))));
  Image p;
  ASSERT_TRUE(CurrentPage(*host, &p));
  ExpectSame(p, e, "rgba over red");
  EXPECT_EQ(Enumerate(), "{{4|5|24|150|300}}");
  std::string out = TempDir() + "title.png";
  ASSERT_FALSE(host->Call('S', out).result.empty());
  Image back;
  std::string title;
  ASSERT_TRUE(DecodePng(ReadBytes(out), &back, &title));
  EXPECT_EQ(title, "A page title");
  PngShape u;
  // Unit 0 gives a mere ratio, no real density. The horizontal value becomes 96 and the vertical
  // follows the ratio: 96 * 1 / 2 = 48.
  u.physUnit = 0;
  u.physX = 2;
  u.physY = 1;
  ASSERT_TRUE(Open(Fixture("aspect.png", MakePng(u))));
  // The first page is still loaded, so the new one is looked for behind a bar, at the end of the
  // list.
  EXPECT_NE(Enumerate().find("|{4|5|24|48|96}}"), std::string::npos) << Enumerate();
}

TEST_F(ZimageFormats, DamagedPngsLoadNothing) {
  PngShape s;
  s.width = 40;
  s.height = 40;
  std::string good = MakePng(s);
  size_t idat = good.find("IDAT");
  ASSERT_NE(idat, std::string::npos);
  // A PNG chunk is a big-endian length, a four-letter type, the data and a CRC. The length
  // therefore sits in the four bytes before "IDAT", and the CRC starts at idat + 4 + len.
  uint32_t len = uint32_t(uint8_t(good[idat - 4])) << 24 | uint32_t(uint8_t(good[idat - 3])) << 16 |
                 uint32_t(uint8_t(good[idat - 2])) << 8 | uint8_t(good[idat - 1]);
  std::string crc = good;
  crc[idat + 4 + len] ^= 0x55;
  std::string huge = good;
  // The width follows 8 signature bytes, 4 length bytes and 4 type bytes, so index 16 is its
  // highest byte; 40 becomes 0x7F000028.
  huge[16] = 0x7F;  // width of 2 billion
  std::string cut = good.substr(0, good.size() / 2);
  for (auto& bad : {std::make_pair("crc.png", crc), std::make_pair("huge.png", huge), std::make_pair("cut.png", cut)}) {
    std::string path = Fixture(bad.first, bad.second);
    EXPECT_FALSE(Open(path)) << bad.first;
    EXPECT_TRUE(DeleteFileA(path.c_str())) << bad.first << ": a handle stayed open";
  }
  EXPECT_EQ(host->Call('E', "").result, std::string("\0", 1));
}

TEST_F(ZimageFormats, PngTransparentColourAndWhiteFirstOneBit) {
  // An 8-bit page whose entries 3 and 7 are red.
  std::string bmp = MakeBmp(Shape(4, 2, 8));
  // The palette starts at 54, after the 14-byte and 40-byte headers, with four bytes per entry in
  // the order blue, green, red, zero. Red is therefore 00 00 FF 00.
  for (int i : {3, 7}) memcpy(&bmp[54 + 4 * i], "\x00\x00\xFF\x00", 4);
  ASSERT_TRUE(Open(Fixture("reds.bmp", bmp)));
  std::string out = TempDir() + "trns.png";
  // The fourth field names the transparent colour as red, green, blue, the opposite order to the
  // palette bytes above.
  ASSERT_FALSE(host->Call('S', L("{" + Esc(out) + "|0|-1|{255|0|0}}")).result.empty());
  Image back;
  std::vector<uint8_t> trns;
  ASSERT_TRUE(DecodePng(ReadBytes(out), &back, nullptr, nullptr, nullptr, nullptr, &trns));
  // Both red entries get alpha 0, not just the first match. The list stops at the last transparent
  // entry, 7, so it has 8 values; PNG treats palette entries beyond the list as opaque.
  std::vector<uint8_t> want = {255, 255, 255, 0, 255, 255, 255, 0};
  EXPECT_EQ(trns, want);
  // A one-bit page whose entry 0 is white: grey with invert-mono, same look.
  std::string white = MakeBmp(Shape(10, 3, 1));
  memcpy(&white[54], "\xFF\xFF\xFF\x00\x00\x00\x00\x00", 8);
  Image e;
  // The expected look is parsed from the patched bytes, since a picture filled in by MakeBmp would
  // still have the old palette.
  ParseBmp(white, &e);
  ASSERT_TRUE(Open(Fixture("white_first.bmp", white)));
  std::string mono = TempDir() + "mono.png";
  // Page 1 is the white-first page; reds.bmp is still loaded as page 0.
  ASSERT_FALSE(host->Call('S', L("{" + Esc(mono) + "|1}")).result.empty());
  int type = -1, depth = -1;
  Image m;
  ASSERT_TRUE(DecodePng(ReadBytes(mono), &m, nullptr, &type, &depth));
  EXPECT_EQ(type, 0);
  EXPECT_EQ(depth, 1);
  ExpectSame(m, e, "white first");
}

// ---- JPEG ------------------------------------------------------------------
TEST_F(ZimageFormats, JpegDensities) {
  struct D {
    int unit;
    uint16_t x, y;
    const char* expected;
  } cases[] = {{1, 72, 72, "{16|16|24|72|72}"}, {2, 118, 118, "{16|16|24|300|300}"},
               {0, 0, 0, "{16|16|24|96|96}"},   {0, 1, 2, "{16|16|24|192|96}"}};
  for (const D& d : cases) {
    JpegShape j;
    j.densityUnit = d.unit;
    j.xDensity = d.x;
    j.yDensity = d.y;
    ASSERT_TRUE(Open(Fixture("density.jpg", MakeJpeg(j))));
    std::string e = Enumerate();
    EXPECT_NE(e.find(d.expected), std::string::npos) << e;
    // Removes the page, so the search in the next round can't match the one from this round.
    host->Call('D', "");
  }
}

// Builds an APP1 payload with a TIFF header and a directory of one entry, in either byte order.
// The directory is written right behind the 8-byte header whatever ifd says, so 8 is the valid
// offset and other values point elsewhere.
std::string Exif(bool big, uint32_t ifd, uint16_t tag, uint16_t type, uint32_t count, uint16_t value,
                 size_t pad = 0) {
  std::string s("Exif\0\0", 6);
  auto p16 = [&](uint16_t v) {
    if (big) s += char(v >> 8), s += char(v);
    else s += char(v), s += char(v >> 8);
  };
  // Writes the two halves in the order of the chosen byte order: 8 comes out as 00 00 00 08 for
  // "MM" and 08 00 00 00 for "II".
  auto p32 = [&](uint32_t v) {
    if (big) p16(uint16_t(v >> 16)), p16(uint16_t(v));
    else p16(uint16_t(v)), p16(uint16_t(v >> 16));
  };
  s += big ? "MM" : "II";
  p16(42);
  p32(ifd);
  p16(1);
  p16(tag);
  p16(type);
  p32(count);
  // A 16-bit value sits at the start of the entry's four-byte value field in both byte orders, so
  // the filler follows it.
  p16(value);
  p16(0);
  p32(0);
  s += std::string(pad, '\0');
  return s;
}

// Tag 0x112 is the orientation, a SHORT (type 3) from 1 to 8. Missing or unusable data must answer
// "0" while the picture itself still loads. The offset 0xFFFFFFF0 is there because adding 16 to it
// wraps to 0 in 32 bits and could slip past a bounds check.
TEST_F(ZimageFormats, JpegExifOrientation) {
  struct E {
    const char* name;
    std::string app1;
    const char* expected;
  } cases[] = {
      {"big6", Exif(true, 8, 0x112, 3, 1, 6), "6"},
      {"intel8", Exif(false, 8, 0x112, 3, 1, 8), "8"},
      {"short20", std::string("Exif\0\0MM\0\x2A\0\0\0\x08\0\x01\x01\x12", 20), "0"},
      {"offset_wrap", Exif(true, 0xFFFFFFF0u, 0x112, 3, 1, 6), "0"},
      {"value0", Exif(true, 8, 0x112, 3, 1, 0), "0"},
      {"value9", Exif(true, 8, 0x112, 3, 1, 9), "0"},
      {"wrong_type", Exif(true, 8, 0x112, 4, 1, 6), "0"},
      {"none", std::string(), "0"},
  };
  for (const E& c : cases) {
    JpegShape j;
    j.app1 = c.app1;
    ASSERT_TRUE(Open(Fixture("exif.jpg", MakeJpeg(j)))) << c.name;
    EXPECT_EQ(host->CallByName("ImageDispatch", L("{QUERY|EXIF}")).result, c.expected) << c.name;
    host->Call('D', "");
  }
}

TEST_F(ZimageFormats, CmykJpegKeepsBlackText) {
  JpegShape j;
  j.components = 4;
  ASSERT_TRUE(Open(Fixture("cmyk.jpg", MakeJpeg(j))));
  Image p;
  ASSERT_TRUE(CurrentPage(*host, &p));
  EXPECT_EQ(p.depth, 24u);
  // Samples the dark left half and then the light right half, away from the border between them.
  // The limits 40 and 215 leave room for JPEG loss.
  for (uint32_t c : {p.colour(2, 8)}) EXPECT_LT(c & 0xFF, 40u) << std::hex << c;
  EXPECT_GT(p.colour(13, 8) & 0xFF, 215u);
}

TEST_F(ZimageFormats, JpegQualityAndGreyPages) {
  BmpShape smooth = Shape(32, 32, 24);
  // Gradients survive JPEG with small errors, so the tolerance of 8 below can hold; TestColour's
  // jumps from pixel to pixel would not compress as faithfully.
  smooth.smooth = true;
  ASSERT_TRUE(Open(Fixture("q.bmp", MakeBmp(smooth))));
  std::string a = TempDir() + "qa.jpg", b = TempDir() + "qb.jpg", c = TempDir() + "qc.jpg";
  ASSERT_FALSE(host->Call('S', L("{" + Esc(a) + "|0|-1}")).result.empty());
  ASSERT_FALSE(host->Call('S', L("{" + Esc(b) + "|0|101}")).result.empty());
  ASSERT_FALSE(host->Call('S', L("{" + Esc(c) + "|0|75}")).result.empty());
  JpegShape ref100, ref75;
  ref100.quality = 100;
  ref75.quality = 75;
  // libjpeg derives its quantisation tables from the quality, not from the picture, so files with
  // different content can be compared. Both -1 and 101 must act as 100, while 75 is taken as
  // given.
  EXPECT_EQ(JpegQuantisationSum(ReadBytes(a)), JpegQuantisationSum(MakeJpeg(ref100)));
  EXPECT_EQ(JpegQuantisationSum(ReadBytes(b)), JpegQuantisationSum(MakeJpeg(ref100)));
  EXPECT_EQ(JpegQuantisationSum(ReadBytes(c)), JpegQuantisationSum(MakeJpeg(ref75)));
  Image e, d;
  ASSERT_TRUE(CurrentPage(*host, &e));
  ASSERT_TRUE(DecodeJpeg(ReadBytes(a), &d));
  ExpectSame(d, e, "quality 100", 8);
  // An 8-bit page with a grey palette gives a three-component JPEG of its greys.
  std::string grey = MakeBmp(Shape(16, 8, 8));
  for (int i = 0; i < 256; ++i) {
    uint8_t g = uint8_t(i);
    uint8_t q[4] = {g, g, g, 0};
    memcpy(&grey[54 + 4 * i], q, 4);
  }
  Image ge;
  ParseBmp(grey, &ge);
  ASSERT_TRUE(Open(Fixture("grey.bmp", grey)));
  std::string g = TempDir() + "grey.jpg";
  ASSERT_FALSE(host->Call('S', L("{" + Esc(g) + "|1|95}")).result.empty());
  Image gd;
  ASSERT_TRUE(DecodeJpeg(ReadBytes(g), &gd));
  // Here DecodeJpeg's depth is compared with the number of components, 3, not with bits per pixel.
  EXPECT_EQ(gd.depth, 3u);
  ExpectSame(gd, ge, "grey", 24);
}

TEST_F(ZimageFormats, DamagedJpegs) {
  // Start marker, an APP0 segment with two bytes of data and the end marker: well-formed pieces,
  // but no picture among them.
  EXPECT_FALSE(Open(Fixture("stub.jpg", std::string("\xFF\xD8\xFF\xE0\x00\x04\x00\x00\xFF\xD9", 10))));
  EXPECT_FALSE(Open(Fixture("junk.jpg", std::string("\xFF\xD8garbage bytes here", 19))));
  EXPECT_EQ(host->Call('E', "").result, std::string("\0", 1));
  JpegShape j;
  j.width = 64;
  j.height = 64;
  // Noise compresses badly, so the picture data fills most of the file and a cut at two thirds
  // falls inside it, with the headers left whole.
  j.noise = true;
  std::string full = MakeJpeg(j);
  ASSERT_TRUE(Open(Fixture("cut.jpg", full.substr(0, full.size() * 2 / 3))));
  // A truncated JPEG still loads, at its full size, unlike the truncated PNG and BMP above.
  EXPECT_EQ(Enumerate(), "{{64|64|24|96|96}}");
  for (const char* name : {"stub.jpg", "junk.jpg", "cut.jpg"})
    EXPECT_TRUE(DeleteFileA((TempDir() + name).c_str())) << name << ": a handle stayed open";
}

// ---- TIFF ------------------------------------------------------------------
TEST_F(ZimageFormats, MultiPageTiffWithEveryCompression) {
  std::vector<TiffPage> pages;
  // TIFF compression codes: 1 none, 2 to 4 the fax methods, 5 LZW and 32773 PackBits. The width of
  // 21 pixels leaves a partly used last byte in a row.
  const uint16_t oneBit[] = {1, 2, 3, 4, 5, 32773};
  uint32_t seed = 0;
  for (uint16_t c : oneBit) {
    TiffPage p;
    p.width = 21;
    p.height = 7;
    p.bits = 1;
    p.compression = c;
    p.photometric = 0;
    // A seed of its own gives each page different pixels, so pages delivered in the wrong order
    // are noticed.
    p.seed = seed++;
    pages.push_back(p);
  }
  for (uint16_t c : {1, 5, 7}) {
    TiffPage p;
    p.width = 16;
    p.height = 8;
    p.compression = c;
    // JPEG pages (7) are stored as YCbCr (6), the uncompressed and LZW pages as RGB (2).
    p.photometric = c == 7 ? 6 : 2;
    p.seed = seed++;
    p.description = "colour page";
    pages.push_back(p);
  }
  std::string tiff = MakeTiff(pages);
  ASSERT_FALSE(tiff.empty());
  ASSERT_TRUE(Open(Fixture("multi.tif", tiff)));
  EXPECT_EQ(Count(), pages.size());
  for (uint32_t k = 0; k < pages.size(); ++k) {
    // Selects page k, which CurrentPage then reads.
    host->Call('T', std::to_string(k));
    Image p;
    ASSERT_TRUE(CurrentPage(*host, &p));
    ASSERT_EQ(p.width, pages[k].width) << k;
    if (pages[k].compression == 7) {
      // Lossy: the reference is libtiff's own decoding of the same file.
      std::vector<Image> ref;
      ASSERT_TRUE(DecodeTiff(tiff, &ref));
      ExpectSame(p, ref[k], "jpeg page");
      continue;
    }
    for (uint32_t y = 0; y < p.height; ++y)
      for (uint32_t x = 0; x < p.width; ++x) {
        if (pages[k].bits == 1) {
          // Fax compressions with WhiteIsZero read as stored.
          ASSERT_EQ(p.colour(x, y) == 0, TiffBit(pages[k].seed, x, y)) << k << " " << x << "," << y;
        } else {
          uint32_t want = TiffColour(pages[k].seed, x, y), got = p.colour(x, y);
          // These pages are stored without loss, so the match must be exact.
          int tol = 0;
          for (int s = 0; s < 24; s += 8)
            ASSERT_LE(abs(int((want >> s) & 0xFF) - int((got >> s) & 0xFF)), tol) << k << " " << x << "," << y;
        }
      }
  }
}

TEST_F(ZimageFormats, TiffResolutionAndInvertedFax) {
  // Page a has no unit and is read as dots per inch. Page b has unit 1, a ratio: 96 across and 96
  // * 100 / 200 = 48 down. Page c is in centimetres: 118.11 * 2.54 is 300. The fax page has no
  // resolution and gets 96.
  TiffPage a;
  a.xres = 200;
  a.yres = 200;
  TiffPage b = a;
  b.unit = 1;
  b.yres = 100;
  TiffPage c = a;
  c.unit = 3;
  c.xres = 118.11f;
  c.yres = 118.11f;
  TiffPage fax;
  fax.bits = 1;
  fax.compression = 4;
  fax.photometric = 1;
  fax.width = 16;
  fax.height = 4;
  ASSERT_TRUE(Open(Fixture("res.tif", MakeTiff({a, b, c, fax}))));
  std::string e = Enumerate();
  EXPECT_NE(e.find("{6|8|24|200|200}|{6|8|24|48|96}|{6|8|24|300|300}|{4|16|1|96|96}"), std::string::npos) << e;
  Image p;
  // After a file with several pages is opened, the last one is current, which here is the fax
  // page.
  ASSERT_TRUE(CurrentPage(*host, &p));
  // BlackIsZero fax pages are inverted by the reader (fax software relies on it).
  for (uint32_t x = 0; x < 16; ++x) EXPECT_EQ(p.colour(x, 0) == 0, !TiffBit(0, x, 0)) << x;
}

struct SaveCase {
  const char* name;
  const char* bmpKind;  // "1" black first, "1w" white first, "8", "24"
  // On one-bit pages, 1 to 5 pick the TIFF compression of that number, and 0 and 9 give LZW. On
  // 8-bit and 24-bit pages, 80 and 50 give JPEG, while the tested values 0, 101 and -1 give LZW.
  int quality;
  uint16_t compression, photometric;
};
struct ZimageTiffSave : ZimageFormats, testing::WithParamInterface<SaveCase> {};

// Checks the saved file twice: through libtiff for its tags and pixels, and through the plug-in's
// own reader. The second pass matters for fax pages, whose meaning depends on how the reader
// treats the photometric tag.
TEST_P(ZimageTiffSave, CompressionByDepthAndQuality) {
  const SaveCase& c = GetParam();
  std::string kind = c.bmpKind;
  BmpShape shape = Shape(19, 6, kind == "24" ? 24 : kind == "8" ? 8 : 1);
  shape.smooth = c.compression == 7;
  std::string bmp = MakeBmp(shape);
  // Both palette entries are set explicitly, so which index is black doesn't depend on MakeBmp's
  // colours. The expected picture is parsed after this step for that reason.
  if (kind == "1") memcpy(&bmp[54], "\x00\x00\x00\x00\xFF\xFF\xFF\x00", 8);
  if (kind == "1w") memcpy(&bmp[54], "\xFF\xFF\xFF\x00\x00\x00\x00\x00", 8);
  Image e;
  ParseBmp(bmp, &e);
  ASSERT_TRUE(Open(Fixture(std::string("save_") + c.name + ".bmp", bmp)));
  std::string out = TempDir() + "save_" + c.name + ".tif";
  ASSERT_FALSE(host->Call('S', L("{" + Esc(out) + "|0|" + std::to_string(c.quality) + "}")).result.empty());
  std::vector<Image> pages;
  std::vector<uint16_t> comp, phot;
  ASSERT_TRUE(DecodeTiff(ReadBytes(out), &pages, &comp, &phot));
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(comp[0], c.compression);
  EXPECT_EQ(phot[0], c.photometric);
  ExpectSame(pages[0], e, c.name, c.compression == 7 ? 24 : 0);
  // The plug-in reads its own file back with the same look.
  ASSERT_TRUE(Open(out));
  Image back;
  ASSERT_TRUE(CurrentPage(*host, &back));
  ExpectSame(back, e, std::string(c.name) + " read back", c.compression == 7 ? 24 : 0);
}

// The white-first rows show that the photometric tag depends on the compression too: LZW stores
// such a page as BlackIsZero (1), G4 as WhiteIsZero (0).
INSTANTIATE_TEST_SUITE_P(
    Layouts, ZimageTiffSave,
    testing::Values(SaveCase{"g4_black_first", "1", 4, 4, 0}, SaveCase{"g3", "1", 3, 3, 0},
                    SaveCase{"rle", "1", 2, 2, 0}, SaveCase{"none", "1", 1, 1, 0},
                    SaveCase{"q0_lzw", "1", 0, 5, 0}, SaveCase{"q9_lzw", "1", 9, 5, 0},
                    SaveCase{"g4_white_first", "1w", 4, 4, 0}, SaveCase{"lzw_white_first", "1w", 5, 5, 1},
                    SaveCase{"palette", "8", 0, 5, 3}, SaveCase{"jpeg80", "24", 80, 7, 6},
                    SaveCase{"q101_rgb", "24", 101, 5, 2}, SaveCase{"default_rgb", "24", -1, 5, 2},
                    SaveCase{"eight_as_jpeg", "8", 50, 7, 6}),
    [](const testing::TestParamInfo<SaveCase>& i) { return std::string(i.param.name); });

TEST_F(ZimageFormats, AllPagesCarryPageNumbers) {
  // Three opens add up to one document of three pages. Their widths of 4, 5 and 6 identify them in
  // the saved file.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Open(Fixture("pn" + std::to_string(i) + ".bmp", MakeBmp(Shape(4 + i, 3, 24)))));
  std::string out = TempDir() + "three.tif";
  // A TIFF save without a page field writes the whole document into one file.
  ASSERT_FALSE(host->Call('S', out).result.empty());
  std::vector<Image> pages;
  std::vector<std::pair<uint16_t, uint16_t>> numbers;
  ASSERT_TRUE(DecodeTiff(ReadBytes(out), &pages, nullptr, nullptr, &numbers));
  ASSERT_EQ(pages.size(), 3u);
  for (uint16_t k = 0; k < 3; ++k) {
    // Page numbers count from 1 and carry the total, so the first page holds (1, 3).
    EXPECT_EQ(numbers[k], std::make_pair(uint16_t(k + 1), uint16_t(3)));
    EXPECT_EQ(pages[k].width, 4u + k);
  }
}

TEST_F(ZimageFormats, BatchConversionAndDamagedDirectories) {
  ASSERT_TRUE(Open(Fixture("mine.bmp", MakeBmp(Shape(2, 2, 24)))));
  std::vector<TiffPage> pages(3);
  for (uint32_t k = 0; k < 3; ++k) pages[k].seed = k, pages[k].width = 5 + k;
  std::string tiff = MakeTiff(pages);
  std::string folder = TempDir() + "out";
  CreateDirectoryA(folder.c_str(), nullptr);
  std::string in = Fixture("batch.tif", tiff);
  // This form converts the pages straight to files named prefix, underscore, number from 1,
  // extension: p_1.png to p_3.png. Nothing is added to the document, so the enumeration below
  // still shows the one page opened before.
  EXPECT_FALSE(host->Call('O', L("{" + Esc(in) + "|24|" + Esc(folder + "\\p") + "|.png}")).result.empty());
  EXPECT_EQ(Enumerate(), "{{2|2|24|96|96}}");  // the document as before
  for (uint32_t k = 0; k < 3; ++k) {
    Image p;
    ASSERT_TRUE(DecodePng(ReadBytes(folder + "\\p_" + std::to_string(k + 1) + ".png"), &p)) << k;
    EXPECT_EQ(p.width, 5 + k);
    EXPECT_EQ(p.colour(1, 1), TiffColour(k, 1, 1));
  }
  // The third directory's offset points beyond the file: the first two stay.
  std::string damaged = tiff;
  uint32_t first;
  // In this little-endian file, offset 4 holds the position of the first directory. A directory is
  // a two-byte entry count, 12 bytes per entry and the position of the next one, so that link lies
  // at start + 2 + 12 * n. Two steps lead to the link from the second page to the third.
  memcpy(&first, &damaged[4], 4);
  uint16_t n;
  memcpy(&n, &damaged[first], 2);
  uint32_t second;
  memcpy(&second, &damaged[first + 2 + 12 * n], 4);
  memcpy(&n, &damaged[second], 2);
  uint32_t beyond = 0x7FFFFFF0;
  memcpy(&damaged[second + 2 + 12 * n], &beyond, 4);
  // Removes the page of mine.bmp, so the count below covers just what damaged.tif delivers.
  host->Call('D', "");
  ASSERT_TRUE(Open(Fixture("damaged.tif", damaged)));
  EXPECT_EQ(Count(), 2u);
  // Sizes that cannot be a page are refused before anything is allocated.
  std::string huge = MakeTiff({TiffPage()});
  // Patch ImageWidth and ImageLength (the first two entries, type LONG or SHORT).
  uint32_t ifd;
  memcpy(&ifd, &huge[4], 4);
  // Within a 12-byte entry the type is at 2, the count at 4 and the value at 8. Setting type 4
  // (LONG) makes room for 65536, which a SHORT can't hold. Width times height is then 2^32, or 0
  // in 32 bits.
  for (int k = 0; k < 2; ++k) {
    uint16_t type = 4;
    uint32_t count = 1, value = 0x10000;
    memcpy(&huge[ifd + 2 + 12 * k + 2], &type, 2);
    memcpy(&huge[ifd + 2 + 12 * k + 4], &count, 4);
    memcpy(&huge[ifd + 2 + 12 * k + 8], &value, 4);
  }
  EXPECT_FALSE(Open(Fixture("huge.tif", huge)));
  EXPECT_FALSE(Open(Fixture("cut.tif", tiff.substr(0, 20))));
  // The two refused files leave the pages already loaded untouched.
  EXPECT_EQ(Count(), 2u);
  for (const char* name : {"damaged.tif", "huge.tif", "cut.tif"})
    EXPECT_TRUE(DeleteFileA((TempDir() + name).c_str())) << name << ": a handle stayed open";
}

TEST_F(ZimageFormats, BigEndianTiff) {
  TiffPage p;
  p.compression = 5;
  p.seed = 4;
  ASSERT_TRUE(Open(Fixture("mm.tif", MakeTiff({p}, true))));
  Image page;
  ASSERT_TRUE(CurrentPage(*host, &page));
  // The coordinates differ, so swapped axes would be noticed as well as wrong byte order.
  EXPECT_EQ(page.colour(3, 2), TiffColour(4, 3, 2));
}

TEST_F(ZimageFormats, EncryptedPathsReadAndWrite) {
  PngShape s;
  Image e;
  std::string png = MakePng(s, &e);
  ASSERT_TRUE(Open(Fixture("plain.png", png)));
  // Each format is saved from the page read back in the round before, so losses would carry over.
  // The lossy jpg has to stay last for the exact comparisons of the others to hold.
  for (const char* ext : {"png", "bmp", "tif", "jpg"}) {
    std::string name = std::string("KxEF\\zimage_secret.") + ext;
    ASSERT_FALSE(host->Call('S', name).result.empty()) << ext;
    // Drops the page before reading, so what is compared must come from the encrypted file and not
    // from memory.
    host->Call('D', "");
    ASSERT_TRUE(Open(name)) << ext;
    Image back;
    ASSERT_TRUE(CurrentPage(*host, &back));
    // Encrypted files are registered for the whole logon session: remove
    // them so that nothing of this test outlives it.
    ZToolInitialize(0);
    // Deleting goes through the same ZTool layer, between its initialise and cleanup calls,
    // because the name isn't an ordinary path. The decoded picture was copied into back
    // beforehand.
    EXPECT_TRUE(ZToolDeleteFileA(name.c_str())) << ext;
    ZToolCleanup();
    if (std::string(ext) == "jpg") {
      EXPECT_EQ(back.width, e.width);  // lossy: the size is what a tiny noisy page keeps
      EXPECT_EQ(back.height, e.height);
    } else {
      ExpectSame(back, e, ext);
    }
  }
}

}  // namespace
