"""Scripts calling HTTP(S) servers through cv_http: nginx plain and TLS for the ordinary paths, a scripted raw server
for hostile answers, the TLS settings through p_data and the configuration, and the script's lock given up while a
request waits."""

import http.client
import socket
import ssl
import subprocess
import threading
import time
import unittest
import urllib.parse

from harness import Host, wait_until
from peers import Nginx, RawServer, response

# /scripts/client/run?fn=get&host=..&port=..: one request described by the query, answered with
# "status\nname: value...\n\ntext" (or "error\n<message>" when the call raised).
CLIENT = """\
local settings = {"ssl", "deny_selfsigned", "cert_file", "userid", "password"}
function onReq(method, seg, headers, q, post)
  for _, key in ipairs(settings) do p_data[key] = q[key] end
  p_data.http_timeout = tonumber(q.http_timeout)
  local port = q.numeric and tonumber(q.port) or q.port
  local data = q.data
  if q.form then data = {a = "1 2", ["b&c"] = "x=y"} end
  local h = {["X-Test"] = q.xtest}
  local ok, text, status, rh
  if q.fn == "get" then ok, text, status, rh = pcall(cv_http.get, q.host, port, q.path, h, q.q)
  elseif q.fn == "post" then ok, text, status, rh = pcall(cv_http.post, q.host, port, q.path, data, h)
  elseif q.fn == "put" then ok, text, status, rh = pcall(cv_http.put, q.host, port, q.path, data, h)
  else ok, text, status, rh = pcall(cv_http.delete, q.host, port, q.path, h) end
  if not ok then return 200, {}, "error\\n" .. tostring(text) end
  local lines = {}
  for name, value in pairs(rh) do lines[#lines + 1] = name:lower() .. ": " .. value end
  table.sort(lines)
  table.insert(lines, 1, tostring(status))
  return 200, {}, table.concat(lines, "\\n") .. "\\n\\n" .. text
end
cv_http.registerCallback("/run", "onReq")
p_data.fetches = 0
while p_data.run do
  if p_data.slow_port then
    cv_http.get("127.0.0.1", p_data.slow_port, "/slow")
    p_data.fetches = p_data.fetches + 1
  else
    cv_utils.psleep(1000)
  end
end
"""

CONFIG = """\
scripts.log_publish_directory = "logs"
scripts.log_publish_level = "DEBUG"
scripts.script_directory = "scripts"
scripts.http_client_max_body_size = 4096
scripts.max_clients = 32
scripts.client = { file = "client.lua" }
"""


class Result:
    def __init__(self, text):
        self.raw = text
        self.error = None
        if text.startswith("error\n"):
            self.error = text[6:]
            self.status, self.headers, self.text = None, {}, ""
            return
        head, _, self.text = text.partition("\n\n")
        lines = head.split("\n")
        self.status = int(lines[0])
        self.headers = dict(line.split(": ", 1) for line in lines[1:] if line)


class ClientHost(Host):
    def __init__(self, extra_config="", client=CLIENT):
        super().__init__(CONFIG + extra_config, config_name="config.lua", files={"scripts/client.lua": client})

    def start(self):
        super().start()
        if not self.wait_log(r"Registered path '/run' with callback 'onReq' for script 'client'"):
            output = self.output() + self.log_text()
            self.__exit__(None, None, None)
            raise AssertionError("the host did not come up:\n" + output)
        return self

    def run(self, **query):
        connection = http.client.HTTPConnection("localhost", self.port, timeout=90)
        try:
            connection.request("GET", "/scripts/client/run?" + urllib.parse.urlencode(query))
            answer = connection.getresponse()
            assert answer.status == 200, answer.status
            return Result(answer.read().decode(errors="replace"))
        finally:
            connection.close()


def setUpModule():
    global NGINX, HOST
    NGINX = Nginx()
    HOST = ClientHost().start()


def tearDownModule():
    HOST.__exit__(None, None, None)
    NGINX.stop()


def nginx(fn, path, tls=False, **query):
    port = NGINX.tls if tls else NGINX.plain
    if tls:
        query.setdefault("ssl", "true")
    return HOST.run(fn=fn, host="127.0.0.1", port=port, path=path, **query)


