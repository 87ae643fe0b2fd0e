#!/usr/bin/env python3
# Decodes the image-customization requests a test captured (one file per
# request, named on the command line) and prints their fields, so that the
# records are checked against an independent reading of their layout.
import struct
import sys

WORD = b"imgCustRequest "

for path in sys.argv[1:]:
    data = open(path, "rb").read()
    assert data.startswith(WORD), "no request word"
    rec = data[len(WORD):]
    kind, version, flags = struct.unpack_from("<III", rec, 0)
    out = ["type=%d version=%d flags=%d len=%d" % (kind, version, flags, len(rec))]
    if kind == 5:
        step, code, message = struct.unpack_from("<32si224s", rec, 12)
        out.append("step=%s code=%d msglen=%d msg=%s" % (
            step.split(b"\0")[0].decode(), code, len(message.split(b"\0")[0]),
            message.split(b"\0")[0].decode("utf-8")[-8:]))
        out.append("tail-zero=%d" % (message[len(message.split(b"\0")[0]):] == bytes(224 - len(message.split(b"\0")[0]))))
    elif kind == 3:
        def wide(lo, hi):
            return rec[lo:hi].decode("utf-16-le").split("\0")[0]
        out.append("name=%s mac=%s owner=%s" % (wide(12, 76), wide(76, 112), wide(112, len(rec))))
        out.append("owner-end=%s" % rec[-2:].hex())
    print(" ".join(out))
