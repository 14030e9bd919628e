// The plug-in's face to the runtime: the entries by ordinal, the lettered
// commands, the entries by name. Every export is an exception boundary.
#include <objbase.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "annotations.h"
#include "image.h"
#include "recognition.h"
#include "scanning.h"
#include "reply.h"
#include "view_commands.h"
#include "mouse_tools.h"
#include "print.h"
#include "viewer.h"

namespace zimage {

namespace {

// Top-level elements of a list value that closes after its last element.
struct ListView {
  // The pointers lead into the caller's value and nothing is copied, so elements must be read
  // before an answer is written over the same buffer. Only the first count entries are set.
  const uint8_t* at[16];
  uint32_t len[16];
  uint32_t count = 0;
  // Becomes true only after the walk has reached the closing byte. Count can be above zero while
  // this is still false, so callers test ok first; once it is true there is at least one element,
  // and at[0] can be read.
  bool ok = false;
  ListView(const uint8_t* b, uint32_t n) {
    if (n < 2 || b[0] != 0x01 || b[n - 1] != 0x02) return;
    const uint8_t* end = b + n - 1;
    const uint8_t* c = b + 1;
    for (;;) {
      const uint8_t* e = SkipElement(c, end);
      // Sixteen elements are the limit: a seventeenth leaves ok false and so refuses the whole
      // value instead of cutting it short.
      if (count == 16) return;
      at[count] = c;
      len[count] = uint32_t(e - c);
      ++count;
      if (e >= end) break;
      if (*e != 0x03) return;  // a close inside the list: broken
      c = e + 1;
    }
    ok = true;
  }
  // An empty element passes as a number, because the loop finds no byte to object to. Callers that
  // need a digit test len as well, and those that care about overflow limit the length themselves.
  bool isNumber(uint32_t i) const {
    for (uint32_t k = 0; k < len[i]; ++k)
      if (at[i][k] < '0' || at[i][k] > '9') return false;
    return true;
  }
  uint32_t number(uint32_t i) const { return PeekDecimal(at[i], at[i] + len[i]); }
};

bool HasPage() { return g_doc && g_doc->count; }

// The view registers itself through this hook; with none set, a command still changes the document
// and just draws nothing.
void Redraw() {
  if (g_refreshView) g_refreshView();
}

// Writes the Begin and End lines of one command. The buffer is kept by pointer because the command
// answers in place: at Begin it holds the argument, and at end() the answer, whose length is
// passed in.
struct CommandLog {
  const char* name;
  uint8_t* buffer;
  CommandLog(const char* n, uint8_t* b, uint32_t len) : name(n), buffer(b) {
    if (!g_log.level) return;
    char m[64];
    snprintf(m, sizeof m, "ZIMAGE: %s Begin", name);
    LogImageMessage(m, b, len, 1);
  }
  uint32_t end(uint32_t answer) {
    if (g_log.level) {
      char m[64];
      snprintf(m, sizeof m, "ZIMAGE: %s End", name);
      LogImageMessage(m, buffer, answer, 1);
    }
    return answer;
  }
};

// ---- The document commands -------------------------------------------------
uint32_t Delete(Reply& r) {
  if (!HasPage()) return 0;
  DeletePage(g_doc->current);
  Redraw();
  return r.unchanged();
}

uint32_t Enumerate(Reply& r) {
  if (!HasPage()) return r.nil();
  // Built in place: each page's list is written only when it fits with the
  // closing byte; a document too large for the room is cut at a page.
  if (r.room < 2) return 0;
  // Large enough for any page: a separator, two brackets, four inner separators and five numbers
  // of up to ten digits make 57 bytes.
  char el[64];
  size_t n = 0;
  r.buffer[n++] = 0x01;
  for (uint32_t i = 0; i < g_doc->count; ++i) {
    const PageRecord& p = g_doc->pages[i];
    BoundedText o(el, sizeof el);
    if (i) o.ch(0x03);
    o.ch(0x01);
    // The order is part of the answer's format: height before width, then depth, then the vertical
    // resolution before the horizontal. A page 100 wide and 200 high at 24 bits and 96 by 96 reads
    // {200|100|24|96|96}.
    uint32_t v[5] = {p.height, p.width, p.info, p.piy, p.pix};
    for (int k = 0; k < 5; ++k) {
      if (k) o.ch(0x03);
      o.dec(v[k]);
    }
    o.ch(0x02);
    // The extra 1 keeps room for the list's closing byte, so the write after the loop always fits
    // and the answer is a complete list even when pages were left out.
    if (n + o.n + 1 > r.room) break;
    memcpy(r.buffer + n, el, o.n);
    n += o.n;
  }
  r.buffer[n++] = 0x02;
  return uint32_t(n);
}

// F is a half turn made of two right turns, not a mirror image; mirroring is done by Dispatch's
// TRANSFORM. A letter other than F or R turns left.
uint32_t Turn(Reply& r, char op) {
  if (!HasPage()) return 0;
  uint32_t i = g_doc->current;
  if (op == 'F') {
    RotateRight(i);
    RotateRight(i);
  } else if (op == 'R') {
    RotateRight(i);
  } else {
    RotateLeft(i);
  }
  Redraw();
  return r.unchanged();
}

// ---- Annotations -----------------------------------------------------------------
uint32_t Markup(Reply& r) {
  // With an empty argument nothing is parsed or redrawn, and the command only reports the present
  // annotations.
  if (r.length) {
    ParseMarkup(r.buffer, r.length);
    LayoutNoteText();
    Redraw();
  }
  // The argument is consumed: the answer may go over it, whole or not at all.
  BoundedText count(nullptr, 0);
  // A first pass over an empty output only measures the text. The second pass writes it, once it
  // is known to fit in the room.
  size_t need = FormatMarkup(count, kMaxPages, false);
  if (need > r.room) return 0;
  BoundedText out((char*)r.buffer, r.room);
  return uint32_t(FormatMarkup(out, kMaxPages, false));
}

uint32_t Join(Reply& r) {
  if (!BurnAnnotations(false)) return 0;
  Redraw();
  return r.unchanged();
}

// Page numbers are counted from 0, here as in There, so the first page answers 0. An answer of
// length zero, by contrast, means there is no page.
uint32_t Here(Reply& r) { return HasPage() ? r.number(g_doc->current) : 0; }

uint32_t Next(Reply& r) {
  // On the last page the command answers 0 and moves nothing; it does not wrap round to the first.
  if (!HasPage() || g_doc->current + 1 >= g_doc->count) return 0;
  g_doc->current++;
  Redraw();
  return r.unchanged();
}

uint32_t Prior(Reply& r) {
  if (!HasPage() || g_doc->current == 0) return 0;
  g_doc->current--;
  Redraw();
  return r.unchanged();
}

// An empty argument asks for the number of pages; otherwise the leading digits name the page to go
// to, counted from 0. Reading stops at the first other byte, so "3x" goes to page 3 and a value
// without leading digits goes to page 0.
uint32_t There(Reply& r) {
  if (!HasPage()) return 0;
  if (r.length == 0) return r.number(g_doc->count);
  const uint8_t* c = r.buffer;
  uint32_t n = 0;
  bool overflow = false;
  while (c < r.buffer + r.length && *c >= '0' && *c <= '9') {
    // Tested before the multiplication: 429496728 * 10 + 9 is 4294967289 and still fits in 32
    // bits. The flag stays set, since a wrapped n could look like a valid page number later.
    if (n > 429496728u) overflow = true;
    n = n * 10 + uint32_t(*c++ - '0');
  }
  if (!overflow && n < g_doc->count) {
    g_doc->current = n;
    Redraw();
    return r.unchanged();
  }
  // A number past the end goes to the last page and answers that page's number instead of the
  // argument: with five pages, 9 answers 4. The caller can tell from this that the request was cut
  // back.
  g_doc->current = g_doc->count - 1;
  Redraw();
  return r.number(g_doc->current);
}

uint32_t Gone(Reply& r) {
  uint32_t c = HasPage() ? CountDarkPixels(g_doc->current) : 0;
  // Scales the count to hundredths, so 8192 gives 5000 and prints as 50.00. MulDiv multiplies in
  // 64 bits and rounds to nearest: a count of 1 gives 0.61, which becomes 1 and prints as 0.01.
  uint32_t x = uint32_t(MulDiv(int(c), 10000, 16384));
  char t[16];
  if (x < 100) {
    snprintf(t, sizeof t, "0.%02u", x);
  } else {
    snprintf(t, sizeof t, "%u.%02u", x / 100, x % 100);
  }
  return r.text(t);
}


// Answers the argument unchanged even when there is no page to update, unlike most of the page
// commands, which then answer 0.
uint32_t Update(Reply& r) {
  if (HasPage()) {
    ApplyUpdateList(r.buffer, r.length);
    Redraw();
  }
  return r.unchanged();
}

// ---- Open ------------------------------------------------------------------
uint32_t Open(Reply& r) {
  if (!r.length || !g_doc) return 0;
  // The new image goes in right after the current page, or at 0 when the document is empty.
  uint32_t index = g_doc->count ? g_doc->current + 1 : 0;
  uint32_t ok = 0;
  if (r.buffer[0] != 0x01) {
    // The path needs a terminating zero in the 256-byte copy, so 255 bytes are the most it can
    // have.
    if (r.length >= 256) return 0;
    char path[256];
    CopyText(path, sizeof path, r.buffer, r.length);
    ok = LoadImageFile(path, index, 24);
  } else {
    ListView l(r.buffer, r.length);
    if (!l.ok || l.count < 1 || l.count > 5) return 0;
    // A first element of the form #slot takes the image from a cached slot instead of a file. It
    // stands alone or with exactly four numbers; when alone, all four are passed as 0.
    if (l.len[0] && l.at[0][0] == '#') {
      if (l.count != 1 && l.count != 5) return 0;
      const uint8_t* c = l.at[0] + 1;
      uint32_t slot = ReadDecimal(c, l.at[0] + l.len[0]);
      // ReadDecimal moves c past the digits it used, so anything left over means the slot is not a
      // plain number.
      if (c != l.at[0] + l.len[0]) return 0;
      int32_t a[4] = {0, 0, 0, 0};
      for (uint32_t k = 1; k < l.count; ++k) {
        if (!l.isNumber(k)) return 0;
        a[k - 1] = int32_t(l.number(k));
      }
      ok = InsertCachedImage(slot, a[0], a[1], a[2], a[3], index);
    } else {
      // These limits match the local arrays below with their terminating zeros: 255 bytes for path
      // and prefix, 7 for the suffix.
      if (l.len[0] > 255) return 0;
      char path[256], prefix[256] = {}, suffix[8] = {};
      CopyText(path, sizeof path, l.at[0], l.len[0]);
      LoadOptions o;
      if (l.count >= 2) {
        if (!l.isNumber(1)) return 0;
        // An empty depth element means 24, the same depth the plain path form uses, so
        // {path||prefix|suffix} can leave it out.
        o.depth = l.len[1] ? l.number(1) : 24;
      }
      if (l.count >= 4) {
        if (l.len[2] > 255 || l.len[3] > 7) return 0;
        CopyText(prefix, sizeof prefix, l.at[2], l.len[2]);
        CopyText(suffix, sizeof suffix, l.at[3], l.len[3]);
        // The options point at the arrays of this block, which therefore have to outlive the
        // LoadImageSource call.
        o.prefix = prefix;
        o.suffix = suffix;
      } else if (l.count == 3) {
        // Prefix and suffix come as a pair, so a list that stops after the prefix is refused.
        return 0;
      }
      if (l.count == 5) {
        // The resize list applied to every fresh page of a multi-page source.
        if (!l.len[4] || l.at[4][0] != 0x01) return 0;
        ListView u(l.at[4], l.len[4]);
        if (!u.ok) return 0;
        // Only the outer form of the resize list is checked here. The raw bytes are passed on from
        // the command's own buffer, which must not be overwritten before LoadImageSource returns.
        o.update = l.at[4];
        o.updateLength = l.len[4];
      }
      ok = LoadImageSource(path, index, o);
    }
  }
  // Logged before the result is tested, so a failed open leaves its table state in the log too.
  LogTableState("ZIMAGE: Image_Open TABLE STATE ", 2);
  if (!ok) return 0;
  Redraw();
  return r.unchanged();
}

// ---- Save and the memory transfer ------------------------------------------
bool WordIs(const uint8_t* p, uint32_t n, const char* w) {
  // Only the value's bytes are raised to upper case, so w itself must be written in upper case or
  // it can never match. The lengths must agree exactly; a prefix does not count.
  size_t k = strlen(w);
  if (n != k) return false;
  for (size_t i = 0; i < k; ++i)
    if (toupper(p[i]) != w[i]) return false;
  return true;
}

}  // namespace

// Encodes a page into a memory output; answers the encoded length.
uint32_t EncodePageToMemory(MemoryOutput& m, uint32_t index, SaveKind kind, int32_t quality) {
  // On success the caller owns the filled output and must release it. On failure it has already
  // been released here and the answer is 0, so no caller has to clean up.
  if (!CreateMemoryOutput(m, 1u << 20)) return 0;
  OutputSink sink;
  sink.memory = &m;
  int32_t result = 0;
  if (kind == kSavePng) result = SavePngImage(nullptr, index, &sink, TransparentColour());
  else if (kind == kSaveBmp) result = WriteBmpDirect(nullptr, index, &sink);
  else result = SaveJpegImage(nullptr, index, quality, &sink);
  // A save reports failure as 0 or -1, while trouble in writing the bytes shows in the sink. An
  // output of no bytes counts as failure too, because a length of 0 could not be told from an
  // error.
  if (result == 0 || result == -1 || sink.failed || !m.length) {
    ReleaseMemoryOutput(m);
    return 0;
  }
  return m.length;
}

namespace {

// Serves the transfer that hands an encoded page to the program in pieces: BEGIN encodes and
// answers the total length, GET copies a piece, END frees the memory. The state between these
// calls is g_programOutput, which stays until END, another BEGIN or the last clean-up.
uint32_t Chunk(Reply& r, const ListView& l) {
  // Skips the six bytes of "#CHUNK". Save has already checked that the element is longer than
  // that, so the length left over is at least 1.
  const uint8_t* w = l.at[0] + 6;
  uint32_t wn = l.len[0] - 6;
  if (WordIs(w, wn, "BEGIN")) {
    if (!HasPage() || l.count > 3) return 0;
    SaveKind kind = kSavePng;
    int32_t quality = 100;
    if (l.count >= 2) {
      if (WordIs(l.at[1], l.len[1], "PNG")) kind = kSavePng;
      else if (WordIs(l.at[1], l.len[1], "BMP")) kind = kSaveBmp;
      else if (WordIs(l.at[1], l.len[1], "JPG") || WordIs(l.at[1], l.len[1], "JPEG")) kind = kSaveJpg;
      else return 0;
    }
    if (l.count == 3) {
      // A quality is accepted for JPEG only, with one to three digits; the next test narrows it to
      // 1 through 100.
      if (kind != kSaveJpg || !l.isNumber(2) || !l.len[2] || l.len[2] > 3) return 0;
      quality = int32_t(l.number(2));
      if (quality < 1 || quality > 100) return 0;
    }
    // A new BEGIN while a transfer is open encodes the current page again.
    ReleaseMemoryOutput(g_programOutput);
    uint32_t n = EncodePageToMemory(g_programOutput, g_doc->current, kind, quality);
    return n ? r.number(n) : 0;
  }
  if (WordIs(w, wn, "GET")) {
    // Ten digits cover every 32-bit value, and ten-digit numbers cannot overflow the 64-bit sums
    // built below.
    if (l.count != 3 || !l.isNumber(1) || !l.isNumber(2) || l.len[1] > 10 || l.len[2] > 10) return 0;
    MemoryOutput& m = g_programOutput;
    uint64_t offset = 0, length = 0;
    for (uint32_t k = 0; k < l.len[1]; ++k) offset = offset * 10 + (l.at[1][k] - '0');
    for (uint32_t k = 0; k < l.len[2]; ++k) length = length * 10 + (l.at[2][k] - '0');
    // An offset at or past the end answers 0, so a program that reads piece after piece gets 0
    // once it has everything.
    if (!m.block || offset >= m.length) return 0;
    // The piece is the smallest of what is left, what was asked for and what the buffer holds.
    // With 1000 bytes encoded, offset 900 and length 500, 100 bytes go out if the room allows.
    uint64_t n = m.length - offset;
    if (length < n) n = length;
    if (n > r.room) n = r.room;
    memmove(r.buffer, m.block + offset, size_t(n));
    return uint32_t(n);
  }
  if (WordIs(w, wn, "END") && l.count == 1) {
    ReleaseMemoryOutput(g_programOutput);
    return r.unchanged();
  }
  return 0;
}

uint32_t Save(Reply& r) {
  // The limit covers the whole argument, so each element of a list is shorter than 256 bytes as
  // well and fits in name with its terminating zero.
  if (r.length == 0 || r.length >= 256) return 0;
  SaveRequest q;
  char name[256];
  if (r.buffer[0] != 0x01) {
    CopyText(name, sizeof name, r.buffer, r.length);
    q.allPages = true;
  } else {
    ListView l(r.buffer, r.length);
    if (!l.ok) return 0;
    if (WordIs(l.at[0], l.len[0], "#PDF")) {
      // {#PDF} closes the export; {#PDF|path} opens one and answers the path.
      if (r.length == 6) return PDFClose() ? r.unchanged() : 0;
      if (l.count != 2 || !l.len[1] || l.len[1] > 255) return 0;
      char path[256];
      CopyText(path, sizeof path, l.at[1], l.len[1]);
      uint32_t n = PDFOpen(path, l.len[1]);
      // Answers the path from the local copy, with the length that PDFOpen returned on success.
      return n ? r.text(path, n) : 0;
    }
    if (l.len[0] > 6 && WordIs(l.at[0], 6, "#CHUNK")) return r.length > 7 ? Chunk(r, l) : 0;
    if (l.count > 4) return 0;
    CopyText(name, sizeof name, l.at[0], l.len[0]);
    q.allPages = true;
    // An empty page element leaves the request at all pages, so a quality can be given without
    // choosing pages.
    if (l.count >= 2 && l.len[1]) {
      q.allPages = false;
      if (l.at[1][0] == 0x01) {
        ListView p(l.at[1], l.len[1]);
        if (!p.ok || p.count != 2 || !p.isNumber(0) || !p.isNumber(1) || !p.len[0]) return 0;
        q.page = p.number(0);
        // An open end such as {2|} is marked with the highest value and cut back to the last page
        // further down: with five pages it saves pages 2 to 4.
        q.last = p.len[1] ? p.number(1) : 0xFFFFFFFFu;
      } else {
        if (!l.isNumber(1)) return 0;
        q.page = q.last = l.number(1);
      }
    }
    if (l.count >= 3 && l.len[2]) {
      const uint8_t* c = l.at[2];
      bool negative = l.len[2] && *c == '-';
      if (negative) ++c;
      uint32_t v = ReadDecimal(c, l.at[2] + l.len[2]);
      if (c != l.at[2] + l.len[2]) return 0;
      // The sign is taken off by hand above because ReadDecimal is given digits only; a negative
      // value is passed on as such in the request.
      q.quality = negative ? -int32_t(v) : int32_t(v);
    }
    if (l.count == 4) {
      ListView t(l.at[3], l.len[3]);
      if (!t.ok || t.count != 3) return 0;
      q.transparent.present = true;
      q.transparent.red = uint16_t(t.number(0));
      q.transparent.green = uint16_t(t.number(1));
      q.transparent.blue = uint16_t(t.number(2));
    }
  }
  // Tested only now because the #PDF and #CHUNK forms have already returned: closing an export or
  // ending a transfer must work without any page in the document.
  if (!HasPage()) return 0;
  // A first page outside the document is an error, while a last page beyond it is only cut back.
  if (!q.allPages && q.page >= g_doc->count) return 0;
  if (q.last >= g_doc->count) q.last = g_doc->count - 1;
  q.name = name;
  int32_t result = SavePagesToFile(q);
  return (result == 0 || result == -1) ? 0 : r.unchanged();
}

// ---- Entries by name -------------------------------------------------------
uint32_t Dispatch(Reply& r) {
  // Expects a list of two words, {TRANSFORM|...} or {QUERY|EXIF}. A transform works on the current
  // page and redraws; the query only reads the stored orientation.
  if (!HasPage()) return 0;
  ListView l(r.buffer, r.length);
  if (!l.ok || l.count != 2) return 0;
  if (WordIs(l.at[0], l.len[0], "TRANSFORM") && r.length > 11) {
    uint32_t i = g_doc->current;
    if (WordIs(l.at[1], l.len[1], "VERTICAL")) FlipVertical(i);
    else if (WordIs(l.at[1], l.len[1], "HORIZONTAL")) FlipHorizontal(i);
    else if (WordIs(l.at[1], l.len[1], "EXIF")) ApplyExifOrientation(i);
    else return 0;
    Redraw();
    return r.unchanged();
  }
  if (WordIs(l.at[0], l.len[0], "QUERY") && r.length > 7) {
    if (!WordIs(l.at[1], l.len[1], "EXIF")) return 0;
    return r.number(uint32_t(g_doc->pages[g_doc->current].exifOrient));
  }
  return 0;
}

// Recognition on the current page: barcodes (own decoders or ZBar), face
// areas, or a text-recognition request.
uint32_t Query(Reply& r) {
  if (!HasPage()) return 0;
  uint32_t page = g_doc->current;
  if (r.length == 0) return QueryBarcodes(r.buffer, r.room, page, false);
  if (WordIs(r.buffer, r.length, "ZBAR")) return QueryBarcodes(r.buffer, r.room, page, true);
  if (WordIs(r.buffer, r.length, "FACE")) return QueryFaceArea(r.buffer, r.room, page);
  // Any other argument is a text-recognition request. The request and the room for the answer are
  // the same buffer, so the request has to be read before the answer is written.
  return QueryText(r.buffer, r.room, page, r.buffer, r.length);
}

// ON and OFF switch the undo copy; any other argument, an empty one included, only reports the
// state. Switching off also gives up the copy already held.
uint32_t Undo(Reply& r) {
  if (r.length == 2 && WordIs(r.buffer, 2, "ON")) g_doc->undoOn = true;
  else if (r.length == 3 && WordIs(r.buffer, 3, "OFF")) {
    ReleaseUndoCopy();
    g_doc->undoOn = false;
  }
  return r.text(g_doc->undoOn ? "ON" : "OFF");
}

// The engines by keyword, in the order the empty argument lists them; the
// list must be longer than the given length.
struct EngineWord {
  const char* word;
  const char* upper;  // as WordIs compares
  // Compared with the length of the whole list, brackets and separator included. {PDF|} has 6
  // bytes and is refused, while {PDF|x} has 7 and passes; {KOVI|} has 7 and passes with an empty
  // path.
  uint32_t longerThan;
  // Its address also serves as the engine's identity: LoadEngineList, Engine and Info compare it
  // to choose the right loader or answer.
  EngineModule* engine;
};
const EngineWord kEngineWords[] = {{"PDF", "PDF", 6, &g_engines.pdf},
                                   {"Kovi", "KOVI", 6, &g_engines.kovi},
                                   {"ZBAR", "ZBAR", 7, &g_engines.zbar},
                                   {"OPENCV", "OPENCV", 8, &g_engines.face}};

uint32_t FaceStatus(Reply& r) {
  char t[MAX_PATH + 32];
  BoundedText o(t, sizeof t);
  uint32_t n = FaceFinderStatus(o);
  // The status goes out whole or not at all: text that filled the local buffer may have been cut
  // and answers 0.
  return n && !o.full() ? r.text(t, n) : 0;
}

// An engine list {keyword|path...}: nullptr when the value is none (a word
// that is no engine's, or a list too short for its keyword).
const EngineWord* EngineListWord(const uint8_t* b, uint32_t n, const uint8_t** sep) {
  if (n < 2 || b[0] != 0x01 || b[n - 1] != 0x02) return nullptr;
  *sep = (const uint8_t*)memchr(b + 1, 0x03, n - 2);
  if (!*sep) return nullptr;
  for (const EngineWord& e : kEngineWords)
    if (WordIs(b + 1, uint32_t(*sep - b - 1), e.upper)) return n > e.longerThan ? &e : nullptr;
  return nullptr;
}

// Loads the list's engine from its path (the rest of the list after the
// keyword, without the closing byte): the PDF writer only when not bound
// yet, the others after unloading them. The face finder gets the whole list.
uint32_t LoadEngineList(Reply& r, const EngineWord& w, const uint8_t* sep) {
  const uint8_t* b = r.buffer;
  uint32_t n = r.length;
  const char* path = (const char*)sep + 1;
  // The path is not zero-terminated inside the list, so its length goes with it. For
  // {PDF|C:\a.dll} n is 14 and the separator is at 4, which leaves 14 - 1 - 5 = 8 bytes.
  uint32_t pathLength = uint32_t(b + n - 1 - (sep + 1));
  if (w.engine == &g_engines.pdf) return LoadPdfWriter(path, pathLength) ? r.unchanged() : 0;
  if (w.engine == &g_engines.kovi) {
    UnloadKovi();
    return LoadKovi(path, pathLength) ? r.unchanged() : 0;
  }
  if (w.engine == &g_engines.zbar) {
    UnloadZbar();
    return LoadZbar(path, pathLength) ? r.unchanged() : 0;
  }
  UnloadFaceFinder();
  LoadFaceFinder(b, n);
  // The load result is not tested here; the status text answers for it.
  return FaceStatus(r);
}

uint32_t Engine(Reply& r) {
  if (r.length == 0) {
    // The longest list, {PDF|Kovi|ZBAR|OPENCV}, takes 22 bytes.
    char t[32];
    BoundedText o(t, sizeof t);
    for (const EngineWord& w : kEngineWords) {
      if (!w.engine->module) continue;
      // The first loaded engine brings the opening byte and later ones a separator, so the list
      // comes out right whichever engines are skipped.
      o.ch(o.n ? 0x03 : 0x01);
      o.str(w.word);
    }
    if (!o.n) return r.nil();
    o.ch(0x02);
    return r.text(t, o.n);
  }
  const uint8_t* sep = nullptr;
  const EngineWord* w = EngineListWord(r.buffer, r.length, &sep);
  if (!w) return 0;
  // Recognises {keyword|?}, which asks whether the engine is loaded without loading it: after the
  // separator's offset come the separator, the question mark and the closing byte, hence 3.
  // {PDF|?} has its separator at 4 and a length of 7.
  if (r.length == uint32_t(sep - r.buffer) + 3 && sep[1] == '?') {
    if (!w->engine->module) return 0;
    return w->engine == &g_engines.face ? FaceStatus(r) : r.unchanged();
  }
  return LoadEngineList(r, *w, sep);
}

// The order of the tests matters. Engine lists come first, then the single letters, of which only
// the first byte counts, then the region list. Whatever none of them answers falls through to an
// event report in advanced mode and at last to the gesture rectangle.
uint32_t Info(Reply& r) {
  uint8_t first = r.length ? r.buffer[0] : 0;
  if (g_plugin.advanced && first == 0x01) {
    // The engine lists of Info: the PDF writer, Kovi, and the face finder
    // (which answers as DllLoad's list does).
    const uint8_t* sep = nullptr;
    const EngineWord* w = EngineListWord(r.buffer, r.length, &sep);
    if (w && w->engine != &g_engines.zbar) {
      if (w->engine == &g_engines.face && r.length == uint32_t(sep - r.buffer) + 3 && sep[1] == '?')
        return g_engines.face.module ? FaceStatus(r) : 0;
      return LoadEngineList(r, *w, sep);
    }
  }
  if (first == 'A' || first == 'a') {
    g_plugin.advanced = true;
    return r.unchanged();
  }
  if (first == 'B' || first == 'b') {
    g_plugin.advanced = false;
    return r.unchanged();
  }
  if (first == 'Q' || first == 'q') return r.text(g_plugin.advanced ? "Advanced" : "Basic");
  if (g_plugin.advanced && first == 0x01 && HasPage()) {
    // {slot|top|left|bottom|right|height|width}: a region into a bitmap slot.
    ListView l(r.buffer, r.length);
    if (l.ok && l.count == 7) {
      int32_t v[7];
      bool ok = true;
      for (uint32_t k = 0; k < 7; ++k) {
        if (!l.isNumber(k) || l.len[k] > 10) ok = false;
        // An empty element becomes -1, meaning not given. Once one element is bad, ok stays false
        // and the region is not rendered.
        v[k] = (ok && l.len[k]) ? int32_t(l.number(k)) : -1;
      }
      if (ok) {
        // The list gives edges, but the renderer wants extents. A missing top or left counts as 0,
        // and a missing bottom or right leaves the extent at -1. With top 10, left 20, bottom 110
        // and right 220 the region is 100 high and 200 wide.
        int32_t height = v[3] == -1 ? -1 : v[3] - (v[1] == -1 ? 0 : v[1]);
        int32_t width = v[4] == -1 ? -1 : v[4] - (v[2] == -1 ? 0 : v[2]);
        if (RenderRegionToSlot(g_doc->current, v[0], v[1], v[2], height, width, v[5], v[6])) return r.unchanged();
      }
    }
  }
  if (g_plugin.advanced) {
    uint32_t n = EventReport(r);
    if (n) return n;
  }
  // The rectangle of the last gesture: {Y0|X0|Y1|X1}.
  char t[64];
  BoundedText o(t, sizeof t);
  o.ch(0x01);
  for (int k = 0; k < 4; ++k) {
    if (k) o.ch(0x03);
    o.dec(uint32_t(g_plugin.gesture[k]));
  }
  o.ch(0x02);
  return r.text(t, o.n);
}

// The by-name entries arrive on the evaluator thread; the document belongs
// to the GUI thread, so their work is sent there.
struct NamedCall {
  // This record lives on the stack of the waiting thread. That works because SendMessage returns
  // only after the window procedure has filled in the answer; a posted message would leave the
  // pointer dangling.
  uint32_t (*fn)(Reply&);
  Reply* reply;
  uint32_t answer;
};
const UINT kRunCall = WM_APP + 1;

LRESULT CALLBACK CallWindowProc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
  if (m == kRunCall) {
    NamedCall* c = (NamedCall*)wp;
    // An exception must not leave a window procedure through the system's code, and the catch in
    // Guarded is on the other thread's stack. It is therefore turned into the answer 0 here.
    try {
      c->answer = c->fn(*c->reply);
    } catch (...) {
      c->answer = 0;
    }
    // Tells RunOnGui that the call was carried out. A 0 from SendMessage means it never arrived,
    // and then c.answer is not used.
    return 1;
  }
  return DefWindowProcA(w, m, wp, lp);
}

uint32_t RunOnGui(uint32_t (*fn)(Reply&), Reply& r) {
  NamedCall c{fn, &r, 0};
  HWND w = g_plugin.callWindow;
  // On the window's own thread, or before the window exists, the function runs directly with no
  // message sent.
  if (w && GetWindowThreadProcessId(w, nullptr) != GetCurrentThreadId()) {
    if (SendMessageA(w, kRunCall, (WPARAM)&c, 0)) return c.answer;
    return 0;
  }
  return fn(r);
}

// Messages sent to a window run on the thread that created it, so this must be called on the GUI
// thread; RunOnGui depends on it. The window is message-only and never shows.
void MakeCallWindow() {
  if (g_plugin.callWindow) return;
  WNDCLASSA wc = {};
  wc.lpfnWndProc = CallWindowProc;
  wc.hInstance = g_plugin.module;
  wc.lpszClassName = "ZImageDLLCalls";
  RegisterClassA(&wc);
  g_plugin.callWindow = CreateWindowExA(0, wc.lpszClassName, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                        g_plugin.module, nullptr);
}

uint32_t Initialize(void* block, uint32_t size) {
  ReadDebugSettings();
  // Words beyond the size of the host's block are filled with 0xFFFFFFFF, so later code can tell
  // an absent word from a zero one. A null block makes all of them absent.
  for (uint32_t w = 0; w < VORKA_ENV_WORDS; ++w)
    g_plugin.env[w] = (block && VORKA_ENV_HAS_WORD(size, w)) ? ((const uint32_t*)block)[w] : 0xFFFFFFFFu;
  // Counts the slots that use the plug-in; Cleanup counts them down again. Only the first one
  // takes the GDI baseline, prepares the display and creates the call window.
  bool first = g_plugin.initCount++ == 0;
  if (first) {
    // The last error is put back so that the measurement does not disturb what the caller may
    // still want to read.
    DWORD saved = GetLastError();
    g_log.gdiBaseline = GetGuiResources(GetCurrentProcess(), GR_GDIOBJECTS);
    SetLastError(saved);
  }
  if (!g_plugin.comInitialised && CoInitialize(nullptr) == S_OK) g_plugin.comInitialised = true;
  // A missing engine is no failure: the plug-in then works without it.
  LoadKovi(nullptr, 0);
  LoadFaceFinder(nullptr, 0);
  FetchHostWindows();
  if (first) {
    InitDisplayContext();
    MakeCallWindow();
  }
  g_plugin.parent = (HWND)(uintptr_t)g_plugin.env[VORKA_ENV_WINDOW_B];
  g_plugin.targetLetter = 'B';
  g_plugin.buttonSet = 0xFFFFFFDF;
  g_plugin.shown = false;
  uint32_t service = g_plugin.env[VORKA_ENV_HOST_SERVICE];
  // The service word may be zero or absent, and in either case there is no function to call. Each
  // optional service is first asked for with VORKA_HS_QUERY before it is used.
  if (service && service != 0xFFFFFFFFu) {
    auto fn = (VorkaDllHostServiceFn)(uintptr_t)service;
    if (fn(VORKA_HS_QUERY, VORKA_HS_VERSION_BLOCK, 0, 0)) {
      const VorkaRuntimeVersionBlock* v =
          (const VorkaRuntimeVersionBlock*)(uintptr_t)(uint32_t)fn(VORKA_HS_VERSION_BLOCK, 0, 0, 0);
      if (v) {
        g_plugin.versionWord = ((const uint32_t*)v)[1];
        g_plugin.webDisplay = (v->displayMode & 0x30) != 0;
      }
    }
    if (fn(VORKA_HS_QUERY, VORKA_HS_FOCUS, 0, 0)) g_plugin.focusReturn = true;
  }
  return size;
}

uint32_t Cleanup(Reply& r) {
  // Only the last slot's clean-up takes the document and Foldkeep down:
  // another slot of this process still uses them.
  if (g_plugin.initCount > 0 && --g_plugin.initCount == 0) {
    // The viewer's windows go before the code of their procedures does.
    DestroyViewerWindows();
    g_plugin.shown = false;
    ReleaseMemoryOutput(g_programOutput);
    // Pages collected by an export that was never closed still reach its
    // file, and the writer is not unloaded under an open document.
    ClosePdfExportAtCleanup();
    UnloadEngines();
    UnloadTwainManager();
    ReleaseOcrImageCache();
    // The document goes only after the export has been closed and the engines unloaded, and the
    // call window after that. DestroyWindow works only on the thread that created the window, so
    // the last clean-up belongs on the GUI thread.
    ShutdownDocument();
    if (g_plugin.callWindow) DestroyWindow(g_plugin.callWindow);
    g_plugin.callWindow = nullptr;
    if (g_plugin.comInitialised) CoUninitialize();
    g_plugin.comInitialised = false;
  }
  return r.length ? r.unchanged() : r.text("\x7F", 1);
}

// The common way in for nearly all commands: it answers 0 without a document, logs both ends of
// the call and turns an exception into 0. The argument and the answer share b. With byName set,
// the work goes through RunOnGui; otherwise it runs on the calling thread.
uint32_t Guarded(const char* name, uint8_t* b, uint32_t n, uint32_t (*fn)(Reply&), bool byName = false) {
  try {
    if (!g_doc) return 0;
    CommandLog log(name, b, n);
    Reply r(b, n);
    return log.end(byName ? RunOnGui(fn, r) : fn(r));
  } catch (...) {
    return 0;
  }
}

}  // namespace
}  // namespace zimage

