"""The host under load, from outside: a callback that blocks (sleeping, waiting for its script's mutex, looping in
Lua) holds up no other connection; connections beyond twice max_clients are closed at once without a byte, and a
flood of them writes only a few lines to the log; and connections within that limit are always served."""

import re
import socket
import threading
import time
import unittest

from harness import Host, wait_until

MAX_CLIENTS = 8
PLACES = 2 * MAX_CLIENTS  # connections the host serves at once

# INFO keeps a line per request out of the log, so that what a flood writes there stands out.
CONFIG = f"""\
scripts.log_publish_directory = "logs"
scripts.log_publish_level = "INFO"
scripts.max_clients = "{MAX_CLIENTS}"
scripts.script_directory = "scripts"
scripts.front = {{ file = "front.lua" }}
scripts.other = {{ file = "other.lua" }}
"""

# /scripts/<name>/<what>/<ms> answers <what>: "fast" at once; "sleep" after sleeping; "hold" after sleeping with the
# script's mutex held; "wait" once it got the mutex; "spin" after looping in Lua for about <ms>. All but "fast" log
# "<what> begins" first.
BLOCKING = """\
function onReq(method, seg)
  local what, ms = seg[1], tonumber(seg[2] or "0")
  if what ~= "fast" then log.info("blocking", "%s begins", what) end
  if what == "sleep" then
    cv_utils.psleep(ms)
  elseif what == "hold" then
    cv_mutex.lock()
    log.info("blocking", "mutex held")
    cv_utils.psleep(ms)
    cv_mutex.unlock()
  elseif what == "wait" then
    cv_mutex.lock()
    cv_mutex.unlock()
  elseif what == "spin" then
    local stop = os.time() + math.ceil(ms / 1000)
    while os.time() < stop do end
  end
  return 200, {["Content-Type"] = "text/plain"}, what
end
cv_http.registerCallback("/", "onReq")
while p_data.run do cv_utils.psleep(60000) end
"""

BLOCK_MS = 5000
# How long any one request may take while another callback blocks; generous for sanitizer builds and busy machines.
PROMPT = 0.5
# Requests answered while the blocking callback was still busy, over all probing connections, one per PAUSE at most
# on each.
PROBES = 200
PAUSE = 0.005
REFUSAL_LINE = re.compile(r"\[WARN \] .*abort")


def request(path, close=False):
    return b"GET %s HTTP/1.1\r\nHost: localhost\r\n%s\r\n" % (path.encode(), b"Connection: close\r\n" if close else b"")


def read_answer(connection):
    """(status, body) of the next response on the connection, or None when the server closed it without sending a
    byte. A response cut short raises ConnectionError."""
    data = b""
    while b"\r\n\r\n" not in data:
        try:
            chunk = connection.recv(65536)
        except ConnectionResetError:
            if data:
                raise
            return None
        if not chunk:
            if data:
                raise ConnectionError(f"closed inside a response head: {data[:80]!r}")
            return None
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = re.search(rb"(?i)\r\ncontent-length: *(\d+)", head)
    if length is None:
        raise ConnectionError(f"no Content-Length: {head[:200]!r}")
    while len(body) < int(length.group(1)):
        chunk = connection.recv(65536)
        if not chunk:
            raise ConnectionError(f"closed inside a body: {data[:200]!r}")
        body += chunk
    return int(head.split()[1]), body


def read_to_end(connection):
    """Waits until the server closes the connection; nothing may arrive after the last answer."""
    rest = connection.recv(65536)
    if rest:
        raise ConnectionError(f"bytes after the answer: {rest[:80]!r}")


def connect(port, timeout=10):
    return socket.create_connection(("127.0.0.1", port), timeout=timeout)


def call(port, path):
    """(status, body) on a connection of its own that the server closes after the answer; None when refused."""
    with connect(port) as connection:
        connection.sendall(request(path, close=True))
        return read_answer(connection)


def served(port, path):
    """True when a request for path on a connection of its own gets the fast answer."""
    try:
        return call(port, path) == (200, b"fast")
    except OSError:
        return False


class LoadHost(Host):
    def __init__(self):
        super().__init__(CONFIG, config_name="config.lua",
                         files={"scripts/front.lua": BLOCKING, "scripts/other.lua": BLOCKING})

    def start(self):
        super().start()
        for name in ("front", "other"):
            if not wait_until(lambda: served(self.port, f"/scripts/{name}/fast"), interval=0.1):
                output = self.output() + self.log_text()
                self.__exit__(None, None, None)
                raise AssertionError("the scripts did not come up:\n" + output)
        return self


