// The viewer embedded in the runtime's window, through the plug-in test host
// with its window shown: built by View, its pixels read back from the
// screen against the plug-in's own paint into memory, the toolbar's groups
// as the Buttons command chose them, zoom, fits and positions, the View
// reports, the parent chosen by Window, and the events the viewer posts.
#include <windows.h>
#include <commctrl.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fixtures.h"
#include "plughost.h"
#include "process.h"
#include "ui_driver.h"

using namespace zit;

namespace {

std::string List(const std::vector<std::string>& e) {
  std::string s = "\x01";
  for (size_t i = 0; i < e.size(); ++i) s += (i ? "\x03" : "") + e[i];
  return s + "\x02";
}

std::unique_ptr<vplug::PluginHost> ShownHost(uint32_t envSize = VORKA_ENV_BLOCK_SIZE) {
  vplug::HostOptions o;
  o.windowWidth = 640;
  o.windowHeight = 480;
  o.envBlockSize = envSize;
  std::unique_ptr<vplug::PluginHost> h(new vplug::PluginHost(o));
  std::string error;
  EXPECT_TRUE(h->Load(vtest::ExecutableFolder() + "ZImageDLL.dll", &error)) << error;
  return h;
}

std::string Page(const std::string& name, int w, int h) {
  BmpShape s;
  s.width = w;
  s.height = h;
  s.bits = 24;
  std::string path = TempDir() + name;
  EXPECT_TRUE(WriteBytes(path, MakeBmp(s)));
  return path;
}

struct Windows {
  HWND frame = nullptr, toolbar = nullptr, display = nullptr;
  explicit Windows(vplug::PluginHost& h) {
    frame = FindWindowExA((HWND)h.mainWindow(), nullptr, "Imaging by TALVORIN", nullptr);
    if (!frame) return;
    toolbar = FindWindowExA(frame, nullptr, TOOLBARCLASSNAMEA, nullptr);
    display = FindWindowExA(frame, nullptr, "Image Display", nullptr);
  }
};

std::vector<int> ToolbarIds(HWND toolbar) {
  std::vector<int> ids;
  if (!toolbar) return ids;
  int n = int(SendMessageA(toolbar, TB_BUTTONCOUNT, 0, 0));
  for (int i = 0; i < n; ++i) {
    TBBUTTON b = {};
    SendMessageA(toolbar, TB_GETBUTTON, WPARAM(i), LPARAM(&b));
    ids.push_back((b.fsStyle & TBSTYLE_SEP) ? -b.iBitmap : b.idCommand);
  }
  return ids;
}

// Client pixels of a window as 0x00RRGGBB, read from the screen.
std::vector<uint32_t> ReadScreen(HWND w, int width, int height) {
  RedrawWindow(w, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW);
  HDC dc = GetDC(w);
  HDC mem = CreateCompatibleDC(dc);
  BITMAPINFO bi = {};
  bi.bmiHeader.biSize = sizeof bi.bmiHeader;
  bi.bmiHeader.biWidth = width;
  bi.bmiHeader.biHeight = -height;
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  void* bits = nullptr;
  HBITMAP section = CreateDIBSection(dc, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  HGDIOBJ old = SelectObject(mem, section);
  BitBlt(mem, 0, 0, width, height, dc, 0, 0, SRCCOPY);
  GdiFlush();
  std::vector<uint32_t> out((const uint32_t*)bits, (const uint32_t*)bits + size_t(width) * height);
  for (uint32_t& c : out) c &= 0xFFFFFFu;
  SelectObject(mem, old);
  DeleteObject(section);
  DeleteDC(mem);
  ReleaseDC(w, dc);
  return out;
}

// The plug-in's own paint of page 0 into memory (its native screen export).
std::vector<uint32_t> PaintIntoMemory(vplug::PluginHost& h, int width, int height) {
  using ToScreen = uint32_t(__stdcall*)(uint32_t, HDC, int32_t, int32_t, int32_t, int32_t);
  auto fn = (ToScreen)(void*)GetProcAddress((HMODULE)h.module(), "ImageToScreenDC");
  std::vector<uint32_t> out;
  if (!fn) return out;
  HDC screen = GetDC(nullptr);
  HDC mem = CreateCompatibleDC(screen);
  BITMAPINFO bi = {};
  bi.bmiHeader.biSize = sizeof bi.bmiHeader;
  bi.bmiHeader.biWidth = width;
  bi.bmiHeader.biHeight = -height;
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  void* bits = nullptr;
  HBITMAP section = CreateDIBSection(screen, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  HGDIOBJ old = SelectObject(mem, section);
  fn(0, mem, 0, 0, height, width);
  GdiFlush();
  out.assign((const uint32_t*)bits, (const uint32_t*)bits + size_t(width) * height);
  for (uint32_t& c : out) c &= 0xFFFFFFu;
  SelectObject(mem, old);
  DeleteObject(section);
  DeleteDC(mem);
  ReleaseDC(nullptr, screen);
  return out;
}

TEST(ZimageEmbeddedViewer, ViewBuildsTheFrameInTheHostWindow) {
  auto h = ShownHost();
  EXPECT_EQ(vplug::ToBraces(h->Call('V', List({"WI", "W"})).result), "{0|0|B|N|N}");
  ASSERT_FALSE(h->Call('O', Page("view1.bmp", 120, 80)).result.empty());
  EXPECT_EQ(h->Call('V', "A").result, "A");
  Windows w(*h);
  ASSERT_NE(w.frame, nullptr);
  ASSERT_NE(w.display, nullptr);
  ASSERT_NE(w.toolbar, nullptr);
  EXPECT_TRUE(IsWindowVisible(w.frame));
  EXPECT_TRUE(IsWindowEnabled(w.frame));
  EXPECT_EQ(vplug::ToBraces(h->Call('V', List({"WI", "W"})).result), "{1|0|B|Y|Y}");
  // The page at its physical size (96 dpi on a 96-dpi screen), the rest of
  // the window the texture tinted by the runtime's background colour.
  RECT c = {};
  GetClientRect(w.display, &c);
  ASSERT_GT(c.right, 120);
  ASSERT_GT(c.bottom, 80);
  std::vector<uint32_t> screen = ReadScreen(w.display, c.right, c.bottom);
  std::vector<uint32_t> memory = PaintIntoMemory(*h, 120, 80);
  ASSERT_EQ(memory.size(), 120u * 80u);
  std::vector<uint32_t> texture = TintedTexture(h->module(), h->envBlock().backgroundColour);
  ASSERT_EQ(texture.size(), 20000u);
  size_t differ = 0, background = 0;
  for (int y = 0; y < c.bottom; ++y)
    for (int x = 0; x < c.right; ++x) {
      uint32_t s = screen[size_t(y) * c.right + x];
      if (x < 120 && y < 80) differ += s != memory[size_t(y) * 120 + x];
      // The frame has the parent's window size, so its far edges lie
      // beyond the parent's client area: only the part on screen counts.
      else if (x < 400 && y < 300) background += s != texture[size_t(y % 100) * 200 + x % 200];
    }
  EXPECT_EQ(differ, 0u);
  EXPECT_EQ(background, 0u);
  // Disabled and shown: the focus goes back to the runtime (service 14).
  EXPECT_EQ(h->Call('V', "d").result, "d");
  EXPECT_FALSE(IsWindowEnabled(w.frame));
  EXPECT_EQ(vplug::ToBraces(h->Call('V', List({"WI", "W"})).result), "{1|0|B|Y|N}");
  EXPECT_FALSE(h->focusCalls().empty());
  // While shown, Buttons and Window refuse.
  EXPECT_EQ(h->Call('B', List({"Z"})).answer, 0u);
  EXPECT_EQ(h->Call('W', "B").answer, 0u);
  EXPECT_EQ(h->Call('V', "H").result, "H");
  EXPECT_FALSE(IsWindowVisible(w.frame));
  EXPECT_EQ(h->Call('V', "x").answer, 0u);
  EXPECT_EQ(h->Call('V', "").answer, 0u);
  EXPECT_EQ(vplug::ToBraces(h->Call('V', List({"WI", "W"})).result), "{1|0|B|N|N}");
}

TEST(ZimageEmbeddedViewer, ToolbarGroupsFollowTheButtonSet) {
  auto h = ShownHost();
  ASSERT_FALSE(h->Call('O', Page("view2.bmp", 40, 30)).result.empty());
  HDC dc = CreateCompatibleDC(nullptr);
  SIZE nines = {};
  GetTextExtentPoint32A(dc, "9999", 4, &nines);
  DeleteDC(dc);
  struct Case {
    std::string buttons;
    std::string answer;
    std::vector<int> ids;  // separators as minus their width
  } cases[] = {
      {List({"V"}), List({"V"}), {-5, 1034, 1035, 1036, -10, 1030, 1031, -10}},
      {List({"m"}), List({"m"}), {-5, 1037, -int(nines.cx), 1038, -10}},
      {List({"O", "Z"}), List({"O", "Z"}), {-5, 1010, -10, 1032, 1033, -10}},
      {List({"P", "S", "I"}), List({"P", "S", "I"}), {-5, 1040, 1041, 1042, -10, 1021, 1020, -10, 1011, -10}},
      {List({"C", "R"}), List({"C", "R"}), {-5, 1000, 1053, 1054, -10, 1050, 1051, 1052, -10}},
      {List({"A"}), List({"A"}), {-5, 1060, 1061, 1062, -10}},
      {List({List({"U", "1", "0", "7"})}), List({List({"U", "1", "0", "7"})}), {-5, 2006, 2001, 2002, 2003, 2004, 2005, -10}},
      {List({"F"}), List({"F"}), {-5}},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(h->Call('B', k.buttons).result, k.answer);
    ASSERT_EQ(h->Call('V', "A").result, "A");
    Windows w(*h);
    ASSERT_NE(w.toolbar, nullptr) << vplug::ToBraces(k.buttons);
    EXPECT_EQ(ToolbarIds(w.toolbar), k.ids) << vplug::ToBraces(k.buttons);
    if (k.buttons == List({"F"})) {
      EXPECT_TRUE(GetWindowLongA(w.toolbar, GWL_STYLE) & TBSTYLE_FLAT);
    }
    if (k.buttons == List({"m"})) {
      // The page edit sits on the separator between the page buttons.
      HWND edit = FindWindowExA(w.toolbar, nullptr, "Edit", nullptr);
      ASSERT_NE(edit, nullptr);
      RECT item = {}, er = {};
      SendMessageA(w.toolbar, TB_GETITEMRECT, 2, LPARAM(&item));
      GetWindowRect(edit, &er);
      MapWindowPoints(nullptr, w.toolbar, (POINT*)&er, 2);
      EXPECT_EQ(er.left, item.left);
      EXPECT_EQ(er.right, item.right);
    }
    EXPECT_EQ(h->Call('V', "H").result, "H");
  }
  EXPECT_EQ(vplug::ToBraces(h->Call('V', List({"WI", "T"})).result), "{F}");
  // nil: no toolbar and no page edit, only the display window.
  EXPECT_EQ(h->Call('B', std::string("\0", 1)).result, std::string("\0", 1));
  ASSERT_EQ(h->Call('V', "A").result, "A");
  Windows none(*h);
  EXPECT_EQ(none.toolbar, nullptr);
  EXPECT_NE(none.display, nullptr);
  EXPECT_EQ(h->Call('V', List({"WI", "T"})).result, std::string("\0", 1));
  h->Call('V', "H");
  // Empty: every group but F again, answered empty.
  EXPECT_EQ(h->Call('B', "").answer, 0u);
  EXPECT_EQ(vplug::ToBraces(h->Call('V', List({"WI", "T"})).result),
            "{A|B|C|D|E|G|H|I|J|K|L|M|N|O|P|Q|R|S|T|{U|0|0|0}|V|W|X|Y|Z}");
  EXPECT_EQ(h->Call('B', "Z").answer, 0u);  // not a list: no buttons, empty
  EXPECT_EQ(h->Call('V', List({"WI", "T"})).result, std::string("\0", 1));
}

TEST(ZimageEmbeddedViewer, ZoomFitsAndPositions) {
  auto h = ShownHost();
  EXPECT_EQ(h->Call('Z', "150").answer, 0u);  // no page
  EXPECT_EQ(h->Call('A', "a").answer, 0u);
  ASSERT_FALSE(h->Call('O', Page("view3.bmp", 2000, 1600)).result.empty());
  struct Case {
    const char* in;
    const char* out;
  } zooms[] = {{"150", "150"}, {"", "150"}, {"abc", "100"}, {"12.34.5", "800"}, {"0.5", ".78"}, {"12.5", "12.5"},
               {"33.333", "33.33"}, {"zoom 200 %", "200"}, {"99999999999999999999", "800"}, {"1", "1"}};
  for (const Case& c : zooms) EXPECT_EQ(h->Call('Z', c.in).result, c.out) << c.in;
  ASSERT_EQ(h->Call('V', "A").result, "A");
  Windows w(*h);
  ASSERT_NE(w.display, nullptr);
  RECT c = {};
  GetClientRect(w.display, &c);
  // Fit to the width: the displayed width is the client width.
  EXPECT_EQ(h->Call('X', "x").result, "x");
  SCROLLINFO si = {sizeof si, SIF_ALL};
  GetScrollInfo(w.display, SB_HORZ, &si);
  EXPECT_NEAR(si.nMax + 1, c.right, 1);
  EXPECT_EQ(h->Call('Y', "y").result, "y");
  si = {sizeof si, SIF_ALL};
  GetScrollInfo(w.display, SB_VERT, &si);
  EXPECT_NEAR(si.nMax + 1, c.bottom, 1);
  EXPECT_EQ(h->Call('A', "a").result, "a");
  // The position form: the page point (10 in, 12 in) at the display's middle.
  std::string answer = h->Call('Z', List({"100", "72000", "86400", "2"})).result;
  const int F = MulDiv(1 << 24, 96, 7200);
  int uly = MulDiv(72000, F, 1 << 24) - c.bottom / 2, ulx = MulDiv(86400, F, 1 << 24) - c.right / 2;
  // Held by the scroll range: the page is 2000 x 1600 pixels.
  if (uly > 1600 - c.bottom) uly = 1600 - c.bottom;
  if (ulx > 2000 - c.right) ulx = 2000 - c.right;
  std::string want = List({"100", std::to_string(MulDiv(uly + c.bottom / 2, 1 << 24, F)),
                           std::to_string(MulDiv(ulx + c.right / 2, 1 << 24, F)), "2"});
  EXPECT_EQ(vplug::ToBraces(answer), vplug::ToBraces(want));
  si = {sizeof si, SIF_ALL};
  GetScrollInfo(w.display, SB_VERT, &si);
  EXPECT_EQ(si.nPos, uly);
  // An orientation beyond 3 gives 0; elements may stop early.
  EXPECT_EQ(vplug::ToBraces(h->Call('Z', List({"", "", "", "7"})).result).substr(0, 5), "{100|");
  EXPECT_EQ(vplug::ToBraces(h->Call('Z', List({"50"})).result).substr(0, 4), "{50|");
  std::string pages = vplug::ToBraces(h->Call('V', List({"WI", "Y"})).result);
  EXPECT_NE(pages.find("|0|1600|2000|50|24|"), std::string::npos) << pages;
}

TEST(ZimageEmbeddedViewer, EventsOfTheToolbarAndTheirReports) {
  auto h = ShownHost();
  ASSERT_FALSE(h->Call('O', Page("view4.bmp", 64, 64)).result.empty());
  ASSERT_FALSE(h->Call('O', Page("view5.bmp", 64, 64)).result.empty());
  h->Call('T', "0");
  ASSERT_EQ(h->Call('V', "A").result, "A");
  Windows w(*h);
  ASSERT_NE(w.frame, nullptr);
  auto press = [&](int id) { SendMessageA(w.frame, WM_COMMAND, MAKEWPARAM(id, 0), LPARAM(w.toolbar)); };
  auto wakes = [&] {
    int n = 0;
    for (const vplug::ServiceCall& s : h->services()) n += s.service == VORKA_HS_POST_EVENT;
    return n;
  };
  // Basic reporting: zooms and flips are not posted.
  h->clearServices();
  press(1032);
  press(1037);
  EXPECT_EQ(wakes(), 0);
  EXPECT_EQ(vplug::ToBraces(h->Call('I', "").result), "{0|0|0|0}");
  EXPECT_EQ(h->Call('I', "A").result, "A");
  press(1032);  // zoom in: 200
  EXPECT_EQ(wakes(), 1);
  std::string zoom = vplug::ToBraces(h->Call('I', "?").result);
  EXPECT_EQ(zoom.substr(0, 10), "{Zoom|400|") << zoom;  // two zoom-ins since the natural size
  EXPECT_EQ(vplug::ToBraces(h->Call('I', "?").result), "{0|0|0|0}") << "read once";
  // Prior Page on the first page: "Flip", still page 0.
  press(1037);
  EXPECT_EQ(vplug::ToBraces(h->Call('I', "?").result), "{Flip|0}");
  press(1038);
  EXPECT_EQ(vplug::ToBraces(h->Call('I', "?").result), "{Flip|1}");
  EXPECT_EQ(h->Call('H', "").result, "1");
  EXPECT_EQ(h->Call('V', List({"WA", "NZ"})).result, List({"WA", "NZ"}));
  EXPECT_EQ(vplug::ToBraces(h->Call('I', "?").result).substr(0, 6), "{Zoom|");
  // Page moves and insertion of the View sub-commands.
  EXPECT_EQ(h->Call('V', List({"EF", "MD", "B"})).result, List({"EF", "MD", "B"}));
  EXPECT_EQ(h->Call('H', "").result, "0");
  EXPECT_EQ(h->Call('V', List({"EF", "MD", "X"})).answer, 0u);
  EXPECT_EQ(h->Call('V', List({"EF", "II", Page("view6.bmp", 8, 8)})).answer > 0, true);
  EXPECT_EQ(h->Call('T', "").result, "3");
  EXPECT_EQ(h->Call('V', List({"ZZ", "A"})).answer, 0u);
  h->Call('V', "H");
}

TEST(ZimageEmbeddedViewer, EventsWithoutHostServicesArePostedToTheMainWindow) {
  // A 44-byte environment block: no host services and no registered
  // message, so the event key comes as WM_CHAR.
  auto h = ShownHost(44);
  ASSERT_FALSE(h->Call('O', Page("view7.bmp", 32, 32)).result.empty());
  ASSERT_EQ(h->Call('V', "A").result, "A");
  Windows w(*h);
  ASSERT_NE(w.frame, nullptr);
  h->Call('I', "A");
  h->clearPosted();
  SendMessageA(w.frame, WM_COMMAND, MAKEWPARAM(1033, 0), LPARAM(w.toolbar));
  // The posted message reaches the host's window on its own thread.
  std::vector<vplug::PostedMessage> got;
  for (int i = 0; i < 200 && got.empty(); ++i) {
    SendMessageA((HWND)h->mainWindow(), WM_NULL, 0, 0);
    got = h->posted();
    if (got.empty()) Sleep(5);
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].message, uint32_t(WM_CHAR));
  EXPECT_EQ(got[0].wParam, h->envBlock().pluginKey);
  h->Call('V', "H");
}

TEST(ZimageEmbeddedViewer, WindowChoosesTheParent) {
  auto h = ShownHost();
  ASSERT_FALSE(h->Call('O', Page("view8.bmp", 32, 32)).result.empty());
  // A letter with a window of the runtime's table.
  h->setRegionWindow('Q', h->mainWindow());
  EXPECT_EQ(h->Call('W', "q").result, "q");
  EXPECT_EQ(vplug::ToBraces(h->Call('V', List({"WI", "W"})).result), "{1|0|Q|N|N}");
  ASSERT_EQ(h->Call('V', "A").result, "A");
  EXPECT_NE(Windows(*h).frame, nullptr);
  h->Call('V', "H");
  // Letters without one: B, H, F, M fall back to the environment's words.
  EXPECT_EQ(h->Call('W', "R").answer, 0u);
  EXPECT_EQ(vplug::ToBraces(h->Call('V', List({"WI", "W"})).result), "{1|0|B|N|N}");
  EXPECT_EQ(h->Call('W', "9").answer, 0u);
  // H: the environment's H window is 0 here, so View has no parent and
  // answers empty, building nothing.
  EXPECT_EQ(h->Call('W', "H").result, "H");
  EXPECT_EQ(h->Call('V', "A").answer, 0u);
  EXPECT_EQ(Windows(*h).frame, nullptr);
  EXPECT_EQ(h->Call('W', "B").result, "B");
  EXPECT_EQ(h->Call('V', "A").result, "A");
  EXPECT_NE(Windows(*h).frame, nullptr);
  h->Call('V', "H");
}

TEST(ZimageEmbeddedViewer, PagesReportCarriesTheAnnotations) {
  auto h = ShownHost();
  EXPECT_EQ(h->Call('V', List({"WI", "Y"})).result, std::string("\0", 1));
  ASSERT_FALSE(h->Call('O', Page("view9.bmp", 16, 8)).result.empty());
  std::string m = List({List({"Oval", "Blue", List({"1", "2", "3"}), "1", "2", "3", "4", "5", "0", "0", "hi"})});
  ASSERT_EQ(h->Call('M', m).result, m);
  std::string pages = vplug::ToBraces(h->Call('V', List({"WI", "Y"})).result);
  EXPECT_NE(pages.find("|{{Oval|{Blue|0000D800}|{Unknown|01020300}|1|2|3|4|5|0|0|hi}}}}"), std::string::npos)
      << pages;
  EXPECT_NE(pages.find("|0|8|16|100|24|{0|0}|{96|96}|"), std::string::npos) << pages;
  std::string full = vplug::ToBraces(h->Call('V', std::string("\0", 1)).result);
  EXPECT_EQ(full.substr(0, 12), "{{1|0|B|N|N}") << full;
  EXPECT_NE(full.find("{ZOOM|100|{D|00000000}|{N|FFFFFFFF}}"), std::string::npos) << full;
}

}  // namespace

namespace {

// A 1 x 1 page fitted to the window needs a zoom beyond any bound: it is
// held at eight times, and the fits never divide by zero.
TEST(ZimageEmbeddedViewer, ATinyPageFittedIsHeldAtTheLargestZoom) {
  auto h = ShownHost();
  ASSERT_FALSE(h->Call('O', Page("tiny.bmp", 1, 1)).result.empty());
  ASSERT_EQ(h->Call('V', "A").result, "A");
  for (char fit : {'A', 'X', 'Y'}) {
    EXPECT_EQ(h->Call(fit, "f").result, "f") << fit;
    EXPECT_EQ(h->Call('Z', "").result, "800") << fit;
  }
  h->Call('V', "H");
}

// {WA|A|...}: the gesture's rectangle or stroke and the tool's event, as a
// drag with the tool leaves them; a refused gesture changes nothing.
TEST(ZimageEmbeddedViewer, InjectedGesturesLeaveTheToolsResults) {
  auto h = ShownHost();
  auto inject = [&](const std::string& gesture) { return h->Call('V', List({"WA", "A", gesture})); };
  auto shape = [](const std::string& y, const std::string& x, const std::string& tool) {
    return List({y, x, tool, "", "", "10", "20", "30", "40"});
  };
  EXPECT_EQ(inject(shape("", "", "R")).answer, 0u) << "no page";
  ASSERT_FALSE(h->Call('O', Page("gesture.bmp", 300, 200)).result.empty());
  std::string rect = List({"WA", "A", shape("", "", "R")});
  EXPECT_EQ(h->Call('V', rect).result, rect);
  EXPECT_EQ(vplug::ToBraces(h->Call('I', "").result), "{10|20|30|40}");
  std::string twoPoints = List({List({"0", "0"}), List({"96", "48"})});
  const std::string refused[] = {
      List({"5", "6", "R", "", "", "1", "2", "3"}),      // X1 missing
      List({"5", "6", "R", "", "", "1", "2", "3", ""}),  // X1 empty
      List({"5", "6", "R", "", "", "1", "x", "3", "4"}),
      List({"5", "6", "Z", "", "", "1", "2", "3", "4"}),
      List({"5", "6", "r", "", "", "1", "2", "3", "4"}),  // upper case only
      List({"5", "6", "", "", "", "1", "2", "3", "4"}),
      List({"5", "6", "R", "", "", "1", "2", "3", std::string(1024, '4')}),  // too long: empty
      List({"5", "6", "D", "", "", "", "", "", "", "", "", twoPoints}),  // Draw needs advanced reporting
      "not a list"};
  for (const std::string& g : refused) EXPECT_EQ(inject(g).answer, 0u) << vplug::ToBraces(g).substr(0, 60);
  EXPECT_EQ(vplug::ToBraces(h->Call('I', "").result), "{10|20|30|40}");
  std::string pages = vplug::ToBraces(h->Call('V', List({"WI", "Y"})).result);
  EXPECT_NE(pages.find("|{0|0}|"), std::string::npos) << pages;

  // Advanced reporting: each letter posts its tool's event.
  ASSERT_EQ(h->Call('I', "A").result, "A");
  const std::pair<char, const char*> tools[] = {
      {'A', "Arrow"}, {'C', "Crop"}, {'E', "Ellipse"}, {'I', "Invalid"}, {'L', "Line"}, {'O', "Orb"},
      {'R', "Rectangle"}, {'S', "Select"}, {'T', "Total"}, {'V', "Valid"}, {'U', "Right Triangle"}, {'W', "Triangle"}};
  for (const auto& t : tools) {
    ASSERT_FALSE(inject(shape("", "", std::string(1, t.first))).result.empty()) << t.first;
    EXPECT_EQ(vplug::ToBraces(h->Call('I', "?").result), std::string("{") + t.second + "|10|20|30|40}");
  }
  ASSERT_FALSE(inject(shape("", "", "P")).result.empty());
  EXPECT_EQ(vplug::ToBraces(h->Call('I', "?").result), "{Pick|10|20}");
  // y and x become the page's scroll origin.
  ASSERT_FALSE(inject(shape("40", "30", "R")).result.empty());
  pages = vplug::ToBraces(h->Call('V', List({"WI", "Y"})).result);
  EXPECT_NE(pages.find("|{40|30}|"), std::string::npos) << pages;
  h->Call('I', "?");

  // Draw: the stroke's points in client pixels; at physical size on a
  // 96-dpi screen (96, 48) is (7200, 3600) in 1/7200 inch.
  ASSERT_FALSE(inject(List({"0", "0", "D", "", "", "", "", "", "", "", "", twoPoints})).result.empty());
  EXPECT_EQ(vplug::ToBraces(h->Call('I', "?").result), "{Draw|0|0|3600|7200|{0|0|3600|7200}}");
  const std::string badStrokes[] = {List({List({"1", "2"})}), List({List({"1", "2"}), List({"1", "2", "3"})}),
                                    List({List({"1", "2"}), List({"1", "a"})}), List({List({"1", "2"}), "7"}),
                                    std::string("\0", 1)};
  for (const std::string& b : badStrokes)
    EXPECT_EQ(inject(List({"", "", "D", "", "", "", "", "", "", "", "", b})).answer, 0u) << vplug::ToBraces(b);
  // Forty points keep thirty-two, the first among them, as a drawn stroke.
  std::vector<std::string> forty;
  for (int i = 0; i < 40; ++i) forty.push_back(List({std::to_string(i * 3), std::to_string((i * i) % 50)}));
  ASSERT_FALSE(inject(List({"", "", "D", "", "", "", "", "", "", "", "", List(forty)})).result.empty());
  std::string report = h->Call('I', "?").result;
  size_t inner = report.find('\x01', 1);
  ASSERT_NE(inner, std::string::npos) << vplug::ToBraces(report);
  int numbers = 1;
  for (size_t i = inner; i < report.size(); ++i) numbers += report[i] == '\x03';
  EXPECT_EQ(numbers, 64) << vplug::ToBraces(report);
  EXPECT_EQ(report.compare(inner, 5, "\x01" "0\x03" "0\x03"), 0) << "the press point stays first: "
                                                                   << vplug::ToBraces(report);
}

// The page edit, the wheel and dropped files of the viewer in the host's
// window: three files dropped go in after the current page in the shell's
// order, Return in the edit picks a page, and the wheel scrolls inside the
// frame and goes to the runtime's main window outside it.
TEST(ZimageEmbeddedViewer, PageEditWheelAndDroppedFiles) {
  auto h = ShownHost();
  ASSERT_FALSE(h->Call('O', Page("tall.bmp", 30, 2000)).result.empty());
  std::string names[3] = {Page("drop1.bmp", 9, 9), Page("drop2.bmp", 10, 10), Page("drop3.bmp", 11, 11)};
  ASSERT_EQ(h->Call('V', "A").result, "A");
  Windows w(*h);
  ASSERT_NE(w.display, nullptr);
  HWND edit = FindWindowExA(w.toolbar, nullptr, "Edit", nullptr);
  ASSERT_NE(edit, nullptr);
  EXPECT_FALSE(IsWindowEnabled(edit)) << "one page";
  EXPECT_TRUE(GetWindowLongA(w.display, GWL_EXSTYLE) & WS_EX_ACCEPTFILES);

  std::string list;
  for (const std::string& n : names) list += n + '\0';
  list += '\0';
  HGLOBAL g = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, sizeof(DROPFILES) + list.size());
  auto* d = (DROPFILES*)GlobalLock(g);
  d->pFiles = sizeof(DROPFILES);
  memcpy((char*)d + sizeof(DROPFILES), list.data(), list.size());
  GlobalUnlock(g);
  SendMessageA(w.display, WM_DROPFILES, WPARAM(g), 0);
  EXPECT_EQ(h->Call('T', "").result, "4");
  EXPECT_EQ(h->Call('H', "").result, "3") << "the last dropped file is current";
  std::string pages = h->Call('V', List({"WI", "Y"})).result;
  size_t at[4];
  at[0] = pages.find("tall.bmp");
  for (int i = 0; i < 3; ++i) at[i + 1] = pages.find(names[i].substr(names[i].rfind('\\') + 1));
  for (int i = 0; i < 3; ++i) EXPECT_LT(at[i], at[i + 1]) << i;
  EXPECT_TRUE(IsWindowEnabled(edit));
  char number[8] = {};
  GetWindowTextA(edit, number, sizeof number);
  EXPECT_STREQ(number, "4");

