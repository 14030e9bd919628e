// Base64, URL, HTML and deflate coders through the exported classes and the
// flat buffer interface.
#include <gtest/gtest.h>
#include <zlib.h>

#include <memory>
#include <random>
#include <cstring>

#include <windows.h>

#include "test_util.h"

using namespace kxt;

namespace {

// Any id without a case of its own, KxEncode_Json included, ends in the default branch and gives a
// JsonCoder. The caller owns the coder through the returned pointer.
std::unique_ptr<KxEncode::Encoder> MakeEncoder(KxEncode_Encoding id) {
  switch (id) {
    case KxEncode_Base64: return std::unique_ptr<KxEncode::Encoder>(new KxEncode::Base64Coder());
    case KxEncode_Url: return std::unique_ptr<KxEncode::Encoder>(new KxEncode::UrlCoder());
    case KxEncode_HtmlChars: return std::unique_ptr<KxEncode::Encoder>(new KxEncode::HtmlCoder());
    case KxEncode_Deflate: return std::unique_ptr<KxEncode::Encoder>(new KxEncode::DeflateCoder());
    default: return std::unique_ptr<KxEncode::Encoder>(new KxEncode::JsonCoder());
  }
}

// One row of the table. `ok` is the return value expected from the class method, and `out` is
// compared only when `ok` is true. A row may therefore expect success with no bytes, as
// b64_dec_lone_character does.
struct CoderCase {
  const char* name;
  KxEncode_Encoding id;
  bool encode;
  std::string in;
  bool ok;
  std::string out;
};

class CoderTable : public testing::TestWithParam<CoderCase> {};

TEST_P(CoderTable, ClassAndFlatInterfaceAgree) {
  const CoderCase& c = GetParam();
  auto coder = MakeEncoder(c.id);
  // The class methods take no capacity, so the buffer must be large enough beforehand. Eight bytes
  // per input byte covers a one-byte character that becomes an eight-byte entity such as &eacute;,
  // and the extra 64 keep the vector non-empty for empty input.
  std::vector<uint8_t> out(c.in.size() * 8 + 64);
  // The odd start value shows whether the coder sets the length itself: a success that left 12345
  // here could not match the expected bytes.
  size_t n = 12345;
  // MakeEncoder returns the Encoder side, so decoding has to cross to the Decoder base of the same
  // object. A coder class that lacked that base would give a null pointer here.
  bool ok = c.encode ? coder->encode((const uint8_t*)c.in.data(), c.in.size(), out.data(), n)
                     : dynamic_cast<KxEncode::Decoder*>(coder.get())
                           ->decode((const uint8_t*)c.in.data(), c.in.size(), out.data(), n);
  ASSERT_EQ(ok, c.ok);
  Coded flat = c.encode ? Encode({c.id}, c.in) : Decode({c.id}, c.in);
  if (c.ok) {
    EXPECT_EQ(Hex(std::string((const char*)out.data(), n)), Hex(c.out));
    EXPECT_EQ(Hex(flat.bytes), Hex(c.out));
    EXPECT_EQ(flat.length, c.out.size());
  } else {
    // A failed chain returns 0, and BufferCall clears the result pointer before doing anything
    // else, so length and pointer are both checked.
    EXPECT_EQ(flat.length, 0u);
    EXPECT_TRUE(flat.null);
  }
}

// Inputs holding a zero byte need the std::string constructor with an explicit length, since a
// plain literal would end at that byte. "TW\xc3" "Fu" is split because the hex escape would
// otherwise take in the F. In the pad-bit rows, "Ma" leaves four bits, 0001, for its third
// character: E is 000100 and F is 000101, so both decode to the same two bytes.
const CoderCase kCoderCases[] = {
    {"b64_Man", KxEncode_Base64, true, "Man", true, "TWFu"},
    {"b64_Ma", KxEncode_Base64, true, "Ma", true, "TWE="},
    {"b64_M", KxEncode_Base64, true, "M", true, "TQ=="},
    {"b64_binary", KxEncode_Base64, true, std::string("\x00\xff\x1b\x03", 4), true, "AP8bAw=="},
    {"b64_dec_padded", KxEncode_Base64, false, "TWE=", true, "Ma"},
    {"b64_dec_unpadded", KxEncode_Base64, false, "TWE", true, "Ma"},
    {"b64_dec_TQ", KxEncode_Base64, false, "TQ==", true, "M"},
    {"b64_dec_line_break", KxEncode_Base64, false, "TW\r\nFu", false, ""},
    {"b64_dec_high_byte", KxEncode_Base64, false, "TW\xc3" "Fu", false, ""},
    // The bits left over at '=' are padding, never a byte of their own: a
    // sloppy encoder's non-zero pad bits give the bytes it meant.
    {"b64_dec_pad_bits_ignored", KxEncode_Base64, false, "TWF=", true, "Ma"},
    {"b64_dec_pad_bits_ignored_two", KxEncode_Base64, false, "TR==", true, "M"},
    // One character holds no whole byte: the coder gives nothing (the chain
    // treats an empty output as failure).
    {"b64_dec_lone_character", KxEncode_Base64, false, "T=", true, ""},
    {"b64_dec_stops_at_pad", KxEncode_Base64, false, "TWE=!!!", true, "Ma"},
    {"url_enc", KxEncode_Url, true, "a b~c", true, "a+b%7ec"},
    {"url_enc_plain", KxEncode_Url, true, "Az09-_.!'()*", true, "Az09-_.!'()*"},
    {"url_enc_controls", KxEncode_Url, true, std::string("\x00\x1f/%\x7f\xe9", 6), true,
     std::string("%00%1f%2f%25\x7f\xe9")},
    {"url_dec_upper", KxEncode_Url, false, "%7E", true, "~"},
    {"url_dec_lower", KxEncode_Url, false, "%7e", true, "~"},
    {"url_dec_plus", KxEncode_Url, false, "a+b", true, "a b"},
    {"url_dec_high", KxEncode_Url, false, "\xe9", true, "\xe9"},
    {"url_dec_short", KxEncode_Url, false, "ab%4", false, ""},
    {"url_dec_nonhex", KxEncode_Url, false, "%4g", false, ""},
    {"html_enc_eacute", KxEncode_HtmlChars, true, "\xe9", true, "&eacute;"},
    {"html_enc_specials", KxEncode_HtmlChars, true, "<a href=\"x\">&'", true,
     "&lt;a href=&quot;x&quot;&gt;&amp;&apos;"},
    {"html_enc_D4_unnamed", KxEncode_HtmlChars, true, "\xd4\xc6\xe6\xa0\xff", true,
     "\xd4&AElig;&aelig;&nbsp;&yuml;"},
    {"html_dec_tag", KxEncode_HtmlChars, false, "&lt;b&gt;", true, "<b>"},
    {"html_dec_case", KxEncode_HtmlChars, false, "&AElig;&aelig;", true, "\xc6\xe6"},
    {"html_dec_numeric", KxEncode_HtmlChars, false, "&#39;", false, ""},
    {"html_dec_unterminated", KxEncode_HtmlChars, false, "&lt b", false, ""},
    {"html_dec_empty_name", KxEncode_HtmlChars, false, "&;", false, ""},
    {"html_dec_trailing_amp", KxEncode_HtmlChars, false, "a&", false, ""},
    {"html_dec_unknown", KxEncode_HtmlChars, false, "&Ocirc;", false, ""},
};

// The row's name becomes part of the test name, so it must be unique in the table and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Coders, CoderTable, testing::ValuesIn(kCoderCases),
                         [](const testing::TestParamInfo<CoderCase>& i) { return std::string(i.param.name); });

