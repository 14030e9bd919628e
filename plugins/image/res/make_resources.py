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


# Mark and fill colours of the annotation letters (the dialog's buttons).
MARKS = {"A": (0x00, 0xEA, 0x75), "B": (0x00, 0x00, 0xD8), "C": (0x00, 0x90, 0x90), "D": (0, 0, 0),
         "E": (0x75, 0xEA, 0x00), "G": (0x00, 0x90, 0x00), "L": (0xA0, 0xA0, 0xA0), "M": (0xC0, 0x00, 0xC0),
         "O": (0xEA, 0x75, 0x00), "P": (0x75, 0x00, 0xEA), "R": (0xC8, 0x00, 0x00), "S": (0x00, 0x75, 0xEA),
         "T": (0x96, 0x52, 0x2D), "V": (0xEA, 0x00, 0x75), "W": (0x4F, 0x4F, 0x4F), "Y": (0xA0, 0xA0, 0x00)}
FILLS = {"A": (0xD4, 0xFF, 0xEA), "B": (0xAC, 0xAC, 0xFF), "C": (0xAC, 0xFF, 0xFF), "D": (0xAC, 0xAC, 0xAC),
         "E": (0xEA, 0xFF, 0xD4), "G": (0xAC, 0xFF, 0xAC), "L": (0xFF, 0xFF, 0xFF), "M": (0xFF, 0xAC, 0xFF),
         "O": (0xFF, 0xA0, 0x00), "P": (0xEA, 0xD4, 0xFF), "R": (0xFF, 0xAC, 0xAC), "S": (0xC8, 0xE1, 0xFF),
         "T": (0xF0, 0xE6, 0xBE), "V": (0xFF, 0xDD, 0xE5), "W": (0xD7, 0xD7, 0xD7), "Y": (0xFF, 0xFF, 0xAC)}
FOREGROUND = "DRYGCBMLWTAEOPSV"
BACKGROUND = "LRYGCBMDWTAEOPSV"


def square(rgb):
    """A 32 x 32 24-bit BMP of one colour."""
    r, g, b = rgb
    row = bytes((b, g, r)) * 32
    bits = row * 32
    info = struct.pack("<IiiHHIIiiII", 40, 32, 32, 1, 24, 0, len(bits), 3780, 3780, 0, 0)
    head = struct.pack("<2sIHHI", b"BM", 14 + 40 + len(bits), 0, 0, 54)
    return head + info + bits


def icon():
    image = cursor(0, (16, 16))[22:]
    return struct.pack("<HHH", 0, 1, 1) + struct.pack("<BBBBHHII", 32, 32, 2, 0, 1, 1, len(image), 22) + image


