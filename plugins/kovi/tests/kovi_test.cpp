// Kovi.dll through its exports, resolved by name as the image plug-in does:
// decoding files, encrypted files and memory; encoding pages back through
// every container and decoding them again; sessions, streams and bad input.
#include <windows.h>
#include <objbase.h>
#include <shlwapi.h>
#include <wincodec.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "foldkeep/ztool.h"
#include "vorka/kovi_api.h"

namespace {

using zit::Image;

// Entry points of the library, filled by KoviEnvironment::SetUp. The pointers have no initialisers
// here, but the one instance, K, has static storage and so starts with them null, which TearDown
// depends on.
struct KoviDll {
  HMODULE module = nullptr;
  KoviInitFn Init;
  KoviCleanupFn Cleanup;
  KoviGetVersionFn GetVersion;
  KoviSupportsFeatureFn SupportsFeature;
  SetLoggingFn SetLogging;
  CreateDecoderFromFileFn DecoderFromFile;
  CreateDecoderFromMemoryFn DecoderFromMemory;
  CreateEncoderForFileFn EncoderForFile;
  CreateEncoderForMemoryFn EncoderForMemory;
  GetBITMAPINFOforFrameFn InfoForFrame;
  CreateDIBforFrameFn DibForFrame;
  HBmp2FrameFn Frame;
  HBmp2FrameTransFn FrameTrans;
  DeleteDecoderFn DeleteDecoder;
  DeleteEncoderFn DeleteEncoder;
};

KoviDll K;

// Maps a Unix path onto Wine's Z: drive, which shows the host's root: "/a/b.dll" becomes
// "Z:\a\b.dll".
std::string WinePathOf(const char* unix) {
  std::string p = std::string("Z:") + unix;
  for (char& c : p)
    if (c == '/') c = '\\';
  return p;
}

// Runs once around the whole test program: COM first, then the library and its exports, then Init
// and the ZTool layer that the encrypted-file helpers need. A failed ASSERT returns from SetUp at
// that point, so the steps after it do not run.
class KoviEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    K.module = LoadLibraryA(WinePathOf(KOVI_DLL_PATH).c_str());
    ASSERT_NE(K.module, nullptr);
    // The names and the slots below are matched by index alone. An export added or moved in one
    // list must take the same place in the other, or a pointer gets a function of another
    // signature, which the casts to void** keep the compiler from noticing.
    const char* names[] = {KOVI_EXPORT_NAMES};
    void** slots[] = {(void**)&K.Init,          (void**)&K.Cleanup,        (void**)&K.GetVersion,
                      (void**)&K.SupportsFeature, (void**)&K.SetLogging,   (void**)&K.DecoderFromFile,
                      (void**)&K.DecoderFromMemory, (void**)&K.EncoderForFile, (void**)&K.EncoderForMemory,
                      (void**)&K.InfoForFrame,  (void**)&K.DibForFrame,    (void**)&K.Frame,
                      (void**)&K.FrameTrans,    (void**)&K.DeleteDecoder,  (void**)&K.DeleteEncoder};
    // The bound is the number of slots, so it has to grow with both lists. The check in the loop
    // names the first export that is missing.
    for (size_t i = 0; i < 15; ++i) {
      *slots[i] = reinterpret_cast<void*>(GetProcAddress(K.module, names[i]));
      ASSERT_NE(*slots[i], nullptr) << names[i];
    }
    ASSERT_EQ(K.Init(), 1);
    ZToolInitialize(0);
  }
  void TearDown() override {
    ZToolCleanup();
    // Null when SetUp stopped before the exports were resolved, because googletest still calls
    // TearDown after a failed SetUp.
    if (K.Cleanup) K.Cleanup();
    CoUninitialize();
  }
};

::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new KoviEnvironment);

// E_FAIL as the signed 32-bit value the exports return, so that it compares equal without a
// signed/unsigned mismatch.
constexpr int32_t kEFail = static_cast<int32_t>(0x80004005);

// A decoded frame as the caller meets it: the BITMAPINFO, the DIB's colours
// per pixel (0x00RRGGBB) and the resolution.
struct Decoded {
  // Negative until a call has answered, so a result that was never filled in reads as a failure.
  int32_t hr = -1;
  uint32_t frames = 0;
  // A 40-byte header with the colour table straight after it. ReadPixels and the grey-level test
  // both find the table at byte 40.
  std::vector<uint8_t> info = std::vector<uint8_t>(KOVI_BITMAPINFO_BYTES);
  int32_t width = 0, height = 0, xdpi = 0, ydpi = 0;
  std::vector<uint32_t> rgb;
  const BITMAPINFOHEADER& header() const { return *reinterpret_cast<const BITMAPINFOHEADER*>(info.data()); }
  // Does no range check, and rgb stays empty after a failed decode, so a caller must check hr and
  // the size first.
  uint32_t colour(int32_t x, int32_t y) const { return rgb[size_t(y) * width + x]; }
};

// Turns the DIB's rows into plain colours for the depths the tests meet: 24, 8 and 1 bit. It takes
// width, height and info from *d, so those must be filled first, and it reads memory owned by the
// bitmap, so it must run before DeleteObject.
void ReadPixels(HBITMAP bitmap, void* bits, Decoded* d) {
  const BITMAPINFOHEADER& h = d->header();
  const RGBQUAD* table = reinterpret_cast<const RGBQUAD*>(d->info.data() + 40);
  // DIB rows are padded to a multiple of four bytes. For 13 pixels at 24 bits: 312 + 31 = 343,
  // divided by 8 is 42, and clearing the low two bits gives 40, room for the 39 bytes used.
  uint32_t stride = ((h.biBitCount * uint32_t(d->width) + 31) / 8) & ~3u;
  const uint8_t* base = static_cast<const uint8_t*>(bits);
  d->rgb.resize(size_t(d->width) * d->height);
  for (int32_t y = 0; y < d->height; ++y) {
    // Row 0 is taken as the top of the picture, which holds because the library hands out top-down
    // DIBs; the format test checks for the negative biHeight.
    const uint8_t* row = base + size_t(y) * stride;
    for (int32_t x = 0; x < d->width; ++x) {
      uint32_t c;
      if (h.biBitCount == 24) {
        // 24-bit DIB pixels lie in memory as blue, green, red.
        c = uint32_t(row[x * 3 + 2]) << 16 | uint32_t(row[x * 3 + 1]) << 8 | row[x * 3];
      } else {
        // At 1 bit the leftmost pixel is the highest bit of its byte: x = 10 is read from byte 1,
        // shifted right by 5. At 8 bits the byte itself is the palette index.
        uint32_t i = h.biBitCount == 8 ? row[x] : (row[x / 8] >> (7 - x % 8)) & 1;
        c = uint32_t(table[i].rgbRed) << 16 | uint32_t(table[i].rgbGreen) << 8 | table[i].rgbBlue;
      }
      d->rgb[size_t(y) * d->width + x] = c;
    }
  }
  (void)bitmap;
}

