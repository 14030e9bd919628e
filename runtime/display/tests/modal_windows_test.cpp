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
  vtest::PlacePluginCopy(vtest::WinePath(VORKA_TEST_PLUGIN_DLL), path);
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
// (the program stops there), a slot number reads the record back. CW ends
// a prepared window.
TEST(WaitWindow, StoredRecordsAndMissingSlots) {
  vtest::ProcessResult r = RunCode("store", "@OW,@TW,{\"kept\",\"P\",\"\",\"\\x00\"}@UW@Px,\";\"@Px,\"\"@UW,"
                                            "\"0\"@UW@Px,\";\"@Px,\"7\"@UW@Px,\";\"@Px,@CW;");
  ASSERT_EQ(r.exitCode, 0u) << r.err;
  EXPECT_EQ(vtest::Notation(r.out), "0;{kept||||||||};\r\n;");
  // CW ends a prepared window: the next display's H is its own again.
  vtest::ProcessResult closed = RunCode("forget", "@OW,@TW,{\"x\",\"5\"}@UW,@CW,@OW,\"head\"@Wh,@TW,\"h\"@DW@Px,@CW;");
  EXPECT_EQ(closed.out.substr(0, 1), "\x01") << vtest::Notation(closed.out) << closed.err;
  vtest::ProcessResult bad = RunCode("slot", "2@Zi,@OW,@TW,{\"x\",\"P\",\"\",\"\",\"5\"}@UW,\"ran on\"@Px;");
  EXPECT_EQ(bad.out.find("ran on"), std::string::npos);
  EXPECT_NE(bad.exitCode, 0u);
}

// The windows beneath a modal window show its snapshot, dimmed toward
// black by the options' alpha (1..240 as given, 0 or above 240 120,
// absent not dimmed); read from the screen at the left end of region B's
// red item, which the runtime's read-back finds first. The items are wider
// than the modal window, which placement 'B' centres over them: the point
// read lies beside it, on the snapshot.
bool IsDimmed(COLORREF got, int alpha) {
  int keep = 255 - alpha;
  auto close_to = [&](int channel, int full) { return std::abs(channel - full * keep / 255) <= 3; };
  return got != CLR_INVALID && close_to(GetRValue(got), 0xFF) && close_to(GetGValue(got), 0xD4) && close_to(GetBValue(got), 0xD4);
}

TEST(ModalWindows, WindowsBeneathAreDimmedByTheOptionsAlpha) {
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
    std::string code = "\"" + PluginPath() + "\"@Xa,@OW,{{40,600}@IO@Br,{40,600}@IO@Bb}@Av@Wb,@TW,\"b|" + unix_file +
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
    bool covered = false;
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
      // The snapshot paints once the modal level is set up: wait (bounded)
      // for the dimmed colour; undimmed, the item keeps its colour.
      for (int k = 0; modal && k < 100; ++k) {
        after = GetPixel(screen, p.x, p.y);
        if (IsDimmed(after, c.alpha) && (c.alpha || k >= 20)) break;
        Sleep(20);
      }
      // The point must show the window beneath, not the modal window.
      RECT mr = {};
      if (modal) GetWindowRect(modal, &mr);
      covered = PtInRect(&mr, p) != FALSE;
      ReleaseDC(nullptr, screen);
    }
    runner.join();
    ASSERT_TRUE(found) << c.options;
    ASSERT_NE(modal, nullptr) << c.options;
    ASSERT_FALSE(covered) << c.options << ": the modal window covers the point read";
    if (before != RGB(0xFF, 0xD4, 0xD4))
      GTEST_SKIP() << "the screen answers " << std::hex << before << " where the window's read-back shows ffd4d4";
    EXPECT_TRUE(IsDimmed(after, c.alpha)) << c.options << ": " << std::hex << after;
    EXPECT_EQ(result.exitCode, 0u) << c.options << ": " << result.err;
  }
}

// A modal window found on the screen by its type (and title, unless
// null), within about 4 s.
HWND WaitForModal(int type, const char* title = "Software by TALVORIN") {
  char cls[32];
  wsprintfA(cls, "VorkaJX Modal(%d)", type);
  for (int k = 0; k < 400; ++k) {
    if (HWND h = FindWindowA(cls, title)) return h;
    Sleep(10);
  }
  return nullptr;
}

