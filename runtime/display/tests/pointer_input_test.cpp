// Mouse input on region windows of programs run by Vorka.exe: the driver
// finds the items through the region's read-back and presses real buttons
// with SendInput; the program prints the events and what GK HK OK PK NK KK
// answer.
#include <windows.h>

#include <string>
#include <vector>
#include <thread>

#include <gtest/gtest.h>

#include "process.h"
#include "ui_driver.h"
#include "vorka_program.h"

namespace {

// The first show makes a program's window the active one, which posts 262:
// programs take it with 262@JK before they read what a test sends; hiding
// the window (CW, the tray) deactivates it and posts 261.

constexpr uint32_t kBlue = 0xD4D4FFu;  // Bb
constexpr uint32_t kRed = 0xFFD4D4u;   // Br

std::string Quote(std::string s) {
  for (char& c : s)
    if (c == '\\') c = '/';
  return "\"" + s + "\"";
}

std::string Plugin() {
  std::string path = vtest::TempFolder() + "vpgui_pointer.dll";
  vtest::PlacePluginCopy(vtest::WinePath(VORKA_TEST_PLUGIN_DLL), path);
  return path;
}

// Region B with a red item on top and, below it, a row of a blue and a red
// child carrying the value "val"; the program reads B back into `file`.
std::string NestedBody(const std::string& file) {
  return Quote(Plugin()) + "@Xa,@OW,@TW,262@JK,{{40,100}@IO@Br,{{{40,100}@IO@Bb,{40,100}@IO@Br}@Ah,\"tip\",\"val\"}@OO}@Av@Wb," +
         Quote("b|" + file) + "@aY,";
}

struct DriverRun {
  vtest::ProcessResult result;
  std::thread runner;
  HWND main = nullptr, body = nullptr;
  vtest::ReadBack shown;
  bool ready = false;

