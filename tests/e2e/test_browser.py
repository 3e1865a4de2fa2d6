"""The admin, new-script and help pages in a real browser, and a page of another origin that tries to use the
browser's credentials for the host: Debian's Chromium, headless, driven by Playwright (tests/browser). The test installs its
npm package into tests/browser/node_modules when needed."""

import json
import os
import shutil
import subprocess
import tempfile
import unittest

from harness import Host

BROWSER_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "browser")
CHROMIUM = "/usr/bin/chromium"

CONFIG = """\
scripts.log_publish_directory = "logs"
scripts.log_publish_level = "DEBUG"
scripts.script_directory = "scripts"
scripts.script_resource_enable_rest_services = "true"
scripts.script_resource_authenticate = "true"
scripts.script_resource_userid = "admin"
scripts.script_resource_password = "browser pass"
"""


def install_playwright():
    """npm ci in tests/browser unless playwright-core is there already."""
    if os.path.isdir(os.path.join(BROWSER_DIR, "node_modules", "playwright-core")):
        return
    done = subprocess.run(["npm", "ci", "--no-audit", "--no-fund"], cwd=BROWSER_DIR, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, timeout=300)
    if done.returncode != 0:
        raise AssertionError("npm ci in tests/browser failed:\n" + done.stdout.decode(errors="replace"))


class BrowserTest(unittest.TestCase):
    def setUp(self):
        if not os.access(CHROMIUM, os.X_OK) or shutil.which("node") is None:
            self.skipTest(f"no {CHROMIUM} or no node: scripts/setup installs both (Debian's chromium, nodejs, npm)")
        install_playwright()

    def drive(self, script, *args):
        """Runs a tests/browser script and returns the JSON object it printed last."""
        done = subprocess.run(["node", script] + list(args), cwd=BROWSER_DIR, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=120)
        output = done.stdout.decode(errors="replace").strip()
        if done.returncode == 2:
            self.skipTest("Chromium cannot start here: " + json.loads(output)["launch"])
        self.assertEqual(done.returncode, 0, output + done.stderr.decode(errors="replace"))
        return json.loads(output.splitlines()[-1])


class NewScriptPage(BrowserTest):
    def test_add_a_script_with_properties_from_the_browser(self):
        with Host(CONFIG, config_name="config.lua") as host, tempfile.TemporaryDirectory() as shots:
            self.assertTrue(host.wait_log(r"http server bound to port=%d\." % host.port), host.output())
            seen = self.drive("newscript.mjs", f"http://localhost:{host.port}", "admin", "browser pass", shots)

        self.assertEqual(seen["newScriptTitle"], "New Script")
        self.assertEqual([row.split("\t")[:2] for row in seen["rowsAfterAdding"]],
                         [["p_data.a", "40"], ["p_data.b", "2"], ["p_data.junk", "x"]])
        self.assertEqual([row.split("\t")[:2] for row in seen["rowsAfterRemoving"]],
                         [["p_data.a", "40"], ["p_data.b", "2"]])
        self.assertEqual(seen["hiddenInputs"], ["a=40", "b=2"])
        self.assertEqual(seen["answers"], [["200 OK", "sum=42 junk=nil"]] * 2, "a second submit works as well")
        self.assertTrue(seen["url"].endswith("/scripts/newscript"), seen["url"])
        self.assertEqual(seen["helpTitle"], "Corvantis Script Resource Usage")
        self.assertEqual(seen["helpSections"],
                         ["Scripts REST Interface", "Property REST Interface", "ScriptControl REST Interface"])


STEADY = "while p_data.run do cv_utils.psleep(100) end\n"
BAD = "local x = 1\nerror('boom')\n"


class AdminPage(BrowserTest):
    def test_manage_scripts_from_the_admin_page(self):
        files = {"scripts/steady.lua": STEADY, "scripts/bad.lua": BAD}
        with Host(CONFIG, config_name="config.lua", files=files) as host, tempfile.TemporaryDirectory() as shots:
            self.assertTrue(host.wait_log(r"http server bound to port=%d\." % host.port), host.output())
            seen = self.drive("admin.mjs", f"http://localhost:{host.port}", "admin", "browser pass", shots)
            self.assertTrue(host.wait_log(r"Invalid token presented by user admin"), "the stale token was refused")

        self.assertEqual(seen["title"], "Scripts")
        self.assertEqual(seen["links"], ["#", "/scripts/newscript", "/help"])
        messages = seen["messages"]
        self.assertEqual(messages[:2], ["Adding steady: Running", "Adding calc: 42"])
        self.assertRegex(messages[2], r"^Adding bad: Finished Result = Error: .*bad\.lua:2: boom$")
        self.assertEqual(messages[3:], ["Adding syntax failed: 400 Script_syntax.tmp:1: unexpected symbol near '='",
                                        "Restarting steady: Running", "Removing bad: done",
                                        "Adding again: after a stale token"])
        self.assertEqual(seen["rows"], [["bad", "Finished", "bad.lua:2: boom", "bad.lua"],
                                        ["steady", "Running", "", "steady.lua"]])
        self.assertEqual(seen["badgeClasses"], ["badge Failed", "badge Running"])
        self.assertEqual(seen["namesAfterRemoving"], ["steady"])
        self.assertEqual(seen["detailStatus"], "Running")
        self.assertEqual(seen["detailSource"].strip(), STEADY.strip())
        self.assertEqual(seen["detailRestarts"], "0")
        self.assertIn("luaScriptProxy::execute: Script started", seen["detailLog"])


class PageOfAnotherOrigin(BrowserTest):
    def test_cannot_add_a_script_through_the_browsers_credentials(self):
        with Host(CONFIG, config_name="config.lua") as host:
            self.assertTrue(host.wait_log(r"http server bound to port=%d\." % host.port), host.output())
            seen = self.drive("crossorigin.mjs", f"http://localhost:{host.port}", "admin", "browser pass")
            self.assertEqual(seen["formStatus"], 403)
            listing = subprocess.run(["curl", "-s", "-u", "admin:browser pass", f"http://localhost:{host.port}/scripts"],
                                     stdout=subprocess.PIPE, timeout=20).stdout.decode()
            self.assertNotIn("planted", listing)
            self.assertTrue(host.wait_log(r"Refused POST /scripts from 127\.0\.0\.1: it was sent from a page of "
                                          r"another origin \(http://attacker\.test\)"))
            self.assertNotIn("Script=planted", host.log_text())


if __name__ == "__main__":
    unittest.main()
