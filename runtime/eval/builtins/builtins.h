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
// Hue, saturation and lightness on the 0..240 scale to red, green, blue.
void HslToRgb(uint32_t hue, uint32_t saturation, uint32_t lightness, uint32_t rgb[3]);
}  // namespace vorka
