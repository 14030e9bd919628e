// Pictures and plug-in text objects in programs run by Vorka.exe: sizes
// through SZ, pixels through Pi and Qi, the FO window on the screen.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <foldkeep/ztool.h>
#include <gtest/gtest.h>

#include "picture_files.h"
#include "process.h"
#include "vorka_program.h"

namespace {

vtest::ProcessResult RunPaintProgram(const std::string& name, const std::string& code) {
  std::string codeset = vtest::PackMember0("vorka_paint_" + name, code);
  EXPECT_FALSE(codeset.empty());
  return vtest::RunVorka(codeset);
}

// A string literal of program text: each backslash as the \x5c escape.
std::string Literal(const std::string& text) {
  std::string s = "\"";
  for (char c : text) s += c == '\\' ? std::string("\\x5c") : std::string(1, c);
  return s + "\"";
}

// The parts of the output between '#' marks that the code printed, where a
// part may itself hold '#' bytes: BMP parts are cut at their own size.
std::vector<std::string> Parts(const std::string& out, size_t count) {
  std::vector<std::string> parts;
  size_t k = 0;
  while (parts.size() + 1 < count) {
    size_t end;
    if (out.compare(k, 2, "BM") == 0 && k + 6 <= out.size()) {
      uint32_t n = static_cast<uint8_t>(out[k + 2]) | static_cast<uint8_t>(out[k + 3]) << 8 |
                   static_cast<uint8_t>(out[k + 4]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(out[k + 5])) << 24;
      end = k + n;
    } else {
      end = out.find('#', k);
    }
    if (end >= out.size()) break;
    parts.push_back(out.substr(k, end - k));
    k = end + 1;
  }
  parts.push_back(k <= out.size() ? out.substr(k) : "");
  return parts;
}

struct Pixels {
  long w = 0, h = 0;
  std::vector<uint32_t> rgb;  // top-down 0xRRGGBB
};

Pixels FromBmp(const std::string& s) {
  Pixels p;
  if (s.size() < 54 || s[0] != 'B' || s[1] != 'M' || s[28] != 24) return p;
  auto u32 = [&](size_t at) {
    return static_cast<uint32_t>(static_cast<uint8_t>(s[at]) | static_cast<uint8_t>(s[at + 1]) << 8 |
                                 static_cast<uint8_t>(s[at + 2]) << 16 | static_cast<uint8_t>(s[at + 3]) << 24);
  };
  long w = static_cast<long>(u32(18)), h = static_cast<long>(u32(22));
  size_t stride = (3 * static_cast<size_t>(w) + 3) & ~size_t{3};
  if (s.size() != 54 + stride * h) return p;
  p.w = w;
  p.h = h;
  for (long y = 0; y < h; ++y)
    for (long x = 0; x < w; ++x) {
      size_t at = 54 + (h - 1 - y) * stride + 3 * x;
      p.rgb.push_back(static_cast<uint8_t>(s[at + 2]) << 16 | static_cast<uint8_t>(s[at + 1]) << 8 | static_cast<uint8_t>(s[at]));
    }
  return p;
}

class PicturesInPrograms : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ZToolInitialize(0); }
};

