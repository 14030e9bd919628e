// ZImageDLL through the plug-in test host: the entries, the document
// commands, the memory transfer, the log, and a Vorka.exe run.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "fixtures.h"
#include "program_run.h"
#include "plughost.h"
#include "process.h"

using namespace zit;

namespace {

std::string DllPath() { return vtest::ExecutableFolder() + "ZImageDLL.dll"; }

// Each test builds its own host around the DLL. Load is checked with EXPECT, so a failed load is
// reported and the test still runs on with the returned host.
std::unique_ptr<vplug::PluginHost> Host(uint32_t area = 4u << 20, uint32_t envSize = VORKA_ENV_BLOCK_SIZE) {
  vplug::HostOptions o;
  o.dataAreaSize = area;
  o.envBlockSize = envSize;
  std::unique_ptr<vplug::PluginHost> h(new vplug::PluginHost(o));
  std::string error;
  EXPECT_TRUE(h->Load(DllPath(), &error)) << error;
  return h;
}

std::string WriteFixture(const std::string& name, const std::string& bytes) {
  std::string path = TempDir() + name;
  EXPECT_TRUE(WriteBytes(path, bytes)) << path;
  return path;
}

// A packed DIB in a global handle: the "?<handle>" source.
HGLOBAL PackedDib(const std::string& bmp) {
  // A BMP file starts with a 14-byte file header, and a packed DIB is everything after it: info
  // header, palette and pixels in one run. A movable block gives a handle rather than a pointer,
  // so it must be locked for the copy. The caller frees the handle.
  HGLOBAL g = GlobalAlloc(GMEM_MOVEABLE, bmp.size() - 14);
  memcpy(GlobalLock(g), bmp.data() + 14, bmp.size() - 14);
  GlobalUnlock(g);
  return g;
}

std::string OpenHandle(vplug::PluginHost& h, HGLOBAL g) {
  // The handle travels as decimal digits after the question mark.
  return h.Call('O', "?" + std::to_string((uintptr_t)g)).result;
}

// Ordinal 28 answers an empty argument with the single byte 0x7F. The non-empty case is covered by
// CleanupKeepsANonEmptyArgument.
TEST(ZimageEntries, LoadInitialiseAndFlags) {
  auto h = Host();
  EXPECT_EQ(h->threadFlags(), 0x0FFFFFFFu);
  EXPECT_EQ(h->initAnswer(), 76u);
  vplug::CallResult r = h->CallOrdinal(28, "");
  EXPECT_EQ(r.result, "\x7F");
}

TEST(ZimageEntries, ShortEnvironmentBlock) {
  auto h = Host(4u << 20, 44);
  // With a 44-byte block the initialisation answer drops to 44, where the default block gives 76.
  EXPECT_EQ(h->initAnswer(), 44u);
  // Without the service entry a slot source cannot be reached.
  EXPECT_EQ(h->Call('O', L("{#0}")).answer, 0u);
  // An empty document enumerates as one NUL byte. The explicit length is needed, because a string
  // built from the bare literal would stop at the NUL and be empty.
  EXPECT_EQ(h->Call('E', "").result, std::string("\0", 1));
}

TEST(ZimageEntries, CleanupKeepsANonEmptyArgument) {
  auto h = Host();
  EXPECT_EQ(h->CallOrdinal(28, "abc").answer, 3u);
}

TEST(ZimageDocument, CommandsOverThreePages) {
  auto h = Host();
  Image e1, e8, e24;
  BmpShape s1;
  s1.bits = 1;
  s1.width = 9;
  BmpShape s8;
  s8.bits = 8;
  s8.width = 5;
  BmpShape s24;
  s24.width = 7;
  s24.height = 2;
  HGLOBAL g1 = PackedDib(MakeBmp(s1, &e1)), g8 = PackedDib(MakeBmp(s8, &e8)), g24 = PackedDib(MakeBmp(s24, &e24));
  // On a document without pages these commands answer length 0, the count included: it does not
  // say "0".
  EXPECT_EQ(h->Call('T', "").answer, 0u);
  EXPECT_EQ(h->Call('H', "").answer, 0u);
  EXPECT_EQ(h->Call('D', "").answer, 0u);
  EXPECT_EQ(h->Call('N', "").answer, 0u);
  EXPECT_EQ(h->Call('R', "").answer, 0u);
  EXPECT_FALSE(OpenHandle(*h, g1).empty());
  EXPECT_FALSE(OpenHandle(*h, g8).empty());
  EXPECT_FALSE(OpenHandle(*h, g24).empty());
  for (HGLOBAL g : {g1, g8, g24}) EXPECT_NE(GlobalSize(g), 0u);  // the caller's handles stay theirs
  // Each row reads height, width, bits, then the two resolutions, so the 9-wide, 3-high one-bit
  // page is {3|9|1|96|96}.
  EXPECT_EQ(vplug::ToBraces(h->Call('E', "").result), "{{3|9|1|96|96}|{3|5|8|96|96}|{2|7|24|96|96}}");
  // H gives the zero-based index of the current page, and the page opened last is current. T
  // without an argument gives the count; with a number it moves there and answers the index
  // reached, so 9 is cut to 2, the last of three pages.
  EXPECT_EQ(h->Call('H', "").result, "2");
  EXPECT_EQ(h->Call('T', "").result, "3");
  EXPECT_EQ(h->Call('T', "9").result, "2");
  EXPECT_EQ(h->Call('T', "0").result, "0");
  // Index 0 has no page before it, so P answers nothing. N then moves to index 1, the 8-bit page
  // that the turns below work on, and echoes its argument.
  EXPECT_EQ(h->Call('P', "x").answer, 0u);
  EXPECT_EQ(h->Call('N', "x").result, "x");
  EXPECT_EQ(h->Call('H', "").result, "1");
  // Turn the 8-bit page right and compare every pixel.
  EXPECT_EQ(h->Call('R', "go").result, "go");
  Image turned;
  ASSERT_TRUE(CurrentPage(*h, &turned));
  ASSERT_EQ(turned.width, 3u);
  ASSERT_EQ(turned.height, 5u);
  // A right turn of the 5 x 3 page moves source (x, y) to (2 - y, x): the top left pixel (0, 0)
  // lands at (2, 0), the top right of the 3 x 5 result.
  for (uint32_t y = 0; y < 3; ++y)
    for (uint32_t x = 0; x < 5; ++x) EXPECT_EQ(turned.colour(3 - 1 - y, x), e8.colour(x, y));
  EXPECT_EQ(h->Call('L', "").answer, 0u);  // unchanged: an empty argument has length 0
  // The L call before this did turn the page back to 5 x 3 although its answer was 0. F therefore
  // starts from the original picture, and the comparison below sees its effect alone.
  h->Call('F', "");
  Image flipped;
  ASSERT_TRUE(CurrentPage(*h, &flipped));
  // F is a half turn, not a mirror: source (0, 0) is expected at (4, 2), the opposite corner.
  for (uint32_t y = 0; y < 3; ++y)
    for (uint32_t x = 0; x < 5; ++x) EXPECT_EQ(flipped.colour(4 - x, 2 - y), e8.colour(x, y));
  // The one-bit page, turned left.
  h->Call('T', "0");
  h->Call('L', "");
  Image left;
  ASSERT_TRUE(CurrentPage(*h, &left));
  ASSERT_EQ(left.depth, 1u);
  // A left turn moves source (x, y) to (y, 8 - x), so (0, 0) lands at (0, 8), the bottom left. The
  // depth must stay at one bit, which means that single bits are moved across byte boundaries.
  for (uint32_t y = 0; y < 3; ++y)
    for (uint32_t x = 0; x < 9; ++x) EXPECT_EQ(left.colour(y, 8 - x), e1.colour(x, y));
  EXPECT_EQ(h->Call('D', "d").result, "d");
  EXPECT_EQ(h->Call('T', "").result, "2");
  GlobalFree(g1);
  GlobalFree(g8);
  GlobalFree(g24);
}

TEST(ZimageDocument, BadSourcesAnswerEmpty) {
  auto h = Host();
  const char* cases[] = {"?0", "?12345", "#999", "#5", "Z:\\no\\such\\file.bmp", ""};
  for (const char* c : cases) EXPECT_EQ(h->Call('O', c).answer, 0u) << c;
  EXPECT_EQ(h->Call('O', std::string(256, 'a')).answer, 0u);
  EXPECT_EQ(h->Call('O', L("{#1|x}")).answer, 0u);
  EXPECT_EQ(h->Call('O', L("{a|24|p}")).answer, 0u);
  EXPECT_EQ(h->Call('O', L("{a|24")).answer, 0u);
  EXPECT_EQ(h->Call('O', L("{a|24|p|.png|{1|2}}")).answer, 0u);
  // The list is still the single NUL of an empty document, so none of the refused sources left a
  // page behind.
  EXPECT_EQ(h->Call('E', "").result, std::string("\0", 1));
}

TEST(ZimageDocument, BitmapSlotsBecomePages) {
  auto h = Host();
  HDC screen = GetDC(nullptr);
  // The bitmap is made compatible with the screen, not with the memory DC: a new memory DC holds a
  // monochrome bitmap, and one made to match it would lose the red.
  HBITMAP b = CreateCompatibleBitmap(screen, 6, 4);
  HDC dc = CreateCompatibleDC(screen);
  HGDIOBJ old = SelectObject(dc, b);
  // Right and bottom edges are exclusive, so the red part covers columns 2 and 3 and rows 1 and 2.
  RECT all = {0, 0, 6, 4}, part = {2, 1, 4, 3};
  FillRect(dc, &all, (HBRUSH)GetStockObject(WHITE_BRUSH));
  HBRUSH red = CreateSolidBrush(RGB(255, 0, 0));
  FillRect(dc, &part, red);
  // The bitmap has to leave the DC before it is handed over, since GDI lets a bitmap be selected
  // into only one DC at a time.
  SelectObject(dc, old);
  DeleteDC(dc);
  DeleteObject(red);
  ReleaseDC(nullptr, screen);
  ASSERT_NE(vplug::PluginHost::HostService(VORKA_HS_SELECT_SLOT_BITMAP, 2, int32_t((uintptr_t)b), 0), 0);
  EXPECT_EQ(h->Call('O', L("{#2}")).result, L("{#2}"));
  Image whole;
  ASSERT_TRUE(CurrentPage(*h, &whole));
  EXPECT_EQ(whole.width, 6u);
  EXPECT_EQ(whole.height, 4u);
  EXPECT_EQ(whole.colour(2, 1), 0xFF0000u);  // top-down like every page
  EXPECT_EQ(whole.colour(0, 0), 0xFFFFFFu);
  EXPECT_EQ(vplug::ToBraces(h->Call('E', "").result), "{{4|6|24|96|96}}");
  // A part: x 2, y 1, height 2, width 2; extents beyond the bitmap are cut.
  EXPECT_FALSE(h->Call('O', L("{#2|2|1|2|2}")).result.empty());
  Image part2;
  ASSERT_TRUE(CurrentPage(*h, &part2));
  EXPECT_EQ(part2.width, 2u);
  EXPECT_EQ(part2.colour(1, 1), 0xFF0000u);
  // Starting at column 4 of 6 leaves two columns, and the full four rows remain, hence the row
  // {4|2|24|96|96}.
  EXPECT_FALSE(h->Call('O', L("{#2|4|0|100|100}")).result.empty());
  EXPECT_EQ(vplug::ToBraces(h->Call('E', "").result).substr(0, 100).find("{4|2|24|96|96}") != std::string::npos, true);
  EXPECT_EQ(h->Call('O', L("{#2|6|0|1|1}")).answer, 0u);  // starts outside
  EXPECT_EQ(h->Call('O', L("{#3}")).answer, 0u);          // a slot without a bitmap
}

TEST(ZimageDocument, EnumerateIsBoundedByTheDataArea) {
  auto h = Host(4096);
  BmpShape s;
  s.width = s.height = 1;
  HGLOBAL g = PackedDib(MakeBmp(s));
  for (int i = 0; i < 400; ++i) ASSERT_FALSE(OpenHandle(*h, g).empty()) << i;
  // A row such as {1|1|24|96|96} takes 14 bytes plus a separator, so 400 pages come to about 6000
  // bytes against an area of 4096. Leaving out the row that no longer fits costs few bytes, which
  // is why the answer must still exceed 4000.
  vplug::CallResult r = h->Call('E', "");
  EXPECT_FALSE(r.hardFailure);
  ASSERT_GT(r.answer, 2u);
  EXPECT_LE(r.answer, 4096u);
  EXPECT_GT(r.answer, 4000u);  // the bound was reached: 400 pages need about 6 KB
  EXPECT_EQ(r.result.back(), '\x02');
  EXPECT_EQ(r.result.substr(r.result.size() - 2, 1), "\x02");  // cut after a whole page
  GlobalFree(g);
}

TEST(ZimageDocument, The1025thPageIsRefused) {
  auto h = Host();
  h->CallByName("SetUndo", "OFF");
  BmpShape s;
  s.width = s.height = 1;
  HGLOBAL g = PackedDib(MakeBmp(s));
  for (int i = 0; i < 1024; ++i) ASSERT_FALSE(OpenHandle(*h, g).empty()) << i;
  // The limit is 1024 pages. The refused open must also leave the count as it was.
  EXPECT_TRUE(OpenHandle(*h, g).empty());
  EXPECT_EQ(h->Call('T', "").result, "1024");
  GlobalFree(g);
}

TEST(ZimageDocument, SecondSlotKeepsTheFirstSlotsPages) {
  auto a = Host();
  BmpShape s;
  HGLOBAL g = PackedDib(MakeBmp(s));
  ASSERT_FALSE(OpenHandle(*a, g).empty());
  {
    // Both hosts run in this process and see one document: the page opened through the first is
    // counted through the second. When the second host goes at the end of the block, the page must
    // survive.
    auto b = Host();
    EXPECT_EQ(b->Call('T', "").result, "1");
  }
  EXPECT_EQ(a->Call('T', "").result, "1");
  GlobalFree(g);
}

TEST(ZimageByName, UndoAndDispatch) {
  auto h = Host();
  // The answer is the resulting state in capitals, not an echo of the argument: "on" and "ONE"
  // both give ON.
  EXPECT_EQ(h->CallByName("SetUndo", "on").result, "ON");
  EXPECT_EQ(h->CallByName("SetUndo", "ONE").result, "ON");
  EXPECT_EQ(h->CallByName("SetUndo", "off").result, "OFF");
  EXPECT_EQ(h->CallByName("SetUndo", "").result, "OFF");
  EXPECT_EQ(h->CallByName("ImageDispatch", L("{QUERY|EXIF}")).answer, 0u);  // no page
  JpegShape j;
  j.width = 6;
  j.height = 4;
  // A big-endian EXIF block with Orientation 6.
  j.app1 = std::string("Exif\0\0MM\0\x2A\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0\x06\0\0\0\0\0\0", 32);
  std::string path = WriteFixture("exif6.jpg", MakeJpeg(j));
  ASSERT_FALSE(h->Call('O', path).result.empty());
  // The query answers the orientation value stored in the file. The transform applies it to the
  // pixels and sets it to 1, so that a second transform would not turn the page again.
  EXPECT_EQ(h->CallByName("ImageDispatch", L("{QUERY|EXIF}")).result, "6");
  EXPECT_EQ(h->CallByName("ImageDispatch", L("{transform|exif}")).result, L("{transform|exif}"));
  EXPECT_EQ(h->CallByName("ImageDispatch", L("{QUERY|EXIF}")).result, "1");
  // Height comes first in the row: orientation 6 turned the picture of width 6 and height 4 into
  // one of width 4 and height 6.
  EXPECT_EQ(vplug::ToBraces(h->Call('E', "").result), "{{6|4|24|96|96}}");
  EXPECT_EQ(h->CallByName("ImageDispatch", L("{TRANSFORM|SIDEWAYS}")).answer, 0u);
  EXPECT_EQ(h->CallByName("ImageDispatch", L("{QUERY|ZOOM}")).answer, 0u);
  EXPECT_EQ(h->CallByName("ImageDispatch", "TRANSFORM").answer, 0u);
  EXPECT_FALSE(h->CallByName("ImageDispatch", L("{TRANSFORM|HORIZONTAL}")).result.empty());
  EXPECT_FALSE(h->CallByName("ImageDispatch", L("{TRANSFORM|VERTICAL}")).result.empty());
}

TEST(ZimageDocument, GoneMeasuresTheDarkShare) {
  auto h = Host();
  EXPECT_EQ(h->Call('G', "").result, "0.00");
  // The cases set palette and bits apart, because darkness must follow the palette colour and not
  // the bit value: "white" and "black" have the same all-zero bits and differ only in their
  // entries.
  struct G {
    const char* name;
    uint32_t entry0, entry1;
    int fill;  // 0 all index 0, 1 all index 1, 2 left quarter index 0
    const char* expected;
  } cases[] = {{"white", 0xFFFFFF, 0, 0, "0.00"},
               {"black", 0, 0xFFFFFF, 0, "100.00"},
               {"quarter", 0, 0xFFFFFF, 2, "25.00"},
               {"black_index1", 0xFFFFFF, 0, 1, "100.00"}};
  for (const G& c : cases) {
    BmpShape s;
    s.width = 256;
    s.height = 64;
    s.bits = 1;
    std::string bmp = MakeBmp(s);
    // The palette follows the 14-byte and 40-byte headers at offset 54. Two entries of four bytes
    // put the first pixel row at 62.
    memcpy(&bmp[54], &c.entry0, 4);
    memcpy(&bmp[58], &c.entry1, 4);
    // 256 one-bit pixels fill 32 bytes, already a multiple of four, so rows have no padding. In
    // the quarter case the first 8 of 32 bytes are index 0, that is 64 of 256 columns, or 25.00.
    uint32_t stride = 32;
    for (uint32_t y = 0; y < 64; ++y)
      for (uint32_t k = 0; k < stride; ++k)
        bmp[62 + y * stride + k] = char(c.fill == 1 ? 0xFF : c.fill == 2 && k >= 8 ? 0xFF : 0x00);
    HGLOBAL g = PackedDib(bmp);
    ASSERT_FALSE(OpenHandle(*h, g).empty());
    EXPECT_EQ(h->Call('G', "").result, c.expected) << c.name;
    GlobalFree(g);
  }
}

TEST(ZimageInfo, BasicModeAnswersTheGestureRectangle) {
  auto h = Host();
  // Either case of the letter Q asks for the mode, while "a" and "B" switch it and are echoed.
  // Another argument in Basic mode gets the rectangle, all zeros here.
  EXPECT_EQ(h->Call('I', "Q").result, "Basic");
  EXPECT_EQ(vplug::ToBraces(h->Call('I', "x").result), "{0|0|0|0}");
  EXPECT_EQ(h->Call('I', "a").result, "a");
  EXPECT_EQ(h->Call('I', "q").result, "Advanced");
  EXPECT_EQ(h->Call('I', "B").result, "B");
  EXPECT_EQ(h->Call('I', "Q").result, "Basic");
}

TEST(ZimageMemoryTransfer, BeginGetEnd) {
  auto h = Host(64 * 1024);
  EXPECT_EQ(h->Call('S', L("{#CHUNKBEGIN}")).answer, 0u);  // no page
  BmpShape s;
  s.width = 3;
  s.height = 3;
  Image e;
  HGLOBAL g = PackedDib(MakeBmp(s, &e));
  ASSERT_FALSE(OpenHandle(*h, g).empty());
  vplug::CallResult b = h->Call('S', L("{#CHUNKBEGIN|bmp}"));
  // A row of three 24-bit pixels is 9 bytes, padded to 12; three rows and 54 header bytes make 90.
  // The reads below are cut at that end: 10 bytes from offset 88 give 2, and from 90 none.
  ASSERT_EQ(b.result, std::to_string(54 + 12 * 3));
  EXPECT_EQ(h->Call('S', L("{#CHUNKGET|0|100}")).answer, 90u);
  EXPECT_EQ(h->Call('S', L("{#CHUNKGET|0|10}")).answer, 10u);
  EXPECT_EQ(h->Call('S', L("{#CHUNKGET|88|10}")).answer, 2u);
  EXPECT_EQ(h->Call('S', L("{#CHUNKGET|90|10}")).answer, 0u);
  EXPECT_EQ(h->Call('S', L("{#CHUNKEND}")).result, L("{#CHUNKEND}"));
  // CHUNKEND drops the encoded picture, so a read after it finds nothing.
  EXPECT_EQ(h->Call('S', L("{#CHUNKGET|0|10}")).answer, 0u);
  EXPECT_EQ(h->Call('S', L("{#CHUNKBEGIN|JPG|0}")).answer, 0u);
  EXPECT_EQ(h->Call('S', L("{#CHUNKBEGIN|JPG|101}")).answer, 0u);
  EXPECT_EQ(h->Call('S', L("{#CHUNKBEGIN|GIF}")).answer, 0u);
  EXPECT_EQ(h->Call('S', L("{#CHUNKMIDDLE}")).answer, 0u);
  vplug::CallResult j = h->Call('S', L("{#CHUNKBEGIN|JPEG|100}"));
  EXPECT_FALSE(j.result.empty());
  // The size answered by CHUNKBEGIN serves as the read length, which fetches the whole file in one
  // call because it fits in the 64 KB area.
  std::string jpeg = h->Call('S', L("{#CHUNKGET|0|" + j.result + "}")).result;
  Image d;
  ASSERT_TRUE(DecodeJpeg(jpeg, &d));
  EXPECT_EQ(d.width, 3u);
  vplug::CallResult j50 = h->Call('S', L("{#CHUNKBEGIN|jpg|50}"));
  std::string jpeg50 = h->Call('S', L("{#CHUNKGET|0|" + j50.result + "}")).result;
  EXPECT_LT(JpegQuantisationSum(jpeg), JpegQuantisationSum(jpeg50));  // 100 quantises finer than 50
  // Without a format the transfer is PNG. It is lossless, so the pixels can be compared exactly,
  // which the JPEG above does not allow.
  vplug::CallResult p = h->Call('S', L("{#CHUNKBEGIN}"));
  std::string png = h->Call('S', L("{#CHUNKGET|0|" + p.result + "}")).result;
  Image dp;
  ASSERT_TRUE(DecodePng(png, &dp));
  EXPECT_EQ(dp.rgb, e.rgb);
  GlobalFree(g);
}

TEST(ZimageMemoryTransfer, AHugeLengthEndsWithinTheArea) {
  auto h = Host(8192);
  BmpShape s;
  s.width = 200;
  s.height = 200;
  HGLOBAL g = PackedDib(MakeBmp(s));
  ASSERT_FALSE(OpenHandle(*h, g).empty());
  // 200 pixels take 600 bytes a row without padding, so 200 rows and 54 header bytes make 120054.
  ASSERT_EQ(h->Call('S', L("{#CHUNKBEGIN|BMP}")).result, "120054");
  vplug::CallResult r = h->Call('S', L("{#CHUNKGET|0|4294967295}"));
  EXPECT_FALSE(r.hardFailure);
  EXPECT_EQ(r.answer, 8192u);  // exactly the room: the program reads on from there
  // Offset plus length would wrap to 8191 in 32 bits, below the offset itself, so a bound that
  // relied on that sum would fail here.
  vplug::CallResult next = h->Call('S', L("{#CHUNKGET|8192|4294967295}"));
  EXPECT_EQ(next.answer, 8192u);
  GlobalFree(g);
}

// ---- Log -------------------------------------------------------------------
struct LogSettings {
  // An instance must be declared before the host, so that the values are in the registry when the
  // DLL loads. Locals are destroyed in reverse order, so the host also goes before the key is
  // removed.
  LogSettings(DWORD level, const std::string& path) {
    HKEY k;
    RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Talvorin\\ZIMAGE", 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k, nullptr);
    RegSetValueExA(k, "DebugLevel", 0, REG_DWORD, (const BYTE*)&level, 4);
    RegSetValueExA(k, "DebugLog", 0, REG_SZ, (const BYTE*)path.c_str(), DWORD(path.size() + 1));
    RegCloseKey(k);
  }
  ~LogSettings() { RegDeleteKeyA(HKEY_CURRENT_USER, "Software\\Talvorin\\ZIMAGE"); }
};

TEST(ZimageLog, LevelZeroCreatesNoFile) {
  std::string path = TempDir() + "level0.log";
  LogSettings s(0, path);
  auto h = Host();
  h->Call('T', "");
  EXPECT_FALSE(FileExists(path));
}

TEST(ZimageLog, ATooShortPathCreatesNoFile) {
  LogSettings s(2, "ab");  // three bytes with the terminator
  auto h = Host();
  h->Call('T', "");
  EXPECT_FALSE(FileExists("ab"));
}

TEST(ZimageLog, EntriesAtEachLevel) {
  for (DWORD level : {1u, 2u}) {
    std::string path = TempDir() + "level" + std::to_string(level) + ".log";
    // A log left by an earlier run would satisfy the searches below.
    DeleteFileA(path.c_str());
    {
      LogSettings s(level, path);
      auto h = Host();
      BmpShape b;
      std::string bmp = WriteFixture("log.bmp", MakeBmp(b));
      h->Call('O', bmp);
      h->Call('O', L("{a|b"));
      // A damaged IDAT: the library's error reaches the log at any level.
      PngShape ps;
      std::string png = MakePng(ps);
      size_t idat = png.find("IDAT");
      // The search finds the chunk's type, four bytes long, so idat + 6 is the third byte of its
      // data. One flipped bit there no longer matches the chunk's CRC.
      png[idat + 6] ^= 0x40;
      EXPECT_EQ(h->Call('O', WriteFixture("log_damaged.png", png)).answer, 0u);
      h->CallByName("SetUndo", "ON");
    }
    // The log is read after the block has destroyed the host, since the Image_Cleanup entry is
    // written on the way out.
    std::string log = ReadBytes(path);
    EXPECT_NE(log.find("  ZIMAGE Version: ZImageDLL Version 2.24.0.0 x86"), std::string::npos);
    EXPECT_NE(log.find("         Message: Logging Started: Level = " + std::to_string(level)), std::string::npos);
    EXPECT_NE(log.find("         Message: ZIMAGE: Image_Open Begin\r\n     GDI Objects: "), std::string::npos);
    // The control bytes of the unfinished list appear in the log as their numbers in brackets.
    EXPECT_NE(log.find("            Data: (1)a(3)b"), std::string::npos);
    EXPECT_NE(log.find("ZIMAGE: SetUndo End"), std::string::npos);
    EXPECT_NE(log.find("ZIMAGE: Image_Cleanup Begin"), std::string::npos);
    EXPECT_NE(log.find(" Process+PID+TID: "), std::string::npos);
    EXPECT_NE(log.find("         Message: ZIMAGE: PNG ERROR\r\n"), std::string::npos);
    bool detail = log.find("ZIMAGE: InsertPage Begin") != std::string::npos;
    EXPECT_EQ(detail, level >= 2);
    EXPECT_EQ(log.find("ZIMAGE: Loading BMP without Kovi") != std::string::npos, level >= 2);
    if (level >= 2) {
      EXPECT_NE(log.find("ZIMAGE: Image_Open TABLE STATE \r\n            PNUM: 0 - SDPI: 96 - LNUM: 1"),
                std::string::npos);
      EXPECT_NE(log.find("          CACHED: No"), std::string::npos);
    }
  }
}

TEST(ZimageLog, AnEntryBlockedByAnotherHolderIsCountedAndReported) {
  std::string path = TempDir() + "held.log";
  DeleteFileA(path.c_str());
  LogSettings s(1, path);
  auto h = Host();
  // Share mode 0 shuts out other opens until the handle is closed. The open succeeds only if the
  // host has already created the log and holds no handle to it between entries.
  HANDLE held = CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  h->Call('T', "");  // Begin and End both skipped
  CloseHandle(held);
  h->Call('H', "");
  std::string log = ReadBytes(path);
  EXPECT_EQ(log.find("Image_There"), std::string::npos);
  EXPECT_NE(log.find("Image_Here Begin"), std::string::npos);
  // The two entries blocked during T are lost, not written later; the count comes with an entry
  // that gets through after the file is released.
  EXPECT_NE(log.find("SkippedLogEntrys: 2"), std::string::npos);
}

// ---- A real runtime --------------------------------------------------------
TEST(ZimageRuntime, AProgramOpensEnumeratesAndSaves) {
  BmpShape b;
  b.width = 5;
  b.height = 3;
  Image e;
  std::string in = WriteFixture("runtime_in.bmp", MakeBmp(b, &e));
  std::string out = TempDir() + "runtime_out.png";
  // An output file from an earlier run could otherwise pass for this one's.
  DeleteFileA(out.c_str());
  std::string program = "\"" + DllPath() + "\"@Xi,\"" + in + "\"@iO,@iE@Px,\"|\"@Px,\"" + out + "\"@iS@Px;";
  vtest::ProcessResult r = RunProgram("zimage_program", program);
  ASSERT_TRUE(r.started);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0u) << r.err << r.out;
  for (const vtest::MessageBoxSeen& box : r.boxes) ADD_FAILURE() << box.title << ": " << box.text;
  // The expected output is the page list, the separator and the answer of the save, which is the
  // path it was given.
  EXPECT_EQ(r.out, L("{{3|5|24|96|96}}") + "|" + out);
  Image saved;
  ASSERT_TRUE(DecodePng(ReadBytes(out), &saved));
  EXPECT_EQ(saved.rgb, e.rgb);
}

}  // namespace
