// The locale library "Kxlocale.dll" beside the runtime: Il chooses the
// locale (loaded in the background the first time), Lt translates texts of
// the program's user interface through it.
#pragma once
#include <cstdint>

namespace vorka {

// The folder of the library: the runtime's own folder, no trailing backslash.
// Read at each load.
extern const char* LocaleLibraryFolder;

// Built-ins on the working value.
void FunIl(uint32_t slot);
void FunLt(uint32_t slot);

// Shut-down: forgets the locale and frees the library (a library still
// inside a background load stays mapped to the end of the process).
void LocaleDllFree();

// Il's kept list as reports show it (the bytes Il nil answers); answers the
// length, 0 when there is none or it does not fit. Never raises.
uint32_t LocaleArgumentsAnswer(uint8_t* out, uint32_t capacity);

}  // namespace vorka
