// The program name at the front of a command line, as Windows writes it.
#pragma once

namespace vorka {

// Where the arguments start: after the program name, the one byte that ends
// an unquoted name (never the terminating NUL) and the blanks behind it.
const char* SkipProgramName(const char* commandLine);

}  // namespace vorka