void WaitUntilGone(HWND h) {
  for (int k = 0; h && IsWindow(h) && k < 1000; ++k) Sleep(10);
}

std::string UnixPath(std::string path) {
  for (char& ch : path)
    if (ch == '\\') ch = '/';
  return path;
}

// HW closed with a value beginning with 'X' is exit mode: the windows
// beneath, hidden while HW is open, stay hidden, the break request is set
// and LW raises 54 (the restarted run prints the first error); closed with
// the empty value they show again and LW opens.
TEST(ModalWindows, ExitModeKeepsTheWindowsBeneathHidden) {
  struct Case {
    const char* close;
    bool exit_mode;
  };
  for (const Case& c : {Case{"\"X\"", true}, Case{"\"\"", false}}) {
    std::string code = std::string("1@Zi,\"\\x00\"@Zh$2~$1@LE@Px,\"|\"@Px,@OW,\"main\"@Wb,@TW,1000@PT,{100,100}@HW,\"h\"@Wb,"
                                   "@TW,1000@PT,") +
                       c.close + "@HW,@EK@Px,\"|\"@Px,1000@PT,1000@PT,{1}@LW,\"opened\"@Px,\"\"@LW,@CW;";
    vtest::ProcessResult result;
    std::thread runner([&] { result = RunCode("exit", code, 30000); });
    HWND main = nullptr;
    HWND body = vtest::WaitForBodyWindow(&main);
    HWND hw = WaitForModal(6);
    bool hidden_while_open = false, shown_after = false;
    if (main && hw) {
      for (int k = 0; k < 200 && !hidden_while_open && IsWindow(hw); ++k) {
        hidden_while_open = !IsWindowVisible(main);
        if (!hidden_while_open) Sleep(10);
      }
      WaitUntilGone(hw);
      // The program waits 2 s before LW: the main window shows again within
      // that time unless the close was in exit mode.
      for (int k = 0; k < 100 && !shown_after && IsWindow(main); ++k) {
        shown_after = IsWindowVisible(main) != FALSE;
        if (!shown_after) Sleep(10);
      }
    }
    runner.join();
    ASSERT_NE(body, nullptr) << c.close;
    ASSERT_NE(hw, nullptr) << c.close;
    EXPECT_TRUE(hidden_while_open) << c.close;
    EXPECT_EQ(shown_after, !c.exit_mode) << c.close;
    std::string out = vtest::Notation(result.out);
    if (c.exit_mode) {
      // {..0..}|<EK true>|  then the restarted run's {..54..}|
      EXPECT_NE(out.find("|\x7f|"), std::string::npos) << out;
      EXPECT_NE(out.find("|{54}|"), std::string::npos) << out;
      EXPECT_EQ(out.find("opened"), std::string::npos) << out;
    } else {
      EXPECT_NE(out.find("|\r\n|opened"), std::string::npos) << out;
      EXPECT_EQ(result.exitCode, 0u) << result.err;
    }
  }
  // CW ends the exit mode: the next display opens LW again.
  vtest::ProcessResult again = RunCode("exitcw", "@OW,@TW,{1}@HW,@TW,\"X\"@HW,@CW,@OW,@TW,{1}@LW,@TW,\"\"@LW,@CW,"
                                                 "\"ok\"@Px;");
  EXPECT_EQ(vtest::Notation(again.out), "ok") << again.err;
  EXPECT_EQ(again.exitCode, 0u) << again.err;
}

// HW's plain close shows the main window again as it was before HW
// opened: restored, or minimised (without activation) when it was.
TEST(ModalWindows, TypeSixShowsTheWindowBeneathAsItWas) {
  for (bool minimised : {false, true}) {
    vtest::ProcessResult result;
    std::thread runner([&] {
      result = RunCode("reshow", "@OW,\"main\"@Wb,@TW,1000@PT,{100,100}@HW,\"h\"@Wb,@TW,1000@PT,\"\"@HW,1000@PT,"
                                 "1000@PT,@CW;",
                       30000);
    });
    HWND main = nullptr;
    HWND body = vtest::WaitForBodyWindow(&main);
    if (main && minimised) ShowWindow(main, SW_MINIMIZE);
    bool was_iconic = main && IsIconic(main);
    HWND hw = WaitForModal(6);
    WaitUntilGone(hw);
    bool visible = false;
    for (int k = 0; main && k < 100 && !visible; ++k) {
      visible = IsWindowVisible(main) != FALSE;
      if (!visible) Sleep(10);
    }
    bool iconic = main && IsIconic(main);
    runner.join();
    ASSERT_NE(body, nullptr) << minimised;
    ASSERT_NE(hw, nullptr) << minimised;
    ASSERT_EQ(was_iconic, minimised);
    EXPECT_TRUE(visible) << minimised;
    EXPECT_EQ(iconic, minimised);
    EXPECT_EQ(result.exitCode, 0u) << result.err;
  }
}

