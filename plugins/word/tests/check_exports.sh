#!/usr/bin/env bash
# Checks the export table of ZAUTO.dll: exactly the ordinals 4, 27-29, 40 and
# 50-55, each under its undecorated name, nothing decorated, and no MinGW
# runtime DLL among the imports.
set -euo pipefail
dll="$1"
dump="$(i686-w64-mingw32-objdump -p "$dll")"
fail() { echo "FAIL: $*"; exit 1; }
declare -A rva
while read -r ord addr; do rva[$ord]=$addr; done < <(
  printf '%s\n' "$dump" | sed -n '/^Export Address Table -- Ordinal Base/,/^\[Ordinal\/Name Pointer\]/p' |
  sed -n 's/.*+base\[ *\([0-9]*\)\] *\([0-9a-f]*\) Export RVA.*/\1 \2/p')
# The name table counts from the ordinal base.
base="$(printf '%s\n' "$dump" | sed -n 's/^Ordinal Base[[:space:]]*\([0-9]*\).*/\1/p' | head -1)"
[ -n "$base" ] || fail "no ordinal base"
declare -A byname
while read -r idx name; do byname[$name]=$((idx + base)); done < <(
  printf '%s\n' "$dump" | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' |
  sed -n 's/^[[:space:]]*\[ *\([0-9]*\)\] \(.*\)$/\1 \2/p')
want=(JX_OleDispatch:4 JX_InitDLL:27 JX_CleanupDLL:28 JX_DispatchDLL:29 OWOleDispatch:40
      OWWaitReq:50 OWRequest:51 OWPostPoke:52 OWWaitPoke:53 OWIsVorka:54 OWQuery:55)
expected=" "
for w in "${want[@]}"; do
  n="${w%%:*}"; o="${w##*:}"
  [ -n "${byname[$n]:-}" ] || fail "$n not exported"
  [ "${byname[$n]}" = "$o" ] || fail "$n at ${byname[$n]}, want $o"
  expected+="$o "
done
for o in "${!rva[@]}"; do
  [ "${rva[$o]}" = "00000000" ] && continue
  case "$expected" in *" $o "*) ;; *) fail "unexpected ordinal $o";; esac
done
[ "${#byname[@]}" = "${#want[@]}" ] || fail "${#byname[@]} names, want ${#want[@]}"
if printf '%s\n' "$dump" | grep -q '@[0-9]'; then fail "decorated export"; fi
imports="$(printf '%s\n' "$dump" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u | tr '\n' ' ')"
for d in $imports; do
  case "$d" in lib*|*gcc*|*stdc++*|*winpthread*) fail "imports $d";; esac
done
echo "exports ok"
