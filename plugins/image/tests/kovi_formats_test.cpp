// The file formats through the imaging codec library: a copy of the plug-in
// with the real Kovi.dll beside it reads BMP, PNG, JPEG, GIF and TIFF files
// and writes JPEG, PNG, GIF and TIFF through it; a stand-in Kovi that lacks
// an entry leaves the plug-in on its own codecs.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "fixtures.h"
#include "plughost.h"
#include "process.h"

using namespace zit;

namespace {

const std::string kEngines = VORKA_ENGINES_DIR;

std::string Win(std::string p) {
  for (char& c : p)
    if (c == '/') c = '\\';
  return p;
}

// A folder holding a copy of the plug-in and the given Kovi.dll.
std::string PlugInWith(const std::string& name, const std::string& kovi) {
  std::string folder = TempDir() + name + "\\";
  CreateDirectoryA(folder.c_str(), nullptr);
  EXPECT_TRUE(CopyFileA((vtest::ExecutableFolder() + "ZImageDLL.dll").c_str(), (folder + "ZImageDLL.dll").c_str(), FALSE));
  if (!kovi.empty()) {
    EXPECT_TRUE(CopyFileA(Win(kovi).c_str(), (folder + "Kovi.dll").c_str(), FALSE)) << kovi;
  }
  return folder;
}

struct LogSettings {
  LogSettings(DWORD level, const std::string& path) {
    HKEY k;
    RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Talvorin\\ZIMAGE", 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k, nullptr);
    RegSetValueExA(k, "DebugLevel", 0, REG_DWORD, (const BYTE*)&level, 4);
    RegSetValueExA(k, "DebugLog", 0, REG_SZ, (const BYTE*)path.c_str(), DWORD(path.size() + 1));
    RegCloseKey(k);
  }
  ~LogSettings() { RegDeleteKeyA(HKEY_CURRENT_USER, "Software\\Talvorin\\ZIMAGE"); }
};

// The plug-in's log, written at level 2 while the test runs.
struct LoggedHost {
  std::string log;
  std::unique_ptr<LogSettings> settings;
  std::unique_ptr<vplug::PluginHost> host;
  void start(const std::string& folder, const std::string& logName) {
    log = TempDir() + logName;
    DeleteFileA(log.c_str());
    settings.reset(new LogSettings(2, log));
    host.reset(new vplug::PluginHost());
    std::string error;
    ASSERT_TRUE(host->Load(folder + "ZImageDLL.dll", &error)) << error;
  }
  ~LoggedHost() {
    host.reset();
    settings.reset();
  }
  std::string text() const { return ReadBytes(log); }
  // Occurrences of a log message since the last call.
  size_t seen = 0;
  int count(const std::string& message) {
    std::string t = text();
    int n = 0;
    for (size_t at = t.find(message, seen); at != std::string::npos; at = t.find(message, at + 1)) ++n;
    return n;
  }
  void skipLog() { seen = text().size(); }
};

std::string Kovi() { return KOVI_DLL_PATH; }

// A list value of the runtime from its elements' bytes.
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

struct ZimageKovi : testing::Test {
  void SetUp() override {
    static std::string folder = PlugInWith("kovi_road", Kovi());
    h.start(folder, "kovi_road.log");
  }
  vplug::PluginHost& host() { return *h.host; }
  std::string Fixture(const std::string& name, const std::string& bytes) {
    std::string path = TempDir() + name;
    EXPECT_TRUE(WriteBytes(path, bytes));
    return path;
  }
  bool Open(const std::string& source) { return !host().Call('O', source).result.empty(); }
  std::string Enumerate() { return vplug::ToBraces(host().Call('E', "").result); }
  uint32_t Count() { return uint32_t(atoi(host().Call('T', "").result.c_str())); }
  void Clear() {
    while (Count()) host().Call('D', "");
  }
  LoggedHost h;
};

// Largest difference of one channel, and of the three channels' sum.
int ChannelDifference(uint32_t p, uint32_t q, bool sum) {
  int worst = 0, total = 0;
  for (int s = 0; s < 24; s += 8) {
    int d = abs(int((p >> s) & 0xFF) - int((q >> s) & 0xFF));
    worst = d > worst ? d : worst;
    total += d;
  }
  return sum ? total : worst;
}

void ExpectSame(const Image& a, const Image& b, const std::string& what, int tolerance = 0, bool sum = false) {
  ASSERT_EQ(a.width, b.width) << what;
  ASSERT_EQ(a.height, b.height) << what;
  for (uint32_t y = 0; y < a.height; ++y)
    for (uint32_t x = 0; x < a.width; ++x)
      ASSERT_LE(ChannelDifference(a.colour(x, y), b.colour(x, y), sum), tolerance)
          << what << " at " << x << "," << y << std::hex << " " << a.colour(x, y) << " " << b.colour(x, y);
}

// ---- A GIF written by hand ---------------------------------------------------
// Frames of 8-bit indices over one global table; the LZW stream sends only
// literals with a clear code every 250 of them, so the code width stays 9.
std::string MakeGif(uint32_t w, uint32_t h, const std::vector<uint32_t>& table,
                    const std::vector<std::vector<uint8_t>>& frames) {
  std::string g = "GIF89a";
  auto p16 = [&](uint32_t v) {
    g += char(v & 0xFF);
    g += char(v >> 8);
  };
  p16(w);
  p16(h);
  g += char(0xF7);  // global table of 256 entries
  g += char(0);
  g += char(0);
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i < table.size() ? table[i] : 0;
    g += char(c >> 16);
    g += char(c >> 8);
    g += char(c);
  }
  for (const std::vector<uint8_t>& f : frames) {
    g += "\x21\xF9\x04";
    g += char(0x04);  // leave the frame in place
    p16(10);
    g += char(0);
    g += char(0);
    g += char(0x2C);
    p16(0);
    p16(0);
    p16(w);
    p16(h);
    g += char(0);
    g += char(8);
    std::string data;
    uint32_t acc = 0, bits = 0;
    auto code = [&](uint32_t c) {
      acc |= c << bits;
      bits += 9;
      while (bits >= 8) {
        data += char(acc & 0xFF);
        acc >>= 8;
        bits -= 8;
      }
    };
    for (size_t i = 0; i < f.size(); ++i) {
      if (i % 250 == 0) code(256);
      code(f[i]);
    }
    code(257);
    if (bits) data += char(acc & 0xFF);
    for (size_t at = 0; at < data.size(); at += 255) {
      size_t n = std::min<size_t>(255, data.size() - at);
      g += char(n);
      g += data.substr(at, n);
    }
    g += char(0);
  }
  g += char(0x3B);
  return g;
}

