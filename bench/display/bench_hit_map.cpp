// Hit-testing region maps of 1k, 10k and 100k items (rows of ten siblings,
// each row one nested level) against a scan of a plain rectangle array of
// the same items with the same points. A ratio near 1 that stays flat from
// row to row means the walk is a linear scan with no hidden cost.
#include "../bench_timing.h"
#include <windows.h>

#include <cstdio>
#include <vector>

#include "pointer_input.h"

namespace {

using bench::Best;
using bench::Now;

struct Rect {
  int32_t top, bottom, left, right;
};

}  // namespace

int main() {
  std::printf("%-8s %12s %12s %8s\n", "items", "walk ms", "scan ms", "ratio");
  constexpr int kPoints = 64, kColumns = 10, kCell = 20;
  for (int items : {1000, 10000, 100000}) {
    int rows = items / kColumns;
    std::vector<uint32_t> map = {kColumns * kCell, static_cast<uint32_t>(rows * kCell), kColumns * kCell,
                                 static_cast<uint32_t>(rows * kCell), 0xFFFFFFFFu, 16, 16, 16, 16, 0, 1};
    std::vector<Rect> rects;
    rects.reserve(static_cast<size_t>(items));
    for (int r = 0; r < rows; ++r) {
      if (r) map.push_back(3);
      int top = r * kCell + 16;
      // The row, then its cells one level down.
      map.insert(map.end(), {static_cast<uint32_t>(top), static_cast<uint32_t>(top + kCell), 16,
                             static_cast<uint32_t>(16 + kColumns * kCell), 0, 1});
      for (int c = 0; c < kColumns; ++c) {
        if (c) map.push_back(3);
        int left = c * kCell + 16;
        map.insert(map.end(), {static_cast<uint32_t>(top), static_cast<uint32_t>(top + kCell),
                               static_cast<uint32_t>(left), static_cast<uint32_t>(left + kCell), 0});
        rects.push_back({top, top + kCell, left, left + kCell});
      }
      map.push_back(2);
    }
    map.push_back(2);
    map.push_back(0xFFFFFFFFu);
    // Points spread over the whole image, so each walk passes half the map
    // on average, as the scan passes half the array.
    std::vector<POINT> points;
    for (int k = 0; k < kPoints; ++k)
      points.push_back({16 + (k * 37) % (kColumns * kCell), 16 + static_cast<LONG>((static_cast<int64_t>(k) * rows * kCell) / kPoints)});
    vorka::HitResult result;
    volatile uint32_t sink = 0;
    int runs = items >= 100000 ? 5 : 15;
    double walk = Best(runs, [&] {
      for (const POINT& p : points) {
        vorka::WalkHitMap(map.data(), map.size(), 2, 'B', p.x, p.y, -1, &result);
        sink = sink + result.id;
      }
    });
    double scan = Best(runs, [&] {
      for (const POINT& p : points) {
        uint32_t hit = 0;
        for (size_t i = 0; i < rects.size(); ++i) {
          const Rect& r = rects[i];
          if (r.top <= p.y && p.y < r.bottom && r.left <= p.x && p.x < r.right) {
            hit = static_cast<uint32_t>(i);
            break;
          }
        }
        sink = sink + hit;
      }
    });
    std::printf("%-8d %12.3f %12.3f %8.2f\n", items, walk * 1e3, scan * 1e3, walk / scan);
  }
  return 0;
}
