// The region windows of a display opened in this process: a main window of
// the test's own whose procedure hands its messages to the display, the
// requests run on this thread as the main thread runs them, and the windows
// read back from their own surfaces.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "display.h"
#include "event_queue.h"
#include "gui_request.h"
#include "region_windows.h"
#include "render/body_scroll.h"
#include "render/frames.h"
#include "render/palette.h"
#include "render/render.h"

namespace vorka {
extern volatile uint32_t OverlayMask;
// No evaluator publishes here: the display mutex stays absent, and no
// shell drops files on this host's window.
HANDLE DisplayMutex = nullptr;
void KeepDroppedFiles(void*) {}
extern volatile uint32_t DisplayRequestError;
uintptr_t RegionWindowHandle(int32_t id);
const std::string& PointerQueryAnswer();
}  // namespace vorka

namespace {

using namespace vorka;

std::string L(const std::string& s) {
  std::string o;
  for (char c : s) o.push_back(c == '{' ? '\x01' : c == '}' ? '\x02' : c == '|' ? '\x03' : c);
  return o;
}

// A box of h x w in a background colour code (Br 0x25, Bg 0x27, Bb 0x29).
std::string BoxOf(char colour, int h, int w) {
  return L(std::string("\x05") + colour + "\x05\x1A{" + std::to_string(h) + "|" + std::to_string(w) + "}");
}

int g_main_sizes = 0;

LRESULT CALLBACK MainProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m == WM_SIZE) ++g_main_sizes;
  intptr_t answer = 0;
  if (DisplayMainWindowMessage(h, m, w, l, &answer)) return answer;
  return DefWindowProcA(h, m, w, l);
}

void Pump() {
  MSG m;
  while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&m);
    DispatchMessageA(&m);
  }
}

// Messages pumped until the windows an arrangement placed have painted.
bool Settle() {
  for (int k = 0; k < 400; ++k) {
    Pump();
    if (LayoutPendingMask == 0) {
      Pump();
      return true;
    }
    Sleep(5);
  }
  return false;
}

struct Rect {
  int x, y, w, h;
  bool operator==(const Rect& o) const { return x == o.x && y == o.y && w == o.w && h == o.h; }
};

std::ostream& operator<<(std::ostream& o, const Rect& r) {
  return o << "(" << r.x << "," << r.y << " " << r.w << "x" << r.h << ")";
}

// A window's rectangle in its parent's client coordinates.
Rect Placed(HWND w) {
  RECT r;
  GetWindowRect(w, &r);
  MapWindowPoints(HWND_DESKTOP, GetParent(w), reinterpret_cast<POINT*>(&r), 2);
  return {r.left, r.top, r.right - r.left, r.bottom - r.top};
}

struct Pixels {
  int w = 0, h = 0;
  std::vector<uint32_t> rgb;
  uint32_t at(int x, int y) const { return rgb[static_cast<size_t>(y) * w + x]; }
};

// The window's client area as it shows now, after a paint barrier.
Pixels ReadBack(HWND window) {
  RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW);
  Pixels p;
  RECT r;
  GetClientRect(window, &r);
  p.w = r.right;
  p.h = r.bottom;
  if (p.w <= 0 || p.h <= 0) return p;
  HDC dc = GetDC(window);
  BITMAPINFO bi = {};
  bi.bmiHeader.biSize = sizeof bi.bmiHeader;
  bi.bmiHeader.biWidth = p.w;
  bi.bmiHeader.biHeight = -p.h;
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  void* bits = nullptr;
  HBITMAP dib = CreateDIBSection(dc, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  HDC mem = CreateCompatibleDC(dc);
  HGDIOBJ old = SelectObject(mem, dib);
  BitBlt(mem, 0, 0, p.w, p.h, dc, 0, 0, SRCCOPY);
  GdiFlush();
  p.rgb.assign(static_cast<uint32_t*>(bits), static_cast<uint32_t*>(bits) + static_cast<size_t>(p.w) * p.h);
  for (uint32_t& v : p.rgb) v &= 0xFFFFFF;
  SelectObject(mem, old);
  DeleteDC(mem);
  DeleteObject(dib);
  ReleaseDC(window, dc);
  return p;
}

