// The byte-oriented coders: base64, URL, HTML entities and raw deflate.
#include <zlib.h>

#include <map>
#include <string>
#include <string_view>

#include "internal.h"

namespace KxEncode {

// ---- output writer --------------------------------------------------------

bool OutBuf::slowRoom(size_t n) {
  // Growth is tried only while the space up to limit can still hold n bytes. A refusal sets
  // overflow before returning false, so the cause can still be read from the writer after a coder
  // has failed.
  if (grow && (size_t)(limit - cur) >= n && grow(*this, n)) return true;
  overflow = true;
  return false;
}

// The writer gets no real end: committed and limit sit at the top of the address space, so the
// caller must supply a buffer large enough for the whole result.
OutBuf OutBuf::Unbounded(uint8_t* out) {
  OutBuf o;
  o.begin = o.cur = out;
  o.committed = o.limit = (uint8_t*)~(uintptr_t)0;
  return o;
}

OutBuf OutBuf::Bounded(uint8_t* out, uint8_t* end) {
  if (!end || end <= out) return Unbounded(out);
  OutBuf o;
  o.begin = o.cur = out;
  // With committed equal to limit there is no reserve between them, so slowRoom refuses a request
  // for more than what is left before end.
  o.committed = o.limit = end;
  return o;
}

// ---- class plumbing ---------------------------------------------------------

Encoder::Encoder() = default;
Encoder::Encoder(const Encoder&) = default;
Encoder& Encoder::operator=(const Encoder&) = default;
Encoder::~Encoder() = default;
Decoder::Decoder() = default;
Decoder::Decoder(const Decoder&) = default;
Decoder& Decoder::operator=(const Decoder&) = default;
Decoder::~Decoder() = default;

// The virtual encode and decode wrap encodeInto and decodeInto in an unbounded writer. outLen is
// set only on success; after a failure it keeps its old value, while out may already hold part of
// a result.
#define KXENCODE_DEFINE_STATELESS(Name, id)                                               \
  Name::Name() = default;                                                                 \
  Name::Name(const Name&) = default;                                                      \
  Name& Name::operator=(const Name&) = default;                                           \
  Name::~Name() = default;                                                                \
  KxEncode_Encoding Name::type() const { return id; }                                     \
  bool Name::encode(const uint8_t* in, size_t len, uint8_t* out, size_t& outLen) {        \
    OutBuf o = OutBuf::Unbounded(out);                                                    \
    if (!encodeInto(in, len, o)) return false;                                            \
    outLen = o.length();                                                                  \
    return true;                                                                          \
  }                                                                                       \
  bool Name::decode(const uint8_t* in, size_t len, uint8_t* out, size_t& outLen) {        \
    OutBuf o = OutBuf::Unbounded(out);                                                    \
    if (!decodeInto(in, len, o)) return false;                                            \
    outLen = o.length();                                                                  \
    return true;                                                                          \
  }

KXENCODE_DEFINE_STATELESS(Base64Coder, KxEncode_Base64)
KXENCODE_DEFINE_STATELESS(UrlCoder, KxEncode_Url)
KXENCODE_DEFINE_STATELESS(HtmlCoder, KxEncode_HtmlChars)
KXENCODE_DEFINE_STATELESS(DeflateCoder, KxEncode_Deflate)

// ---- base64 -----------------------------------------------------------------

namespace {
const char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverse of the alphabet: 'A' gives 0, '/' gives 63, and a byte outside the alphabet gives -1.
// '=' is also -1, so the decoder has to test for it before looking it up.
struct Base64Table {
  int8_t value[256];
  Base64Table() {
    memset(value, -1, sizeof value);
    for (int i = 0; i < 64; ++i) value[(uint8_t)kBase64Alphabet[i]] = (int8_t)i;
  }
};
const Base64Table kBase64Table;
}  // namespace

// The exact output size is reserved up front, so the loops below write without further checks and
// a refused reservation writes nothing. Five input bytes make full = 1, rest = 2 and need = 8.
bool Base64Coder::encodeInto(const uint8_t* in, size_t len, OutBuf& out) {
  size_t full = len / 3, rest = len % 3;
  size_t need = full * 4 + (rest ? 4 : 0);
  if (!out.room(need)) return false;
  uint8_t* o = out.cur;
  for (size_t i = 0; i < full; ++i, in += 3) {
    // Three bytes become one 24-bit number, cut into four 6-bit indexes from the top. "Man" is
    // 0x4D616E, giving 19, 22, 5, 46, or "TWFu".
    uint32_t v = (uint32_t)in[0] << 16 | (uint32_t)in[1] << 8 | in[2];
    o[0] = kBase64Alphabet[v >> 18];
    o[1] = kBase64Alphabet[(v >> 12) & 63];
    o[2] = kBase64Alphabet[(v >> 6) & 63];
    o[3] = kBase64Alphabet[v & 63];
    o += 4;
  }
  if (rest) {
    // Missing bytes count as zero bits, and '=' fills the places that carry no data: "M" becomes
    // "TQ==", "Ma" becomes "TWE=".
    uint32_t v = (uint32_t)in[0] << 16 | (rest == 2 ? (uint32_t)in[1] << 8 : 0);
    o[0] = kBase64Alphabet[v >> 18];
    o[1] = kBase64Alphabet[(v >> 12) & 63];
    o[2] = rest == 2 ? kBase64Alphabet[(v >> 6) & 63] : '=';
    o[3] = '=';
    o += 4;
  }
  out.cur = o;
  return true;
}

// phase is the position within a group of four digits, and partial holds the bits not yet written,
// already shifted to the top of the next byte. For "TWE=", T (19) leaves 0x4C, W (22) completes
// 0x4D and leaves 0x60, E (4) completes 0x61, and '=' ends the run with "Ma".
bool Base64Coder::decodeInto(const uint8_t* in, size_t len, OutBuf& out) {
  // Bits left over when '=' (or the end) arrives are the encoder's padding:
  // canonical input has them all zero, and a byte made of them would be data
  // nobody encoded, so they are dropped.
  int phase = 0;
  uint8_t partial = 0;
  for (size_t i = 0; i < len; ++i) {
    uint8_t c = in[i];
    // The first '=' ends decoding successfully, and whatever follows it is not examined. Input
    // without padding is accepted too, through the return after the loop.
    if (c == '=') return true;
    int v = kBase64Table.value[c];
    // Line breaks and spaces are not skipped; they fail the decode like other foreign bytes. Bytes
    // written before the failure stay in out.
    if (v < 0) return false;
    switch (phase) {
      case 0:
        partial = (uint8_t)(v << 2);
        break;
      case 1:
        if (!out.put((uint8_t)(partial | (v >> 4)))) return false;
        partial = (uint8_t)((v & 0x0F) << 4);
        break;
      case 2:
        if (!out.put((uint8_t)(partial | (v >> 2)))) return false;
        partial = (uint8_t)((v & 0x03) << 6);
        break;
      case 3:
        if (!out.put((uint8_t)(partial | v))) return false;
        partial = 0;
        break;
    }
    phase = (phase + 1) & 3;
  }
  return true;
}

// ---- URL ----------------------------------------------------------------------

namespace {
const char kLowerHex[] = "0123456789abcdef";

// Decides which bytes the encoder copies unchanged. Those from 0x7F up are among them, so the
// bytes of multi-byte UTF-8 characters are not escaped.
bool UrlPlain(uint8_t b) {
  if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9')) return true;
  if (b >= 0x7F) return true;
  // '+' and '%' must stay out of this list: the decoder reads them as a space and as the start of
  // an escape, so raw ones would not survive a round trip.
  switch (b) {
    case '-': case '_': case '.': case '!': case '\'': case '(': case ')': case '*':
      return true;
  }
  return false;
}

// Accepts both cases, although the encoder here writes lower case only; -1 marks a byte that is
// not a hex digit.
int HexValue(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

bool UrlCoder::encodeInto(const uint8_t* in, size_t len, OutBuf& out) {
  for (size_t i = 0; i < len; ++i) {
    uint8_t b = in[i];
    if (b == ' ') {
      if (!out.put('+')) return false;
    } else if (UrlPlain(b)) {
      if (!out.put(b)) return false;
    } else {
      // High half first: '/' (0x2F) becomes "%2f", and a literal '+' becomes "%2b", which keeps it
      // distinct from an encoded space.
      uint8_t e[3] = {'%', (uint8_t)kLowerHex[b >> 4], (uint8_t)kLowerHex[b & 15]};
      if (!out.write(e, 3)) return false;
    }
  }
  return true;
}

bool UrlCoder::decodeInto(const uint8_t* in, size_t len, OutBuf& out) {
  for (size_t i = 0; i < len; ++i) {
    uint8_t b = in[i];
    if (b == '%') {
      // The '%' and both digits must lie within the input. "%4" at the end leaves len - i = 2 and
      // fails before in[i + 2] is read.
      if (len - i < 3) return false;
      int h = HexValue(in[i + 1]), l = HexValue(in[i + 2]);
      if (h < 0 || l < 0) return false;
      b = (uint8_t)(h << 4 | l);
      // Skips the two digits; the loop's own step passes the '%'. A '+' that came from "%2b" does
      // not reach the branch below, so it stays a plus sign.
      i += 2;
    } else if (b == '+') {
      b = ' ';
    }
    if (!out.put(b)) return false;
  }
  return true;
}

// ---- HTML entities ------------------------------------------------------------------

namespace {
// byName serves the decoder, and its transparent comparison allows lookup by string_view without
// building a string. The pointers in fast refer to strings inside byChar's nodes, so byChar must
// keep its entries as long as fast is in use. A null in fast means the byte has no entity.
struct HtmlEntityTable {
  std::map<std::string, uint8_t, std::less<>> byName;
  std::map<uint8_t, std::string> byChar;
  const std::string* fast[256] = {};  // byChar flattened for the encoder
};
HtmlEntityTable* gHtml = nullptr;

// The HTML 4 names of 0xA0..0xFF; 0xD4 has none here.
const char* const kLatin1Names[96] = {
    "nbsp",   "iexcl",  "cent",   "pound",  "curren", "yen",    "brvbar", "sect",
    "uml",    "copy",   "ordf",   "laquo",  "not",    "shy",    "reg",    "macr",
    "deg",    "plusmn", "sup2",   "sup3",   "acute",  "micro",  "para",   "middot",
    "cedil",  "sup1",   "ordm",   "raquo",  "frac14", "frac12", "frac34", "iquest",
    "Agrave", "Aacute", "Acirc",  "Atilde", "Auml",   "Aring",  "AElig",  "Ccedil",
    "Egrave", "Eacute", "Ecirc",  "Euml",   "Igrave", "Iacute", "Icirc",  "Iuml",
    "ETH",    "Ntilde", "Ograve", "Oacute", nullptr,  "Otilde", "Ouml",   "times",
    "Oslash", "Ugrave", "Uacute", "Ucirc",  "Uuml",   "Yacute", "THORN",  "szlig",
    "agrave", "aacute", "acirc",  "atilde", "auml",   "aring",  "aelig",  "ccedil",
    "egrave", "eacute", "ecirc",  "euml",   "igrave", "iacute", "icirc",  "iuml",
    "eth",    "ntilde", "ograve", "oacute", "ocirc",  "otilde", "ouml",   "divide",
    "oslash", "ugrave", "uacute", "ucirc",  "uuml",   "yacute", "thorn",  "yuml"};
}  // namespace

// Both coder directions call this first, and once the table exists it returns at once. gHtml is
// assigned last, so it does not point to a half-filled table.
void BuildHtmlEntityMaps() {
  if (gHtml) return;
  auto* t = new HtmlEntityTable;
  auto add = [t](const char* name, uint8_t c) {
    t->byName.emplace(name, c);
    t->byChar.emplace(c, name);
  };
  add("quot", 0x22);
  add("apos", 0x27);
  add("amp", 0x26);
  add("lt", 0x3C);
  add("gt", 0x3E);
  // The index is the distance from 0xA0: entry 9, "copy", belongs to 0xA9. The null entry is
  // skipped, so 0xD4 is encoded as itself.
  for (int i = 0; i < 96; ++i)
    if (kLatin1Names[i]) add(kLatin1Names[i], (uint8_t)(0xA0 + i));
  for (auto& e : t->byChar) t->fast[e.first] = &e.second;
  gHtml = t;
}

// Resetting the pointer lets a later encode or decode build the table again instead of using freed
// memory.
void FreeHtmlEntityMaps() {
  delete gHtml;
  gHtml = nullptr;
}

// Works byte by byte, not by character: a UTF-8 e-acute (C3 A9) becomes "&Atilde;&copy;", which
// decodeInto turns back into the same two bytes.
bool HtmlCoder::encodeInto(const uint8_t* in, size_t len, OutBuf& out) {
  BuildHtmlEntityMaps();
  for (size_t i = 0; i < len; ++i) {
    const std::string* name = gHtml->fast[in[i]];
    if (!name) {
      if (!out.put(in[i])) return false;
      continue;
    }
    // The extra two bytes are for '&' and ';'. The whole entity is reserved at once, so the
    // unchecked writes below fit and no entity is cut in half.
    if (!out.room(name->size() + 2)) return false;
    *out.cur++ = '&';
    memcpy(out.cur, name->data(), name->size());
    out.cur += name->size();
    *out.cur++ = ';';
  }
  return true;
}

bool HtmlCoder::decodeInto(const uint8_t* in, size_t len, OutBuf& out) {
  BuildHtmlEntityMaps();
  for (size_t i = 0; i < len; ++i) {
    if (in[i] != '&') {
      if (!out.put(in[i])) return false;
      continue;
    }
    // When '&' is the last byte the search length is 0 and nothing is found, so a bare '&' with no
    // later ';' fails the decode.
    const uint8_t* semi = (const uint8_t*)memchr(in + i + 1, ';', len - i - 1);
    if (!semi) return false;
    std::string_view name((const char*)in + i + 1, (size_t)(semi - (in + i + 1)));
    // Names are case-sensitive ("Agrave" and "agrave" are different bytes). Numeric references
    // such as "&#39;" are not in the table and fail.
    auto it = gHtml->byName.find(name);
    if (it == gHtml->byName.end()) return false;
    if (!out.put(it->second)) return false;
    i = (size_t)(semi - in);
  }
  return true;
}

// ---- raw deflate ------------------------------------------------------------------

namespace {
// zlib takes at most this much output room per call (the coder's nominal
// unbounded room); a bounded writer gives what it has and grows on demand.
constexpr size_t kZlibRoom = 0x1FFFFFFF;

// Points zlib at the committed space after out.cur. Only when none is left does it ask for one
// more byte, then offers all that the growth committed. zlib advances its own pointer, so the
// caller must copy next_out back to out.cur before the next call.
bool NextOutputWindow(OutBuf& out, z_stream& s) {
  size_t avail = (size_t)(out.committed - out.cur);
  if (avail == 0) {
    if (!out.room(1)) return false;
    avail = (size_t)(out.committed - out.cur);
  }
  if (avail > kZlibRoom) avail = kZlibRoom;
  s.next_out = out.cur;
  s.avail_out = (uInt)avail;
  return true;
}
}  // namespace

bool DeflateCoder::encodeInto(const uint8_t* in, size_t len, OutBuf& out) {
  z_stream s;
  // Zeroed allocator fields make zlib use its default allocation functions.
  memset(&s, 0, sizeof s);
  // Negative window bits select raw deflate, without zlib header or checksum; decodeInto has to
  // pass a matching value.
  if (deflateInit2(&s, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  s.next_in = const_cast<Bytef*>(in);
  s.avail_in = (uInt)len;
  bool ok = false;
  // All the input is handed over at once, so each round asks to finish. Z_OK or Z_BUF_ERROR here
  // means the window filled up, and the next round supplies another. Errors leave by break, not
  // return, so that deflateEnd still frees zlib's state.
  for (;;) {
    if (!NextOutputWindow(out, s)) break;
    int ret = deflate(&s, Z_FINISH);
    out.cur = s.next_out;
    if (ret == Z_STREAM_END) {
      ok = true;
      break;
    }
    if (ret != Z_OK && ret != Z_BUF_ERROR) break;
  }
  deflateEnd(&s);
  return ok;
}

// Succeeds only if the stream's end marker is reached; input after that marker is ignored. Empty
// input fails, since inflate stops with output room left and nothing to read. On failure, bytes
// already inflated remain in out.
bool DeflateCoder::decodeInto(const uint8_t* in, size_t len, OutBuf& out) {
  z_stream s;
  memset(&s, 0, sizeof s);
  if (inflateInit2(&s, -15) != Z_OK) return false;
  s.next_in = const_cast<Bytef*>(in);
  s.avail_in = (uInt)len;
  bool ok = false;
  for (;;) {
    if (!NextOutputWindow(out, s)) break;
    int ret = inflate(&s, Z_NO_FLUSH);
    out.cur = s.next_out;
    if (ret == Z_STREAM_END) {
      ok = true;
      break;
    }
    if (ret != Z_OK && ret != Z_BUF_ERROR) break;
    // Room left but nothing more to read: the stream is truncated.
    if (s.avail_out != 0 && s.avail_in == 0) break;
    // No progress despite free output space would repeat forever. With the window full, the same
    // code only means that another window is needed.
    if (ret == Z_BUF_ERROR && s.avail_out != 0) break;
  }
  inflateEnd(&s);
  return ok;
}

}  // namespace KxEncode