// ---- The format suite on this road ------------------------------------------
struct ReadCase {
  const char* name;
  std::string (*make)(Image* expected);
  const char* log;      // the reader's line
  uint32_t pageDepth;   // as the library hands the frame over
  int tolerance;        // per channel
};

std::string Bmp(int w, int h, uint16_t bits, Image* e) {
  BmpShape s;
  s.width = w;
  s.height = h;
  s.bits = bits;
  return MakeBmp(s, e);
}
std::string Png(int type, int depth, Image* e) {
  PngShape s;
  s.width = 11;
  s.height = 9;
  s.colourType = type;
  s.bitDepth = depth;
  return MakePng(s, e);
}
std::string Jpeg(int components, Image* e) {
  JpegShape j;
  j.width = 24;
  j.height = 16;
  j.components = components;
  std::string bytes = MakeJpeg(j);
  DecodeJpeg(bytes, e);
  return bytes;
}
std::string Tiff(uint16_t bits, uint16_t photometric, Image* e) {
  TiffPage p;
  p.width = 13;
  p.height = 6;
  p.bits = bits;
  p.photometric = photometric;
  p.unit = 2;
  p.xres = p.yres = 150;
  std::string t = MakeTiff({p});
  std::vector<Image> pages;
  if (DecodeTiff(t, &pages) && !pages.empty()) *e = pages[0];
  return t;
}

const ReadCase kReads[] = {
    {"bmp1", [](Image* e) { return Bmp(33, 5, 1, e); }, "ZIMAGE: Loading BMP with Kovi", 1, 0},
    {"bmp4", [](Image* e) { return Bmp(9, 3, 4, e); }, "ZIMAGE: Loading BMP with Kovi", 8, 0},
    {"bmp8", [](Image* e) { return Bmp(31, 3, 8, e); }, "ZIMAGE: Loading BMP with Kovi", 8, 0},
    {"bmp24", [](Image* e) { return Bmp(31, 4, 24, e); }, "ZIMAGE: Loading BMP with Kovi", 24, 0},
    {"bmp32", [](Image* e) { return Bmp(5, 3, 32, e); }, "ZIMAGE: Loading BMP with Kovi", 24, 0},
    {"png_grey1", [](Image* e) { return Png(0, 1, e); }, "ZIMAGE: Loading PNG with Kovi", 1, 0},
    // Eight-bit grey comes as the fixed 16-level palette.
    {"png_grey8", [](Image* e) { return Png(0, 8, e); }, "ZIMAGE: Loading PNG with Kovi", 8, 8},
    {"png_palette4", [](Image* e) { return Png(3, 4, e); }, "ZIMAGE: Loading PNG with Kovi", 8, 0},
    {"png_palette8", [](Image* e) { return Png(3, 8, e); }, "ZIMAGE: Loading PNG with Kovi", 8, 0},
    {"png_rgb8", [](Image* e) { return Png(2, 8, e); }, "ZIMAGE: Loading PNG with Kovi", 24, 0},
    {"png_rgb16", [](Image* e) { return Png(2, 16, e); }, "ZIMAGE: Loading PNG with Kovi", 24, 1},
    // The library drops alpha without putting the pixels on a background:
    // transparent pixels keep their stored colour.
    {"png_rgba",
     [](Image* e) {
       std::string png = Png(6, 8, e);
       for (uint32_t y = 0; y < e->height; ++y)
         for (uint32_t x = 0; x < e->width; ++x) e->rgb[size_t(y) * e->width + x] = TestColour(x, y);
       return png;
     },
     "ZIMAGE: Loading PNG with Kovi", 24, 0},
    // Lossy, and the platform's decoder upsamples the colour planes its own
    // way: the edge between the two flat halves differs most.
    {"jpeg_colour", [](Image* e) { return Jpeg(3, e); }, "ZIMAGE: Loading JPEG with Kovi", 24, 48},
    {"jpeg_grey", [](Image* e) { return Jpeg(1, e); }, "ZIMAGE: Loading JPEG with Kovi", 8, 10},
    {"tiff_rgb", [](Image* e) { return Tiff(8, 2, e); }, "ZIMAGE: Loading TIFF with Kovi", 24, 0},
    {"tiff_bilevel", [](Image* e) { return Tiff(1, 1, e); }, "ZIMAGE: Loading TIFF with Kovi", 1, 0},
};

