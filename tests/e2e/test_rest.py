"""The REST interface with real clients (curl and http.client): script management, properties, script control,
callbacks, pages, the REST switch, Basic authentication and CSRF tokens."""

import base64
import http.client
import os
import re
import subprocess
import time
import unittest
import urllib.parse

from harness import Host, wait_until

CONFIG = """\
scripts.log_publish_directory = "logs"
scripts.log_publish_level = "DEBUG"
scripts.script_directory = "scripts"
scripts.script_resource_enable_rest_services = "%(rest)s"
scripts.echo = { file = "echo.lua", greeting = "hello" }
"""

# Answers every request below /scripts/echo/ with what it received; "code" in the query chooses the status, and
# GET /scripts/echo/file serves the file named by "path" (code 0).
ECHO = r"""
local function sorted(t)
  local keys = {}
  for k in pairs(t) do keys[#keys + 1] = k end
  table.sort(keys)
  local parts = {}
  for _, k in ipairs(keys) do parts[#parts + 1] = k .. "=" .. t[k] end
  return table.concat(parts, "&")
end

function echo(method, segments, headers, query, form)
  if segments[1] == "file" then return 0, {}, query.path end
  local body = method .. " " .. table.concat(segments, "/") .. " query[" .. sorted(query) .. "] form[" ..
      sorted(form) .. "] x-test[" .. tostring(headers["x-test"]) .. "]"
  return tonumber(query.code) or 200, {["X-Method"] = method, ["Content-Type"] = "text/x-echo"}, body
end

cv_http.registerCallback("/", "echo")
while p_data.run do cv_utils.psleep(60000) end
"""

FOREVER = "while p_data.run do cv_utils.psleep(60000) end\n"


class RestHost(Host):
    """A host with the echo script that answers on its HTTP port once started."""

    def __init__(self, rest="true", extra="", files=None, **kwargs):
        all_files = {"scripts/echo.lua": ECHO, "scripts/idle.lua": FOREVER}
        all_files.update(files or {})
        super().__init__(CONFIG % {"rest": rest} + extra, config_name="config.lua", files=all_files, **kwargs)

    def start(self):
        super().start()
        if not self.wait_log(r"http server bound to port=%d\." % self.port) or not self.wait_log(
                r"Registered path '/' with callback 'echo'"):
            output = self.output() + self.log_text()
            self.__exit__(None, None, None)
            raise AssertionError("the host did not come up:\n" + output)
        return self

    def call(self, method, path, body=None, headers=None, user=None):
        """One request on a connection of its own: (status, reason, headers with lower-case names, body text)."""
        headers = dict(headers or {})
        if isinstance(body, dict):
            body = urllib.parse.urlencode(body)
            headers.setdefault("Content-Type", "application/x-www-form-urlencoded")
        if user:
            headers["Authorization"] = "Basic " + base64.b64encode(user.encode()).decode()
        connection = http.client.HTTPConnection("localhost", self.port, timeout=30)
        try:
            connection.request(method, path, body=body, headers=headers)
            response = connection.getresponse()
            answer_headers = {name.lower(): value for name, value in response.getheaders()}
            return response.status, response.reason, answer_headers, response.read().decode(errors="replace")
        finally:
            connection.close()

    def curl(self, *args):
        """curl -i against the host: (status, headers with lower-case names, body)."""
        args = [a.replace("URL", f"http://localhost:{self.port}") for a in args]
        done = subprocess.run(["curl", "-sS", "-i", "--max-time", "30"] + args, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=60)
        text = done.stdout.decode(errors="replace")
        head, _, body = text.partition("\r\n\r\n")
        lines = head.split("\r\n")
        status = int(lines[0].split()[1]) if lines[0].startswith("HTTP/") else 0
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(": ")
            headers[name.lower()] = value
        return status, headers, body


