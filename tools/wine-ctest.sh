#!/usr/bin/env bash
# Runs CTest through Wine inside one Xvfb, with one warm wineserver for the
# whole run. Extra arguments go to ctest (for example -R <regex>).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${BUILD_DIR:-$ROOT/build}"
PFX="${WINE_PREFIX_DIR:-$BUILD/wineprefix}"
# The encrypted-file library's own tests check session-wide tables that every
# runtime and plug-in of the other tests joins: they run in a prefix of their
# own (its own wineserver, so its own session), named in their ENVIRONMENT.
ISOLATED="$BUILD/wineprefix-foldkeep"
"$ROOT/tools/wine-prefix.sh" "$PFX"
"$ROOT/tools/wine-prefix.sh" "$ISOLATED"
if [ -z "${VORKA_IN_XVFB:-}" ]; then
  export VORKA_IN_XVFB=1
  exec xvfb-run -a -s "-screen 0 1024x768x24" "$0" "$@"
fi
export WINEPREFIX="$PFX" WINEDEBUG="${WINEDEBUG:--all}" WINEDLLOVERRIDES="mscoree,mshtml="
# Every run starts with empty temporary folders: what earlier runs left there
# (packed programs, test folders) would otherwise pile up, and the shell's
# folder dialogs list the temporary folder's neighbours.
for p in "$PFX" "$ISOLATED"; do
  for t in "$p"/drive_c/users/*/Temp; do [ -d "$t" ] && find "$t" -mindepth 1 -delete 2>/dev/null || true; done
done
wineserver -p </dev/null >/dev/null 2>&1
wine cmd /c exit </dev/null >/dev/null 2>&1 || true
WINEPREFIX="$ISOLATED" wineserver -p </dev/null >/dev/null 2>&1
WINEPREFIX="$ISOLATED" wine cmd /c exit </dev/null >/dev/null 2>&1 || true
rc=0
LOG="$BUILD/ctest-last.log"
set +e
# A test that fails is run once more: under load Wine 8.0 rarely leaves a
# process start hanging (seen once in several full runs), which would
# otherwise fail a run whose code is sound. Both attempts show in the log.
ctest --test-dir "$BUILD" -j"${CTEST_JOBS:-8}" --output-on-failure --timeout 150 --repeat until-pass:2 "$@" 2>&1 \
  | tee "$LOG"
rc=${PIPESTATUS[0]}
set -e
wineserver -k </dev/null >/dev/null 2>&1 || true
WINEPREFIX="$ISOLATED" wineserver -k </dev/null >/dev/null 2>&1 || true
# CTest lists skipped tests after its summary; end with one plain line that
# counts the whole run.
summary=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$LOG" | tail -1 || true)
if [ -n "$summary" ]; then
  total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$summary")
  failed=$(sed -E 's/.*passed, ([0-9]+) tests failed.*/\1/' <<<"$summary")
  skipped=$(grep -cE '^\s*[0-9]+ - .*\(Skipped\)$' "$LOG" || true)
  echo "$((total - failed - skipped)) passed, $failed failed, $skipped skipped"
fi
exit $rc
