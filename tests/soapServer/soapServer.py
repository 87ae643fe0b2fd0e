#!/usr/bin/env python3
"""The web-service client's test server: HTTP or HTTPS on 127.0.0.1, port 0.

Usage: soapServer.py LOGFILE [CERT KEY]

Prints its port on the first line of its standard output, then answers by
path. Each request is appended to LOGFILE as one JSON line (method, path,
headers, body). Ends when its standard input closes (its test program ended).
"""
import http.server
import json
import socket
import ssl
import sys
import threading
import time

log_lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'

    def log_message(self, *args):
        pass

    def record(self, body):
        entry = {'method': self.command, 'path': self.path,
                 'headers': {k: v for k, v in self.headers.items()},
                 'body': body.decode('latin-1')}
        with log_lock:
            with open(sys.argv[1], 'a') as f:
                f.write(json.dumps(entry) + '\n')

    def answer(self, status, body, headers=()):
        self.send_response(status)
        self.send_header('Content-Type', 'text/plain')
        self.send_header('Cache-Control', 'no-cache')
        for name, value in headers:
            self.send_header(name, value)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def handle_any(self):
        length = int(self.headers.get('Content-Length', '0'))
        body = self.rfile.read(length) if length else b''
        self.record(body)
        path = self.path.split('?')[0]
        if path == '/hello':
            self.answer(200, b'hello', [('X-Test', 'one')])
        elif path == '/echo':
            self.answer(200, body)
        elif path == '/redirect':
            self.answer(301, b'', [('Location', '/echo')])
        elif path == '/missing':
            self.answer(404, b'not here')
        elif path == '/setcookie':
            self.answer(200, b'set', [('Set-Cookie', 'sid=abc123; Path=/')])
        elif path == '/cookies':
            self.answer(200, self.headers.get('Cookie', '').encode())
        elif path == '/range':
            self.answer(206, b'bcd', [('Content-Range', 'bytes 1-3/10')])
        elif path == '/stall':
            # Headers, then nothing: the connection stays open.
            self.send_response(200)
            self.send_header('Content-Length', '100')
            self.end_headers()
            self.wfile.flush()
            time.sleep(30)
            self.close_connection = True
        elif path == '/drop':
            # No answer at all: the connection is reset.
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                       b'\x01\x00\x00\x00\x00\x00\x00\x00')
            self.close_connection = True
            self.connection.close()
        elif path == '/slow':
            self.send_response(200)
            self.send_header('Content-Length', '4')
            self.end_headers()
            for c in b'slow':
                self.wfile.write(bytes([c]))
                self.wfile.flush()
                time.sleep(0.2)
        else:
            self.answer(404, b'unknown')

    do_GET = handle_any
    do_POST = handle_any


def main():
    server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
    server.daemon_threads = True
    if len(sys.argv) > 3:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[2], sys.argv[3])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdin.read()


main()
