// PDF export through the plug-in with the project's own test writer (a
// stand-in of the outside writer that writes real PDF): a save of document
// pages, the {#PDF|path} road that collects loaded pages, and the failures.
// The PDFs are read back here: cross-reference offsets, page count, the
// drawn sizes and each picture's size, colour space, filter and samples.
#include <windows.h>

#include <gtest/gtest.h>
#include <zlib.h>

#include <memory>

#include "fixtures.h"
#include "foldkeep/ztool.h"
#include "plughost.h"
#include "process.h"

using namespace zit;

namespace {

const std::string kEngines = VORKA_ENGINES_DIR;

std::string Win(std::string p) {
  for (char& c : p)
    if (c == '/') c = '\\';
  return p;
}
std::string Writer() { return Win(kEngines + "/pdfwriter/QalTool.ZEditor.PDF.dll"); }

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

struct PdfImage {
  uint32_t width = 0, height = 0;
  std::string space, filter, data;
};
struct Pdf {
  bool ok = false;
  int pages = 0;
  std::vector<PdfImage> images;
  std::vector<std::string> draws;  // "w h" of each picture drawn
};

uint32_t NumberAfter(const std::string& s, size_t from, const std::string& key) {
  size_t at = s.find(key, from);
  return at == std::string::npos ? 0 : uint32_t(strtoul(s.c_str() + at + key.size(), nullptr, 10));
}
std::string NameAfter(const std::string& s, size_t from, const std::string& key) {
  size_t at = s.find(key, from);
  if (at == std::string::npos) return "";
  at += key.size();
  size_t end = s.find_first_of(" >\n", at + 1);
  return s.substr(at, end - at);
}

Pdf ReadPdf(const std::string& s) {
  Pdf p;
  if (s.compare(0, 5, "%PDF-") != 0) return p;
  size_t sx = s.rfind("startxref\n");
  if (sx == std::string::npos) return p;
  size_t xref = strtoul(s.c_str() + sx + 10, nullptr, 10);
  if (s.compare(xref, 5, "xref\n") != 0) return p;
  uint32_t count = NumberAfter(s, xref, "xref\n0 ");
  size_t at = s.find('\n', xref + 5) + 1 + 20;  // past the free entry
  for (uint32_t k = 1; k < count; ++k, at += 20) {
    size_t offset = strtoul(s.c_str() + at, nullptr, 10);
    std::string head = std::to_string(k) + " 0 obj";
    if (s.compare(offset, head.size(), head) != 0) return p;
  }
  for (size_t i = s.find("/Type /Page "); i != std::string::npos; i = s.find("/Type /Page ", i + 1)) ++p.pages;
  for (size_t i = s.find("/Subtype /Image"); i != std::string::npos; i = s.find("/Subtype /Image", i + 1)) {
    PdfImage m;
    m.width = NumberAfter(s, i, "/Width ");
    m.height = NumberAfter(s, i, "/Height ");
    m.space = NameAfter(s, i, "/ColorSpace ");
    m.filter = NameAfter(s, i, "/Filter ");
    uint32_t length = NumberAfter(s, i, "/Length ");
    size_t data = s.find("stream\n", i) + 7;
    m.data = s.substr(data, length);
    p.images.push_back(m);
  }
  for (size_t i = s.find("q "); i != std::string::npos; i = s.find("q ", i + 1)) {
    if (s.compare(i, 2, "q ") != 0 || s.find(" cm /Im", i) == std::string::npos) continue;
    uint32_t w = uint32_t(strtoul(s.c_str() + i + 2, nullptr, 10));
    size_t z = s.find(" 0 0 ", i);
    uint32_t h = uint32_t(strtoul(s.c_str() + z + 5, nullptr, 10));
    p.draws.push_back(std::to_string(w) + " " + std::to_string(h));
  }
  p.ok = true;
  return p;
}

std::string Inflate(const std::string& z, size_t expected) {
  std::string out(expected, '\0');
  uLongf n = uLongf(expected);
  if (uncompress((Bytef*)&out[0], &n, (const Bytef*)z.data(), uLong(z.size())) != Z_OK) return "";
  out.resize(n);
  return out;
}

void ExpectSamples(const PdfImage& m, const Image& e, const char* what) {
  ASSERT_EQ(e.width, m.width) << what;
  ASSERT_EQ(e.height, m.height) << what;
  bool grey = m.space == "/DeviceGray";
  size_t n = size_t(e.width) * e.height;
  std::string samples = Inflate(m.data, n * (grey ? 1 : 3));
  ASSERT_EQ(n * (grey ? 1 : 3), samples.size()) << what;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* q = (const uint8_t*)samples.data() + i * (grey ? 1 : 3);
    uint32_t c = grey ? q[0] * 0x010101u : uint32_t(q[0]) << 16 | uint32_t(q[1]) << 8 | q[2];
    ASSERT_EQ(e.rgb[i], c) << what << " at " << i;
  }
}

