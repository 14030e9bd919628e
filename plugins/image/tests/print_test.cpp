// Page printing through a file printer of the test prefix (wineps.drv on a
// port that is a path, set up here once, made the default printer): the
// Print command's lists, the PostScript read back for its pages and title,
// file lists, and the printed-size arithmetic.
#include <windows.h>
#include <winspool.h>

#include <gtest/gtest.h>

#include <cstring>
#include <atomic>
#include <memory>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures.h"
#include "plughost.h"
#include "print.h"
#include "process.h"

using namespace zit;

namespace {

const char kPrinter[] = "Vorka File Printer";
const char kDriver[] = "Vorka Test Driver";
const char kPort[] = "C:\\vorka_zimage_port.ps";

const char kPpd[] =
    "*PPD-Adobe: \"4.3\"\n*FormatVersion: \"4.3\"\n*FileVersion: \"1.0\"\n*LanguageVersion: English\n"
    "*LanguageEncoding: ISOLatin1\n*PCFileName: \"TESTFILE.PPD\"\n*Manufacturer: \"Test\"\n*Product: \"(Test)\"\n"
    "*ModelName: \"Test File Printer\"\n*ShortNickName: \"Test File Printer\"\n*NickName: \"Test File Printer\"\n"
    "*PSVersion: \"(3010.000) 0\"\n*LanguageLevel: \"3\"\n*ColorDevice: True\n*DefaultColorSpace: RGB\n"
    "*FileSystem: False\n*Throughput: \"1\"\n*LandscapeOrientation: Plus90\n*TTRasterizer: Type42\n"
    "*DefaultResolution: 300dpi\n"
    "*OpenUI *PageSize: PickOne\n*OrderDependency: 10 AnySetup *PageSize\n*DefaultPageSize: A4\n"
    "*PageSize A4/A4: \"<</PageSize[595 842]/ImagingBBox null>>setpagedevice\"\n*CloseUI: *PageSize\n"
    "*OpenUI *PageRegion: PickOne\n*OrderDependency: 10 AnySetup *PageRegion\n*DefaultPageRegion: A4\n"
    "*PageRegion A4/A4: \"<</PageSize[595 842]/ImagingBBox null>>setpagedevice\"\n*CloseUI: *PageRegion\n"
    "*DefaultImageableArea: A4\n*ImageableArea A4/A4: \"18 18 577 824\"\n*DefaultPaperDimension: A4\n"
    "*PaperDimension A4/A4: \"595 842\"\n";

// The prefix's file printer, made once and kept (the prefix is the tests').
bool EnsurePrinter(std::string* why) {
  HANDLE h = nullptr;
  if (OpenPrinterA((LPSTR)kPrinter, &h, nullptr)) {
    ClosePrinter(h);
    return SetDefaultPrinterA(kPrinter) != 0;
  }
  char dir[MAX_PATH] = {};
  DWORD n = 0;
  if (!GetPrinterDriverDirectoryA(nullptr, nullptr, 1, (LPBYTE)dir, sizeof dir, &n)) {
    *why = "no driver directory";
    return false;
  }
  std::string ppd = std::string(dir) + "\\VORKATST.PPD";
  if (!WriteBytes(ppd, kPpd)) {
    *why = "cannot write " + ppd;
    return false;
  }
  DRIVER_INFO_3A di = {};
  di.cVersion = 3;
  di.pName = (LPSTR)kDriver;
  di.pEnvironment = (LPSTR) "Windows NT x86";
  di.pDriverPath = (LPSTR) "wineps.drv";
  di.pDataFile = (LPSTR)ppd.c_str();
  di.pConfigFile = (LPSTR) "wineps.drv";
  if (!AddPrinterDriverA(nullptr, 3, (LPBYTE)&di) && GetLastError() != ERROR_PRINTER_DRIVER_ALREADY_INSTALLED) {
    *why = "AddPrinterDriver failed with " + std::to_string(GetLastError());
    return false;
  }
  PRINTER_INFO_2A pi = {};
  pi.pPrinterName = (LPSTR)kPrinter;
  pi.pPortName = (LPSTR)kPort;
  pi.pDriverName = (LPSTR)kDriver;
  pi.pPrintProcessor = (LPSTR) "WinPrint";
  pi.pDatatype = (LPSTR) "RAW";
  HANDLE p = AddPrinterA(nullptr, 2, (LPBYTE)&pi);
  if (!p) {
    *why = "AddPrinter failed with " + std::to_string(GetLastError());
    return false;
  }
  ClosePrinter(p);
  return SetDefaultPrinterA(kPrinter) != 0;
}

std::string List(const std::vector<std::string>& e) {
  std::string s = "\x01";
  for (size_t i = 0; i < e.size(); ++i) s += (i ? "\x03" : "") + e[i];
  return s + "\x02";
}

int Count(const std::string& s, const std::string& what) {
  int n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

TEST(ZimagePrintSize, PagesKeepInsideThePrinter) {
  struct Case {
    uint32_t h, w, dpi;
    bool stretch;
    int wantH, wantW;
  } cases[] = {{2200, 1700, 200, false, 6211, 4800}, {2200, 1700, 200, true, 6211, 4800},
               {100, 200, 200, false, 300, 600},     {100, 200, 200, true, 2400, 4800},
               {40000, 40000, 200, true, 4800, 4800}, {1, 1, 1, false, 600, 600}};
  for (const Case& c : cases) {
    int h = 0, w = 0;
    zimage::PrintSize(c.h, c.w, c.dpi, c.dpi, c.stretch, 600, 600, 6300, 4800, &h, &w);
    EXPECT_EQ(h, c.wantH) << c.h << "x" << c.w << (c.stretch ? " stretched" : "");
    EXPECT_EQ(w, c.wantW) << c.h << "x" << c.w << (c.stretch ? " stretched" : "");
  }
  // The measured printer: 1700 x 2200 at 200 dpi on 2329 x 3358 at 300 dpi.
  int h = 0, w = 0;
  zimage::PrintSize(2200, 1700, 200, 200, false, 300, 300, 3358, 2329, &h, &w);
  EXPECT_EQ(w, 2329);
  EXPECT_EQ(h, 3014);
}

struct Print : testing::Test {
  std::unique_ptr<vplug::PluginHost> h;
  void SetUp() override {
    std::string why;
    if (!EnsurePrinter(&why)) GTEST_SKIP() << "no file printer in this prefix: " << why;
    h.reset(new vplug::PluginHost());
    std::string error;
    ASSERT_TRUE(h->Load(vtest::ExecutableFolder() + "ZImageDLL.dll", &error)) << error;
    DeleteFileA(kPort);
  }
  std::string Page(const std::string& name, int w, int hh) {
    BmpShape s;
    s.width = w;
    s.height = hh;
    s.bits = 24;
    std::string path = TempDir() + name;
    EXPECT_TRUE(WriteBytes(path, MakeBmp(s)));
    return path;
  }
  std::string Output() { return ReadBytes(kPort); }
};

TEST_F(Print, NamedPrinterPrintsEveryChosenPage) {
  EXPECT_EQ(h->Call('K', List({"1", "1", kPrinter})).answer, 0u) << "no pages: nothing printed";
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(h->Call('O', Page("pr" + std::to_string(i) + ".bmp", 40, 30)).result.empty());
  std::string answer = h->Call('K', List({"2", "9", kPrinter, "", "Vorka job"})).result;
  EXPECT_EQ(vplug::ToBraces(answer), vplug::ToBraces(List({"2", "3", kPrinter})));
  std::string ps = Output();
  EXPECT_EQ(Count(ps, "%%Page:"), 2) << ps.substr(0, 400);
  EXPECT_NE(ps.find("%%Title: Vorka job"), std::string::npos);
  EXPECT_EQ(h->Call('T', "").result, "3");
  // The default printer: the device and port from its DEVNAMES.
  DeleteFileA(kPort);
  answer = h->Call('K', List({"1", "1"})).result;
  EXPECT_EQ(vplug::ToBraces(answer), vplug::ToBraces(List({"1", "1", kPrinter, kPort})));
  EXPECT_EQ(Count(Output(), "%%Page:"), 1);
  // A printer that does not exist, and a name of 300 characters.
  EXPECT_EQ(h->Call('K', List({"1", "1", "No Such Printer"})).answer, 0u);
  EXPECT_EQ(h->Call('K', List({"1", "1", std::string(300, 'P')})).answer, 0u);
  EXPECT_EQ(h->Call('K', "not a list").answer, 0u);
}

TEST_F(Print, FileListsPrintWithoutTouchingTheDocument) {
  ASSERT_FALSE(h->Call('O', Page("doc.bmp", 20, 20)).result.empty());
  std::string a = Page("f1.bmp", 30, 20), b = Page("f2.bmp", 32, 24), c = Page("f3.bmp", 16, 16);
  std::string answer = h->Call('K', List({"2", "2", kPrinter, "", "files", List({a, b, c})})).result;
  EXPECT_EQ(vplug::ToBraces(answer), vplug::ToBraces(List({"2", "2", kPrinter})));
  EXPECT_EQ(Count(Output(), "%%Page:"), 1);
  EXPECT_EQ(vplug::ToBraces(h->Call('E', "").result), "{{20|20|24|96|96}}") << "the document is as it was";
  // A file that does not load ends the copy: the pages before it count.
  DeleteFileA(kPort);
  answer = h->Call('K', List({"", "", kPrinter, "", "files", List({a, TempDir() + "missing.bmp", c})})).result;
  EXPECT_EQ(vplug::ToBraces(answer), vplug::ToBraces(List({"1", "3", kPrinter})));
  EXPECT_EQ(Count(Output(), "%%Page:"), 1);
  EXPECT_EQ(h->Call('T', "").result, "1");
}

// The print dialog (a printer name of four question marks): OK prints the
// pages it holds, Cancel prints nothing. The command blocks the test
// thread, so a watcher presses the dialog's button.
TEST_F(Print, ThePrintDialogPrintsOrCancels) {
  for (int i = 0; i < 2; ++i) ASSERT_FALSE(h->Call('O', Page("dlg" + std::to_string(i) + ".bmp", 16, 16)).result.empty());
  for (int button : {IDOK, IDCANCEL}) {
    DeleteFileA(kPort);
    std::atomic<bool> pressed{false};
    std::thread watcher([&] {
      for (int i = 0; i < 3000 && !pressed; ++i) {
        HWND d = FindWindowA("#32770", "Print");
        if (d && IsWindowVisible(d)) {
          SendMessageA(GetDlgItem(d, button), BM_CLICK, 0, 0);
          pressed = true;
        }
        Sleep(10);
      }
    });
    std::string answer = h->Call('K', List({"1", "2", "????"})).result;
    watcher.join();
    ASSERT_TRUE(pressed);
    if (button == IDOK) {
      EXPECT_EQ(vplug::ToBraces(answer), vplug::ToBraces(List({"1", "2", kPrinter, kPort})));
      EXPECT_EQ(Count(Output(), "%%Page:"), 2);
    } else {
      EXPECT_EQ(answer, "");
      EXPECT_EQ(Output(), "");
    }
  }
}

TEST_F(Print, ManyRunsLeaveNothingBehind) {
  ASSERT_FALSE(h->Call('O', Page("many.bmp", 8, 8)).result.empty());
  DWORD before = GetGuiResources(GetCurrentProcess(), GR_GDIOBJECTS);
  for (int i = 0; i < 100; ++i) {
    DeleteFileA(kPort);
    ASSERT_FALSE(h->Call('K', List({"1", "1", kPrinter})).result.empty()) << i;
  }
  DWORD after = GetGuiResources(GetCurrentProcess(), GR_GDIOBJECTS);
  if (!before && !after) GTEST_SKIP() << "GetGuiResources answers 0 under Wine: the GDI count cannot be read";
  EXPECT_LE(after, before + 5);
}

std::string WinPath(std::string unixPath) {
  for (char& c : unixPath)
    if (c == '/') c = '\\';
  return "Z:" + unixPath;
}

// A program of the runtime: a page opened, a zoom of 150, View refused
// while the runtime has no window for it, a print to the default printer,
// and the runtime ending normally.
TEST_F(Print, AProgramOfTheRuntimeZoomsAndPrints) {
  std::string in = Page("runtime_print.bmp", 24, 16);
  std::string dll = vtest::ExecutableFolder() + "ZImageDLL.dll";
  std::string program = "\"" + dll + "\"@Xi,\"" + in + "\"@iO,\"150\"@iZ@Px,\"|\"@Px,\"A\"@iV@Px,\"|\"@Px," +
                        "\"" + List({"1", "1"}) + "\"@iK@Px;";
  std::string member(4, '\0');
  uint32_t n = uint32_t(program.size());
  memcpy(&member[0], &n, 4);
  member += 'C';
  member += program;
  std::string vks = TempDir() + "zimage_print_program.vks";
  ASSERT_TRUE(WriteBytes(vks, member));
  vtest::ProcessOptions o;
  o.commandLine = vtest::QuoteArgument(WinPath(VORKA_RUNTIME_EXE)) + " " + vtest::QuoteArgument(vks);
  o.timeoutMs = 60000;
  vtest::ProcessResult r = vtest::RunProcess(o);
  ASSERT_TRUE(r.started);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0u) << r.err << r.out;
  for (const vtest::MessageBoxSeen& box : r.boxes) ADD_FAILURE() << box.title << ": " << box.text;
  // The runtime prints the empty answer of View as an empty line.
  EXPECT_EQ(vplug::ToBraces(r.out), vplug::ToBraces("150|\r\n|" + List({"1", "1", kPrinter, kPort})));
  EXPECT_EQ(Count(Output(), "%%Page:"), 1);
}

// The boxes the pages' images are drawn into ("w h scale" after "x y
// translate"), in the driver's units.
std::vector<std::pair<long, long>> ImageSizes(const std::string& ps) {
  std::vector<std::pair<long, long>> sizes;
  std::istringstream in(ps);
  std::string line, before;
  while (std::getline(in, line)) {
    long x = 0, y = 0, w = 0, hh = 0;
    if (before.find(" translate") != std::string::npos && sscanf(before.c_str(), "%ld %ld translate", &x, &y) == 2 &&
        sscanf(line.c_str(), "%ld %ld scale", &w, &hh) == 2 && w > 1 && hh > 1)
      sizes.push_back({w, hh});
    before = line;
  }
  return sizes;
}

// Landscape turns the printer's page: a wide page that a portrait sheet
// narrows keeps its size across a landscape one.
TEST_F(Print, LandscapeTurnsThePrintersPage) {
  ASSERT_FALSE(h->Call('O', Page("wide.bmp", 1000, 10)).result.empty());
  std::vector<std::pair<long, long>> sizes[2];
  const char* orientation[2] = {"P", "L"};
  for (int k = 0; k < 2; ++k) {
    for (bool named : {true, false}) {
      DeleteFileA(kPort);
      std::string answer = h->Call('K', List({"1", "1", named ? kPrinter : "", orientation[k]})).result;
      ASSERT_FALSE(answer.empty()) << orientation[k] << named;
      std::string ps = Output();
      EXPECT_EQ(ps.find("%%Orientation: Landscape") != std::string::npos, k == 1) << orientation[k] << named;
      EXPECT_EQ(Count(ps, "%%Page:"), 1);
      if (named) sizes[k] = ImageSizes(ps);
    }
  }
  ASSERT_EQ(sizes[0].size(), 1u);
  ASSERT_EQ(sizes[1].size(), 1u);
  // 1000 pixels at 96 dpi are 3125 printer dots at 300 dpi: more than the
  // portrait sheet's 2329, less than the landscape sheet's 3358.
  EXPECT_LT(sizes[0][0].first, sizes[1][0].first) << sizes[0][0].first << " " << sizes[1][0].first;
  EXPECT_GT(sizes[0][0].first, 0);
}

// The prefix's default printer removed for a while, and the printer itself.
struct PrinterGone {
  bool defaultRemoved = false, printerRemoved = false;
  void RemoveDefault() {
    HKEY k = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Microsoft\\Windows NT\\CurrentVersion\\Windows", 0,
                      KEY_SET_VALUE, &k) == ERROR_SUCCESS) {
      RegDeleteValueA(k, "Device");
      RegCloseKey(k);
    }
    defaultRemoved = true;
  }
  bool RemovePrinter() {
    PRINTER_DEFAULTSA d = {nullptr, nullptr, PRINTER_ALL_ACCESS};
    HANDLE p = nullptr;
    if (!OpenPrinterA((LPSTR)kPrinter, &p, &d)) return false;
    bool ok = DeletePrinter(p) != 0;
    ClosePrinter(p);
    printerRemoved = ok;
    return ok;
  }
  ~PrinterGone() {
    std::string why;
    if ((defaultRemoved || printerRemoved) && !EnsurePrinter(&why)) ADD_FAILURE() << "printer not restored: " << why;
  }
};

