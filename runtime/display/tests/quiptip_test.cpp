// The Quiptip of programs run by Vorka.exe: the driver rests the pointer on
// an item that carries a tooltip (the second element of an OO list) with
// SendInput, finds the tooltip window on the screen and reads it back from
// the screen; the program prints the same tooltip rendered by Pi and Qi, so
// the two pictures must agree pixel for pixel.
#include <windows.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "picture_files.h"
#include "process.h"
#include "ui_driver.h"
#include "vorka_program.h"

namespace {

constexpr uint32_t kBlue = 0xD4D4FFu;  // Bb
constexpr uint32_t kRed = 0xFFD4D4u;   // Br

std::string ReadBackPlugin() {
  std::string path = vtest::TempFolder() + "vpgui_quiptip.dll";
  vtest::PlacePluginCopy(vtest::WinePath(VORKA_TEST_PLUGIN_DLL), path);
  std::string quoted = "\"";
  for (char c : path) quoted += c == '\\' ? '/' : c;
  return quoted + "\"";
}

// The tooltip window of the runtime whose main window is `main`.
HWND FindQuiptip(HWND main) {
  for (HWND w = FindWindowExA(nullptr, nullptr, "VorkaJX Quiptip", nullptr); w;
       w = FindWindowExA(nullptr, w, "VorkaJX Quiptip", nullptr))
    if (GetWindow(w, GW_OWNER) == main) return w;
  return nullptr;
}

// Polls for the window's visibility to become `visible` (about 5 s).
bool WaitVisible(HWND w, bool visible) {
  for (int k = 0; k < 250; ++k) {
    if (!w || ((IsWindowVisible(w) != FALSE) == visible)) return w != nullptr;
    Sleep(20);
  }
  return false;
}

using Picture = vtest::BmpPixels;

// The client area of a window as the screen shows it.
Picture FromScreen(HWND w) {
  Picture p;
  RECT r;
  GetClientRect(w, &r);
  POINT o = {0, 0};
  ClientToScreen(w, &o);
  p.w = r.right;
  p.h = r.bottom;
  HDC screen = CreateDCA("DISPLAY", nullptr, nullptr, nullptr);
  for (int y = 0; y < p.h; ++y)
    for (int x = 0; x < p.w; ++x) {
      COLORREF c = GetPixel(screen, o.x + x, o.y + y);
      p.rgb.push_back(GetRValue(c) << 16 | GetGValue(c) << 8 | GetBValue(c));
    }
  DeleteDC(screen);
  return p;
}

// `n` times: take an event and print its code and ';'.
std::string TakeEvents(int n) {
  std::string take;
  for (int k = 0; k < n; ++k) take += "@RK@Px,\";\"@Px,";
  return take;
}

// Region B: a blue item without a tooltip above a red one whose OO list
// gives `tip` as its tooltip. The program first prints Pi + Qi of `tip`
// and '#', publishes the image, then runs `then` (taking events) and ends.
struct TooltipRun {
  vtest::ProcessResult result;
  std::thread runner;
  HWND main = nullptr, body = nullptr;
  vtest::ReadBack shown;
  bool ready = false;
  int redX = 0, redY = 0, blueX = 0, blueY = 0;

