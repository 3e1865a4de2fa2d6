"""The configuration shipped in etc/ as the README uses it: the generated password, then curl through every kind
of REST call with Basic authentication and CSRF tokens."""

import os
import re
import subprocess
import unittest

from harness import Host, wait_until

REPOSITORY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")


def shipped_files(port):
    """etc/ of the repository, with the port moved to a free one (etc/.customizations.lua runs last)."""
    files = {"etc/.customizations.lua": f'scripts.script_resource_port = "{port}"\n'}
    for root, _, names in os.walk(os.path.join(REPOSITORY, "etc")):
        for name in names:
            full = os.path.join(root, name)
            with open(full, encoding="utf-8") as source:
                files[os.path.relpath(full, REPOSITORY)] = source.read()
    return files


class ShippedHost(Host):
    def __init__(self):
        super().__init__("", config_name="config.lua")
        for relative, text in shipped_files(self.port).items():
            self.write(relative, text)

    def wait_ready(self, user):
        """Waits until the sample script's callback answers."""
        if not wait_until(lambda: self.curl("-u", user, "URL/scripts/hello/ping")[::2] == (200, "ok")):
            raise AssertionError("the host did not come up:\n" + self.output() + self.log_text())

    def curl(self, *args):
        """curl -i as the README shows it: (status, headers with lower-case names, body)."""
        args = [a.replace("URL", f"http://localhost:{self.port}") for a in args]
        done = subprocess.run(["curl", "-s", "-i", "--max-time", "30"] + args, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=60)
        head, _, body = done.stdout.decode(errors="replace").partition("\r\n\r\n")
        lines = head.split("\r\n")
        headers = dict((line.split(": ", 1) + [""])[:2] for line in lines[1:])
        status = int(lines[0].split()[1]) if lines[0].startswith("HTTP/") else 0
        return status, {k.lower(): v for k, v in headers.items()}, body


class ShippedConfiguration(unittest.TestCase):
    def test_first_start_makes_a_password_and_curl_manages_scripts_with_it(self):
        with ShippedHost() as host:
            shown = host.wait_output(r"User: +admin\n +Password: +([A-Za-z0-9]{24})\n")
            self.assertTrue(shown, host.output())
            password = shown.group(1)
            config = host.read("etc/config.lua")
            self.assertNotIn(password, config)
            self.assertRegex(config, r'\nscripts\.script_resource_password *= *"DP:')
            user = "admin:" + password
            host.wait_ready(user)

            status, headers, _ = host.curl("URL/scripts")
            self.assertEqual((status, headers["www-authenticate"]), (401, "Basic"))

            # The first state-changing request is accepted without a token and answered with one.
            status, headers, body = host.curl("-u", user, "--data-urlencode", "content=return 6*7", "-d",
                                              "name=answer", "-d", "max_run_time=5", "URL/scripts")
            self.assertEqual((status, body), (200, "42"))
            token = headers["x-csrf-token"]
            with_token = ["-u", user, "-H", "X-CSRF-Token: " + token]

            for fmt, content_type in (("text", "text/plain"), ("xml", "text/xml"), ("html", "text/html")):
                status, headers, body = host.curl("-u", user, f"URL/scripts?format={fmt}")
                self.assertEqual((status, headers["content-type"]), (200, content_type))
                self.assertIn("hello", body)
                self.assertIn("heartbeat", body)

            self.assertEqual(host.curl("-u", user, "URL/scripts/hello/greet?name=Ann")[::2], (200, "Hello, Ann!\n"))
            self.assertEqual(host.curl("-u", user, "URL/scripts/hello/ping")[::2], (200, "ok"))

            self.assertEqual(host.curl(*with_token, "-d", "greeting=Howdy", "URL/scripts/hello/properties")[0], 200)
            self.assertEqual(host.curl("-u", user, "URL/scripts/hello/greet?name=Bo")[2], "Howdy, Bo!\n")
            self.assertEqual(host.curl("-u", user, "URL/scripts/hello/properties/greeting")[2], "Howdy\n")
            self.assertEqual(host.curl(*with_token, "-d", "site=north", "URL/properties")[0], 200)
            self.assertEqual(host.curl("-u", user, "URL/properties/site")[2], "north")

            status, headers, _ = host.curl(*with_token, "-X", "POST", "URL/scriptcontrol/restart/hello")
            self.assertEqual((status, headers["location"]), (303, "/scripts/hello/status"))
            self.assertTrue(wait_until(lambda: host.curl("-u", user, "URL/scripts/hello/ping")[2] == "ok"))

            self.assertEqual(host.curl("-u", user, "-X", "DELETE", "URL/scripts/heartbeat")[0], 403, "no token")
            self.assertEqual(host.curl(*with_token, "-X", "DELETE", "URL/scripts/heartbeat")[0], 200)
            self.assertNotIn("heartbeat", host.curl("-u", user, "URL/scripts")[2])
            self.assertEqual(host.quit(), 0)

            host.start()
            host.wait_ready(user)
            self.assertNotIn("Password:", host.output().split("Starting up")[-1], "the password is shown once")
            self.assertEqual(host.quit(), 0)


if __name__ == "__main__":
    unittest.main()
