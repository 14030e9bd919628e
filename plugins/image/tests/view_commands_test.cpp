// The viewer embedded in the runtime's window, through the plug-in test host
// with its window shown: built by View, its pixels read back from the
// screen against the plug-in's own paint into memory, the toolbar's groups
// as the Buttons command chose them, zoom, fits and positions, the View
// reports, the parent chosen by Window, and the events the viewer posts.
#include <windows.h>
#include <commctrl.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fixtures.h"
#include "plughost.h"
#include "process.h"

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
  // the window in the background colour.
  RECT c = {};
  GetClientRect(w.display, &c);
  ASSERT_GT(c.right, 120);
  ASSERT_GT(c.bottom, 80);
  std::vector<uint32_t> screen = ReadScreen(w.display, c.right, c.bottom);
  std::vector<uint32_t> memory = PaintIntoMemory(*h, 120, 80);
  ASSERT_EQ(memory.size(), 120u * 80u);
  size_t differ = 0, background = 0;
  for (int y = 0; y < c.bottom; ++y)
    for (int x = 0; x < c.right; ++x) {
      uint32_t s = screen[size_t(y) * c.right + x];
      if (x < 120 && y < 80) differ += s != memory[size_t(y) * 120 + x];
      // The frame has the parent's window size, so its far edges lie
      // beyond the parent's client area: only the part on screen counts.
      else if (x < 400 && y < 300) background += s != 0xFFFFFFu;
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

}  // namespace
