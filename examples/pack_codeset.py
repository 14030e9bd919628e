#!/usr/bin/env python3
"""Packs a codeset source into a codeset file.

Stand-in until the sets area's packer tool is part of the build. Source
lines: "<member> <kind> <body>", '#' lines are comments. In a body, \\r, \\n,
\\t and \\xHH are bytes, and a two-letter built-in '@XY' / '@Xy' is written in
its compiled form (0x07 + 16-bit slot). The file ends with the digest record
(kind 'H', SHA-256 of every byte before it).
"""
import hashlib
import re
import struct
import sys


def slot(x, y):
    if y.islower():
        return 676 + (ord(x) - 65) * 26 + (ord(y) - 97)
    return (ord(y) - 65) * 26 + (ord(x) - 65)


def compile_body(text):
    text = re.sub(r"@([A-Z][A-Za-z])", lambda m: "\x07" + chr(slot(*m.group(1)) & 0xFF) + chr(slot(*m.group(1)) >> 8), text)
    text = text.replace("\\r", "\r").replace("\\n", "\n").replace("\\t", "\t")
    text = re.sub(r"\\x([0-9A-Fa-f]{2})", lambda m: chr(int(m.group(1), 16)), text)
    return text.encode("latin-1")


def main(source, target):
    members = {}
    with open(source, encoding="latin-1") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line.strip() or line.startswith("#"):
                continue
            number, kind, body = line.split(" ", 2)
            members[int(number)] = (kind.encode("latin-1"), compile_body(body))
    out = bytearray()
    for n in range(max(members) + 1 if members else 0):
        kind, body = members.get(n, (b"\x00", b""))
        out += struct.pack("<I", len(body)) + kind + body
    out += struct.pack("<I", 32) + b"H" + hashlib.sha256(bytes(out)).digest()
    with open(target, "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
