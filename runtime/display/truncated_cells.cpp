// The expansion of truncated text cells: the hovered item's paint items
// give the cell under the pointer; its text is measured in its own font
// against the cell's usable width (without the drop-down button).
#include "truncated_cells.h"

#include <windows.h>

#include <string>

#include "display.h"
#include "display_settings.h"
#include "quiptip.h"
#include "region_windows.h"
#include "render/hit_map_format.h"
#include "render/palette.h"
#include "render/render.h"

namespace vorka {
namespace {

constexpr uint8_t kDropDownFlag = 0x20;
constexpr uint32_t kRightToLeftFont = 0x40;
constexpr int32_t kDropDownWidth = 16, kSpotCharacters = 5;

// The cell the last check found, for the cursor while the pointer stays.
struct Cell {
  HWND window = nullptr;
  bool truncated = false;
  int32_t spotLeft = 0, spotRight = 0;  // image coordinates
};
Cell g_cell;

// A cell's text: an atom up to its first control byte, a list's atoms
// joined by spaces.
std::string CellText(const std::string& image, uint32_t at) {
  std::string out;
  if (at >= image.size()) return out;
  bool list = image[at] == '\x01';
  int depth = 0;
  for (size_t k = at + (list ? 1 : 0); k < image.size(); ++k) {
    uint8_t b = static_cast<uint8_t>(image[k]);
    if (b > 0x10) {
      out += static_cast<char>(b);
    } else if (!list) {
      break;
    } else if (b == 0x01) {
      ++depth;
    } else if (b == 0x02) {
      if (depth-- == 0) break;
    } else if (b == 0x03) {
      out += ' ';
    }
  }
  return out;
}

bool IsTextCell(const PaintItem& p) {
  uint8_t op = p.op & 0x7f;
  return op == 2 || op == 6 || op == 7;
}

}  // namespace

bool TruncationOnMove() { return (Display.mode & 4) || (Display.mode & 3) == 3; }

bool CheckTruncatedText(void* window, const HitResult& item, int32_t x, int32_t y, bool click) {
  HWND w = static_cast<HWND>(window);
  g_cell = Cell();
  uint32_t mode = Display.mode;
  if (!(mode & 7) || !(item.leftFlags & hit_map::kFlagExpandable) || item.top < 0 || item.xOffset < 0) return false;
  int32_t id = WindowRegion(w);
  if (id < kRegionB || id > kRegionA) return false;
  const RegionCache& c = RegionCacheFor(id);
  int32_t ix = item.left + item.xOffset, iy = item.top + item.yOffset;
  // The item's paint items follow its first one; the cell is the one that
  // holds the pointer.
  const PaintItem* cell = nullptr;
  for (size_t k = item.itemOffset / sizeof(PaintItem); k < c.items.size() && !cell; ++k) {
    const PaintItem& p = c.items[k];
    if (p.left >= item.right || p.top >= item.bottom) break;
    if (IsTextCell(p) && ix >= p.left && ix < p.right && iy >= p.top && iy < p.bottom) cell = &p;
  }
  if (!cell) return false;
  std::string text = CellText(c.working, cell->data1);
  if (text.empty()) return false;
  HDC dc = GetDC(w);
  if (!dc) return false;
  HGDIOBJ old = GetCurrentObject(dc, OBJ_FONT);
  SelectFontIndex(cell->data2 & 0xFF, dc);
  SIZE size = {};
  GetTextExtentPoint32A(dc, text.data(), static_cast<int>(text.size()), &size);
  TEXTMETRICA tm = {};
  GetTextMetricsA(dc, &tm);
  SelectObject(dc, old);
  ReleaseDC(w, dc);
  int32_t usableRight = cell->right - ((cell->arg & kDropDownFlag) ? kDropDownWidth : 0);
  int32_t charWidth = tm.tmAveCharWidth > 0 ? tm.tmAveCharWidth : 1;
  if (size.cx <= usableRight - cell->left - charWidth) return false;
  bool rtl = (cell->data2 & kRightToLeftFont) && Display.rightToLeft;
  g_cell.window = w;
  g_cell.truncated = true;
  g_cell.spotLeft = rtl ? cell->left : usableRight - kSpotCharacters * charWidth;
  g_cell.spotRight = rtl ? cell->left + kSpotCharacters * charWidth : usableRight;
  bool onSpot = ix >= g_cell.spotLeft && ix < g_cell.spotRight;
  // The cell's corner on the screen: the pointer less its distance into
  // the cell, so scrolling and stretching need no second account.
  POINT corner = {x - (ix - cell->left), y - (iy - cell->top)};
  ClientToScreen(w, &corner);
  RECT client = {};
  if (DisplayWindows.main) GetClientRect(DisplayWindows.main, &client);
  bool wide = size.cx > client.right;
  // The paint item keeps no alignment of its cell: right to left text
  // takes the default one.
  int alignment = 0;
  if ((mode & 4) && !click) {
    PendTruncatedText(w, text, corner.x, corner.y, wide, rtl, alignment);
    return onSpot;
  }
  if (onSpot && (mode & 1)) SetCursor(LoadCursorA(nullptr, IDC_HAND));
  if (onSpot && click) ShowTruncatedTextNow(w, text, corner.x, corner.y, wide, rtl, alignment);
  return onSpot;
}

bool TruncatedPress(void* window, const HitResult& item, int32_t x, int32_t y) {
  return (Display.mode & 2) && CheckTruncatedText(window, item, x, y, true);
}

void UpdateTruncationCursor(void* window, const HitResult& item) {
  if (!g_cell.truncated || g_cell.window != window || !(Display.mode & 1) || item.xOffset < 0) return;
  int32_t ix = item.left + item.xOffset;
  if (ix >= g_cell.spotLeft && ix < g_cell.spotRight) SetCursor(LoadCursorA(nullptr, IDC_HAND));
}

}  // namespace vorka
