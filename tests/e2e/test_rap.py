"""Scripts calling the edge server through cv_rap, against the edge-server double (plain, and TLS with Basic
authentication and CSRF tokens): the requests each function makes, what it answers, its settings from p_data and the
configuration, and the password that never shows."""

import http.client
import json
import re
import threading
import unittest
import urllib.parse

from edge_double import CSRF_TOKEN, EdgeServer
from harness import Host
from test_shipped_config import ShippedHost

# /scripts/rap/run?code=<chunk>: runs the chunk after resetting the rap_* settings to those the script started with
# (then applies the table `settings` the chunk returns first, when it is a function's job) and answers the chunk's
# results as a JSON list [ok, result1, ...], nil as null.
SCRIPT = """\
local baseline = {}
for key, value in pairs(p_data) do
  if type(key) == "string" and key:sub(1, 4) == "rap_" then baseline[key] = value end
end

local function json(value)
  local kind = type(value)
  if kind == "string" then
    return '"' .. (value:gsub('[%c"\\\\\\128-\\255]', function(c) return string.format("\\\\u%04x", c:byte()) end)) .. '"'
  elseif kind == "table" then
    local parts = {}
    for k, v in pairs(value) do parts[#parts + 1] = json(tostring(k)) .. ":" .. json(v) end
    table.sort(parts)
    return "{" .. table.concat(parts, ",") .. "}"
  elseif kind == "number" or kind == "boolean" then
    return tostring(value)
  end
  return "null"
end

local function pack(...) return { n = select("#", ...), ... } end

function onRun(method, segments, headers, query, form)
  for key in pairs(p_data) do
    if type(key) == "string" and key:sub(1, 4) == "rap_" then p_data[key] = nil end
  end
  for key, value in pairs(baseline) do p_data[key] = value end
  local chunk, problem = loadstring(query.code)
  if not chunk then return 200, {}, json({ false, problem }) end
  local results = pack(pcall(chunk))
  local parts = {}
  for i = 1, results.n do parts[i] = json(results[i]) end
  return 200, {}, "[" .. table.concat(parts, ",") .. "]"
end
cv_http.registerCallback("/run", "onRun")
while p_data.run do cv_utils.psleep(1000) end
"""


def config(plain_port):
    # The port as the shipped configuration writes it: a number, which scripts see as text.
    return f"""\
scripts.log_publish_directory = "logs"
scripts.log_publish_level = "TRACE"
scripts.script_directory = "scripts"
scripts.max_clients = 32
scripts.rap_host = "127.0.0.1"
scripts.rap_port = {plain_port}
scripts.rap_userid = "alice"
scripts.rap_password = "s3cret-edge-pw"
scripts.rap = {{ file = "rap.lua" }}
"""


def setUpModule():
    global PLAIN, SECURE, HOST
    PLAIN = EdgeServer()
    SECURE = EdgeServer(tls=True, user="alice", password="s3cret-edge-pw")
    HOST = Host(config(PLAIN.port), config_name="config.lua", files={"scripts/rap.lua": SCRIPT}).start()
    if not HOST.wait_log(r"Registered path '/run' with callback 'onRun' for script 'rap'"):
        output = HOST.output() + HOST.log_text()
        tearDownModule()
        raise AssertionError("the host did not come up:\n" + output)


def tearDownModule():
    HOST.__exit__(None, None, None)
    PLAIN.stop()
    SECURE.stop()


def run(code):
    """The chunk's results: (ok, [results...])."""
    connection = http.client.HTTPConnection("localhost", HOST.port, timeout=90)
    try:
        connection.request("GET", "/scripts/rap/run?" + urllib.parse.urlencode({"code": code}))
        answer = connection.getresponse()
        body = answer.read().decode()
        assert answer.status == 200, (answer.status, body)
        results = json.loads(body)
        return results[0], results[1:]
    finally:
        connection.close()


def secure(call):
    """`call` against the TLS double with authentication."""
    return (f'p_data.rap_ssl = "true"; p_data.rap_port = {SECURE.port}; '
            f'p_data.rap_server_authenticate = "true"; {call}')


