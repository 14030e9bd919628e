#!/bin/sh
# Derives the client .def (decorated stdcall names, no ordinals) from KxEncode.def.
set -e
{
  echo 'LIBRARY KxEncode.dll'
  echo 'EXPORTS'
  sed -n -e 's/^ *\(KxEncode_[A-Za-z]*\) = \(KxEncode_[A-Za-z]*@[0-9]*\) @[0-9]*$/  \2/p' \
         -e 's/^ *\(_Z[A-Za-z0-9_]*\) @[0-9]*$/  \1/p' "$1"
} > "$2"
