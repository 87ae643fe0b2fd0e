#!/usr/bin/env python3
# The guest operations' payloads checked with Python's own XDR code, an
# implementation independent of libtirpc:
#   decode KIND HEX   prints the fields of a payload the VM process sent
#   answers           prints five guest answers packed here, one hex line each
import sys
import warnings

warnings.simplefilter("ignore", DeprecationWarning)
import xdrlib  # noqa: E402


def text(u):
    return u.unpack_string().decode()


def body(u):
    assert u.unpack_uint() == 1, "version"
    assert u.unpack_bool(), "body"


def decode(kind, data):
    u = xdrlib.Unpacker(data)
    body(u)
    if kind == "script":
        out = "%s|%s|%s" % (text(u), text(u), ",".join(u.unpack_array(lambda: text(u))))
    elif kind == "handler":
        first = [text(u) for _ in range(3)]
        pairs = u.unpack_array(lambda: "%s=%s" % (text(u), text(u)))
        out = "|".join(first) + "|" + ",".join(pairs)
    elif kind == "texts3":
        out = "|".join(text(u) for _ in range(3))
    elif kind in ("text", "short"):
        out = text(u)
    elif kind == "int":
        out = str(u.unpack_int())
    elif kind == "setting":
        out = "%s|%d|%d|%d" % (text(u), u.unpack_int(), u.unpack_int(), u.unpack_int())
    elif kind == "logon":
        out = "%s|%s" % (text(u), text(u))
    else:
        raise SystemExit("unknown kind " + kind)
    u.done()
    return out


def versioned(fill):
    p = xdrlib.Packer()
    p.pack_uint(1)
    p.pack_bool(True)
    fill(p)
    return p.get_buffer().hex()


def answers():
    print(versioned(lambda p: p.pack_bool(False)))
    print(versioned(lambda p: (p.pack_bool(True), p.pack_string(b"bob"))))
    print(versioned(lambda p: p.pack_string(b"abc123")))

    def images(p):
        p.pack_string(b"file.txt")
        p.pack_array([(16, 8, b"abc")],
                     lambda i: (p.pack_int(i[0]), p.pack_int(i[1]), p.pack_opaque(i[2])))
    print(versioned(images))

    def entries(p):
        def entry(e):
            for t in e[0]:
                p.pack_string(t)
            p.pack_array(e[1], lambda pair: (p.pack_string(pair[0]), p.pack_string(pair[1])))
        p.pack_array([((b"ext", b"text/plain", b"", b"Editor"),
                       [(b"open", b"e:o"), (b"print", b"e:p")]),
                      ((b"mime", b"image/png", b"u", b"Viewer"), [])], entry)
    print(versioned(entries))


if __name__ == "__main__":
    if sys.argv[1] == "decode":
        print(decode(sys.argv[2], bytes.fromhex(sys.argv[3])))
    else:
        answers()
