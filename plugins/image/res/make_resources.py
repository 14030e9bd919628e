#!/usr/bin/env python3
"""Writes the plug-in's tool cursors (32 x 32, one bit) and the resource
script that names them. Each cursor is a cross hair on its hot spot with
the tool's number as a row of bars below it, so the tools tell apart."""
import os
import struct
import sys

HOT_SPOTS = [(10, 10), (6, 6), (8, 20), (7, 20), (6, 21), (6, 6), (12, 27), (12, 20), (10, 21),
             (8, 23), (12, 26), (12, 21), (12, 26), (12, 26)]


def cursor(index, hot):
    hx, hy = hot
    black = set()
    for d in range(-6, 7):
        if 0 <= hx + d < 32:
            black.add((hx + d, hy))
        if 0 <= hy + d < 32:
            black.add((hx, hy + d))
    for k in range(index + 1):
        x = 2 + 2 * k
        for y in (1, 2):
            black.add((x, y))
    xor_rows, and_rows = [], []
    for y in range(31, -1, -1):  # bottom-up
        xor_bits, and_bits = 0, 0
        for x in range(32):
            if (x, y) not in black:
                and_bits |= 1 << (31 - x)
        xor_rows.append(struct.pack(">I", xor_bits))
        and_rows.append(struct.pack(">I", and_bits))
    header = struct.pack("<IiiHHIIiiII", 40, 32, 64, 1, 1, 0, 256, 0, 0, 2, 0)
    palette = struct.pack("<II", 0, 0x00FFFFFF)
    image = header + palette + b"".join(xor_rows) + b"".join(and_rows)
    head = struct.pack("<HHH", 0, 2, 1)
    entry = struct.pack("<BBBBHHII", 32, 32, 2, 0, hx, hy, len(image), 22)
    return head + entry + image


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    lines = ["// The plug-in's resources, written by make_resources.py."]
    for i, hot in enumerate(HOT_SPOTS):
        name = "tool%d.cur" % i
        with open(os.path.join(out, name), "wb") as f:
            f.write(cursor(i, hot))
        path = os.path.abspath(os.path.join(out, name)).replace("\\", "/")
        lines.append('%d CURSOR "%s"' % (10000 + i, path))
    with open(os.path.join(out, "zimage.rc"), "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
