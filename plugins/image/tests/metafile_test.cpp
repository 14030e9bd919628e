// Metafile pages through the plug-in: streams of enhanced metafiles made
// with GDI at test time (titles, damaged totals, one-bit dithering, the
// grey ramp, batch loads, encrypted files) and placeable Windows metafiles.
#include <windows.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "fixtures.h"
#include "foldkeep/ztool.h"
#include "plughost.h"
#include "process.h"

using namespace zit;

namespace {

// An enhanced metafile drawn by draw, described as "TestApp" + title, whose
// frame is the whole reference device (as a spooled page's is), so that it
// plays 1:1 into a page of the device's size.
std::string MakeEmf(const std::string& title, const std::function<void(HDC)>& draw) {
  std::string description = std::string("TestApp") + '\0' + title + '\0' + '\0';
  HDC screen = GetDC(nullptr);
  RECT frame = {0, 0, GetDeviceCaps(screen, HORZSIZE) * 100, GetDeviceCaps(screen, VERTSIZE) * 100};
  ReleaseDC(nullptr, screen);
  HDC dc = CreateEnhMetaFileA(nullptr, nullptr, &frame, title.empty() ? nullptr : description.c_str());
  if (!dc) return "";
  draw(dc);
  HENHMETAFILE e = CloseEnhMetaFile(dc);
  UINT n = GetEnhMetaFileBits(e, 0, nullptr);
  std::string bytes(n, '\0');
  GetEnhMetaFileBits(e, n, (BYTE*)&bytes[0]);
  DeleteEnhMetaFile(e);
  return bytes;
}

void Fill(HDC dc, int l, int t, int r, int b, COLORREF c) {
  HBRUSH brush = CreateSolidBrush(c);
  RECT box = {l, t, r, b};
  FillRect(dc, &box, brush);
  DeleteObject(brush);
}

uint32_t Word(const std::string& s, size_t at) {
  uint32_t v;
  memcpy(&v, s.data() + at, 4);
  return v;
}
void SetWord(std::string& s, size_t at, uint32_t v) { memcpy(&s[at], &v, 4); }

struct ZimageMetafile : testing::Test {
  void SetUp() override {
    host.reset(new vplug::PluginHost());
    std::string error;
    ASSERT_TRUE(host->Load(vtest::ExecutableFolder() + "ZImageDLL.dll", &error)) << error;
    name = (uint32_t(__stdcall*)(uint32_t, char*))(void*)GetProcAddress((HMODULE)host->module(), "ImageName");
    ASSERT_TRUE(name);
    // The reference device's size and resolution, as the pages take them.
    std::string probe = MakeEmf("probe", [](HDC) {});
    ENHMETAHEADER h;
    memcpy(&h, probe.data(), sizeof h);
    width = uint32_t(h.szlDevice.cx);
    height = uint32_t(h.szlDevice.cy);
    pix = uint32_t(MulDiv(h.szlDevice.cx, 254, h.szlMillimeters.cx * 10));
    piy = uint32_t(MulDiv(h.szlDevice.cy, 254, h.szlMillimeters.cy * 10));
  }
  std::string Fixture(const std::string& file, const std::string& bytes) {
    std::string path = TempDir() + file;
    EXPECT_TRUE(WriteBytes(path, bytes));
    return path;
  }
  std::string Open(const std::string& value) { return host->Call('O', value).result; }
  uint32_t Count() { return uint32_t(atoi(host->Call('T', "").result.c_str())); }
  std::string PageName(uint32_t page) {
    char t[256] = {};
    name(page, t);
    return t;
  }
  std::string Facts() { return vplug::ToBraces(host->Call('E', "").result); }
  std::string Size() {
    return std::to_string(height) + "|" + std::to_string(width) + "|24|" + std::to_string(piy) + "|" +
           std::to_string(pix);
  }
  std::unique_ptr<vplug::PluginHost> host;
  uint32_t(__stdcall* name)(uint32_t, char*) = nullptr;
  uint32_t width = 0, height = 0, pix = 0, piy = 0;
};

std::string List(std::initializer_list<std::string> items) {
  std::string o = "\x01";
  bool first = true;
  for (const std::string& i : items) {
    if (!first) o += '\x03';
    o += i;
    first = false;
  }
  return o + "\x02";
}

const COLORREF kColours[3] = {RGB(200, 30, 40), RGB(20, 160, 60), RGB(10, 20, 230)};

std::string ThreePageStream() {
  std::string s;
  const char* titles[3] = {"Page One", "Page Two", "Page Three"};
  for (int k = 0; k < 3; ++k) s += MakeEmf(titles[k], [k](HDC dc) { Fill(dc, 0, 0, 40, 30, kColours[k]); });
  return s;
}

uint32_t Rgb(COLORREF c) { return uint32_t(GetRValue(c)) << 16 | uint32_t(GetGValue(c)) << 8 | GetBValue(c); }

TEST_F(ZimageMetafile, AStreamOfThreeMetafilesIsThreePagesNamedByTheirTitles) {
  ASSERT_GT(width, 0u);
  std::string path = Fixture("three.emf", ThreePageStream());
  ASSERT_FALSE(Open(path).empty());
  ASSERT_EQ(3u, Count());
  EXPECT_EQ("{{" + Size() + "}|{" + Size() + "}|{" + Size() + "}}", Facts());
  const char* titles[3] = {"Page One", "Page Two", "Page Three"};
  for (uint32_t k = 0; k < 3; ++k) {
    EXPECT_EQ(titles[k], PageName(k));
    host->Call('T', std::to_string(k));
    Image p;
    ASSERT_TRUE(CurrentPage(*host, &p));
    EXPECT_EQ(Rgb(kColours[k]), p.colour(5, 5)) << k;
    EXPECT_EQ(0xFFFFFFu, p.colour(100, 100)) << "white behind the picture";
  }
  // Without a description the file's name names the page.
  host->Call('D', "");
  ASSERT_FALSE(Open(Fixture("untitled.emf", MakeEmf("", [](HDC dc) { Fill(dc, 0, 0, 4, 4, 0); }))).empty());
  EXPECT_EQ(TempDir() + "untitled.emf", PageName(Count() - 1));
}

// Damaged totals end the stream where they are; the pages before stay.
TEST_F(ZimageMetafile, DamagedStreamsKeepThePagesBefore) {
  std::string stream = ThreePageStream();
  size_t first = Word(stream, 48), second = Word(stream, first + 48);
  struct Case {
    const char* name;
    std::string bytes;
    uint32_t pages;
  };
  std::vector<Case> cases;
  cases.push_back({"cut inside the last", stream.substr(0, stream.size() - 10), 2});
  std::string zero = stream;
  SetWord(zero, first + 48, 0);
  cases.push_back({"second total 0", zero, 1});
  std::string small = stream;
  SetWord(small, first + 48, 60);
  cases.push_back({"second total below the header", small, 1});
  std::string beyond = stream;
  SetWord(beyond, 48, uint32_t(stream.size() + 1000));
  cases.push_back({"first total beyond the file", beyond, 0});
  std::string huge = stream;
  SetWord(huge, first + second + 48, 0x7FFFFFF0u);
  cases.push_back({"third total huge", huge, 2});
  std::string signature = stream;
  signature[first + 40] = 'X';
  cases.push_back({"second signature wrong", signature, 1});
  cases.push_back({"header only", stream.substr(0, 60), 0});
  for (const Case& c : cases) {
    std::string result = Open(Fixture("damaged.emf", c.bytes));
    EXPECT_EQ(c.pages, Count()) << c.name;
    EXPECT_EQ(c.pages == 0, result.empty()) << c.name;
    while (Count()) host->Call('D', "");
  }
  EXPECT_TRUE(Open(Fixture("empty.emf", "")).empty());
}

// One-bit pages: a coloured solid brush draws its dither pattern (red is
// brightness 5: 0x00552255, rows 0-3 from the top, then again), black
// stays solid, the background white.
TEST_F(ZimageMetafile, OneBitPagesDitherColouredBrushes) {
  std::string emf = MakeEmf("mono", [](HDC dc) {
    Fill(dc, 0, 0, 32, 16, RGB(255, 0, 0));
    Fill(dc, 32, 0, 64, 16, RGB(0, 0, 0));
    Fill(dc, 64, 0, 96, 16, RGB(128, 128, 128));
  });
  ASSERT_FALSE(Open(List({Fixture("mono.emf", emf), "1"})).empty());
  Image p;
  ASSERT_TRUE(CurrentPage(*host, &p));
  ASSERT_EQ(1u, p.depth);
  const uint8_t red[4] = {0x00, 0x55, 0x22, 0x55};
  // Grey 128: (128 * 3 + 24) / 48 = 8, 0xAA55AA55.
  const uint8_t grey[4] = {0xAA, 0x55, 0xAA, 0x55};
  // The frame maps to the page within a pixel: the edges are left out.
  for (uint32_t y = 0; y < 14; ++y)
    for (uint32_t x = 8; x < 24; ++x) {
      bool white = (red[y & 3] >> (7 - (x & 7))) & 1;
      ASSERT_EQ(white ? 0xFFFFFFu : 0u, p.colour(x, y)) << "red at " << x << "," << y;
      ASSERT_EQ(0u, p.colour(32 + x, y)) << "black at " << x << "," << y;
      // Measured under Wine 8.0: the first pixel of the pattern's top row
      // (the DIB's last memory row) comes out black for this pattern; the
      // other rows are exact.
      if (y % 8 == 0) continue;
      white = (grey[y & 3] >> (7 - (x & 7))) & 1;
      ASSERT_EQ(white ? 0xFFFFFFu : 0u, p.colour(64 + x, y)) << "grey at " << x << "," << y;
    }
  EXPECT_EQ(0xFFFFFFu, p.colour(200, 50));
}

TEST_F(ZimageMetafile, EightBitPagesWithoutAPaletteTakeTheGreyRamp) {
  std::string emf = MakeEmf("grey", [](HDC dc) { Fill(dc, 0, 0, 20, 20, RGB(0, 0, 0)); });
  ASSERT_FALSE(Open(List({Fixture("grey.emf", emf), "8"})).empty());
  Image p;
  ASSERT_TRUE(CurrentPage(*host, &p));
  ASSERT_EQ(8u, p.depth);
  ASSERT_EQ(256u, p.palette.size());
  for (uint32_t i = 0; i < 256; ++i) ASSERT_EQ(i * 0x010101u, p.palette[i]) << i;
  EXPECT_LT(p.colour(5, 5) & 0xFF, 0x10u) << "the black fill is near black";
  EXPECT_EQ(0xFFFFFFu, p.colour(100, 100));
}

// A metafile whose end record carries 300 palette entries makes an 8-bit
// page of the first 256 (the end record is rewritten by hand: GDI's
// recorder leaves it without a palette).
TEST_F(ZimageMetafile, AMetafilePaletteDecidesAnEightBitPage) {
  std::string emf = MakeEmf("palette", [](HDC dc) { Fill(dc, 0, 0, 10, 10, RGB(0, 0, 0)); });
  ASSERT_EQ(14u, Word(emf, emf.size() - 20)) << "ends with a plain EMR_EOF";
  emf.resize(emf.size() - 20);
  const uint32_t n = 300, size = 16 + n * 4 + 4;
  std::string eof(size, '\0');
  SetWord(eof, 0, 14);
  SetWord(eof, 4, size);
  SetWord(eof, 8, n);
  SetWord(eof, 12, 16);
  for (uint32_t i = 0; i < n; ++i) {
    eof[16 + 4 * i] = char(i & 0xFF);          // red
    eof[16 + 4 * i + 1] = char(255 - (i & 0xFF));  // green
    eof[16 + 4 * i + 2] = char(i / 2);         // blue
  }
  SetWord(eof, size - 4, size);
  emf += eof;
  SetWord(emf, 48, uint32_t(emf.size()));
  SetWord(emf, 68, n);
  HENHMETAFILE e = SetEnhMetaFileBits(UINT(emf.size()), (const BYTE*)emf.data());
  ASSERT_TRUE(e);
  std::vector<PALETTEENTRY> entries(n);
  UINT counted = GetEnhMetaFilePaletteEntries(e, 0, nullptr), copied = GetEnhMetaFilePaletteEntries(e, n, entries.data());
  DeleteEnhMetaFile(e);
  EXPECT_EQ(n, counted);
  if (copied == GDI_ERROR)
    GTEST_SKIP() << "Wine 8.0 counts the 300 entries but GetEnhMetaFilePaletteEntries with a buffer answers "
                    "GDI_ERROR (measured), so the page keeps the render depth";
  ASSERT_FALSE(Open(Fixture("palette.emf", emf)).empty());
  Image p;
  ASSERT_TRUE(CurrentPage(*host, &p));
  ASSERT_EQ(8u, p.depth);
  ASSERT_EQ(256u, p.palette.size());
  for (uint32_t i = 0; i < 256; ++i) ASSERT_EQ(i << 16 | (255 - i) << 8 | (i / 2), p.palette[i]) << i;
}

// A stream with a batch prefix goes to numbered files and leaves the
// document as it was; an encrypted stream reads like a plain one.
TEST_F(ZimageMetafile, BatchLoadsAndEncryptedStreams) {
  BmpShape mine;
  mine.width = mine.height = 2;
  ASSERT_FALSE(Open(Fixture("mine.bmp", MakeBmp(mine))).empty());
  std::string folder = TempDir() + "emf_out";
  CreateDirectoryA(folder.c_str(), nullptr);
  ASSERT_FALSE(Open(List({Fixture("batch.emf", ThreePageStream()), "24", folder + "\\p", ".bmp"})).empty());
  EXPECT_EQ("{{2|2|24|96|96}}", Facts());
  for (int k = 0; k < 3; ++k) {
    Image p;
    ASSERT_TRUE(ParseBmp(ReadBytes(folder + "\\p_" + std::to_string(k + 1) + ".bmp"), &p)) << k;
    EXPECT_EQ(width, p.width);
    EXPECT_EQ(Rgb(kColours[k]), p.colour(5, 5));
  }

  const std::string secret = "KxEF\\zimage_stream.emf";
  std::string bytes = ThreePageStream();
  ZToolInitialize(0);
  HANDLE f = ZToolCreateFileA(secret.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, f);
  DWORD done = 0;
  EXPECT_TRUE(ZToolWriteFile(f, bytes.data(), DWORD(bytes.size()), &done, nullptr));
  ZToolCloseHandle(f);
  EXPECT_FALSE(Open(secret).empty());
  EXPECT_TRUE(ZToolDeleteFileA(secret.c_str()));
  ZToolCleanup();
  EXPECT_EQ(4u, Count());
  EXPECT_EQ("Page Three", PageName(3));
}

// A placeable metafile: a box of 2880 x 1440 units at 1440 per inch is a
// 192 x 96 page at 96 dpi, with the picture where it was drawn (a black
// rectangle over the left half).
std::string Placeable(int16_t right, int16_t bottom, uint16_t unitsPerInch) {
  HDC dc = CreateMetaFileA(nullptr);
  SetMapMode(dc, MM_ANISOTROPIC);
  SetWindowOrgEx(dc, 0, 0, nullptr);
  SetWindowExtEx(dc, 2880, 1440, nullptr);
  HBRUSH black = (HBRUSH)GetStockObject(BLACK_BRUSH);
  SelectObject(dc, black);
  SelectObject(dc, GetStockObject(NULL_PEN));
  Rectangle(dc, 0, 0, 1441, 1441);
  HMETAFILE m = CloseMetaFile(dc);
  UINT n = GetMetaFileBitsEx(m, 0, nullptr);
  std::string wmf(n, '\0');
  GetMetaFileBitsEx(m, n, &wmf[0]);
  DeleteMetaFile(m);
  std::string head(22, '\0');
  SetWord(head, 0, 0x9AC6CDD7u);
  int16_t box[4] = {0, 0, right, bottom};
  memcpy(&head[6], box, 8);
  memcpy(&head[14], &unitsPerInch, 2);
  return head + wmf;
}

TEST_F(ZimageMetafile, PlaceableMetafilesTakeTheirBox) {
  std::string path = Fixture("box.wmf", Placeable(2880, 1440, 1440));
  ASSERT_FALSE(Open(path).empty());
  EXPECT_EQ("{{96|192|24|96|96}}", Facts());
  EXPECT_EQ(path, PageName(0)) << "no title: the path";
  Image p;
  ASSERT_TRUE(CurrentPage(*host, &p));
  EXPECT_EQ(0u, p.colour(40, 48)) << "left half drawn";
  EXPECT_EQ(0xFFFFFFu, p.colour(150, 48)) << "right half white";

  // Damaged headers load nothing.
  std::string bad = Placeable(2880, 1440, 0);
  EXPECT_TRUE(Open(Fixture("upi0.wmf", bad)).empty()) << "0 units per inch";
  bad = Placeable(2880, 1440, 1440);
  SetWord(bad, 22 + 6, 0x10000000u);
  EXPECT_TRUE(Open(Fixture("long.wmf", bad)).empty()) << "metafile size beyond the file";
  EXPECT_TRUE(Open(Fixture("flat.wmf", Placeable(0, 1440, 1440))).empty()) << "empty box";
  EXPECT_TRUE(Open(Fixture("short.wmf", Placeable(2880, 1440, 1440).substr(0, 30))).empty());
  EXPECT_EQ(1u, Count());
}

}  // namespace
