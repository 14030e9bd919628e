// The runtime's main window as programs run by Vorka.exe meet it from the
// outside: activation events, the end of the session sent by the test as a
// logoff would, display changes, and the main display placed by the parent
// runtime's window.
#include <windows.h>

#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "notation.h"
#include "process.h"
#include "ui_driver.h"
#include "vorka_program.h"

namespace {

constexpr char kTitle[] = "Software by TALVORIN";

HWND WaitForShown(const char* title) {
  for (int k = 0; k < 400; ++k) {
    HWND h = nullptr;
    while ((h = FindWindowExA(nullptr, h, "VorkaJX", title)))
      if (IsWindowVisible(h)) return h;
    Sleep(25);
  }
  return nullptr;
}

// A text as a string literal of program source (backslashes escaped).
std::string Lit(const std::string& text) {
  std::string s = "\"";
  for (char c : text) {
    if (c == '\\') s += "\\x5c";
    else s += c;
  }
  return s + "\"";
}

std::string Describe(const vtest::ProcessResult& r) {
  return "exit " + std::to_string(r.exitCode) + (r.timedOut ? " (timed out)" : "") + ", out [" +
         vtest::Notation(r.out) + "] err [" + r.err + "]";
}

// A plain window of the test's own process, to take the activation away
// from the runtime.
HWND MakeOwnWindow() {
  WNDCLASSA wc = {};
  wc.lpfnWndProc = DefWindowProcA;
  wc.hInstance = GetModuleHandleA(nullptr);
  wc.lpszClassName = "VorkaActivationThief";
  RegisterClassA(&wc);
  return CreateWindowExA(0, wc.lpszClassName, "thief", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 600, 500, 200, 150, nullptr,
                         nullptr, wc.hInstance, nullptr);
}

void PumpFor(int rounds) {
  for (int k = 0; k < rounds; ++k) {
    MSG m;
    while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&m);
    Sleep(20);
  }
}

// The first show makes the window active (262); a window of another
// process taking the foreground deactivates it (261), bringing it back
// activates it again, minimising it deactivates it. A modal window opened
// and closed over it moves the activation only between the runtime's own
// windows: no event.
TEST(MainWindowEvents, ActivationFollowsTheForegroundWindow) {
  std::string codeset = vtest::PackMember0(
      "vorka_activation",
      "@OW,\"x\"@Wb,@TW,@RK@Px,\";\"@Px,@RK@Px,\";\"@Px,{1}@AW,\"a\"@Wb,@TW,500@PT,\"\"@AW,@RK@Px,\";\"@Px,"
      "@RK@Px,\";\"@Px,@RK@Px,\";\"@Px,@CW;");
  ASSERT_FALSE(codeset.empty());
  vtest::ProcessResult r;
  std::thread runner([&] { r = vtest::RunVorka(codeset, "", {}, 60000); });
  HWND main = WaitForShown(kTitle);
  HWND own = nullptr;
  if (main) {
    PumpFor(10);
    own = MakeOwnWindow();
    SetForegroundWindow(own);
    PumpFor(15);
    vtest::BringToFront(main);
    PumpFor(15);
    // The modal window comes and goes; then a key shows that nothing came
    // between.
    HWND modal = nullptr;
    for (int k = 0; !modal && k < 400; ++k) {
      modal = FindWindowA("VorkaJX Modal(2)", kTitle);
      if (!modal) Sleep(10);
    }
    for (int k = 0; modal && IsWindow(modal) && k < 500; ++k) Sleep(10);
    PostMessageA(main, WM_CHAR, 'q', 0);
    PumpFor(10);
    PostMessageA(main, WM_SYSCOMMAND, SC_MINIMIZE, 0);
  }
  runner.join();
  if (own) DestroyWindow(own);
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(r.exitCode, 0u) << Describe(r);
  EXPECT_EQ(vtest::Notation(r.out), "262;261;262;113;261;") << Describe(r);
}

