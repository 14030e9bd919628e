#!/usr/bin/env bash
# Runs CTest through Wine inside one Xvfb, with one warm wineserver for the
# whole run. Extra arguments go to ctest (for example -R <regex>).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${BUILD_DIR:-$ROOT/build}"
PFX="${WINE_PREFIX_DIR:-$BUILD/wineprefix}"
"$ROOT/tools/wine-prefix.sh" "$PFX"
if [ -z "${VORKA_IN_XVFB:-}" ]; then
  export VORKA_IN_XVFB=1
  exec xvfb-run -a -s "-screen 0 1024x768x24" "$0" "$@"
fi
export WINEPREFIX="$PFX" WINEDEBUG="${WINEDEBUG:--all}" WINEDLLOVERRIDES="mscoree,mshtml="
wineserver -p </dev/null >/dev/null 2>&1
wine cmd /c exit </dev/null >/dev/null 2>&1 || true
rc=0
ctest --test-dir "$BUILD" -j"${CTEST_JOBS:-8}" --output-on-failure --timeout 300 "$@" || rc=$?
wineserver -k </dev/null >/dev/null 2>&1 || true
exit $rc
