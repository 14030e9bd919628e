// The launcher program. Its own command line is never read: everything it
// passes on comes from where its file lies and who started it.
#include "launcher.h"

int wmain() { return static_cast<int>(plix::runLauncher(GetModuleFileNameW)); }
