#!/usr/bin/env bash
# Builds and runs every benchmark under Wine. Each prints ratios against a
# reference measured in the same run; nothing here is a pass/fail test.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
if [ -z "${VORKA_SKIP_SETUP:-}" ]; then "$ROOT/tools/setup.sh"; fi
"$ROOT/tools/build.sh" >/dev/null
PFX="$BUILD_DIR/wineprefix"
"$ROOT/tools/wine-prefix.sh" "$PFX"
# The runtime needs a display even for programs that open no window.
if [ -z "${VORKA_IN_XVFB:-}" ]; then
  export VORKA_IN_XVFB=1 VORKA_SKIP_SETUP=1
  exec xvfb-run -a -s "-screen 0 1024x768x24" "$0" "$@"
fi
export WINEPREFIX="$PFX" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
found=0
for exe in $(find "$BUILD_DIR/bench" -name '*.exe' 2>/dev/null | sort); do
  found=1
  echo "== $(basename "$exe")"
  (cd "$(dirname "$exe")" && wine "$exe" "$@" </dev/null)
done
[ "$found" = 1 ] || echo "no benchmarks built"
wineserver -k >/dev/null 2>&1 || true