// The close box of the main window beneath a modal window is the break
// request (RK answers empty, EK true); the modal window's close gives the
// level beneath no break request. A second close goes the same way as the
// current window's own: it ends the main loop, and with it the runtime,
// while the program still counts down (the first close alone lets it count
// to the end and print its last word).
TEST(ModalWindows, CloseBoxBeneathIsTheBreakRequestAndASecondEndsTheMainLoop) {
  struct Case {
    const char* name;
    const char* after;  // the program once AW shows
    int closes;
    const char* expected;
  } cases[] = {
      {"closebox", "@RK@Px,\";\"@Px,@EK@Px,\";\"@Px,\"\"@AW,@EK@Px,\";\"@Px,@CW;", 1, "\r\n;\x7f;\r\n;"},
      {"closetwice", "\"shown\"@Px,\"30000000\"^N,DO{N N-1^N},\"late\"@Px;", 2, "shown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vtest::ProcessResult result;
    std::thread runner([&] {
      result = RunCode(c.name, std::string("@OW,\"main\"@Wb,@TW,262@JK,{100,100}@AW,\"a\"@Wb,@TW,") + c.after, 30000);
    });
    HWND main = nullptr;
    HWND body = vtest::WaitForBodyWindow(&main);
    HWND aw = WaitForModal(2);
    if (main && aw) {
      Sleep(200);  // the program reaches RK
      for (int k = 0; k < c.closes; ++k) PostMessageA(main, WM_CLOSE, 0, 0);
    }
    runner.join();
    ASSERT_NE(body, nullptr);
    ASSERT_NE(aw, nullptr);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(vtest::Notation(result.out), c.expected) << result.err;
  }
}

// FW with option 'I' is layered (alpha 255 with the colour key) and takes
// only region B's images: no H window appears; without the letter it has
// a frame and H shows.
TEST(ModalWindows, BodyOnlyWindowTakesOnlyRegionB) {
  struct Case {
    const char* options;
    bool body_only;
  };
  for (const Case& c : {Case{"{100,200,\"B\",\"\",\"\",\"\",\"\",\"I\"}", true}, Case{"{100,200}", false}}) {
    vtest::ProcessResult result;
    std::string code = std::string("@OW,\"main\"@Wb,@TW,") + c.options +
                       "@FW,\"head\"@Wh,\"body\"@Wb,@TW,1000@PT,\"\"@FW,@CW;";
    std::thread runner([&] { result = RunCode("bodyonly", code, 30000); });
    HWND fw = WaitForModal(4);
    HWND b = nullptr, h = nullptr;
    LONG ex = 0;
    BYTE alpha = 0;
    DWORD flags = 0;
    COLORREF key = 0;
    for (int k = 0; fw && k < 100 && !b; ++k) {
      b = vtest::FindRegionWindow(fw, "B WND");
      if (!b) Sleep(10);
    }
    if (fw) {
      Sleep(200);  // H, when it comes, comes with the same layout
      h = vtest::FindRegionWindow(fw, "H WND");
      ex = GetWindowLongA(fw, GWL_EXSTYLE);
      GetLayeredWindowAttributes(fw, &key, &alpha, &flags);
    }
    runner.join();
    ASSERT_NE(fw, nullptr) << c.options;
    EXPECT_NE(b, nullptr) << c.options;
    EXPECT_EQ(h == nullptr, c.body_only) << c.options;
    EXPECT_EQ((ex & WS_EX_LAYERED) != 0, c.body_only) << c.options;
    if (c.body_only) {
      EXPECT_EQ(alpha, 255) << c.options;
      EXPECT_EQ(flags, static_cast<DWORD>(LWA_COLORKEY | LWA_ALPHA)) << c.options;
    }
    EXPECT_EQ(result.exitCode, 0u) << c.options << ": " << result.err;
  }
}

void TypeKey(WORD vk) {
  INPUT in[2] = {};
  for (INPUT& i : in) {
    i.type = INPUT_KEYBOARD;
    i.ki.wVk = vk;
  }
  in[1].ki.dwFlags = KEYEVENTF_KEYUP;
  SendInput(2, in, sizeof(INPUT));
}

// A column of region B's pixels as the screen shows them, one in five.
std::string ScreenColumn(HWND window) {
  RECT r;
  GetClientRect(window, &r);
  HDC screen = GetDC(nullptr);
  std::string column;
  for (int y = 0; y < r.bottom; y += 5) {
    POINT p = {r.right / 2, y};
    ClientToScreen(window, &p);
    COLORREF c = GetPixel(screen, p.x, p.y);
    column += std::to_string(static_cast<unsigned long>(c)) + ",";
  }
  ReleaseDC(nullptr, screen);
  return column;
}

// MW over AW and closed gives AW back as it was: the same region windows,
// B scrolled where the driver left it (the screen shows the same rows of
// it: Wine keeps a window's scroll state in its own process), and the
// focus, so that a key typed then reaches AW's program.
TEST(ModalWindows, ClosingTheUpperLevelRestoresTheLevelBeneath) {
  vtest::ProcessResult result;
  std::thread runner([&] {
    result = RunCode("levels", "@OW,@TW,262@JK,{200,300}@AW,\"head\"@Wh,{{150,100}@IO@Br,{150,100}@IO@Bb,{150,100}@IO@Br,"
                               "{150,100}@IO@Bb}@Av@Wb,@TW,@RK@Px,\";\"@Px,{100,100}@MW,\"m\"@Wb,@TW,1000@PT,\"\"@MW,"
                               "@RK@Px,\";\"@Px,\"\"@AW,@CW;",
                     30000);
  });
  HWND aw = WaitForModal(2);
  HWND b = nullptr, h = nullptr;
  for (int k = 0; aw && k < 200 && !(b && h); ++k) {
    b = vtest::FindRegionWindow(aw, "B WND");
    h = vtest::FindRegionWindow(aw, "H WND");
    if (!(b && h)) Sleep(10);
  }
  std::string top, scrolled, after;
  HWND b_after = nullptr, h_after = nullptr;
  HWND mw = nullptr;
  if (b && h) {
    vtest::BringToFront(aw);
    Sleep(300);
    top = ScreenColumn(b);
    SendMessageA(b, WM_VSCROLL, SB_PAGEDOWN, 0);
    SendMessageA(b, WM_VSCROLL, SB_ENDSCROLL, 0);
    for (int k = 0; k < 100 && (scrolled.empty() || scrolled == top); ++k) {
      Sleep(10);
      scrolled = ScreenColumn(b);
    }
    PostMessageA(aw, WM_CHAR, 'a', 0);
    mw = WaitForModal(3);
    WaitUntilGone(mw);
    b_after = vtest::FindRegionWindow(aw, "B WND");
    h_after = vtest::FindRegionWindow(aw, "H WND");
    for (int k = 0; k < 100 && after != scrolled; ++k) {
      Sleep(10);
      after = ScreenColumn(b);
    }
    // Typed, not posted: it reaches the program only through the focus
    // the close gave back to AW.
    TypeKey('B');
  }
  runner.join();
  ASSERT_NE(b, nullptr);
  ASSERT_NE(h, nullptr);
  ASSERT_NE(mw, nullptr);
  EXPECT_NE(scrolled, top) << "the page down did not scroll B";
  EXPECT_EQ(after, scrolled);
  EXPECT_EQ(b_after, b);
  EXPECT_EQ(h_after, h);
  EXPECT_EQ(vtest::Notation(result.out), "97;98;") << result.err;
  EXPECT_EQ(result.exitCode, 0u) << result.err;
}

// A modal window whose creation fails (the test plug-in's hook refuses
// it and writes a file then) raises 80 and leaves the display beneath as
// it was: the same region windows with their own procedures, the main
// window's style. The restarted run prints the error and waits 2 s; its OW
// then raises 52 (the display is still open) and ends the process. The
// last sample taken while the main window shows is from that wait.
TEST(ModalWindows, FailedOpenLeavesTheDisplayAsItWas) {
  vtest::ProcessResult result;
  std::string marker = vtest::TempFolder() + "vorka_modal_refused.txt";
  DeleteFileA(marker.c_str());
  std::string code = "1@Zi,\"\\x00\"@Zh$2~$1@LE@Px,\"|\"@Px,1000@PT,1000@PT,\"" + PluginPath() +
                     "\"@Xa,@OW,\"main\"@Wb,@TW,1000@PT,\"VorkaJX Modal(2)|" + UnixPath(marker) +
                     "\"@.A[RefuseWindows]@Px,\"|\"@Px,{100,100,\"B\",\"\",\"\",\"\",100}@AW;";
  std::thread runner([&] { result = RunCode("rollback", code, 40000); });
  HWND main = nullptr;
  HWND body = vtest::WaitForBodyWindow(&main);
  LONG_PTR main_proc = 0, body_proc = 0, main_style = 0;
  if (body) {
    main_proc = GetWindowLongPtrA(main, GWLP_WNDPROC);
    body_proc = GetWindowLongPtrA(body, GWLP_WNDPROC);
    main_style = GetWindowLongA(main, GWL_STYLE);
  }
  struct Sample {
    HWND b;
    LONG_PTR main_proc, body_proc, style;
  } last = {};
  int after_refusal = 0;
  for (int k = 0; body && k < 1500 && IsWindow(main) && IsWindowVisible(main); ++k) {
    bool refused = GetFileAttributesA(marker.c_str()) != INVALID_FILE_ATTRIBUTES;
    Sample s = {vtest::FindRegionWindow(main, "B WND"), GetWindowLongPtrA(main, GWLP_WNDPROC),
                GetWindowLongPtrA(body, GWLP_WNDPROC), GetWindowLongA(main, GWL_STYLE)};
    if (refused && IsWindowVisible(main)) {
      last = s;
      ++after_refusal;
    }
    Sleep(10);
  }
  runner.join();
  ASSERT_NE(body, nullptr);
  std::string out = vtest::Notation(result.out);
  ASSERT_NE(out.find("refusing|"), std::string::npos) << out;
  EXPECT_NE(out.find("|{80}|"), std::string::npos) << out;
  ASSERT_GT(after_refusal, 0) << "the main window was gone when the creation failed";
  EXPECT_EQ(last.b, body);
  EXPECT_EQ(last.main_proc, main_proc);
  EXPECT_EQ(last.body_proc, body_proc);
  EXPECT_EQ(last.style, main_style);
  EXPECT_EQ(FindWindowA("VorkaJX Modal(2)", nullptr), nullptr);
}

// Placement 'O' after a press on an item: below the item, centred on it;
// 'R' without a width takes the item's width; 'M' at the press point
// (left by half the width and 8, 8 below), 'D' centred in the work area.
TEST(ModalWindows, PlacementAtThePressedItem) {
  struct Case {
    const char* options;
    int width;   // 0: the item's
    char where;  // 'I' below the item, 'M' at the press, 'D' centred in the work area
  };
  for (const Case& c : {Case{"{60,80,\"O\"}", 80, 'I'}, Case{"{60,\"\",\"R\"}", 0, 'I'},
                        Case{"{60,80,\"M\"}", 80, 'M'}, Case{"{60,80,\"D\"}", 80, 'D'}}) {
    vtest::ProcessResult result;
    std::string file = vtest::TempFolder() + "vorka_modal_place.rgb";
    DeleteFileA(file.c_str());
    std::string code = "\"" + PluginPath() + "\"@Xa,@OW,{{40,200}@IO@Br,{40,200}@IO@Bb}@Av@Wb,@TW,262@JK,\"b|" +
                       UnixPath(file) + "\"@aY,@RK@Px,\";\"@Px,@RK," + c.options +
                       "@AW,\"a\"@Wb,@TW,1000@PT,\"\"@AW,@CW;";
    std::thread runner([&] { result = RunCode("place", code, 30000); });
    HWND main = nullptr;
    HWND body = vtest::WaitForBodyWindow(&main);
    vtest::ReadBack shown;
    int x = -1, y = -1, x1 = -1, y1 = -1;
    if (body && vtest::WaitForReadBack(file, body, &shown) && shown.Find(0xFFD4D4u, &x, &y)) {
      for (x1 = x; x1 < shown.w && shown.at(x1, y) == 0xFFD4D4u; ++x1) {
      }
      for (y1 = y; y1 < shown.h && shown.at(x, y1) == 0xFFD4D4u; ++y1) {
      }
    }
    HWND aw = nullptr;
    RECT r = {};
    POINT item = {x, y}, item_end = {x1, y1};
    if (x >= 0) {
      vtest::BringToFront(main);
      Sleep(200);
      vtest::ClickAt(body, x + 7, y + 5);
      ClientToScreen(body, &item);
      ClientToScreen(body, &item_end);
      aw = WaitForModal(2);
      if (aw) GetWindowRect(aw, &r);
    }
    runner.join();
    ASSERT_GE(x, 0) << c.options;
    ASSERT_NE(aw, nullptr) << c.options << ": " << vtest::Notation(result.out);
    int width = c.width ? c.width : item_end.x - item.x;
    EXPECT_NEAR(r.right - r.left, width, 1) << c.options;
    EXPECT_EQ(r.bottom - r.top, 60) << c.options;
    RECT work = {};
    SystemParametersInfoA(SPI_GETWORKAREA, 0, &work, 0);
    POINT press = {item.x + 7, item.y + 5};
    if (c.where == 'I') {
      EXPECT_NEAR(r.top, item_end.y, 1) << c.options;
      EXPECT_NEAR((r.left + r.right) / 2, (item.x + item_end.x) / 2, 2) << c.options;
    } else if (c.where == 'M') {
      EXPECT_EQ(r.left, press.x - width / 2 - 8) << c.options;
      EXPECT_EQ(r.top, press.y + 8) << c.options;
    } else {
      EXPECT_NEAR((r.left + r.right) / 2, (work.left + work.right) / 2, 1) << c.options;
      EXPECT_NEAR((r.top + r.bottom) / 2, (work.top + work.bottom) / 2, 1) << c.options;
    }
    EXPECT_EQ(vtest::Notation(result.out), "28;") << c.options;
  }
}

// Placement 'R' against an item of region B scrolled down: the item's
// place on the screen (its image position less B's scroll position)
// decides, so the window starts at the item's bottom as the screen shows
// it.
TEST(ModalWindows, PlacementAtAnItemOfScrolledRegionB) {
  vtest::ProcessResult result;
  std::thread runner([&] {
    result = RunCode("scrolled", "@OW,{{700,200}@IO@Bb,{40,200}@IO@Br,{900,200}@IO@Bb}@Av@Wb,@TW,262@JK,@RK@Px,\";\"@Px,@RK,"
                                 "{60,80,\"R\"}@AW,\"a\"@Wb,@TW,1000@PT,\"\"@AW,@CW;",
                     30000);
  });
  HWND main = nullptr;
  HWND body = vtest::WaitForBodyWindow(&main);
  RECT client = {}, r = {};
  int top = -1, bottom = -1;
  HWND aw = nullptr;
  if (body) {
    vtest::BringToFront(main);
    Sleep(300);
    // Down by half a page: the red item comes into view.
    GetClientRect(body, &client);
    for (int k = 0; k < 100 && top < 0; ++k) {
      SendMessageA(body, WM_VSCROLL, SB_LINEDOWN, 0);
      SendMessageA(body, WM_VSCROLL, SB_ENDSCROLL, 0);
      Sleep(20);
      HDC screen = GetDC(nullptr);
      for (int y = 0; y < client.bottom; ++y) {
        POINT p = {client.right / 2, y};
        ClientToScreen(body, &p);
        bool red = GetPixel(screen, p.x, p.y) == RGB(0xFF, 0xD4, 0xD4);
        if (red && top < 0) top = p.y;
        if (red) bottom = p.y + 1;
      }
      ReleaseDC(nullptr, screen);
      // The whole item, well inside B.
      POINT origin = {0, 0};
      ClientToScreen(body, &origin);
      if (top >= 0 && (top <= origin.y + 20 || bottom >= origin.y + client.bottom - 20)) top = -1;
    }
    if (top >= 0) {
      POINT p = {client.right / 2, 0};
      ClientToScreen(body, &p);
      POINT at = {client.right / 2, top + 5 - p.y};
      vtest::ClickAt(body, at.x, at.y);
      aw = WaitForModal(2);
      if (aw) GetWindowRect(aw, &r);
    }
    if (!aw) PostMessageA(main, WM_CHAR, 'x', 0);
  }
  runner.join();
  ASSERT_NE(body, nullptr);
  ASSERT_GE(top, 0) << "the red item never showed inside B";
  ASSERT_NE(aw, nullptr) << vtest::Notation(result.out);
  EXPECT_NEAR(r.top, bottom, 1);
  EXPECT_EQ(r.bottom - r.top, 60);
  EXPECT_EQ(vtest::Notation(result.out), "28;");
}

// While the wait window is prepared, images and the title go into its
// record: the main display gets no H window and keeps its title; the
// window appears with the content as its options ({height|width}), the
// queued H and B and the queued title. A record kept in store mode is
// replayed the same way from its slot.
TEST(WaitWindow, ReplaysTheQueuedImagesAndTitle) {
  const char* const prefix = "@OW,\"main\"@Wb,@TW,1000@PT,";
  const char* const cases[] = {
      "{{100,200},\"P\"}@UW,\"waiting\"@Wb,\"head\"@Wh,\"Please wait\"@Ih,",
      "{{100,200},\"P\",\"\",\"\\x00\"}@UW,\"head\"@Wh,\"Please wait\"@Ih,\"\"@UW,"
      "{\"\",\"P\",\"\",\"\",\"0\"}@UW,\"waiting\"@Wb,",
  };
  for (const char* c : cases) {
    vtest::ProcessResult result;
    std::string code = std::string(prefix) + c + "1000@PT,1000@PT,1000@PT,\"\"@UW,@CW;";
    std::thread runner([&] { result = RunCode("replay", code, 30000); });
    HWND main = nullptr;
    HWND body = vtest::WaitForBodyWindow(&main);
    // The window takes the queued title as it appears.
    HWND uw = WaitForModal(7, nullptr);
    HWND h = nullptr, b = nullptr;
    for (int k = 0; uw && k < 200 && !(h && b); ++k) {
      h = vtest::FindRegionWindow(uw, "H WND");
      b = vtest::FindRegionWindow(uw, "B WND");
      if (!(h && b)) Sleep(10);
    }
    char title[64] = {}, main_title[64] = {};
    RECT r = {};
    HWND main_h = nullptr;
    if (uw) {
      Sleep(100);
      GetWindowTextA(uw, title, sizeof title);
      GetWindowRect(uw, &r);
      GetWindowTextA(main, main_title, sizeof main_title);
      main_h = vtest::FindRegionWindow(main, "H WND");
    }
    runner.join();
    ASSERT_NE(body, nullptr) << c;
    ASSERT_NE(uw, nullptr) << c << ": " << result.err;
    EXPECT_NE(h, nullptr) << c;
    EXPECT_NE(b, nullptr) << c;
    EXPECT_STREQ(title, "Please wait") << c;
    EXPECT_STREQ(main_title, "Software by TALVORIN") << c;
    EXPECT_EQ(main_h, nullptr) << c;
    EXPECT_EQ(r.right - r.left, 200) << c;
    EXPECT_EQ(r.bottom - r.top, 100) << c;
    EXPECT_EQ(result.exitCode, 0u) << c << ": " << result.err;
  }
}

// A button held on region B when the wait window appears: the window
// takes the capture, and its close posts the release the program would
// otherwise never see (the real one comes after the close and is not the
// press's any more). AK drops the auto-repeats queued before the window
// appeared.
TEST(WaitWindow, APressHeldWhenItAppearsIsReleasedAtTheClose) {
  vtest::ProcessResult result;
  std::string file = vtest::TempFolder() + "vorka_wait_press.rgb";
  DeleteFileA(file.c_str());
  std::string code = "\"" + PluginPath() + "\"@Xa,@OW,{{40,200}@IO@Br}@Av@Wb,@TW,262@JK,\"b|" + UnixPath(file) +
                     "\"@aY,{\"\",\"P\"}@UW,@RK@Px,\";\"@Px,1000@PT,1000@PT,1000@PT,@AK,\"\"@UW,@RK@Px,\";\"@Px,@CW;";
  std::thread runner([&] { result = RunCode("press", code, 30000); });
  HWND main = nullptr;
  HWND body = vtest::WaitForBodyWindow(&main);
  vtest::ReadBack shown;
  int x = -1, y = -1;
  HWND uw = nullptr;
  if (body && vtest::WaitForReadBack(file, body, &shown) && shown.Find(0xFFD4D4u, &x, &y)) {
    vtest::BringToFront(main);
    vtest::MouseMoveTo(body, x + 7, y + 5);
    vtest::MouseButton(false, true);
    uw = WaitForModal(7);
    WaitUntilGone(uw);
    vtest::MouseButton(false, false);
    // Without the posted release the program would wait on: a key ends it.
    for (int k = 0; k < 300 && IsWindow(main) && IsWindowVisible(main); ++k) Sleep(10);
    if (IsWindow(main) && IsWindowVisible(main)) PostMessageA(main, WM_CHAR, 'x', 0);
  }
  runner.join();
  ASSERT_GE(x, 0);
  ASSERT_NE(uw, nullptr) << result.err;
  EXPECT_EQ(vtest::Notation(result.out), "28;29;") << result.err;
  EXPECT_EQ(result.exitCode, 0u) << result.err;
}

}  // namespace

