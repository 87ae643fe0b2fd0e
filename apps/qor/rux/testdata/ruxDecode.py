#!/usr/bin/env python3
# Decodes the automation server's messages with struct, as a client
# written from the wire layout would: every header field, and for a body
# that holds a serialized property list (events 1, 25, 27 or a bare
# list), its entries; the bytes of a debugger stub event (23) and the
# state byte of a pause event (24). Reads the bytes from the file named
# on the command line; prints one line per message and per entry.
import struct
import sys

HEADER = struct.Struct("<IHIIIIBIIIIIII")   # 51 bytes


def props(data):
    out = []
    at = 0
    while at < len(data):
        pid, ptype, length = struct.unpack_from("<III", data, at)
        at += 12
        value = data[at:at + length]
        at += length
        if ptype == 1:
            shown = str(struct.unpack("<i", value)[0])
        elif ptype == 2:
            assert value.endswith(b"\0"), "string without its NUL"
            shown = repr(value[:-1].decode("utf-8"))
        elif ptype == 3:
            shown = str(value[0])
        elif ptype == 5:
            shown = str(struct.unpack("<q", value)[0])
        else:
            shown = value.hex()
        out.append("prop %d type %d len %d %s" % (pid, ptype, length, shown))
    return out


def main():
    data = open(sys.argv[1], "rb").read()
    lists = len(sys.argv) > 2 and sys.argv[2] == "list"
    if lists:
        print("\n".join(props(data)))
        return
    at = 0
    while at < len(data):
        (magic, version, total, hlen, blen, clen, common, ck_lo, ck_hi, rflags,
         fixed, err, extra, zero) = HEADER.unpack_from(data, at)
        assert hlen == 51 and total == hlen + blen, "lengths"
        body = data[at + 51:at + total]
        line = ("msg magic %08x version %d total %d header %d body %d cred %d common %d "
                "cookie %d:%d rflags %d fixed %08x error %d extra %d zero %d"
                % (magic, version, total, hlen, blen, clen, common, ck_lo, ck_hi, rflags,
                   fixed, err, extra, zero))
        print(line)
        if common & 2 and len(body) >= 4:
            etype = struct.unpack_from("<I", body)[0]
            print("event %d words %s" % (etype, " ".join(
                str(w) for w in struct.unpack_from("<%dI" % (min(len(body), 20) // 4), body))))
            if etype in (1, 25) and len(body) >= 12:
                n = struct.unpack_from("<I", body, 8)[0]
                assert 12 + n == len(body), "list length"
                for p in props(body[12:12 + n]):
                    print(p)
            elif etype == 27 and len(body) >= 8:
                n = struct.unpack_from("<I", body, 4)[0]
                assert 8 + n == len(body), "list length"
                for p in props(body[8:8 + n]):
                    print(p)
            elif etype == 23 and len(body) >= 8:
                n = struct.unpack_from("<I", body, 4)[0]
                assert 8 + n == len(body), "stub length"
                print("stub %s" % body[8:].hex())
            elif etype == 24:
                print("paused %s" % body[4:].hex())
        at += total


main()