  // Return picks page n; 0, beyond the count and empty keep the page, and
  // the next refresh writes the number again.
  struct Typed {
    const char* text;
    const char* current;
    const char* after;
  } typed[] = {{"2", "1", "2"}, {"0", "1", "0"}, {"5", "1", "5"}, {"", "1", "2"}, {"1", "0", "1"}};
  for (const Typed& t : typed) {
    SCOPED_TRACE(t.text);
    SetWindowTextA(edit, t.text);
    SendMessageA(edit, WM_CHAR, 13, 0);
    EXPECT_EQ(h->Call('H', "").result, t.current);
    GetWindowTextA(edit, number, sizeof number);
    EXPECT_STREQ(number, t.after);
  }
  GetWindowTextA(edit, number, sizeof number);
  EXPECT_EQ(std::string(number).find('\r'), std::string::npos) << "Return is swallowed";

  // The wheel over the frame: three lines of 20 pixels; outside it, the
  // runtime's main window gets the message as it came.
  RECT fr = {};
  GetWindowRect(w.frame, &fr);
  SCROLLINFO si = {};
  si.cbSize = sizeof si;
  si.fMask = SIF_POS;
  h->clearPosted();
  WPARAM towards = MAKEWPARAM(0, WORD(-WHEEL_DELTA));
  SendMessageA(w.frame, WM_MOUSEWHEEL, towards, MAKELPARAM(fr.left + 30, fr.top + 60));
  ASSERT_TRUE(GetScrollInfo(w.display, SB_VERT, &si));
  EXPECT_EQ(si.nPos, 60);
  SendMessageA(w.frame, WM_MOUSEWHEEL, towards, MAKELPARAM(fr.right + 5, fr.bottom + 5));
  ASSERT_TRUE(GetScrollInfo(w.display, SB_VERT, &si));
  EXPECT_EQ(si.nPos, 60);
  // The message is posted: it arrives once the host's thread reads its queue.
  bool forwarded = false;
  for (int i = 0; i < 500 && !forwarded; ++i) {
    for (const vplug::PostedMessage& m : h->posted())
      forwarded |= m.message == WM_MOUSEWHEEL && m.wParam == uint32_t(towards);
    if (!forwarded) Sleep(10);
  }
  EXPECT_TRUE(forwarded);
  h->Call('V', "H");
}

// A page displayed 80000 pixels high: dragging the thumb to the end of the
// bar scrolls beyond 65535 pixels, which a 16-bit thumb position cannot
// reach.
TEST(ZimageEmbeddedViewer, TheThumbReachesTheEndOfAVeryTallPage) {
  auto h = ShownHost();
  ASSERT_FALSE(h->Call('O', Page("thumb.bmp", 4, 40000)).result.empty());
  ASSERT_EQ(h->Call('V', "A").result, "A");
  Windows w(*h);
  ASSERT_NE(w.display, nullptr);
  ASSERT_EQ(h->Call('Z', "200").result, "200");
  RECT c = {};
  GetClientRect(w.display, &c);
  SCROLLINFO si = {};
  si.cbSize = sizeof si;
  si.fMask = SIF_ALL;
  ASSERT_TRUE(GetScrollInfo(w.display, SB_VERT, &si));
  ASSERT_EQ(si.nMax, 79999);
  int max = 80000 - c.bottom;
  ASSERT_GT(max & 0xFFFF, 0);
  ASSERT_NE(max & 0xFFFF, max);
  HWND main = (HWND)h->mainWindow();
  vtest::BringToFront(main);
  SCROLLBARINFO sb = {};
  sb.cbSize = sizeof sb;
  ASSERT_TRUE(GetScrollBarInfo(w.display, OBJID_VSCROLL, &sb));
  POINT thumb = {(sb.rcScrollBar.left + sb.rcScrollBar.right) / 2,
                 sb.rcScrollBar.top + (sb.xyThumbTop + sb.xyThumbBottom) / 2};
  // The last pixel of the bar: the thumb stops at its lowest place there.
  POINT end = {thumb.x, sb.rcScrollBar.bottom - 2};
  ScreenToClient(main, &thumb);
  ScreenToClient(main, &end);
  vtest::MouseMoveTo(main, thumb.x, thumb.y);
  vtest::MouseButton(false, true);
  for (int k = 1; k <= 8; ++k) {
    POINT to = {thumb.x, thumb.y + (end.y - thumb.y) * k / 8}, at = {};
    vtest::MouseMoveTo(main, to.x, to.y);
    ClientToScreen(main, &to);
    for (int i = 0; i < 200 && GetCursorPos(&at) && (at.x != to.x || at.y != to.y); ++i) Sleep(5);
  }
  vtest::MouseButton(false, false);
  for (int i = 0; i < 500; ++i) {
    SendMessageA(w.display, WM_NULL, 0, 0);
    si.fMask = SIF_POS;
    if (GetScrollInfo(w.display, SB_VERT, &si) && si.nPos == max) break;
    Sleep(10);
  }
  EXPECT_GT(si.nPos, 65535) << "max " << max;
  EXPECT_LE(si.nPos, max);
  std::string pages = vplug::ToBraces(h->Call('V', List({"WI", "Y"})).result);
  EXPECT_NE(pages.find("|{" + std::to_string(si.nPos) + "|0}|"), std::string::npos) << pages;
  h->Call('V', "H");
}

// The toolbar's images and tooltips come from the plug-in; the toolbar is
// painted in the runtime's colour; the F bit gives a plain white display.
TEST(ZimageEmbeddedViewer, ToolbarImagesTooltipsAndColours) {
  auto h = ShownHost();
  ASSERT_FALSE(h->Call('O', Page("colours.bmp", 40, 30)).result.empty());
  ASSERT_EQ(h->Call('B', List({"Z"})).result, List({"Z"}));
  ASSERT_EQ(h->Call('V', "A").result, "A");
  Windows w(*h);
  ASSERT_NE(w.toolbar, nullptr);
  HIMAGELIST images = (HIMAGELIST)SendMessageA(w.toolbar, TB_GETIMAGELIST, 0, 0);
  ASSERT_NE(images, nullptr);
  EXPECT_EQ(ImageList_GetImageCount(images), 37);
  int cx = 0, cy = 0;
  ImageList_GetIconSize(images, &cx, &cy);
  EXPECT_EQ(cx, 16);
  EXPECT_EQ(cy, 15);

  const std::pair<int, const char*> tips[] = {
      {1000, "Undo"}, {1010, "Open"}, {1011, "Save"}, {1020, "Print"}, {1021, "Stretch Output to Page"},
      {1030, "Rotate Left"}, {1031, "Rotate Right"}, {1032, "Zoom In"}, {1033, "Zoom Out"},
      {1034, "Original Size"}, {1035, "Fit Screen"}, {1036, "Fit Width"}, {1037, "Prior Page"},
      {1038, "Next Page"}, {1040, "Insert from File"}, {1041, "Insert from Clipboard"},
      {1042, "Insert from Scanner"}, {1050, "Drag Backward"}, {1051, "Delete Page"}, {1052, "Drag Forward"},
      {1053, "Resize"}, {1054, "Crop"}, {1060, "Annotate"}, {1061, "Select"}, {1062, "Burn Annotations"},
      {2001, ""}, {2006, ""}};
  HWND tooltips = (HWND)SendMessageA(w.toolbar, TB_GETTOOLTIPS, 0, 0);
  ASSERT_NE(tooltips, nullptr);
  for (const auto& t : tips) {
    NMTTDISPINFOA a = {};
    a.hdr.hwndFrom = tooltips;
    a.hdr.idFrom = UINT_PTR(t.first);
    a.hdr.code = TTN_GETDISPINFOA;
    strcpy(a.szText, "junk");
    EXPECT_EQ(SendMessageA(w.frame, WM_NOTIFY, WPARAM(t.first), LPARAM(&a)), 1) << t.first;
    ASSERT_NE(a.lpszText, nullptr);
    EXPECT_STREQ(a.lpszText, t.second) << t.first;
    NMTTDISPINFOW u = {};
    u.hdr = a.hdr;
    u.hdr.code = TTN_GETDISPINFOW;
    SendMessageA(w.frame, WM_NOTIFY, WPARAM(t.first), LPARAM(&u));
    char narrow[80] = {};
    WideCharToMultiByte(CP_ACP, 0, u.lpszText ? u.lpszText : L"?", -1, narrow, sizeof narrow, nullptr, nullptr);
    EXPECT_STREQ(narrow, t.second) << t.first;
  }

  // Beyond the last button the toolbar shows the runtime's colour.
  uint32_t host = h->envBlock().backgroundColour;
  uint32_t want = (host & 0xFF) << 16 | (host & 0xFF00) | (host >> 16 & 0xFF);
  RECT last = {};
  int buttons = int(SendMessageA(w.toolbar, TB_BUTTONCOUNT, 0, 0));
  SendMessageA(w.toolbar, TB_GETITEMRECT, WPARAM(buttons - 1), LPARAM(&last));
  RECT tr = {};
  GetClientRect(w.toolbar, &tr);
  ASSERT_LT(last.right + 20, 400);
  std::vector<uint32_t> bar = ReadScreen(w.toolbar, 400, tr.bottom);
  EXPECT_EQ(bar[size_t(tr.bottom / 2) * 400 + last.right + 20], want);
  EXPECT_NE(GetSysColor(COLOR_BTNFACE), COLORREF(host)) << "the test needs a face colour unlike the host's";
  h->Call('V', "H");

  // F alone: a flat toolbar and a white display around the page.
  ASSERT_EQ(h->Call('B', List({"F"})).result, List({"F"}));
  ASSERT_EQ(h->Call('V', "A").result, "A");
  Windows flat(*h);
  ASSERT_NE(flat.display, nullptr);
  std::vector<uint32_t> px = ReadScreen(flat.display, 300, 200);
  size_t notWhite = 0;
  for (int y = 0; y < 200; ++y)
    for (int x = 0; x < 300; ++x)
      if (x >= 40 || y >= 30) notWhite += px[size_t(y) * 300 + x] != 0xFFFFFFu;
  EXPECT_EQ(notWhite, 0u);
  h->Call('V', "H");
}

// The frame takes the keyboard focus through the runtime when a child of it
// is activated (interface version 2), and without a toolbar when the focus
// comes back to it; the native export names the display window.
TEST(ZimageEmbeddedViewer, TheFrameTakesTheFocusThroughTheRuntime) {
  auto h = ShownHost();
  ASSERT_FALSE(h->Call('O', Page("focus.bmp", 20, 20)).result.empty());
  using WindowFn = uint32_t(__stdcall*)();
  auto display = (WindowFn)(void*)GetProcAddress((HMODULE)h->module(), "ImageWindow");
  ASSERT_NE((void*)display, nullptr);
  EXPECT_EQ(display(), 0u) << "no viewer yet";
  ASSERT_EQ(h->Call('V', "A").result, "A");
  Windows w(*h);
  ASSERT_NE(w.frame, nullptr);
  auto frameCalls = [&](HWND f) {
    int n = 0;
    for (const vplug::FocusCall& c : h->focusCalls()) n += c.window == uint32_t(uintptr_t(f));
    return n;
  };
  EXPECT_EQ(display(), uint32_t(uintptr_t(w.display))) << "the display window once built";
  SendMessageA(w.frame, WM_CHILDACTIVATE, 0, 0);
  EXPECT_EQ(frameCalls(w.frame), 1);
  SendMessageA(w.frame, WM_SETFOCUS, WPARAM(w.frame), 0);
  EXPECT_EQ(frameCalls(w.frame), 1) << "with a toolbar the frame leaves the focus alone";
  h->Call('V', "H");
  ASSERT_EQ(h->Call('B', std::string("\0", 1)).result, std::string("\0", 1));
  ASSERT_EQ(h->Call('V', "A").result, "A");
  Windows bare(*h);
  ASSERT_NE(bare.frame, nullptr);
  SendMessageA(bare.frame, WM_SETFOCUS, 0, 0);
  EXPECT_EQ(frameCalls(bare.frame), 0) << "the focus came from elsewhere";
  SendMessageA(bare.frame, WM_SETFOCUS, WPARAM(bare.frame), 0);
  EXPECT_EQ(frameCalls(bare.frame), 1);
  h->Call('V', "H");
}

// Buttons while the viewer is hidden tears the windows down; the next View
// builds them again with the tool, its pen and the pages as they were.
TEST(ZimageEmbeddedViewer, ARebuildKeepsToolColoursAndPages) {
  auto h = ShownHost();
  ASSERT_FALSE(h->Call('O', Page("keep1.bmp", 20, 20)).result.empty());
  ASSERT_FALSE(h->Call('O', Page("keep2.bmp", 30, 30)).result.empty());
  ASSERT_EQ(h->Call('C', List({"Line", "300", "R", "Y"})).result, "Line");
  std::string tool = vplug::ToBraces(h->Call('V', List({"WI", "C"})).result);
  EXPECT_EQ(tool.substr(0, 10), "{LINE|300|") << tool;
  ASSERT_EQ(h->Call('V', "A").result, "A");
  HWND before = Windows(*h).frame;
  ASSERT_NE(before, nullptr);
  h->Call('V', "H");
  ASSERT_EQ(h->Call('B', List({"Z"})).result, List({"Z"}));
  EXPECT_FALSE(IsWindow(before));
  ASSERT_EQ(h->Call('V', "A").result, "A");
  Windows after(*h);
  ASSERT_NE(after.frame, nullptr);
  EXPECT_EQ(ToolbarIds(after.toolbar), (std::vector<int>{-5, 1032, 1033, -10}));
  EXPECT_EQ(vplug::ToBraces(h->Call('V', List({"WI", "C"})).result), tool);
  EXPECT_EQ(h->Call('T', "").result, "2");
  EXPECT_EQ(h->Call('H', "").result, "1");
  h->Call('V', "H");
}

}  // namespace