// WM_ENDSESSION, sent as a logoff sends it, stops the program's wait (the
// break request) and keeps serving its requests (DW, CW) until its
// shut-down: the message is answered only once the display is closed.
TEST(MainWindowEvents, EndOfSessionServesTheProgramsLastRequests) {
  std::string codeset =
      vtest::PackMember0("vorka_end_session", "@OW,\"x\"@Wb,@TW,262@JK,@RK@Px,\"|broke|\"@Px,\"b\"@DW@Px,@CW,"
                                              "\"|closed\"@Px;");
  ASSERT_FALSE(codeset.empty());
  vtest::ProcessResult r;
  std::thread runner([&] { r = vtest::RunVorka(codeset, "", {}, 60000); });
  HWND main = WaitForShown(kTitle);
  bool visibleAtAnswer = true;
  LRESULT sent = 0;
  if (main) {
    PumpFor(10);
    DWORD_PTR answer = 1;
    sent = SendMessageTimeoutA(main, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_BLOCK, 30000, &answer);
    visibleAtAnswer = IsWindow(main) && IsWindowVisible(main);
  }
  runner.join();
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(r.exitCode, 0u) << Describe(r);
  std::string out = vtest::Notation(r.out);
  EXPECT_EQ(out.substr(0, 9), "\r\n|broke|") << out;
  EXPECT_NE(out.find("|closed"), std::string::npos) << out;
  // The display's geometry came through the loop: {height|width}.
  EXPECT_NE(out.find("|broke|{"), std::string::npos) << out;
  EXPECT_FALSE(visibleAtAnswer) << "the end of the session was answered before the display closed (sent " << sent
                                << ")";
}

struct MinMax {
  bool answered;
  MINMAXINFO info;
};

MinMax AskMinMax(HWND main) {
  MinMax m = {};
  m.info.ptMinTrackSize = {1, 1};
  DWORD_PTR answer = 0;
  m.answered = SendMessageTimeoutA(main, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&m.info), SMTO_BLOCK, 5000,
                                   &answer) != 0;
  return m;
}

// A minimum tracking height the screen cannot hold is lowered to the
// screen on WM_DISPLAYCHANGE.
TEST(MainWindowEvents, DisplayChangeLowersAMinimumTheScreenCannotHold) {
  int screen = GetSystemMetrics(SM_CYFULLSCREEN);
  int wanted = screen + 40;
  std::string codeset = vtest::PackMember0(
      "vorka_display_change",
      "@OW,\"x\"@Wb,@TW,262@JK,{\"\",\"\"," + std::to_string(wanted) + "}@Iw,\"set\"@Px,@RK,@CW;");
  ASSERT_FALSE(codeset.empty());
  vtest::ProcessResult r;
  std::thread runner([&] { r = vtest::RunVorka(codeset, "", {}, 60000); });
  HWND main = WaitForShown(kTitle);
  MinMax before = {}, after = {};
  if (main) {
    for (int k = 0; k < 200; ++k) {
      before = AskMinMax(main);
      if (!before.answered || before.info.ptMinTrackSize.y == wanted) break;
      Sleep(25);
    }
    HDC dc = GetDC(nullptr);
    WPARAM bits = static_cast<WPARAM>(GetDeviceCaps(dc, BITSPIXEL));
    ReleaseDC(nullptr, dc);
    SendMessageTimeoutA(main, WM_DISPLAYCHANGE, bits,
                        MAKELPARAM(GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)), SMTO_BLOCK, 5000,
                        nullptr);
    after = AskMinMax(main);
    PostMessageA(main, WM_KEYDOWN, VK_F2, 0);
  }
  runner.join();
  ASSERT_NE(main, nullptr);
  ASSERT_TRUE(before.answered);
  EXPECT_EQ(before.info.ptMinTrackSize.y, wanted);
  EXPECT_EQ(after.info.ptMinTrackSize.y, screen);
  EXPECT_EQ(r.exitCode, 0u) << Describe(r);
}

