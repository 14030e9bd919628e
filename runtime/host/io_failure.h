// What went wrong in the last file, pipe, network or set-file built-in: one
// record for all of them, reported by Zo. Each such built-in stores its own
// two letters and clears the flags when it starts; a failure ORs in its kind
// and keeps the platform's error code.
#pragma once
#include <cstdint>

namespace vorka {

struct IoFailureRecord {
  uint32_t word;     // high half: two-letter code; low half: failure flags
  uint32_t osError;
};
extern IoFailureRecord LastIoFailure;

void BeginIoBuiltin(const char code[2]);
void AddIoFailure(uint32_t flags, uint32_t osError);
inline uint32_t IoFailureFlags() { return LastIoFailure.word & 0xFFFF; }

constexpr uint32_t kIoOpenFailed = 1;     // a file could not be opened or created
constexpr uint32_t kIoBadContent = 2;     // set-file content could not be read or written
constexpr uint32_t kIoReadFailed = 3;     // a read from a file, pipe or standard input
constexpr uint32_t kIoNoTempFile = 4;     // an empty or temporary file could not be made
constexpr uint32_t kIoCacheFailed = 8;    // the set-file cache
constexpr uint32_t kIoLookupFailed = 9;   // a network name lookup

// How long an open or a delete goes on retrying a file that another process
// holds, in milliseconds (0: no retry).
extern uint32_t FileRetryLimit;
// The flags of every file opened for writing: FILE_ATTRIBUTE_NORMAL, or
// FILE_FLAG_WRITE_THROUGH after ZF with a value.
extern uint32_t WriteThroughFlag;

// The last file opened for reading (Zr) and for writing or appending (Zw),
// as normalised paths; the file built-ins keep them.
extern char LastReadFileName[521];
extern char LastWriteFileName[521];

}  // namespace vorka
