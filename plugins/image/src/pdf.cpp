// PDF export through the outside PDF writer: a range of the document's pages
// at once (a save to a .pdf name), or an export that collects every page as
// it is loaded ({#PDF|path} ... {#PDF}), in which JPEG files go in with their
// own bytes. Each page is one picture: deeper than 8 bits as JPEG, else as
// PNG, drawn at its physical size on the writer's device and shrunk to fit.
#include <cstring>

#include "foldkeep/ztool.h"
#include "annotations.h"
#include "image.h"
#include "vorka/image_engines.h"
#include "vorka/pdf_writer_api.h"

namespace zimage {

namespace {

struct PdfExport {
  HANDLE file = nullptr;  // null: no export open
  void* doc = nullptr;
  bool failed = false;  // a page or a write of the open export failed
};
PdfExport g_export;

template <class F>
F Pdf(int i) {
  return reinterpret_cast<F>(reinterpret_cast<void*>(g_engines.pdf.entries[i]));
}

struct Device {
  int32_t dx, dy, mw, mh;
};
Device ReadDevice(void* doc) {
  auto caps = Pdf<PdfGetDeviceCapsFn>(VORKA_PDF_GET_DEVICE_CAPS);
  return Device{caps(doc, LOGPIXELSX), caps(doc, LOGPIXELSY), caps(doc, HORZRES), caps(doc, VERTRES)};
}

}  // namespace

void PdfPageSize(uint32_t W, uint32_t H, uint32_t xd, uint32_t yd, int32_t dx, int32_t dy, int32_t mw, int32_t mh,
                 int32_t* w, int32_t* h) {
  // A resolution of 0 counts as 96, the system's rule for units.
  if (!xd) xd = 96;
  if (!yd) yd = 96;
  int32_t hh = MulDiv(int(H), dy, int(yd));
  int32_t w0 = int32_t(W);
  if (hh > mh) {
    w0 = MulDiv(int(W), mh, hh);
    hh = mh;
  }
  int32_t ww = MulDiv(w0, dx, int(xd));
  if (ww > mw) {
    hh = MulDiv(hh, mw, ww);
    ww = mw;
  }
  *w = ww;
  *h = hh;
}

namespace {

// The page encoded into a private memory output (never the program's).
bool EncodeForPdf(uint32_t index, MemoryOutput& m, bool* jpeg) {
  if (!CreateMemoryOutput(m, 1u << 16)) return false;
  OutputSink sink;
  sink.memory = &m;
  *jpeg = g_doc->pages[index].info > 8;
  int32_t r = *jpeg ? SaveJpegImage(nullptr, index, 100, &sink) : SavePngImage(nullptr, index, &sink, TransparentColour());
  if (r == 0 || r == -1 || sink.failed || !m.length) {
    ReleaseMemoryOutput(m);
    return false;
  }
  return true;
}

// An annotated page goes out with its annotations drawn in, while the
// document's page keeps them apart: a copy of its pixels at its own
// resolutions is a temporary last page, burnt and encoded, then deleted.
bool EncodeBurntForPdf(uint32_t index, MemoryOutput& m, bool* jpeg) {
  const PageRecord& r = g_doc->pages[index];
  RGBQUAD colours[256];
  uint32_t n = ReadPageColours(r, colours);
  uint8_t* bits = nullptr;
  HBITMAP b = CreatePageSection(r.width, r.height, r.info, colours, n, &bits);
  if (!b) return false;
  GdiFlush();
  memcpy(bits, r.bits, size_t(RowBytes(r.info, r.width)) * r.height);
  PageValues v;
  v.bitmap = b;
  v.bits = bits;
  v.depth = r.info;
  v.height = r.height;
  v.width = r.width;
  v.piy = r.piy;
  v.pix = r.pix;
  v.filename = r.filename;
  uint32_t current = g_doc->current, at = g_doc->count;
  if (!InsertPage(at, v)) {
    g_doc->current = current;
    return false;
  }
  // Lent to the copy: the burn keeps the store and clears the copy of it.
  g_doc->pages[at].note = r.note;
  BurnAnnotations(true);
  g_doc->pages[at].note = nullptr;
  bool ok = EncodeForPdf(at, m, jpeg);
  DeletePage(at, false);
  g_doc->current = current;
  return ok;
}

// One page of the document as the next PDF page.
bool DrawPage(void* doc, const Device& d, uint32_t index) {
  const PageRecord& r = g_doc->pages[index];
  if (!Pdf<PdfCreatePageFn>(VORKA_PDF_CREATE_PAGE)(doc)) return false;
  int32_t w, h;
  PdfPageSize(r.width, r.height, r.pix, r.piy, d.dx, d.dy, d.mw, d.mh, &w, &h);
  MemoryOutput m;
  bool jpeg = false;
  if (r.note ? !EncodeBurntForPdf(index, m, &jpeg) : !EncodeForPdf(index, m, &jpeg)) return false;
  void* image = Pdf<PdfLoadImageFn>(jpeg ? VORKA_PDF_LOAD_JPEG : VORKA_PDF_LOAD_PNG)(doc, m.block, m.length);
  bool ok = image && Pdf<PdfDrawImageFn>(VORKA_PDF_DRAW_IMAGE)(doc, image, 0, 0, w, h);
  ReleaseMemoryOutput(m);
  return ok;
}

// Copies the finished PDF into the file through a buffer of the given
// size; false when the writer stopped early or a write was short.
bool WritePdfExport(void* doc, HANDLE file, uint32_t bufferSize) {
  uint8_t* buffer = (uint8_t*)HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, bufferSize);
  bool ok = buffer != nullptr;
  uint32_t remaining = ok ? Pdf<PdfGetExportSizeFn>(VORKA_PDF_GET_EXPORT_SIZE)(doc) : 0;
  if (ok && !remaining) ok = false;
  while (ok && remaining) {
    uint32_t ask = remaining > bufferSize ? bufferSize : remaining;
    int32_t got = Pdf<PdfExportFn>(VORKA_PDF_EXPORT)(doc, buffer, ask);
    if (got <= 0) {
      ok = false;
      break;
    }
    uint32_t n = uint32_t(got) > ask ? ask : uint32_t(got);
    DWORD done = 0;
    if (!ZToolWriteFile(file, buffer, n, &done, nullptr) || done != n) ok = false;
    remaining -= n;
  }
  Pdf<PdfDestroyFn>(VORKA_PDF_DESTROY)(doc);
  if (buffer) HeapFree(GetProcessHeap(), 0, buffer);
  return ok;
}

HANDLE CreatePdfFile(const char* path) {
  return ZToolCreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

bool PdfExportOpen() { return g_export.file != nullptr; }

uint32_t PDFOpen(const char* path, uint32_t length) {
  LogImageMessage("PDFOpen Begin", path, length, 1);
  uint32_t result = 0;
  if (length && !g_export.file && LoadPdfWriter(nullptr, 0)) {
    HANDLE f = CreatePdfFile(path);
    if (f != INVALID_HANDLE_VALUE) {
      void* doc = Pdf<PdfCreateFn>(VORKA_PDF_CREATE)(1, 1);
      if (doc) {
        g_export.file = f;
        g_export.doc = doc;
        g_export.failed = false;
        g_plugin.pdfExport = 1;
        result = length;
      } else {
        ZToolCloseHandle(f);
      }
    }
  }
  LogImageNumber("PDFOpen End", result, 1);
  return result;
}

uint32_t PDFClose() {
  LogImageMessage("PDFClose Begin", nullptr, 0, 1);
  uint32_t result = 0;
  if (g_export.file) {
    bool ok = WritePdfExport(g_export.doc, g_export.file, 524288) && !g_export.failed;
    if (!ZToolCloseHandle(g_export.file)) ok = false;
    g_export = PdfExport();
    result = ok ? 1 : 0;
  }
  g_plugin.pdfExport = 0;
  LogImageNumber("PDFClose End", result, 1);
  return result;
}

void AppendPageToPdf(uint32_t index) {
  if (!g_export.file || index >= g_doc->count) return;
  if (!DrawPage(g_export.doc, ReadDevice(g_export.doc), index)) g_export.failed = true;
}

uint32_t AppendImageFileToPdf(uint32_t width, uint32_t height, uint32_t pix, uint32_t piy, const char* path) {
  if (!g_export.file) return 0;
  void* doc = g_export.doc;
  Device d = ReadDevice(doc);
  if (!Pdf<PdfCreatePageFn>(VORKA_PDF_CREATE_PAGE)(doc)) return 0;
  int32_t w, h;
  PdfPageSize(width, height, pix, piy, d.dx, d.dy, d.mw, d.mh, &w, &h);
  uint8_t* bytes = nullptr;
  uint32_t size = 0;
  uint32_t result = 0;
  if (ReadWholeFile(path, &bytes, &size) && size) {
    void* image = Pdf<PdfLoadImageFn>(VORKA_PDF_LOAD_JPEG)(doc, bytes, size);
    result = image && Pdf<PdfDrawImageFn>(VORKA_PDF_DRAW_IMAGE)(doc, image, 0, 0, w, h) ? 1 : 0;
  }
  FreeWholeFile(bytes);
  if (!result) g_export.failed = true;
  return result;
}

int32_t SavePdfFile(const char* path, uint32_t first, uint32_t last) {
  if (!g_doc || !g_doc->count || first > last || first >= g_doc->count) return 0;
  if (last >= g_doc->count) last = g_doc->count - 1;
  if (!LoadPdfWriter(nullptr, 0)) return 0;
  SafeTarget target;
  HANDLE f = target.open(path, GENERIC_WRITE);
  if (f == INVALID_HANDLE_VALUE) return 0;
  void* doc = Pdf<PdfCreateFn>(VORKA_PDF_CREATE)(1, 1);
  bool ok = doc != nullptr;
  if (ok) {
    Device d = ReadDevice(doc);
    uint32_t current = g_doc->current;
    for (uint32_t i = first; i <= last && ok; ++i) ok = DrawPage(doc, d, i);
    g_doc->current = current;
    ok = WritePdfExport(doc, f, 65536) && ok;
  }
  return target.commit(f, ok) ? 1 : 0;
}

void ClosePdfExportAtCleanup() {
  if (g_export.file) PDFClose();
}

}  // namespace zimage