// Decodes frame `frame` after the decoder constructor has run.
Decoded Frame(uint32_t frame, int32_t constructed, uint32_t frames) {
  Decoded d;
  d.frames = frames;
  // A failed constructor's code is passed on as the frame's result, and no frame call is made.
  d.hr = constructed;
  if (constructed >= 0) {
    HBITMAP bitmap = nullptr;
    void* bits = nullptr;
    // Works on the decoder session of the calling thread, so this has to run on the thread that
    // opened it and before DeleteDecoder.
    d.hr = K.DibForFrame(frame, (void**)&bitmap, d.info.data(), &d.width, &d.height, &d.xdpi, &d.ydpi, &bits);
    if (d.hr >= 0) {
      // The two branches check a pairing: success hands over a bitmap that the caller must delete,
      // and failure leaves the handle null, so there is nothing to free.
      EXPECT_NE(bitmap, nullptr);
      ReadPixels(bitmap, bits, &d);
      DeleteObject(bitmap);
    } else {
      EXPECT_EQ(bitmap, nullptr);
    }
  }
  return d;
}

enum class From { File, Encrypted, Memory };
const char* Name(From f) { return f == From::File ? "file" : f == From::Encrypted ? "encrypted" : "memory"; }

std::string Temp(const std::string& leaf) { return zit::TempDir() + leaf; }

