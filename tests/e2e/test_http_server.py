"""The host's HTTP server from outside: raw sockets, curl and http.client against the running program."""

import http.client
import os
import re
import socket
import subprocess
import tempfile
import time
import unittest

from harness import Host, wait_until

LOGGING = "log_publish_directory = logs\nlog_publish_level = DEBUG\n"
# Secrets in clear are encrypted into the configuration at start, which takes a Lua configuration.
LUA_LOGGING = 'scripts.log_publish_directory = "logs"\nscripts.log_publish_level = "DEBUG"\n'
PASSPHRASE = "e2e key pass"
# Ends the head of a request whose connection the server closes after the answer.
CLOSE = b"\r\nConnection: close\r\n\r\n"


def exchange(port, data, address="127.0.0.1", timeout=10):
    """Sends data on a new connection and returns everything received until the server closes it."""
    with socket.create_connection((address, port), timeout=timeout) as connection:
        connection.sendall(data)
        received = b""
        while True:
            try:
                chunk = connection.recv(65536)
            except ConnectionResetError:
                break
            if not chunk:
                break
            received += chunk
        return received


class ServerHost(Host):
    """A host on LOGGING + config that listens on its HTTP port once started."""

    def __init__(self, config="", **kwargs):
        lua = kwargs.get("config_name", "").endswith(".lua")
        super().__init__((LUA_LOGGING if lua else LOGGING) + config, **kwargs)

    def start(self):
        super().start()
        # Waiting for the log line rather than probing leaves no connection behind to count.
        if not self.wait_log(r"http server bound to port=%d\." % self.port):
            output = self.output()
            self.__exit__(None, None, None)
            raise AssertionError("the host does not listen:\n" + output)
        return self


def curl(*args):
    done = subprocess.run(["curl", "-sS", "--max-time", "10"] + list(args), stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, timeout=20)
    return done.returncode, done.stdout.decode(errors="replace")


class MalformedRequests(unittest.TestCase):
    """Malformed requests get their own error pages; well-formed ones reach the URL handlers."""

    @classmethod
    def setUpClass(cls):
        cls.host = ServerHost("script_resource_max_body_size = 1000\n").start()

    @classmethod
    def tearDownClass(cls):
        cls.host.__exit__(None, None, None)

    def test_error_pages(self):
        host_line = b"Host: localhost\r\n"
        bad = b"Your browser sent a request that this server could not understand."
        cases = [
            (b"GET /x HTTP/1.0\r\n\r\n", b"HTTP/1.0 400 Bad request", bad),
            (b"get /x HTTP/1.1\r\n" + host_line + b"\r\n", b"HTTP/1.0 400 Bad request", bad),
            (b"GET /x SPDY/3\r\n" + host_line + b"\r\n", b"HTTP/1.0 400 Bad request", bad),
            (b"GET x HTTP/1.1\r\n" + host_line + b"\r\n", b"HTTP/1.1 400 Bad request", bad),
            (b"GET /x HTTP/1.1\r\n" + host_line + b"X-Tab: a\tb\r\n\r\n", b"HTTP/1.1 400 Bad request",
             bad),
            (b"GET /x HTTP/1.1\r\n" + host_line + b"If-Modified-Since: soon\r\n\r\n", b"HTTP/1.1 400 Bad request",
             bad),
            (b"POST /x HTTP/1.1\r\n" + host_line + b"Content-Length: 1e3\r\n\r\n", b"HTTP/1.1 400 Bad request",
             bad),
            (b"POST /x HTTP/1.1\r\n" + host_line + b"Content-Length: 0\r\nContent-Length: 5\r\n\r\nGET /",
             b"HTTP/1.1 400 Bad request", bad),
            (b"GET /scripts/a%00b HTTP/1.1\r\n" + host_line + b"\r\n", b"HTTP/1.1 400 Bad request", bad),
            (b"PATCH /x HTTP/1.1\r\n" + host_line + b"\r\n", b"HTTP/1.0 405 Method not allowed",
             b"Method PATCH not allowed for this resource"),
            (b"GET /" + b"x" * 4095 + b" HTTP/1.1\r\n" + host_line + b"\r\n", b"HTTP/1.0 414 Request-URI too long",
             b"The request-URI string sent by your browser is too long."),
            (b"POST /x HTTP/1.1\r\n" + host_line + b"Content-Length: 1001\r\n\r\n",
             b"HTTP/1.1 413 Request Entity Too Large", b"The request body is larger than this server accepts."),
            (b"DELETE /a/b%3C HTTP/1.1\r\n" + host_line + b"\r\n", b"HTTP/1.1 405 Method not allowed",
             b"Method DELETE not allowed for this resource"),
        ]
        for request, status_line, message in cases:
            with self.subTest(request=request[:40]):
                response = exchange(self.host.port, request + b"GET /next HTTP/1.1\r\n" + host_line + b"\r\n")
                head, _, body = response.partition(b"\r\n\r\n")
                self.assertTrue(head.startswith(status_line + b"\r\n"), response[:200])
                head += b"\r\n"
                self.assertIn(b"\r\nServer: Corvantis HTTP Server (Linux)\r\n", head)
                self.assertIn(b"\r\nContent-Type: text/html\r\n", head)
                self.assertIn(b"\r\nContent-Length: %d\r\n" % len(body), head)
                self.assertIn(b"<p>" + message, body)
                self.assertEqual(response.count(b" HTTP/1."), 0, "one answer, then the connection closes")
        self.assertIn(b"\r\nAllow: GET, HEAD, POST, PUT, DELETE\r\n",
                      exchange(self.host.port, b"PATCH /x HTTP/1.1\r\n" + host_line + b"\r\n"))

    def test_http09_gets_the_page_without_head(self):
        response = exchange(self.host.port, b"GET /help\r\n")
        self.assertTrue(response.startswith(b"<html><head><title>Corvantis Script Resource Usage</title>"),
                        response[:100])
        self.assertTrue(response.endswith(b"</body></html>\n"))

    def test_real_clients(self):
        status, output = curl("-i", "--http1.0", f"http://localhost:{self.host.port}/help")
        self.assertEqual(status, 0, output)
        self.assertTrue(output.startswith("HTTP/1.0 200 OK\r\n"), output)
        self.assertIn("\r\nConnection: close\r\n", output)

        status, output = curl("-i", "-H", "Accept: text/x-test", f"http://localhost:{self.host.port}/a")
        self.assertTrue(output.startswith("HTTP/1.1 200 OK\r\n"), output)
        self.assertIn("\r\naccept: text/x-test\r\n", output, "request headers come back")

        connection = http.client.HTTPConnection("localhost", self.host.port, timeout=10)
        connection.request("HEAD", "/a")
        response = connection.getresponse()
        self.assertEqual((response.status, response.reason), (405, "Method not allowed"))
        self.assertEqual(response.getheader("Content-Type"), "text/html")
        self.assertIsNone(response.getheader("Content-Length"), "no length and no body for HEAD")
        self.assertEqual(response.read(), b"")
        connection.close()

    def test_access_log_line_per_answered_request(self):
        exchange(self.host.port, b"GET /logged?password=hunter2 HTTP/1.1\r\nHost: localhost\r\n"
                                 b"Referer: http://elsewhere/\r\nConnection: close\r\n\r\n")
        line = self.host.wait_log(r"\[DEBUG\] .* \[[+-]\d{4}\] HTTP Server: 127\.0\.0\.1 - SeqId \d+ - "
                                  r"\"GET /logged\?password=\*+ HTTP/1\.1\" 200 \d+ \"http://elsewhere/\"")
        self.assertTrue(line, self.host.log_text())
        self.assertNotIn("hunter2", self.host.log_text())


