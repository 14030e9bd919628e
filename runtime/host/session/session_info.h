// The session-information module ("Tarvisk"): is this a terminal server,
// and what is the name of the client machine the user sits at. Exported by
// the runtime executable (ordinals 1-3) for outside programs, which call it
// in an executable whose start-up never ran for them: the module uses no
// runtime state, no static construction and nothing of the C++ runtime.
#pragma once
#include <cstdint>

extern "C" {
// The client name's length in bytes with its terminator, or -1; a name
// longer than size is cut to size - 1 bytes (and terminated), the answer
// still its full length.
int32_t __attribute__((stdcall)) SIIsClientName(char* buffer, uint32_t size);
// As SIIsClientName; stores through source (when not null) where the name
// came from: 0 computer name, 1 terminal services, 2 virtual-desktop
// client, 3 the Wfapi.dll session API.
int32_t __attribute__((stdcall)) SIIsClientNameSource(char* buffer, uint32_t size, int32_t* source);
// 0 not a terminal server; 1 a terminal server, the session remote or of
// unknown kind; 2 a terminal server, the session its console.
int32_t __attribute__((stdcall)) SIIsTerminalServices();
}

namespace vorka {

// Where the module's code lies (fault reports name it as module 30).
uintptr_t SessionInfoCodeStart();
uintptr_t SessionInfoCodeEnd();

}  // namespace vorka
