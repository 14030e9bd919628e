// A mouse gesture handed in by the program: it leaves the same result and
// posts the same event as the user's drag with the tool would, so that a
// program (or its tests) can drive what follows without a mouse.
#include "view_commands.h"

#include "mouse_tools.h"
#include "viewer.h"

namespace zimage {

namespace {

constexpr uint32_t kElementLimit = 1023;  // longer elements count as empty

struct Split {
  const uint8_t* at[12] = {};
  uint32_t len[12] = {};
  uint32_t count = 0;
};

// The elements of a list (up to 12); false when it is no list.
bool SplitList(const uint8_t* b, uint32_t n, Split* s) {
  if (n < 2 || b[0] != 0x01) return false;
  const uint8_t* end = b + n;
  const uint8_t* c = b + 1;
  while (s->count < 12) {
    const uint8_t* e = SkipElement(c, end);
    if (e >= end) return false;  // not closed
    uint32_t k = s->count++;
    s->at[k] = c;
    s->len[k] = uint32_t(e - c) > kElementLimit ? 0 : uint32_t(e - c);
    if (*e == 0x02) return e + 1 == end;
    c = e + 1;
  }
  return true;  // elements beyond the twelfth are not read
}

bool Given(const Split& s, uint32_t i) { return i < s.count && s.len[i]; }

// A decimal of digits only, modulo 2^32.
bool Decimal(const uint8_t* p, uint32_t n, uint32_t* v) {
  if (!n) return false;
  uint32_t x = 0;
  for (uint32_t i = 0; i < n; ++i) {
    if (p[i] < '0' || p[i] > '9') return false;
    x = x * 10u + uint32_t(p[i] - '0');
  }
  *v = x;
  return true;
}

uint32_t ShapeEvent(uint8_t letter) {
  switch (letter) {
    case 'A': return 0x80;      // Arrow
    case 'C': return 0x2000;    // Crop
    case 'E': return 0x20;      // Ellipse
    case 'I': return 0x400;     // Invalid
    case 'L': return 0x40;      // Line
    case 'O': return 0x10;      // Orb
    case 'P': return 0x800;     // Pick
    case 'R': return 0x100;     // Rectangle
    case 'S': return 0x4000;    // Select
    case 'T': return 0x200;     // Total
    case 'V': return 0x1000;    // Valid
    case 'U': return 0x40000;   // Right Triangle
    case 'W': return 0x20000;   // Triangle
    default: return 0;
  }
}

// The stroke's points {{x|y}|...}; false when any point is malformed.
bool ReadStroke(const uint8_t* p, uint32_t n, POINT* points, uint32_t* count, uint32_t room) {
  *count = 0;
  if (!n || p[0] != 0x01) return false;
  const uint8_t* end = p + n;
  if (n == 2 && p[1] == 0x02) return true;
  const uint8_t* c = p + 1;
  for (;;) {
    const uint8_t* e = SkipElement(c, end);
    if (e >= end) return false;
    Split point;
    uint32_t x = 0, y = 0;
    if (!SplitList(c, uint32_t(e - c), &point) || point.count != 2 || !Decimal(point.at[0], point.len[0], &x) ||
        !Decimal(point.at[1], point.len[1], &y))
      return false;
    if (*count < room) points[(*count)++] = {LONG(x), LONG(y)};
    if (*e == 0x02) return e + 1 == end;
    c = e + 1;
  }
}

}  // namespace

bool InjectGesture(const uint8_t* list, uint32_t length) {
  if (!g_doc || !g_doc->count || g_doc->current >= g_doc->count) return false;
  Split s;
  if (!SplitList(list, length, &s) || !Given(s, 2)) return false;
  uint8_t tool = s.at[2][0];
  uint32_t y = 0, x = 0;
  bool hasY = Given(s, 0), hasX = Given(s, 1);
  if ((hasY && !Decimal(s.at[0], s.len[0], &y)) || (hasX && !Decimal(s.at[1], s.len[1], &x))) return false;
  // Everything is checked before anything changes: a refused gesture
  // leaves the viewer as it was.
  uint32_t event = 0;
  POINT points[256];
  uint32_t count = 0;
  uint32_t box[4] = {};
  if (tool == 'D') {
    if (!g_plugin.advanced) return false;
    if (!Given(s, 11) || !ReadStroke(s.at[11], s.len[11], points, &count, 256) || count < 2) return false;
    event = 8;  // "Draw"
  } else {
    event = ShapeEvent(tool);
    if (!event) return false;
    for (uint32_t k = 0; k < 4; ++k)
      if (!Given(s, 5 + k) || !Decimal(s.at[5 + k], s.len[5 + k], &box[k])) return false;
  }
  PageRecord& page = g_doc->pages[g_doc->current];
  if (hasY) page.uly = int32_t(y);
  if (hasX) page.ulx = int32_t(x);
  if (tool == 'D') {
    // Longer strokes keep 32 points, reduced as a drawn stroke is.
    g_tools.strokeCount = 0;
    for (uint32_t i = 0; i < count; ++i) AddStrokePoint(points[i]);
  } else {
    for (uint32_t k = 0; k < 4; ++k) g_plugin.gesture[k] = int32_t(box[k]);
  }
  if (hasY || hasX) RefreshView();
  PostViewerEvent(event);
  return true;
}

}  // namespace zimage