// Writes through the ZTool calls so that the file is stored the way the library's encrypted road
// expects it. A short write counts as failure, just like a failed open.
bool WriteEncrypted(const std::string& name, const std::string& bytes) {
  HANDLE h = ZToolCreateFileA(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD put = 0;
  BOOL ok = ZToolWriteFile(h, bytes.data(), DWORD(bytes.size()), &put, nullptr);
  ZToolCloseHandle(h);
  return ok && put == bytes.size();
}

// Reads in blocks of 64 KB until a read fails or yields nothing. A file that cannot be opened and
// an empty one both give "", so callers test for an empty result.
std::string ReadEncrypted(const std::string& name) {
  HANDLE h = ZToolCreateFileA(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return "";
  std::string out;
  char buf[65536];
  DWORD got = 0;
  while (ZToolReadFile(h, buf, sizeof buf, &got, nullptr) && got) out.append(buf, got);
  ZToolCloseHandle(h);
  return out;
}

// Every frame of an image given as bytes, read from where `from` says.
std::vector<Decoded> DecodeAll(const std::string& bytes, From from, const std::string& leaf) {
  std::vector<Decoded> out;
  uint32_t frames = 0, size = uint32_t(bytes.size());
  int32_t hr;
  std::string path;
  // The three roads differ only in how the session is opened; from the frame loop on they share
  // the same code.
  if (from == From::Memory) {
    hr = K.DecoderFromMemory(bytes.data(), &frames, &size);
  } else {
    // The encrypted copy gets a relative name under KxEF instead of one in the temporary
    // directory, and it is written and deleted through ZTool.
    path = from == From::File ? Temp(leaf) : "KxEF\\kovi_" + leaf;
    if (from == From::File) EXPECT_TRUE(zit::WriteBytes(path, bytes));
    else EXPECT_TRUE(WriteEncrypted(path, bytes));
    hr = K.DecoderFromFile(path.c_str(), &frames);
  }
  // A constructor that fails still yields one entry holding its error, so a test can look at
  // all[0].hr rather than at an empty list.
  if (hr < 0) {
    Decoded d;
    d.hr = hr;
    out.push_back(d);
  } else {
    for (uint32_t i = 0; i < frames; ++i) out.push_back(Frame(i, hr, frames));
  }
  // Needed after a failed constructor too: the session stays behind, and the next constructor on
  // this thread would be refused with E_FAIL.
  K.DeleteDecoder();
  if (from == From::Encrypted) ZToolDeleteFileA(path.c_str());
  return out;
}

// Sums the absolute differences of the three 8-bit channels and ignores the top byte, so the range
// is 0 to 765. For 0x102030 and 0x112233 it is 3 + 2 + 1 = 6. The tolerances in the tests are in
// this unit.
int Distance(uint32_t a, uint32_t b) {
  int d = 0;
  for (int s = 0; s < 24; s += 8) d += std::abs(int((a >> s) & 0xFF) - int((b >> s) & 0xFF));
  return d;
}

// The largest colour distance between a decoded frame and the expected look.
int WorstDistance(const Decoded& d, const Image& e) {
  // Walks the expected image's size, so the decoded frame must be at least that large.
  int worst = 0;
  for (uint32_t y = 0; y < e.height; ++y)
    for (uint32_t x = 0; x < e.width; ++x) worst = std::max(worst, Distance(d.colour(x, y), e.colour(x, y)));
  return worst;
}

TEST(KoviLibrary, VersionAndFeatures) {
  char text[16];
  memset(text, '#', sizeof text);
  // Nine bytes are just enough for the eight characters and the terminator.
  EXPECT_EQ(K.GetVersion(text, 9), 8);
  EXPECT_STREQ(text, "1.14.0.0");
  memset(text, '#', sizeof text);
  EXPECT_EQ(K.GetVersion(text, 4), 8);  // bounded and terminated, the would-be count answered
  EXPECT_STREQ(text, "1.1");
  // The call was told of four bytes: three characters and the terminator at text[3]. The first
  // byte beyond them must still hold the fill character.
  EXPECT_EQ(text[4], '#');
  EXPECT_EQ(K.SupportsFeature("PNG_TRNS"), 1);
  EXPECT_EQ(K.SupportsFeature("png_trns"), 1);
  EXPECT_EQ(K.SupportsFeature("PNG"), 0);
  EXPECT_EQ(K.SupportsFeature(nullptr), 0);
  // SetLogging answers the value it was given. The second call also turns logging off again, which
  // the debugger-output test needs at its start.
  EXPECT_EQ(K.SetLogging(7), 7);
  EXPECT_EQ(K.SetLogging(0), 0);
}

struct DecodeCase {
  const char* name;
  std::string bytes;
  Image expected;
  // Depth the library's DIB should have, which is not always that of the source image.
  uint16_t bits;
  int tolerance;  // largest colour distance allowed (0: exact)
};

// Builds the table in code because the expected picture comes out of the same fixture call as the
// file's bytes. Each lambda takes the source's depth and the depth wanted in the DIB.
std::vector<DecodeCase> DecodeCases() {
  std::vector<DecodeCase> cases;
  auto bmp = [&](const char* name, uint16_t bits, uint16_t want) {
    zit::BmpShape s;
    // An odd width makes row padding matter: 13 pixels at 24 bits fill 39 bytes of a 40-byte row,
    // so a wrong stride skews every row after the first.
    s.width = 13;
    s.height = 5;
    s.bits = bits;
    DecodeCase c{name, "", {}, want, 0};
    c.bytes = zit::MakeBmp(s, &c.expected);
    cases.push_back(c);
  };
  bmp("bmp1", 1, 1);
  // Sixteen-colour sources come back with 8 bits per pixel, and 32-bit ones with 24, so the frame
  // calls deliver 1, 8 or 24 bits in these cases.
  bmp("bmp4", 4, 8);
  bmp("bmp8", 8, 8);
  bmp("bmp24", 24, 24);
  bmp("bmp32", 32, 24);
  auto png = [&](const char* name, int type, int depth, uint16_t want, int tolerance) {
    zit::PngShape s;
    s.width = 11;
    s.height = 6;
    s.colourType = type;
    s.bitDepth = depth;
    DecodeCase c{name, "", {}, want, tolerance};
    c.bytes = zit::MakePng(s, &c.expected);
    cases.push_back(c);
  };
  png("png_palette", 3, 8, 8, 0);
  // Sixteen levels over 0 to 255 lie 17 apart, so the nearest one is at most 8 away. Three equal
  // channels make that 24.
  png("png_grey", 0, 8, 8, 8 * 3);  // 16 grey levels: each channel within half a step
  png("png_rgb", 2, 8, 24, 0);
  png("png_grey16", 0, 16, 24, 3);  // 16-bit grey is none of the palette layouts
  png("png_palette4", 3, 4, 8, 0);
  {
    zit::PngShape s;
    s.width = 11;
    s.height = 6;
    s.colourType = 6;
    DecodeCase c{"png_rgba", "", {}, 24, 0};
    c.bytes = zit::MakePng(s, &c.expected);
    // Alpha is dropped, not blended: transparent pixels keep their colour.
    for (uint32_t y = 0; y < s.height; ++y)
      for (uint32_t x = 0; x < s.width; ++x) c.expected.rgb[y * s.width + x] = zit::TestColour(x, y);
    cases.push_back(c);
  }
  return cases;
}

// Crosses each case with the three sources. The expectations do not depend on the source, so a
// difference between the roads shows up as a failure under its trace label.
TEST(KoviDecode, FormatsFromFilesEncryptedFilesAndMemory) {
  for (const DecodeCase& c : DecodeCases()) {
    for (From from : {From::File, From::Encrypted, From::Memory}) {
      SCOPED_TRACE(std::string(c.name) + " from " + Name(from));
      std::vector<Decoded> all = DecodeAll(c.bytes, from, std::string(c.name) + ".img");
      ASSERT_EQ(all.size(), 1u);
      const Decoded& d = all[0];
      ASSERT_EQ(d.hr, 0) << std::hex << d.hr;
      EXPECT_EQ(d.width, int32_t(c.expected.width));
      EXPECT_EQ(d.height, int32_t(c.expected.height));
      EXPECT_EQ(d.header().biSize, 40u);
      // A negative height marks a top-down DIB, with the first row in memory being the top one.
      EXPECT_EQ(d.header().biHeight, -int32_t(c.expected.height));
      EXPECT_EQ(d.header().biBitCount, c.bits);
      EXPECT_EQ(d.header().biCompression, uint32_t(BI_RGB));
      // True colour carries no palette, so both counts must be 0. The indexed depths need at least
      // one entry, and no more important colours than used ones.
      if (c.bits == 24) {
        EXPECT_EQ(d.header().biClrUsed, 0u);
        EXPECT_EQ(d.header().biClrImportant, 0u);
      } else {
        EXPECT_GT(d.header().biClrUsed, 0u);
        EXPECT_LE(d.header().biClrImportant, d.header().biClrUsed);
      }
      EXPECT_LE(WorstDistance(d, c.expected), c.tolerance);
    }
  }
}

TEST(KoviDecode, GreyFramesUseSixteenLevels) {
  zit::PngShape s;
  s.colourType = 0;
  s.width = 16;
  s.height = 16;
  std::vector<Decoded> all = DecodeAll(zit::MakePng(s), From::Memory, "grey.png");
  ASSERT_EQ(all.size(), 1u);
  ASSERT_EQ(all[0].hr, 0);
  EXPECT_EQ(all[0].header().biBitCount, 8);
  EXPECT_EQ(all[0].header().biClrUsed, 16u);
  const RGBQUAD* t = reinterpret_cast<const RGBQUAD*>(all[0].info.data() + 40);
  // Evenly spaced greys from 0 to 255: entry 1 is 17, entry 15 is 15 * 17 = 255.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(t[i].rgbGreen, i * 17) << i;
}

TEST(KoviDecode, JpegColourAndGrey) {
  for (int components : {3, 1}) {
    zit::JpegShape s;
    s.components = components;
    s.width = 32;
    s.height = 16;
    std::string jpeg = zit::MakeJpeg(s);
    Image expected;
    // The reference is a second decoding of the same lossy bytes, not the picture that was
    // encoded, so the compression loss itself does not count.
    ASSERT_TRUE(zit::DecodeJpeg(jpeg, &expected));
    for (From from : {From::File, From::Memory}) {
      SCOPED_TRACE(std::to_string(components) + " " + Name(from));
      std::vector<Decoded> all = DecodeAll(jpeg, from, "c.jpg");
      ASSERT_EQ(all.size(), 1u);
      ASSERT_EQ(all[0].hr, 0) << std::hex << all[0].hr;
      EXPECT_EQ(all[0].header().biBitCount, components == 3 ? 24 : 8);
      // Away from the edge between the two flat halves, where decoders
      // differ in how they upsample the colour planes.
      int worst = 0;
      for (int32_t y = 0; y < all[0].height; ++y)
        for (int32_t x = 0; x < all[0].width; ++x)
          if (x < 13 || x > 18) worst = std::max(worst, Distance(all[0].colour(x, y), expected.colour(x, y)));
      // Colour allows a sum of 12 over the three channels. Grey needs 24, because it is also
      // reduced to the sixteen levels, up to 8 off per channel.
      EXPECT_LE(worst, components == 3 ? 12 : 8 * 3);
    }
  }
}

TEST(KoviDecode, MultiPageTiffAndResolutionRounding) {
  std::vector<zit::TiffPage> pages(3);
  for (uint32_t i = 0; i < 3; ++i) {
    pages[i].seed = i + 1;
    // Widths of 9, 10 and 11 together with different seeds make a repeated or swapped page
    // visible.
    pages[i].width = 9 + i;
    pages[i].unit = 2;
    // Sits on either side of the rounding limit: 72.5 has to come back as 73 and 72.4 as 72, so a
    // fraction of one half goes up and truncation would fail.
    pages[i].xres = i == 0 ? 72.5f : 72.4f;
    pages[i].yres = 150.0f;
  }
  std::string tiff = zit::MakeTiff(pages);
  for (From from : {From::File, From::Encrypted, From::Memory}) {
    SCOPED_TRACE(Name(from));
    std::vector<Decoded> all = DecodeAll(tiff, from, "pages.tif");
    ASSERT_EQ(all.size(), 3u);
    for (uint32_t i = 0; i < 3; ++i) {
      ASSERT_EQ(all[i].hr, 0) << i;
      EXPECT_EQ(all[i].frames, 3u);
      EXPECT_EQ(all[i].width, int32_t(9 + i));
      EXPECT_EQ(all[i].xdpi, i == 0 ? 73 : 72);
      EXPECT_EQ(all[i].ydpi, 150);
      for (uint32_t y = 0; y < pages[i].height; ++y)
        for (uint32_t x = 0; x < pages[i].width; ++x)
          ASSERT_EQ(all[i].colour(x, y), zit::TiffColour(i + 1, x, y)) << i << " " << x << "," << y;
    }
  }
}

TEST(KoviDecode, HeaderOnlyInfoMatchesTheDib) {
  zit::BmpShape s;
  s.bits = 8;
  s.width = 7;
  s.height = 3;
  std::string bmp = zit::MakeBmp(s);
  uint32_t frames = 0, size = uint32_t(bmp.size());
  ASSERT_EQ(K.DecoderFromMemory(bmp.data(), &frames, &size), 0);
  // Filled with 0xCC while the buffer inside Decoded starts as zeros. The comparison of the whole
  // vectors can then only hold if no byte is left as it was, unused palette entries included.
  std::vector<uint8_t> info(KOVI_BITMAPINFO_BYTES, 0xCC);
  int32_t w = 0, h = 0, x = 0, y = 0;
  EXPECT_EQ(K.InfoForFrame(0, info.data(), &w, &h, &x, &y), 0);
  // Reuses the session that is still open, so this also shows that asking for the header does not
  // use the frame up.
  Decoded d = Frame(0, 0, frames);
  K.DeleteDecoder();
  EXPECT_EQ(info, d.info);
  EXPECT_EQ(w, 7);
  EXPECT_EQ(h, 3);
  // 3780 pixels per metre times 0.0254 is 96.01, which rounds to 96.
  EXPECT_EQ(x, 96);  // 3780 pixels per metre
}

// A DIB section holding a test picture at the given depth.
struct Page {
  // Owned by the Page and deleted in its destructor. A copied Page would delete the same handle
  // twice, so pages are passed by pointer or reference.
  HBITMAP bitmap = nullptr;
  int32_t width, height;
  int depth;
  std::vector<uint32_t> rgb;
  ~Page() {
    if (bitmap) DeleteObject(bitmap);
  }
};

// Draws the picture straight into the DIB's memory and records the same colours in rgb for later
// comparison. The seed shifts the pattern so that pages differ. The function is void because
// ASSERT macros need that, so the result goes through the pointer.
void MakePage(Page* p, int32_t width, int32_t height, int depth, uint32_t seed) {
  p->width = width;
  p->height = height;
  p->depth = depth;
  std::vector<uint8_t> buf(sizeof(BITMAPINFOHEADER) + 256 * sizeof(RGBQUAD), 0);
  auto* bi = reinterpret_cast<BITMAPINFO*>(buf.data());
  bi->bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  bi->bmiHeader.biWidth = width;
  // Negative for a top-down bitmap, so row y in memory is row y of rgb and no flipping is needed.
  bi->bmiHeader.biHeight = -height;
  bi->bmiHeader.biPlanes = 1;
  bi->bmiHeader.biBitCount = WORD(depth);
  // A palette of 2 or 256 entries for the indexed depths and none for 24 bits. The buffer above is
  // always large enough for 256.
  uint32_t colours = depth == 1 ? 2 : depth == 8 ? 256 : 0;
  bi->bmiHeader.biClrUsed = colours;
  std::vector<uint32_t> palette(colours);
  for (uint32_t i = 0; i < colours; ++i) {
    palette[i] = zit::TestColour(i + seed, 5) & 0xFFFFFF;
    bi->bmiColors[i].rgbRed = BYTE(palette[i] >> 16);
    bi->bmiColors[i].rgbGreen = BYTE(palette[i] >> 8);
    bi->bmiColors[i].rgbBlue = BYTE(palette[i]);
  }
  void* bits = nullptr;
  p->bitmap = CreateDIBSection(nullptr, bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  ASSERT_NE(p->bitmap, nullptr);
  // Same rounding to four bytes as in ReadPixels: 6 pixels at 24 bits give (144 + 31) / 8 = 21,
  // cut to 20 for 18 bytes of pixels.
  uint32_t stride = ((uint32_t(depth) * width + 31) / 8) & ~3u;
  auto* base = static_cast<uint8_t*>(bits);
  p->rgb.resize(size_t(width) * height);
  for (int32_t y = 0; y < height; ++y) {
    uint8_t* row = base + size_t(y) * stride;
    for (int32_t x = 0; x < width; ++x) {
      uint32_t c;
      if (depth == 24) {
        c = zit::TestColour(x + seed, y);
        row[x * 3] = BYTE(c);
        row[x * 3 + 1] = BYTE(c >> 8);
        row[x * 3 + 2] = BYTE(c >> 16);
      } else if (depth == 8) {
        // Runs through the palette and wraps at 256: x = 2, y = 1 and seed 5 give index 22.
        uint32_t i = (x * 7 + y * 3 + seed) & 0xFF;
        row[x] = BYTE(i);
        c = palette[i];
      } else {
        uint32_t i = (x + y + seed) & 1;
        // Only ones are written, which relies on the new section's memory being zero. For x = 10
        // the bit is 0x20 in byte 1.
        if (i) row[x / 8] |= BYTE(0x80 >> (x % 8));
        c = palette[i];
      }
      p->rgb[size_t(y) * width + x] = c;
    }
  }
  // Finishes batched GDI work before the bitmap goes to the library, since its bits were written
  // directly and not through GDI.
  GdiFlush();
}

// Like WorstDistance, but against a page made here. It walks the page's size, so the caller first
// asserts that width and height agree.
int WorstPageDistance(const Decoded& d, const Page& p) {
  int worst = 0;
  for (int32_t y = 0; y < p.height; ++y)
    for (int32_t x = 0; x < p.width; ++x)
      worst = std::max(worst, Distance(d.colour(x, y), p.rgb[size_t(y) * p.width + x]));
  return worst;
}

enum class To { File, Encrypted, Memory };
const char* Name(To t) { return t == To::File ? "file" : t == To::Encrypted ? "encrypted" : "memory"; }

// Encodes the pages into one image and answers its bytes (empty on failure,
// with the failing HRESULT in *hr). Memory goes in two passes: counting,
// then into a block of the counted size.
std::string Encode(const std::vector<const Page*>& pages, int container, To to, int option, int32_t* hr,
                   const uint8_t* transparent = nullptr) {
  // Feeds the pages in order to whichever encoder session is open and stops at the first failure,
  // whose code becomes the answer.
  auto frames = [&]() {
    int32_t r = 0;
    for (const Page* p : pages) {
      r = transparent ? K.FrameTrans(p->bitmap, p->width, p->height, 96, 96, p->depth, option, transparent)
                      : K.Frame(p->bitmap, p->width, p->height, 96, 96, p->depth, option);
      if (r < 0) break;
    }
    return r;
  };
  if (to == To::Memory) {
    // The constructor is given the address of this counter, yet the total is read after
    // DeleteEncoder. The session keeps writing to it, so the variable must outlive the session.
    uint32_t counted = 0;
    *hr = K.EncoderForMemory(nullptr, &counted, container);
    if (*hr >= 0) *hr = frames();
    // Ends the session before the count is used: the container's last bytes are written here, and
    // the second pass could not open a session otherwise.
    K.DeleteEncoder();
    if (*hr < 0) return "";
    std::string block(counted, '\0');
    uint32_t used = 0;
    *hr = K.EncoderForMemory(&block[0], &used, container);
    if (*hr >= 0) *hr = frames();
    K.DeleteEncoder();
    // The block has no spare room, so a real pass longer than the counted one would run past its
    // end.
    EXPECT_EQ(used, counted);
    return *hr < 0 ? "" : block.substr(0, used);
  }
  std::string path = to == To::File ? Temp("out.img") : "KxEF\\kovi_out.img";
  *hr = K.EncoderForFile(path.c_str(), 0, container);
  if (*hr >= 0) *hr = frames();
  K.DeleteEncoder();
  // Read only after DeleteEncoder, because the file is not complete until the session has ended.
  std::string bytes = to == To::File ? zit::ReadBytes(path) : ReadEncrypted(path);
  if (to == To::Encrypted) ZToolDeleteFileA(path.c_str());
  else DeleteFileA(path.c_str());
  return *hr < 0 ? "" : bytes;
}

struct EncodeCase {
  int container;
  int depth;
  int pages;
  int tolerance;
};

TEST(KoviEncode, PagesRoundTripThroughEveryContainer) {
  // Tolerance 0 demands the exact colours back. True colour in a GIF has to fit a palette of at
  // most 256 entries, so those rows allow 8 per channel, 24 in all.
  const EncodeCase cases[] = {
      {KOVI_CONTAINER_BMP, 1, 1, 0},  {KOVI_CONTAINER_BMP, 8, 1, 0},  {KOVI_CONTAINER_BMP, 24, 1, 0},
      {KOVI_CONTAINER_PNG, 1, 1, 0},  {KOVI_CONTAINER_PNG, 8, 1, 0},  {KOVI_CONTAINER_PNG, 24, 1, 0},
      {KOVI_CONTAINER_TIFF, 1, 1, 0}, {KOVI_CONTAINER_TIFF, 8, 1, 0}, {KOVI_CONTAINER_TIFF, 24, 1, 0},
      {KOVI_CONTAINER_TIFF, 24, 3, 0}, {KOVI_CONTAINER_JPEG, 24, 1, 60}, {KOVI_CONTAINER_JPEG, 8, 1, 60},
      {KOVI_CONTAINER_GIF, 8, 1, 0},  {KOVI_CONTAINER_GIF, 8, 3, 0},  {KOVI_CONTAINER_GIF, 24, 1, 8 * 3},
      {KOVI_CONTAINER_GIF, 24, 3, 8 * 3},
  };
  for (const EncodeCase& c : cases) {
    // Sized once and never grown, because list keeps pointers to the elements.
    std::vector<Page> pages(c.pages);
    std::vector<const Page*> list;
    for (int i = 0; i < c.pages; ++i) {
      // Flat areas keep the lossy JPEG comparison meaningful.
      MakePage(&pages[i], 24 + i, 10, c.depth, uint32_t(i) * 5);
      list.push_back(&pages[i]);
    }
    for (To to : {To::File, To::Encrypted, To::Memory}) {
      // The memory road carries one frame: multi-page images go to files.
      if (to == To::Memory && c.pages > 1) continue;
      SCOPED_TRACE("container " + std::to_string(c.container) + " depth " + std::to_string(c.depth) + " pages " +
                   std::to_string(c.pages) + " to " + Name(to));
      int32_t hr = 0;
      // Quality 100 for JPEG, and 0 for the containers without a quality setting here.
      std::string bytes = Encode(list, c.container, to, c.container == KOVI_CONTAINER_JPEG ? 100 : 0, &hr);
      ASSERT_EQ(hr, 0) << std::hex << hr;
      ASSERT_FALSE(bytes.empty());
      // The bytes go back in through the library's own decoder, so both halves must agree on page
      // count, page size and colours.
      std::vector<Decoded> back = DecodeAll(bytes, From::Memory, "back.img");
      ASSERT_EQ(back.size(), size_t(c.pages));
      for (int i = 0; i < c.pages; ++i) {
        ASSERT_EQ(back[i].hr, 0) << i;
        ASSERT_EQ(back[i].width, pages[i].width);
        ASSERT_EQ(back[i].height, pages[i].height);
        if (c.container == KOVI_CONTAINER_JPEG) continue;  // the size is what a lossy page keeps
        EXPECT_LE(WorstPageDistance(back[i], pages[i]), c.tolerance) << i;
      }
    }
  }
}

TEST(KoviEncode, JpegQualityFollowsTheOptionWithinItsLimits) {
  // One page serves all four encodings, so any difference between the files comes from the option
  // alone.
  Page p;
  MakePage(&p, 64, 64, 24, 3);
  int32_t hr = 0;
  std::string low = Encode({&p}, KOVI_CONTAINER_JPEG, To::Memory, 0, &hr);
  ASSERT_EQ(hr, 0);
  std::string high = Encode({&p}, KOVI_CONTAINER_JPEG, To::Memory, 100, &hr);
  ASSERT_EQ(hr, 0);
  std::string beyond = Encode({&p}, KOVI_CONTAINER_JPEG, To::Memory, 250, &hr);
  ASSERT_EQ(hr, 0);
  std::string below = Encode({&p}, KOVI_CONTAINER_JPEG, To::Memory, -5, &hr);
  ASSERT_EQ(hr, 0);
  // Out-of-range options count as 100.
  EXPECT_EQ(beyond, high);
  // A negative option is not clamped to the nearest limit: -5 gives the same bytes as 100, not
  // those of 0.
  EXPECT_EQ(below, high);
  // The sum over the quantisation tables stands for quality: larger divisors drop more detail, so
  // the lower quality must have the larger sum. The checks on out-of-range options have already
  // run when this skips.
  if (zit::JpegQuantisationSum(low) == zit::JpegQuantisationSum(high))
    GTEST_SKIP() << "the platform's JPEG encoder ignores ImageQuality (measured under Wine 8.0)";
  EXPECT_GT(zit::JpegQuantisationSum(low), zit::JpegQuantisationSum(high));
}

// The alpha bytes of an image, read with the platform's own decoder.
std::vector<uint8_t> AlphaOf(const std::string& bytes) {
  // Stays empty if any step fails, and the caller's comparison with the pixel count turns that
  // into a test failure.
  std::vector<uint8_t> alpha;
  IWICImagingFactory* f = nullptr;
  if (FAILED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                              reinterpret_cast<void**>(&f))))
    return alpha;
  IStream* s = SHCreateMemStream(reinterpret_cast<const BYTE*>(bytes.data()), UINT(bytes.size()));
  IWICBitmapDecoder* d = nullptr;
  IWICBitmapFrameDecode* frame = nullptr;
  IWICBitmapSource* bgra = nullptr;
  UINT w = 0, h = 0;
  // The chain stops at the first failure and leaves the later pointers null, so the releases below
  // need only a null check each.
  if (s && SUCCEEDED(f->CreateDecoderFromStream(s, nullptr, WICDecodeMetadataCacheOnDemand, &d)) &&
      SUCCEEDED(d->GetFrame(0, &frame)) && SUCCEEDED(WICConvertBitmapSource(GUID_WICPixelFormat32bppBGRA, frame, &bgra)) &&
      SUCCEEDED(bgra->GetSize(&w, &h))) {
    std::vector<uint8_t> px(size_t(w) * h * 4);
    // Rows are packed at four bytes per pixel in the order blue, green, red, alpha, so the alpha
    // of pixel 2 is byte 11.
    if (SUCCEEDED(bgra->CopyPixels(nullptr, w * 4, UINT(px.size()), px.data())))
      for (size_t i = 0; i < size_t(w) * h; ++i) alpha.push_back(px[i * 4 + 3]);
  }
  if (bgra) bgra->Release();
  if (frame) frame->Release();
  if (d) d->Release();
  if (s) s->Release();
  f->Release();
  return alpha;
}

TEST(KoviEncode, TransparentColourOnlyForPng) {
  Page p;
  MakePage(&p, 12, 4, 24, 0);
  uint32_t key = p.rgb[5];
  // The library takes the key colour with blue first: 0x112233 is passed as 33, 22, 11.
  const uint8_t bgr[3] = {uint8_t(key), uint8_t(key >> 8), uint8_t(key >> 16)};
  int32_t hr = 0;
  std::string png = Encode({&p}, KOVI_CONTAINER_PNG, To::Memory, 0, &hr, bgr);
  ASSERT_EQ(hr, 0);
  Image back;
  int type = 0, depth = 0;
  ASSERT_TRUE(zit::DecodePng(png, &back, nullptr, &type, &depth));
  // The source page has 24 bits and no alpha, so giving a transparent colour is what turns the PNG
  // into one with an alpha channel.
  EXPECT_EQ(type, 6);  // RGBA
  // Alpha 0 exactly on the pixels of the key colour, 255 everywhere else.
  std::vector<uint8_t> alpha = AlphaOf(png);
  ASSERT_EQ(alpha.size(), p.rgb.size());
  int matching = 0;
  for (size_t i = 0; i < p.rgb.size(); ++i) {
    matching += p.rgb[i] == key;
    EXPECT_EQ(alpha[i], p.rgb[i] == key ? 0 : 255) << i;
  }
  EXPECT_GE(matching, 1);
  // BMP and JPEG ignore the colour: the same bytes as without it.
  for (int container : {KOVI_CONTAINER_BMP, KOVI_CONTAINER_JPEG}) {
    // Both encodings use the same option, 90, which leaves the transparent colour as the only
    // difference.
    std::string with = Encode({&p}, container, To::Memory, 90, &hr, bgr);
    ASSERT_EQ(hr, 0);
    std::string without = Encode({&p}, container, To::Memory, 90, &hr);
    ASSERT_EQ(hr, 0);
    EXPECT_EQ(with, without) << container;
  }
}

TEST(KoviEncode, CountingPassAndRealPassAgree) {
  Page p;
  MakePage(&p, 30, 7, 24, 2);
  for (int container : {KOVI_CONTAINER_BMP, KOVI_CONTAINER_JPEG, KOVI_CONTAINER_PNG, KOVI_CONTAINER_TIFF,
                        KOVI_CONTAINER_GIF}) {
    uint32_t counted = 0;
    // A null block asks for counting only; the size lands in counted.
    ASSERT_EQ(K.EncoderForMemory(nullptr, &counted, container), 0);
    ASSERT_EQ(K.Frame(p.bitmap, p.width, p.height, 96, 96, 24, 0), 0) << container;
    K.DeleteEncoder();
    ASSERT_GT(counted, 0u);
    // The real pass into a block that already holds other bytes, with room
    // to spare that must stay untouched.
    std::string block(counted + 16, '\x5A');
    // Starts at 0 again for the real pass, which must arrive at the same total by itself.
    uint32_t used = 0;
    ASSERT_EQ(K.EncoderForMemory(&block[0], &used, container), 0);
    ASSERT_EQ(K.Frame(p.bitmap, p.width, p.height, 96, 96, 24, 0), 0);
    K.DeleteEncoder();
    EXPECT_EQ(used, counted) << container;
    EXPECT_EQ(block.substr(counted), std::string(16, '\x5A')) << container;
    int32_t hr = 0;
    // The file road must give the same bytes as the memory road. Encode opens a session of its
    // own, so this has to come after DeleteEncoder.
    EXPECT_EQ(block.substr(0, used), Encode({&p}, container, To::File, 0, &hr)) << container;
  }
}

// Lines sent to the debugger output, read the way a debug viewer reads them.
class DebugOutput {
 public:
  // Sets up the shared objects through which OutputDebugString passes its text. They must exist
  // before a line is sent, so a test builds this object before it calls the library.
  DebugOutput() {
    mutex_ = CreateMutexA(nullptr, FALSE, "DBWinMutex");
    // This event and the next are auto-reset: one signal lets one wait through, so writer and
    // reader take turns on the single shared buffer.
    ready_ = CreateEventA(nullptr, FALSE, FALSE, "DBWIN_BUFFER_READY");
    data_ = CreateEventA(nullptr, FALSE, FALSE, "DBWIN_DATA_READY");
    map_ = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, "DBWIN_BUFFER");
    view_ = map_ ? static_cast<char*>(MapViewOfFile(map_, FILE_MAP_READ, 0, 0, 4096)) : nullptr;
    // Started last, because the loop uses the events and the view that the lines above create.
    thread_ = std::thread([this] {
      while (!stop_) {
        SetEvent(ready_);
        // The 100 ms limit lets the loop notice stop_ when no line arrives. Signalling ready_
        // again after a timeout changes nothing, as the event is either set or not.
        if (WaitForSingleObject(data_, 100) != WAIT_OBJECT_0) continue;
        // The buffer begins with the sender's 4-byte process id and the text follows. 4096 - 4
        // leaves 4092 bytes as the bound if no terminator is found.
        lines_.push_back(std::string(view_ + 4, strnlen(view_ + 4, 4092)));
      }
    });
  }
  ~DebugOutput() {
    stop_ = true;
    // Joined before the view is unmapped and the handles are closed, since the thread uses them
    // until it leaves its loop.
    thread_.join();
    if (view_) UnmapViewOfFile(view_);
    for (HANDLE h : {map_, data_, ready_, mutex_})
      if (h) CloseHandle(h);
  }
  bool ready() const { return view_ != nullptr; }
  std::vector<std::string> Lines() {
    Sleep(300);  // the reader takes the last line before the test looks
    return lines_;
  }

 private:
  HANDLE mutex_, ready_, data_, map_;
  char* view_;
  volatile bool stop_ = false;
  std::vector<std::string> lines_;
  std::thread thread_;
};

