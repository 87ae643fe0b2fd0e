#!/usr/bin/env python3
"""Lists the records of a non-volatile memory file, read independently of
the store: one line "name length hexdata" per record; exit 1 when the file
is not a well-formed store (wrong magic or version, a record cut short)."""
import struct
import sys


def main(path):
    data = open(path, "rb").read()
    if len(data) < 8:
        print("short header")
        return 1
    magic, version = struct.unpack_from("<4sI", data, 0)
    if magic != b"MRVN" or version != 1:
        print("bad header")
        return 1
    off = 8
    while off < len(data):
        if off + 12 > len(data):
            print("cut header at %d" % off)
            return 1
        name, length = struct.unpack_from("<8sI", data, off)
        if off + 12 + length > len(data):
            print("cut record at %d" % off)
            return 1
        body = data[off + 12:off + 12 + length]
        print("%s %d %s" % (name.rstrip(b"\0").decode("latin-1"), length, body.hex()))
        off += 12 + length
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
