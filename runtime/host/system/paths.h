// Paths from program text for the platform's file calls, and small wrappers
// of platform calls with the runtime's conventions. A path is the program's
// bytes; 520 bytes or more is refused (the empty result makes the file call
// that follows fail with the platform's own error).
#pragma once
#include <cstdint>

namespace vorka {

constexpr uint32_t kPathLimit = 520;

// What a '/' in a path becomes: 0 keeps it; kSlashToBackslash turns it into
// '\'; any other value names a code member (codeset << 16 | member) that runs
// once at the first '/' of a conversion, after which it is turned into '\'.
constexpr uint32_t kSlashToBackslash = 0xFFFFFFFFu;
extern uint32_t SlashHookWord;
// Runs the hook member (installed by the runtime; the member runs with the
// hook word 0, so its own paths do not call it again).
extern void (*RunSlashHookMember)(uint32_t codeset, uint32_t member);

// ANSI form, NUL-terminated, into out (at least kPathLimit bytes): quotes
// dropped, '/' by the hook word, one trailing separator dropped. Answers the
// length; 0 for a refused path.
uint32_t NormalizePath(const uint8_t* start, const uint8_t* end, char* out);

// Wide form for the wide file calls, NUL-terminated: "\\?\UNC\" for a path
// that starts with '\', "\\?\" for every other one, relative paths resolved
// against the current folder first (the long-path form takes only full
// paths), the encrypted-file prefix kept in front of the full path. Answers
// the byte length without the terminator; 0 for a refused path.
uint32_t MakeLongPathW(const uint8_t* start, const uint8_t* end, wchar_t* out, uint32_t capacity);

// (length * factor + 128) >> 8 in 1/256 units; factor 1 means unscaled.
extern uint32_t DisplayFactor;
uint32_t ScaleByDisplayFactor(uint32_t length);

// A duplicate with the same access that children do not inherit; the handle
// given is closed. Error 80 when the platform refuses.
void* DuplicateOwnHandle(void* handle);

// WM_TIMECHANGE to every top-level window, without waiting for them.
void BroadcastTimeChange();

// Waits at most 5000 ms for the display mutex: 99 when it is owned (an
// abandoned wait included), 1 when the wait timed out or failed, in which
// case the caller skips its update.
uint32_t WaitDisplayMutex(void* mutex);

}  // namespace vorka
