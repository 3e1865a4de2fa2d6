"""Managing scripts with JSON (curl and http.client): JSON answers of every list and value, JSON bodies, failed
scripts told from successful ones, function properties kept as source over a restart, the loopback names of
localhost and the 403 answer to a stale CSRF token."""

import json
import os
import threading
import unittest

from harness import wait_until
from test_rest import AUTH, FOREVER, RestHost

BAD = "local x = 1\nerror('boom')\n"


def as_json(answer):
    """(status, parsed body) of a call() answer that must be JSON."""
    status, _, headers, body = answer
    assert headers["content-type"] == "application/json", (headers, body)
    return status, json.loads(body)


class JsonAnswers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.host = RestHost(files={"scripts/bad.lua": BAD, "scripts/idle.lua": FOREVER}).start()
        for name, file in (("bad", "bad.lua"), ("idle", "idle.lua")):
            assert cls.host.call("POST", "/scripts", {"name": name, "filename": file, "colour": "red"})[0] == 200
        assert wait_until(lambda: cls.host.call("GET", "/scripts/bad/status")[3] == "Finished\n")

    @classmethod
    def tearDownClass(cls):
        cls.host.__exit__(None, None, None)

    def test_the_script_list_tells_failed_scripts_from_others(self):
        for path, headers in (("/scripts?format=json", {}), ("/scripts", {"Accept": "application/json"}),
                              ("/scripts?accept=application/json", {})):
            with self.subTest(path=path, headers=headers):
                status, listing = as_json(self.host.call("GET", path, headers=headers))
                self.assertEqual(status, 200)
                scripts = {script["name"]: script for script in listing["scripts"]}
                self.assertEqual(listing["count"], len(scripts))
                self.assertEqual(scripts["idle"], {"name": "idle", "status": "Running", "result": "",
                                                   "file": "idle.lua", "persisted": True, "restarts": 0})
                bad = scripts["bad"]
                self.assertEqual(bad["error"], {"message": "boom", "file": "bad.lua", "line": 2})
                self.assertEqual(bad["status"], "Finished")
                self.assertRegex(bad["result"], r"^Error: .*bad\.lua:2: boom$", "the whole result")

        # The other formats keep their texts: a failed script is "Finished".
        self.assertEqual(self.host.call("GET", "/scripts/bad/status")[3], "Finished\n")
        self.assertIn('<Script name="bad" status="Finished" filename="bad.lua" result="Error: ',
                      self.host.call("GET", "/scripts?format=xml")[3])

    def test_every_value_in_json(self):
        status, value = as_json(self.host.call("GET", "/scripts/bad/result?format=json"))
        self.assertEqual(value["name"], "bad")
        self.assertRegex(value["value"], r"bad\.lua:2: boom$")
        self.assertEqual(value["error"], {"message": "boom", "file": "bad.lua", "line": 2})
        cases = [
            ("/scripts/idle/status?format=json", {"name": "idle", "value": "Running", "restarts": 0}),
            ("/scripts/idle/source?format=json", {"name": "idle", "value": FOREVER}),
            ("/scripts/idle/properties/colour?format=json", {"name": "idle.colour", "value": "red"}),
            ("/properties/script_resource_version?format=json",
             {"name": "script_resource_version", "value": "5.4.9.1154"}),
        ]
        for path, expected in cases:
            with self.subTest(path=path):
                self.assertEqual(as_json(self.host.call("GET", path)), (200, expected))
        status, properties = as_json(self.host.call("GET", "/scripts/idle/properties",
                                                    headers={"Accept": "application/json"}))
        self.assertEqual(properties["colour"], "red")
        status, settings = as_json(self.host.call("GET", "/properties?format=json"))
        self.assertEqual(settings["script_resource_version"], "5.4.9.1154")
        self.assertEqual(settings["script_directory"], "scripts")
        # Failures stay plain text, as before.
        self.assertEqual(self.host.call("GET", "/scripts/nobody/status?format=json")[::3], (404, "Not Found"))

    def test_json_bodies_are_form_variables(self):
        call = self.host.call
        json_type = {"Content-Type": "application/json"}
        body = {"name": "calc", "content": "return p_data.n * 2 .. tostring(p_data.flag)", "n": 21, "flag": True,
                "max_run_time": 5}
        self.assertEqual(call("POST", "/scripts", json.dumps(body), json_type)[::3], (200, "42true"))
        self.assertFalse(os.path.exists(self.host.path("scripts/Script_calc.tmp")))

        self.host.write("scripts/keeper.lua", FOREVER)
        self.assertEqual(call("POST", "/scripts", json.dumps({"name": "keeper", "filename": "keeper.lua"}),
                              json_type)[0], 200)
        self.assertEqual(call("POST", "/scripts/keeper/properties", json.dumps({"size": 2.5, "label": "x y"}),
                              json_type)[0], 200)
        self.assertEqual(as_json(call("GET", "/scripts/keeper/properties?format=json"))[1]["size"], "2.5")
        self.assertEqual(call("POST", "/scripts/keeper", json.dumps({"filename": "keeper.lua", "tag": "new"}),
                              json_type)[0], 200)
        self.assertEqual(call("GET", "/scripts/keeper/properties/tag")[3], "new\n")
        self.assertEqual(call("POST", "/properties", json.dumps({"site": "north"}), json_type)[0], 200)
        self.assertEqual(call("GET", "/properties/site")[3], "north")

        refused = [
            ("{", "Bad Request - the body is not valid JSON"),
            ("[1, 2]", "Bad Request - a JSON body must be an object"),
            ('"text"', "Bad Request - a JSON body must be an object"),
            ('{"site": "south", "deep": {"a": 1}}', 'Bad Request - the JSON member "deep" must be a string, '
                                                    'a number or a boolean'),
            ('{"site": null}', 'Bad Request - the JSON member "site" must be a string, a number or a boolean'),
        ]
        for path in ("/properties", "/scripts/keeper/properties", "/scripts", "/scripts/keeper"):
            for text, message in refused:
                with self.subTest(path=path, body=text):
                    self.assertEqual(call("POST", path, text, json_type)[::3], (400, message))
        self.assertEqual(call("GET", "/properties/site")[3], "north", "a refused body sets nothing")
        self.assertEqual(call("GET", "/scripts/keeper/status")[3], "Running\n")

        # The content of a query that asks for a POST is no JSON body, even with the JSON type it gets by default.
        self.assertEqual(call("GET", "/scripts/keeper/properties?method=post&content=%5B1%5D")[0], 200)
        self.assertEqual(call("GET", "/scripts/keeper/properties/content")[3], "[1]\n")

    def test_a_script_that_does_not_compile_is_refused_with_its_line(self):
        self.host.write("scripts/syntax.lua", "local a = 1\nlocal b = = 2\n")
        self.assertEqual(self.host.call("POST", "/scripts", {"name": "syntax", "filename": "syntax.lua"})[::3],
                         (400, "syntax.lua:2: unexpected symbol near '='"))
        self.assertEqual(self.host.call("POST", "/scripts", {"name": "inline", "content": "return ("})[::3],
                         (400, "Script_inline.tmp:1: unexpected symbol near '<eof>'"))
        self.assertFalse(os.path.exists(self.host.path("scripts/Script_inline.tmp")))


