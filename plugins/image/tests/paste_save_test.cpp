// The viewer's own source and sink, driven through the plug-in's core
// library: the clipboard's DIB as a new page, and the save dialog (its
// fields and filters through the dialog table, and the real dialog on the
// screen once).
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fixtures.h"
#include "image.h"

using namespace zimage;
using zit::BmpShape;

namespace {

// Fixture for tests that call the core library directly. Pages and the dialog table are globals
// shared by the whole process, so SetUp keeps a copy of the table, which tests overwrite with
// FakeSave, and TearDown puts it back and drops all pages and the undo copy. Without that, one
// test's pages or fake dialog would reach the next.
struct ZimagePasteSave : testing::Test {
  void SetUp() override {
    ASSERT_TRUE(InitDisplayContext());
    saved = g_fileDialogs;
  }
  void TearDown() override {
    g_fileDialogs = saved;
    DeleteAllPages();
    ReleaseUndoCopy();
  }
  FileDialogs saved;
};

// Answers a pixel as 0xRRGGBB whatever the page's depth, so it can be compared with the
// generator's expected colour. Depths other than 24 and 1 are read as one index byte per pixel.
uint32_t PageColour(const PageRecord& r, uint32_t x, uint32_t y) {
  // The bits are read directly, so GDI drawing still waiting in the batch has to finish first.
  GdiFlush();
  const uint8_t* row = r.bits + size_t(y) * RowBytes(r.info, r.width);
  RGBQUAD c[256];
  uint32_t i;
  if (r.info == 24) return uint32_t(row[3 * x]) | uint32_t(row[3 * x + 1]) << 8 | uint32_t(row[3 * x + 2]) << 16;
  ReadPageColours(r, c);
  // In a 1-bit row the leftmost pixel is the highest bit: x = 10 is in byte 1, shifted right by 5.
  i = r.info == 1 ? (row[x >> 3] >> (7 - (x & 7))) & 1 : row[x];
  return uint32_t(c[i].rgbBlue) | uint32_t(c[i].rgbGreen) << 8 | uint32_t(c[i].rgbRed) << 16;
}

// Puts the bytes on the clipboard as CF_DIB (none when empty).
bool PutDib(const std::string& dib) {
  if (!OpenClipboard(nullptr)) return false;
  // Always emptied, so an empty argument leaves no DIB from an earlier case behind.
  EmptyClipboard();
  bool ok = true;
  if (!dib.empty()) {
    // The clipboard requires movable memory. Once SetClipboardData succeeds the system owns the
    // block, which is why it is not freed here.
    HGLOBAL g = GlobalAlloc(GMEM_MOVEABLE, dib.size());
    memcpy(GlobalLock(g), dib.data(), dib.size());
    GlobalUnlock(g);
    ok = SetClipboardData(CF_DIB, g) != nullptr;
  }
  CloseClipboard();
  return ok;
}

// The clipboard is closed again: another opener gets it.
bool ClipboardFree() {
  if (!OpenClipboard(nullptr)) return false;
  CloseClipboard();
  return true;
}

// Drops the 14-byte BMP file header. What remains, the info header, colours and pixels, is the
// layout of CF_DIB. The expected pixels go to the second argument unless it is null.
std::string DibOf(const BmpShape& s, zit::Image* expected) { return zit::MakeBmp(s, expected).substr(14); }

// The fourth column is the depth the page is stored in: 4-bit images widen to 8, and 16 and 32
// bits become 24, while 1, 8 and 24 stay as they are.
TEST_F(ZimagePasteSave, TheClipboardsDibBecomesAPageAfterTheCurrentOne) {
  struct Case {
    const char* what;
    uint16_t bits;
    uint32_t compression;
    uint32_t depth;
  } cases[] = {{"24-bit", 24, BI_RGB, 24},       {"8-bit", 8, BI_RGB, 8},          {"4-bit", 4, BI_RGB, 8},
               {"1-bit", 1, BI_RGB, 1},          {"16-bit fields", 16, BI_BITFIELDS, 24},
               {"32-bit fields", 32, BI_BITFIELDS, 24}, {"32-bit plain", 32, BI_RGB, 24}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DeleteAllPages();
    BmpShape s;
    s.width = 7;
    s.height = 5;
    s.bits = c.bits;
    s.compression = c.compression;
    // 11811 pixels per metre times 0.0254 is 299.9994, which the page must round to 300.
    s.ppm = 11811;  // 300 dpi
    zit::Image e;
    ASSERT_TRUE(PutDib(DibOf(s, &e)));
    ASSERT_NE(0u, InsertClipboardImage(0));
    EXPECT_TRUE(ClipboardFree());
    ASSERT_EQ(1u, g_doc->count);
    const PageRecord& r = g_doc->pages[0];
    EXPECT_EQ(c.depth, r.info);
    EXPECT_EQ(7u, r.width);
    EXPECT_EQ(5u, r.height);
    EXPECT_EQ(300u, r.pix);
    EXPECT_STREQ("Image Inserted From Clipboard", r.filename);
    for (uint32_t y = 0; y < 5; ++y)
      for (uint32_t x = 0; x < 7; ++x) ASSERT_EQ(e.colour(x, y), PageColour(r, x, y)) << x << "," << y;
  }
  // A second paste goes in after the current page.
  BmpShape s;
  s.width = 3;
  ASSERT_TRUE(PutDib(DibOf(s, nullptr)));
  // With one page present, 1 puts the new page at index 1, and the current page moves to it.
  ASSERT_NE(0u, InsertClipboardImage(1));
  EXPECT_EQ(2u, g_doc->count);
  EXPECT_EQ(1u, g_doc->current);
  EXPECT_EQ(3u, g_doc->pages[1].width);
}

TEST_F(ZimagePasteSave, ABadOrMissingClipboardDibAddsNothingAndClosesTheClipboard) {
  BmpShape v5;
  // 124 bytes is the length of a V5 header, which the paste refuses.
  v5.headerSize = 124;
  std::string good = DibOf(BmpShape(), nullptr);
  std::string tall = good;
  int32_t height = 100000;
  // Offset 8 of the info header is the height. The block still holds only the original rows, so
  // the claimed size must be checked against its real length.
  memcpy(&tall[8], &height, 4);  // rows far beyond the block
  std::string colours = DibOf([] { BmpShape s; s.bits = 8; return s; }(), nullptr);
  uint32_t many = 300;
  // Offset 32 is the number of colours used. 300 exceeds the 256 entries an 8-bit image can
  // address.
  memcpy(&colours[32], &many, 4);  // more colours than 8 bits hold
  // 30 bytes is less than the 40-byte info header, so even the header fields cannot all be read.
  std::string cut = good.substr(0, 30);
  struct Case {
    const char* what;
    std::string dib;
  } cases[] = {{"V5 header", DibOf(v5, nullptr)}, {"rows beyond the block", tall}, {"300 colours", colours},
               {"header cut", cut},                {"nothing on the clipboard", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(PutDib(c.dib));
    EXPECT_EQ(0u, InsertClipboardImage(0));
    EXPECT_EQ(0u, g_doc->count);
    // Each refusal must also close the clipboard; left open, it would block other programs and the
    // next PutDib().
    EXPECT_TRUE(ClipboardFree());
  }
}

// ---- save dialog ---------------------------------------------------------------

struct DialogCall {
  int calls = 0;
  std::vector<std::string> filters;
  DWORD flags = 0, maxFile = 0, filterIndex = 0;
  std::string defExt;
  // Starts true so that the later check for false passes only if a dialog call really recorded a
  // missing title.
  bool titled = true;
  // What the user chooses (an empty name cancels).
  std::string choose;
  DWORD chooseFilter = 1;
};
// Global because the dialog function gets no pointer to test data. Tests assign a fresh DialogCall
// to clear earlier choices and counts.
DialogCall g_call;

// Stands in for the system's save and open dialogs, which share this signature. It records the
// fields it was given, then answers as the user would according to g_call. An empty choice returns
// FALSE, like Cancel.
BOOL WINAPI FakeSave(LPOPENFILENAMEA o) {
  ++g_call.calls;
  g_call.filters.clear();
  // The filter is a run of zero-terminated strings ended by an empty one, with label and pattern
  // alternating. Five filters therefore give ten entries.
  for (const char* p = o->lpstrFilter; *p; p += strlen(p) + 1) g_call.filters.push_back(p);
  g_call.flags = o->Flags;
  g_call.maxFile = o->nMaxFile;
  g_call.filterIndex = o->nFilterIndex;
  g_call.defExt = o->lpstrDefExt ? o->lpstrDefExt : "";
  g_call.titled = o->lpstrTitle != nullptr;
  if (g_call.choose.empty()) return FALSE;
  // The name and its terminating zero must both fit: with a buffer of 512, 511 characters is the
  // longest name.
  if (g_call.choose.size() >= o->nMaxFile) return FALSE;
  memcpy(o->lpstrFile, g_call.choose.c_str(), g_call.choose.size() + 1);
  o->nFilterIndex = g_call.chooseFilter;
  return TRUE;
}

// Page i is 4 + i wide, so a saved file shows by its width which page it came from. Each page is
// appended at the current count.
void AddPages(uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    BmpShape s;
    s.width = int32_t(4 + i);
    std::string dib = DibOf(s, nullptr);
    ASSERT_NE(0u, InsertMemoryImage((const uint8_t*)dib.data(), uint32_t(dib.size()), g_doc->count, nullptr));
  }
}

TEST_F(ZimagePasteSave, TheSaveDialogOffersThePagesFiltersAndSavesByTheExtension) {
  g_fileDialogs.save = FakeSave;
  AddPages(3);
  g_call = DialogCall();
  // The argument is a page index from 0, while the labels count from 1: index 1 is offered as
  // "Page 2".
  EXPECT_EQ(0, SaveAsDialog(1)) << "cancelled";
  ASSERT_EQ(1, g_call.calls);
  const std::vector<std::string> expected = {
      "Page 2 as Windows Bitmap (*.bmp)",      "*.bmp",
      "Page 2 as Jpeg Image (*.jpg,*.jpeg)",    "*.jpg;*.jpeg",
      "Page 2 as Portable Network Graphic (*.png)", "*.png",
      "Page 2 as Tiff Document (*.tif,*.tiff)", "*.tif;*.tiff",
      "All Pages as Tiff Document (*.tif,*.tiff)", "*.tif;*.tiff"};
  EXPECT_EQ(expected, g_call.filters);
  EXPECT_EQ(DWORD(OFN_OVERWRITEPROMPT | OFN_HIDEREADONLY | OFN_NOCHANGEDIR | OFN_PATHMUSTEXIST | OFN_EXPLORER |
                  OFN_NONETWORKBUTTON | OFN_NOTESTFILECREATE | OFN_LONGNAMES),
            g_call.flags);
  EXPECT_EQ(512u, g_call.maxFile);
  EXPECT_EQ(1u, g_call.filterIndex);
  EXPECT_EQ("bmp", g_call.defExt);
  EXPECT_FALSE(g_call.titled);

  // The name's extension decides the format, not the filter: filter 1 with
  // a .png name writes a PNG of the page.
  std::string png = zit::TempDir() + "dialog page.png";
  g_call.choose = png;
  g_call.chooseFilter = 1;
  EXPECT_NE(0, SaveAsDialog(1));
  zit::Image decoded;
  ASSERT_TRUE(zit::DecodePng(zit::ReadBytes(png), &decoded));
  EXPECT_EQ(5u, decoded.width) << "page 1 is 5 wide";

  // Filter 5 saves every page into the TIFF; filter 4 only the one.
  std::string all = zit::TempDir() + "dialog all.tif", one = zit::TempDir() + "dialog one.tif";
  std::vector<zit::Image> pages;
  g_call.choose = all;
  // Filters 4 and 5 have the same extensions, so here the name cannot decide; the chosen filter
  // number separates one page from all pages.
  g_call.chooseFilter = 5;
  EXPECT_NE(0, SaveAsDialog(1));
  ASSERT_TRUE(zit::DecodeTiff(zit::ReadBytes(all), &pages));
  EXPECT_EQ(3u, pages.size());
  g_call.choose = one;
  g_call.chooseFilter = 4;
  EXPECT_NE(0, SaveAsDialog(1));
  ASSERT_TRUE(zit::DecodeTiff(zit::ReadBytes(one), &pages));
  ASSERT_EQ(1u, pages.size());
  EXPECT_EQ(5u, pages[0].width);
}

// While the codec library is loaded the dialogs offer GIF as well; a GIF
// chosen there is written through the library.
TEST_F(ZimagePasteSave, WithTheCodecLibraryTheDialogsOfferGif) {
  std::string kovi = KOVI_DLL_PATH;
  for (char& c : kovi)
    if (c == '/') c = '\\';
  ASSERT_EQ(1u, LoadKovi(kovi.c_str(), uint32_t(kovi.size())));
  // Unloads the library even if an ASSERT leaves the test early. On the normal path it runs once
  // more after the explicit UnloadKovi() below.
  struct Unload {
    ~Unload() { UnloadKovi(); }
  } unload;
  g_fileDialogs.save = FakeSave;
  AddPages(2);
  g_call = DialogCall();
  EXPECT_EQ(0, SaveAsDialog(0)) << "cancelled";
  // Seven filters of two strings each; the two GIF filters come after the usual five.
  ASSERT_EQ(14u, g_call.filters.size());
  EXPECT_EQ("Page 1 as Gif Image (*.gif)", g_call.filters[10]);
  EXPECT_EQ("*.gif", g_call.filters[11]);
  EXPECT_EQ("All Pages as an Animated Gif (*.gif)", g_call.filters[12]);
  EXPECT_EQ("*.gif", g_call.filters[13]);
  std::string gif = zit::TempDir() + "dialog all.gif";
  g_call.choose = gif;
  g_call.chooseFilter = 7;
  EXPECT_NE(0, SaveAsDialog(0));
  EXPECT_EQ("GIF89a", zit::ReadBytes(gif).substr(0, 6));

  // From here the open dialog uses the same fake, so g_call describes open calls as well.
  g_fileDialogs.open = FakeSave;
  g_call = DialogCall();
  EXPECT_EQ(0u, OpenFileDialog());
  ASSERT_EQ(12u, g_call.filters.size());
  EXPECT_EQ("*.bmp;*.gif;*.jpg;*.jpeg;*.png;*.tif;*.tiff", g_call.filters[1]);
  EXPECT_EQ("GIF Image (*.gif)", g_call.filters[10]);
  g_call.choose = gif;
  EXPECT_NE(0u, OpenFileDialog());
  // The GIF written above holds the two pages as frames, and opening it appends both: 2 + 2.
  EXPECT_EQ(4u, g_doc->count) << "both frames after the two pages";

  UnloadKovi();
  g_call = DialogCall();
  EXPECT_EQ(0, SaveAsDialog(0));
  EXPECT_EQ(10u, g_call.filters.size()) << "no GIF without the library";
  EXPECT_EQ(0u, OpenFileDialog());
  EXPECT_EQ(10u, g_call.filters.size());
  // Writing a GIF directly also fails once the library is gone, not just the dialog's offer of it.
  EXPECT_EQ(0, SaveGifAllPages(gif.c_str()));
}

TEST_F(ZimagePasteSave, TheSaveDialogRefusesWhatCannotBeSaved) {
  g_fileDialogs.save = FakeSave;
  g_call = DialogCall();
  // A usable name is ready, so the refusals that follow cannot come from a cancelled dialog.
  g_call.choose = zit::TempDir() + "never.bmp";
  EXPECT_EQ(0, SaveAsDialog(0)) << "no page";
  EXPECT_EQ(0, g_call.calls) << "no dialog without a page";
  AddPages(1);
  EXPECT_EQ(0, SaveAsDialog(1)) << "beyond the last page";
  EXPECT_EQ(0, g_call.calls);
  // A name beyond the 255 characters of a page name, and a format no writer has.
  g_call.choose = zit::TempDir() + std::string(300, 'n') + ".bmp";
  // The name has over 300 characters but still fits the 512-byte buffer, so the fake accepts it
  // and SaveAsDialog itself must refuse.
  EXPECT_EQ(0, SaveAsDialog(0));
  g_call.choose = zit::TempDir() + "picture.tga";
  EXPECT_EQ(0, SaveAsDialog(0));
  EXPECT_FALSE(zit::FileExists(g_call.choose));
  // Both bad names did reach the dialog, unlike the missing pages, which are refused before it
  // opens.
  EXPECT_EQ(2, g_call.calls);
}

// The real dialog blocks until closed: a thread finds it on the screen,
// types the name and presses OK.
struct SaveWatcher {
  std::string name;
  // Taken on the constructing thread, which must also be the one that calls SaveAsDialog, as the
  // search covers only its windows.
  DWORD owner = GetCurrentThreadId();
  bool found = false;
  HANDLE thread = nullptr;
  static BOOL CALLBACK Find(HWND h, LPARAM p) {
    char c[16] = {};
    GetClassNameA(h, c, sizeof c);
    // Dialog windows that are not yet visible are passed over, so the name is not typed before the
    // dialog is on the screen.
    if (strcmp(c, "#32770") != 0 || !IsWindowVisible(h)) return TRUE;
    *(HWND*)p = h;
    return FALSE;
  }
  static DWORD WINAPI Run(void* p) {
    auto* w = (SaveWatcher*)p;
    for (int i = 0; i < 200; ++i) {
      Sleep(50);
      HWND d = nullptr;
      EnumThreadWindows(w->owner, Find, (LPARAM)&d);
      if (!d) continue;
      w->found = true;
      Sleep(200);
      SetDlgItemTextA(d, 0x47C, w->name.c_str());  // the file name box
      // Posting returns at once; the dialog's own thread handles OK while this one ends.
      PostMessageA(d, WM_COMMAND, IDOK, 0);
      return 0;
    }
    return 0;
  }
  explicit SaveWatcher(const std::string& n) : name(n) { thread = CreateThread(nullptr, 0, Run, this, 0, nullptr); }
  // Waits longer than the search of about ten seconds, since the thread still reads name and
  // writes found in this object.
  ~SaveWatcher() {
    WaitForSingleObject(thread, 15000);
    CloseHandle(thread);
  }
};

TEST_F(ZimagePasteSave, TheRealSaveDialogWritesTheTypedName) {
  AddPages(2);
  std::string path = zit::TempDir() + "typed.bmp";
  // The dialog asks before overwriting. A leftover file would bring up that question, which the
  // watcher does not answer, and SaveAsDialog would not return.
  DeleteFileA(path.c_str());
  SaveWatcher w(path);
  EXPECT_NE(0, SaveAsDialog(0));
  // found is read only after the thread has ended.
  WaitForSingleObject(w.thread, 15000);
  ASSERT_TRUE(w.found);
  zit::Image back;
  ASSERT_TRUE(zit::ParseBmp(zit::ReadBytes(path), &back));
  // Page 0 is 4 wide and page 1 is 5, so this shows that the requested page was written.
  EXPECT_EQ(4u, back.width);
}

}  // namespace
