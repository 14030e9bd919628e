#!/usr/bin/env bash
# plix_startup.exe is a 32-bit console program that needs no MinGW runtime
# DLLs and loads advapi32 only when it reports a failure.
set -euo pipefail
dump="$(i686-w64-mingw32-objdump -p "$1")"
fail() { echo "FAIL: $*"; exit 1; }
grep -q '^Magic[[:space:]]*010b' <<<"$dump" || fail "not PE32"
grep -q '^Subsystem[[:space:]]*00000003' <<<"$dump" || fail "not the console subsystem"
dlls=$(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$dump" | tr 'A-Z' 'a-z' | sort -u | tr '\n' ' ')
for d in $dlls; do
  case "$d" in
    kernel32.dll|msvcrt.dll) ;;
    *) fail "unexpected import $d" ;;
  esac
done
echo "ok: PE32 console, imports $dlls"