class HostHeader(unittest.TestCase):
    def test_host_header_must_name_the_configured_host(self):
        with ServerHost("") as host:
            response = exchange(host.port, b"GET /x HTTP/1.1\r\nHost: evil.example\r\n\r\n")
            self.assertTrue(response.startswith(b"HTTP/1.1 400 Bad request\r\n"), response[:100])
            self.assertTrue(host.wait_log(r"\[WARN \] .* request_rec::parse_headers: HTTP request - host header: "
                                          r"evil\.example, presented by user:  at IP: 127\.0\.0\.1, does not match "
                                          r"HTTP server host: localhost\. Request rejected\."))
            for _ in range(30):
                exchange(host.port, b"GET /x HTTP/1.1\r\nHost: flood.example\r\n\r\n")
            self.assertTrue(wait_until(lambda: host.log_text().count('"GET /x HTTP/1.1" 400 ') == 31))
            self.assertEqual(host.log_text().count("does not match HTTP server host"), 1, "a flood logs one line")
            for accepted in (b"localhost", b"localhost:%d" % host.port):
                response = exchange(host.port, b"GET /x HTTP/1.1\r\nHost: " + accepted + CLOSE)
                self.assertTrue(response.startswith(b"HTTP/1.1 200"), accepted)

    def test_wildcard_host_accepts_any_host_header(self):
        with ServerHost("script_resource_host = 0.0.0.0\n") as host:
            response = exchange(host.port, b"GET /x HTTP/1.1\r\nHost: anything.example" + CLOSE)
            self.assertTrue(response.startswith(b"HTTP/1.1 200"), response[:100])


