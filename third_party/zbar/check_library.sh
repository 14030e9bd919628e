#!/usr/bin/env bash
# libzbar-0.dll: system imports only, and the 21 entries the image plug-in
# resolves by name.
set -euo pipefail
dump="$(i686-w64-mingw32-objdump -p "$1")"
imports="$(printf '%s\n' "$dump" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u | tr '\n' ' ')"
for d in $imports; do
  case "$d" in kernel32.dll|user32.dll|gdi32.dll|msvcrt.dll|advapi32.dll) ;; *) echo "FAIL: imports $d"; exit 1;; esac
done
for n in zbar_image_scanner_create zbar_image_scanner_set_config zbar_image_scanner_destroy zbar_scan_image \
         zbar_image_create zbar_image_set_format zbar_image_set_size zbar_image_set_data zbar_process_image \
         zbar_image_first_symbol zbar_symbol_get_data zbar_symbol_get_type zbar_get_addon_name zbar_get_symbol_name \
         zbar_symbol_get_quality zbar_symbol_get_loc_size zbar_symbol_get_loc_x zbar_symbol_get_loc_y \
         zbar_symbol_next zbar_processor_destroy zbar_image_destroy; do
  grep -q "\] $n\$" <<<"$dump" || { echo "FAIL: $n not exported"; exit 1; }
done
echo "library ok: $imports"