struct ZimageKoviRead : ZimageKovi, testing::WithParamInterface<ReadCase> {};

// Each file loads through the library, and the page saved again as PNG
// (through the library, at the page's own depth) reads back the same.
TEST_P(ZimageKoviRead, LoadsThroughTheLibraryAndSavesBack) {
  const ReadCase& c = GetParam();
  Image expected;
  std::string bytes = c.make(&expected);
  ASSERT_FALSE(bytes.empty());
  ASSERT_EQ(expected.width * expected.height, expected.rgb.size()) << "fixture decoded";
  h.skipLog();
  ASSERT_TRUE(Open(Fixture(std::string("kovi_") + c.name, bytes)));
  EXPECT_EQ(1, h.count(c.log)) << h.text();
  EXPECT_EQ(0, h.count("without Kovi"));
  EXPECT_EQ(1u, Count());
  Image page;
  ASSERT_TRUE(CurrentPage(host(), &page));
  EXPECT_EQ(c.pageDepth, page.depth);
  ExpectSame(page, expected, c.name, c.tolerance);

  std::string out = TempDir() + "kovi_resaved_" + c.name + ".png";
  h.skipLog();
  ASSERT_FALSE(host().Call('S', out).result.empty());
  EXPECT_EQ(1, h.count("ZIMAGE: Saving PNG with Kovi"));
  Image back;
  ASSERT_TRUE(DecodePng(ReadBytes(out), &back)) << "libpng reads what the library wrote";
  ExpectSame(back, page, std::string(c.name) + " resaved");
}

INSTANTIATE_TEST_SUITE_P(Files, ZimageKoviRead, testing::ValuesIn(kReads),
                         [](const testing::TestParamInfo<ReadCase>& i) { return std::string(i.param.name); });

// A failed decode deletes its decoder: the thread's next load works.
TEST_F(ZimageKovi, AFailedLoadFreesTheSessionForTheNext) {
  Image e;
  std::string png = Png(2, 8, &e);
  for (int round = 0; round < 3; ++round) {
    EXPECT_FALSE(Open(Fixture("kovi_truncated.png", png.substr(0, png.size() / 2))));
    EXPECT_FALSE(Open(TempDir() + "kovi_missing_dir\\none.png"));
    ASSERT_TRUE(Open(Fixture("kovi_whole.png", png))) << "round " << round;
  }
  EXPECT_EQ(3u, Count());
  Image page;
  ASSERT_TRUE(CurrentPage(host(), &page));
  ExpectSame(page, e, "after failures");
}

// Memory images and the PNG targets through the native exports of the same
// plug-in (the document is the one the lettered commands use): a PNG
// followed by other bytes takes only its own chunks; a size query, the
// caller's block and an open file get the same bytes.
TEST_F(ZimageKovi, MemoryImagesAndPngTargetsOfTheNativeInterface) {
  HMODULE dll = (HMODULE)host().module();
  auto fromMemory = (int32_t(__stdcall*)(const uint8_t*, uint32_t))(void*)GetProcAddress(dll, "ImageFromCurrentMemory");
  auto fromCurrent = (int32_t(__stdcall*)(const uint8_t**))(void*)GetProcAddress(dll, "ImageFromCurrent");
  auto pngSize = (uint32_t(__stdcall*)(uint32_t))(void*)GetProcAddress(dll, "ImagePNGSize");
  auto toMem = (uint32_t(__stdcall*)(uint32_t, uint8_t*))(void*)GetProcAddress(dll, "ImageToCurrentMem");
  auto toCurrent = (int32_t(__stdcall*)(uint32_t, HANDLE))(void*)GetProcAddress(dll, "ImageToCurrent");
  ASSERT_TRUE(fromMemory && fromCurrent && pngSize && toMem && toCurrent);
  Image bmpLook, pngLook, tiffLook, jpegLook;
  std::string bmp = Bmp(9, 4, 8, &bmpLook), png = Png(2, 8, &pngLook), tiff = Tiff(8, 2, &tiffLook),
              jpeg = Jpeg(3, &jpegLook);
  struct M {
    const std::string* bytes;
    const Image* look;
    const char* log;
    int tolerance;
  } cases[] = {{&bmp, &bmpLook, "ZIMAGE: Loading BMP with Kovi", 0},
               {&png, &pngLook, "ZIMAGE: Loading PNG with Kovi", 0},
               {&tiff, &tiffLook, "ZIMAGE: Loading TIFF with Kovi", 0},
               {&jpeg, &jpegLook, "ZIMAGE: Loading JPEG with Kovi", 48}};
  for (const M& m : cases) {
    h.skipLog();
    ASSERT_LE(0, fromMemory((const uint8_t*)m.bytes->data(), uint32_t(m.bytes->size()))) << m.log;
    EXPECT_EQ(1, h.count(m.log));
    Image page;
    ASSERT_TRUE(CurrentPage(host(), &page));
    ExpectSame(page, *m.look, m.log, m.tolerance);
  }
  std::string joined = png + "and what follows";
  const uint8_t* cursor = (const uint8_t*)joined.data();
  ASSERT_LE(0, fromCurrent(&cursor));
  EXPECT_EQ(png.size(), size_t(cursor - (const uint8_t*)joined.data()));

  uint32_t page = Count() - 1;
  uint32_t n = pngSize(page);
  ASSERT_GT(n, 8u);
  std::string block(n + 16, '\xAA');
  EXPECT_EQ(n, toMem(page, (uint8_t*)&block[0]));
  EXPECT_EQ(std::string(16, '\xAA'), block.substr(n)) << "nothing past the counted length";
  block.resize(n);
  Image back;
  ASSERT_TRUE(DecodePng(block, &back));
  ExpectSame(back, pngLook, "png into the caller's block");
  std::string file = TempDir() + "kovi_open_file.png";
  HANDLE f = CreateFileA(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, f);
  EXPECT_NE(0, toCurrent(page, f));
  CloseHandle(f);
  EXPECT_EQ(block, ReadBytes(file));
}

