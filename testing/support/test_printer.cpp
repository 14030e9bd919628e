/*
 * Installs a PostScript printer for the tests and reads back what is printed on it. The
 * constructor writes a description into the spooler's driver directory, registers a driver for it,
 * adds a printer whose port appends to a Unix file and makes that printer the default. Output
 * polls the same file through its Z: path, Clear truncates it, and the destructor removes both
 * printer and file. The constructor reports failure only through ready(), so that has to be
 * checked before printing.
 */
#include "test_printer.h"

#include <windows.h>
#include <winspool.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace vtest {

namespace {

constexpr char kDriver[] = "Vorka Test Printer";

std::string WindowsPath(std::string unixPath) {
  for (char& c : unixPath)
    if (c == '/') c = '\\';
  return "Z:" + unixPath;
}

// Opening with "wb" truncates the file, which Clear relies on, and keeps line ends as given. A
// file that cannot be opened is passed over silently.
void WriteFile(const std::string& path, const std::string& text) {
  if (FILE* f = fopen(path.c_str(), "wb")) {
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
  }
}

}  // namespace

// Sizes are in points. The imageable areas leave a margin of 18 on every side: for A4, 595 - 18 =
// 577 and 842 - 18 = 824. ZeroPaperPpd searches for these number strings literally, so a size
// changed here has to change there too.
const char kTestPrinterPpd[] =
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
  // The first call has no buffer and only learns the size in bytes; the second call fills a buffer
  // of that size.
  EnumPrintersA(PRINTER_ENUM_LOCAL, nullptr, 4, nullptr, 0, &needed, &count);
  if (!needed) return names;
  std::vector<BYTE> buffer(needed);
  if (!EnumPrintersA(PRINTER_ENUM_LOCAL, nullptr, 4, buffer.data(), needed, &needed, &count)) return names;
  auto* info = reinterpret_cast<PRINTER_INFO_4A*>(buffer.data());
  // The name pointers lead into the buffer itself, so the names are copied out before it is
  // released.
  for (DWORD k = 0; k < count; ++k) names.push_back(info[k].pPrinterName);
  return names;
}

namespace {

void DeletePrinterNamed(const std::string& name) {
  // Deleting a printer needs more than the default access rights. A name that cannot be opened is
  // skipped, so a printer that was never installed does no harm here.
  PRINTER_DEFAULTSA defaults = {nullptr, nullptr, PRINTER_ALL_ACCESS};
  HANDLE h = nullptr;
  if (OpenPrinterA(const_cast<char*>(name.c_str()), &h, &defaults)) {
    DeletePrinter(h);
    ClosePrinter(h);
  }
}

}  // namespace

std::string ZeroPaperPpd() {
  std::string ppd = kTestPrinterPpd;
  for (const char* size : {"595 842", "612 792", "18 18 577 824", "18 18 594 774"}) {
    // The replacement contains none of the four sizes, so the search comes to an end.
    size_t at;
    while ((at = ppd.find(size)) != std::string::npos) ppd.replace(at, strlen(size), "0 0 0 0");
  }
  return ppd;
}

TestPrinter::TestPrinter(const std::string& tag, const std::string& description) {
  // Another description gets a file and a driver name of its own, so that it does not replace the
  // standard one.
  bool described = description == kTestPrinterPpd;
  name_ = "Vorka Test " + tag;
  unixFile_ = "/tmp/vorka_print_" + std::to_string(GetCurrentProcessId()) + "_" + tag + ".ps";
  // The port appends, so output left in the file would otherwise come before the first job.
  std::remove(WindowsPath(unixFile_).c_str());
  char dir[MAX_PATH] = {};
  DWORD n = 0;
  if (!GetPrinterDriverDirectoryA(nullptr, nullptr, 1, reinterpret_cast<BYTE*>(dir), sizeof dir, &n)) return;
  std::string ppd = std::string(dir) + (described ? "\\vorkatst.ppd" : "\\vorkanone.ppd");
  WriteFile(ppd, description);
  std::string driverName = described ? kDriver : std::string(kDriver) + " Without Description";
  DRIVER_INFO_3A driver = {};
  driver.cVersion = 3;
  driver.pName = &driverName[0];
  driver.pEnvironment = const_cast<char*>("Windows NT x86");
  driver.pDriverPath = const_cast<char*>("wineps.drv");
  driver.pDataFile = &ppd[0];
  driver.pConfigFile = const_cast<char*>("wineps.drv");
  AddPrinterDriverA(nullptr, 3, reinterpret_cast<BYTE*>(&driver));
  // A printer of this name may remain from a run that ended without the destructor, and
  // AddPrinterA refuses a name that exists.
  DeletePrinterNamed(name_);
  // A port name that starts with a bar makes Wine pipe the job into a Unix command. The path
  // therefore stays in its Unix form here, while file access in this class goes through
  // WindowsPath.
  std::string port = "|cat >> " + unixFile_;
  PRINTER_INFO_2A info = {};
  info.pPrinterName = &name_[0];
  info.pPortName = &port[0];
  info.pDriverName = &driverName[0];
  info.pPrintProcessor = const_cast<char*>("WinPrint");
  info.pDatatype = const_cast<char*>("RAW");
  HANDLE h = AddPrinterA(nullptr, 2, reinterpret_cast<BYTE*>(&info));
  if (!h) return;
  ClosePrinter(h);
  ready_ = SetDefaultPrinterA(name_.c_str()) != 0;
}

TestPrinter::~TestPrinter() {
  DeletePrinterNamed(name_);
  std::remove(WindowsPath(unixFile_).c_str());
}

std::string TestPrinter::Output() const {
  std::string text;
  // Up to 100 tries 50 ms apart, about 5 s. The file is opened anew each time to see what the pipe
  // has added; when time runs out, the text so far is returned, possibly empty.
  for (int k = 0; k < 100; ++k) {
    std::ifstream f(WindowsPath(unixFile_), std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    text = s.str();
    if (!text.empty() && (text.find("%%EOF") != std::string::npos || raw_)) break;
    Sleep(50);
  }
  return text;
}

void TestPrinter::Clear() const { WriteFile(WindowsPath(unixFile_), ""); }

}  // namespace vtest
