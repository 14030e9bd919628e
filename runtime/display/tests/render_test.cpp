// Display images laid out, rendered and measured by programs run by
// Vorka.exe: sizes through SZ, pixels through Pi and Qi, and region windows
// read back from the screen.
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <png.h>

#include "process.h"
#include "ui_driver.h"
#include "vorka_program.h"

namespace {

// The first show makes a program's window the active one, which posts 262:
// programs that read events take it with 262@JK first.

vtest::ProcessResult RunProgram(const std::string& name, const std::string& code) {
  std::string codeset = vtest::PackMember0("vorka_render_" + name, code);
  EXPECT_FALSE(codeset.empty());
  return vtest::RunVorka(codeset);
}

struct Size {
  long w, h;
};

// "{w|h}" answers separated by ';'.
std::vector<Size> Sizes(const std::string& out) {
  std::vector<Size> v;
  size_t k = 0;
  while ((k = out.find('\x01', k)) != std::string::npos) {
    size_t bar = out.find('\x03', k), end = out.find('\x02', k);
    if (bar == std::string::npos || end == std::string::npos) break;
    v.push_back({std::stol(out.substr(k + 1, bar - k - 1)), std::stol(out.substr(bar + 1, end - bar - 1))});
    k = end;
  }
  return v;
}

std::string Sz(const std::string& image) { return image + "@SZ@Px,\";\"@Px,"; }

// The first error's number, as the restarted run reads it; the restarted
// run then runs `after` and prints "|" and its output.
std::string FirstErrorThen(const std::string& name, const std::string& failing, const std::string& after,
                           std::string* afterOut) {
  vtest::ProcessResult r =
      RunProgram(name, "1@Zi,\"\\x00\"@Zh$2~$1@LE@Px,\"|\"@Px," + after + "\"|\"@Px," + failing + ";");
  EXPECT_FALSE(r.timedOut);
  // {0}|<after>|  then  {N}|<after>|
  size_t first = r.out.find('|');
  size_t second = r.out.find('|', first + 1);
  std::string rest = second == std::string::npos ? "" : r.out.substr(second + 1);
  size_t open = rest.find('{'), close = rest.find('}');
  if (afterOut) {
    size_t b1 = rest.find('|'), b2 = b1 == std::string::npos ? b1 : rest.find('|', b1 + 1);
    *afterOut = b2 == std::string::npos ? "" : rest.substr(b1 + 1, b2 - b1 - 1);
  }
  return open == std::string::npos || close == std::string::npos ? r.out : rest.substr(open + 1, close - open - 1);
}

TEST(Layout, SizesFollowTheArrangementRules) {
  std::string code = Sz("\"Hello\"") + Sz("\"Hello\"@Tj") + Sz("\" \"@Tj") + Sz("\"\\x00\"") + Sz("\"xy\"") +
                     Sz("{\"Hello\",\"xy\"}@Av") + Sz("{\"Hello\",\"xy\"}@Ah") + Sz("{\"Hello\",\"xy\"}@Ah@Db") +
                     Sz("{\"Hello\",\"xy\"}") + Sz("\"Hello\"@Ev") + Sz("{20,30}@IO") + Sz("{20}@IO") +
                     Sz("{\"Hello\",\"xy\",\"xy\"}@Av@Db") + Sz("\"Hello\"@Eb@Es") + "\"end\"@Px;";
  vtest::ProcessResult r = RunProgram("sizes", code);
  ASSERT_EQ(r.exitCode, 0u) << r.err << vtest::Notation(r.out);
  std::vector<Size> s = Sizes(r.out);
  ASSERT_EQ(s.size(), 14u) << vtest::Notation(r.out);
  Size hello = s[0], bare = s[1], space = s[2], nil = s[3], xy = s[4];
  EXPECT_GT(bare.w, 0);
  EXPECT_GT(space.w, 0);
  // Text: the extent plus twice the space width; none with Tj.
  EXPECT_EQ(hello.w, bare.w + 2 * space.w);
  EXPECT_EQ(hello.h, bare.h);
  // Nil: one character high, two spaces wide.
  EXPECT_EQ(nil.w, 2 * space.w);
  EXPECT_EQ(nil.h, hello.h);
  EXPECT_EQ(s[5].w, std::max(hello.w, xy.w));
  EXPECT_EQ(s[5].h, hello.h + xy.h);
  EXPECT_EQ(s[6].w, hello.w + xy.w);
  EXPECT_EQ(s[6].h, std::max(hello.h, xy.h));
  EXPECT_EQ(s[7].w, hello.w + xy.w + 1);
  // Without an arrangement the elements overlay.
  EXPECT_EQ(s[8].w, std::max(hello.w, xy.w));
  EXPECT_EQ(s[8].h, std::max(hello.h, xy.h));
  // Ev: space above and below, no wider.
  EXPECT_EQ(s[9].w, hello.w);
  EXPECT_EQ(s[9].h, hello.h + 4);
  EXPECT_EQ(s[10].w, 30);
  EXPECT_EQ(s[10].h, 20);
  EXPECT_EQ(s[11].w, 0);
  EXPECT_EQ(s[11].h, 20);
  EXPECT_EQ(s[12].h, hello.h + 2 * xy.h + 2);
  // Two edge codes add their widths: 2 on every side.
  EXPECT_EQ(s[13].w, hello.w + 4);
  EXPECT_EQ(s[13].h, hello.h + 4);
}

std::string Row(int cells) {
  std::string row = "{";
  for (int k = 0; k < cells; ++k) row += (k ? ",\"x\"" : "\"x\"");
  return row + "}";
}

TEST(Layout, MatrixColumnsTakeTheWidestCell) {
  std::string code = Sz("\"x\"") + Sz("\"Hello\"") + Sz("{{\"x\",\"Hello\"},{\"Hello\",\"x\"}}@Am") +
                     Sz("{{\"x\",\"Hello\"},{\"Hello\"}}@Am@Db") + Sz("{" + Row(256) + "}@Am") + "\"end\"@Px;";
  vtest::ProcessResult r = RunProgram("matrix", code);
  ASSERT_EQ(r.exitCode, 0u) << r.err;
  std::vector<Size> s = Sizes(r.out);
  ASSERT_EQ(s.size(), 5u) << vtest::Notation(r.out);
  Size x = s[0], hello = s[1];
  EXPECT_EQ(s[2].w, 2 * hello.w);
  EXPECT_EQ(s[2].h, 2 * hello.h);
  EXPECT_EQ(s[3].w, 2 * hello.w + 1);
  EXPECT_EQ(s[3].h, 2 * hello.h + 1);
  EXPECT_EQ(s[4].w, 256 * x.w);
}

struct ErrorCase {
  const char* name;
  std::string image;
  const char* number;
};
class LayoutErrors : public ::testing::TestWithParam<ErrorCase> {};

// Each error is reported and leaves the next measure working.
TEST_P(LayoutErrors, AreReportedAndTheNextMeasureWorks) {
  const ErrorCase& c = GetParam();
  std::string after;
  EXPECT_EQ(FirstErrorThen(std::string("error_") + c.name, c.image + "@SZ@Px", "{20,30}@IO@SZ@Px,", &after), c.number);
  EXPECT_EQ(vtest::Notation(after), "{30|20}");
}

INSTANTIATE_TEST_SUITE_P(
    Render, LayoutErrors,
    ::testing::Values(ErrorCase{"wide", "{1,65536}@IO", "47"}, ErrorCase{"tall", "{2147483648,1}@IO", "48"},
                      // 2^31 twice would wrap to 0 in a 32-bit sum.
                      ErrorCase{"tall_sum", "{{2147483648,1}@IO,{2147483648,1}@IO}@Av", "48"},
                      ErrorCase{"wide_sum", "{{1,40000}@IO,{1,40000}@IO}@Ah", "47"},
                      ErrorCase{"columns", "{" + Row(257) + "}@Am", "49"},
                      ErrorCase{"undefined_code", "\"\\x05\\x03x\"", "1"},
                      ErrorCase{"other_object", "\"x\"@OO", "58"},
                      ErrorCase{"deep", std::string(3000, '\x01') == "" ? "" : "\"" + [] {
                        std::string s;
                        for (int k = 0; k < 3000; ++k) s += "\\x01";
                        return s;
                      }() + "\"", "72"}),
    [](const ::testing::TestParamInfo<ErrorCase>& i) { return std::string(i.param.name); });

// A lettered style of each kind is defined (Ig answers true) and described
// back in record order: the colour and its screen value for B, F and D,
// both colours then both screen values for G, the screen values for the
// others; a letter never defined answers an empty list, and a redefinition
// replaces the kind.
TEST(Styles, LetteredStylesAreDefinedAndDescribed) {
  struct Case {
    char letter;
    std::string list, described;
  };
  const Case cases[] = {
      {'a', "\"B\",\"r1g2b3\"", "{B|r1g2b3|r1g2b3}"},
      {'b', "\"F\",\"r4g5b6\"", "{F|r4g5b6|r4g5b6}"},
      {'c', "\"D\",\"r7g8b9\"", "{D|r7g8b9|r7g8b9}"},
      {'d', "\"G\",\"r10g0b0\",\"r0g0b20\"", "{G|r10g0b0|r0g0b20|r10g0b0|r0g0b20}"},
      {'e', "\"C\",\"r30g0b0\"", "{C|r30g0b0}"},
      {'f', "\"N\",\"r0g30b0\"", "{N|r0g30b0}"},
      {'g', "\"R\",\"r1g1b1\",\"r2g2b2\",\"r3g3b3\"", "{R|r1g1b1|r2g2b2|r3g3b3}"},
      {'h', "\"X\",\"r4g4b4\",\"r5g5b5\",\"r6g6b6\"", "{X|r4g4b4|r5g5b5|r6g6b6}"},
      {'i', "\"E\",\"r1g0b0\",\"r2g0b0\",\"r3g0b0\",\"r4g0b0\"", "{E|r1g0b0|r2g0b0|r3g0b0|r4g0b0}"},
      {'z', "\"P\",\"r255g0b0\",\"r0g255b0\",\"r0g0b255\",\"r255g256b0\"", "{P|r255g0b0|r0g255b0|r0g0b255|r255g0b0}"},
  };
  std::string code = "\"\\x00\"@Vq@Ig@Px,\";\"@Px,";
  for (const Case& c : cases) {
    std::string v = std::string("@V") + c.letter + "@Ig@Px,\";\"@Px,";
    code += "{" + c.list + "}" + v + "\"\\x00\"" + v;
  }
  // Redefined with another kind.
  code += "{\"B\",\"r9g9b9\"}@Vz@Ig@Px,\";\"@Px,\"\\x00\"@Vz@Ig@Px;";
  vtest::ProcessResult r = RunProgram("letter_styles", code);
  ASSERT_EQ(r.exitCode, 0u) << r.err << vtest::Notation(r.out);
  std::vector<std::string> parts;
  for (size_t at = 0, semi;; at = semi + 1) {
    semi = r.out.find(';', at);
    parts.push_back(r.out.substr(at, semi == std::string::npos ? std::string::npos : semi - at));
    if (semi == std::string::npos) break;
  }
  ASSERT_EQ(parts.size(), 1 + 2 * (sizeof cases / sizeof cases[0]) + 2) << vtest::Notation(r.out);
  EXPECT_EQ(vtest::Notation(parts[0]), "{}");
  for (size_t k = 0; k < sizeof cases / sizeof cases[0]; ++k) {
    SCOPED_TRACE(cases[k].letter);
    EXPECT_EQ(parts[1 + 2 * k], "\x7f");
    EXPECT_EQ(vtest::Notation(parts[2 + 2 * k]), cases[k].described);
  }
  EXPECT_EQ(vtest::Notation(parts.back()), "{B|r9g9b9|r9g9b9}");
}

// Do turns a V token into a divider token only when its style is of kind D.
TEST(Styles, DoMarksOnlyDividerStyles) {
  vtest::ProcessResult r = RunProgram("letter_do",
                                      "{\"D\",\"r1g2b3\"}@Vd@Ig,{\"B\",\"r1g2b3\"}@Vb@Ig,\"x\"@Vd@Do@Px,\";\"@Px,"
                                      "\"x\"@Vb@Do@Px,\";\"@Px,\"x\"@Vu@Do@Px;");
  ASSERT_EQ(r.exitCode, 0u) << r.err << vtest::Notation(r.out);
  EXPECT_EQ(r.out, std::string("\x08\xAF" "dx;\x05\xAF" "bx;\x05\xAF" "ux"));
}

// A value that is no list raises 3; an unknown kind, too few colours or a
// colour that is no colour text raise 4, and the letter keeps what it had.
TEST(Styles, BadLetterStyleDefinitionsRaiseAndChangeNothing) {
  struct Case {
    const char* name;
    std::string value, number;
  };
  const Case cases[] = {
      {"atom", "\"x\"", "3"},
      {"kind", "{\"Q\",\"r1g1b1\"}", "4"},
      {"few", "{\"R\",\"r1g1b1\",\"r2g2b2\"}", "4"},
      {"colour", "{\"B\",\"red\"}", "4"},
      {"long", "{\"B\",\"r001g001b001000000000\"}", "4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string after;
    EXPECT_EQ(FirstErrorThen(std::string("style_") + c.name,
                             "{\"C\",\"r5g6b7\"}@Vk@Ig," + c.value + "@Vk@Ig", "\"\\x00\"@Vk@Ig@Px,", &after),
              c.number);
    EXPECT_EQ(vtest::Notation(after), "{C|r5g6b7}");
  }
}

// ---- Pi and Qi ----

struct Bmp {
  long w = 0, h = 0;
  std::vector<uint32_t> rgb;  // top-down, 0xRRGGBB
  bool ok = false;
};

uint32_t U32(const std::string& s, size_t at) {
  return static_cast<uint8_t>(s[at]) | static_cast<uint8_t>(s[at + 1]) << 8 | static_cast<uint8_t>(s[at + 2]) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[at + 3])) << 24;
}

