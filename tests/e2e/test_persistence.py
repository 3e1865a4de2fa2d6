"""Persisted properties while the host runs: saved every persist_interval seconds and at every clean stop, set over
REST at once, and never lost or left half-written by a kill -9."""

import http.client
import random
import re
import signal
import threading
import time
import unittest

from harness import Host, wait_until

CONFIG = """\
scripts.log_publish_directory = "logs"
scripts.script_directory = "scripts"
scripts.script_resource_enable_rest_services = "true"
scripts.persist_interval = %(interval)d
scripts.ticker = { file = "ticker.lua", count = 0, at = 0, rest = 0 }
"""

# Counts as fast as it can and notes when (milliseconds since 1970) it last counted.
TICKER = """\
local n = tonumber(p_data.count)
log.warn("ticker", "started with count=%d rest=%s", n, p_data.rest)
while p_data.run do
  n = n + 1
  p_data.count = n
  p_data.at = cv_utils.currentTime() - 62135596800000
  cv_utils.psleep(5)
end
log.warn("ticker", "stopping with count=%d", n)
"""


def persisted(host):
    """The ticker's count, at and rest in the persisted-data file (0, as configured, for one not saved yet)."""
    text = host.read("etc/config.lua.p_data")
    lines = [line for line in text.splitlines() if line.startswith("scripts")]
    if not lines:
        return None
    found = {}
    for key in ("count", "at", "rest"):
        match = re.search(r"\b%s=\"?(\d+)\"?," % key, lines[-1])
        found[key] = int(match.group(1)) if match else 0
    return found


class RestWriter(threading.Thread):
    """Sets the ticker's property rest to 1, 2, 3 ... over REST until stopped; remembers the last one answered 200."""

    def __init__(self, port, first):
        super().__init__(daemon=True)
        self.port, self.value, self.acknowledged = port, first, first - 1
        self.stopped = threading.Event()

    def run(self):
        connection = http.client.HTTPConnection("localhost", self.port, timeout=5)
        while not self.stopped.is_set():
            try:
                connection.request("POST", "/scripts/ticker/properties", "rest=%d" % self.value,
                                   {"Content-Type": "application/x-www-form-urlencoded"})
                response = connection.getresponse()
                response.read()
                if response.status == 200:
                    self.acknowledged = self.value
                self.value += 1
            except OSError:
                connection.close()
                time.sleep(0.01)


class PeriodicSave(unittest.TestCase):
    def test_kill_9_leaves_a_loadable_file_no_older_than_the_interval(self):
        interval_ms = 1000
        slack_ms = 300  # a save's own duration and the script's sleep between two counts
        files = {"scripts/ticker.lua": TICKER}
        rng = random.Random(20)
        fresh_checks = 0
        with Host(CONFIG % {"interval": interval_ms // 1000}, config_name="config.lua", files=files) as host:
            before = {"count": 0, "rest": 0}
            for round_number in range(50):
                if round_number > 0:
                    host.start()
                starts = wait_until(lambda: re.findall(r"ticker: started with count=(\d+) rest=(\d+)\n",
                                                       host.output())[round_number:])
                self.assertTrue(starts, host.output())
                began = time.time()
                last = starts[0]
                self.assertEqual((int(last[0]), int(last[1])), (before["count"], before["rest"]),
                                 "the file loads with what it held at the kill")
                writer = RestWriter(host.port, before["rest"] + 1)
                writer.start()
                time.sleep(rng.uniform(0.05, 1.6))
                host.process.kill()
                killed_ms = time.time() * 1000
                host.process.wait()
                writer.stopped.set()
                writer.join()

                now = persisted(host)
                self.assertIsNotNone(now, "round %d: no scripts line" % round_number)
                self.assertGreaterEqual(now["count"], before["count"], "round %d" % round_number)
                self.assertGreaterEqual(now["rest"], writer.acknowledged,
                                        "round %d: a value set over REST is saved at once" % round_number)
                if killed_ms - began * 1000 >= interval_ms + slack_ms:
                    fresh_checks += 1
                    self.assertGreaterEqual(now["at"], killed_ms - interval_ms - slack_ms,
                                            "round %d: older than the interval" % round_number)
                before = now
            self.assertGreater(before["count"], 0)
        self.assertGreater(fresh_checks, 5)

    def test_sighup_saves_like_any_clean_stop(self):
        files = {"scripts/ticker.lua": TICKER}
        with Host(CONFIG % {"interval": 0}, config_name="config.lua", files=files) as host:
            self.assertTrue(host.wait_output(r"ticker: started with count=0"), host.output())
            time.sleep(0.3)
            self.assertEqual(host.terminate(signal.SIGHUP), 0)
            stopped = re.search(r"ticker: stopping with count=(\d+)", host.output())
            self.assertTrue(stopped, host.output())
            self.assertEqual(persisted(host)["count"], int(stopped.group(1)))


if __name__ == "__main__":
    unittest.main()
