// Printing from programs run by Vorka.exe to a test printer of our own in
// the prefix: a small PostScript description for Wine's built-in driver and
// a port that appends every job to a Unix file, read back here.
#include <windows.h>
#include <winspool.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process.h"
#include "program_output.h"
#include "vorka_program.h"

namespace {

using vtest::Shown;

constexpr char kDriver[] = "Vorka Test Printer";

const char kPpd[] =
    "*PPD-Adobe: \"4.3\"\n*FormatVersion: \"4.3\"\n*FileVersion: \"1.0\"\n*LanguageVersion: English\n"
    "*LanguageEncoding: ISOLatin1\n*PCFileName: \"VORKATST.PPD\"\n*Manufacturer: \"Vorka\"\n"
    "*Product: \"(Vorka Test)\"\n*ModelName: \"Vorka Test Printer\"\n*ShortNickName: \"Vorka Test Printer\"\n"
    "*NickName: \"Vorka Test Printer\"\n*PSVersion: \"(3010.000) 0\"\n*LanguageLevel: \"3\"\n*ColorDevice: True\n"
    "*DefaultColorSpace: RGB\n*FileSystem: False\n*Throughput: \"1\"\n*LandscapeOrientation: Plus90\n"
    "*TTRasterizer: Type42\n*DefaultResolution: 300dpi\n"
    "*OpenUI *PageSize: PickOne\n*OrderDependency: 10 AnySetup *PageSize\n*DefaultPageSize: A4\n"
    "*PageSize A4/A4: \"<</PageSize[595 842]/ImagingBBox null>>setpagedevice\"\n"
    "*PageSize Letter/Letter: \"<</PageSize[612 792]/ImagingBBox null>>setpagedevice\"\n*CloseUI: *PageSize\n"
    "*OpenUI *PageRegion: PickOne\n*OrderDependency: 10 AnySetup *PageRegion\n*DefaultPageRegion: A4\n"
    "*PageRegion A4/A4: \"<</PageSize[595 842]/ImagingBBox null>>setpagedevice\"\n"
    "*PageRegion Letter/Letter: \"<</PageSize[612 792]/ImagingBBox null>>setpagedevice\"\n*CloseUI: *PageRegion\n"
    "*DefaultImageableArea: A4\n*ImageableArea A4/A4: \"18 18 577 824\"\n"
    "*ImageableArea Letter/Letter: \"18 18 594 774\"\n*DefaultPaperDimension: A4\n"
    "*PaperDimension A4/A4: \"595 842\"\n*PaperDimension Letter/Letter: \"612 792\"\n"
    "*DefaultFont: Courier\n*Font Courier: Standard \"(002.004S)\" Standard ROM\n";

std::vector<std::string> InstalledPrinters() {
  std::vector<std::string> names;
  DWORD needed = 0, count = 0;
  EnumPrintersA(PRINTER_ENUM_LOCAL, nullptr, 4, nullptr, 0, &needed, &count);
  if (!needed) return names;
  std::vector<BYTE> buffer(needed);
  if (!EnumPrintersA(PRINTER_ENUM_LOCAL, nullptr, 4, buffer.data(), needed, &needed, &count)) return names;
  auto* info = reinterpret_cast<PRINTER_INFO_4A*>(buffer.data());
  for (DWORD k = 0; k < count; ++k) names.push_back(info[k].pPrinterName);
  return names;
}

void DeletePrinterNamed(const std::string& name) {
  PRINTER_DEFAULTSA defaults = {nullptr, nullptr, PRINTER_ALL_ACCESS};
  HANDLE h = nullptr;
  if (OpenPrinterA(const_cast<char*>(name.c_str()), &h, &defaults)) {
    DeletePrinter(h);
    ClosePrinter(h);
  }
}

// A default printer whose port appends each job to a Unix file.
class TestPrinter {
 public:
  explicit TestPrinter(const std::string& tag) {
    name_ = "Vorka Test " + tag;
    unixFile_ = "/tmp/vorka_print_" + std::to_string(GetCurrentProcessId()) + "_" + tag + ".ps";
    std::remove(vtest::WinePath(unixFile_).c_str());
    char dir[MAX_PATH] = {};
    DWORD n = 0;
    if (!GetPrinterDriverDirectoryA(nullptr, nullptr, 1, reinterpret_cast<BYTE*>(dir), sizeof dir, &n)) return;
    std::string ppd = std::string(dir) + "\\vorkatst.ppd";
    vtest::WriteText(ppd, kPpd);
    DRIVER_INFO_3A driver = {};
    driver.cVersion = 3;
    driver.pName = const_cast<char*>(kDriver);
    driver.pEnvironment = const_cast<char*>("Windows NT x86");
    driver.pDriverPath = const_cast<char*>("wineps.drv");
    driver.pDataFile = &ppd[0];
    driver.pConfigFile = const_cast<char*>("wineps.drv");
    AddPrinterDriverA(nullptr, 3, reinterpret_cast<BYTE*>(&driver));
    DeletePrinterNamed(name_);
    std::string port = "|cat >> " + unixFile_;
    PRINTER_INFO_2A info = {};
    info.pPrinterName = &name_[0];
    info.pPortName = &port[0];
    info.pDriverName = const_cast<char*>(kDriver);
    info.pPrintProcessor = const_cast<char*>("WinPrint");
    info.pDatatype = const_cast<char*>("RAW");
    HANDLE h = AddPrinterA(nullptr, 2, reinterpret_cast<BYTE*>(&info));
    if (!h) return;
    ClosePrinter(h);
    ready_ = SetDefaultPrinterA(name_.c_str()) != 0;
  }
  ~TestPrinter() {
    DeletePrinterNamed(name_);
    std::remove(vtest::WinePath(unixFile_).c_str());
  }
  bool ready() const { return ready_; }
  // What the port wrote, once the spooler's pipe has finished.
  std::string Output() const {
    std::string text;
    for (int k = 0; k < 100; ++k) {
      std::ifstream f(vtest::WinePath(unixFile_), std::ios::binary);
      std::stringstream s;
      s << f.rdbuf();
      text = s.str();
      if (!text.empty() && (text.find("%%EOF") != std::string::npos || raw_)) break;
      Sleep(50);
    }
    return text;
  }
  void expectRaw() { raw_ = true; }