struct ZimagePdf : testing::Test {
  void SetUp() override {
    host.reset(new vplug::PluginHost());
    std::string error;
    ASSERT_TRUE(host->Load(vtest::ExecutableFolder() + "ZImageDLL.dll", &error)) << error;
  }
  bool BindWriter() {
    std::string w = List({"PDF", Writer()});
    return host->CallByName("DllLoad", w).result == w;
  }
  std::string Fixture(const std::string& name, const std::string& bytes) {
    std::string path = TempDir() + name;
    EXPECT_TRUE(WriteBytes(path, bytes));
    return path;
  }
  std::string Open(const std::string& v) { return host->Call('O', v).result; }
  std::string Save(const std::string& v) { return host->Call('S', v).result; }
  uint32_t Count() { return uint32_t(atoi(host->Call('T', "").result.c_str())); }
  std::unique_ptr<vplug::PluginHost> host;
};

BmpShape Shape(int w, int h, uint16_t bits) {
  BmpShape s;
  s.width = w;
  s.height = h;
  s.bits = bits;
  return s;
}

// A save to a .pdf name: one PDF page per document page, 1- and 8-bit
// pages as PNG (deflated samples in the PDF), 24-bit ones as JPEG, each
// drawn at its physical size on the 72-dpi writer.
TEST_F(ZimagePdf, SavingPagesWritesOnePdfPageEach) {
  ASSERT_TRUE(BindWriter());
  Image one, eight;
  ASSERT_FALSE(Open(Fixture("pdf1.bmp", MakeBmp(Shape(40, 20, 1), &one))).empty());
  ASSERT_FALSE(Open(Fixture("pdf8.bmp", MakeBmp(Shape(32, 16, 8), &eight))).empty());
  ASSERT_FALSE(Open(Fixture("pdf24.bmp", MakeBmp(Shape(96, 48, 24)))).empty());
  std::string out = TempDir() + "pages.pdf";
  ASSERT_FALSE(Save(out).empty());
  EXPECT_EQ(3u, Count()) << "the document keeps its pages";
  Pdf p = ReadPdf(ReadBytes(out));
  ASSERT_TRUE(p.ok) << "a well-formed file with valid cross-references";
  EXPECT_EQ(3, p.pages);
  ASSERT_EQ(3u, p.images.size());
  EXPECT_EQ((std::vector<std::string>{"30 15", "24 12", "72 36"}), p.draws) << "96 dpi on a 72-dpi device";
  EXPECT_EQ("/FlateDecode", p.images[0].filter);
  EXPECT_EQ("/FlateDecode", p.images[1].filter);
  EXPECT_EQ("/DCTDecode", p.images[2].filter);
  EXPECT_EQ(96u, p.images[2].width);
  EXPECT_EQ("\xFF\xD8", p.images[2].data.substr(0, 2));
  // The paletted pages' samples are their pixels' colours.
  ExpectSamples(p.images[0], one, "1-bit page");
  ExpectSamples(p.images[1], eight, "8-bit page");

  // One page of the range form.
  std::string second = TempDir() + "second.pdf";
  ASSERT_FALSE(Save(List({second, "1"})).empty());
  p = ReadPdf(ReadBytes(second));
  EXPECT_EQ(1, p.pages);
  ASSERT_EQ(1u, p.images.size());
  EXPECT_EQ(32u, p.images[0].width);
}

// An A4 page at 300 dpi on the writer's 612 x 792 page: the height limits
// first, the width follows (560 x 792).
TEST_F(ZimagePdf, ALargePageShrinksToTheWritersPage) {
  ASSERT_TRUE(BindWriter());
  ASSERT_FALSE(Open(Fixture("a4.bmp", MakeBmp(Shape(2480, 3508, 1)))).empty());
  host->Call('U', L("{|||300|300}"));
  std::string out = TempDir() + "a4.pdf";
  ASSERT_FALSE(Save(out).empty());
  Pdf p = ReadPdf(ReadBytes(out));
  ASSERT_TRUE(p.ok);
  EXPECT_EQ((std::vector<std::string>{"560 792"}), p.draws);
}

