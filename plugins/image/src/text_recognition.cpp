// Text recognition: a region of a page handed to the OCR engine and its
// character records turned into lines, words or raw records. Black-and-white
// pages can be cleaned first; the cleaned copy is kept for the next query
// of the same page with the same levels until the pages change.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "image.h"
#include "recognition.h"
#include "vorka/ocr_engine.h"

namespace zimage {

namespace {

// A text query runs from ParseQuery through the optional cleaned copy, LoadOcrEngine and
// EnginePixels to one of the three formatters. The engine is a library loaded at run time, and its
// functions are found by these names. A name's position here is its index in g_ocr.entries, so the
// order must agree with the index constants passed to Ocr.
const char* const kOcrNames[] = {VORKA_OCR_ENTRIES};
static_assert(sizeof kOcrNames / sizeof *kOcrNames == VORKA_OCR_ENTRY_COUNT, "OCR table");

struct OcrEngine {
  HMODULE module = nullptr;
  FARPROC entries[VORKA_OCR_ENTRY_COUNT] = {};
};
OcrEngine g_ocr;

// Nothing checks that F matches the entry at index i, so the type and the index must be chosen
// together. The engine must be loaded first, as the entries are null until then.
template <class F>
F Ocr(int i) {
  return reinterpret_cast<F>(reinterpret_cast<void*>(g_ocr.entries[i]));
}

// Holds one cleaned copy at a time. The page and both levels form its key, and null bits mean that
// it is empty.
struct OcrImageCache {
  uint8_t* bits = nullptr;
  uint32_t page = 0, fill = 0, despeckle = 0;
};
OcrImageCache g_cache;

// The request, each element optional from the end.
struct OcrQuery {
  uint32_t v[5] = {};  // top, left, bottom, right, confidence
  bool given[5] = {};
  std::string language = "eng", whitelist;
  char mode = 'l';
  uint32_t fill = 0, despeckle = 0;
};

// An empty run also counts as digits; ParseQuery asks only about elements that have a length.
bool Digits(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i] < '0' || p[i] > '9') return false;
  return true;
}

bool ParseQuery(const uint8_t* b, uint32_t n, OcrQuery& q) {
  if (n < 2 || b[0] != 0x01 || b[n - 1] != 0x02) return false;
  // Points at the closing byte itself, so that byte is never read as part of an element.
  const uint8_t* end = b + n - 1;
  const uint8_t* c = b + 1;
  for (uint32_t k = 0;; ++k) {
    const uint8_t* e = SkipElement(c, end);
    size_t len = size_t(e - c);
    // An empty element keeps its default, which lets a request skip one in the middle.
    if (len) {
      // Numbers beyond ten digits are cut to the largest (a bottom or right
      // beyond the page means its edge anyway).
      uint32_t number = 0;
      // At most nine digits are parsed, so the number stays within a signed int, as MulDiv needs
      // later. Anything longer becomes 999999999.
      if (Digits(c, len)) number = len > 9 ? 999999999u : PeekDecimal(c, e);
      if (k < 5) {
        if (Digits(c, len)) {
          q.v[k] = number;
          q.given[k] = true;
        }
      } else if (k == 5) {
        q.language.assign((const char*)c, len);
      } else if (k == 6) {
        q.mode = char(*c);
      } else if (k == 7) {
        q.whitelist.assign((const char*)c, len);
      } else if (k == 8) {
        // A level outside the range is ignored and leaves the step off.
        if (number >= 1 && number <= 4) q.fill = number;
      } else if (k == 9) {
        if (number >= 1 && number <= 3) q.despeckle = number;
      }
    }
    if (e >= end) break;
    if (*e != 0x03) return false;  // an element that is itself a list closing early
    c = e + 1;
  }
  return true;
}

bool IsBlack(const RGBQUAD& q) { return !q.rgbRed && !q.rgbGreen && !q.rgbBlue; }

// The bit value of black in a 1-bit page, or -1 when neither colour is.
int BlackBit(const PageRecord& r) {
  RGBQUAD c[2];
  if (r.info != 1 || ReadPageColours(r, c) != 2) return -1;
  return IsBlack(c[0]) ? 0 : IsBlack(c[1]) ? 1 : -1;
}

uint32_t DepthCode(uint32_t depth) {
  return depth == 1 ? VORKA_OCR_DEPTH_MONO : depth == 8 ? VORKA_OCR_DEPTH_GREY : VORKA_OCR_DEPTH_RGB;
}

// Keeps only the low byte of the code. 0x00 to 0x03 would break the list's structure, so a code of
// 0x0102 becomes 0x7F and not a closing byte.
uint8_t LowByte(uint16_t code) {
  uint8_t b = uint8_t(code & 0xFF);
  return b <= 0x03 ? 0x7F : b;  // the list's own bytes: the unreadable mark
}

