#!/usr/bin/env python3
# An automation client of a running VM process that sends the requests it
# is told on its standard input: it listens on a loopback port (printed as
# "PORT n"), takes the one connection made to it (the one handed over to
# the VM process, "ACCEPTED"), then for each line "OPCODE HEXBODY" sends
# one request and prints its reply ("reply N error E body HEX", N counting
# the requests from 1); "quit" closes the connection ("CLOSED"). Messages
# of other cookies (events) are skipped.
#
#    ruxDeviceClient.py
import binascii
import socket
import sys

from ruxPowerClient import HEADER, read_exactly, request


def reply_of(conn, cookie):
    while True:
        head = read_exactly(conn, 51)
        if head is None:
            return None
        fields = HEADER.unpack(head)
        body = read_exactly(conn, fields[2] - 51)
        if body is None:
            return None
        if fields[7] == cookie:
            return fields[11], body


def main():
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    print("PORT %d" % listener.getsockname()[1], flush=True)
    conn, _ = listener.accept()
    conn.settimeout(120)
    print("ACCEPTED", flush=True)
    cookie = 0
    for line in sys.stdin:
        words = line.split()
        if not words or words[0] == "quit":
            break
        cookie += 1
        body = binascii.unhexlify(words[1]) if len(words) > 1 else b""
        conn.sendall(request(int(words[0]), cookie, 0, body))
        got = reply_of(conn, cookie)
        if got is None:
            break
        print("reply %d error %d body %s" % (cookie, got[0], binascii.hexlify(got[1]).decode()),
              flush=True)
    conn.close()
    print("CLOSED", flush=True)


main()
