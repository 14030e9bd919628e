/*
 * Holds the shared I/O failure record and file settings; a built-in resets the record first, then
 * its failures accumulate there.
 */
#include "io_failure.h"

#include <windows.h>

namespace vorka {

IoFailureRecord LastIoFailure = {0, 0};
char LastReadFileName[521];
char LastWriteFileName[521];
uint32_t FileRetryLimit = 0;
uint32_t WriteThroughFlag = FILE_ATTRIBUTE_NORMAL;

void BeginIoBuiltin(const char code[2]) {
  // Plain assignment also clears the old flags: "Gt" gives 0x47740000.
  LastIoFailure.word = (static_cast<uint32_t>(static_cast<uint8_t>(code[0])) << 24) |
                       (static_cast<uint32_t>(static_cast<uint8_t>(code[1])) << 16);
  LastIoFailure.osError = 0;
}

void AddIoFailure(uint32_t flags, uint32_t osError) {
  LastIoFailure.word |= flags & 0xFFFF;
  // A zero code leaves an earlier failure's code standing.
  if (osError) LastIoFailure.osError = osError;
}

}  // namespace vorka
