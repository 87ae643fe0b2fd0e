#!/usr/bin/env python3
# Reads a settings record of the configuration tool (34,100 bytes,
# little-endian) and prints, for each entry in use, its index, its flags
# and its two names; a check of the layout from outside the tool.
import struct
import sys

RECORD = 34100
ENTRY = 532

data = open(sys.argv[1], "rb").read()
if len(data) != RECORD:
    sys.exit("a record has %d bytes, not %d" % (RECORD, len(data)))
header1, header2, count = struct.unpack_from("<IIi", data, 0)
objects = struct.unpack_from("<10I", data, 12)
print("header %d %d count %d objects %s" % (header1, header2, count,
                                            " ".join(str(o) for o in objects)))
for i in range(max(0, min(count, 64))):
    base = 52 + i * ENTRY
    word1, word2, flags = struct.unpack_from("<III", data, base)
    names = []
    for at in (12, 268):
        raw = data[base + at:base + at + 256].decode("utf-16-le")
        names.append(raw.split("\0")[0])
    mac = data[base + 524:base + 530].hex(":")
    print("entry %d flags %d %s %s %s" % (i, flags, names[0], names[1], mac))