using namespace zimage;

// The lambda captures nothing, which lets it convert to the plain function pointer Guarded takes,
// so a body can use only r and globals. These entries leave byName off and must therefore be
// called on the GUI thread.
#define LETTER(fn, name, body)                                                              \
  extern "C" uint32_t __stdcall fn(uint8_t* b, uint32_t n) {                                \
    return Guarded(name, b, n, [](Reply& r) -> uint32_t { body; });                         \
  }

LETTER(Image_Allfit, "Image_Allfit", return FitCommand(r, 'A'))
LETTER(Image_Buttons, "Image_Buttons", return ButtonsCommand(r))
LETTER(Image_Cursor, "Image_Cursor", return CursorCommand(r))
LETTER(Image_Delete, "Image_Delete", return Delete(r))
LETTER(Image_Enumerate, "Image_Enumerate", return Enumerate(r))
LETTER(Image_Flip, "Image_Flip", return Turn(r, 'F'))
LETTER(Image_Gone, "Image_Gone", return Gone(r))
LETTER(Image_Here, "Image_Here", return Here(r))
LETTER(Image_Info, "Image_Info", return Info(r))
LETTER(Image_Join, "Image_Join", return Join(r))
LETTER(Image_Killtree, "Image_Killtree", return PrintCommand(r))
LETTER(Image_Left, "Image_Left", return Turn(r, 'L'))
LETTER(Image_Markup, "Image_Markup", return Markup(r))
LETTER(Image_Next, "Image_Next", return Next(r))
LETTER(Image_Open, "Image_Open", return Open(r))
LETTER(Image_Prior, "Image_Prior", return Prior(r))
LETTER(Image_Query, "Image_Query", return Query(r))
LETTER(Image_Right, "Image_Right", return Turn(r, 'R'))
LETTER(Image_Update, "Image_Update", return Update(r))
LETTER(Image_Save, "Image_Save", return Save(r))
LETTER(Image_There, "Image_There", return There(r))
LETTER(Image_View, "Image_View", return ViewCommand(r))
LETTER(Image_Window, "Image_Window", return WindowCommand(r))
LETTER(Image_Xfit, "Image_Xfit", return FitCommand(r, 'X'))
LETTER(Image_Yfit, "Image_Yfit", return FitCommand(r, 'Y'))
LETTER(Image_Zoom, "Image_Zoom", return ZoomCommand(r))

