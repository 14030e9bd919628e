#!/usr/bin/env bash
# Checks the export table of common.dll: the plug-in entries at 3, 5, 27, 28
# and 29, the encoder's list interface by its undecorated names at 50-52, no
# other entry (ordinals 1-26 other than 3 and 5 stay absent), and no MinGW
# runtime DLL among the imports.
set -euo pipefail
dll="$1"
dump="$(i686-w64-mingw32-objdump -p "$dll")"
fail() { echo "FAIL: $*"; exit 1; }

declare -A rva
while read -r ord addr; do rva[$ord]=$addr; done < <(
  printf '%s\n' "$dump" | sed -n '/^Export Address Table -- Ordinal Base/,/^\[Ordinal\/Name Pointer\]/p' |
  sed -n 's/.*+base\[ *\([0-9]*\)\] *\([0-9a-f]*\) Export RVA.*/\1 \2/p')
base="$(printf '%s\n' "$dump" | sed -n 's/^Export Address Table -- Ordinal Base \([0-9]*\).*/\1/p')"
[ -n "$base" ] || fail "no export table"
declare -A byname
while read -r idx name; do byname[$name]=$((idx + base)); done < <(
  printf '%s\n' "$dump" | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' |
  sed -n 's/^[[:space:]]*\[ *\([0-9]*\)\] \(.*\)$/\1 \2/p')

want=(_DispatchFunc:3 _Encode:5 _InitializeDll:27 _FinalizeDll:28 _DispatchDll:29
      _KxE_Decode:50 _KxE_Encode:51 _KxE_Error:52)
for w in "${want[@]}"; do
  n="${w%%:*}"; o="${w##*:}"
  [ -n "${byname[$n]:-}" ] || fail "$n not exported"
  [ "${byname[$n]}" = "$o" ] || fail "$n at ${byname[$n]}, want $o"
  [ -n "${rva[$o]:-}" ] && [ "${rva[$o]}" != "00000000" ] || fail "ordinal $o has no address"
done
[ "${#byname[@]}" = "${#want[@]}" ] || fail "unexpected named exports: ${!byname[*]}"
for o in $(seq 1 26); do
  case $o in 3|5) continue;; esac
  if [ -n "${rva[$o]:-}" ] && [ "${rva[$o]}" != "00000000" ]; then fail "ordinal $o present"; fi
done
if printf '%s\n' "$dump" | grep -q '@8'; then fail "decorated export"; fi
imports="$(printf '%s\n' "$dump" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u | tr '\n' ' ')"
for d in $imports; do
  case "$d" in kernel32.dll|msvcrt.dll|user32.dll|advapi32.dll|winspool.drv) ;; *) fail "imports $d";; esac
done
echo "exports ok"
