// The session-information exports of the runtime executable Vorka.exe:
// stdcall, exported under their decorated names at ordinals 1-3 (4-30 are
// kept for the record-set engine's exported interface).
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The client name's length in bytes with its terminator, or -1; a name
// longer than size is cut to size - 1 bytes (and terminated), the answer
// still its full length.
int32_t __attribute__((stdcall)) SIIsClientName(char* buffer, uint32_t size);  // @1
// As SIIsClientName; stores through source (when not null) where the name
// came from: 0 computer name, 1 terminal services, 2 virtual-desktop
// client, 3 the Wfapi.dll session API.
int32_t __attribute__((stdcall)) SIIsClientNameSource(char* buffer, uint32_t size, int32_t* source);  // @2
// 0 not a terminal server; 1 a terminal server, the session remote or of
// unknown kind; 2 a terminal server, the session its console.
int32_t __attribute__((stdcall)) SIIsTerminalServices(void);  // @3

#ifdef __cplusplus
}
#endif
