// The native interface through the DLL's exports: loading from files and
// memory, PNG encoding into a count, a caller's block and an open file,
// drawing into DCs, page facts and the fit-and-reduce step.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "fixtures.h"
#include "process.h"

using namespace zit;

namespace {

// Fixture that loads the DLL and looks up its exports for each test, then frees it, so page
// indexes start at 0 every time. Loading calls append pages and answer the index of the last one
// added, or -1. Other calls take such an index and mostly answer 0 when refused; Facts() turns a
// refusal into "none".
class ZimageNative : public ::testing::Test {
 protected:
  HMODULE dll = nullptr;
  template <class F>
  F Fn(const char* name) {
    F f = (F)(void*)GetProcAddress(dll, name);
    // A missing export is reported by name and null is returned. ASSERT_TRUE cannot be used here,
    // since it needs a function returning void.
    EXPECT_TRUE(f) << name;
    return f;
  }
  // Each pointer's type is written once here and reused through decltype in SetUp. A wrong
  // signature would not be noticed by the compiler, because GetProcAddress returns an untyped
  // address.
  uint32_t(__stdcall* init)();
  void(__stdcall* cleanup)();
  int32_t(__stdcall* fromFile)(const char*);
  // Takes the address of the caller's read position and moves it past the image just loaded.
  int32_t(__stdcall* fromCurrent)(const uint8_t**);
  int32_t(__stdcall* fromMemory)(const uint8_t*, uint32_t);
  uint32_t(__stdcall* pngSize)(uint32_t);
  // Takes no block length. The size comes from a pngSize() call for the same page, which has to
  // come first.
  uint32_t(__stdcall* toMem)(uint32_t, uint8_t*);
  int32_t(__stdcall* toCurrent)(uint32_t, HANDLE);
  int32_t(__stdcall* toFile)(uint32_t, const char*);
  uint32_t(__stdcall* toScreen)(uint32_t, HDC, int32_t, int32_t, int32_t, int32_t);
  uint32_t(__stdcall* toPrint)(uint32_t, HDC, int32_t, int32_t, int32_t, int32_t);
  void(__stdcall* deleteAll)();
  uint32_t(__stdcall* info)(uint32_t, uint32_t*);
  uint32_t(__stdcall* name)(uint32_t, char*);
  uint32_t(__stdcall* reduce)(uint32_t, uint32_t, uint32_t, uint32_t);