void DropTrailingSeparators(std::string& s) {
  while (s.size() > 1 && s.back() == '\x03') s.pop_back();
}

// A flat list cut after the last whole element that fits the room.
uint32_t WriteFlatList(std::string& s, uint8_t* answer, size_t room) {
  DropTrailingSeparators(s);
  s += '\x02';
  if (s.size() > room) {
    if (room < 2) return 0;
    // The search begins at room - 1, so the text before the separator plus the closing byte always
    // fits. For 01 'ab' 03 'cd' 02 with a room of 6, the separator at index 3 is found and 01 'ab'
    // 02 is written. With no separator in reach the answer is an empty list.
    size_t cut = s.rfind('\x03', room - 1);
    s.resize(cut == std::string::npos ? 1 : cut);
    s += '\x02';
  }
  memcpy(answer, s.data(), s.size());
  return uint32_t(s.size());
}

uint32_t FormatLines(const VorkaOcrChar* c, uint32_t count, uint32_t threshold, uint8_t* answer, size_t room) {
  std::string s(1, '\x01');
  for (uint32_t i = 0; i < count; ++i) {
    // A higher confidence number means a less certain character, so those above the threshold
    // become the unreadable mark. Their leading blanks are not written.
    if (c[i].confidence > threshold) {
      s += '\x7F';
    } else if (c[i].code >= 32) {
      s.append(c[i].blanks, ' ');
      s += char(LowByte(c[i].code));
    }
    // Either of these two flag bits ends the line and starts a new element.
    if (c[i].flags & 0xC0) s += '\x03';
  }
  return WriteFlatList(s, answer, room);
}

uint32_t FormatWords(const VorkaOcrChar* c, uint32_t count, uint32_t threshold, uint8_t* answer, size_t room) {
  std::string s(1, '\x01');
  for (uint32_t i = 0; i < count; ++i) {
    // Blanks before a character begin a new word. A separator already left by a line end is
    // dropped first, so a line end followed by blanks does not produce an empty word.
    if (c[i].blanks && s.size() > 1) {
      DropTrailingSeparators(s);
      s += '\x03';
    }
    if (c[i].confidence > threshold) s += '\x7F';
    else if (c[i].code >= 32) s += char(LowByte(c[i].code));
    if (c[i].flags & 0xC0) s += '\x03';
  }
  return WriteFlatList(s, answer, room);
}

// Writes one nested element per character, with no threshold applied. The certainty is turned
// round to a percentage, so 0 from the engine becomes 100 and 255 becomes 0. Positions go from
// pixels to 7200 units per inch, the reverse of QueryText's conversion.
uint32_t FormatRaw(const VorkaOcrChar* c, uint32_t count, const PageRecord& r, uint8_t* answer, size_t room) {
  AnswerList out(answer, room);
  if (!out.open()) return 0;
  for (uint32_t i = 0; i < count && !out.full(); ++i) {
    out.beginElement();
    out.number(c[i].code & 0xFF);
    out.number(100 - MulDiv(c[i].confidence, 100, 255));
    out.number(c[i].blanks);
    out.number(c[i].flags & 0xC0);
    out.number(MulDiv(c[i].top, 7200, int(r.piy)));
    out.number(MulDiv(c[i].left, 7200, int(r.pix)));
    out.number(MulDiv(c[i].bottom, 7200, int(r.piy)));
    out.number(MulDiv(c[i].right, 7200, int(r.pix)));
    out.endElement();
  }
  return out.close();
}

bool EngineFolder(char out[MAX_PATH], DWORD* folderLength) {
  DWORD n = GetModuleFileNameA(g_plugin.module, out, MAX_PATH);
  // A result of MAX_PATH means the path was cut short, so it cannot be used to find the folder.
  if (!n || n >= MAX_PATH) return false;
  while (n && out[n - 1] != '\\' && out[n - 1] != '/') --n;
  *folderLength = n;
  return true;
}

// The pixels the engine reads: the page's (or its cleaned copy), with a
// one-bit page whose colour 0 is white inverted and an 8-bit page whose
// palette is not the grey ramp mapped to grey, in a copy, so that the
// engine always gets its own layouts.
uint8_t* EnginePixels(const PageRecord& r, const uint8_t* source, uint32_t stride) {
  size_t size = size_t(stride) * r.height;
  RGBQUAD c[256];
  uint32_t n = ReadPageColours(r, c);
  if (r.info == 1 && n == 2 && !IsBlack(c[0]) && IsBlack(c[1])) {
    uint8_t* copy = (uint8_t*)malloc(size);
    if (copy)
      for (size_t i = 0; i < size; ++i) copy[i] = uint8_t(~source[i]);
    return copy;
  }
  if (r.info == 8 && n == 256) {
    uint8_t map[256];
    bool ramp = true;
    for (uint32_t i = 0; i < 256; ++i) {
      // MulDiv by 1000 rounds to the nearest grey: pure green gives 587 * 255 = 149685, hence 150.
      map[i] = uint8_t(MulDiv(299 * c[i].rgbRed + 587 * c[i].rgbGreen + 114 * c[i].rgbBlue, 1, 1000));
      if (c[i].rgbRed != i || c[i].rgbGreen != i || c[i].rgbBlue != i) ramp = false;
    }
    if (ramp) return nullptr;
    uint8_t* copy = (uint8_t*)malloc(size);
    if (copy)
      for (size_t i = 0; i < size; ++i) copy[i] = map[source[i]];
    return copy;
  }
  return nullptr;
}

