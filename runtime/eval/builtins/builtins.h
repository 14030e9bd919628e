// The value built-in families: text conversion (second letter A), encode and
// decode (E and I), list and value (V), the display offsets (DB, HB, TB) and
// the display-code tokens. Each Install registers its family's codes in the
// built-in table; the evaluator's start calls all of them.
#pragma once
#include <cstdint>

namespace vorka {

void InstallTextBuiltins();
void InstallEncodeBuiltins();
void InstallListBuiltins();
void InstallDisplayOffsetBuiltins();
void InstallDisplayTokenBuiltins();

inline void InstallValueBuiltins() {
  InstallTextBuiltins();
  InstallEncodeBuiltins();
  InstallListBuiltins();
  InstallDisplayOffsetBuiltins();
  InstallDisplayTokenBuiltins();
}

}  // namespace vorka

namespace vorka {
// A MixedColor word: bit 31 set, red in bits 5-12, green 14-21, blue 23-30,
// bits 4, 13 and 22 set.
uint32_t PackMixedColor(uint32_t red, uint32_t green, uint32_t blue);
constexpr uint32_t kMixedColorBase = 0x80402010u;
// Colour cells: a MixedColor, kColorIndexCell + index (0..71), transparent.
constexpr uint32_t kColorIndexCell = 0x40404080u;
constexpr uint32_t kTransparentCell = 0xFFFFFFFFu;
// A MixedColor as 0x00BBGGRR.
uint32_t UnpackMixedColor(uint32_t cell);
// A colour-list text as cells and list bytes written from out, which has
// room for four bytes per input byte; *outEnd the end written. Answers the
// number of terms, counting terms cut short, which give no cell.
uint32_t ParseMixedColors(const uint8_t* p, const uint8_t* end, uint8_t* out, uint8_t** outEnd);
// The first cell a colour-list text gives; false when it gives none.
bool FirstColourCell(const uint8_t* p, const uint8_t* end, uint32_t* cell);
// Hue, saturation and lightness on the 0..240 scale to red, green, blue.
void HslToRgb(uint32_t hue, uint32_t saturation, uint32_t lightness, uint32_t rgb[3]);
}  // namespace vorka