  TooltipRun(const std::string& name, const std::string& tip, const std::string& redBox, const std::string& then) {
    std::string file = vtest::TempFolder() + "vorka_quiptip_" + name + ".rgb";
    DeleteFileA(file.c_str());
    std::string code = tip + "@Pi@Qi@Px,\"#\"@Px," + ReadBackPlugin() + "@Xa,@OW,@TW,262@JK," + Image(tip, redBox) + "\"b|" +
                       Slashes(file) + "\"@aY," + then + "@CW;";
    std::string codeset = vtest::PackMember0("vorka_quiptip_" + name, code);
    EXPECT_FALSE(codeset.empty());
    runner = std::thread([this, codeset] { result = vtest::RunVorka(codeset, "", {}, 60000); });
    body = vtest::WaitForBodyWindow(&main);
    ready = body && vtest::WaitForReadBack(file, body, &shown) && shown.Find(kRed, &redX, &redY) &&
            shown.Find(kBlue, &blueX, &blueY);
    if (ready) {
      vtest::BringToFront(main);
      // Off the items first: a move to where the pointer already is
      // reaches no window.
      vtest::MouseMoveTo(body, 0, 0);
      Sleep(100);
    }
  }
  static std::string Image(const std::string& tip, const std::string& redBox) {
    return "{{40,100}@IO@Bb,{" + redBox + "@IO@Br," + tip + ",\"val\"}@OO}@Av@Wb,";
  }
  static std::string Slashes(std::string s) {
    for (char& c : s)
      if (c == '\\') c = '/';
    return s;
  }
  // The program's Pi picture and the events after it.
  Picture Finish(std::string* events) {
    runner.join();
    size_t cut = result.out.size() >= 6 ? result.out.find('#', 54) : std::string::npos;
    if (cut == std::string::npos) return Picture();
    *events = result.out.substr(cut + 1);
    return vtest::ReadBmp24(result.out.substr(0, cut));
  }
};

// Resting on the red item shows its tooltip three quarters of a cursor
// below the pointer, at the picture's size plus the border, with the
// picture Pi renders for the same list; a press hides it before the
// program sees the press, and the program gets the press and the release.
TEST(Quiptip, RestingOnAnItemShowsItsTooltipAndAPressHidesIt) {
  TooltipRun run("show", "{\"Quiptip text\"}@Bg", "{40,100}", TakeEvents(2));
  HWND tip = run.ready ? FindQuiptip(run.main) : nullptr;
  bool shown = false, hiddenByPress = false;
  RECT tipRect = {};
  POINT pointer = {};
  Picture screen;
  if (tip) {
    vtest::MouseMoveTo(run.body, run.redX + 20, run.redY + 10);
    shown = WaitVisible(tip, true);
    GetCursorPos(&pointer);
    if (shown) {
      Sleep(100);  // the paint after the show
      GetWindowRect(tip, &tipRect);
      screen = FromScreen(tip);
    }
    vtest::MouseButton(false, true);
    hiddenByPress = WaitVisible(tip, false);
    vtest::MouseButton(false, false);
  }
  std::string events;
  Picture pi = run.Finish(&events);
  ASSERT_TRUE(run.ready);
  ASSERT_NE(tip, nullptr);
  ASSERT_FALSE(run.result.timedOut) << events;
  EXPECT_TRUE(shown) << run.result.err;
  EXPECT_TRUE(hiddenByPress);
  EXPECT_EQ(events, "28;29;");
  ASSERT_GT(pi.w, 0) << run.result.out.size();
  int cy = GetSystemMetrics(SM_CYCURSOR);
  EXPECT_EQ(tipRect.left, pointer.x);
  EXPECT_EQ(tipRect.top, pointer.y + cy / 4 + cy / 2);
  EXPECT_EQ(tipRect.right - tipRect.left, pi.w + 2);
  EXPECT_EQ(tipRect.bottom - tipRect.top, pi.h + 2);
  ASSERT_EQ(screen.w, pi.w);
  ASSERT_EQ(screen.h, pi.h);
  int differ = 0;
  for (size_t k = 0; k < pi.rgb.size(); ++k) differ += screen.rgb[k] != pi.rgb[k];
  EXPECT_EQ(differ, 0);
  // The text is there: the picture is not one colour.
  int green = 0;
  for (uint32_t c : pi.rgb) green += c == pi.rgb[0];
  EXPECT_LT(green, static_cast<int>(pi.rgb.size()));
}

// Leaving the main window hides the tooltip; coming back onto the same item
// does not show it again until the pointer was on another item (the blue
// one, which has none), after which it shows once more.
TEST(Quiptip, LeavingHidesAndTheSameTooltipWaitsForAnotherItem) {
  TooltipRun run("leave", "{\"Leave\"}@Bg", "{40,100}", TakeEvents(1));
  HWND tip = run.ready ? FindQuiptip(run.main) : nullptr;
  bool first = false, hiddenByLeave = false, backHidden = false, again = false;
  if (tip) {
    vtest::MouseMoveTo(run.body, run.redX + 20, run.redY + 10);
    first = WaitVisible(tip, true);
    RECT wr;
    GetWindowRect(run.main, &wr);
    // Beside the main window, off every window of the runtime.
    POINT off = {wr.left > 20 ? wr.left - 10 : wr.right + 10, (wr.top + wr.bottom) / 2};
    ScreenToClient(run.body, &off);
    vtest::MouseMoveTo(run.body, off.x, off.y);
    hiddenByLeave = WaitVisible(tip, false);
    vtest::MouseMoveTo(run.body, run.redX + 25, run.redY + 12);
    Sleep(1500);  // three times the delay
    backHidden = !IsWindowVisible(tip);
    vtest::MouseMoveTo(run.body, run.blueX + 20, run.blueY + 10);
    Sleep(50);
    vtest::MouseMoveTo(run.body, run.redX + 20, run.redY + 10);
    again = WaitVisible(tip, true);
    vtest::ClickAt(run.body, run.redX + 20, run.redY + 10);
  }
  std::string events;
  run.Finish(&events);
  ASSERT_TRUE(run.ready);
  ASSERT_NE(tip, nullptr);
  ASSERT_FALSE(run.result.timedOut) << events;
  EXPECT_TRUE(first);
  EXPECT_TRUE(hiddenByLeave) << run.result.err;
  EXPECT_TRUE(backHidden) << run.result.err;
  EXPECT_TRUE(again);
}

// Near the work area's bottom-right corner a wide tooltip is moved left by
// its overflow and one pixel more, and up; covering the pointer then, it
// goes above the pointer. It lies wholly inside the work area.
TEST(Quiptip, NearTheBottomRightCornerTheTooltipStaysInsideTheWorkArea) {
  TooltipRun run("corner", "{{40,300}@IO@Bg}", "{60,200}", TakeEvents(1));
  HWND tip = run.ready ? FindQuiptip(run.main) : nullptr;
  RECT work = {}, tipRect = {};
  POINT pointer = {};
  bool shown = false;
  if (tip) {
    SystemParametersInfoA(SPI_GETWORKAREA, 0, &work, 0);
    RECT wr;
    GetWindowRect(run.main, &wr);
    // The red item's bottom-right pixel, moved to the work area's corner.
    int rx = run.redX, ry = run.redY;
    while (rx + 1 < run.shown.w && run.shown.at(rx + 1, ry) == kRed) ++rx;
    while (ry + 1 < run.shown.h && run.shown.at(rx, ry + 1) == kRed) ++ry;
    POINT corner = {rx, ry};
    ClientToScreen(run.body, &corner);
    SetWindowPos(run.main, nullptr, wr.left + work.right - 3 - corner.x, wr.top + work.bottom - 3 - corner.y, 0, 0,
                 SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    Sleep(300);
    vtest::MouseMoveTo(run.body, rx - 2, ry - 2);
    shown = WaitVisible(tip, true);
    GetCursorPos(&pointer);
    GetWindowRect(tip, &tipRect);
    vtest::ClickAt(run.body, rx - 2, ry - 2);
  }
  std::string events;
  run.Finish(&events);
  ASSERT_TRUE(run.ready);
  ASSERT_NE(tip, nullptr);
  ASSERT_TRUE(shown) << run.result.err;
  const int w = 302, h = 42, cy = GetSystemMetrics(SM_CYCURSOR);
  ASSERT_EQ(tipRect.right - tipRect.left, w);
  ASSERT_EQ(tipRect.bottom - tipRect.top, h);
  // The pointer is near enough to the corner for both moves.
  ASSERT_GT(pointer.x + w, work.right) << pointer.x;
  ASSERT_GT(pointer.y + cy / 4 + cy / 2 + h, work.bottom) << pointer.y;
  EXPECT_EQ(tipRect.left, work.right - w - 1);
  EXPECT_EQ(tipRect.top, pointer.y - 4 - h);
  EXPECT_GE(tipRect.left, work.left);
  EXPECT_GE(tipRect.top, work.top);
  EXPECT_LE(tipRect.right, work.right);
  EXPECT_LE(tipRect.bottom, work.bottom);
}

// A refresh of the window the tooltip belongs to (the program publishes
// its image again after a popup-menu event, which itself hides nothing)
// hides the tooltip; the pointer resting there does not bring it back.
TEST(Quiptip, ARefreshOfItsWindowHidesTheTooltip) {
  const std::string tip = "{\"Refresh\"}@Bg";
  TooltipRun run("refresh", tip, "{40,100}",
                 "{{\"Go\"}}@Iy," + TakeEvents(1) + TooltipRun::Image(tip, "{40,100}") + TakeEvents(1));
  HWND tip_window = run.ready ? FindQuiptip(run.main) : nullptr;
  bool shown = false, hidden = false, stayedHidden = false;
  if (tip_window) {
    vtest::MouseMoveTo(run.body, run.redX + 20, run.redY + 10);
    shown = WaitVisible(tip_window, true);
    PostMessageA(run.main, WM_COMMAND, 0x131, 0);
    hidden = WaitVisible(tip_window, false);
    Sleep(1000);  // twice the delay
    stayedHidden = !IsWindowVisible(tip_window);
    vtest::ClickAt(run.body, run.redX + 20, run.redY + 10);
  }
  std::string events;
  run.Finish(&events);
  ASSERT_TRUE(run.ready);
  ASSERT_NE(tip_window, nullptr);
  ASSERT_FALSE(run.result.timedOut) << events;
  EXPECT_TRUE(shown);
  EXPECT_TRUE(hidden);
  EXPECT_TRUE(stayedHidden);
  EXPECT_EQ(events, "264;28;") << run.result.err;
}

// A shown tooltip goes by itself after its ten seconds; a tooltip that is
// an atom, not a list, is never shown.
TEST(Quiptip, ShownTooltipsGoByThemselvesAndAtomsAreNeverShown) {
  struct Case {
    const char* name;
    const char* tip;
    bool shows;
  };
  for (const Case& c : {Case{"lapse", "{\"Lapse\"}@Bg", true}, Case{"atom", "\"atom\"", false}}) {
    SCOPED_TRACE(c.name);
    TooltipRun run(c.name, c.tip, "{40,100}", TakeEvents(1));
    HWND tip = run.ready ? FindQuiptip(run.main) : nullptr;
    bool shown = false, gone = false;
    if (tip) {
      vtest::MouseMoveTo(run.body, run.redX + 20, run.redY + 10);
      if (c.shows) {
        shown = WaitVisible(tip, true);
        // Without any input, up to three times the ten seconds.
        for (int k = 0; k < 6 && !gone; ++k) gone = WaitVisible(tip, false);
      } else {
        Sleep(1500);  // three times the delay
        shown = IsWindowVisible(tip) != FALSE;
      }
      vtest::ClickAt(run.body, run.redX + 20, run.redY + 10);
    }
    std::string events;
    run.Finish(&events);
    ASSERT_TRUE(run.ready);
    ASSERT_NE(tip, nullptr);
    EXPECT_EQ(shown, c.shows);
    if (c.shows) EXPECT_TRUE(gone);
    EXPECT_EQ(events, "28;") << run.result.err;
  }
}

void SendKey(WORD key, bool up) {
  INPUT in = {};
  in.type = INPUT_KEYBOARD;
  in.ki.wVk = key;
  in.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
  SendInput(1, &in, sizeof in);
}

// The screen's pixels in r, rows from the top, 0xRRGGBB.
std::vector<uint32_t> ScreenArea(const RECT& r) {
  std::vector<uint32_t> out;
  HDC screen = GetDC(nullptr);
  for (int y = r.top; y < r.bottom; ++y)
    for (int x = r.left; x < r.right; ++x) {
      COLORREF c = GetPixel(screen, x, y);
      out.push_back(GetRValue(c) << 16 | GetGValue(c) << 8 | GetBValue(c));
    }
  ReleaseDC(nullptr, screen);
  return out;
}

// While a Ctrl + right drag selects a screen area, the screen shows the
// selection (from the press to the pointer) as the negative of what was
// there, inside a frame of two-pixel bands in colour 71 (black while the
// program defines none; its corners blend towards black, so they stay
// black); a left press ends the selection and the press still reaches the
// program.
TEST(SelectionFrame, TheSelectionShowsNegativeInsideTwoPixelBands) {
  TooltipRun run("selection", "{\"Sel\"}@Bg", "{40,100}", TakeEvents(1));
  RECT sel = {};
  std::vector<uint32_t> before, during;
  if (run.ready) {
    POINT a = {run.blueX + 5, run.blueY + 5}, b = {run.redX + 60, run.redY + 20};
    POINT sa = a, sb = b;
    ClientToScreen(run.body, &sa);
    ClientToScreen(run.body, &sb);
    sel = {sa.x, sa.y, sb.x + 1, sb.y + 1};
    before = ScreenArea(sel);
    SendKey(VK_CONTROL, false);
    vtest::MouseMoveTo(run.body, a.x, a.y);
    vtest::MouseButton(true, true);
    for (int k = 1; k <= 6; ++k) {
      vtest::MouseMoveTo(run.body, a.x + (b.x - a.x) * k / 6, a.y + (b.y - a.y) * k / 6);
      Sleep(30);
    }
    Sleep(300);
    during = ScreenArea(sel);
    vtest::MouseButton(true, false);
    SendKey(VK_CONTROL, true);
    Sleep(100);
    vtest::ClickAt(run.body, a.x, a.y);
  }
  std::string events;
  run.Finish(&events);
  ASSERT_TRUE(run.ready);
  ASSERT_FALSE(run.result.timedOut) << events;
  EXPECT_EQ(events, "28;") << run.result.err;
  int w = sel.right - sel.left, h = sel.bottom - sel.top;
  ASSERT_GT(w, 8);
  ASSERT_GT(h, 8);
  ASSERT_EQ(during.size(), static_cast<size_t>(w) * h);
  int wrongBand = 0, wrongInside = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      size_t k = static_cast<size_t>(y) * w + x;
      bool band = x < 2 || y < 2 || x >= w - 2 || y >= h - 2;
      if (band) wrongBand += during[k] != 0;
      else wrongInside += during[k] != (~before[k] & 0xFFFFFFu);
    }
  EXPECT_EQ(wrongBand, 0);
  EXPECT_EQ(wrongInside, 0);
}

// A text cell (blue) in a truncatable row (red, Ak) above a blue item
// without a tooltip: the program sets the expansion mode with Id before its
// window opens and takes `events` events once shown.
struct CellRun {
  vtest::ProcessResult result;
  std::thread runner;
  HWND main = nullptr, body = nullptr, tip = nullptr;
  bool ready = false;
  int left = 0, top = 0, right = 0;  // the cell's top row, client coordinates

