#!/usr/bin/env bash
# Checks the export table of ZImageDLL.dll: every entry at its ordinal, no
# decorated duplicates, no names the runtime's picture binding would find,
# and no MinGW runtime DLLs among the imports.
set -euo pipefail
dll="$1"
dump="$(i686-w64-mingw32-objdump -p "$dll")"
fail() { echo "FAIL: $*"; exit 1; }
declare -A byname
while read -r idx name; do byname[$name]=$idx; done < <(
  printf '%s\n' "$dump" | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' |
  sed -n 's/^[[:space:]]*\[ *\([0-9]*\)\] \(.*\)$/\1 \2/p')
# objdump prints the name table's index, which is ordinal - base (base 1 here).
base="$(printf '%s\n' "$dump" | sed -n 's/^Ordinal Base[[:space:]]*\([0-9]*\).*/\1/p')"
want=(Image_Allfit:1 Image_Buttons:2 Image_Cursor:3 Image_Delete:4 Image_Enumerate:5 Image_Flip:6 Image_Gone:7 Image_Here:8 Image_Info:9 Image_Join:10 Image_Killtree:11 Image_Left:12 Image_Markup:13 Image_Next:14
      Image_Open:15 Image_Prior:16 Image_Query:17 Image_Right:18 Image_Save:19 Image_There:20 Image_Update:21 Image_View:22 Image_Window:23 Image_Xfit:24 Image_Yfit:25 Image_Zoom:26
      Image_Initialize:27 Image_Cleanup:28 Image_UIThreadcallflag:29
      ImageDispatch:40 DllLoad:41 SetUndo:42 EditImage:43 ViewImage:44 PrintImage:45
      ImageLibraryInit:46 ImageLibraryCleanup:47 ImageFromFile:48 ImageFromFileDialog:49 ImageFromCurrent:50 ImageFromCurrentMemory:51
      ImagePNGSize:52 ImageToCurrentMem:53 ImageToCurrent:54 ImageToFile:55 ImageToScreenDC:56 ImageToPrintDC:57
      ImageDeleteAll:58 ImageInfo:59 ImageName:60 ImageReduceImage:61 ImageWindow:62)
for w in "${want[@]}"; do
  n="${w%%:*}"; o="${w##*:}"
  [ -n "${byname[$n]:-}" ] || fail "$n not exported"
  [ "$((byname[$n] + base))" = "$o" ] || fail "$n at $((byname[$n] + base)), want $o"
done
[ "${#byname[@]}" = "${#want[@]}" ] || fail "unexpected exports: ${!byname[*]}"
if printf '%s\n' "$dump" | grep -q '@[0-9]'; then fail "decorated export"; fi
if printf '%s\n' "$dump" | grep -qi 'CopyToVorka'; then fail "CopyToVorka exported"; fi
imports="$(printf '%s\n' "$dump" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u | tr '\n' ' ')"
for d in $imports; do
  case "$d" in libgcc*|libstdc*|libwinpthread*|zlib1.dll|libpng*|libjpeg*|libtiff*) fail "imports $d";; esac
done
echo "exports ok"
