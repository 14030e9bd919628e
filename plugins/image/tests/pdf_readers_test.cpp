// The plug-in's PDF files read by outside readers: poppler's pdfinfo,
// pdfimages -list and pdftoppm confirm the page count, each picture's size
// and encoding, and that every page renders. Wine starts a Unix program
// without waiting for it, so the reading script leaves a marker file when
// it is done.
#include <windows.h>

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures.h"
#include "plughost.h"
#include "process.h"

using namespace zit;

namespace {

const char kReaders[] = "/usr/bin/pdfimages";

std::string List(std::initializer_list<std::string> items) {
  std::string o = "\x01";
  bool first = true;
  for (const std::string& i : items) {
    if (!first) o += '\x03';
    o += i;
    first = false;
  }
  return o + "\x02";
}

std::string UnixPath(const std::string& windowsPath) {
  typedef char*(__cdecl * UnixNameFn)(const WCHAR*);
  auto fn = (UnixNameFn)(void*)GetProcAddress(GetModuleHandleA("kernel32.dll"), "wine_get_unix_file_name");
  if (!fn) return "";
  WCHAR w[MAX_PATH];
  MultiByteToWideChar(CP_ACP, 0, windowsPath.c_str(), -1, w, MAX_PATH);
  char* u = fn(w);
  if (!u) return "";
  std::string s = u;
  HeapFree(GetProcessHeap(), 0, u);
  return s;
}

struct Read {
  std::string text;
  int pages = -1;
  // Rows of pdfimages -list: "width height encoding".
  std::vector<std::string> images;
  bool rendered = false;
};

// Runs the reading script on one file and waits for its marker.
Read ReadWithPoppler(const std::string& pdf) {
  Read r;
  std::string unixPdf = UnixPath(pdf);
  EXPECT_FALSE(unixPdf.empty());
  std::string script = std::string(VORKA_IMAGE_TESTS_DIR) + "/pdf_readers.sh";
  std::string command = "Z:\\bin\\sh " + vtest::QuoteArgument(script) + " " + vtest::QuoteArgument(unixPdf);
  STARTUPINFOA si = {sizeof si};
  PROCESS_INFORMATION pi;
  std::vector<char> line(command.begin(), command.end());
  line.push_back(0);
  DeleteFileA((pdf + ".done").c_str());
  if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    ADD_FAILURE() << "cannot start " << command << ": " << GetLastError();
    return r;
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  for (int i = 0; i < 1200 && !FileExists(pdf + ".done"); ++i) Sleep(50);
  r.text = ReadBytes(pdf + ".done");
  EXPECT_FALSE(r.text.empty()) << "the reading script did not finish: " << command;
  std::istringstream in(r.text);
  std::string l;
  bool inImages = false;
  while (std::getline(in, l)) {
    if (l.compare(0, 6, "Pages:") == 0) r.pages = atoi(l.c_str() + 6);
    if (l == "== images") inImages = true;
    if (l.compare(0, 5, "-----") == 0) continue;
    if (l.compare(0, 3, "rc ") == 0) inImages = false;
    if (l == "== render rc 0") r.rendered = true;
    if (!inImages) continue;
    std::istringstream row(l);
    std::string page, num, type, width, height, color, comp, bpc, enc;
    if (row >> page >> num >> type >> width >> height >> color >> comp >> bpc >> enc && page != "page")
      r.images.push_back(width + " " + height + " " + enc);
  }
  return r;
}

class ZimagePdfReaders : public ::testing::Test {
 protected:
  void SetUp() override {
    if (GetFileAttributesA((std::string("Z:") + kReaders).c_str()) == INVALID_FILE_ATTRIBUTES)
      GTEST_SKIP() << "poppler-utils are not installed (tools/setup.sh installs them)";
    host.reset(new vplug::PluginHost());
    std::string error;
    ASSERT_TRUE(host->Load(vtest::ExecutableFolder() + "ZImageDLL.dll", &error)) << error;
    std::string writer = std::string(VORKA_ENGINES_DIR) + "/pdfwriter/QalTool.ZEditor.PDF.dll";
    for (char& c : writer)
      if (c == '/') c = '\\';
    std::string w = List({"PDF", writer});
    ASSERT_EQ(w, host->CallByName("DllLoad", w).result);
  }
  std::string Fixture(const std::string& name, const std::string& bytes) {
    std::string path = TempDir() + name;
    EXPECT_TRUE(WriteBytes(path, bytes));
    return path;
  }
  std::string Open(const std::string& v) { return host->Call('O', v).result; }
  std::string Save(const std::string& v) { return host->Call('S', v).result; }
  // The rendered pages pdftoppm wrote, each decoded.
  int RenderedPages(const std::string& pdf, int pages) {
    int n = 0;
    for (int k = 1; k <= pages; ++k) {
      Image p;
      std::string name = pdf + ".page-" + std::to_string(k) + ".png";
      if (DecodePng(ReadBytes(name), &p) && p.width > 0) ++n;
    }
    return n;
  }
  std::unique_ptr<vplug::PluginHost> host;
};

BmpShape Shape(int w, int h, uint16_t bits) {
  BmpShape s;
  s.width = w;
  s.height = h;
  s.bits = bits;
  return s;
}

// A three-page document saved to a .pdf name: three pages, the 1- and
// 8-bit pages as deflated pictures, the 24-bit one as JPEG.
TEST_F(ZimagePdfReaders, AThreePageDocument) {
  ASSERT_FALSE(Open(Fixture("readers1.bmp", MakeBmp(Shape(40, 20, 1)))).empty());
  ASSERT_FALSE(Open(Fixture("readers8.bmp", MakeBmp(Shape(32, 16, 8)))).empty());
  ASSERT_FALSE(Open(Fixture("readers24.bmp", MakeBmp(Shape(96, 48, 24)))).empty());
  std::string out = TempDir() + "readers_pages.pdf";
  ASSERT_FALSE(Save(out).empty());
  Read r = ReadWithPoppler(out);
  EXPECT_EQ(3, r.pages) << r.text;
  EXPECT_EQ((std::vector<std::string>{"40 20 image", "32 16 image", "96 48 jpeg"}), r.images) << r.text;
  EXPECT_TRUE(r.rendered) << r.text;
  EXPECT_EQ(3, RenderedPages(out, 3));
}

// The export road with a three-page 24-bit TIFF and a JPEG: four pages,
// every picture a JPEG (the TIFF's pages encoded, the JPEG file's own).
TEST_F(ZimagePdfReaders, TheExportRoadWithATiffAndAJpeg) {
  std::string out = TempDir() + "readers_road.pdf";
  ASSERT_EQ(out, Save(List({"#PDF", out})));
  std::vector<TiffPage> pages(3);
  for (uint32_t k = 0; k < 3; ++k) pages[k].seed = k, pages[k].width = 10 + k;
  EXPECT_FALSE(Open(Fixture("readers.tif", MakeTiff(pages))).empty());
  JpegShape js;
  js.width = 24;
  js.height = 16;
  EXPECT_FALSE(Open(Fixture("readers.jpg", MakeJpeg(js))).empty());
  ASSERT_EQ(L("{#PDF}"), Save(L("{#PDF}")));
  Read r = ReadWithPoppler(out);
  EXPECT_EQ(4, r.pages) << r.text;
  ASSERT_EQ(4u, r.images.size()) << r.text;
  EXPECT_EQ((std::vector<std::string>{"10 6 jpeg", "11 6 jpeg", "12 6 jpeg", "24 16 jpeg"}), r.images) << r.text;
  EXPECT_TRUE(r.rendered) << r.text;
  EXPECT_EQ(4, RenderedPages(out, 4));
}

}  // namespace