Bmp ParseBmp(const std::string& s) {
  Bmp b;
  if (s.size() < 54 || s[0] != 'B' || s[1] != 'M') return b;
  EXPECT_EQ(U32(s, 2), s.size());
  EXPECT_EQ(U32(s, 10), 54u);
  EXPECT_EQ(U32(s, 14), 40u);
  b.w = static_cast<long>(U32(s, 18));
  b.h = static_cast<long>(U32(s, 22));
  EXPECT_EQ(static_cast<uint8_t>(s[28]), 24);
  size_t stride = (3 * b.w + 3) & ~3u;
  if (s.size() != 54 + stride * b.h) return b;
  for (long y = 0; y < b.h; ++y)
    for (long x = 0; x < b.w; ++x) {
      size_t at = 54 + (b.h - 1 - y) * stride + 3 * x;
      b.rgb.push_back(static_cast<uint8_t>(s[at + 2]) << 16 | static_cast<uint8_t>(s[at + 1]) << 8 |
                      static_cast<uint8_t>(s[at]));
    }
  b.ok = true;
  return b;
}

// The BMP a program printed last, after "#".
Bmp RenderedBmp(const std::string& name, const std::string& code, std::string* before = nullptr) {
  vtest::ProcessResult r = RunProgram(name, "\"#\"@Px," + code + "@Px;");
  EXPECT_EQ(r.exitCode, 0u) << r.err;
  size_t hash = r.out.find('#');
  if (before) *before = r.out.substr(0, hash == std::string::npos ? 0 : hash);
  return ParseBmp(hash == std::string::npos ? "" : r.out.substr(hash + 1));
}

void ExpectPixels(const Bmp& b, long w, long h, const std::function<uint32_t(long, long)>& want) {
  ASSERT_TRUE(b.ok);
  ASSERT_EQ(b.w, w);
  ASSERT_EQ(b.h, h);
  int bad = 0;
  for (long y = 0; y < h; ++y)
    for (long x = 0; x < w; ++x)
      if (b.rgb[y * w + x] != want(x, y) && bad++ < 5)
        ADD_FAILURE() << "pixel " << x << "," << y << ": " << std::hex << b.rgb[y * w + x] << " want " << want(x, y);
}

TEST(Slots, FillsByColourIndexComeBackExactly) {
  // Br is colour 15 (255,212,212); an IO box of 20 x 10 pixels.
  Bmp b = RenderedBmp("fill", "{10,20}@IO@Br@Pi@Qi");
  ExpectPixels(b, 20, 10, [](long, long) { return 0xFFD4D4u; });
}

TEST(Slots, ShadedFillsAreVerticalGradients) {
  // Sr: colour 38, from colour 15 to its lighter partner, truncated per row.
  Bmp b = RenderedBmp("gradient", "{7,3}@IO@Sr@Pi@Qi");
  uint32_t top[3] = {255, 212, 212};
  uint32_t bottom[3] = {(255 + 256) / 2, (212 + 256) / 2, (212 + 256) / 2};
  ExpectPixels(b, 3, 7, [&](long, long y) {
    uint32_t c = 0;
    for (int k = 0; k < 3; ++k) {
      int64_t c0 = top[k] << 8, c1 = bottom[k] << 8;
      uint32_t v = static_cast<uint32_t>((c0 + (c1 - c0) * y / 7) >> 8);
      c = c << 8 | v;
    }
    return c;
  });
}

TEST(Slots, TransparentAreasTurnWhiteUnlessBtKeepsTheKey) {
  // Nothing but the region's key-coloured background: white in the plain
  // form, (0,254,254) with Bt.
  Bmp plain = RenderedBmp("key_plain", "{2,3}@IO@Pi@Qi");
  ExpectPixels(plain, 3, 2, [](long, long) { return 0xFFFFFFu; });
  Bmp keyed = RenderedBmp("key_bt", "{2,3}@IO@Pi@Bt@Qi");
  ExpectPixels(keyed, 3, 2, [](long, long) { return 0x00FEFEu; });
}

