// Building the drop-target table of a region with 10, 100, 1k and 10k
// targets (rows of ten items, each row one nested level, every item a
// target {T|{row|column}}) against a scan of a plain array of the same
// targets that copies each matching rectangle. A ratio that stays flat from
// row to row means one pass over the member and one over the hit map, with
// no search of the map per target.
#include "../bench_timing.h"
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "drag_drop.h"
#include "sets/set_registry.h"

namespace {

using bench::Best;

struct Target {
  char key;
  int32_t rect[4];
};

}  // namespace

int main() {
  std::printf("%-8s %12s %12s %8s\n", "targets", "build ms", "scan ms", "ratio");
  constexpr int kColumns = 10, kCell = 20;
  for (int items : {10, 100, 1000, 10000}) {
    int rows = items / kColumns;
    std::vector<uint32_t> map = {kColumns * kCell, static_cast<uint32_t>(rows * kCell), kColumns * kCell,
                                 static_cast<uint32_t>(rows * kCell), 0xFFFFFFFFu, 16, 16, 16, 16, 0, 1};
    std::string member = "\x01";
    std::vector<Target> plain;
    for (int r = 0; r < rows; ++r) {
      if (r) map.push_back(3);
      uint32_t top = static_cast<uint32_t>(r * kCell + 16);
      map.insert(map.end(), {top, top + kCell, 16, 16 + kColumns * kCell, 0, 1});
      for (int c = 0; c < kColumns; ++c) {
        if (c) map.push_back(3);
        uint32_t left = static_cast<uint32_t>(c * kCell + 16);
        map.insert(map.end(), {top, top + kCell, left, left + kCell, 0});
        plain.push_back({'T', {static_cast<int32_t>(top), static_cast<int32_t>(top + kCell), static_cast<int32_t>(left),
                               static_cast<int32_t>(left + kCell)}});
        char entry[32];
        int n = std::snprintf(entry, sizeof entry, "%s\x01T\x03\x01%d\x03%d\x02\x02", member.size() > 1 ? "\x03" : "",
                              r, c);
        member.append(entry, static_cast<size_t>(n));
      }
      map.push_back(2);
    }
    map.push_back(2);
    map.push_back(0xFFFFFFFFu);
    member += '\x02';
    vorka::SetMember m = {};
    m.kind = 'L';
    m.length = static_cast<uint32_t>(member.size());
    m.capacity = m.length;
    m.data = reinterpret_cast<vorka::Byte*>(&member[0]);
    vorka::SetMember* slot = &m;
    vorka::OutputMemberCursor cursor = {&slot, &m, m.data};
    const std::string data = "\x01\x01T\x02\x02";
    const vorka::Byte* d = reinterpret_cast<const vorka::Byte*>(data.data());
    vorka::DropTargetPlacement place;
    place.width = kColumns * kCell;
    place.height = rows * kCell;
    std::vector<vorka::DropTargetRecord> table;
    table.reserve(static_cast<size_t>(items));
    std::vector<vorka::DropTargetRecord> copied(static_cast<size_t>(items));
    vorka::HitMapIndex index;
    volatile uint32_t sink = 0;
    int runs = items >= 10000 ? 7 : 31;
    double build = Best(runs, [&] {
      table.clear();
      index.Build(map.data(), map.size());
      vorka::CollectRegionDropTargets(&cursor, 44, d, d + data.size(), index, place, &table);
      sink = sink + static_cast<uint32_t>(table.size());
    });
    double scan = Best(runs, [&] {
      size_t n = 0;
      for (const Target& t : plain) {
        if (t.key != 'T') continue;
        vorka::DropTargetRecord& r = copied[n++];
        r.top = static_cast<uint32_t>(t.rect[0] - 16);
        r.bottom = static_cast<uint32_t>(t.rect[1] - 17);
        r.left = static_cast<uint32_t>(t.rect[2] - 16);
        r.right = static_cast<uint32_t>(t.rect[3] - 17);
        r.code = static_cast<uint32_t>(n);
      }
      sink = sink + static_cast<uint32_t>(n);
    });
    if (table.size() != static_cast<size_t>(items)) std::printf("(built %u of %d)\n", static_cast<unsigned>(table.size()), items);
    std::printf("%-8d %12.4f %12.4f %8.1f\n", items, build * 1e3, scan * 1e3, build / scan);
  }
  return 0;
}