class Requests(unittest.TestCase):
    def setUp(self):
        PLAIN.reset()

    def test_form_posts_send_their_fields_by_name(self):
        # (call, path, fields in the order they are sent)
        cases = [
            ('cv_rap.sendMessage("ops@edge", "hello")', "/messages", [("body", "hello"), ("to", "ops@edge")]),
            ('cv_rap.sendMessage("ops@edge", "hi", nil, "subj", nil, true, "en")', "/messages",
             [("body", "hi"), ("subject", "subj"), ("to", "ops@edge"), ("type", "true"), ("xmllang", "en")]),
            ('cv_rap.sendMessage("a b&c=d+e", "100%", "x/y?z")', "/messages",
             [("body", "100%"), ("from", "x/y?z"), ("to", "a b&c=d+e")]),
            ('cv_rap.sendMessage("to", 12.5, {}, false)', "/messages",
             [("body", "12.5"), ("subject", "false"), ("to", "to")]),
            ('cv_rap.sendFile("agent@edge", "a.txt", "data", false, true, "in/", 5000)', "/files",
             [("content", "data"), ("dest", "in/"), ("encrypt", "false"), ("filename", "a.txt"),
              ("jid", "agent@edge"), ("restart", "true")]),
            ('cv_rap.sendFile("agent@edge", "a.txt", nil, nil, nil, nil, "not a number")', "/files",
             [("filename", "a.txt"), ("jid", "agent@edge")]),
            ('cv_rap.transferFile("repo://Things/a b/c.txt", "device://agent7/tmp/", "c.txt")',
             "/files/transfer",
             [("encrypt", "true"), ("filename", "c.txt"), ("fromUri", "repo://Things/a%20b/c.txt"),
              ("restart", "true"), ("toUri", "device://agent7/tmp")]),
            ('cv_rap.transferFile("repo://T/a", "device://d/b", "b", false)', "/files/transfer",
             [("encrypt", "false"), ("filename", "b"), ("fromUri", "repo://T/a"), ("restart", "true"),
              ("toUri", "device://d/b")]),
            ('cv_rap.transferFile("repo://T/a", "device://d/b", nil, nil, false, 1000)', "/files/transfer",
             [("fromUri", "repo://T/a"), ("restart", "false"), ("toUri", "device://d/b")]),
            ('cv_rap.subscribeToFiles("127.0.0.1", 8080, "/files/in", "*.csv")', "/files/subscriptions",
             [("filter", "*.csv"), ("host", "127.0.0.1"), ("path", "/files/in"), ("port", "8080")]),
            ('cv_rap.startTunnel("agent@edge", "vnc", "localhost", 5900, 1, 30, 8192)', "/tunnels",
             [("host", "localhost"), ("idle_timeout", "30"), ("jid", "agent@edge"), ("num_connects", "1"),
              ("port", "5900"), ("read_buf_size", "8192"), ("tunnel", "vnc")]),
            ('cv_rap.setPresence("available")', "/presence", [("type", "available")]),
            ('cv_rap.subscribeToPresence("h", "81", "/p")', "/presence/subscriptions",
             [("host", "h"), ("path", "/p"), ("port", "81")]),
        ]
        for call, path, fields in cases:
            with self.subTest(call=call):
                ok, _ = run(call)
                self.assertTrue(ok)
                [request] = PLAIN.taken()
                self.assertEqual((request.method, request.path), ("POST", path))
                self.assertEqual(request.fields, fields)
                self.assertEqual(request.headers["content-type"], "application/x-www-form-urlencoded")
        run('cv_rap.sendMessage("a b&c=d", "x")')
        self.assertEqual(PLAIN.taken()[0].body, b"body=x&to=a+b%26c%3dd", "values are form-escaped")

    def test_other_requests(self):
        # (call, method, target)
        cases = [
            ('cv_rap.unsubscribeFromFiles("files-sub-1")', "DELETE", "/files/subscriptions/files-sub-1"),
            ('cv_rap.unsubscribeFromPresence("p 1#y%z&a=b")', "DELETE", "/presence/subscriptions/p%201%23y%25z&a=b"),
            ('cv_rap.unsubscribeFromFiles(42)', "DELETE", "/files/subscriptions/42"),
            ("cv_rap.getId()", "GET", "/properties/agent/jid"),
            ('cv_rap.get("/things", {Accept = "text/xml"}, "a=1")', "GET", "/things?a=1"),
            ("cv_rap.get()", "GET", "/"),
            ('cv_rap.post("/things", "raw body")', "POST", "/things"),
            ('cv_rap.put("/things", {["k y"] = "v&w"}, {["X-Test"] = 1})', "PUT", "/things"),
            ('cv_rap.delete("/things/1")', "DELETE", "/things/1"),
        ]
        for call, method, target in cases:
            with self.subTest(call=call):
                ok, results = run(call)
                self.assertTrue(ok, results)
                [request] = PLAIN.taken()
                self.assertEqual((request.method, request.path), (method, target))
        run('cv_rap.put("/things", {["k y"] = "v&w"}, {["X-Test"] = 1})')
        request = PLAIN.taken()[0]
        self.assertEqual((request.body, request.headers["x-test"]), (b"k+y=v%26w", "1"))
        run('cv_rap.get("/things", {Accept = "text/xml"})')
        self.assertEqual(PLAIN.taken()[0].headers["accept"], "text/xml")

    def test_bad_subscription_ids_and_argument_counts_raise(self):
        cases = [
            ('cv_rap.unsubscribeFromFiles("")', "Invalid subscriptionId"),
            ('cv_rap.unsubscribeFromPresence("../../messages")', "Invalid subscriptionId"),
            ('cv_rap.unsubscribeFromFiles("..")', "Invalid subscriptionId"),
            ('cv_rap.unsubscribeFromFiles("s1?x=1")', "Invalid subscriptionId"),
            ('cv_rap.unsubscribeFromFiles({})', "Invalid subscriptionId"),
            ('cv_rap.sendMessage(1, 2, 3, 4, 5, 6, 7, 8)', "This functon only can handle 7 parameters"),
            ('cv_rap.sendMessage("to")', "This functon requires at least 2 parameters"),
            ('cv_rap.unsubscribeFromFiles("a", "b")', "This functon only can handle 1 parameters"),
            ('cv_rap.transferFile("a", "b", "c", true, true, 1, 2)', "This functon only can handle 6 parameters"),
            ('cv_rap.subscribeToFiles("h", 1)', "This functon requires at least 3 parameters"),
            ('cv_rap.setPresence()', "This functon requires at least 1 parameters"),
            ('cv_rap.delete("/", {}, 3)', "This functon only can handle 2 parameters"),
        ]
        for call, error in cases:
            with self.subTest(call=call):
                ok, results = run(call)
                self.assertFalse(ok)
                self.assertTrue(results[0].endswith(error), results)
        self.assertEqual(PLAIN.taken(), [], "nothing was sent")