// The display opened on this thread, its main window's client area 600 x 400.
class RegionHost : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    HINSTANCE inst = GetModuleHandleA(nullptr);
    WNDCLASSA wc = {};
    wc.lpfnWndProc = MainProc;
    wc.hInstance = inst;
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    wc.lpszClassName = "VorkaRegionHost";
    RegisterClassA(&wc);
    RegisterDisplayWindowClasses(inst);
  }

  void SetUp() override {
    main_ = CreateWindowExA(0, "VorkaRegionHost", "region host", WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN, 0, 0, 700,
                            500, nullptr, nullptr, GetModuleHandleA(nullptr), nullptr);
    ASSERT_NE(main_, nullptr);
    done_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    SetGuiRequestObjects(nullptr, nullptr, main_);
    InstallDisplay(main_, done_);
    ASSERT_EQ(Request(GuiRequestKind::MainDisplay, 'O'), 1);
  }

  void TearDown() override {
    Request(GuiRequestKind::MainDisplay, 'C');
    DisplayWindows.aPlacement = 3;
    DisplayWindows.nOutside = false;
    DisplayWindows.borderColour = -1;
    DisplayWindows.thinBorders = false;
    DestroyWindow(main_);
    CloseHandle(done_);
    Pump();
  }

  int32_t Request(GuiRequestKind kind, uint32_t argument, const std::string& value = "") {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(value.data());
    return RequestGuiOperation(kind, argument, p, p + value.size());
  }

  void Publish(int32_t id, const std::string& image) {
    CommitRegionImage(id, reinterpret_cast<const uint8_t*>(image.data()), static_cast<uint32_t>(image.size()));
    if (!RegionWindowHandle(id)) Request(GuiRequestKind::LayoutWindows, static_cast<uint32_t>(id));
    else Request(GuiRequestKind::InvalidateRegion, static_cast<uint32_t>(id));
  }

  // The first layout, then the main window at a client size of 600 x 400.
  void Layout() {
    ResetEvent(done_);
    Request(GuiRequestKind::LayoutWindows, static_cast<uint32_t>(-1));
    FirstLayoutPending = 0;
    DisplayState = 1;
    ASSERT_TRUE(Settle());
    Resize(600, 400);
  }

  void Resize(int w, int h) {
    RECT r = {0, 0, w, h};
    AdjustWindowRectEx(&r, WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN, FALSE, 0);
    SetWindowPos(main_, nullptr, 0, 0, r.right - r.left, r.bottom - r.top, SWP_NOZORDER | SWP_NOACTIVATE);
    ASSERT_TRUE(Settle());
    RECT c;
    GetClientRect(main_, &c);
    ASSERT_EQ(c.right, w);
    ASSERT_EQ(c.bottom, h);
  }

  // PlaceControls as XW sends it; the WM_SIZE messages it caused.
  int Place(const std::string& value, int32_t* answer = nullptr) {
    g_main_sizes = 0;
    DisplayRequestError = 0;
    int32_t a = Request(GuiRequestKind::PlaceControls, 0, L(value));
    if (answer) *answer = a;
    Settle();
    return g_main_sizes;
  }

  HWND Window(int32_t id) { return reinterpret_cast<HWND>(RegionWindowHandle(id)); }

  void PublishAll() {
    Publish(kRegionB, BoxOf('\x29', 10, 10));
    Publish(kRegionH, BoxOf('\x25', 20, 10));
    Publish(kRegionF, BoxOf('\x27', 30, 10));
    Publish(kRegionM, BoxOf('\x25', 10, 40));
    Publish(kRegionN, BoxOf('\x27', 25, 10));
    Publish(kRegionA, BoxOf('\x29', 35, 45));
  }

  HWND main_ = nullptr;
  HANDLE done_ = nullptr;
};

struct Arrangement {
  const char* name;
  const char* place;  // XW's value before the check
  bool separators, thin, swapped;
  Rect h, f, m, n, a, outer, b;
};

// Client area 600 x 400; H 20 high, F 30, M 40 wide, N 25 high, A 35 high
// or 45 wide. N's rectangle is in its parent (B's inner pane inside B).
TEST_F(RegionHost, ArrangementFollowsTheFormulas) {
  const Arrangement cases[] = {
      {"default", "", false, false, false, {0, 0, 560, 20}, {0, 370, 560, 30}, {560, 0, 40, 400}, {0, 0, 560, 25},
       {0, 335, 560, 35}, {0, 20, 560, 315}, {0, 25, 560, 290}},
      {"separators", "", true, false, false, {0, 1, 558, 20}, {0, 370, 558, 30}, {560, 1, 40, 399}, {0, 0, 558, 25},
       {0, 333, 558, 35}, {0, 23, 558, 308}, {0, 25, 558, 283}},
      {"A left, N outside", "{||LO}", false, false, false, {0, 0, 560, 20}, {0, 370, 560, 30}, {560, 0, 40, 400},
       {45, 20, 515, 25}, {0, 20, 45, 350}, {45, 45, 515, 325}, {0, 0, 515, 325}},
      {"A right, thin lines", "{||R}", false, true, false, {0, 0, 560, 20}, {0, 370, 560, 30}, {560, 0, 40, 400},
       {0, 0, 513, 25}, {515, 20, 45, 350}, {0, 21, 513, 348}, {0, 25, 513, 323}},
      {"A above, M left", "{||A}", false, false, true, {40, 0, 560, 20}, {40, 370, 560, 30}, {0, 0, 40, 400},
       {0, 0, 560, 25}, {40, 20, 560, 35}, {40, 55, 560, 315}, {0, 25, 560, 290}},
  };
  for (const Arrangement& c : cases) {
    SCOPED_TRACE(c.name);
    DisplayWindows.borderColour = c.separators ? 0x123456 : -1;
    DisplayWindows.thinBorders = c.thin;
    if (c.swapped) SwapMouseButton(TRUE);
    PublishAll();
    Layout();
    if (*c.place) EXPECT_EQ(Place(c.place), 1);
    EXPECT_EQ(Placed(Window(kRegionH)), c.h);
    EXPECT_EQ(Placed(Window(kRegionF)), c.f);
    EXPECT_EQ(Placed(Window(kRegionM)), c.m);
    EXPECT_EQ(Placed(Window(kRegionN)), c.n);
    EXPECT_EQ(Placed(Window(kRegionA)), c.a);
    EXPECT_EQ(Placed(DisplayWindows.outerPane), c.outer);
    EXPECT_EQ(Placed(Window(kRegionB)), c.b);
    EXPECT_EQ(GetParent(Window(kRegionN)), DisplayWindows.nOutside ? main_ : DisplayWindows.innerPane);
    if (c.swapped) SwapMouseButton(FALSE);
    TearDown();
    SetUp();
  }
}

