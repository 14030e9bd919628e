// The colours and fonts display images name by small numbers: the 72-entry
// colour table with its brushes, the window-scheme colours and frame pens,
// and the eight font slots with the 128-entry font cache. GUI thread only.
#pragma once
#include <windows.h>

#include <cstdint>

namespace vorka {

constexpr int kColorCount = 72;
constexpr uint8_t kTransparentIndex = 0x5f;   // nothing is drawn
constexpr uint8_t kForegroundIndex = 0x5b;    // the current foreground colour
constexpr uint8_t kMixedColorIndex = 0x5d;    // the pending MixedColor
constexpr uint8_t kSystemEdgeIndex = 0x5e;    // DrawEdge BF_MIDDLE
constexpr uint8_t kKeyColorIndex = 0x43;      // transparency key of pictures

COLORREF LightenColor(COLORREF c);
COLORREF DarkenColor(COLORREF c);
COLORREF AverageColors(COLORREF a, COLORREF b);

// Fills the table (entries already defined stay), the scheme, the fixed
// colours and the frame pens; once per open display, again after a reset.
void InitializePalette();
// The value to store for a colour: on a palette display the nearest
// halftone palette index with bit 24 set, else the nearest colour of dc
// (of the screen with the palette selected when dc is null).
COLORREF GetNearestDisplayColor(COLORREF c, HDC dc);
bool PaletteMode();
void ResetPalette();
bool PaletteReady();
// The colour of an index 0..71 (black beyond); shaded indexes 37..61 also
// have a partner colour, the bottom of their gradient.
COLORREF TableColor(uint32_t index);
COLORREF PartnerColor(uint32_t index);
// The cached solid brush of an index; styles (0x60..0x7f) have none yet: 0.
HBRUSH GetColorBrush(uint32_t index);
// A program's colour for an index (its cached brush goes); a two-tone
// index takes its partner as well.
void DefineTableColor(uint32_t index, COLORREF c);
void DefineTwoToneColor(uint32_t index, COLORREF partner, COLORREF colour);

struct FramePens {
  HPEN frame, shadow, darkShadow, darkest, highlight;
  COLORREF frameColor, shadowColor, darkShadowColor, darkestColor, highlightColor;
};
const FramePens& GetFramePens();
// A program's colour for one of the frame pens (its old pen goes).
enum class FramePen { Darkest, DarkShadow, Highlight, Shadow };
void ReplaceFramePen(FramePen which, COLORREF c);

// Display code BO's frame colours: the system's own drawing, or two colours
// (0 = the default) beside colour 70.
struct BoxFrameColors {
  bool systemDrawing = false;
  COLORREF first = 0, second = 0;
};
BoxFrameColors& GetBoxFrameColors();

// Font index: bits 0-2 slot, 3 bold, 4 italic, 5 underline, 6 right to
// left; bit 7 is ignored.
struct FontMetrics {
  int height;      // character height
  int spaceWidth;  // width of one space
};
// Selects the font of `index` into dc (created on first use) and makes its
// metrics the current ones.
FontMetrics SelectFontIndex(uint32_t index, HDC dc);
FontMetrics GetFontMetrics(uint32_t index);
void DeleteFonts();
// The font of an index when it has been created, else null.
HFONT CreatedFont(uint32_t index);
void ResetDefaultFonts();
// Printing swaps the whole cache: the fonts made for the printer's
// resolution live in a set of their own between a job's renders, the
// screen's while a render runs.
struct FontCacheSet {
  HFONT font[128];
  uint32_t metrics[128];
};
void ExchangeFontCache(FontCacheSet& set);
// Deletes the set's fonts and clears it.
void DeleteFontSet(FontCacheSet& set);
// While not 0, new fonts are -(size x factor / 256) pixels high (the
// factor in 1/256 printer pixels per point).
extern int PrinterFontFactor;
// The font slots' faces and sizes (slot 0..7).
struct FontSlot {
  char face[32];
  uint16_t size, weight;
};
FontSlot& FontSlotAt(uint32_t slot);
// The default font number of a pass.
uint32_t DefaultFontIndex();

// A memory DC compatible with the screen, for measuring text off-window.
HDC MeasureDC();

}  // namespace vorka