bool HasDefaultPrinter() {
  PRINTDLGA pd = {};
  pd.lStructSize = sizeof pd;
  pd.Flags = PD_RETURNDEFAULT;
  if (!PrintDlgA(&pd)) return false;
  if (pd.hDevMode) GlobalFree(pd.hDevMode);
  if (pd.hDevNames) GlobalFree(pd.hDevNames);
  return true;
}

// Closes the boxes the print dialog shows while there is no printer.
struct BoxCloser {
  std::atomic<bool> stop{false};
  std::atomic<int> closed{0};
  std::thread t;
  BoxCloser() {
    t = std::thread([this] {
      while (!stop) {
        HWND d = FindWindowA("#32770", "Print");
        if (d && IsWindowVisible(d)) {
          HWND ok = GetDlgItem(d, IDOK);
          if (!ok) ok = GetDlgItem(d, IDCANCEL);
          SendMessageA(ok, BM_CLICK, 0, 0);
          ++closed;
        }
        Sleep(20);
      }
    });
  }
  ~BoxCloser() {
    stop = true;
    t.join();
  }
};

// Without a default printer the default way prints nothing and shows
// nothing; a printer by name still prints.
TEST_F(Print, WithoutADefaultPrinterTheDefaultWayPrintsNothing) {
  ASSERT_FALSE(h->Call('O', Page("nodefault.bmp", 16, 16)).result.empty());
  PrinterGone gone;
  gone.RemoveDefault();
  if (HasDefaultPrinter()) GTEST_SKIP() << "the prefix still answers a default printer without its Device value";
  DeleteFileA(kPort);
  EXPECT_EQ(h->Call('K', List({"1", "1"})).answer, 0u);
  EXPECT_EQ(h->Call('K', List({"1", "1", "", "L"})).answer, 0u);
  EXPECT_EQ(Output(), "");
  EXPECT_EQ(vplug::ToBraces(h->Call('K', List({"1", "1", kPrinter})).result), vplug::ToBraces(List({"1", "1", kPrinter})));
  EXPECT_EQ(Count(Output(), "%%Page:"), 1);
  // No box was shown: one would have held the print command until closed.
}

