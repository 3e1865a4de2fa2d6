"""The stop of a run: it ends the host within 10 s whatever the scripts do, saves what can be saved and exits 0;
a second request ends it at once."""

import http.client
import signal
import threading
import time
import unittest

from harness import Host

STOP_LIMIT = 10

# Pure Lua that never looks at p_data.run; its count is a persisted property.
LOOP = "local n = 0\nwhile true do n = n + 1; p_data.count = n end\n"
# Long calls into the string library, with the lock held all along.
REPEAT = "while true do local s = string.rep('x', 2^25) end\n"
# A callback that spins for ever.
SPINNER = """\
function spin() while true do end end
cv_http.registerCallback("/", "spin")
p_data.ready = "yes"
while p_data.run do cv_utils.psleep(60000) end
"""
# A call into native code that does not return within the stop.
STUCK = "p_data.count = 1\nos.execute('sleep 12')\n"

BASE = """\
scripts.log_publish_directory = "logs"
scripts.log_publish_level = "DEBUG"
scripts.script_directory = "scripts"
"""


def busy_configuration(loops, repeats, extra=""):
    lines = [BASE, 'scripts.spinner = { file = "spinner.lua" }\n', extra]
    lines += ['scripts.loop%d = { file = "loop.lua", count = 0 }\n' % n for n in range(loops)]
    lines += ['scripts.repeat%d = { file = "repeat.lua" }\n' % n for n in range(repeats)]
    return "".join(lines)


def busy_host(loops=7, repeats=6, extra="", files=None):
    all_files = {"scripts/loop.lua": LOOP, "scripts/repeat.lua": REPEAT, "scripts/spinner.lua": SPINNER}
    all_files.update(files or {})
    return Host(busy_configuration(loops, repeats, extra), config_name="config.lua", files=all_files)


def spinning_callers(host, count):
    """Starts `count` requests to the spinning callback; returns the threads and the list of their answers."""
    answers = []

    def call():
        connection = http.client.HTTPConnection("localhost", host.port, timeout=60)
        try:
            connection.request("GET", "/scripts/spinner/x")
            response = connection.getresponse()
            answers.append((response.status, response.read().decode(errors="replace")))
        except (OSError, http.client.HTTPException) as error:
            answers.append((0, str(error)))
        finally:
            connection.close()

    threads = [threading.Thread(target=call) for _ in range(count)]
    for thread in threads:
        thread.start()
    return threads, answers


def stop(host, how):
    """Requests the stop; returns (exit status, seconds until the process ended)."""
    started = time.monotonic()
    if how == "q":
        host.send("q\n")
    else:
        host.process.send_signal(how)
    status = host.process.wait(30)
    return status, time.monotonic() - started


class BusyScripts(unittest.TestCase):
    def test_q_and_signals_end_the_host_in_time_and_save_the_properties(self):
        for how in ("q", signal.SIGTERM):
            with self.subTest(stop=str(how)), busy_host() as host:
                self.assertTrue(host.wait_log(r"Registered path '/' with callback 'spin'"), host.output())
                callers, answers = spinning_callers(host, 7)
                time.sleep(1)
                status, seconds = stop(host, how)
                self.assertEqual(status, 0, host.output())
                self.assertLess(seconds, STOP_LIMIT, host.output())
                for caller in callers:
                    caller.join(10)
                self.assertEqual(answers, [(503, "Service Unavailable - script spinner has been stopped")] * 7)
                saved = host.read("etc/config.lua.p_data")
                for n in range(7):
                    self.assertRegex(saved, r"loop%d={[^}]*count=[1-9]" % n)

    def test_a_script_stuck_in_a_native_call_is_reported_and_left_behind(self):
        with busy_host(loops=1, repeats=0, extra='scripts.stuck = { file = "stuck.lua", count = 0 }\n',
                       files={"scripts/stuck.lua": STUCK}) as host:
            self.assertTrue(host.wait_log(r"Registered path '/' with callback 'spin'"), host.output())
            time.sleep(0.5)
            status, seconds = stop(host, signal.SIGTERM)
            self.assertEqual(status, 0, host.output())
            self.assertLess(seconds, STOP_LIMIT)
            self.assertIn("Script stuck did not stop: it is in a call into native code that has not returned",
                          host.output())
            self.assertRegex(host.read("etc/config.lua.p_data"), r"loop0={[^}]*count=[1-9]")

    def test_a_kept_alive_connection_does_not_hold_the_stop_up(self):
        with busy_host(loops=0, repeats=0) as host:
            self.assertTrue(host.wait_log(r"Registered path '/' with callback 'spin'"), host.output())
            connection = http.client.HTTPConnection("localhost", host.port, timeout=60)
            connection.request("GET", "/help")
            self.assertEqual(connection.getresponse().read()[:6], b"<html>")
            status, seconds = stop(host, "q")
            connection.close()
            self.assertEqual(status, 0, host.output())
            self.assertLess(seconds, 3)

    def test_a_second_request_ends_the_stop_at_once(self):
        with busy_host(loops=1, repeats=0) as host:
            self.assertTrue(host.wait_log(r"Registered path '/' with callback 'spin'"), host.output())
            host.process.send_signal(signal.SIGTERM)
            time.sleep(0.5)
            status, seconds = stop(host, signal.SIGINT)
            self.assertEqual(status, 1)
            self.assertLess(seconds, 2)
            self.assertIn("Second stop request (SIGINT): ending at once", host.output())


if __name__ == "__main__":
    unittest.main()
