#!/usr/bin/env python3
# Packs the guest message payloads of qorXdrMsg_test.cpp with Python's own
# XDR packer, an implementation independent of libtirpc. Prints one line per
# payload: its name and the packed bytes in hex. The values here must match
# the test's table.
import warnings

warnings.simplefilter("ignore", DeprecationWarning)
import xdrlib  # noqa: E402


def chars(p, text, n):
    raw = text.encode() + b"\0" * (n - len(text))
    for b in raw[:n]:
        p.pack_int(b - 256 if b >= 128 else b)


def char(p, c):
    p.pack_int(c)


def versioned(p, version, body):
    p.pack_uint(version)
    if body is None:
        p.pack_bool(False)
    else:
        p.pack_bool(True)
        body(p)


def entry(p, e):
    p.pack_int(e[0])
    char(p, e[1])
    chars(p, e[2], 64)
    chars(p, e[3], 64)


def group(p, g):
    chars(p, g[0], 18)
    p.pack_array(g[1], lambda e: entry(p, e))


def p1(p):
    groups = [("group-one", [(7, ord("x"), "alpha", "beta"), (-1, -3, "", "z" * 64)]),
              ("g2", [])]
    versioned(p, 2, lambda p: p.pack_array(groups, lambda g: group(p, g)))


def vint(p, v):
    p.pack_uint(1)
    p.pack_int(v)


def p2(p):
    versioned(p, 1, lambda p: (p.pack_int(5), p.pack_int(-6), vint(p, 77)))


def p3(p):
    versioned(p, 1, lambda p: (p.pack_int(1), p.pack_int(2), vint(p, 3), p.pack_bool(True)))


def p4(p):
    versioned(p, 1, lambda p: (p.pack_int(9), p.pack_int(4096), p.pack_opaque(b"\1\2\3\4\5")))


def p5(p):
    versioned(p, 1, lambda p: [p.pack_int(v) for v in (9, 1, 2, 0x8000000)])


def p6(p):
    versioned(p, 1, lambda p: p.pack_int(42))


def p6empty(p):
    versioned(p, 1, None)


def p7(p):
    versioned(p, 1, lambda p: p.pack_array([1, -2, 3], p.pack_int))


def p8(p):
    p.pack_uint(1)
    char(p, ord("Y"))


def p9(p):
    versioned(p, 1, lambda p: p.pack_array([b"a", b"bcd", b"efghi"], p.pack_string))


def p10(p):
    versioned(p, 1, lambda p: p.pack_string(b"setting.value"))


def p11(p):
    versioned(p, 1, lambda p: char(p, -5))


def p12(p):
    versioned(p, 1, lambda p: (p.pack_int(3), p.pack_int(4), p.pack_opaque(b"answer")))


def p13(p):
    def body(p):
        p.pack_string(b"name")
        p.pack_enum(2)
        for v in (10, 11, 12):
            p.pack_int(v)
        p.pack_opaque(b"\0\xff")
        p.pack_string(b"t1")
        p.pack_string(b"")
    versioned(p, 1, body)


def p14(p):
    versioned(p, 1, lambda p: (p.pack_string(b"key.name"), p.pack_int(1), p.pack_int(2),
                               p.pack_int(3)))


def prop(p, m):
    for s in m:
        p.pack_string(s)


def p15(p):
    p.pack_array([(b"k1", b"v1", b"w1"), (b"k2", b"", b"")], lambda m: prop(p, m))


def p16(p):
    versioned(p, 1, lambda p: (p.pack_string(b"a"), p.pack_string(b"b"),
                               p.pack_array([b"line1", b"line2"], p.pack_string)))


for name, fn in [("P1", p1), ("P2", p2), ("P3", p3), ("P4", p4), ("P5", p5), ("P6", p6),
                 ("P6empty", p6empty), ("P7", p7), ("P8", p8), ("P9", p9), ("P10", p10),
                 ("P11", p11), ("P12", p12), ("P13", p13), ("P14", p14), ("P15", p15),
                 ("P16", p16)]:
    packer = xdrlib.Packer()
    fn(packer)
    print(name, packer.get_buffer().hex())
