# The automation client of the hand-over test: it takes a session key
# (opcode 83), leaves two requests waiting and half a message sent on
# the old process, then, told to go on, sends the rest, reads the three
# answers (from the new process) and sends a credential encrypted under
# its key as the client library does: IV | AES-128-CBC (PKCS#7) |
# HMAC-SHA-1 of the plaintext, Base64 with a NUL.
import base64, hashlib, hmac, os, socket, struct, sys, urllib.parse

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

HEADER = struct.Struct("<IHIIIIBIIIIIII")


def request(opcode, cookie, body=b"", cred_type=0, cred=b""):
    total = 51 + len(body) + len(cred)
    return HEADER.pack(0xD00D0001, 5, total, 51, len(body), len(cred), 1, opcode, 0,
                       0xFFFFFFFF, cookie, 0, 0, cred_type) + body + cred


def read_exactly(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise SystemExit("closed")
        data += chunk
    return data


def reply(conn):
    while True:
        head = read_exactly(conn, 51)
        total = struct.unpack_from("<I", head, 6)[0]
        body = read_exactly(conn, total - 51)
        if head[22] & 2 == 0:
            return struct.unpack_from("<I", head, 23)[0], struct.unpack_from("<I", head, 39)[0], body


def seal(key, plain):
    iv = os.urandom(16)
    padder = padding.PKCS7(128).padder()
    padded = padder.update(plain) + padder.finalize()
    enc = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    sealed = iv + enc.update(padded) + enc.finalize() + hmac.new(key, plain, hashlib.sha1).digest()
    return base64.b64encode(sealed) + b"\0"


def main():
    conn = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
    conn.settimeout(60)
    conn.sendall(request(83, 100, bytes(16) + struct.pack("<I", 1)))
    cookie, error, body = reply(conn)
    length = struct.unpack_from("<I", body, 8)[0]
    text = body[16:16 + length].decode()
    key = base64.b64decode(urllib.parse.unquote(dict(f.split("=", 1) for f in text.split(":"))["key"]))
    print("KEY %d" % len(key), flush=True)
    sys.stdin.readline()                  # the old process is busy now
    conn.sendall(request(5, 1))
    conn.sendall(request(6, 2, b"\x07" * 8))
    third = request(9, 3, b"y" * 40)
    conn.sendall(third[:30])
    print("SENT", flush=True)
    sys.stdin.readline()                  # handed over
    conn.sendall(third[30:])
    print("REST", flush=True)
    for _ in range(3):
        cookie, error, body = reply(conn)
        print("reply %d error %d" % (cookie, error), flush=True)
    record = struct.pack("<II", 5, 6) + b"alice\0s3cret\0"
    conn.sendall(request(84, 4, b"", 1, seal(key, record)))
    cookie, error, body = reply(conn)
    print("reply %d error %d body %s" % (cookie, error, body.decode()), flush=True)
    print("DONE", flush=True)
    sys.stdin.read()


main()
