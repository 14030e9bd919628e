#!/bin/sh
# Reads PDF files with poppler's tools for the PDF tests (run from Wine,
# which does not wait for a Unix program): for each file its pdfinfo and
# pdfimages -list text and pdftoppm pages, then the marker "<file>.done".
for pdf in "$@"; do
  {
    echo "== info"; pdfinfo "$pdf" 2>&1; echo "rc $?"
    echo "== images"; pdfimages -list "$pdf" 2>&1; echo "rc $?"
    pdftoppm -r 24 -png "$pdf" "$pdf.page" 2>&1; echo "== render rc $?"
  } > "$pdf.tmp"
  mv "$pdf.tmp" "$pdf.done"
done