class Results(unittest.TestCase):
    def setUp(self):
        PLAIN.reset()

    def test_results_by_status(self):
        # (method, path, status, body, call, results)
        cases = [
            ("POST", "/messages", 200, "sent", 'cv_rap.sendMessage("a", "b")', [0]),
            ("POST", "/messages", 404, "no agent", 'cv_rap.sendMessage("a", "b")', [404, "no agent"]),
            ("POST", "/files", 500, "disk full", 'cv_rap.sendFile("a", "b")', [500, "disk full"]),
            ("POST", "/files/transfer", 200, "t-9", 'cv_rap.transferFile("repo://a/b", "device://c/d")', [200, "t-9"]),
            ("POST", "/files/transfer", 409, "busy", 'cv_rap.transferFile("repo://a/b", "device://c/d")',
             [409, "busy"]),
            ("POST", "/files/subscriptions", 200, "sub-7", 'cv_rap.subscribeToFiles("h", 1, "/p")', ["sub-7"]),
            ("POST", "/files/subscriptions", 201, "sub-7", 'cv_rap.subscribeToFiles("h", 1, "/p")', [None]),
            ("POST", "/files/subscriptions", 500, "", 'cv_rap.subscribeToFiles("h", 1, "/p")', [None]),
            ("POST", "/presence/subscriptions", 200, "ps-1", 'cv_rap.subscribeToPresence("h", 1, "/p")', [0, "ps-1"]),
            ("POST", "/presence/subscriptions", 403, "no", 'cv_rap.subscribeToPresence("h", 1, "/p")', [403, "no"]),
            ("POST", "/presence", 200, "", 'cv_rap.setPresence("away", "lunch")', [0]),
            ("DELETE", "/files/subscriptions/s1", 200, "", 'cv_rap.unsubscribeFromFiles("s1")', [0]),
            ("DELETE", "/presence/subscriptions/s1", 404, "unknown", 'cv_rap.unsubscribeFromPresence("s1")',
             [404, "unknown"]),
            ("POST", "/tunnels", 200, "<t><host>10.0.0.5</host><port>4100</port></t>", 'cv_rap.startTunnel("j", "t")',
             [{"host": "10.0.0.5", "port": 4100}]),
            ("POST", "/tunnels", 200, "<t><host>h</host><port>41x</port></t>", 'cv_rap.startTunnel("j", "t")',
             [{"host": "h", "port": -1}]),
            ("POST", "/tunnels", 503, "<t/>", 'cv_rap.startTunnel("j", "t")', [503]),
            ("GET", "/properties/agent/jid", 200, "agent7@edge.example", "cv_rap.getId()",
             ["agent7", "edge.example"]),
            ("GET", "/properties/agent/jid", 200, "a@b@c", "cv_rap.getId()", ["a", "b@c"]),
            ("GET", "/properties/agent/jid", 200, "@edge.example", "cv_rap.getId()", [None, 200]),
            ("GET", "/properties/agent/jid", 200, "agent7", "cv_rap.getId()", [None, 200]),
            ("GET", "/properties/agent/jid", 404, "a@b", "cv_rap.getId()", [None, 404]),
        ]
        for method, path, status, body, call, expected in cases:
            with self.subTest(call=call, status=status, body=body):
                PLAIN.answer(method, path, status, body)
                self.assertEqual(run(f"return {call}"), (True, expected))

    def test_free_requests_answer_text_status_and_headers(self):
        PLAIN.answer("GET", "/things?a=1", 200, "thing list", {"X-Count": "2"})
        ok, (text, status, headers) = run('return cv_rap.get("/things", nil, "a=1")')
        self.assertEqual((text, status, headers["X-Count"]), ("thing list", 200, "2"))
        self.assertEqual(run('return cv_rap.delete("/missing")')[1][:2], ["no such resource", 404])


