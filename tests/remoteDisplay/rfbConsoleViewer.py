#!/usr/bin/env python3
"""A viewer that the broker side hands to the remote display's console endpoint.

    rfbConsoleViewer.py [CERTIFICATE]

Listens on a loopback port and prints "PORT <n>"; the test's broker side
connects there and hands its end of the connection to the server. With a
certificate the viewer is the client side of TLS and checks the server's
certificate against it ("TLS <version>"). Without an RFB handshake (the
broker authenticated the viewer) the server sends its init at once:
"INIT <width> <height> <name>", or "CLOSED" when the server closes first.
Then it waits for its standard input to end, closes and prints "DONE".
"""
import socket
import ssl
import struct
import sys


def recv_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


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
        try:
            conn = context.wrap_socket(conn)
        except (ssl.SSLError, OSError) as e:
            print("CLOSED %s" % e, flush=True)
            return
        print("TLS %s" % conn.version(), flush=True)
    head = recv_exact(conn, 24)
    if head is None:
        print("CLOSED", flush=True)
        return
    width, height = struct.unpack(">HH", head[:4])
    (name_length,) = struct.unpack(">I", head[20:24])
    name = recv_exact(conn, name_length)
    print("INIT %d %d %s" % (width, height, (name or b"").decode("utf-8", "replace")), flush=True)
    sys.stdin.read()
    conn.close()
    print("DONE", flush=True)


main()
