// The hit map walk: pure data, bounded by the map's end and its end mark.
#include <cstdint>
#include <cstdio>

#include "pointer_input.h"
#include "render/hit_map_format.h"

namespace vorka {

namespace {

using namespace hit_map;

class PathWriter {
 public:
  explicit PathWriter(HitResult* r) : r_(r) { r_->pathLength = 0; }
  bool Fits(size_t n) const { return r_->pathLength + n + 2 <= kSelectionPathBytes; }
  void Byte(char b) { r_->path[r_->pathLength++] = b; }
  // 0x03 and the decimal number; false (nothing written) when it would not
  // fit with room for the closing byte, the NUL and one extra element.
  bool Element(uint32_t v, size_t reserve) {
    char t[12];
    int n = snprintf(t, sizeof t, "%u", v);
    if (!Fits(static_cast<size_t>(n) + 1 + reserve)) return false;
    Byte(0x03);
    for (int k = 0; k < n; ++k) Byte(t[k]);
    return true;
  }
  void Finish() {
    Byte(0x02);
    r_->path[r_->pathLength] = 0;
  }

 private:
  HitResult* r_;
};

// Skips the nested level that starts after the opening token at words[i - 1]:
// answers the index after its closing token (or the end of the words).
size_t SkipLevel(const uint32_t* words, size_t count, size_t i, uint32_t* running) {
  int depth = 1;
  while (i < count) {
    uint32_t t = words[i];
    ++*running;
    if (t == kEnd) return count;
    if (!IsMark(t)) {
      i += kRecordWords;
      continue;
    }
    ++i;
    if (t == kOpen) ++depth;
    else if (t == kClose && --depth == 0) return i;
  }
  return count;
}

}  // namespace

void WalkHitMap(const uint32_t* words, size_t count, uint32_t regionNumber, char letter, int64_t x, int64_t y,
                int32_t extra, HitResult* out) {
  *out = HitResult();
  PathWriter path(out);
  path.Byte(0x01);
  path.Byte(letter);
  constexpr size_t kExtraReserve = 12;
  bool hasMap = count >= 11 && words[5] != kEnd && words[10] == kOpen;
  bool hitAny = false;
  uint32_t running = 0;
  if (hasMap) {
    size_t i = 11;
    uint32_t index = 0;
    bool descended = true;
    while (descended) {
      descended = false;
      while (i < count) {
        uint32_t t = words[i];
        ++running;
        if (t == kEnd || t == kClose) break;
        if (t == kFiller) { ++i; continue; }
        if (t == kNext) { ++index; ++i; continue; }
        if (t == kOpen) { i = SkipLevel(words, count, i + 1, &running); continue; }
        // An item record: cut short by the buffer's end, it ends the walk.
        if (i + kRecordWords > count) break;
        int64_t top = words[i] & kTopCoordinate, bottom = words[i + 1];
        int64_t left = words[i + 2] & kLeftCoordinate, right = words[i + 3];
        if (!(top <= y && y < bottom && left <= x && x < right)) {
          i += kRecordWords;
          continue;
        }
        // The hit counts at the deepest level whose element still fits.
        if (!path.Element(index, kExtraReserve)) break;
        hitAny = true;
        out->xOffset = static_cast<int32_t>(x - (left & 0xFFFF));
        out->yOffset = static_cast<int32_t>(y - top);
        out->leftFlags = words[i + 2] & ~kLeftCoordinate;
        out->itemOffset = words[i + 4];
        out->top = static_cast<int32_t>(top - hit_map::kCoordinateBias);
        out->bottom = static_cast<int32_t>(bottom - hit_map::kCoordinateBias);
        out->left = static_cast<int32_t>((left & 0xFFFF) - hit_map::kCoordinateBias);
        out->right = static_cast<int32_t>(right - hit_map::kCoordinateBias);
        if ((words[i + 2] & kFlagHoverHighlight) && out->highlightCount < kHighlightLevels)
          out->highlightRecords[out->highlightCount++] = static_cast<uint32_t>(i * 4);
        i += kRecordWords;
        if (i < count && words[i] == kOpen) {
          ++i;
          index = 0;
          descended = true;
        }
        break;
      }
    }
  }
  if (extra != -1) path.Element(static_cast<uint32_t>(extra), 0);
  path.Finish();
  if (!hasMap) return;
  out->id = (regionNumber << 24) | (running & 0x007FFFFFu) | (hitAny ? 0 : kHitRegionOnly);
}

}  // namespace vorka
