"""Installing, removing and running the host as a systemd service."""

import os
import signal
import socket
import tempfile
import unittest

from harness import Host, run_once

LOGGING = "log_publish_directory = logs\nlog_publish_level = INFO\n"


class Installation(unittest.TestCase):
    def setUp(self):
        self.units = tempfile.TemporaryDirectory()
        os.environ["QUORLANE_UNIT_DIR"] = self.units.name

    def tearDown(self):
        del os.environ["QUORLANE_UNIT_DIR"]
        self.units.cleanup()

    def test_install_twice_and_uninstall_twice(self):
        status, output = run_once(["-i", "qrl-test", "-cfg", "etc/my host.cfg", "-sandbox"])
        self.assertEqual(status, 0)
        self.assertIn("Service installed successfully\n", output)
        with open(os.path.join(self.units.name, "qrl-test.service")) as unit:
            text = unit.read()
        self.assertIn("Type=notify\n", text)
        self.assertRegex(text, r'\nExecStart="/\S+/quorlane" -cfg "etc/my host\.cfg" -sandbox -service\n')
        self.assertIn("WorkingDirectory=" + os.getcwd(), text)

        status, output = run_once(["-i", "qrl-test"])
        self.assertEqual(status, 0)
        self.assertIn("CreateService failed (1073)\nService Name already exists\n", output)

        status, output = run_once(["-u", "qrl-test"])
        self.assertEqual(status, 0)
        self.assertIn("Uninstalling", output)
        self.assertIn("Service deleted successfully\n", output)
        self.assertFalse(os.path.exists(os.path.join(self.units.name, "qrl-test.service")))
        status, output = run_once(["-u", "qrl-test"])
        self.assertEqual(status, 0)
        self.assertIn("OpenService failed (1060)\n", output)

    def test_service_name_is_required(self):
        for args in (["-i"], ["-u", "-cfg"]):
            with self.subTest(args=args):
                status, output = run_once(args)
                self.assertEqual(status, 1)
                self.assertIn("You must specify a Service Name", output)
                self.assertIn("Quorlane <arguments>", output)


class ServiceRun(unittest.TestCase):
    def test_reports_ready_and_stopping_and_ends_cleanly_on_sigterm_and_sighup(self):
        for stop in (signal.SIGTERM, signal.SIGHUP):
            with self.subTest(stop=str(stop)), tempfile.TemporaryDirectory() as sockets:
                path = os.path.join(sockets, "notify")
                receiver = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
                receiver.bind(path)
                receiver.settimeout(20)
                try:
                    with Host(LOGGING, args=["-service"], env={"NOTIFY_SOCKET": path}) as host:
                        self.assertEqual(receiver.recv(256), b"READY=1")
                        self.assertTrue(host.wait_log(r"Encryption is disabled on the RAP connection\."))
                        self.assertEqual(host.terminate(stop), 0)
                        self.assertEqual(receiver.recv(256), b"STOPPING=1")
                        self.assertEqual(host.output(), "")  # console output goes to syslog
                finally:
                    receiver.close()


if __name__ == "__main__":
    unittest.main()
