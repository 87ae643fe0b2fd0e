#!/usr/bin/env python3
# Packs the versioned lists of usbListXdr_test.cpp with Python's own XDR
# packer, an implementation independent of libtirpc. Prints one line per
# list: its name and the packed bytes in hex. The values here must match
# the test's table.
import warnings

warnings.simplefilter("ignore", DeprecationWarning)
import xdrlib  # noqa: E402

LONG = "x" * 256


def ints(p):
    p.pack_uint(1)
    p.pack_array([0, -1, 2147483647, -2147483648, 42], p.pack_int)


def pairs(p):
    p.pack_uint(1)
    p.pack_array([("usb.a", "TRUE"), ("", LONG), ("caf\u00e9", "x")],
                 lambda e: (p.pack_string(e[0].encode()), p.pack_string(e[1].encode())))


def int_strings(p):
    p.pack_uint(1)
    p.pack_array([(7, "seven"), (-3, "")],
                 lambda e: (p.pack_int(e[0]), p.pack_string(e[1].encode())))


def empty(p):
    p.pack_uint(1)
    p.pack_array([], p.pack_int)


for name, fn in (("ints", ints), ("pairs", pairs), ("intStrings", int_strings),
                 ("empty", empty)):
    packer = xdrlib.Packer()
    fn(packer)
    print(name, packer.get_buffer().hex())