// Every arrangement sets the layout-done event once, after the last of the
// windows it placed has painted; a hidden region has no client area and is
// not waited for; a minimised window arranges nothing.
TEST_F(RegionHost, EachArrangementSetsLayoutDoneOnce) {
  PublishAll();
  Layout();
  uint32_t before = LayoutDoneCount;
  ResetEvent(done_);
  Resize(500, 300);
  Sleep(50);
  Pump();
  EXPECT_EQ(LayoutDoneCount - before, 1u);
  EXPECT_EQ(WaitForSingleObject(done_, 0), WAIT_OBJECT_0);

  before = LayoutDoneCount;
  EXPECT_EQ(Place("{f}"), 1);
  EXPECT_FALSE(IsWindowVisible(Window(kRegionF)));
  EXPECT_EQ(LayoutDoneCount - before, 1u);
  EXPECT_EQ(LayoutPendingMask, 0u);

  Rect b = Placed(DisplayWindows.outerPane);
  before = LayoutDoneCount;
  EXPECT_FALSE(ArrangeRegionWindows(0, 0, SIZE_MINIMIZED));
  ShowWindow(main_, SW_MINIMIZE);
  Settle();
  EXPECT_EQ(LayoutDoneCount, before);
  EXPECT_EQ(Placed(DisplayWindows.outerPane), b);
  ShowWindow(main_, SW_RESTORE);
  Settle();
}

// XW hides, restores and moves regions with exactly one WM_SIZE; a value
// that changes nothing sends none.
TEST_F(RegionHost, PlaceControlsSendsOneSizeMessagePerChange) {
  PublishAll();
  Layout();
  int bHeight = Placed(DisplayWindows.outerPane).h;
  EXPECT_EQ(Place("{fh}"), 1);
  EXPECT_FALSE(IsWindowVisible(Window(kRegionF)));
  EXPECT_FALSE(IsWindowVisible(Window(kRegionH)));
  EXPECT_EQ(Placed(DisplayWindows.outerPane).h, bHeight + 50);
  EXPECT_EQ(Place("{fh}"), 0);  // already hidden
  EXPECT_EQ(Place("{|f}"), 1);
  EXPECT_TRUE(IsWindowVisible(Window(kRegionF)));
  EXPECT_EQ(Placed(Window(kRegionF)).h, 30);
  EXPECT_EQ(Placed(DisplayWindows.outerPane).h, bHeight + 20);
  EXPECT_EQ(Place("{||B}"), 0);  // A is below already
  EXPECT_EQ(Place("{||O}"), 1);
  EXPECT_EQ(GetParent(Window(kRegionN)), main_);
  EXPECT_EQ(Place("{||I}"), 1);
  EXPECT_EQ(GetParent(Window(kRegionN)), DisplayWindows.innerPane);
  int32_t answer = -1;
  EXPECT_EQ(Place("{||A}", &answer), 1);
  EXPECT_EQ(answer, 1);
  // H is still hidden: A above starts at the top.
  EXPECT_EQ(Placed(Window(kRegionA)), (Rect{0, 0, 560, 35}));
}

TEST_F(RegionHost, PlaceControlsRefusesWhatIsNoPlacement) {
  struct Case {
    std::string value;
    bool laidOut;
    uint32_t error;
    int32_t answer;
  } cases[] = {
      {"", true, 3, 0},
      {"hf", true, 3, 0},
      {std::string(1, '\0'), false, 0, 0},  // nil before the first layout: empty
      {std::string(1, '\0'), true, 0, 1},   // afterwards: nil
      {"{f}", false, 51, 0},
      {"{||A}", false, 0, 1},  // kept for the first layout
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    DisplayState = c.laidOut ? 1 : -1;
    int32_t answer = -1;
    int sizes = Place(c.value, &answer);
    EXPECT_EQ(DisplayRequestError, c.error);
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(sizes, 0);
  }
  EXPECT_EQ(DisplayWindows.aPlacement, 2);
  DisplayState = -1;
}

// The into-view rule for B 200 pixels high, all visible, a target 20 high
// and a maximum of 800.
TEST(ScrollIntoView, FollowsTheModes) {
  struct Case {
    char mode;
    int t, f, p, expected;
  } cases[] = {
      {'C', 500, 0, 0, 410}, {'C', 50, 0, 0, 0},    {'C', 900, 0, 0, 800}, {'S', 150, 0, 100, 100},
      {'S', 300, 0, 100, 120}, {'S', 50, 0, 100, 50}, {'I', 900, 0, 0, 800}, {'I', 300, 0, 0, 300},
      {'C', 300, 150, 0, 150}, {'S', 100, 150, 40, 40},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ScrollIntoViewPosition(c.mode, c.t, 20, 200, 200, c.f, 800, c.p), c.expected)
        << c.mode << " t=" << c.t << " f=" << c.f << " p=" << c.p;
}