TEST(Slots, ASlotPictureShowsInsideASecondRendering) {
  // A red box with a blue one beside it, rendered, then shown through Gi
  // inside a vertical list under a green bar.
  Bmp b = RenderedBmp("slot_in_slot", "{{{4,3}@IO@Br,{4,2}@IO@Bb}@Ah@Pi@Gi,{1,5}@IO@Bg}@Av@Pi@Qi");
  ExpectPixels(b, 5, 5, [](long x, long y) -> uint32_t {
    if (y == 4) return 0xD4FFD4u;       // Bg 17
    if (x < 3) return 0xFFD4D4u;        // Br 15
    return 0xD4D4FFu;                   // Bb 19
  });
}

// Packed rows under a colour table: 14 colours use 4-bit runs, 15 colours
// 3-bit runs.
std::string Palette(int n) {
  std::string t = "{";
  for (int k = 0; k < n; ++k) t += (k ? "|" : "") + std::string("r") + std::to_string(10 * k) + "g" + std::to_string(255 - 10 * k) + "b7";
  return t + "}";
}

TEST(Slots, PackedRowsFollowTheColourCount) {
  // 14 colours: colour (b >> 4) - 1, length (b & 15) + 1.
  // Row 1: colour 0 x 3, colour 13 x 2; row 2: colour 2 x 5.
  std::string rows14 = "{\"\\x12\\xE1\",\"\\x34\"}@Av@PO";
  Bmp a = RenderedBmp("packed14", "{\"" + Palette(14) + "\"@CI@CO," + rows14 + "}@Av@Pi@Qi");
  auto colour = [](int k) { return static_cast<uint32_t>((10 * k) << 16 | (255 - 10 * k) << 8 | 7); };
  ExpectPixels(a, 5, 2, [&](long x, long y) { return y == 0 ? colour(x < 3 ? 0 : 13) : colour(2); });
  // 15 colours: colour (b >> 3) - 2, length (b & 7) + 1: 0x12 is colour 0 x 3,
  // 0x7C colour 13 x 5.
  std::string rows15 = "{\"\\x12\\x7C\"}@Av@PO";
  Bmp b = RenderedBmp("packed15", "{\"" + Palette(15) + "\"@CI@CO," + rows15 + "}@Av@Pi@Qi");
  ExpectPixels(b, 8, 1, [&](long x, long) { return colour(x < 3 ? 0 : 13); });
}

TEST(Slots, TheTableEndsAt960AndCiFreesASlot) {
  std::string code;
  for (int k = 0; k < 961; ++k) code += "{1,1}@IO@Pi@Px,\";\"@Px,";
  code += "\"5\"@Ci,{1,1}@IO@Pi@Px,\";\"@Px,\"5\"@Mi@Px,\";\"@Px,\"6\"@Mi@Px,\";\"@Px,\"960\"@Ci,\"240\"@Qi@Px,\"end\"@Px;";
  vtest::ProcessResult r = RunProgram("slot_limit", code);
  ASSERT_EQ(r.exitCode, 0u) << r.err;
  std::vector<std::string> parts;
  size_t k = 0, e;
  while ((e = r.out.find(';', k)) != std::string::npos) {
    parts.push_back(r.out.substr(k, e - k));
    k = e + 1;
  }
  ASSERT_EQ(parts.size(), 964u);
  for (int s = 0; s < 960; ++s) ASSERT_EQ(parts[s], std::to_string(s));
  EXPECT_EQ(parts[960], "\r\n");  // empty
  EXPECT_EQ(parts[961], "5");
  EXPECT_EQ(vtest::Notation(parts[962]), "{1|1}");
  EXPECT_EQ(vtest::Notation(parts[963]), "{1|1}");
  // Slot 240 is in use but beyond what images reach: Qi answers empty.
  EXPECT_EQ(r.out.substr(k), "\r\nend");
}

TEST(Slots, BadSlotValuesRaiseFour) {
  EXPECT_EQ(FirstErrorThen("qi_x", "\"x\"@Qi", "", nullptr), "4");
  EXPECT_EQ(FirstErrorThen("ci_x", "\"x\"@Ci", "", nullptr), "4");
  EXPECT_EQ(FirstErrorThen("qi_token", "\"\\x05\\x33\"@Qi", "", nullptr), "4");
}

TEST(Slots, AnImageTooLargeForABitmapTakesNoSlot) {
  std::string after;
  // The restart after the error frees every slot: the restarted run's Pi
  // gets slot 0 again, though the first run had taken it.
  EXPECT_EQ(FirstErrorThen("huge", "{60000,65535}@IO@Pi", "{1,1}@IO@Pi@Px,", &after), "72");
  EXPECT_EQ(after, "0");
}

TEST(Slots, QiOfASmallSlotIsACompleteBmp) {
  vtest::ProcessResult r = RunProgram("bmp_3x2", "{2,3}@IO@Br@Pi@Qi@Px;");
  ASSERT_EQ(r.exitCode, 0u);
  EXPECT_EQ(r.out.size(), 78u);  // 54 + 2 rows of 12
  Bmp b = ParseBmp(r.out);
  ExpectPixels(b, 3, 2, [](long, long) { return 0xFFD4D4u; });
}

// ---- Region windows on the screen ----

// A copy of the test plug-in that runs on the GUI thread ("gui" in its name),
// and the file its read-back command writes.
std::string GuiPlugin() {
  std::string path = vtest::TempFolder() + "vpgui_render.dll";
  vtest::PlacePluginCopy(vtest::WinePath(VORKA_TEST_PLUGIN_DLL), path);
  return path;
}

// Quoted for program source, with forward slashes (a backslash would start
// an escape there).
std::string Quote(std::string s) {
  for (char& c : s)
    if (c == '\\') c = '/';
  return "\"" + s + "\"";
}

struct Shown {
  int w = 0, h = 0;
  std::vector<uint32_t> rgb;
};

// The read-back the plug-in wrote for "<w>,<h>" at the start of `out`.
Shown ReadShown(const std::string& out, const std::string& file) {
  Shown s;
  if (sscanf(out.c_str(), "%d,%d", &s.w, &s.h) != 2) return s;
  FILE* f = fopen(file.c_str(), "rb");
  if (!f) return s;
  s.rgb.resize(static_cast<size_t>(s.w) * s.h);
  size_t n = fread(s.rgb.data(), 4, s.rgb.size(), f);
  fclose(f);
  if (n != s.rgb.size()) s.rgb.clear();
  return s;
}

// The same image in region B's window and rendered by Pi: the window shows
// the rendering centred, on the image's background, pixel for pixel.
TEST(RegionWindows, BodyShowsTheImageAsPiRendersIt) {
  const std::string image = "{\"Hello\"@Fr,{6,40}@IO@Bb}@Av@Bw";
  std::string file = vtest::TempFolder() + "vorka_render_body.rgb";
  vtest::ProcessResult r = RunProgram(
      "body", Quote(GuiPlugin()) + "@Xa,@OW,@TW," + image + "@Wb," + Quote("b|" + file) + "@aY@Px,\"#\"@Px," + image +
                  "@SZ@Px,\"#\"@Px," + image + "@Pi@Qi@Px;");
  ASSERT_EQ(r.exitCode, 0u) << r.err;
  size_t hash = r.out.find('#'), hash2 = r.out.find('#', hash + 1);
  ASSERT_NE(hash2, std::string::npos) << vtest::Notation(r.out.substr(0, 80));
  Shown shown = ReadShown(r.out, file);
  ASSERT_FALSE(shown.rgb.empty()) << r.out.substr(0, hash);
  std::vector<Size> sz = Sizes(r.out.substr(hash, hash2 - hash));
  ASSERT_EQ(sz.size(), 1u);
  Bmp pi = ParseBmp(r.out.substr(hash2 + 1));
  ASSERT_TRUE(pi.ok);
  ASSERT_EQ(pi.w, sz[0].w);
  ASSERT_EQ(pi.h, sz[0].h);
  int w = shown.w, h = shown.h;
  ASSERT_GT(w, pi.w);
  ASSERT_GT(h, pi.h);
  long left = (w - pi.w) / 2, top = (h - pi.h) / 2;
  int bad = 0, red = 0;
  for (long y = 0; y < h; ++y)
    for (long x = 0; x < w; ++x) {
      bool inside = x >= left && x < left + pi.w && y >= top && y < top + pi.h;
      uint32_t want = inside ? pi.rgb[(y - top) * pi.w + (x - left)] : 0xFFFFFFu;
      uint32_t got = shown.rgb[static_cast<size_t>(y) * w + x];
      if (inside && (got >> 16) > ((got >> 8) & 0xFF) + 40) ++red;
      if (got != want && bad++ < 5) ADD_FAILURE() << "at " << x << "," << y << std::hex << " " << got << " want " << want;
    }
  // The text is there (red), and the blue bar below it.
  EXPECT_GT(red, 10);
  EXPECT_EQ(pi.rgb[(pi.h - 1) * pi.w + pi.w / 2], 0xD4D4FFu);
}

