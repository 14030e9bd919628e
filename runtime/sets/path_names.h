// Names of set files: the normalised byte name that Zg, Zx and Zp report,
// and the long wide path the file calls get.
#pragma once
#include <cstdint>

namespace vorka {

constexpr uint32_t kSetPathBytes = 520;
constexpr uint32_t kLongPathChars = 2048;

// '/' becomes '\', quotes are dropped; false when the result would exceed
// 520 bytes (the name is then refused rather than cut to another file's).
bool NormalizeSetPath(const uint8_t* name, uint32_t length, char out[kSetPathBytes + 1]);
// Absolute wide path with the long-path prefix; an encrypted-file prefix in
// front of the name is kept in front of the result.
bool MakeLongWidePath(const char* path, wchar_t* out, uint32_t capacity);

}  // namespace vorka
