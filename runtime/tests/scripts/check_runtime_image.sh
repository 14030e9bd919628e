#!/bin/sh
# The runtime executable's export table holds exactly the three session
# functions at ordinals 1-3 under their stdcall-decorated names and the
# DAVO 3 record-set interface at 4-30 under undecorated names (the order of
# include/vorka/davo_exports.h), each once; its resources hold a version
# resource.
set -e
exe="$1"
dump=$(i686-w64-mingw32-objdump -p "$exe")
ordinals=$(echo "$dump" | sed -n 's/^\s*\[ *[0-9]*\] +base\[ *\([0-9]*\)\].*/\1/p' | tr '\n' ' ' | sed 's/ $//')
expected_ordinals=$(seq 1 30 | tr '\n' ' ' | sed 's/ $//')
if [ "$ordinals" != "$expected_ordinals" ]; then
  echo "$exe exports ordinals '$ordinals', expected '$expected_ordinals'"
  exit 1
fi
# "ordinal name" for every entry of the name table (index + ordinal base 1).
pairs=$(echo "$dump" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | sed -n 's/^\s*\[ *\([0-9]*\)\] \(.*\)$/\1 \2/p' |
  awk '{ print $1 + 1, $2 }' | sort -n | tr '\n' ' ')
expected="1 _SIIsClientName@8 2 _SIIsClientNameSource@12 3 _SIIsTerminalServices@0 "
n=4
for name in DavoInit DavoContextAdd DavoContextRemove DavoFunTCcreate DavoFunTCfind DavoFunTCdelete DavoFunTClist \
    DavoFunZCmemberinfo DavoFunBC DavoFunCC DavoFunQC DavoFunRCGC DavoFunWCPC DavoFunKC DavoFunVC DavoFunFC \
    DavoFunEC DavoFunMC DavoFunOC DavoFunSC DavoFunZCstack DavoSetsize DavoSettobuf DavoSetfrombuf DavoSetdump \
    DavoSetstats DavoFunZCstats; do
  expected="$expected$n $name "
  n=$((n + 1))
done
if [ "$pairs" != "$expected" ]; then
  echo "$exe exports '$pairs'"
  echo "expected '$expected'"
  exit 1
fi
# The version block's key is UTF-16 text inside the resource section.
if ! i686-w64-mingw32-objcopy -O binary -j .rsrc "$exe" /dev/stdout | tr -d '\000' | grep -aq VS_VERSION_INFO; then
  echo "$exe has no version resource"
  exit 1
fi
echo "$exe: exports $pairs, version resource present"
