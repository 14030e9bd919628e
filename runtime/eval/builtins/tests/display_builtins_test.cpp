// Display-offset and display-code token built-ins through the evaluator:
// every token built-in of the table writes its own code, the built-ins with
// their own rule, and the display state they read and write.
#include <random>
#include <string>

#include "builtin_cases.h"
#include "builtins.h"
#include "display_state.h"
#include "dispatch/dispatch.h"
#include "vorka/display_codes.h"

namespace vorka {
namespace testing_support {
namespace {

class DisplayBuiltins : public BuiltinTest {};

// Takes ints so that codes above 127 can be listed without casts; each keeps its low eight bits.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s += static_cast<char>(x);
  return s;
}

// Generated from the table: each plain and letter built-in puts exactly its
// code (and letter) in front of the value, and its code bears its name.
TEST_F(DisplayBuiltins, EveryTokenBuiltinWritesItsOwnCode) {
  uint32_t plain = 0, registered = 0;
  for (const display::TokenBuiltin& t : display::kTokenBuiltins) {
    std::string code = std::string(1, t.first) + t.second;
    uint32_t slot = BuiltinSlotOf(t.first, t.second);
    ASSERT_STREQ(BuiltinFamily(slot), "display tokens") << code;
    Outcome o = OnStack(code, "");
    ++registered;
    // Entries of another form are counted and run once on an empty value, but their output is left
    // to the tests of their own rules.
    if (t.form != display::kFormPlain && t.form != display::kFormLetter) continue;
    ++plain;
    ASSERT_FALSE(o.raised) << code;
    // A token is 0x05 and its code; the letter form adds the built-in's second letter, as Va gives
    // 0x05, 175, 'a'.
    std::string token = Bytes({0x05, t.code});
    if (t.form == display::kFormLetter) token += t.second;
    EXPECT_EQ(Show(result), Show(token)) << code;
    Check({code, "x", token + "x", 0});
    std::string name = display::kDisplayCodeNames[t.code];
    // Letter built-ins are named in the code table by their first letter alone, since the second
    // travels as data in the token.
    EXPECT_EQ(name, t.form == display::kFormLetter ? std::string(1, t.first) : code);
  }
  EXPECT_EQ(display::kTokenBuiltinCount, 249u);
  // 231 of the 249 entries reach the full check; the other 18 have a different form. Adding a
  // table entry means updating these counts.
  EXPECT_EQ(plain, 179u + 52u);
  EXPECT_EQ(registered, 249u);
  // The token codes of the other families' built-ins.
  Check({"DB", "x", Bytes({0x05, 197}) + "x", 0});
  EXPECT_STREQ(display::kDisplayCodeNames[197], "DB");
  EXPECT_STREQ(display::kDisplayCodeNames[198], "SB");
  EXPECT_STREQ(display::kDisplayCodeNames[200], "DO");
}

TEST_F(DisplayBuiltins, TokensWithTheirOwnRule) {
  // Two lengths around a limit: TO takes 4095 bytes and then writes no closing 0x10, while 4096
  // raises 55. MO still takes 4096.
  const std::string field4095(4095, 'a'), field4096(4096, 'a');
  // Gi stores its number plus 16, so 239 becomes 255, the largest byte, and 240 yields nothing. FO
  // writes a byte below 0x20 as 0x10 followed by the byte plus 16: 0x01 becomes 0x10 0x11.
  const BuiltinCase cases[] = {
      {"Fd", "", Bytes({0x05, 88}), 0},
      {"Va", "x", Bytes({0x05, 175, 'a', 'x'}), 0},
      {"TO", Bytes({0x05, 88}), Bytes({0x05, 27, 0x05, 88, 0x10}), 0},
      {"TO", "", Bytes({0x05, 27, 0x10}), 0},
      {"XO", "ab", Bytes({0x05, 28, 'a', 'b'}), 0},
      {"HO", Bytes({0x05, 88, 'x'}), Bytes({0x05, 32, 0x05, 88, 'x'}), 0},
      {"TO", field4095, Bytes({0x05, 27}) + field4095, 0},
      {"TO", field4096, "", 55},
      {"MO", L("~"), Bytes({0x05, 30, 0x10}), 0},
      {"MO", field4096, Bytes({0x05, 30}) + field4096, 0},
      {"MO", std::string(65536, 'm'), "", 55},
      {"FO", Bytes({0x01, 'A'}), Bytes({0x05, 185, 0x10, 0x11, 'A'}), 0},
      {"FO", Bytes({0x10, 0x11}), Bytes({0x05, 185, 0x10, 0x20, 0x11}), 0},
      {"EO", L("{70000|abc}"), Bytes({0x05, 33}) + "abc", 0},
      {"EO", L("{|a|b}"), Bytes({0x05, 33}) + L("a|b"), 0},
      {"EO", L("{100}"), Bytes({0x05, 33}), 0},
      {"EO", "text", Bytes({0x05, 33}) + "text", 0},
      {"Ao", "x", "\x06x", 0},
      {"Do", Bytes({0x05, 165, 'x'}), Bytes({0x08, 165, 'x'}), 0},
      {"Do", Bytes({0x05, 173, 'x'}), Bytes({0x05, 173, 'x'}), 0},
      {"Do", Bytes({0x05, 175, 'a'}), Bytes({0x05, 175, 'a'}), 0},
      {"Do", "x", "x", 0},
      {"Gi", "239", Bytes({0x09, 255}), 0},
      {"Gi", "240", "", 0},
      {"Gi", "0", Bytes({0x09, 16}), 0},
      {"Gi", L("{3|x}"), "\x09" + L("{3|x}"), 0},
      {"Gi", L("{300|x}"), "", 0},
      {"Gi", "", "", 0},
      {"Gi", "x", "", 0},
      {"Pe", "x", Bytes({0x05, 201, 'x'}), 0},
      {"Pe", L("~"), "", 0},
  };
  for (const BuiltinCase& c : cases) Check(c);
}

TEST_F(DisplayBuiltins, EoSetsTheEditTextLimit) {
  struct Case {
    std::string in;
    uint32_t limit;
  } cases[] = {{L("{70000|abc}"), 65533}, {L("{100|x}"), 100}, {L("{65535}"), 65535},
               {L("{65536}"), 65533},     {"text", 65533},         {L("{x|1}"), 65533}};
  for (const Case& c : cases) {
    // 7 is no expected answer, so a limit that EO failed to write shows up. A first element up to
    // 65535 is taken as it stands; 65536, a non-number or a plain text gives 65533.
    EditTextLimit = 7;
    ASSERT_FALSE(OnStack("EO", c.in).raised);
    EXPECT_EQ(EditTextLimit, c.limit) << Show(c.in);
  }
}

// The display's answers reach Do and Pe through its hooks.
bool g_keyPending = false;
bool KeyPending() { return g_keyPending; }
// Only the letter d answers a dashed style, which lets the next test tell two otherwise equal
// tokens apart.
const char* Style(uint8_t letter) { return letter == 'd' ? "Dashed" : "Solid"; }
const DisplayStateAccess kDisplay = {KeyPending, Style};

TEST_F(DisplayBuiltins, DoAndPeReadTheDisplayState) {
  // With the hooks in place Do turns 0x05 into 0x08 for the dashed style and leaves the solid one
  // alone. Pe keeps a nil value only while a key is pending.
  DisplayStateHooks = &kDisplay;
  Check({"Do", Bytes({0x05, 175, 'd', 'x'}), Bytes({0x08, 175, 'd', 'x'}), 0});
  Check({"Do", Bytes({0x05, 175, 's', 'x'}), Bytes({0x05, 175, 's', 'x'}), 0});
  g_keyPending = true;
  Check({"Pe", L("~"), L("~"), 0});
  g_keyPending = false;
  Check({"Pe", L("~"), "", 0});
  DisplayStateHooks = nullptr;
}

TEST_F(DisplayBuiltins, MbPacksAMixedColour) {
  // Red sits five bits up: 255 << 5 is 0x1FE0, and added to black's 0x80402010 that makes
  // 0x80403FF0.
  EXPECT_EQ(PackMixedColor(255, 0, 0), 0x80403FF0u);
  Outcome o = Run("@Mb(\"r\",255,\"g\",0,\"b\",0);", "old");
  ASSERT_FALSE(o.raised) << o.number;
  EXPECT_EQ(Show(result), Show(Bytes({0x05, 217, 0xF0, 0x3F, 0x40, 0x80}) + "old"));
  o = Run("\"v\"^a,a@Mb(\"b\",1,\"g\",2,\"r\",3);");
  ASSERT_FALSE(o.raised) << o.number;
  // The letters, not the argument order, decide the component: b 1, g 2, r 3 packs as (3, 2, 1).
  uint32_t w = PackMixedColor(3, 2, 1);
  EXPECT_EQ(Show(result), Show(Bytes({0x05, 217, int(w & 0xFF), int(w >> 8 & 0xFF), int(w >> 16 & 0xFF),
                                      int(w >> 24)}) + "v"));
  // A missing component raises 111, just as a missing argument list does.
  EXPECT_EQ(Run("@Mb(\"r\",255,\"g\",0);", "old").number, 111u);
  EXPECT_EQ(Run("@Mb;", "old").number, 111u);
}

// A packed byte holds a colour and its extra repeats. With 2 colours it is (colour + 1) * 16 +
// extra, so A2 is 0x12, three pixels. A17 means 18 pixels and splits into 0x1F (16) and 0x11 (2).
// Larger palettes leave less room for repeats: with 40 colours a byte holds at most four pixels,
// so A5 becomes 0x13, 0x11. A bare 3 stands for three repeat rows, each 0x07.
TEST_F(DisplayBuiltins, PixelMaps) {
  struct Case {
    uint32_t colours;
    std::string in, out;
    uint32_t error;
  } cases[] = {
      {2, "A2B1", Bytes({0x12, 0x21}), 0},
      {2, "AAAB", Bytes({0x12, 0x20}), 0},
      {2, "", "", 0},
      {2, "A17", Bytes({0x1F, 0x11}), 0},
      {2, "A;B", Bytes({0x10, ';', 0x20}), 0},
      {2, "A B", Bytes({0x10, 0x20}), 0},
      {2, "3", Bytes({0x07, 0x03, 0x07, 0x03, 0x07}), 0},
      {20, "B9", Bytes({0x1F, 0x19}), 0},
      {40, "A5", Bytes({0x13, 0x11}), 0},
      {100, "A3", Bytes({0x11, 0x11}), 0},
      {200, "A2", Bytes({0x10, 0x10, 0x10}), 0},
      // Above 26 colours a lower-case prefix names colours 26 and up.
      {30, "aB", Bytes({(27 + 4) * 4}), 0},
      {60, "bA", Bytes({(52 + 8) * 2}), 0},
      {2, "C", "", 89},
      {2, "!", "", 89},
      {240, "A", "", 89},
      {30, "zZ", "", 89},
  };
  for (const Case& c : cases) {
    // Set before each case because PI chooses its packing from this count, and both runs of Check
    // need the same one.
    PixelMapColorCount = c.colours;
    Check({"PI", c.in, c.out, c.error});
  }
}

// Lowest byte first, the order in which ParseMixedColors writes a cell.
std::string Cell(uint32_t w) { return Bytes({int(w & 0xFF), int(w >> 8 & 0xFF), int(w >> 16 & 0xFF), int(w >> 24)}); }

TEST_F(DisplayBuiltins, ColourTexts) {
  uint32_t rgb[3];
  // Hue, saturation and lightness all run to 240 here, so hue 80 is a third of the circle, pure
  // green.
  HslToRgb(0, 240, 120, rgb);
  EXPECT_EQ(rgb[0] * 65536 + rgb[1] * 256 + rgb[2], 0xFF0000u);
  HslToRgb(80, 240, 120, rgb);
  EXPECT_EQ(rgb[0] * 65536 + rgb[1] * 256 + rgb[2], 0x00FF00u);
  HslToRgb(0, 0, 240, rgb);
  EXPECT_EQ(rgb[0] + rgb[1] + rgb[2], 765u);
  HslToRgb(0, 0, 0, rgb);
  EXPECT_EQ(rgb[0] + rgb[1] + rgb[2], 0u);
  const std::string red = Cell(0x80403FF0u), black = Cell(0x80402010u);
  // Numbers wrap modulo 256, so r256 equals r0, and a missing number counts as 0. An index of 72
  // or more falls back to 36, which is why p80 gives the base plus 36.
  const BuiltinCase cases[] = {
      {"CI", "r255g0b0", red, 0},
      {"CI", "r0g0b0", black, 0},
      {"CI", "r256g0b0", black, 0},
      {"CI", "rgb", black, 0},
      {"CI", "h0s240l120", red, 0},
      {"CI", "h0s0l240", Cell(PackMixedColor(255, 255, 255)), 0},
      {"CI", "p80", Cell(0x40404080u + 36), 0},
      {"CI", "p5", Cell(0x40404080u + 5), 0},
      {"CI", "t", Cell(0xFFFFFFFFu), 0},
      {"CI", "{r255g0b0|t}~", "\x01" + red + "\x03" + Cell(0xFFFFFFFFu) + "\x02" + std::string(1, '\0'), 0},
      // A term without its second or third letter yields no cell.
      {"CI", "r1 g2b3", "", 0},
      {"CI", "x, r1g2b3.", Cell(PackMixedColor(1, 2, 3)), 0},
      {"CE", red, "r255g0b0", 0},
      {"CE", "\x01" + red + "\x03" + Cell(0xFFFFFFFFu) + "\x02", "{r255g0b0|t}", 0},
      {"CE", red.substr(0, 3), "", 0},
      {"PE", "ab", "", 0},
      {"PE", L("{a"), "", 0},
  };
  for (const BuiltinCase& c : cases) Check(c);
  // The colour count of the last CI or CE is the pixel maps' palette.
  ASSERT_FALSE(OnStack("CI", "r1g1b1,r2g2b2,t").raised);
  // Terms are counted, not distinct mixed colours: the transparent t is the third here, and two
  // equal cells below still make 2.
  EXPECT_EQ(PixelMapColorCount, 3u);
  ASSERT_FALSE(OnStack("CE", red + red).raised);
  EXPECT_EQ(PixelMapColorCount, 2u);
}

TEST_F(DisplayBuiltins, PackedRowsAsText) {
  // 0x1F and 0x12 are 16 and 3 pixels of colour A, 19 in all, written A18 because the count leaves
  // out the first pixel. B0 is a single pixel.
  PixelMapColorCount = 2;
  // Two bytes of the same colour are one run; repeat rows become their count.
  Check({"PE", "\x01" + Bytes({0x1F, 0x12, 0x20}) + "\x03\x07\x03\x07\x02", "{A18B0|2}", 0});
  // Colour 27 is written aB, and the low two bits hold its 2 extra pixels.
  PixelMapColorCount = 30;
  Check({"PE", "\x01" + Bytes({(27 + 4) * 4 + 2}) + "\x02", "{aB2}", 0});
}

// PE writes the text that PI compiles back into the same rows.
TEST_F(DisplayBuiltins, PeAndPiAreInverse) {
  // A fixed seed makes a failing text come back on the next run.
  std::mt19937 random(99);
  // One palette size for each packing: 16, 8, 4, 2 and 1 pixels at most per byte.
  for (uint32_t colours : {2u, 20u, 40u, 100u, 200u}) {
    PixelMapColorCount = colours;
    for (int round = 0; round < 50; ++round) {
      // Rows of runs, as PI writes them: runs of one colour merged.
      std::string text = "\x01";
      int rows = 1 + random() % 4;
      for (int r = 0; r < rows; ++r) {
        if (r) text += '\x03';
        int last = -1;
        for (int k = 0, runs = 1 + random() % 5; k < runs; ++k) {
          int c = random() % colours;
          // Neighbouring runs must differ in colour, as equal ones would merge into one run.
          if (c == last) c = (c + 1) % colours;
          if (c == last) continue;
          last = c;
          // The prefix counts full alphabets: colour 199 is 7 * 26 + 17, so it becomes gR. Colours
          // below 26 have no prefix.
          if (c >= 26) text += static_cast<char>('a' + c / 26 - 1);
          text += static_cast<char>('A' + c % 26);
          // Counts up to 39 exceed what one byte can hold in any packing, so runs split over
          // several bytes.
          text += std::to_string(random() % 40);
        }
      }
      text += '\x02';
      // PE answers in display form with braces and bars, so LI must turn it back into list bytes
      // before the second PI.
      Outcome o = Run("@PI@PE@LI@PI;", text);
      ASSERT_FALSE(o.raised) << o.number << " " << Show(text);
      std::string once = result;
      o = Run("@PI;", text);
      ASSERT_FALSE(o.raised);
      EXPECT_EQ(Show(once), Show(result)) << colours << " " << Show(text);
    }
  }
}

TEST_F(DisplayBuiltins, WaShowsDisplayTextAsSource) {
  const std::string red = Cell(0x80403FF0u);
  // WA writes the value first and its tokens after it, the innermost first. Tokens inside a list
  // stay with their element. Stored numbers are decoded again: Gi's 33 becomes 17. A quote or a
  // 0x10 byte inside text is dropped, and a lone 0x05 yields nothing.
  const BuiltinCase cases[] = {
      {"WA", Bytes({0x05, 0x59}) + "Hello", "\"Hello\"@Fr", 0},
      {"WA", L("~"), "@NL", 0},
      {"WA", Bytes({0x05, 0x59}) + L("{a|b}"), "{\"a\",\"b\"}@Fr", 0},
      {"WA", Bytes({0x05, 146, 'x', 0x03, 0x05, 147, 'y'}), "\"x\"@Ml,\"y\"@Mx", 0},
      {"WA", L("{") + Bytes({0x05, 146}) + L("x|y}"), "{\"x\"@Ml,\"y\"}", 0},
      // The token further left was applied later.
      {"WA", Bytes({0x05, 36, 0x05, 89}) + "Hello", "\"Hello\"@Fr@Bd", 0},
      {"WA", Bytes({0x05, 175, 'a'}) + "x", "\"x\"@Va", 0},
      {"WA", Bytes({0x05, 217}) + red + "x", "\"x\"@Mb(\"r255g000b000\")", 0},
      {"WA", Bytes({0x09, 33}), "\"17\"@Gi", 0},
      {"WA", Bytes({0x08, 165}) + "x", "\"x\"@Db@Do", 0},
      {"WA", "\x06x", "\"x\"@Ao", 0},
      {"WA", Bytes({0x05, 24}) + "\x01" + red + "\x03" + Cell(0xFFFFFFFFu) + "\x02",
       "{\"r255g0b0\",\"t\"}@CI@CO", 0},
      {"WA", Bytes({0x05, 5}) + "x", "\"x\"@?%", 0},
      {"WA", "a\"b\x10" "c", "\"abc\"", 0},
      {"WA", Bytes({0x05}), "", 0},
  };
  for (const BuiltinCase& c : cases) Check(c);
}

// What WA writes is source: run as code it gives the display text back.
TEST_F(DisplayBuiltins, WaTextRunsBackToTheSameTokens) {
  const char* programs[] = {
      "\"Hello\"@Fr@Bd", "{\"a\",\"b\"@Tb}@Fr@Ah", "\"x\"@Va@Jz", "{{\"p\",\"q\"}@Db,\"r\"}@Av",
      "\"x\"@Mb(\"r\",255,\"g\",16,\"b\",1)", "\"7\"@Gi", "\"x\"@Ao@Ml"};
  for (const char* program : programs) {
    ASSERT_FALSE(Run(std::string(program) + ";").raised) << program;
    // Saved before the next Run replaces result; the final comparison needs these bytes.
    std::string image = result;
    ASSERT_FALSE(Run("@WA;", image).raised) << program;
    std::string text = result;
    ASSERT_FALSE(Run(text + ";").raised) << text;
    // Compares the bytes and not the source, since WA may spell a call differently: six Mb
    // arguments come back as one text.
    EXPECT_EQ(Show(result), Show(image)) << program << " -> " << text;
  }
}

TEST_F(DisplayBuiltins, OffsetsAndPendingScroll) {
  RegionMouseOffsets[0] = 12;
  // Above the signed 32-bit range, so HB must print the offset as unsigned.
  RegionMouseOffsets[1] = 4000000000u;
  Check({"HB", "", L("{12|4000000000}"), 0});
  struct Case {
    std::string in;
    int32_t first, second;
  } cases[] = {{L("{10|20}"), 10, 20}, {L("{|20}"), -1, 20}, {L("{10}"), 10, -1},
               {"10", -1, -1},        {"", -2, -1},        {L("{x|5y}"), -1, 5}};
  for (const Case& c : cases) {
    // Starting from -1, an expected -1 means the part was missing, not a number, or left alone. An
    // empty value puts -2 in the first, and digits before other text still count: 5y gives 5.
    RegionBPendingScroll[0] = RegionBPendingScroll[1] = -1;
    ASSERT_FALSE(OnStack("TB", c.in).raised);
    EXPECT_EQ(result, "");
    EXPECT_EQ(RegionBPendingScroll[0], c.first) << Show(c.in);
    EXPECT_EQ(RegionBPendingScroll[1], c.second) << Show(c.in);
  }
}

}  // namespace
}  // namespace testing_support
}  // namespace vorka
