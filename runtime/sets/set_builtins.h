// Registers the set built-ins QS, DS, FS, XS, GF, XF and SI.
#pragma once

namespace vorka {
void InstallSetBuiltins();
}