// Rows of differing heights in three colours: no shift by a whole number of
// rows looks like another.
std::string TallBody(int rows, int width, int* height, const std::string& header = "") {
  std::string image = L("\x05\x10{");
  *height = 0;
  if (!header.empty()) image += header + "\x03";
  for (int k = 0; k < rows; ++k) {
    int h = 5 + (k * 7) % 11;
    *height += h;
    if (k) image += "\x03";
    image += BoxOf(static_cast<char>(k % 3 == 0 ? 0x25 : k % 3 == 1 ? 0x27 : 0x29), h, width);
  }
  return image + "\x02";
}

// B's laid-out items painted unscrolled into a bitmap of the content's size.
Pixels ContentOfB(int w, int h) {
  RegionCache& c = RegionCacheFor(kRegionB);
  HDC screen = GetDC(nullptr);
  HDC mem = CreateCompatibleDC(screen);
  BITMAPINFO bi = {};
  bi.bmiHeader.biSize = sizeof bi.bmiHeader;
  bi.bmiHeader.biWidth = w;
  bi.bmiHeader.biHeight = -h;
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  void* bits = nullptr;
  HBITMAP dib = CreateDIBSection(screen, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  HGDIOBJ old = SelectObject(mem, dib);
  RECT all = {0, 0, w, h};
  FillRect(mem, &all, GetColorBrush(0x3e));
  PassSetup s = {kRegionB, nullptr, mem, w, h, w, false};
  PaintRegionItems(s, c, mem, 0, 0, nullptr);
  GdiFlush();
  Pixels p;
  p.w = w;
  p.h = h;
  p.rgb.assign(static_cast<uint32_t*>(bits), static_cast<uint32_t*>(bits) + static_cast<size_t>(w) * h);
  for (uint32_t& v : p.rgb) v &= 0xFFFFFF;
  SelectObject(mem, old);
  DeleteObject(dib);
  DeleteDC(mem);
  ReleaseDC(nullptr, screen);
  return p;
}

// Rows [from, to) of the window show the content's rows from `offset` on.
int RowsDiffering(const Pixels& shown, const Pixels& content, int from, int to, int offset) {
  int bad = 0;
  for (int y = from; y < to; ++y)
    for (int x = 0; x < shown.w; ++x)
      if (y + offset >= content.h || shown.at(x, y) != content.at(x, y + offset)) {
        ++bad;
        break;
      }
  return bad;
}

// A tall B gets a vertical bar; each scroll code moves the body by its step
// and the window shows the content from the new position.
TEST_F(RegionHost, ScrollCodesShiftTheBodyByTheirSteps) {
  Layout();
  int width = 600 - GetSystemMetrics(SM_CXVSCROLL);
  int height = 0;
  Publish(kRegionB, TallBody(500, width, &height));
  ASSERT_TRUE(Settle());
  HWND b = Window(kRegionB);
  Pixels first = ReadBack(b);
  ASSERT_TRUE(GetWindowLongA(b, GWL_STYLE) & WS_VSCROLL);
  ASSERT_EQ(first.w, width);
  int visible = first.h;
  RECT wr;
  GetWindowRect(b, &wr);
  int size = wr.bottom - wr.top;
  int step = GetFontMetrics(DefaultFontIndex()).height + 1;
  int max = height - visible;
  Pixels content = ContentOfB(width, height);
  EXPECT_EQ(RowsDiffering(first, content, 0, visible, 0), 0);
  struct Step {
    int code, expected;
  } steps[] = {
      {SB_LINEDOWN, step},       {SB_LINEDOWN, 2 * step}, {SB_PAGEDOWN, 2 * step + size}, {SB_LINEUP, step + size},
      {SB_PAGEUP, step},         {SB_PAGEUP, 0},          {SB_LINEUP, 0},                 {SB_BOTTOM, max},
      {SB_PAGEDOWN, max},        {SB_ENDSCROLL, max},     {SB_TOP, 0},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.code);
    SendMessageA(b, WM_VSCROLL, static_cast<WPARAM>(s.code), 0);
    Pixels shown = ReadBack(b);
    EXPECT_EQ(Body.vPos, s.expected);
    SCROLLINFO si = {sizeof si, SIF_POS};
    GetScrollInfo(b, SB_VERT, &si);
    EXPECT_EQ(si.nPos, s.expected);
    EXPECT_EQ(RowsDiffering(shown, content, 0, shown.h, s.expected), 0);
  }
}

// A thumb dragged past 65,535 (the message carries 16 bits) lands at the
// bar's own position.
TEST_F(RegionHost, ThumbPastSixteenBitsLandsExactly) {
  Layout();
  int width = 600 - GetSystemMetrics(SM_CXVSCROLL);
  Publish(kRegionB, L("\x05\x10{") + BoxOf('\x25', 70100, width) + "\x03" + BoxOf('\x29', 500, width) + "\x02");
  ASSERT_TRUE(Settle());
  HWND b = Window(kRegionB);
  ReadBack(b);
  SCROLLINFO si = {sizeof si, SIF_POS};
  si.nPos = 70000;
  SetScrollInfo(b, SB_VERT, &si, FALSE);
  SendMessageA(b, WM_VSCROLL, MAKEWPARAM(SB_THUMBPOSITION, 70000 & 0xFFFF), 0);
  Pixels shown = ReadBack(b);
  EXPECT_EQ(Body.vPos, 70000);
  ASSERT_GT(shown.h, 101);
  EXPECT_EQ(shown.at(10, 99), shown.at(10, 0));
  EXPECT_NE(shown.at(10, 100), shown.at(10, 0));
}