// ---- GIF ----------------------------------------------------------------------
std::vector<uint32_t> GifTable() {
  std::vector<uint32_t> t;
  for (uint32_t i = 0; i < 256; ++i) t.push_back(TestColour(i, 3));
  return t;
}

TEST_F(ZimageKovi, AThreeFrameGifIsThreePagesAndSavesBackAnimated) {
  const uint32_t w = 40, hgt = 20;
  std::vector<std::vector<uint8_t>> frames(3);
  for (uint32_t k = 0; k < 3; ++k)
    for (uint32_t y = 0; y < hgt; ++y)
      for (uint32_t x = 0; x < w; ++x) frames[k].push_back(uint8_t((x / 5 + y / 4 * 8 + k * 40) & 0xFF));
  std::vector<uint32_t> table = GifTable();
  std::string gif = Fixture("kovi_three.gif", MakeGif(w, hgt, table, frames));
  h.skipLog();
  ASSERT_TRUE(Open(gif));
  EXPECT_EQ(1, h.count("ZIMAGE: Loading GIF with Kovi"));
  ASSERT_EQ(3u, Count());
  std::vector<Image> pages(3);
  for (uint32_t k = 0; k < 3; ++k) {
    host().Call('T', std::to_string(k));
    ASSERT_TRUE(CurrentPage(host(), &pages[k]));
    EXPECT_EQ(8u, pages[k].depth);
    ASSERT_EQ(w, pages[k].width);
    for (uint32_t y = 0; y < hgt; ++y)
      for (uint32_t x = 0; x < w; ++x)
        ASSERT_EQ(table[frames[k][y * w + x]], pages[k].colour(x, y)) << k << " " << x << "," << y;
  }

  // "All Pages as an Animated Gif": the same count and colours.
  std::string saved = TempDir() + "kovi_saved.gif";
  h.skipLog();
  ASSERT_FALSE(host().Call('S', saved).result.empty());
  EXPECT_EQ(1, h.count("ZIMAGE: Saving GIF with Kovi"));
  Clear();
  ASSERT_TRUE(Open(saved));
  ASSERT_EQ(3u, Count());
  for (uint32_t k = 0; k < 3; ++k) {
    host().Call('T', std::to_string(k));
    Image back;
    ASSERT_TRUE(CurrentPage(host(), &back));
    ExpectSame(back, pages[k], "animated page " + std::to_string(k), 8, true);
  }

  // One page as a GIF of its own.
  std::string one = TempDir() + "kovi_one.gif";
  h.skipLog();
  ASSERT_FALSE(host().Call('S', List({one, "1"})).result.empty());
  EXPECT_EQ(1, h.count("ZIMAGE: Saving GIFOne with Kovi"));
  Clear();
  ASSERT_TRUE(Open(one));
  ASSERT_EQ(1u, Count());
  Image single;
  ASSERT_TRUE(CurrentPage(host(), &single));
  ExpectSame(single, pages[1], "single gif page", 8, true);
}

// Three 24-bit pages: the encoder makes a palette of its own for each frame
// (a median cut, not exact even for fewer than 256 colours).
TEST_F(ZimageKovi, TwentyFourBitPagesAsAnAnimatedGif) {
  std::vector<Image> own(3);
  for (uint32_t k = 0; k < 3; ++k) {
    BmpShape s;
    s.width = 16;
    s.height = 8;
    s.bits = 24;
    s.smooth = true;
    ASSERT_TRUE(Open(Fixture("kovi_gif24_" + std::to_string(k) + ".bmp", MakeBmp(s, &own[k]))));
  }
  std::string saved = TempDir() + "kovi_saved24.gif";
  ASSERT_FALSE(host().Call('S', saved).result.empty());
  Clear();
  ASSERT_TRUE(Open(saved));
  ASSERT_EQ(3u, Count());
  for (uint32_t k = 0; k < 3; ++k) {
    host().Call('T', std::to_string(k));
    Image back;
    ASSERT_TRUE(CurrentPage(host(), &back));
    ExpectSame(back, own[k], "24-bit page " + std::to_string(k), 8);
  }
}

bool UnderWine() { return GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr; }

