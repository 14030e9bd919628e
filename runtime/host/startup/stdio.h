// The runtime's connection to its standard handles and the writers Px, Pr.
#pragma once
#include <windows.h>

#include <cstdint>

namespace vorka {

// 0 not connected; -1 handles passed by the parent or the parent's console;
// 1 a console of our own.
extern volatile LONG ConsoleState;
// Input, output, error; INVALID_HANDLE_VALUE (-1) until taken.
extern HANDLE StdHandles[3];

void ResetStdHandles();
void AttachStdConsole();
// Writes [start, end) (CR LF for an empty range) to standard output (which 1)
// or standard error (which 2); false when the handle is missing or a write fails.
bool WriteStdout(int which, const uint8_t* start, const uint8_t* end);

void FunPx();
void FunPr();

}  // namespace vorka