DIALOGS = r"""
100 DIALOGEX 0, 0, 221, 191
STYLE DS_MODALFRAME | DS_CENTER | WS_POPUP | WS_CAPTION | WS_SYSMENU
CAPTION "Resize Image"
FONT 8, "MS Sans Serif"
BEGIN
  CONTROL "Image Size (Pixels)", 100, "Button", BS_GROUPBOX | WS_CHILD | WS_VISIBLE, 7, 7, 100, 62
  CONTROL "Auto Calculate", 101, "Button", BS_AUTORADIOBUTTON | WS_CHILD | WS_VISIBLE | WS_GROUP | WS_TABSTOP, 14, 18, 86, 10
  CONTROL "Height", 102, "Static", SS_LEFT | WS_CHILD | WS_VISIBLE, 14, 34, 34, 8
  CONTROL "Width", 103, "Static", SS_LEFT | WS_CHILD | WS_VISIBLE, 14, 50, 34, 8
  CONTROL "", 104, "Edit", ES_NUMBER | ES_RIGHT | WS_BORDER | WS_CHILD | WS_VISIBLE | WS_TABSTOP, 52, 32, 46, 12
  CONTROL "", 105, "Edit", ES_NUMBER | ES_RIGHT | WS_BORDER | WS_CHILD | WS_VISIBLE | WS_TABSTOP, 52, 48, 46, 12
  CONTROL "Resolution (Pixels/Inch)", 110, "Button", BS_GROUPBOX | WS_CHILD | WS_VISIBLE, 114, 7, 100, 62
  CONTROL "Auto Calculate", 111, "Button", BS_AUTORADIOBUTTON | WS_CHILD | WS_VISIBLE | WS_TABSTOP, 121, 18, 86, 10
  CONTROL "Vertical", 112, "Static", SS_LEFT | WS_CHILD | WS_VISIBLE, 121, 34, 40, 8
  CONTROL "Horizontal", 113, "Static", SS_LEFT | WS_CHILD | WS_VISIBLE, 121, 50, 40, 8
  CONTROL "", 114, "Edit", ES_NUMBER | ES_RIGHT | WS_BORDER | WS_CHILD | WS_VISIBLE | WS_TABSTOP, 162, 32, 44, 12
  CONTROL "", 115, "Edit", ES_NUMBER | ES_RIGHT | WS_BORDER | WS_CHILD | WS_VISIBLE | WS_TABSTOP, 162, 48, 44, 12
  CONTROL "Output Size (Inches)", 120, "Button", BS_GROUPBOX | WS_CHILD | WS_VISIBLE, 7, 74, 100, 62
  CONTROL "Auto Calculate", 121, "Button", BS_AUTORADIOBUTTON | WS_CHILD | WS_VISIBLE | WS_TABSTOP, 14, 85, 86, 10
  CONTROL "Height", 122, "Static", SS_LEFT | WS_CHILD | WS_VISIBLE, 14, 101, 34, 8
  CONTROL "Width", 123, "Static", SS_LEFT | WS_CHILD | WS_VISIBLE, 14, 117, 34, 8
  CONTROL "", 124, "Edit", ES_RIGHT | WS_BORDER | WS_CHILD | WS_VISIBLE | WS_DISABLED | WS_TABSTOP, 52, 99, 46, 12
  CONTROL "", 125, "Edit", ES_RIGHT | WS_BORDER | WS_CHILD | WS_VISIBLE | WS_DISABLED | WS_TABSTOP, 52, 115, 46, 12
  CONTROL "Color", 130, "Button", BS_GROUPBOX | WS_CHILD | WS_VISIBLE, 114, 74, 100, 80
  CONTROL "24 Bit", 131, "Button", BS_AUTORADIOBUTTON | WS_CHILD | WS_VISIBLE | WS_GROUP | WS_TABSTOP, 121, 85, 86, 10
  CONTROL "8 Bit (6x6x6)", 132, "Button", BS_AUTORADIOBUTTON | WS_CHILD | WS_VISIBLE | WS_DISABLED, 121, 98, 86, 10
  CONTROL "8 Bit (People)", 133, "Button", BS_AUTORADIOBUTTON | WS_CHILD | WS_VISIBLE | WS_DISABLED, 121, 111, 86, 10
  CONTROL "8 Bit (Grayscale)", 134, "Button", BS_AUTORADIOBUTTON | WS_CHILD | WS_VISIBLE | WS_DISABLED, 121, 124, 86, 10
  CONTROL "Black and White", 135, "Button", BS_AUTORADIOBUTTON | WS_CHILD | WS_VISIBLE | WS_DISABLED, 121, 137, 86, 10
  CONTROL "Maintain Aspect Ratio", 140, "Button", BS_AUTOCHECKBOX | WS_CHILD | WS_VISIBLE | WS_GROUP | WS_TABSTOP, 14, 145, 92, 10
  CONTROL "OK", 150, "Button", BS_DEFPUSHBUTTON | WS_CHILD | WS_VISIBLE | WS_GROUP | WS_TABSTOP, 85, 166, 50, 16
END

101 DIALOGEX 0, 0, 163, 207
STYLE DS_MODALFRAME | DS_CENTER | WS_POPUP | WS_CAPTION | WS_SYSMENU
EXSTYLE WS_EX_WINDOWEDGE
CAPTION "Annotate Image"
FONT 8, "MS Sans Serif"
BEGIN
  CONTROL "Type", 110, "Button", BS_GROUPBOX | WS_CHILD | WS_VISIBLE, 7, 7, 149, 46
  CONTROL "Mark", 111, "Button", BS_AUTORADIOBUTTON | WS_CHILD | WS_VISIBLE | WS_GROUP | WS_TABSTOP, 14, 18, 44, 10
  CONTROL "Cross", 112, "Button", BS_AUTORADIOBUTTON | WS_CHILD | WS_VISIBLE, 60, 18, 44, 10
  CONTROL "Rectangle", 113, "Button", BS_AUTORADIOBUTTON | WS_CHILD | WS_VISIBLE, 106, 18, 48, 10
  CONTROL "Oval", 114, "Button", BS_AUTORADIOBUTTON | WS_CHILD | WS_VISIBLE, 14, 34, 44, 10
  CONTROL "Text", 115, "Button", BS_AUTORADIOBUTTON | WS_CHILD | WS_VISIBLE, 60, 34, 44, 10
  CONTROL "Note", 116, "Button", BS_AUTORADIOBUTTON | WS_CHILD | WS_VISIBLE, 106, 34, 44, 10
  CONTROL "Foreground", 120, "Button", BS_GROUPBOX | WS_CHILD | WS_VISIBLE, 7, 57, 149, 44
"""