// Pages of every depth into JPEG (indexed pages go through 32-bit colour in
// the library) and into a GIF page of their own.
TEST_F(ZimageKovi, PagesOfEveryDepthIntoJpegAndGif) {
  for (uint16_t bits : {1, 8, 24}) {
    BmpShape s;
    s.width = 16;
    s.height = 8;
    s.bits = bits;
    s.smooth = true;
    Image e;
    ASSERT_TRUE(Open(Fixture("kovi_depth" + std::to_string(bits) + ".bmp", MakeBmp(s, &e))));
    std::string jpg = TempDir() + "kovi_depth" + std::to_string(bits) + ".jpg";
    ASSERT_FALSE(host().Call('S', List({jpg, std::to_string(Count() - 1), "100"})).result.empty()) << bits;
    Image j;
    ASSERT_TRUE(DecodeJpeg(ReadBytes(jpg), &j)) << bits;
    ExpectSame(j, e, "jpeg of " + std::to_string(bits) + " bits", 48);
    std::string gif = TempDir() + "kovi_depth" + std::to_string(bits) + ".gif";
    std::string saved = host().Call('S', List({gif, std::to_string(Count() - 1)})).result;
    if (bits == 1 && UnderWine()) {
      EXPECT_EQ("", saved) << "a failed frame is a failed save";
      continue;
    }
    ASSERT_FALSE(saved.empty()) << bits;
    ASSERT_TRUE(Open(gif));
    Image g;
    ASSERT_TRUE(CurrentPage(host(), &g));
    ExpectSame(g, e, "gif of " + std::to_string(bits) + " bits", bits == 24 ? 8 : 0);
  }
  if (UnderWine()) GTEST_SKIP() << "1-bit pages into GIF: Wine 8.0's GIF encoder answers E_NOTIMPL (measured)";
}

// ---- JPEG ---------------------------------------------------------------------
// The resolution the library reads: a 0 on either axis makes both 96.
TEST_F(ZimageKovi, JpegResolutions) {
  struct D {
    int unit;
    uint16_t x, y;
    const char* expected;
  } cases[] = {{1, 150, 150, "{16|16|24|150|150}"}, {1, 0, 72, "{16|16|24|96|96}"}, {1, 72, 0, "{16|16|24|96|96}"},
               {1, 0, 0, "{16|16|24|96|96}"}};
  for (const D& d : cases) {
    JpegShape j;
    j.densityUnit = d.unit;
    j.xDensity = d.x;
    j.yDensity = d.y;
    ASSERT_TRUE(Open(Fixture("kovi_density.jpg", MakeJpeg(j))));
    std::string e = Enumerate();
    EXPECT_NE(e.find(d.expected), std::string::npos) << d.x << " " << d.y << ": " << e;
    Clear();
  }
}

std::string Chunk(vplug::PluginHost& h, uint32_t n) {
  std::string bytes;
  for (;;) {
    std::string g = h.Call('S', L("{#CHUNKGET|" + std::to_string(bytes.size()) + "|1000000}")).result;
    if (g.empty()) break;
    bytes += g;
  }
  EXPECT_EQ(n, bytes.size());
  return bytes;
}

// Two passes: the memory output holds exactly the encoded JPEG, also after
// a larger image was there, and the same bytes as the file writer's.
TEST_F(ZimageKovi, JpegIntoMemoryHoldsExactlyTheEncodedBytes) {
  BmpShape s;
  s.width = 64;
  s.height = 48;
  s.bits = 24;
  s.smooth = true;
  ASSERT_TRUE(Open(Fixture("kovi_memory.bmp", MakeBmp(s))));
  std::string big = host().Call('S', L("{#CHUNKBEGIN|BMP}")).result;
  ASSERT_FALSE(big.empty());
  uint32_t bmpLength = uint32_t(atoi(big.c_str()));
  h.skipLog();
  std::string r = host().Call('S', L("{#CHUNKBEGIN|JPG|90}")).result;
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(1, h.count("ZIMAGE: Saving JPEG with Kovi"));
  uint32_t n = uint32_t(atoi(r.c_str()));
  ASSERT_LT(n, bmpLength);
  std::string bytes = Chunk(host(), n);
  ASSERT_GE(bytes.size(), 4u);
  EXPECT_EQ("\xFF\xD8", bytes.substr(0, 2));
  EXPECT_EQ("\xFF\xD9", bytes.substr(bytes.size() - 2));
  host().Call('S', L("{#CHUNKEND}"));

  std::string file = TempDir() + "kovi_memory.jpg";
  ASSERT_FALSE(host().Call('S', List({file, "0", "90"})).result.empty());
  EXPECT_EQ(ReadBytes(file), bytes);
  Image decoded;
  ASSERT_TRUE(DecodeJpeg(bytes, &decoded));
  EXPECT_EQ(64u, decoded.width);
}

