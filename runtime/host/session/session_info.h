// The session-information module ("Tarvisk"): is this a terminal server,
// and what is the name of the client machine the user sits at. Exported by
// the runtime executable (ordinals 1-3) for outside programs, which call it
// in an executable whose start-up never ran for them: the module uses no
// runtime state, no static construction and nothing of the C++ runtime.
#pragma once
#include <cstdint>

#include "vorka/session_info.h"

namespace vorka {

// Where the module's code lies (fault reports name it as module 30).
uintptr_t SessionInfoCodeStart();
uintptr_t SessionInfoCodeEnd();

}  // namespace vorka
