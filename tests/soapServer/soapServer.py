#!/usr/bin/env python3
"""The web-service client's test server: HTTP or HTTPS on 127.0.0.1, port 0.

Usage: soapServer.py LOGFILE [CERT KEY]

Prints its port on the first line of its standard output, then answers by
path. Each request is appended to LOGFILE as one JSON line (method, path,
headers, body). Ends when its standard input closes (its test program ended).

POST /soap answers SOAP requests from the recorded files of answers/, one
per method (answers/METHOD.xml): a head of "key value" lines up to a line
"body", then the answer's body. Keys: status (the HTTP status), type (the
Content-Type), action (the SOAPAction the request must carry), namespace
(the method element's), target (the schema type of the request's _this),
and hold (wait until the client closes the connection, then log it). A
request that does not match its record gets status 400 with the reason.

A test's script directory (the environment's SOAP_SERVER_SCRIPT) comes
first: its METHOD.N.xml answers the Nth request of METHOD, else its
METHOD.xml. A GET of /soap/NAME answers the script's file NAME (status
200), or the status in its NAME.status, else 404. A record with the key
"sspi accept" answers LoginBySSPI with a real NTLM acceptor
(python3-gssapi over gss-ntlmssp, users in NTLM_USER_FILE): while the
context needs more, a 500 fault SSPIChallenge with the acceptor's token;
once it is complete, the record's body ("sspi again": one more challenge
after completion). "after METHOD N" holds the answer until the server has
seen N requests of METHOD (at most 30 seconds). "endless 1" answers with a
chunked body that never ends, "trickle 1" with one byte at a time, a tenth
of a second apart (each until the client goes, at most a minute).

Paths for the transport: /endless and /trickle as those keys; /silent
reads the request and sends nothing until the client goes; /big?n=N a body
of N bytes; /longheader a header line of 20000 bytes; /manyheaders 300
header lines; /goto?status=N&to=URL answers status N with Location URL.
"""
import base64
import http.server
import json
import os
import re
import select
import ssl
import sys
import threading
import time
import urllib.parse
import xml.etree.ElementTree as ET

ANSWERS = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'answers')
ENVELOPE_NS = 'http://schemas.xmlsoap.org/soap/envelope/'

log_lock = threading.Lock()
SCRIPT = os.environ.get('SOAP_SERVER_SCRIPT', '')
counts = {}
sspi_state = {'context': None}

CHALLENGE = (b'<?xml version="1.0" encoding="UTF-8"?>\n'
             b'<soapenv:Envelope xmlns:soapenv="http://schemas.xmlsoap.org/soap/envelope/"'
             b' xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"><soapenv:Body>'
             b'<soapenv:Fault><faultcode>ServerFaultCode</faultcode><faultstring>challenge'
             b'</faultstring><detail><SSPIChallengeFault xsi:type="SSPIChallenge">'
             b'<base64Token>%s</base64Token></SSPIChallengeFault></detail></soapenv:Fault>'
             b'</soapenv:Body></soapenv:Envelope>')