// This Kovi has no CreateDIBforFrameEx: the warning is logged once, at
// load, and JPEG pages carry orientation -1 whatever their EXIF says.
TEST_F(ZimageKovi, WithoutTheExReaderJpegOrientationIsUnknown) {
  EXPECT_EQ(1, h.count("Warning: Could not find CreateDIBforFrameEx in Kovi.dll. It was added in version 1.18.0.0"));
  std::string app1("Exif\0\0MM\0\x2A\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0\x06\0\0\0\0\0\0", 32);
  JpegShape j;
  j.app1 = app1;
  ASSERT_TRUE(Open(Fixture("kovi_exif.jpg", MakeJpeg(j))));
  // -1 (no orientation) is written unsigned.
  EXPECT_EQ("4294967295", host().CallByName("ImageDispatch", L("{QUERY|EXIF}")).result);
  ASSERT_TRUE(Open(Fixture("kovi_exif.png", Png(2, 8, nullptr))));
  EXPECT_EQ("0", host().CallByName("ImageDispatch", L("{QUERY|EXIF}")).result) << "other formats: 0";
  EXPECT_EQ(1, h.count("Warning: Could not find CreateDIBforFrameEx")) << "once";
}

// With a PDF export open, the frames of a GIF and a TIFF go into it one by
// one (the decoder deleted around each PDF step, which encodes on this
// thread through the library) and a JPEG goes in with its own bytes after
// a header-only read.
TEST_F(ZimageKovi, AnOpenPdfExportTakesTheFramesOfMultiFrameFiles) {
  std::string writer = List({"PDF", Win(kEngines + "/pdfwriter/QalTool.ZEditor.PDF.dll")});
  ASSERT_EQ(writer, host().CallByName("DllLoad", writer).result);
  std::string out = TempDir() + "kovi_collected.pdf";
  ASSERT_EQ(out, host().Call('S', List({"#PDF", out})).result);
  std::vector<std::vector<uint8_t>> frames(3, std::vector<uint8_t>(8 * 4));
  for (size_t k = 0; k < 3; ++k)
    for (size_t i = 0; i < frames[k].size(); ++i) frames[k][i] = uint8_t(i + 30 * k);
  EXPECT_TRUE(Open(Fixture("kovi_pdf.gif", MakeGif(8, 4, GifTable(), frames))));
  std::vector<TiffPage> pages(2);
  for (uint32_t k = 0; k < 2; ++k) pages[k].seed = k, pages[k].width = 9 + k;
  EXPECT_TRUE(Open(Fixture("kovi_pdf.tif", MakeTiff(pages))));
  JpegShape j;
  std::string jpeg = MakeJpeg(j);
  h.skipLog();
  EXPECT_TRUE(Open(Fixture("kovi_pdf.jpg", jpeg)));
  EXPECT_EQ(1, h.count("ZIMAGE: Loading JPEG with Kovi"));
  EXPECT_EQ(0u, Count());
  EXPECT_EQ(L("{#PDF}"), host().Call('S', L("{#PDF}")).result);
  std::string pdf = ReadBytes(out);
  int n = 0;
  for (size_t at = pdf.find("/Type /Page "); at != std::string::npos; at = pdf.find("/Type /Page ", at + 1)) ++n;
  EXPECT_EQ(6, n);
  EXPECT_NE(std::string::npos, pdf.find(jpeg)) << "the JPEG file's own bytes";
  EXPECT_NE(std::string::npos, pdf.find("/Width 10 ")) << "the second TIFF frame";
}

// ---- TIFF ---------------------------------------------------------------------
// A batch load: each frame is saved to its numbered file (through the
// library, on the thread whose decoder the loop deleted first) and leaves
// the document, for TIFF and GIF alike.
TEST_F(ZimageKovi, BatchLoadsOfMultiFrameFiles) {
  BmpShape mine;
  mine.width = mine.height = 2;
  ASSERT_TRUE(Open(Fixture("kovi_mine.bmp", MakeBmp(mine))));
  std::vector<TiffPage> pages(3);
  for (uint32_t k = 0; k < 3; ++k) pages[k].seed = k, pages[k].width = 5 + k;
  std::vector<std::vector<uint8_t>> frames(2, std::vector<uint8_t>(6 * 2));
  for (size_t i = 0; i < 12; ++i) frames[0][i] = uint8_t(i), frames[1][i] = uint8_t(100 + i);
  std::vector<uint32_t> table = GifTable();
  struct B {
    std::string file, prefix;
    size_t frames;
  } cases[] = {{Fixture("kovi_batch.tif", MakeTiff(pages)), "t", 3},
               {Fixture("kovi_batch.gif", MakeGif(6, 2, table, frames)), "g", 2}};
  std::string folder = TempDir() + "kovi_out";
  CreateDirectoryA(folder.c_str(), nullptr);
  for (const B& b : cases) {
    std::string prefix = folder + "\\" + b.prefix;
    EXPECT_FALSE(host().Call('O', List({b.file, "24", prefix, ".png"})).result.empty()) << b.file;
    EXPECT_EQ("{{2|2|24|96|96}}", Enumerate()) << "the document as before";
    for (uint32_t k = 0; k < b.frames; ++k) {
      Image p;
      ASSERT_TRUE(DecodePng(ReadBytes(prefix + "_" + std::to_string(k + 1) + ".png"), &p)) << b.file << " " << k;
      if (b.prefix == "t") {
        EXPECT_EQ(5 + k, p.width);
        EXPECT_EQ(TiffColour(k, 1, 1), p.colour(1, 1));
      } else {
        EXPECT_EQ(table[frames[k][7]], p.colour(1, 1));
      }
    }
    EXPECT_FALSE(FileExists(prefix + "_" + std::to_string(b.frames + 1) + ".png"));
  }
}