// Rows above a frozen height (Aa) keep their place while the body scrolls
// under them.
TEST_F(RegionHost, HeaderRowsStayWhileTheBodyScrolls) {
  Layout();
  int width = 600 - GetSystemMetrics(SM_CXVSCROLL);
  int height = 0;
  std::string header = L("\x05\xC3") + BoxOf('\x25', 40, width);
  Publish(kRegionB, TallBody(300, width, &height, header));
  ASSERT_TRUE(Settle());
  HWND b = Window(kRegionB);
  Pixels top = ReadBack(b);
  EXPECT_EQ(RegionCacheFor(kRegionB).frozenHeight, 40);
  Pixels content = ContentOfB(width, height + 40);
  for (int k = 0; k < 3; ++k) SendMessageA(b, WM_VSCROLL, SB_LINEDOWN, 0);
  Pixels shown = ReadBack(b);
  int p = Body.vPos;
  ASSERT_GT(p, 0);
  EXPECT_EQ(RowsDiffering(shown, content, 0, 40, 0), 0);
  EXPECT_EQ(RowsDiffering(shown, content, 40, shown.h, p), 0);
  EXPECT_EQ(RowsDiffering(top, content, 0, top.h, 0), 0);
}

// An element marked Ai comes to the top of the body after its layout.
TEST_F(RegionHost, AnElementMarkedIntoViewComesToTheTop) {
  Layout();
  int width = 600 - GetSystemMetrics(SM_CXVSCROLL);
  Publish(kRegionB, L("\x05\x10{") + BoxOf('\x25', 3000, width) + "\x03\x05\xC2" + BoxOf('\x29', 50, width) +
                        "\x03" + BoxOf('\x27', 3000, width) + "\x02");
  ASSERT_TRUE(Settle());
  Pixels shown = ReadBack(Window(kRegionB));
  EXPECT_EQ(Body.vPos, 3000);
  EXPECT_EQ(shown.at(5, 0), shown.at(5, 49));
  EXPECT_NE(shown.at(5, 0), shown.at(5, 50));
}

// Content one pixel wider than B's visible area beside a vertical bar gets
// the horizontal bar too, and the vertical bar stays.
TEST_F(RegionHost, OnePixelTooWideAddsTheHorizontalBar) {
  Layout();
  int width = 600 - GetSystemMetrics(SM_CXVSCROLL) + 1;
  int height = 0;
  Publish(kRegionB, TallBody(100, width, &height));
  ASSERT_TRUE(Settle());
  HWND b = Window(kRegionB);
  ReadBack(b);
  LONG style = GetWindowLongA(b, GWL_STYLE);
  EXPECT_TRUE(style & WS_VSCROLL);
  EXPECT_TRUE(style & WS_HSCROLL);
  EXPECT_EQ(Body.hMax, 1);
}

// 70,000 repaints of a region window create and free their bitmaps: GDI
// still makes objects afterwards (the table holds 65,480).
TEST_F(RegionHost, SeventyThousandRepaintsLeaveGdiUsable) {
  Publish(kRegionH, BoxOf('\x27', 20, 10));
  Layout();
  HWND h = Window(kRegionH);
  for (int k = 0; k < 70000; ++k) RedrawWindow(h, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW);
  HPEN pen = CreatePen(PS_SOLID, 1, RGB(1, 2, 3));
  EXPECT_NE(pen, nullptr);
  DeleteObject(pen);
  Pixels shown = ReadBack(h);
  ASSERT_EQ(shown.h, 20);
  EXPECT_EQ(shown.at(0, 0), shown.at(shown.w - 1, 19));
}

