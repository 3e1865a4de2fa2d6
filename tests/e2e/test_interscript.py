"""cv_script in the real program: the scenarios of tests/bindings/lua/interscript.lua run side by side as
configured scripts (managing scripts, content scripts, callbacks called directly, two scripts calling each
other, removal of a busy script and of a script by itself)."""

import http.client
import os
import re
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
            # Only the drivers are left in the configuration: every script they added was removed.
            listed = re.findall(r"^scripts\.(\w+) =", host.read("etc/config.lua"), re.M)
            self.assertEqual(sorted(set(listed) - {"log_publish_directory", "script_directory"}), sorted(SCENARIOS))


if __name__ == "__main__":
    unittest.main()
