#!/usr/bin/env python3
"""A VM process stand-in on one end of a socket pair, for the client tests.

fakeVmProcess.py FD SCRIPT

SCRIPT is a JSON file:
  {"replies": {"<opcode>": {"error": E, "flags": F, "data": "<hex>"}},
   "after": {"<opcode>": ["<hex message>", ...]},
   "key": "<hex>"}
Every request read is checked against the layout built here with struct
(header, body, the credential of type 0, the signed trailer when the
request-flags word has 0x10, checked with hmac over SHA-256 when "key" is
given) and reported on stdout as "REQ <opcode> <flags> <counter> OK" or
"REQ <opcode> BAD <hex>". A reply is built for every opcode of "replies"
(others get error 3001); the messages of "after" follow the reply, with
"{cookie}" in their hex replaced by the request's cookie. The process
ends when the client closes the connection; "close-after" (an opcode)
makes it close first. For the opcodes listed in "dump" the request's body
follows on a line "BODY <opcode> <hex>".
"""
import hashlib
import hmac
import json
import os
import socket
import struct
import sys

MAGIC = 0xD00D0001
HEADER = struct.Struct("<IHIIIIBIIIQII")


def read_exact(sock, n):
    out = b""
    while len(out) < n:
        chunk = sock.recv(n - len(out))
        if not chunk:
            return None
        out += chunk
    return out


def expected_request(msg, key):
    """The request rebuilt field by field; None when the layout differs."""
    (magic, version, total, hlen, blen, clen, flags, opcode, reqflags, timeout, cookie,
     handle, credtype) = HEADER.unpack_from(msg)
    signed = reqflags & 0x10
    length = total - 44 if signed else total
    body = msg[51:51 + blen]
    rebuilt = HEADER.pack(MAGIC, 5, total, 51, blen, clen, flags, opcode, reqflags,
                          0xFFFFFFFF, cookie, 0, credtype) + body + msg[51 + blen:length]
    if signed:
        words = msg[length:length + 12]
        digest = msg[length + 12:length + 44]
        rebuilt += words + digest
        if key is not None:
            mac = hmac.new(key, msg[:length + 12], hashlib.sha256).digest()
            if mac != digest:
                return None, 0
        counter = struct.unpack_from("<I", words, 8)[0]
    else:
        counter = -1
    ok = (magic == MAGIC and version == 5 and hlen == 51 and timeout == 0xFFFFFFFF and
          handle == 0 and credtype == 0 and clen == 0 and 51 + blen + clen == length and
          flags & 0x1 and rebuilt == msg)
    return (opcode, reqflags, flags, cookie) if ok else None, counter


def reply(cookie, error, rflags, data):
    total = 51 + len(data)
    head = struct.pack("<IHIIIIBQIIIII", MAGIC, 5, total, 51, len(data), 0, 0, cookie, rflags,
                       0, error, 0, 0)
    return head + data


def main():
    fd = int(sys.argv[1])
    with open(sys.argv[2]) as f:
        script = json.load(f)
    key = bytes.fromhex(script["key"]) if "key" in script else None
    sock = socket.socket(fileno=fd)
    print("READY", flush=True)
    while True:
        head = read_exact(sock, 51)
        if head is None:
            break
        total = struct.unpack_from("<I", head, 6)[0]
        rest = read_exact(sock, total - 51) if total > 51 else b""
        if rest is None:
            break
        msg = head + rest
        fields, counter = expected_request(msg, key)
        if fields is None:
            print("REQ %d BAD %s" % (struct.unpack_from("<I", msg, 23)[0], msg.hex()),
                  flush=True)
            continue
        opcode, reqflags, flags, cookie = fields
        print("REQ %d %d %d %d %d OK" % (opcode, reqflags, flags, counter, total), flush=True)
        if opcode in script.get("dump", []):
            blen = struct.unpack_from("<I", msg, 14)[0]
            print("BODY %d %s" % (opcode, msg[51:51 + blen].hex()), flush=True)
        entry = script.get("replies", {}).get(str(opcode))
        if entry is None:
            sock.sendall(reply(cookie, 3001, 0, b""))
        else:
            sock.sendall(reply(cookie, entry.get("error", 0), entry.get("flags", 0),
                               bytes.fromhex(entry.get("data", ""))))
        for text in script.get("after", {}).get(str(opcode), []):
            sock.sendall(bytes.fromhex(text.replace("{cookie}",
                                                    struct.pack("<Q", cookie).hex())))
        if script.get("close-after") == opcode:
            break
    print("CLOSED", flush=True)
    sock.close()


if __name__ == "__main__":
    main()