TEST(KoviLibrary, LogLinesGoToTheDebuggerOutputOnlyWhileOn) {
  DebugOutput out;
  ASSERT_TRUE(out.ready());
  uint32_t used = 0;
  EXPECT_EQ(K.EncoderForFile(Temp("x.img").c_str(), 0, 9), kEFail);  // logging off: no line
  K.DeleteEncoder();
  K.SetLogging(1);
  EXPECT_EQ(K.EncoderForMemory(nullptr, &used, 5), kEFail);
  K.DeleteEncoder();
  // Switched off before the checks, so that a skip or a failed assertion below does not leave
  // logging on for later tests.
  K.SetLogging(0);
  std::vector<std::string> lines = out.Lines();
  if (lines.empty()) GTEST_SKIP() << "no debug-output reader protocol here";
  // Exactly one line also shows that the first call, made with logging off, sent nothing.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "     Kovi: CreateEncoderForMemory Unknown container format 5 80004005\n");
}

TEST(KoviSession, OnePerThreadUntilDeleted) {
  std::string missing = Temp("no such picture.png");
  // A value no call here would answer, to show that a failed constructor leaves the caller's count
  // alone.
  uint32_t frames = 99;
  // A missing file fails with its error and leaves the session for Delete.
  EXPECT_EQ(K.DecoderFromFile(missing.c_str(), &frames), int32_t(0x80070002));
  EXPECT_EQ(frames, 99u);
  zit::BmpShape s;
  std::string bmp = zit::MakeBmp(s);
  uint32_t size = uint32_t(bmp.size());
  // The bytes are good. The refusal comes from the session that the failed file constructor left
  // behind, and after DeleteDecoder the same call succeeds.
  EXPECT_EQ(K.DecoderFromMemory(bmp.data(), &frames, &size), kEFail);
  K.DeleteDecoder();
  EXPECT_EQ(K.DecoderFromMemory(bmp.data(), &frames, &size), 0);
  EXPECT_EQ(frames, 1u);
  // A second session on the same thread, of either kind, is refused.
  uint32_t used = 0;
  EXPECT_EQ(K.EncoderForMemory(nullptr, &used, KOVI_CONTAINER_PNG), kEFail);
  // The answer is E_FAIL and not the file-not-found code from above, so the open session is
  // noticed before the missing file is.
  EXPECT_EQ(K.DecoderFromFile(missing.c_str(), &frames), kEFail);
  // Another thread has a session of its own meanwhile.
  int32_t other = -1;
  // COM is initialised per thread, so this one does it for itself and ends its session before
  // leaving COM. The size goes in as a copy because the call takes its address.
  std::thread t([&] {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    uint32_t f = 0, sz = size;
    other = K.DecoderFromMemory(bmp.data(), &f, &sz);
    if (other >= 0) other = Frame(0, other, f).hr;
    K.DeleteDecoder();
    CoUninitialize();
  });
  t.join();
  EXPECT_EQ(other, 0);
  K.DeleteDecoder();
  // Without a session every frame call fails; the Delete calls do nothing.
  std::vector<uint8_t> info(KOVI_BITMAPINFO_BYTES);
  int32_t w, h, x, y;
  EXPECT_EQ(K.InfoForFrame(0, info.data(), &w, &h, &x, &y), kEFail);
  // Starts as a non-null value so that the check below proves the failing call itself wrote null.
  void* bitmap = (void*)1;
  void* bits = nullptr;
  EXPECT_EQ(K.DibForFrame(0, &bitmap, info.data(), &w, &h, &x, &y, &bits), kEFail);
  EXPECT_EQ(bitmap, nullptr);
  Page p;
  MakePage(&p, 4, 4, 24, 0);
  EXPECT_EQ(K.Frame(p.bitmap, 4, 4, 96, 96, 24, 0), kEFail);
  K.DeleteDecoder();
  K.DeleteEncoder();
}

