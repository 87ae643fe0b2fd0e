#!/usr/bin/env python3
# A stand-in management server for the management-server client's tests:
# XML-RPC over HTTP, or over TLS when a certificate and key are given. It
# logs every request it receives (one line: method and parameters), then
# answers from a script file that it reads again for every request, so a
# test can change the answers between calls.
#
# Usage: fakeJexaServer.py SCRIPT LOG [CERT KEY]
# Prints "PORT PID" on standard output once it listens (127.0.0.1, an
# ephemeral port), then serves until it is terminated.
#
# The script is a Python dictionary from method name (without "jexa.") to
# the answer: a list (the reply array), Fault(code, text), "close" (drop
# the connection without an answer), "garbage" (a reply that is not
# XML-RPC) or "oversize" (a reply over the client's size limit). "*" is
# the answer of methods not listed. i64(n) is an 8-byte little-endian
# base64 value, raw(bytes) any base64 value.
import ctypes
import os
import signal
import ssl
import struct
import sys
import xmlrpc.client
from http.server import BaseHTTPRequestHandler, HTTPServer


def i64(value):
    return xmlrpc.client.Binary(struct.pack('<q', value))


def raw(data):
    return xmlrpc.client.Binary(data)


def show(value):
    if isinstance(value, xmlrpc.client.Binary):
        if len(value.data) == 8:
            return 'i64(%d)' % struct.unpack('<q', value.data)[0]
        return 'raw(%s)' % value.data.hex()
    if isinstance(value, dict):
        return '{' + ', '.join('%s: %s' % (k, show(v)) for k, v in value.items()) + '}'
    if isinstance(value, (list, tuple)):
        return '[' + ', '.join(show(v) for v in value) + ']'
    return repr(value)


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get('Content-Length', '0')))
        params, method = xmlrpc.client.loads(body)
        with open(LOG, 'a') as log:
            log.write('%s %s\n' % (method, show(list(params))))
        with open(SCRIPT) as f:
            script = eval(f.read(), {'i64': i64, 'raw': raw, 'Fault': xmlrpc.client.Fault})
        name = method[len('jexa.'):] if method.startswith('jexa.') else method
        answer = script.get(name, script.get('*', [0]))
        if answer == 'close':
            self.close_connection = True
            return
        if answer == 'garbage':
            data = b'<?xml version="1.0"?><methodResponse><params><param><value><int>'
        elif answer == 'oversize':
            data = xmlrpc.client.dumps(([0, 'x' * (1 << 20)],), methodresponse=True).encode()
        elif isinstance(answer, xmlrpc.client.Fault):
            data = xmlrpc.client.dumps(answer, methodresponse=True).encode()
        else:
            data = xmlrpc.client.dumps((answer,), methodresponse=True).encode()
        self.send_response(200)
        self.send_header('Content-Type', 'text/xml')
        self.send_header('Content-Length', str(len(data)))
        self.end_headers()
        self.wfile.write(data)


SCRIPT, LOG = sys.argv[1], sys.argv[2]
# Go with the test that started us, however it ends (PR_SET_PDEATHSIG).
ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)
if os.getppid() == 1:
    sys.exit(1)
server = HTTPServer(('127.0.0.1', 0), Handler)
if len(sys.argv) > 4:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[3], sys.argv[4])
    server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], os.getpid(), flush=True)
server.serve_forever()
