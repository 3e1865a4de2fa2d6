"""Callbacks in flight: many at once each answer their own request, and removing, restarting or updating a script
while one of its callbacks runs leaves the caller an answer and the host running."""

import http.client
import threading
import time
import unittest
import urllib.parse

from harness import Host, wait_until

CONFIG = """\
scripts.log_publish_directory = "logs"
scripts.log_publish_level = "DEBUG"
scripts.script_directory = "scripts"
scripts.script_resource_enable_rest_services = "true"
scripts.max_clients = 16
scripts.echo = { file = "echo.lua" }
scripts.busy = { file = "busy.lua" }
"""

# Gives the lock up while it sleeps, then answers with something of its own request.
ECHO = """\
function onReq(m, seg) local mine = seg[1]; cv_utils.psleep(50); return 200, {}, mine end
cv_http.registerCallback("/", "onReq")
while p_data.run do cv_utils.psleep(60000) end
"""

# /scripts/busy/spin/<ms> spins in pure Lua, /scripts/busy/sleep/<ms> sleeps in psleep; both answer "done".
BUSY = """\
function onReq(m, seg)
  local ms = tonumber(seg[2])
  if seg[1] == "sleep" then
    cv_utils.psleep(ms)
  else
    local t0 = os.clock()
    while os.clock() - t0 < ms / 1000 do end
  end
  return 200, {}, "done"
end
cv_http.registerCallback("/", "onReq")
while p_data.run do cv_utils.psleep(60000) end
"""


class CallbackHost(Host):
    def __init__(self):
        super().__init__(CONFIG, config_name="config.lua", files={"scripts/echo.lua": ECHO,
                                                                  "scripts/busy.lua": BUSY})

    def start(self):
        super().start()
        if not self.wait_log(r"Registered path '/' with callback 'onReq' for script 'busy'") or not self.wait_log(
                r"Registered path '/' with callback 'onReq' for script 'echo'"):
            output = self.output() + self.log_text()
            self.__exit__(None, None, None)
            raise AssertionError("the host did not come up:\n" + output)
        return self

    def call(self, method, path, form=None, connection=None):
        """(status, body); on a connection of its own unless one is given."""
        own = connection is None
        if own:
            connection = http.client.HTTPConnection("localhost", self.port, timeout=60)
        try:
            body = urllib.parse.urlencode(form) if form is not None else None
            headers = {"Content-Type": "application/x-www-form-urlencoded"} if form is not None else {}
            connection.request(method, path, body=body, headers=headers)
            response = connection.getresponse()
            return response.status, response.read().decode(errors="replace")
        finally:
            if own:
                connection.close()


class ManyAtOnce(unittest.TestCase):
    def test_every_callback_answers_its_own_request(self):
        clients, rounds = 12, 40
        wrong = []
        with CallbackHost() as host:
            def client(number):
                connection = http.client.HTTPConnection("localhost", host.port, timeout=60)
                try:
                    for round_ in range(rounds):
                        tag = "c%d-r%d" % (number, round_)
                        answer = host.call("GET", "/scripts/echo/" + tag, connection=connection)
                        if answer != (200, tag):
                            wrong.append((tag, answer))
                finally:
                    connection.close()

            threads = [threading.Thread(target=client, args=(n,)) for n in range(clients)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
            self.assertEqual(len(wrong), 0, "%d of %d answers were not the request's own, such as %s" % (
                len(wrong), clients * rounds, wrong[:3]))
            self.assertEqual(host.quit(), 0)


class ABlockedCallback(unittest.TestCase):
    def test_other_connections_are_answered_while_a_callback_sleeps(self):
        """A callback sleeps 5 s; requests on other connections, to another script and to the same script's
        callback, are all answered before it wakes."""
        with CallbackHost() as host:
            slow = []
            sleeper = threading.Thread(target=lambda: slow.append(host.call("GET", "/scripts/busy/sleep/5000")))
            sleeper.start()
            self.assertTrue(host.wait_log(r"Forwarding GET request to script=busy"))
            time.sleep(0.2)  # into its psleep
            connection = http.client.HTTPConnection("localhost", host.port, timeout=60)
            try:
                others = [host.call("GET", "/scripts/echo/r%d" % i, connection=connection) for i in range(20)]
                others += [host.call("GET", "/scripts/busy/spin/1", connection=connection) for _ in range(5)]
            finally:
                connection.close()
            self.assertEqual(slow, [], "the other requests waited for the sleeping callback")
            self.assertEqual(others, [(200, "r%d" % i) for i in range(20)] + [(200, "done")] * 5)
            sleeper.join(30)
            self.assertEqual(slow, [(200, "done")])
            self.assertEqual(host.quit(), 0)


class ChangesWhileACallbackRuns(unittest.TestCase):
    def test_remove_restart_and_update_leave_the_caller_an_answer(self):
        # A callback that ends within the stop's grace answers (on a loaded machine a short spin may outlast the
        # grace and be halted too); one that outlives it is halted and gets 503.
        done = (200, "done")
        halted = (503, "Service Unavailable - script busy has been stopped")
        cases = (
            ("spin/1000", "DELETE", "/scripts/busy", None, (done, halted)),
            ("spin/1000", "POST", "/scriptcontrol/restart/busy", None, (done, halted)),
            ("spin/1000", "POST", "/scripts/busy", {"filename": "busy.lua"}, (done, halted)),
            ("sleep/60000", "DELETE", "/scripts/busy", None, (done,)),
            ("sleep/60000", "POST", "/scriptcontrol/restart/busy", None, (done,)),
            ("spin/60000", "POST", "/scripts/busy", {"filename": "busy.lua"}, (halted,)),
        )
        with CallbackHost() as host:
            for request, method, path, form, expected in cases:
                with self.subTest(callback=request, change=method + " " + path):
                    self.assertTrue(host.running(), host.output())
                    if host.call("GET", "/scripts/busy/status")[0] != 200:
                        host.call("POST", "/scripts", {"name": "busy", "filename": "busy.lua"})
                    self.assertTrue(wait_until(lambda: host.call("GET", "/scripts/busy/sleep/0") == (200, "done")))
                    answers = []
                    caller = threading.Thread(target=lambda: answers.append(host.call("GET", "/scripts/busy/" +
                                                                                      request)))
                    caller.start()
                    time.sleep(0.3)
                    change = host.call(method, path, form)
                    self.assertIn(change[0], (200, 303), change)
                    caller.join(30)
                    self.assertEqual(len(answers), 1, "the callback's caller got no answer")
                    self.assertIn(answers[0], expected)
                    self.assertEqual(host.call("GET", "/scripts/echo/still-here"), (200, "still-here"))
            self.assertEqual(host.quit(), 0)


if __name__ == "__main__":
    unittest.main()