class BlockingCallbacks(unittest.TestCase):
    """While one callback blocks for five seconds, other connections keep being answered at once."""

    @classmethod
    def setUpClass(cls):
        cls.host = LoadHost().start()

    @classmethod
    def tearDownClass(cls):
        cls.host.__exit__(None, None, None)

    def logged(self, message, at_least):
        """Waits until the log holds `message` at least `at_least` times."""
        return wait_until(lambda: self.host.log_text().count(message) >= at_least, timeout=10)

    def assert_served_while_blocked(self, blocker, fast):
        """Sends the blocking request `blocker` and, once its callback has begun, probes `fast` on a kept-alive
        connection, on a new connection per request and on a second kept-alive connection at once, until the blocker
        is answered: every probe must be answered within PROMPT."""
        port, what = self.host.port, blocker.split("/")[3]
        began_line = f"blocking: {what} begins"
        before = self.host.log_text().count(began_line)
        unblocked, problems, counts, blocked = threading.Event(), [], [0, 0, 0], {}

        def block():
            began = time.monotonic()
            try:
                blocked["answer"] = call(port, blocker)
            except OSError as error:
                blocked["answer"] = error
            blocked["took"] = time.monotonic() - began
            unblocked.set()

        def probe(index, kept):
            connection = connect(port) if kept else None
            try:
                while not unblocked.is_set() and not problems:
                    began = time.monotonic()
                    try:
                        if kept:
                            connection.sendall(request(fast))
                            answer = read_answer(connection)
                        else:
                            answer = call(port, fast)
                    except OSError as error:
                        answer = error
                    took = time.monotonic() - began
                    if unblocked.is_set():
                        break  # only what was answered during the block counts
                    if answer != (200, b"fast") or took > PROMPT:
                        problems.append((fast, "kept-alive" if kept else "new connection", answer, round(took, 3)))
                    counts[index] += 1
                    time.sleep(PAUSE)
            finally:
                if connection is not None:
                    connection.close()

        blocking = threading.Thread(target=block)
        blocking.start()
        self.assertTrue(self.logged(began_line, before + 1), f"{blocker} began")
        probes = [threading.Thread(target=probe, args=(i, kept)) for i, kept in enumerate((True, False, True))]
        for thread in probes:
            thread.start()
        for thread in probes + [blocking]:
            thread.join(60)
        self.assertEqual(problems[:5], [], "answers while a callback blocked")
        self.assertEqual(blocked["answer"], (200, what.encode()), "the blocking request's answer")
        self.assertGreater(blocked["took"], BLOCK_MS / 2000, f"{blocker} blocked")
        self.assertGreaterEqual(sum(counts), PROBES, f"requests answered during the block: {counts}")

    def test_a_sleeping_callback_holds_up_neither_its_script_nor_others(self):
        self.assert_served_while_blocked(f"/scripts/front/sleep/{BLOCK_MS}", "/scripts/front/fast")

    def test_a_callback_waiting_for_its_scripts_mutex_holds_up_no_other_callback_of_it(self):
        before = self.host.log_text().count("blocking: mutex held")
        holder = threading.Thread(target=call, args=(self.host.port, f"/scripts/front/hold/{BLOCK_MS}"))
        holder.start()
        try:
            self.assertTrue(self.logged("blocking: mutex held", before + 1))
            self.assert_served_while_blocked("/scripts/front/wait/0", "/scripts/front/fast")
        finally:
            holder.join(60)

    def test_a_callback_looping_in_lua_holds_up_no_other_script(self):
        # A loop holds its own script's lock, so only other scripts' callbacks must go on.
        self.assert_served_while_blocked(f"/scripts/other/spin/{BLOCK_MS}", "/scripts/front/fast")

    def test_sleepers_in_every_place_hold_up_another_script_only_until_a_place_frees(self):
        port, sleep_ms, began_line = self.host.port, 3000, "blocking: sleep begins"
        before = self.host.log_text().count(began_line)
        answers, ended = [], []

        def sleeper():
            answers.append(call(port, f"/scripts/front/sleep/{sleep_ms}"))
            ended.append(time.monotonic())

        sleepers = [threading.Thread(target=sleeper) for _ in range(PLACES - 1)]
        for thread in sleepers:
            thread.start()
        self.assertTrue(self.logged(began_line, before + PLACES - 1), "every sleeper was let in")
        # One place is left: it serves other requests, one at a time, at once.
        for _ in range(20):
            began = time.monotonic()
            self.assertEqual(call(port, "/scripts/other/fast"), (200, b"fast"), "the last place serves")
            self.assertLess(time.monotonic() - began, PROMPT)

        last = threading.Thread(target=sleeper)
        last.start()
        sleepers.append(last)
        self.assertTrue(self.logged(began_line, before + PLACES), "the last place was taken")
        # Every place holds a sleeper now: a further connection may be refused, but not once a sleeper has ended.
        self.assertTrue(wait_until(lambda: served(port, "/scripts/other/fast"), timeout=sleep_ms / 1000 + 10,
                                   interval=0.05))
        served_at = time.monotonic()
        for thread in sleepers:
            thread.join(60)
        self.assertEqual(answers, [(200, b"sleep")] * PLACES, "every sleeper is answered")
        self.assertLess(served_at - min(ended), 1.0, "served once a place was free")