  DriverRun(const std::string& name, const std::string& code, const std::string& file) {
    DeleteFileA(file.c_str());
    std::string codeset = vtest::PackMember0("vorka_pointer_" + name, code);
    EXPECT_FALSE(codeset.empty());
    runner = std::thread([this, codeset] { result = vtest::RunVorka(codeset, "", {}, 30000); });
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
};

// A click on the second item's first child: the press answers the path
// {B|1|0}, the offsets {y|x} in the child, the value of the item that
// carries it (found after dropping the last path element), then the
// release; the repeat count is 0 after the release and GK clears the path.
TEST(PointerInput, ClickOnNestedItemAnswersPathOffsetsAndValue) {
  std::string file = vtest::TempFolder() + "vorka_pointer_click.rgb";
  DriverRun run("click",
          NestedBody(file) + "@RK@Px,\";\"@Px,@HK@Px,\";\"@Px,@PK@Px,\";\"@Px,@OK@Px,\";\"@Px,@RK@Px,\";\"@Px,"
                             "@HK@Px,\";\"@Px,@NK@Px,\";\"@Px,@GK,@HK@Px,\";\"@Px,@CW;",
          file);
  int x = 0, y = 0;
  bool found = run.ready && run.shown.Find(kBlue, &x, &y);
  if (found) vtest::ClickAt(run.body, x + 7, y + 5);
  std::string out = run.Finish();
  ASSERT_TRUE(run.ready);
  ASSERT_TRUE(found);
  ASSERT_FALSE(run.result.timedOut) << out;
  // An empty value prints as a line end.
  EXPECT_EQ(out, "28;{B|1|0};{5|7};val;29;{B|1|0};0;\r\n;") << run.result.err;
}

// Left down, right down, left up, right up post 28, 30, 29, 31 in that
// order; a press beside the items answers the region alone with no
// offsets, and an item without a value answers no value.
TEST(PointerInput, TwoButtonsAndAPressBesideTheItems) {
  std::string file = vtest::TempFolder() + "vorka_pointer_buttons.rgb";
  std::string take = "@RK@Px,\";\"@Px,@HK@Px,\";\"@Px,";
  DriverRun run("buttons", NestedBody(file) + take + take + take + take + take + "@PK@Px,\";\"@Px,@OK@Px,\";\"@Px,@CW;", file);
  int x = 0, y = 0;
  bool found = run.ready && run.shown.Find(kRed, &x, &y);
  if (found) {
    // The item is centred in its row; the row's background fills the row.
    vtest::MouseMoveTo(run.body, x + 100, y + 3);
    vtest::MouseButton(false, true);
    vtest::MouseButton(true, true);
    vtest::MouseButton(false, false);
    vtest::MouseButton(true, false);
    // Beside the image, which the window shows centred.
    vtest::ClickAt(run.body, 1, run.shown.h - 2);
  }
  std::string out = run.Finish();
  ASSERT_TRUE(found);
  ASSERT_FALSE(run.result.timedOut) << out;
  EXPECT_EQ(out, "28;{B|0};30;{B|0};29;{B|0};31;{B|0};28;{B};{|};\r\n;") << run.result.err << " red at " << x << "," << y << " of " << run.shown.w << "x" << run.shown.h;
}

// A button held over an item posts the press once, then repeats after
// 250 ms and every 50 ms; repeats never pile up: while the program sleeps
// one repeat waits, then the release. NK grows while the button is held
// and is 0 after the release.
TEST(PointerInput, HeldButtonRepeatsWithAtMostOnePending) {
  std::string file = vtest::TempFolder() + "vorka_pointer_repeat.rgb";
  DriverRun run("repeat",
          NestedBody(file) + "@RK@Px,\";\"@Px,700@PT,@NK@Px,\";\"@Px,1000@PT,1000@PT,@NK@Px,\";\"@Px,@RK@Px,\";\"@Px,@HK@Px,"
                             "\";\"@Px,@RK@Px,@CW;",
          file);
  int x = 0, y = 0;
  bool found = run.ready && run.shown.Find(kBlue, &x, &y);
  if (found) {
    vtest::MouseMoveTo(run.body, x + 2, y + 2);
    vtest::MouseButton(false, true);
    Sleep(1200);
    vtest::MouseButton(false, false);
  }
  std::string out = run.Finish();
  ASSERT_TRUE(found);
  ASSERT_FALSE(run.result.timedOut) << out;
  // 28;<count while held>;0;28;{B|1|0};29
  std::vector<std::string> parts;
  size_t k = 0, semi;
  while ((semi = out.find(';', k)) != std::string::npos) {
    parts.push_back(out.substr(k, semi - k));
    k = semi + 1;
  }
  parts.push_back(out.substr(k));
  ASSERT_EQ(parts.size(), 6u) << out;
  EXPECT_EQ(parts[0], "28");
  EXPECT_GT(std::stoi(parts[1]), 2) << out;
  EXPECT_EQ(parts[2], "0");
  EXPECT_EQ(parts[3], "28");
  EXPECT_EQ(parts[4], "{B|1|0}");
  EXPECT_EQ(parts[5], "29") << out;
}

// A click in a KO cancel area while the program is busy posts nothing and
// makes KK true; before the click KK is empty. Activation events that
// other windows taking the foreground meanwhile caused are taken first.
TEST(PointerInput, ClickInTheCancelAreaMakesKkTrue) {
  std::string file = vtest::TempFolder() + "vorka_pointer_cancel.rgb";
  DriverRun run("cancel",
          Quote(Plugin()) + "@Xa,@OW,@TW,262@JK,{{{40,100}@IO@Bb}@KO,{40,100}@IO@Br}@Av@Wb," + Quote("b|" + file) +
              "@aY,@KK@Px,\";\"@Px,1000@PT,1000@PT,1000@PT,1000@PT,@KK@Px,\";\"@Px,DO{{{261,262}}@JK 0},@IK@Px,@CW;",
          file);
  int x = 0, y = 0;
  bool found = run.ready && run.shown.Find(kBlue, &x, &y);
  if (found) vtest::ClickAt(run.body, x + 4, y + 4);
  std::string out = run.Finish();
  ASSERT_TRUE(found);
  ASSERT_FALSE(run.result.timedOut) << out;
  EXPECT_EQ(out, "\r\n;\x7f;\r\n") << run.result.err;
}

// Plug-in service 20 notes activity only while a cancel area is
// registered (answer 1, KK true); without one it answers 0.
TEST(PointerInput, ServiceTwentyNotesActivityInTheCancelArea) {
  std::string file = vtest::TempFolder() + "vorka_pointer_service20.rgb";
  vtest::ProcessResult r = vtest::RunVorka(vtest::PackMember0(
      "vorka_pointer_service20", Quote(Plugin()) + "@Xa,\"20,0,0,0\"@aH@Px,\";\"@Px,@OW,@TW,262@JK,{{{40,100}@IO@Bb}@QO,"
                                 "{40,100}@IO@Br}@Av@Wb," + Quote("b|" + file) + "@aY,@KK@Px,\";\"@Px,\"20,0,0,0\"@aH@Px,"
                                 "\";\"@Px,@KK@Px,@CW;"), "", {}, 30000);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(vtest::Notation(r.out), "0;\r\n;1;\x7f") << r.err;
}

// AK drops the queued keys: a character posted while the program sleeps
// is pending before AK and gone after it.
TEST(PointerInput, AkDropsQueuedKeys) {
  std::string codeset = vtest::PackMember0(
      "vorka_pointer_ak", "@OW,@TW,262@JK,1000@PT,1000@PT,@IK@Px,\";\"@Px,@AK,@IK@Px,@CW;");
  vtest::ProcessResult r;
  std::thread runner([&] { r = vtest::RunVorka(codeset, "", {}, 30000); });
  HWND main = nullptr;
  for (int k = 0; k < 400 && !main; ++k) {
    HWND h = nullptr;
    while ((h = FindWindowExA(nullptr, h, "VorkaJX", "Software by TALVORIN")))
      if (IsWindowVisible(h)) main = h;
    if (!main) Sleep(25);
  }
  if (main) PostMessageA(main, WM_CHAR, 'a', 0);
  runner.join();
  ASSERT_NE(main, nullptr);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(vtest::Notation(r.out), "127;\r\n") << r.err;
}

// With FK's mouse option on, moving the pointer onto an item posts 256:
// HK answers the live path of the item under the pointer and OK its value.
TEST(PointerInput, HoverEventsFollowThePointerWithTheMouseOption) {
  std::string file = vtest::TempFolder() + "vorka_pointer_hover.rgb";
  // Away from where the window will be, so that the first item the
  // pointer meets is the one the driver moves to.
  vtest::MouseMoveTo(GetDesktopWindow(), GetSystemMetrics(SM_CXSCREEN) - 2, GetSystemMetrics(SM_CYSCREEN) - 2);
  DriverRun run("hover", "\"x\"@FK," + NestedBody(file) + "@RK@Px,\";\"@Px,@HK@Px,\";\"@Px,@OK@Px,@CW;", file);
  int x = 0, y = 0;
  bool found = run.ready && run.shown.Find(kBlue, &x, &y);
  if (found) vtest::MouseMoveTo(run.body, x + 7, y + 5);
  std::string out = run.Finish();
  ASSERT_TRUE(found);
  ASSERT_FALSE(run.result.timedOut) << out;
  EXPECT_EQ(out, "256;{B|1|0};val") << run.result.err;
}

}  // namespace

namespace {

// While UW's wait window is prepared the cancel area is kept aside: KK is
// false and plug-in service 20's activity is noted on the kept area (answer
// 1); closing the window brings the area back with its activity (KK true),
// whether noted before UW or while prepared, and an area without activity
// comes back without it.
TEST(PointerInput, TheDeferredWindowKeepsTheCancelAreaAside) {
  struct Case {
    const char* name;
    const char* before;
    const char* during;
    const char* expected;
  };
  const Case cases[] = {
      {"during", "", "\"20,0,0,0\"@aH@Px,\";\"@Px,", "\r\n;1;\r\n;\x7f"},
      {"before", "\"20,0,0,0\"@aH@Px,\";\"@Px,", "", "1;\r\n;\r\n;\x7f"},
      {"idle", "", "", "\r\n;\r\n;\r\n"},
  };
  for (const Case& c : cases) {
    std::string file = vtest::TempFolder() + "vorka_pointer_deferred.rgb";
    vtest::ProcessResult r = vtest::RunVorka(
        vtest::PackMember0(std::string("vorka_pointer_deferred_") + c.name,
                           Quote(Plugin()) + "@Xa,@OW,@TW,262@JK,{{{40,100}@IO@Bb}@QO,{40,100}@IO@Br}@Av@Wb," +
                               Quote("b|" + file) + "@aY," + c.before + "{\"wait\",\"300\"}@UW,@KK@Px,\";\"@Px," +
                               c.during + "@KK@Px,\";\"@Px,\"\"@UW,@KK@Px,@CW;"),
        "", {}, 30000);
    ASSERT_FALSE(r.timedOut) << c.name;
    EXPECT_EQ(vtest::Notation(r.out), c.expected) << c.name << r.err;
  }
}

// A click in the KO area while UW's wait window is prepared counts for
// the kept area: KK stays false until the window closes, then is true;
// also when the display beneath is laid out again while prepared (as a
// first layout that comes late is), which places the kept area.
TEST(PointerInput, AClickWhileTheWaitWindowIsPreparedCountsAtItsClose) {
  for (bool relaid : {false, true}) {
    SCOPED_TRACE(relaid ? "laid out again" : "as shown");
    std::string file = vtest::TempFolder() + "vorka_pointer_deferred_click.rgb";
    DriverRun run("deferred_click",
                  Quote(Plugin()) + "@Xa,@OW,@TW,262@JK,{{{40,100}@IO@Bb}@KO,{40,100}@IO@Br}@Av@Wb,@TW,{\"wait\",\"300\"}@UW," +
                      Quote("b|" + file) + "@aY,1000@PT,1000@PT,1000@PT,1000@PT,@KK@Px,\";\"@Px,\"\"@UW,@KK@Px,@CW;",
                  file);
    int x = 0, y = 0;
    bool found = run.ready && run.shown.Find(kBlue, &x, &y);
    if (found && relaid) {
      RECT c = {};
      GetClientRect(run.main, &c);
      SendMessageA(run.main, WM_SIZE, SIZE_RESTORED, MAKELPARAM(c.right, c.bottom));
    }
    if (found) vtest::ClickAt(run.body, x + 4, y + 4);
    std::string out = run.Finish();
    ASSERT_TRUE(found);
    ASSERT_FALSE(run.result.timedOut) << out;
    EXPECT_EQ(out, "\r\n;\x7f") << run.result.err;
  }
}

}  // namespace

namespace {

// While UW's wait window is shown a click on an item there selects
// nothing; once it has closed the same click on the main window's item
// does (the program prints what was pending at the close, then "|", then
// waits for the selection).
TEST(PointerInput, APressOnTheShownWaitWindowSelectsNothing) {
  std::string mainFile = vtest::TempFolder() + "vorka_pointer_waitmain.rgb";
  std::string waitFile = vtest::TempFolder() + "vorka_pointer_waitshown.rgb";
  DeleteFileA(waitFile.c_str());
  std::string items = "{{40,100}@IO@Br}@Av@Wb,";
  DriverRun run("waitpress",
                Quote(Plugin()) + "@Xa,@OW,@TW,262@JK," + items + Quote("b|" + mainFile) + "@aY,{\"\",\"P\"}@UW," +
                    items + "{3,10}@Wu,1000@PT,1000@PT," + Quote("b|" + waitFile) +
                    "@aY,1000@PT,1000@PT,1000@PT,\"\"@UW,DO{@MK @RK@Px,\";\"@Px},\"|\"@Px,DO{@RK~=28 0},\"28\"@Px,@CW;",
                mainFile);
  HWND wait = nullptr, waitBody = nullptr;
  for (int k = 0; k < 400 && run.ready && !waitBody; ++k) {
    wait = FindWindowA("VorkaJX Modal(7)", nullptr);
    waitBody = wait ? vtest::FindRegionWindow(wait, "B WND") : nullptr;
    if (!waitBody) Sleep(20);
  }
  vtest::ReadBack shownWait;
  bool waitReady = waitBody && vtest::WaitForReadBack(waitFile, waitBody, &shownWait);
  int x = 0, y = 0;
  bool onWait = waitReady && shownWait.Find(kRed, &x, &y);
  if (onWait) {
    vtest::BringToFront(wait);
    Sleep(100);
    vtest::ClickAt(waitBody, x + 4, y + 4);
  }
  for (int k = 0; k < 400 && wait && IsWindow(wait) && IsWindowVisible(wait); ++k) Sleep(20);
  bool onMain = run.ready && run.shown.Find(kRed, &x, &y);
  if (onMain) {
    vtest::BringToFront(run.main);
    Sleep(300);
    vtest::ClickAt(run.body, x + 4, y + 4);
  }
  std::string out = run.Finish();
  ASSERT_TRUE(run.ready);
  ASSERT_TRUE(onWait) << "the wait window's region B did not show the item";
  ASSERT_TRUE(onMain);
  ASSERT_FALSE(run.result.timedOut) << out;
  size_t bar = out.find('|');
  ASSERT_NE(bar, std::string::npos) << out;
  for (const char* code : {"28;", "29;"}) EXPECT_EQ(out.substr(0, bar).find(code), std::string::npos) << out;
  EXPECT_EQ(out.substr(bar), "|28") << run.result.err;
}

}  // namespace

namespace {

// A plug-in text object in region B hears of the pointer through its
// handler (operation 5): the move onto it, then the press and release of
// a click with the event codes 28 and 29 and the offsets in the item.
TEST(PointerInput, TextObjectsHearOfTheMoveAndTheClick) {
  constexpr uint32_t kObjectFill = 0x0AC81Eu;  // the handler's drawing
  std::string file = vtest::TempFolder() + "vorka_pointer_textobject.rgb";
  DriverRun run("textobject",
                Quote(Plugin()) + "@Xa,\"x\"@.A[TextObjects],@OW,@TW,262@JK,{{5,12}@IO@Br,\"hello\"@FO@Ja,{5,12}@IO@Bb}@Ah@Wb," +
                    Quote("b|" + file) + "@aY,DO{@RK~=29 0},\"x\"@.A[TextObjectLog]@Px,@CW;",
                file);
  int x = 0, y = 0;
  bool found = run.ready && run.shown.Find(kObjectFill, &x, &y);
  if (found) {
    vtest::MouseMoveTo(run.body, x + 3, y + 2);
    Sleep(100);
    vtest::ClickAt(run.body, x + 3, y + 2);
  }
  std::string out = run.Finish();
  ASSERT_TRUE(found);
  ASSERT_FALSE(run.result.timedOut) << out;
  // "...,<bh>,<mice>,<button x>,<button y>"
  size_t last = out.rfind(','), mice = out.rfind(',', last - 1), before = out.rfind(',', mice - 1);
  ASSERT_NE(before, std::string::npos) << out;
  std::string codes = out.substr(before + 1, mice - before - 1);
  EXPECT_EQ(codes.substr(0, 2), "0.") << out;
  EXPECT_NE(codes.find("28.29."), std::string::npos) << out;
  int bx = atoi(out.substr(mice + 1).c_str()), by = atoi(out.substr(last + 1).c_str());
  EXPECT_GE(bx, 0);
  EXPECT_LT(bx, 30);
  EXPECT_GE(by, 0);
  EXPECT_LT(by, 9);
}

}  // namespace
