// Reviewed pixel maps of the rounded frames of lettered styles C (soft
// corners), N (hard corners) and X (3D), drawn by Pi in programs run by
// Vorka.exe and read back with Qi. Each frame's element is a 12 x 10 box
// laid over a 24 x 20 blue box, so the whole frame lies inside the picture.
//
// How the maps follow from the layout and the frame rules:
// - C and N are inner edges: they keep 1 on every side of the element (a
//   14 x 12 element, centred at (5, 4)) and their frame goes one pixel
//   beyond it: a 16 x 14 octagon at (4, 3).
// - X is an outer edge, a frame around the whole cell: in the overlay the
//   cell is the whole 24 x 20 box, which keeps 2 on every side, and the
//   frame covers it: a 24 x 20 octagon at (0, 0).
// - The octagon has its corners cut by two pixels: the top and bottom rows
//   from x 2 to width - 3, the side columns from y 2 to height - 3, one
//   diagonal pixel between them at each corner.
// - C blends six pixels a corner towards its colour (the three cut off
//   outside the diagonal, the three just inside it), N the three outside;
//   a blend is the channel average of the blue beneath and the colour.
// - X draws the octagon in its first colour, the highlight (second colour)
//   inside the top and left sides, the shadow (third) inside the bottom and
//   right sides, from 2 to width - 3 (height - 3 down the sides); its cut
//   corners stay blue.
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "picture_files.h"
#include "process.h"
#include "vorka_program.h"

namespace {

constexpr uint32_t kBlue = 0xD4D4FFu;  // Bb

uint32_t Average(uint32_t a, uint32_t b) {
  uint32_t o = 0;
  for (int sh = 0; sh <= 16; sh += 8) o |= ((((a >> sh) & 0xFF) + ((b >> sh) & 0xFF)) / 2) << sh;
  return o;
}

// The 24 x 20 picture a map centred in it gives: '.' blue, '#' the first
// colour, '+' its blend with blue, 'h' and 's' the second and third.
std::vector<uint32_t> Expected(const std::vector<std::string>& map, const uint32_t colours[3]) {
  std::vector<uint32_t> out(24 * 20, kBlue);
  int h = static_cast<int>(map.size()), w = static_cast<int>(map[0].size());
  int ox = (24 - w) / 2, oy = (20 - h) / 2;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint32_t& px = out[static_cast<size_t>(y + oy) * 24 + x + ox];
      switch (map[static_cast<size_t>(y)][static_cast<size_t>(x)]) {
        case '#': px = colours[0]; break;
        case '+': px = Average(kBlue, colours[0]); break;
        case 'h': px = colours[1]; break;
        case 's': px = colours[2]; break;
        default: break;
      }
    }
  return out;
}

// An octagon of width x height: rows 0, 1 and 2 as given (row 1 mirrored
// into row height - 2 by `secondBottom`), the side rows between.
std::vector<std::string> Octagon(int height, const std::string& edgeRow, const std::string& secondRow,
                                 const std::string& thirdRow, const std::string& sideRow,
                                 const std::string& secondBottom) {
  std::vector<std::string> m = {edgeRow, secondRow, thirdRow};
  for (int y = 3; y < height - 3; ++y) m.push_back(sideRow);
  m.push_back(thirdRow);
  m.push_back(secondBottom);
  m.push_back(edgeRow);
  return m;
}

// The BMPs a program printed, each followed by '#'.
std::vector<vtest::BmpPixels> Pictures(const std::string& out) {
  std::vector<vtest::BmpPixels> pictures;
  size_t k = 0;
  while (k + 6 <= out.size() && out.compare(k, 2, "BM") == 0) {
    uint32_t n = 0;
    for (int b = 5; b >= 2; --b) n = n << 8 | static_cast<uint8_t>(out[k + b]);
    if (k + n > out.size()) break;
    pictures.push_back(vtest::ReadBmp24(out.substr(k, n)));
    k += n + 1;
  }
  return pictures;
}

TEST(FrameGoldens, LetteredRoundFramesMatchTheirReviewedMaps) {
  const uint32_t x3[3] = {0x0000A0u, 0xFAFA00u, 0x5A005Au};
  std::string code =
      "{\"C\",\"r200g0b0\"}@Vc@Ig,{\"N\",\"r0g120b0\"}@Vn@Ig,"
      "{\"X\",\"r0g0b160\",\"r250g250b0\",\"r90g0b90\"}@Vx@Ig,";
  for (char letter : {'c', 'n', 'x'})
    code += std::string("{{20,24}@IO@Bb,{10,12}@IO@V") + letter + "}@Pi@Qi@Px,\"#\"@Px,";
  code += ";";
  std::string codeset = vtest::PackMember0("vorka_frame_goldens", code);
  ASSERT_FALSE(codeset.empty());
  vtest::ProcessResult r = vtest::RunVorka(codeset);
  ASSERT_EQ(r.exitCode, 0u) << r.err;
  std::vector<vtest::BmpPixels> p = Pictures(r.out);
  ASSERT_EQ(p.size(), 3u) << r.out.size();

  const std::vector<std::string> soft = Octagon(14, "++############++", "+#+..........+#+", "#++..........++#",
                                                "#..............#", "+#+..........+#+");
  const std::vector<std::string> hard = Octagon(14, "++############++", "+#............#+", "#..............#",
                                                "#..............#", "+#............#+");
  const std::vector<std::string> threeD =
      Octagon(20, "..####################..", ".#hhhhhhhhhhhhhhhhhhhh#.", "#h....................s#",
              "#h....................s#", ".#ssssssssssssssssssss#.");
  struct Case {
    const char* what;
    const std::vector<std::string>* map;
    const uint32_t* colours;
  };
  const uint32_t red[3] = {0xC80000u, 0, 0}, green[3] = {0x007800u, 0, 0};
  const Case cases[] = {{"C", &soft, red}, {"N", &hard, green}, {"X", &threeD, x3}};
  for (size_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(cases[k].what);
    ASSERT_EQ(p[k].w, 24);
    ASSERT_EQ(p[k].h, 20);
    std::vector<uint32_t> want = Expected(*cases[k].map, cases[k].colours);
    int differ = 0;
    for (int y = 0; y < 20; ++y)
      for (int x = 0; x < 24; ++x)
        if (p[k].at(x, y) != want[static_cast<size_t>(y) * 24 + x]) {
          if (++differ <= 8) ADD_FAILURE() << "(" << x << "," << y << ") " << std::hex << p[k].at(x, y) << " want "
                                           << want[static_cast<size_t>(y) * 24 + x];
        }
    EXPECT_EQ(differ, 0);
    if (differ) {
      std::string m;
      for (int y = 0; y < 20; ++y) {
        for (int x = 0; x < 24; ++x) {
          uint32_t v = p[k].at(x, y);
          m += v == kBlue ? '.' : v == cases[k].colours[0] ? '#' : v == Average(kBlue, cases[k].colours[0]) ? '+'
               : v == cases[k].colours[1] ? 'h' : v == cases[k].colours[2] ? 's' : '?';
        }
        m += '\n';
      }
      ADD_FAILURE() << "\n" << m;
    }
  }
}

}  // namespace