namespace {

// AW over LW over the main display: the notice that hides LW with its
// owner (as the system sends it when the main display is minimised) hides
// AW above it too, and the notice of the owner's return shows both again.
// The notice is sent by the test: Wine 8 minimises an owner without
// hiding the windows it owns.
TEST(ModalWindows, HidingAFrameBeneathHidesEveryLevelAbove) {
  vtest::ProcessResult result;
  std::thread runner([&] {
    result = RunCode("parent_closing",
                     "@OW,\"main\"@Wb,@TW,{200,300}@LW,\"lw\"@Wb,@TW,{120,160}@AW,\"aw\"@Wb,@TW,"
                     "1000@PT,1000@PT,1000@PT,1000@PT,1000@PT,\"\"@AW,\"\"@LW,@CW,\"closed\"@Px;",
                     30000);
  });
  HWND aw = WaitForModal(2);
  HWND lw = WaitForModal(1);
  auto bothShown = [&] { return aw && lw && IsWindowVisible(aw) && IsWindowVisible(lw); };
  for (int k = 0; k < 400 && aw && lw && !bothShown(); ++k) Sleep(10);
  bool awShown = bothShown();
  bool lwHidden = false, awHidden = false, awBack = false, lwBack = false;
  if (awShown) {
    SendMessageA(lw, WM_SHOWWINDOW, FALSE, SW_PARENTCLOSING);
    for (int k = 0; k < 200 && IsWindowVisible(aw); ++k) Sleep(10);
    lwHidden = !IsWindowVisible(lw);
    awHidden = !IsWindowVisible(aw);
    SendMessageA(lw, WM_SHOWWINDOW, TRUE, SW_PARENTOPENING);
    for (int k = 0; k < 200 && !IsWindowVisible(aw); ++k) Sleep(10);
    lwBack = IsWindowVisible(lw) != 0;
    awBack = IsWindowVisible(aw) != 0;
  }
  runner.join();
  ASSERT_TRUE(awShown);
  EXPECT_TRUE(lwHidden);
  EXPECT_TRUE(awHidden);
  EXPECT_TRUE(lwBack);
  EXPECT_TRUE(awBack);
  EXPECT_EQ(vtest::Notation(result.out), "closed") << result.err;
}

// The main display beneath LW, minimised, is restored from its icon: the
// frame beneath answers the open query with the program's work set rather
// than swallowing it with the input it ignores.
TEST(ModalWindows, TheFrameBeneathIsRestoredFromItsIcon) {
  vtest::ProcessResult result;
  std::thread runner([&] {
    result = RunCode("query_open",
                     "@OW,\"main\"@Wb,@TW,{200,300}@LW,\"lw\"@Wb,@TW,1000@PT,1000@PT,1000@PT,\"\"@LW,@CW,\"closed\"@Px;",
                     30000);
  });
  HWND lw = WaitForModal(1);
  HWND main = lw ? GetWindow(lw, GW_OWNER) : nullptr;
  bool iconic = false, restored = false;
  if (main) {
    ShowWindow(main, SW_MINIMIZE);
    iconic = IsIconic(main) != 0;
    ShowWindow(main, SW_RESTORE);
    restored = !IsIconic(main);
  }
  runner.join();
  ASSERT_NE(main, nullptr);
  EXPECT_TRUE(iconic);
  EXPECT_TRUE(restored);
  EXPECT_EQ(vtest::Notation(result.out), "closed") << result.err;
}

}  // namespace
