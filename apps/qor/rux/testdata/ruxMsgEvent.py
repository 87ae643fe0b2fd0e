#!/usr/bin/env python3
# Decodes the message events of the automation server (17 and 20 open a
# message, 18 withdraws it) with struct, as a client written from the
# wire layout would, from the file named on the command line: one line
# per event, per message of its list, per argument and per button.
import struct
import sys

HEADER = struct.Struct("<IHIIIIBIIIIIII")   # 51 bytes


def cstr(data, at, length):
    if length == 0:
        return None, at
    value = data[at:at + length]
    assert value.endswith(b"\0"), "text without its NUL"
    return value[:-1].decode("utf-8"), at + length


def argument(data, at):
    atype, size = struct.unpack_from("<II", data, at)
    at += 8
    value = data[at:at + size]
    at += size
    if atype in (1, 3):
        shown = str(struct.unpack("<i", value)[0])
    elif atype in (2, 4):
        lo, hi = struct.unpack("<II", value)
        shown = str(struct.unpack("<q", struct.pack("<II", lo, hi))[0])
    elif atype == 5:
        shown = repr(struct.unpack("<d", value)[0])
    elif atype == 6:
        shown = repr(value[:-1].decode("utf-8")) if size else "absent"
    elif atype == 9:
        kind, code = struct.unpack_from("<II", value, 0)
        shown = "kind %d code %d %r" % (kind, code, value[8:-1].decode("utf-8"))
    else:
        shown = value.hex() or "-"
    return "    arg type %d size %d %s" % (atype, size, shown), at


def event(body):
    etype = struct.unpack_from("<I", body, 0)[0]
    if etype == 18:
        lo, hi, count = struct.unpack_from("<III", body, 4)
        ids = body[16:].split(b"\0")[:count]
        return ["close id %d msgs %d ids %s" % (hi << 32 | lo, count,
                                                 ",".join(i.decode() for i in ids))]
    (kind, lo, hi, needs, sev, default, pct, value, reserved, clen, count,
     buttons) = struct.unpack_from("<IIIIIIiiIIII", body, 4)
    at = 52
    client, at = cstr(body, at, clen)
    out = ["event %d kind %d id %d needs %d severity %d default %d percent %d value %d "
           "reserved %d client %r msgs %d buttons %d"
           % (etype, kind, hi << 32 | lo, needs, sev, default, pct, value, reserved,
              client, count, buttons)]
    for _ in range(count):
        ilen, tlen, nargs = struct.unpack_from("<III", body, at)
        at += 12
        mid, at = cstr(body, at, ilen)
        text, at = cstr(body, at, tlen)
        out.append("  msg %s text %r args %d" % (mid, text, nargs))
        for _ in range(nargs):
            line, at = argument(body, at)
            out.append(line)
    for _ in range(buttons):
        end = body.index(b"\0", at)
        out.append("  button %r" % body[at:end].decode("utf-8"))
        at = end + 1
    assert at == len(body), "trailing bytes"
    return out


def main():
    data = open(sys.argv[1], "rb").read()
    at = 0
    lines = []
    while at < len(data):
        fields = HEADER.unpack_from(data, at)
        total, common = fields[2], fields[6]
        assert common & 2, "not an event"
        lines += event(data[at + 51:at + total])
        at += total
    print("\n".join(lines))


main()