// A child runtime's main display is placed by its parent's window: centred
// on it by default and with 'W', at its top edge with 'H', centred in the
// work area with 'D'; without a requested size it takes the parent window's
// size.
TEST(MainWindowEvents, AChildsDisplayIsPlacedByItsParentsWindow) {
  RECT work;
  SystemParametersInfoA(SPI_GETWORKAREA, 0, &work, 0);
  struct Case {
    const char* name;
    const char* options;  // the child's Iw, or none
    int left, top, width, height;
  };
  const int pl = 150, pt = 100, pw = 400, ph = 300;
  const Case cases[] = {
      {"centred", "{200,200}", pl + (pw - 200) / 2, pt + (ph - 200) / 2, 200, 200},
      {"top", "{200,200,\"\",\"\",\"\",\"H\"}", pl + (pw - 200) / 2, pt, 200, 200},
      // The parent's window has no owner: centred on the window itself.
      {"owner", "{200,200,\"\",\"\",\"\",\"W\"}", pl + (pw - 200) / 2, pt + (ph - 200) / 2, 200, 200},
      {"work", "{200,200,\"\",\"\",\"\",\"D\"}", static_cast<int>(work.left + (work.right - work.left - 200) / 2),
       static_cast<int>(work.top + (work.bottom - work.top - 200) / 2), 200, 200},
      {"parent size", "", pl, pt, pw, ph},
  };
  for (const Case& c : cases) {
    std::string options = *c.options ? std::string(c.options) + "@Iw," : "";
    std::string child = vtest::PackMember0(std::string("vorka_placed_child_") + (c.name[0] == 'p' ? "p" : c.name),
                                           "\"Child\"@Ih,@OW," + options + "\"c\"@Wb,@TW,262@JK,@RK,@CW;");
    std::string parent = vtest::PackMember0(
        std::string("vorka_placed_parent_") + (c.name[0] == 'p' ? "p" : c.name),
        "\"Parent\"@Ih,@OW,{" + std::to_string(ph) + "," + std::to_string(pw) + ",\"\",\"\",\"\",{" +
            std::to_string(pt) + "," + std::to_string(pl) + "}}@Iw,\"p\"@Wb,@TW,{\"\"," + Lit(child) +
            ",1}@OX^r,DO{1@QX 50@PT},@CW;");
    ASSERT_FALSE(child.empty());
    ASSERT_FALSE(parent.empty());
    vtest::ProcessOptions o;
    o.timeoutMs = 60000;
    o.dismissDescendantBoxes = true;
    vtest::ProcessResult r;
    std::thread runner([&] { r = vtest::RunVorkaWith(parent, "", o); });
    HWND shown = WaitForShown("Child");
    HWND parentWindow = FindWindowA("VorkaJX", "Parent");
    RECT got = {}, parentRect = {};
    if (shown) {
      GetWindowRect(shown, &got);
      if (parentWindow) GetWindowRect(parentWindow, &parentRect);
      PostMessageA(shown, WM_KEYDOWN, VK_F2, 0);
    }
    runner.join();
    ASSERT_NE(shown, nullptr) << c.name << ": " << Describe(r);
    EXPECT_EQ(parentRect.left, pl) << c.name;
    EXPECT_EQ(parentRect.top, pt) << c.name;
    EXPECT_EQ(got.left, c.left) << c.name;
    EXPECT_EQ(got.top, c.top) << c.name;
    EXPECT_EQ(got.right - got.left, c.width) << c.name;
    EXPECT_EQ(got.bottom - got.top, c.height) << c.name;
    EXPECT_EQ(r.exitCode, 0u) << c.name << ": " << Describe(r);
  }
}

// 'M': at the pointer's last point in the region window pressed last (here
// the child's region B of its first display, gone with it), half the
// window's width to the left and 8 pixels more, 8 pixels below it.
TEST(MainWindowEvents, PlacementMFollowsTheLastPress) {
  std::string child = vtest::PackMember0(
      "vorka_placed_child_m", "\"Child\"@Ih,@OW,{{200,380}@IO@Bb}@Wb,@TW,262@JK,@RK@Px,\";\"@Px,@RK@Px,\";\"@Px,@CW,261@JK,@OW,"
                              "{200,200,\"\",\"\",\"\",\"M\"}@Iw,\"c\"@Wb,@TW,262@JK,@RK,@CW;");
  std::string parent = vtest::PackMember0("vorka_placed_parent_m",
                                          "\"Parent\"@Ih,@OW,{300,400,\"\",\"\",\"\",{100,150}}@Iw,\"p\"@Wb,@TW,{\"\"," +
                                              Lit(child) + ",1}@OX^r,DO{1@QX 50@PT},@CW;");
  ASSERT_FALSE(child.empty());
  ASSERT_FALSE(parent.empty());
  vtest::ProcessOptions o;
  o.timeoutMs = 60000;
  o.dismissDescendantBoxes = true;
  vtest::ProcessResult r;
  std::thread runner([&] { r = vtest::RunVorkaWith(parent, "", o); });
  HWND main = WaitForShown("Child");
  POINT pressed = {30, 40};
  RECT got = {};
  bool reopened = false;
  if (main) {
    HWND body = nullptr;
    for (int k = 0; !body && k < 400; ++k) {
      body = vtest::FindRegionWindow(main, "B WND");
      if (!body) Sleep(25);
    }
    if (body) {
      vtest::BringToFront(main);
      Sleep(200);
      ClientToScreen(body, &pressed);
      vtest::ClickAt(body, 30, 40);
      for (int k = 0; k < 400 && IsWindowVisible(main); ++k) Sleep(25);
      for (int k = 0; k < 400 && !reopened; ++k) {
        reopened = IsWindowVisible(main) != FALSE;
        if (!reopened) Sleep(25);
      }
      if (reopened) GetWindowRect(main, &got);
    }
    // One key ends the program; more end it from wherever it waits.
    for (int k = 0; k < 3; ++k) PostMessageA(main, WM_KEYDOWN, VK_F2, 0);
  }
  runner.join();
  ASSERT_NE(main, nullptr) << Describe(r);
  ASSERT_TRUE(reopened) << Describe(r);
  EXPECT_EQ(got.right - got.left, 200);
  EXPECT_EQ(got.left, pressed.x - 100 - 8);
  EXPECT_EQ(got.top, pressed.y + 8);
  EXPECT_EQ(r.exitCode, 0u) << Describe(r);
}