// H takes the height its image asks for, across the client area; its
// background fills it.
TEST(RegionWindows, HTakesItsImagesHeight) {
  std::string file = vtest::TempFolder() + "vorka_render_h.rgb";
  vtest::ProcessResult r = RunProgram(
      "h", Quote(GuiPlugin()) + "@Xa,@OW,@TW,{17,20}@IO@Bg@Wh," + Quote("h|" + file) +
               "@aY@Px,\"#\"@Px,\"h\"@DW@Px,\"b\"@DW@Px,\"\"@DW@Px;");
  ASSERT_EQ(r.exitCode, 0u) << r.err << vtest::Notation(r.out);
  Shown shown = ReadShown(r.out, file);
  ASSERT_FALSE(shown.rgb.empty()) << r.out;
  EXPECT_EQ(shown.h, 17);
  for (uint32_t v : shown.rgb) ASSERT_EQ(v, 0xD4FFD4u);
  std::vector<Size> s = Sizes(r.out);
  ASSERT_EQ(s.size(), 3u) << vtest::Notation(r.out);
  // DW answers {height|width}: H 17 high; B's height is what H leaves.
  EXPECT_EQ(s[0].w, 17);
  EXPECT_EQ(s[0].h, shown.w);
  EXPECT_EQ(s[1].w + 17, s[2].w - 2 * GetSystemMetrics(SM_CYFRAME) - GetSystemMetrics(SM_CYCAPTION));
}

// An element with other objects shows only its visible part; a list of
// seven elements after OO is error 58.
TEST(RegionWindows, OtherObjectsShowTheirVisibleElement) {
  std::string file = vtest::TempFolder() + "vorka_render_oo.rgb";
  vtest::ProcessResult r = RunProgram(
      "oo", Quote(GuiPlugin()) + "@Xa,@OW,@TW,{{17,20}@IO@Bg,\"tip\",\"value\",\"c\",\"d\",\"drop\"}@OO@Wh," +
                Quote("h|" + file) + "@aY@Px;");
  ASSERT_EQ(r.exitCode, 0u) << r.err << vtest::Notation(r.out);
  Shown shown = ReadShown(r.out, file);
  ASSERT_FALSE(shown.rgb.empty()) << r.out;
  EXPECT_EQ(shown.h, 17);
  for (uint32_t v : shown.rgb) ASSERT_EQ(v, 0xD4FFD4u);
  EXPECT_EQ(FirstErrorThen("oo_seven", "{\"v\",\"a\",\"b\",\"c\",\"d\",\"e\",\"f\"}@OO@Wh", "", nullptr), "58");
  EXPECT_EQ(FirstErrorThen("oo_atom", "\"visible\"@OO@Wh", "", nullptr), "58");
}

// A layout error met while a region window paints is raised once, at the
// program's next window request; the restarted program's window, still
// holding the image, raises nothing more until the image is published again.
TEST(RegionWindows, APaintErrorIsRaisedOnce) {
  EXPECT_EQ(FirstErrorThen("paint_error", "\"\\x05\\x03xx\"@Wh,500@PT,\"h\"@DW@Px", "@OW,@TW,300@PT,\"b\"@DW@Px,", nullptr),
            "1");
}

// The client width of the main window as the layout makes it: three
// quarters of the work area less the frame.
int ClientWidth() {
  RECT work;
  SystemParametersInfoA(SPI_GETWORKAREA, 0, &work, 0);
  int ww = work.right - work.left;
  int w = std::min(std::max(ww / 2 + ww / 4, GetSystemMetrics(SM_CXMIN)), ww);
  RECT frame = {0, 0, 0, 0};
  AdjustWindowRectEx(&frame, WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN, FALSE, WS_EX_WINDOWEDGE);
  return w - (frame.right - frame.left);
}

// An H image twice as wide as its window is laid out at full width and
// shown squeezed to half (each pair of pixels ANDed, here of one colour).
TEST(RegionWindows, AWiderImageIsSqueezedIntoItsWindow) {
  int w = ClientWidth();
  ASSERT_EQ(w % 2, 0);
  std::string file = vtest::TempFolder() + "vorka_render_squeeze.rgb";
  std::string box = "{9," + std::to_string(w) + "}@IO";
  vtest::ProcessResult r = RunProgram("squeeze", Quote(GuiPlugin()) + "@Xa,@OW,@TW,{" + box + "@Br," + box +
                                                     "@Bb}@Ah@Wh," + Quote("h|" + file) + "@aY@Px;");
  ASSERT_EQ(r.exitCode, 0u) << r.err << vtest::Notation(r.out);
  Shown shown = ReadShown(r.out, file);
  ASSERT_FALSE(shown.rgb.empty()) << r.out;
  ASSERT_EQ(shown.w, w);
  ASSERT_EQ(shown.h, 9);
  int bad = 0;
  for (int y = 0; y < 9; ++y)
    for (int x = 0; x < w; ++x) {
      uint32_t want = x < w / 2 ? 0xFFD4D4u : 0xD4D4FFu;
      if (shown.rgb[static_cast<size_t>(y) * w + x] != want && bad++ < 5)
        ADD_FAILURE() << x << "," << y << std::hex << " " << shown.rgb[static_cast<size_t>(y) * w + x];
    }
}

// An image taller than region B gets a vertical bar and scrolls: the top
// shows first, SB_BOTTOM shows the end.
TEST(RegionWindows, BodyScrollsATallImage) {
  std::string top = vtest::TempFolder() + "vorka_render_scroll_top.rgb";
  std::string bottom = vtest::TempFolder() + "vorka_render_scroll_bottom.rgb";
  vtest::ProcessResult r = RunProgram(
      "scroll", Quote(GuiPlugin()) + "@Xa,@OW,@TW,{{1000,50}@IO@Br,{1000,50}@IO@Bb}@Av@Wb," + Quote("b|" + top) +
                    "@aY@Px,\"#\"@Px," + Quote("b:7|" + bottom) + "@aY@Px,\"s\"@DW@Px;");
  ASSERT_EQ(r.exitCode, 0u) << r.err << vtest::Notation(r.out);
  size_t hash = r.out.find('#');
  ASSERT_NE(hash, std::string::npos);
  SCOPED_TRACE(vtest::Notation(r.out));
  Shown a = ReadShown(r.out, top), b = ReadShown(r.out.substr(hash + 1), bottom);
  ASSERT_FALSE(a.rgb.empty());
  ASSERT_FALSE(b.rgb.empty());
  // Once scrolled, the client area has lost the bar's width, and DW "s"
  // reports the vertical bar. (The first read-back may come before the
  // frame change that the bar's first showing makes.)
  EXPECT_EQ(b.w, ClientWidth() - GetSystemMetrics(SM_CXVSCROLL));
  std::string sizes = vtest::Notation(r.out.substr(r.out.find('\x01')));
  EXPECT_EQ(sizes, "{" + std::to_string(GetSystemMetrics(SM_CXVSCROLL)) + "|" +
                       std::to_string(GetSystemMetrics(SM_CYHSCROLL)) + "|" +
                       std::to_string(GetSystemMetrics(SM_CXVSCROLL)) + "|}");
  EXPECT_EQ(a.rgb[static_cast<size_t>(a.w / 2)], 0xFFD4D4u);  // the first box at the top
  EXPECT_EQ(a.rgb[static_cast<size_t>(a.h - 1) * a.w + a.w / 2], 0xFFD4D4u);
  EXPECT_EQ(b.rgb[static_cast<size_t>(b.h - 1) * b.w + b.w / 2], 0xD4D4FFu);  // the end of the second
  EXPECT_EQ(b.rgb[static_cast<size_t>(b.w / 2)], 0xD4D4FFu);
}

// The first shown main window of the session and region B's window in its
// two panes.
HWND WaitForBody(HWND* main_out) {
  for (int k = 0; k < 400; ++k) {
    HWND main = nullptr;
    while ((main = FindWindowExA(nullptr, main, "VorkaJX", "Software by TALVORIN"))) {
      if (!IsWindowVisible(main)) continue;
      HWND outer = FindWindowExA(main, nullptr, "VorkaJX Display", "");
      HWND inner = outer ? FindWindowExA(outer, nullptr, "VorkaJX Display", "") : nullptr;
      if (HWND b = inner ? FindWindowExA(inner, nullptr, "VorkaJX Display", "B WND") : nullptr) {
        *main_out = main;
        return b;
      }
    }
    Sleep(50);
  }
  return nullptr;
}

// Rows from the top of the centre column that show the colour.
int RowsOf(const Shown& s, uint32_t colour) {
  int n = 0;
  while (n < s.h && s.rgb[static_cast<size_t>(n) * s.w + s.w / 2] == colour) ++n;
  return n;
}

