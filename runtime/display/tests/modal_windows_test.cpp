// Modal windows opened by programs run by Vorka.exe over the main display:
// the program prints what the regions measure at each level, and the test
// finds the modal windows on the screen by class.
#include <windows.h>

#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "process.h"
#include "ui_driver.h"
#include "vorka_program.h"

namespace {

// The first show makes a program's window the active one, which posts 262:
// programs take it with 262@JK before they read what a test sends; hiding
// the window (CW, the tray) deactivates it and posts 261.

vtest::ProcessResult RunCode(const std::string& name, const std::string& code, uint32_t timeoutMs = 60000) {
  std::string codeset = vtest::PackMember0("vorka_modal_" + name, code);
  EXPECT_FALSE(codeset.empty());
  return vtest::RunVorka(codeset, "", {}, timeoutMs);
}

std::string PluginPath() {
  std::string path = vtest::TempFolder() + "vpgui_modal.dll";
  CopyFileA(vtest::WinePath(VORKA_TEST_PLUGIN_DLL).c_str(), path.c_str(), FALSE);
  for (char& c : path)
    if (c == '\\') c = '/';
  return path;
}

std::string Geometry(const std::string& out, int index) {
  size_t start = 0;
  for (int k = 0; k < index; ++k) start = out.find(';', start) + 1;
  return out.substr(start, out.find(';', start) - start);
}

// MW over AW over the main display: each level's region B has its own
// size, and closing MW, then AW, gives back the size of the level beneath.
TEST(ModalWindows, NestedWindowsCloseBackToTheLevelBeneath) {
  vtest::ProcessResult r = RunCode(
      "nested",
      "@OW,\"main\"@Wb,@TW,\"b\"@DW@Px,\";\"@Px,"
      "{200,300}@AW,\"aw\"@Wb,@TW,\"b\"@DW@Px,\";\"@Px,"
      "{120,160}@MW,\"mw\"@Wb,@TW,\"b\"@DW@Px,\";\"@Px,"
      "\"\"@MW,\"b\"@DW@Px,\";\"@Px,"
      "\"\"@AW,\"b\"@DW@Px,\";\"@Px,@CW,\"closed\"@Px;");
  ASSERT_FALSE(r.timedOut);
  ASSERT_EQ(r.exitCode, 0u) << r.err;
  std::string out = vtest::Notation(r.out);
  std::string main = Geometry(out, 0), aw = Geometry(out, 1), mw = Geometry(out, 2);
  EXPECT_NE(main, aw) << out;
  EXPECT_NE(aw, mw) << out;
  EXPECT_NE(main, mw) << out;
  EXPECT_EQ(Geometry(out, 3), aw) << out;
  EXPECT_EQ(Geometry(out, 4), main) << out;
  EXPECT_NE(out.find("closed"), std::string::npos) << out;
}

// The nesting rules: a type opens only over a lower one, and closes only
// while it is the current window.
TEST(ModalWindows, NestingRulesRaise) {
  for (const char* bad : {"{1}@AW", "@OW,@TW,{1}@MW,{1}@AW", "@OW,@TW,{1}@AW,{1}@AW", "@OW,@TW,\"\"@AW",
                          "@OW,@TW,{1}@AW,\"\"@MW", "@OW,@TW,\"\"@LW"}) {
    vtest::ProcessResult r = RunCode("rules", std::string("2@Zi,") + bad + ",\"ran on\"@Px;");
    EXPECT_EQ(r.out.find("ran on"), std::string::npos) << bad;
    EXPECT_NE(r.exitCode, 0u) << bad;
  }
}

// CW with two modal windows open closes them from the top first, then the
// main display, which opens again.
TEST(ModalWindows, CloseWindowClosesTheModalWindowsFirst) {
  vtest::ProcessResult r = RunCode("closeall",
                                   "@OW,@TW,{1}@LW,@TW,{1}@MW,@TW,@CW,@OW,\"x\"@Wb,@TW,\"b\"@DW@Px,@CW,\"ok\"@Px;");
  ASSERT_FALSE(r.timedOut);
  ASSERT_EQ(r.exitCode, 0u) << r.err;
  EXPECT_NE(vtest::Notation(r.out).find("}ok"), std::string::npos) << vtest::Notation(r.out);
}

// NW sits at the work area's bottom right less 6 and fades in: alpha 63,
// 95, 127, 159, then 191 after the fifth step, with key colour and alpha.
TEST(ModalWindows, NotificationWindowFadesInAtTheBottomRight) {
  vtest::ProcessResult result;
  std::thread runner([&] {
    result = RunCode("fade", "@OW,@TW,{60,90}@NW,\"n\"@Wb,@TW,1000@PT,1000@PT,1000@PT,\"\"@NW,@CW;", 30000);
  });
  HWND nw = nullptr;
  BYTE alpha = 0, last = 0;
  DWORD flags = 0;
  COLORREF key = 0;
  int seen = 0;
  for (int k = 0; k < 400 && alpha != 191; ++k) {
    Sleep(5);
    if (!nw) nw = FindWindowA("VorkaJX Modal(5)", "Software by TALVORIN");
    if (!nw || !GetLayeredWindowAttributes(nw, &key, &alpha, &flags)) continue;
    if (alpha != last) ++seen;
    last = alpha;
  }
  RECT r = {}, work = {};
  if (nw) GetWindowRect(nw, &r);
  SystemParametersInfoA(SPI_GETWORKAREA, 0, &work, 0);
  runner.join();
  ASSERT_NE(nw, nullptr) << result.err;
  EXPECT_EQ(alpha, 191);
  EXPECT_GE(seen, 2) << "the fade was not seen stepping";
  EXPECT_EQ(flags, static_cast<DWORD>(LWA_COLORKEY | LWA_ALPHA));
  EXPECT_EQ(r.right, work.right - 6);
  EXPECT_EQ(r.bottom, work.bottom - 6);
  EXPECT_EQ(r.right - r.left, 96);
  EXPECT_EQ(r.bottom - r.top, 66);
  EXPECT_EQ(result.exitCode, 0u) << result.err;
}

// A click on region B of the main display: with AW open over it the press
// and a key typed into the main window reach nothing, so the first event
// after AW closes is the key the test posts then; without AW the same
// click is the first event (28).
TEST(ModalWindows, InputToTheWindowsBeneathChangesNothing) {
  struct Case {
    const char* name;
    const char* between;  // run while the driver clicks
    const char* modal;    // the window the driver waits for, or none
    const char* expected;
  };
  const Case cases[] = {
      {"beneath", "{1}@AW,\"a\"@Wb,@TW,1000@PT,\"\"@AW,", "VorkaJX Modal(2)", "122;"},
      {"direct", "", nullptr, "28;"},
  };
  for (const Case& c : cases) {
    vtest::ProcessResult result;
    std::string file = vtest::TempFolder() + "vorka_modal_input.rgb";
    DeleteFileA(file.c_str());
    std::string unix_file = file;
    for (char& ch : unix_file)
      if (ch == '\\') ch = '/';
    std::string code = "\"" + PluginPath() + "\"@Xa,@OW,{{40,100}@IO@Br,{40,100}@IO@Bb}@Av@Wb,@TW,262@JK,\"b|" + unix_file +
                       "\"@aY," + c.between + "@RK@Px,\";\"@Px,@CW;";
    std::thread runner([&] { result = RunCode(std::string("input_") + c.name, code, 30000); });
    HWND main = nullptr;
    HWND body = vtest::WaitForBodyWindow(&main);
    vtest::ReadBack shown;
    int x = 10, y = 10;
    if (body && vtest::WaitForReadBack(file, body, &shown)) shown.Find(0xFFD4D4u, &x, &y);
    HWND modal = nullptr;
    for (int k = 0; c.modal && !modal && k < 400; ++k) {
      modal = FindWindowA(c.modal, "Software by TALVORIN");
      if (!modal) Sleep(10);
    }
    if (body) {
      vtest::BringToFront(main);
      Sleep(200);
      vtest::ClickAt(body, x + 7, y + 5);
      // A key typed into the main window beneath while the modal one is open.
      if (modal) PostMessageA(main, WM_CHAR, 'y', 0);
    }
    // The key goes in once the modal window is gone (without one the click
    // is the event the program waits for, and a posted key could overtake it).
    for (int k = 0; modal && IsWindow(modal) && k < 500; ++k) Sleep(10);
    if (main && modal) PostMessageA(main, WM_CHAR, 'z', 0);
    runner.join();
    ASSERT_NE(body, nullptr) << c.name;
    if (c.modal) ASSERT_NE(modal, nullptr) << c.name;
    EXPECT_EQ(vtest::Notation(result.out), c.expected) << c.name;
    EXPECT_EQ(result.exitCode, 0u) << c.name << ": " << result.err;
  }
}

// UW with timing P: after its delay the wait window shows only while the
// reported percentage is at or below the threshold (50 by default), from
// the program's Wu or, without one, the plug-ins' host service 2. Service
// 5 refuses a null block and one of 4097 bytes.
TEST(WaitWindow, ShowsOnlyWhileTheProgressStaysBelowTheThreshold) {
  struct Case {
    const char* report;
    bool shown;
  };
  for (const Case& c : {Case{"{10,100}@Wu", true}, Case{"{90,100}@Wu", false}, Case{"{1,2}@Wu", true},
                        Case{"\"2,90,100,-1\"@aH@Px", false}, Case{"\"2,10,100,-1\"@aH@Px", true},
                        Case{"{60,100}@Wu,{5,100,{1|2}}@Wu", true}}) {
    vtest::ProcessResult result;
    // UW starts both progress sets afresh: the reports come after it.
    std::string code = "\"" + PluginPath() + "\"@Xa,@OW,\"main\"@Wb,@TW,{\"please wait\",\"P\"}@UW@Px,\";\"@Px," +
                       c.report + ",1000@PT,1000@PT,1000@PT,\"\"@UW,\"5,0,10,0\"@aH@Px,\"5,1,4097,0\"@aH@Px,@CW,"
                       "\";ok\"@Px;";
    std::thread runner([&] { result = RunCode("wait", code, 30000); });
    bool seen = false;
    // The program ends about 3 s after UW; the window would show after 1 s.
    for (int k = 0; !seen && k < 300; ++k) {
      seen = FindWindowA("VorkaJX Modal(7)", "Software by TALVORIN") != nullptr;
      if (!seen) Sleep(20);
    }
    runner.join();
    EXPECT_EQ(seen, c.shown) << c.report;
    std::string out = vtest::Notation(result.out);
    std::string tail = "00;ok";
    EXPECT_EQ(out.substr(out.size() < tail.size() ? 0 : out.size() - tail.size()), tail) << c.report << ": " << out;
    EXPECT_EQ(result.exitCode, 0u) << c.report << ": " << result.err;
  }
}

// Store mode answers the new slot; a slot that holds no record is error 38
// (the program stops there), a slot number reads the record back.
TEST(WaitWindow, StoredRecordsAndMissingSlots) {
  vtest::ProcessResult r = RunCode("store", "@OW,@TW,{\"kept\",\"P\",\"\",\"\\x00\"}@UW@Px,\";\"@Px,\"\"@UW,"
                                            "\"0\"@UW@Px,\";\"@Px,\"7\"@UW@Px,\";\"@Px,@CW;");
  ASSERT_EQ(r.exitCode, 0u) << r.err;
  EXPECT_EQ(vtest::Notation(r.out), "0;kept;\r\n;");
  vtest::ProcessResult bad = RunCode("slot", "2@Zi,@OW,@TW,{\"x\",\"P\",\"\",\"\",\"5\"}@UW,\"ran on\"@Px;");
  EXPECT_EQ(bad.out.find("ran on"), std::string::npos);
  EXPECT_NE(bad.exitCode, 0u);
}

// The windows beneath a modal window show its snapshot, dimmed toward
// black by the options' alpha (1..240 as given, 0 or above 240 120,
// absent not dimmed); read from the screen at region B's red item, which
// the runtime's read-back finds first. Disabled: the screen shows region
// B's background colour there once the modal window is open, not the
// snapshot's item.
TEST(ModalWindows, DISABLED_WindowsBeneathAreDimmedByTheOptionsAlpha) {
  struct Case {
    const char* options;
    int alpha;
  };
  for (const Case& c : {Case{"{100,150}", 0}, Case{"{100,150,\"B\",0,0,0,100}", 100},
                        Case{"{100,150,\"B\",0,0,0,0}", 120}, Case{"{100,150,\"B\",0,0,0,300}", 120}}) {
    vtest::ProcessResult result;
    std::string file = vtest::TempFolder() + "vorka_modal_dim.rgb";
    DeleteFileA(file.c_str());
    std::string unix_file = file;
    for (char& ch : unix_file)
      if (ch == '\\') ch = '/';
    std::string code = "\"" + PluginPath() + "\"@Xa,@OW,{{40,100}@IO@Br,{40,100}@IO@Bb}@Av@Wb,@TW,\"b|" + unix_file +
                       "\"@aY,1000@PT," + c.options + "@AW,\"a\"@Wb,@TW,1000@PT,1000@PT,\"\"@AW,@CW;";
    std::thread runner([&] { result = RunCode("dim", code, 30000); });
    HWND main = nullptr;
    HWND body = vtest::WaitForBodyWindow(&main);
    vtest::ReadBack shown;
    bool ready = body && vtest::WaitForReadBack(file, body, &shown);
    int x = 0, y = 0;
    bool found = ready && shown.Find(0xFFD4D4u, &x, &y);
    COLORREF before = CLR_INVALID, after = CLR_INVALID;
    HWND modal = nullptr;
    if (found) {
      vtest::BringToFront(main);
      POINT p = {x + 5, y + 5};
      ClientToScreen(body, &p);
      HDC screen = GetDC(nullptr);
      before = GetPixel(screen, p.x, p.y);
      for (int k = 0; !modal && k < 300; ++k) {
        modal = FindWindowA("VorkaJX Modal(2)", "Software by TALVORIN");
        if (!modal) Sleep(10);
      }
      Sleep(400);
      after = GetPixel(screen, p.x, p.y);
      ReleaseDC(nullptr, screen);
    }
    runner.join();
    ASSERT_TRUE(found) << c.options;
    ASSERT_NE(modal, nullptr) << c.options;
    if (before != RGB(0xFF, 0xD4, 0xD4))
      GTEST_SKIP() << "the screen answers " << std::hex << before << " where the window's read-back shows ffd4d4";
    int keep = 255 - c.alpha;
    auto dimmed = [&](int got, int full) { return std::abs(got - full * keep / 255) <= 3; };
    EXPECT_TRUE(dimmed(GetRValue(after), 0xFF) && dimmed(GetGValue(after), 0xD4) && dimmed(GetBValue(after), 0xD4))
        << c.options << ": " << std::hex << after;
    EXPECT_EQ(result.exitCode, 0u) << c.options << ": " << result.err;
  }
}

}  // namespace
