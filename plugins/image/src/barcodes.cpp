// Barcodes on a page: the plug-in's own Code 39 and Code 128 decoders over
// black-and-white pages, read along rows and columns in both directions,
// and the ZBar road for grey, colour and more symbologies.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "image.h"
#include "recognition.h"
#include "vorka/image_engines.h"

namespace zimage {

// ---- The answer list --------------------------------------------------------
void AnswerList::put(uint8_t c) {
  // One byte stays free for the list's closing byte.
  if (n_ + 1 >= cap_) {
    // The refused byte only sets a flag here. endElement() later takes the whole element back, so
    // a list never ends in half an element.
    over_ = true;
    return;
  }
  p_[n_++] = c;
}

// Two bytes are the least a list needs: this opening 0x01 and the 0x02 that close() writes. When
// this answers false, close() must not be called, as it writes without looking at the room.
bool AnswerList::open() {
  if (cap_ < 2) return false;
  p_[n_++] = 0x01;
  return true;
}

// The position is kept before the separator is written, so taking an element back removes its 0x03
// too. over_ starts from full_: once one element did not fit, later ones are refused even if they
// are shorter, and the list stays a plain prefix of the results.
void AnswerList::beginElement() {
  mark_ = n_;
  fields_ = 0;
  over_ = full_;
  if (elements_) put(0x03);
  put(0x01);
}

void AnswerList::field(const char* text, size_t length) {
  if (fields_++) put(0x03);
  for (size_t i = 0; i < length; ++i) {
    uint8_t c = uint8_t(text[i]);
    // Bytes 0 to 3 in the text become 0x7F, since 0x01, 0x02 and 0x03 open, close and separate
    // here and would break the nesting for a reader.
    put(c <= 0x03 ? 0x7F : c);  // the list's own bytes never come from outside text
  }
}

void AnswerList::field(const char* text) { field(text, strlen(text)); }

// Digits are made from the last to the first at the end of the buffer; the do loop gives "0" for
// zero. Twenty digits or a sign with nineteen fit in the 24 bytes.
void AnswerList::number(int64_t v) {
  char t[24];
  int i = 24;
  bool negative = v < 0;
  uint64_t u = negative ? uint64_t(-v) : uint64_t(v);
  do { t[--i] = char('0' + u % 10); u /= 10; } while (u);
  if (negative) t[--i] = '-';
  field(t + i, size_t(24 - i));
}

// The closing byte goes through put() as well, so an element that lacks room only for its 0x02 is
// also taken back.
void AnswerList::endElement() {
  put(0x02);
  if (over_) {
    n_ = mark_;
    full_ = true;
  } else {
    ++elements_;
  }
}

// Needs no check of the room, because put() always leaves one byte free and open() asked for two.
uint32_t AnswerList::close() {
  p_[n_++] = 0x02;
  return uint32_t(n_);
}

namespace {

// ---- Symbol tables -----------------------------------------------------------
// Code 39: the nine wide/narrow flags (first bar most significant) of each
// character.
const char kCode39Chars[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ-. $/+%*";
// Same order as kCode39Chars. The last entry is '*', 0x094 = 010010100: its second, fifth and
// seventh elements are wide, which is the pattern DecodeCode39 looks for as a start.
const uint16_t kCode39Flags[44] = {
    0x034, 0x121, 0x061, 0x160, 0x031, 0x130, 0x070, 0x025, 0x124, 0x064, 0x109, 0x049, 0x148, 0x019, 0x118,
    0x058, 0x00D, 0x10C, 0x04C, 0x01C, 0x103, 0x043, 0x142, 0x013, 0x112, 0x052, 0x007, 0x106, 0x046, 0x016,
    0x181, 0x0C1, 0x1C0, 0x091, 0x190, 0x0D0, 0x085, 0x184, 0x0C4, 0x0A8, 0x0A2, 0x08A, 0x02A, 0x094};

// Code 128: the six element widths of values 0-106 (the stop's seventh
// element, its last bar, is checked apart).
const char kCode128Widths[107][7] = {
    "212222", "222122", "222221", "121223", "121322", "131222", "122213", "122312", "132212", "221213",
    "221312", "231212", "112232", "122132", "122231", "113222", "123122", "123221", "223211", "221132",
    "221231", "213212", "223112", "312131", "311222", "321122", "321221", "312212", "322112", "322211",
    "212123", "212321", "232121", "111323", "131123", "131321", "112313", "132113", "132311", "211313",
    "231113", "231311", "112133", "112331", "132131", "113123", "113321", "133121", "313121", "211331",
    "231131", "213113", "213311", "213131", "311123", "311321", "331121", "312113", "312311", "332111",
    "314111", "221411", "431111", "111224", "111422", "121124", "121421", "141122", "141221", "112214",
    "112412", "122114", "122411", "142112", "142211", "241211", "221114", "413111", "241112", "134111",
    "111242", "121142", "121241", "114212", "124112", "124211", "411212", "421112", "421211", "212141",
    "214121", "412121", "111143", "111341", "131141", "114113", "114311", "411113", "411311", "113141",
    "114131", "311141", "411131", "211412", "211214", "211232", "233111"};

// Lookup tables turned round from the lists above, so that a decoder finds a character with one
// index. In code39 a 0 means that no character has these flags; in code128 a -1 means that no
// value has these widths.
struct Tables {
  char code39[512] = {};
  int16_t code128[4096];
  uint8_t ones[256];
  Tables() {
    for (int i = 0; i < 44; ++i) code39[kCode39Flags[i]] = kCode39Chars[i];
    for (int16_t& v : code128) v = -1;
    for (int v = 0; v < 107; ++v) {
      uint32_t key = 0;
      // Two bits per element hold its width less one. Value 0, "212222", gives 01 00 01 01 01 01 =
      // 0x455; six elements make 12 bits, hence the 4096 entries.
      for (int k = 0; k < 6; ++k) key = key << 2 | uint32_t(kCode128Widths[v][k] - '1');
      code128[key] = int16_t(v);
    }
    for (int i = 0; i < 256; ++i) {
      int n = 0;
      for (int b = i; b; b >>= 1) n += b & 1;
      ones[i] = uint8_t(n);
    }
  }
};
// Built on the first call and only read from then on.
const Tables& T() {
  static const Tables t;
  return t;
}

// The result is compared with runs, which count 4 for each pixel step. At 200 dpi the limit is 25,
// reached by 7 light steps (28).
uint32_t QuietZone(uint32_t dpi) { return dpi / 8; }

// Turns a position along a scan line into a page box; the sums are in quarter pixels, hence the
// division by 4. Directions 0 and 1 are rows and columns read forwards. For 2 and 3 the distance
// counts from the far end: with an extent of 1000, a symbol from 200 to 500 lies at 500 to 800, so
// start and end change places to keep the smaller edge first.
void AddByDirection(BarcodeBlock& block, uint32_t symbology, const char* text, int direction, uint32_t p,
                    uint32_t X, uint64_t sumBefore, uint64_t sumThrough) {
  int32_t s = int32_t(sumBefore / 4), e = int32_t(sumThrough / 4), q = int32_t(p), x = int32_t(X);
  switch (direction) {
    case 0: AddBarcodeResult(block, symbology, text, q, s, q, e); break;
    case 1: AddBarcodeResult(block, symbology, text, s, q, e, q); break;
    case 2: AddBarcodeResult(block, symbology, text, q, x - e, q, x - s); break;
    default: AddBarcodeResult(block, symbology, text, x - e, q, x - s, q); break;
  }
}

uint64_t SumRuns(const uint32_t* a, size_t from, size_t to) {  // a[from..to)
  uint64_t s = 0;
  for (size_t i = from; i < to; ++i) s += a[i];
  return s;
}

// Module count 1-4 of an element by the start character's limits; 0 above.
int Modules(uint32_t v, const uint32_t* limits) {
  // The limits must ascend, as the first one that holds v decides. A run of 0 therefore counts as
  // one module.
  for (int k = 0; k < 4; ++k)
    if (v <= limits[k]) return k + 1;
  return 0;
}

// The start pattern's modules under the given limits.
bool StartReads(const uint32_t* a, const uint32_t* L, const uint32_t* M, const char* pattern) {
  // Even elements are bars and are measured by L, odd ones are spaces and are measured by M. The
  // two have limits of their own because ink spread or thinning widens one kind at the cost of the
  // other.
  for (int k = 0; k < 6; ++k)
    if (Modules(a[k], (k & 1) ? M : L) != pattern[k] - '0') return false;
  return true;
}

// The text of Code 128 values in the start's set: 0 A, 1 B, 2 C.
size_t Code128Text(const uint8_t* values, uint32_t count, int set, char* out) {
  // A value gives at most two characters, so out needs 2 * count + 1 bytes. Control characters and
  // function codes come out as blanks, and set changes give no text.
  size_t n = 0;
  int shiftedFrom = -1;  // the set to go back to after a shifted value
  for (uint32_t k = 0; k < count; ++k) {
    uint32_t v = values[k];
    // The shift of the value before is taken over and cleared first, so it acts on this one value
    // only; the test after the branches then restores the old set. A value that shifts again keeps
    // its own new state instead.
    int back = shiftedFrom;
    shiftedFrom = -1;
    if (set == 2) {
      if (v <= 99) {
        out[n++] = char('0' + v / 10);
        out[n++] = char('0' + v % 10);
      } else if (v == 100) set = 1;
      else if (v == 101) set = 0;
      else if (v == 102) out[n++] = ' ';
    } else if (set == 0) {
      if (v <= 63) out[n++] = char(v + 32);
      else if (v <= 97 || v == 101 || v == 102) out[n++] = ' ';
      else if (v == 98) { shiftedFrom = 0; set = 1; }
      else if (v == 99) set = 2;
      else if (v == 100) set = 1;
    } else {
      if (v <= 95) out[n++] = char(v + 32);
      else if (v == 96 || v == 97 || v == 100 || v == 102) out[n++] = ' ';
      else if (v == 98) { shiftedFrom = 1; set = 0; }
      else if (v == 99) set = 2;
      else if (v == 101) set = 0;
    }
    if (back >= 0 && shiftedFrom < 0) set = back;  // the one shifted value was read
  }
  out[n] = 0;
  return n;
}

}  // namespace

// Each record is the text with its zero byte, then six 32-bit numbers: symbology, number of
// sightings, top, left, bottom, right. The same text seen again, on another line or in another
// direction, raises the count and widens the box. Only the text is compared, so the symbology
// stays that of the first sighting and two separate symbols with equal text share one record.
void AddBarcodeResult(BarcodeBlock& block, uint32_t symbology, const char* text, int32_t top, int32_t left,
                      int32_t bottom, int32_t right) {
  size_t len = strlen(text);
  // An empty text would start its record with a zero byte, which is the end mark of the list.
  if (!len) return;
  uint32_t off = 0;
  while (off < block.used && block.bytes[off]) {
    size_t k = strnlen((const char*)block.bytes + off, block.used - off);
    int32_t* f = nullptr;
    int32_t v[6];
    if (k == len && !memcmp(block.bytes + off, text, len)) {
      // Numbers follow texts of varying length and so are rarely aligned; they are copied out and
      // back rather than used in place.
      memcpy(v, block.bytes + off + k + 1, sizeof v);
      f = v;
      f[1] += 1;
      if (top < f[2]) f[2] = top;
      if (left < f[3]) f[3] = left;
      if (bottom > f[4]) f[4] = bottom;
      if (right > f[5]) f[5] = right;
      memcpy(block.bytes + off + k + 1, v, sizeof v);
      return;
    }
    off += uint32_t(k + 1 + sizeof v);
  }
  // A record that does not fit whole, with the zero byte that ends the
  // list after it, is dropped.
  uint64_t need = len + 1 + 24;
  // With >= at least one byte stays unused. The caller hands in a zeroed block, so that byte ends
  // the list.
  if (block.used + need >= kBarcodeBlockSize) return;
  uint8_t* r = block.bytes + block.used;
  memcpy(r, text, len + 1);
  int32_t v[6] = {int32_t(symbology), 1, top, left, bottom, right};
  memcpy(r + len + 1, v, sizeof v);
  block.used += uint32_t(need);
}

// Bars stand at even indices and spaces at odd ones, so i moves by 2 and a[i - 1] is the space
// before the bar. The runs of the start character set the limits for the whole symbol. Text is
// reported only when the closing '*' is followed by a quiet zone; before that, an unknown pattern
// or a run above the maximum drops the symbol.
void DecodeCode39(const uint32_t* start, const uint32_t* end, BarcodeBlock& block, uint32_t dpi, int direction,
                  uint32_t position, uint32_t extent) {
  const Tables& t = T();
  const uint32_t* a = start;
  size_t n = size_t(end - start);
  uint32_t qz = QuietZone(dpi);
  uint64_t before = n >= 2 ? uint64_t(a[0]) + a[1] : 0;  // runs before index i
  for (size_t i = 2; i + 9 < n;) {
    size_t next = i + 2;
    if (a[i - 1] >= qz && a[i]) {
      // The start's first bar is narrow and its first space wide, so one limit is 3/2 of the
      // former and the other 3/4 of the latter. With a narrow bar of 8 and a wide space of 24,
      // bars are narrow up to 12 and wide up to 48, spaces narrow up to 18 and wide up to 72.
      uint32_t Nb = 3 * a[i] / 2, Wb = 4 * Nb, Ns = 3 * a[i + 1] / 4, Ws = 4 * Ns;
      auto narrow = [&](size_t k, uint32_t limit) { return a[k] <= limit; };
      auto wide = [&](size_t k, uint32_t limit, uint32_t max) { return a[k] > limit && a[k] <= max; };
      if (narrow(i + 2, Nb) && narrow(i + 3, Ns) && wide(i + 4, Nb, Wb) && narrow(i + 5, Ns) &&
          wide(i + 6, Nb, Wb) && narrow(i + 7, Ns) && narrow(i + 8, Nb)) {
        char text[256];
        uint32_t count = 0;
        // Ten runs per character: nine elements and the gap to the next one, which is not measured
        // except after the closing '*'.
        for (size_t c = i + 10; c + 9 < n; c += 10) {
          uint32_t flags = 0;
          bool valid = true;
          for (size_t k = 0; k < 9 && valid; ++k) {
            uint32_t limit = (k & 1) ? Ns : Nb, max = (k & 1) ? Ws : Wb;
            if (a[c + k] > max) valid = false;
            flags = flags << 1 | (a[c + k] > limit ? 1u : 0u);
          }
          char ch = valid ? t.code39[flags] : 0;
          if (!ch) break;
          if (ch == '*') {
            if (a[c + 9] >= qz) {
              text[count] = 0;
              AddByDirection(block, 39, text, direction, position, extent, before, before + SumRuns(a, i, c + 9));
              // Goes on at the bar after the trailing quiet zone, which can then serve as the
              // leading one of the next symbol on the line.
              next = c + 10;
            }
            break;
          }
          if (count == 255) break;  // longer than a symbol may be: no partial symbol
          text[count++] = ch;
        }
      }
    }
    // Keeps before equal to the sum of the runs in front of i, however far i jumps; the reported
    // positions rest on it.
    before += SumRuns(a, i, next);
    i = next;
  }
}

// Works on the same run array as DecodeCode39. The start character gives the module size and the
// set, groups of six runs become values until the stop, and the text is reported only if the check
// value, the stop's last bar and the quiet zone behind it all agree.
void DecodeCode128(const uint32_t* start, const uint32_t* end, BarcodeBlock& block, uint32_t dpi, int direction,
                   uint32_t position, uint32_t extent) {
  const Tables& t = T();
  const uint32_t* a = start;
  size_t n = size_t(end - start);
  uint32_t qz = QuietZone(dpi);
  uint64_t before = n >= 2 ? uint64_t(a[0]) + a[1] : 0;
  uint8_t values[256];
  char text[2 * 256 + 1];
  for (size_t i = 2; i + 5 < n;) {
    size_t next = i + 2;
    if (a[i - 1] >= qz && a[i]) {
      // Bars and spaces are summed apart. Starts A and B both have 4 modules of bars and 7 of
      // spaces, so one pair of limits serves both, set near 1.5, 2.5, 3.5 and 4.5 modules. With a
      // module of 8, Sb is 32 and L becomes 12, 20, 28, 36.
      uint64_t Sb = uint64_t(a[i]) + a[i + 2] + a[i + 4], Ss = uint64_t(a[i + 1]) + a[i + 3] + a[i + 5];
      uint32_t L[4] = {uint32_t((Sb * 6 + 3) / 16), uint32_t((Sb * 10 + 3) / 16), uint32_t((Sb * 14 + 3) / 16),
                       uint32_t((Sb * 18 + 3) / 16)};
      uint32_t M[4] = {uint32_t((Ss * 27 + 13) / 128), uint32_t((Ss * 45 + 13) / 128),
                       uint32_t((Ss * 63 + 13) / 128), uint32_t((Ss * 81 + 13) / 128)};
      int set = -1;
      if (StartReads(a + i, L, M, "211412")) set = 0;
      else if (StartReads(a + i, L, M, "211214")) set = 1;
      else {
        // Start C has 6 modules of bars and 5 of spaces, so the same sums mean another module size
        // and need their own limits. When C matches, these replace L and M for the rest of the
        // symbol.
        uint32_t LC[4] = {uint32_t((Sb * 33 + 16) / 128), uint32_t((Sb * 55 + 27) / 128),
                          uint32_t((Sb * 77 + 38) / 128), uint32_t((Sb * 99 + 49) / 128)};
        uint32_t MC[4] = {uint32_t((Ss * 39 + 19) / 128), uint32_t((Ss * 65 + 32) / 128),
                          uint32_t((Ss * 91 + 45) / 128), uint32_t((Ss * 117 + 58) / 128)};
        if (StartReads(a + i, LC, MC, "211232")) {
          set = 2;
          memcpy(L, LC, sizeof L);
          memcpy(M, MC, sizeof M);
        }
      }
      if (set >= 0) {
        uint32_t sum = 103 + uint32_t(set), prev = 0, count = 0;
        int value = -1;
        size_t c = i + 6;
        for (; c + 5 < n; c += 6) {
          uint32_t key = 0;
          for (size_t k = 0; k < 6 && key != 0xFFFFFFFFu; ++k) {
            int m = Modules(a[c + k], (k & 1) ? M : L);
            key = m ? (key << 2 | uint32_t(m - 1)) : 0xFFFFFFFFu;
          }
          // Each accepted element adds two bits, so the key stays below 4096.
          value = key == 0xFFFFFFFFu ? -1 : t.code128[key];
          if (value < 0 || value >= 106) break;
          if (count == 256) {
            // Makes the stop test below fail, so an overlong symbol is dropped rather than cut.
            value = -1;  // longer than a symbol may be
            break;
          }
          // The last value before the stop is the check value, which must not count in its own
          // sum; prev holds the sum without it. Start B with the one value 33 gives 104 + 33 * 1 =
          // 137, and 137 % 103 = 34 is the check value expected next.
          prev = sum;
          sum += uint32_t(value) * (count + 1);
          values[count++] = uint8_t(value);
        }
        // c stands on the stop character here. The test of count comes before values[count - 1] is
        // read, and c + 7 < n covers both the seventh element and the space after it.
        if (value == 106 && count && values[count - 1] == prev % 103 && c + 7 < n && Modules(a[c + 6], L) == 2 &&
            a[c + 7] >= qz) {
          // One value less than was read, because the check value is not text.
          Code128Text(values, count - 1, set, text);
          AddByDirection(block, 128, text, direction, position, extent, before, before + SumRuns(a, i, c + 7));
          next = c + 8;
        }
      }
    }
    before += SumRuns(a, i, next);
    i = next;
  }
}

namespace {

// Builds one scan line's run array from light/dark window steps.
struct RunBuilder {
  // Holds pairs of dark and light lengths, 4 units per step. A pair is closed only when dark
  // follows light, so a line that begins light gets a first dark run of 0, which the decoders skip
  // by their test of a[i].
  uint32_t* a;
  size_t n = 0;
  uint32_t dark = 0, light = 0;
  bool lightOpen = false;
  explicit RunBuilder(uint32_t* buffer) : a(buffer) {
    // The opening pair of zeros gives the decoders a run before the first bar and mirrors the
    // closing pair when the array is reversed.
    a[0] = a[1] = 0;
    n = 2;
  }
  void step(bool isLight) {
    if (isLight) {
      light += 4;
      lightOpen = true;
    } else if (!lightOpen) {
      dark += 4;
    } else {
      a[n++] = dark;
      a[n++] = light;
      dark = 4;
      light = 0;
      lightOpen = false;
    }
  }
  size_t finish() {
    a[n++] = dark;
    a[n++] = light;
    a[n++] = 0;
    a[n++] = 0;
    return n;
  }
};

// Reads the array as direction d, then reversed (all but the last number)
// as direction d + 2.
void DecodeBothWays(uint32_t* a, size_t n, BarcodeBlock& block, uint32_t dpi, int d, uint32_t position,
                    uint32_t extent) {
  DecodeCode39(a, a + n, block, dpi, d, position, extent);
  DecodeCode128(a, a + n, block, dpi, d, position, extent);
  // Leaving out the last number makes the reversed part odd in length, so bars stay at even
  // indices. For 0 0 d l 0 0 the result is 0 l d 0 0 0, with the last light run now in front of
  // the bar as its quiet zone.
  for (size_t i = 0, j = n - 2; i < j; ++i, --j) {
    uint32_t x = a[i];
    a[i] = a[j];
    a[j] = x;
  }
  DecodeCode39(a, a + n, block, dpi, d + 2, position, extent);
  DecodeCode128(a, a + n, block, dpi, d + 2, position, extent);
}

// The bits of pixels x .. x + 8 (at least) of a row at the top of a 16-bit
// word, x's bit the highest. Two bytes are read at x / 8: with x + 8 < width
// the second is still inside the row.
inline uint32_t Bits16(const uint8_t* row, uint32_t x) {
  const uint8_t* b = row + (x >> 3);
  return ((uint32_t(b[0]) << 8 | b[1]) << (x & 7)) & 0xFFFF;
}

// Answers the bytes written, or 0 when the page cannot be read or memory or room is short. A page
// read without finding anything gives a single zero byte instead, so callers can tell the two
// apart.
uint32_t OwnDecoders(const PageRecord& r, uint8_t* answer, size_t room) {
  RGBQUAD colours[2];
  if (r.info != 1 || !r.bits || ReadPageColours(r, colours) != 2) return 0;
  // One palette entry must be pure black; the other is then taken as white, whatever its colour.
  auto black = [](const RGBQUAD& q) { return !q.rgbRed && !q.rgbGreen && !q.rgbBlue; };
  uint32_t whiteBit;
  if (black(colours[0])) whiteBit = 1;
  else if (black(colours[1])) whiteBit = 0;
  else return 0;
  // GDI may still hold batched drawing for the page, which has to reach the bitmap before its bits
  // are read directly.
  GdiFlush();
  const uint32_t W = r.width, H = r.height, stride = RowBytes(1, W);
  const uint8_t* bits = r.bits;
  // Sized from the longest scan line: a line of s steps closes at most
  // s / 2 + 1 pairs, with the opening and closing pairs beside them.
  size_t longest = (W > 8 ? W - 8 : 0) > (H ? H - 1 : 0) ? (W > 8 ? W - 8 : 0) : (H ? H - 1 : 0);
  std::vector<uint32_t> runs;
  BarcodeBlock* block = (BarcodeBlock*)calloc(1, sizeof(BarcodeBlock));
  if (!block) return 0;
  try {
    runs.resize(longest + 8);
  } catch (...) {
    free(block);
    return 0;
  }
  const uint8_t* ones = T().ones;
  // A window step is light when more than 4 of its 8 pixels are white.
  auto light = [&](uint32_t set) { return (whiteBit ? ones[set] : 8u - ones[set]) > 4; };
  // Rows: bands of 4 rows, a 2 x 4 window stepping right.
  for (uint32_t y = 0; y + 3 < H; y += 4) {
    RunBuilder b(runs.data());
    const uint8_t* rows[4] = {bits + size_t(y) * stride, bits + size_t(y + 1) * stride,
                              bits + size_t(y + 2) * stride, bits + size_t(y + 3) * stride};
    for (uint32_t x = 0; x + 8 < W; ++x) {
      uint32_t set = 0;
      // Takes the top two bits of each row, eight pixels in all. On a page whose white bit is 1,
      // five set bits make a light step and four a dark one.
      for (int k = 0; k < 4; ++k) set = set << 2 | (Bits16(rows[k], x) >> 14);
      b.step(light(set));
    }
    DecodeBothWays(runs.data(), b.finish(), *block, r.pix, 0, y, W);
  }
  // Columns: a 4 x 2 window stepping down each column.
  for (uint32_t x = 0; x + 8 < W; ++x) {
    RunBuilder b(runs.data());
    // The lower row of one window is the upper row of the next, so each row's four bits are
    // fetched once per column.
    uint32_t above = H ? Bits16(bits, x) >> 12 : 0;
    for (uint32_t y = 0; y + 1 < H; ++y) {
      uint32_t below = Bits16(bits + size_t(y + 1) * stride, x) >> 12;
      b.step(light(above << 4 | below));
      above = below;
    }
    DecodeBothWays(runs.data(), b.finish(), *block, r.piy, 1, x, H);
  }
  uint32_t length = 0;
  if (!block->used) {
    if (room) {
      answer[0] = 0;
      length = 1;
    }
  } else {
    AnswerList out(answer, room);
    if (out.open()) {
      for (uint32_t off = 0; off < block->used && block->bytes[off] && !out.full();) {
        const char* text = (const char*)block->bytes + off;
        size_t k = strlen(text);
        int32_t v[6];
        memcpy(v, text + k + 1, sizeof v);
        out.beginElement();
        out.field(text, k);
        out.number(v[0]);
        out.number(v[1]);
        // Pixels become 1/7200 inch, rows by the vertical resolution and columns by the horizontal
        // one: row 600 at 200 dpi gives 21600.
        out.number(MulDiv(v[2], 7200, int(r.piy)));
        out.number(MulDiv(v[3], 7200, int(r.pix)));
        out.number(MulDiv(v[4], 7200, int(r.piy)));
        out.number(MulDiv(v[5], 7200, int(r.pix)));
        out.endElement();
        off += uint32_t(k + 1 + sizeof v);
      }
      length = out.close();
    }
  }
  free(block);
  return length;
}

// ---- ZBar ---------------------------------------------------------------------
// ZBar's public enumeration values (the library is bound by name only).
enum : int {
  kZbarNone = 0,
  kZbarEan8 = 8,
  kZbarEan13 = 13,
  kZbarI25 = 25,
  kZbarDataBar = 34,
  kZbarDataBarExp = 35,
  kZbarCodabar = 38,
  kZbarCode39 = 39,
  kZbarQr = 64,
  kZbarCode93 = 93,
  kZbarCode128 = 128,
  kZbarCfgEnable = 0
};
const uint32_t kY800 = 0x30303859;  // "Y800"

// These are indices into g_engines.zbar.entries, so their order must match the order of that
// table.
enum {
  kZScannerCreate, kZScannerSetConfig, kZScannerDestroy, kZScanImage, kZImageCreate, kZImageSetFormat,
  kZImageSetSize, kZImageSetData, kZProcessImage, kZImageFirstSymbol, kZSymbolGetData, kZSymbolGetType,
  kZGetAddonName, kZGetSymbolName, kZSymbolGetQuality, kZSymbolGetLocSize, kZSymbolGetLocX, kZSymbolGetLocY,
  kZSymbolNext, kZProcessorDestroy, kZImageDestroy
};

// The cast is unchecked: F has to be the exact signature of the function at that index.
template <class F>
F Z(int i) {
  return reinterpret_cast<F>(reinterpret_cast<void*>(g_engines.zbar.entries[i]));
}

// The prefix must be given in capitals, as only the name's letters are raised. A name shorter than
// the prefix does not match.
bool NameStarts(const char* name, const char* prefix) {
  for (; *prefix; ++name, ++prefix)
    if (!*name || toupper(uint8_t(*name)) != *prefix) return false;
  return true;
}

// The weights add up to 1000, so white stays 255 even with the 500 added for rounding.
uint8_t Grey(uint32_t r, uint32_t g, uint32_t b) { return uint8_t((299 * r + 587 * g + 114 * b + 500) / 1000); }

}  // namespace

// Turns the page into a grey image without row padding, has ZBar scan it and writes one element
// per symbol. Unlike the plug-in's own decoders it answers 0, not a zero byte, when no symbol is
// found.
uint32_t ScanWithZbar(uint32_t index, uint8_t* answer, size_t room) {
  if (!g_engines.zbar.module || !g_doc || index >= g_doc->count) return 0;
  const PageRecord& r = g_doc->pages[index];
  if ((r.info != 1 && r.info != 8 && r.info != 24) || !r.bits) return 0;
  const uint32_t W = r.width, H = r.height, stride = RowBytes(r.info, W);
  uint64_t size = uint64_t(W) * H;
  if (!size || size > 0x7FFFFFFF) return 0;
  uint8_t* grey = (uint8_t*)malloc(size_t(size));
  if (!grey) return 0;
  GdiFlush();
  RGBQUAD colours[256];
  // Zeroed so that a pixel value beyond the page's palette reads as black.
  uint8_t map[256] = {};
  uint32_t n = ReadPageColours(r, colours);
  for (uint32_t i = 0; i < n; ++i)
    map[i] = r.info == 1 ? colours[i].rgbBlue
                         : uint8_t(MulDiv(299 * colours[i].rgbRed + 587 * colours[i].rgbGreen + 114 * colours[i].rgbBlue,
                                          1, 1000));
  for (uint32_t y = 0; y < H; ++y) {
    const uint8_t* s = r.bits + size_t(y) * stride;
    uint8_t* d = grey + size_t(y) * W;
    if (r.info == 1)
      for (uint32_t x = 0; x < W; ++x) d[x] = map[(s[x >> 3] >> (7 - (x & 7))) & 1];
    else if (r.info == 8)
      for (uint32_t x = 0; x < W; ++x) d[x] = map[s[x]];
    else
      for (uint32_t x = 0; x < W; ++x) d[x] = Grey(s[3 * x + 2], s[3 * x + 1], s[3 * x]);
  }
  typedef void* (*CreateFn)();
  typedef int (*SetConfigFn)(void*, int, int, int);
  typedef void (*DestroyFn)(void*);
  typedef int (*ScanFn)(void*, void*);
  typedef void (*SetFormatFn)(void*, unsigned long);
  typedef void (*SetSizeFn)(void*, unsigned, unsigned);
  typedef void (*SetDataFn)(void*, const void*, unsigned long, void*);
  typedef const void* (*FirstFn)(const void*);
  typedef const char* (*DataFn)(const void*);
  typedef int (*TypeFn)(const void*);
  typedef const char* (*NameFn)(int);
  typedef int (*QualityFn)(const void*);
  typedef unsigned (*LocSizeFn)(const void*);
  typedef int (*LocFn)(const void*, unsigned);
  void* scanner = Z<CreateFn>(kZScannerCreate)();
  void* image = Z<CreateFn>(kZImageCreate)();
  uint32_t length = 0;
  if (scanner && image) {
    auto config = Z<SetConfigFn>(kZScannerSetConfig);
    // Symbology 0 stands for all of them in ZBar: everything is switched off first, then the
    // listed ones on, so the order of these calls matters.
    config(scanner, kZbarNone, kZbarCfgEnable, 0);
    for (int s : {kZbarQr, kZbarEan8, kZbarEan13, kZbarI25, kZbarCode39, kZbarCode128, kZbarDataBar,
                  kZbarDataBarExp, kZbarCodabar, kZbarCode93})
      config(scanner, s, kZbarCfgEnable, 1);
    Z<SetFormatFn>(kZImageSetFormat)(image, kY800);
    Z<SetSizeFn>(kZImageSetSize)(image, W, H);
    // The null handler leaves the buffer owned by this function; it must outlive the image and is
    // freed only after the image is destroyed.
    Z<SetDataFn>(kZImageSetData)(image, grey, (unsigned long)size, nullptr);
    if (Z<ScanFn>(kZScanImage)(scanner, image) >= 0) {
      AnswerList out(answer, room);
      if (out.open()) {
        for (const void* s = Z<FirstFn>(kZImageFirstSymbol)(image); s && !out.full();
             s = Z<FirstFn>(kZSymbolNext)(s)) {
          const char* data = Z<DataFn>(kZSymbolGetData)(s);
          const char* name = Z<NameFn>(kZGetSymbolName)(Z<TypeFn>(kZSymbolGetType)(s));
          if (!name) name = "";
          int32_t top = 0, left = 0, bottom = 0, right = 0;
          unsigned points = Z<LocSizeFn>(kZSymbolGetLocSize)(s);
          for (unsigned k = 0; k < points; ++k) {
            int32_t x = Z<LocFn>(kZSymbolGetLocX)(s, k), y = Z<LocFn>(kZSymbolGetLocY)(s, k);
            // The first point sets all four edges, so the zeros they start with never count as a
            // corner.
            if (!k || x < left) left = x;
            if (!k || x > right) right = x;
            if (!k || y < top) top = y;
            if (!k || y > bottom) bottom = y;
          }
          out.beginElement();
          out.field(data ? data : "");
          // Code 39 and Code 128 get the same numbers as from the plug-in's own decoders; other
          // symbologies keep ZBar's name. The next field is ZBar's quality, where the own decoders
          // put the number of sightings.
          out.field(NameStarts(name, "CODE-39") ? "39" : NameStarts(name, "CODE-128") ? "128" : name);
          out.number(Z<QualityFn>(kZSymbolGetQuality)(s));
          out.number(MulDiv(top, 7200, int(r.piy)));
          out.number(MulDiv(left, 7200, int(r.pix)));
          out.number(MulDiv(bottom, 7200, int(r.piy)));
          out.number(MulDiv(right, 7200, int(r.pix)));
          out.endElement();
        }
        length = out.elements() ? out.close() : 0;
      }
    }
  }
  if (image) Z<DestroyFn>(kZImageDestroy)(image);
  if (scanner) Z<DestroyFn>(kZScannerDestroy)(scanner);
  free(grey);
  return length;
}

uint32_t QueryBarcodes(uint8_t* answer, size_t room, uint32_t page, bool zbar) {
  if (!g_doc || page >= g_doc->count) return 0;
  // If ZBar cannot be loaded, the request falls through to the own decoders, which read one-bit
  // pages only. A ZBar scan that finds nothing does not fall back.
  if (zbar && LoadZbar(nullptr, 0)) return ScanWithZbar(page, answer, room);
  return OwnDecoders(g_doc->pages[page], answer, room);
}

}  // namespace zimage
