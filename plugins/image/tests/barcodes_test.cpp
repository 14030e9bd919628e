// Barcodes through the plug-in's Q command: symbols drawn by the test's
// generator into pages of chosen depth, polarity, resolution and place,
// opened with O (and turned with R or F), read by the own decoders; and
// face areas from the stand-in face finder.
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

using namespace zit;

namespace {

const std::string kNil("\0", 1);

std::string List(const std::vector<std::string>& items) {
  std::string o = "\x01";
  for (size_t i = 0; i < items.size(); ++i) o += (i ? "\x03" : "") + items[i];
  return o + "\x02";
}
std::string N(int64_t v) { return std::to_string(v); }
int64_t Unit(int64_t px, uint32_t dpi) { return MulDiv(int(px), 7200, int(dpi)); }

std::unique_ptr<vplug::PluginHost> Host(const vplug::HostOptions& o = vplug::HostOptions()) {
  std::unique_ptr<vplug::PluginHost> h(new vplug::PluginHost(o));
  std::string error;
  EXPECT_TRUE(h->Load(vtest::ExecutableFolder() + "ZImageDLL.dll", &error)) << error;
  return h;
}

// Opens the page as the document's only page.
void Show(vplug::PluginHost& h, const BarPage& page, const BmpLook& look, const std::string& name) {
  while (h.Call('D', "").result.size()) {
  }
  std::string path = TempDir() + name + ".bmp";
  ASSERT_TRUE(WriteBytes(path, BarPageBmp(page, look)));
  ASSERT_NE("", h.Call('O', path).result) << name;
}

std::string Query(vplug::PluginHost& h, const std::string& value = "") { return h.Call('Q', value).result; }

// The expected element of a horizontal symbol whose bars span pixels
// [x0, x1) and rows [y0, y0 + rows) (y0 and rows multiples of 4), read left
// to right: each 4-row band reads it once; the window of 2 pixels makes a
// bar start one step early.
std::string Horizontal(const std::string& text, int sym, uint32_t x0, uint32_t x1, uint32_t y0, uint32_t rows,
                       uint32_t dpi) {
  return List({text, N(sym), N(rows / 4), N(Unit(y0, dpi)), N(Unit(x0 - 1, dpi)), N(Unit(y0 + rows - 4, dpi)),
               N(Unit(x1, dpi))});
}

struct Symbol {
  const char* name;
  std::vector<int> elements;
  std::string text;
  int symbology;
  // The text uses no value that this table reads as a space where the
  // published set has a control character or a function code (ZBar reads
  // those as the published set says).
  bool published = true;
};

std::vector<Symbol> Symbols() {
  return {
      {"code39", Code39Elements("ABC-123"), "ABC-123", 39},
      {"code39_all", Code39Elements("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ-. $/+%"),
       "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ-. $/+%", 39},
      {"start_c", Code128Elements({105, 12, 34}), "1234", 128},
      {"set_b", Code128Elements({104, 40, 73, 0, 94}), "Hi ~", 128},
      {"b_shift_65", Code128Elements({104, 33, 98, 65, 33}), "A A", 128, false},
      {"b_shift_a_letter", Code128Elements({104, 65, 98, 33, 65}), "aAa", 128},
      {"b_spaces", Code128Elements({104, 96, 97, 100, 102, 33}), "    A", 128, false},
      {"a_64_97", Code128Elements({103, 33, 64, 80, 97, 34}), "A   B", 128, false},
      {"a_shift_b", Code128Elements({103, 33, 98, 65, 33}), "AaA", 128},
      {"a_spaces_switch", Code128Elements({103, 101, 102, 100, 65}), "  a", 128, false},
      {"a_to_c", Code128Elements({103, 33, 99, 7, 42}), "A0742", 128},
      {"c_to_b_to_c", Code128Elements({105, 1, 100, 33, 99, 99, 102}), "01A99 ", 128, false},
      {"c_to_a", Code128Elements({105, 5, 101, 33, 64}), "05A ", 128, false},
      {"b_to_a", Code128Elements({104, 65, 101, 65}), "a ", 128, false},
  };
}

TEST(ZimageBarcodes, OwnDecodersReadEverySymbolWithItsTextAndBox) {
  auto h = Host();
  const uint32_t module = 4, y0 = 40, rows = 48;
  for (const Symbol& s : Symbols()) {
    for (bool blackZero : {true, false}) {
      BarPage page(3200, 200);
      uint32_t x1 = DrawSymbol(page, s.elements, 60, y0, rows, module);
      ASSERT_LT(x1 + 60, page.width) << s.name;
      BmpLook look;
      look.blackIsColourZero = blackZero;
      Show(*h, page, look, s.name);
      EXPECT_EQ(List({Horizontal(s.text, s.symbology, 60, x1, y0, rows, 300)}), Query(*h))
          << s.name << (blackZero ? " black 0" : " black 1");
    }
  }
}

// The same symbol in a page turned by 180 degrees is read right to left,
// turned by 90 degrees along the columns.
TEST(ZimageBarcodes, TurnedPagesAreReadInTheOtherDirections) {
  auto h = Host();
  const uint32_t W = 1200, H = 200, x0 = 60, y0 = 40, rows = 48;
  for (const Symbol& s : {Symbols()[0], Symbols()[2]}) {
    BarPage page(W, H);
    uint32_t x1 = DrawSymbol(page, s.elements, x0, y0, rows, 4);
    Show(*h, page, BmpLook(), s.name);
    ASSERT_EQ(std::string(s.symbology == 39 ? "\x01" "\x01" "ABC-123" : "\x01" "\x01" "1234"),
              Query(*h).substr(0, s.symbology == 39 ? 9 : 6));
    h->Call('F', "");
    // Reversed, the sums count from the other end of the scan line, which
    // stops 8 pixels before the page edge.
    uint32_t top = H - y0 - rows;
    EXPECT_EQ(List({List({s.text, N(s.symbology), N(rows / 4), N(Unit(top, 300)), N(Unit(W - x1 + 7, 300)),
                          N(Unit(top + rows - 4, 300)), N(Unit(W - x0 + 8, 300))})}),
              Query(*h))
        << s.name << " turned 180";
    h->Call('F', "");
    h->Call('R', "");  // right: the symbol reads top to bottom
    // Columns whose 4-pixel window covers at least 2 bar pixels see the bars.
    uint32_t c0 = H - y0 - rows, c1 = H - y0;
    EXPECT_EQ(List({List({s.text, N(s.symbology), N(rows + 1), N(Unit(x0 - 1, 300)), N(Unit(c0 - 2, 300)),
                          N(Unit(x1, 300)), N(Unit(c1 - 2, 300))})}),
              Query(*h))
        << s.name << " turned 90";
  }
}

TEST(ZimageBarcodes, ResolutionSetsTheQuietZoneAndTheUnits) {
  auto h = Host();
  // At 600 dpi the quiet zone is 75 run units (18.75 steps): a gap of 17
  // pixels (16 steps) is too small, 24 pixels (23 steps) enough.
  for (uint32_t lead : {17u, 24u}) {
    BarPage page(1400, 100);
    uint32_t x1 = DrawSymbol(page, Code39Elements("Q6"), lead, 8, 16, 8);
    BmpLook look;
    look.dpi = 600;
    Show(*h, page, look, "dpi600");
    EXPECT_EQ(lead == 17 ? kNil : List({Horizontal("Q6", 39, lead, x1, 8, 16, 600)}), Query(*h)) << lead;
  }
  // At 0 dpi every light run is a quiet zone and no box converts: MulDiv
  // by 0 answers -1.
  BarPage page(800, 40);
  DrawSymbol(page, Code39Elements("Z"), 1, 8, 8, 4);
  Show(*h, page, BmpLook(), "dpi0");
  ASSERT_NE("", h->Call('U', "\x01\x03\x03\x03" "0" "\x03" "0" "\x02").result);
  EXPECT_EQ(List({List({"Z", "39", "2", "-1", "-1", "-1", "-1"})}), Query(*h));
}

TEST(ZimageBarcodes, SymbolsThatMustNotBeReadAreNot) {
  auto h = Host();
  struct Case {
    const char* name;
    std::vector<int> elements;
    uint32_t x;
  } cases[] = {
      {"wrong_checksum", Code128Elements({104, 33, 34}, 1), 60},
      {"touching_left", Code39Elements("EDGE"), 0},
      {"touching_right", Code128Elements({105, 12, 34}), 0},  // placed against the right edge below
      {"code39_256", Code39Elements(std::string(256, 'X')), 60},
  };
  for (const Case& c : cases) {
    uint32_t width = 60 + 16 * 2 * 260 + 120;
    BarPage page(width, 40);
    uint32_t x = c.x;
    if (std::string(c.name) == "touching_right") {
      uint32_t w = 0;
      for (int e : c.elements) w += uint32_t(e) * 4;
      x = width - w;
    }
    DrawSymbol(page, c.elements, x, 8, 24, std::string(c.name) == "code39_256" ? 2 : 4);
    Show(*h, page, BmpLook(), c.name);
    EXPECT_EQ(kNil, Query(*h)) << c.name;
  }
  // A Code 39 symbol of 255 characters is the longest read.
  BarPage page(60 + 16 * 2 * 256 + 120, 40);
  uint32_t x1 = DrawSymbol(page, Code39Elements(std::string(255, 'X')), 60, 8, 24, 2);
  Show(*h, page, BmpLook(), "code39_255");
  EXPECT_EQ(List({Horizontal(std::string(255, 'X'), 39, 60, x1, 8, 24, 300)}), Query(*h));
}

TEST(ZimageBarcodes, TwoSymbolsInARowAreTwoElements) {
  auto h = Host();
  BarPage page(1600, 60);
  uint32_t a1 = DrawSymbol(page, Code39Elements("LEFT"), 40, 8, 16, 4);
  uint32_t b0 = a1 + 60;
  uint32_t b1 = DrawSymbol(page, Code128Elements({104, 50, 51}), b0, 8, 16, 4);
  Show(*h, page, BmpLook(), "two");
  EXPECT_EQ(List({Horizontal("LEFT", 39, 40, a1, 8, 16, 300), Horizontal("RS", 128, b0, b1, 8, 16, 300)}),
            Query(*h));
}

TEST(ZimageBarcodes, PagesTheDecodersDoNotReadAnswerEmpty) {
  auto h = Host();
  EXPECT_EQ("", Query(*h)) << "no page";
  BarPage page(600, 40);
  DrawSymbol(page, Code39Elements("A"), 40, 8, 24, 4);
  for (uint16_t bits : {8, 24}) {
    BmpLook look;
    look.bits = bits;
    Show(*h, page, look, "deep" + N(bits));
    EXPECT_EQ("", Query(*h)) << bits;
  }
  Show(*h, BarPage(600, 40), BmpLook(), "blank");
  EXPECT_EQ(kNil, Query(*h)) << "read, nothing found";
  Show(*h, BarPage(8, 3), BmpLook(), "tiny");
  EXPECT_EQ(kNil, Query(*h)) << "too small for one window";
}

// The results live in one 64 KB block: equal texts merge (count and box),
// records that do not fit are dropped, and the answer stays a list.
TEST(ZimageBarcodes, TheResultBlockMergesAndBoundsRecords) {
  auto h = Host();
  {
    BarPage page(400, 300 * 4);
    uint32_t x1 = 0;
    for (uint32_t i = 0; i < 300; ++i) x1 = DrawSymbol(page, Code39Elements("SAME"), 20 + i % 3, 4 * i, 4, 2);
    Show(*h, page, BmpLook(), "same300");
    EXPECT_EQ(List({List({"SAME", "39", "300", "0", N(Unit(20 - 1, 300)), N(Unit(4 * 299, 300)),
                          N(Unit(x1, 300))})}),
              Query(*h));
  }
  BarPage page(60 + 250 * 32 + 80, 300 * 4);
  std::vector<std::string> texts;
  for (uint32_t i = 0; i < 300; ++i) {
    char t[4];
    snprintf(t, sizeof t, "%03u", i);
    texts.push_back(t + std::string(247, 'K'));
    DrawSymbol(page, Code39Elements(texts.back()), 40, 4 * i, 4, 2);
  }
  Show(*h, page, BmpLook(), "distinct300");
  std::string answer = Query(*h);
  // Records of 250 + 1 + 24 bytes, with the zero byte that ends the block.
  uint32_t fit = 0;
  for (uint32_t used = 0; used + 275 < 65536; used += 275) ++fit;
  ASSERT_EQ(238u, fit);
  ASSERT_FALSE(answer.empty());
  std::string expected = "\x01";
  for (uint32_t i = 0; i < fit; ++i) {
    size_t at = answer.find(texts[i]);
    EXPECT_NE(std::string::npos, at) << i;
  }
  EXPECT_EQ(std::string::npos, answer.find(texts[fit])) << "the first record past the block is dropped";
  EXPECT_EQ('\x02', answer.back());
  size_t elements = 0;
  for (size_t i = 1; i < answer.size(); ++i) elements += answer[i] == '\x01';
  EXPECT_EQ(fit, elements);
}

// The answer of many symbols is cut at the room before highWaterMark, at a
// whole element.
TEST(ZimageBarcodes, TheAnswerIsBoundedByTheRoom) {
  vplug::HostOptions o;
  o.dataAreaSize = 4096;
  auto h = Host(o);
  BarPage page(400, 200 * 4);
  for (uint32_t i = 0; i < 200; ++i) DrawSymbol(page, Code39Elements("S" + N(1000 + i)), 20, 4 * i, 4, 2);
  Show(*h, page, BmpLook(), "room");
  std::string answer = Query(*h);
  ASSERT_GT(answer.size(), 2u);
  EXPECT_LE(answer.size(), 4096u);
  EXPECT_EQ('\x01', answer[0]);
  EXPECT_EQ("\x02\x02", answer.substr(answer.size() - 2));
  EXPECT_NE(std::string::npos, answer.find("S1000"));
  EXPECT_EQ(std::string::npos, answer.find("S1199")) << "the last ones did not fit";
}

// Scan lines of 40000 pixels with a run every 3 steps: 26668 numbers, more
// than a 64 KB block of them holds; the run arrays follow the longest line.
// And a blank page of 20000 x 20000 pixels.
TEST(ZimageBarcodes, LongScanLinesStayInsideTheRunArrays) {
  auto h = Host();
  for (bool tall : {true, false}) {
    BarPage page(tall ? 16 : 40000, tall ? 40000 : 8);
    if (tall) {
      for (uint32_t y = 0; y < page.height; y += 3) page.fill(0, y, 16, y + 1);
    } else {
      for (uint32_t x = 0; x < page.width; x += 3) page.fill(x, 0, x + 1, 8);
    }
    Show(*h, page, BmpLook(), tall ? "tall" : "wide");
    EXPECT_EQ(kNil, Query(*h)) << (tall ? "tall" : "wide");
  }
  const uint32_t side = 20000, stride = (side + 31) / 32 * 4;
  std::string bmp = BarPageBmp(BarPage(8, 1), BmpLook());
  bmp.resize(14 + 40 + 8);
  auto put32 = [&](size_t at, uint32_t v) { memcpy(&bmp[at], &v, 4); };
  put32(2, uint32_t(bmp.size() + size_t(stride) * side));
  put32(18, side);
  put32(22, side);
  put32(34, stride * side);
  bmp.append(size_t(stride) * side, '\xFF');  // colour 1: white
  std::string path = TempDir() + "blank20000.bmp";
  ASSERT_TRUE(WriteBytes(path, bmp));
  while (h->Call('D', "").result.size()) {
  }
  ASSERT_NE("", h->Call('O', path).result);
  ASSERT_EQ(List({List({"20000", "20000", "1", "300", "300"})}), h->Call('E', "").result);
  EXPECT_EQ(kNil, Query(*h));
  DeleteFileA(path.c_str());
}

// ---- ZBar ---------------------------------------------------------------------
std::string EnginePath(const std::string& file) {
  std::string p = std::string(VORKA_ENGINES_DIR) + "/" + file;
  for (char& c : p)
    if (c == '/') c = '\\';
  return p;
}

std::string ZbarPath() {
  std::string p = std::string(VORKA_ENGINES_DIR) + "/zbar/libzbar-0.dll";
  for (char& c : p)
    if (c == '/') c = '\\';
  return p;
}

// The elements of an answer, each split into its fields.
std::vector<std::vector<std::string>> Elements(const std::string& a) {
  std::vector<std::vector<std::string>> out;
  if (a.size() < 2 || a[0] != '\x01') return out;
  for (size_t i = 1; i < a.size() && a[i] == '\x01';) {
    size_t end = a.find('\x02', i);
    std::vector<std::string> f;
    std::string body = a.substr(i + 1, end - i - 1);
    size_t at = 0;
    for (size_t k; (k = body.find('\x03', at)) != std::string::npos; at = k + 1) f.push_back(body.substr(at, k - at));
    f.push_back(body.substr(at));
    out.push_back(f);
    i = end + 1;
    if (i < a.size() && a[i] == '\x03') ++i;
  }
  return out;
}

// ZBar reads the own decoders' pages, and the same pages as grey and
// colour, with the same texts; and more symbologies.
TEST(ZimageZbar, ZbarReadsTheSamePagesInEveryDepth) {
  if (GetFileAttributesA(ZbarPath().c_str()) == INVALID_FILE_ATTRIBUTES)
    GTEST_SKIP() << "libzbar-0.dll was not built (no ZBar sources in the deps)";
  auto h = Host();
  EXPECT_EQ("", Query(*h, "ZBAR")) << "no page";
  BarPage page(3200, 200);
  DrawSymbol(page, Symbols()[0].elements, 60, 40, 48, 4);
  Show(*h, page, BmpLook(), "zbar_none");
  EXPECT_EQ(Query(*h), Query(*h, "ZBAR")) << "not loaded: the own decoders";
  ASSERT_EQ(List({"ZBAR", ZbarPath()}), h->CallByName("DllLoad", List({"ZBAR", ZbarPath()})).result);
  for (const Symbol& s : Symbols()) {
    if (!s.published) continue;
    BarPage p(3200, 200);
    DrawSymbol(p, s.elements, 60, 40, 48, 4);
    for (uint16_t bits : {1, 8, 24}) {
      BmpLook look;
      look.bits = bits;
      look.blackIsColourZero = bits != 1 || s.text.size() % 2;
      Show(*h, p, look, s.name);
      auto e = Elements(Query(*h, "zbar"));
      ASSERT_EQ(1u, e.size()) << s.name << " " << bits;
      ASSERT_EQ(7u, e[0].size());
      EXPECT_EQ(s.text, e[0][0]) << s.name << " " << bits;
      EXPECT_EQ(N(s.symbology), e[0][1]) << s.name;
      EXPECT_LE(Unit(60, 300), std::stoll(e[0][4])) << "left inside the symbol";
    }
  }
  std::string digits;
  BarPage ean(600, 200);
  DrawModules(ean, Ean13Modules("400638133393", &digits), 60, 20, 150, 3);
  BmpLook grey;
  grey.bits = 8;
  Show(*h, ean, grey, "ean13");
  auto e = Elements(Query(*h, "ZBAR"));
  ASSERT_EQ(1u, e.size());
  EXPECT_EQ(digits, e[0][0]);
  EXPECT_EQ("EAN-13", e[0][1]);
  EXPECT_EQ("", Query(*h)) << "a grey page: the own decoders answer empty";
  // QR codes: ZBar's own name; its text conversion (through the library's
  // iconv over the Windows code pages) gives UTF-8 for UTF-8 (marked by its
  // byte order mark), Shift-JIS and Latin-1 bytes alike.
  struct Qr {
    std::string bytes, text;
  } qrs[] = {{"VORKA-QR-42", "VORKA-QR-42"},
             {"\xEF\xBB\xBFGr\xC3\xBC\xC3\x9F" "e", "Gr\xC3\xBC\xC3\x9F" "e"},
             {"\x93\xFA\x96\x7B", "\xE6\x97\xA5\xE6\x9C\xAC"},
             {"caf\xE9", "caf\xC3\xA9"}};
  for (const Qr& q : qrs) {
    BarPage p(300, 300);
    DrawMatrix(p, QrVersion1(q.bytes), 40, 40, 8);
    Show(*h, p, grey, "qr");
    e = Elements(Query(*h, "ZBAR"));
    ASSERT_EQ(1u, e.size()) << q.text;
    EXPECT_EQ(q.text, e[0][0]);
    EXPECT_EQ("QR-Code", e[0][1]);
  }
  Show(*h, BarPage(300, 100), grey, "zbar_blank");
  EXPECT_EQ("", Query(*h, "ZBAR")) << "nothing found";
}

TEST(ZimageZbar, AZbarLackingAnEntryOrADependencyStaysOff) {
  if (GetFileAttributesA(ZbarPath().c_str()) == INVALID_FILE_ATTRIBUTES)
    GTEST_SKIP() << "libzbar-0.dll was not built (no ZBar sources in the deps)";
  auto h = Host();
  BarPage page(1200, 100);
  DrawSymbol(page, Code39Elements("OWN"), 60, 20, 40, 4);
  Show(*h, page, BmpLook(), "zbar_off");
  std::string own = Query(*h);
  ASSERT_EQ("OWN", Elements(own).at(0).at(0));
  std::string broken = EnginePath("broken/libzbar-0.dll");
  EXPECT_EQ("", h->CallByName("DllLoad", List({"ZBAR", broken})).result);
  EXPECT_EQ(own, Query(*h, "ZBAR")) << "engine off: the own decoders";
  // A library whose dependent DLL is missing from its folder does not load.
  std::string lacking = EnginePath("zbar_lacking/libzbar-0.dll");
  EXPECT_EQ("", h->CallByName("DllLoad", List({"ZBAR", lacking})).result);
  SetLastError(0);
  EXPECT_EQ(nullptr, LoadLibraryExA(lacking.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH));
  EXPECT_EQ(DWORD(ERROR_MOD_NOT_FOUND), GetLastError()) << "the folder lacks libiconv-2.dll";
  EXPECT_EQ(kNil, h->CallByName("DllLoad", "").result);
}

// ---- Face areas ---------------------------------------------------------------

struct FaceCount {
  explicit FaceCount(const char* v) { SetEnvironmentVariableA("VORKA_FACE_STANDIN_COUNT", v); }
  ~FaceCount() { SetEnvironmentVariableA("VORKA_FACE_STANDIN_COUNT", nullptr); }
};

TEST(ZimageFaces, TheFaceFinderAnswersItsBoxesInUnits) {
  vplug::HostOptions o;
  o.dataAreaSize = 65536;
  auto h = Host(o);
  BarPage page(400, 200);
  BmpLook look;
  look.bits = 24;
  look.dpi = 150;
  Show(*h, page, look, "faces");
  EXPECT_EQ(kNil, Query(*h, "FACE")) << "no finder";
  std::string f = EnginePath("ZOpenCV.dll");
  ASSERT_EQ(List({f}), h->CallByName("DllLoad", List({"OPENCV", f})).result);
  HMODULE finder = LoadLibraryA(f.c_str());
  auto calls = [&] {
    auto get = (int(__stdcall*)(char*, int))(void*)GetProcAddress(finder, "StandinCalls");
    char t[1024] = {};
    get(t, sizeof t);
    return std::string(t);
  };
  {
    FaceCount c("2");
    auto box = [](int x0, int y0, int x1, int y1) {
      return List({N(Unit(y0, 150)), N(Unit(x0, 150)), N(Unit(y1, 150)), N(Unit(x1, 150))});
    };
    EXPECT_EQ(List({box(10, 20, 60, 90), box(110, 20, 160, 90)}), Query(*h, "face"));
    EXPECT_NE(std::string::npos, calls().find(",JPEG);FreeCoordinates;")) << calls();
  }
  {
    FaceCount c("0");
    EXPECT_EQ(kNil, Query(*h, "FACE"));
  }
  {
    FaceCount c("negative");
    EXPECT_EQ(kNil, Query(*h, "FACE"));
  }
  {
    // A count far beyond the records: no more are read than the answer
    // holds, and the answer stays a list inside the room.
    FaceCount c("huge");
    std::string a = Query(*h, "FACE");
    ASSERT_GT(a.size(), 2u);
    EXPECT_LE(a.size(), 65536u);
    EXPECT_EQ("\x02\x02", a.substr(a.size() - 2));
    size_t elements = 0;
    for (size_t i = 1; i < a.size(); ++i) elements += a[i] == '\x01';
    EXPECT_GT(elements, 1000u);
    EXPECT_LT(elements, 65536u / 9);
  }
  FreeLibrary(finder);
}

// An engine path given relative to the current folder is loaded through
// its absolute form and reported as given.
TEST(ZimageFaces, ARelativeEnginePathLoads) {
  auto h = Host();
  char saved[MAX_PATH] = {};
  GetCurrentDirectoryA(MAX_PATH, saved);
  ASSERT_TRUE(SetCurrentDirectoryA(EnginePath("").c_str()));
  std::string answer = h->CallByName("DllLoad", List({"OPENCV", "ZOpenCV.dll"})).result;
  std::string zbar = h->CallByName("DllLoad", List({"ZBAR", "broken\\..\\libzbar-0.dll"})).result;
  SetCurrentDirectoryA(saved);
  EXPECT_EQ(List({"ZOpenCV.dll"}), answer);
  EXPECT_EQ(List({"ZBAR", "broken\\..\\libzbar-0.dll"}), zbar);
  EXPECT_EQ(List({"ZBAR", "OPENCV"}), h->CallByName("DllLoad", "").result);
}

// ---- A real runtime ----------------------------------------------------------
TEST(ZimageBarcodes, AProgramOpensABitmapAndPrintsTheBarcodes) {
  BarPage page(900, 80);
  uint32_t x1 = DrawSymbol(page, Code39Elements("VORKA-39"), 40, 16, 32, 3);
  std::string in = TempDir() + "program_barcode.bmp";
  ASSERT_TRUE(WriteBytes(in, BarPageBmp(page, BmpLook())));
  std::string dll = vtest::ExecutableFolder() + "ZImageDLL.dll";
  std::string program = "\"" + dll + "\"@Xi,\"" + in + "\"@iO,\"\"@iQ@Px;";
  vtest::ProcessResult r = RunProgram("zimage_barcodes", program);
  ASSERT_TRUE(r.started);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0u) << r.err << r.out;
  for (const vtest::MessageBoxSeen& box : r.boxes) ADD_FAILURE() << box.title << ": " << box.text;
  EXPECT_EQ(List({Horizontal("VORKA-39", 39, 40, x1, 16, 32, 300)}), r.out);
}

}  // namespace
