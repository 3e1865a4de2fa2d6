"""Callbacks in flight: many at once each answer their own request."""

import http.client
import threading
import unittest
import urllib.parse

from harness import Host

CONFIG = """\
scripts.log_publish_directory = "logs"
scripts.log_publish_level = "DEBUG"
scripts.script_directory = "scripts"
scripts.script_resource_enable_rest_services = "true"
scripts.max_clients = 16
scripts.echo = { file = "echo.lua" }
"""

# Gives the lock up while it sleeps, then answers with something of its own request.
ECHO = """\
function onReq(m, seg) local mine = seg[1]; cv_utils.psleep(50); return 200, {}, mine end
cv_http.registerCallback("/", "onReq")
while p_data.run do cv_utils.psleep(60000) end
"""


class CallbackHost(Host):
    def __init__(self):
        super().__init__(CONFIG, config_name="config.lua", files={"scripts/echo.lua": ECHO})

    def start(self):
        super().start()
        if not self.wait_log(r"Registered path '/' with callback 'onReq' for script 'echo'"):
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


if __name__ == "__main__":
    unittest.main()