// The offset of tag `tag` in IFD number `which` of a little-endian TIFF.
size_t TagEntry(const std::string& t, int which, uint16_t tag) {
  auto r16 = [&](size_t at) { return uint32_t(uint8_t(t[at])) | uint32_t(uint8_t(t[at + 1])) << 8; };
  auto r32 = [&](size_t at) { return r16(at) | r16(at + 2) << 16; };
  size_t ifd = r32(4);
  for (int i = 0; i < which; ++i) ifd = r32(ifd + 2 + r16(ifd) * 12);
  for (uint32_t k = 0; k < r16(ifd); ++k)
    if (r16(ifd + 2 + k * 12) == tag) return ifd + 2 + k * 12;
  return 0;
}

TEST_F(ZimageKovi, ADamagedThirdFrameEndsTheLoadWithTwoPagesKept) {
  std::vector<TiffPage> pages;
  for (uint32_t k = 0; k < 3; ++k) {
    TiffPage p;
    p.width = 12;
    p.height = 5;
    p.seed = k;
    pages.push_back(p);
  }
  std::string tiff = MakeTiff(pages);
  size_t entry = TagEntry(tiff, 2, 273);  // the third page's strip offset
  ASSERT_NE(0u, entry);
  ASSERT_EQ(1u, uint8_t(tiff[entry + 4])) << "one strip, its offset in the entry";
  const char past[4] = {'\xF0', '\xFF', '\xFF', '\x0F'};
  tiff.replace(entry + 8, 4, past, 4);
  h.skipLog();
  EXPECT_FALSE(Open(Fixture("kovi_damaged.tif", tiff)));
  EXPECT_EQ(1, h.count("ZIMAGE: Loading TIFF with Kovi"));
  ASSERT_EQ(2u, Count());
  for (uint32_t k = 0; k < 2; ++k) {
    host().Call('T', std::to_string(k));
    Image p;
    ASSERT_TRUE(CurrentPage(host(), &p));
    ASSERT_EQ(12u, p.width);
    for (uint32_t y = 0; y < p.height; ++y)
      for (uint32_t x = 0; x < p.width; ++x) ASSERT_EQ(TiffColour(k, x, y), p.colour(x, y)) << k;
  }
}

// All pages into one TIFF and one page into its own, read back by libtiff.
TEST_F(ZimageKovi, TiffAllPagesAndOnePage) {
  for (uint32_t k = 0; k < 3; ++k) {
    BmpShape s;
    s.width = int32_t(7 + k);
    s.height = 4;
    s.bits = k == 0 ? 1 : k == 1 ? 8 : 24;
    ASSERT_TRUE(Open(Fixture("kovi_page" + std::to_string(k) + ".bmp", MakeBmp(s))));
  }
  std::vector<Image> own(3);
  for (uint32_t k = 0; k < 3; ++k) {
    host().Call('T', std::to_string(k));
    ASSERT_TRUE(CurrentPage(host(), &own[k]));
  }
  std::string all = TempDir() + "kovi_all.tif";
  h.skipLog();
  ASSERT_FALSE(host().Call('S', all).result.empty());
  EXPECT_EQ(1, h.count("ZIMAGE: Saving TIFF with Kovi"));
  std::vector<Image> back;
  ASSERT_TRUE(DecodeTiff(ReadBytes(all), &back));
  ASSERT_EQ(3u, back.size());
  for (uint32_t k = 0; k < 3; ++k) ExpectSame(back[k], own[k], "tiff page " + std::to_string(k));

  std::string one = TempDir() + "kovi_one.tif";
  ASSERT_FALSE(host().Call('S', List({one, "2"})).result.empty());
  ASSERT_TRUE(DecodeTiff(ReadBytes(one), &back));
  ASSERT_EQ(1u, back.size());
  ExpectSame(back[0], own[2], "single tiff page");
}

// A PNG with a transparent colour: the library writes the matching pixels
// with alpha 0 (24-bit pages become RGBA).
TEST_F(ZimageKovi, PngWithATransparentColour) {
  BmpShape s;
  s.width = 6;
  s.height = 3;
  s.bits = 24;
  Image e;
  ASSERT_TRUE(Open(Fixture("kovi_trans.bmp", MakeBmp(s, &e))));
  uint32_t key = e.colour(2, 1);
  std::string out = TempDir() + "kovi_trans.png";
  std::string colour =
      List({std::to_string(key >> 16), std::to_string((key >> 8) & 0xFF), std::to_string(key & 0xFF)});
  ASSERT_FALSE(host().Call('S', List({out, "0", "", colour})).result.empty());
  Image back;
  int type = -1;
  ASSERT_TRUE(DecodePng(ReadBytes(out), &back, nullptr, &type));
  EXPECT_EQ(6, type) << "RGBA";
  ExpectSame(back, e, "transparent png");
}

