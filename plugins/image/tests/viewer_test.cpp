// The standalone viewer through the plug-in's exports: the frame found on
// the screen, its toolbar counted, the page's pixels read back from the
// display window, the Paste button inserting the clipboard's picture, and
// the window gone with its classes once closed.
#include <windows.h>
#include <commctrl.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"

namespace {

using ViewFn = uint32_t(__stdcall*)(const char*, uint32_t);

struct Viewer {
  HMODULE dll = nullptr;
  std::thread runner;
  uint32_t answer = 99;
  HWND frame = nullptr, display = nullptr, toolbar = nullptr;

  bool Open(const char* entry, const std::string& path) {
    dll = LoadLibraryA("ZImageDLL.dll");
    EXPECT_NE(dll, nullptr) << GetLastError();
    if (!dll) return false;
    ViewFn fn = (ViewFn)(void*)GetProcAddress(dll, entry);
    EXPECT_NE((void*)fn, nullptr) << entry;
    if (!fn) return false;
    runner = std::thread([this, fn, path] { answer = fn(path.c_str(), 0); });
    // The frame is made first, its children after it: wait for the title
    // the loaded page gives, which is written once everything exists.
    for (int i = 0; i < 1000; ++i) {
      frame = FindWindowA("Imaging by TALVORIN", nullptr);
      if (frame && Title() != "Imaging by TALVORIN") break;
      Sleep(10);
    }
    EXPECT_NE(frame, nullptr) << "no frame; the entry answered " << answer;
    if (!frame) return false;
    SendMessageA(frame, WM_NULL, 0, 0);  // answered once the viewer's loop runs
    display = FindWindowExA(frame, nullptr, "Image Display", nullptr);
    toolbar = FindWindowExA(frame, nullptr, TOOLBARCLASSNAMEA, nullptr);
    return display != nullptr;
  }
  void Close() {
    if (frame) PostMessageA(frame, WM_CLOSE, 0, 0);
    if (runner.joinable()) runner.join();
    if (dll) FreeLibrary(dll);
    dll = nullptr;
  }
  ~Viewer() { Close(); }
  std::string Title() const {
    char t[300] = {};
    GetWindowTextA(frame, t, sizeof t);
    return t;
  }
  // The display window's client pixels as 0x00RRGGBB, painted afresh.
  std::vector<uint32_t> ReadBack(int w, int h) const {
    RedrawWindow(display, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW);
    HDC dc = GetDC(display);
    HDC mem = CreateCompatibleDC(dc);
    BITMAPINFO bi = {};
    bi.bmiHeader.biSize = sizeof bi.bmiHeader;
    bi.bmiHeader.biWidth = w;
    bi.bmiHeader.biHeight = -h;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    void* bits = nullptr;
    HBITMAP section = CreateDIBSection(dc, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ old = SelectObject(mem, section);
    BitBlt(mem, 0, 0, w, h, dc, 0, 0, SRCCOPY);
    GdiFlush();
    std::vector<uint32_t> out((const uint32_t*)bits, (const uint32_t*)bits + size_t(w) * h);
    for (uint32_t& c : out) c &= 0xFFFFFFu;
    SelectObject(mem, old);
    DeleteObject(section);
    DeleteDC(mem);
    ReleaseDC(display, dc);
    return out;
  }
};

BOOL CALLBACK FindDialog(HWND h, LPARAM p) {
  char c[16] = {};
  GetClassNameA(h, c, sizeof c);
  if (strcmp(c, "#32770") != 0 || !IsWindowVisible(h)) return TRUE;
  *(HWND*)p = h;
  return FALSE;
}

std::string WriteTestBmp(const std::string& name, int w, int h, zit::Image* expected) {
  zit::BmpShape s;
  s.width = w;
  s.height = h;
  s.ppm = 3780;  // 96 dpi: physical size is one page pixel per screen pixel
  std::string path = zit::TempDir() + name;
  EXPECT_TRUE(zit::WriteBytes(path, zit::MakeBmp(s, expected)));
  return path;
}

TEST(ZimageViewerWindows, ViewImageShowsThePageAndEndsWhenClosed) {
  zit::Image page;
  std::string path = WriteTestBmp("view.bmp", 64, 48, &page);
  Viewer v;
  ASSERT_TRUE(v.Open("ViewImage", path));
  EXPECT_TRUE(IsWindowVisible(v.frame));
  EXPECT_EQ(v.Title(), "Imaging by TALVORIN - " + path);
  // P, V and Z: the fit group, the zoom pair, the turns and print, each group
  // closed by a separator after the leading one.
  ASSERT_NE(v.toolbar, nullptr);
  ASSERT_EQ(SendMessageA(v.toolbar, TB_BUTTONCOUNT, 0, 0), 14);
  const int ids[] = {0, 1034, 1035, 1036, 0, 1032, 1033, 0, 1030, 1031, 0, 1021, 1020, 0};
  for (int i = 0; i < 14; ++i) {
    TBBUTTON b = {};
    ASSERT_TRUE(SendMessageA(v.toolbar, TB_GETBUTTON, i, LPARAM(&b)));
    EXPECT_EQ(b.idCommand, ids[i]) << i;
    EXPECT_EQ((b.fsStyle & TBSTYLE_SEP) != 0, ids[i] == 0) << i;
  }
  TBBUTTON stretch = {};
  SendMessageA(v.toolbar, TB_GETBUTTON, 11, LPARAM(&stretch));
  EXPECT_TRUE(stretch.fsStyle & TBSTYLE_CHECK);

  RECT c = {};
  GetClientRect(v.display, &c);
  ASSERT_GT(c.right, 64 + 8);
  ASSERT_GT(c.bottom, 48 + 8);
  // The page at physical size from the top-left corner, around it the
  // texture tinted by the button face (a standalone viewer has no host
  // colour).
  std::vector<uint32_t> texture = zit::TintedTexture(v.dll, GetSysColor(COLOR_BTNFACE));
  ASSERT_EQ(texture.size(), 20000u);
  std::vector<uint32_t> px = v.ReadBack(72, 56);
  int wrong = 0;
  for (uint32_t y = 0; y < 56; ++y)
    for (uint32_t x = 0; x < 72; ++x) {
      uint32_t want = (x < 64 && y < 48) ? page.colour(x, y) : texture[y * 200 + x];
      if (px[y * 72 + x] != want && wrong++ < 5) ADD_FAILURE() << x << "," << y << " " << std::hex << px[y * 72 + x];
    }
  EXPECT_EQ(wrong, 0);
  // Zoom In doubles the page: pixel (2x, 2y) shows page pixel (x, y).
  SendMessageA(v.frame, WM_COMMAND, 1032, LPARAM(v.toolbar));
  px = v.ReadBack(128, 96);
  EXPECT_EQ(px[10 * 128 + 20], page.colour(10, 5));
  EXPECT_EQ(px[95 * 128 + 127], page.colour(63, 47));

  v.Close();
  EXPECT_EQ(v.answer, 0u);
  EXPECT_EQ(FindWindowA("Imaging by TALVORIN", nullptr), nullptr);
  WNDCLASSA wc;
  EXPECT_FALSE(GetClassInfoA(GetModuleHandleA(nullptr), "Imaging by TALVORIN", &wc));
  EXPECT_FALSE(GetClassInfoA(GetModuleHandleA(nullptr), "Image Display", &wc));
}

TEST(ZimageViewerWindows, EditImagesPasteInsertsTheClipboardsPictureAfterTheCurrentPage) {
  zit::Image first, pasted;
  std::string path = WriteTestBmp("edit.bmp", 40, 30, &first);
  zit::BmpShape s;
  s.width = 20;
  s.height = 10;
  s.ppm = 3780;
  s.smooth = true;
  std::string dib = zit::MakeBmp(s, &pasted).substr(14);
  Viewer v;
  ASSERT_TRUE(v.Open("EditImage", path));
  ASSERT_NE(v.toolbar, nullptr);
  HWND edit = FindWindowExA(v.toolbar, nullptr, "Edit", nullptr);
  ASSERT_NE(edit, nullptr);
  EXPECT_FALSE(IsWindowEnabled(edit));  // one page
  char number[8] = {};
  GetWindowTextA(edit, number, sizeof number);
  EXPECT_STREQ(number, "1");

  ASSERT_TRUE(OpenClipboard(nullptr));
  EmptyClipboard();
  HGLOBAL g = GlobalAlloc(GMEM_MOVEABLE, dib.size());
  memcpy(GlobalLock(g), dib.data(), dib.size());
  GlobalUnlock(g);
  ASSERT_NE(SetClipboardData(CF_DIB, g), nullptr);
  CloseClipboard();
  SendMessageA(v.frame, WM_TIMER, 1313, 0);
  EXPECT_TRUE(SendMessageA(v.toolbar, TB_ISBUTTONENABLED, 1041, 0));
  SendMessageA(v.frame, WM_COMMAND, 1041, LPARAM(v.toolbar));
  EXPECT_TRUE(IsWindowEnabled(edit));  // two pages now
  // The pasted picture is the new current page, the last of two.
  std::vector<uint32_t> px = v.ReadBack(20, 10);
  EXPECT_EQ(px[0], pasted.colour(0, 0));
  EXPECT_EQ(px[9 * 20 + 19], pasted.colour(19, 9));
  GetWindowTextA(edit, number, sizeof number);
  EXPECT_STREQ(number, "2");
  EXPECT_FALSE(SendMessageA(v.toolbar, TB_ISBUTTONENABLED, 1038, 0));
  EXPECT_TRUE(SendMessageA(v.toolbar, TB_ISBUTTONENABLED, 1037, 0));
  // Prior Page goes back to the file's page.
  SendMessageA(v.frame, WM_COMMAND, 1037, LPARAM(v.toolbar));
  px = v.ReadBack(40, 30);
  EXPECT_EQ(px[0], first.colour(0, 0));
  EXPECT_EQ(px[29 * 40 + 39], first.colour(39, 29));
  GetWindowTextA(edit, number, sizeof number);
  EXPECT_STREQ(number, "1");
  // Prior Page on the first page stays there.
  SendMessageA(v.frame, WM_COMMAND, 1037, LPARAM(v.toolbar));
  EXPECT_EQ(v.ReadBack(1, 1)[0], first.colour(0, 0));

  // The page edit: Return picks page n; 0, beyond the count and empty keep
  // the page, and the next refresh writes the number again.
  struct Typed {
    const char* text;
    uint32_t shows;  // 0x00RRGGBB at (0, 0)
    const char* after;
  } typed[] = {{"2", pasted.colour(0, 0), "2"}, {"0", pasted.colour(0, 0), "0"}, {"3", pasted.colour(0, 0), "3"},
               {"", pasted.colour(0, 0), "2"}, {"1", first.colour(0, 0), "1"}};
  for (const Typed& t : typed) {
    SCOPED_TRACE(t.text);
    SetWindowTextA(edit, t.text);
    SendMessageA(edit, WM_CHAR, 13, 0);
    EXPECT_EQ(v.ReadBack(1, 1)[0], t.shows);
    GetWindowTextA(edit, number, sizeof number);
    EXPECT_STREQ(number, t.after);
  }

  // Save: the save dialog of the shown page; its name typed into the box.
  std::string saved = zit::TempDir() + "edit_saved.bmp";
  DeleteFileA(saved.c_str());
  DWORD viewerThread = GetWindowThreadProcessId(v.frame, nullptr);
  PostMessageA(v.frame, WM_COMMAND, 1011, LPARAM(v.toolbar));
  HWND dialog = nullptr;
  for (int i = 0; i < 400 && !dialog; ++i) {
    Sleep(25);
    EnumThreadWindows(viewerThread, FindDialog, LPARAM(&dialog));
  }
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(GetWindow(dialog, GW_OWNER), v.frame);
  Sleep(200);
  SetDlgItemTextA(dialog, 0x47C, saved.c_str());
  PostMessageA(dialog, WM_COMMAND, IDOK, 0);
  for (int i = 0; i < 400 && !zit::FileExists(saved); ++i) Sleep(25);
  SendMessageA(v.frame, WM_NULL, 0, 0);  // the save has returned
  zit::Image back;
  ASSERT_TRUE(zit::ParseBmp(zit::ReadBytes(saved), &back));
  EXPECT_EQ(back.width, 40u);
  EXPECT_EQ(back.colour(39, 29), first.colour(39, 29));
  v.Close();
  EXPECT_EQ(v.answer, 0u);
}

TEST(ZimageViewerWindows, AFittedPageIsTheSameShrinkIntoMemory) {
  zit::Image page;
  std::string path = WriteTestBmp("fit.bmp", 300, 900, &page);
  Viewer v;
  ASSERT_TRUE(v.Open("ViewImage", path));
  // Fit Screen, again until the display keeps its size across the fit: the
  // fitted scale belongs to the size it was taken at, and a late move or
  // resize of a newly shown window changes it (seen under load).
  RECT c = {};
  for (int k = 0; k < 50; ++k) {
    RECT before = {};
    GetClientRect(v.display, &before);
    SendMessageA(v.frame, WM_COMMAND, 1035, LPARAM(v.toolbar));
    Sleep(100);
    GetClientRect(v.display, &c);
    if (EqualRect(&before, &c)) break;
  }
  ASSERT_LT(c.bottom, 900);
  int scale = std::min(MulDiv(MulDiv(c.right, 1 << 24, 300), 96, 96), MulDiv(MulDiv(c.bottom, 1 << 24, 900), 96, 96));
  int dw = MulDiv(300, scale, 1 << 24), dh = MulDiv(900, scale, 1 << 24);
  ASSERT_LT(dh, 900);
  // The reference: the page's pixels shrunk by HALFTONE into a memory bitmap.
  HDC screen = GetDC(nullptr);
  HDC src = CreateCompatibleDC(screen), dst = CreateCompatibleDC(screen);
  BITMAPINFO bi = {};
  bi.bmiHeader.biSize = sizeof bi.bmiHeader;
  bi.bmiHeader.biWidth = 300;
  bi.bmiHeader.biHeight = -900;
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 24;
  uint8_t* bits = nullptr;
  HBITMAP pageBitmap = CreateDIBSection(screen, &bi, DIB_RGB_COLORS, (void**)&bits, nullptr, 0);
  for (uint32_t y = 0; y < 900; ++y)
    for (uint32_t x = 0; x < 300; ++x) {
      uint32_t col = page.colour(x, y);
      uint8_t* p = bits + y * 900 + x * 3;
      p[0] = uint8_t(col);
      p[1] = uint8_t(col >> 8);
      p[2] = uint8_t(col >> 16);
    }
  bi.bmiHeader.biWidth = dw;
  bi.bmiHeader.biHeight = -dh;
  bi.bmiHeader.biBitCount = 32;
  uint32_t* out = nullptr;
  HBITMAP outBitmap = CreateDIBSection(screen, &bi, DIB_RGB_COLORS, (void**)&out, nullptr, 0);
  HGDIOBJ o1 = SelectObject(src, pageBitmap), o2 = SelectObject(dst, outBitmap);
  SetStretchBltMode(dst, HALFTONE);
  SetBrushOrgEx(dst, 0, 0, nullptr);
  StretchBlt(dst, 0, 0, dw, dh, src, 0, 0, 300, 900, SRCCOPY);
  GdiFlush();
  std::vector<uint32_t> px = v.ReadBack(dw, dh);
  int wrong = 0;
  for (int i = 0; i < dw * dh; ++i)
    if ((out[i] & 0xFFFFFFu) != px[i]) ++wrong;
  EXPECT_EQ(wrong, 0) << dw << "x" << dh;
  SelectObject(src, o1);
  SelectObject(dst, o2);
  DeleteObject(pageBitmap);
  DeleteObject(outBitmap);
  DeleteDC(src);
  DeleteDC(dst);
  ReleaseDC(nullptr, screen);
  v.Close();
}

TEST(ZimageViewerWindows, TheFramesMenuSizeLimitAndTurns) {
  zit::Image page;
  std::string path = WriteTestBmp("turn.bmp", 30, 20, &page);
  Viewer v;
  ASSERT_TRUE(v.Open("EditImage", path));
  // "&About Image Viewer" and a separator just before Close.
  HMENU menu = GetSystemMenu(v.frame, FALSE);
  int n = GetMenuItemCount(menu), close = -1;
  for (int i = 0; i < n; ++i)
    if (GetMenuItemID(menu, i) == SC_CLOSE) close = i;
  ASSERT_GE(close, 2);
  EXPECT_EQ(GetMenuItemID(menu, close - 2), 256u);
  EXPECT_EQ(GetMenuItemID(menu, close - 1), 257u);
  char text[64] = {};
  GetMenuStringA(menu, 256, text, sizeof text, MF_BYCOMMAND);
  EXPECT_STREQ(text, "&About Image Viewer");
  // Vorka's test executable has no About template: the command shows nothing
  // and the viewer goes on.
  SendMessageA(v.frame, WM_SYSCOMMAND, 256, 0);
  EXPECT_TRUE(IsWindow(v.frame));
  // The frame is not made narrower than its toolbar's buttons.
  MINMAXINFO mm = {};
  SendMessageA(v.frame, WM_GETMINMAXINFO, 0, LPARAM(&mm));
  RECT last = {};
  int buttons = int(SendMessageA(v.toolbar, TB_BUTTONCOUNT, 0, 0));
  SendMessageA(v.toolbar, TB_GETITEMRECT, buttons - 1, LPARAM(&last));
  EXPECT_GE(mm.ptMinTrackSize.x, last.right);
  EXPECT_GT(mm.ptMinTrackSize.y, 4 * GetSystemMetrics(SM_CYCAPTION));
  // Rotate Right: the page's bottom-left pixel comes to the top-left.
  SendMessageA(v.frame, WM_COMMAND, 1031, LPARAM(v.toolbar));
  std::vector<uint32_t> px = v.ReadBack(20, 30);
  EXPECT_EQ(px[0], page.colour(0, 19));
  EXPECT_EQ(px[29 * 20 + 19], page.colour(29, 0));
  // Rotate Left brings it back.
  SendMessageA(v.frame, WM_COMMAND, 1030, LPARAM(v.toolbar));
  px = v.ReadBack(30, 20);
  EXPECT_EQ(px[0], page.colour(0, 0));
  EXPECT_EQ(px[19 * 30 + 29], page.colour(29, 19));
  v.Close();
}

TEST(ZimageViewerWindows, ScrollingByBarWheelAndEdgesMovesThePage) {
  zit::Image page;
  std::string path = WriteTestBmp("tall.bmp", 60, 2000, &page);
  Viewer v;
  ASSERT_TRUE(v.Open("ViewImage", path));
  RECT c = {};
  GetClientRect(v.display, &c);
  ASSERT_LT(c.bottom, 2000);
  SCROLLINFO si = {sizeof si, SIF_ALL};
  ASSERT_TRUE(GetScrollInfo(v.display, SB_VERT, &si));
  EXPECT_EQ(si.nMin, 0);
  EXPECT_EQ(si.nMax, 1999);
  EXPECT_EQ(int(si.nPage), c.bottom);
  int max = 2000 - c.bottom;
  struct Step {
    const char* what;
    UINT msg;
    WPARAM w;
    int uly;
  } steps[] = {{"line up at the top", WM_VSCROLL, SB_LINEUP, 0},
               {"line down", WM_VSCROLL, SB_LINEDOWN, 20},
               {"page down", WM_VSCROLL, SB_PAGEDOWN, 20 + c.bottom},
               {"page up", WM_VSCROLL, SB_PAGEUP, 20},
               {"bottom", WM_VSCROLL, SB_BOTTOM, max},
               {"line down at the bottom", WM_VSCROLL, SB_LINEDOWN, max},
               {"top", WM_VSCROLL, SB_TOP, 0},
               {"wheel towards the user", WM_MOUSEWHEEL, MAKEWPARAM(0, WORD(-WHEEL_DELTA)), 60},
               {"wheel away", WM_MOUSEWHEEL, MAKEWPARAM(0, WHEEL_DELTA), 0}};
  RECT fr = {};
  GetWindowRect(v.frame, &fr);
  LPARAM inside = MAKELPARAM(fr.left + 50, fr.top + 100);
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    SendMessageA(s.msg == WM_MOUSEWHEEL ? v.frame : v.display, s.msg, s.w, s.msg == WM_MOUSEWHEEL ? inside : 0);
    ASSERT_TRUE(GetScrollInfo(v.display, SB_VERT, &si));
    EXPECT_EQ(si.nPos, s.uly);
    EXPECT_EQ(v.ReadBack(1, 1)[0], page.colour(0, uint32_t(s.uly)));
  }
  // A wheel turned with the pointer outside the frame is not the viewer's.
  SendMessageA(v.frame, WM_MOUSEWHEEL, MAKEWPARAM(0, WORD(-WHEEL_DELTA)), MAKELPARAM(fr.right + 5, fr.bottom + 5));
  ASSERT_TRUE(GetScrollInfo(v.display, SB_VERT, &si));
  EXPECT_EQ(si.nPos, 0);
  v.Close();
}

TEST(ZimageViewerWindows, DroppedFilesGoInInOrderAfterTheCurrentPage) {
  std::string path = WriteTestBmp("first.bmp", 8, 8, nullptr);
  std::string names[3] = {WriteTestBmp("drop_a.bmp", 9, 9, nullptr), WriteTestBmp("drop_b.bmp", 10, 10, nullptr),
                          WriteTestBmp("drop_c.bmp", 11, 11, nullptr)};
  Viewer v;
  ASSERT_TRUE(v.Open("EditImage", path));
  EXPECT_TRUE(GetWindowLongA(v.display, GWL_EXSTYLE) & WS_EX_ACCEPTFILES);
  std::string list;
  for (const std::string& n : names) list += n + '\0';
  list += '\0';
  HGLOBAL g = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, sizeof(DROPFILES) + list.size());
  auto* d = (DROPFILES*)GlobalLock(g);
  d->pFiles = sizeof(DROPFILES);
  d->fWide = FALSE;
  memcpy((char*)d + sizeof(DROPFILES), list.data(), list.size());
  GlobalUnlock(g);
  SendMessageA(v.display, WM_DROPFILES, WPARAM(g), 0);
  EXPECT_EQ(v.Title(), "Imaging by TALVORIN - " + names[2]);
  SendMessageA(v.frame, WM_COMMAND, 1037, LPARAM(v.toolbar));
  EXPECT_EQ(v.Title(), "Imaging by TALVORIN - " + names[1]);
  SendMessageA(v.frame, WM_COMMAND, 1037, LPARAM(v.toolbar));
  EXPECT_EQ(v.Title(), "Imaging by TALVORIN - " + names[0]);
  SendMessageA(v.frame, WM_COMMAND, 1037, LPARAM(v.toolbar));
  EXPECT_EQ(v.Title(), "Imaging by TALVORIN - " + path);
  v.Close();
}

}  // namespace

