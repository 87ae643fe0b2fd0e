"""The C++ dumper and the Python reader and writer agree on checkpoint files.

Run as: checkpointReader_test.py <checkpointTool>. The sample content below is
the one checkpointTool writes and checks.
"""

import os
import struct
import subprocess
import sys
import tempfile
import unittest

import checkpointReader as cr

TOOL = None


def pattern(length, seed):
    return bytes((i * 7 + i // 251 + seed) & 0xFF for i in range(length))


def sample():
    alpha = [
        cr.Item("u8", [], 1, value=b"\x7f"),
        cr.Item("u32", [3], 4, value=struct.pack("<I", 0xDEADBEEF)),
        cr.Item("s64", [1, 2], 8, value=struct.pack("<q", -5)),
        cr.Item("small", [0], cr.KIND_STORED, data=pattern(100, 1)),
        cr.Item("big", [], cr.KIND_STORED, data=pattern(300000, 2)),
        cr.Item("page", [4, 5], cr.KIND_STORED, data=pattern(5000, 3)),
    ]
    beta = [
        cr.Item("x", [], 2, value=b"\x01\x00"),
        cr.Item("empty", [], cr.KIND_STORED, data=b""),
    ]
    return [("alpha", alpha), ("beta", beta)]


class CheckpointFiles(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.dir.name, "sample.pqsn")

    def tearDown(self):
        self.dir.cleanup()

    def test_files_the_dumper_writes_decode_here(self):
        cases = [
            # level, compressed flag, version, kind of the big block
            ("6", None, 8, cr.KIND_DEFLATED),
            ("1", "compressed", 8, cr.KIND_DEFLATED),
            ("0", "compressed", 8, cr.KIND_STORED),
            ("0", None, 7, cr.KIND_STORED),
        ]
        for level, flag, version, big_kind in cases:
            with self.subTest(level=level, flag=flag):
                args = [TOOL, "write", self.path, level] + ([flag] if flag else [])
                subprocess.run(args, check=True)
                got_version, groups = cr.read(self.path)
                self.assertEqual(got_version, version)
                self.assertEqual(sorted(groups), ["alpha", "beta"])
                for name, items in sample():
                    got = groups[name]
                    self.assertEqual([i.key() for i in got], [i.key() for i in items])
                    for want, have in zip(items, got):
                        self.assertEqual(have.value, want.value, want.name)
                        self.assertEqual(have.data, want.data, want.name)
                kinds = {i.name: i for i in groups["alpha"]}
                self.assertEqual(kinds["big"].kind, big_kind)
                self.assertEqual(kinds["small"].kind, cr.KIND_STORED)
                self.assertEqual(kinds["page"].data_pos % 4096, 0)

    def test_files_written_here_read_in_the_dumper(self):
        for version, level in [(8, 6), (8, 0), (7, 0)]:
            with self.subTest(version=version, level=level):
                cr.write(self.path, sample(), version=version, level=level)
                self.assertEqual(subprocess.run([TOOL, "check", self.path]).returncode, 0)

    def test_a_changed_block_fails_the_dumper_check(self):
        groups = sample()
        groups[0][1][4].data = pattern(300000, 9)
        cr.write(self.path, groups)
        self.assertEqual(subprocess.run([TOOL, "check", self.path]).returncode, 1)


if __name__ == "__main__":
    TOOL = sys.argv.pop(1)
    unittest.main()
