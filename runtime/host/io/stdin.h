// Standard input: the line reader of Gt, the byte count of Gp, and Gx with
// its reader thread, which reads while the program goes on and wakes the
// evaluator with event 271 when the bytes are there.
#pragma once
#include <cstdint>

namespace vorka {

constexpr uint32_t kEventStdinRead = 271;
constexpr uint32_t kStdinLineLimit = 4096;
constexpr uint32_t kStdinRequestLimit = 65536;

// The bytes waiting on standard input in decimal as the working value;
// empty without standard input, or on failure (recorded).
void PeekPipeBytes();
// One line of standard input as the working value, without its line end;
// empty at the end of input or on failure (recorded).
void ReadStdinBlock();

void FunGt(uint32_t);
void FunGp(uint32_t);
void FunGx(uint32_t);

}  // namespace vorka
