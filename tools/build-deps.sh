#!/usr/bin/env bash
# Cross-builds the third-party libraries as static i686 libraries from
# Debian's source packages into $DEPS (default build/deps). One stamp file per
# library, so a second run costs nothing.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${BUILD_DIR:-$ROOT/build}"
DEPS="${DEPS_DIR:-$BUILD/deps}"
SRC="$DEPS/src"
HOST=i686-w64-mingw32
mkdir -p "$DEPS" "$SRC"
JOBS="$(nproc)"
TOOLCHAIN="$ROOT/cmake/toolchain-i686-mingw.cmake"

fetch() { # fetch <source package> <glob of unpacked folder>
  local pkg="$1" dir
  dir=$(ls -d "$SRC"/$2 2>/dev/null | head -1 || true)
  if [ -z "$dir" ]; then
    (cd "$SRC" && apt-get source -qq "$pkg" >/dev/null 2>&1) || {
      echo "apt-get source $pkg failed" >&2; exit 1; }
    dir=$(ls -d "$SRC"/$2 | head -1)
  fi
  echo "$dir"
}

cmake_lib() { # cmake_lib <name> <source dir> <cmake args...>
  local name="$1" dir="$2"; shift 2
  rm -rf "$SRC/build-$name"
  cmake -S "$dir" -B "$SRC/build-$name" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DVORKA_DEPS="$DEPS" \
    -DCMAKE_INSTALL_PREFIX="$DEPS" -DCMAKE_POSITION_INDEPENDENT_CODE=OFF "$@" >"$SRC/$name.log" 2>&1 \
    || { tail -30 "$SRC/$name.log"; exit 1; }
  cmake --build "$SRC/build-$name" -j"$JOBS" >>"$SRC/$name.log" 2>&1 || { tail -30 "$SRC/$name.log"; exit 1; }
  cmake --install "$SRC/build-$name" >>"$SRC/$name.log" 2>&1 || { tail -30 "$SRC/$name.log"; exit 1; }
}

stamp() { [ -f "$DEPS/.stamp-$1" ]; }
done_() { touch "$DEPS/.stamp-$1"; echo "deps: $1 ready"; }

# zlib: Debian's MinGW package is enough; copy it so the prefix is complete.
if ! stamp zlib; then
  mkdir -p "$DEPS/include" "$DEPS/lib"
  cp /usr/$HOST/include/zlib.h /usr/$HOST/include/zconf.h "$DEPS/include/"
  cp /usr/$HOST/lib/libz.a "$DEPS/lib/libz.a"
  done_ zlib
fi

if ! stamp libpng; then
  d=$(fetch libpng1.6 'libpng1.6-*')
  cmake_lib libpng "$d" -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF \
    -DPNG_EXECUTABLES=OFF -Dld-version-script=OFF -DZLIB_USE_STATIC_LIBS=ON
  done_ libpng
fi

if ! stamp libjpeg; then
  d=$(fetch libjpeg-turbo 'libjpeg-turbo-*')
  cmake_lib libjpeg "$d" -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_TURBOJPEG=OFF \
    -DWITH_JPEG8=ON -DWITH_SIMD=OFF -DCMAKE_INSTALL_LIBDIR="$DEPS/lib" -DCMAKE_INSTALL_INCLUDEDIR="$DEPS/include"
  done_ libjpeg
fi

if ! stamp libtiff; then
  d=$(fetch tiff 'tiff-4*')
  cmake_lib libtiff "$d" -DBUILD_SHARED_LIBS=OFF -Dtiff-tools=OFF -Dtiff-tests=OFF \
    -Dtiff-contrib=OFF -Dtiff-docs=OFF -Dcxx=OFF -Djbig=OFF -Dlzma=OFF -Dzstd=OFF \
    -Dwebp=OFF -Dlerc=OFF -Dlibdeflate=OFF -Dzlib=ON -Djpeg=ON -DZLIB_USE_STATIC_LIBS=ON \
    -DJPEG_INCLUDE_DIR="$DEPS/include" -DJPEG_LIBRARY="$DEPS/lib/libjpeg.a"
  done_ libtiff
fi

# SQLite: the amalgamation is generated natively; the project compiles it
# itself (third_party/sqlite) with its own options header, so only the
# generated sources are installed here.
if ! stamp sqlite; then
  d=$(fetch sqlite3 'sqlite3-3*')
  if [ ! -f "$d/bld/sqlite3.c" ]; then
    mkdir -p "$d/bld"
    (cd "$d/bld" && ../configure --disable-tcl >"$SRC/sqlite.log" 2>&1 && make -j"$JOBS" sqlite3.c sqlite3.h >>"$SRC/sqlite.log" 2>&1) \
      || { tail -30 "$SRC/sqlite.log"; exit 1; }
  fi
  mkdir -p "$DEPS/sqlite"
  cp "$d/bld/sqlite3.c" "$d/bld/sqlite3.h" "$DEPS/sqlite/"
  # The internal declarations (everything up to the end of sqliteInt.h), so
  # that the B-tree layer can be called from the project's own C shim.
  python3 - "$DEPS/sqlite" <<'PY'
import sys, re
d = sys.argv[1]
src = open(d + "/sqlite3.c", encoding="latin-1").read()
end = src.index("/************** End of sqliteInt.h")
head = src[:end]
# Replace the inlined copy of sqlite3.h with an include.
b = head.index("/************** Include sqlite3.h in the middle of sqliteInt.h")
e = head.index("/************** Continuing where we left off in sqliteInt.h", b)
head = head[:b] + '#include "sqlite3.h"\n' + head[e:]
open(d + "/sqlite_internal.h", "w", encoding="latin-1").write(
  "/* generated from the amalgamation */\n#ifndef VORKA_SQLITE_INTERNAL_H\n#define VORKA_SQLITE_INTERNAL_H\n"
  "#define SQLITE_PRIVATE extern\n" + head + "\n#endif\n")
PY
  done_ sqlite
fi
# ZBar: only unpacked here; the project's CMake compiles its library sources
# into libzbar-0.dll (third_party/zbar), which takes a few seconds.
if ! stamp zbar; then
  fetch zbar 'zbar-0.*' >/dev/null
  done_ zbar
fi
echo "deps: all ready in $DEPS"
