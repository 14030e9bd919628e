// Version texts of files and loaded modules: the four 16-bit parts of a
// file's fixed version, most significant first, joined by "." (8.16.1.0).
#pragma once
#include <cstdint>

#include "memory.h"

namespace vorka {

constexpr uint32_t kVersionTextLimit = 24;              // "65535.65535.65535.65535"
constexpr uint32_t kModuleVersionElementLimit = 260 + kVersionTextLimit + 8;

// The version text of the file at the zero-terminated path into out (at
// least kVersionTextLimit bytes); 0 for a folder, a missing file or one
// without version information.
uint32_t GetFileVersionText(const char* path, char* out);

// {letter|module path|version} (an empty version element when the file has
// none), or {letter|"Dll - ?"} when the module's path cannot be read, into
// out (at least kModuleVersionElementLimit bytes); answers the length.
uint32_t GetModuleVersionText(void* module, char letter, uint8_t* out);

// Qv: the version text of the path in the working value.
void FunQv(const uint8_t* value, uint32_t length, ReserveBuffer* answer);

}  // namespace vorka
