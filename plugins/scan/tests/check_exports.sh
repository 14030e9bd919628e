#!/usr/bin/env bash
# Checks the export table of Skenvo.dll: every command at its letter's
# ordinal and under its name, no entry at the letters without a command, no
# decorated duplicates, and no MinGW runtime DLLs among the imports.
set -euo pipefail
dll="$1"
dump="$(i686-w64-mingw32-objdump -p "$dll")"
fail() { echo "FAIL: $*"; exit 1; }
declare -A rva
while read -r ord addr; do rva[$ord]=$addr; done < <(
  printf '%s\n' "$dump" | sed -n '/^Export Address Table -- Ordinal Base/,/^\[Ordinal\/Name Pointer\]/p' |
  sed -n 's/.*+base\[ *\([0-9]*\)\] *\([0-9a-f]*\) Export RVA.*/\1 \2/p')
declare -A byname
while read -r idx name; do byname[$name]=$((idx + 1)); done < <(
  printf '%s\n' "$dump" | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' |
  sed -n 's/^[[:space:]]*\[ *\([0-9]*\)\] \(.*\)$/\1 \2/p')
want=(Twain_Abort:1 Twain_Begin:2 Twain_Close:3 Twain_Disable:4 Twain_End:5 Twain_File:6 Twain_Get:7
      Twain_Handle:8 Twain_ImageInfo:9 Twain_List:12 Twain_More:13 Twain_Open:15 Twain_Put:16
      Twain_Read:18 Twain_Select:19 Twain_ThereWindow:20 Twain_Update:21 Twain_Viewer:22
      Twain_Window:23 Twain_XecuteGroup:24 Twain_Zerror:26 Twain_InitDLL:27 Twain_CleanupDLL:28
      Twain_UIThreadcallflag:29)
for w in "${want[@]}"; do
  n="${w%%:*}"; o="${w##*:}"
  [ -n "${byname[$n]:-}" ] || fail "$n not exported"
  [ "${byname[$n]}" = "$o" ] || fail "$n at ${byname[$n]}, want $o"
  [ -n "${rva[$o]:-}" ] && [ "${rva[$o]}" != "00000000" ] || fail "ordinal $o empty"
done
for o in 10 11 14 17 25; do
  if [ -n "${rva[$o]:-}" ] && [ "${rva[$o]}" != "00000000" ]; then fail "ordinal $o exported"; fi
done
[ "${#byname[@]}" = "${#want[@]}" ] || fail "${#byname[@]} names exported, want ${#want[@]}"
if printf '%s\n' "$dump" | grep -q 'Twain_[A-Za-z]*@'; then fail "decorated export"; fi
# Distinct entries: no two commands share one address.
declare -A seen
for w in "${want[@]}"; do o="${w##*:}"; a="${rva[$o]}"; [ -z "${seen[$a]:-}" ] || fail "ordinals ${seen[$a]} and $o share an entry"; seen[$a]=$o; done
imports="$(printf '%s\n' "$dump" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u | tr '\n' ' ')"
for d in $imports; do
  case "$d" in kernel32.dll|msvcrt.dll|user32.dll|gdi32.dll|advapi32.dll) ;; *) fail "imports $d";; esac
done
echo "exports ok"
