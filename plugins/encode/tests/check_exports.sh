#!/usr/bin/env bash
# Checks the export table of KxEncode.dll: the 39 plug-in ordinals carry no
# names and point where the runtime expects, the flat functions are exported
# by name above them, and the DLL needs no MinGW runtime DLLs.
set -euo pipefail
dll="$1"
dump="$(i686-w64-mingw32-objdump -p "$dll")"
fail() { echo "FAIL: $*"; exit 1; }

# Export address table: "[ i] +base[ ord] RVA"
declare -A rva
while read -r ord addr; do rva[$ord]=$addr; done < <(
  printf '%s\n' "$dump" | sed -n '/^Export Address Table -- Ordinal Base/,/^\[Ordinal\/Name Pointer\]/p' |
  sed -n 's/.*+base\[ *\([0-9]*\)\] *\([0-9a-f]*\) Export RVA.*/\1 \2/p')
# Name table: "[ ord-1] name"
declare -A byname
while read -r idx name; do byname[$name]=$((idx + 1)); done < <(
  printf '%s\n' "$dump" | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' |
  sed -n 's/^[[:space:]]*\[ *\([0-9]*\)\] \(.*\)$/\1 \2/p')

for o in $(seq 1 39); do [ -n "${rva[$o]:-}" ] || fail "ordinal $o missing"; done
for name in "${!byname[@]}"; do
  [ "${byname[$name]}" -gt 39 ] || fail "$name has plug-in ordinal ${byname[$name]}"
done
want=(KxEncode_JXEncode:40 KxEncode_JXDecode:41 KxEncode_JXGetlastError:42 KxEncode_GetLastError:43
      KxEncode_GetMaxEncoding:44 KxEncode_SetLogLevel:45 KxEncode_SetLoggingCallback:46
      KxEncode_Encode:47 KxEncode_Decode:48 KxEncode_Free:49
      _ZN8KxEncode11Base64Coder6encodeEPKhjPhRj:0 _ZN8KxEncode9JsonCoderC1ERKS0_:0
      _ZN8KxEncode7EncoderaSERKS0_:0 _ZN8KxEncode15GetDataStackBegEv:0)
for w in "${want[@]}"; do
  n="${w%%:*}"; o="${w##*:}"
  [ -n "${byname[$n]:-}" ] || fail "$n not exported"
  [ "$o" = 0 ] || [ "${byname[$n]}" = "$o" ] || fail "$n at ${byname[$n]}, want $o"
done
[ "${rva[5]}" = "${rva[40]}" ] || fail "ordinal 5 is not KxEncode_JXEncode"
[ "${rva[4]}" = "${rva[41]}" ] || fail "ordinal 4 is not KxEncode_JXDecode"
[ "${rva[27]}" = "${rva[28]}" ] || fail "ordinals 27 and 28 differ"
[ "${rva[1]}" = "${rva[39]}" ] || fail "ordinals 1 and 39 are not the same stub"
[ "${rva[12]}" != "${rva[1]}" ] || fail "ordinal 12 is a stub"
[ "${rva[29]}" != "${rva[27]}" ] || fail "ordinal 29 is the init entry"
# No decorated duplicates of the flat functions.
if printf '%s\n' "$dump" | grep -q 'KxEncode_JXEncode@'; then fail "decorated export"; fi
imports="$(printf '%s\n' "$dump" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u | tr '\n' ' ')"
for d in $imports; do
  case "$d" in kernel32.dll|msvcrt.dll|user32.dll) ;; *) fail "imports $d";; esac
done
echo "exports ok"
