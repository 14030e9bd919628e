// The drop-target table's data side on its own: entries of a drop-target
// member found through the output-member cursor for each element of the
// drag data, their items found in a hit map by path, and the rectangles
// placed in main-window coordinates.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "drag_drop.h"
#include "notation.h"
#include "sets/set_registry.h"

namespace vorka {
namespace {

const auto L = vtest::FromNotation;

// Three top-level items 20 high, one above the other (image coordinates +
// 16); the second has two children side by side.
std::vector<uint32_t> ThreeItems() {
  return {100, 60, 100, 60, 0xFFFFFFFFu, 16, 76, 16, 116, 0, 1,
          16, 36, 16, 116, 0,                                  // 0
          3, 36, 56, 16, 116, 0, 1,                            // 1, then its level
          36, 56, 16, 66, 0, 3, 36, 56, 66, 116, 0, 2,         // 1|0, 1|1
          3, 56, 76, 16, 116, 0,                               // 2
          2, 0xFFFFFFFFu};
}

struct Member {
  std::string bytes;
  SetMember m = {};
  OutputMemberCursor cursor = {};
  SetMember* slot = nullptr;
  explicit Member(const std::string& notation) : bytes(L(notation)) {
    m.kind = 'L';
    m.length = static_cast<uint32_t>(bytes.size());
    m.capacity = m.length;
    m.data = reinterpret_cast<Byte*>(&bytes[0]);
    m.position = m.data;
    slot = &m;
    cursor = {&slot, &m, m.data};
  }
  uint32_t OffsetOf(const std::string& entry) const {
    return static_cast<uint32_t>(bytes.find(L(entry))) - 1;
  }
};

std::vector<DropTargetRecord> Collect(Member& member, const std::string& data, const std::vector<uint32_t>& map,
                                      const DropTargetPlacement& place) {
  HitMapIndex index;
  index.Build(map.data(), map.size());
  std::string d = L(data);
  std::vector<DropTargetRecord> out;
  const Byte* b = reinterpret_cast<const Byte*>(d.data());
  CollectRegionDropTargets(&member.cursor, 44, b, b + d.size(), index, place, &out);
  return out;
}

DropTargetPlacement Window(int width, int height) {
  DropTargetPlacement p;
  p.originX = 10;
  p.originY = 20;
  p.width = width;
  p.height = height;
  return p;
}

// Every entry that matches an element gives a record, in the order of the
// drag data's elements, then of the member; a path that names no item
// gives none; -1 steps back to the item that opens the level; an entry
// whose target is a list carries the tooltip bit.
TEST(DropTargets, EveryMatchingEntryInTheOrderOfTheDragData) {
  Member member("{{T1|{1}}|{T2|{0}}|{{tip}|{1|0|-1}}|{T1|{2}}|{T1|{7}}|{T1|{1|1}}}");
  std::vector<DropTargetRecord> r = Collect(member, "{{{tip}}|{T1}}", ThreeItems(), Window(100, 60));
  ASSERT_EQ(r.size(), 4u);
  // Bounds inclusive, in main-window coordinates.
  EXPECT_EQ(r[0].code, (44u << 24) + member.OffsetOf("{{tip}|{1|0|-1}}") + kDropTooltipBit);
  EXPECT_EQ(r[0].top, 40u);
  EXPECT_EQ(r[0].bottom, 59u);
  EXPECT_EQ(r[1].code, (44u << 24) + member.OffsetOf("{T1|{1}}"));
  EXPECT_EQ(r[2].code, (44u << 24) + member.OffsetOf("{T1|{2}}"));
  EXPECT_EQ(r[2].top, 60u);
  EXPECT_EQ(r[2].left, 10u);
  EXPECT_EQ(r[2].right, 109u);
  // The second child of item 1.
  EXPECT_EQ(r[3].code, (44u << 24) + member.OffsetOf("{T1|{1|1}}"));
  EXPECT_EQ(r[3].left, 60u);
  EXPECT_EQ(r[3].right, 109u);
  EXPECT_EQ(r[3].top, 40u);
}

// An unknown target finds nothing; drag data cut short ends quietly after
// the elements it holds whole; a member cut short is no list.
TEST(DropTargets, UnknownTargetsAndListsCutShort) {
  Member member("{{T1|{0}}|{T2|{2}}}");
  EXPECT_TRUE(Collect(member, "{{T9}}", ThreeItems(), Window(100, 60)).empty());
  std::vector<DropTargetRecord> r = Collect(member, "{{T2}|{T1", ThreeItems(), Window(100, 60));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].code, (44u << 24) + member.OffsetOf("{T2|{2}}"));
  std::string cut = L("{{T1|{0}}|{T2|{2}");
  const Byte* c = reinterpret_cast<const Byte*>(cut.data());
  EXPECT_FALSE(WellFormedList(c, c + cut.size()));
  std::string whole = L("{{T1|{0}}|{T2|{2}}}"), nil = L("~"), two = L("{a}{b}");
  EXPECT_TRUE(WellFormedList(reinterpret_cast<const Byte*>(whole.data()),
                             reinterpret_cast<const Byte*>(whole.data()) + whole.size()));
  EXPECT_TRUE(WellFormedList(reinterpret_cast<const Byte*>(nil.data()), reinterpret_cast<const Byte*>(nil.data()) + 1));
  EXPECT_FALSE(WellFormedList(reinterpret_cast<const Byte*>(two.data()),
                              reinterpret_cast<const Byte*>(two.data()) + two.size()));
  // Paths that are no index lists name no item.
  Member odd("{{T1|{x}}|{T1|{-2}}|{T1|{-1}}|{T1|zz}|{T1}}");
  EXPECT_TRUE(Collect(odd, "{{T1}}", ThreeItems(), Window(100, 60)).empty());
}

// Region B scrolled: rows below the frozen header move up by the scroll
// position, the header stays; a target scrolled out of the window is an
// empty record.
TEST(DropTargets, ScrolledBodyKeepsFrozenRows) {
  Member member("{{T|{0}}|{T|{1}}|{T|{2}}}");
  DropTargetPlacement p = Window(100, 30);
  p.scrollY = 25;
  p.frozenHeight = 20;
  std::vector<DropTargetRecord> r = Collect(member, "{{T}}", ThreeItems(), p);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].top, 20u);  // the frozen row stays
  EXPECT_EQ(r[0].bottom, 39u);
  EXPECT_EQ(r[1].top, 20u);  // 20 - 25 clipped to the window's top
  EXPECT_EQ(r[1].bottom, 34u);
  EXPECT_EQ(r[2].top, 35u);  // 40 - 25
  EXPECT_EQ(r[2].bottom, 49u);
  p.scrollY = 80;
  r = Collect(member, "{{T}}", ThreeItems(), p);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[2].top | r[2].bottom | r[2].left | r[2].right, 0u);
}

}  // namespace
}  // namespace vorka