def script_file(name):
    """The script directory's file NAME, or None."""
    if not SCRIPT or not re.match(r'^[A-Za-z0-9_.]+$', name):
        return None
    path = os.path.join(SCRIPT, name)
    return path if os.path.exists(path) else None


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

    def answer(self, status, body, headers=(), content_type='text/plain'):
        self.send_response(status)
        self.send_header('Content-Type', content_type)
        self.send_header('Cache-Control', 'no-cache')
        for name, value in headers:
            self.send_header(name, value)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def endless(self):
        """A chunked answer that never ends, until the client goes (at most a minute)."""
        self.send_response(200)
        self.send_header('Content-Type', 'text/xml; charset=utf-8')
        self.send_header('Transfer-Encoding', 'chunked')
        self.end_headers()
        chunk = b'<a>' + b'x' * 65526 + b'</a>'
        end = time.monotonic() + 60
        try:
            while time.monotonic() < end:
                self.wfile.write(b'%x\r\n%s\r\n' % (len(chunk), chunk))
        except OSError:
            self.log_event('gone')
        self.close_connection = True

    def trickle(self):
        """A long body, one byte a tenth of a second, until the client goes (at most a minute)."""
        self.send_response(200)
        self.send_header('Content-Type', 'text/xml; charset=utf-8')
        self.send_header('Content-Length', '1000')
        self.end_headers()
        try:
            for _ in range(600):
                self.wfile.write(b'x')
                self.wfile.flush()
                time.sleep(0.1)
        except OSError:
            self.log_event('gone')
        self.close_connection = True

    def silent(self):
        """No answer at all, until the client closes the connection (at most a minute)."""
        readable, _, _ = select.select([self.connection], [], [], 60)
        if readable and not self.connection.recv(1):
            self.log_event('closed')
        self.close_connection = True

    def log_event(self, event):
        with log_lock:
            with open(sys.argv[1], 'a') as f:
                f.write(json.dumps({'event': event, 'path': self.path}) + '\n')

    def soap(self, body):
        """Answers a SOAP request from its method's recorded file."""
        try:
            root = ET.fromstring(body)
            envelope_body = root.find('{%s}Body' % ENVELOPE_NS)
            call = list(envelope_body)[0]
        except Exception as error:  # noqa: BLE001 - any unreadable request
            self.answer(400, ('unreadable request: %s' % error).encode())
            return
        match = re.match(r'\{(.*)\}(.*)', call.tag)
        namespace, method = match.groups() if match else ('', call.tag)
        with log_lock:
            counts[method] = counts.get(method, 0) + 1
            count = counts[method]
        path = os.path.join(ANSWERS, method + '.xml')
        if re.match(r'^[A-Za-z_]+$', method):
            path = (script_file('%s.%d.xml' % (method, count)) or script_file(method + '.xml')
                    or path)
        if not re.match(r'^[A-Za-z_]+$', method) or not os.path.exists(path):
            self.answer(400, ('no record of %s' % method).encode())
            return
        with open(path, 'rb') as f:
            record = f.read()
        head, answer = record.split(b'\nbody\n', 1)
        keys = dict(line.split(' ', 1) for line in head.decode().splitlines()
                    if line and not line.startswith('#'))
        # _this is in the method element's default namespace.
        target = next((c for c in call if c.tag.split('}')[-1] == '_this'), None)
        reasons = []
        if 'action' in keys and self.headers.get('SOAPAction') != keys['action']:
            reasons.append('action %s' % self.headers.get('SOAPAction'))
        if 'namespace' in keys and namespace != keys['namespace']:
            reasons.append('namespace %s' % namespace)
        if 'target' in keys and (target is None or target.get('type') != keys['target']
                                 or not target.text):
            reasons.append('target')
        if reasons:
            self.answer(400, ('mismatch: %s' % ', '.join(reasons)).encode())
            return
        if 'after' in keys:
            waited, needed = keys['after'].split()
            for _ in range(300):
                with log_lock:
                    if counts.get(waited, 0) >= int(needed):
                        break
                time.sleep(0.1)
        if 'endless' in keys:
            self.endless()
            return
        if 'trickle' in keys:
            self.trickle()
            return
        if 'hold' in keys:
            # Until the client goes away (bounded): the connection's close is the test's sign.
            readable, _, _ = select.select([self.connection], [], [], 60)
            if readable and not self.connection.recv(1):
                self.log_event('closed')
            self.close_connection = True
            return
        if 'sspi' in keys:
            token = next((c.text for c in call if c.tag.split('}')[-1] == 'base64Token'), '')
            challenge = self.sspi_step(token or '', keys['sspi'])
            if challenge is not None:
                self.answer(500, CHALLENGE % challenge, content_type='text/xml; charset=utf-8')
                return
        self.answer(int(keys.get('status', '200')), answer,
                    content_type=keys.get('type', 'text/xml; charset=utf-8'))

    def sspi_step(self, token, mode):
        """The acceptor's next token (Base64) while it needs more, else None."""
        try:
            import gssapi
        except ImportError:
            # Debian's python3-gssapi, under an interpreter that does not search there.
            sys.path.append('/usr/lib/python3/dist-packages')
            import gssapi
        with log_lock:
            context = sspi_state['context']
            if context is None or context.complete:
                context = gssapi.SecurityContext(usage='accept')
                sspi_state['context'] = context
            out = context.step(base64.b64decode(token))
            if context.complete:
                if mode == 'again':
                    return base64.b64encode(b'again')
                sspi_state['context'] = None
                return None
            return base64.b64encode(out or b'')

    def handle_any(self):
        length = int(self.headers.get('Content-Length', '0'))
        body = self.rfile.read(length) if length else b''
        self.record(body)
        path = self.path.split('?')[0]
        if path == '/soap' and self.command == 'POST':
            self.soap(body)
        elif path == '/reset':
            # A new test in the same program: request counts start again.
            with log_lock:
                counts.clear()
                sspi_state['context'] = None
            self.answer(200, b'')
        elif path.startswith('/soap/') and self.command == 'GET':
            name = path[len('/soap/'):]
            found = script_file(name)
            status = script_file(name + '.status')
            if status:
                with open(status) as f:
                    self.answer(int(f.read().strip()), b'')
            elif found:
                with open(found, 'rb') as f:
                    self.answer(200, f.read(), content_type='text/xml')
            else:
                self.answer(404, b'not here')
        elif path == '/hello':
            self.answer(200, b'hello', [('X-Test', 'one')])
        elif path == '/echo':
            self.answer(200, body)
        elif path == '/redirect':
            self.answer(301, b'', [('Location', '/echo')])
        elif path == '/goto':
            query = urllib.parse.parse_qs(self.path.partition('?')[2])
            self.answer(int(query['status'][0]), b'', [('Location', query['to'][0])])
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
            # No answer at all: the connection is closed. (A reset would
            # leave the client's outcome to a race between its read, which
            # fails with the reset, and a query of the socket's error,
            # which clears it so that the read sees the end instead.)
            self.close_connection = True
            self.connection.close()
        elif path == '/endless':
            self.endless()
        elif path == '/trickle':
            self.trickle()
        elif path == '/silent':
            self.silent()
        elif path == '/big':
            size = int(self.path.partition('n=')[2] or '0')
            self.answer(200, b'b' * size)
        elif path == '/longheader':
            self.answer(200, b'long', [('X-Long', 'l' * 20000)])
        elif path == '/manyheaders':
            self.answer(200, b'many', [('X-Many-%d' % i, 'v') for i in range(300)])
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


class Server(http.server.ThreadingHTTPServer):
    # The tests open tens of connections at once: with the default queue of
    # 5 the kernel drops the rest of their SYNs and each connect waits for
    # its retransmission, a second or more.
    request_queue_size = 256


def main():
    server = Server(('127.0.0.1', 0), Handler)
    server.daemon_threads = True
    if len(sys.argv) > 3:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[2], sys.argv[3])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdin.read()


main()
