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
# Packing and the run share one Xvfb: the wineserver that the packer starts
# must already see the display the runtime's windows need.
# (winepath would start the wineserver outside it, so the path is spelled here.)
SOURCE_UNIX="$ROOT/examples/hello.vks.txt"
SOURCE="Z:${SOURCE_UNIX//\//\\}"
exec xvfb-run -a -s "-screen 0 1024x768x24" sh -c '
  pack="$1"; source="$2"; driver="$3"; shift 3
  wine "$pack" --digest hello.vks --source "$source" ||
    { echo "run.sh: packing the example codeset failed" >&2; exit 1; }
  rc=0; wine "$driver" Vorka.exe hello.vks "$@" || rc=$?
  wineserver -k 2>/dev/null; exit $rc' run.sh "$PACK" "$SOURCE" "$BUILD_DIR/testing/vtdriver.exe" "$@"
