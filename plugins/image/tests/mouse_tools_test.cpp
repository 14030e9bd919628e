// The mouse tools of the embedded viewer's display window, driven by posted
// mouse messages: results in page units through the Info command, the
// events posted, the previews leaving the window's pixels as they were,
// the freehand stroke reduced to 32 points, and zoom to a rectangle.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "fixtures.h"
#include "plughost.h"
#include "process.h"

using namespace zit;

namespace {

// Joins the elements with byte 3 and encloses them in bytes 1 and 2, the list form the commands
// take. {"WI", "C"} becomes 01 WI 03 C 02; an empty vector gives just the two enclosing bytes.
std::string List(const std::vector<std::string>& e) {
  std::string s = "\x01";
  for (size_t i = 0; i < e.size(); ++i) s += (i ? "\x03" : "") + e[i];
  return s + "\x02";
}

// 1/7200 inch of a client coordinate at physical size on a 96-dpi screen.
uint32_t Units(int v) { return uint32_t(MulDiv(v, 1 << 24, MulDiv(1 << 24, 96, 7200))); }

// Fixture that loads the plug-in into a host and opens a 400 x 300 page. Mouse() feeds the display
// window and returns once the input is handled. Event() then reads the result, while Screen() and
// Diff() show what the tool left on the window. Each test builds its own host, so no tool setting
// carries over.
struct Tools : testing::Test {
  std::unique_ptr<vplug::PluginHost> h;
  HWND frame = nullptr, display = nullptr;
  void SetUp() override {
    vplug::HostOptions o;
    o.windowWidth = 700;
    o.windowHeight = 520;
    h.reset(new vplug::PluginHost(o));
    std::string error;
    ASSERT_TRUE(h->Load(vtest::ExecutableFolder() + "ZImageDLL.dll", &error)) << error;
    BmpShape s;
    s.width = 400;
    s.height = 300;
    s.bits = 24;
    std::string path = TempDir() + "tools.bmp";
    ASSERT_TRUE(WriteBytes(path, MakeBmp(s)));
    ASSERT_FALSE(h->Call('O', path).result.empty());
    ASSERT_EQ(h->Call('V', "A").result, "A");
    frame = FindWindowExA((HWND)h->mainWindow(), nullptr, "Imaging by TALVORIN", nullptr);
    ASSERT_NE(frame, nullptr);
    display = FindWindowExA(frame, nullptr, "Image Display", nullptr);
    ASSERT_NE(display, nullptr);
    ASSERT_EQ(h->Call('I', "A").result, "A");
  }
  void TearDown() override {
    if (h) h->Call('V', "H");
  }
  // Posts the messages, then waits until the GUI thread has handled them:
  // a marker posted to the host's window after them comes out last.
  void Mouse(const std::vector<std::pair<UINT, POINT>>& messages) {
    // Must come before the posting: a marker left from the previous call would otherwise end the
    // wait at once.
    h->clearPosted();
    for (const auto& m : messages) {
      // For mouse messages wParam gives the buttons held at that moment, so the release carries
      // none. The moves claim a held button even when a test sent no press.
      WPARAM keys = m.first == WM_LBUTTONUP ? 0 : MK_LBUTTON;
      // Each coordinate keeps only its low 16 bits. -3 travels as 0xFFFD and is -3 again when read
      // as signed; 0x7FFF is the largest positive value that survives.
      PostMessageA(display, m.first, keys, MAKELPARAM(m.second.x, m.second.y));
    }
    PostMessageA((HWND)h->mainWindow(), WM_CHAR, 0xBEEF, 0);
    // Polls for about four seconds or more. A timeout is recorded as a failure but does not end
    // the test, so later checks still run.
    for (int i = 0; i < 2000; ++i) {
      for (const vplug::PostedMessage& p : h->posted())
        if (p.wParam == 0xBEEF) return;
      Sleep(2);
    }
    ADD_FAILURE() << "the GUI thread did not handle the mouse messages";
  }
  // With a equal to b the pointer never leaves the press point, which is how a click is made.
  void Drag(POINT a, POINT b) {
    Mouse({{WM_LBUTTONDOWN, a}, {WM_MOUSEMOVE, b}, {WM_LBUTTONUP, b}});
  }
  std::string Event() { return vplug::ToBraces(h->Call('I', "?").result); }
  // Copies the top left 400 x 300 pixels of the client area without asking for a repaint, so
  // anything a tool left behind is still in the result.
  std::vector<uint32_t> Screen() {
    HDC dc = GetDC(display);
    HDC mem = CreateCompatibleDC(dc);
    BITMAPINFO bi = {};
    bi.bmiHeader.biSize = sizeof bi.bmiHeader;
    bi.bmiHeader.biWidth = 400;
    // A negative height makes the rows run from the top, so pixel (x, y) is element y * 400 + x.
    // Diff() relies on this.
    bi.bmiHeader.biHeight = -300;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    void* bits = nullptr;
    HBITMAP section = CreateDIBSection(dc, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ old = SelectObject(mem, section);
    BitBlt(mem, 0, 0, 400, 300, dc, 0, 0, SRCCOPY);
    // GDI may batch the blit; the section's memory can be read directly only after the flush.
    GdiFlush();
    std::vector<uint32_t> out((const uint32_t*)bits, (const uint32_t*)bits + 400 * 300);
    // The top byte of a 32-bit GDI pixel carries no colour and may differ between two reads, so it
    // is left out of the comparison.
    for (uint32_t& c : out) c &= 0xFFFFFFu;
    SelectObject(mem, old);
    DeleteObject(section);
    DeleteDC(mem);
    ReleaseDC(display, dc);
    return out;
  }
  // Gives the baseline: the window is repainted before the call returns. Later reads use Screen()
  // alone, because a repaint there would hide leftovers.
  std::vector<uint32_t> Painted() {
    RedrawWindow(display, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW);
    return Screen();
  }
  // Where two read-backs differ: the count and the bounding box.
  static std::string Diff(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
    size_t n = 0;
    // The box starts inside out, so the first difference sets all four edges. Equal images keep
    // these values, hence the expected text "0 pixels in (400,300)-(-1,-1)".
    int x0 = 400, y0 = 300, x1 = -1, y1 = -1;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
      if (a[i] == b[i]) continue;
      ++n;
      int x = int(i % 400), y = int(i / 400);
      x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
    }
    return std::to_string(n) + " pixels in (" + std::to_string(x0) + "," + std::to_string(y0) + ")-(" +
           std::to_string(x1) + "," + std::to_string(y1) + ")";
  }
  // Counts the post-event service calls since the last clearServices(), so tests clear the record
  // before the input they measure.
  int wakes() {
    int n = 0;
    for (const vplug::ServiceCall& s : h->services()) n += s.service == VORKA_HS_POST_EVENT;
    return n;
  }
};

// The table fixes how names are matched. Case is ignored and text after "tRIANGLE" does no harm,
// but "Tri" is not completed to Triangle: it answers Total. The hyphenated "Right-Triangle" and
// the unknown "q" both answer Rectangle.
TEST_F(Tools, CursorCommandNamesTheTools) {
  struct Case {
    std::string in, out;
  } cases[] = {{"", "Zoom"},          {"crop", "Crop"},          {"tRIANGLE x", "Triangle"}, {"Tri", "Total"},
               {"right triangle", "Right Triangle"}, {"Right-Triangle", "Rectangle"}, {"q", "Rectangle"},
               {"pick", "Pick"},      {"Orb", "Orb"},            {"e", "Ellipse"},  {"V", "Valid"},
               {"I", "Invalid"},      {"s", "Select"},           {"d", "Draw"},     {"a", "Arrow"}, {"L", "Line"},
               {"z", "Zoom"}};
  for (const Case& c : cases) EXPECT_EQ(h->Call('C', c.in).result, c.out) << c.in;
  EXPECT_EQ(h->Call('C', List({"Line", "300", "brownish", "yellow"})).result, "Line");
  EXPECT_EQ(vplug::ToBraces(h->Call('V', List({"WI", "C"})).result), "{LINE|300|{F|7E442C00}|{Y|FFFFAC00}}");
  // A list with only a name changes the tool and keeps the other three values: 300 and both
  // colours read back as set for Line.
  EXPECT_EQ(h->Call('C', List({"Right Triangle"})).result, "Right Triangle");
  EXPECT_EQ(vplug::ToBraces(h->Call('V', List({"WI", "C"})).result),
            "{RIGHT TRIANGLE|300|{F|7E442C00}|{Y|FFFFAC00}}");
}

TEST_F(Tools, CropIsNormalisedRectangleIsNot) {
  std::vector<uint32_t> before = Painted();
  ASSERT_EQ(h->Call('C', "Crop").result, "Crop");
  Drag({146, 78}, {96, 48});
  // Results are ordered y, x, y, x. One pixel is 75 units, so the drag from (146, 78) to (96, 48)
  // gives 3600, 7200, 5850, 10950: the smaller corner first, although the drag ended there.
  EXPECT_EQ(Event(), "{Crop|3600|7200|" + std::to_string(Units(78)) + "|" + std::to_string(Units(146)) + "}");
  EXPECT_EQ(Units(96), 7200u);
  EXPECT_EQ(Units(48), 3600u);
  EXPECT_EQ(Diff(Screen(), before), "0 pixels in (400,300)-(-1,-1)") << "the rubber band is gone";
  ASSERT_EQ(h->Call('C', List({"Rectangle", "300", "Red", "Yellow"})).result, "Rectangle");
  // No release yet, so the preview can be read in the middle of the drag. The next call continues
  // this same drag.
  Mouse({{WM_LBUTTONDOWN, {146, 78}}, {WM_MOUSEMOVE, {96, 48}}});
  EXPECT_NE(Screen(), before) << "the preview is drawn";
  Mouse({{WM_MOUSEMOVE, {120, 60}}, {WM_LBUTTONUP, {96, 48}}});
  // Press point first, then release point, unsorted: 5850, 10950, 3600, 7200. The last move to
  // (120, 60) would have given 4500, 9000, so the release position decides.
  EXPECT_EQ(Event(), "{Rectangle|" + std::to_string(Units(78)) + "|" + std::to_string(Units(146)) + "|3600|7200}");
  EXPECT_EQ(Diff(Screen(), before), "0 pixels in (400,300)-(-1,-1)") << "erased by painting the page again";
  // The answer is one zero byte. The explicit length is needed because a plain literal would make
  // an empty string.
  EXPECT_EQ(h->Call('M', "").result, std::string("\0", 1)) << "the program adds annotations, not the tool";
}

TEST_F(Tools, ForegroundNoneInvertsAndRestores) {
  std::vector<uint32_t> before = Painted();
  ASSERT_EQ(h->Call('C', List({"Triangle", "200", "None", "None"})).result, "Triangle");
  Mouse({{WM_LBUTTONDOWN, {20, 20}}, {WM_MOUSEMOVE, {200, 150}}});
  EXPECT_NE(Screen(), before);
  // Each move is a separate call and is handled before the next. The corner jumps between (60,
  // 250) and (300, 60), so an outline not erased exactly once would still show in the final
  // comparison.
  for (int i = 0; i < 6; ++i) Mouse({{WM_MOUSEMOVE, {i % 2 ? 300 : 60, i % 2 ? 60 : 250}}});
  Mouse({{WM_LBUTTONUP, {180, 120}}});
  EXPECT_EQ(Diff(Screen(), before), "0 pixels in (400,300)-(-1,-1)");
  EXPECT_EQ(Event().substr(0, 10), "{Triangle|");
  // The rubber band of Select, moved back and forth, likewise.
  ASSERT_EQ(h->Call('C', "Select").result, "Select");
  Mouse({{WM_LBUTTONDOWN, {300, 200}}, {WM_MOUSEMOVE, {10, 10}}, {WM_MOUSEMOVE, {350, 20}},
         {WM_MOUSEMOVE, {100, 280}}});
  EXPECT_NE(Screen(), before);
  Mouse({{WM_LBUTTONUP, {100, 280}}});
  EXPECT_EQ(Diff(Screen(), before), "0 pixels in (400,300)-(-1,-1)");
  // Select sorts its corners as Crop does: from (300, 200) to (100, 280) the answer is 15000,
  // 7500, 21000, 22500.
  EXPECT_EQ(Event(), "{Select|" + std::to_string(Units(200)) + "|" + std::to_string(Units(100)) + "|" +
                         std::to_string(Units(280)) + "|" + std::to_string(Units(300)) + "}");
}

TEST_F(Tools, ClicksZoomsAndEdges) {
  // A click with Line posts nothing; with Pick "Down" and then "Pick".
  ASSERT_EQ(h->Call('C', "Line").result, "Line");
  h->clearServices();
  Drag({50, 50}, {50, 50});
  EXPECT_EQ(wakes(), 0);
  EXPECT_EQ(Event(), "{0|0|0|0}");
  ASSERT_EQ(h->Call('C', "Pick").result, "Pick");
  Mouse({{WM_LBUTTONDOWN, {96, 48}}});
  EXPECT_EQ(Event(), "{Down|3600|7200}");
  Mouse({{WM_LBUTTONUP, {96, 48}}});
  EXPECT_EQ(Event(), "{Pick|3600|7200}");
  // Moves without a press, or without the button, do nothing.
  h->clearServices();
  // The move claims a held button, yet no press came before it, so this input must not start or
  // finish a shape.
  Mouse({{WM_MOUSEMOVE, {10, 10}}, {WM_LBUTTONUP, {20, 20}}});
  EXPECT_EQ(wakes(), 0);
  // Zoom dragged only horizontally: no zoom, no event.
  ASSERT_EQ(h->Call('C', "Zoom").result, "Zoom");
  // The rectangle is 190 wide and 0 high, which leaves no vertical ratio to zoom by. The zoom
  // stays at 100.
  Drag({10, 100}, {200, 100});
  EXPECT_EQ(wakes(), 0);
  EXPECT_EQ(h->Call('Z', "").result, "100");
  // Beyond the displayed page (and beyond 16 bits signed), the shape stops
  // at the edge.
  ASSERT_EQ(h->Call('C', "Arrow").result, "Arrow");
  Mouse({{WM_LBUTTONDOWN, {-3, 0x7FFF}}, {WM_MOUSEMOVE, {5000, 5000}}, {WM_LBUTTONUP, {0x7FFF, -20}}});
  // The start (-3, 32767) is held to (0, 300) and the end (32767, -20) to (400, 0), giving 22500,
  // 0, 0, 30000.
  EXPECT_EQ(Event(), "{Arrow|" + std::to_string(Units(300)) + "|0|0|" + std::to_string(Units(400)) + "}");
  // Zoom to a rectangle of 100 x 50 at (40, 30): the smaller ratio wins.
  RECT c = {};
  GetClientRect(display, &c);
  ASSERT_EQ(h->Call('C', "Zoom").result, "Zoom");
  Drag({140, 80}, {40, 30});
  std::string zoom = Event();
  // Ratios are fixed point with 1 << 24 as 1.0. A client area of 600 x 400, for example, gives 6
  // and 8, and 6 is used so the whole rectangle fits. The next line caps the scale at 8.
  int scale = std::min(MulDiv(c.right, 1 << 24, 100), MulDiv(c.bottom, 1 << 24, 50));
  if (scale > (1 << 27)) scale = 1 << 27;
  EXPECT_EQ(zoom.substr(0, 6), "{Zoom|") << zoom;
  SCROLLINFO si = {sizeof si, SIF_ALL};
  GetScrollInfo(display, SB_VERT, &si);
  // The rectangle's top, row 30, should become the scroll position: 180 at scale 6. Windows holds
  // the position to nMax + 1 - nPage, so the expected value is limited in the same way.
  EXPECT_EQ(si.nPos, std::min(MulDiv(30, scale, 1 << 24), si.nMax + 1 - int(si.nPage)));
}

TEST_F(Tools, FreehandKeepsThirtyTwoPoints) {
  ASSERT_EQ(h->Call('C', List({"Draw", "100", "Blue", "None"})).result, "Draw");
  std::vector<uint32_t> before = Painted();
  std::vector<std::pair<UINT, POINT>> m = {{WM_LBUTTONDOWN, {30, 40}}};
  // The press and 100 moves give 101 points, well over the 32 kept. The remainder makes y jump
  // between 40 and 136, so the stroke is ragged, stays on the page and never rises above the press
  // row.
  for (int i = 1; i <= 100; ++i) m.push_back({WM_MOUSEMOVE, {30 + 3 * i, 40 + (i * i) % 97}});
  Mouse(m);
  EXPECT_NE(Screen(), before);
  Mouse({{WM_LBUTTONUP, {330, 40 + 10000 % 97}}});
  EXPECT_EQ(Diff(Screen(), before), "0 pixels in (400,300)-(-1,-1)") << "the stroke's preview is painted over";
  std::string e = Event();
  ASSERT_EQ(e.substr(0, 6), "{Draw|") << e;
  size_t list = e.find("|{");
  ASSERT_NE(list, std::string::npos);
  std::string points = e.substr(list + 2);
  // Counting starts at 1 because n numbers have n - 1 bars between them; 32 points of two numbers
  // make 64.
  int numbers = 1;
  for (char ch : points) numbers += ch == '|';
  EXPECT_EQ(numbers, 64) << e;
  // The first point is the press point: its offsets from the smallest y
  // (the press row, 40) and x (30) are 0.
  EXPECT_EQ(points.substr(0, 4), "0|0|") << e;
  // The field after the name is the smallest y in page units: row 40 gives 3000. The point offsets
  // are counted from it.
  EXPECT_EQ(e.substr(6, e.find('|', 6) - 6), std::to_string(Units(40)));
}

}  // namespace
