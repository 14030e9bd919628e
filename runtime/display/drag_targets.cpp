// The drop-target table's data side: the region's drop-target member
// written and searched through the output-member cursor, and the items of
// a hit map found by their paths. Pure data, bounded by every end given.
#include <algorithm>
#include <cstring>

#include "drag_drop.h"
#include "eval/listvalue.h"
#include "render/hit_map_format.h"
#include "sets/member_storage.h"
#include "sets/set_registry.h"

namespace vorka {

namespace {

using namespace hit_map;
constexpr uint32_t kOffsetLimit = 0x01000000u;


// The end of the element starting at p (its separator or closing), or null
// when the bytes stop inside it.
const Byte* ElementStop(const Byte* p, const Byte* end) { return ScanElementEndQuiet(const_cast<Byte*>(p), end); }

// Calls f(start, stop) for each element of the list at p; false when the
// list is not complete.
template <class F>
bool EachElement(const Byte* p, const Byte* end, F f) {
  if (p >= end || *p != kListOpen) return false;
  for (const Byte* start = p + 1;;) {
    const Byte* stop = ElementStop(start, end);
    if (!stop) return false;
    if (!f(start, stop)) return true;
    if (*stop == kListClose) return true;
    start = stop + 1;
  }
}

// A path element: decimal digits, or -1; false for anything else.
bool PathIndex(const Byte* p, const Byte* stop, int64_t* out) {
  bool negative = p < stop && *p == '-';
  if (negative) ++p;
  if (p == stop || stop - p > 9) return false;
  int64_t v = 0;
  for (; p < stop; ++p) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + (*p - '0');
  }
  if (negative && v != 1) return false;
  *out = negative ? -1 : v;
  return true;
}

}  // namespace

bool WellFormedList(const Byte* p, const Byte* end) {
  if (end - p == 1 && *p == kNilByte) return true;
  if (p >= end || *p != kListOpen) return false;
  const Byte* stop = ElementStop(p + 1, end);
  // The whole list: its closing is the last byte.
  while (stop && *stop == kListSeparator) stop = ElementStop(stop + 1, end);
  return stop && stop + 1 == end;
}

void HitMapIndex::Build(const uint32_t* words, size_t count) {
  nodes_.clear();
  levels_.clear();
  items_.clear();
  if (count < 11 || words[5] == kEnd || words[10] != kOpen) return;
  // One walk: nodes with their level and index, each level's item count.
  std::vector<uint32_t> indexOf;  // per node
  std::vector<int32_t> open;      // levels entered
  std::vector<uint32_t> next;     // per open level: the index of the next item
  std::vector<int64_t> last;      // per open level: the index that got its node
  levels_.push_back({-1, 0, 0});
  open.push_back(0);
  next.push_back(0);
  last.push_back(-1);
  size_t i = 11;
  int32_t lastNode = -1;
  while (i < count && !open.empty()) {
    uint32_t t = words[i];
    if (t == kEnd) break;
    if (t == kFiller) { ++i; continue; }
    if (t == kNext) { ++next.back(); ++i; lastNode = -1; continue; }
    if (t == kClose) {
      open.pop_back();
      next.pop_back();
      last.pop_back();
      lastNode = -1;
      ++i;
      continue;
    }
    if (t == kOpen) {
      // The children of the item just met (a level of its own otherwise).
      int32_t level = static_cast<int32_t>(levels_.size());
      levels_.push_back({lastNode, 0, 0});
      if (lastNode >= 0 && nodes_[static_cast<size_t>(lastNode)].childLevel < 0)
        nodes_[static_cast<size_t>(lastNode)].childLevel = level;
      open.push_back(level);
      next.push_back(0);
      last.push_back(-1);
      lastNode = -1;
      ++i;
      continue;
    }
    if (i + kRecordWords > count) break;
    int32_t level = open.back();
    uint32_t index = next.back();
    if (last.back() != static_cast<int64_t>(index)) {
      last.back() = index;
      Node n;
      n.rect[0] = static_cast<int32_t>(words[i] & kTopCoordinate);
      n.rect[1] = static_cast<int32_t>(words[i + 1]);
      n.rect[2] = static_cast<int32_t>(words[i + 2] & kLeftCoordinate);
      n.rect[3] = static_cast<int32_t>(words[i + 3]);
      n.level = level;
      n.childLevel = -1;
      lastNode = static_cast<int32_t>(nodes_.size());
      nodes_.push_back(n);
      indexOf.push_back(index);
      Level& l = levels_[static_cast<size_t>(level)];
      l.count = std::max(l.count, index + 1);
    }
    i += kRecordWords;
  }
  uint32_t total = 0;
  for (Level& l : levels_) {
    l.start = total;
    total += l.count;
  }
  items_.assign(total, -1);
  for (size_t k = 0; k < nodes_.size(); ++k)
    items_[levels_[static_cast<size_t>(nodes_[k].level)].start + indexOf[k]] = static_cast<int32_t>(k);
}