TEST(Coders, TypesAndMaxEncoding) {
  EXPECT_EQ(KxEncode_GetMaxEncoding(), 4u);
  KxEncode::JsonCoder j;
  KxEncode::Base64Coder b;
  KxEncode::UrlCoder u;
  KxEncode::HtmlCoder h;
  KxEncode::DeflateCoder d;
  // The array follows the numeric order of the ids, because the loop compares each type() with its
  // index. The library relies on the same order when it indexes its coder names and treats ids
  // above KxEncode_Deflate as unknown.
  const KxEncode::Encoder* all[] = {&j, &b, &u, &h, &d};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(all[i]->type(), (KxEncode_Encoding)i);
  const KxEncode::Decoder& asDecoder = d;
  EXPECT_EQ(asDecoder.type(), KxEncode_Deflate);
}

// RunChain treats a step that produces no bytes as a failure, so an empty input gives 0 and no
// buffer, not an empty result. Deflate is not in the list because even an empty deflate stream
// takes up bytes.
TEST(Coders, EmptyInputGivesNothingThroughTheChain) {
  for (auto id : {KxEncode_Base64, KxEncode_Url, KxEncode_HtmlChars}) {
    Coded c = Encode({id}, "");
    EXPECT_EQ(c.length, 0u);
    EXPECT_TRUE(c.null);
  }
}

