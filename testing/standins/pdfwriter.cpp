// A PDF writer of our own for tests, under the outside writer's file name
// and entries: one picture per page on a 72-dpi 612 x 792 device. JPEG
// bytes go in unchanged as /DCTDecode; PNGs are decoded with libpng and
// written as /FlateDecode samples. The output is a complete PDF (catalog,
// page tree, pages, content streams, image objects, xref, trailer).
// With PDFSTANDIN_STOP_EXPORT set in the environment, PDF_Export answers 0
// after its first part (a writer that stops half-way).
#include <windows.h>

#include <png.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "vorka/pdf_writer_api.h"

namespace {

// Collects pictures and their placements in memory, then turns them into one finished PDF string
// that is handed out in pieces. The load entries append a picture and return its one-based
// position as the handle, which PDF_DrawImage checks and records on the newest page. The first
// PDF_GetExportSize or PDF_Export call runs Finish, after which new pages and draws are refused.
// PDF_Export then moves a read position through the string, so its calls continue where the last
// one stopped.
struct Picture {
  bool jpeg = false;
  uint32_t width = 0, height = 0;
  const char* space = "/DeviceRGB";
  bool cmyk = false;
  std::string data;  // DCT bytes or deflated samples
};
// The picture is a zero-based index, so it stays valid when the vector reallocates. x and y count
// from the page's top left corner.
struct Draw {
  size_t picture;
  int32_t x, y, w, h;
};
struct Document {
  std::vector<Picture> pictures;
  std::vector<std::vector<Draw>> pages;
  std::string out;
  bool finished = false;
  size_t sent = 0;
  int exports = 0;
};

const int32_t kDpi = 72, kWidth = 612, kHeight = 792;

// Walks the marker segments after the start marker until a frame header gives height, width and
// component count. C4, C8 and CC lie in the same range but are not frame headers, so they are
// skipped. Zero sizes and truncated data fail.
bool JpegSize(const uint8_t* b, uint32_t n, Picture* p) {
  if (n < 4 || b[0] != 0xFF || b[1] != 0xD8) return false;
  for (uint32_t at = 2; at + 9 < n;) {
    if (b[at] != 0xFF) return false;
    uint8_t m = b[at + 1];
    uint32_t len = uint32_t(b[at + 2]) << 8 | b[at + 3];
    if ((m >= 0xC0 && m <= 0xC3) || (m >= 0xC5 && m <= 0xC7) || (m >= 0xC9 && m <= 0xCB) || (m >= 0xCD && m <= 0xCF)) {
      p->height = uint32_t(b[at + 5]) << 8 | b[at + 6];
      p->width = uint32_t(b[at + 7]) << 8 | b[at + 8];
      int comps = b[at + 9];
      p->space = comps == 1 ? "/DeviceGray" : comps == 4 ? "/DeviceCMYK" : "/DeviceRGB";
      p->cmyk = comps == 4;
      return p->width && p->height;
    }
    // The length counts its own two bytes but not the marker: a segment at 2 with length 16 leads
    // to 20.
    at += 2 + len;
  }
  return false;
}

// n goes in as the worst-case capacity and comes back as the real size, hence the second resize.
bool Deflate(const std::vector<uint8_t>& raw, std::string* out) {
  uLongf n = compressBound(uLong(raw.size()));
  out->resize(n);
  if (compress2((Bytef*)&(*out)[0], &n, raw.data(), uLong(raw.size()), 6) != Z_OK) return false;
  out->resize(n);
  return true;
}

bool PngSamples(const uint8_t* b, uint32_t n, Picture* p) {
  png_image image;
  memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, b, n)) return false;
  bool grey = !(image.format & PNG_FORMAT_FLAG_COLOR);
  // The format must be set before PNG_IMAGE_SIZE, which depends on it. Alpha is dropped: without a
  // background colour libpng blends onto the zeroed buffer, so transparent areas turn black.
  image.format = grey ? PNG_FORMAT_GRAY : PNG_FORMAT_RGB;
  std::vector<uint8_t> raw(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, raw.data(), 0, nullptr)) {
    png_image_free(&image);
    return false;
  }
  p->width = image.width;
  p->height = image.height;
  p->space = grey ? "/DeviceGray" : "/DeviceRGB";
  return Deflate(raw, &p->data);
}

