#!/usr/bin/env bash
# Checks the export table of KxCrypto2.dll: the command letters and the
# plug-in entries at their ordinals (8 without a name), every unused letter
# the thread-flags entry, the class members by name from 35 up, no decorated
# duplicates, and only system DLLs imported.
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

want=(AES_Functions:1 DH_Functions:4 RSA_Functions:18 initializeVorka:27 uninitializeVorka:28 queryVorkaGUI:29)
for w in "${want[@]}"; do
  n="${w%%:*}"; o="${w##*:}"
  [ "${byname[$n]:-}" = "$o" ] || fail "$n at ${byname[$n]:-none}, want $o"
done
[ -n "${rva[8]:-}" ] || fail "ordinal 8 missing"
for name in "${!byname[@]}"; do
  [ "${byname[$name]}" != 8 ] || fail "ordinal 8 has the name $name"
  case "$name" in
    _Z*) [ "${byname[$name]}" -ge 35 ] || fail "$name below 35";;
    *@*) fail "decorated export $name";;
  esac
done
for o in 2 3 5 6 7 9 10 11 12 13 14 15 16 17 19 20 21 22 23 24 25 26; do
  [ "${rva[$o]:-}" = "${rva[29]}" ] || fail "ordinal $o is not queryVorkaGUI"
done
for o in 1 4 8 18 27 28; do
  [ "${rva[$o]}" != "${rva[29]}" ] || fail "ordinal $o is queryVorkaGUI"
done
[ "${rva[8]}" != "${rva[1]}" ] || fail "ordinal 8 is AES_Functions"
members=(_ZN5VorkaC1EPKvj _ZN5Vorka8nextItemEPKhjPS1_ _ZN5Vorka7compareEPKhjS1_j _ZN5Vorka7compareEPKhjS1_jb
         _ZNK5Vorka13highWaterMarkEv _ZN5VorkaaSERKS_ _ZN5VorkaD1Ev
         _ZN3AESC1Ev _ZN3AESD1Ev _ZN3AESaSERKS_ _ZN3AES7encryptEPhjj _ZN3AES12hashFromFileEPhjj
         _ZN3AES26verifyInitializationVectorEPKhj
         _ZN13DiffieHellmanC1Ev _ZN13DiffieHellman13setPrivateKeyEPhjj _ZN13DiffieHellman22verifySessionKeyLengthEj
         _ZN3RSAC1Ev _ZN3RSA16setEncryptionKeyEPhjj _ZN3RSA34verifyDecryptionKeyPrivateExponentEPKhj)
for m in "${members[@]}"; do [ -n "${byname[$m]:-}" ] || fail "$m not exported"; done
[ "${byname[_ZN5VorkaC1EPKvj]}" = 35 ] || fail "the first member is not at 35"
imports="$(printf '%s\n' "$dump" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u | tr '\n' ' ')"
for d in $imports; do
  case "$d" in kernel32.dll|msvcrt.dll|advapi32.dll|crypt32.dll) ;; *) fail "imports $d";; esac
done
echo "exports ok"
