#!/usr/bin/env python3
"""Writes char_tables_data.cpp, the three built-in sets of character tables.

The data below is kept in the compact form the tables were designed in
(ranges, difference lists, case pairs, sort rows); this script expands it into
the 256-byte arrays the runtime reads. Run it after changing any list:
    python3 gen_char_tables.py > char_tables_data.cpp
"""


def parse_bytes(text):
    """'41-5A 8A C0-D6' -> [0x41..0x5A, 0x8A, 0xC0..0xD6]"""
    out = []
    for tok in text.split():
        if '-' in tok:
            a, b = tok.split('-')
            out.extend(range(int(a, 16), int(b, 16) + 1))
        else:
            out.append(int(tok, 16))
    return out


# ---- class flags -----------------------------------------------------------
DEFAULT_CLASSES = [
    (0x00, "00-1F 7F 81 8D 8F 90 9D"),
    (0x01, "61-7A 9A 9C 9E DF-F6 F8-FF"),
    (0x02, "41-5A 8A 8C 8E 9F C0-D6 D8-DE"),
    (0x0C, "30-39"),
    (0x10, "20-22 3A 3B 3F 5F 7E 82 84 85 A0 A1 AD BF"),
    (0x18, "2C 2E"),
    (0x20, "26 40 99 A9 AA AE B5 BA"),
    (0x30, "23-25 80 89 A2-A5 B0"),
    (0x31, "83"),
    (0x48, "B2 B3 B9"),
    (0x50, "2A 2B 2F 3D 5C 5E AC B1 D7 F7"),
    (0x58, "2D BC-BE"),
    (0x60, "88 98 A8 AF B4 B8"),
    (0x70, "86 87 95-97 A7 B6 B7"),
    (0x80, "28 3C 5B 60 7B 8B 91 93 AB"),
    (0x90, "7C A6"),
    (0xA0, "27 29 3E 5D 7D 92 94 9B BB"),
]

ALT1_CLASS_DIFFS = [
    (0x03, "81 8A 8D 8E 8F 90 98 9A 9F C0-D6 D8-DB DD-DF E1 E3-E6 EC ED FF"),
    (0x10, "BA DC"),
    (0xB0, "F0-F3 F5 F6 F8 FA"),
]

ALT2_CLASS_DIFFS = [
    (0x50, "AA BA E7"),
    (0xB0, "C0-CD CF D1-D8"),
    (0x10, "CE D0 EC"),
    (0x02, "DF"),
    (0x03, "E0-E6 E8-EB ED-F6 F8-FA"),
]

# ---- case pairs (upper, lower) ----------------------------------------------
DEFAULT_CASE = [("41-5A", "61-7A"), ("8A", "9A"), ("8C", "9C"), ("8E", "9E"),
                ("9F", "FF"), ("C0-D6", "E0-F6"), ("D8-DE", "F8-FE")]
ALT1_CASE = [("41-5A", "61-7A"), ("8C", "9C")]
ALT2_CASE = [("41-5A", "61-7A"), ("8C", "9C"), ("9F", "FF")]

# ---- plain-ASCII fold of bytes 80-FF, default set ----------------------------
DEFAULT_PLAIN_HIGH = """
23 7F 2C 66 2C 2E 26 26 5E 23 53 3C 4F 7F 5A 7F
7F 60 27 22 22 26 2D 2D 7E 40 73 3E 6F 7F 7A 59
20 21 23 23 23 23 7C 26 7E 40 40 3C 7E 2D 40 2D
23 2D 2F 2F 27 40 26 2E 2C 2F 40 3E 2F 2F 2F 3F
41 41 41 41 41 41 41 43 45 45 45 45 49 49 49 49
44 4E 4F 4F 4F 4F 4F 2A 4F 55 55 55 55 59 5A 73
61 61 61 61 61 61 61 63 65 65 65 65 69 69 69 69
64 6E 6F 6F 6F 6F 6F 2F 6F 75 75 75 75 79 7A 79
"""
ALT1_PLAIN_SELF = ("81 8A 8D 8E 8F 90 98 9A 9D 9E 9F A1 AA BA BF C0-D6 D8-DF "
                   "E1 E3-E6 EC ED F0-F8 FA FD-FF")

