#!/usr/bin/env bash
# Configures (once) and builds the whole tree with the cross toolchain.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${BUILD_DIR:-$ROOT/build}"
DEPS="${DEPS_DIR:-$BUILD/deps}"
# Configure every time: area folders appear as their code lands, and the
# top level only looks for them when it is configured.
mkdir -p "$BUILD"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchain-i686-mingw.cmake" \
    -DVORKA_DEPS="$DEPS" >"$BUILD/configure.log" 2>&1 || { cat "$BUILD/configure.log"; exit 1; }
cmake --build "$BUILD" -j"$(nproc)" -- -k 0