class Capacity(unittest.TestCase):
    def test_connections_beyond_twice_max_clients_are_closed_without_a_byte(self):
        with ServerHost("max_clients = 2\n") as host:
            held = [socket.create_connection(("127.0.0.1", host.port), timeout=10) for _ in range(4)]
            try:
                for _ in range(20):
                    self.assertEqual(exchange(host.port, b"GET /x HTTP/1.1\r\nHost: localhost\r\n\r\n"), b"")
                self.assertTrue(host.wait_log(r"\[WARN \] .* httpServer: critical number of clients "
                                              r"reached\(2 \* 2\), aborting connection"))
                self.assertEqual(host.log_text().count("critical number of clients"), 1, "a flood logs one line")
                held[0].sendall(b"GET /held HTTP/1.1\r\nHost: localhost\r\n\r\n")
                self.assertTrue(held[0].recv(100).startswith(b"HTTP/1.1 200"), "held connections are served")
            finally:
                for connection in held:
                    connection.close()
            answered = wait_until(lambda: exchange(host.port, b"GET /x HTTP/1.1\r\nHost: localhost" + CLOSE),
                                  timeout=10, interval=0.1)
            self.assertTrue(answered.startswith(b"HTTP/1.1 200"), "places free up when connections end")


def make_certificates(d):
    """A CA (ca.crt) and a certificate for localhost signed by it, in directory d: chain.pem holds both, server.key
    the key in clear and server-enc.key the key encrypted with PASSPHRASE."""

    def openssl(*args):
        subprocess.run(["openssl"] + list(args), check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    openssl("req", "-x509", *ec, "-keyout", f"{d}/ca.key", "-out", f"{d}/ca.crt", "-days", "2", "-subj",
            "/CN=Quorlane e2e CA", "-addext", "basicConstraints=critical,CA:TRUE")
    openssl("req", "-new", *ec, "-keyout", f"{d}/server.key", "-out", f"{d}/server.csr", "-subj", "/CN=localhost")
    with open(f"{d}/server.ext", "w") as ext:
        ext.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
    openssl("x509", "-req", "-in", f"{d}/server.csr", "-CA", f"{d}/ca.crt", "-CAkey", f"{d}/ca.key",
            "-CAcreateserial", "-out", f"{d}/server.crt", "-days", "2", "-extfile", f"{d}/server.ext")
    openssl("pkey", "-in", f"{d}/server.key", "-aes256", "-passout", f"pass:{PASSPHRASE}", "-out",
            f"{d}/server-enc.key")
    with open(f"{d}/chain.pem", "w") as chain:
        for name in ("server.crt", "ca.crt"):
            with open(f"{d}/{name}") as part:
                chain.write(part.read())


def tls_settings(d):
    """The Lua configuration lines of an HTTPS server with the certificates of make_certificates(d)."""
    return (f'scripts.script_resource_ssl = "true"\nscripts.script_resource_certificate_chain = "{d}/chain.pem"\n'
            f'scripts.script_resource_private_key = "{d}/server-enc.key"\n'
            f'scripts.script_resource_passphrase = "{PASSPHRASE}"\n')


class Tls(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.certs = tempfile.TemporaryDirectory()
        make_certificates(cls.certs.name)

    @classmethod
    def tearDownClass(cls):
        cls.certs.cleanup()

    def test_tls_port(self):
        with ServerHost(tls_settings(self.certs.name), config_name="config.lua") as host:
            status, output = curl("-i", "--cacert", f"{self.certs.name}/ca.crt", f"https://localhost:{host.port}/x")
            self.assertEqual(status, 0, output)
            self.assertTrue(output.startswith("HTTP/1.1 200 OK\r\n"), output)
            self.assertEqual(exchange(host.port, b"GET /x HTTP/1.1\r\nHost: localhost\r\n\r\n"),
                             b"HTTP/1.1 403 SSL Required\r\ncontent-length: 0\r\n\r\n")
            self.assertNotIn(PASSPHRASE, host.read("etc/config.lua"), "the passphrase is stored encrypted")

    def test_insecure_configurations_end_the_start(self):
        d = self.certs.name
        cases = [
            ('scripts.script_resource_ssl = "maybe"\n', "Failed to get HTTP Server ssl configuration."),
            ('scripts.script_resource_ssl = "TRUE"\nscripts.script_resource_private_key = "k.pem"\n'
             'scripts.script_resource_passphrase = "p"\n', "Failed to get HTTP Server certificate."),
            (f'scripts.script_resource_private_key = "{d}/server.key"\n',
             "Unencrypted private keys are not supported. Passphrase must be specified."),
            ('scripts.script_resource_authenticate = "true"\nscripts.script_resource_password = "pw"\n',
             "script_resource_userid and script_resource_password can not be empty when "
             "script_resource_authenticate is enabled."),
        ]
        for config, message in cases:
            with self.subTest(message=message), Host(LUA_LOGGING + config, config_name="config.lua") as host:
                self.assertEqual(host.process.wait(20), 1)
                output = host.output()
                self.assertIn(message, output)
                self.assertIn("Error initiatizing script resource", output)
                self.assertIn("Quorlane:main: Insecure configuration. Shutting down QRL.", output)


if __name__ == "__main__":
    unittest.main()
