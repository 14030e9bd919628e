// The Resize Image dialog opened by the viewer's Resize button and driven
// with BM_CLICK, WM_SETTEXT and the edits' EN_KILLFOCUS; the Annotate Image
// dialog of the standalone viewer's Pick tool; the inches arithmetic.
#include <windows.h>
#include <commctrl.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "plughost.h"
#include "process.h"
#include "viewer_dialogs.h"

using namespace zit;

namespace {

// Exercises a viewer from outside, as a user would: the helpers find a window by its title, put
// text or clicks into its controls by number, and read back what the controls show. The window
// tests poll with Sleep and pump no messages, so they rely on the viewer's windows living on
// another thread. What opens a dialog is posted, while entries and clicks inside it are sent, so
// their effect can be read on the next line. After a dialog has gone, the page list or the markup
// record shows what was really applied.
TEST(ZimageResizeArithmetic, InchesReadAndShown) {
  struct In {
    const char* text;
    // The divisor follows the digits after the last point only, while every digit enters the
    // value: "12.34.5" gives 12345 over 10. Other characters are skipped, and input without digits
    // gives 0 over 1.
    uint32_t value, divisor;
  } ins[] = {{"5.5", 55, 10}, {"0", 0, 1}, {".", 0, 1}, {"12.34.5", 12345, 10}, {"8.500", 8500, 1000},
             {"a1b2", 12, 1}, {"", 0, 1}, {"1.2.3.4.5.6.7.8.9", 12345678, 10}};  // cut at 15 characters
  for (const In& c : ins) {
    zimage::Inches v = zimage::ReadInches(c.text);
    EXPECT_EQ(v.value, c.value) << c.text;
    EXPECT_EQ(v.divisor, c.divisor) << c.text;
  }
  // Three decimals, rounded with a carry into the whole part: 1999 / 2000 is 0.9995 and shows as
  // 1.000.
  struct Out {
    uint32_t pixels, resolution;
    const char* text;
  } outs[] = {{850, 100, "8.500"}, {2199, 2000, "1.100"}, {1999, 2000, "1.000"}, {2200, 200, "11.000"},
              {1, 3, "0.333"}, {1999999, 1000000, "2.000"}};
  for (const Out& c : outs) {
    char t[24];
    ASSERT_TRUE(zimage::FormatInches(c.pixels, c.resolution, t));
    EXPECT_STREQ(t, c.text) << c.pixels << "/" << c.resolution;
  }
  char t[24];
  EXPECT_FALSE(zimage::FormatInches(100, 0, t)) << "no division by a zero resolution";
}

std::string List(const std::vector<std::string>& e) {
  std::string s = "\x01";
  for (size_t i = 0; i < e.size(); ++i) s += (i ? "\x03" : "") + e[i];
  return s + "\x02";
}

// ppm is pixels per metre: 7874 x 0.0254 gives 200 dpi, 3780 gives 96.
std::string Bmp(const std::string& name, int w, int h, uint16_t bits, int32_t ppm) {
  BmpShape s;
  s.width = w;
  s.height = h;
  s.bits = bits;
  s.ppm = ppm;
  std::string path = TempDir() + name;
  EXPECT_TRUE(WriteBytes(path, MakeBmp(s)));
  return path;
}

// The dialog once it is shown: it exists before its WM_INITDIALOG has set
// its controls, and is made visible after.
HWND WaitWindow(const char* title) {
  // About 10 seconds at most; a null answer means the window never showed.
  for (int i = 0; i < 1000; ++i) {
    HWND w = FindWindowA("#32770", title);
    if (w && IsWindowVisible(w)) return w;
    Sleep(10);
  }
  return nullptr;
}

std::string Text(HWND d, int id) {
  char t[64] = {};
  GetDlgItemTextA(d, id, t, sizeof t);
  return t;
}

// Setting the text moves no focus, so the notice that makes the dialog recompute is sent by hand.
void Enter(HWND d, int id, const char* text) {
  SetDlgItemTextA(d, id, text);
  SendMessageA(d, WM_COMMAND, MAKEWPARAM(id, EN_KILLFOCUS), LPARAM(GetDlgItem(d, id)));
}

void Click(HWND d, int id) { SendMessageA(GetDlgItem(d, id), BM_CLICK, 0, 0); }

// Gives up after about 5 seconds without failing; the checks that follow have to notice.
void WaitGone(HWND d) {
  for (int i = 0; i < 500 && IsWindow(d); ++i) Sleep(10);
}

struct Resize : testing::Test {
  std::unique_ptr<vplug::PluginHost> h;
  HWND frame = nullptr;
  // The order matters: the page is opened before the viewer is shown, and the frame is looked up
  // only once it exists as a child of the host's main window.
  void Open(const std::string& path) {
    vplug::HostOptions o;
    o.windowWidth = 640;
    o.windowHeight = 480;
    h.reset(new vplug::PluginHost(o));
    std::string error;
    ASSERT_TRUE(h->Load(vtest::ExecutableFolder() + "ZImageDLL.dll", &error)) << error;
    ASSERT_FALSE(h->Call('O', path).result.empty());
    ASSERT_EQ(h->Call('V', "A").result, "A");
    frame = FindWindowExA((HWND)h->mainWindow(), nullptr, "Imaging by TALVORIN", nullptr);
    ASSERT_NE(frame, nullptr);
  }
  HWND Dialog() {
    HWND toolbar = FindWindowExA(frame, nullptr, TOOLBARCLASSNAMEA, nullptr);
    // Posted, because a sent message would wait for its handler, and a modal dialog keeps that
    // handler busy until it closes.
    PostMessageA(frame, WM_COMMAND, MAKEWPARAM(1053, 0), LPARAM(toolbar));
    return WaitWindow("Resize Image");
  }
  // Each page reads height, width, bits and the two resolutions, so the height comes first.
  std::string Pages() { return vplug::ToBraces(h->Call('E', "").result); }
  void TearDown() override {
    // A failed ASSERT can leave the dialog open, and the next test would then find this one by its
    // title.
    if (HWND d = FindWindowA("#32770", "Resize Image")) SendMessageA(d, WM_COMMAND, IDCANCEL, 0);
    if (h) h->Call('V', "H");
  }
};

TEST_F(Resize, OpensWithThePagesNumbers) {
  Open(Bmp("rs1.bmp", 1700, 2200, 24, 7874));  // 200 dpi
  HWND d = Dialog();
  ASSERT_NE(d, nullptr);
  // 104 and 105 hold height and width in pixels, 124 and 125 the same in inches: 2200 / 200 =
  // 11.000 and 1700 / 200 = 8.500.
  EXPECT_EQ(Text(d, 104), "2200");
  EXPECT_EQ(Text(d, 105), "1700");
  EXPECT_EQ(Text(d, 114), "200");
  EXPECT_EQ(Text(d, 124), "11.000");
  EXPECT_EQ(Text(d, 125), "8.500");
  EXPECT_EQ(Text(d, 131), "24 Bit");
  EXPECT_EQ(IsDlgButtonChecked(d, 131), BST_CHECKED);
  EXPECT_EQ(IsDlgButtonChecked(d, 121), BST_CHECKED);
  EXPECT_EQ(IsDlgButtonChecked(d, 140), BST_CHECKED);
  for (int id = 132; id <= 135; ++id) EXPECT_TRUE(IsWindowEnabled(GetDlgItem(d, id))) << id;
  // With 121 checked the inches are the computed numbers, so they are locked and the pixels are
  // open.
  EXPECT_FALSE(IsWindowEnabled(GetDlgItem(d, 124)));
  EXPECT_TRUE(IsWindowEnabled(GetDlgItem(d, 104)));
  SendMessageA(d, WM_COMMAND, IDCANCEL, 0);
  WaitGone(d);
  EXPECT_EQ(Pages(), "{{2200|1700|24|200|200}}") << "cancelled: nothing changes";
}

TEST_F(Resize, ResolutionComputedKeepsThePrintedSize) {
  Open(Bmp("rs2.bmp", 1700, 2200, 24, 7874));
  HWND d = Dialog();
  ASSERT_NE(d, nullptr);
  Click(d, 111);
  EXPECT_FALSE(IsWindowEnabled(GetDlgItem(d, 114)));
  EXPECT_TRUE(IsWindowEnabled(GetDlgItem(d, 124)));
  // The height stays 11 inches, so 1100 pixels mean 100 dpi; the kept aspect takes the width to
  // 1700 x 1100 / 2200 = 850.
  Enter(d, 104, "1100");
  EXPECT_EQ(Text(d, 114), "100");
  EXPECT_EQ(Text(d, 105), "850");
  EXPECT_EQ(Text(d, 115), "100");
  EXPECT_EQ(Text(d, 124), "11.000");
  // 0, empty and non-numbers keep the numbers.
  Enter(d, 104, "0");
  EXPECT_EQ(Text(d, 104), "1100");
  Enter(d, 124, "0");
  EXPECT_EQ(Text(d, 114), "100");
  Enter(d, 124, ".");
  EXPECT_EQ(Text(d, 114), "100");
  Click(d, 150);
  WaitGone(d);
  EXPECT_EQ(Pages(), "{{1100|850|24|100|100}}");
}

TEST_F(Resize, PixelsComputedFromInchesAndColourChoice) {
  Open(Bmp("rs3.bmp", 1700, 2200, 24, 7874));
  HWND d = Dialog();
  ASSERT_NE(d, nullptr);
  Click(d, 101);
  // 5.5 inches at 200 dpi are 1100 pixels, and the width follows the aspect to 850.
  Enter(d, 124, "5.5");
  EXPECT_EQ(Text(d, 104), "1100");
  EXPECT_EQ(Text(d, 105), "850");
  // Unchecking the aspect changes nothing; a width entry then stays alone.
  Click(d, 140);
  // With the aspect off, 2 x 200 = 400 changes the width alone.
  Enter(d, 125, "2");
  EXPECT_EQ(Text(d, 105), "400");
  EXPECT_EQ(Text(d, 104), "1100");
  // The choice that makes the 24-bit page an 8-bit one, as the page list shows below.
  Click(d, 134);
  Click(d, 150);
  WaitGone(d);
  EXPECT_EQ(Pages(), "{{1100|400|8|200|200}}");
}

TEST_F(Resize, DepthsOfferTheirReductions) {
  Open(Bmp("rs4.bmp", 40, 30, 8, 3780));
  HWND d = Dialog();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(Text(d, 131), "8 Bit");
  // Only reductions below the page's own depth stay open: two of the four for 8 bits, none for 1
  // bit.
  EXPECT_FALSE(IsWindowEnabled(GetDlgItem(d, 132)));
  EXPECT_FALSE(IsWindowEnabled(GetDlgItem(d, 133)));
  EXPECT_TRUE(IsWindowEnabled(GetDlgItem(d, 134)));
  EXPECT_TRUE(IsWindowEnabled(GetDlgItem(d, 135)));
  SendMessageA(d, WM_COMMAND, IDCANCEL, 0);
  WaitGone(d);
  // The viewer is hidden while the page changes and then shown again; the frame found by Open is
  // used for both pages.
  h->Call('V', "H");
  ASSERT_FALSE(h->Call('O', Bmp("rs5.bmp", 40, 30, 1, 3780)).result.empty());
  h->Call('V', "A");
  d = Dialog();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(Text(d, 131), "1 Bit");
  for (int id = 132; id <= 135; ++id) EXPECT_FALSE(IsWindowEnabled(GetDlgItem(d, id))) << id;
  SendMessageA(d, WM_CLOSE, 0, 0);
  WaitGone(d);
}

// The standalone viewer's Pick tool: the Annotate dialog, and the record it
// adds over the square around the point.
TEST(ZimageAnnotateDialog, TextWithTheEighthForegroundAndThirdBackground) {
  HMODULE dll = LoadLibraryA("ZImageDLL.dll");
  ASSERT_NE(dll, nullptr);
  using ViewFn = uint32_t(__stdcall*)(const char*, uint32_t);
  using LetterFn = uint32_t(__stdcall*)(uint8_t*, uint32_t);
  auto edit = (ViewFn)(void*)GetProcAddress(dll, "EditImage");
  auto markup = (LetterFn)(void*)GetProcAddress(dll, "Image_Markup");
  ASSERT_TRUE(edit && markup);
  std::string path = Bmp("an1.bmp", 200, 150, 24, 3780);
  // The call lasts as long as the viewer is open, so it needs a thread of its own.
  std::thread runner([&] { edit(path.c_str(), 0); });
  HWND frame = nullptr;
  for (int i = 0; i < 1000; ++i) {
    frame = FindWindowA("Imaging by TALVORIN", nullptr);
    char t[300] = {};
    // A title longer than the bare name is taken as the sign that the image is open.
    if (frame && GetWindowTextA(frame, t, sizeof t) && strcmp(t, "Imaging by TALVORIN") != 0) break;
    Sleep(10);
  }
  ASSERT_NE(frame, nullptr);
  HWND toolbar = FindWindowExA(frame, nullptr, TOOLBARCLASSNAMEA, nullptr);
  HWND display = FindWindowExA(frame, nullptr, "Image Display", nullptr);
  ASSERT_TRUE(toolbar && display);
  // Checking a button by message raises no command, so the command is sent separately.
  SendMessageA(toolbar, TB_CHECKBUTTON, 1061, TRUE);
  SendMessageA(frame, WM_COMMAND, MAKEWPARAM(1061, 0), LPARAM(toolbar));
  PostMessageA(display, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(96, 48));
  PostMessageA(display, WM_LBUTTONUP, 0, MAKELPARAM(96, 48));
  HWND d = WaitWindow("Annotate Image");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(IsDlgButtonChecked(d, 111), BST_CHECKED);
  EXPECT_EQ(IsDlgButtonChecked(d, 121), BST_CHECKED);
  EXPECT_FALSE(IsWindowEnabled(GetDlgItem(d, 141)));
  EXPECT_FALSE(IsWindowEnabled(GetDlgItem(d, 158)));
  Click(d, 115);
  EXPECT_TRUE(IsWindowEnabled(GetDlgItem(d, 141)));
  EXPECT_TRUE(IsWindowEnabled(GetDlgItem(d, 158)));
  // 115 takes a single line of text; 116 lets Enter start a new line in the same edit.
  EXPECT_FALSE(GetWindowLongA(GetDlgItem(d, 158), GWL_STYLE) & ES_WANTRETURN);
  Click(d, 116);
  EXPECT_TRUE(GetWindowLongA(GetDlgItem(d, 158), GWL_STYLE) & ES_WANTRETURN);
  Click(d, 115);
  Click(d, 128);
  Click(d, 143);
  // Byte 1 opens a list in the plug-in's answers, so it must not reach the record as it is.
  SetDlgItemTextA(d, 158, "a\x01note");
  Click(d, 101);
  WaitGone(d);
  EXPECT_FALSE(IsWindow(d));
  // The record: Text, L, Y, the square of 1800 around (7200, 3600), size
  // y1 - y0, the text with the control byte made a space.
  SendMessageA(frame, WM_NULL, 0, 0);
  std::vector<uint8_t> buffer(4096);
  // The WM_NULL sent before returns only once the frame's thread takes messages again, so the
  // handler that adds the record has finished.
  uint32_t n = markup(buffer.data(), 0);
  std::string got((const char*)buffer.data(), n);
  // At 96 dpi the click at (96, 48) is (7200, 3600) in units of 1/7200 inch; 1800 to each side
  // gives 1800 to 5400 down and 5400 to 9000 across.
  EXPECT_EQ(vplug::ToBraces(got), "{{Text|Light|Yellow|1800|5400|5400|9000|3600|0|0|a note}}");
  PostMessageA(frame, WM_CLOSE, 0, 0);
  // The thread runs code of the DLL, so it has to end before the library is freed.
  runner.join();
  FreeLibrary(dll);
}

}  // namespace