class FunctionProperties(unittest.TestCase):
    def test_a_function_given_as_source_survives_a_restart_as_source(self):
        source = "function (x) return x * 2 end"
        script = "function double(method, segments) return 200, nil, p_data.f(tonumber(segments[2])) end\n" \
                 "cv_http.registerCallback('/double', 'double')\n" + FOREVER
        with RestHost(files={"scripts/twice.lua": script}) as host:
            self.assertEqual(host.call("POST", "/scripts", {"name": "twice", "filename": "twice.lua"})[0], 200)
            self.assertEqual(host.call("POST", "/scripts/twice/properties", {"f": source})[0], 200)

            def doubled(number):
                try:
                    return host.call("GET", f"/scripts/twice/double/{number}")[3]
                except OSError:  # not listening yet
                    return None

            # The script registers its callback once its main chunk runs.
            self.assertTrue(wait_until(lambda: doubled(21) == "42"))
            self.assertEqual(host.quit(), 0)
            self.assertNotIn("functionDump", host.read("etc/config.lua.p_data"))

            host.start()
            self.assertTrue(wait_until(lambda: doubled(4) == "8"))
            self.assertEqual(host.call("GET", "/scripts/twice/properties/f")[3], source + "\n")
            # What the host shows can be posted back.
            self.assertEqual(host.call("POST", "/scripts/twice/properties", {"f": source})[0], 200)
            self.assertEqual(host.call("POST", "/scriptcontrol/restart/twice")[0], 303)
            self.assertTrue(wait_until(lambda: doubled(5) == "10"))


