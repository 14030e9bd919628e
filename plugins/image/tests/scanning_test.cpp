// Scanning into the standalone viewer through Wine's TWAIN source manager
// with the test data source installed as the prefix's sane.ds: the Scan
// button, the manager's "Select Source" dialog answered by a watcher, the
// source's images inserted after the current page, its close request, and
// the DIBs a source must not be trusted with.
#include <windows.h>
#include <commctrl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "vtwainds.h"

namespace {

using EntryFn = uint32_t(__stdcall*)(const char*, uint32_t);
using LetterFn = uint32_t(__stdcall*)(uint8_t*, uint32_t);

struct Source {
  HMODULE ds = nullptr;
  Source() {
    CreateDirectoryA("C:\\windows\\twain_32", nullptr);
    std::string from = VTWAINDS_DLL;
    for (char& c : from)
      if (c == '/') c = '\\';
    CopyFileA(from.c_str(), "C:\\windows\\twain_32\\sane.ds", FALSE);
    ds = LoadLibraryA("C:\\windows\\twain_32\\sane.ds");
    if (ds) ((VtdsResetFn)(void*)GetProcAddress(ds, "VtdsReset"))();
  }
  ~Source() {
    if (ds) FreeLibrary(ds);
  }
  void set(const char* name, int v) const { ((VtdsSetFn)(void*)GetProcAddress(ds, "VtdsSet"))(name, v); }
  int get(const char* name) const { return ((VtdsGetFn)(void*)GetProcAddress(ds, "VtdsGet"))(name); }
  void closeRequest() const { ((VtdsPostCloseRequestFn)(void*)GetProcAddress(ds, "VtdsPostCloseRequest"))(); }
};

// Presses OK of every "Select Source" dialog of this process while it runs.
struct SelectWatcher {
  std::atomic<bool> stop{false};
  std::atomic<int> pressed{0};
  std::thread t;
  SelectWatcher() {
    t = std::thread([this] {
      while (!stop) {
        HWND d = FindWindowA("#32770", "Select Source");
        if (d && IsWindowVisible(d)) {
          DWORD_PTR r;
          SendMessageTimeoutA(GetDlgItem(d, IDOK), BM_CLICK, 0, 0, SMTO_NORMAL, 2000, &r);
          ++pressed;
          for (int i = 0; i < 100 && IsWindow(d) && IsWindowVisible(d); ++i) Sleep(20);
        }
        Sleep(30);
      }
    });
  }
  ~SelectWatcher() {
    stop = true;
    t.join();
  }
};

// The standalone viewer on its own thread, with the first page given.
struct Standalone {
  HMODULE dll = LoadLibraryA("ZImageDLL.dll");
  std::thread runner;
  HWND frame = nullptr, toolbar = nullptr, display = nullptr;
  explicit Standalone(const std::string& path) {
    auto edit = (EntryFn)(void*)GetProcAddress(dll, "EditImage");
    runner = std::thread([edit, path] { edit(path.c_str(), 0); });
    for (int i = 0; i < 1000 && !display; ++i) {
      Sleep(10);
      frame = FindWindowA("Imaging by TALVORIN", nullptr);
      if (frame) display = FindWindowExA(frame, nullptr, "Image Display", nullptr);
    }
    if (frame) SendMessageA(frame, WM_NULL, 0, 0);
    toolbar = frame ? FindWindowExA(frame, nullptr, TOOLBARCLASSNAMEA, nullptr) : nullptr;
  }
  ~Standalone() {
    if (frame) PostMessageA(frame, WM_CLOSE, 0, 0);
    if (runner.joinable()) runner.join();
    FreeLibrary(dll);
  }
  void command(int id) const { SendMessageA(frame, WM_COMMAND, WPARAM(id), LPARAM(toolbar)); }
  // The E command's answer, read on the viewer's thread between messages.
  std::string pages() const {
    SendMessageA(frame, WM_NULL, 0, 0);
    auto e = (LetterFn)(void*)GetProcAddress(dll, "Image_Enumerate");
    std::vector<uint8_t> b(4096);
    uint32_t n = e(b.data(), 0);
    return std::string((const char*)b.data(), n);
  }
  // The display's pixel (x, y) as 0x00RRGGBB.
  uint32_t pixel(int x, int y) const {
    RedrawWindow(display, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW);
    HDC dc = GetDC(display);
    COLORREF c = GetPixel(dc, x, y);
    ReleaseDC(display, dc);
    return uint32_t(GetRValue(c)) << 16 | uint32_t(GetGValue(c)) << 8 | GetBValue(c);
  }
};

std::string FirstPage() {
  zit::BmpShape s;
  s.width = 7;
  s.height = 4;
  s.ppm = 3780;
  std::string path = zit::TempDir() + "scan_first.bmp";
  EXPECT_TRUE(zit::WriteBytes(path, zit::MakeBmp(s)));
  return path;
}

bool WaitFor(const Standalone& v, const std::string& pages) {
  for (int i = 0; i < 300; ++i) {
    if (v.pages() == pages) return true;
    Sleep(25);
  }
  return false;
}

const std::string kFirst = "\x01" "4\x03" "7\x03" "24\x03" "96\x03" "96\x02";
std::string Page(const char* h, const char* w, const char* depth, const char* dpi) {
  return std::string("\x01") + h + "\x03" + w + "\x03" + depth + "\x03" + dpi + "\x03" + dpi + "\x02";
}

TEST(ZimageScanning, ScanInsertsTheSourcesPagesAfterTheCurrentOne) {
  Source source;
  ASSERT_NE(source.ds, nullptr) << "the test source could not be installed as sane.ds";
  source.set("pending", 3);
  source.set("width", 5);
  source.set("height", -3);
  source.set("first_bpp", 4);
  source.set("first_dpi", 0);
  source.set("dpi", 200);
  SelectWatcher watcher;
  Standalone v(FirstPage());
  ASSERT_NE(v.display, nullptr);
  PostMessageA(v.frame, WM_COMMAND, 1042, LPARAM(v.toolbar));
  const std::string four = "\x01" + kFirst + "\x03" + Page("3", "5", "8", "96") + "\x03" + Page("3", "5", "24", "200") +
                           "\x03" + Page("3", "5", "24", "200") + "\x02";
  ASSERT_TRUE(WaitFor(v, four)) << vplug::ToBraces(v.pages());
  EXPECT_EQ(1, watcher.pressed.load());
  EXPECT_EQ(1, source.get("show_ui"));
  EXPECT_EQ(3, source.get("transfers"));
  EXPECT_EQ(5, source.get("state")) << "enabled, no image pending";
  // The 4-bit page kept its colours (an 8-bit page: compared by colour).
  v.command(1037);
  v.command(1037);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x) {
      RGBQUAD q = VtdsColour16(VtdsIndex16(x, y));
      EXPECT_EQ(uint32_t(q.rgbRed) << 16 | uint32_t(q.rgbGreen) << 8 | q.rgbBlue, v.pixel(x, y)) << x << "," << y;
    }
  // Scan again while the source is open: no second source, no dialog.
  v.command(1042);
  Sleep(300);
  SendMessageA(v.frame, WM_NULL, 0, 0);
  EXPECT_EQ(1, watcher.pressed.load());
  EXPECT_EQ(5, source.get("state"));
  // The close request closes the source; the viewer's messages are its own again.
  source.closeRequest();
  for (int i = 0; i < 200 && source.get("state") != 3; ++i) {
    SendMessageA(v.frame, WM_NULL, 0, 0);
    Sleep(10);
  }
  EXPECT_EQ(3, source.get("state"));
  v.command(1038);
  char number[8] = {};
  GetWindowTextA(FindWindowExA(v.toolbar, nullptr, "Edit", nullptr), number, sizeof number);
  EXPECT_STREQ("3", number) << "the next page";
}