// The assignment runs during static initialisation and lets other code drop the cache through the
// pointer. The constant exists only to carry that side effect.
const bool g_hookInstalled = (g_dropRecognizerCache = ReleaseOcrImageCache, true);

}  // namespace

void ReleaseOcrImageCache() {
  free(g_cache.bits);
  // Resetting the whole record clears the pointer, so a second call frees nothing and no later
  // query can match the old key.
  g_cache = OcrImageCache();
}

// Each inner pixel is judged by its eight neighbours. Fewer white ones than fill turn it black,
// and fewer black ones than despeckle turn it white, so a despeckle of 1 removes only isolated
// dots and a level of 0 does nothing. The work is done in place, so pixels already changed count
// for those after them.
void CleanMonoImage(uint8_t* bits, uint32_t stride, uint32_t width, uint32_t height, uint32_t blackBit,
                    uint32_t fill, uint32_t despeckle) {
  if (width < 9 || height < 3) return;
  auto bit = [&](uint32_t x, uint32_t y) { return (bits[size_t(y) * stride + (x >> 3)] >> (7 - (x & 7))) & 1u; };
  auto set = [&](uint32_t x, uint32_t y, uint32_t v) {
    uint8_t& b = bits[size_t(y) * stride + (x >> 3)];
    uint8_t m = uint8_t(0x80 >> (x & 7));
    b = v ? uint8_t(b | m) : uint8_t(b & ~m);
  };
  const uint32_t whiteBit = blackBit ^ 1;
  for (uint32_t y = 1; y + 1 < height; ++y) {
    // The limits keep every neighbour inside the image: x runs from 1 to width - 8, and the first
    // and last rows are skipped.
    for (uint32_t x = 1; x + 8 <= width; ++x) {
      uint32_t w = 0;
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx)
          if ((dx || dy) && bit(x + dx, y + dy) == whiteBit) ++w;
      if (w < fill) set(x, y, blackBit);
      else if (8 - w < despeckle) set(x, y, whiteBit);
    }
  }
}

HBITMAP CleanMonoPage(uint32_t page, uint32_t fill, uint32_t despeckle) {
  if (!g_doc || page >= g_doc->count) return nullptr;
  PageRecord* r = &g_doc->pages[page];
  if (!r->bits) return nullptr;
  int black = BlackBit(*r);
  if (black < 0) return nullptr;
  // The page's own pixels change: a cleaned copy of the old ones is stale.
  ReleaseOcrImageCache();
  // GDI may still hold queued drawing for this bitmap, which has to land before its memory is
  // changed directly.
  GdiFlush();
  CleanMonoImage(r->bits, RowBytes(1, r->width), r->width, r->height, uint32_t(black), fill, despeckle);
  return r->hbmp;
}

