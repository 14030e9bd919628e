// Texts made from a region's laid-out items: BZ's paint-item dump and the
// rows and columns of the screen-area copy.
#include "region_text.h"

#include <algorithm>
#include <cstdio>

#include "eval/value.h"

namespace vorka {

namespace {

constexpr char kOpen = static_cast<char>(kListOpen), kSep = static_cast<char>(kListSeparator),
               kClose = static_cast<char>(kListClose);

void Put(std::string& s, long long v) {
  char t[24];
  snprintf(t, sizeof t, "%lld", v);
  s += t;
}

// The item's text as copied: a list's elements separated by spaces, a
// password field as one '*' per character, other texts their bytes above
// the control range.
void AppendItemText(const CapturedItem& it, std::string* out, size_t limit) {
  size_t n = 0;
  if (it.op == 3 && it.length && it.text[0] == 0x01) {
    int depth = 0;
    for (n = 0; n < it.length && out->size() < limit; ++n) {
      uint8_t b = it.text[n];
      if (b == 0x01) ++depth;
      else if (b == 0x02 && --depth <= 0) break;
      else if (b == 0x03) *out += ' ';
      else if (b > 0x10) *out += static_cast<char>(b);
    }
    return;
  }
  while (n < it.length && it.text[n] > 0x0f) ++n;
  for (size_t k = 0; k < n && out->size() < limit; ++k)
    *out += it.op == 5 ? '*' : static_cast<char>(it.text[k]);
}

}  // namespace

std::string PaintItemDump(const RegionCache& c) {
  std::string o;
  if (c.items.empty()) return o;
  o.reserve(16 + c.items.size() * 48);
  o = "\x01\x01#\x03rulx\x03ruly\x03rlrx\x03rlry\x03type\x03" "b\x03@Bclr\x03@Fclr\x03Y\x03" "C\x02";
  for (size_t k = 0; k < c.items.size(); ++k) {
    const PaintItem& p = c.items[k];
    const long long v[11] = {static_cast<long long>(k), p.left, p.top, p.right, p.bottom, p.op, p.arg,
                             p.background, p.foreground, p.data1, p.data2};
    o += kSep;
    o += kOpen;
    for (int q = 0; q < 11; ++q) {
      if (q) o += kSep;
      Put(o, v[q]);
    }
    o += kClose;
  }
  o += kClose;
  return o;
}

std::string CapturedText(std::vector<CapturedItem>& items, size_t limit) {
  std::stable_sort(items.begin(), items.end(), [](const CapturedItem& a, const CapturedItem& b) {
    return a.y != b.y ? a.y < b.y : a.x < b.x;
  });
  std::string text;
  for (size_t k = 0; k < items.size() && text.size() < limit; ++k) {
    if (k) text += items[k].y != items[k - 1].y ? "\r\n" : "\t";
    AppendItemText(items[k], &text, limit);
  }
  if (text.size() > limit) text.resize(limit);
  return text;
}

}  // namespace vorka