class AgainstNginx(unittest.TestCase):
    def test_methods_headers_query_and_bodies(self):
        got = nginx("get", "/small.txt")
        self.assertEqual((got.status, got.text), (200, "small file\n"))
        self.assertEqual(got.headers["content-length"], "11")
        got = nginx("get", "/echo", q="?a=1", xtest="hi")
        self.assertEqual(got.text, "GET /echo?a=1 type= length=0 x=hi auth=")
        got = nginx("post", "/echo", data="plain body")
        self.assertEqual(got.text, "POST /echo type=text/plain length=10 x= auth=")
        got = nginx("put", "/echo", form="1")
        self.assertEqual(got.text, "PUT /echo type=application/x-www-form-urlencoded length=17 x= auth=")
        got = nginx("delete", "/echo")
        self.assertTrue(got.text.startswith("DELETE /echo "), got.raw)
        got = HOST.run(fn="get", host="127.0.0.1", port=NGINX.plain, numeric="1")
        self.assertEqual(got.status, 403, "only host and port request / (nginx has no index here)")

    def test_over_tls_with_the_settings_of_p_data(self):
        got = nginx("get", "/small.txt", tls=True)
        self.assertEqual((got.status, got.text), (200, "small file\n"))
        got = nginx("get", "/small.txt", tls=True, deny_selfsigned="true", http_timeout="3000")
        self.assertEqual(got.status, 503, "a self-signed certificate is refused when asked")
        got = nginx("get", "/small.txt", tls=True, deny_selfsigned="true", cert_file=NGINX.cert)
        self.assertEqual((got.status, got.text), (200, "small file\n"), "trusted through cert_file")
        got = nginx("get", "/small.txt", ssl="")
        got = HOST.run(fn="get", host="127.0.0.1", port=NGINX.tls, path="/small.txt")
        self.assertEqual(got.status, 400, "nginx tells a plain request on its TLS port")

    def test_redirects(self):
        got = nginx("post", "/found", data="x")
        self.assertEqual(got.text, "GET /echo type= length=0 x= auth=", "a 302 is followed with GET")
        got = nginx("post", "/keep", data="abc")
        self.assertEqual(got.text, "POST /echo type= length=3 x= auth=",
                         "a 307 keeps the method and the body, not the caller's headers")
        got = nginx("get", "/relative")
        self.assertEqual((got.status, got.text), (200, "small file\n"))
        got = nginx("get", "/to-tls", userid="alice", password="s3cret")
        self.assertEqual((got.status, got.text), (200, "small file\n"), "to https on another port")
        got = nginx("get", "/to-tls", deny_selfsigned="true", http_timeout="3000")
        self.assertEqual(got.status, 503, "the redirect keeps the TLS settings: no self-signed certificate")
        got = nginx("get", "/to-tls", deny_selfsigned="true", cert_file=NGINX.cert)
        self.assertEqual((got.status, got.text), (200, "small file\n"), "nor the certificate authorities")

    def test_basic_challenge_answered_once_and_port_rules(self):
        self.assertEqual(nginx("get", "/private/secret.txt").status, 401)
        got = nginx("get", "/private/secret.txt", userid="alice", password="s3cret")
        self.assertEqual((got.status, got.text), (200, "behind basic\n"))
        self.assertEqual(nginx("get", "/private/secret.txt", userid="alice", password="wrong").status, 401)
        got = HOST.run(fn="get", host="127.0.0.1", port=str(NGINX.plain), path="/small.txt")
        self.assertEqual(got.status, 200, "a port given as text works")
        got = HOST.run(fn="get", host="127.0.0.1", port="80a", path="/")
        self.assertEqual(got.error, "Error allocating HTTP Client")
        got = HOST.run(fn="get", host="", port=NGINX.plain)
        self.assertEqual(got.error, "Error allocating HTTP Client")
        self.assertTrue(HOST.wait_log(r"Invalid port") and HOST.wait_log(r"Invalid host"))