extern "C" uint32_t __stdcall ImageDispatch(uint8_t* b, uint32_t n) {
  return Guarded("ImageDispatch", b, n, Dispatch, true);
}
extern "C" uint32_t __stdcall DllLoad(uint8_t* b, uint32_t n) { return Guarded("DllLoad", b, n, Engine, true); }
extern "C" uint32_t __stdcall SetUndo(uint8_t* b, uint32_t n) { return Guarded("SetUndo", b, n, Undo, true); }

// Catches for itself instead of using Guarded, which would answer 0 while g_doc is null. A failure
// answers size, just as success does.
extern "C" uint32_t __stdcall Image_Initialize(void* block, uint32_t size) {
  try {
    return Initialize(block, size);
  } catch (...) {
    return size;
  }
}
extern "C" uint32_t __stdcall Image_Cleanup(uint8_t* b, uint32_t n) {
  return Guarded("Image_Cleanup", b, n, Cleanup);
}
extern "C" uint32_t __stdcall Image_UIThreadcallflag(uint8_t*, uint32_t) { return VORKA_DLL_FLAGS_MASK; }
// Keeps the entry callable but does no work; printing is reached through Image_Killtree.
extern "C" uint32_t __stdcall PrintImage(uint32_t, uint32_t) { return 0; }
// The standalone viewer: the file in a top-level window until it closes.
extern "C" uint32_t __stdcall EditImage(const char* path, uint32_t) {
  try {
    return RunStandaloneViewer(path, 0xFFFFFFDFu);
  } catch (...) {
    return 0;
  }
}
extern "C" uint32_t __stdcall ViewImage(const char* path, uint32_t) {
  try {
    return RunStandaloneViewer(path, 0x02208000u);
  } catch (...) {
    return 0;
  }
}

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  // The handle is stored as soon as the library is loaded because MakeCallWindow needs it to
  // register its class and create its window.
  if (reason == DLL_PROCESS_ATTACH) zimage::g_plugin.module = instance;
  return TRUE;
}
