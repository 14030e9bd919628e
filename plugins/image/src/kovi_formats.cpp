// The file formats through the imaging codec library while it is loaded:
// BMP, JPEG, PNG, GIF and TIFF readers, and JPEG, PNG, GIF and TIFF writers.
// The library keeps one codec session per thread, so every reader and
// writer opens and deletes its decoder or encoder within the call, and a
// multi-page reader deletes its decoder before a page is handed on to a
// step that may encode (a batch save) on the same thread.
#include <objbase.h>

#include <cstring>

#include "image.h"
#include "vorka/image_engines.h"

namespace zimage {

namespace {

template <class F>
F KoviEntry(int i) {
  return reinterpret_cast<F>(reinterpret_cast<void*>(g_engines.kovi.entries[i]));
}

bool Failed(int32_t hr) { return (uint32_t(hr) & 0x80000000u) != 0; }

// The library never initialises COM; the lettered commands run where the
// plug-in did, other callers (the native interface) may come on any thread.
struct ComScope {
  bool mine = false;
  ComScope() {
    HRESULT hr = CoInitialize(nullptr);
    mine = hr == S_OK || hr == S_FALSE;
  }
  ~ComScope() {
    if (mine) CoUninitialize();
  }
};

// ---- Reading ---------------------------------------------------------------
struct Source {
  const char* path;
  const uint8_t* mem;
  uint32_t length;
  // The library's memory stream reads its end from this word while the
  // decoder lives, so the word lives as long as the source.
  mutable uint32_t sizeWord;
};

int32_t OpenDecoder(const Source& s, uint32_t* frames) {
  *frames = 0;
  if (s.mem) {
    // The library's memory stream ends at this word: never 0.
    if (!s.length) return E_INVALIDARG;
    s.sizeWord = s.length;
    return KoviEntry<CreateDecoderFromMemoryFn>(VORKA_KOVI_CREATE_DECODER_MEMORY)(s.mem, frames, &s.sizeWord);
  }
  if (!s.path) return E_INVALIDARG;
  return KoviEntry<CreateDecoderFromFileFn>(VORKA_KOVI_CREATE_DECODER_FILE)(s.path, frames);
}

void CloseDecoder() { KoviEntry<DeleteDecoderFn>(VORKA_KOVI_DELETE_DECODER)(); }

// Frame i as a page-ready DIB section; false (and nothing kept) on failure.
bool DecodeFrame(uint32_t i, PageValues& v) {
  alignas(4) uint8_t info[KOVI_BITMAPINFO_BYTES];
  memset(info, 0, sizeof info);
  void* bitmap = nullptr;
  void* bits = nullptr;
  int32_t w = 0, h = 0, xdpi = 0, ydpi = 0, orientation = -1;
  int32_t hr;
  if (auto ex = KoviEntry<VorkaKoviCreateDibExFn>(VORKA_KOVI_CREATE_DIB_EX)) {
    VorkaKoviDibRecord r = {sizeof(VorkaKoviDibRecord), &bitmap, info, &w, &h, &xdpi, &ydpi, &bits, -1};
    hr = ex(i, &r);
    orientation = r.orientation;
  } else {
    hr = KoviEntry<CreateDIBforFrameFn>(VORKA_KOVI_CREATE_DIB)(i, &bitmap, info, &w, &h, &xdpi, &ydpi, &bits);
  }
  const BITMAPINFOHEADER* bh = (const BITMAPINFOHEADER*)info;
  uint32_t depth = bh->biBitCount;
  if (h < 0) h = -h;
  if (Failed(hr) || !bitmap || !bits || w <= 0 || h <= 0 || (depth != 1 && depth != 8 && depth != 24)) {
    if (bitmap) DeleteObject((HBITMAP)bitmap);
    return false;
  }
  v.bitmap = (HBITMAP)bitmap;
  v.bits = (uint8_t*)bits;
  v.depth = depth;
  v.width = uint32_t(w);
  v.height = uint32_t(h);
  v.pix = xdpi > 0 ? uint32_t(xdpi) : 0;
  v.piy = ydpi > 0 ? uint32_t(ydpi) : 0;
  v.exifOrient = orientation;
  return true;
}

// The plug-in's own readers give 96 for a resolution a file leaves out;
// the library's frames keep the same rule, so a page always has a scale.
void DefaultResolution(PageValues& v) {
  if (!v.pix) v.pix = 96;
  if (!v.piy) v.piy = 96;
}

uint32_t ReadSingle(const Source& s, uint32_t index, bool jpeg) {
  if (!g_doc || g_doc->count >= kMaxPages) return 0;
  ComScope com;
  uint32_t frames = 0;
  int32_t hr = OpenDecoder(s, &frames);
  PageValues v;
  bool ok = !Failed(hr) && frames > 0 && DecodeFrame(0, v);
  CloseDecoder();
  if (!ok) return 0;
  if (jpeg) {
    if (!v.pix || !v.piy) v.pix = v.piy = 96;
  } else {
    v.exifOrient = 0;
    DefaultResolution(v);
  }
  v.filename = s.path;
  v.origFilename = s.path;
  uint32_t inserted = InsertPage(index, v);
  return inserted ? uint32_t(uintptr_t(v.bitmap)) : 0;
}

// Frames 0..n-1 to index, index + 1, ...; a failed frame ends the load with
// 0 and the pages before stay. With a batch prefix each page goes to its
// numbered file and leaves the document again, and the decoder is deleted
// around that step because the save may encode on this thread.
uint32_t ReadFrames(const Source& s, uint32_t index, const LoadOptions& o) {
  if (!g_doc || g_doc->count >= kMaxPages) return 0;
  ComScope com;
  uint32_t frames = 0;
  int32_t hr = OpenDecoder(s, &frames);
  if (Failed(hr) || !frames) {
    CloseDecoder();
    return 0;
  }
  // Each page leaves for a batch file or the open PDF export, whose step
  // may encode on this thread.
  bool batch = (o.prefix && *o.prefix) || g_plugin.pdfExport;
  bool open = true;
  uint32_t result = 0, at = index;
  for (uint32_t i = 0; i < frames; ++i) {
    if (!open) {
      uint32_t again = 0;
      hr = OpenDecoder(s, &again);
      open = true;
      if (Failed(hr) || again != frames) {
        result = 0;
        break;
      }
    }
    PageValues v;
    if (!DecodeFrame(i, v)) {
      result = 0;
      break;
    }
    v.exifOrient = 0;
    DefaultResolution(v);
    v.filename = s.path;
    v.origFilename = s.path;
    if (!InsertPage(at, v)) {
      result = 0;
      break;
    }
    result = uint32_t(uintptr_t(v.bitmap));
    if (o.update) ApplyUpdateList(o.update, o.updateLength);
    if (batch) {
      CloseDecoder();
      open = false;
      AfterPageLoaded(o.prefix, o.suffix, g_plugin.batchCounter);
    }
    at = g_doc->count ? g_doc->current + 1 : 0;
  }
  if (open) CloseDecoder();
  return result;
}

// The length of a PNG stream at mem: its chunks up to IEND, within room.
// A stream without an end inside room is handed over whole.
uint32_t PngStreamLength(const uint8_t* mem, uint32_t room) {
  uint64_t at = 8;
  while (at + 12 <= room) {
    uint32_t n = uint32_t(mem[at]) << 24 | uint32_t(mem[at + 1]) << 16 | uint32_t(mem[at + 2]) << 8 | mem[at + 3];
    uint64_t end = at + 12 + uint64_t(n);
    if (end > room) break;
    if (!memcmp(mem + at + 4, "IEND", 4)) return uint32_t(end);
    at = end;
  }
  return room;
}

// ---- Writing ---------------------------------------------------------------
int32_t EncodePage(const PageRecord& r, int32_t option, const uint8_t* bgr) {
  if (bgr)
    return KoviEntry<HBmp2FrameTransFn>(VORKA_KOVI_HBMP_TO_FRAME_TRANS)(
        r.hbmp, int32_t(r.width), int32_t(r.height), int32_t(r.pix), int32_t(r.piy), int32_t(r.info), 0, bgr);
  return KoviEntry<HBmp2FrameFn>(VORKA_KOVI_HBMP_TO_FRAME)(r.hbmp, int32_t(r.width), int32_t(r.height),
                                                          int32_t(r.pix), int32_t(r.piy), int32_t(r.info), option);
}

// The container's end is written here: its failure fails the save.
int32_t CloseEncoder() { return KoviEntry<DeleteEncoderFn>(VORKA_KOVI_DELETE_ENCODER)(); }

// One page into a memory encoder over block (null: counting only); used
// receives the encoded length.
bool EncodeToMemory(void* block, uint32_t* used, int32_t container, const PageRecord& r, int32_t option,
                    const uint8_t* bgr) {
  *used = 0;
  int32_t hr = KoviEntry<CreateEncoderForMemoryFn>(VORKA_KOVI_CREATE_ENCODER_MEMORY)(block, used, container);
  if (!Failed(hr)) hr = EncodePage(r, option, bgr);
  int32_t end = CloseEncoder();
  if (!Failed(hr)) hr = end;
  return !Failed(hr) && *used > 0;
}

// The library's stream knows no capacity: the real pass goes into a block
// of the counted size with some room to spare, and a pass that still went
// past the block's end is refused.
const uint32_t kSlack = 4096;

bool GrowMemoryOutput(MemoryOutput& m, uint32_t need) {
  if (need <= m.capacity && m.block) return true;
  if (!m.heap) {
    m.heap = HeapCreate(0, 0, 0);
    if (!m.heap) return false;
  }
  void* p = m.block ? HeapReAlloc(m.heap, 0, m.block, need) : HeapAlloc(m.heap, 0, need);
  if (!p) return false;
  m.block = (uint8_t*)p;
  m.capacity = need;
  return true;
}

bool EncodeTwoPasses(MemoryOutput& m, int32_t container, const PageRecord& r, int32_t option, const uint8_t* bgr) {
  uint32_t counted = 0;
  if (!EncodeToMemory(nullptr, &counted, container, r, option, bgr)) return false;
  if (counted > 0x7FFFFFFFu - kSlack) return false;
  if (!GrowMemoryOutput(m, counted + kSlack)) return false;
  m.length = 0;
  uint32_t used = 0;
  if (!EncodeToMemory(m.block, &used, container, r, option, bgr) || used > m.capacity) {
    m.length = 0;
    return false;
  }
  m.length = used;
  return true;
}

const PageRecord* WritablePage(uint32_t index) {
  if (!g_doc || index >= g_doc->count) return nullptr;
  const PageRecord& r = g_doc->pages[index];
  if (!r.hbmp || !r.bits || !r.width || !r.height) return nullptr;
  GdiFlush();
  return &r;
}

// One page to a file or a sink. A file is written under a staged name and
// moved over the target once complete.
int32_t WriteOnePage(const char* path, uint32_t index, int32_t container, int32_t option, const uint8_t* bgr,
                     OutputSink* sink) {
  const PageRecord* r = WritablePage(index);
  if (!r) return 0;
  ComScope com;
  int32_t done = int32_t(uintptr_t(r->hbmp));
  if (!sink) {
    if (!path) return 0;
    SafeTarget target;
    target.stage(path);
    int32_t hr = KoviEntry<CreateEncoderForFileFn>(VORKA_KOVI_CREATE_ENCODER_FILE)(target.stagedName, 0, container);
    if (!Failed(hr)) hr = EncodePage(*r, option, bgr);
    int32_t end = CloseEncoder();
    if (!Failed(hr)) hr = end;
    return target.commit(INVALID_HANDLE_VALUE, !Failed(hr)) ? done : 0;
  }
  if (sink->failed) return 0;
  if (sink->countOnly) {
    uint32_t counted = 0;
    if (!EncodeToMemory(nullptr, &counted, container, *r, option, bgr)) return 0;
    sink->count += counted;
    return done;
  }
  if (sink->callerBlock) {
    uint32_t used = 0;
    if (!EncodeToMemory(sink->callerBlock + sink->count, &used, container, *r, option, bgr)) return 0;
    sink->count += used;
    return done;
  }
  if (sink->memory) {
    // The memory output holds exactly this image afterwards.
    if (!EncodeTwoPasses(*sink->memory, container, *r, option, bgr)) return 0;
    sink->count = sink->memory->length;
    return done;
  }
  // An open file of the caller: encoded in memory, then written through.
  MemoryOutput staged;
  bool ok = EncodeTwoPasses(staged, container, *r, option, bgr) &&
            WriteOutputBytes(*sink, staged.block, staged.length) && FinishOutput(*sink);
  ReleaseMemoryOutput(staged);
  return ok ? done : 0;
}

// Pages first..last as the frames of one file.
int32_t WritePages(const char* path, uint32_t first, uint32_t last, int32_t container, int32_t option) {
  if (!g_doc || !path || last >= g_doc->count || first > last) return 0;
  for (uint32_t i = first; i <= last; ++i)
    if (!WritablePage(i)) return 0;
  ComScope com;
  SafeTarget target;
  target.stage(path);
  int32_t hr = KoviEntry<CreateEncoderForFileFn>(VORKA_KOVI_CREATE_ENCODER_FILE)(target.stagedName, 0, container);
  for (uint32_t i = first; i <= last && !Failed(hr); ++i) hr = EncodePage(g_doc->pages[i], option, nullptr);
  int32_t end = CloseEncoder();
  if (!Failed(hr)) hr = end;
  return target.commit(INVALID_HANDLE_VALUE, !Failed(hr)) ? int32_t(uintptr_t(g_doc->pages[last].hbmp)) : 0;
}

int32_t JpegQuality(int32_t quality) { return quality < 0 || quality > 100 ? 100 : quality; }

}  // namespace

bool KoviLoaded() { return g_engines.kovi.module != nullptr; }

uint32_t ReadBmpWithKovi(const char* path, uint32_t index, const uint8_t* mem, uint32_t memLength) {
  LogImageMessage("ZIMAGE: Loading BMP with Kovi", nullptr, 0, 2);
  return ReadSingle({path, mem, memLength, 0}, index, false);
}

uint32_t ReadJpegWithKovi(const char* path, uint32_t index, const uint8_t* mem, uint32_t memLength) {
  LogImageMessage("ZIMAGE: Loading JPEG with Kovi", nullptr, 0, 2);
  return ReadSingle({path, mem, memLength, 0}, index, true);
}

uint32_t ReadPngWithKovi(const char* path, uint32_t index, const uint8_t* mem, uint32_t memLength,
                         uint32_t* consumed) {
  LogImageMessage("ZIMAGE: Loading PNG with Kovi", nullptr, 0, 2);
  uint32_t length = mem ? PngStreamLength(mem, memLength) : 0;
  uint32_t r = ReadSingle({path, mem, length, 0}, index, false);
  if (r && consumed) *consumed = length;
  return r;
}

uint32_t ReadGifWithKovi(const char* path, uint32_t index, const uint8_t* mem, uint32_t memLength,
                         const LoadOptions& o) {
  LogImageMessage("ZIMAGE: Loading GIF with Kovi", nullptr, 0, 2);
  return ReadFrames({path, mem, memLength, 0}, index, o);
}

uint32_t ReadTiffWithKovi(const char* path, uint32_t index, const uint8_t* mem, uint32_t memLength,
                          const LoadOptions& o) {
  LogImageMessage("ZIMAGE: Loading TIFF with Kovi", nullptr, 0, 2);
  return ReadFrames({path, mem, memLength, 0}, index, o);
}

bool ReadJpegHeaderWithKovi(const char* path, uint32_t* width, uint32_t* height, uint32_t* pix, uint32_t* piy) {
  LogImageMessage("ZIMAGE: Loading JPEG with Kovi", nullptr, 0, 2);
  ComScope com;
  Source s = {path, nullptr, 0, 0};
  uint32_t frames = 0;
  alignas(4) uint8_t info[KOVI_BITMAPINFO_BYTES];
  int32_t w = 0, h = 0, x = 0, y = 0;
  int32_t hr = OpenDecoder(s, &frames);
  if (!Failed(hr) && frames)
    hr = KoviEntry<GetBITMAPINFOforFrameFn>(VORKA_KOVI_GET_BITMAPINFO)(0, info, &w, &h, &x, &y);
  else if (!Failed(hr))
    hr = E_FAIL;
  CloseDecoder();
  if (h < 0) h = -h;
  if (Failed(hr) || w <= 0 || h <= 0) return false;
  if (x <= 0 || y <= 0) x = y = 96;
  *width = uint32_t(w);
  *height = uint32_t(h);
  *pix = uint32_t(x);
  *piy = uint32_t(y);
  return true;
}

int32_t WriteJpegWithKovi(const char* path, uint32_t index, int32_t quality, OutputSink* sink) {
  LogImageMessage("ZIMAGE: Saving JPEG with Kovi", nullptr, 0, 2);
  return WriteOnePage(path, index, KOVI_CONTAINER_JPEG, JpegQuality(quality), nullptr, sink);
}

int32_t WritePngWithKovi(const char* path, uint32_t index, OutputSink* sink, const TransparentColour& t) {
  LogImageMessage("ZIMAGE: Saving PNG with Kovi", nullptr, 0, 2);
  // The colour as blue, green, red: the low bytes of the 16-bit fields.
  uint8_t bgr[3] = {uint8_t(t.blue), uint8_t(t.green), uint8_t(t.red)};
  return WriteOnePage(path, index, KOVI_CONTAINER_PNG, 0, t.present ? bgr : nullptr, sink);
}

int32_t SavePngWithKovi(const char* path, uint32_t index, OutputSink* sink, const TransparentColour& t) {
  // A library that reports no version writes only the paletted pages.
  if (!g_engines.kovi.entries[VORKA_KOVI_GET_VERSION] && g_doc && index < g_doc->count &&
      g_doc->pages[index].info == 24)
    return WritePngWithLibpng(path, index, sink, t);
  return WritePngWithKovi(path, index, sink, t);
}

int32_t WriteGifWithKovi(const char* path) {
  LogImageMessage("ZIMAGE: Saving GIF with Kovi", nullptr, 0, 2);
  if (!g_doc || !g_doc->count) return 0;
  return WritePages(path, 0, g_doc->count - 1, KOVI_CONTAINER_GIF, 0);
}

int32_t WriteSingleGifWithKovi(const char* path, uint32_t index) {
  LogImageMessage("ZIMAGE: Saving GIFOne with Kovi", nullptr, 0, 2);
  return WriteOnePage(path, index, KOVI_CONTAINER_GIF, 0, nullptr, nullptr);
}

int32_t WriteTiffAllWithKovi(const char* path, int32_t quality) {
  LogImageMessage("ZIMAGE: Saving TIFF with Kovi", nullptr, 0, 2);
  if (!g_doc || !g_doc->count) return 0;
  return WritePages(path, 0, g_doc->count - 1, KOVI_CONTAINER_TIFF, quality);
}

int32_t WriteTiffPageWithKovi(const char* path, uint32_t index, int32_t quality) {
  LogImageMessage("ZIMAGE: Saving TIFF with Kovi", nullptr, 0, 2);
  return WriteOnePage(path, index, KOVI_CONTAINER_TIFF, quality, nullptr, nullptr);
}

// ---- The choice on every call ----------------------------------------------
uint32_t LoadBmpImage(const char* path, uint32_t index, const uint8_t* mem, uint32_t memLength) {
  if (KoviLoaded()) return ReadBmpWithKovi(path, index, mem, memLength);
  return ReadBmpDirect(path, index, mem, memLength);
}

uint32_t LoadGifImage(const char* path, uint32_t index, const uint8_t* mem, uint32_t memLength,
                      const LoadOptions& o) {
  return KoviLoaded() ? ReadGifWithKovi(path, index, mem, memLength, o) : 0;
}

int32_t SaveGifPage(const char* path, uint32_t index) {
  return KoviLoaded() ? WriteSingleGifWithKovi(path, index) : 0;
}

int32_t SaveGifAllPages(const char* path) { return KoviLoaded() ? WriteGifWithKovi(path) : 0; }

}  // namespace zimage
