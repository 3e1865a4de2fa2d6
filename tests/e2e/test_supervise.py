"""Supervising scripts: the health answer, per-script logs, restarts after failures, reloads of changed files and
the metrics text."""

import json
import shutil
import subprocess
import time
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


CHATTY = """\
log.info("chatty", "from %s", "log")
logger.warn("chatty", "from logger")
cv_logger.error("chatty", "from cv_logger")
print("from", "print", 1)
for i = 1, tonumber(p_data.count) do logger.info("loop", "n" .. i) end
error("boom")
"""


class ScriptLogs(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.host = RestHost(files={"scripts/chatty.lua": CHATTY}).start()

    @classmethod
    def tearDownClass(cls):
        cls.host.__exit__(None, None, None)

    def records(self, name, query=""):
        status, _, headers, body = self.host.call("GET", f"/scripts/{name}/log?format=json{query}")
        self.assertEqual((status, headers["content-type"]), (200, "application/json"), body)
        return json.loads(body)["records"]

    def add(self, name, count):
        self.assertEqual(self.host.call("POST", "/scripts", {"name": name, "filename": "chatty.lua",
                                                              "count": count})[0], 200)
        self.assertTrue(wait_until(lambda: self.host.call("GET", f"/scripts/{name}/status")[3] == "Finished\n"))

    def test_every_source_of_records_with_the_host_lines(self):
        self.add("few", 2)
        records = self.records("few")
        self.assertEqual([(r["level"], r["origin"], r["message"]) for r in records], [
            ("INFO", "luaScriptProxy::execute", "Script started"),
            ("INFO", "chatty", "from log"),
            ("WARN", "chatty", "from logger"),
            ("ERROR", "chatty", "from cv_logger"),
            ("INFO", "print", "from\tprint\t1"),
            ("INFO", "loop", "n1"),
            ("INFO", "loop", "n2"),
            ("ERROR", "luaScriptProxy::execute", records[-1]["message"]),
        ])
        self.assertRegex(records[-1]["message"], r"^Script failed: Error: .*chatty\.lua:6: boom$")
        self.assertRegex(records[0]["time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
        # As text: the lines of the log files.
        status, _, headers, text = self.host.call("GET", "/scripts/few/log")
        self.assertEqual((status, headers["content-type"]), (200, "text/plain"))
        lines = text.splitlines()
        self.assertEqual(len(lines), len(records))
        self.assertRegex(lines[4], r"^\[INFO \] \d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} print: from\\tprint\\t1$")
        # ?since= gives the newer ones only, as an ISO time or in milliseconds.
        self.assertEqual(self.records("few", "&since=" + records[0]["time"])[0:1],
                         [r for r in records if r["time"] > records[0]["time"]][0:1])
        self.assertEqual(self.records("few", "&since=99999999999999"), [])
        self.assertEqual(len(self.records("few", "&since=0")), len(records))
        for query, status in (("&since=yesterday", 400), ("", 200)):
            self.assertEqual(self.host.call("GET", "/scripts/few/log?format=json" + query)[0], status)
        self.assertEqual(self.host.call("GET", "/scripts/nobody/log")[0], 404)

    def test_the_ring_keeps_exactly_the_newest_500(self):
        self.add("many", 700)
        messages = [r["message"] for r in self.records("many")]
        expected = ["Script started"] + ["from log", "from logger", "from cv_logger", "from\tprint\t1"] + \
            [f"n{i}" for i in range(1, 701)]
        self.assertEqual(len(messages), 500)
        self.assertEqual(messages[:-1], expected[-499:])
        self.assertTrue(messages[-1].startswith("Script failed: "))


FLAKY = """\
p_data.runs = (tonumber(p_data.runs) or 0) + 1
log.info("flaky", "run %d", p_data.runs)
if p_data.fail == "yes" then error("fails on run " .. p_data.runs) end
return "done"
"""


class Restarts(unittest.TestCase):
    def test_failures_are_restarted_with_growing_back_off_and_each_run_is_logged(self):
        with RestHost(files={"scripts/flaky.lua": FLAKY}) as host:
            for name, policy, fail in (("failing", "on-failure", "yes"), ("succeeding", "on-failure", "no"),
                                       ("always", "always", "no"), ("never", "", "yes")):
                form = {"name": name, "filename": "flaky.lua", "restart": policy, "fail": fail, "runs": "0"}
                self.assertEqual(host.call("POST", "/scripts", form)[0], 200)

            def status(name):
                # A restart replaces the script: for a moment it is not listed.
                answer = wait_until(lambda: (lambda a: a if a[0] == 200 else None)(
                    host.call("GET", f"/scripts/{name}/status?format=json")))
                return json.loads(answer[3])

            # The fourth run has ended (each run fails at once, but is "Running" for a moment).
            failing = wait_until(lambda: (lambda s: s if s["restarts"] >= 3 and s["value"] == "Finished" else None)(
                status("failing")), timeout=20)
            self.assertTrue(failing, status("failing"))
            self.assertRegex(failing["error"]["message"], r"^fails on run \d+$")
            records = json.loads(host.call("GET", "/scripts/failing/log?format=json")[3])["records"]
            runs = [r["message"] for r in records if r["origin"] == "flaky"]
            self.assertEqual(runs[:4], ["run 1", "run 2", "run 3", "run 4"], "the persisted count goes on")
            starts = [r["time"] for r in records if r["message"] == "Script started"]
            waits = [m for m in (r["message"] for r in records) if m.startswith("Restart in ")]
            self.assertEqual(waits[:3], ["Restart in 1 s (restart = on-failure)", "Restart in 2 s (restart = on-failure)",
                                         "Restart in 4 s (restart = on-failure)"])
            self.assertGreaterEqual(len(starts), 4)
            self.assertTrue(any(r["message"].startswith("Script failed: ") for r in records))

            self.assertGreaterEqual(status("always")["restarts"], 2)
            for name in ("succeeding", "never"):
                with self.subTest(name=name):
                    self.assertEqual(status(name)["restarts"], 0)
                    self.assertNotIn("nextRestart", status(name))
            # The list shows the count too; a removed script is not restarted.
            listing = json.loads(host.call("GET", "/scripts?format=json")[3])
            self.assertGreaterEqual({s["name"]: s for s in listing["scripts"]}["failing"]["restarts"], 3)
            self.assertEqual(host.call("DELETE", "/scripts/always")[0], 200)
            self.assertEqual(host.call("GET", "/scripts/always/status")[0], 404)


WATCHED = """\
log.info("watched", "version %s, colour %s", VERSION, p_data.colour)
while p_data.run do cv_utils.psleep(100) end
"""


class Reloads(unittest.TestCase):
    def test_a_changed_file_is_reloaded_and_a_broken_change_refused(self):
        extra = 'scripts.script_watch = "true"\nscripts.watched = { file = "watched.lua", colour = "red" }\n'
        with RestHost(extra=extra, files={"scripts/watched.lua": "VERSION = 1\n" + WATCHED}) as host:
            def messages():
                answer = host.call("GET", "/scripts/watched/log?format=json")
                return [r["message"] for r in json.loads(answer[3])["records"]] if answer[0] == 200 else []

            def status():
                answer = host.call("GET", "/scripts/watched/status?format=json")
                return json.loads(answer[3]) if answer[0] == 200 else {}

            self.assertTrue(wait_until(lambda: "version 1, colour red" in messages()))
            host.write("scripts/watched.lua", "VERSION = 2\n" + WATCHED)
            self.assertTrue(wait_until(lambda: "version 2, colour red" in messages()), messages())
            self.assertTrue(wait_until(lambda: status().get("value") == "Running"))

            host.write("scripts/watched.lua", "VERSION = 3\nthis is not Lua\n")
            self.assertTrue(wait_until(lambda: "error" in status()), status())
            self.assertEqual(status()["value"], "Running", "the running script stays")
            error = status()["error"]
            self.assertEqual((error["file"], error["line"]), ("watched.lua", 2))
            self.assertTrue(any(m.startswith("The changed file was not loaded: watched.lua:2: ") for m in messages()))
            self.assertTrue(host.wait_log(r"The changed file of script watched was not loaded"))

            host.write("scripts/watched.lua", "VERSION = 4\n" + WATCHED)
            self.assertTrue(wait_until(lambda: "version 4, colour red" in messages()), messages())
            self.assertTrue(wait_until(lambda: "error" not in status() and status().get("value") == "Running"))
            starts = messages().count("Script started")
            self.assertEqual(starts, 3, "one run per version that loads")
            self.assertEqual(status()["restarts"], 0, "reloads are no restarts by policy")

            # Adding a script with its content writes its file: that write is no change to reload.
            form = {"name": "fresh", "filename": "fresh.lua", "content": "VERSION = 1\n" + WATCHED}
            self.assertEqual(host.call("POST", "/scripts", form)[0], 200)
            time.sleep(1)
            fresh = json.loads(host.call("GET", "/scripts/fresh/log?format=json")[3])["records"]
            self.assertEqual([r["message"] for r in fresh].count("Script started"), 1)


class Metrics(unittest.TestCase):
    def test_the_metrics_text_needs_a_login_counts_and_passes_promtool(self):
        with RestHost(extra=AUTH) as host:
            self.assertEqual(host.call("GET", "/metrics")[0], 401)
            for _ in range(3):
                self.assertEqual(host.call("GET", "/scripts/echo/hi", user=USER)[0], 200)
            self.assertEqual(host.call("GET", "/scripts/echo/hi?code=503", user=USER)[0], 503)
            status, _, headers, text = host.call("GET", "/metrics", user=USER)
            self.assertEqual(status, 200)
            self.assertTrue(headers["content-type"].startswith("text/plain; version=0.0.4"))
            samples = {}
            for line in text.splitlines():
                if line and not line.startswith("#"):
                    name, _, value = line.rpartition(" ")
                    samples[name] = float(value)
            self.assertEqual(samples['quorlane_http_requests_total{handler="/scripts",code="2xx"}'], 3)
            self.assertEqual(samples['quorlane_http_requests_total{handler="/scripts",code="5xx"}'], 1)
            self.assertEqual(samples['quorlane_http_requests_total{handler="/metrics",code="4xx"}'], 1)
            self.assertEqual(samples['quorlane_callback_duration_seconds_count{script="echo"}'], 4)
            self.assertEqual(samples['quorlane_callback_duration_seconds_bucket{script="echo",le="+Inf"}'], 4)
            self.assertEqual(samples['quorlane_scripts{status="Running"}'], 1)
            self.assertEqual(samples['quorlane_script_restarts_total{script="echo"}'], 0)
            self.assertGreater(samples["quorlane_log_records_written_total{log=\"host\"}"], 0)
            self.assertGreater(samples["process_resident_memory_bytes"], 1e6)
            self.assertGreater(samples["process_open_fds"], 3)
            self.assertIn("quorlane_interpreter_lock_wait_seconds_total", samples)

            promtool = shutil.which("promtool")
            self.assertIsNotNone(promtool, "promtool (Debian's prometheus package) is installed by scripts/setup --test")
            check = subprocess.run([promtool, "check", "metrics"], input=text.encode(), stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT, timeout=60)
            self.assertEqual(check.returncode, 0, check.stdout.decode())


if __name__ == "__main__":
    unittest.main()