// The cursor of the runtime's thread, read while its window is the
// foreground one (other processes may take the foreground meanwhile).
HCURSOR ForegroundCursor(HWND main) {
  for (int k = 0; k < 40; ++k) {
    if (GetForegroundWindow() != main) {
      vtest::BringToFront(main);
      Sleep(25);
      continue;
    }
    CURSORINFO info = {};
    info.cbSize = sizeof info;
    if (GetCursorInfo(&info) && GetForegroundWindow() == main) return info.hCursor;
  }
  return nullptr;
}

HWND WaitForRegion(HWND main, const char* title) {
  for (int k = 0; k < 400; ++k) {
    if (HWND h = vtest::FindRegionWindow(main, title)) return h;
    Sleep(25);
  }
  return nullptr;
}

// The busy cursor: shown while the program works after taking an event
// (once the busy delay ran out), the arrow while it waits for the next one,
// the busy cursor again after it; over a region's scroll bar the arrow even
// while the program works. Read as the foreground thread's cursor;
// the handles are the runtime's own, so the test compares them with each
// other.
TEST(MainWindowEvents, TheBusyCursorShowsWhileTheProgramWorks) {
  std::string codeset = vtest::PackMember0(
      "vorka_busy_cursor",
      "@OW,{{3000,50}@IO@Br}@Wb,@TW,262@JK,\"h\"@Wh,1000@PT,1000@PT,1000@PT,\"f\"@Wf,@RK,\"m\"@Wm,1000@PT,1000@PT,"
      "1000@PT,\"n\"@Wn,@RK,@CW;");
  ASSERT_FALSE(codeset.empty());
  vtest::ProcessResult r;
  std::thread runner([&] { r = vtest::RunVorka(codeset, "", {}, 60000); });
  HWND main = nullptr;
  HWND body = vtest::WaitForBodyWindow(&main);
  HCURSOR busy = nullptr, waiting = nullptr, busyAgain = nullptr, overBar = nullptr;
  bool hasBar = false;
  if (body) {
    vtest::BringToFront(main);
    vtest::MouseMoveTo(body, 5, 5);
    if (WaitForRegion(main, "H WND")) {
      // Past the busy delay, well inside the program's pause.
      Sleep(900);
      busy = ForegroundCursor(main);
      // The body's scroll bar, right of its client area.
      RECT client;
      GetClientRect(body, &client);
      hasBar = (GetWindowLongA(body, GWL_STYLE) & WS_VSCROLL) != 0;
      vtest::MouseMoveTo(body, client.right + GetSystemMetrics(SM_CXVSCROLL) / 2, client.bottom / 2);
      Sleep(100);
      overBar = ForegroundCursor(main);
      vtest::MouseMoveTo(body, 5, 5);
    }
    if (WaitForRegion(main, "F WND")) {
      for (int k = 0; k < 80; ++k) {
        waiting = ForegroundCursor(main);
        if (waiting != busy) break;
        Sleep(25);
      }
      PostMessageA(main, WM_KEYDOWN, VK_F2, 0);
    }
    if (WaitForRegion(main, "M WND")) {
      for (int k = 0; k < 80; ++k) {
        busyAgain = ForegroundCursor(main);
        if (busyAgain == busy) break;
        Sleep(25);
      }
    }
    if (WaitForRegion(main, "N WND")) PostMessageA(main, WM_KEYDOWN, VK_F2, 0);
  }
  runner.join();
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(r.exitCode, 0u) << Describe(r);
  ASSERT_NE(busy, nullptr);
  EXPECT_NE(waiting, busy);
  EXPECT_NE(waiting, nullptr);
  EXPECT_EQ(busyAgain, busy);
  // Over the scroll bar the pointer is the arrow while the program works.
  ASSERT_TRUE(hasBar);
  EXPECT_EQ(overBar, waiting);
}

}  // namespace
