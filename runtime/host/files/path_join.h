// Joining a folder and a name as the folder built-ins join them. Pure byte
// work, so the dump writer, the child start and set storage use it as well.
#pragma once
#include <cstdint>

namespace vorka {

// folder + one '\' + name, written at `out` (room for strlen(folder) + 1 +
// the name's length); a leading '\' or '/' of the name is dropped, '/' in
// the name becomes '\', no '\' is added after a folder that ends with one or
// before an empty name. The name may lie where the answer goes. Answers the
// end of what was written (no terminating zero).
uint8_t* AppendPathName(const char* folder, const uint8_t* name, const uint8_t* nameEnd, uint8_t* out);

// The same for a zero-terminated name, answered zero-terminated in `out` of
// `capacity` bytes; false (out empty) when it does not fit.
bool AppendPathName(const char* folder, const char* name, char* out, uint32_t capacity);

}  // namespace vorka
