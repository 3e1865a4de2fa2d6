"""Slow, silent and stalling clients against the host's HTTP server: more of them than the server has places for.
Each such connection must be closed at its time limit (set to one second here; ten by default), and the host must
serve other clients meanwhile on the connections it has and afterwards on new ones."""

import socket
import ssl
import tempfile
import time
import unittest

from harness import wait_until
from test_http_server import CLOSE, ServerHost, curl, exchange, make_certificates, tls_settings

LIMIT = 1.0
LIMITS = ('scripts.script_resource_header_timeout = "1000"\nscripts.script_resource_tls_handshake_timeout = "1000"\n'
          'scripts.script_resource_body_timeout = "1000"\nscripts.max_clients = "8"\n')
# More than the 16 connections that max_clients 8 lets in at once.
ATTACKERS = 24
# How long an attacking connection may live: its limit, and time for a loaded machine to notice.
CLOSED_WITHIN = LIMIT + 3.0
GIVE_UP_AFTER = 15.0
REQUEST = b"GET /x HTTP/1.1\r\nHost: localhost\r\n"
FORM = (b"POST /properties HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/x-www-form-urlencoded\r\n"
        b"Connection: close\r\n")


def attack(port, start, trickle=b"", interval=0.2, during=None):
    """Opens ATTACKERS connections, sends `start` on each and then one byte of `trickle` per interval (again and
    again) until the server closes it. Calls during() once all are open. Returns how long each connection lived."""
    connections = []
    for _ in range(ATTACKERS):
        connection = socket.create_connection(("127.0.0.1", port), timeout=5)
        connection.sendall(start)
        connection.setblocking(False)
        connections.append([connection, time.monotonic(), None])
    if during:
        during()
    step = 0
    try:
        while any(lived is None for _, _, lived in connections):
            for entry in connections:
                connection, opened, lived = entry
                if lived is not None:
                    continue
                try:
                    closed = connection.recv(65536) == b""
                except BlockingIOError:
                    closed = False
                except OSError:
                    closed = True
                if not closed and trickle:
                    try:
                        connection.send(trickle[step % len(trickle):step % len(trickle) + 1])
                    except OSError:
                        closed = True
                if closed or time.monotonic() - opened > GIVE_UP_AFTER:
                    entry[2] = time.monotonic() - opened
            step += 1
            time.sleep(interval)
    finally:
        for connection, _, _ in connections:
            connection.close()
    return [lived for _, _, lived in connections]


class SlowClients(unittest.TestCase):
    def assert_closed_in_time(self, lifetimes):
        self.assertLess(max(lifetimes), CLOSED_WITHIN, sorted(round(t, 1) for t in lifetimes))

    def assert_served_after(self, host):
        answered = wait_until(lambda: exchange(host.port, REQUEST + CLOSE[2:]).startswith(b"HTTP/1.1 200"),
                              timeout=5, interval=0.1)
        self.assertTrue(answered, "a new client is served once the slow ones are gone")

    def test_headers_sent_a_byte_at_a_time(self):
        with ServerHost(LIMITS, config_name="config.lua") as host:
            kept = socket.create_connection(("127.0.0.1", host.port), timeout=5)
            kept.sendall(REQUEST + b"\r\n")
            self.assertTrue(kept.recv(65536).startswith(b"HTTP/1.1 200"))

            def served_meanwhile():
                kept.sendall(REQUEST + b"\r\n")
                self.assertTrue(kept.recv(65536).startswith(b"HTTP/1.1 200"), "a kept-alive client is served")

            self.assert_closed_in_time(attack(host.port, REQUEST + b"X-Slow: ", trickle=b"abcdefgh\r\nX-More: ",
                                              during=served_meanwhile))
            kept.close()
            self.assert_served_after(host)

    def test_silent_connections(self):
        with ServerHost(LIMITS, config_name="config.lua") as host:
            self.assert_closed_in_time(attack(host.port, b""))
            self.assert_served_after(host)

    def test_bodies_that_stall(self):
        with ServerHost(LIMITS, config_name="config.lua") as host:
            self.assert_closed_in_time(attack(host.port, FORM + b"Content-Length: 100\r\n\r\nstalled=1"))
            self.assert_served_after(host)

    def test_a_body_that_keeps_coming_is_read_to_its_end(self):
        with ServerHost(LIMITS, config_name="config.lua") as host:
            body = b"slow_body=0123456789"
            with socket.create_connection(("127.0.0.1", host.port), timeout=10) as connection:
                connection.sendall(FORM + b"Content-Length: %d\r\n\r\n" % len(body))
                for byte in body:  # 20 bytes over 6 seconds, well past the limit in all
                    connection.sendall(bytes([byte]))
                    time.sleep(0.3)
                self.assertTrue(connection.recv(65536).startswith(b"HTTP/1.1 200"))
            status, output = curl(f"http://localhost:{host.port}/properties/slow_body")
            self.assertIn("0123456789", output)

    def test_tls_handshakes_that_stop_halfway(self):
        with tempfile.TemporaryDirectory() as certs:
            make_certificates(certs)
            context = ssl.create_default_context()
            context.check_hostname = False
            context.verify_mode = ssl.CERT_NONE
            outgoing = ssl.MemoryBIO()
            handshake = context.wrap_bio(ssl.MemoryBIO(), outgoing, server_hostname="localhost")
            with self.assertRaises(ssl.SSLWantReadError):
                handshake.do_handshake()
            hello = outgoing.read()

            with ServerHost(LIMITS + tls_settings(certs), config_name="config.lua") as host:
                self.assert_closed_in_time(attack(host.port, hello[:len(hello) // 2]))
                status, output = curl("-i", "--cacert", f"{certs}/ca.crt", f"https://localhost:{host.port}/x")
                self.assertTrue(output.startswith("HTTP/1.1 200 OK\r\n"), output)


if __name__ == "__main__":
    unittest.main()
