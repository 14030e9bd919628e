// Compiled code back to source text, for error reports, until the text
// conversion routines land.
#pragma once
#include <cstdint>

#include "eval/value.h"

namespace vorka {
namespace standin {

// Converts [code, code + length) into at most outSize bytes at out; answers
// the number written.
uint32_t CodeToSourceText(const Byte* code, uint32_t length, char* out, uint32_t outSize);

}  // namespace standin
}  // namespace vorka
