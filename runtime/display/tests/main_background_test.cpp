// The notification window (NW) of a program run by Vorka.exe, read from
// the screen: its client area around the region is painted in the
// regions' background colour, and the three outer pixels of each corner
// carry the colour key, so the screen shows what lies beneath there.
#include <windows.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "process.h"
#include "vorka_program.h"

namespace {

// The screen's pixels in r, rows from the top.
std::vector<COLORREF> ScreenArea(const RECT& r) {
  std::vector<COLORREF> out;
  HDC screen = GetDC(nullptr);
  for (int y = r.top; y < r.bottom; ++y)
    for (int x = r.left; x < r.right; ++x) out.push_back(GetPixel(screen, x, y));
  ReleaseDC(nullptr, screen);
  return out;
}

TEST(MainBackground, NotificationWindowCornersShowWhatLiesBeneath) {
  RECT work = {};
  SystemParametersInfoA(SPI_GETWORKAREA, 0, &work, 0);
  // Where the window will stand (bottom right less 6, 96 x 66 for this
  // content): the screen there before it opens.
  const RECT at = {work.right - 6 - 96, work.bottom - 6 - 66, work.right - 6, work.bottom - 6};
  const std::vector<COLORREF> before = ScreenArea(at);
  vtest::ProcessResult result;
  std::string codeset = vtest::PackMember0(
      "vorka_nw_corners", "@OW,@TW,{60,90}@NW,\"n\"@Wb,@TW,1000@PT,1000@PT,\"\"@NW,@CW;");
  ASSERT_FALSE(codeset.empty());
  std::thread runner([&] { result = vtest::RunVorka(codeset, "", {}, 30000); });
  HWND nw = nullptr;
  BYTE alpha = 0;
  for (int k = 0; k < 400 && alpha != 191; ++k) {
    Sleep(5);
    if (!nw) nw = FindWindowA("VorkaJX Modal(5)", "Software by TALVORIN");
    COLORREF key;
    DWORD flags;
    if (nw && !GetLayeredWindowAttributes(nw, &key, &alpha, &flags)) alpha = 0;
  }
  RECT client = {};
  POINT origin = {0, 0};
  std::vector<COLORREF> after;
  if (nw) {
    Sleep(200);  // the last paint after the fade
    GetClientRect(nw, &client);
    ClientToScreen(nw, &origin);
    after = ScreenArea(at);
  }
  runner.join();
  ASSERT_NE(nw, nullptr) << result.err;
  ASSERT_EQ(result.exitCode, 0u) << result.err;
  ASSERT_EQ(after.size(), before.size());
  // Client point (x, y) in the sampled area.
  auto index = [&](int x, int y) { return static_cast<size_t>(origin.y + y - at.top) * 96 + (origin.x + x - at.left); };
  ASSERT_GE(origin.x, at.left);
  ASSERT_GE(origin.y, at.top);
  ASSERT_LE(origin.x + client.right, at.right);
  ASSERT_LE(origin.y + client.bottom, at.bottom);
  size_t border = index(client.right / 2, 1);
  if (after[border] == before[border])
    GTEST_SKIP() << "the screen shows " << std::hex << after[border] << " over the window's border area as before "
                 << "it opened: the layered window's pixels are not on the screen";
  const int x1 = client.right - 1, y1 = client.bottom - 1;
  const POINT marked[] = {{0, 0}, {1, 0}, {0, 1}, {x1, 0}, {x1 - 1, 0}, {x1, 1},
                          {0, y1}, {1, y1}, {0, y1 - 1}, {x1, y1}, {x1 - 1, y1}, {x1, y1 - 1}};
  for (const POINT& p : marked) {
    size_t k = index(p.x, p.y);
    EXPECT_EQ(after[k], before[k]) << p.x << "," << p.y << std::hex << ": " << after[k] << " over " << before[k];
  }
  // Beside the marks the window's own colour shows.
  for (const POINT& p : {POINT{1, 1}, POINT{2, 0}, POINT{x1 - 1, y1 - 1}}) {
    size_t k = index(p.x, p.y);
    EXPECT_NE(after[k], before[k]) << p.x << "," << p.y;
  }
}

}  // namespace