class Scripts(unittest.TestCase):
    """Every route of /scripts with the REST switch on and without authentication."""

    @classmethod
    def setUpClass(cls):
        cls.host = RestHost(files={"scripts/old.lua": FOREVER, "www/page.html": "<p>0123456789</p>"}).start()

    @classmethod
    def tearDownClass(cls):
        cls.host.__exit__(None, None, None)

    def test_list_in_every_format(self):
        status, headers, body = self.host.curl("URL/scripts")
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-type"], "text/plain")
        self.assertRegex(body, r"^\d+ scripts installed\n\nName +Status +Result +File +\n")
        self.assertRegex(body, r"\necho +Running +echo\.lua +\n")

        status, _, headers, body = self.host.call("GET", "/scripts?format=text/xml")
        self.assertEqual((status, headers["content-type"]), (200, "text/xml"))
        self.assertRegex(body, r'^<ScriptList count="\d+">\n')
        self.assertIn('<Script name="echo" status="Running" filename="echo.lua" result=""/>\n', body)

        status, _, headers, body = self.host.call("GET", "/scripts/?format=html")
        self.assertEqual((status, headers["content-type"]), (200, "text/html"))
        self.assertIn("<tr><td>echo</td><td>Running</td><td></td><td>echo.lua</td></tr>", body)
        self.assertEqual(headers["x-basepath"], "..", "a path ending in / gets x-basepath")

    def test_script_values_reach_the_lists_escaped(self):
        status, _, _, body = self.host.call("POST", "/scripts", {"name": "marked", "max_run_time": "60",
                                                                 "content": "return '<b>\"x\"</b>'"})
        self.assertEqual(status, 202)
        self.assertTrue(body.startswith("Accepted - Script Status: "), body)
        self.assertTrue(self.host.wait_log(r"INFO .* Script marked runs in the background"))
        self.assertNotIn("Error adding script marked", self.host.log_text())
        self.assertTrue(wait_until(lambda: self.host.call("GET", "/scripts/marked/status")[3] == "Finished\n"))
        _, _, _, xml = self.host.call("GET", "/scripts?format=xml")
        self.assertIn('<Script name="marked" status="Finished" filename="Script_marked.tmp" '
                      'result="&lt;b&gt;&quot;x&quot;&lt;/b&gt;"/>', xml)
        _, _, _, html = self.host.call("GET", "/scripts?format=html")
        self.assertIn("<td>&lt;b&gt;&quot;x&quot;&lt;/b&gt;</td>", html)
        self.assertIn('<b>"x"</b>', self.host.call("GET", "/scripts")[3], "plain text stays as it is")
        _, _, _, result = self.host.call("GET", "/scripts/marked/result?format=xml")
        self.assertEqual(result, '<ScriptResultList>\n<ScriptResult name="marked"><![CDATA[<b>"x"</b>]]>'
                                 '</ScriptResult>\n</ScriptResultList>\n')

        status, headers, _ = self.host.curl("-X", "POST", "URL/scriptcontrol/cleanup")
        self.assertEqual((status, headers["location"]), (303, "/scripts"))
        self.assertEqual(self.host.call("GET", "/scripts/marked/status")[:2], (404, "Not Found"))

    def test_add_runs_content_scripts_and_checks_its_parameters(self):
        status, headers, body = self.host.curl("--data-urlencode", "content=return 6*7", "-d", "name=answer",
                                               "-d", "max_run_time=5", "URL/scripts")
        self.assertEqual((status, headers["content-type"], body), (200, "text/plain", "42"))
        self.assertEqual(self.host.call("POST", "/scripts", {"filename": "x.lua"})[:2],
                         (400, "Bad Request"))
        self.assertEqual(self.host.call("POST", "/scripts", {"filename": "x.lua"})[3],
                         "Add script missing parameters. Name='', File = 'x.lua'")
        self.assertEqual(self.host.call("POST", "/scripts", {"name": "n"})[::3],
                         (400, "Add script missing parameters. Name='n', File = ''"))
        self.assertEqual(self.host.call("POST", "/scripts", {"name": "echo", "filename": "echo.lua"})[::3],
                         (409, "Conflict - script echo already exists"))
        self.assertEqual(self.host.call("POST", "/scripts/echo", {"content": "return 1"})[::3],
                         (400, "Update script missing parameters. Name='echo', File = ''"))

    def test_status_result_source_and_properties(self):
        cases = [
            ("/scripts/echo/status", "text/plain", "Running\n"),
            ("/scripts/echo/status?format=xml", "text/xml",
             '<ScriptStatusList>\n<ScriptStatus name="echo"><![CDATA[Running]]></ScriptStatus>\n</ScriptStatusList>\n'),
            ("/scripts/echo/result", "text/plain", ""),
            ("/scripts/echo/result?format=html", "text/html", '<span class="TessarineLevel1"></span>\n'),
            ("/scripts/echo/source", "text/plain", ECHO),
            ("/scripts/echo/properties/greeting", "text/plain", "hello\n"),
            ("/scripts/echo/properties/greeting?format=xml", "text/xml",
             '<PropertyList>\n<Property name="echo.greeting"><![CDATA[hello]]></Property>\n</PropertyList>\n'),
        ]
        for path, content_type, expected in cases:
            with self.subTest(path=path):
                status, _, headers, body = self.host.call("GET", path)
                self.assertEqual((status, headers["content-type"], body), (200, content_type, expected))
        _, _, _, body = self.host.call("GET", "/scripts/echo/properties")
        self.assertIn("greeting: hello\n", body)
        self.assertEqual(self.host.call("GET", "/scripts/nothing/status")[::3], (404, "Not Found"))

        status, headers, body = self.host.curl("-d", "greeting=hi there", "-d", "level=3",
                                               "URL/scripts/echo/properties")
        self.assertEqual(status, 200, body)
        status, _, _, body = self.host.call("GET", "/scripts/echo/properties?format=html")
        self.assertIn("greeting: hi there<br><br>", body)
        self.assertIn("level: 3<br><br>", body)

    def test_callbacks_get_method_segments_headers_query_and_form(self):
        status, headers, body = self.host.curl("-H", "X-Test: yes", "URL/scripts/echo/a/b?x=1&y=two%20words")
        self.assertEqual((status, headers["content-type"], headers["x-method"]), (200, "text/x-echo", "GET"))
        self.assertEqual(body, "GET a/b query[x=1&y=two words] form[] x-test[yes]")
        status, _, body = self.host.curl("URL/scripts/echo/q?b=x%2526c%253Dd&d=1%262")
        self.assertEqual(body, "GET q query[b=x%26c%3Dd&d=1&2] form[] x-test[nil]", "query values are decoded once")

        status, reason, headers, body = self.host.call("POST", "/scripts/echo/c?code=201", {"f": "v w"},
                                                       {"X-Test": "p"})
        self.assertEqual((status, reason, headers["x-method"]), (201, "Created", "POST"))
        self.assertEqual(body, "POST c query[code=201] form[f=v w] x-test[p]")

        status, headers, body = self.host.curl("-X", "PUT", "-H", "Content-Type: application/json", "-d", '{"k":1}',
                                               "URL/scripts/echo/d")
        self.assertEqual((status, headers["content-type"]), (200, "text/plain"))
        self.assertEqual(body, 'PUT d query[] form[content={"k":1}] x-test[nil]')

        status, reason, headers, body = self.host.call("DELETE", "/scripts/echo/e?code=404")
        self.assertEqual((status, reason, headers["content-type"]), (404, "Not Found", "text/plain"))
        self.assertEqual(body, "DELETE e query[code=404] form[] x-test[nil]")

        self.assertEqual(self.host.call("GET", "/scripts/echo/a?code=5")[:2], (500, "Internal Server Error"))
        self.assertEqual(self.host.call("GET", "/scripts/missing/a")[::3], (404, "Script not found"))
        self.assertEqual(self.host.call("GET", "/scripts/old/a")[::3], (404, "Script not found"))
        self.assertEqual(self.host.call("GET", "/scripts/echo/status?method=post&content=x")[0], 200,
                         "the query's method override reaches the handler")

    def test_script_names_cannot_forge_or_cut_log_lines(self):
        self.assertEqual(self.host.call("GET", "/scripts/ab%0A%5BERROR%5D%20forged%0D/x")[0], 404)
        self.assertEqual(self.host.call("DELETE", "/scripts/cut%00hidden")[0], 400)
        self.assertTrue(self.host.wait_log(r"ScriptResource::findScript: Script ab\\n\[ERROR\] forged\\r not found"))
        self.assertNotRegex(self.host.log_text(), r"(?m)^\[ERROR\] forged")
        self.assertNotRegex(self.host.log_text(), r"Script cut\b")

    def test_code_0_serves_the_file_the_callback_names(self):
        path = urllib.parse.quote(self.host.path("www/page.html"))
        status, headers, body = self.host.curl(f"URL/scripts/echo/file?path={path}")
        self.assertEqual((status, headers["content-type"], body), (200, "text/html", "<p>0123456789</p>"))
        self.assertIn("last-modified", headers)

        status, headers, body = self.host.curl("-r", "3-6", f"URL/scripts/echo/file?path={path}")
        self.assertEqual((status, headers["content-range"], body), (206, "bytes 3-6/17", "0123"))
        status, headers, _ = self.host.curl("-H", "If-Modified-Since: " + headers["last-modified"],
                                            f"URL/scripts/echo/file?path={path}")
        self.assertEqual(status, 304)
        missing = urllib.parse.quote(self.host.path("www/none.html"))
        self.assertEqual(self.host.curl(f"URL/scripts/echo/file?path={missing}")[0], 404)

    def test_update_restart_and_remove_persisted_scripts(self):
        self.host.write("scripts/spare.lua", "return 'spare ' .. tostring(p_data.flavour)\n")
        result = lambda: self.host.call("GET", "/scripts/spare/result")[3]
        status, _, _, body = self.host.call("POST", "/scripts", {"name": "spare", "filename": "spare.lua",
                                                                "flavour": "mint"})
        self.assertEqual(status, 200, body)
        self.assertTrue(wait_until(lambda: result() == "spare mint\n"), result())

        status, headers, _ = self.host.curl("-d", "flavour=lime", "URL/scriptcontrol/restart/spare")
        self.assertEqual((status, headers["location"]), (303, "/scripts/spare/status"))
        self.assertTrue(wait_until(lambda: result() == "spare lime\n"), result())
        self.assertEqual(self.host.call("POST", "/scriptcontrol/restart/nothing")[::3],
                         (404, "nothing: script nof found"))
        self.assertEqual(self.host.call("POST", "/scriptcontrol/restart")[::3], (400, "Bad command: restart"))
        self.assertEqual(self.host.call("POST", "/scriptcontrol")[::3], (400, "Missing command"))
        self.assertEqual(self.host.call("GET", "/scriptcontrol/cleanup")[0], 405)

        status, _, _, body = self.host.call("POST", "/scripts/spare", {"filename": "spare.lua", "flavour": "plum"})
        self.assertEqual(status, 200, body)
        self.assertTrue(wait_until(lambda: result() == "spare plum\n"), result())

        self.assertEqual(self.host.call("DELETE", "/scripts/spare")[0], 200)
        self.assertTrue(os.path.exists(self.host.path("scripts/spare.lua")))
        self.assertEqual(self.host.call("DELETE", "/scripts/spare")[::3], (404, "Script spare not found"))
        self.host.call("POST", "/scripts", {"name": "spare", "filename": "spare.lua"})
        self.assertEqual(self.host.curl("-X", "DELETE", "URL/scripts/spare?delete=TRUE")[0], 200)
        self.assertFalse(os.path.exists(self.host.path("scripts/spare.lua")))

    def test_a_refused_update_or_restart_leaves_the_script_as_it_was(self):
        self.host.write("scripts/steady.lua", FOREVER)
        self.host.write("scripts/broken.lua", "this is not Lua\n")
        status, _, _, body = self.host.call("POST", "/scripts", {"name": "steady", "filename": "steady.lua",
                                                                "flavour": "mint"})
        self.assertEqual(status, 200, body)
        unchanged = lambda: (self.host.call("GET", "/scripts/steady/status")[::3],
                             self.host.call("GET", "/scripts/steady/properties/flavour")[::3])
        self.assertEqual(unchanged(), ((200, "Running\n"), (200, "mint\n")))
        for filename, code in (("../x.lua", 400), ("/tmp/x.lua", 400), ("missing.lua", 500), ("broken.lua", 400)):
            with self.subTest(filename=filename):
                status, _, _, body = self.host.call("POST", "/scripts/steady", {"filename": filename,
                                                                              "flavour": "plum"})
                self.assertEqual(status, code, body)
                self.assertEqual(unchanged(), ((200, "Running\n"), (200, "mint\n")))
        os.remove(self.host.path("scripts/steady.lua"))
        self.assertEqual(self.host.call("POST", "/scriptcontrol/restart/steady")[::3],
                         (500, "Internal Server Error - failed initalizing ScriptProxy"))
        self.assertEqual(unchanged(), ((200, "Running\n"), (200, "mint\n")))
        self.assertIn("steady", self.host.read("etc/config.lua.p_data"))
        self.assertEqual(self.host.call("DELETE", "/scripts/steady")[0], 200)

    def test_function_dumps_from_outside_are_refused(self):
        dump = "<functionDump>1B4C7561510001040804080000</functionDump>"
        for value in (dump, " \n" + dump):
            status, _, _, body = self.host.call("POST", "/properties", {"shade": "grey", "echo.counter": value})
            self.assertEqual((status, body), (400, "Bad Request - function dumps are not accepted: echo.counter"))
        self.assertEqual(self.host.call("GET", "/properties/echo.counter")[0], 404)
        self.assertEqual(self.host.call("GET", "/properties/shade")[0], 404, "a refused request sets nothing")
        self.assertEqual(self.host.call("POST", "/scripts/echo/properties", {"counter": dump})[0], 200)
        self.assertEqual(self.host.call("GET", "/scripts/echo/properties/counter")[0], 500)
        self.assertNotIn("functionDump", self.host.read("etc/config.lua.p_data"))

    def test_malformed_script_requests(self):
        self.assertEqual(self.host.call("DELETE", "/scripts")[::3], (400, "Bad Request"))
        self.assertEqual(self.host.call("PUT", "/scripts", "x")[::3], (400, "Bad Request"))
        status, _, headers, _ = self.host.call("HEAD", "/scripts")
        self.assertEqual((status, headers["allow"]), (405, "GET POST PUT DELETE"))

    def test_pages_and_properties(self):
        status, headers, body = self.host.curl("URL/help")
        self.assertEqual((status, headers["content-type"]), (200, "text/html"))
        self.assertIn("<title>Corvantis Script Resource Usage</title>", body)
        index = self.host.call("GET", "/")[::3]
        self.assertEqual(index[0], 200)
        self.assertIn("<title>Scripts</title>", index[1], "the admin page")
        self.assertEqual(self.host.call("GET", "/help?x=1")[::3], index, "the help page needs the exact URI")
        self.assertEqual(self.host.call("GET", "/anything/else")[::3], index)
        self.assertEqual(self.host.call("POST", "/help")[0], 405)
        status, _, headers, body = self.host.call("GET", "/scripts/newscript")
        self.assertEqual((status, headers["content-type"]), (200, "text/html"))
        self.assertIn('<form name="NewScript" id="newscript" method="post" action="../scripts"', body)

        self.assertEqual(self.host.curl("-d", "colour=teal", "-d", "rap_password=s3cret", "URL/properties")[0], 200)
        self.assertEqual(self.host.call("GET", "/properties/colour")[::3], (200, "teal"))
        self.assertEqual(self.host.call("GET", "/properties/colour?format=xml")[3],
                         '<propertyList>\n<property name="colour"><![CDATA[teal]]></property>\n</propertyList>\n')
        self.assertEqual(self.host.call("GET", "/properties/script_resource_version")[3], "5.4.9.1154")
        self.assertEqual(self.host.call("GET", "/properties/rap_password")[3], "********")
        self.assertEqual(self.host.call("GET", "/properties/nothing")[::3],
                         (404, "Error getting Property: nothing Property not found"))
        _, _, headers, body = self.host.call("GET", "/properties?format=text")
        self.assertEqual(headers["content-type"], "text/plain")
        for line in ("colour: teal\n", "rap_password: ********\n", "script_resource_version: 5.4.9.1154\n"):
            self.assertIn(line, body)
        self.assertNotIn("s3cret", body + self.host.read("etc/config.lua.p_data") + self.host.log_text())
        self.assertEqual(self.host.call("DELETE", "/properties")[0], 405)


