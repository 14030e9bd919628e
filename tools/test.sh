#!/usr/bin/env bash
# Sets everything up, builds, and runs every test under Wine.
# Extra arguments go to ctest. VORKA_SKIP_SETUP=1 skips the package and
# dependency step (for quick reruns on a machine that already has them).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
if [ -z "${VORKA_SKIP_SETUP:-}" ]; then "$ROOT/tools/setup.sh"; fi
build_rc=0
"$ROOT/tools/build.sh" || build_rc=$?
if [ "$build_rc" != 0 ]; then
  # In CI a broken build is the answer. On a workstation, run whatever built
  # so one broken area does not hide the state of the others.
  if [ -n "${CI:-}" ]; then exit "$build_rc"; fi
  echo "test.sh: the build failed (see above); running the tests that built" >&2
fi
test_rc=0
"$ROOT/tools/wine-ctest.sh" "$@" || test_rc=$?
if [ "$build_rc" != 0 ]; then exit "$build_rc"; fi
exit "$test_rc"
