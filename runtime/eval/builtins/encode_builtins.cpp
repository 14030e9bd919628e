// Encode and decode built-ins: the working value carried through channels
// that cannot hold list bytes or arbitrary bytes, packed into fixed-width
// numbers, and turned into paths and lines. Every decoder reads only up to
// its input's end, whatever the input holds.
#include <cstring>

#include "builtins.h"
#include "char_tables.h"
#include "dispatch/dispatch.h"
#include "eval/listvalue.h"
#include "eval/raise.h"
#include "output.h"
#include "values/decimal.h"
#include "values/text.h"

namespace vorka {

namespace {

constexpr Byte kCR = 0x0D, kLF = 0x0A;

// ---- AE / AI: control-free form ----
void RunAE(uint32_t) {
  // Bytes below 0x20 move up into 0xE0-0xFF, and a byte that is already 0xDF or above is written
  // behind a 0xDF marker so that AI can tell the two apart: 0x01 becomes 0xE1, while 0xE1 becomes
  // 0xDF 0xE1.
  ValueRange v = WorkingValue;
  uint32_t extra = 0;
  // Counts the bytes that need a marker, so that the room asked for is exact. The loop below
  // writes through the bare pointer and relies on it.
  for (const Byte* p = v.start; p < v.end; ++p) extra += *p >= 0xDF;
  OutputWriter w = ResultWriter(v);
  w.need(v.length() + extra);
  for (const Byte* p = v.start; p < v.end; ++p) {
    Byte b = *p;
    if (b < 0x20) {
      *w.p++ = static_cast<Byte>(b + 0xE0);
    } else if (b >= 0xDF) {
      *w.p++ = 0xDF;
      *w.p++ = b;
    } else {
      *w.p++ = b;
    }
  }
  FinishResult(v, w);
}

void RunAI(uint32_t) {
  ValueRange v = WorkingValue;
  OutputWriter w = ResultWriter(v);
  // Enough room for any input, since a marker pair shrinks to one byte and any other byte maps to
  // one byte.
  w.need(v.length());
  for (const Byte* p = v.start; p < v.end; ++p) {
    Byte b = *p;
    // A marker as the very last byte has nothing to escape. It fails this test and the next one
    // and is copied as it is, so nothing past the end is read.
    if (b == 0xDF && p + 1 < v.end)
      *w.p++ = *++p;
    else if (b > 0xDF)
      *w.p++ = static_cast<Byte>(b - 0xE0);
    else
      *w.p++ = b;
  }
  FinishResult(v, w);
}

// ---- BE / BI, RE / RI: Base64 ----
const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char kBase64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// All 256 bytes have an entry: characters outside the alphabet decode as 0.
struct Base64Decode {
  // One table serves both alphabets, which differ only in their last two characters: '+' and '-'
  // both give 62, '/' and '_' both give 63. BI and RI can therefore share one decoder and accept
  // either form.
  uint8_t value[256];
  constexpr Base64Decode() : value() {
    for (int i = 0; i < 64; ++i) {
      value[static_cast<uint8_t>(kBase64[i])] = static_cast<uint8_t>(i);
      value[static_cast<uint8_t>(kBase64Url[i])] = static_cast<uint8_t>(i);
    }
  }
};
constexpr Base64Decode kBase64Decode;

// Packs three bytes into 24 bits and writes them as four 6-bit indexes into the alphabet. A
// remainder of one byte gives two characters and one of two bytes gives three; with pad set, '='
// fills the group up to four. The single byte 0x41 makes x = 0x410000, indexes 16 and 16, and so
// "QQ==".
void Base64Encode(const char* alphabet, bool pad) {
  ValueRange v = WorkingValue;
  uint32_t n = v.length();
  OutputWriter w = ResultWriter(v);
  // Rounds up to whole groups, the padded size: 4 bytes in ask for 8 out. Without padding up to
  // two of these stay unused.
  w.need((n + 2) / 3 * 4);
  const Byte* p = v.start;
  for (; n >= 3; n -= 3, p += 3) {
    uint32_t x = uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
    w.p[0] = alphabet[x >> 18];
    w.p[1] = alphabet[(x >> 12) & 63];
    w.p[2] = alphabet[(x >> 6) & 63];
    w.p[3] = alphabet[x & 63];
    w.p += 4;
  }
  if (n) {
    uint32_t x = uint32_t(p[0]) << 16 | (n == 2 ? uint32_t(p[1]) << 8 : 0);
    *w.p++ = alphabet[x >> 18];
    *w.p++ = alphabet[(x >> 12) & 63];
    if (n == 2) *w.p++ = alphabet[(x >> 6) & 63];
    if (pad) {
      if (n == 1) *w.p++ = '=';
      *w.p++ = '=';
    }
  }
  FinishResult(v, w);
}

// An empty value answers false here, whereas RE runs the encoder on it and gets an empty result.
void RunBE(uint32_t) {
  if (WorkingValue.empty()) return SetResultFalse();
  Base64Encode(kBase64, true);
}
void RunRE(uint32_t) { Base64Encode(kBase64Url, false); }

// Groups of four characters; a last group of two or three characters gives
// one or two bytes ('=' padding counts as missing), a lone one gives none.
void Base64DecodeValue() {
  ValueRange v = WorkingValue;
  const Byte* p = v.start;
  const Byte* e = v.end;
  while (e > p && e[-1] == '=') --e;
  // Counted after the trailing '=' are dropped, so "QQ==" has n = 2 and goes straight to the tail.
  // A character outside the alphabet elsewhere still takes up its place in a group.
  uint32_t n = static_cast<uint32_t>(e - p);
  OutputWriter w = ResultWriter(v);
  // Three bytes for each whole group and at most two from the tail.
  w.need(n / 4 * 3 + 2);
  const uint8_t* d = kBase64Decode.value;
  for (; n >= 4; n -= 4, p += 4) {
    uint32_t x = uint32_t(d[p[0]]) << 18 | uint32_t(d[p[1]]) << 12 | uint32_t(d[p[2]]) << 6 | d[p[3]];
    w.p[0] = static_cast<Byte>(x >> 16);
    w.p[1] = static_cast<Byte>(x >> 8);
    w.p[2] = static_cast<Byte>(x);
    w.p += 3;
  }
  if (n >= 2) {
    // The characters sit in the same bit positions as in a full group, so the finished bytes come
    // off the top: "QQ" gives 0x410000 and the one byte 0x41. The low bits left over are dropped.
    uint32_t x = uint32_t(d[p[0]]) << 18 | uint32_t(d[p[1]]) << 12 | (n == 3 ? uint32_t(d[p[2]]) << 6 : 0);
    *w.p++ = static_cast<Byte>(x >> 16);
    if (n == 3) *w.p++ = static_cast<Byte>(x >> 8);
  }
  FinishResult(v, w);
}

void RunBI(uint32_t) { Base64DecodeValue(); }
void RunRI(uint32_t) { Base64DecodeValue(); }

// ---- DE QE OE / DI QI OI: little-endian numbers ----
template <int Width>
void NumberEncode(uint32_t) {
  // Reads at most Width bytes as one number, lowest byte first. A shorter value counts as
  // zero-extended and bytes beyond Width are ignored.
  ValueRange v = WorkingValue;
  // Only the two-byte form answers false for an empty value; the wider ones go on with the number
  // 0.
  if (Width == 2 && v.empty()) return SetResultFalse();
  uint64_t x = 0;
  uint32_t n = v.length() < Width ? v.length() : Width;
  // Runs from the last byte down so that the first one ends up lowest: 0x34 0x12 gives 0x1234,
  // which is 4660.
  for (uint32_t i = n; i-- > 0;) x = x << 8 | v.start[i];
  OutputWriter w = ResultWriter(v);
  w.decimal64(x);
  FinishResult(v, w);
}

// The reverse of NumberEncode. The result has exactly Width bytes whatever the number; higher bits
// are cut off, so 65537 with Width 2 gives 0x01 0x00.
template <int Width>
void NumberDecode(uint32_t) {
  ValueRange v = WorkingValue;
  uint64_t x = ParseDecimal64(v.start, v.end);
  OutputWriter w = ResultWriter(v);
  w.need(Width);
  for (int i = 0; i < Width; ++i) *w.p++ = static_cast<Byte>(x >> (8 * i));
  FinishResult(v, w);
}

// ---- FE / FI: safe text ----
struct SafeText {
  bool plain[256];
  constexpr SafeText() : plain() {
    // The characters that FI gives a meaning, '=', '~', '{', '}' and '^', are left out on purpose.
    // FE escapes them when they occur as data, and adding one here would make the text ambiguous
    // to FI.
    const char* keep = " #$%&'()+,-.@[]_`";
    for (const char* k = keep; *k; ++k) plain[static_cast<uint8_t>(*k)] = true;
    for (int c = '0'; c <= '9'; ++c) plain[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c) plain[c] = true;
    for (int c = 'a'; c <= 'z'; ++c) plain[c] = true;
  }
};
constexpr SafeText kSafeText;
// Indexed by the byte value 0 to 3. The cases in RunFI hold the same mapping in reverse, so the
// two must change together.
const Byte kListByteChar[4] = {'~', '{', '}', '^'};

void RunFE(uint32_t) {
  ValueRange v = WorkingValue;
  if (v.empty()) return SetResultFalse();
  uint32_t extra = 0;
  // An escaped byte grows from one to three. Bytes 0 to 3 are left out of the count because they
  // map to a single character.
  for (const Byte* p = v.start; p < v.end; ++p) extra += (*p >= 4 && !kSafeText.plain[*p]) ? 2 : 0;
  OutputWriter w = ResultWriter(v);
  w.need(v.length() + extra);
  for (const Byte* p = v.start; p < v.end; ++p) {
    Byte b = *p;
    if (b < 4)
      *w.p++ = kListByteChar[b];
    else if (kSafeText.plain[b])
      *w.p++ = b;
    else
      w.p = EmitHexEscape(b, w.p);
  }
  FinishResult(v, w);
}

int HexValue(Byte c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

void RunFI(uint32_t) {
  ValueRange v = WorkingValue;
  OutputWriter w = ResultWriter(v);
  // Decoding never lengthens the value: three characters of an escape such as "=41" become one
  // byte, and everything else stays one for one.
  w.need(v.length());
  for (const Byte* p = v.start; p < v.end; ++p) {
    Byte b = *p;
    switch (b) {
      case '~': *w.p++ = 0x00; break;
      case '{': *w.p++ = 0x01; break;
      case '}': *w.p++ = 0x02; break;
      case '^': *w.p++ = 0x03; break;
      case '=':
        // Without two hexadecimal digits after it the '=' stands as it is.
        if (v.end - p >= 3 && HexValue(p[1]) >= 0 && HexValue(p[2]) >= 0) {
          *w.p++ = static_cast<Byte>(HexValue(p[1]) << 4 | HexValue(p[2]));
          p += 2;
        } else {
          *w.p++ = b;
        }
        break;
      default: *w.p++ = b;
    }
  }
  FinishResult(v, w);
}

// ---- HE / HI: lists and paths ----
bool IsSlash(Byte b) { return b == '/' || b == '\\'; }

void RunHE(uint32_t) {
  // Joins the elements of a list into a path with '\' between them. Slashes at the edges of
  // elements are dropped so that they don't double the joint: the elements "C:\", "dir\" and
  // "file" give C:\dir\file.
  ValueRange v = WorkingValue;
  if (IsNil(v)) return SetResultFalse();
  if (!IsListStart(v)) RaiseError(4);
  OutputWriter w = ResultWriter(v);
  w.need(v.length());
  const Byte* p = v.start + 1;
  const Byte* e = v.end;
  // A double backslash at the start of the first element is copied ahead of the loop, because the
  // loop would drop a slash that directly follows the opening.
  if (e - p >= 2 && p[0] == '\\' && p[1] == '\\') {
    *w.p++ = '\\';
    *w.p++ = '\\';
    p += 2;
  }
  for (; p < e; ++p) {
    Byte b = *p;
    if (b == kListSeparator) {
      *w.p++ = '\\';
    } else if (b <= kListClose) {
      continue;
    } else if (IsSlash(b)) {
      // Safe to read: p starts one past the opening, so there is a byte before it even on the
      // first pass.
      Byte before = p[-1];
      // The end of the value counts as a closing. A slash before a closing isn't dropped by the
      // tests below, so a trailing slash in the last element survives.
      Byte after = p + 1 < e ? p[1] : kListClose;
      if (before == kListOpen || before == kListSeparator || after == kListSeparator) continue;
      if (after == kListOpen || after == kNilByte) continue;
      *w.p++ = '\\';
    } else {
      *w.p++ = b;
    }
  }
  FinishResult(v, w);
}

void RunHI(uint32_t) {
  ValueRange v = WorkingValue;
  if (v.empty()) return SetResultNil();
  // A value that begins with a list byte is not path text and raises error 4.
  if (*v.start <= kListSeparator) RaiseError(4);
  uint32_t n = v.length();
  // Length of a prefix whose backslashes belong to the first element and must not split it:
  // \\srv\a becomes a list of "\\srv" and "a".
  uint32_t keep = 0;
  if (n > 4 && std::memcmp(v.start, "UNC\\", 4) == 0)
    keep = 4;
  else if (n >= 2 && v.start[0] == '\\' && v.start[1] == '\\')
    keep = 2;
  OutputWriter w = ResultWriter(v);
  w.need(n + 2);
  *w.p++ = kListOpen;
  std::memcpy(w.p, v.start, keep);
  w.p += keep;
  // Each slash of either kind becomes one separator, so two in a row give an empty element. The
  // length stays the same, which leaves the opening and the closing as the two extra bytes
  // reserved.
  for (const Byte* p = v.start + keep; p < v.end; ++p) *w.p++ = IsSlash(*p) ? kListSeparator : *p;
  *w.p++ = kListClose;
  FinishResult(v, w);
}

// ---- IE: name-safe lower-case form ----
void RunIE(uint32_t) {
  ValueRange v = WorkingValue;
  while (v.start < v.end && *v.start == ' ') ++v.start;
  while (v.start < v.end && v.end[-1] == ' ') --v.end;
  // Punctuation that stays. Letters are folded to lower case and digits kept by the tests below;
  // what matches none of these is dropped, so "My File!" gives "my file".
  static const char keep[] = " #$%&()+,-.@[]^_";
  // The writer and FinishResult get the whole operand, while only the trimmed part is read.
  ValueRange in = WorkingValue;
  OutputWriter w = ResultWriter(in);
  w.need(v.length());
  for (const Byte* p = v.start; p < v.end; ++p) {
    Byte b = *p;
    // The test of b before strchr matters: strchr also finds the terminating zero, so a zero byte
    // would otherwise count as kept.
    if (b >= 'A' && b <= 'Z')
      *w.p++ = static_cast<Byte>(b + 32);
    else if ((b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || (b && std::strchr(keep, b)))
      *w.p++ = b;
  }
  FinishResult(in, w);
}

// ---- KE / KI: collation tables ----
void Translate(const uint8_t* table) {
  ValueRange v = WorkingValue;
  OutputWriter w = ResultWriter(v);
  // Room for one output byte per input byte. The translation gets only a bare pointer and can't
  // ask for more.
  w.need(v.length());
  w.p = TranslateBytes(v.start, v.end, table, w.p);
  FinishResult(v, w);
}
void RunKE(uint32_t) { Translate(CharTables.collationOrder); }
void RunKI(uint32_t) { Translate(CharTables.sortWeights); }

// ---- LI: display form back to list bytes ----
void RunLI(uint32_t) {
  ValueRange v = WorkingValue;
  Byte* out;
  // A value at or above the data stack top is rewritten in place. One that lies below the top or
  // elsewhere is left unchanged and its converted copy goes to the top.
  if (v.start >= DataStackTop && OnDataStack(v.start)) {
    out = v.start;
  } else {
    ReserveDataStackBytes(DataStackTop, v.length());
    out = DataStackTop;
  }
  uint32_t n = v.length();
  // Each byte maps to exactly one byte at the same index, so the loop also works when out and
  // v.start are the same place.
  for (uint32_t i = 0; i < n; ++i) {
    Byte b = v.start[i];
    out[i] = b == '{' ? kListOpen : b == '}' ? kListClose : b == '|' ? kListSeparator : b == '~' ? kNilByte : b;
  }
  WorkingValue = {out, out + n};
}

// ---- NE / NI: lines ----
void RunNE(uint32_t) {
  ValueRange v = WorkingValue;
  if (IsNil(v)) return SetResultFalse();
  if (!IsListStart(v)) RaiseError(3);
  // Each separator grows to two bytes, CR and LF. Separators of inner lists count too: openings
  // and closings are dropped at every depth, so nested lists come out as one flat run of lines.
  uint32_t seps = 0;
  for (const Byte* p = v.start; p < v.end; ++p) seps += *p == kListSeparator;
  OutputWriter w = ResultWriter(v);
  w.need(v.length() + seps);
  for (const Byte* p = v.start; p < v.end; ++p) {
    Byte b = *p;
    if (b == kListSeparator) {
      *w.p++ = kCR;
      *w.p++ = kLF;
    } else if (b != kListOpen && b != kListClose) {
      *w.p++ = b;
    }
  }
  FinishResult(v, w);
}

void RunNI(uint32_t) {
  ValueRange v = WorkingValue;
  if (v.empty()) return SetResultNil();
  OutputWriter w = ResultWriter(v);
  w.need(v.length() + 2);
  *w.p++ = kListOpen;
  for (const Byte* p = v.start; p < v.end; ++p) {
    // Only the pair CR LF splits. A lone CR or LF stays in its element as data, and a pair at the
    // very end leaves an empty last element.
    if (*p == kCR && p + 1 < v.end && p[1] == kLF) {
      *w.p++ = kListSeparator;
      ++p;
    } else {
      *w.p++ = *p;
    }
  }
  *w.p++ = kListClose;
  FinishResult(v, w);
}

// ---- SE, ZE / ZI: byte codes ----
void RunSE(uint32_t) {
  ValueRange v = WorkingValue;
  if (v.empty()) return SetResultFalse();
  // A single byte gives a plain number, not a list of one; ZE has no such case and sends every
  // value through TextToByteList.
  if (v.length() == 1) return SetResultNumber(v, *v.start);
  OutputWriter w = ResultWriter(v);
  // For each byte a marker and up to three digits, plus the closing: two bytes of 255 need 9,
  // which is 4 * 2 + 1.
  w.need(4 * v.length() + 1);
  w.p = TextToByteList(v.start, v.end, w.p);
  FinishResult(v, w);
}

void RunZE(uint32_t) {
  ValueRange v = WorkingValue;
  OutputWriter w = ResultWriter(v);
  w.need(4 * v.length() + 1);
  w.p = TextToByteList(v.start, v.end, w.p);
  FinishResult(v, w);
}

void RunZI(uint32_t) {
  ValueRange v = WorkingValue;
  OutputWriter w = ResultWriter(v);
  w.need(v.length());
  w.p = ByteListToText(v.start, v.end, w.p);
  FinishResult(v, w);
}

// ---- XE / XI: code as source, control bytes trimmed ----
void RunXE(uint32_t) {
  ValueRange v = WorkingValue;
  OutputWriter w = ResultWriter(v);
  // An operand of n code bytes never renders as more than 4n + 16 bytes.
  w.need(4 * v.length() + 16);
  // Takes the bare pointer and returns the new end, so it can't extend the room itself; the bound
  // above has to cover the whole output.
  w.p = CodeToSourceText(v.start, v.end, w.p);
  FinishResult(v, w);
}

void RunXI(uint32_t) {
  // Spaces and control bytes go at both ends, but inside only control bytes do. Lines parted by CR
  // LF are therefore joined with nothing between them.
  ValueRange v = WorkingValue;
  while (v.start < v.end && *v.start <= 0x20) ++v.start;
  while (v.start < v.end && v.end[-1] <= 0x20) --v.end;
  ValueRange in = WorkingValue;
  OutputWriter w = ResultWriter(in);
  w.need(v.length());
  for (const Byte* p = v.start; p < v.end; ++p)
    if (*p >= 0x20) *w.p++ = *p;
  FinishResult(in, w);
}

// Two letters that name a built-in, and the routine that runs for it. One template serves several
// rows: D, Q and O stand for widths of 2, 4 and 8 bytes.
struct Row {
  char first, second;
  BuiltinRoutine routine;
};

// LE, EE and EI are the list encoding's own (the evaluator's built-ins); UI
// belongs to the system built-ins.
const Row kEncodeBuiltins[] = {
    {'A', 'E', RunAE}, {'B', 'E', RunBE}, {'D', 'E', NumberEncode<2>}, {'F', 'E', RunFE},
    {'H', 'E', RunHE}, {'I', 'E', RunIE}, {'K', 'E', RunKE}, {'N', 'E', RunNE},
    {'O', 'E', NumberEncode<8>}, {'Q', 'E', NumberEncode<4>}, {'R', 'E', RunRE}, {'S', 'E', RunSE},
    {'X', 'E', RunXE}, {'Z', 'E', RunZE},
    {'A', 'I', RunAI}, {'B', 'I', RunBI}, {'D', 'I', NumberDecode<2>}, {'F', 'I', RunFI},
    {'H', 'I', RunHI}, {'K', 'I', RunKI}, {'L', 'I', RunLI}, {'N', 'I', RunNI},
    {'O', 'I', NumberDecode<8>}, {'Q', 'I', NumberDecode<4>}, {'R', 'I', RunRI}, {'X', 'I', RunXI},
    {'Z', 'I', RunZI},
};

}  // namespace

// A new routine becomes reachable by adding its row to the table; nothing here needs to change.
void InstallEncodeBuiltins() {
  for (const Row& row : kEncodeBuiltins) RegisterBuiltin(row.first, row.second, row.routine);
}

}  // namespace vorka