  void SetUp() override {
    dll = LoadLibraryA((vtest::ExecutableFolder() + "ZImageDLL.dll").c_str());
    ASSERT_TRUE(dll);
    init = Fn<decltype(init)>("ImageLibraryInit");
    cleanup = Fn<decltype(cleanup)>("ImageLibraryCleanup");
    fromFile = Fn<decltype(fromFile)>("ImageFromFile");
    fromCurrent = Fn<decltype(fromCurrent)>("ImageFromCurrent");
    fromMemory = Fn<decltype(fromMemory)>("ImageFromCurrentMemory");
    pngSize = Fn<decltype(pngSize)>("ImagePNGSize");
    toMem = Fn<decltype(toMem)>("ImageToCurrentMem");
    toCurrent = Fn<decltype(toCurrent)>("ImageToCurrent");
    toFile = Fn<decltype(toFile)>("ImageToFile");
    toScreen = Fn<decltype(toScreen)>("ImageToScreenDC");
    toPrint = Fn<decltype(toPrint)>("ImageToPrintDC");
    deleteAll = Fn<decltype(deleteAll)>("ImageDeleteAll");
    info = Fn<decltype(info)>("ImageInfo");
    name = Fn<decltype(name)>("ImageName");
    reduce = Fn<decltype(reduce)>("ImageReduceImage");
    ASSERT_NE(init(), 0u);
  }
  void TearDown() override {
    // TearDown runs even when SetUp stopped early, so the handle may be null. Pages go first, then
    // the library's state, and the module last, since both calls run code inside it.
    if (dll) {
      deleteAll();
      cleanup();
      FreeLibrary(dll);
    }
  }
  // Writes height before width: a page 7 wide and 5 high at 24 bits reads "5x7x24@96/96". The
  // export answers the 20 bytes of the five values, and anything else counts as no page.
  std::string Facts(uint32_t page) {
    uint32_t v[5] = {};
    if (info(page, v) != 20) return "none";
    return std::to_string(v[0]) + "x" + std::to_string(v[1]) + "x" + std::to_string(v[2]) + "@" +
           std::to_string(v[3]) + "/" + std::to_string(v[4]);
  }
  int32_t FromBytes(const std::string& b) { return fromMemory((const uint8_t*)b.data(), uint32_t(b.size())); }
};

std::string Bmp(int32_t w, int32_t h, uint16_t bits) {
  BmpShape s;
  s.width = w;
  s.height = h;
  s.bits = bits;
  return MakeBmp(s);
}

TEST_F(ZimageNative, FromFileAppendsAndAnswersTheLastIndex) {
  std::string dir = TempDir();
  // A failed load must leave no half-added page behind, so index 0 is still free on the next line.
  EXPECT_EQ(fromFile((dir + "missing.bmp").c_str()), -1);
  EXPECT_EQ(Facts(0), "none");
  std::vector<TiffPage> pages(3);
  for (uint32_t i = 0; i < 3; ++i) pages[i].seed = i + 1;
  ASSERT_TRUE(WriteBytes(dir + "n3.tif", MakeTiff(pages)));
  // The three TIFF pages take indexes 0 to 2 and the answer is the last, not the first or the
  // count. The bitmap that follows therefore gets 3.
  EXPECT_EQ(fromFile((dir + "n3.tif").c_str()), 2);
  ASSERT_TRUE(WriteBytes(dir + "n1.bmp", Bmp(7, 5, 24)));
  EXPECT_EQ(fromFile((dir + "n1.bmp").c_str()), 3);
  EXPECT_EQ(Facts(3), "5x7x24@96/96");
  char n[260] = {};
  // The answer is the name's length without its terminating zero.
  uint32_t len = name(3, n);
  EXPECT_EQ(len, strlen(n));
  EXPECT_EQ(std::string(n), dir + "n1.bmp");
}

TEST_F(ZimageNative, FromMemoryByTheFirstBytes) {
  EXPECT_EQ(FromBytes("GIF89a\x01\x00\x01\x00"), -1);
  // The two signature bytes alone select the format, but without a header behind them nothing is
  // loaded.
  EXPECT_EQ(FromBytes("BM"), -1);
  EXPECT_EQ(FromBytes(Bmp(3, 2, 8)), 0);
  PngShape p;
  EXPECT_EQ(FromBytes(MakePng(p)), 1);
  JpegShape j;
  EXPECT_EQ(FromBytes(MakeJpeg(j)), 2);
  std::vector<TiffPage> t(2);
  // Two TIFF pages take indexes 3 and 4 after the three single images, so the answer jumps from 2
  // to 4.
  EXPECT_EQ(FromBytes(MakeTiff(t)), 4);
  EXPECT_EQ(Facts(0), "2x3x8@96/96");
  EXPECT_EQ(Facts(1), "4x5x24@96/96");
  EXPECT_EQ(Facts(2), "16x16x24@96/96");
  EXPECT_EQ(Facts(4), "6x8x24@96/96");
  char n[260];
  name(0, n);
  EXPECT_STREQ(n, "Embedded Image");
  // Damaged bytes of a known format add nothing.
  std::string cut = Bmp(30, 20, 24);
  // A row of 30 pixels is 90 bytes padded to 92, so 20 rows and the headers need 1894 bytes.
  // Cutting to 200 keeps the headers whole and loses most of the pixels.
  cut.resize(200);
  EXPECT_EQ(FromBytes(cut), -1);
  EXPECT_EQ(Facts(5), "none");
}

TEST_F(ZimageNative, PngSizeMatchesTheBytesWrittenAndReadsBack) {
  FromBytes(Bmp(33, 9, 1));
  FromBytes(Bmp(17, 5, 8));
  FromBytes(Bmp(40, 30, 24));
  for (uint32_t page = 0; page < 3; ++page) {
    uint32_t n = pngSize(page);
    // The PNG signature alone takes 8 bytes, so a real image must be larger.
    ASSERT_GT(n, 8u) << page;
    // The 64 extra bytes hold a known filler, so a write past the announced size shows up below.
    std::string block(n + 64, '\xEE');
    EXPECT_EQ(toMem(page, (uint8_t*)&block[0]), n) << page;
    EXPECT_EQ(block.substr(n), std::string(64, '\xEE')) << "nothing past the size";
    // The cursor form reads it back and moves past exactly that image.
    const uint8_t* cursor = (const uint8_t*)block.data();
    // Reading back appends a new page at the end, so pages 0 to 2 keep their indexes while the
    // loop runs. Only height and width are compared, as the depth may change.
    int32_t at = fromCurrent(&cursor);
    ASSERT_GE(at, 0);
    // The position stops at the end of the image, although 64 more bytes follow it in the block.
    EXPECT_EQ(cursor, (const uint8_t*)block.data() + n);
    // (A one-bit page with a coloured table reads back at 24 bits.)
    EXPECT_EQ(Facts(uint32_t(at)).substr(0, 5), Facts(page).substr(0, 5));
    // An open file gets the same bytes.
    std::string path = TempDir() + "cur" + std::to_string(page) + ".png";
    HANDLE f = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    EXPECT_NE(toCurrent(page, f), 0);
    // The file was opened without sharing, so it must be closed before ReadBytes can open it.
    CloseHandle(f);
    EXPECT_EQ(ReadBytes(path), block.substr(0, n)) << page;
  }
  EXPECT_EQ(pngSize(99), 0u);
}

// The caller's block holds what the last size query answered for that page:
// without a query for the same page nothing is written.
TEST_F(ZimageNative, TheCallersBlockIsBoundByTheLastSizeQuery) {
  FromBytes(Bmp(12, 6, 24));
  FromBytes(Bmp(60, 40, 24));
  std::string block(8192, '\xEE');
  EXPECT_EQ(0u, toMem(0, (uint8_t*)&block[0])) << "no size asked yet";
  uint32_t small = pngSize(0);
  ASSERT_GT(small, 8u);
  EXPECT_EQ(0u, toMem(1, (uint8_t*)&block[0])) << "the size was asked for another page";
  EXPECT_EQ(std::string(8192, '\xEE'), block);
  // The refused call for page 1 did not use up the size query for page 0, so this one still
  // succeeds.
  EXPECT_EQ(small, toMem(0, (uint8_t*)&block[0]));
  EXPECT_EQ(std::string(8192 - small, '\xEE'), block.substr(small));
  // A failed query also clears the remembered size: page 0, accepted just before, is refused on
  // the next line.
  EXPECT_EQ(0u, pngSize(7));
  EXPECT_EQ(0u, toMem(0, (uint8_t*)&block[0])) << "the last query failed";
}

TEST_F(ZimageNative, ToFileByExtension) {
  FromBytes(Bmp(6, 4, 24));
  std::string out = TempDir() + "nat.bmp";
  EXPECT_NE(toFile(0, out.c_str()), 0);
  Image i;
  ASSERT_TRUE(ParseBmp(ReadBytes(out), &i));
  EXPECT_EQ(i.width, 6u);
  // The extension picks the writer, and an extension without one answers 0. So does a page index
  // beyond the only page.
  EXPECT_EQ(toFile(0, (TempDir() + "nat.tga").c_str()), 0);
  EXPECT_EQ(toFile(5, out.c_str()), 0);
}

TEST_F(ZimageNative, ReduceFitsTheBoxAndLowersTheDepth) {
  FromBytes(Bmp(1600, 900, 24));
  FromBytes(Bmp(400, 300, 24));
  FromBytes(Bmp(50, 40, 24));
  // The ratios are 800/1600 = 0.5 and 600/900 = 0.67. The smaller is used for both sides, giving
  // 800 x 450.
  EXPECT_NE(reduce(0, 800, 600, 0), 0u);
  EXPECT_EQ(Facts(0), "450x800x24@96/96");
  // 400 x 300 already fits the box, so the page is neither enlarged nor changed, and the answer is
  // 0.
  EXPECT_EQ(reduce(1, 800, 600, 0), 0u);
  EXPECT_EQ(Facts(1), "300x400x24@96/96");
  // A box of 0 x 0 skips the fitting and only lowers the depth. The answer is 0 although the page
  // did change to 8 bits, so 0 does not mean that nothing happened.
  EXPECT_EQ(reduce(2, 0, 0, 8), 0u);
  EXPECT_EQ(Facts(2), "40x50x8@96/96");
  EXPECT_EQ(reduce(7, 10, 10, 8), 0u);
}

TEST_F(ZimageNative, DrawsIntoScreenAndPrintDCs) {
  // A page of one colour, drawn into the middle of a white target.
  std::string bmp = Bmp(8, 8, 24);
  // Pixels start after the 14 and 40 header bytes. Eight pixels of 3 bytes make rows of 24 bytes
  // with no padding, so steps of 3 reach each pixel. The bytes are blue, green, red, which read as
  // 0x906030 below.
  for (size_t k = 54; k < bmp.size(); k += 3) {
    bmp[k] = char(0x30);
    bmp[k + 1] = char(0x60);
    bmp[k + 2] = char(0x90);
  }
  ASSERT_EQ(FromBytes(bmp), 0);
  for (int print = 0; print < 2; ++print) {
    BITMAPINFO bi = {};
    bi.bmiHeader.biSize = sizeof bi.bmiHeader;
    bi.bmiHeader.biWidth = 32;
    bi.bmiHeader.biHeight = -32;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    void* bits = nullptr;
    HBITMAP target = CreateDIBSection(nullptr, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    ASSERT_TRUE(target);
    // White everywhere first, so pixels outside the drawn rectangle can be told from drawn ones.
    memset(bits, 0xFF, 32 * 32 * 4);
    HDC dc = CreateCompatibleDC(nullptr);
    HGDIOBJ old = SelectObject(dc, target);
    EXPECT_EQ((print ? toPrint : toScreen)(0, dc, 8, 4, 16, 20), 1u);
    EXPECT_EQ((print ? toPrint : toScreen)(3, dc, 0, 0, 32, 32), 0u);
    GdiFlush();
    const uint32_t* px = (const uint32_t*)bits;
    // Row 16, column 14 lies inside the rectangle. Row 2 is above it, and column 2 is to its left.
    EXPECT_EQ(px[16 * 32 + 14] & 0xFFFFFF, 0x906030u) << print;
    EXPECT_EQ(px[2 * 32 + 2] & 0xFFFFFF, 0xFFFFFFu) << print;
    EXPECT_EQ(px[16 * 32 + 2] & 0xFFFFFF, 0xFFFFFFu) << print << " left of the rectangle";
    SelectObject(dc, old);
    DeleteDC(dc);
    DeleteObject(target);
  }
}

}  // namespace

namespace {

// The open dialog blocks until closed: a watcher thread finds it, types the
// file name into it and presses OK (or cancels it).
struct DialogWatcher {
  std::string name;
  bool cancel;
  HANDLE thread = nullptr;
  bool found = false;
  // Runs on the thread that constructs the watcher, so that must be the thread that opens the
  // dialog.
  DWORD owner = GetCurrentThreadId();  // only the dialog of the calling thread
  static BOOL CALLBACK Find(HWND h, LPARAM p) {
    char c[16] = {};
    GetClassNameA(h, c, sizeof c);
    // "#32770" is the window class of standard Windows dialogs. Returning TRUE continues the
    // enumeration; FALSE stops it at the first match.
    if (strcmp(c, "#32770") != 0) return TRUE;
    *(HWND*)p = h;
    return FALSE;
  }
  static DWORD WINAPI Run(void* p) {
    DialogWatcher* w = (DialogWatcher*)p;
    // Looks every 50 ms for about ten seconds, then gives up with found still false.
    for (int i = 0; i < 200; ++i) {
      Sleep(50);
      HWND d = nullptr;
      EnumThreadWindows(w->owner, Find, (LPARAM)&d);
      if (!d) continue;
      w->found = true;
      Sleep(200);
      if (!w->cancel) {
        SetDlgItemTextA(d, 0x47C, w->name.c_str());  // the file name box
        // Posted rather than sent, so this thread can finish without waiting for the dialog to
        // handle the button.
        PostMessageA(d, WM_COMMAND, IDOK, 0);
      } else {
        PostMessageA(d, WM_COMMAND, IDCANCEL, 0);
      }
      return 0;
    }
    return 0;
  }
  // The thread starts in the body, after name, cancel and owner are set, so Run() sees complete
  // values.
  DialogWatcher(const std::string& n, bool c) : name(n), cancel(c) { thread = CreateThread(nullptr, 0, Run, this, 0, nullptr); }
  ~DialogWatcher() {
    // The thread uses this object, so destruction waits for it. The limit of 15 seconds is longer
    // than the search lasts.
    WaitForSingleObject(thread, 15000);
    CloseHandle(thread);
  }
};

TEST_F(ZimageNative, OpenDialogLoadsTheChosenFileOrNothing) {
  auto fromDialog = Fn<int32_t(__stdcall*)(HWND)>("ImageFromFileDialog");
  std::string path = TempDir() + "chosen.bmp";
  ASSERT_TRUE(WriteBytes(path, Bmp(9, 4, 24)));
  {
    // The watcher must exist before the dialog call, which does not return until somebody closes
    // the dialog.
    DialogWatcher w("", true);
    EXPECT_EQ(fromDialog(nullptr), -1);
    // found is a plain bool written by the other thread; it is read only after that thread has
    // ended.
    WaitForSingleObject(w.thread, 15000);
    EXPECT_TRUE(w.found);
  }
  EXPECT_EQ(Facts(0), "none");
  {
    DialogWatcher w(path, false);
    int32_t at = fromDialog(nullptr);
    WaitForSingleObject(w.thread, 15000);
    ASSERT_TRUE(w.found);
    EXPECT_EQ(at, 0);
    EXPECT_EQ(Facts(0), "4x9x24@96/96");
  }
}

// Every page entry refuses an index at or beyond the count: nothing is
// written or drawn and the pages stay.
TEST_F(ZimageNative, IndexesBeyondTheCountAreRefusedByEveryEntry) {
  ASSERT_EQ(0, FromBytes(Bmp(9, 7, 24)));
  ASSERT_EQ(1, FromBytes(Bmp(5, 3, 8)));
  const std::string before = Facts(0) + " " + Facts(1);
  HDC screen = GetDC(nullptr);
  HDC dc = CreateCompatibleDC(screen);
  HBITMAP target = CreateCompatibleBitmap(screen, 16, 16);
  HGDIOBJ old = SelectObject(dc, target);
  // 2 is the first index past the two pages. The last two values would be negative as signed
  // numbers and would pass a signed "less than count" check.
  for (uint32_t page : {2u, 99u, 0x80000000u, 0xFFFFFFFFu}) {
    std::string at = std::to_string(page);
    EXPECT_EQ(0u, pngSize(page)) << at;
    std::string block(64, '\x5A');
    EXPECT_EQ(0u, toMem(page, (uint8_t*)&block[0])) << at;
    EXPECT_EQ(std::string(64, '\x5A'), block) << at;
    std::string path = TempDir() + "beyond.png";
    // Removes the file left by the previous round, so its absence afterwards proves that this call
    // created nothing.
    DeleteFileA(path.c_str());
    EXPECT_EQ(0, toFile(page, path.c_str())) << at;
    EXPECT_FALSE(FileExists(path)) << at;
    HANDLE f = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    EXPECT_EQ(0, toCurrent(page, f)) << at;
    CloseHandle(f);
    // The test itself created the file, so the refusal shows in its being empty rather than
    // missing.
    EXPECT_EQ("", ReadBytes(path)) << at;
    EXPECT_EQ(0u, toScreen(page, dc, 0, 0, 16, 16)) << at;
    EXPECT_EQ(0u, toPrint(page, dc, 0, 0, 16, 16)) << at;
    uint32_t v[5] = {7, 7, 7, 7, 7};
    EXPECT_NE(20u, info(page, v)) << at;
    char n[260] = "kept";
    EXPECT_EQ(0u, name(page, n)) << at;
    EXPECT_EQ(0u, reduce(page, 4, 4, 1)) << at;
  }
  EXPECT_EQ(before, Facts(0) + " " + Facts(1)) << "the pages stay";
  EXPECT_EQ("none", Facts(2));
  SelectObject(dc, old);
  DeleteObject(target);
  DeleteDC(dc);
  ReleaseDC(nullptr, screen);
}

}  // namespace
