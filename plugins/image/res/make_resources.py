#!/usr/bin/env python3
"""Writes the plug-in's resources and the script that names them: the tool
cursors (32 x 32, one bit; a cross hair on the hot spot with the tool's
number as a row of bars, so the tools tell apart), the toolbar's image
strip, the display's background texture, the colour buttons, the icon,
the dialogs and the tooltip strings. Everything is drawn here."""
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


def bmp24(width, height, pixel):
    """A bottom-up 24-bit BMP; pixel(x, y) gives (r, g, b) with y downwards."""
    stride = (width * 3 + 3) & ~3
    rows = []
    for y in range(height - 1, -1, -1):
        row = bytearray()
        for x in range(width):
            r, g, b = pixel(x, y)
            row += bytes((b, g, r))
        row += b"\0" * (stride - len(row))
        rows.append(bytes(row))
    bits = b"".join(rows)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(bits), 3780, 3780, 0, 0)
    head = struct.pack("<2sIHHI", b"BM", 14 + 40 + len(bits), 0, 0, 54)
    return head + info + bits


# The toolbar's images, 16 x 15 each, by image index: simple pictograms
# made of lines, boxes and arrow heads on the button face.
FACE = (192, 192, 192)
INK = (0, 0, 0)
PAPER = (255, 255, 255)
BLUE = (0, 0, 160)
RED = (176, 0, 0)
GREEN = (0, 128, 0)