 private:
  std::string name_, unixFile_;
  bool ready_ = false;
  bool raw_ = false;
};

vtest::ProcessResult RunPrinting(const std::string& name, const std::string& code) {
  std::string codeset = vtest::PackMember0("vorka_print_" + name, code);
  EXPECT_FALSE(codeset.empty());
  return vtest::RunVorka(codeset, "", {}, 30000);
}


bool Has(const std::string& text, const std::string& wanted) { return text.find(wanted) != std::string::npos; }

// The boxes the page's images are drawn into, in the driver's page
// coordinates (y downwards): "x y translate" then "w h scale" before each
// "image".
struct Box {
  long x, y, w, h;
};
std::vector<Box> ImageBoxes(const std::string& ps) {
  std::vector<Box> boxes;
  std::istringstream in(ps);
  std::string line, previous, before;
  while (std::getline(in, line)) {
    if (line.size() > 6 && line.compare(line.size() - 6, 6, " scale") == 0 && before.find(" translate") != std::string::npos) {
      Box b = {};
      // The page's own flip ("1 -1 scale") is no image.
      if (sscanf(before.c_str(), "%ld %ld translate", &b.x, &b.y) == 2 &&
          sscanf(line.c_str(), "%ld %ld scale", &b.w, &b.h) == 2 && b.w > 1 && b.h > 1)
        boxes.push_back(b);
    }
    before = line;
  }
  return boxes;
}

// OP with a document name asks the dialog (confirmed unchanged) and answers
// one copy; the bands and NP make one portrait page titled by the name.
TEST(Printing, ReportWithBandsMakesOnePage) {
  TestPrinter printer("report");
  ASSERT_TRUE(printer.ready());
  vtest::ProcessResult r = RunPrinting("report",
                               "\"Report\"@OP@Px,\";\"@Px,\"head\"@HP@Px,\";\"@Px,\"foot\"@FP,\"body\"@BP,@NP@Px,"
                               "\";\"@Px,@CP@Px,\"end\"@Px;");
  EXPECT_EQ(r.exitCode, 0u) << r.err;
  EXPECT_EQ(Shown(r.out), "{1};head;body;end");
  std::string ps = printer.Output();
  EXPECT_TRUE(Has(ps, "%%Title: Report")) << ps.substr(0, 400);
  EXPECT_TRUE(Has(ps, "%%Orientation: Portrait"));
  EXPECT_TRUE(Has(ps, "%%Pages: 1"));
  // Header at the top, footer at the bottom, the body (printed last) in
  // what they leave between them, all as wide as the page less its frame.
  std::vector<Box> boxes = ImageBoxes(ps);
  ASSERT_EQ(boxes.size(), 3u);
  const Box &head = boxes[0], &foot = boxes[1], &body = boxes[2];
  EXPECT_LT(head.y, 40);
  EXPECT_LT(head.y + head.h, body.y);
  EXPECT_LT(body.y + body.h, foot.y);
  EXPECT_EQ(head.h, foot.h);
  EXPECT_GT(body.h, 20 * head.h);
  EXPECT_EQ(head.w, body.w);
  EXPECT_EQ(head.w, foot.w);
  bool dialog = false;
  for (const vtest::MessageBoxSeen& box : r.boxes) dialog = dialog || box.title == "Print";
  EXPECT_TRUE(dialog);
}

// 'D' prints on the default printer without a dialog; a page count answers
// the range; 'L' turns the page.
TEST(Printing, DefaultPrinterLandscapeWithPages) {
  TestPrinter printer("landscape");
  ASSERT_TRUE(printer.ready());
  vtest::ProcessResult r = RunPrinting("landscape", "{\"Wide\",\"3\",\"L\",\"D\"}@OP@Px,\"x\"@BP,@CP,\"end\"@Px;");
  EXPECT_EQ(Shown(r.out), "{1|1|3}end") << r.err;
  EXPECT_TRUE(r.boxes.empty());
  std::string ps = printer.Output();
  EXPECT_TRUE(Has(ps, "%%Title: Wide"));
  EXPECT_TRUE(Has(ps, "%%Orientation: Landscape"));
}

// Raw mode spools exactly the bytes of the writes, NUL included.
TEST(Printing, RawModeSpoolsTheBytes) {
  TestPrinter printer("raw");
  ASSERT_TRUE(printer.ready());
  printer.expectRaw();
  vtest::ProcessResult r = RunPrinting("raw", "{\"Raw\",\"\",\"R\",\"D\"}@OP,\"abc\"@HP,\"d\\x00e\"@BP,\"fgh\"@FP,@CP,\"end\"@Px;");
  EXPECT_EQ(Shown(r.out), "end") << r.err;
  EXPECT_EQ(printer.Output(), std::string("abcd\0efgh", 9));
}

// A second OP while a job is open raises 61; band built-ins without a job
// do nothing and keep the working value.
TEST(Printing, JobRules) {
  TestPrinter printer("rules");
  ASSERT_TRUE(printer.ready());
  vtest::ProcessResult r = RunPrinting("no_job", "\"keep\"@BP@Px,\"kept\"@HP@Px,@NP,\"end\"@Px;");
  EXPECT_EQ(Shown(r.out), "keepkeptend");
  r = RunPrinting("twice", "1@Zi,\"\\x00\"@Zh$2~$1@LE@Px,\"|\"@Px,{\"a\",\"\",\"P\",\"D\"}@OP,{\"b\",\"\",\"P\",\"D\"}@OP;");
  EXPECT_TRUE(Has(r.out, "{61")) << Shown(r.out);
}

// Without any printer OP answers empty and later prints do nothing.
TEST(Printing, NoPrinterAnswersEmpty) {
  if (!InstalledPrinters().empty()) GTEST_SKIP() << "a printer is installed in this prefix";
  vtest::ProcessResult r = RunPrinting("none", "{\"x\",\"\",\"P\",\"D\"}@OP@Px,\";\"@Px,\"b\"@BP@Px,@CP,\"end\"@Px;");
  EXPECT_EQ(Shown(r.out), ";bend");
}

}  // namespace