# ---- two-letter fold ----------------------------------------------------------
DEFAULT_TWO = {0x8C: 0x45, 0x9C: 0x65, 0xC6: 0x45, 0xE6: 0x65, 0xDF: 0x73}
ALT1_TWO = {0x8C: 0x45, 0x9C: 0x65}

# ---- accent fold ----------------------------------------------------------------
DEFAULT_ACCENT_EXTRA = {0x83: 0x66, 0x8A: 0x53, 0x8C: 0x4F, 0x8E: 0x5A,
                        0x9A: 0x73, 0x9C: 0x6F, 0x9E: 0x7A, 0x9F: 0x59}
DEFAULT_ACCENT_FROM_PLAIN = "C0-D6 D8-F6 F8-FF"
ALT1_ACCENT = [("61-7A", "41-5A"), ("83", "66"), ("8C", "4F"), ("9C", "6F"),
               ("E0 E2", "61 61"), ("E7", "63"), ("E8-EB", "65 65 65 65"),
               ("EE EF", "69 69"), ("F9 FB FC", "75 75 75")]

# ---- collation order from position 0x20 ------------------------------------------
DEFAULT_ORDER = """
B0 A4 89 23 24 25 80 A2 A3 A5 BC BD BE 2D 2E 85
30 31 32 33 34 35 36 37 38 39 B9 B2 B3 AA BA A0
20 5F 22 7E 82 84 2C AD 3A 3B 21 A1 3F BF 2A 2B
3D 5E AC B1 D7 F7 2F 5C 26 40 99 AE A9 B5 86 87
B7 95 B6 A7 96 97 7C A6 28 29 3C 3E 5B 5D 60 27
7B 7D 8B 9B 91 92 93 94 AB BB 88 98 A8 AF B4 B8
61 41 E1 C1 E0 C0 E2 C2 E5 C5 E4 C4 E3 C3 E6 C6
62 42 63 43 E7 C7 64 44 F0 D0 65 45 E9 C9 E8 C8
EA CA EB CB 66 46 83 7F 67 47 68 48 69 49 ED CD
EC CC EE CE EF CF 6A 4A 6B 4B 6C 4C 6D 4D 6E 4E
F1 D1 6F 4F F3 D3 F2 D2 F4 D4 F6 D6 F5 D5 F8 D8
9C 8C 70 50 71 51 72 52 73 53 9A 8A DF 81 74 54
75 55 FA DA F9 D9 FB DB FC DC 76 56 77 57 78 58
79 59 FD DD FF 9F 7A 5A 9E 8E FE DE 8D 8F 90 9D
"""
ALT1_ORDER = """
B0 A4 89 23 24 25 80 A2 A3 A5 BC BD BE 2D 2E 85
30 31 32 33 34 35 36 37 38 39 B9 B2 B3 BA A0 20
5F 22 7E 82 84 2C AD 3A 3B 21 A1 3F BF 2A 2B 3D
5E AC B1 D7 F7 2F 5C 26 40 99 AE A9 B5 86 87 B7
95 B6 A7 96 97 7C A6 28 29 3C 3E 5B 5D 60 27 7B
7D 8B 9B 91 92 93 94 AB BB 88 A8 AF B4 B8 61 41
E0 E2 62 42 63 43 E7 64 44 65 45 E9 E8 EA EB 66
46 83 67 47 68 48 69 49 EE EF 6A 4A 6B 4B 6C 4C
6D 4D 6E 4E 6F 4F F4 9C 8C 70 50 71 51 72 52 73
53 74 54 75 55 F9 FB FC 76 56 77 57 78 58 79 59
7A 5A DC F0 F1 F2 F3 F5 F6 F8 FA C1 C7 C2 C3 C5
EC C8 CA C9 CB CC CD CE CF D0 D1 D2 D3 D4 D5 D6
D8 D9 DA DB DD DE DF E1 E3 E4 9F E5 AA C0 E6 C4
ED C6 FF 81 8A 8D 8F 9A 8E 98 90 7F 9D 9E FD FE
"""


def class_table(base_pairs, diffs=()):
    table = [None] * 256
    for value, text in base_pairs:
        for b in parse_bytes(text):
            assert table[b] is None, "byte %02X assigned twice" % b
            table[b] = value
    assert all(v is not None for v in table), "unassigned class bytes"
    for value, text in diffs:
        for b in parse_bytes(text):
            table[b] = value
    return table


