// The hit map walk over maps built here: nesting, siblings, edges, the
// region-only answer, and maps that are cut short, have no end mark or
// nest deeper than a path can hold.
#include <windows.h>

#include <cstdint>
#include <random>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pointer_input.h"

namespace {

using vorka::HitResult;
using vorka::WalkHitMap;

// Builds a map as the place pass does: header, root record, then tokens.
struct MapBuilder {
  std::vector<uint32_t> w = {100, 100, 100, 100, 0xFFFFFFFFu, 16, 116, 16, 116, 0, 1};
  MapBuilder& Item(int top, int bottom, int left, int right, uint32_t flags = 0) {
    w.insert(w.end(), {static_cast<uint32_t>(top + 16), static_cast<uint32_t>(bottom + 16),
                       static_cast<uint32_t>(left + 16) | flags, static_cast<uint32_t>(right + 16), 0});
    return *this;
  }
  MapBuilder& Token(uint32_t t) {
    w.push_back(t);
    return *this;
  }
  std::vector<uint32_t> End() {
    std::vector<uint32_t> v = w;
    v.push_back(2);
    v.push_back(0xFFFFFFFFu);
    return v;
  }
};

std::string Shown(const HitResult& r) {
  std::string s;
  for (size_t i = 0; i < r.pathLength; ++i) {
    char c = r.path[i];
    s += c == 1 ? '{' : c == 2 ? '}' : c == 3 ? '|' : c;
  }
  return s;
}

// The words end right before a page that cannot be read, so that a walk
// past the map's end faults.
class GuardedWords {
 public:
  explicit GuardedWords(const std::vector<uint32_t>& words) {
    size_t bytes = words.size() * 4, pages = (bytes + 4095) / 4096 + 1;
    base_ = static_cast<uint8_t*>(VirtualAlloc(nullptr, pages * 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    DWORD old;
    VirtualProtect(base_ + (pages - 1) * 4096, 4096, PAGE_NOACCESS, &old);
    data_ = reinterpret_cast<uint32_t*>(base_ + (pages - 1) * 4096 - bytes);
    if (bytes) memcpy(data_, words.data(), bytes);
    count_ = words.size();
  }
  ~GuardedWords() { VirtualFree(base_, 0, MEM_RELEASE); }
  const uint32_t* data() const { return data_; }
  size_t size() const { return count_; }

 private:
  uint8_t* base_;
  uint32_t* data_;
  size_t count_;
};

HitResult At(const std::vector<uint32_t>& map, int x, int y, int32_t extra = -1) {
  GuardedWords words(map);
  HitResult r;
  WalkHitMap(words.data(), words.size(), 2, 'B', x + 16, y + 16, extra, &r);
  return r;
}

// Two top-level items, the second with two children; a nested level of the
// first item that the walk must skip.
std::vector<uint32_t> Nested() {
  return MapBuilder()
      .Item(0, 40, 0, 100)
      .Token(1)
      .Item(0, 10, 0, 10)
      .Token(2)
      .Token(3)
      .Item(40, 80, 0, 200)
      .Token(1)
      .Item(40, 80, 0, 100)
      .Token(3)
      .Token(0)
      .Item(40, 80, 100, 200)
      .Token(2)
      .End();
}

struct Case {
  int x, y;
  const char* path;
  int xOffset, yOffset;
  bool regionOnly;
};

TEST(HitMap, PathsOffsetsAndEdges) {
  std::vector<uint32_t> map = Nested();
  const Case cases[] = {
      {5, 5, "{B|0|0}", 5, 5, false},     // inside the first item's nested child
      {50, 20, "{B|0}", 50, 20, false},   // the first item, outside its child
      {7, 45, "{B|1|0}", 7, 5, false},    // the second item's first child
      {150, 79, "{B|1|1}", 50, 39, false},  // last row of the second child, after a filler
      {100, 50, "{B|1|1}", 0, 10, false},   // the first child's right edge is the second's
      {150, 30, "{B}", -1, -1, true},       // beside the first item
      {10, 80, "{B}", -1, -1, true},        // the second item's bottom edge
  };
  for (const Case& c : cases) {
    HitResult r = At(map, c.x, c.y);
    EXPECT_EQ(Shown(r), c.path) << c.x << "," << c.y;
    EXPECT_EQ(r.xOffset, c.xOffset) << c.x << "," << c.y;
    EXPECT_EQ(r.yOffset, c.yOffset) << c.x << "," << c.y;
    EXPECT_EQ((r.id & vorka::kHitRegionOnly) != 0, c.regionOnly) << c.x << "," << c.y;
    EXPECT_EQ(r.id >> 24, 2u);
  }
  // The running number names the item: stable for points on one item,
  // different between items.
  EXPECT_EQ(At(map, 7, 45).id, At(map, 90, 70).id);
  EXPECT_NE(At(map, 7, 45).id, At(map, 150, 70).id);
  EXPECT_NE(At(map, 5, 5).id, At(map, 50, 20).id);
  // An extra element follows the path.
  EXPECT_EQ(Shown(At(map, 7, 45, 12)), "{B|1|0|12}");
  EXPECT_EQ(Shown(At(map, 150, 30, 3)), "{B|3}");
}

TEST(HitMap, NoMapAnswersZeroWithTheLetter) {
  std::vector<uint32_t> root = {100, 100, 100, 100, 0xFFFFFFFFu, 0xFFFFFFFFu, 0, 0, 0, 0, 1, 2, 0xFFFFFFFFu};
  std::vector<uint32_t> noOpen = Nested();
  noOpen[10] = 3;
  for (const std::vector<uint32_t>& m : {std::vector<uint32_t>(), root, noOpen}) {
    HitResult r = At(m, 5, 5);
    EXPECT_EQ(r.id, 0u);
    EXPECT_EQ(Shown(r), "{B}");
  }
}

// Maps cut anywhere, without their end mark, or with opening tokens that
// never close are walked within their words.
TEST(HitMap, CutAndBrokenMapsStayWithinTheirWords) {
  std::vector<uint32_t> full = Nested();
  for (size_t n = 0; n <= full.size(); ++n) {
    // Exactly n words before an unreadable page; the answers stay well
    // formed.
    std::vector<uint32_t> cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
    for (int y : {5, 45, 79})
      for (int x : {5, 150}) {
        HitResult r = At(cut, x, y);
        ASSERT_LT(r.pathLength, vorka::kSelectionPathBytes);
        ASSERT_EQ(r.path[r.pathLength], 0);
        ASSERT_EQ(r.path[r.pathLength - 1], 2);
      }
  }
  std::vector<uint32_t> opens = MapBuilder().Item(0, 40, 0, 100).Token(1).Token(1).Token(1).w;
  EXPECT_EQ(Shown(At(opens, 5, 5)), "{B|0}");
  EXPECT_EQ(Shown(At(opens, 5, 50)), "{B}");
  std::mt19937 random(7);
  for (int k = 0; k < 2000; ++k) {
    std::vector<uint32_t> m = {100, 100, 100, 100, 0xFFFFFFFFu, 16, 116, 16, 116, 0, 1};
    size_t n = random() % 64;
    for (size_t i = 0; i < n; ++i) {
      uint32_t pick = random() % 8;
      m.push_back(pick < 5 ? pick : pick == 5 ? 0xFFFFFFFFu : static_cast<uint32_t>(random() % 200));
    }
    HitResult r = At(m, static_cast<int>(random() % 150), static_cast<int>(random() % 150));
    ASSERT_LT(r.pathLength, vorka::kSelectionPathBytes);
    ASSERT_EQ(r.path[r.pathLength - 1], 2);
  }
}

// Nesting deeper than a path can hold: the hit counts at the deepest level
// whose element fits, with room for an extra element.
TEST(HitMap, DeepNestingStopsAtThePathBuffer) {
  MapBuilder b;
  constexpr int kDepth = 400;
  for (int d = 0; d < kDepth; ++d) {
    // Eleven siblings before each level's item make two-digit indexes.
    for (int s = 0; s < 11; ++s) b.Item(500, 510, 500, 510).Token(3);
    b.Item(0, 100, 0, 100).Token(1);
  }
  std::vector<uint32_t> map = b.w;
  for (int d = 0; d < kDepth; ++d) map.push_back(2);
  map.push_back(0xFFFFFFFFu);
  HitResult r = At(map, 5, 5);
  EXPECT_GT(r.pathLength, vorka::kSelectionPathBytes - 20);
  EXPECT_LT(r.pathLength, vorka::kSelectionPathBytes);
  HitResult extra = At(map, 5, 5, 123456);
  EXPECT_LT(extra.pathLength, vorka::kSelectionPathBytes);
  EXPECT_EQ(std::string(extra.path + extra.pathLength - 8, 8), "\x03" "123456\x02");
}

}  // namespace
