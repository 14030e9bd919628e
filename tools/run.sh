#!/usr/bin/env bash
# Sets up, builds, and runs Vorka.exe on the example start codeset under Wine
# inside Xvfb. The codeset is packed from examples/hello.vks.txt by vorka_pack
# (a Windows program, so under Wine too) into the runtime folder. The runtime is started through the test driver so that what
# the program writes to its standard output shows here. Extra arguments are
# handed to the program as its command-line tail.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
if [ -z "${VORKA_SKIP_SETUP:-}" ]; then "$ROOT/tools/setup.sh"; fi
# Another area failing to build need not stop the example; a missing runtime does.
"$ROOT/tools/build.sh" || echo "run.sh: the build failed (see above); running what built" >&2
PACK="$BUILD_DIR/runtime/sets/tools/vorka_pack.exe"
[ -f "$BUILD_DIR/runtime/Vorka.exe" ] || { echo "run.sh: Vorka.exe was not built" >&2; exit 1; }
[ -f "$PACK" ] || { echo "run.sh: vorka_pack.exe was not built" >&2; exit 1; }
PFX="${WINE_PREFIX_DIR:-$BUILD_DIR/wineprefix}"
"$ROOT/tools/wine-prefix.sh" "$PFX"
export WINEPREFIX="$PFX" WINEDEBUG="${WINEDEBUG:--all}" WINEDLLOVERRIDES="mscoree,mshtml="
cd "$BUILD_DIR/runtime"
wine "$PACK" --digest hello.vks --source "$(winepath -w "$ROOT/examples/hello.vks.txt")" ||
  { echo "run.sh: packing the example codeset failed" >&2; exit 1; }
exec xvfb-run -a -s "-screen 0 1024x768x24" \
  wine "$BUILD_DIR/testing/vtdriver.exe" Vorka.exe hello.vks "$@"
