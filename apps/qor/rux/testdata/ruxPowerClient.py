#!/usr/bin/env python3
# An automation client of a running VM process: it listens on a loopback
# port (printed as "PORT n"), takes the one connection made to it (the one
# handed over to the VM process), sends one power request and prints each
# reply ("reply cookie LO:HI error E") until the VM process closes the
# connection ("CLOSED").
#
#    ruxPowerClient.py OPCODE OPTIONS
import socket
import struct
import sys

HEADER = struct.Struct("<IHIIIIBIIIIIII")


def request(opcode, cookie_lo, cookie_hi, body):
    length = 51 + len(body)
    return HEADER.pack(0xD00D0001, 5, length, 51, len(body), 0, 1, opcode, 0, 0xFFFFFFFF,
                       cookie_lo, cookie_hi, 0, 0) + body


def read_exactly(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def main():
    opcode = int(sys.argv[1])
    options = int(sys.argv[2])
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    print("PORT %d" % listener.getsockname()[1], flush=True)
    conn, _ = listener.accept()
    conn.settimeout(120)
    print("ACCEPTED", flush=True)
    sys.stdin.readline()
    conn.sendall(request(opcode, 0x51, 0x52, struct.pack("<I", options)))
    print("SENT", flush=True)
    while True:
        head = read_exactly(conn, 51)
        if head is None:
            break
        fields = HEADER.unpack(head)
        if read_exactly(conn, fields[2] - 51) is None:
            break
        print("reply cookie %d:%d error %d" % (fields[7], fields[8], fields[11]), flush=True)
    print("CLOSED", flush=True)


if __name__ == "__main__":
    main()
