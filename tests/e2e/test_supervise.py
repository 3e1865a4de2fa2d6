"""Supervising scripts: the health answer, per-script logs, restarts after failures, reloads of changed files and
the metrics text."""

import json
import shutil
import subprocess
import unittest

from harness import wait_until
from test_rest import AUTH, RestHost

USER = "Admin:Pa55word"


class Health(unittest.TestCase):
    def test_health_counts_scripts_and_needs_a_login_unless_public(self):
        for public in (False, True):
            extra = AUTH + ('scripts.health_public = "true"\n' if public else "")
            with self.subTest(public=public), RestHost(extra=extra) as host:
                status, _, headers, body = host.call("GET", "/health", user=USER)
                self.assertEqual(status, 200)
                self.assertEqual(headers["content-type"], "application/json")
                health = json.loads(body)
                self.assertEqual(health["status"], "ok")
                self.assertEqual(health["scripts"], {"Running": 1})
                self.assertGreaterEqual(health["uptime"], 0)
                self.assertTrue(health["version"])
                self.assertEqual(host.call("GET", "/health")[0], 200 if public else 401)
                # Only the health answer is public.
                self.assertEqual(host.call("GET", "/scripts")[0], 401)
                self.assertEqual(host.call("POST", "/health", user=USER)[0], 405)


if __name__ == "__main__":
    unittest.main()
