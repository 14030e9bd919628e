// The main display opened by programs run by Vorka.exe, found and measured
// on the screen from outside.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "process.h"
#include "vorka_program.h"

namespace {

// The first show makes a program's window the active one, which posts 262:
// programs take it with 262@JK before they read what a test sends; hiding
// the window (CW, the tray) deactivates it and posts 261.

struct Expected {
  RECT window;  // screen rectangle of the main window
  int clientWidth, clientHeight;
};

// Three quarters of the work area each way (half plus quarter, each rounded
// down), within the system minimum and the work area, centred.
Expected ExpectedMainWindow() {
  RECT work;
  SystemParametersInfoA(SPI_GETWORKAREA, 0, &work, 0);
  int ww = work.right - work.left, wh = work.bottom - work.top;
  int w = ww / 2 + ww / 4, h = wh / 2 + wh / 4;
  w = std::min(std::max(w, GetSystemMetrics(SM_CXMIN)), ww);
  h = std::min(std::max(h, GetSystemMetrics(SM_CYMIN)), wh);
  Expected e;
  e.window.left = work.left + (ww - w) / 2;
  e.window.top = work.top + (wh - h) / 2;
  e.window.right = e.window.left + w;
  e.window.bottom = e.window.top + h;
  RECT frame = {0, 0, 0, 0};
  AdjustWindowRectEx(&frame, WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN, FALSE, WS_EX_WINDOWEDGE);
  e.clientWidth = w - (frame.right - frame.left);
  e.clientHeight = h - (frame.bottom - frame.top);
  return e;
}

vtest::ProcessResult RunCode(const std::string& name, const std::string& code) {
  std::string codeset = vtest::PackMember0("vorka_display_" + name, code);
  EXPECT_FALSE(codeset.empty());
  return vtest::RunVorka(codeset);
}

std::string List(long a, long b) { return "{" + std::to_string(a) + "|" + std::to_string(b) + "}"; }

TEST(MainDisplay, RegionGeometryFollowsTheLayout) {
  Expected e = ExpectedMainWindow();
  vtest::ProcessResult r =
      RunCode("geometry", "@HY@Px,@OW,@TW,262@JK,\"b\"@DW@Px,\"B\"@DW@Px,\"h\"@DW@Px,\"\"@DW@Px,@CW,\"closed\"@Px;");
  ASSERT_TRUE(r.started);
  ASSERT_FALSE(r.timedOut);
  ASSERT_EQ(r.exitCode, 0u) << r.err;
  // Region B fills the client area; H has no window (nil); the main window
  // answers its client size plus the frame.
  long fullW = e.clientWidth + 2 * GetSystemMetrics(SM_CXFRAME);
  long fullH = e.clientHeight + 2 * GetSystemMetrics(SM_CYFRAME) + GetSystemMetrics(SM_CYCAPTION);
  std::string b = List(e.clientHeight, e.clientWidth);
  EXPECT_EQ(vtest::Notation(r.out), "-1" + b + b + "{~}" + List(fullH, fullW) + "closed")
      << vtest::Notation(r.out);
}

// Publishing a region makes its window; H and F take the heights their
// images ask for and span the client width, B keeps the rest.
TEST(MainDisplay, PublishedRegionsGetWindows) {
  Expected e = ExpectedMainWindow();
  vtest::ProcessResult r = RunCode("publish", "\"x\"@SZ@Px,\"z\"@SZ@Px,@OW,\"x\"@Wh,@TW,262@JK,\"y\"@Wb,\"z\"@Wf,\"h\"@DW@Px,"
                                              "\"f\"@DW@Px,\"b\"@DW@Px,\"m\"@DW@Px,\"q\"@Wb@Px;");
  ASSERT_EQ(r.exitCode, 0u) << r.err;
  std::string out = vtest::Notation(r.out);
  // The two sizes {width|height} of the texts come first.
  size_t second = out.find('}', out.find('}') + 1);
  ASSERT_NE(second, std::string::npos) << out;
  std::string sizes = out.substr(0, second + 1);
  long hx = std::stol(sizes.substr(sizes.find('|') + 1));
  long hz = std::stol(sizes.substr(sizes.rfind('|') + 1));
  EXPECT_EQ(out.substr(second + 1), List(hx, e.clientWidth) + List(hz, e.clientWidth) +
                                        List(e.clientHeight - hx - hz, e.clientWidth) + "{~}q")
      << out;
}

TEST(MainDisplay, ScrollBarSizesNeedNoLayout) {
  vtest::ProcessResult r = RunCode("scroll", "\"s\"@DW@Px;");
  ASSERT_EQ(r.exitCode, 0u) << r.err;
  std::string want = "{" + std::to_string(GetSystemMetrics(SM_CXVSCROLL)) + "|" +
                     std::to_string(GetSystemMetrics(SM_CYHSCROLL)) + "||}";
  EXPECT_EQ(vtest::Notation(r.out), want);
}

// Mode 2 ends after an error without running what follows it.
TEST(MainDisplay, WindowTypeAndRenderedRulesRaise) {
  for (const char* bad : {"@CW", "@KW", "@OW,@OW", "@OW,\"b\"@DW", "@OW,@TW,262@JK,@CW,@CW", "@OW,@TW,262@JK,@KW,\"b\"@DW"}) {
    vtest::ProcessResult r = RunCode("rules", std::string("2@Zi,") + bad + ",\"ran on\"@Px;");
    EXPECT_EQ(r.out.find("ran on"), std::string::npos) << bad;
    EXPECT_NE(r.exitCode, 0u) << bad;
  }
  // Close and reset leave no window open, so the display opens again.
  vtest::ProcessResult r = RunCode("reopen", "@OW,@TW,262@JK,@CW,@OW,@TW,262@JK,@KW,@OW,@TW,262@JK,\"b\"@DW@Px;");
  EXPECT_EQ(r.exitCode, 0u) << r.err;
  EXPECT_EQ(r.out.substr(0, 1), "\x01") << vtest::Notation(r.out);
}

void SaveBitmap(HDC dc, HBITMAP bitmap, int w, int h, const std::string& path) {
  BITMAPINFOHEADER bi = {};
  bi.biSize = sizeof bi;
  bi.biWidth = w;
  bi.biHeight = h;
  bi.biPlanes = 1;
  bi.biBitCount = 24;
  int stride = (w * 3 + 3) & ~3;
  std::string pixels(static_cast<size_t>(stride) * h, '\0');
  GetDIBits(dc, bitmap, 0, h, &pixels[0], reinterpret_cast<BITMAPINFO*>(&bi), DIB_RGB_COLORS);
  BITMAPFILEHEADER fh = {};
  fh.bfType = 0x4D42;
  fh.bfOffBits = sizeof fh + sizeof bi;
  fh.bfSize = fh.bfOffBits + static_cast<DWORD>(pixels.size());
  if (FILE* f = fopen(path.c_str(), "wb")) {
    fwrite(&fh, sizeof fh, 1, f);
    fwrite(&bi, sizeof bi, 1, f);
    fwrite(pixels.data(), 1, pixels.size(), f);
    fclose(f);
  }
}

TEST(MainDisplay, OpenedDisplayIsOnTheScreenWithItsRegionWindows) {
  std::string codeset = vtest::PackMember0("vorka_display_shown", "@OW,\"x\"@Wh,\"x\"@Wn,\"x\"@Wa,@TW,262@JK,1000@PT,1000@PT,1000@PT,1000@PT,1000@PT,"
                                                                  "1000@PT,1000@PT,1000@PT,1000@PT,1000@PT;");
  ASSERT_FALSE(codeset.empty());
  std::string line = vtest::QuoteArgument(vtest::WinePath(VORKA_EXE_FOR_TESTS)) + " " + vtest::QuoteArgument(codeset);
  STARTUPINFOA si = {};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi = {};
  ASSERT_TRUE(CreateProcessA(nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
  HWND main = nullptr;
  for (int k = 0; k < 200 && !(main && IsWindowVisible(main)); ++k) {
    Sleep(50);
    main = FindWindowA("VorkaJX", "Software by TALVORIN");
    DWORD owner = 0;
    if (main) GetWindowThreadProcessId(main, &owner);
    if (owner != pi.dwProcessId) main = nullptr;
  }
  ASSERT_TRUE(main && IsWindowVisible(main));
  Expected e = ExpectedMainWindow();
  RECT wr;
  GetWindowRect(main, &wr);
  EXPECT_EQ(wr.left, e.window.left);
  EXPECT_EQ(wr.top, e.window.top);
  EXPECT_EQ(wr.right - wr.left, e.window.right - e.window.left);
  EXPECT_EQ(wr.bottom - wr.top, e.window.bottom - e.window.top);
  RECT cr;
  GetClientRect(main, &cr);
  // Region B lies in its inner pane, which lies in the outer pane.
  HWND outer = FindWindowExA(main, nullptr, "VorkaJX Display", "");
  ASSERT_NE(outer, nullptr);
  HWND inner = FindWindowExA(outer, nullptr, "VorkaJX Display", "");
  ASSERT_NE(inner, nullptr);
  HWND b = FindWindowExA(inner, nullptr, "VorkaJX Display", "B WND");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(GetWindowLongA(outer, GWL_STYLE) & (WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN | WS_CLIPSIBLINGS),
            WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN);
  EXPECT_EQ(GetWindowLongA(b, GWL_STYLE) & (WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN | WS_CLIPSIBLINGS),
            WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN | WS_CLIPSIBLINGS);
  EXPECT_EQ(GetWindowLongA(b, GWL_ID), 1);
  RECT br;
  GetClientRect(b, &br);
  EXPECT_EQ(br.right, cr.right);
  // H, N and A take the heights their images ask for; B the rest.
  auto height = [](HWND parent, const char* title) {
    RECT r = {};
    if (HWND w = FindWindowExA(parent, nullptr, "VorkaJX Display", title)) GetClientRect(w, &r);
    return r.bottom;
  };
  LONG taken = height(main, "H WND") + height(inner, "N WND") + height(main, "A WND");
  EXPECT_GT(height(main, "H WND"), 0);
  EXPECT_EQ(br.bottom + taken, cr.bottom);
  // N lies in B's inner pane, H and A in the main window.
  EXPECT_NE(FindWindowExA(inner, nullptr, "VorkaJX Display", "N WND"), nullptr);
  EXPECT_NE(FindWindowExA(main, nullptr, "VorkaJX Display", "H WND"), nullptr);
  EXPECT_NE(FindWindowExA(main, nullptr, "VorkaJX Display", "A WND"), nullptr);
  EXPECT_EQ(FindWindowExA(main, nullptr, "VorkaJX Display", "F WND"), nullptr);
  // The tooltip window is created once with the display, hidden.
  HWND tip = FindWindowA("VorkaJX Quiptip", nullptr);
  ASSERT_NE(tip, nullptr);
  EXPECT_FALSE(IsWindowVisible(tip));
  EXPECT_EQ(GetWindow(tip, GW_OWNER), main);
  // The screenshot of the opened display, read back from the window DC.
  HDC wdc = GetWindowDC(main);
  int w = wr.right - wr.left, h = wr.bottom - wr.top;
  HDC mem = CreateCompatibleDC(wdc);
  HBITMAP bmp = CreateCompatibleBitmap(wdc, w, h);
  HGDIOBJ old = SelectObject(mem, bmp);
  EXPECT_TRUE(BitBlt(mem, 0, 0, w, h, wdc, 0, 0, SRCCOPY));
  SelectObject(mem, old);
  SaveBitmap(mem, bmp, w, h, std::string(VORKA_DISPLAY_ARTEFACTS) + "/opened_main_display.bmp");
  DeleteObject(bmp);
  DeleteDC(mem);
  ReleaseDC(main, wdc);
  TerminateProcess(pi.hProcess, 0);
  WaitForSingleObject(pi.hProcess, 5000);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
}

// The main window of the runtime with this process id, once it is shown.
HWND WaitForShownMainWindow(DWORD process) {
  for (int k = 0; k < 400; ++k) {
    HWND h = nullptr;
    while ((h = FindWindowExA(nullptr, h, "VorkaJX", "Software by TALVORIN"))) {
      DWORD owner = 0;
      GetWindowThreadProcessId(h, &owner);
      if ((!process || owner == process) && IsWindowVisible(h)) return h;
    }
    Sleep(50);
  }
  return nullptr;
}

void SendKey(WORD vk, std::initializer_list<WORD> modifiers) {
  std::vector<INPUT> in;
  auto add = [&](WORD key, bool up) {
    INPUT i = {};
    i.type = INPUT_KEYBOARD;
    i.ki.wVk = key;
    i.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
    in.push_back(i);
  };
  for (WORD m : modifiers) add(m, false);
  add(vk, false);
  add(vk, true);
  for (WORD m : modifiers) add(m, true);
  SendInput(static_cast<UINT>(in.size()), in.data(), sizeof(INPUT));
}

// Keys typed into the shown display arrive in the program as their event
// codes; the first close of the main window asks the program to stop, and
// the waiting RK then answers empty.
TEST(MainDisplay, KeysAndTheFirstCloseArriveAsEvents) {
  std::string codeset = vtest::PackMember0(
      "vorka_display_keys",
      "@OW,@TW,262@JK,@RK@Px,\";\"@Px,@RK@Px,\";\"@Px,@RK@Px,\";\"@Px,@RK@Px,\";\"@Px,@CW,261@JK,@RK@Px,@EK@Px,\"end\"@Px;");
  ASSERT_FALSE(codeset.empty());
  vtest::ProcessResult r;
  std::thread runner([&] { r = vtest::RunVorka(codeset, "", {}, 30000); });
  HWND main = WaitForShownMainWindow(0);
  if (main) {
    SetForegroundWindow(main);
    Sleep(200);
    SendKey(VK_LEFT, {});
    SendKey(VK_LEFT, {VK_CONTROL});
    SendKey(VK_F1, {VK_SHIFT});
    SendKey(VK_F5, {});
    // Posted messages pass queued input: the close goes only once the
    // program has taken the four keys and closed the display.
    for (int k = 0; k < 400 && IsWindowVisible(main); ++k) Sleep(25);
    PostMessageA(main, WM_CLOSE, 0, 0);
  }
  runner.join();
  ASSERT_NE(main, nullptr);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(vtest::Notation(r.out), "0;128;207;19;\r\n\x7f" "end") << vtest::Notation(r.out);
}

// Characters arrive as their codes; without the extended codes a line feed
// stays 10 and Ctrl characters keep their codes.
TEST(MainDisplay, CharactersArriveAsEvents) {
  std::string codeset = vtest::PackMember0(
      "vorka_display_chars", "@OW,@TW,262@JK,@RK@Px,\";\"@Px,@RK@Px,\";\"@Px,@RK@Px,\";\"@Px,@CW,\"end\"@Px;");
  ASSERT_FALSE(codeset.empty());
  vtest::ProcessResult r;
  std::thread runner([&] { r = vtest::RunVorka(codeset, "", {}, 30000); });
  HWND main = WaitForShownMainWindow(0);
  if (main) {
    // Posted, so that no other window of the session can take them.
    PostMessageA(main, WM_CHAR, 'a', 0);
    PostMessageA(main, WM_CHAR, 10, 0);
    PostMessageA(main, WM_CHAR, 3, 0);
    for (int k = 0; k < 400 && IsWindowVisible(main); ++k) Sleep(25);
    if (IsWindowVisible(main)) PostMessageA(main, WM_CLOSE, 0, 0);
  }
  runner.join();
  ASSERT_NE(main, nullptr);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(vtest::Notation(r.out), "97;10;3;end");
}

// A move-size loop without a frame change posts no resize event; one with a
// frame change posts exactly one. A second close while the first is pending
// ends the runtime while the program still counts down (PT no longer
// pauses once the first close asked to exit).
TEST(MainDisplay, ResizeLoopPostsOneEventAndASecondCloseEnds) {
  std::string codeset = vtest::PackMember0(
      "vorka_display_resize", "@OW,@TW,262@JK,@HY@Px,\";\"@Px,@RK@Px,\";\"@Px,@RK@Px,@CW,"
                              "\"30000000\"^N,DO{N N-1^N},\"late\"@Px;");
  ASSERT_FALSE(codeset.empty());
  vtest::ProcessResult r;
  std::thread runner([&] { r = vtest::RunVorka(codeset, "", {}, 30000); });
  HWND main = WaitForShownMainWindow(0);
  std::string b_handle = "none";
  if (main) {
    HWND outer = FindWindowExA(main, nullptr, "VorkaJX Display", "");
    HWND inner = outer ? FindWindowExA(outer, nullptr, "VorkaJX Display", "") : nullptr;
    if (HWND b = inner ? FindWindowExA(inner, nullptr, "VorkaJX Display", "B WND") : nullptr)
      b_handle = std::to_string(reinterpret_cast<uintptr_t>(b));
    SendMessageA(main, WM_ENTERSIZEMOVE, 0, 0);
    SendMessageA(main, WM_EXITSIZEMOVE, 0, 0);
    RECT wr;
    GetWindowRect(main, &wr);
    SendMessageA(main, WM_ENTERSIZEMOVE, 0, 0);
    SetWindowPos(main, nullptr, 0, 0, wr.right - wr.left - 40, wr.bottom - wr.top - 30,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    SendMessageA(main, WM_EXITSIZEMOVE, 0, 0);
    PostMessageA(main, WM_KEYDOWN, VK_F2, 0);
    for (int k = 0; k < 400 && IsWindowVisible(main); ++k) Sleep(25);
    PostMessageA(main, WM_CLOSE, 0, 0);
    PostMessageA(main, WM_CLOSE, 0, 0);
  }
  runner.join();
  ASSERT_NE(main, nullptr);
  ASSERT_FALSE(r.timedOut);
  size_t semicolon = r.out.find(';');
  ASSERT_NE(semicolon, std::string::npos) << vtest::Notation(r.out);
  EXPECT_EQ(vtest::Notation(r.out.substr(semicolon + 1)), "266;16") << vtest::Notation(r.out);
  // HY answered region B's window, found in its two panes while shown.
  EXPECT_EQ(r.out.substr(0, semicolon), b_handle);
}

// Files dropped on the main window (a drop block made in the runtime's
// process by the test plug-in) arrive as event 260 and GD answers their
// names; a later drop replaces the one kept before, also while the display
// is closed.
TEST(MainDisplay, DroppedFilesArriveAndGdAnswersThem) {
  std::string plugin = vtest::TempFolder() + "vpdrop.dll";
  vtest::PlacePluginCopy(vtest::WinePath(VORKA_TEST_PLUGIN_DLL), plugin);
  for (char& c : plugin)
    if (c == '\\') c = '/';
  vtest::ProcessResult r = RunCode(
      "drop", "\"" + plugin + "\"@Xa,@OW,@TW,262@JK,\"C:/one.txt|C:/two words.txt\"@aZ@Px,\";\"@Px,@RK@Px,\";\"@Px,@GD@Px,"
              "\";\"@Px,@CW,261@JK,\"C:/three.txt\"@aZ,@RK@Px,\";\"@Px,@GD@Px;");
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(vtest::Notation(r.out), "posted;260;{C:/one.txt|C:/two words.txt};260;{C:/three.txt}")
      << vtest::Notation(r.out) << r.err;
}

// BW follows the main window: hidden before the display opens, normal once
// shown, minimised by the window's own command, hidden again once closed.
TEST(MainDisplay, WindowStateLetterFollowsTheMainWindow) {
  std::string codeset =
      vtest::PackMember0("vorka_display_state", "@BW@Px,@OW,@TW,262@JK,@BW@Px,{2,2}@IO@Wh,@RK,@BW@Px,@CW,@BW@Px;");
  ASSERT_FALSE(codeset.empty());
  vtest::ProcessResult r;
  std::thread runner([&] { r = vtest::RunVorka(codeset, "", {}, 30000); });
  HWND main = WaitForShownMainWindow(0);
  // Region H's window tells that the program has asked about the shown window.
  HWND h = nullptr;
  for (int k = 0; main && !h && k < 400; ++k) {
    h = FindWindowExA(main, nullptr, "VorkaJX Display", "H WND");
    if (!h) Sleep(25);
  }
  if (h) {
    // The command lands before the key that lets the program ask.
    SendMessageA(main, WM_SYSCOMMAND, SC_MINIMIZE, 0);
    PostMessageA(main, WM_KEYDOWN, VK_F2, 0);
  }
  if (main && !h) PostMessageA(main, WM_KEYDOWN, VK_F2, 0);
  runner.join();
  ASSERT_NE(h, nullptr);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(vtest::Notation(r.out), "IMSI") << vtest::Notation(r.out);
}

// IW answers the screen and work area as the system reports them, one
// monitor (the primary one) and the main window on it.
TEST(MainDisplay, ScreenMetricsMatchTheSystem) {
  vtest::ProcessResult r = RunCode("metrics", "@OW,@TW,262@JK,@IW@Px,@CW;");
  ASSERT_FALSE(r.timedOut);
  HDC screen = GetDC(nullptr);
  long vres = GetDeviceCaps(screen, VERTRES), hres = GetDeviceCaps(screen, HORZRES);
  long bits = GetDeviceCaps(screen, BITSPIXEL) * GetDeviceCaps(screen, PLANES), dpi = GetDeviceCaps(screen, LOGPIXELSX);
  ReleaseDC(nullptr, screen);
  RECT work;
  SystemParametersInfoA(SPI_GETWORKAREA, 0, &work, 0);
  int monitors = GetSystemMetrics(SM_CMONITORS);
  ASSERT_EQ(monitors, 1) << "one screen under Xvfb";
  auto d = [](long v) { return std::to_string(v); };
  std::string want = "{" + d(vres) + "|" + d(hres) + "|" + d(bits) + "|" + d(work.bottom - work.top) + "|" +
                     d(work.right - work.left) + "|" + d(dpi) + "|1|1|" +
                     (GetSystemMetrics(SM_SWAPBUTTON) ? "S" : "N") + "|{{" + d(work.top) + "|" + d(work.left) + "|" +
                     d(work.bottom - work.top) + "|" + d(work.right - work.left) + "}}}";
  EXPECT_EQ(vtest::Notation(r.out), want);
}

// ZW answers the red, green and blue of the system colour the window
// scheme is built from, before any display is open.
TEST(MainDisplay, SchemeBaseColourIsTheSystemsColour) {
  vtest::ProcessResult r = RunCode("scheme", "@ZW@Px;");
  ASSERT_FALSE(r.timedOut);
  COLORREF c = GetSysColor(COLOR_GRADIENTINACTIVECAPTION);
  EXPECT_EQ(vtest::Notation(r.out), "{" + std::to_string(GetRValue(c)) + "|" + std::to_string(GetGValue(c)) + "|" +
                                        std::to_string(GetBValue(c)) + "}");
}

// The main window's first rectangle on the screen and its client size,
// for a program that sets its options with Iw before the first layout.
struct Placed {
  RECT window = {};
  RECT client = {};
  LONG style = 0;
};

Placed PlacedByOptions(const std::string& name, const std::string& options, const std::string& body) {
  std::string codeset =
      vtest::PackMember0("vorka_display_iw_" + name, "@OW," + options + "@Iw," + body + "@Wb,@TW,262@JK,@RK,@CW;");
  EXPECT_FALSE(codeset.empty());
  vtest::ProcessResult r;
  std::thread runner([&] { r = vtest::RunVorka(codeset, "", {}, 30000); });
  Placed p;
  HWND main = WaitForShownMainWindow(0);
  if (main) {
    GetWindowRect(main, &p.window);
    GetClientRect(main, &p.client);
    p.style = GetWindowLongA(main, GWL_STYLE);
    PostMessageA(main, WM_KEYDOWN, VK_F2, 0);
  }
  runner.join();
  EXPECT_NE(main, nullptr) << name;
  EXPECT_EQ(r.exitCode, 0u) << name << r.err;
  return p;
}

// Iw: sizes 0 take the content's size (B's image here), requested sizes
// are kept within the work area, a position given wins over centring and
// is moved back inside the work area.
TEST(MainDisplay, MainWindowOptionsSizeAndPlaceTheWindow) {
  RECT work;
  SystemParametersInfoA(SPI_GETWORKAREA, 0, &work, 0);
  const std::string body = "{{200,300}@IO@Br}";
  Placed fit = PlacedByOptions("fit", "{0,0}", body);
  EXPECT_EQ(fit.client.right, 300);
  EXPECT_EQ(fit.client.bottom, 200);
  int w = fit.window.right - fit.window.left, h = fit.window.bottom - fit.window.top;
  EXPECT_EQ(fit.window.left, work.left + (work.right - work.left - w) / 2);
  EXPECT_EQ(fit.window.top, work.top + (work.bottom - work.top - h) / 2);

  Placed at = PlacedByOptions("at", "{200,400,\"\",\"\",\"\",{10,20}}", body);
  EXPECT_EQ(at.window.left, 20);
  EXPECT_EQ(at.window.top, 10);
  EXPECT_EQ(at.window.right - at.window.left, 400);
  EXPECT_EQ(at.window.bottom - at.window.top, 200);

  Placed off = PlacedByOptions("off", "{200,400,\"\",\"\",\"\",{\"-50\",5000}}", body);
  EXPECT_EQ(off.window.right, work.right);
  EXPECT_EQ(off.window.top, work.top);

  Placed big = PlacedByOptions("big", "{99999,99999}", body);
  EXPECT_EQ(big.window.right - big.window.left, work.right - work.left);
  EXPECT_EQ(big.window.bottom - big.window.top, work.bottom - work.top);
}

// Iw's tenth element gives the frame: 'R' a sizing frame, 'F' a fixed one,
// both with caption and system menu. A monitor number beyond the monitors
// there are leaves the window centred on the primary one.
TEST(MainDisplay, MainWindowOptionsFrameLetterAndMonitor) {
  RECT work;
  SystemParametersInfoA(SPI_GETWORKAREA, 0, &work, 0);
  const std::string body = "{{200,300}@IO@Br}";
  Placed fixed = PlacedByOptions("frame_f", "{200,300,\"\",\"\",\"\",\"\",\"\",\"\",\"\",\"F\"}", body);
  EXPECT_EQ(fixed.style & WS_THICKFRAME, 0);
  EXPECT_EQ(fixed.style & WS_CAPTION, static_cast<LONG>(WS_CAPTION));
  EXPECT_NE(fixed.style & WS_SYSMENU, 0);
  Placed sizing = PlacedByOptions("frame_r", "{200,300,\"\",\"\",\"\",\"\",\"\",\"\",\"\",\"R\"}", body);
  EXPECT_NE(sizing.style & WS_THICKFRAME, 0);
  EXPECT_NE(sizing.style & WS_SYSMENU, 0);
  ASSERT_EQ(GetSystemMetrics(SM_CMONITORS), 1) << "one screen under Xvfb";
  for (const char* monitor : {"1", "5"}) {
    Placed on = PlacedByOptions(std::string("monitor_") + monitor,
                                std::string("{200,300,\"\",\"\",\"\",\"\",\"\",\"\",") + monitor + "}", body);
    int w = on.window.right - on.window.left, h = on.window.bottom - on.window.top;
    EXPECT_EQ(w, 300) << monitor;
    EXPECT_EQ(h, 200) << monitor;
    EXPECT_EQ(on.window.left, work.left + (work.right - work.left - w) / 2) << monitor;
    EXPECT_EQ(on.window.top, work.top + (work.bottom - work.top - h) / 2) << monitor;
  }
}

// The main window cannot be restored from the taskbar while no display is
// open: WM_QUERYOPEN is refused once CW closed it.
TEST(MainDisplay, RestoreIsRefusedWithoutADisplay) {
  std::string codeset = vtest::PackMember0("vorka_display_queryopen", "@OW,@TW,262@JK,@RK,@CW,@RK;");
  ASSERT_FALSE(codeset.empty());
  vtest::ProcessResult r;
  std::thread runner([&] { r = vtest::RunVorka(codeset, "", {}, 30000); });
  HWND main = WaitForShownMainWindow(0);
  LRESULT open = -1, closed = -1;
  if (main) {
    open = SendMessageA(main, WM_QUERYOPEN, 0, 0);
    PostMessageA(main, WM_KEYDOWN, VK_F2, 0);
    // CW hides the window, then drops the display's work set.
    for (int k = 0; k < 200 && closed != 0; ++k) {
      Sleep(25);
      if (!IsWindowVisible(main)) closed = SendMessageA(main, WM_QUERYOPEN, 0, 0);
    }
    PostMessageA(main, WM_KEYDOWN, VK_F2, 0);
  }
  runner.join();
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(open, 1);
  EXPECT_EQ(closed, 0);
}

}  // namespace