class Settings(unittest.TestCase):
    def setUp(self):
        PLAIN.reset()
        SECURE.reset()

    def test_the_configured_port_text_reaches_the_double(self):
        ok, results = run('return type(p_data.rap_port), cv_rap.sendMessage("a", "b")')
        self.assertEqual((ok, results), (True, ["string", 0]))
        self.assertEqual(len(PLAIN.taken()), 1)

    def test_missing_or_unusable_host_and_port(self):
        for settings in ("p_data.rap_host = nil", "p_data.rap_port = nil", 'p_data.rap_port = "80a"',
                         "p_data.rap_port = 70000", 'p_data.rap_host = ""'):
            with self.subTest(settings=settings):
                self.assertEqual(run(f'{settings}; return cv_rap.sendMessage("a", "b")'),
                                 (True, [0, "Error allocating HTTP Client"]))
                self.assertEqual(run(f'{settings}; return cv_rap.subscribeToFiles("h", 1, "/")'), (True, [None]))
                for call in ("cv_rap.getId()", 'cv_rap.get("/")', 'cv_rap.post("/", "x")'):
                    ok, results = run(f"{settings}; return {call}")
                    self.assertFalse(ok)
                    self.assertTrue(results[0].endswith("Error allocating HTTP Client"), results)
        self.assertEqual(PLAIN.taken(), [])

    def test_tls_with_authentication_and_csrf_tokens(self):
        self.assertEqual(run(secure('return cv_rap.getId()')), (True, ["agent7", "edge.example"]))
        self.assertEqual(run(secure('return cv_rap.sendMessage("a", "b")')), (True, [0]))
        self.assertEqual(run(secure('return cv_rap.unsubscribeFromFiles("s1")')), (True, [0]))
        requests = SECURE.taken()
        self.assertEqual([r.headers.get("x-csrf-token") for r in requests], [None, CSRF_TOKEN, CSRF_TOKEN])
        self.assertTrue(all(r.headers["authorization"].startswith("Basic ") for r in requests))
        # Without rap_server_authenticate no credentials go out, and the double asks for them.
        ok, results = run(f'p_data.rap_ssl = "true"; p_data.rap_port = {SECURE.port}; '
                          'return cv_rap.sendMessage("a", "b")')
        self.assertEqual(results[0], 401)

    def test_certificate_settings(self):
        # (settings, refused): a self-signed certificate is refused only when denied with validation on.
        cases = [
            ("", False),
            ('p_data.rap_deny_selfsigned = "true"', True),
            ('p_data.rap_deny_selfsigned = true; p_data.rap_validate = "no"', True),
            ('p_data.rap_deny_selfsigned = "true"; p_data.rap_validate = "false"', False),
            ('p_data.rap_deny_selfsigned = "true"; p_data.rap_validate = false', False),
            (f'p_data.rap_deny_selfsigned = "true"; p_data.rap_cert_file = "{SECURE.cert}"', False),
            ('p_data.rap_ssl = "yes"', True),
        ]
        for settings, refused in cases:
            with self.subTest(settings=settings):
                ok, results = run(secure(f'p_data.rap_timeout = "3000"\n{settings}\n'
                                         'return cv_rap.sendMessage("a", "b")'))
                self.assertTrue(ok, results)
                self.assertEqual(results[0] != 0, refused, results)

    def test_the_password_is_decrypted_for_the_request_only(self):
        ok, results = run("return p_data.rap_password")
        self.assertTrue(results[0].startswith("DP:"), results)
        self.assertEqual(run(secure('return cv_rap.setPresence("available")')), (True, [0]))
        self.assertNotIn("s3cret-edge-pw", HOST.log_text())
        self.assertNotIn("s3cret-edge-pw", HOST.read("etc/config.lua"))
        # A stored form that does not decrypt is never sent as the password.
        SECURE.taken()
        for call in ('cv_rap.sendMessage("a", "b")', "cv_rap.getId()", 'cv_rap.unsubscribeFromFiles("s")'):
            with self.subTest(call=call):
                ok, results = run(secure(f'p_data.rap_password = "DP:AAAAbroken"; return {call}'))
                text = results[-1] if ok else results[0]
                self.assertIn("Unable to decrypt rap_password - ", text)
                self.assertNotIn("DP:", text)
        self.assertEqual(SECURE.taken(), [])