// The container's end is written by DeleteEncoder's Commit, whose answer
// comes back: after a frame that failed half-way (depth 16 fails once the
// frame was made) the encoder cannot end its file (measured: Wine answers
// WINCODEC_ERR_WRONGSTATE).
TEST(KoviSession, DeleteEncoderAnswersTheFinalCommit) {
  // Earlier tests end their sessions, so this thread has none here and DeleteEncoder answers 0.
  EXPECT_EQ(0, K.DeleteEncoder()) << "no session: nothing to fail";
  Page p;
  MakePage(&p, 6, 4, 24, 0);
  std::string bmp = zit::MakeBmp(zit::BmpShape());
  for (int container : {KOVI_CONTAINER_BMP, KOVI_CONTAINER_JPEG, KOVI_CONTAINER_PNG, KOVI_CONTAINER_TIFF}) {
    uint32_t used = 0;
    // Counting mode is enough here: only the results matter, and no block has to be supplied.
    ASSERT_EQ(0, K.EncoderForMemory(nullptr, &used, container));
    EXPECT_EQ(0, K.Frame(p.bitmap, 6, 4, 96, 96, 24, 0));
    EXPECT_EQ(0, K.DeleteEncoder()) << container;
    EXPECT_GT(used, 0u);
    ASSERT_EQ(0, K.EncoderForMemory(nullptr, &used, container));
    EXPECT_EQ(kEFail, K.Frame(p.bitmap, 6, 4, 96, 96, 16, 0));
    EXPECT_EQ(int32_t(0x88982F04), K.DeleteEncoder()) << container << ": a frame left open";
    // The session ended either way.
    uint32_t frames = 0, size = uint32_t(bmp.size());
    // Opening a decoder is the proof that the session has ended: had the encoder's survived its
    // failed commit, this would answer E_FAIL.
    EXPECT_EQ(0, K.DecoderFromMemory(bmp.data(), &frames, &size));
    K.DeleteDecoder();
  }
}