// With no printer at all every way answers nothing: the default, a name,
// and the print dialog (which tells the user first, in a box of its own).
TEST_F(Print, WithNoPrinterAtAllEveryWayAnswersNothing) {
  ASSERT_FALSE(h->Call('O', Page("noprinter.bmp", 16, 16)).result.empty());
  PrinterGone gone;
  ASSERT_TRUE(gone.RemovePrinter());
  DWORD needed = 0, count = 0;
  EnumPrintersA(PRINTER_ENUM_LOCAL, nullptr, 4, nullptr, 0, &needed, &count);
  if (needed) GTEST_SKIP() << "another printer is installed in this prefix";
  gone.RemoveDefault();
  DeleteFileA(kPort);
  EXPECT_EQ(h->Call('K', List({"1", "1"})).answer, 0u);
  EXPECT_EQ(h->Call('K', List({"1", "1", kPrinter})).answer, 0u);
  {
    BoxCloser closer;
    EXPECT_EQ(h->Call('K', List({"1", "1", "????"})).answer, 0u);
    EXPECT_GE(closer.closed.load(), 1) << "the system's box that asks for a printer";
  }
  EXPECT_EQ(Output(), "");
  EXPECT_EQ(h->Call('T', "").result, "1") << "the document is as it was";
}

}  // namespace
