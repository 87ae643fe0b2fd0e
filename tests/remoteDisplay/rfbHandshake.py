#!/usr/bin/env python3
"""A raw RFB client for the remote display's handshake tests.

    rfbHandshake.py PORT CASE [PASSWORD]

Plays one case byte by byte against the server on 127.0.0.1:PORT and
checks every byte the server sends. Prints "ok" and exits 0 when the
server behaved as the case says, else prints what differed and exits 1.
The DES response is computed here with python3-cryptography, keyed with
the password's first eight bytes (zero padded), each byte's bits
reversed, as RFB viewers do.
"""
import socket
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, modes

try:
    from cryptography.hazmat.decrepit.ciphers.algorithms import TripleDES
except ImportError:
    from cryptography.hazmat.primitives.ciphers.algorithms import TripleDES


def fail(text):
    print(text)
    sys.exit(1)


def recv_exact(s, n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            fail("closed after %d of %d bytes: %r" % (len(data), n, data))
        data += chunk
    return data


def expect(s, want, what):
    got = recv_exact(s, len(want))
    if got != want:
        fail("%s: got %r, want %r" % (what, got, want))


def expect_closed(s, what):
    try:
        extra = s.recv(64)
    except ConnectionResetError:
        extra = b""
    if extra:
        fail("%s: the connection stays open, sending %r" % (what, extra))


def des_response(password, challenge):
    key = bytearray((password.encode("latin-1") + b"\0" * 8)[:8])
    for i, b in enumerate(key):
        key[i] = int("{:08b}".format(b)[::-1], 2)
    # Three equal keys: single DES.
    enc = Cipher(TripleDES(bytes(key) * 3), modes.ECB()).encryptor()
    return enc.update(challenge) + enc.finalize()


def server_init(s):
    head = recv_exact(s, 24)
    width = int.from_bytes(head[0:2], "big")
    height = int.from_bytes(head[2:4], "big")
    if width == 0 or height == 0:
        fail("server init of size %dx%d" % (width, height))
    if head[4] != 32 or head[7] != 1:
        fail("server init pixel format %r" % head[4:20])
    recv_exact(s, int.from_bytes(head[20:24], "big"))


def main():
    port = int(sys.argv[1])
    case = sys.argv[2]
    password = sys.argv[3] if len(sys.argv) > 3 else None
    s = socket.create_connection(("127.0.0.1", port), timeout=20)
    if case == "refused":
        expect_closed(s, "a client beyond the maximum")
        print("ok")
        return
    expect(s, b"RFB 003.008\n", "server version")
    version = {"v33": b"RFB 003.003\n", "v37": b"RFB 003.007\n",
               "bad": b"RFB 00x.00y\n"}.get(case[:3], b"RFB 003.008\n")
    s.sendall(version)
    if case in ("v33-none", "v37-none", "v38-none"):
        if case == "v33-none":
            expect(s, b"\0\0\0\1", "security type")
        else:
            expect(s, b"\1\1", "security types")
            s.sendall(b"\1")
            if case == "v38-none":
                expect(s, b"\0\0\0\0", "security result")
        s.sendall(b"\1")
        server_init(s)
    elif case == "v38-type1":
        expect(s, b"\1\2", "security types")
        s.sendall(b"\1")
        expect_closed(s, "type 1 with a password")
    elif case == "v38-choice9":
        expect(s, b"\1\1", "security types")
        s.sendall(b"\x09")
        expect_closed(s, "an unknown type")
    elif case == "bad-version":
        expect_closed(s, "an unreadable version")
    elif case in ("v33-right", "v38-right", "v38-wrong", "v38-hold"):
        if case == "v33-right":
            expect(s, b"\0\0\0\2", "security type")
        else:
            expect(s, b"\1\2", "security types")
            s.sendall(b"\2")
        challenge = recv_exact(s, 16)
        if case == "v38-wrong":
            # Another first byte: a password that differs within the eight used.
            other = chr(ord(password[0]) ^ 1) + password[1:] if password else "x"
            response = des_response(other, challenge)
            s.sendall(response)
            expect(s, b"\0\0\0\1", "security result")
            expect_closed(s, "a wrong response")
        else:
            s.sendall(des_response(password, challenge))
            expect(s, b"\0\0\0\0", "security result")
            s.sendall(b"\1")
            server_init(s)
            if case == "v38-hold":
                # Attached until the test ends this process.
                print("ok", flush=True)
                s.settimeout(None)
                while s.recv(4096):
                    pass
                return
    else:
        fail("unknown case " + case)
    print("ok")


if __name__ == "__main__":
    main()