// A region in the overlay mask gets its marked boxes (Mh) blended with
// colour 71 at the overlay alpha; the rest stays as painted.
TEST_F(RegionHost, MarkedBoxesAreBlendedWhenTheRegionIsHighlighted) {
  Publish(kRegionH, L("\x05\x11{") + BoxOf('\x27', 20, 30) + "\x03\x05\xD3" + BoxOf('\x25', 20, 30) + "\x02");
  Layout();
  HWND h = Window(kRegionH);
  Pixels base = ReadBack(h);
  const std::vector<uint32_t>& marks = RegionCacheFor(kRegionH).marks;
  ASSERT_EQ(marks.size(), 5u);
  EXPECT_EQ(marks[0], 0xFFFFFFFFu);
  int left = static_cast<int>(marks[1]), top = static_cast<int>(marks[2]);
  int right = static_cast<int>(marks[3]), bottom = static_cast<int>(marks[4]);
  ASSERT_EQ(right - left, 30);
  OverlayMask = 1u << (kRegionH / 4);
  Pixels shown = ReadBack(h);
  OverlayMask = 0;
  // The expected blend from the same call on two one-pixel bitmaps.
  auto blend = [](uint32_t dst) {
    BITMAPINFO bi = {};
    bi.bmiHeader.biSize = sizeof bi.bmiHeader;
    bi.bmiHeader.biWidth = 1;
    bi.bmiHeader.biHeight = 1;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    void* d = nullptr;
    void* s = nullptr;
    HBITMAP db = CreateDIBSection(nullptr, &bi, DIB_RGB_COLORS, &d, nullptr, 0);
    HBITMAP sb = CreateDIBSection(nullptr, &bi, DIB_RGB_COLORS, &s, nullptr, 0);
    COLORREF c = TableColor(71);
    *static_cast<uint32_t*>(d) = dst;
    *static_cast<uint32_t*>(s) = static_cast<uint32_t>(GetRValue(c)) << 16 | GetGValue(c) << 8 | GetBValue(c);
    HDC dd = CreateCompatibleDC(nullptr), sd = CreateCompatibleDC(nullptr);
    HGDIOBJ o1 = SelectObject(dd, db), o2 = SelectObject(sd, sb);
    BLENDFUNCTION f = {AC_SRC_OVER, 0, 128, 0};
    AlphaBlend(dd, 0, 0, 1, 1, sd, 0, 0, 1, 1, f);
    GdiFlush();
    uint32_t out = *static_cast<uint32_t*>(d) & 0xFFFFFF;
    SelectObject(dd, o1);
    SelectObject(sd, o2);
    DeleteDC(dd);
    DeleteDC(sd);
    DeleteObject(db);
    DeleteObject(sb);
    return out;
  };
  int bad = 0, blended = 0;
  for (int y = 0; y < shown.h; ++y)
    for (int x = 0; x < shown.w; ++x) {
      bool inside = x >= left && x < right && y >= top && y < bottom;
      uint32_t want = inside ? blend(base.at(x, y)) : base.at(x, y);
      if (inside && want != base.at(x, y)) ++blended;
      if (shown.at(x, y) != want && bad++ < 3) ADD_FAILURE() << x << "," << y << std::hex << " " << shown.at(x, y) << " want " << want;
    }
  EXPECT_EQ(blended, 30 * 20);
}

// Columns left of a frozen width (Ad) keep their place while the body
// scrolls sideways.
TEST_F(RegionHost, FrozenColumnsStayWhileTheBodyScrollsSideways) {
  Layout();
  std::string image = L("\x05\x11{\x05\xC4") + BoxOf('\x25', 50, 40);
  int width = 40;
  for (int k = 0; k < 120; ++k) {
    int w = 5 + (k * 7) % 11;
    width += w;
    image += "\x03" + BoxOf(static_cast<char>(k % 3 == 0 ? 0x27 : k % 3 == 1 ? 0x29 : 0x25), 50, w);
  }
  Publish(kRegionB, image + "\x02");
  ASSERT_TRUE(Settle());
  HWND b = Window(kRegionB);
  ReadBack(b);
  ASSERT_TRUE(GetWindowLongA(b, GWL_STYLE) & WS_HSCROLL);
  EXPECT_EQ(RegionCacheFor(kRegionB).frozenWidth, 40);
  for (int k = 0; k < 4; ++k) SendMessageA(b, WM_HSCROLL, SB_LINEDOWN, 0);
  Pixels shown = ReadBack(b);
  int p = Body.hPos;
  ASSERT_GT(p, 0);
  Pixels content = ContentOfB(width, 50);
  int bad = 0;
  for (int y = 0; y < 50; ++y)
    for (int x = 0; x < shown.w; ++x) {
      uint32_t want = x < 40 ? content.at(x, y) : content.at(x + p, y);
      if (shown.at(x, y) != want && bad++ < 3) ADD_FAILURE() << x << "," << y;
    }
}

// The top of the first fill item in a colour index (Br fills with 0x0f).
int32_t TopOfFill(const RegionCache& c, uint8_t colour) {
  for (const PaintItem& it : c.items)
    if ((it.op & 0x7f) == 0 && it.arg == colour) return it.top;
  return -1;
}

// The pane hook that scroll-bar items ask: a bar of region B that runs
// across the end of the frozen rows would scroll in part and stay in part,
// so it is drawn empty (the drawing itself is the paint operations' test);
// without frozen rows the hook is gone. Region A keeps no frozen panes.
TEST_F(RegionHost, ScrollBarsAcrossFrozenRowsAreFoundByThePaneHook) {
  Layout();
  auto image = [](bool frozen) {
    std::string column = L("\x05\x10{") + (frozen ? L("\x05\xC3") : "") + BoxOf('\x25', 30, 50) + "\x03" +
                         BoxOf('\x27', 50, 50) + "\x02";
    return L("\x05\x11{") + column + "\x03" + L("\x05\xC6{100|10|45}") + "\x02";
  };
  Publish(kRegionB, image(true));
  ASSERT_TRUE(Settle());
  HWND b = Window(kRegionB);
  ReadBack(b);
  // The image is centred in B: the frozen rows end 30 below its top.
  const RegionCache& c = RegionCacheFor(kRegionB);
  int32_t top = TopOfFill(c, 0x0f);
  ASSERT_EQ(c.frozenHeight, top + 30);
  ASSERT_NE(CrossesFrozenPane, nullptr);
  const PaintItem* item = nullptr;
  for (const PaintItem& it : c.items)
    if ((it.op & 0x7f) == 12) item = &it;
  ASSERT_NE(item, nullptr);
  EXPECT_LT(item->top, top + 30);
  EXPECT_GT(item->bottom, top + 30);
  EXPECT_TRUE(CrossesFrozenPane(kRegionB, RECT{item->left, item->top, item->right, item->bottom}));
  EXPECT_FALSE(CrossesFrozenPane(kRegionB, RECT{0, top + 30, 50, top + 80}));
  EXPECT_FALSE(CrossesFrozenPane(kRegionB, RECT{0, top, 50, top + 30}));
  EXPECT_FALSE(CrossesFrozenPane(kRegionA, RECT{item->left, item->top, item->right, item->bottom}));

  Publish(kRegionB, image(false));
  ASSERT_TRUE(Settle());
  ReadBack(b);
  EXPECT_EQ(RegionCacheFor(kRegionB).frozenHeight, 0);
  EXPECT_EQ(CrossesFrozenPane, nullptr);
}

