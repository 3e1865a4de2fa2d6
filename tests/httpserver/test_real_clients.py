"""Kept-alive connections and request bodies with real clients (curl, http.client, raw sockets) against
http_test_server, the server with small built-in handlers."""

import http.client
import os
import socket
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "e2e"))
from harness import free_port  # noqa: E402

SERVER = os.environ.get("HTTP_TEST_SERVER", "http_test_server")


class RealClients(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.port = free_port()
        cls.server = subprocess.Popen([SERVER, str(cls.port)], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        line = cls.server.stdout.readline().decode()
        assert line == f"listening on {cls.port}\n", line
        cls.base = f"http://127.0.0.1:{cls.port}"

    @classmethod
    def tearDownClass(cls):
        cls.server.stdin.close()
        cls.server.wait(70)
        cls.server.stdout.close()

    def curl(self, *args):
        done = subprocess.run(["curl", "-sS", "--max-time", "10"] + list(args), stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=20)
        self.assertEqual(done.returncode, 0, done.stderr)
        return done.stdout.decode(), done.stderr.decode()

    def test_curl_keeps_the_connection_for_later_requests(self):
        out, err = self.curl("-v", f"{self.base}/ping", f"{self.base}/echo/a?x=1")
        self.assertTrue(out.startswith("okmethod=GET\nversion=2\nsegments=/echo/a\nquery.x=1\n"), out)
        self.assertIn("Re-using existing connection", err)

        out, err = self.curl("-v", "--http1.0", "-H", "Connection: keep-alive", f"{self.base}/ping", f"{self.base}/ping")
        self.assertEqual(out, "okok")
        self.assertIn("< Connection: keep-alive", err)
        self.assertIn("Re-using existing connection", err)

        out, err = self.curl("-v", "--http1.0", f"{self.base}/ping", f"{self.base}/ping")
        self.assertEqual(out, "okok")
        self.assertIn("< Connection: close", err)
        self.assertNotIn("Re-using existing connection", err)

    def test_curl_posts_bodies(self):
        out, _ = self.curl("-d", "a=1&b=two+words", f"{self.base}/echo")
        self.assertIn("method=POST\n", out)
        self.assertIn("form.a=1\nform.b=two words\n", out)
        big = "x" * 200000
        with tempfile.NamedTemporaryFile("w") as body:
            body.write(big)
            body.flush()
            out, err = self.curl("-v", "-H", "Content-Type: application/json", "-H", "Expect: 100-continue",
                                 "--data-binary", "@" + body.name, f"{self.base}/echo")
        self.assertIn("form.content=" + big + "\n", out)
        self.assertIn("< HTTP/1.1 100 Continue", err)

        out, err = self.curl("-v", "-H", "Content-Type: text/plain", "-d", "words", f"{self.base}/echo")
        self.assertIn("< HTTP/1.1 415 Unsupported Media Type", err)
        self.assertIn("<p>The specified content-type is not supported.</p>", out)

    def test_http_client_sends_several_requests_on_one_connection(self):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        connection.request("GET", "/ping")
        self.assertEqual(connection.getresponse().read(), b"ok")
        first_socket = connection.sock
        connection.request("POST", "/echo?method=put", body="k=v",
                           headers={"Content-Type": "application/x-www-form-urlencoded"})
        response = connection.getresponse()
        self.assertEqual(response.status, 200)
        self.assertIn(b"method=PUT\n", response.read())
        connection.request("HEAD", "/ping")
        response = connection.getresponse()
        self.assertEqual((response.status, response.read()), (200, b""))
        self.assertIs(connection.sock, first_socket, "one connection served all three")
        connection.close()

    def test_pipelined_and_http09_requests_over_a_raw_socket(self):
        with socket.create_connection(("127.0.0.1", self.port), timeout=10) as raw:
            raw.sendall(b"GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" * 2 +
                        b"GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
            received = b""
            while chunk := raw.recv(65536):
                received += chunk
        self.assertEqual(received.count(b"HTTP/1.1 200 OK\r\n"), 3)
        self.assertTrue(received.endswith(b"\r\n\r\nok"))
        with socket.create_connection(("127.0.0.1", self.port), timeout=10) as raw:
            raw.sendall(b"GET /ping\r\n")
            self.assertEqual(raw.recv(100), b"ok")


if __name__ == "__main__":
    unittest.main()