// {#PDF|path} collects every loaded page (a 3-page TIFF, a PNG and a JPEG,
// whose own bytes go in) and leaves the document as it was; {#PDF} writes.
TEST_F(ZimagePdf, TheExportRoadCollectsLoadedPages) {
  ASSERT_TRUE(BindWriter());
  ASSERT_FALSE(Open(Fixture("mine.bmp", MakeBmp(Shape(2, 2, 24)))).empty());
  EXPECT_EQ("", Save(L("{#PDF}"))) << "no export open";
  std::string out = TempDir() + "collected.pdf";
  ASSERT_EQ(out, Save(List({"#PDF", out})));
  EXPECT_EQ("", Save(List({"#PDF", TempDir() + "other.pdf"}))) << "one export at a time";
  std::vector<TiffPage> pages(3);
  for (uint32_t k = 0; k < 3; ++k) pages[k].seed = k, pages[k].width = 10 + k;
  EXPECT_FALSE(Open(Fixture("collect.tif", MakeTiff(pages))).empty());
  PngShape ps;
  EXPECT_FALSE(Open(Fixture("collect.png", MakePng(ps))).empty());
  JpegShape js;
  js.width = 24;
  js.height = 16;
  std::string jpeg = MakeJpeg(js);
  EXPECT_FALSE(Open(Fixture("collect.jpg", jpeg)).empty());
  EXPECT_EQ(1u, Count()) << "the pages went into the export";
  EXPECT_EQ(L("{#PDF}"), Save(L("{#PDF}")));
  EXPECT_EQ("", Save(L("{#PDF}"))) << "closed";
  Pdf p = ReadPdf(ReadBytes(out));
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(5, p.pages);
  ASSERT_EQ(5u, p.images.size());
  for (uint32_t k = 0; k < 3; ++k) EXPECT_EQ(10 + k, p.images[k].width);
  EXPECT_EQ("/DCTDecode", p.images[4].filter);
  EXPECT_EQ(jpeg, p.images[4].data) << "the JPEG file's own bytes";
  EXPECT_EQ("18 12", p.draws[4]);
  // Loading works normally again.
  EXPECT_FALSE(Open(Fixture("after.png", MakePng(ps))).empty());
  EXPECT_EQ(2u, Count());
}

// Both roads write "KxEF\\" targets as cipher text that reads back whole.
TEST_F(ZimagePdf, EncryptedTargets) {
  ASSERT_TRUE(BindWriter());
  ASSERT_FALSE(Open(Fixture("secret.bmp", MakeBmp(Shape(16, 8, 24)))).empty());
  const std::string saved = "KxEF\\zimage_saved.pdf", collected = "KxEF\\zimage_collected.pdf";
  ASSERT_FALSE(Save(saved).empty());
  ASSERT_EQ(collected, Save(List({"#PDF", collected})));
  ASSERT_FALSE(Open(Fixture("secret2.bmp", MakeBmp(Shape(8, 8, 8)))).empty());
  ASSERT_EQ(L("{#PDF}"), Save(L("{#PDF}")));
  ZToolInitialize(0);
  for (const std::string& name : {saved, collected}) {
    HANDLE f = ZToolCreateFileA(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, f) << name;
    std::string bytes(1 << 20, '\0');
    DWORD got = 0;
    ZToolReadFile(f, &bytes[0], DWORD(bytes.size()), &got, nullptr);
    ZToolCloseHandle(f);
    bytes.resize(got);
    Pdf p = ReadPdf(bytes);
    EXPECT_TRUE(p.ok) << name;
    EXPECT_EQ(1, p.pages) << name;
    EXPECT_TRUE(ZToolDeleteFileA(name.c_str())) << name;
  }
  ZToolCleanup();
}