// A frozen element with dividers keeps the divider line in its pane (one
// more pixel), and an Ak list cancels a frozen height that would cut it.
TEST_F(RegionHost, FrozenSizesFollowDividersAndAkLists) {
  Layout();
  struct Case {
    const char* name;
    std::string image;
    int32_t height;  // below the top of the first box, 0 none
  } cases[] = {
      {"plain", L("\x05\x10{\x05\xC3") + BoxOf('\x25', 30, 50) + "\x03" + BoxOf('\x27', 50, 50) + "\x02", 30},
      {"dividers",
       L("\x05\x10{\x05\xC3\x05\xA5\x05\x10{") + BoxOf('\x25', 10, 50) + "\x03" + BoxOf('\x29', 19, 50) + "\x02\x03" +
           BoxOf('\x27', 50, 50) + "\x02",
       31},
      {"ak",
       L("\x05\xC7{\x05\x10{\x05\xC3") + BoxOf('\x25', 30, 50) + "\x03" + BoxOf('\x27', 50, 50) + "\x02\x03" +
           BoxOf('\x29', 80, 50) + "\x02",
       0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Publish(kRegionB, k.image);
    ASSERT_TRUE(Settle());
    ReadBack(Window(kRegionB));
    const RegionCache& c = RegionCacheFor(kRegionB);
    EXPECT_EQ(c.frozenHeight, k.height ? TopOfFill(c, 0x0f) + k.height : 0);
  }
}

// A DB band's rows scroll sideways across the frozen columns with the body,
// while the other rows keep their frozen columns in place.
TEST_F(RegionHost, ADbBandScrollsAcrossTheFrozenColumns) {
  Layout();
  int width = 40;
  auto row = [&](bool first, std::string lead) {
    std::string r = L("\x05\x11{") + (first ? L("\x05\xC4") : "") + BoxOf('\x25', 50, 40);
    int w = 40;
    for (int k = 0; k < 120; ++k) {
      int cw = 5 + (k * 7 + (first ? 0 : 3)) % 11;
      w += cw;
      r += "\x03" + BoxOf(static_cast<char>(k % 3 == 0 ? 0x27 : k % 3 == 1 ? 0x29 : 0x25), 50, cw);
    }
    width = std::max(width, w);
    return lead + r + "\x02";
  };
  std::string first = row(true, ""), band = row(false, L("\x05\xC5"));
  Publish(kRegionB, L("\x05\x10{") + first + "\x03" + band + "\x02");
  ASSERT_TRUE(Settle());
  HWND b = Window(kRegionB);
  ReadBack(b);
  const RegionCache& c = RegionCacheFor(kRegionB);
  ASSERT_EQ(c.frozenWidth, 40);
  int32_t top = TopOfFill(c, 0x0f);
  ASSERT_EQ(c.bandTop, top + 50);
  ASSERT_EQ(c.bandBottom, top + 100);
  for (int k = 0; k < 4; ++k) SendMessageA(b, WM_HSCROLL, SB_LINEDOWN, 0);
  Pixels shown = ReadBack(b);
  int p = Body.hPos;
  ASSERT_GT(p, 0);
  Pixels content = ContentOfB(width, top + 100);
  int bad = 0;
  for (int y = top; y < top + 100; ++y)
    for (int x = 0; x < shown.w; ++x) {
      bool scrolls = x >= 40 || y >= top + 50;
      uint32_t want = scrolls ? content.at(x + p, y) : content.at(x, y);
      if (shown.at(x, y) != want && bad++ < 3) ADD_FAILURE() << x << "," << y;
    }
  EXPECT_EQ(bad, 0);
}

// The bar sizes come again when the system says its window metrics changed.
TEST_F(RegionHost, WindowMetricsChangesReloadTheBarSizes) {
  BarMetrics.verticalWidth = 0;
  BarMetrics.horizontalHeight = 0;
  SendMessageA(main_, WM_SETTINGCHANGE, 0, reinterpret_cast<LPARAM>("Other"));
  EXPECT_EQ(BarMetrics.verticalWidth, 0);
  SendMessageA(main_, WM_SETTINGCHANGE, 0, reinterpret_cast<LPARAM>("WindowMetrics"));
  EXPECT_EQ(BarMetrics.verticalWidth, GetSystemMetrics(SM_CXVSCROLL));
  EXPECT_EQ(BarMetrics.horizontalHeight, GetSystemMetrics(SM_CYHSCROLL));
  EXPECT_EQ(BarMetrics.halfCursorWidth, GetSystemMetrics(SM_CXCURSOR) / 2);
}

// The path of a left press at a window point of a region, as 'H' answers
// it while the press is the current event.
std::string PressPath(HWND w, int x, int y) {
  SendMessageA(w, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(x, y));
  SendMessageA(w, WM_LBUTTONUP, 0, MAKELPARAM(x, y));
  CurrentEvent.code = 28;
  CurrentEvent.value = 0;
  RequestGuiOperation(GuiRequestKind::Query, 'H', nullptr, nullptr);
  std::string path = PointerQueryAnswer();
  CurrentEvent.code = kNoCurrentEvent;
  for (char& ch : path) ch = ch == '\x01' ? '{' : ch == '\x02' ? '}' : ch == '\x03' ? '|' : ch;
  return path;
}

// The hit test moves points as the panes are painted: with the body
// scrolled sideways, a point in the frozen columns hits the frozen cell,
// while the same column in the DB band's rows hits the cell scrolled there.
TEST_F(RegionHost, PressesInADbBandHitTheCellsScrolledAcrossTheFrozenColumns) {
  Layout();
  std::vector<int> widths[2];
  auto row = [&](int r, std::string lead) {
    std::string out = L("\x05\x11{") + (r == 0 ? L("\x05\xC4") : "") + BoxOf('\x25', 50, 40);
    widths[r].push_back(40);
    for (int k = 0; k < 120; ++k) {
      int cw = 5 + (k * 7 + 3 * r) % 11;
      widths[r].push_back(cw);
      out += "\x03" + BoxOf(static_cast<char>(k % 3 == 0 ? 0x27 : k % 3 == 1 ? 0x29 : 0x25), 50, cw);
    }
    return lead + out + "\x02";
  };
  std::string first = row(0, ""), band = row(1, L("\x05\xC5"));
  Publish(kRegionB, L("\x05\x10{") + first + "\x03" + band + "\x02");
  ASSERT_TRUE(Settle());
  HWND b = Window(kRegionB);
  ReadBack(b);
  const RegionCache& c = RegionCacheFor(kRegionB);
  ASSERT_EQ(c.frozenWidth, 40);
  int32_t top = TopOfFill(c, 0x0f);
  ASSERT_EQ(c.bandTop, top + 50);
  // The rows sit at the left: the cell under image x.
  auto cellAt = [&](int r, int x) {
    int left = 0;
    for (size_t k = 0; k < widths[r].size(); ++k) {
      if (x < left + widths[r][k]) return static_cast<int>(k);
      left += widths[r][k];
    }
    return -1;
  };
  EXPECT_EQ(PressPath(b, 10, top + 25), "{B|0|0}");
  EXPECT_EQ(PressPath(b, 10, top + 75), "{B|1|0}");
  for (int k = 0; k < 6; ++k) SendMessageA(b, WM_HSCROLL, SB_LINEDOWN, 0);
  ReadBack(b);
  int p = Body.hPos;
  ASSERT_GT(p, 40);
  EXPECT_EQ(PressPath(b, 10, top + 25), "{B|0|0}");
  EXPECT_EQ(PressPath(b, 10, top + 75), "{B|1|" + std::to_string(cellAt(1, 10 + p)) + "}");
  EXPECT_EQ(PressPath(b, 50, top + 25), "{B|0|" + std::to_string(cellAt(0, 50 + p)) + "}");
}

// The hover highlight: with overlays shown, the Lh box under the pointer
// is blended, also while the pointer is over a box nested in it; the other
// Lh box is not, until the pointer moves onto it.
TEST_F(RegionHost, TheLhBoxUnderThePointerIsHighlighted) {
  Publish(kRegionH, L("\x05\x11{\x05\xD4{") + BoxOf('\x27', 20, 30) + L("}|\x05\xD4") + BoxOf('\x25', 20, 30) +
                        "\x02");
  Layout();
  HWND h = Window(kRegionH);
  Pixels base = ReadBack(h);
  const std::vector<uint32_t>& marks = RegionCacheFor(kRegionH).marks;
  ASSERT_EQ(marks.size(), 10u);
  ASSERT_NE(marks[0], 0xFFFFFFFFu);
  ASSERT_NE(marks[5], 0xFFFFFFFFu);
  auto centre = [&](int m) {
    return std::make_pair((static_cast<int>(marks[m + 1]) + static_cast<int>(marks[m + 3])) / 2,
                          (static_cast<int>(marks[m + 2]) + static_cast<int>(marks[m + 4])) / 2);
  };
  auto first = centre(0), second = centre(5);
  OverlayMask = 1u << (kRegionH / 4);
  Pixels none = ReadBack(h);
  SendMessageA(h, WM_MOUSEMOVE, 0, MAKELPARAM(first.first, first.second));
  Pixels onFirst = ReadBack(h);
  SendMessageA(h, WM_MOUSEMOVE, 0, MAKELPARAM(second.first, second.second));
  Pixels onSecond = ReadBack(h);
  OverlayMask = 0;
  SendMessageA(h, WM_MOUSEMOVE, 0, MAKELPARAM(0, 0));
  auto at = [](const Pixels& px, std::pair<int, int> pt) { return px.at(pt.first, pt.second); };
  EXPECT_EQ(at(none, first), at(base, first));
  EXPECT_EQ(at(none, second), at(base, second));
  EXPECT_NE(at(onFirst, first), at(base, first));
  EXPECT_EQ(at(onFirst, second), at(base, second));
  EXPECT_EQ(at(onSecond, first), at(base, first));
  EXPECT_NE(at(onSecond, second), at(base, second));
}

}  // namespace
