/*
 * Keeps the texts of the numbered errors in one writable character block and finds a text by
 * walking over the terminators before it. ErrorText does the walk; SetParameterErrorMark uses it
 * to reach the text of error 99 and overwrites one character there, so later reads of that text
 * show the new mark. The position of a text is its only link to its number, so an entry taken out
 * or put in the middle renumbers all that follow. That is why unused numbers keep an empty text.
 */
#include "errors.h"

#include <cstring>

namespace vorka {

// One block of NUL-terminated texts: error N is the text after N terminators.
// Writable: the parameter error names its parameter inside its own text.
static char kErrorMessageTable[] =
    "No error exists\0"  // 0
    "Function does not exist\0"  // 1
    "Expression is invalid\0"  // 2
    "Working value is not a list\0"  // 3
    "Function does not support this value\0"  // 4
    "Subexpression missing terminating parentheses\0"  // 5
    "List expression missing terminating brace\0"  // 6
    "IF statement missing terminating brace\0"  // 7
    "DO statement missing terminating brace\0"  // 8
    "Stack protect expression missing terminating bracket\0"  // 9
    "Apply to all expression missing terminating bracket\0"  // 10
    "The system could not find next/last item in a list\0"  // 11
    "Inline list is malformed\0"  // 12
    "Internal list is malformed\0"  // 13
    "Improper put\0"  // 14
    "Improper put to variable list\0"  // 15
    "Member not found in codeset\0"  // 16
    "Codeset could not be loaded\0"  // 17
    "Listset could not be loaded\0"  // 18
    "Listset could not be written to file\0"  // 19
    "Function invalid for this member\0"  // 20
    "Listmember is undefined\0"  // 21
    "Toolset is undefined\0"  // 22
    "Toolset member is undefined\0"  // 23
    "Toolset expansion has reached its max\0"  // 24
    "Toolset name, member, or its defintion is too long\0"  // 25
    "Toolset name must begin with lower alpha\0"  // 26
    "Toolset delay mechanism is corrupt\0"  // 27
    "Toolset is already loaded\0"  // 28
    "Lower listset open/close are not balanced\0"  // 29
    "Upper listset open/close are not balanced\0"  // 30
    "Opened listset stack is full\0"  // 31
    "File reading open stack is full\0"  // 32
    "File writing open stack is full\0"  // 33
    "Directory search stack is full\0"  // 34
    "Opened listset stack is empty\0"  // 35
    "Set has not been opened\0"  // 36
    "Set is not allowed to be opened for this operation\0"  // 37
    "Set has not been created\0"  // 38
    "Code member not terminated by semicolon\0"  // 39
    "Current item in list is atomic\0"  // 40
    "Listmember is pointing outside its scope\0"  // 41
    "The set is a system set and does not allow this operation\0"  // 42
    "Set exists on the opened stack\0"  // 43
    "Listmember is currently opened\0"  // 44
    "Listmember is no longer opened\0"  // 45
    "File size is too large\0"  // 46
    "Display image is wider than 65535 pixels\0"  // 47
    "Display image is taller than 2GB pixels\0"  // 48
    "Matrix cannot support more than 256 columns\0"  // 49
    "Function is only allowed after window is rendered\0"  // 50
    "Function is not allowed once window is rendered\0"  // 51
    "Function is not allowed with the current window/region type\0"  // 52
    "Function is not allowed with an active edit control\0"  // 53
    "Child window of higher order already present\0"  // 54
    "Textbox value is too large or missing buffer\0"  // 55
    "System failed to create proper window\0"  // 56
    "Internal Vorka system error\0"  // 57
    "Other object value (@OO) not a valid list\0"  // 58
    "The data stack has overflowed\0"  // 59
    "File or connection is not opened\0"  // 60
    "File or connection is already opened\0"  // 61
    "Directory has not been opened\0"  // 62
    "File pointer could not be moved as requested\0"  // 63
    "Write file operation failed\0"  // 64
    "Read file operation failed\0"  // 65
    "File operation expects a list format\0"  // 66
    "Directory lookup failed\0"  // 67
    "Listmember cannot be greater than 65535\0"  // 68
    "Code set could not be written to disk\0"  // 69
    "System could not create its heap\0"  // 70
    "Heap Memory request failure\0"  // 71
    "Memory request failure\0"  // 72
    "Function can only be executed once per instance\0"  // 73
    "Function only supported from ZARN IPL\0"  // 74
    "Dll has not been loaded\0"  // 75
    "Failed to load address for dll function\0"  // 76
    "Failed to load the dll as a library function\0"  // 77
    "Dll returned a value to indicate a hard failure\0"  // 78
    "Dll version does not run with this Vorka version\0"  // 79
    "System could not create a supporting resource\0"  // 80
    "Dll function name is too long\0"  // 81
    "Dll function name can only use alphanumeric or \"_\"\0"  // 82
    "Dll extended function name or modifier is improper\0"  // 83
    "Toolset name or member can only use alphanumeric or \"_\"\0"  // 84
    "Wild member stack is full or unbalanced\0"  // 85
    "Dll already in use\0"  // 86
    "Process was not attending to a critical response (@QZ)\0"  // 87
    "Proxy codemember must point to valid {set,member}\0"  // 88
    "Pixel map color exceeds the color index\0"  // 89
    "Asynchronous STDIN reader thread could not acknowledge\0"  // 90
    "The thread attempting to notify is out of range\0"  // 91
    "The function is only allowed in the boss thread\0"  // 92
    "The dll has not be implemented for this environment\0"  // 93
    "The set is shared and does not allow this operation\0"  // 94
    "The member is atomic and does not allow this operation\0"  // 95
    "System cannot create a mutex object\0"  // 96
    "System is in a special mode which does not allow this operation\0"  // 97
    "Member type is invalid for this operation\0"  // 98
    "Parameter \"#\" within this function is invalid\0"  // 99
    "ZARN Display parse mismatch/unexpected argument(s)\0"  // 100
    "ZARN Missing accelerator cast\0"  // 101
    "ZARN Window management error (see Qaltool.log)\0"  // 102
    "ZARN Cache management error (see Qaltool.log)\0"  // 103
    "ZARN Region management error (see Qaltool.log)\0"  // 104
    "ZARN Dll interface error (see Qaltool.log)\0"  // 105
    "ZARN Could not register thread with Qaltool.dll\0"  // 106
    "ZARN Missing or invalid argument for ZARN function\0"  // 107
    "\0"  // 108
    "\0"  // 109
    "System cannot launch locale setup thread\0"  // 110
    "Mixed color attribute not valid\0"  // 111
    "\0"  // 112
    ;

// Changes one character in place, so the length of the text, and with it the position of each
// later text, stays the same. The mark must not be NUL: that would split the text in two and shift
// the numbers above 99 by one. The change lasts until the next call. ErrorText returns a const
// pointer, but the table behind it is writable, which is what makes the cast valid.
void SetParameterErrorMark(char mark) {
  // The mark stands between the quotes of error 99's text.
  char* text = const_cast<char*>(ErrorText(99));
  // Finds the opening quote, not the # sign, so the search still works after an earlier call has
  // replaced the # with another character.
  char* quote = strchr(text, '"');
  // Writes only when exactly one character stands between two quotes. The test of quote[1] comes
  // first so that quote[2] is not read past the end of the text.
  if (quote && quote[1] && quote[2] == '"') quote[1] = mark;
}

// Returns a pointer into the table itself: the caller must not free it, and the text of error 99
// can change under a pointer that was kept. The cost grows with the number, which matters little
// on an error path.
const char* ErrorText(uint32_t number) {
  // The walk has no end test of its own, so this bound is what keeps it inside the table.
  // kLastErrorNumber must therefore not exceed the number of the last entry.
  if (number > kLastErrorNumber) return "";
  const char* p = kErrorMessageTable;
  // Each step skips one text and its NUL. For number 2 it skips 15 + 1 bytes and then 23 + 1, so p
  // ends at byte 40, the start of "Expression is invalid". Number 0 takes no step.
  for (uint32_t i = 0; i < number; ++i) p += strlen(p) + 1;
  return p;
}

}  // namespace vorka