// A BMP measures its pixel size and renders pixel for pixel, from a plain
// name and from the same picture as an encrypted "KxEF\" file; a garbage
// file measures 0 x 0.
TEST_F(PicturesInPrograms, ABmpRendersExactlyAlsoFromAnEncryptedName) {
  std::string dir = vtest::TempFolder();
  std::string plain = dir + "vorka_paint_pic.bmp", enc = "KxEF\\" + dir + "vorka_paint_pic.enc",
              garbage = dir + "vorka_paint_garbage.jpg";
  std::string bmp = vtest::BmpBytes(9, 6, vtest::PatternPixel);
  ASSERT_TRUE(vtest::WriteBytes(plain, bmp));
  ASSERT_TRUE(vtest::WriteBytes(garbage, std::string(200, 'g')));
  HANDLE h = ZToolCreateFileA(enc.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD done = 0;
  ZToolWriteFile(h, bmp.data(), static_cast<DWORD>(bmp.size()), &done, nullptr);
  ZToolCloseHandle(h);
  ASSERT_EQ(done, bmp.size());
  // On disk the encrypted copy is not the picture.
  EXPECT_NE(vtest::ReadBytes(dir + "vorka_paint_pic.enc"), bmp);
  std::string code;
  for (const std::string& name : {plain, enc, garbage}) code += Literal(name) + "@SO@SZ@Px,\"#\"@Px,";
  code += Literal(plain) + "@SO@Pi@Qi@Px,\"#\"@Px," + Literal(enc) + "@SO@Pi@Qi@Px;";
  vtest::ProcessResult r = RunPaintProgram("bmp", code);
  ASSERT_EQ(r.exitCode, 0u) << r.err;
  std::vector<std::string> parts = Parts(r.out, 5);
  ASSERT_EQ(parts.size(), 5u);
  EXPECT_EQ(vtest::Notation(parts[0]), "{9|6}");
  EXPECT_EQ(vtest::Notation(parts[1]), "{9|6}");
  EXPECT_EQ(vtest::Notation(parts[2]), "{0|0}");
  for (int k : {3, 4}) {
    SCOPED_TRACE(k);
    Pixels p = FromBmp(parts[k]);
    ASSERT_EQ(p.w, 9);
    ASSERT_EQ(p.h, 6);
    for (int y = 0; y < 6; ++y)
      for (int x = 0; x < 9; ++x) ASSERT_EQ(p.rgb[y * 9 + x], vtest::PatternPixel(x, y)) << x << "," << y;
  }
  ZToolDeleteFileA(enc.c_str());
  DeleteFileA(plain.c_str());
  DeleteFileA(garbage.c_str());
}

// A copy of the test plug-in that runs its commands on the GUI thread.
std::string GuiPluginCopy() {
  std::string path = vtest::TempFolder() + "vpgui_paint.dll";
  vtest::PlacePluginCopy(vtest::WinePath(VORKA_TEST_PLUGIN_DLL), path);
  return path;
}

// The stand-in's handler measures "hello" as 30 x 9 and fills three pixels
// past its box: the fill lands at the box (viewport) and stops at it (clip).
TEST(TextObjects, AreMeasuredAndDrawnClippedAtTheirBox) {
  const std::string image = "{{5,12}@IO@Br,\"hello\"@FO@Ja,{5,12}@IO@Bb}@Ah";
  vtest::ProcessResult r = RunPaintProgram("fo_draw", Literal(GuiPluginCopy()) + "@Xa,\"x\"@.A[TextObjects]@Px,\"#\"@Px,\"hello\"@FO@Ja@SZ@Px,\"#\"@Px," +
                                              image + "@Pi@Qi@Px,\"#\"@Px,\"x\"@.A[TextObjectLog]@Px;");
  ASSERT_EQ(r.exitCode, 0u) << r.err;
  std::vector<std::string> parts = Parts(r.out, 4);
  ASSERT_EQ(parts.size(), 4u) << vtest::Notation(r.out);
  EXPECT_EQ(parts[0], "1");  // service 9 took the handler
  EXPECT_EQ(vtest::Notation(parts[1]), "{30|9}");
  Pixels p = FromBmp(parts[2]);
  ASSERT_EQ(p.w, 54);
  ASSERT_EQ(p.h, 9);
  for (int y = 0; y < 9; ++y)
    for (int x = 12; x < 42; ++x) ASSERT_EQ(p.rgb[y * 54 + x], 0x0AC81Eu) << x << "," << y;
  for (int x = 0; x < 12; ++x) EXPECT_EQ(p.rgb[4 * 54 + x], 0xFFD4D4u) << x;
  for (int x = 42; x < 54; ++x) EXPECT_EQ(p.rgb[4 * 54 + x], 0xD4D4FFu) << x;
  // Two objects made (SZ, Pi), each measured once, one drawn, none placed,
  // and both released when their rendering ended.
  EXPECT_EQ(parts[3].substr(0, 10), "2,2,1,0,2,") << parts[3];
}

// In region B an interactive object (EO) takes the FO window over its box:
// shown, of the box's size, where the centred image puts the box.
TEST(TextObjects, ArePlacedInTheFoWindowOverTheirBox) {
  std::string file = vtest::TempFolder() + "vorka_paint_fo.rgb";
  vtest::ProcessResult r = RunPaintProgram("fo_place", Literal(GuiPluginCopy()) + "@Xa,\"x\"@.A[TextObjects]@Px,\"#\"@Px,@OW,@TW,\"window\"@FO@Ja@EO@Wb," +
                                               Literal("b|" + file) + "@aY@Px,\"#\"@Px,\"x\"@.A[TextObjectLog]@Px,\"#\"@Px," +
                                               "{1,1}@IO@Pi@Px,\"#\"@Px,\"x\"@.A[TextObjectLog]@Px;");
  ASSERT_EQ(r.exitCode, 0u) << r.err;
  std::vector<std::string> parts = Parts(r.out, 5);
  ASSERT_EQ(parts.size(), 5u) << vtest::Notation(r.out);
  // A rendering by Pi in between releases its own objects only: the window
  // stays.
  EXPECT_EQ(parts[4].substr(parts[4].find("x9,"), 5), "x9,1,") << parts[4];
  long created, measured, drawn, placed, released, fo, w, h, shown, x, y, bw, bh;
  ASSERT_EQ(sscanf(parts[2].c_str(), "%ld,%ld,%ld,%ld,%ld,%ld,%ldx%ld,%ld,%ld,%ld,%ld,%ld", &created, &measured, &drawn,
                   &placed, &released, &fo, &w, &h, &shown, &x, &y, &bw, &bh),
            13)
      << parts[2];
  EXPECT_GE(placed, 1);
  EXPECT_EQ(fo, 1);
  EXPECT_EQ(w, 36);
  EXPECT_EQ(h, 9);
  EXPECT_EQ(shown, 1);
  EXPECT_EQ(x, (bw - 36) / 2);
  EXPECT_EQ(y, (bh - 9) / 2);
  DeleteFileA(file.c_str());
}

}  // namespace

