#!/usr/bin/env python3
"""Writes and reads dynamic VHD images with code of its own, from the
published layout (footer, dynamic header, block allocation table, sector
bitmaps, big-endian fields, one's-complement checksums).

Writes "foreign.vhd" (the pieces below stored, sector s filled with
(3 s + 7) & 0xFF) and an empty "written.vhd" of the same size into a fresh
directory, runs the module's test program with the exchange test selected
(it checks foreign.vhd and writes the pieces into written.vhd), then reads
written.vhd with the reader below, which checks both headers, every BAT
entry, every bitmap and the closing footer, and compares every sector.
Usage: vhdFormat.py TESTPROGRAM
"""
import os
import struct
import subprocess
import sys
import tempfile

SECTOR = 512
CAPACITY = 16384
BLOCK = 0x200000
PIECES = [(0, 1), (5, 3), (4090, 20), (12000, 300)]


def fill(s):
    return bytes([(3 * s + 7) & 0xFF]) * SECTOR


def expected():
    out = {}
    for first, count in PIECES:
        for s in range(first, first + count):
            out[s] = fill(s)
    return out


def checksum(raw, at):
    """One's complement of the byte sum with the checksum field taken as zero."""
    data = bytearray(raw)
    data[at:at + 4] = b"\0\0\0\0"
    return (~sum(data)) & 0xFFFFFFFF


def footer_bytes():
    f = bytearray(512)
    struct.pack_into(">8sIIQI4sIIQQIII", f, 0, b"conectix", 2, 0x10000, 512, 0, b"pyvh",
                     0x10000, 0x5769326B, CAPACITY * SECTOR, CAPACITY * SECTOR, 0, 3, 0)
    struct.pack_into(">I", f, 64, checksum(f, 64))
    return bytes(f)


def dyn_header(entries, table_offset):
    h = bytearray(1024)
    struct.pack_into(">8sQQIIII", h, 0, b"cxsparse", 0xFFFFFFFFFFFFFFFF, table_offset,
                     0x10000, entries, BLOCK, 0)
    struct.pack_into(">I", h, 36, checksum(h, 36))
    return bytes(h)


def write_image(path, data):
    spb = BLOCK // SECTOR
    entries = (CAPACITY + spb - 1) // spb
    table_offset = 1536
    bat_bytes = (entries * 4 + SECTOR - 1) // SECTOR * SECTOR
    bat = [0xFFFFFFFF] * entries
    out = bytearray(footer_bytes() + dyn_header(entries, table_offset))
    out += b"\xff" * bat_bytes
    for block in sorted({s // spb for s in data}):
        bat[block] = len(out) // SECTOR
        bitmap = bytearray(SECTOR)
        body = bytearray(BLOCK)
        for i in range(spb):
            s = block * spb + i
            if s in data:
                bitmap[i // 8] |= 0x80 >> (i % 8)
                body[i * SECTOR:(i + 1) * SECTOR] = data[s]
        out += bitmap + body
    struct.pack_into(">%dI" % entries, out, table_offset, *bat)
    out += footer_bytes()
    with open(path, "wb") as f:
        f.write(out)


def read_image(path):
    """Checks the structure; returns {sector: content} of the stored sectors."""
    with open(path, "rb") as f:
        raw = f.read()
    assert len(raw) % SECTOR == 0, "whole sectors"
    head, tail = raw[:512], raw[-512:]
    assert head == tail, "the footer at the end equals the copy at the start"
    cookie, = struct.unpack_from(">8s", head, 0)
    assert cookie == b"conectix"
    assert struct.unpack_from(">I", head, 64)[0] == checksum(head, 64), "footer checksum"
    assert struct.unpack_from(">I", head, 60)[0] == 3, "dynamic"
    size, = struct.unpack_from(">Q", head, 48)
    assert size == CAPACITY * SECTOR
    dyn = raw[512:1536]
    assert dyn[:8] == b"cxsparse"
    assert struct.unpack_from(">I", dyn, 36)[0] == checksum(dyn, 36), "header checksum"
    table_offset, = struct.unpack_from(">Q", dyn, 16)
    entries, block_size = struct.unpack_from(">II", dyn, 28)
    assert block_size == BLOCK
    spb = block_size // SECTOR
    bat = struct.unpack_from(">%dI" % entries, raw, table_offset)
    used = []
    out = {}
    for block, at in enumerate(bat):
        if at == 0xFFFFFFFF:
            continue
        start, end = at * SECTOR, (at + 1) * SECTOR + block_size
        assert start >= table_offset + entries * 4 and end <= len(raw) - 512, (block, at)
        for a, b in used:
            assert end <= a or start >= b, "blocks overlap"
        used.append((start, end))
        bitmap = raw[start:start + SECTOR]
        for i in range(spb):
            if bitmap[i // 8] & (0x80 >> (i % 8)):
                s = block * spb + i
                out[s] = raw[end - block_size + i * SECTOR:end - block_size + (i + 1) * SECTOR]
    return out


def main():
    program = sys.argv[1]
    with tempfile.TemporaryDirectory() as tmp:
        write_image(os.path.join(tmp, "foreign.vhd"), expected())
        write_image(os.path.join(tmp, "written.vhd"), {})
        assert read_image(os.path.join(tmp, "foreign.vhd")) == expected(), "own round trip"
        env = dict(os.environ, PQ_VHD_EXCHANGE=tmp)
        run = subprocess.run([program, "--gtest_filter=VhdExtentTest.ExchangeWithTheFormatWriter"],
                             env=env, capture_output=True, text=True)
        if run.returncode != 0 or "[  PASSED  ] 1 test" not in run.stdout:
            print(run.stdout, run.stderr)
            return 1
        got = read_image(os.path.join(tmp, "written.vhd"))
        if got != expected():
            print("stored sectors differ: %s" % sorted(set(got) ^ set(expected()))[:10])
            return 1
    print("VHD images agree")
    return 0


if __name__ == "__main__":
    sys.exit(main())
