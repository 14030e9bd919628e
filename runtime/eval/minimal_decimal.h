// Decimal text in the evaluator core, over the decimal routines:
// leading digits modulo 2^32 and unsigned decimal output.
#pragma once
#include <cstdint>

#include "eval/value.h"

namespace vorka {
namespace standin {

// Leading decimal digits of [p, end) modulo 2^32; *digits gets their count.
uint32_t LeadingNumber(const Byte* p, const Byte* end, uint32_t* digits = nullptr);
// Writes n in decimal at out (bulk write checked); answers the end.
Byte* EmitDecimal(Byte* out, uint32_t n);

}  // namespace standin
}  // namespace vorka