namespace {

// A ".png" name (any case) goes to the image plug-in that Im bound: its
// page measures 6 x 4 and is drawn from the slot it filled; every page
// opened is released again. Without the binding the name draws nothing.
TEST(PngPictures, GoThroughTheBoundImagePlugin) {
  std::string plugin = vtest::TempFolder() + "vpimage_paint.dll";
  vtest::PlacePluginCopy(vtest::WinePath(VORKA_TEST_IMAGE_PLUGIN_DLL), plugin);
  vtest::ProcessResult r = RunPaintProgram(
      "png", Literal(plugin) + "@Xa,\"a.PNG\"@SO@SZ@Px,\"#\"@Px,{\"SO\",\"png\",\"a\"}@Im,\"a.pNg\"@SO@SZ@Px,\"#\"@Px,"
                               "\"b.png\"@SO@Pi@Qi@Px,\"#\"@Px,\"x\"@aC@Px;");
  ASSERT_EQ(r.exitCode, 0u) << r.err;
  std::vector<std::string> parts = Parts(r.out, 4);
  ASSERT_EQ(parts.size(), 4u) << vtest::Notation(r.out);
  EXPECT_EQ(vtest::Notation(parts[0]), "{0|0}");
  EXPECT_EQ(vtest::Notation(parts[1]), "{6|4}");
  Pixels p = FromBmp(parts[2]);
  ASSERT_EQ(p.w, 6);
  ASSERT_EQ(p.h, 4);
  for (uint32_t v : p.rgb) ASSERT_EQ(v, 0x1E3C5Au);
  // The measure, Pi's measure and its paint: three pages, all released.
  EXPECT_EQ(parts[3], "3,3");
}

}  // namespace