// A later library with CreateDIBforFrameEx: no warning, and the record's
// orientation reaches JPEG pages (other formats keep 0).
TEST(ZimageKoviOff, WithTheExReaderJpegPagesTakeItsOrientation) {
  std::string folder = PlugInWith("kovi_ex", kEngines + "/withex/Kovi.dll");
  LoggedHost h;
  h.start(folder, "kovi_ex.log");
  EXPECT_NE(std::string::npos, h.text().find("Running with Kovi"));
  EXPECT_EQ(0, h.count("Could not find CreateDIBforFrameEx"));
  std::string jpg = TempDir() + "kovi_ex.jpg";
  ASSERT_TRUE(WriteBytes(jpg, MakeJpeg(JpegShape())));
  ASSERT_FALSE(h.host->Call('O', jpg).result.empty());
  EXPECT_EQ("6", h.host->CallByName("ImageDispatch", L("{QUERY|EXIF}")).result);
  Image e;
  std::string png = TempDir() + "kovi_ex.png";
  ASSERT_TRUE(WriteBytes(png, Png(2, 8, &e)));
  ASSERT_FALSE(h.host->Call('O', png).result.empty());
  EXPECT_EQ("0", h.host->CallByName("ImageDispatch", L("{QUERY|EXIF}")).result);
  Image page;
  ASSERT_TRUE(CurrentPage(*h.host, &page));
  ExpectSame(page, e, "png through the Ex reader");
}

// ---- Without the library, and with one that lacks an entry -------------------
TEST(ZimageKoviOff, AStandInMissingAnEntryLeavesThePlugInOnItsOwnCodecs) {
  std::string folder = PlugInWith("kovi_broken", kEngines + "/broken/Kovi.dll");
  LoggedHost h;
  h.start(folder, "kovi_broken.log");
  EXPECT_NE(std::string::npos, h.text().find("Running without Kovi"));
  Image e;
  std::string png = TempDir() + "kovi_off.png";
  ASSERT_TRUE(WriteBytes(png, Png(2, 8, &e)));
  ASSERT_FALSE(h.host->Call('O', png).result.empty());
  EXPECT_EQ(1, h.count("ZIMAGE: Loading PNG with libpng"));
  EXPECT_EQ(0, h.count("with Kovi"));
  std::string gif = TempDir() + "kovi_off.gif";
  ASSERT_TRUE(WriteBytes(gif, MakeGif(4, 2, GifTable(), {{1, 2, 3, 4, 5, 6, 7, 8}})));
  EXPECT_EQ("", h.host->Call('O', gif).result) << "GIF only through the library";
  EXPECT_EQ("", h.host->Call('S', TempDir() + "kovi_off_saved.gif").result);
  ASSERT_FALSE(h.host->Call('S', TempDir() + "kovi_off_saved.png").result.empty());
  EXPECT_EQ(1, h.count("ZIMAGE: Saving PNG with libpng"));
}

// A whole stand-in that fails every call: the road is chosen by whether the
// library is loaded, so its failures stay failures (no second try), and
// after it is unloaded the plug-in's own readers take over.
TEST(ZimageKoviOff, TheRoadIsChosenOnEveryCall) {
  std::string folder = PlugInWith("kovi_failing", kEngines + "/Kovi.dll");
  LoggedHost h;
  h.start(folder, "kovi_failing.log");
  Image e;
  std::string png = TempDir() + "kovi_failing.png";
  ASSERT_TRUE(WriteBytes(png, Png(2, 8, &e)));
  EXPECT_EQ("", h.host->Call('O', png).result);
  EXPECT_EQ(1, h.count("ZIMAGE: Loading PNG with Kovi"));
  EXPECT_EQ(0, h.count("with libpng"));
  h.host->CallByName("DllLoad", List({"Kovi", Win(kEngines + "/broken/Kovi.dll")}));
  h.skipLog();
  ASSERT_FALSE(h.host->Call('O', png).result.empty());
  EXPECT_EQ(1, h.count("ZIMAGE: Loading PNG with libpng"));
}

// An older library without KoviGetVersion: 24-bit pages go to libpng, the
// paletted ones through the library.
TEST(ZimageKoviOff, WithoutItsVersionEntryTwentyFourBitPngsGoToLibpng) {
  std::string folder = PlugInWith("kovi_old", kEngines + "/noversion/Kovi.dll");
  LoggedHost h;
  h.start(folder, "kovi_old.log");
  EXPECT_NE(std::string::npos, h.text().find("Running with Kovi"));
  for (uint16_t bits : {24, 8}) {
    Image e;
    std::string bmp = TempDir() + "kovi_old_" + std::to_string(bits) + ".bmp";
    ASSERT_TRUE(WriteBytes(bmp, Bmp(7, 3, bits, &e)));
    ASSERT_FALSE(h.host->Call('O', bmp).result.empty());
    EXPECT_EQ(1, h.count("ZIMAGE: Loading BMP with Kovi"));
    h.skipLog();
    std::string png = TempDir() + "kovi_old_" + std::to_string(bits) + ".png";
    ASSERT_FALSE(h.host->Call('S', png).result.empty());
    EXPECT_EQ(1, h.count(bits == 24 ? "ZIMAGE: Saving PNG with libpng" : "ZIMAGE: Saving PNG with Kovi")) << bits;
    EXPECT_EQ(0, h.count(bits == 24 ? "ZIMAGE: Saving PNG with Kovi" : "ZIMAGE: Saving PNG with libpng")) << bits;
    Image back;
    ASSERT_TRUE(DecodePng(ReadBytes(png), &back));
    ExpectSame(back, e, "png of " + std::to_string(bits) + " bits");
    h.skipLog();
  }
}

}  // namespace
