#!/bin/sh
# Writes a codeset of member 0 taken from a packed program (its first
# record) followed by <count> members of kind 'A', 64 KB of "x" each.
#   make_codeset.sh <packed program> <count> <output>
set -e
program="$1"
count="$2"
out="$3"
# The first record: a 4-byte little-endian body length, the kind, the body.
length=$(od -An -tu4 -N4 "$program" | tr -d ' ')
head -c $((5 + length)) "$program" >"$out.tmp"
block="$out.block"
printf '\000\000\001\000A' >"$block"
head -c 65536 /dev/zero | tr '\000' 'x' >>"$block"
i=0
while [ "$i" -lt "$count" ]; do
  cat "$block" >>"$out.tmp"
  i=$((i + 1))
done
rm -f "$block"
mv "$out.tmp" "$out"