// Without a writer (none beside the plug-in, or one missing an entry)
// nothing opens and nothing is written; a writer that stops half-way is a
// failed save that leaves the existing file.
TEST_F(ZimagePdf, FailuresLeaveNoExportAndNoFile) {
  ASSERT_FALSE(Open(Fixture("page.bmp", MakeBmp(Shape(8, 8, 24)))).empty());
  std::string out = TempDir() + "never.pdf";
  DeleteFileA(out.c_str());
  EXPECT_EQ("", host->CallByName("DllLoad", List({"PDF", Win(kEngines + "/broken/QalTool.ZEditor.PDF.dll")})).result);
  EXPECT_EQ("", Save(List({"#PDF", out})));
  EXPECT_EQ("", Save(out));
  EXPECT_FALSE(FileExists(out));
  EXPECT_FALSE(Open(Fixture("still.png", MakePng(PngShape()))).empty());
  EXPECT_EQ(2u, Count()) << "loading is not diverted";

  ASSERT_TRUE(BindWriter());
  ASSERT_FALSE(Open(Fixture("noisy.bmp", MakeBmp(Shape(600, 400, 24)))).empty());
  std::string kept = TempDir() + "kept.pdf";
  ASSERT_FALSE(Save(List({kept, "2"})).empty());
  std::string good = ReadBytes(kept);
  ASSERT_TRUE(ReadPdf(good).ok);
  ASSERT_GT(good.size(), 65536u) << "more than one part of the copy";
  SetEnvironmentVariableA("PDFSTANDIN_STOP_EXPORT", "1");
  EXPECT_EQ("", Save(List({kept, "2"}))) << "the writer stopped after its first part";
  SetEnvironmentVariableA("PDFSTANDIN_STOP_EXPORT", nullptr);
  EXPECT_EQ(good, ReadBytes(kept)) << "a failed save leaves the file as it was";
}

// An export to a path that cannot be written opens nothing: pages load into
// the document, {#PDF} finds no export, and a good path opens afterwards.
TEST_F(ZimagePdf, AnUnwritableExportPathOpensNothing) {
  ASSERT_TRUE(BindWriter());
  for (const std::string& bad : {std::string("Z:\\no\\such\\folder\\x.pdf"), TempDir(), std::string("")}) {
    EXPECT_EQ("", Save(List({"#PDF", bad}))) << bad;
    EXPECT_EQ("", Save(L("{#PDF}"))) << bad << ": no export open";
  }
  ASSERT_FALSE(Open(Fixture("unwritable.bmp", MakeBmp(Shape(6, 4, 24)))).empty());
  EXPECT_EQ(1u, Count()) << "the page went into the document";
  std::string out = TempDir() + "after_unwritable.pdf";
  ASSERT_EQ(out, Save(List({"#PDF", out})));
  ASSERT_FALSE(Open(Fixture("unwritable2.bmp", MakeBmp(Shape(6, 4, 24)))).empty());
  ASSERT_EQ(L("{#PDF}"), Save(L("{#PDF}")));
  Pdf p = ReadPdf(ReadBytes(out));
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(1, p.pages);
  EXPECT_EQ(1u, Count());
}

}  // namespace

namespace {

// An annotated page goes into the PDF with its annotations drawn in; the
// document's page keeps them apart and its pixels as they were.
TEST_F(ZimagePdf, AnnotationsAreBurntIntoThePdfOnly) {
  ASSERT_TRUE(BindWriter());
  Image eight;
  ASSERT_FALSE(Open(Fixture("pdfa8.bmp", MakeBmp(Shape(32, 16, 8), &eight))).empty());
  std::string m = List({List({"Rectangle", "Dark", "None", "300", "300", "900", "1500", "144", "0", "0", ""})});
  ASSERT_EQ(host->Call('M', m).result, m);
  std::string out = TempDir() + "annotated.pdf";
  ASSERT_FALSE(Save(out).empty());
  EXPECT_EQ(host->Call('M', "").result, m) << "the page keeps its annotations";
  EXPECT_EQ(1u, Count());
  Pdf p = ReadPdf(ReadBytes(out));
  ASSERT_EQ(1u, p.images.size());
  bool grey = p.images[0].space == "/DeviceGray";
  size_t n = 32 * 16;
  std::string samples = Inflate(p.images[0].data, n * (grey ? 1 : 3));
  ASSERT_EQ(samples.size(), n * (grey ? 1 : 3));
  size_t inside = 0, outside = 0;
  for (uint32_t y = 0; y < 16; ++y)
    for (uint32_t x = 0; x < 32; ++x) {
      size_t i = size_t(y) * 32 + x;
      const uint8_t* q = (const uint8_t*)samples.data() + i * (grey ? 1 : 3);
      uint32_t c = grey ? q[0] * 0x010101u : uint32_t(q[0]) << 16 | uint32_t(q[1]) << 8 | q[2];
      bool box = x >= 4 && x < 20 && y >= 4 && y < 12;
      (box ? inside : outside) += c != eight.rgb[i];
    }
  EXPECT_GT(inside, 20u) << "the outline is in the PDF's picture";
  EXPECT_EQ(outside, 0u);
  Image now;
  ASSERT_TRUE(CurrentPage(*host, &now));
  EXPECT_EQ(now.rgb, eight.rgb) << "the document's page is not burnt";
}

}  // namespace
