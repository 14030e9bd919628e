#!/usr/bin/env bash
# Sets everything up, builds, and runs every test under Wine.
# Extra arguments go to ctest. VORKA_SKIP_SETUP=1 skips the package and
# dependency step (for quick reruns on a machine that already has them).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
if [ -z "${VORKA_SKIP_SETUP:-}" ]; then "$ROOT/tools/setup.sh"; fi
"$ROOT/tools/build.sh"
exec "$ROOT/tools/wine-ctest.sh" "$@"