class RestSwitchOff(unittest.TestCase):
    def test_management_is_refused_while_status_and_callbacks_work(self):
        with RestHost(rest="false") as host:
            for method, path in (("GET", "/scripts"), ("GET", "/scripts/newscript"), ("POST", "/scripts"),
                                 ("POST", "/scripts/echo"), ("POST", "/scripts/echo/properties"),
                                 ("DELETE", "/scripts/echo"), ("DELETE", "/scripts/echo/x"), ("DELETE", "/scripts"),
                                 ("POST", "/scriptcontrol/cleanup"), ("GET", "/scriptcontrol")):
                with self.subTest(method=method, path=path):
                    status, reason, headers, body = host.call(method, path, "")
                    self.assertEqual((status, reason, headers["content-type"], body),
                                     (405, "Method Not Allowed", "text/plain", ""))
            self.assertEqual(host.call("GET", "/scripts/echo/status")[::3], (200, "Running\n"))
            for method in ("GET", "POST", "PUT"):
                self.assertEqual(host.call(method, "/scripts/echo/z", "")[0], 200, method)


AUTH = """\
scripts.script_resource_authenticate = "true"
scripts.script_resource_userid = "Admin"
scripts.script_resource_password = "Pa55word"
"""


class Authentication(unittest.TestCase):
    def test_credentials_and_the_csrf_token_flow(self):
        with RestHost(extra=AUTH) as host:
            status, headers, body = host.curl("URL/scripts")
            self.assertEqual((status, headers["www-authenticate"]), (401, "Basic"))
            self.assertIn("Authentication Failure", body)
            self.assertEqual(host.curl("-u", "admin:pa55word", "URL/scripts")[0], 401)
            self.assertEqual(host.curl("-u", "admin:Pa55word", "URL/scripts")[0], 200)
            self.assertNotIn("Pa55word", host.read("etc/config.lua"), "the password is stored encrypted")
            query = "authType=X_CORVANTIS_NOSESSION&userid=Admin&password=Pa55word"
            self.assertEqual(host.call("GET", "/scripts/echo/status?" + query)[0], 200)

            first = host.call("POST", "/scripts/echo/properties", {"a": "1"}, user="admin:Pa55word")
            self.assertEqual(first[0], 200)
            token = first[2]["x-csrf-token"]
            self.assertEqual(len(token), 88)

            refused = host.call("POST", "/scripts/echo/properties", {"a": "2"}, user="admin:Pa55word")
            self.assertEqual((refused[0], refused[2]["x-csrf-token"]), (403, token), "refused, told the token")
            self.assertNotIn("www-authenticate", refused[2], "not a login failure")
            self.assertTrue(host.wait_log(r"Invalid token presented by user admin at ip 127\.0\.0\.1, rejected"))
            status, headers, _ = host.curl("-u", "admin:Pa55word", "-H", "X-CSRF-Token: " + token, "-d", "a=3",
                                           "URL/scripts/echo/properties")
            self.assertEqual((status, headers["x-csrf-token"]), (200, token))
            self.assertEqual(host.call("GET", "/scripts/echo/properties/a", user="admin:Pa55word")[3], "3\n")
            self.assertEqual(host.call("GET", "/scripts", headers={"X-CSRF-Token": "?"},
                                       user="admin:Pa55word")[2]["x-csrf-token"], token)
            self.assertNotIn("x-csrf-token", host.call("GET", "/scripts", user="admin:Pa55word")[2])

    def test_pages_of_other_origins_cannot_change_state(self):
        with RestHost(extra=AUTH) as host:
            plant = {"name": "planted", "content": "return 1"}
            for headers in ({"Origin": "http://evil.example"}, {"Origin": "null"},
                            {"Referer": "http://evil.example/page.html"}, {"Sec-Fetch-Site": "cross-site"}):
                with self.subTest(headers=headers):
                    status, _, answer_headers, _ = host.call("POST", "/scripts", plant, headers, user="admin:Pa55word")
                    self.assertEqual(status, 403)
                    self.assertNotIn("x-csrf-token", answer_headers)
            self.assertEqual(host.call("GET", "/scripts?method=post&name=planted&content=return+1",
                                       headers={"Sec-Fetch-Site": "cross-site"}, user="admin:Pa55word")[0], 403)
            self.assertNotIn("planted", host.call("GET", "/scripts", user="admin:Pa55word")[3])
            self.assertTrue(host.wait_log(r"\[WARN \] .* request_rec::checkOrigin: Refused POST /scripts from "
                                          r"127\.0\.0\.1: it was sent from a page of another origin "
                                          r"\(http://evil\.example\)"))

            own = {"Origin": "http://localhost:%d" % host.port, "Referer": "http://evil.example/"}
            status, _, answer_headers, _ = host.call("POST", "/scripts", plant, own, user="admin:Pa55word")
            self.assertEqual(status, 200, "the host's own pages, and clients without these headers, go on working")
            self.assertEqual(len(answer_headers["x-csrf-token"]), 88)

    def test_without_csrf_tokens_the_password_is_enough(self):
        with RestHost(extra=AUTH + 'scripts.script_resource_enable_csrf_tokens = "false"\n') as host:
            for value in ("1", "2"):
                status, _, headers, _ = host.call("POST", "/scripts/echo/properties", {"a": value},
                                                  user="Admin:Pa55word")
                self.assertEqual(status, 200)
                self.assertNotIn("x-csrf-token", headers)
            self.assertEqual(host.call("POST", "/scripts/echo/properties", {"a": "3"})[0], 401)