std::string RawInflate(const std::string& in, size_t expected, bool* ok) {
  z_stream s = {};
  // Negative window bits make zlib expect raw deflate data, with no header or checksum, and a 32
  // KB window.
  inflateInit2(&s, -15);
  // Z_FINISH needs room for the whole output in one call. The spare 1024 bytes also let a stream
  // that inflates to more than expected show up as a longer string.
  std::string out(expected + 1024, '\0');
  s.next_in = (Bytef*)in.data();
  s.avail_in = (uInt)in.size();
  s.next_out = (Bytef*)&out[0];
  s.avail_out = (uInt)out.size();
  *ok = inflate(&s, Z_FINISH) == Z_STREAM_END;
  out.resize(s.total_out);
  inflateEnd(&s);
  return out;
}

std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = (char)(rng() & 0xFF);
  // Make sure the awkward bytes are all present.
  const char special[] = {0, 1, 2, 3, 0x1B, (char)0x80, (char)0x9F, (char)0xFF};
  // The bytes land at 0, 7, 14 up to 49, so all eight keep their own place once n is at least 50.
  // With n = 7 they would all fall on index 0.
  for (size_t i = 0; i < sizeof special && i < n; ++i) s[i * 7 % n] = special[i];
  return s;
}

TEST(Coders, DeflateIsRawAndInflatesIndependently) {
  std::string text;
  for (int i = 0; i < 200; ++i) text += "the list value " + std::to_string(i % 17) + "; ";
  Coded z = Encode({KxEncode_Deflate}, text);
  ASSERT_GT(z.length, 0u);
  EXPECT_LT(z.length, text.size());
  bool ok = false;
  EXPECT_EQ(RawInflate(z.bytes, text.size(), &ok), text);
  // Matching text alone would not prove that the stream has its end marker; this flag does.
  EXPECT_TRUE(ok);
  EXPECT_EQ(Decode({KxEncode_Deflate}, z.bytes).bytes, text);

  // A zlib-wrapped stream is refused, as is a truncated raw stream.
  uLongf wrappedLen = compressBound((uLong)text.size());
  std::string wrapped(wrappedLen, '\0');
  // compress replaces the bound in wrappedLen with the real size, so the string is cut only
  // afterwards.
  ASSERT_EQ(compress((Bytef*)&wrapped[0], &wrappedLen, (const Bytef*)text.data(), (uLong)text.size()), Z_OK);
  wrapped.resize(wrappedLen);
  EXPECT_EQ(Decode({KxEncode_Deflate}, wrapped).length, 0u);
  EXPECT_EQ(Decode({KxEncode_Deflate}, z.bytes.substr(0, z.bytes.size() / 2)).length, 0u);
  // Through the class: the same results.
  KxEncode::DeflateCoder d;
  std::vector<uint8_t> out(text.size() + 64);
  size_t n = 0;
  EXPECT_FALSE(d.decode((const uint8_t*)wrapped.data(), wrapped.size(), out.data(), n));
}

TEST(Coders, RoundTripsOverRandomBytes) {
  for (uint32_t seed = 1; seed <= 4; ++seed) {
    // The sizes run from 1497 to 4488 bytes, so the last seed passes 4096 and the chain's work
    // buffer takes two 4096-byte steps instead of one.
    std::string data = RandomBytes(500 + seed * 997, seed);
    for (auto id : {KxEncode_Base64, KxEncode_Url, KxEncode_HtmlChars, KxEncode_Deflate}) {
      Coded e = Encode({id}, data);
      ASSERT_GT(e.length, 0u) << id;
      Coded d = Decode({id}, e.bytes);
      EXPECT_EQ(d.bytes, data) << "coder " << id << " seed " << seed;
    }
    // A chain and its reverse.
    Coded e = Encode({KxEncode_Deflate, KxEncode_Base64, KxEncode_Url}, data);
    // Both directions apply the ids from first to last, so the decoding list must be the encoding
    // list reversed.
    EXPECT_EQ(Decode({KxEncode_Url, KxEncode_Base64, KxEncode_Deflate}, e.bytes).bytes, data);
  }
}

