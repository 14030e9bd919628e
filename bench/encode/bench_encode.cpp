// Encoder throughput as ratios against references measured in the same run:
// base64 against a straightforward loop, deflate against zlib called
// directly, JSON encode and decode of a 10 MB list value against a plain copy
// of the same number of bytes. A ratio of 2.0 means twice the reference time.
#include <windows.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kxencode.h"

namespace {

// QueryPerformanceCounter counts from no fixed origin, so only the difference of two results means
// anything. Dividing by the frequency gives seconds.
double Now() {
  LARGE_INTEGER f, c;
  QueryPerformanceFrequency(&f);
  QueryPerformanceCounter(&c);
  return (double)c.QuadPart / (double)f.QuadPart;
}

// The smallest time counts, since other work on the machine can only lengthen a run. f is called
// again for each run, so it must be repeatable on the same buffers. With no runs the answer stays
// 1e30.
template <class F>
double Best(int runs, F f) {
  double best = 1e30;
  for (int i = 0; i < runs; ++i) {
    double t = Now();
    f();
    t = Now() - t;
    if (t < best) best = t;
  }
  return best;
}

// Writes four characters for each started group of three bytes and no terminator, so out needs
// room for n rounded up to a multiple of 3, times 4/3.
size_t ReferenceBase64(const uint8_t* in, size_t n, char* out) {
  static const char a[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  size_t o = 0;
  for (size_t i = 0; i < n; i += 3) {
    // Bytes past the end count as zero and their characters become '='. A lone 0x4D gives v =
    // 0x4D0000, indexes 19 and 16, thus "TQ==".
    uint32_t v = in[i] << 16 | (i + 1 < n ? in[i + 1] << 8 : 0) | (i + 2 < n ? in[i + 2] : 0);
    out[o++] = a[v >> 18];
    out[o++] = a[(v >> 12) & 63];
    out[o++] = i + 1 < n ? a[(v >> 6) & 63] : '=';
    out[o++] = i + 2 < n ? a[v & 63] : '=';
  }
  return o;
}

// Stops at the first '='. Other characters must come from the alphabet: the -1 of an unlisted one
// would set every bit in acc.
size_t ReferenceBase64Decode(const char* in, size_t n, uint8_t* out) {
  int8_t t[256];
  memset(t, -1, sizeof t);
  for (int i = 0; i < 64; ++i)
    t[(uint8_t)"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[i]] = (int8_t)i;
  size_t o = 0;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < n && in[i] != '='; ++i) {
    // Old bits need no clearing, as the cast below keeps the low eight. For "TQ" acc is 19 * 64 +
    // 16 = 1232 with 12 bits, and 1232 >> 4 gives back 0x4D.
    acc = acc << 6 | (uint32_t)t[(uint8_t)in[i]];
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[o++] = (uint8_t)(acc >> bits);
    }
  }
  return o;
}

}  // namespace

int main() {
  const size_t kSize = 8 << 20;
  std::vector<uint8_t> data(kSize);
  uint32_t x = 12345;
  for (auto& b : data) {
    x = x * 1103515245 + 12345;
    b = (uint8_t)(x >> 16);
  }
  std::vector<char> ref(kSize * 2);
  std::vector<uint8_t> sink(kSize * 2);
  KxEncode::Base64Coder b64;
  size_t n = 0;

  double tRef = Best(5, [&] { ReferenceBase64(data.data(), kSize, ref.data()); });
  double tLib = Best(5, [&] { b64.encode(data.data(), kSize, sink.data(), n); });
  printf("base64 encode (class) / reference loop: %.2f\n", tLib / tRef);
  KxEncode_Encoding id = KxEncode_Base64;
  // The release is inside the timed part, so this ratio also covers handing the result over and
  // freeing it.
  double tFlat = Best(5, [&] {
    uint8_t* out = nullptr;
    KxEncode_Encode(&id, 1, data.data(), (uint32_t)kSize, &out);
    KxEncode_Free(out);
  });
  printf("base64 encode (flat, data stack) / reference loop: %.2f\n", tFlat / tRef);

  size_t encLen = ReferenceBase64(data.data(), kSize, ref.data());
  tRef = Best(5, [&] { ReferenceBase64Decode(ref.data(), encLen, sink.data()); });
  tLib = Best(5, [&] { b64.decode((const uint8_t*)ref.data(), encLen, sink.data(), n); });
  printf("base64 decode (class) / reference loop: %.2f\n", tLib / tRef);

  // Compressible text for deflate.
  std::string text;
  while (text.size() < (4u << 20)) text += "record " + std::to_string(text.size() % 977) + " value; ";
  std::vector<uint8_t> z(compressBound((uLong)text.size()) + 64);
  // Window bits of -15 make raw deflate without header or trailer. One Z_FINISH call is enough
  // because z is sized with compressBound. Setting up and ending the stream are timed too.
  auto zlibDirect = [&] {
    z_stream s = {};
    deflateInit2(&s, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    s.next_in = (Bytef*)text.data();
    s.avail_in = (uInt)text.size();
    s.next_out = z.data();
    s.avail_out = (uInt)z.size();
    deflate(&s, Z_FINISH);
    deflateEnd(&s);
  };
  tRef = Best(3, zlibDirect);
  KxEncode::DeflateCoder dc;
  tLib = Best(3, [&] { dc.encode((const uint8_t*)text.data(), text.size(), sink.data(), n); });
  printf("deflate encode (class) / zlib directly: %.2f\n", tLib / tRef);

  // A 10 MB list value: an object of many {key|value} pairs.
  std::string list = "\x01";
  // The separator goes before each pair but the first, so none trails at the end of the list.
  for (int i = 0; list.size() < (10u << 20); ++i) {
    if (i) list += "\x03";
    list += "\x01key" + std::to_string(i) + "\x03value text " + std::to_string(i * 7) + "\x02";
  }
  list += "\x02";
  std::vector<uint8_t> json(list.size() * 2), back(list.size() * 2), copy(list.size());
  tRef = Best(5, [&] { memcpy(copy.data(), list.data(), list.size()); });
  KxEncode::JsonCoder jc;
  size_t jn = 0, bn = 0;
  tLib = Best(3, [&] { jc.encode((const uint8_t*)list.data(), list.size(), json.data(), jn); });
  printf("json encode 10 MB list / memcpy of the same size: %.2f\n", tLib / tRef);
  // Needs the jn and json left by the encode runs above, so the two measurements can't change
  // places.
  tLib = Best(3, [&] { jc.decode(json.data(), jn, back.data(), bn); });
  printf("json decode 10 MB list / memcpy of the same size: %.2f\n", tLib / tRef);
  if (bn != list.size() || memcmp(back.data(), list.data(), bn) != 0) {
    printf("json round trip FAILED\n");
    return 1;
  }
  return 0;
}
