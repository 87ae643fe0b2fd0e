#!/usr/bin/env python3
"""An independent reader of encrypted files, written from the record format.

Usage: encfile_reader.py KEY_HEX INPUT OUTPUT

Checks every record's MAC (HMAC-SHA-1 truncated to 16 bytes, keyed with the
raw AES key, over the record number as 8 bytes little-endian, the block and
the IV), decrypts the data records (AES-CBC, no padding) and writes the
logical data to OUTPUT. Exits 1 on any format or MAC failure.
"""
import hashlib
import hmac
import struct
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

MAGIC = 0x8943DD9E


def main():
    key = bytes.fromhex(sys.argv[1])
    data = open(sys.argv[2], "rb").read()
    magic, version, bsize, vsize, msize, xsize, logical = struct.unpack_from("<6IQ", data, 0)
    if magic != MAGIC or version != 1 or vsize != 16 or msize != 16 or bsize % vsize:
        sys.exit("bad header")
    rsize = bsize + vsize + msize + xsize
    records = len(data) // rsize
    needed = 1 + (logical + bsize - 1) // bsize
    if records < needed:
        sys.exit("file too short")
    out = bytearray()
    for n in range(needed):
        rec = data[n * rsize:(n + 1) * rsize]
        block, iv, mac = rec[:bsize], rec[bsize:bsize + vsize], rec[bsize + vsize:bsize + vsize + msize]
        want = hmac.new(key, struct.pack("<Q", n) + block + iv, hashlib.sha1).digest()[:16]
        if not hmac.compare_digest(want, mac):
            sys.exit("MAC mismatch in record %d" % n)
        if n == 0:
            continue
        dec = Cipher(algorithms.AES(key), modes.CBC(iv)).decryptor()
        out += dec.update(block) + dec.finalize()
    open(sys.argv[3], "wb").write(bytes(out[:logical]))


if __name__ == "__main__":
    main()