def case_tables(pairs):
    upper = list(range(256))
    lower = list(range(256))
    for up, lo in pairs:
        ups, los = parse_bytes(up), parse_bytes(lo)
        assert len(ups) == len(los)
        for u, l in zip(ups, los):
            upper[l] = u
            lower[u] = l
    return upper, lower


def default_plain():
    high = [int(t, 16) for t in DEFAULT_PLAIN_HIGH.split()]
    assert len(high) == 128
    return list(range(128)) + high


def alt1_plain(default):
    table = list(default)
    for b in range(0x61, 0x7B):
        table[b] = b - 0x20
    for b in parse_bytes(ALT1_PLAIN_SELF):
        table[b] = b
    return table


def two_letter(mapping):
    return [mapping.get(b, 0) for b in range(256)]


def default_accent(plain):
    table = list(range(256))
    for b, v in DEFAULT_ACCENT_EXTRA.items():
        table[b] = v
    for b in parse_bytes(DEFAULT_ACCENT_FROM_PLAIN):
        table[b] = plain[b]
    return table


def alt1_accent():
    table = list(range(256))
    for src, dst in ALT1_ACCENT:
        s, d = parse_bytes(src), parse_bytes(dst)
        assert len(s) == len(d)
        for a, b in zip(s, d):
            table[a] = b
    return table


def order_tables(text):
    order = list(range(0x20)) + [int(t, 16) for t in text.split()]
    assert len(order) == 256
    assert sorted(order) == list(range(256)), "sort order is not a permutation"
    weights = [0] * 256
    for pos, b in enumerate(order):
        weights[b] = pos
    return order, weights


def emit(name, table):
    lines = ["const uint8_t %s[256] = {" % name]
    for row in range(16):
        vals = ", ".join("0x%02X" % v for v in table[row * 16:row * 16 + 16])
        lines.append("    %s," % vals)
    lines.append("};")
    return "\n".join(lines)


def main():
    d_class = class_table(DEFAULT_CLASSES)
    a1_class = class_table(DEFAULT_CLASSES, ALT1_CLASS_DIFFS)
    a2_class = class_table(DEFAULT_CLASSES, ALT2_CLASS_DIFFS)
    d_up, d_lo = case_tables(DEFAULT_CASE)
    a1_up, a1_lo = case_tables(ALT1_CASE)
    a2_up, a2_lo = case_tables(ALT2_CASE)
    d_plain = default_plain()
    a1_plain = alt1_plain(d_plain)
    d_two, a1_two = two_letter(DEFAULT_TWO), two_letter(ALT1_TWO)
    d_acc, a1_acc = default_accent(d_plain), alt1_accent()
    d_order, d_weights = order_tables(DEFAULT_ORDER)
    a1_order, a1_weights = order_tables(ALT1_ORDER)

    out = ["// Generated by gen_char_tables.py; edit the script, not this file.",
           '#include "char_tables_data.h"', "", "namespace vorka {",
           "namespace chartables_data {", ""]
    for name, table in [
            ("kDefaultClass", d_class), ("kDefaultUpper", d_up),
            ("kDefaultLower", d_lo), ("kDefaultPlainFold", d_plain),
            ("kDefaultTwoLetterFold", d_two), ("kDefaultAccentFold", d_acc),
            ("kDefaultCollationOrder", d_order),
            ("kDefaultSortWeights", d_weights),
            ("kAlt1Class", a1_class), ("kAlt1Upper", a1_up),
            ("kAlt1Lower", a1_lo), ("kAlt1PlainFold", a1_plain),
            ("kAlt1TwoLetterFold", a1_two), ("kAlt1AccentFold", a1_acc),
            ("kAlt1CollationOrder", a1_order),
            ("kAlt1SortWeights", a1_weights),
            ("kAlt2Class", a2_class), ("kAlt2Upper", a2_up),
            ("kAlt2Lower", a2_lo)]:
        out.append(emit(name, table))
        out.append("")
    out += ["}  // namespace chartables_data", "}  // namespace vorka", ""]
    print("\n".join(out), end="")


if __name__ == "__main__":
    main()
