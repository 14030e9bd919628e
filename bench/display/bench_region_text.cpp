// The texts made from laid-out items: BZ's paint-item dump and the
// screen-area copy's rows and columns, each against a reference formatter
// that writes the same decimals or texts with snprintf/memcpy into one
// buffer sized beforehand. Rows at 10x steps of the item count; a ratio of
// 2.0 means twice the reference's time.
#include "../bench_timing.h"
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "region_text.h"

namespace {

using bench::Best;
using bench::Now;

constexpr int kColumns = 40;

vorka::RegionCache Grid(int items) {
  vorka::RegionCache c;
  for (int k = 0; k < items; ++k) {
    vorka::PaintItem p = {};
    p.left = (k % kColumns) * 60;
    p.top = (k / kColumns) * 16;
    p.right = p.left + 58;
    p.bottom = p.top + 15;
    p.op = 1;
    p.data1 = static_cast<uint32_t>(k * 8);
    p.data2 = 0x1000000u + static_cast<uint32_t>(k);
    c.items.push_back(p);
    char t[9];
    snprintf(t, sizeof t, "t%06d", k);
    c.working.append(t, 7);
    c.working += '\x03';
  }
  return c;
}

// The reference: the same eleven decimals per item into one buffer.
size_t ReferenceDump(const vorka::RegionCache& c, std::vector<char>& out) {
  char* o = out.data();
  for (size_t k = 0; k < c.items.size(); ++k) {
    const vorka::PaintItem& p = c.items[k];
    o += snprintf(o, 160, "\x03\x01%u\x03%d\x03%d\x03%d\x03%d\x03%u\x03%u\x03%u\x03%u\x03%u\x03%u\x02",
                  static_cast<unsigned>(k), p.left, p.top, p.right, p.bottom, p.op, p.arg, p.background, p.foreground,
                  p.data1, p.data2);
  }
  return static_cast<size_t>(o - out.data());
}

size_t ReferenceText(const vorka::RegionCache& c, std::vector<char>& out) {
  char* o = out.data();
  for (size_t k = 0; k < c.items.size(); ++k) {
    if (k) {
      if (c.items[k].top != c.items[k - 1].top) {
        *o++ = '\r';
        *o++ = '\n';
      } else {
        *o++ = '\t';
      }
    }
    std::memcpy(o, c.working.data() + c.items[k].data1, 7);
    o += 7;
  }
  return static_cast<size_t>(o - out.data());
}

}  // namespace

int main() {
  using namespace vorka;
  std::printf("%-8s %12s %12s %8s %12s %12s %8s\n", "items", "dump ms", "ref ms", "ratio", "copy ms", "ref ms", "ratio");
  for (int n : {100, 1000, 10000}) {
    RegionCache c = Grid(n);
    std::vector<char> buffer(static_cast<size_t>(n) * 160 + 64);
    size_t sink = 0;
    int runs = n >= 10000 ? 5 : 11;
    double dump = Best(runs, [&] { sink += PaintItemDump(c).size(); });
    double dumpRef = Best(runs, [&] { sink += ReferenceDump(c, buffer); });
    double copy = Best(runs, [&] {
      std::vector<CapturedItem> items;
      items.reserve(c.items.size());
      // Rows from the bottom up, so that the sort has work to do.
      for (size_t k = c.items.size(); k-- > 0;) {
        const PaintItem& p = c.items[k];
        items.push_back({p.top, p.left, reinterpret_cast<const uint8_t*>(c.working.data()) + p.data1,
                         c.working.size() - p.data1, 1});
      }
      sink += CapturedText(items, 128 * 1024 * 16).size();
    });
    double copyRef = Best(runs, [&] { sink += ReferenceText(c, buffer); });
    std::printf("%-8d %12.3f %12.3f %8.2f %12.3f %12.3f %8.2f\n", n, dump * 1e3, dumpRef * 1e3, dump / dumpRef,
                copy * 1e3, copyRef * 1e3, copy / copyRef);
    if (sink == 1) std::printf("\n");
  }
  return 0;
}