// The zoom and fit arithmetic on the core library's document.
#include <set>

#include "mouse_tools.h"
#include "viewer.h"

namespace {

using namespace zimage;

struct ZimageViewerArithmetic : testing::Test {
  void SetUp() override {
    ASSERT_TRUE(InitDisplayContext());
    g_doc->sdpi = 96;
  }
  void TearDown() override {
    DeleteAllPages();
    g_viewer.clientW = g_viewer.clientH = 0;
  }
  PageRecord& Add(uint32_t w, uint32_t h, uint32_t dpi) {
    PageValues v;
    uint8_t* bits = nullptr;
    v.bitmap = CreatePageSection(w, h, 24, nullptr, 0, &bits);
    v.bits = bits;
    v.width = w;
    v.height = h;
    v.pix = v.piy = dpi;
    v.filename = "arith";
    EXPECT_EQ(InsertPage(g_doc->count, v), 1u);
    return g_doc->pages[g_doc->count - 1];
  }
};

TEST_F(ZimageViewerArithmetic, DisplayedSizesAndZoomSteps) {
  PageRecord& r = Add(1000, 1000, 200);
  r.scale = kScaleOne;
  EXPECT_EQ(DisplayedHeight(r), 480);
  EXPECT_EQ(DisplayedWidth(r), 480);
  ZoomOriginalSize(0);
  EXPECT_EQ(r.scale, 34952533u);
  EXPECT_EQ(DisplayedHeight(r), 1000);
  EXPECT_EQ(DisplayedWidth(r), 1000);
  // Steps stop at eight times and at 1/128, the origin scaled with them.
  r.scale = 1u << 26;
  r.ulx = 100;
  r.uly = 30;
  ZoomIn(0);
  EXPECT_EQ(r.scale, 1u << 27);
  EXPECT_EQ(r.ulx, 200);
  EXPECT_EQ(r.uly, 60);
  ZoomIn(0);
  EXPECT_EQ(r.scale, 1u << 27);
  EXPECT_EQ(r.ulx, 200);
  r.scale = 1u << 18;
  ZoomOut(0);
  EXPECT_EQ(r.scale, 1u << 17);
  EXPECT_EQ(r.ulx, 100);
  ZoomOut(0);
  EXPECT_EQ(r.scale, 1u << 17);
  EXPECT_EQ(r.ulx, 100);
}

TEST_F(ZimageViewerArithmetic, FitsFollowTheClientAndHoldAnOverflow) {
  g_viewer.clientW = 700;
  g_viewer.clientH = 500;
  PageRecord& r = Add(1400, 500, 96);
  r.ulx = r.uly = 7;
  FitWidth(0);
  EXPECT_EQ(r.scale, kScaleOne / 2);
  EXPECT_EQ(r.ulx, 0);
  EXPECT_EQ(DisplayedWidth(r), 700);
  FitHeight(0);
  EXPECT_EQ(r.scale, kScaleOne);
  FitWhole(0);
  EXPECT_EQ(r.scale, kScaleOne / 2);
  // A 1 x 1 page fitted: 700 x 2^24 overflows MulDiv; held at eight times.
  PageRecord& one = Add(1, 1, 96);
  uint32_t last = g_doc->count - 1;
  FitWidth(last);
  EXPECT_EQ(one.scale, kScaleMax);
  FitWhole(last);
  EXPECT_EQ(one.scale, kScaleMax);
  EXPECT_EQ(DisplayedWidth(one), 8);
}

// A runtime that shows images in a web display: the tools are told apart by
// small numbers instead of cursors, and no class or window is made.
TEST(ZimageWebDisplay, ToolsAreNumberedAndNoWindowIsBuilt) {
  ASSERT_TRUE(InitDisplayContext());
  ToolState saved = g_tools;
  bool web = g_plugin.webDisplay;
  g_plugin.webDisplay = true;
  g_tools.loaded = false;
  ASSERT_TRUE(LoadToolCursors());
  std::set<uintptr_t> numbers = {uintptr_t(g_tools.arrow), uintptr_t(g_tools.hand)};
  for (HCURSOR c : g_tools.cursors) numbers.insert(uintptr_t(c));
  EXPECT_EQ(numbers.size(), 16u);
  EXPECT_EQ(*numbers.begin(), 1u);
  EXPECT_EQ(*numbers.rbegin(), 16u);
  HWND parent = CreateWindowExA(0, "STATIC", "", WS_POPUP, 0, 0, 100, 100, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(parent, nullptr);
  EXPECT_TRUE(CreateViewerWindows(parent, false));
  EXPECT_EQ(g_viewer.frame, nullptr);
  EXPECT_EQ(FindWindowExA(parent, nullptr, nullptr, nullptr), nullptr);
  WNDCLASSA wc;
  EXPECT_FALSE(GetClassInfoA(GetModuleHandleA(nullptr), "Imaging by TALVORIN", &wc));
  DestroyViewerWindows();
  DestroyWindow(parent);
  g_plugin.webDisplay = web;
  g_tools = saved;
}

}  // namespace