// DIBs that claim more than their handle holds are refused: the transfers
// are reset, the pages before stay.
TEST(ZimageScanning, BadImagesFromTheSourceAreRefused) {
  struct Case {
    const char* name;
    const char* option;
    int value;
  } cases[] = {{"300 colours", "malformed_dib", 3}, {"2^30 pixels", "malformed_dib", 4},
               {"more rows than the block", "malformed_dib", 1}, {"a 12-byte header", "malformed_dib", 2},
               {"failing image information", "fail_imageinfo", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Source source;
    ASSERT_NE(source.ds, nullptr);
    source.set("pending", 2);
    source.set("bpp", 8);
    source.set(c.option, c.value);
    SelectWatcher watcher;
    Standalone v(FirstPage());
    ASSERT_NE(v.display, nullptr);
    PostMessageA(v.frame, WM_COMMAND, 1042, LPARAM(v.toolbar));
    for (int i = 0; i < 300 && source.get("state") < 5; ++i) Sleep(20);
    for (int i = 0; i < 100 && source.get("state") != 5; ++i) {
      SendMessageA(v.frame, WM_NULL, 0, 0);
      Sleep(20);
    }
    EXPECT_EQ(5, source.get("state")) << "reset, enabled";
    EXPECT_EQ("\x01" + kFirst + "\x02", v.pages());
  }
}

}  // namespace