// A wheel turn over the main window scrolls a tall body by the system's
// wheel lines, towards the user down, away from the user back up.
TEST(RegionWindows, WheelScrollsTheBodyByTheWheelLines) {
  std::string top = vtest::TempFolder() + "vorka_render_wheel_top.rgb";
  std::string down = vtest::TempFolder() + "vorka_render_wheel_down.rgb";
  std::string up = vtest::TempFolder() + "vorka_render_wheel_up.rgb";
  std::string codeset = vtest::PackMember0(
      "vorka_render_wheel", Quote(GuiPlugin()) + "@Xa,@OW,@TW,262@JK,{{100,50}@IO@Br,{1000,50}@IO@Bb}@Av@Wb," +
                                Quote("b|" + top) + "@aY@Px,\"#\"@Px,@RK@Px,\"#\"@Px," + Quote("b|" + down) +
                                "@aY@Px,\"#\"@Px,@RK@Px,\"#\"@Px," + Quote("b|" + up) + "@aY@Px,@CW;");
  ASSERT_FALSE(codeset.empty());
  DeleteFileA(top.c_str());
  DeleteFileA(down.c_str());
  vtest::ProcessResult r;
  std::thread runner([&] { r = vtest::RunVorka(codeset, "", {}, 30000); });
  HWND main = nullptr;
  HWND body = WaitForBody(&main);
  // The program has read the body back whole when the file has the size of
  // the client area, with or without the bar.
  auto readBack = [&](const std::string& file) {
    for (int k = 0; k < 400; ++k) {
      RECT client;
      GetClientRect(body, &client);
      LONGLONG with = 4LL * client.right * client.bottom;
      LONGLONG without = 4LL * (client.right + GetSystemMetrics(SM_CXVSCROLL)) * client.bottom;
      WIN32_FILE_ATTRIBUTE_DATA info;
      if (GetFileAttributesExA(file.c_str(), GetFileExInfoStandard, &info)) {
        LONGLONG size = static_cast<LONGLONG>(info.nFileSizeHigh) << 32 | info.nFileSizeLow;
        if (size && (size == with || size == without)) return;
      }
      Sleep(25);
    }
  };
  bool barShown = false;
  if (body) {
    // The bar comes with the first painting of the tall image.
    for (int k = 0; k < 400 && !barShown; ++k) {
      barShown = (GetWindowLongA(body, GWL_STYLE) & WS_VSCROLL) != 0;
      if (!barShown) Sleep(25);
    }
    readBack(top);
    RECT br;
    GetWindowRect(body, &br);
    LPARAM at = MAKELPARAM((br.left + br.right) / 2, (br.top + br.bottom) / 2);
    // The scroll codes the turn posts to the body come before the key
    // that lets the program read the body back.
    SendMessageA(main, WM_MOUSEWHEEL, MAKEWPARAM(0, static_cast<WORD>(-WHEEL_DELTA)), at);
    PostMessageA(main, WM_KEYDOWN, VK_F2, 0);
    // The turn back only once the program has read the scrolled body back.
    readBack(down);
    SendMessageA(main, WM_MOUSEWHEEL, MAKEWPARAM(0, WHEEL_DELTA), at);
    PostMessageA(main, WM_KEYDOWN, VK_F3, 0);
  }
  runner.join();
  ASSERT_NE(body, nullptr);
  ASSERT_TRUE(barShown);
  ASSERT_FALSE(r.timedOut);
  SCOPED_TRACE(vtest::Notation(r.out));
  size_t first = r.out.find("#16#"), second = r.out.find("#17#");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  Shown a = ReadShown(r.out, top), b = ReadShown(r.out.substr(first + 4), down),
        c = ReadShown(r.out.substr(second + 4), up);
  ASSERT_FALSE(a.rgb.empty());
  ASSERT_FALSE(b.rgb.empty());
  ASSERT_FALSE(c.rgb.empty());
  UINT lines = 3;
  if (!SystemParametersInfoA(SPI_GETWHEELSCROLLLINES, 0, &lines, 0)) lines = 3;
  ASSERT_GT(lines, 0u);
  ASSERT_NE(lines, WHEEL_PAGESCROLL);
  int red = RowsOf(a, 0xFFD4D4u), left = RowsOf(b, 0xFFD4D4u);
  EXPECT_EQ(red, 100);
  int moved = red - left;
  EXPECT_GT(left, 0);
  EXPECT_GT(moved, 0);
  // Whole lines, each at least a text line high.
  EXPECT_EQ(moved % static_cast<int>(lines), 0) << moved;
  EXPECT_GE(moved / static_cast<int>(lines), 8) << moved;
  EXPECT_EQ(RowsOf(c, 0xFFD4D4u), 100);
}

// Host services 7 and 8 on a slot that Pi made: a plug-in's bitmap replaces
// the slot's picture and is kept; 0 and slot 240 change nothing.
TEST(Slots, PluginsDrawIntoSlotsThroughServicesSevenAndEight) {
  vtest::ProcessResult r = RunProgram("services", Quote(GuiPlugin()) + "@Xa,{4,4}@IO@Br@Pi@aX@Px,\"#\"@Px,\"0\"@Mi@Px,"
                                                                      "\"#\"@Px,\"0\"@Qi@Px;");
  ASSERT_EQ(r.exitCode, 0u) << r.err;
  size_t hash = r.out.find('#'), hash2 = r.out.find('#', hash + 1);
  ASSERT_NE(hash2, std::string::npos) << r.out;
  EXPECT_EQ(r.out.substr(0, hash), "1,1,0,0,1,0,1");
  EXPECT_EQ(vtest::Notation(r.out.substr(hash + 1, hash2 - hash - 1)), "{2|3}");
  Bmp b = ParseBmp(r.out.substr(hash2 + 1));
  ExpectPixels(b, 3, 2, [](long, long) { return 0x0000FFu; });
}


// ---- the six regions on the screen ----

// The Xvfb screen as the other process shows it, written as a PNG artefact.
bool SaveScreenPng(const std::string& file) {
  int w = GetSystemMetrics(SM_CXSCREEN), h = GetSystemMetrics(SM_CYSCREEN);
  std::vector<uint32_t> bits = vtest::ScreenPixels({0, 0, w, h});
  if (bits.empty()) return false;
  png_image image = {};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(w);
  image.height = static_cast<png_uint_32>(h);
  image.format = PNG_FORMAT_BGRA;
  for (uint32_t& c : bits) c |= 0xFF000000u;
  return png_image_write_to_file(&image, file.c_str(), 0, bits.data(), 0, nullptr) != 0;
}

