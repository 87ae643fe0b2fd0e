#!/usr/bin/env python3
# Reads the partition table of sector 0 of a disk image and prints the
# BIOS geometry its CHS end fields give: "heads sectors", or "0 0" when
# the sector carries no signature, no entry in range, or entries that
# disagree. Written from the MBR layout alone, apart from the C++ code.
import struct
import sys


def geometry(sector):
    if len(sector) < 512 or sector[510:512] != b"\x55\xaa":
        return 0, 0
    found = None
    for i in range(4):
        entry = sector[446 + 16 * i: 446 + 16 * (i + 1)]
        (status, sh, ss, sc, ptype, eh, es, ec, lba, count) = struct.unpack("<BBBBBBBBII", entry)
        end_sector = es & 0x3F
        if ptype == 0 or not 1 <= end_sector <= 63 or eh >= 255:
            continue
        if found is not None and found != (eh, end_sector):
            return 0, 0
        found = (eh, end_sector)
    if found is None:
        return 0, 0
    return found[0] + 1, found[1]


with open(sys.argv[1], "rb") as f:
    h, s = geometry(f.read(512))
print(h, s)
