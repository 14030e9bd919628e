#!/bin/sh
# The runtime executable's export table holds exactly the three session
# functions, at ordinals 1-3 under their stdcall-decorated names, and its
# resources hold a version resource.
set -e
exe="$1"
dump=$(i686-w64-mingw32-objdump -p "$exe")
ordinals=$(echo "$dump" | sed -n 's/^\s*\[ *[0-9]*\] +base\[ *\([0-9]*\)\].*/\1/p' | tr '\n' ' ' | sed 's/ $//')
if [ "$ordinals" != "1 2 3" ]; then
  echo "$exe exports ordinals '$ordinals', expected '1 2 3'"
  exit 1
fi
names=$(echo "$dump" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | sed -n 's/^\s*\[ *[0-9]*\] //p' | tr '\n' ' ')
if [ "$names" != "_SIIsClientName@8 _SIIsClientNameSource@12 _SIIsTerminalServices@0 " ]; then
  echo "$exe exports '$names'"
  exit 1
fi
# The version block's key is UTF-16 text inside the resource section.
if ! i686-w64-mingw32-objcopy -O binary -j .rsrc "$exe" /dev/stdout | tr -d '\000' | grep -aq VS_VERSION_INFO; then
  echo "$exe has no version resource"
  exit 1
fi
echo "$exe: exports $names, version resource present"