class Glyph:
    def __init__(self):
        self.px = {}

    def dot(self, x, y, c):
        if 0 <= x < 16 and 0 <= y < 15:
            self.px[(x, y)] = c

    def line(self, x0, y0, x1, y1, c):
        n = max(abs(x1 - x0), abs(y1 - y0), 1)
        for k in range(n + 1):
            self.dot(x0 + (x1 - x0) * k // n, y0 + (y1 - y0) * k // n, c)

    def box(self, x0, y0, x1, y1, c, fill=None):
        if fill is not None:
            for y in range(y0 + 1, y1):
                for x in range(x0 + 1, x1):
                    self.dot(x, y, fill)
        self.line(x0, y0, x1, y0, c)
        self.line(x0, y1, x1, y1, c)
        self.line(x0, y0, x0, y1, c)
        self.line(x1, y0, x1, y1, c)

    def head(self, x, y, dx, dy, c):
        """An arrow head of size 3 pointing along (dx, dy)."""
        for k in range(4):
            if dx:
                self.line(x - dx * k, y - k, x - dx * k, y + k, c)
            else:
                self.line(x - k, y - dy * k, x + k, y - dy * k, c)

    def page(self, c=INK):
        self.box(3, 1, 12, 13, c, PAPER)


def glyph(index):
    g = Glyph()
    if index == 0:  # Undo: a hook arrow to the left
        g.line(4, 5, 11, 5, BLUE); g.line(11, 5, 12, 9, BLUE); g.line(12, 9, 8, 11, BLUE); g.head(3, 5, -1, 0, BLUE)
    elif index == 5:  # Open: a folder
        g.box(1, 4, 14, 12, INK, (224, 192, 64)); g.line(2, 3, 6, 3, INK)
    elif index == 6:  # Save: a disk
        g.box(2, 1, 13, 13, INK, BLUE); g.box(4, 1, 11, 5, INK, PAPER); g.box(5, 8, 10, 13, INK, FACE)
    elif index == 8:  # Print: a printer
        g.box(4, 1, 11, 5, INK, PAPER); g.box(1, 5, 14, 10, INK, FACE); g.box(4, 9, 11, 13, INK, PAPER)
    elif index in (9, 10):  # Rotate Left / Right: a bent arrow
        d = -1 if index == 9 else 1
        g.line(4, 11, 4, 5, GREEN); g.line(11, 11, 11, 5, GREEN); g.line(4, 5, 11, 5, GREEN)
        g.head(8 + 4 * d if d > 0 else 7 + 4 * d, 11, 0, 1, GREEN)
    elif index in (11, 12):  # Zoom In / Out: a lens with + or -
        g.box(2, 1, 10, 9, INK, PAPER); g.line(10, 9, 14, 13, INK); g.line(11, 9, 14, 12, INK)
        g.line(4, 5, 8, 5, INK)
        if index == 11:
            g.line(6, 3, 6, 7, INK)
    elif index == 13:  # Original Size: 1:1
        g.line(4, 3, 4, 11, INK); g.dot(8, 5, INK); g.dot(8, 9, INK); g.line(11, 3, 11, 11, INK)
    elif index == 14:  # Fit Screen: a box with corner marks
        g.box(3, 3, 12, 11, INK, PAPER)
        for x, y, dx, dy in ((1, 1, 1, 1), (14, 1, -1, 1), (1, 13, 1, -1), (14, 13, -1, -1)):
            g.line(x, y, x + 2 * dx, y, RED); g.line(x, y, x, y + 2 * dy, RED)
    elif index == 15:  # Fit Width: a double arrow
        g.page(); g.line(4, 7, 11, 7, RED); g.head(4, 7, -1, 0, RED); g.head(11, 7, 1, 0, RED)
    elif index in (16, 17):  # Prior / Next Page: a solid triangle
        for k in range(6):
            x = 5 + k if index == 16 else 10 - k
            g.line(x, 7 - k, x, 7 + k, BLUE)
    elif index == 18:  # Insert from File: a page with a plus
        g.page(); g.line(5, 7, 10, 7, GREEN); g.line(7, 4, 7, 10, GREEN)
    elif index == 19:  # Insert from Clipboard: a board with a clip
        g.box(2, 2, 13, 14, INK, (200, 160, 96)); g.box(5, 1, 10, 4, INK, FACE); g.box(5, 6, 10, 12, INK, PAPER)
    elif index == 20:  # Insert from Scanner: a flat bed
        g.box(1, 6, 14, 11, INK, FACE); g.line(2, 8, 13, 8, GREEN); g.line(3, 6, 12, 2, INK)
    elif index in (21, 23):  # Drag Backward / Forward: a page and an arrow
        g.box(5, 1, 10, 13, INK, PAPER)
        if index == 21:
            g.line(2, 7, 9, 7, RED); g.head(1, 7, -1, 0, RED)
        else:
            g.line(6, 7, 13, 7, RED); g.head(14, 7, 1, 0, RED)
    elif index == 22:  # Delete Page: a cross
        g.line(3, 2, 12, 12, RED); g.line(4, 2, 13, 12, RED); g.line(12, 2, 3, 12, RED); g.line(13, 2, 4, 12, RED)
    elif index == 24:  # Resize: a diagonal arrow over a box
        g.box(1, 5, 9, 13, INK, PAPER); g.line(5, 9, 13, 1, BLUE); g.line(10, 1, 13, 1, BLUE); g.line(13, 1, 13, 4, BLUE)
    elif index == 25:  # Crop: two crossing corners
        g.line(4, 1, 4, 11, INK); g.line(4, 11, 14, 11, INK); g.line(1, 4, 11, 4, INK); g.line(11, 4, 11, 14, INK)
    elif index == 26:  # Annotate: a pen
        g.line(3, 12, 12, 3, INK); g.line(4, 12, 13, 3, INK); g.line(2, 13, 3, 12, RED)
    elif index == 27:  # Select: a dotted box
        for x in range(2, 14, 2):
            g.dot(x, 2, INK); g.dot(x, 12, INK)
        for y in range(2, 13, 2):
            g.dot(2, y, INK); g.dot(13, y, INK)
    elif index == 28:  # Burn Annotations: a page with a flame
        g.page(); g.line(7, 4, 9, 11, RED); g.line(9, 5, 6, 11, (224, 128, 0)); g.line(6, 11, 9, 11, RED)
    elif index == 29:  # Stretch Output to Page: arrows to the four sides
        g.page(); g.line(7, 3, 7, 11, BLUE); g.line(5, 7, 10, 7, BLUE); g.head(7, 2, 0, -1, BLUE); g.head(7, 12, 0, 1, BLUE)
    elif 30 <= index <= 34:  # user buttons 1 to 5: a number of bars
        g.box(1, 1, 14, 13, INK, PAPER)
        for k in range(index - 29):
            g.line(3 + 2 * k, 4, 3 + 2 * k, 10, BLUE)
    elif index == 35:  # the user's key: a key
        g.box(1, 4, 6, 9, INK); g.line(6, 7, 14, 7, INK); g.line(12, 7, 12, 10, INK); g.line(10, 7, 10, 9, INK)
    elif index == 36:  # the user's refresh: a circle of arrows
        g.line(4, 3, 11, 3, GREEN); g.line(11, 3, 12, 11, GREEN); g.line(4, 11, 12, 11, GREEN); g.head(4, 11, -1, 0, GREEN)
    else:  # images no button uses: an empty frame
        g.box(2, 2, 13, 12, (128, 128, 128))
    return g


STRIP_IMAGES = 37


def strip():
    glyphs = [glyph(i) for i in range(STRIP_IMAGES)]
    return bmp24(16 * STRIP_IMAGES, 15, lambda x, y: glyphs[x // 16].px.get((x % 16, y), FACE))


def texture():
    """The display's background: a 200 x 100 four-bit texture of soft grey
    flecks around 128, so that tinting by a colour lands near that colour."""
    width, height = 200, 100
    palette = b"".join(struct.pack("<BBBB", v, v, v, 0) for v in (112 + 2 * i for i in range(16)))
    seed = 12345
    noise = []
    for _ in range(width * height):
        seed = (seed * 1103515245 + 12345) & 0x7FFFFFFF
        noise.append((seed >> 16) & 15)
    def level(x, y):
        total = 0
        for dx, dy in ((0, 0), (1, 0), (0, 1), (-1, 0), (0, -1)):
            total += noise[((y + dy) % height) * width + (x + dx) % width]
        return min(15, total * 16 // 80)
    rows = []
    for y in range(height - 1, -1, -1):  # bottom-up
        row = bytearray()
        for x in range(0, width, 2):
            row.append((level(x, y) << 4) | level(x + 1, y))
        rows.append(bytes(row))
    bits = b"".join(rows)
    assert len(bits) == 10000
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 4, 0, len(bits), 3780, 3780, 16, 0)
    head = struct.pack("<2sIHHI", b"BM", 14 + 40 + 64 + len(bits), 0, 0, 14 + 40 + 64)
    return head + info + palette + bits


TOOLTIPS = [(1000, "Undo"), (1010, "Open"), (1011, "Save"), (1020, "Print"), (1021, "Stretch Output to Page"),
            (1030, "Rotate Left"), (1031, "Rotate Right"), (1032, "Zoom In"), (1033, "Zoom Out"),
            (1034, "Original Size"), (1035, "Fit Screen"), (1036, "Fit Width"), (1037, "Prior Page"),
            (1038, "Next Page"), (1040, "Insert from File"), (1041, "Insert from Clipboard"),
            (1042, "Insert from Scanner"), (1050, "Drag Backward"), (1051, "Delete Page"),
            (1052, "Drag Forward"), (1053, "Resize"), (1054, "Crop"), (1060, "Annotate"), (1061, "Select"),
            (1062, "Burn Annotations")]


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
    for number, name, data in ((1000, "strip.bmp", strip()), (10, "texture.bmp", texture())):
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
        lines.append('%d BITMAP "%s"' % (number, os.path.abspath(os.path.join(out, name)).replace("\\", "/")))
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
    lines.append("STRINGTABLE\nBEGIN")
    for number, text in TOOLTIPS:
        lines.append('  %d, "%s"' % (number, text))
    lines.append("END")
    with open(os.path.join(out, "zimage.rc"), "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