class PageFiles(unittest.TestCase):
    def test_configured_files_replace_the_pages(self):
        extra = ('scripts.index_page = "pages/index.html"\nscripts.help_page = "pages/help.html"\n'
                 'scripts.new_script_page = "pages/missing.html"\n')
        files = {"pages/index.html": "<p>Index\n</p>\r\n", "pages/help.html": "<p>Our\nhelp</p>\n"}
        with RestHost(extra=extra, files=files) as host:
            self.assertEqual(host.call("GET", "/")[::3], (200, "<p>Index</p>"), "lines joined without line ends")
            self.assertEqual(host.call("GET", "/help.html")[::3], (200, "<p>Ourhelp</p>"))
            self.assertIn('id="newscript"', host.call("GET", "/scripts/newscript")[3], "the built-in page stays")
            self.assertRegex(host.log_text(), r"DefaultHandler: Error accessing new_script_page page\. Error: ")


class Template(unittest.TestCase):
    def test_the_template_script_fills_the_new_script_page(self):
        extra = 'scripts.idle = { file = "idle.lua", template = "yes" }\n'
        with RestHost(extra=extra) as host:
            page = lambda: host.call("GET", "/scripts/newscript")[3]
            self.assertTrue(wait_until(lambda: "psleep" in page(), timeout=10), page())
            body = page()
            self.assertIn('<textarea name="content" rows="15" cols="80">while p_data.run do cv_utils.psleep(60000) '
                          'end\n</textarea>', body)


if __name__ == "__main__":
    unittest.main()
