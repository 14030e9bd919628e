// The shared item scroll bar of programs run by Vorka.exe: the driver moves
// the real pointer over region B until the bar appears over an SB item,
// then works it with real input; the program prints the selection events
// and the paths (ending with the new position) they carry.
#include <windows.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "process.h"
#include "ui_driver.h"
#include "vorka_program.h"

namespace {

constexpr uint32_t kRed = 0xFFD4D4u;  // Br

std::string Quote(std::string s) {
  for (char& c : s)
    if (c == '\\') c = '/';
  return "\"" + s + "\"";
}

std::string Plugin() {
  std::string path = vtest::TempFolder() + "vpgui_itemscroll.dll";
  vtest::PlacePluginCopy(vtest::WinePath(VORKA_TEST_PLUGIN_DLL), path);
  return path;
}

// Waits for the next selection event (28), passing over any other, and
// prints its code and path; an exit request ends the wait.
std::string TakeSelection() { return "DO{@RK~=28 0},\"28;\"@Px,@HK@Px,\";\"@Px,"; }

struct BarRun {
  vtest::ProcessResult result;
  std::thread runner;
  HWND main = nullptr, body = nullptr;
  vtest::ReadBack shown;
  bool ready = false;

  // `items` is region B's image; the program reads B back into `file`,
  // then runs `rest`.
  BarRun(const std::string& name, const std::string& items, const std::string& file, const std::string& rest) {
    DeleteFileA(file.c_str());
    std::string code = Quote(Plugin()) + "@Xa,@OW,@TW,262@JK," + items + "@Wb," + Quote("b|" + file) + "@aY," + rest;
    std::string codeset = vtest::PackMember0("vorka_itemscroll_" + name, code);
    EXPECT_FALSE(codeset.empty());
    runner = std::thread([this, codeset] { result = vtest::RunVorka(codeset, "", {}, 40000); });
    body = vtest::WaitForBodyWindow(&main);
    ready = body && vtest::WaitForReadBack(file, body, &shown);
    if (ready) {
      vtest::BringToFront(main);
      Sleep(100);
    }
  }
  std::string Finish() {
    runner.join();
    return vtest::Notation(result.out);
  }
  HWND Bar() const { return FindWindowExA(body, nullptr, "ScrollBar", nullptr); }
  bool BarShown() const {
    HWND bar = Bar();
    return bar && IsWindowVisible(bar);
  }
  // The bar's rectangle in B's client area.
  RECT BarRect() const {
    RECT r = {};
    GetWindowRect(Bar(), &r);
    MapWindowPoints(nullptr, body, reinterpret_cast<POINT*>(&r), 2);
    return r;
  }
  // Moves the pointer over the shown image in 4-pixel steps; answers the
  // distinct rectangles the bar took (stopping at the first when `first`).
  std::set<std::pair<int, int>> Scan(bool first) {
    std::set<std::pair<int, int>> seen;
    // The image's items lie around the red marker item the images start
    // with.
    int rx = 0, ry = 0;
    if (!shown.Find(kRed, &rx, &ry)) return seen;
    for (int y = ry; y < shown.h && y < ry + 160; y += 5)
      for (int x = std::max(0, rx - 60); x < shown.w && x < rx + 260; x += 5) {
        vtest::MouseMoveTo(body, x, y);
        Sleep(15);
        if (!BarShown()) continue;
        RECT r = BarRect();
        seen.insert({r.left, r.top});
        if (first) return seen;
        // Off the bar again, so the next item shows it afresh.
        x = r.right + 1;
      }
    return seen;
  }
};

// Waits up to about 10 s for the file.
bool WaitForFile(const std::string& file) {
  for (int k = 0; k < 400; ++k) {
    if (GetFileAttributesA(file.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
    Sleep(25);
  }
  return false;
}

// Over a row of a red item and two SB items, only the one whose total - 1
// reaches its visible count gets the bar, laid over the item; the line
// arrows and the top and bottom codes post presses on that item whose path
// ends with the new position; an arrow at the end posts nothing.
TEST(ItemScrollBar, HoverShowsTheBarAndItsStepsPostTheNewPosition) {
  std::string file = vtest::TempFolder() + "vorka_itemscroll_steps.rgb";
  // Every event until the window closes: the selections are picked out of
  // them, since a change of the foreground window under load adds 261/262.
  BarRun run("steps", "{{40,100}@IO@Br,{10,10,0}@SB,{100,10,0}@SB}@Ah", file,
             "DO{@RK^e e@Px,\";\"@Px,@HK@Px,\";\"@Px},@CW;");
  std::set<std::pair<int, int>> seen;
  if (run.ready) seen = run.Scan(false);
  RECT r = {};
  bool shown = false;
  if (seen.size() == 1) {
    // Back onto the item that shows it.
    vtest::MouseMoveTo(run.body, seen.begin()->first + 1, seen.begin()->second + 1);
    for (int k = 0; k < 250 && !(shown = run.BarShown()); ++k) Sleep(20);
  }
  if (shown) {
    r = run.BarRect();
    HWND bar = run.Bar();
    vtest::ClickAt(run.body, (r.left + r.right) / 2, r.bottom - 3);  // line down: 1
    vtest::ClickAt(run.body, (r.left + r.right) / 2, r.bottom - 3);  // 2
    vtest::ClickAt(run.body, (r.left + r.right) / 2, r.top + 3);     // line up: 1
    Sleep(200);
    PostMessageA(run.body, WM_VSCROLL, SB_BOTTOM, reinterpret_cast<LPARAM>(bar));  // 90
    PostMessageA(run.body, WM_VSCROLL, SB_LINEDOWN, reinterpret_cast<LPARAM>(bar));  // at the end: nothing
    PostMessageA(run.body, WM_VSCROLL, SB_TOP, reinterpret_cast<LPARAM>(bar));  // 0
    PostMessageA(run.body, WM_VSCROLL, SB_ENDSCROLL, reinterpret_cast<LPARAM>(bar));
  }
  Sleep(300);
  if (run.main) PostMessageA(run.main, WM_CLOSE, 0, 0);
  std::string all = run.Finish();
  std::string out;
  for (size_t at = 0; at < all.size();) {
    size_t code = all.find(';', at);
    if (code == std::string::npos) break;
    size_t path = all.find(';', code + 1);
    if (path == std::string::npos) break;
    if (all.compare(at, code - at, "28") == 0) out += all.substr(at, path + 1 - at);
    at = path + 1;
  }
  ASSERT_TRUE(run.ready);
  ASSERT_FALSE(run.result.timedOut) << all;
  // The {10|10|0} item never shows the bar; the {100|10|0} one does.
  EXPECT_EQ(seen.size(), 1u);
  ASSERT_TRUE(shown);
  EXPECT_EQ(r.bottom - r.top, 2 * GetSystemMetrics(SM_CYVSCROLL));
  EXPECT_EQ(out, "28;{B|2|1};28;{B|2|2};28;{B|2|1};28;{B|2|90};28;{B|2|0};") << run.result.err;
}

// While the user holds the bar's arrow the system's scroll loop runs: the
// program's answer to the first step (publishing B again and reading it
// back, two GUI requests) completes before the arrow is let go, and the
// refresh leaves the bar in place; the wheel over the item moves the
// record's position by 3.
// Each read waits for the next selection, passing over the other events
// (a change of the foreground window under load adds 261/262).
TEST(ItemScrollBar, RequestsCompleteWhileTheArrowIsHeldAndTheWheelSteps) {
  std::string file = vtest::TempFolder() + "vorka_itemscroll_hold.rgb";
  std::string again = vtest::TempFolder() + "vorka_itemscroll_hold2.rgb";
  DeleteFileA(again.c_str());
  std::string items = "{{40,100}@IO@Br,{10,10,0}@SB,{100,10,0}@SB}@Ah";
  BarRun run("hold", items, file,
             TakeSelection() + items + "@Wb," + Quote("b|" + again) + "@aY,97@JK," + TakeSelection() + "97@JK,@CW;");
  std::set<std::pair<int, int>> seen;
  if (run.ready) seen = run.Scan(true);
  bool during = false, kept = false;
  if (!seen.empty()) {
    RECT r = run.BarRect();
    vtest::MouseMoveTo(run.body, (r.left + r.right) / 2, r.bottom - 3);
    vtest::MouseButton(false, true);
    during = WaitForFile(again);
    kept = run.BarShown();
    vtest::MouseButton(false, false);
    Sleep(200);
    PostMessageA(run.main, WM_CHAR, 'a', 0);
    // The wheel towards the user over the item.
    vtest::MouseMoveTo(run.body, (r.left + r.right) / 2, (r.top + r.bottom) / 2);
    Sleep(100);
    INPUT in = {};
    in.type = INPUT_MOUSE;
    in.mi.dwFlags = MOUSEEVENTF_WHEEL;
    in.mi.mouseData = static_cast<DWORD>(-WHEEL_DELTA);
    SendInput(1, &in, sizeof in);
    Sleep(300);
  }
  if (run.main) PostMessageA(run.main, WM_CHAR, 'a', 0);
  std::string out = run.Finish();
  ASSERT_TRUE(run.ready);
  ASSERT_FALSE(seen.empty());
  ASSERT_FALSE(run.result.timedOut) << out;
  EXPECT_TRUE(during);
  EXPECT_TRUE(kept);
  EXPECT_EQ(out, "28;{B|2|1};28;{B|2|3};") << run.result.err;
}

// A refresh of region B (the program publishes it again) hides the shown
// bar; hovering did show it first.
TEST(ItemScrollBar, ARegionRefreshHidesTheBar) {
  std::string file = vtest::TempFolder() + "vorka_itemscroll_refresh.rgb";
  std::string again = vtest::TempFolder() + "vorka_itemscroll_refresh2.rgb";
  DeleteFileA(again.c_str());
  std::string items = "{{40,100}@IO@Br,{100,10,0}@SB}@Ah";
  BarRun run("refresh", items, file, "97@JK," + items + "@Wb," + Quote("b|" + again) + "@aY,97@JK,@CW;");
  std::set<std::pair<int, int>> seen;
  if (run.ready) seen = run.Scan(true);
  bool before = run.BarShown(), written = false;
  if (!seen.empty()) {
    PostMessageA(run.main, WM_CHAR, 'a', 0);
    written = WaitForFile(again);
    Sleep(200);
  }
  bool after = run.BarShown();
  if (run.main) PostMessageA(run.main, WM_CHAR, 'a', 0);
  std::string out = run.Finish();
  ASSERT_TRUE(run.ready);
  ASSERT_FALSE(run.result.timedOut) << out;
  EXPECT_TRUE(before);
  EXPECT_TRUE(written);
  EXPECT_FALSE(after);
}

}  // namespace
