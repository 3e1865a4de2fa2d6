"""A stand-in for the edge server's REST interface: the paths and methods scripts call through cv_rap, over plain HTTP
or TLS, recording every request and answering what the test asks for.

Every answer carries an x-csrf-token. Once a user has been given the token, its POST, PUT and DELETE requests must send
it back or are refused with 403. With a user and password set, requests without those Basic credentials get a 401
challenge."""

import base64
import http.server
import os
import ssl
import tempfile
import threading
import urllib.parse

from peers import openssl

# (method, path) -> (status, body) answered unless the test says otherwise; other requests get 404.
DEFAULT_ANSWERS = {
    ("POST", "/messages"): (200, ""),
    ("POST", "/files"): (200, ""),
    ("POST", "/files/transfer"): (200, "transfer-1"),
    ("POST", "/files/subscriptions"): (200, "files-sub-1"),
    ("POST", "/tunnels"): (200, "<tunnel><host>edge.local</host><port>4100</port></tunnel>"),
    ("POST", "/presence"): (200, ""),
    ("POST", "/presence/subscriptions"): (200, "presence-sub-1"),
    ("GET", "/properties/agent/jid"): (200, "agent7@edge.example"),
}
SUBSCRIPTION_PREFIXES = ("/files/subscriptions/", "/presence/subscriptions/")
CSRF_TOKEN = "edge-csrf-token-0123456789"


class Request:
    def __init__(self, method, path, headers, body):
        self.method = method
        self.path = path
        self.headers = {name.lower(): value for name, value in headers.items()}
        self.body = body
        self.fields = []
        if self.headers.get("content-type") == "application/x-www-form-urlencoded":
            self.fields = urllib.parse.parse_qsl(body.decode(), keep_blank_values=True)

    def __repr__(self):
        return f"{self.method} {self.path} {self.fields or self.body!r}"


class EdgeServer:
    def __init__(self, tls=False, user=None, password=None):
        self.requests = []
        self.answers = {}
        self.user, self.password = user, password
        self._given_token = set()
        self._lock = threading.Lock()
        self.dir = None
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _handle(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                status, text, extra = outer._answer(Request(self.command, self.path, self.headers, body))
                data = text.encode()
                self.send_response(status)
                for name, value in extra.items():
                    self.send_header(name, value)
                self.send_header("Content-Type", "text/plain")
                self.send_header("Content-Length", str(len(data)))
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(data)
                self.close_connection = True

            do_GET = do_POST = do_PUT = do_DELETE = _handle

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.server.request_queue_size = 128
        if tls:
            self.dir = tempfile.mkdtemp(prefix="qrl-edge-")
            self.cert = os.path.join(self.dir, "cert.pem")
            key = os.path.join(self.dir, "key.pem")
            openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost", "-keyout", key, "-out", self.cert)
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(self.cert, key)
            self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def answer(self, method, path, status, body="", headers=None):
        """Answers method and path with status and body from now on."""
        with self._lock:
            self.answers[(method, path)] = (status, body, headers or {})

    def reset(self):
        with self._lock:
            self.requests.clear()
            self.answers.clear()

    def taken(self):
        """The requests recorded so far, and forgets them."""
        with self._lock:
            taken, self.requests = self.requests, []
            return taken

    def _answer(self, request):
        token = {"x-csrf-token": CSRF_TOKEN}
        with self._lock:
            self.requests.append(request)
            authorization = request.headers.get("authorization", "")
            if self.user is not None:
                expected = "Basic " + base64.b64encode(f"{self.user}:{self.password}".encode()).decode()
                if authorization != expected:
                    return 401, "who are you?", {"WWW-Authenticate": 'Basic realm="edge"'}
            if request.method in ("POST", "PUT", "DELETE") and authorization in self._given_token:
                if request.headers.get("x-csrf-token") != CSRF_TOKEN:
                    return 403, "CSRF token missing or wrong", token
            if authorization:
                self._given_token.add(authorization)
            path = request.path
            if (request.method, path) in self.answers:
                status, body, headers = self.answers[(request.method, path)]
                return status, body, dict(token, **headers)
            if (request.method, path) in DEFAULT_ANSWERS:
                status, body = DEFAULT_ANSWERS[(request.method, path)]
                return status, body, token
            if request.method == "DELETE" and path.startswith(SUBSCRIPTION_PREFIXES):
                return 200, "", token
            return 404, "no such resource", token

    def stop(self):
        self.server.shutdown()
        self.server.server_close()
