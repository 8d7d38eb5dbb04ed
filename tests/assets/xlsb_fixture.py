#!/usr/bin/env python3
"""Writes tests/assets/data/sample.xlsb: a binary OOXML workbook of two sheets, made record by
record (LibreOffice reads xlsb but cannot write it). Run once; the file is committed.

Sheet "Data":  A1 "Name" (shared)  B1 3 (RK)     C1 2.5 (real)
               A2 TRUE             B2 #N/A       C2 45292 (real, date style)
               A3 "inline" (string cell)
LibreOffice reads it back (--convert-to csv) as "Name,3,2.5", "TRUE,#N/A,45292", "inline,,".
Sheet "Empty": no cells.
"""
import struct
import sys
import zipfile


def rec(rtype, body=b""):
    out = bytearray()
    while True:
        b = rtype & 0x7F
        rtype >>= 7
        out.append(b | (0x80 if rtype else 0))
        if not rtype:
            break
    size = len(body)
    while True:
        b = size & 0x7F
        size >>= 7
        out.append(b | (0x80 if size else 0))
        if not size:
            break
    return bytes(out) + body


def wide(s):
    data = s.encode("utf-16-le")
    return struct.pack("<I", len(data) // 2) + data


def cell(col, style=0):
    return struct.pack("<II", col, style)


def row(r):
    # rw, ixfe, miyRw, flags, ccolspan (0): the row header.
    return rec(0, struct.pack("<IIHHBBI", r, 0, 300, 0, 0, 0, 0))


def rk_int(v):
    return struct.pack("<I", ((v & 0x3FFFFFFF) << 2) | 2)


def sheet_part(cells_by_row, dims):
    out = rec(129)  # BrtBeginSheet
    out += rec(148, struct.pack("<IIII", *dims))  # BrtWsDim: first row, last row, first col, last col
    out += rec(145)  # BrtBeginSheetData
    for r, cells in cells_by_row:
        out += row(r)
        out += b"".join(cells)
    out += rec(146) + rec(130)
    return out


def main(path):
    book = rec(131) + rec(143)
    book += rec(156, struct.pack("<II", 0, 1) + wide("rId1") + wide("Data"))
    book += rec(156, struct.pack("<II", 0, 2) + wide("rId2") + wide("Empty"))
    book += rec(144) + rec(132)

    sst = rec(159, struct.pack("<II", 1, 1)) + rec(19, b"\x00" + wide("Name")) + rec(160)

    xf = lambda fmt: rec(47, struct.pack("<HHHHHBBHH", 0xFFFF, fmt, 0, 0, 0, 0, 0, 0, 0))
    styles = rec(278)
    styles += rec(611, struct.pack("<I", 1)) + rec(43, struct.pack("<HHHHBBBB", 220, 0, 400, 0, 0, 2, 0, 0) + b"\x00\x00\x00\x00\x00\x00\x00\x00" + struct.pack("<B", 0) + wide("Calibri")) + rec(612)
    styles += rec(617, struct.pack("<I", 2)) + xf(0) + xf(14) + rec(618)
    styles += rec(279)

    data = sheet_part(
        [
            (0, [rec(7, cell(0) + struct.pack("<I", 0)), rec(2, cell(1) + rk_int(3)), rec(5, cell(2) + struct.pack("<d", 2.5))]),
            (1, [rec(4, cell(0) + b"\x01"), rec(3, cell(1) + b"\x2a"), rec(5, cell(2, 1) + struct.pack("<d", 45292.0))]),
            (2, [rec(6, cell(0) + wide("inline"))]),
        ],
        (0, 2, 0, 2),
    )
    empty = sheet_part([], (0, 0, 0, 0))

    ct = (
        '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
        '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
        '<Default Extension="bin" ContentType="application/vnd.ms-excel.sheet.binary.macroEnabled.main"/>'
        '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
        '<Default Extension="xml" ContentType="application/xml"/>'
        '<Override PartName="/xl/workbook.bin" ContentType="application/vnd.ms-excel.sheet.binary.macroEnabled.main"/>'
        '<Override PartName="/xl/worksheets/sheet1.bin" ContentType="application/vnd.ms-excel.worksheet"/>'
        '<Override PartName="/xl/worksheets/sheet2.bin" ContentType="application/vnd.ms-excel.worksheet"/>'
        '<Override PartName="/xl/styles.bin" ContentType="application/vnd.ms-excel.styles"/>'
        '<Override PartName="/xl/sharedStrings.bin" ContentType="application/vnd.ms-excel.sharedStrings"/>'
        "</Types>"
    )
    rels = (
        '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
        '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
        '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.bin"/>'
        "</Relationships>"
    )
    R = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
    book_rels = (
        '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
        '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
        f'<Relationship Id="rId1" Type="{R}worksheet" Target="worksheets/sheet1.bin"/>'
        f'<Relationship Id="rId2" Type="{R}worksheet" Target="worksheets/sheet2.bin"/>'
        f'<Relationship Id="rId3" Type="{R}styles" Target="styles.bin"/>'
        f'<Relationship Id="rId4" Type="{R}sharedStrings" Target="sharedStrings.bin"/>'
        "</Relationships>"
    )
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name, body in [
            ("[Content_Types].xml", ct.encode()),
            ("_rels/.rels", rels.encode()),
            ("xl/workbook.bin", book),
            ("xl/_rels/workbook.bin.rels", book_rels.encode()),
            ("xl/worksheets/sheet1.bin", data),
            ("xl/worksheets/sheet2.bin", empty),
            ("xl/styles.bin", styles),
            ("xl/sharedStrings.bin", sst),
        ]:
            info = zipfile.ZipInfo(name, date_time=(2024, 1, 1, 0, 0, 0))
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, body)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "tests/assets/data/sample.xlsb")
