#!/usr/bin/env bash
# Checks the export table of Kovi.dll: the fifteen names at their ordinals,
# nothing else, no decorated duplicates, a version resource, and no MinGW
# runtime DLLs among the imports.
set -euo pipefail
dll="$1"
dump="$(i686-w64-mingw32-objdump -p "$dll")"
fail() { echo "FAIL: $*"; exit 1; }
declare -A byname
while read -r idx name; do byname[$name]=$((idx + 1)); done < <(
  printf '%s\n' "$dump" | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' |
  sed -n 's/^[[:space:]]*\[ *\([0-9]*\)\] \(.*\)$/\1 \2/p')
want=(KoviInit KoviCleanup KoviGetVersion KoviSupportsFeature SetLogging CreateDecoderFromFile
      CreateDecoderFromMemory CreateEncoderForFile CreateEncoderForMemory GetBITMAPINFOforFrame
      CreateDIBforFrame HBmp2Frame HBmp2FrameTrans DeleteDecoder DeleteEncoder)
o=1
for n in "${want[@]}"; do
  [ -n "${byname[$n]:-}" ] || fail "$n not exported"
  [ "${byname[$n]}" = "$o" ] || fail "$n at ${byname[$n]}, want $o"
  o=$((o + 1))
done
[ "${#byname[@]}" = "${#want[@]}" ] || fail "${#byname[@]} names exported, want ${#want[@]}"
if printf '%s\n' "$dump" | grep -qE '^\s*\[ *[0-9]+\] [A-Za-z]+@[0-9]+$'; then fail "decorated export"; fi
i686-w64-mingw32-objdump -h "$dll" | grep -q '\.rsrc' || fail "no version resource"
imports="$(printf '%s\n' "$dump" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u | tr '\n' ' ')"
for d in $imports; do
  case "$d" in kernel32.dll|msvcrt.dll|user32.dll|gdi32.dll|advapi32.dll|ole32.dll|oleaut32.dll|windowscodecs.dll) ;;
    *) fail "imports $d";; esac
done
echo "exports ok"
