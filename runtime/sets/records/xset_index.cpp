// The record index of a tag: its entries in key order kept in leaves of at
// most kXsetLeafRoom entries. A Fenwick tree over the leaves' counts finds
// the leaf of a position in log(leaves) steps and follows an insertion or
// removal in as many, so neither moves more than one leaf's entries, however
// large the tag grows. All blocks come from the context heap.
#include <cstring>

#include "host/memory.h"
#include "sets/records/xset_engine.h"

namespace vorka {

namespace {

constexpr uint32_t L = kXsetLeafRoom;
constexpr uint32_t kHalf = kXsetLeafRoom / 2;

void* Alloc(uint32_t n) { return ContextHeapAlloc(n ? n : 1, nullptr); }

void* Resize(void* block, uint32_t n) {
  return block ? ContextHeapResize(n, block, nullptr) : Alloc(n);
}

void BuildTree(XsetIndex& x) {
  uint32_t n = x.leafCount;
  for (uint32_t j = 1; j <= n; ++j) x.tree[j] = x.counts[j - 1];
  for (uint32_t j = 1; j <= n; ++j) {
    uint32_t k = j + (j & (0u - j));
    if (k <= n) x.tree[k] += x.tree[j];
  }
}

void TreeAdd(XsetIndex& x, uint32_t leaf, int32_t delta) {
  for (uint32_t j = leaf + 1; j <= x.leafCount; j += j & (0u - j)) x.tree[j] += static_cast<uint32_t>(delta);
}

// An empty leaf at slot b, the later ones moved up. The tree is the caller's.
void OpenLeaf(XsetIndex& x, uint32_t b) {
  if (x.leafCount == x.leafRoom) {
    uint32_t room = x.leafRoom ? x.leafRoom * 2 : 4;
    x.leaves = static_cast<XsetRecord***>(Resize(x.leaves, room * sizeof(XsetRecord**)));
    x.counts = static_cast<uint32_t*>(Resize(x.counts, room * sizeof(uint32_t)));
    x.tree = static_cast<uint32_t*>(Resize(x.tree, (room + 1) * sizeof(uint32_t)));
    x.leafRoom = room;
  }
  XsetRecord** leaf = static_cast<XsetRecord**>(Alloc(L * sizeof(XsetRecord*)));
  std::memmove(x.leaves + b + 1, x.leaves + b, (x.leafCount - b) * sizeof(XsetRecord**));
  std::memmove(x.counts + b + 1, x.counts + b, (x.leafCount - b) * sizeof(uint32_t));
  x.leaves[b] = leaf;
  x.counts[b] = 0;
  ++x.leafCount;
}

void CloseLeaf(XsetIndex& x, uint32_t b) {
  ContextHeapFree(x.leaves[b]);
  std::memmove(x.leaves + b, x.leaves + b + 1, (x.leafCount - b - 1) * sizeof(XsetRecord**));
  std::memmove(x.counts + b, x.counts + b + 1, (x.leafCount - b - 1) * sizeof(uint32_t));
  --x.leafCount;
}

// Leaf b + 1 appended to leaf b and closed.
void MergeNext(XsetIndex& x, uint32_t b) {
  std::memcpy(x.leaves[b] + x.counts[b], x.leaves[b + 1], x.counts[b + 1] * sizeof(XsetRecord*));
  x.counts[b] += x.counts[b + 1];
  CloseLeaf(x, b + 1);
}

}  // namespace

XsetRecord*& XsetIndexLocate(XsetTag* t, uint32_t i) {
  XsetIndex& x = t->index;
  // The next leaf of a walk in key order.
  if (x.cursor != kNoPosition && x.cursor + 1 < x.leafCount && i == x.cursorStart + x.counts[x.cursor]) {
    ++x.cursor;
    x.cursorStart = i;
    return x.leaves[x.cursor][0];
  }
  uint32_t leaf = 0, rest = i, step = 1;
  while (step * 2 <= x.leafCount) step *= 2;
  for (; step; step /= 2)
    if (leaf + step <= x.leafCount && x.tree[leaf + step] <= rest) {
      leaf += step;
      rest -= x.tree[leaf];
    }
  x.cursor = leaf;
  x.cursorStart = i - rest;
  return x.leaves[leaf][rest];
}

void XsetIndexFree(XsetTag* t) {
  XsetIndex& x = t->index;
  for (uint32_t b = 0; b < x.leafCount; ++b) ContextHeapFree(x.leaves[b]);
  ContextHeapFree(x.leaves);
  ContextHeapFree(x.counts);
  ContextHeapFree(x.tree);
  x = XsetIndex{nullptr, nullptr, nullptr, 0, 0, kNoPosition, 0};
}

void XsetIndexReset(XsetTag* t, uint32_t room) {
  XsetIndexFree(t);
  t->indexRoom = room;
}

void XsetIndexInsert(XsetTag* t, uint32_t position, XsetRecord* r) {
  XsetIndex& x = t->index;
  uint32_t n = t->count;
  if (n + 1 > t->indexRoom) {
    uint32_t bytes = t->indexRoom * sizeof(XsetRecord*);
    t->indexRoom = (bytes <= 65536 ? bytes * 2 : bytes + 4096) / sizeof(XsetRecord*);
  }
  if (x.leafCount == 0) {
    OpenLeaf(x, 0);
    BuildTree(x);
  }
  uint32_t b, offset;
  if (position == n) {
    b = x.leafCount - 1;
    offset = x.counts[b];
  } else {
    XsetIndexLocate(t, position);
    b = x.cursor;
    offset = position - x.cursorStart;
  }
  if (x.counts[b] == L) {
    if (position == n) {
      // Keys arriving in order fill whole leaves.
      OpenLeaf(x, ++b);
      offset = 0;
    } else {
      OpenLeaf(x, b + 1);
      std::memcpy(x.leaves[b + 1], x.leaves[b] + kHalf, (L - kHalf) * sizeof(XsetRecord*));
      x.counts[b + 1] = L - kHalf;
      x.counts[b] = kHalf;
      if (offset > kHalf) {
        ++b;
        offset -= kHalf;
      }
    }
    BuildTree(x);
  }
  XsetRecord** leaf = x.leaves[b];
  std::memmove(leaf + offset + 1, leaf + offset, (x.counts[b] - offset) * sizeof(XsetRecord*));
  leaf[offset] = r;
  ++x.counts[b];
  TreeAdd(x, b, 1);
  x.cursor = b;
  x.cursorStart = position - offset;
  t->count = n + 1;
}

void XsetIndexErase(XsetTag* t, uint32_t position) {
  XsetIndex& x = t->index;
  XsetIndexLocate(t, position);
  uint32_t b = x.cursor, offset = position - x.cursorStart;
  XsetRecord** leaf = x.leaves[b];
  std::memmove(leaf + offset, leaf + offset + 1, (x.counts[b] - offset - 1) * sizeof(XsetRecord*));
  --x.counts[b];
  TreeAdd(x, b, -1);
  x.cursor = kNoPosition;
  // Leaves stay at least a quarter full on average: an emptied one goes, and
  // two neighbours that fit half a leaf become one.
  bool changed = true;
  if (x.counts[b] == 0) CloseLeaf(x, b);
  else if (b + 1 < x.leafCount && x.counts[b] + x.counts[b + 1] <= kHalf) MergeNext(x, b);
  else if (b > 0 && x.counts[b - 1] + x.counts[b] <= kHalf) MergeNext(x, b - 1);
  else changed = false;
  if (changed) BuildTree(x);
  --t->count;
}

void XsetIndexFill(XsetTag* t, XsetRecord* const* sorted, uint32_t n) {
  XsetIndex& x = t->index;
  XsetIndexFree(t);
  for (uint32_t i = 0; i < n; i += L) {
    OpenLeaf(x, x.leafCount);
    uint32_t c = n - i < L ? n - i : L;
    std::memcpy(x.leaves[x.leafCount - 1], sorted + i, c * sizeof(XsetRecord*));
    x.counts[x.leafCount - 1] = c;
  }
  if (x.leafCount) BuildTree(x);
}

uint32_t XsetIndexFilter(XsetTag* t, bool (*keep)(XsetTag*, XsetRecord*, void*), void* context) {
  XsetIndex& x = t->index;
  // Entries are written at or before where they were read, so the leaves
  // are compacted in place, front to back.
  uint32_t w = 0, wo = 0, kept = 0;
  for (uint32_t b = 0; b < x.leafCount; ++b) {
    uint32_t c = x.counts[b];
    for (uint32_t o = 0; o < c; ++o) {
      XsetRecord* r = x.leaves[b][o];
      if (!keep(t, r, context)) continue;
      if (wo == L) {
        x.counts[w++] = L;
        wo = 0;
      }
      x.leaves[w][wo++] = r;
      ++kept;
    }
  }
  uint32_t used = kept ? w + 1 : 0;
  if (kept) x.counts[w] = wo;
  while (x.leafCount > used) CloseLeaf(x, x.leafCount - 1);
  x.cursor = kNoPosition;
  if (x.leafCount) BuildTree(x);
  return kept;
}

const void* XsetIndexBlock(const XsetTag* t) { return t->index.leaves; }

}  // namespace vorka
