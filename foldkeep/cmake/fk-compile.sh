#!/bin/sh
# Compiler launcher for the library's objects: compiles, then moves the
# object's code into the section that FoldkeepCodeStart/End bracket.
set -e
"$@"
out=""
prev=""
for a in "$@"; do
  if [ "$prev" = "-o" ]; then out="$a"; fi
  prev="$a"
done
[ -n "$out" ] && i686-w64-mingw32-objcopy --rename-section '.text=.text$fkb' "$out"
