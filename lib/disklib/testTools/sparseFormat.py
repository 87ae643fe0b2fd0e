#!/usr/bin/env python3
"""Reads and writes sparse extent files with a parser of its own.

Writes a current-form sparse extent ("foreign-sparse.pqdk": header,
redundant and primary directory with their tables, grains) into a fresh
directory, runs the module's test program with the exchange test selected,
which reads that file back and writes its own ("written-sparse.pqdk"), then
decodes the file the system wrote (header fields, both directories, both
sets of tables, grains) and checks every sector. Usage:
sparseFormat.py TESTPROGRAM
"""
import os
import struct
import subprocess
import sys
import tempfile

SECTOR = 512
CAPACITY = 262144
GRAIN = 128
GTES = 512
PIECES = [(3, 1), (250, 20), (65530, 300), (200000, 128)]
HEADER = struct.Struct("<4sIIQQQQIQQQB4sH")


def sector_bytes(s):
    return bytes([(7 * s + 1) & 0xFF]) * SECTOR


def expected():
    """The sectors the pieces wrote: sector number -> content."""
    out = {}
    for first, count in PIECES:
        for s in range(first, first + count):
            out[s] = sector_bytes(s)
    return out


def ceil_div(a, b):
    return (a + b - 1) // b


def write_extent(path):
    """A current-form extent without descriptor, tables preallocated, both copies."""
    entries = ceil_div(CAPACITY, GTES * GRAIN)
    gd_sectors = ceil_div(entries * 4, SECTOR)
    gt_sectors = ceil_div(GTES * 4, SECTOR)
    meta = gd_sectors + entries * gt_sectors
    rgd, gd = 1, 1 + meta
    overhead = ceil_div(1 + 2 * meta, GRAIN) * GRAIN
    data = expected()
    grains = sorted({s // GRAIN for s in data})
    tables = [[0] * GTES for _ in range(entries)]
    body = bytearray()
    for n, g in enumerate(grains):
        tables[g // GTES][g % GTES] = overhead + n * GRAIN
        for s in range(g * GRAIN, (g + 1) * GRAIN):
            body += data.get(s, bytes(SECTOR))
    out = bytearray(overhead * SECTOR)
    header = HEADER.pack(b"KDMV", 1, 0x3, CAPACITY, GRAIN, 0, 0, GTES, rgd, gd, overhead, 0,
                         b"\n \r\n", 0)
    out[0:len(header)] = header
    for start in (rgd, gd):
        for i in range(entries):
            table_at = start + gd_sectors + i * gt_sectors
            struct.pack_into("<I", out, start * SECTOR + 4 * i, table_at)
            struct.pack_into("<%dI" % GTES, out, table_at * SECTOR, *tables[i])
    with open(path, "wb") as f:
        f.write(out + body)


def read_extent(path):
    """Decodes the file; returns {sector: content} of the allocated grains."""
    with open(path, "rb") as f:
        raw = f.read()
    (magic, version, flags, capacity, grain, desc_off, desc_size, gtes, rgd, gd, overhead,
     in_use, line_end, compression) = HEADER.unpack_from(raw, 0)
    assert magic == b"KDMV", magic
    assert version == 1 and flags == 0x3, (version, flags)
    assert capacity == CAPACITY and grain == GRAIN and gtes == GTES
    assert in_use == 0, "closed cleanly"
    assert line_end == b"\n \r\n"
    assert compression == 0
    assert raw[HEADER.size:SECTOR] == bytes(SECTOR - HEADER.size)
    assert desc_off == 1 and desc_size > 0
    assert rgd == desc_off + desc_size
    entries = ceil_div(capacity, gtes * grain)
    gd_sectors = ceil_div(entries * 4, SECTOR)
    gt_sectors = ceil_div(gtes * 4, SECTOR)
    meta = gd_sectors + entries * gt_sectors
    assert gd == rgd + meta
    assert overhead == ceil_div(1 + desc_size + 2 * meta, grain) * grain
    assert len(raw) % (grain * SECTOR) == 0, "whole grains"

    def tables_of(directory):
        gdir = struct.unpack_from("<%dI" % entries, raw, directory * SECTOR)
        return gdir, [struct.unpack_from("<%dI" % gtes, raw, t * SECTOR) for t in gdir]

    gdir, primary = tables_of(gd)
    rdir, redundant = tables_of(rgd)
    for i in range(entries):
        assert rdir[i] - rgd == gdir[i] - gd, "a redundant table sits where its primary does"
    assert primary == redundant, "the redundant tables are in step"
    out = {}
    for d, table in enumerate(primary):
        for e, gte in enumerate(table):
            if gte == 0:
                continue
            assert gte >= overhead and (gte + grain) * SECTOR <= len(raw), gte
            first = (d * gtes + e) * grain
            for k in range(grain):
                out[first + k] = raw[(gte + k) * SECTOR:(gte + k + 1) * SECTOR]
    return out


def main():
    program = sys.argv[1]
    with tempfile.TemporaryDirectory() as tmp:
        write_extent(os.path.join(tmp, "foreign-sparse.pqdk"))
        env = dict(os.environ, PQ_SPARSE_EXCHANGE=tmp)
        run = subprocess.run([program, "--gtest_filter=SparseExtentTest.ExchangeWithTheFormatReader"],
                             env=env, capture_output=True, text=True)
        if run.returncode != 0 or "[  PASSED  ] 1 test" not in run.stdout:
            print(run.stdout, run.stderr)
            return 1
        got = read_extent(os.path.join(tmp, "written-sparse.pqdk"))
        want = expected()
        for s, content in want.items():
            if got.get(s) != content:
                print("sector %d differs" % s)
                return 1
        for s, content in got.items():
            if s not in want and content != bytes(SECTOR):
                print("sector %d was never written but is not zero" % s)
                return 1
    print("sparse extent files agree")
    return 0


if __name__ == "__main__":
    sys.exit(main())