  // With `tooltip`, the cell carries it as its OO tooltip list.
  CellRun(const std::string& name, int mode, const std::string& text, int events, const std::string& tooltip = "") {
    std::string file = vtest::TempFolder() + "vorka_cell_" + name + ".rgb";
    DeleteFileA(file.c_str());
    std::string cell = "\"" + text + "\"@LO@Bb";
    if (!tooltip.empty()) cell = "{" + cell + "," + tooltip + ",\"val\"}@OO";
    std::string code = std::to_string(mode) + "@Id," + ReadBackPlugin() + "@Xa,@OW,@TW,262@JK,{{" + cell +
                       "}@Ak@Br,{40,100}@IO@Bg}@Av@Wb,\"b|" + TooltipRun::Slashes(file) + "\"@aY," +
                       TakeEvents(events) + "@CW;";
    std::string codeset = vtest::PackMember0("vorka_cell_" + name, code);
    EXPECT_FALSE(codeset.empty());
    runner = std::thread([this, codeset] { result = vtest::RunVorka(codeset, "", {}, 60000); });
    body = vtest::WaitForBodyWindow(&main);
    vtest::ReadBack shown;
    ready = body && vtest::WaitForReadBack(file, body, &shown) && shown.Find(kBlue, &left, &top);
    if (!ready) return;
    for (right = left; right < shown.w && shown.at(right, top) == kBlue;) ++right;
    tip = FindQuiptip(main);
    vtest::BringToFront(main);
    vtest::MouseMoveTo(body, 0, 0);
    Sleep(100);
  }
  std::string Finish() {
    runner.join();
    return result.out;
  }
};

constexpr const char* kLongText = "A cell text far longer than the cell can show in one line at all";

// Mode 4: resting on a cut cell shows its full text over the cell, wider
// than the cell; an uncut cell and mode 0 show nothing however long the
// pointer rests.
TEST(TruncatedCells, RestingOnACutCellShowsItsFullTextOnlyWhenCutAndAsked) {
  struct Case {
    const char* name;
    int mode;
    const char* text;
    bool shows;
  };
  for (const Case& c : {Case{"rest", 4, kLongText, true}, Case{"uncut", 4, "ab", false},
                        Case{"off", 0, kLongText, false}}) {
    SCOPED_TRACE(c.name);
    CellRun run(c.name, c.mode, c.text, 2);
    bool shown = false;
    RECT tipRect = {};
    POINT cell = {run.left, run.top};
    if (run.ready && run.tip) {
      vtest::MouseMoveTo(run.body, run.left + 10, run.top + 4);
      if (c.shows) {
        shown = WaitVisible(run.tip, true);
      } else {
        Sleep(1500);  // three times the delay
        shown = IsWindowVisible(run.tip) != FALSE;
      }
      GetWindowRect(run.tip, &tipRect);
      ClientToScreen(run.body, &cell);
      vtest::ClickAt(run.body, run.left + 10, run.top + 4);
    }
    std::string out = run.Finish();
    ASSERT_TRUE(run.ready);
    ASSERT_NE(run.tip, nullptr);
    EXPECT_EQ(shown, c.shows) << run.result.err;
    EXPECT_EQ(out, "28;29;");
    if (c.shows) {
      // From the cell's left edge, moved back inside the screen when the
      // text reaches beyond it.
      EXPECT_LE(tipRect.left, cell.x - 1);
      EXPECT_LE(tipRect.right, GetSystemMetrics(SM_CXSCREEN));
      EXPECT_GT(tipRect.right - tipRect.left, run.right - run.left);
    }
  }
}

// Modes 1 and 2 together: the hand cursor marks the spot at the cut cell's
// end and leaves it inside the cell; a left press on the spot shows the
// full text and selects nothing (the program's next events are the right
// press and release that follow).
TEST(TruncatedCells, TheSpotTakesTheHandAndAPressOnItShowsTheFullText) {
  for (int mode : {3, 2}) {
    SCOPED_TRACE(mode);
    CellRun run("spot" + std::to_string(mode), mode, kLongText, 2);
    HCURSOR onSpot = nullptr, inCell = nullptr;
    bool shownByPress = false;
    if (run.ready && run.tip) {
      CURSORINFO ci = {};
      ci.cbSize = sizeof ci;
      vtest::MouseMoveTo(run.body, run.left + 10, run.top + 4);
      Sleep(200);
      if (GetCursorInfo(&ci)) inCell = ci.hCursor;
      vtest::MouseMoveTo(run.body, run.right - 3, run.top + 4);
      Sleep(200);
      if (GetCursorInfo(&ci)) onSpot = ci.hCursor;
      vtest::MouseButton(false, true);
      shownByPress = WaitVisible(run.tip, true);
      vtest::MouseButton(false, false);
      vtest::ClickAt(run.body, run.left + 10, run.top + 4, true);
    }
    std::string out = run.Finish();
    ASSERT_TRUE(run.ready);
    ASSERT_NE(run.tip, nullptr);
    EXPECT_TRUE(shownByPress) << run.result.err;
    EXPECT_EQ(out, "30;31;");
    // The runtime's cursors are its own handles: the spot's differs from
    // the cell's only where the hand marks it.
    EXPECT_NE(inCell, nullptr);
    if (mode & 1) EXPECT_NE(onSpot, inCell);
    else EXPECT_EQ(onSpot, inCell);
  }
}

// A cut cell with a tooltip list of its own: resting shows the list alone
// unless the resting mode is on, which shows the full text above the list
// in one tooltip (taller and wider than the list alone).
TEST(TruncatedCells, ACutCellsTooltipListShowsAloneOrWithTheFullText) {
  SIZE sizes[2] = {};
  for (int k = 0; k < 2; ++k) {
    SCOPED_TRACE(k);
    CellRun run(k ? "both" : "listonly", k ? 4 : 3, kLongText, 2, "{\"Tip\"}@Bg");
    bool shown = false;
    RECT r = {};
    if (run.ready && run.tip) {
      vtest::MouseMoveTo(run.body, run.left + 10, run.top + 4);
      shown = WaitVisible(run.tip, true);
      GetWindowRect(run.tip, &r);
      vtest::ClickAt(run.body, run.left + 10, run.top + 4);
    }
    std::string out = run.Finish();
    ASSERT_TRUE(run.ready);
    ASSERT_NE(run.tip, nullptr);
    EXPECT_TRUE(shown) << run.result.err;
    EXPECT_EQ(out, "28;29;");
    sizes[k] = {r.right - r.left, r.bottom - r.top};
  }
  EXPECT_GT(sizes[1].cx, sizes[0].cx);
  EXPECT_GT(sizes[1].cy, sizes[0].cy);
}

}  // namespace