class Flood(unittest.TestCase):
    def test_a_flood_is_refused_with_few_log_lines_and_the_host_serves_on(self):
        flood_seconds, burst, sleep_ms = 5.0, 300, 2000
        with LoadHost() as host:
            port, outcomes, problems = host.port, {"answered": 0, "refused": 0}, []
            lock = threading.Lock()

            def send(connection, path):
                try:
                    connection.sendall(request(path))
                except OSError:
                    pass  # closed at once: read_answer sees that

            def settle(connection, what):
                """The answer on the connection must be complete, or nothing at all when it was refused."""
                try:
                    answer = read_answer(connection)
                except OSError as error:
                    answer = error
                with lock:
                    if answer is None:
                        outcomes["refused"] += 1
                    elif answer == (200, what):
                        outcomes["answered"] += 1
                    else:
                        problems.append(answer)

            began = time.monotonic()
            deadline = began + flood_seconds
            # Several hundred connections opened at once and held, silent, through the flood.
            held = [connect(port) for _ in range(burst)]

            def churn(hold):
                while time.monotonic() < deadline:
                    with connect(port) as connection:
                        if hold is None:
                            continue  # opened and closed at once
                        send(connection, "/scripts/front/fast")
                        settle(connection, b"fast")
                        time.sleep(hold)

            churners = [threading.Thread(target=churn, args=(hold,)) for hold in (None, None, 0, 0, 0.1, 0.3)]
            for thread in churners:
                thread.start()
            for thread in churners:
                thread.join(60)
            # At the end every held connection asks for a sleep at once: more than the places hold.
            for connection in held:
                send(connection, f"/scripts/front/sleep/{sleep_ms}")
            for connection in held:
                settle(connection, b"sleep")
                connection.close()
            flooded = time.monotonic() - began

            self.assertEqual(problems[:5], [], "every connection is answered in full or closed without a byte")
            self.assertGreater(outcomes["answered"], 0, outcomes)
            self.assertGreater(outcomes["refused"], 0, outcomes)
            self.assertTrue(wait_until(lambda: served(port, "/scripts/other/fast"), timeout=2, interval=0.05),
                            "served right after the flood")
            time.sleep(0.5)  # the log is written asynchronously
            lines = REFUSAL_LINE.findall(host.log_text())
            self.assertGreaterEqual(len(lines), 1, "the refusals are logged")
            self.assertLessEqual(len(lines), int(flooded) + 2, f"{outcomes} refusals in {flooded:.1f} s: {lines[:5]}")


class WithinTheLimit(unittest.TestCase):
    """As many clients as the host has places, each asking again as soon as its last connection has ended, are never
    refused."""

    def test_connections_within_the_limit_are_never_refused(self):
        seconds = 2.0

        def ask_and_close(port):
            with connect(port) as connection:
                connection.sendall(request("/scripts/front/fast", close=True))
                answer = read_answer(connection)
                read_to_end(connection)
                return [answer]

        def client_ends(port):
            with connect(port) as connection:
                connection.sendall(request("/scripts/front/fast"))
                answer = read_answer(connection)
                connection.shutdown(socket.SHUT_WR)
                read_to_end(connection)
                return [answer]

        def kept_alive(port):
            with connect(port) as connection:
                answers = []
                for _ in range(50):
                    connection.sendall(request("/scripts/front/fast"))
                    answers.append(read_answer(connection))
                connection.shutdown(socket.SHUT_WR)
                read_to_end(connection)
                return answers

        with LoadHost() as host:
            for mode in (ask_and_close, client_ends, kept_alive):
                with self.subTest(mode=mode.__name__):
                    failures, counts = [], []

                    def client():
                        deadline, done = time.monotonic() + seconds, 0
                        while time.monotonic() < deadline:
                            try:
                                answers = mode(host.port)
                            except OSError as error:
                                answers = [error]
                            done += len(answers)
                            failures.extend(a for a in answers if a != (200, b"fast"))
                        counts.append(done)

                    clients = [threading.Thread(target=client) for _ in range(PLACES)]
                    for thread in clients:
                        thread.start()
                    for thread in clients:
                        thread.join(60)
                    self.assertEqual(failures[:5], [], f"{len(failures)} of {sum(counts)} requests failed")
                    self.assertEqual(len(counts), PLACES)


if __name__ == "__main__":
    unittest.main()
