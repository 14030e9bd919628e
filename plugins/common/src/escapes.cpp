// Text escapes for web pages and scripts: HTML, percent escapes, base 62.
#include <cstring>

#include "common.h"

namespace common {

// Works on bytes: NULs and bytes above 0x7F pass unchanged, so UTF-8 text stays intact.
std::string HtmlEscapeText(const uint8_t* p, size_t n) {
  std::string out;
  out.reserve(n + n / 4 + 16);
  for (size_t i = 0; i < n; ++i) {
    uint8_t b = p[i];
    // An ampersand before '#' is kept, so "&#39;" is not escaped twice. Named references other
    // than "&nbsp;" are: "&lt;" becomes "&amp;lt;".
    switch (b) {
      case '"': out += "&quot;"; break;
      case '&':
        if (i + 1 < n && p[i + 1] == '#')
          out.push_back('&');
        else if (n - i - 1 >= 5 && memcmp(p + i + 1, "nbsp;", 5) == 0)
          out.push_back('&');  // the rest of "&nbsp;" follows unchanged
        else
          out += "&amp;";
        break;
      case '\'': out += "&#39;"; break;
      case '/': out += "&#47;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case 0x7F: out += "&#127;"; break;
      default: out.push_back((char)b);
    }
  }
  return out;
}

namespace {

uint32_t VerbHtmlEncode(Call& c) {
  std::string t = c.arg(0).text();
  return c.Answer(HtmlEscapeText((const uint8_t*)t.data(), t.size()));
}

bool KeptByJsEscape(uint8_t b) {
  return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '@' ||
         b == '*' || b == '_' || b == '+' || b == '-' || b == '.' || b == '/';
}

uint32_t VerbJsEscape(Call& c) {
  // Element 1's raw content: after 0x01 "JsEscape" 0x03 0x01, before the two closing bytes.
  if (c.length < 14) return 0;
  static const char hex[] = "0123456789ABCDEF";
  // 1 + 8 + 1 + 1 = 11 bytes precede the content and two follow, so a command of 16 bytes holds 3.
  // Separators inside the content are escaped like other bytes: 0x03 becomes "%03".
  const uint8_t* p = c.buffer + 11;
  size_t n = c.length - 13;
  std::string out;
  out.reserve(n * 3);
  for (size_t i = 0; i < n; ++i) {
    uint8_t b = p[i];
    if (KeptByJsEscape(b)) {
      out.push_back((char)b);
    } else {
      // High half first: a space, 0x20, becomes "%20".
      out.push_back('%');
      out.push_back(hex[b >> 4]);
      out.push_back(hex[b & 15]);
    }
  }
  return c.Answer(out);
}

// -1 marks a byte that is no hex digit; VerbJsUnescape then keeps the '%' as text.
int HexValue(uint8_t b) {
  if (b >= '0' && b <= '9') return b - '0';
  if (b >= 'a' && b <= 'f') return b - 'a' + 10;
  if (b >= 'A' && b <= 'F') return b - 'A' + 10;
  return -1;
}

// One pass, and decoded bytes are not looked at again: "%2541" gives "%41", not "A". The text is
// cut at a NUL before decoding, but a "%00" in it yields a NUL in the result.
uint32_t VerbJsUnescape(Call& c) {
  std::string t = c.arg(0).text();
  if (t.empty()) return 0;
  std::string out;
  out.reserve(t.size());
  for (size_t i = 0; i < t.size(); ++i) {
    uint8_t b = (uint8_t)t[i];
    // A '%' without two hex digits after it stays as it is.
    if (b == '%' && t.size() - i >= 3) {
      int h = HexValue((uint8_t)t[i + 1]), l = HexValue((uint8_t)t[i + 2]);
      if (h >= 0 && l >= 0) {
        out.push_back((char)(h << 4 | l));
        // With the loop's own step this passes the '%' and both digits.
        i += 2;
        continue;
      }
    }
    out.push_back((char)b);
  }
  return c.Answer(out);
}

uint32_t VerbJs62Encode(Call& c) {
  static const char digits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  const Arg& a = c.arg(0);
  // Every byte counts as a digit, unchecked, as the script side computes it.
  uint32_t v = 0;
  // "125" gives 125; the letter 'A' counts as 65 - 48 = 17. The sum wraps at 32 bits.
  for (uint32_t i = 0; i < a.n && a.p[i]; ++i) v = v * 10 + (uint32_t)(a.p[i] - '0');
  // Filled from the end, as the lowest digit comes first: 125 is 2 * 62 + 1 and gives "21". A
  // 32-bit value needs at most six digits.
  char out[8];
  int k = (int)sizeof out;
  while (v) {
    out[--k] = digits[v % 62];
    v /= 62;
  }
  return c.Answer(out + k, sizeof out - (size_t)k);
}

}  // namespace

// VerbJsEscape counts on the eight letters of its name here; another length would shift its fixed
// offset.
void RegisterEscapeVerbs(NameTable<VerbHandler>& t) {
  t.Put("HtmlEncode", VerbHtmlEncode);
  t.Put("JsEscape", VerbJsEscape);
  t.Put("JsUnescape", VerbJsUnescape);
  t.Put("Js62Encode", VerbJs62Encode);
}

}  // namespace common
