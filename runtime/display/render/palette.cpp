// Colour table, brush cache, window-scheme colours, frame pens and the font
// cache. Created on first use and kept until the display is reset, so that
// painting never makes a GDI object for a table colour or font twice.
#include "palette.h"
#include "letter_styles.h"

#include <cstring>
#include <initializer_list>
#include <utility>

#include "display_settings.h"
#include "edit_unicode.h"

namespace vorka {

namespace {

COLORREF g_table[kColorCount];
// Second colour of the two-tone indexes, parallel to g_table and read through PartnerColor.
COLORREF g_partner[kColorCount];
// Filled lazily by GetColorBrush. An entry must be dropped whenever its g_table colour changes, as
// DefineTableColor and ResetPalette do, or painting would go on with the old colour.
HBRUSH g_brush[kColorCount];
bool g_ready = false;
FramePens g_pens = {};
// The halftone palette (one per process, made when the table is first
// filled) and whether the screen is a palette display.
HPALETTE g_palette = nullptr;
bool g_palette_mode = false;

struct FontEntry {
  HFONT font;
  // Packed example: a font 16 pixels high with a 4 pixel space gives 0x00100004. Zero alone
  // decides whether an entry gets created, so a failed creation must store something else here
  // too.
  uint32_t metrics;  // (height << 16) | space width; 0 = not created
};
FontEntry g_fonts[128];

const uint16_t kDefaultSizes[8] = {10, 12, 16, 18, 22, 11, 14, 10};
FontSlot g_slots[8];
bool g_slots_ready = false;

void DefaultSlots() {
  for (int k = 0; k < 8; ++k) {
    // Slot 7 is the fixed-pitch slot; CreateDisplayFont checks the pitch of its face.
    std::strcpy(g_slots[k].face, k == 7 ? "Courier" : "Verdana");
    g_slots[k].size = kDefaultSizes[k];
    g_slots[k].weight = 400;
  }
  g_slots_ready = true;
}

// Defaults for indexes 0 to 36; the higher indexes are derived or set in InitializePalette.
const uint8_t kDefaults[37][3] = {
    {0, 0, 0},       {200, 0, 0},     {160, 160, 0},   {0, 144, 0},     {0, 144, 144},   {0, 0, 216},
    {192, 0, 192},   {234, 117, 0},   {117, 234, 0},   {0, 234, 117},   {0, 117, 234},   {117, 0, 234},
    {234, 0, 117},   {160, 160, 160}, {212, 212, 212}, {255, 212, 212}, {255, 255, 212}, {212, 255, 212},
    {212, 255, 255}, {212, 212, 255}, {255, 212, 255}, {255, 234, 212}, {234, 255, 212}, {212, 255, 234},
    {212, 234, 255}, {234, 212, 255}, {255, 212, 234}, {234, 234, 234}, {255, 255, 255}, {255, 255, 255},
    {255, 255, 255}, {255, 255, 255}, {255, 255, 255}, {255, 255, 255}, {255, 255, 255}, {255, 255, 255},
    {255, 255, 255}};

// Entries already defined (a redefinition before the display opened) stay;
// black counts as undefined.
void SetDefaultColor(int index, COLORREF c, HDC dc) {
  if (!g_table[index]) g_table[index] = GetNearestDisplayColor(c, dc);
}

HPEN Pen(COLORREF c) { return CreatePen(PS_SOLID, 0, c); }

// Reads entries 0, 64 and 65, so these must be filled first. The two dark shades are darkened in
// sequence: before display rounding, a channel of 200 in entry 65 becomes 150, then 112.
void CreateFramePens(HDC dc) {
  g_pens.frameColor = g_table[0];
  g_pens.shadowColor = g_table[65];
  g_pens.darkShadowColor = GetNearestDisplayColor(DarkenColor(g_table[65]), dc);
  g_pens.darkestColor = GetNearestDisplayColor(DarkenColor(g_pens.darkShadowColor), dc);
  g_pens.highlightColor = LightenColor(LightenColor(g_table[64]));
  g_pens.frame = Pen(g_pens.frameColor);
  g_pens.shadow = Pen(g_pens.shadowColor);
  g_pens.darkShadow = Pen(g_pens.darkShadowColor);
  g_pens.darkest = Pen(g_pens.darkestColor);
  g_pens.highlight = Pen(g_pens.highlightColor);
}

void DeleteFramePens() {
  for (HPEN p : {g_pens.frame, g_pens.shadow, g_pens.darkShadow, g_pens.darkest, g_pens.highlight})
    if (p) DeleteObject(p);
  g_pens = {};
}

// Indexes 37..54 take their colour from 14..31 (37 from 14, 54 from 31) with a lighter partner. An
// index that already has a colour keeps both it and its partner.
void DeriveTwoToneColors() {
  for (int i = 37; i <= 54; ++i)
    if (!g_table[i]) {
      g_table[i] = g_table[i - 23];
      g_partner[i] = LightenColor(g_table[i]);
    }
  // Entries 55, 57 and 59 form a chain in which each one's partner is the next one's colour. 56,
  // 58 and 60 are the same gradients turned round, so 55, 57 and 59 must be set before this runs.
  g_partner[55] = g_table[57];
  g_partner[57] = g_table[59];
  g_table[56] = g_table[57];
  g_partner[56] = g_table[55];
  g_table[58] = g_table[59];
  g_partner[58] = g_table[57];
  g_partner[59] = LightenColor(g_table[59]);
  g_partner[61] = LightenColor(g_table[59]);
  g_table[60] = LightenColor(g_table[59]);
  g_partner[60] = g_table[59];
}

}  // namespace

// Moves each channel halfway to 256: 0 becomes 128, 200 becomes 228. Using 256 lets 255 stay 255,
// as 511 / 2 truncates, and no channel can overflow.
COLORREF LightenColor(COLORREF c) {
  return RGB((GetRValue(c) + 256) / 2, (GetGValue(c) + 256) / 2, (GetBValue(c) + 256) / 2);
}
// Takes three quarters of each channel, rounded down: 200 becomes 150, and black stays black.
COLORREF DarkenColor(COLORREF c) {
  return RGB(GetRValue(c) * 75 / 100, GetGValue(c) * 75 / 100, GetBValue(c) * 75 / 100);
}
COLORREF AverageColors(COLORREF a, COLORREF b) {
  return RGB((GetRValue(a) + GetRValue(b)) / 2, (GetGValue(a) + GetGValue(b)) / 2,
             (GetBValue(a) + GetBValue(b)) / 2);
}

COLORREF GetNearestDisplayColor(COLORREF c, HDC dc) {
  // In this mode the result is a palette reference, not an RGB value. The mask strips any flag
  // byte from c before the lookup.
  if (g_palette_mode && g_palette) return PALETTEINDEX(GetNearestPaletteIndex(g_palette, c & 0xFFFFFF));
  HDC use = dc ? dc : GetDC(nullptr);
  if (!use) return c;
  HPALETTE old = nullptr;
  // A DC passed by the caller is used with the palette it already has; only the screen DC obtained
  // here gets the halftone palette selected.
  if (!dc && g_palette) {
    old = SelectPalette(use, g_palette, FALSE);
    RealizePalette(use);
  }
  COLORREF nearest = GetNearestColor(use, c);
  // The earlier palette goes back before the DC is released.
  if (old) SelectPalette(use, old, FALSE);
  if (!dc) ReleaseDC(nullptr, use);
  return nearest == CLR_INVALID ? c : nearest;
}

bool PaletteMode() { return g_palette_mode; }

void InitializePalette() {
  if (g_ready) return;
  HDC dc = GetDC(nullptr);
  if (!g_palette && dc) g_palette = CreateHalftonePalette(dc);
  HPALETTE old = nullptr;
  if (dc && g_palette) {
    old = SelectPalette(dc, g_palette, FALSE);
    RealizePalette(dc);
  }
  // Must be known before the first SetDefaultColor call, because GetNearestDisplayColor chooses
  // its result format by it.
  g_palette_mode = dc && (GetDeviceCaps(dc, RASTERCAPS) & RC_PALETTE) != 0;
  for (int i = 0; i < 37; ++i) SetDefaultColor(i, RGB(kDefaults[i][0], kDefaults[i][1], kDefaults[i][2]), dc);
  // The window scheme follows the system's inactive-caption gradient colour.
  COLORREF b = GetSysColor(COLOR_GRADIENTINACTIVECAPTION);
  // The order matters, since later lines read entries set by earlier ones. If none was defined
  // before and the display shows colours exactly, a channel of 200 in b gives 150 in 65, 228 in 63
  // and 57, 242 in 64 and 59, and 249 in 61.
  SetDefaultColor(62, b, dc);
  SetDefaultColor(55, b, dc);
  SetDefaultColor(65, DarkenColor(b), dc);
  SetDefaultColor(63, LightenColor(b), dc);
  SetDefaultColor(57, g_table[63], dc);
  SetDefaultColor(64, LightenColor(g_table[63]), dc);
  SetDefaultColor(59, g_table[64], dc);
  SetDefaultColor(61, LightenColor(g_table[64]), dc);
  // Pens and two-tone colours come after the scheme because both read the entries just filled.
  CreateFramePens(dc);
  DeriveTwoToneColors();
  g_table[69] = RGB(250, 254, 175);
  g_table[67] = RGB(0, 254, 254);
  // The fill behind transparent areas: the system palette's entry nearest
  // to the key colour on a palette display, black on others.
  g_table[68] = 0;
  PALETTEENTRY entry = {};
  if (g_palette_mode && g_palette &&
      GetSystemPaletteEntries(dc, GetNearestPaletteIndex(g_palette, g_table[67]), 1, &entry) == 1)
    g_table[68] = RGB(entry.peRed, entry.peGreen, entry.peBlue);
  if (old) SelectPalette(dc, old, FALSE);
  if (dc) ReleaseDC(nullptr, dc);
  // Set last. The helpers called above read g_table directly; going through TableColor would
  // re-enter this function while the flag is still false.
  g_ready = true;
}

bool PaletteReady() { return g_ready; }

// Zeroed colours count as undefined, so program-defined colours are lost too and the next access
// through TableColor or its siblings fills in the defaults again. Fonts are not touched.
void ResetPalette() {
  DeleteFramePens();
  if (g_palette) DeleteObject(g_palette);
  g_palette = nullptr;
  g_palette_mode = false;
  for (int i = 0; i < kColorCount; ++i) {
    if (g_brush[i]) DeleteObject(g_brush[i]);
    g_brush[i] = nullptr;
    g_table[i] = 0;
  }
  g_ready = false;
}

COLORREF TableColor(uint32_t index) {
  if (!g_ready) InitializePalette();
  return index < kColorCount ? g_table[index] : 0;
}

COLORREF PartnerColor(uint32_t index) {
  if (!g_ready) InitializePalette();
  return index < kColorCount ? g_partner[index] : 0;
}

// The brush stays owned by the cache: callers must not delete it, and it dies when the index is
// redefined or the palette is reset.
HBRUSH GetColorBrush(uint32_t index) {
  // Lettered styles: only a..z exist.
  if ((index & 0x60) == 0x60) return index - 0x60 < 26 ? LetterStyleBrush(index - 0x60) : nullptr;
  // Special indexes such as kTransparentIndex (0x5f) lie beyond 71 and end here with a null brush.
  if (index >= kColorCount) return nullptr;
  if (!g_ready) InitializePalette();
  if (!g_brush[index]) g_brush[index] = CreateSolidBrush(g_table[index]);
  return g_brush[index];
}

// The palette is initialized first, since a later CreateFramePens would overwrite the replacement.
// Pen and stored colour change together, and a value not tested for selects the shadow pen.
void ReplaceFramePen(FramePen which, COLORREF c) {
  if (!g_ready) InitializePalette();
  HPEN* pen = which == FramePen::Darkest ? &g_pens.darkest : which == FramePen::DarkShadow ? &g_pens.darkShadow
              : which == FramePen::Highlight ? &g_pens.highlight : &g_pens.shadow;
  COLORREF* colour = which == FramePen::Darkest ? &g_pens.darkestColor
                     : which == FramePen::DarkShadow ? &g_pens.darkShadowColor
                     : which == FramePen::Highlight ? &g_pens.highlightColor : &g_pens.shadowColor;
  if (*pen) DeleteObject(*pen);
  *pen = Pen(c);
  *colour = c;
}

// One shared, writable instance, so a change made through the reference is seen by later callers.
BoxFrameColors& GetBoxFrameColors() {
  static BoxFrameColors colours;
  return colours;
}

const FramePens& GetFramePens() {
  if (!g_ready) InitializePalette();
  return g_pens;
}

// A colour given before the table exists is stored as passed and survives initialization, except
// black, which gives way to a default where the index has one.
void DefineTableColor(uint32_t index, COLORREF c) {
  if (index >= kColorCount) return;
  if (g_brush[index]) DeleteObject(g_brush[index]);
  g_brush[index] = nullptr;
  // Once the table exists a program's colour is stored as the display
  // shows it.
  g_table[index] = g_ready && c ? GetNearestDisplayColor(c, nullptr) : c;
}

// The partner is stored exactly as passed, without the nearest-colour step that the main colour
// may get.
void DefineTwoToneColor(uint32_t index, COLORREF partner, COLORREF colour) {
  if (index >= kColorCount) return;
  DefineTableColor(index, colour);
  g_partner[index] = partner;
}

// Never creates a font; the result is also null when creation was tried and failed.
HFONT CreatedFont(uint32_t index) { return g_fonts[index & 0x7F].metrics ? g_fonts[index & 0x7F].font : nullptr; }

// The reference is writable, but a slot is read only when a font is created. Fonts already cached
// keep the old face and size until DeleteFonts.
FontSlot& FontSlotAt(uint32_t slot) {
  if (!g_slots_ready) DefaultSlots();
  return g_slots[slot & 7];
}

uint32_t DefaultFontIndex() { return Display.mode & 7; }

// Created once and then shared by all callers, so a font left selected in it stays selected for
// the next one.
HDC MeasureDC() {
  static HDC dc = nullptr;
  if (!dc) {
    HDC screen = GetDC(nullptr);
    dc = CreateCompatibleDC(screen);
    ReleaseDC(nullptr, screen);
  }
  return dc;
}

namespace {

// Returning 0 stops after the first match. The result is 1 for fixed pitch and 2 for other
// pitches; the caller's 0 remains if the face is not found.
int CALLBACK FamilyPitch(const LOGFONTA* lf, const TEXTMETRICA*, DWORD, LPARAM found) {
  *reinterpret_cast<int*>(found) = (lf->lfPitchAndFamily & 3) == FIXED_PITCH ? 1 : 2;
  return 0;
}

// Expects an index already masked to 0..127 whose entry is empty, because the old handle is
// overwritten without being deleted.
void CreateDisplayFont(uint32_t index, HDC dc) {
  FontSlot& slot = FontSlotAt(index & 7);
  bool bold = index & 8, italic = index & 16, underline = index & 32;
  int size = slot.size;
  int height;
  // The printer factor overrides both display options: size 12 with factor 512 gives -24. A
  // negative height asks GDI for the character height without internal leading.
  if (PrinterFontFactor) {
    height = -(size * PrinterFontFactor / 256);
  } else if (Display.fontOption2) {
    height = size;  // raw size: the size is the height in pixels
  } else {
    // Converts points to pixels: 12 points at 96 pixels per inch give 16.
    height = MulDiv(size, GetDeviceCaps(dc, LOGPIXELSY), 72);
    if (Display.fontOption1) height = -height;  // without the internal leading
  }
  // Bold adds to the slot's own weight, so 400 becomes 700; the cap keeps heavy slots within GDI's
  // limit of 1000.
  int weight = slot.weight + (bold ? 300 : 0);
  if (weight > 1000) weight = 1000;
  BYTE pitch = VARIABLE_PITCH | FF_SWISS;
  char face[32];
  // Callers can write the slot directly, so the copy is terminated here whatever the slot holds.
  std::memcpy(face, slot.face, sizeof face);
  face[31] = 0;
  if ((index & 7) == 7) {
    pitch = FIXED_PITCH | FF_MODERN;
    // A face that is not fixed-pitch (or not installed) is cleared, so the
    // system picks a fixed font.
    LOGFONTA lf = {};
    lf.lfCharSet = DEFAULT_CHARSET;
    std::memcpy(lf.lfFaceName, face, sizeof face);
    int found = 0;
    EnumFontFamiliesExA(dc, &lf, FamilyPitch, reinterpret_cast<LPARAM>(&found), 0);
    if (found != 1) face[0] = 0;
  }
  // The right-to-left code pages draw their texts wide: the font of a
  // right-to-left item carries the script's charset, so the system maps
  // its glyphs from a face that has them.
  bool wide = UnicodeEditWindows();
  HFONT f;
  if (wide) {
    // Bit 6 matters only in this branch; otherwise it just gives the same font a second cache
    // entry.
    BYTE charset = (index & 64) ? static_cast<BYTE>(Display.codePage == 1256 ? ARABIC_CHARSET : HEBREW_CHARSET) : 0;
    wchar_t wideFace[32] = {};
    MultiByteToWideChar(CP_ACP, 0, face, -1, wideFace, 32);
    wideFace[31] = 0;
    f = CreateFontW(height, 0, 0, 0, weight, italic, underline, FALSE, charset, OUT_STRING_PRECIS,
                    CLIP_STROKE_PRECIS, DRAFT_QUALITY, pitch, wideFace);
  } else {
    f = CreateFontA(height, 0, 0, 0, weight, italic, underline, FALSE, 0, OUT_STRING_PRECIS, CLIP_STROKE_PRECIS,
                    DRAFT_QUALITY, pitch, face);
  }
  FontEntry& e = g_fonts[index];
  e.font = f;
  // Selected only for measuring; the previous font goes back at the end, and SelectFontIndex makes
  // its own selection.
  HGDIOBJ old = SelectObject(dc, f);
  SIZE s;
  TEXTMETRICA tm;
  bool measured = f && (wide ? GetTextExtentPoint32W(dc, L" ", 1, &s) : GetTextExtentPoint32A(dc, " ", 1, &s)) &&
                  GetTextMetricsA(dc, &tm);
  // If measuring fails, the requested height and a 2 pixel space are stored. The value is then
  // non-zero, so creation is not retried at each use.
  if (measured)
    e.metrics = (static_cast<uint32_t>(tm.tmHeight) << 16) | (static_cast<uint32_t>(s.cx) & 0xFFFF);
  else
    e.metrics = (static_cast<uint32_t>(height < 0 ? -height : height) << 16) | 2;
  SelectObject(dc, old);
}

}  // namespace

// If the font could not be created, dc keeps its current font and the fallback metrics are
// returned.
FontMetrics SelectFontIndex(uint32_t index, HDC dc) {
  index &= 0x7f;
  if (!g_fonts[index].metrics) CreateDisplayFont(index, dc);
  if (g_fonts[index].font) SelectObject(dc, g_fonts[index].font);
  return {static_cast<int>(g_fonts[index].metrics >> 16), static_cast<int>(g_fonts[index].metrics & 0xFFFF)};
}

// Shares the cache with SelectFontIndex: whichever reaches an index first creates the font with
// its own DC, and the other reuses it.
FontMetrics GetFontMetrics(uint32_t index) {
  index &= 0x7f;
  if (!g_fonts[index].metrics) CreateDisplayFont(index, MeasureDC());
  return {static_cast<int>(g_fonts[index].metrics >> 16), static_cast<int>(g_fonts[index].metrics & 0xFFFF)};
}

void DeleteFonts() {
  HDC dc = MeasureDC();
  // GDI does not delete a font that is selected in a DC, so the measuring DC is given a stock font
  // first.
  SelectObject(dc, GetStockObject(SYSTEM_FONT));
  for (FontEntry& e : g_fonts) {
    if (e.font) DeleteObject(e.font);
    e = {};
  }
}

// Read only when a font is created, so fonts cached under another factor keep their size unless
// the cache is exchanged or emptied.
int PrinterFontFactor = 0;

// Calling it again with the same set restores the earlier state. A new set must be zeroed first,
// as its contents become live cache entries.
void ExchangeFontCache(FontCacheSet& set) {
  for (int k = 0; k < 128; ++k) {
    std::swap(g_fonts[k].font, set.font[k]);
    std::swap(g_fonts[k].metrics, set.metrics[k]);
  }
}

// Acts on the set, not on the live cache. While the sets are exchanged it holds the screen's
// fonts, so swap back before deleting the printer's.
void DeleteFontSet(FontCacheSet& set) {
  for (int k = 0; k < 128; ++k) {
    if (set.font[k]) DeleteObject(set.font[k]);
    set.font[k] = nullptr;
    set.metrics[k] = 0;
  }
}

// Cached fonts were built from the old slots, so they are dropped and made again from the defaults
// on next use.
void ResetDefaultFonts() {
  DefaultSlots();
  DeleteFonts();
}

}  // namespace vorka