namespace {

uint32_t Lighten(uint32_t c) {
  uint32_t o = 0;
  for (int s = 0; s <= 16; s += 8) o |= ((((c >> s) & 0xFF) + 256) / 2) << s;
  return o;
}
uint32_t Darken(uint32_t c) {
  uint32_t o = 0;
  for (int s = 0; s <= 16; s += 8) o |= (((c >> s) & 0xFF) * 75 / 100) << s;
  return o;
}

// Es and Er around a Br box, rendered by Pi: the top and left lines in the
// shadow pen (sunken) or the highlight pen (raised), the bottom and right
// lines, one pixel inside, in the other; both pens come from the system's
// inactive-caption colour.
TEST(Frames, BevelLinesInProgramsCarryTheFramePens) {
  vtest::ProcessResult r = RunPaintProgram("bevel", "{10,12}@IO@Br@Es@Pi@Qi@Px,\"#\"@Px,{10,12}@IO@Br@Er@Pi@Qi@Px;");
  ASSERT_EQ(r.exitCode, 0u) << r.err;
  std::vector<std::string> parts = Parts(r.out, 2);
  ASSERT_EQ(parts.size(), 2u);
  COLORREF b = GetSysColor(COLOR_GRADIENTINACTIVECAPTION);
  uint32_t base = GetRValue(b) << 16 | GetGValue(b) << 8 | GetBValue(b);
  uint32_t shadow = Darken(base), highlight = Lighten(Lighten(Lighten(Lighten(base))));
  for (int k = 0; k < 2; ++k) {
    SCOPED_TRACE(k);
    Pixels p = FromBmp(parts[k]);
    ASSERT_EQ(p.w, 14);
    ASSERT_EQ(p.h, 12);
    uint32_t tl = k == 0 ? shadow : highlight, br = k == 0 ? highlight : shadow;
    for (int x = 0; x < 14; ++x) {
      EXPECT_EQ(p.rgb[x], tl) << x;
      EXPECT_EQ(p.rgb[11 * 14 + x], br) << x;
    }
    for (int y = 1; y < 11; ++y) {
      EXPECT_EQ(p.rgb[y * 14], tl) << y;
      EXPECT_EQ(p.rgb[y * 14 + 13], br) << y;
    }
    EXPECT_EQ(p.rgb[5 * 14 + 6], 0xFFD4D4u);
  }
}

}  // namespace

namespace {

// Lettered styles defined through Ig and drawn by Pi: a "P" style's four
// sides each in its own colour (left, top, right, bottom, so the top line
// owns the top corners and the bottom line the bottom ones), an "R"
// style's rounded 3D frame over the two pixels it keeps, and a "B"
// style's background.
TEST(Frames, LetteredStylesDrawTheirFramesAndFills) {
  const std::string define =
      "{\"P\",\"r255g0b0\",\"r0g255b0\",\"r0g0b255\",\"r255g255b0\"}@Va@Ig,"
      "{\"R\",\"r255g0b0\",\"r0g255b0\",\"r0g0b255\"}@Vr@Ig,{\"B\",\"r10g20b30\"}@Vb@Ig,";
  vtest::ProcessResult r = RunPaintProgram(
      "letters", define + "{10,12}@IO@Br@Va@Pi@Qi@Px,\"#\"@Px,{10,12}@IO@Br@Vr@Pi@Qi@Px,\"#\"@Px,"
                          "{10,12}@IO@Vb@Pi@Qi@Px;");
  ASSERT_EQ(r.exitCode, 0u) << r.err;
  std::vector<std::string> parts = Parts(r.out, 3);
  ASSERT_EQ(parts.size(), 3u);
  const uint32_t red = 0xFF0000, green = 0x00FF00, blue = 0x0000FF, yellow = 0xFFFF00, br = 0xFFD4D4;

  Pixels p = FromBmp(parts[0]);
  ASSERT_EQ(p.w, 14);
  ASSERT_EQ(p.h, 12);
  auto at = [&](const Pixels& q, int x, int y) { return q.rgb[static_cast<size_t>(y * q.w + x)]; };
  for (int y = 1; y < 11; ++y) {
    EXPECT_EQ(at(p, 0, y), red) << y;
    EXPECT_EQ(at(p, 13, y), blue) << y;
  }
  for (int x = 0; x < 14; ++x) {
    EXPECT_EQ(at(p, x, 0), x == 13 ? blue : green) << x;
    EXPECT_EQ(at(p, x, 11), yellow) << x;
  }
  EXPECT_EQ(at(p, 6, 5), br);

  p = FromBmp(parts[1]);
  ASSERT_EQ(p.w, 16);
  ASSERT_EQ(p.h, 14);
  for (int x = 2; x < 14; ++x) {
    EXPECT_EQ(at(p, x, 0), red) << x;
    EXPECT_EQ(at(p, x, 1), green) << x;
    EXPECT_EQ(at(p, x, 12), blue) << x;
    EXPECT_EQ(at(p, x, 13), red) << x;
  }
  EXPECT_EQ(at(p, 7, 6), br);

  p = FromBmp(parts[2]);
  ASSERT_EQ(p.w, 12);
  ASSERT_EQ(p.h, 10);
  for (uint32_t c : p.rgb) EXPECT_EQ(c, 0x0A141Eu);
}

}  // namespace