class AtOnce(unittest.TestCase):
    def test_many_callbacks_sending_at_once(self):
        # The CSRF token first: requests that start before any answer came cannot carry it.
        self.assertEqual(run(secure("return cv_rap.getId()"))[0], True)
        PLAIN.reset()
        SECURE.reset()
        wrong = []

        def caller(number):
            for round_ in range(10):
                call = f'return cv_rap.sendMessage("c{number}", "r{round_}")'
                if number % 3 == 0:
                    call = secure(call)
                try:
                    got = run(call)
                except OSError as error:
                    wrong.append(repr(error))
                    continue
                if got != (True, [0]):
                    wrong.append((number, round_, got))

        threads = [threading.Thread(target=caller, args=(n,)) for n in range(12)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        self.assertEqual(wrong, [])
        sent = sorted((dict(r.fields)["to"], dict(r.fields)["body"]) for r in PLAIN.taken() + SECURE.taken())
        self.assertEqual(sent, sorted((f"c{n}", f"r{r}") for n in range(12) for r in range(10)))


class ShippedConfiguration(unittest.TestCase):
    def test_the_sample_script_reaches_the_edge_server_named_in_config_lua(self):
        edge = EdgeServer()
        try:
            host = ShippedHost()
            config = host.read("etc/config.lua")
            # Only the port moves, written as the shipped file writes it: a number the scripts get as text.
            config, moved = re.subn(r"\nscripts\.rap_port = 8000\n", f"\nscripts.rap_port = {edge.port}\n", config)
            self.assertEqual(moved, 1)
            host.write("etc/config.lua", config)
            host.write("etc/.customizations.lua", host.read("etc/.customizations.lua") +
                       'scripts.edge_message = { file = "edge_message.lua", text = "up", interval = 0, sent = 0 }\n')
            with host:
                self.assertTrue(host.wait_log(r"message 1 sent to operator@edge.example"), host.log_text())
                self.assertRegex(host.log_text(), r"this agent is agent7 at edge.example")
                jid, message = edge.taken()
                self.assertEqual((jid.method, jid.path), ("GET", "/properties/agent/jid"))
                self.assertEqual(message.fields, [("body", "up"), ("from", "agent7@edge.example"),
                                                  ("subject", "Quorlane"), ("to", "operator@edge.example")])
                self.assertEqual(host.quit(), 0)
        finally:
            edge.stop()


if __name__ == "__main__":
    unittest.main()
