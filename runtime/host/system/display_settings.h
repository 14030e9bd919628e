// Process-wide settings that programs give before the first window is laid
// out or shown, and that the display code reads: the code page and reading
// direction (Ix; its decimal-comma choice is DecimalCommaFlag of the
// evaluator's display state), the forced cursor (Ic), the display defaults
// (Id), the edit-control option word (Ie) and the hot key (Zy).
#pragma once
#include <cstdint>

#include "memory.h"

namespace vorka {

struct DisplaySettings {
  uint32_t codePage;        // 0 until Ix runs; 1252, 1256 or 1255
  bool rightToLeft;         // Ix "A" or "H"
  bool localeChosen;        // Ix ran in this evaluator start
  char forcedCursor;        // Ic: 0 none, 'H' help, 'W' wait
  // Id
  uint32_t mode;            // 0-7
  int32_t fadeStep;         // -1 no fade, 31, 63, 95
  bool fontOption1, fontOption2;
  int32_t colour;           // colour number, -1 none
  bool editFlag;            // kept across evaluator starts
  uint32_t spacing1, spacing2;  // 3-20
  uint32_t setting8;        // 3-10 or 20
  uint32_t alpha;           // 8-255
  // Ie
  uint32_t editOptions;     // 0-7
};
extern DisplaySettings Display;

// Set by the display once a window is laid out or shown; from then on the
// settings above can no longer change (error 51).
extern volatile long WindowRendered;

// Every evaluator start: the code page and the Ix flags are cleared (the
// character tables Ix chose stay), and every Id default but the edit flag
// returns.
void ResetDisplaySettings();

// The hot key of Zy: key number (0 none) and the kept handler list.
uint32_t HotKeyNumber();
const uint8_t* HotKeyHandlers(uint32_t* length);

// Asks the main window to set its cursor again (Ic changed the forced one).
extern void (*CursorChangedHook)();

void FunIx(const uint8_t* value, uint32_t length, ReserveBuffer* answer);
void FunIc(const uint8_t* value, uint32_t length, ReserveBuffer* answer);
void FunId(const uint8_t* value, uint32_t length, ReserveBuffer* answer);
void FunIe(const uint8_t* value, uint32_t length, ReserveBuffer* answer);
void FunZy(const uint8_t* value, uint32_t length, ReserveBuffer* answer);

}  // namespace vorka