class ManyAtOnce(unittest.TestCase):
    def test_callbacks_fetching_at_once_each_get_their_own_answer(self):
        wrong = []

        def caller(number):
            for round_ in range(15):
                path = "/echo" if (number + round_) % 2 else "/small.txt"
                try:
                    got = nginx("get", path, q="c=%d&r=%d" % (number, round_), tls=number % 3 == 0)
                except OSError as error:
                    wrong.append((number, round_, repr(error)))
                    continue
                expected = "small file\n" if path == "/small.txt" else (
                    "GET /echo?c=%d&r=%d type= length=0 x= auth=" % (number, round_))
                if (got.status, got.text) != (200, expected):
                    wrong.append((number, round_, got.raw))

        threads = [threading.Thread(target=caller, args=(n,)) for n in range(12)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        self.assertEqual(wrong, [])


class HostileServers(unittest.TestCase):
    def setUp(self):
        def close_mid_body(request, connection):
            connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc")

        def never_ends(request, connection):
            connection.sendall(b"HTTP/1.1 200 OK\r\nX-A: 1\r\n")
            self.server.hang(connection)

        def big(request, connection):
            connection.sendall(response(200, {}, b"x" * 10000))

        def csrf(request, connection):
            connection.sendall(response(200, {"x-csrf-token": "T" * 30}, b""))

        def check(request, connection):
            connection.sendall(response(200, {}, request))

        def userinfo(request, connection):
            connection.sendall(response(302, {"Location": "http://u:p@127.0.0.1:%d/check" % self.server.port}, b""))

        handlers = {"close": close_mid_body, "never": never_ends, "big": big, "csrf": csrf, "check": check,
                    "userinfo": userinfo,
                    "garbage": lambda request, connection: connection.sendall(b"\x00\x01garbage\r\n\r\n")}
        self.server = RawServer(handlers)

    def tearDown(self):
        self.server.stop()

    def call(self, fn, path, **query):
        return HOST.run(fn=fn, host="127.0.0.1", port=self.server.port, path=path, **query)

    def test_bad_answers_come_back_as_statuses_in_time(self):
        got = self.call("get", "/close")
        self.assertEqual((got.status, got.text), (200, ""), "a body cut short is dropped")
        started = time.monotonic()
        got = self.call("get", "/never", http_timeout="1000")
        self.assertEqual((got.status, got.text), (503, "Error attempting HTTP GET"))
        self.assertLess(time.monotonic() - started, 5)
        self.assertEqual(self.call("get", "/garbage").status, 503)
        got = self.call("get", "/big")
        self.assertEqual((got.status, got.text), (503, "Error attempting HTTP GET: response body larger than 4096 bytes"))
        self.assertTrue(HOST.wait_log(r"larger than 4096 bytes; connection closed"))
        got = self.call("get", "/userinfo")
        self.assertEqual(got.status, 503, "user information in a Location is refused")
        self.assertTrue(HOST.wait_log(r"User/pwd inline not supported"))

    def test_csrf_token_goes_back_to_its_server_only(self):
        self.call("get", "/csrf", userid="bob", password="pw")
        got = self.call("post", "/check", userid="bob", password="pw", form="1")
        self.assertIn("x-csrf-token: " + "T" * 30, got.text)
        self.assertTrue(got.text.endswith("\r\n\r\na=1+2&b%26c=x%3dy"), got.text)
        other = RawServer({"check": lambda request, connection: connection.sendall(response(200, {}, request))})
        try:
            got = HOST.run(fn="post", host="127.0.0.1", port=other.port, path="/check", userid="bob", password="pw",
                           data="d")
            self.assertNotIn("x-csrf-token", got.text)
        finally:
            other.stop()
        log = HOST.log_text()
        self.assertNotIn("T" * 30, log, "the token reached the log in clear")

    def test_a_tls_server_answering_a_plain_request(self):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(NGINX.cert, NGINX.cert.replace("cert.pem", "key.pem"))
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(4)

        def serve():
            try:
                connection, _ = listener.accept()
                with context.wrap_socket(connection, server_side=True):
                    pass
            except (OSError, ssl.SSLError):
                pass

        threading.Thread(target=serve, daemon=True).start()
        try:
            got = HOST.run(fn="get", host="127.0.0.1", port=listener.getsockname()[1], path="/", http_timeout="3000")
            self.assertEqual(got.status, 503)
        finally:
            listener.close()


class FingerprintWhitelist(unittest.TestCase):
    def test_only_listed_servers_are_reached_over_tls(self):
        listed = subprocess.run(["openssl", "x509", "-in", NGINX.cert, "-noout", "-fingerprint", "-sha256"],
                                check=True, capture_output=True, text=True).stdout.split("=", 1)[1].strip()
        for whitelist, status in ((listed, 200), ("AB" * 32, 503)):
            with ClientHost('scripts.fingerprint_whitelist = "%s"\n' % whitelist) as host:
                got = host.run(fn="get", host="127.0.0.1", port=NGINX.tls, path="/small.txt", ssl="true")
                self.assertEqual(got.status, status, whitelist)


class LockGivenUp(unittest.TestCase):
    def test_callbacks_and_other_scripts_run_while_a_request_waits(self):
        def slow(request, connection):
            time.sleep(1.5)
            connection.sendall(response(200, {}, b"slow"))

        server = RawServer({"slow": slow})
        other_script = "function onReq() return 200, {}, 'other' end\ncv_http.registerCallback('/', 'onReq')\n" \
                       "while p_data.run do cv_utils.psleep(1000) end\n"
        config = "scripts.client.slow_port = %d\nscripts.other = { file = \"other.lua\" }\n" % server.port
        host = ClientHost(config)
        host.write("scripts/other.lua", other_script)
        try:
            with host:
                self.assertTrue(host.wait_until_fetching(server))
                for _ in range(5):
                    started = time.monotonic()
                    got = host.run(fn="get", host="127.0.0.1", port=NGINX.plain, path="/small.txt")
                    self.assertEqual(got.text, "small file\n")
                    connection = http.client.HTTPConnection("localhost", host.port, timeout=30)
                    connection.request("GET", "/scripts/other/")
                    self.assertEqual(connection.getresponse().read(), b"other")
                    connection.close()
                    self.assertLess(time.monotonic() - started, 1.0, "held up by the script's own request")
                self.assertEqual(host.quit(timeout=30), 0)
        finally:
            server.stop()

    def test_a_stop_ends_a_request_that_hangs(self):
        server = RawServer({})
        server.handlers["slow"] = lambda request, connection: server.hang(connection)
        host = ClientHost("scripts.client.slow_port = %d\n" % server.port)
        try:
            with host:
                self.assertTrue(host.wait_until_fetching(server))
                started = time.monotonic()
                self.assertEqual(host.quit(timeout=30), 0)
                self.assertLess(time.monotonic() - started, 15)
        finally:
            server.stop()


class SampleScript(unittest.TestCase):
    def test_the_shipped_sample_fetches_over_http_and_https_and_posts_a_form(self):
        from test_shipped_config import ShippedHost
        host = ShippedHost()
        customizations = host.read("etc/.customizations.lua") + (
            'scripts.script_resource_authenticate = "false"\n'
            'scripts.fetch = { file = "fetch.lua", host = "127.0.0.1", port = %d, path = "/small.txt", interval = 1 }\n'
            'scripts.fetchs = { file = "fetch.lua", host = "127.0.0.1", port = %d, path = "/echo", interval = 1,'
            ' ssl = "true" }\n') % (NGINX.plain, NGINX.tls)
        host.write("etc/.customizations.lua", customizations)
        with host:
            def last(name):
                status, _, body = host.curl("URL/scripts/%s/last" % name)
                return body if status == 200 and not body.startswith("nothing") else None

            self.assertEqual(wait_until(lambda: last("fetch")), "200\nsmall file\n", host.log_text())
            self.assertEqual(wait_until(lambda: last("fetchs")), "200\nGET /echo type= length=0 x= auth=")
            status, _, body = host.curl("-d", "a=1", "-d", "b=x y", "URL/scripts/fetchs/post")
            self.assertEqual((status, body),
                             (200, "200\nPOST /echo type=application/x-www-form-urlencoded length=9 x= auth="))


def wait_until_fetching(self, server):
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        if any(request.startswith(b"GET /slow") for request in server.requests):
            return True
        time.sleep(0.05)
    return False


ClientHost.wait_until_fetching = wait_until_fetching

if __name__ == "__main__":
    unittest.main()
