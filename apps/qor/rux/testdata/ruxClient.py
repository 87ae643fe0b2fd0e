#!/usr/bin/env python3
# An automation client that speaks the message framing with struct over a
# socket that the VM process was handed: it listens on a loopback port
# (printed as "PORT n"), takes the one connection made to it (the one
# that is handed over), and then runs the exchanges, printing one line
# per reply: its cookie words, error and total length. With a certificate
# file as its argument it first speaks TLS as a client that trusts only
# that certificate.
import socket
import ssl
import struct
import sys

HEADER = struct.Struct("<IHIIIIBIIIIIII")


def request(opcode, cookie_lo, cookie_hi, body=b"", total=None):
    length = 51 + len(body)
    return HEADER.pack(0xD00D0001, 5, total if total is not None else length, 51, len(body), 0,
                       1, opcode, 0, 0xFFFFFFFF, cookie_lo, cookie_hi, 0, 0) + body


def read_exactly(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise EOFError("closed after %d bytes" % len(data))
        data += chunk
    return data


def reply(conn):
    head = read_exactly(conn, 51)
    fields = HEADER.unpack(head)
    total = fields[2]
    read_exactly(conn, total - 51)
    print("reply cookie %d:%d error %d total %d common %d" %
          (fields[7], fields[8], fields[11], total, fields[6]), flush=True)


def main():
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    print("PORT %d" % listener.getsockname()[1], flush=True)
    conn, _ = listener.accept()
    conn.settimeout(30)
    if len(sys.argv) > 1:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.load_verify_locations(sys.argv[1])
        conn = context.wrap_socket(conn)
    # A request gets a reply with its cookie and the error.
    conn.sendall(request(5, 0x1234, 0xABCD, b"\x01\x02\x03\x04"))
    reply(conn)
    # A header announcing 65,537 bytes is answered 10000; the connection stays.
    conn.sendall(request(5, 7, 8, total=65537)[:51])
    reply(conn)
    # A body sent in three pieces is dispatched once.
    whole = request(9, 21, 22, b"x" * 300)
    conn.sendall(whole[:40])
    conn.sendall(whole[40:200])
    conn.sendall(whole[200:])
    reply(conn)
    # The test sends an event to every connection once it sees this.
    print("READY", flush=True)
    reply(conn)
    print("DONE", flush=True)
    sys.stdin.read()


main()