class HostNamesAndTokens(unittest.TestCase):
    def test_localhost_answers_to_its_loopback_addresses(self):
        with RestHost() as host:
            for name in ("127.0.0.1", "localhost", "LocalHost"):
                with self.subTest(name=name):
                    status, headers, _ = host.curl("-H", "Accept: application/json",
                                                   f"http://{name}:{host.port}/scripts/echo/status")
                    self.assertEqual((status, headers["content-type"]), (200, "application/json"))
            self.assertEqual(host.curl("-H", "Host: [::1]", "URL/scripts/echo/status")[0], 200)
            self.assertEqual(host.curl("-H", "Host: 10.0.0.1", "URL/scripts/echo/status")[0], 400)

    def test_a_stale_token_is_forbidden_and_the_answer_carries_the_current_one(self):
        with RestHost(extra=AUTH) as host:
            user = ["-u", "Admin:Pa55word"]
            status, headers, _ = host.curl(*user, "-H", "Content-Type: application/json", "-d", '{"a": 1}',
                                           "URL/scripts/echo/properties")
            self.assertEqual(status, 200)
            token = headers["x-csrf-token"]
            for presented in ([], ["-H", "X-CSRF-Token: stale"]):
                with self.subTest(presented=presented):
                    status, headers, body = host.curl(*user, *presented, "-d", "a=2", "URL/scripts/echo/properties")
                    self.assertEqual((status, headers["x-csrf-token"]), (403, token))
                    self.assertNotIn("www-authenticate", headers)
                    self.assertIn("403 Forbidden", body)
            status, headers, _ = host.curl(*user, "-H", "X-CSRF-Token: " + token, "-d", "a=3",
                                           "URL/scripts/echo/properties")
            self.assertEqual(status, 200)
            status, headers, _ = host.curl("-u", "Admin:wrong", "-H", "X-CSRF-Token: " + token, "-d", "a=4",
                                           "URL/scripts/echo/properties")
            self.assertEqual((status, headers["www-authenticate"]), (401, "Basic"), "a wrong password stays 401")
            self.assertEqual(host.call("GET", "/scripts/echo/properties/a", user="Admin:Pa55word")[3], "3\n")


class UnderLoad(unittest.TestCase):
    def test_json_answers_while_scripts_come_and_go(self):
        quick = "while p_data.run do cv_utils.psleep(20) end\n"
        # Room for the readers' connections while their threads wind down: above twice max_clients, new
        # connections are closed unanswered.
        with RestHost(extra='scripts.max_clients = "32"\n', files={"scripts/quick.lua": quick,
                                                                     "scripts/bad.lua": BAD}) as host:
            stop = threading.Event()
            problems = []

            def read_lists():
                while not stop.is_set():
                    try:
                        status, listing = as_json(host.call("GET", "/scripts?format=json"))
                        self.assertEqual((status, listing["count"]), (200, len(listing["scripts"])))
                        for script in listing["scripts"]:
                            if script["name"].startswith("bad") and script["status"] == "Finished":
                                self.assertEqual(script["error"]["line"], 2, script)
                        as_json(host.call("GET", "/scripts/bad0/result?format=json"))
                    except Exception as error:  # noqa: BLE001 - collected and reported below
                        problems.append(repr(error))
                        return

            json_type = {"Content-Type": "application/json"}

            def add(name, file):
                added = host.call("POST", "/scripts", json.dumps({"name": name, "filename": file}), json_type)
                self.assertEqual(added[0], 200, added)

            add("bad0", "bad.lua")  # stays
            readers = [threading.Thread(target=read_lists) for _ in range(8)]
            for reader in readers:
                reader.start()
            try:
                for round_ in range(1, 11):
                    add(f"quick{round_}", "quick.lua")
                    add(f"bad{round_}", "bad.lua")
                    self.assertEqual(host.call("POST", f"/scriptcontrol/restart/quick{round_}")[0], 303)
                    for name in (f"quick{round_}", f"bad{round_}"):
                        self.assertEqual(host.call("DELETE", f"/scripts/{name}")[0], 200)
            finally:
                stop.set()
                for reader in readers:
                    reader.join()
            self.assertEqual(problems, [])
            status, listing = as_json(host.call("GET", "/scripts?format=json"))
            self.assertEqual(sorted(script["name"] for script in listing["scripts"]), ["bad0", "echo"])


if __name__ == "__main__":
    unittest.main()