TEST(Coders, ChainSkipsUnknownIdsAndCopiesWhenAllSkipped) {
  Coded c = Encode({(KxEncode_Encoding)9, KxEncode_Base64, (KxEncode_Encoding)77}, "Man");
  EXPECT_EQ(c.bytes, "TWFu");
  // No coder runs here, and RunChain then writes the input unchanged to the output.
  Coded same = Encode({(KxEncode_Encoding)5, (KxEncode_Encoding)100}, "as is");
  EXPECT_EQ(same.bytes, "as is");
  // Each step's input is the previous output, also when it outgrows the work buffer.
  std::string big(10000, 'x');
  // The work buffer starts at 12288 bytes for 10000 of input. URL encoding leaves the x's alone,
  // the first Base64 step gives 13336 bytes, and the buffer has to be replaced by one of 16384
  // before the second.
  Coded twice = Encode({KxEncode_Url, KxEncode_Base64, KxEncode_Base64}, big);
  Coded back = Decode({KxEncode_Base64, KxEncode_Base64, KxEncode_Url}, twice.bytes);
  EXPECT_EQ(back.bytes, big);
}

}  // namespace

namespace {

// Bytes that end exactly at a no-access page, so a decoder that reads one byte
// past its input faults instead of passing.
struct GuardedInput {
  uint8_t* region = nullptr;
  uint8_t* data = nullptr;
  GuardedInput(const std::string& bytes) {
    size_t pages = bytes.size() / 4096 + 2;
    region = static_cast<uint8_t*>(VirtualAlloc(nullptr, pages * 4096, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    DWORD old = 0;
    VirtualProtect(region + (pages - 1) * 4096, 4096, PAGE_NOACCESS, &old);
    // For 299 bytes there are two pages and data starts at offset 3797, ending right where the
    // no-access page begins. With empty input data points at that page itself, so even a single
    // read faults.
    data = region + (pages - 1) * 4096 - bytes.size();
    memcpy(data, bytes.data(), bytes.size());
  }
  // MEM_RELEASE takes only the base address of the reservation and a size of 0, which is why
  // region is kept beside data.
  ~GuardedInput() { VirtualFree(region, 0, MEM_RELEASE); }
};

TEST(Coders, GarbageIntoEveryDecoderNeverReadsPastItsInput) {
  // Random bytes, and random bytes biased towards each decoder's own syntax,
  // so that escapes, entities and structure are cut off at the very end.
  const char* alphabets[] = {"", "%0A%zz%%4", "&amp;&#x41;&#65;&lt&#;&", "{\"a\":[1,-0.5,\"\\u00e9\\x41\\",
                             "QUJD=\n==A"};
  // A fixed seed repeats the same inputs on every run, so a failing round can be reproduced.
  std::mt19937 rng(20261220);
  for (int round = 0; round < 400; ++round) {
    const char* alphabet = alphabets[round % 5];
    size_t n = rng() % 300;
    std::string in(n, '\0');
    size_t k = strlen(alphabet);
    // About three characters in four come from the alphabet, the rest are random bytes. The test
    // of k comes first because the empty alphabet would otherwise cause a division by zero.
    for (auto& c : in) c = k && rng() % 4 ? alphabet[rng() % k] : (char)(rng() & 0xFF);
    GuardedInput g(in);
    std::vector<uint8_t> out(8 * n + 64);
    size_t outLen = 0;
    KxEncode::Base64Coder b;
    // The decoders' return values are ignored, since garbage may be accepted or refused. What
    // counts is that no read touches the guard page: the library's fault handler resumes only for
    // addresses inside the thread's data stack, so it does not hide such a fault.
    b.decode(g.data, n, out.data(), outLen);
    KxEncode::UrlCoder u;
    u.decode(g.data, n, out.data(), outLen);
    KxEncode::HtmlCoder h;
    h.decode(g.data, n, out.data(), outLen);
    KxEncode::JsonCoder j;
    j.decode(g.data, n, out.data(), outLen);
    // Inflate's output has no bound of its own: through the flat interface.
    Decode({KxEncode_Deflate}, in);
    EXPECT_LE(outLen, out.size());
  }
}

}  // namespace