// B, H, F, M, N and A published by one program: each window, read back in
// the program's process at the size it was given, shows its image exactly
// as Pi renders it (text included), centred on the image's background; the
// screen shows the same pixels, and its screenshot is kept.
TEST(RegionWindows, EveryRegionShowsItsImageAsPiRendersIt) {
  struct Region {
    char letter;
    const char* publish;
    std::string image;
  } regions[] = {
      {'b', "Wb", "{\"Body text\"@Fr,{6,40}@IO@Bb}@Av@Bw"}, {'h', "Wh", "{\"Head\"@Fb,{4,30}@IO@Br}@Ah@Bw"},
      {'f', "Wf", "{\"Foot\"@Fr,{5,20}@IO@Bg}@Ah@Bw"},      {'m', "Wm", "{\"M\"@Fr,{30,8}@IO@Bb}@Av@Bw"},
      {'n', "Wn", "{\"Note\"@Fb,{3,25}@IO@Bg}@Ah@Bw"},      {'a', "Wa", "{\"Aside\"@Fr,{7,35}@IO@Br}@Ah@Bw"},
  };
  std::string code = Quote(GuiPlugin()) + "@Xa,@OW,@TW,262@JK,";
  std::vector<std::string> files;
  for (const Region& r : regions) code += r.image + "@" + r.publish + ",";
  for (const Region& r : regions) {
    files.push_back(vtest::TempFolder() + "vorka_render_six_" + r.letter + ".rgb");
    DeleteFileA(files.back().c_str());
    code += Quote(std::string(1, r.letter) + "|" + files.back()) + "@aY@Px,\";\"@Px,";
  }
  code += "\"#\"@Px,";
  for (const Region& r : regions) code += r.image + "@Pi@Qi@Px,";
  code += "@RK,@CW;";
  std::string codeset = vtest::PackMember0("vorka_render_six", code);
  ASSERT_FALSE(codeset.empty());
  vtest::ProcessResult result;
  std::thread runner([&] { result = vtest::RunVorka(codeset, "", {}, 30000); });
  // Once the last window is read back, the screen shows them all.
  HWND main = nullptr;
  bool onTop = false;
  for (int k = 0; k < 600; ++k) {
    // Other tests' windows may share the screen: the runtime's goes on top
    // as soon as it exists, before its regions are read back.
    if (!onTop) {
      if (HWND w = FindWindowA("VorkaJX", "Software by TALVORIN")) {
        SetWindowPos(w, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
        onTop = true;
      }
    }
    WIN32_FILE_ATTRIBUTE_DATA info;
    if (GetFileAttributesExA(files.back().c_str(), GetFileExInfoStandard, &info) && info.nFileSizeLow) {
      main = FindWindowA("VorkaJX", "Software by TALVORIN");
      break;
    }
    Sleep(25);
  }
  std::vector<uint32_t> screenB;
  RECT bRect = {};
  std::string png = std::string(VORKA_DISPLAY_ARTEFACTS) + "/six_regions_screen.png";
  if (main) {
    Sleep(200);  // the file is complete once its writer closed it
    HWND outer = FindWindowExA(main, nullptr, "VorkaJX Display", "");
    HWND inner = outer ? FindWindowExA(outer, nullptr, "VorkaJX Display", "") : nullptr;
    HWND b = inner ? FindWindowExA(inner, nullptr, "VorkaJX Display", "B WND") : nullptr;
    // B's screen pixels are compared only where B is the window the screen
    // shows.
    SetWindowPos(main, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    EXPECT_TRUE(SaveScreenPng(png));
    bool uncovered = b != nullptr;
    if (b) {
      GetWindowRect(b, &bRect);
      for (LONG y = bRect.top; uncovered && y < bRect.bottom; y += 4)
        for (LONG x = bRect.left; uncovered && x < bRect.right; x += 4)
          if (WindowFromPoint(POINT{x, y}) != b) uncovered = false;
      if (!uncovered) std::printf("another window covers region B: its screen pixels are not compared\n");
    }
    // One copy of the rectangle: a GetPixel per pixel asks the display
    // server each time, which under load outlasts the program's wait.
    if (uncovered) screenB = vtest::ScreenPixels(bRect);
    PostMessageA(main, WM_KEYDOWN, VK_F2, 0);
  }
  runner.join();
  ASSERT_NE(main, nullptr);
  ASSERT_EQ(result.exitCode, 0u) << result.err;
  size_t hash = result.out.find('#');
  ASSERT_NE(hash, std::string::npos) << vtest::Notation(result.out.substr(0, 200));
  std::string answers = result.out.substr(0, hash), bmps = result.out.substr(hash + 1);
  size_t at = 0, bmpAt = 0;
  for (size_t k = 0; k < 6; ++k) {
    SCOPED_TRACE(regions[k].letter);
    size_t semi = answers.find(';', at);
    ASSERT_NE(semi, std::string::npos);
    Shown shown = ReadShown(answers.substr(at, semi - at), files[k]);
    at = semi + 1;
    ASSERT_LE(bmpAt + 6, bmps.size());
    uint32_t size = U32(bmps, bmpAt + 2);
    Bmp pi = ParseBmp(bmps.substr(bmpAt, size));
    bmpAt += size;
    ASSERT_TRUE(pi.ok);
    ASSERT_FALSE(shown.rgb.empty());
    ASSERT_GE(shown.w, pi.w);
    ASSERT_GE(shown.h, pi.h);
    long left = (shown.w - pi.w) / 2, top = (shown.h - pi.h) / 2;
    int bad = 0;
    for (long y = 0; y < shown.h; ++y)
      for (long x = 0; x < shown.w; ++x) {
        bool inside = x >= left && x < left + pi.w && y >= top && y < top + pi.h;
        uint32_t want = inside ? pi.rgb[(y - top) * pi.w + (x - left)] : 0xFFFFFFu;
        uint32_t got = shown.rgb[static_cast<size_t>(y) * shown.w + x];
        if (got != want && bad++ < 3) ADD_FAILURE() << x << "," << y << std::hex << " " << got << " want " << want;
      }
    // H, F, N and A take their image's height, M its width.
    if (strchr("hfna", regions[k].letter)) EXPECT_EQ(shown.h, pi.h);
    if (regions[k].letter == 'm') EXPECT_EQ(shown.w, pi.w);
    if (k == 0 && !screenB.empty()) {
      // Nothing covers the windows: the screen shows B's read-back.
      ASSERT_EQ(screenB.size(), shown.rgb.size());
      EXPECT_TRUE(screenB == shown.rgb) << "screenshot " << png;
    }
  }
}

// BZ dumps the hit map with the element paths, the PaintItems after their
// header, and the committed image; another letter is nil.
TEST(RegionWindows, BzListsTheHitMapAndTheItems) {
  std::string file = vtest::TempFolder() + "vorka_render_bz.rgb";
  vtest::ProcessResult r = RunProgram(
      "bz", Quote(GuiPlugin()) + "@Xa,@OW,@TW,{\"a\",{\"b\",\"c\"}@Ah}@Av@Wb," + Quote("b|" + file) +
                "@aY,\"b0\"@BZ@Px,\";\"@Px,\"B\"@BZ@Px,\";\"@Px,\"x\"@BZ@Px,\";\"@Px,\"\"@BZ@Px,\";\"@Px;");
  ASSERT_EQ(r.exitCode, 0u) << r.err << vtest::Notation(r.out);
  std::vector<std::string> parts;
  size_t at = 0, hash;
  while ((hash = r.out.find(';', at)) != std::string::npos) {
    parts.push_back(r.out.substr(at, hash - at));
    at = hash + 1;
  }
  ASSERT_EQ(parts.size(), 4u) << vtest::Notation(r.out);
  std::string map = vtest::Notation(parts[0]);
  // The root, its two elements and the two of the nested list, in order.
  size_t root = map.find("{{B}|{"), a = map.find("{{B|0}|{"), list = map.find("{{B|1}|{");
  size_t b = map.find("{{B|1|0}|{"), c = map.find("{{B|1|1}|{");
  EXPECT_NE(root, std::string::npos) << map;
  EXPECT_LT(root, a);
  EXPECT_LT(a, list);
  EXPECT_LT(list, b);
  EXPECT_LT(b, c);
  EXPECT_EQ(c == std::string::npos, false) << map;
  // {top|bottom|left|right}: "b" and "c" share the row, "c" right of "b".
  auto box = [&](size_t from) {
    std::vector<long> v;
    size_t open = map.find("|{", from) + 2;
    size_t close = map.find('}', open);
    std::string s = map.substr(open, close - open);
    for (size_t p = 0, q; p <= s.size(); p = q + 1) {
      q = s.find('|', p);
      if (q == std::string::npos) q = s.size();
      v.push_back(std::stol(s.substr(p, q - p)));
    }
    return v;
  };
  std::vector<long> bb = box(b + 5), cb = box(c + 5), ab = box(a + 4);
  ASSERT_EQ(bb.size(), 4u);
  ASSERT_EQ(cb.size(), 4u);
  EXPECT_EQ(bb[0], cb[0]);
  EXPECT_EQ(bb[3], cb[2]);
  EXPECT_EQ(ab[1], bb[0]);
  std::string items = vtest::Notation(parts[1]);
  EXPECT_EQ(items.rfind("{{#|rulx|ruly|rlrx|rlry|type|b|@Bclr|@Fclr|Y|C}|{0|", 0), 0u) << items;
  EXPECT_EQ(parts[2], std::string(1, '\0'));
  EXPECT_EQ(parts[3], "\r\n");  // the empty answer
}

// XW through a program: the empty value and an atom raise 3, nil before the
// first layout answers empty and nil after it; a hidden F has no height.
TEST(RegionWindows, XwRefusesBadValuesAndHidesARegion) {
  EXPECT_EQ(FirstErrorThen("xw_empty", "\"\"@XW", "", nullptr), "3");
  EXPECT_EQ(FirstErrorThen("xw_atom", "\"f\"@XW", "", nullptr), "3");
  vtest::ProcessResult r = RunProgram("xw", "@OW,\"\\x00\"@XW@Px,\"#\"@Px,{20,10}@IO@Bg@Wf,@TW,\"\\x00\"@XW@Px,\"#\"@Px,"
                                            "\"f\"@DW@Px,\"#\"@Px,{\"f\"}@XW,\"f\"@DW@Px,\"#\"@Px,{\"\",\"f\"}@XW,\"f\"@DW@Px;");
  ASSERT_EQ(r.exitCode, 0u) << r.err << vtest::Notation(r.out);
  std::string out = vtest::Notation(r.out);
  std::vector<Size> s = Sizes(r.out);
  ASSERT_EQ(s.size(), 3u) << out;
  // Px prints the empty answer as an empty line.
  EXPECT_EQ(r.out.substr(0, 5), std::string("\r\n#\0#", 5)) << out;
  EXPECT_EQ(s[0].w, 20);  // {height|width}
  EXPECT_EQ(s[1].w, 0);
  EXPECT_EQ(s[2].w, 20);
  EXPECT_EQ(s[1].h, s[0].h);
}

// Wb takes over the position TB asked for: the body opens scrolled to it;
// after TB's empty value (the origin) the next image opens at the top.
TEST(RegionWindows, BodyOpensAtThePositionTbAskedFor) {
  std::string at = vtest::TempFolder() + "vorka_render_tb_at.rgb";
  std::string origin = vtest::TempFolder() + "vorka_render_tb_origin.rgb";
  const std::string tall = "{{600,1000}@IO@Br,{1000,1000}@IO@Bb}@Av";
  vtest::ProcessResult r = RunProgram(
      "tb", Quote(GuiPlugin()) + "@Xa,@OW,@TW,{\"\",500}@TB," + tall + "@Wb," + Quote("b|" + at) + "@aY@Px,\"#\"@Px," +
                "\"\"@TB," + tall + "@Wb," + Quote("b|" + origin) + "@aY@Px;");
  ASSERT_EQ(r.exitCode, 0u) << r.err << vtest::Notation(r.out);
  size_t hash = r.out.find('#');
  ASSERT_NE(hash, std::string::npos);
  Shown a = ReadShown(r.out, at), b = ReadShown(r.out.substr(hash + 1), origin);
  ASSERT_FALSE(a.rgb.empty());
  ASSERT_FALSE(b.rgb.empty());
  EXPECT_EQ(RowsOf(a, 0xFFD4D4u), 100);
  EXPECT_EQ(RowsOf(b, 0xFFD4D4u), std::min(600, b.h));
}

// We's colour becomes the main window's background and draws 2-pixel
// separators between the regions; its answer is true, the empty value's
// empty.
TEST(RegionWindows, WeColourDrawsTwoPixelSeparators) {
  std::string codeset = vtest::PackMember0(
      "vorka_render_we", "@OW,\"r10g200b30\"@We@Px,\"#\"@Px,{20,10}@IO@Bg@Wh,{30,10}@IO@Bg@Wf,@TW,262@JK,\"h\"@DW@Px,"
                         "\"b\"@DW@Px,@RK,\"\"@We@Px,\"#\"@Px,\"b\"@DW@Px,@CW;");
  ASSERT_FALSE(codeset.empty());
  vtest::ProcessResult r;
  std::thread runner([&] { r = vtest::RunVorka(codeset, "", {}, 30000); });
  HWND main = nullptr, h = nullptr;
  for (int k = 0; k < 400 && !h; ++k) {
    main = FindWindowA("VorkaJX", "Software by TALVORIN");
    if (main && IsWindowVisible(main)) h = FindWindowExA(main, nullptr, "VorkaJX Display", "H WND");
    if (!h) Sleep(25);
  }
  std::vector<COLORREF> gap;
  RECT hr = {};
  if (h) {
    Sleep(300);
    GetWindowRect(h, &hr);
    HDC screen = GetDC(nullptr);
    // The rows above H and between H and B, in H's middle column.
    int x = (hr.left + hr.right) / 2;
    for (int y : {hr.top - 1, hr.bottom, hr.bottom + 1, hr.bottom + 2}) gap.push_back(GetPixel(screen, x, y));
    ReleaseDC(nullptr, screen);
    PostMessageA(main, WM_KEYDOWN, VK_F2, 0);
  }
  runner.join();
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(r.exitCode, 0u) << r.err << vtest::Notation(r.out);
  EXPECT_EQ(r.out.substr(0, 2), "\x7f#");
  std::vector<Size> s = Sizes(r.out);
  ASSERT_EQ(s.size(), 3u) << vtest::Notation(r.out);
  ASSERT_EQ(gap.size(), 4u);
  EXPECT_EQ(gap[0], RGB(10, 200, 30));
  EXPECT_EQ(gap[1], RGB(10, 200, 30));
  EXPECT_EQ(gap[2], RGB(10, 200, 30));
  EXPECT_NE(gap[3], RGB(10, 200, 30));
  // {height|width}: with the separators B lost 1 + 2 + 2 pixels of height,
  // which it has back once the colour is gone.
  EXPECT_EQ(s[0].w, 20);
  EXPECT_EQ(s[2].w, s[1].w + 5);
}

// Scroll codes sent to region B's window in the program's process shift
// what it shows by their steps: a line is one default text line plus one
// pixel, a page B's height, top and bottom the ends.
TEST(RegionWindows, ScrollCodesShiftTheBodyByTheirSteps) {
  const int codes[] = {-1, SB_LINEDOWN, SB_LINEDOWN, SB_LINEUP, SB_TOP, SB_PAGEDOWN, SB_PAGEUP, SB_BOTTOM, SB_TOP};
  std::string code = Quote(GuiPlugin()) + "@Xa,@OW,@TW,{{100,1000}@IO@Br,{3000,1000}@IO@Bb,{100,1000}@IO@Br}@Av@Wb,";
  std::vector<std::string> files;
  for (int c : codes) {
    files.push_back(vtest::TempFolder() + "vorka_render_codes_" + std::to_string(files.size()) + ".rgb");
    std::string arg = c < 0 ? "b|" : "b:" + std::to_string(c) + "|";
    code += Quote(arg + files.back()) + "@aY@Px,\"#\"@Px,";
  }
  vtest::ProcessResult r = RunProgram("codes", code + "\"end\"@Px;");
  ASSERT_EQ(r.exitCode, 0u) << r.err << vtest::Notation(r.out);
  std::vector<Shown> shown;
  size_t at = 0;
  for (const std::string& f : files) {
    shown.push_back(ReadShown(r.out.substr(at), f));
    ASSERT_FALSE(shown.back().rgb.empty()) << f;
    at = r.out.find('#', at) + 1;
  }
  std::vector<int> red;
  for (const Shown& s : shown) red.push_back(RowsOf(s, 0xFFD4D4u));
  int step = red[1] - red[2];
  EXPECT_GE(step, 8);
  EXPECT_EQ(red[0], 100);
  EXPECT_EQ(red[0] - red[1], step);
  EXPECT_EQ(red[3], red[1]);
  EXPECT_EQ(red[4], 100);
  // A page of B's height leaves the red rows behind; page up comes back.
  EXPECT_EQ(red[5], 0);
  EXPECT_EQ(red[6], 100);
  // At the bottom the last red box ends the window.
  const Shown& bottom = shown[7];
  EXPECT_EQ(bottom.rgb[static_cast<size_t>(bottom.h - 1) * bottom.w + bottom.w / 2], 0xFFD4D4u);
  EXPECT_EQ(bottom.rgb[static_cast<size_t>(bottom.h - 100) * bottom.w + bottom.w / 2], 0xFFD4D4u);
  EXPECT_EQ(bottom.rgb[static_cast<size_t>(bottom.h - 101) * bottom.w + bottom.w / 2], 0xD4D4FFu);
  EXPECT_EQ(red[8], 100);
}

int CountOf(const Shown& s, uint32_t colour) {
  return static_cast<int>(std::count(s.rgb.begin(), s.rgb.end(), colour));
}

// Region 0 shows under region B: Wt repeats its image over the whole
// window, Ww shows it once, centred on its background; B's own items
// paint over it, its background lets it through.
TEST(RegionWindows, MainImageShowsUnderTheBodyTiledOrOnce) {
  const char* names[] = {"tiled", "once", "under_b"};
  std::vector<std::string> files;
  for (const char* n : names) files.push_back(vtest::TempFolder() + "vorka_render_main_" + n + ".rgb");
  // The root box fills the window with its background; the red box inside
  // it is the image's 5 x 3 pixels.
  const std::string image = "{{3,5}@IO@Br}";
  vtest::ProcessResult r = RunProgram(
      "main_image", Quote(GuiPlugin()) + "@Xa,@OW,@TW," + image + "@Wt," + Quote("b|" + files[0]) +
                        "@aY@Px,\"#\"@Px," + image + "@Ww," + Quote("b|" + files[1]) + "@aY@Px,\"#\"@Px," + image +
                        "@Wt,{{2,2}@IO@Bb}@Wb," + Quote("b|" + files[2]) + "@aY@Px,@CW;");
  ASSERT_EQ(r.exitCode, 0u) << r.err << vtest::Notation(r.out);
  std::vector<Shown> shown;
  size_t at = 0;
  for (const std::string& f : files) {
    shown.push_back(ReadShown(r.out.substr(at), f));
    ASSERT_FALSE(shown.back().rgb.empty()) << vtest::Notation(r.out);
    at = r.out.find('#', at);
    if (at != std::string::npos) ++at;
  }
  const uint32_t red = 0xFFD4D4u, blue = 0xD4D4FFu;
  const Shown& tiled = shown[0];
  EXPECT_EQ(CountOf(tiled, red), tiled.w * tiled.h);
  const Shown& once = shown[1];
  EXPECT_EQ(CountOf(once, red), 15);
  EXPECT_EQ(once.rgb[static_cast<size_t>(once.h / 2) * once.w + once.w / 2], red);
  EXPECT_NE(once.rgb[0], red);
  const Shown& under = shown[2];
  EXPECT_EQ(CountOf(under, blue), 4);
  EXPECT_EQ(CountOf(under, red), under.w * under.h - 4);
}

// We reads the colour as colour lists give it: hue, saturation and
// lightness, a table index, a list around the term; transparent, no term
// or a term cut short give the empty answer and change nothing.
TEST(RegionWindows, WeTakesTheColourListForms) {
  std::string codeset = vtest::PackMember0(
      "vorka_render_we_forms",
      "@OW,\"t\"@We@Px,\"#\"@Px,\"x\"@We@Px,\"#\"@Px,\"r1g2\"@We@Px,\"#\"@Px,\"p5\"@We@Px,\"#\"@Px,"
      "\"{r1g2b3}\"@We@Px,\"#\"@Px,\"h80s240l120\"@We@Px,\"#\"@Px,{20,10}@IO@Bg@Wh,@TW,262@JK,@RK,@CW;");
  ASSERT_FALSE(codeset.empty());
  vtest::ProcessResult r;
  std::thread runner([&] { r = vtest::RunVorka(codeset, "", {}, 30000); });
  HWND main = nullptr, h = nullptr;
  for (int k = 0; k < 400 && !h; ++k) {
    main = FindWindowA("VorkaJX", "Software by TALVORIN");
    if (main && IsWindowVisible(main)) h = FindWindowExA(main, nullptr, "VorkaJX Display", "H WND");
    if (!h) Sleep(25);
  }
  COLORREF gap = CLR_INVALID;
  if (h) {
    Sleep(300);
    RECT hr;
    GetWindowRect(h, &hr);
    HDC screen = GetDC(nullptr);
    gap = GetPixel(screen, (hr.left + hr.right) / 2, hr.bottom);
    ReleaseDC(nullptr, screen);
    PostMessageA(main, WM_KEYDOWN, VK_F2, 0);
  }
  runner.join();
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(r.exitCode, 0u) << r.err << vtest::Notation(r.out);
  // Px shows the empty answer as a line end.
  EXPECT_EQ(r.out, "\r\n#\r\n#\r\n#\x7f#\x7f#\x7f#") << vtest::Notation(r.out);
  EXPECT_EQ(gap, RGB(0, 255, 0));
}

// Ig asks what a colour or font code means and redefines it: a bare token
// and white answer empty, a colour set is answered back, a two-tone colour
// alone gets its lightened partner, a font slot's face, size and weight
// take effect for the fonts made afterwards.
TEST(Colours, IgReportsAndRedefinesColoursAndFonts) {
  const char* steps[] = {
      "\"\\x05\\x24\"@Ig",                    // bare Bd
      "\"r1g2b3\"@Bd@Ig",                      // set
      "\"\\x00\"@Bd@Ig",                       // ask
      "\"\\x00\"@Bw@Ig",                       // white is not redefined
      "\"r10g20b30\"@Sd@Ig",                   // one colour
      "\"\\x00\"@Sd@Ig",                       // {partner|colour}
      "{\"r1g1b1\",\"r2g2b2\"}@Sd@Ig",         // partner first
      "\"\\x00\"@Sd@Ig",
      "\"r7g8b9\"@De@Ig",
      "\"\\x00\"@De@Ig",
      "\"x\"@Bd@Ig",                           // no colour: empty, unchanged
      "\"\\x00\"@Bd@Ig",
      "{\"\",20,700}@Tm@Ig",                   // font slot m: size and weight
      "@OW,\"x\"@Tm@SZ,\"\\x00\"@Tm@Ig",
  };
  std::string code;
  for (const char* step : steps) code += std::string(step) + "@Px,\"#\"@Px,";
  vtest::ProcessResult r = RunProgram("ig", code + "@CW;");
  ASSERT_EQ(r.exitCode, 0u) << r.err << vtest::Notation(r.out);
  std::vector<std::string> answers;
  size_t from = 0, hash;
  while ((hash = r.out.find('#', from)) != std::string::npos) {
    std::string a = r.out.substr(from, hash - from);
    answers.push_back(a == "\r\n" ? "" : a);
    from = hash + 1;
  }
  ASSERT_EQ(answers.size(), 14u) << vtest::Notation(r.out);
  const std::string yes = "\x7f";
  EXPECT_EQ(answers[0], "");
  EXPECT_EQ(answers[1], yes);
  EXPECT_EQ(answers[2], "r1g2b3");
  EXPECT_EQ(answers[3], "");
  EXPECT_EQ(answers[4], yes);
  EXPECT_EQ(answers[5], "\x01r133g138b143\x03r10g20b30\x02");
  EXPECT_EQ(answers[6], yes);
  EXPECT_EQ(answers[7], "\x01r1g1b1\x03r2g2b2\x02");
  EXPECT_EQ(answers[8], yes);
  EXPECT_EQ(answers[9], "r7g8b9");
  EXPECT_EQ(answers[10], "");
  EXPECT_EQ(answers[11], "r1g2b3");
  EXPECT_EQ(answers[12], yes);
  // {face|height|weight}: taller than the slot's default 16 points would
  // be (the substitute face's cell height is not exactly 20 points), bold.
  const std::string& font = answers[13];
  size_t bar1 = font.find('\x03'), bar2 = font.rfind('\x03');
  ASSERT_TRUE(font.size() > 4 && font[0] == '\x01' && bar1 != bar2) << vtest::Notation(font);
  HDC screen = GetDC(nullptr);
  long dpi = GetDeviceCaps(screen, LOGPIXELSY);
  ReleaseDC(nullptr, screen);
  EXPECT_GT(std::stol(font.substr(bar1 + 1, bar2 - bar1 - 1)), MulDiv(16, dpi, 72));
  EXPECT_EQ(font.substr(bar2 + 1, font.size() - bar2 - 2), "700");
}

// A font definition once the window was laid out would not match what is
// shown: error 51.
TEST(Colours, IgFontDefinitionAfterTheLayoutIsRefused) {
  EXPECT_EQ(FirstErrorThen("ig_51", "@OW,@TW,\"12\"@Tm@Ig", "", nullptr), "51");
}

// Ig on styles and frames: a letter without a style is {}, a style is
// described back kind first, BO answers its three colours, 't' or the
// colours given, Ef takes a colour and has nothing to report.
TEST(Colours, IgDefinesLetterStylesAndFrameColours) {
  const char* steps[] = {
      "\"\\x00\"@Vc@Ig",
      "{\"G\",\"r1g2b3\",\"r4g5b6\"}@Vc@Ig",
      "\"\\x00\"@Vc@Ig",
      "{\"E\",\"r1g1b1\",\"r2g2b2\",\"r3g3b3\",\"r4g4b4\"}@Vz@Ig",
      "\"\\x00\"@Vz@Ig",
      "\"t\"@BO@Ig",
      "\"\\x00\"@BO@Ig",
      "{\"r1g1b1\",\"r2g2b2\",\"r3g3b3\"}@BO@Ig",
      "\"\\x00\"@BO@Ig",
      "{\"r1g1b1\",\"r2g2b2\"}@BO@Ig",
      "\"r9g9b9\"@Ef@Ig",
      "\"\\x00\"@Ef@Ig",
  };
  std::string code;
  for (const char* step : steps) code += std::string(step) + "@Px,\"#\"@Px,";
  vtest::ProcessResult r = RunProgram("ig_styles", code + ";");
  ASSERT_EQ(r.exitCode, 0u) << r.err << vtest::Notation(r.out);
  std::vector<std::string> answers;
  size_t from = 0, hash;
  while ((hash = r.out.find('#', from)) != std::string::npos) {
    std::string a = r.out.substr(from, hash - from);
    answers.push_back(a == "\r\n" ? "" : a);
    from = hash + 1;
  }
  ASSERT_EQ(answers.size(), 12u) << vtest::Notation(r.out);
  const std::string yes = "\x7f";
  EXPECT_EQ(answers[0], "\x01\x02");
  EXPECT_EQ(answers[1], yes);
  EXPECT_EQ(answers[2], "\x01G\x03r1g2b3\x03r4g5b6\x03r1g2b3\x03r4g5b6\x02");
  EXPECT_EQ(answers[3], yes);
  EXPECT_EQ(answers[4], "\x01" "E\x03r1g1b1\x03r2g2b2\x03r3g3b3\x03r4g4b4\x02");
  EXPECT_EQ(answers[5], yes);
  EXPECT_EQ(answers[6], "t");
  EXPECT_EQ(answers[7], yes);
  EXPECT_EQ(answers[8], "\x01r1g1b1\x03r2g2b2\x03r3g3b3\x02");
  // Two colours of three: the two are set, the answer is empty.
  EXPECT_EQ(answers[9], "");
  EXPECT_EQ(answers[10], yes);
  EXPECT_EQ(answers[11], "");
}

TEST(Colours, IgStyleErrors) {
  EXPECT_EQ(FirstErrorThen("ig_style_atom", "\"x\"@Vc@Ig", "", nullptr), "3");
  EXPECT_EQ(FirstErrorThen("ig_style_kind", "{\"Q\",\"r1g1b1\"}@Vc@Ig", "", nullptr), "4");
}

}  // namespace