void Finish(Document* d) {
  if (d->finished) return;
  d->finished = true;
  std::string& o = d->out;
  // Entry 0 stands for the free object that heads the xref table, so an index here equals the
  // object number.
  std::vector<size_t> offsets(1, 0);
  auto object = [&](const std::string& body) {
    offsets.push_back(o.size());
    o += std::to_string(offsets.size() - 1) + " 0 obj\n" + body + "\nendobj\n";
  };
  o = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
  // References are computed before their objects exist, so the order of the object calls below
  // must match this numbering. With two pages, the pages are 3 and 5, their contents 4 and 6, and
  // pictures start at 7.
  size_t pages = d->pages.size();
  // Objects: 1 catalog, 2 page tree, then per page: page, content; then pictures.
  size_t firstPicture = 3 + 2 * pages;
  object("<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  for (size_t i = 0; i < pages; ++i) kids += std::to_string(3 + 2 * i) + " 0 R ";
  object("<< /Type /Pages /Kids [ " + kids + "] /Count " + std::to_string(pages) + " >>");
  for (size_t i = 0; i < pages; ++i) {
    std::string resources, content;
    for (size_t k = 0; k < d->pages[i].size(); ++k) {
      const Draw& w = d->pages[i][k];
      resources += "/Im" + std::to_string(k) + " " + std::to_string(firstPicture + w.picture) + " 0 R ";
      // An image fills a unit square, so the matrix scales it to w by h. PDF counts y from the
      // bottom: y 100 with height 200 gives 792 - 100 - 200 = 492.
      content += "q " + std::to_string(w.w) + " 0 0 " + std::to_string(w.h) + " " + std::to_string(w.x) + " " +
                 std::to_string(kHeight - w.y - w.h) + " cm /Im" + std::to_string(k) + " Do Q\n";
    }
    object("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + std::to_string(kWidth) + " " + std::to_string(kHeight) +
           "] /Resources << /XObject << " + resources + ">> >> /Contents " + std::to_string(4 + 2 * i) + " 0 R >>");
    object("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream");
  }
  for (const Picture& p : d->pictures) {
    // The Decode array inverts all four channels of a CMYK JPEG, whose bytes are stored unchanged.
    std::string dict = "<< /Type /XObject /Subtype /Image /Width " + std::to_string(p.width) + " /Height " +
                       std::to_string(p.height) + " /ColorSpace " + p.space + " /BitsPerComponent 8 /Filter " +
                       (p.jpeg ? "/DCTDecode" : "/FlateDecode") + (p.cmyk ? " /Decode [1 0 1 0 1 0 1 0]" : "") +
                       " /Length " + std::to_string(p.data.size()) + " >>\nstream\n";
    object(dict + p.data + "\nendstream");
  }
  size_t xref = o.size();
  char line[32];
  o += "xref\n0 " + std::to_string(offsets.size()) + "\n0000000000 65535 f \n";
  for (size_t i = 1; i < offsets.size(); ++i) {
    // An xref entry must be exactly 20 bytes, including the space before the newline.
    snprintf(line, sizeof line, "%010u 00000 n \n", unsigned(offsets[i]));
    o += line;
  }
  o += "trailer\n<< /Size " + std::to_string(offsets.size()) + " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) +
       "\n%%EOF\n";
}

Document* Doc(void* d) { return static_cast<Document*>(d); }

}  // namespace

#define STD extern "C" __declspec(dllexport)

STD void* __stdcall PDF_Create(int32_t, int32_t) {
  try {
    return new Document();
  } catch (...) {
    return nullptr;
  }
}
STD int32_t __stdcall PDF_Destroy(void* d) {
  delete Doc(d);
  return 1;
}
STD int32_t __stdcall PDF_CreatePage(void* d) {
  try {
    if (!d || Doc(d)->finished) return 0;
    Doc(d)->pages.emplace_back();
    return 1;
  } catch (...) {
    return 0;
  }
}
STD int32_t __stdcall PDF_GetDeviceCaps(void*, int32_t index) {
  switch (index) {
    case LOGPIXELSX:
    case LOGPIXELSY: return kDpi;
    case HORZRES: return kWidth;
    case VERTRES: return kHeight;
    default: return 0;
  }
}
STD void* __stdcall PDF_LoadPngImage(void* d, const void* bytes, uint32_t length) {
  try {
    Picture p;
    if (!d || !bytes || !PngSamples((const uint8_t*)bytes, length, &p)) return nullptr;
    Doc(d)->pictures.push_back(p);
    // Counting from one keeps null free to mean failure.
    return (void*)(uintptr_t)Doc(d)->pictures.size();
  } catch (...) {
    return nullptr;
  }
}
STD void* __stdcall PDF_LoadJpegImage(void* d, const void* bytes, uint32_t length) {
  try {
    Picture p;
    p.jpeg = true;
    if (!d || !bytes || !JpegSize((const uint8_t*)bytes, length, &p)) return nullptr;
    p.data.assign((const char*)bytes, length);
    Doc(d)->pictures.push_back(p);
    return (void*)(uintptr_t)Doc(d)->pictures.size();
  } catch (...) {
    return nullptr;
  }
}
STD int32_t __stdcall PDF_DrawImage(void* d, void* image, int32_t x, int32_t y, int32_t w, int32_t h) {
  try {
    size_t i = (uintptr_t)image;
    if (!d || !i || i > Doc(d)->pictures.size() || Doc(d)->pages.empty() || Doc(d)->finished) return 0;
    Doc(d)->pages.back().push_back(Draw{i - 1, x, y, w, h});
    return 1;
  } catch (...) {
    return 0;
  }
}
// Gives the whole file's size, however much has been exported already.
STD uint32_t __stdcall PDF_GetExportSize(void* d) {
  try {
    if (!d) return 0;
    Finish(Doc(d));
    return uint32_t(Doc(d)->out.size());
  } catch (...) {
    return 0;
  }
}
STD int32_t __stdcall PDF_Export(void* d, void* buffer, uint32_t size) {
  try {
    if (!d || !buffer) return 0;
    Document* doc = Doc(d);
    Finish(doc);
    // The counter advances only while the variable is set.
    if (GetEnvironmentVariableA("PDFSTANDIN_STOP_EXPORT", nullptr, 0) && doc->exports++ > 0) return 0;
    // A 1000-byte file read with a 400-byte buffer yields 400, 400, 200, then 0.
    size_t n = doc->out.size() - doc->sent;
    if (n > size) n = size;
    memcpy(buffer, doc->out.data() + doc->sent, n);
    doc->sent += n;
    return int32_t(n);
  } catch (...) {
    return 0;
  }
}
