#!/usr/bin/env python3
# Checks a PNG file as a client reading a capture reply would: the
# signature, every chunk's CRC, one IHDR of 8-bit RGB, the inflated IDAT
# rows with filter 0; prints "W H" and the RGB bytes in hex.
import struct
import sys
import zlib

raw = open(sys.argv[1], "rb").read()
assert raw[:8] == b"\x89PNG\r\n\x1a\n", "no PNG signature"
pos, idat, width, height, kinds = 8, b"", 0, 0, []
while pos < len(raw):
    length, kind = struct.unpack(">I4s", raw[pos:pos + 8])
    body = raw[pos + 8:pos + 8 + length]
    crc, = struct.unpack(">I", raw[pos + 8 + length:pos + 12 + length])
    assert zlib.crc32(kind + body) == crc, "bad CRC of %r" % kind
    kinds.append(kind)
    if kind == b"IHDR":
        width, height, depth, colour = struct.unpack(">IIBB", body[:10])
        assert (depth, colour) == (8, 2), "not 8-bit RGB"
    elif kind == b"IDAT":
        idat += body
    pos += 12 + length
assert kinds[0] == b"IHDR" and kinds[-1] == b"IEND", kinds
data = zlib.decompress(idat)
row = 1 + 3 * width
assert len(data) == row * height, "wrong pixel data size"
rows = [data[y * row:(y + 1) * row] for y in range(height)]
assert all(r[0] == 0 for r in rows), "a row with a filter"
print(width, height, b"".join(r[1:] for r in rows).hex())
