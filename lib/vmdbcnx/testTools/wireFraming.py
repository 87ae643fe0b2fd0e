#!/usr/bin/env python3
"""Decodes the connection protocol's bytes with a parser of its own.

Runs the module's test program with the capture test selected, which writes
the bytes one connection end sent into a file, then splits them into
messages and strings and the strings into sections, and checks the
sections against what the capture test wrote. Usage: wireFraming.py TESTPROGRAM
"""
import os
import subprocess
import sys
import tempfile

NL = b"\n"


def messages(data):
    """Splits the wire bytes into messages, each a list of strings."""
    out, strings, i = [], [], 0
    while i < len(data):
        if data[i] == 0:
            out.append(strings)
            strings, i = [], i + 1
            continue
        space = data.index(b" ", i)
        length = int(data[i:space], 16)
        start = space + 1
        if start + length > len(data):
            raise ValueError("a string runs past the end")
        strings.append(data[start:start + length])
        i = start + length
    if strings:
        raise ValueError("the last message has no NUL")
    return out


class Reader:
    def __init__(self, strings):
        self.s, self.i = strings, 0

    def next(self):
        v = self.s[self.i]
        self.i += 1
        return v

    def nl(self):
        if self.next() != NL:
            raise ValueError("expected a line at string %d" % (self.i - 1))

    def path(self, base, previous):
        shared = int(self.next())
        rel = previous[:shared] + self.next()
        full = base + rel
        return rel, full if full.endswith(b"/") else full + b"/"


def sections(strings):
    r, out = Reader(strings), []
    while r.i < len(strings):
        word = r.next().decode()
        arg = r.next()
        if arg != NL:
            r.nl()
        if word == "VERSION":
            first, second = int(r.next()), int(r.next())
            r.nl()
            r.nl()
            out.append((word, first, second))
        elif word == "STATUS":
            r.nl()
            out.append((word, int(arg)))
        elif word == "PUBLISH":
            r.nl()
            out.append((word,))
        elif word in ("SUBSCRIBE", "END"):
            paths = []
            while True:
                p = r.next()
                if p == NL:
                    break
                r.nl()
                paths.append(p.decode())
            out.append((word, paths))
        elif word == "TUPLES":
            entries, previous = [], b""
            while True:
                op = r.next()
                if op == NL:
                    break
                previous, full = r.path(arg, previous)
                version = int(r.next(), 16)
                value = r.next()
                r.nl()
                entries.append((int(op), full.decode(), version, value.decode()))
            out.append((word, arg.decode(), entries))
        elif word == "SCHEMA":
            entries, previous = [], b""
            while True:
                marker = r.next()
                if marker == NL:
                    break
                if marker != b"0":
                    raise ValueError("bad schema marker")
                previous, full = r.path(arg, previous)
                flags, typ = int(r.next()), int(r.next())
                texts = [r.next().decode() for _ in range(4)]
                one_of = [r.next().decode() for _ in range(int(r.next()))]
                r.nl()
                entries.append((full.decode(), flags, typ, texts, one_of))
            out.append((word, arg.decode(), entries))
        else:
            raise ValueError("unknown section " + word)
    return out


def main():
    with tempfile.TemporaryDirectory() as tmp:
        capture = os.path.join(tmp, "wire.bin")
        env = dict(os.environ, PQ_WIRE_CAPTURE=capture)
        subprocess.run([sys.argv[1], "--gtest_filter=VmdbCnxProtoWire.*"], env=env, check=True,
                       stdout=subprocess.DEVNULL)
        with open(capture, "rb") as f:
            data = f.read()
    msgs = messages(data)
    got = [sections(m) for m in msgs]
    want = [
        [("VERSION", 9, 2), ("STATUS", 0)],
        [("SUBSCRIBE", ["/vm/", "/vm/#3/"]), ("PUBLISH",)],
        [("SCHEMA", "/vm/", [("/vm/", 7, 0, ["", "", "", ""], []),
                             ("/vm/power/", 3, 4, ["off", "", "", ""], ["on", "off"])])],
        [("TUPLES", "/vm/", [(1, "/vm/a/b/c/", 0x1f, "x"), (2, "/vm/a/b/d/", 2, ""),
                             (1, "/vm/a/", 0x123456789ab, "")]),
         ("END", ["/vm/", "/keep/"])],
    ]
    if got != want:
        print("decoded:", got)
        print("wanted: ", want)
        return 1
    print("decoded %d messages, %d sections" % (len(got), sum(len(m) for m in got)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
