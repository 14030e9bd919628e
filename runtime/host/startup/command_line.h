// Splitting the runtime's command line: the program name, the start file and
// the first working value. Pure byte work on a zero-terminated text.
#pragma once
#include <cstdint>

#include "program_name.h"

namespace vorka {

// The start-file path for the arguments `rest`: the runtime folder and a
// backslash first unless the first word holds a backslash, then the first
// argument without its quotes. Writes at most capacity bytes (no NUL);
// answers the full length. *after gets the position behind the argument.
uint32_t BuildStartFilePath(const char* rest, const char* runtimeFolder, char* out, uint32_t capacity,
                            const char** after);

// The first working value: the text after the start-file argument with the
// blanks skipped, verbatim to its end.
const char* FirstWorkingValue(const char* afterArgument);

}  // namespace vorka
