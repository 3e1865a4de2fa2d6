"""cv_script in the real program: the scenarios of tests/bindings/lua/interscript.lua run side by side as
configured scripts (managing scripts, content scripts, callbacks called directly, two scripts calling each
other, removal of a busy script and of a script by itself)."""

import http.client
import os
import re
import signal
import unittest

from harness import Host, wait_until

SCENARIOS = ("manage", "content", "callbacks", "crossfire", "removal")

CONFIG = 'scripts.log_publish_directory = "logs"\nscripts.script_directory = "scripts"\n' + "".join(
    f'scripts.{name} = {{ file = "interscript.lua", scenario = "{name}" }}\n' for name in SCENARIOS)

LUA = os.path.join(os.path.dirname(__file__), "..", "bindings", "lua", "interscript.lua")


class Interscript(unittest.TestCase):
    def get(self, host, path):
        """(status, body); (0, "") while the server does not answer yet."""
        connection = http.client.HTTPConnection("localhost", host.port, timeout=10)
        try:
            connection.request("GET", path)
            response = connection.getresponse()
            return response.status, response.read().decode()
        except ConnectionRefusedError:
            return 0, ""
        finally:
            connection.close()

    def test_scenarios_pass_in_the_host_and_refused_names_are_logged(self):
        with open(LUA, encoding="utf-8") as source:
            files = {"scripts/interscript.lua": source.read()}
        with Host(CONFIG, config_name="config.lua", files=files) as host:
            for name in SCENARIOS:
                finished = wait_until(lambda: self.get(host, f"/scripts/{name}/status")[1] == "Finished\n",
                                      timeout=120, interval=0.1)
                result = self.get(host, f"/scripts/{name}/result")[1]
                self.assertTrue(finished, f"{name}: {result}")
                self.assertEqual(result, "ok\n", name)
            log = host.log_text()
            for refused in ("Invalid script name a/b", "Invalid script name ..", "Invalid file name ../escape.lua",
                            "Invalid file name /tmp/abs.lua"):
                self.assertIn(refused, log)
            self.assertRegex(log, r"luaInterscriptBinding::l_addScript: Error spinning off new script 'a/b'")
            self.assertEqual(host.quit(), 0)
            # Every script the scenarios added is gone from the persisted data too.
            persisted = host.read("etc/config.lua.p_data")
            self.assertIn("scripts=", persisted)
            self.assertEqual(re.findall(r"\b(?:%s)_\w+=" % "|".join(SCENARIOS), persisted), [], persisted)

    def test_the_host_stops_while_scripts_call_each_other(self):
        # Two scripts call each other's callbacks without pause (each callback calling back into its caller)
        # and a third adds and removes a script in a loop, while the host is told to stop; a kill -9 in the
        # middle of it leaves the persisted data readable for the next start.
        config = 'scripts.script_directory = "scripts"\n' + "".join(
            f'scripts.{name} = {{ file = "{file}", other = "{other}" }}\n'
            for name, file, other in (("a", "cross.lua", "b"), ("b", "cross.lua", "a"), ("churn", "churn.lua", "")))
        cross = """\
function echo() return 200, {}, "echo" end
function ping() return cv_script.executeCallback(p_data.other, "GET", "echo") end
cv_http.registerCallback("/echo", "echo")
cv_http.registerCallback("/ping", "ping")
p_data.calls = 0
while p_data.run do
  if (cv_script.executeCallback(p_data.other, "GET", "ping")) == 200 then p_data.calls = p_data.calls + 1 end
end
"""
        churn = """\
local n = 0
while p_data.run do
  n = n + 1
  pcall(cv_script.addScript, "short", "short.lua", "return 1")
  pcall(cv_script.removeScript, "short")
  p_data.rounds = n
end
"""
        files = {"scripts/cross.lua": cross, "scripts/churn.lua": churn}
        calls = lambda name: self.get(host, f"/scripts/{name}/properties/calls")[1]
        for ending in ("quit", "kill"):
            with self.subTest(ending=ending), Host(config, config_name="config.lua", files=files) as host:
                self.assertTrue(wait_until(lambda: re.search(r"[1-9]\d{2,}", calls("a")) and
                                           re.search(r"[1-9]\d{2,}", calls("b")), timeout=30), host.output())
                if ending == "quit":
                    self.assertEqual(host.quit(timeout=30), 0)
                else:
                    host.terminate(signal.SIGKILL)
                    host.start()
                    self.assertTrue(wait_until(lambda: self.get(host, "/scripts/a/status")[1] == "Running\n"))
                    self.assertEqual(host.quit(timeout=30), 0)


if __name__ == "__main__":
    unittest.main()