bool HitMapIndex::Locate(const Byte* path, const Byte* end, int32_t rect[4]) const {
  if (levels_.empty()) return false;
  int32_t node = -1, level = 0;
  bool ok = true;
  bool complete = EachElement(path, end, [&](const Byte* p, const Byte* stop) {
    int64_t k;
    if (!PathIndex(p, stop, &k)) return ok = false;
    if (k < 0) {
      if (node < 0) return ok = false;
      int32_t parent = levels_[static_cast<size_t>(nodes_[static_cast<size_t>(node)].level)].parent;
      if (parent < 0) return ok = false;
      node = parent;
    } else {
      if (level < 0) return ok = false;
      const Level& l = levels_[static_cast<size_t>(level)];
      if (static_cast<uint64_t>(k) >= l.count) return ok = false;
      node = items_[l.start + static_cast<uint32_t>(k)];
      if (node < 0) return ok = false;
    }
    level = nodes_[static_cast<size_t>(node)].childLevel;
    return true;
  });
  if (!complete || !ok || node < 0) return false;
  std::memcpy(rect, nodes_[static_cast<size_t>(node)].rect, sizeof(int32_t) * 4);
  return true;
}

namespace {

// Image rectangle (+16) to main-window coordinates, clipped to the window;
// false when nothing of it is left.
bool PlaceRectangle(const int32_t r[4], const DropTargetPlacement& p, DropTargetRecord* out) {
  int64_t top = r[0] - 16, bottom = r[1] - 16, left = r[2] - 16, right = r[3] - 16;
  if (p.imageWidth > 0 && p.imageHeight > 0 && p.windowWidth > 0 && p.windowHeight > 0) {
    left = left * p.windowWidth / p.imageWidth;
    right = right * p.windowWidth / p.imageWidth;
    top = top * p.windowHeight / p.imageHeight;
    bottom = bottom * p.windowHeight / p.imageHeight;
  }
  // Frozen header rows and columns stay while the body scrolls.
  if (top >= p.frozenHeight) {
    top -= p.scrollY;
    bottom -= p.scrollY;
  }
  if (left >= p.frozenWidth) {
    left -= p.scrollX;
    right -= p.scrollX;
  }
  top = std::max<int64_t>(top, 0);
  left = std::max<int64_t>(left, 0);
  bottom = std::min<int64_t>(bottom, p.height);
  right = std::min<int64_t>(right, p.width);
  if (top >= bottom || left >= right) return false;
  out->top = static_cast<uint32_t>(top + p.originY);
  out->bottom = static_cast<uint32_t>(bottom - 1 + p.originY);
  out->left = static_cast<uint32_t>(left + p.originX);
  out->right = static_cast<uint32_t>(right - 1 + p.originX);
  return true;
}

}  // namespace

void CollectRegionDropTargets(OutputMemberCursor* cursor, uint32_t memberNumber, const Byte* data,
                              const Byte* dataEnd, const HitMapIndex& index, const DropTargetPlacement& place,
                              std::vector<DropTargetRecord>* out) {
  SetMember* m = cursor->member;
  if (!m || !m->data || !m->length) return;
  Byte* begin = m->data;
  const Byte* end = m->data + m->length;
  EachElement(data, dataEnd, [&](const Byte* e, const Byte* stop) {
    // Every entry that matches the element, from the member's start.
    SetOutputPosition(cursor, begin);
    for (;;) {
      ValueRange wanted = {const_cast<Byte*>(e), const_cast<Byte*>(stop)};
      Byte* at = FindOutputElement(cursor, &wanted);
      if (!at) break;
      const Byte* entry = at + 1;
      const Byte* entryStop = ElementStop(entry, end);
      if (!entryStop) break;
      SetOutputPosition(cursor, const_cast<Byte*>(entryStop));
      uint32_t offset = static_cast<uint32_t>(at - begin);
      if (offset >= kOffsetLimit) break;
      // {e|path}: the path is the second element.
      const Byte* first = entry + 1;
      const Byte* firstStop = entry < entryStop && *entry == kListOpen ? ElementStop(first, entryStop) : nullptr;
      if (!firstStop || *firstStop != kListSeparator) continue;
      const Byte* path = firstStop + 1;
      const Byte* pathStop = ElementStop(path, entryStop + 1);
      int32_t rect[4];
      if (!pathStop || !index.Locate(path, pathStop, rect)) continue;
      DropTargetRecord r = {};
      r.code = (memberNumber << 24) | offset | (*first == kListOpen ? kDropTooltipBit : 0);
      if (!PlaceRectangle(rect, place, &r)) r.top = r.bottom = r.left = r.right = 0;
      out->push_back(r);
      if (*entryStop == kListClose) break;
    }
    return true;
  });
}

void StoreDropTargetList(uint32_t set, uint32_t member, const Byte* list, uint32_t length) {
  if (!length) {
    FreeSetMember(set, member);
    return;
  }
  OutputMemberCursor cursor = {nullptr, nullptr, nullptr};
  SelectOutputMember(&cursor, set, member);
  static const Byte kNil = kNilByte;
  PutOutputMember(&cursor, {const_cast<Byte*>(&kNil), const_cast<Byte*>(&kNil) + 1});
  // Each entry goes in front of the closing, so the order stays.
  EachElement(list, list + length, [&](const Byte* e, const Byte* stop) {
    AppendOutputElement(&cursor, {const_cast<Byte*>(e), const_cast<Byte*>(stop)});
    SetOutputPosition(&cursor, cursor.member->data + cursor.member->length - 1);
    return true;
  });
  SetOutputPosition(&cursor, cursor.member->data);
}

}  // namespace vorka