uint32_t LoadOcrEngine(const char* language, const char* whitelist) {
  // An engine that is already loaded is reused as it stands.
  if (g_ocr.module) return 1;
  char path[MAX_PATH];
  DWORD folder = 0;
  if (!EngineFolder(path, &folder) || folder + sizeof VORKA_OCR_ENGINE_DLL >= MAX_PATH) return 0;
  // The copied size includes the terminator, so the name replaces the module's own file name and
  // ends the string.
  memcpy(path + folder, VORKA_OCR_ENGINE_DLL, sizeof VORKA_OCR_ENGINE_DLL);
  // With a full path, this flag makes Windows look for the engine's own dependencies in the
  // engine's folder.
  g_ocr.module = LoadLibraryExA(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  bool ok = g_ocr.module != nullptr;
  for (int i = 0; ok && i < VORKA_OCR_ENTRY_COUNT; ++i) ok = (g_ocr.entries[i] = GetProcAddress(g_ocr.module, kOcrNames[i])) != nullptr;
  if (ok) {
    // Cuts the path back to the folder, with its trailing slash, which is what the init call
    // receives.
    path[folder] = 0;
    auto set = Ocr<VorkaOcrSetVariableFn>(VORKA_OCR_SET_VARIABLE);
    ok = set("m_data_sub_dir", "TessData\\") && set("tessedit_char_whitelist", whitelist) &&
         Ocr<VorkaOcrInitFn>(VORKA_OCR_INIT)(language, path) == 0 && set("number_depth", "4");
  }
  if (!ok) {
    if (g_ocr.module) FreeLibrary(g_ocr.module);
    // Clears the entries with the handle, so no pointer into the unloaded library remains and the
    // next call starts afresh.
    g_ocr = OcrEngine();
    return 0;
  }
  return 1;
}

uint32_t QueryText(uint8_t* answer, size_t room, uint32_t page, const uint8_t* request, uint32_t length) {
  if (!g_doc || page >= g_doc->count) return 0;
  const PageRecord& r = g_doc->pages[page];
  if ((r.info != 1 && r.info != 8 && r.info != 24) || !r.bits) return 0;
  // The request shares its buffer with the answer: it is read whole first.
  OcrQuery q;
  if (!ParseQuery(request, length, q)) return 0;
  char mode = char(tolower(uint8_t(q.mode)));
  if (mode != 'r' && mode != 'l' && mode != 'w') return 0;
  const uint32_t W = r.width, H = r.height, stride = RowBytes(r.info, W);
  // Positions arrive in 7200 units per inch: 3600 on a page of 200 pixels per inch becomes row
  // 100.
  int64_t top = q.given[0] ? MulDiv(int(q.v[0]), int(r.piy), 7200) : 0;
  int64_t left = q.given[1] ? MulDiv(int(q.v[1]), int(r.pix), 7200) : 0;
  int64_t bottom = q.given[2] ? MulDiv(int(q.v[2]), int(r.piy), 7200) : 0;
  int64_t right = q.given[3] ? MulDiv(int(q.v[3]), int(r.pix), 7200) : 0;
  if (top > H) top = H;
  if (left > W) left = W;
  // A missing or zero bottom means the page's lower edge, as does one beyond it; the right side
  // follows the same rule.
  if (bottom <= 0 || bottom > H) bottom = H;
  if (right <= 0 || right > W) right = W;
  if (top < 0 || left < 0 || top >= bottom || left >= right) return 0;  // an empty or inverted region
  uint32_t threshold = 128;
  if (q.given[4]) {
    // The requested certainty is a percentage, while the engine counts the other way up to 255. A
    // request of 80 gives 204 and so a threshold of 51. Zero or a value above 100 leaves the
    // default of 128.
    int t = MulDiv(int(q.v[4] > 1000 ? 1000 : q.v[4]), 255, 100);
    if (t >= 1 && t <= 255) threshold = uint32_t(255 - t);
  }
  GdiFlush();
  const uint8_t* pixels = r.bits;
  if (q.fill || q.despeckle) {
    if (!(g_cache.bits && g_cache.page == page && g_cache.fill == q.fill && g_cache.despeckle == q.despeckle)) {
      ReleaseOcrImageCache();
      size_t size = size_t(stride) * H;
      uint8_t* copy = (uint8_t*)malloc(size ? size : 1);
      if (!copy) return 0;
      memcpy(copy, r.bits, size);
      int black = BlackBit(r);
      // Only a 1-bit page with a black colour is changed. For other pages the plain copy is cached
      // under the same key.
      if (black >= 0) CleanMonoImage(copy, stride, W, H, uint32_t(black), q.fill, q.despeckle);
      g_cache.bits = copy;
      g_cache.page = page;
      g_cache.fill = q.fill;
      g_cache.despeckle = q.despeckle;
    }
    pixels = g_cache.bits;
  }
  // If the engine cannot be loaded, the cleaned copy stays cached for a later query.
  if (!LoadOcrEngine(q.language.c_str(), q.whitelist.c_str())) return 0;
  uint8_t* converted = EnginePixels(r, pixels, stride);
  if (converted) pixels = converted;
  const VorkaOcrResult* result = Ocr<VorkaOcrBeginPageFn>(VORKA_OCR_BEGIN_PAGE)(
      pixels, stride, int32_t(left), int32_t(top), int32_t(right - left), int32_t(bottom - top),
      int32_t(DepthCode(r.info)), 0);
  uint32_t n = 0;
  if (result && result->count > 0) {
    uint32_t count = uint32_t(result->count);
    if (mode == 'r') n = FormatRaw(result->chars, count, r, answer, room);
    else if (mode == 'w') n = FormatWords(result->chars, count, threshold, answer, room);
    else n = FormatLines(result->chars, count, threshold, answer, room);
  }
  // The records are formatted before the engine is told that the page is finished, and the
  // converted pixels are freed only after that call.
  if (result) Ocr<VorkaOcrEndPageFn>(VORKA_OCR_END_PAGE)();
  free(converted);
  return n;
}

}  // namespace zimage
