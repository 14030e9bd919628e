// Text recognition through the plug-in's Q command against the stand-in
// engine TessDLL.dll beside a copy of the plug-in: the records the test
// sets come back as lines, words or raw records; the calls, the region and
// the pixels the engine saw are read back from the stand-in.
#include <windows.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "barcode_pages.h"
#include "fixtures.h"
#include "program_run.h"
#include "plughost.h"
#include "process.h"
#include "vorka/ocr_engine.h"

using namespace zit;

namespace {

std::string List(const std::vector<std::string>& items) {
  std::string o = "\x01";
  for (size_t i = 0; i < items.size(); ++i) o += (i ? "\x03" : "") + items[i];
  return o + "\x02";
}
std::string N(int64_t v) { return std::to_string(v); }

std::string Engines(const std::string& sub) {
  std::string p = std::string(VORKA_ENGINES_DIR) + "/" + sub + "/TessDLL.dll";
  for (char& c : p)
    if (c == '/') c = '\\';
  return p;
}

// A copy of the plug-in with the stand-in engine beside it.
std::string PlugInWith(const std::string& engine, const std::string& name) {
  std::string folder = TempDir() + name + "\\";
  // The call fails if the folder is left from an earlier run, so its result is ignored; the copies
  // below pass FALSE to overwrite old files.
  CreateDirectoryA(folder.c_str(), nullptr);
  // EXPECT is used because a fatal assertion needs a function that returns void, and this one
  // returns the folder.
  EXPECT_TRUE(CopyFileA((vtest::ExecutableFolder() + "ZImageDLL.dll").c_str(), (folder + "ZImageDLL.dll").c_str(), FALSE));
  EXPECT_TRUE(CopyFileA(Engines(engine).c_str(), (folder + "TessDLL.dll").c_str(), FALSE));
  return folder;
}

struct Engine {
  HMODULE module;
  explicit Engine(const std::string& path) : module(LoadLibraryA(path.c_str())) {}
  ~Engine() { FreeLibrary(module); }
  template <class F>
  F fn(const char* name) const {
    // The name must be an undecorated export, and F must match its __stdcall signature exactly. A
    // missing export gives a null pointer, which the callers below would call unchecked.
    return (F)(void*)GetProcAddress(module, name);
  }
  std::string calls() const {
    // The size passed includes the terminator, and the zeroed buffer makes an untouched log read
    // as an empty string.
    char t[4096] = {};
    fn<int(__stdcall*)(char*, int)>("StandinCalls")(t, sizeof t);
    return t;
  }
  // The default count of -2 stands for the vector's own size. Any other count goes through as
  // given, which lets a test pass -1 for "no result", as distinct from 0 for "no characters".
  void records(const std::vector<VorkaOcrChar>& r, int count = -2) const {
    fn<void(__stdcall*)(const VorkaOcrChar*, int)>("StandinSetRecords")(r.data(), count == -2 ? int(r.size()) : count);
  }
  void initResult(int v) const { fn<void(__stdcall*)(int)>("StandinSetInitResult")(v); }
  std::string pixels() const {
    // Asked twice: with a null buffer for the size, then with a buffer of that size. The string
    // may hold zero bytes, so compare it with strings built from an explicit length.
    auto f = fn<int(__stdcall*)(unsigned char*, int)>("StandinLastPixels");
    std::string p(size_t(f(nullptr, 0)), '\0');
    if (!p.empty()) f((unsigned char*)&p[0], int(p.size()));
    return p;
  }
  const void* address() const { return fn<const void*(__stdcall*)()>("StandinLastPixelAddress")(); }
};

// Confidence comes right after the code and the rectangle last, in the order left, top, right,
// bottom. A lower confidence number means a surer character.
VorkaOcrChar Ch(uint16_t code, uint8_t confidence, uint8_t blanks = 0, uint8_t flags = 0, int16_t left = 0,
                int16_t top = 0, int16_t right = 0, int16_t bottom = 0) {
  VorkaOcrChar c = {};
  c.code = code;
  c.left = left;
  c.right = right;
  c.top = top;
  c.bottom = bottom;
  c.confidence = confidence;
  c.blanks = blanks;
  c.flags = flags;
  return c;
}

class ZimageText : public ::testing::Test {
 protected:
  void SetUp() override { Start("ocr", "ocr_plugin"); }
  // Also called directly by a test that needs other host options. The fatal checks here end this
  // function but not its caller.
  void Start(const std::string& engine, const std::string& name, const vplug::HostOptions& o = vplug::HostOptions()) {
    folder = PlugInWith(engine, name);
    host.reset(new vplug::PluginHost(o));
    std::string error;
    ASSERT_TRUE(host->Load(folder + "ZImageDLL.dll", &error)) << error;
    engine_.reset(new Engine(folder + "TessDLL.dll"));
    // Empties the log, so that a test begins with the calls it causes itself.
    engine_->calls();
  }
  void TearDown() override {
    // The host goes first, so the plug-in is shut down while the test's reference still keeps the
    // engine loaded.
    host.reset();
    engine_.reset();
  }
  void Show(const BarPage& page, const BmpLook& look, const std::string& name) {
    // Deletes pages until D answers with nothing, so the bitmap opened next is the sole page and
    // the current one.
    while (host->Call('D', "").result.size()) {
    }
    std::string path = TempDir() + name + ".bmp";
    ASSERT_TRUE(WriteBytes(path, BarPageBmp(page, look)));
    ASSERT_NE("", host->Call('O', path).result);
  }
  std::string Q(const std::string& v) { return host->Call('Q', v).result; }
  std::string folder;
  std::unique_ptr<vplug::PluginHost> host;
  std::unique_ptr<Engine> engine_;
};

// Two lines: blanks, a line end and a paragraph end, confidences on both
// sides of the threshold, a control code, and a code whose low byte is a
// list byte.
std::vector<VorkaOcrChar> TwoLines() {
  // With the threshold at 128, 'i' at 128 is kept and 't' at 129 becomes 0x7F, losing its blank in
  // a line but still starting a new word. Flag 0x40 on 'e' and 0x80 further on both end a line.
  // Code 5 disappears from text, and 0x0101 would put the list byte 1 into the answer, so it
  // becomes 0x7F too.
  return {Ch('H', 10, 0, 0, 1, 2, 3, 4), Ch('i', 128), Ch('t', 129, 1), Ch('h', 0), Ch('e', 0, 0, 0x41),
          Ch(5, 0),  Ch('o', 0, 2), Ch(0x0101, 0, 0, 0x80, 10, 20, 30, 40), Ch(0xE9, 255, 0, 0x80)};
}

TEST_F(ZimageText, LinesWordsAndRawAnswers) {
  BmpLook look;
  look.dpi = 150;
  Show(BarPage(400, 200), look, "ocr_page");
  engine_->records(TwoLines());
  // The third line holds the last record alone: the one before it carries a line-ending flag, and
  // confidence 255 turns 0xE9 into 0x7F.
  const std::string lines = List({"Hi\x7Fhe", "  o\x7F", "\x7F"});
  EXPECT_EQ(lines, Q(List({"0", "0", "0", "0"}))) << "the whole page as lines";
  EXPECT_EQ(lines, Q(List({""}))) << "every element left out";
  EXPECT_EQ(lines, Q(List({"", "", "", "", "", "", "L"})));
  // Blanks separate words here, so the two before 'o' vanish, while in lines mode they are kept.
  // The mode is the seventh element; its first letter decides, in either case.
  EXPECT_EQ(List({"Hi", "\x7Fhe", "o\x7F", "\x7F"}), Q(List({"", "", "", "", "", "", "W"})));
  EXPECT_EQ(List({"Hi", "\x7Fhe", "o\x7F", "\x7F"}), Q(List({"", "", "", "", "", "", "words"})));
  EXPECT_EQ("", Q(List({"", "", "", "", "", "", "x"}))) << "an unknown mode";
  // Builds the expected raw record. At 150 dpi a pixel is 7200 / 150 = 48 units, and the answer
  // gives top, left, bottom, right although the arguments come as left, top, right, bottom.
  // Confidence turns into a percentage that rises with certainty: 10 gives 100 - 4 = 96, 129 gives
  // 100 - 51 = 49.
  auto raw = [](int code, int conf, int blanks, int flags, int l, int t, int r, int b) {
    return List({N(code), N(100 - MulDiv(conf, 100, 255)), N(blanks), N(flags), N(t * 48), N(l * 48), N(b * 48),
                 N(r * 48)});
  };
  // The raw form keeps what the text forms drop or replace: the control code 5 and the poor
  // characters are there. Only the low byte of 0x0101 is reported, and flags 0x41 come back as 64,
  // without the lowest bit.
  EXPECT_EQ(List({raw('H', 10, 0, 0, 1, 2, 3, 4), raw('i', 128, 0, 0, 0, 0, 0, 0), raw('t', 129, 1, 0, 0, 0, 0, 0),
                  raw('h', 0, 0, 0, 0, 0, 0, 0), raw('e', 0, 0, 64, 0, 0, 0, 0), raw(5, 0, 0, 0, 0, 0, 0, 0),
                  raw('o', 0, 2, 0, 0, 0, 0, 0), raw(1, 0, 0, 128, 10, 20, 30, 40), raw(0xE9, 255, 0, 128, 0, 0, 0, 0)}),
            Q(List({"", "", "", "", "100", "", "r"})))
      << "raw: no threshold";
  std::string calls = engine_->calls();
  size_t inits = 0;
  // Stepping one past each match keeps the search from finding the same "Init(" again.
  for (size_t at = 0; (at = calls.find("Init(", at)) != std::string::npos; ++at) ++inits;
  EXPECT_EQ(1u, inits) << "loaded once: " << calls;
}

TEST_F(ZimageText, TheConfidenceSetsTheThreshold) {
  Show(BarPage(100, 50), BmpLook(), "ocr_conf");
  // The values sit on both sides of each limit used below: 0 and 1, 127 and 128, 128 and 129. At 1
  // percent the limit 252 falls between 129 and 254.
  engine_->records({Ch('a', 0), Ch('b', 1), Ch('c', 127), Ch('d', 128), Ch('e', 129), Ch('f', 254), Ch('g', 255)});
  struct Case {
    const char* percent;
    std::string text;
  } cases[] = {
      {"100", "a\x7F\x7F\x7F\x7F\x7F\x7F"},  // t = 255: above 0
      {"0", "abcd\x7F\x7F\x7F"},            // t = 0: the threshold 128
      {"50", "abc\x7F\x7F\x7F\x7F"},         // t = 128: above 127
      {"1", "abcde\x7F\x7F"},               // t = 3: above 252
      {"101", "abcd\x7F\x7F\x7F"},           // t above 255: 128
  };
  // The percentage is the fifth element. It is scaled to 0..255 and rounded to t, and a character
  // is kept up to 255 - t: for 50, t is 128, so 127 stays and 128 is replaced.
  for (const Case& c : cases) EXPECT_EQ(List({c.text}), Q(List({"", "", "", "", c.percent}))) << c.percent;
}

TEST_F(ZimageText, TheRegionIsConvertedAndCutToThePage) {
  // At 150 dpi 48 units make one pixel. The list gives top, left, bottom, right, while BeginPage
  // logs row bytes, left, top, width, height. For 720, 1440, 4800, 0 that is top 15, left 30,
  // bottom 100 and right at the page edge, hence width 400 - 30 = 370 and height 100 - 15 = 85. A
  // row of 400 one-bit pixels takes 50 bytes, padded to 52.
  BmpLook look;
  look.dpi = 150;
  Show(BarPage(400, 200), look, "ocr_region");
  engine_->records({Ch('x', 0)});
  struct Case {
    std::vector<std::string> rect;
    const char* call;  // nullptr: no answer, the engine not asked
  } cases[] = {
      {{"0", "0", "0", "0"}, "BeginPage(52,0,0,400,200,0,0)"},
      {{"720", "1440", "4800", "0"}, "BeginPage(52,30,15,370,85,0,0)"},
      {{"720", "1440", "999999", "999999"}, "BeginPage(52,30,15,370,185,0,0)"},
      {{"48"}, "BeginPage(52,0,1,400,199,0,0)"},
      {{"9600"}, nullptr},                   // top cut to the page: nothing below it
      {{"4800", "0", "720", "0"}, nullptr},  // inverted
      {{"0", "4800", "0", "1440"}, nullptr},
  };
  for (const Case& c : cases) {
    std::string a = Q(List(c.rect));
    // Read in every pass, so a BeginPage left from the case before cannot satisfy or spoil this
    // one. The first pass also contains the set-up calls, which is why the log is searched and not
    // compared whole.
    std::string calls = engine_->calls();
    if (c.call) {
      EXPECT_EQ(List({"x"}), a) << List(c.rect);
      EXPECT_NE(std::string::npos, calls.find(std::string(c.call) + ";EndPage;")) << calls;
    } else {
      EXPECT_EQ("", a) << vplug::ToBraces(List(c.rect));
      EXPECT_EQ(std::string::npos, calls.find("BeginPage")) << calls;
    }
  }
  // The first string has no opening byte, the second goes on after its closing byte. The literals
  // are split because a hex escape would otherwise take in the digit that follows it.
  for (const std::string& bad : {std::string("words"), std::string("\x01" "0" "\x02" "1\x02")})
    EXPECT_EQ("", Q(bad)) << "not a list";
}

TEST_F(ZimageText, TheEngineIsSetUpOnceWithTheFirstLanguageAndWhitelist) {
  Show(BarPage(100, 50), BmpLook(), "ocr_setup");
  engine_->records({Ch('7', 0)});
  // Language is the sixth element and whitelist the eighth.
  EXPECT_EQ(List({"7"}), Q(List({"", "", "", "", "", "deu", "", "0123456789"})));
  // The order matters in this comparison: the data folder and whitelist are set before Init,
  // number_depth after it. The 100 one-bit pixels of a row need 13 bytes, padded to 16.
  EXPECT_EQ("SetVariable(m_data_sub_dir=TessData\\);SetVariable(tessedit_char_whitelist=0123456789);Init(deu|" +
                folder + ");SetVariable(number_depth=4);BeginPage(16,0,0,100,50,0,0);EndPage;",
            engine_->calls());
  EXPECT_EQ(List({"7"}), Q(List({"", "", "", "", "", "eng", "", "AB"})));
  EXPECT_EQ("BeginPage(16,0,0,100,50,0,0);EndPage;", engine_->calls()) << "the first language stays";
  engine_->records({}, -1);
  EXPECT_EQ("", Q(List({"0"}))) << "no result";
  EXPECT_EQ("BeginPage(16,0,0,100,50,0,0);", engine_->calls());
  engine_->records({});
  EXPECT_EQ("", Q(List({"0"}))) << "no characters";
}

TEST_F(ZimageText, AFailedStartFreesTheEngineAndTheNextQueryTriesAgain) {
  Show(BarPage(100, 50), BmpLook(), "ocr_fail");
  // These records are set once and must outlast the failed start; the fixture's own reference to
  // the module ensures that.
  engine_->records({Ch('k', 0)});
  engine_->initResult(-1);
  EXPECT_EQ("", Q(List({"0"})));
  EXPECT_NE(std::string::npos, engine_->calls().find("Init(eng|"));
  engine_->initResult(0);
  EXPECT_EQ(List({"k"}), Q(List({"0"})));
  EXPECT_NE(std::string::npos, engine_->calls().find("Init(eng|")) << "set up again";
}

// Uses no fixture, because the fixture would start a plug-in beside the complete engine.
TEST(ZimageTextEngine, AnEngineLackingAnEntryIsNotUsed) {
  std::string folder = PlugInWith("ocr_broken", "ocr_broken_plugin");
  vplug::PluginHost h;
  ASSERT_TRUE(h.Load(folder + "ZImageDLL.dll"));
  std::string path = TempDir() + "ocr_broken.bmp";
  ASSERT_TRUE(WriteBytes(path, BarPageBmp(BarPage(40, 20), BmpLook())));
  ASSERT_NE("", h.Call('O', path).result);
  Engine e(folder + "TessDLL.dll");
  e.records({Ch('k', 0)});
  EXPECT_EQ("", h.Call('Q', List({"0"})).result);
  EXPECT_EQ("", e.calls()) << "nothing called";
}

// The engine gets 1 as white, grey levels and blue-green-red rows: a page
// whose colour 0 is white is inverted in a copy, the others pass unchanged.
TEST_F(ZimageText, PixelsReachTheEngineInItsLayouts) {
  BarPage page(24, 4);
  // The black block lies in the top left corner, so the first row in memory shows both the row
  // order and the pixel values.
  page.fill(0, 0, 8, 2);
  engine_->records({Ch('p', 0)});
  struct Case {
    uint16_t bits;
    bool blackZero;
    int depth;
    std::string row0;
  } cases[] = {
      {1, true, 0, std::string("\x00\xFF\xFF", 3)},
      {1, false, 0, std::string("\x00\xFF\xFF", 3)},
      {8, true, 1, std::string(8, '\0') + std::string(16, '\xFF')},
      {24, true, 3, std::string(24, '\0') + std::string(48, '\xFF')},
  };
  for (const Case& c : cases) {
    BmpLook look;
    look.bits = c.bits;
    look.blackIsColourZero = c.blackZero;
    Show(page, look, "ocr_layout");
    // The answer is checked first, since the pixels read below are those of the latest BeginPage.
    ASSERT_EQ(List({"p"}), Q(List({"0"})));
    std::string calls = engine_->calls();
    // The depth argument is 0 for one-bit pages and otherwise the bytes per pixel, 1 or 3.
    EXPECT_NE(std::string::npos, calls.find(",24,4," + N(c.depth) + ",0)")) << calls;
    std::string seen = engine_->pixels();
    // Only the start of the first row is compared: a one-bit row has 3 bytes of pixels and then
    // padding.
    EXPECT_EQ(c.row0, seen.substr(0, c.row0.size())) << c.bits << (c.blackZero ? "" : " white 0");
  }
}

// The filters on small hand-made pages, in place (later pixels see earlier
// changes), away from the edges.
TEST_F(ZimageText, FillAndDespeckleCleanACopyInPlace) {
  engine_->records({Ch('c', 0)});
  struct Case {
    const char* name;
    bool blackPage;
    std::vector<std::pair<uint32_t, uint32_t>> odd;  // pixels of the other colour
    const char* fill;
    const char* despeckle;
    std::vector<std::pair<uint32_t, uint32_t>> after;  // the other colour left
  } cases[] = {
      {"pinhole", true, {{4, 2}}, "1", "", {}},
      {"fill_4", true, {{4, 2}, {3, 2}, {5, 2}, {4, 1}}, "4", "", {}},
      {"run_in_place", true, {{4, 2}, {5, 2}, {6, 2}}, "2", "", {}},
      {"fill_1_keeps_a_pair", true, {{4, 2}, {5, 2}}, "1", "", {{4, 2}, {5, 2}}},
      {"speck_pair", false, {{4, 2}, {5, 2}}, "", "2", {}},
      {"despeckle_1_keeps_a_pair", false, {{4, 2}, {5, 2}}, "", "1", {{4, 2}, {5, 2}}},
      {"edges", false, {{0, 2}, {9, 2}, {4, 0}, {4, 4}}, "", "3", {{0, 2}, {9, 2}, {4, 0}, {4, 4}}},
      {"levels_out_of_range", false, {{4, 2}}, "5", "4", {{4, 2}}},
  };
  for (const Case& c : cases) {
    BarPage page(16, 5);
    if (c.blackPage) page.fill(0, 0, 16, 5);
    // The page array is row by row, 16 entries to a row, so (4, 2) is entry 36.
    for (auto p : c.odd) page.black[p.second * 16 + p.first] = c.blackPage ? 0 : 1;
    Show(page, BmpLook(), c.name);
    // Fill is the ninth element and despeckle the tenth; an empty one, or one above its range such
    // as 5 and 4, changes nothing.
    ASSERT_EQ(List({"c"}), Q(List({"", "", "", "", "", "", "", "", c.fill, c.despeckle}))) << c.name;
    BarPage expected(16, 5);
    if (c.blackPage) expected.fill(0, 0, 16, 5);
    for (auto p : c.after) expected.black[p.second * 16 + p.first] = c.blackPage ? 0 : 1;
    std::string seen = engine_->pixels();
    // Five rows of 16 one-bit pixels, each 2 bytes padded to 4.
    ASSERT_EQ(20u, seen.size());
    for (uint32_t y = 0; y < 5; ++y)
      for (uint32_t x = 0; x < 16; ++x) {
        // The leftmost pixel is the top bit and 1 means white. Pixel (4, 2) is bit 3 of byte 8.
        bool black = !((uint8_t(seen[y * 4 + x / 8]) >> (7 - x % 8)) & 1);
        EXPECT_EQ(expected.black[y * 16 + x] != 0, black) << c.name << " at " << x << "," << y;
      }
  }
}

// The cleaned copy serves the next query of the same page and levels; a
// change of the pages drops it, so the page now at that index is cleaned.
TEST_F(ZimageText, TheCleanedCopyIsKeptUntilThePagesChange) {
  engine_->records({Ch('c', 0)});
  const std::string filtered = List({"", "", "", "", "", "", "", "", "1"});
  BarPage a(16, 5);
  a.fill(0, 0, 16, 5);
  a.black[2 * 16 + 4] = 0;  // a pinhole
  Show(a, BmpLook(), "cache_a");
  ASSERT_EQ(List({"c"}), Q(filtered));
  // The buffer's address tells a reused copy from a new one with equal content.
  const void* copy = engine_->address();
  std::string cleaned = engine_->pixels();
  EXPECT_EQ(std::string(20, '\0'), cleaned) << "the pinhole filled";
  ASSERT_EQ(List({"c"}), Q(filtered));
  EXPECT_EQ(copy, engine_->address()) << "the same copy again";
  ASSERT_EQ(List({"c"}), Q(List({"0"})));
  EXPECT_NE(copy, engine_->address()) << "no levels: the page itself";
  EXPECT_NE(cleaned, engine_->pixels());
  // Another page at the same index, with the same levels.
  BarPage b(16, 5);
  // Show deletes page a first, so b takes index 0. A copy kept by index and levels alone would
  // come back black here.
  Show(b, BmpLook(), "cache_b");
  ASSERT_EQ(List({"c"}), Q(filtered));
  EXPECT_EQ(std::string("\xFF\xFF\x00\x00", 4), engine_->pixels().substr(0, 4)) << "page b, white";
  // A 24-bit page takes the levels and its copy stays as it was.
  BmpLook deep;
  deep.bits = 24;
  Show(a, deep, "cache_deep");
  ASSERT_EQ(List({"c"}), Q(filtered));
  std::string seen = engine_->pixels();
  // A row has 16 * 3 = 48 bytes, so row 2 starts at 96: four black pixels in 12 bytes, then the
  // white one in 3.
  EXPECT_EQ(std::string(12, '\0') + std::string(3, '\xFF'), seen.substr(2 * 48, 15)) << "the pinhole stays";
}

TEST_F(ZimageText, AnswersStayListsWithinTheRoom) {
  vplug::HostOptions o;
  o.dataAreaSize = 4096;
  // The first host is destroyed before Start builds another one with the small data area.
  host.reset();
  Start("ocr", "ocr_room", o);
  Show(BarPage(100, 50), BmpLook(), "ocr_room");
  std::vector<VorkaOcrChar> many;
  // Every seventh character ends a line. The 6000 characters alone exceed 4096 bytes in each mode,
  // so all three answers have to be shortened.
  for (int i = 0; i < 6000; ++i) many.push_back(Ch(uint16_t('a' + i % 26), 0, 0, i % 7 == 6 ? 0x40 : 0));
  engine_->records(many);
  for (const char* mode : {"r", "l", "w"}) {
    std::string a = Q(List({"", "", "", "", "", "", mode}));
    ASSERT_GT(a.size(), 2u) << mode;
    EXPECT_LE(a.size(), 4096u) << mode;
    EXPECT_EQ('\x01', a[0]) << mode;
    EXPECT_EQ('\x02', a.back()) << mode;
    // A separator before the closing byte would mean that the cut left an empty last element.
    EXPECT_NE('\x03', a[a.size() - 2]) << mode;
  }
}

// A program run by the runtime opens a bitmap with the plug-in that has the
// engine beside it and prints Q's answers to a lines and a words request.
TEST(ZimageTextProgram, AProgramOpensABitmapAndPrintsTheText) {
  std::string folder = PlugInWith("ocr", "ocr_program");
  std::string in = TempDir() + "ocr_program.bmp";
  ASSERT_TRUE(WriteBytes(in, BarPageBmp(BarPage(400, 200), BmpLook())));
  std::string program = "\"" + folder + "ZImageDLL.dll\"@Xi,\"" + in +
                        "\"@iO,{0,0,0,0}@iQ@Px,\"|\"@Px,{0,0,0,0,0,\"eng\",\"W\"}@iQ@Px;";
  vtest::ProcessResult r =
      RunProgram("zimage_text", program, {"VORKA_OCR_STANDIN_TEXT=Vorka  reads|the page"});
  ASSERT_TRUE(r.started);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0u) << r.err << r.out;
  for (const vtest::MessageBoxSeen& box : r.boxes) ADD_FAILURE() << box.title << ": " << box.text;
  // Lines keep the double blank; words treat it as one gap and yield no empty word.
  EXPECT_EQ(List({"Vorka  reads", "the page"}) + "|" + List({"Vorka", "reads", "the", "page"}), r.out);
}

}  // namespace