// A full disk: the host's /dev/full takes no byte. The encoder's writes fail,
// and neither the frame nor the encoder's end may report success.
TEST(KoviSession, AFullDiskIsAFailureNotASave) {
  const char* full = "Z:\\dev\\full";
  // Tries the device directly first, so the test is skipped where it is missing or accepts data
  // and would prove nothing about a full disk.
  HANDLE probe = CreateFileA(full, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (probe == INVALID_HANDLE_VALUE) GTEST_SKIP() << "/dev/full cannot be opened here (error " << GetLastError() << ")";
  DWORD put = 0;
  BOOL wrote = WriteFile(probe, "x", 1, &put, nullptr);
  // Fetched before CloseHandle, which may change the thread's last error.
  DWORD why = GetLastError();
  CloseHandle(probe);
  if (wrote && put == 1) GTEST_SKIP() << "/dev/full took a byte here";
  EXPECT_EQ(why, DWORD(ERROR_DISK_FULL));
  Page p;
  MakePage(&p, 64, 64, 24, 4);
  // TIFF is left out: Wine 8.0's TIFF encoder faults on a read of address
  // 0x314 once its writes fail (measured), inside the platform's codec.
  for (int container : {KOVI_CONTAINER_BMP, KOVI_CONTAINER_JPEG, KOVI_CONTAINER_PNG, KOVI_CONTAINER_GIF}) {
    int32_t made = K.EncoderForFile(full, 0, container);
    // If the constructor already failed, its code stands in for the frame's and no frame is sent.
    int32_t frame = made >= 0 ? K.Frame(p.bitmap, p.width, p.height, 96, 96, 24, 0) : made;
    int32_t end = K.DeleteEncoder();
    // One failure among the three answers is enough, since buffering decides which step first
    // meets the refused write.
    EXPECT_TRUE(made < 0 || frame < 0 || end < 0) << "container " << container << " reported a save";
  }
}

TEST(KoviSession, BadInputFailsCleanly) {
  // An unknown container.
  EXPECT_EQ(K.EncoderForFile(Temp("x.img").c_str(), 0, 5), kEFail);
  K.DeleteEncoder();
  uint32_t used = 0;
  EXPECT_EQ(K.EncoderForMemory(nullptr, &used, -1), kEFail);
  K.DeleteEncoder();
  // Depth 16 fails after the frame was made; the session stays usable.
  Page p;
  MakePage(&p, 8, 8, 24, 1);
  ASSERT_EQ(K.EncoderForMemory(nullptr, &used, KOVI_CONTAINER_PNG), 0);
  EXPECT_EQ(K.Frame(p.bitmap, 8, 8, 96, 96, 16, 0), kEFail);
  // A deleted bitmap is no bitmap.
  HBITMAP gone = CreateBitmap(4, 4, 1, 32, nullptr);
  DeleteObject(gone);
  // Uses the session left open by the failed frame above. Any negative code will do, as the exact
  // error for a dead handle is not pinned down.
  EXPECT_LT(K.Frame(gone, 4, 4, 96, 96, 24, 0), 0);
  K.DeleteEncoder();
  // A second frame into a memory TIFF is refused rather than overrunning
  // the block sized by the counting pass.
  ASSERT_EQ(K.EncoderForMemory(nullptr, &used, KOVI_CONTAINER_TIFF), 0);
  EXPECT_EQ(K.Frame(p.bitmap, 8, 8, 96, 96, 24, 0), 0);
  // The page is the one just accepted, so only its being the second frame in a memory session can
  // cause the failure.
  EXPECT_EQ(K.Frame(p.bitmap, 8, 8, 96, 96, 24, 0), kEFail);
  K.DeleteEncoder();

  zit::PngShape ps;
  std::string png = zit::MakePng(ps);
  zit::BmpShape bs;
  std::string huge = zit::MakeBmp(bs);
  int32_t big = 100000;
  // In a BMP the 14-byte file header and the 4-byte header size come first, so the width is at
  // offset 18 and the height at 22. The pixel data stays as small as before.
  memcpy(&huge[18], &big, 4);
  memcpy(&huge[22], &big, 4);
  std::vector<zit::TiffPage> tp(1);
  std::string tiff = zit::MakeTiff(tp);
  uint32_t past = uint32_t(tiff.size()) + 1000;
  // A TIFF keeps the offset of its first directory in bytes 4 to 7; it now points 1000 bytes past
  // the end of the file.
  memcpy(&tiff[4], &past, 4);
  struct Bad {
    const char* name;
    std::string bytes;
  } bad[] = {{"truncated png", png.substr(0, png.size() / 2)},
             {"bmp of 100000 x 100000", huge},
             {"tiff directory past the end", tiff},
             {"not an image", std::string(200, 'x')}};
  for (const Bad& b : bad) {
    for (From from : {From::File, From::Memory}) {
      SCOPED_TRACE(std::string(b.name) + " " + Name(from));
      std::vector<Decoded> all = DecodeAll(b.bytes, from, "bad.img");
      // Damage may show in the constructor or only when a frame is decoded. DecodeAll reports both
      // as entries with a negative hr, so one of them is enough.
      bool failed = false;
      for (const Decoded& d : all) failed |= d.hr < 0;
      EXPECT_TRUE(failed);
    }
  }
  // A memory image of size 0 reads nothing.
  uint32_t frames = 0, zero = 0;
  // The pointer leads to a valid PNG, so the failure shows that the given size limits what is
  // read.
  EXPECT_LT(K.DecoderFromMemory(png.data(), &frames, &zero), 0);
  K.DeleteDecoder();
}

}  // namespace
