#!/bin/sh
# A test plug-in exports each entry once, at the ordinal its .def gives: the
# ordinals listed in $2 (space separated) and no others, and only undecorated
# names (no Name@N duplicates under extra ordinals).
set -e
dll="$1"
expected="$2"
dump=$(i686-w64-mingw32-objdump -p "$dll")
ordinals=$(echo "$dump" | sed -n 's/^\s*\[ *[0-9]*\] +base\[ *\([0-9]*\)\].*/\1/p' | tr '\n' ' ' | sed 's/ $//')
if [ "$ordinals" != "$expected" ]; then
  echo "$dll exports ordinals '$ordinals', expected '$expected'"
  exit 1
fi
if echo "$dump" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | grep -q '@'; then
  echo "$dll has a decorated export name"
  exit 1
fi
echo "$dll: ordinals $ordinals"