def colour_buttons(first, top, disabled):
    lines = []
    for k in range(16):
        style = "BS_AUTORADIOBUTTON | BS_PUSHLIKE | BS_BITMAP | WS_CHILD | WS_VISIBLE"
        if k == 0:
            style += " | WS_GROUP | WS_TABSTOP"
        if disabled:
            style += " | WS_DISABLED"
        x = 12 + 17 * (k % 8)
        y = top + 14 * (k // 8)
        lines.append('  CONTROL "", %d, "Button", %s, %d, %d, 16, 13' % (first + k, style, x, y))
    return "\n".join(lines) + "\n"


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
    for k in range(16):
        for first, letters, table in ((121, FOREGROUND, MARKS), (141, BACKGROUND, FILLS)):
            name = "colour%d.bmp" % (first + k)
            with open(os.path.join(out, name), "wb") as f:
                f.write(square(table[letters[k]]))
            path = os.path.abspath(os.path.join(out, name)).replace("\\", "/")
            lines.append('%d BITMAP "%s"' % (first + k, path))
    with open(os.path.join(out, "plugin.ico"), "wb") as f:
        f.write(icon())
    lines.append('1 ICON "%s"' % os.path.abspath(os.path.join(out, "plugin.ico")).replace("\\", "/"))
    lines.append('#include <windows.h>')
    dialogs = DIALOGS + colour_buttons(121, 68, False)
    dialogs += '  CONTROL "Background", 140, "Button", BS_GROUPBOX | WS_CHILD | WS_VISIBLE | WS_DISABLED, 7, 105, 149, 44\n'
    dialogs += colour_buttons(141, 116, True)
    dialogs += ('  CONTROL "", 158, "Edit", ES_MULTILINE | ES_AUTOVSCROLL | WS_BORDER | WS_CHILD | WS_VISIBLE | '
                'WS_DISABLED | WS_TABSTOP | WS_VSCROLL, 7, 153, 149, 30, WS_EX_CLIENTEDGE\n')
    dialogs += '  CONTROL "OK", 101, "Button", BS_DEFPUSHBUTTON | WS_CHILD | WS_VISIBLE | WS_TABSTOP, 56, 187, 50, 14\nEND\n'
    lines.append(dialogs)
    with open(os.path.join(out, "zimage.rc"), "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
