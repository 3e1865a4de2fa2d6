"""Installing, removing and running the host as a systemd service."""

import base64
import grp
import http.client
import os
import pwd
import re
import shutil
import signal
import socket
import stat
import subprocess
import tempfile
import unittest

from harness import BINARY, Host

LOGGING = "log_publish_directory = logs\nlog_publish_level = INFO\n"


def analyzer_output(*args):
    """systemd-analyze's status and combined output."""
    done = subprocess.run(["systemd-analyze"] + list(args), stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          timeout=60)
    return done.returncode, done.stdout.decode(errors="replace")


def existing_user():
    for name in ("daemon", "bin"):
        try:
            return name, grp.getgrgid(pwd.getpwnam(name).pw_gid).gr_name
        except KeyError:
            continue
    return None, None


class Installation(unittest.TestCase):
    def setUp(self):
        self.units = tempfile.TemporaryDirectory()
        self.work = tempfile.TemporaryDirectory()
        os.makedirs(os.path.join(self.work.name, "etc"))
        self.write_config("my host.cfg", "log_publish_directory = my logs\n")

    def tearDown(self):
        self.units.cleanup()
        self.work.cleanup()

    def write_config(self, name, text, directory=None):
        with open(os.path.join(directory or self.work.name, "etc", name), "w") as config:
            config.write(text)

    def run_here(self, args, cwd=None, units=None):
        env = dict(os.environ, QUORLANE_UNIT_DIR=units or self.units.name)
        done = subprocess.run([os.path.abspath(BINARY)] + args, cwd=cwd or self.work.name, env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=20)
        return done.returncode, done.stdout.decode(errors="replace")

    def unit_text(self, name):
        with open(os.path.join(self.units.name, name + ".service")) as unit:
            return unit.read()

    def test_install_twice_and_uninstall_twice(self):
        status, output = self.run_here(["-i", "qrl-test", "-cfg", "etc/my host.cfg", "-sandbox"])
        self.assertEqual(status, 0, output)
        self.assertIn("Service installed successfully\n", output)
        self.assertIn("\n  systemctl daemon-reload\n  systemctl enable --now qrl-test.service\n", output)
        text = self.unit_text("qrl-test")
        self.assertIn("Type=notify\n", text)
        self.assertRegex(text, r'\nExecStart="/\S+/quorlane" -cfg "etc/my host\.cfg" -sandbox -service\n')
        self.assertIn("WorkingDirectory=%s\n" % self.work.name, text)
        self.assertIn("Restart=on-failure\n", text)
        here = self.work.name
        self.assertIn('ReadWritePaths="%s/etc" "%s/my logs" "%s/etc/custom/scripts"\n' % (here, here, here), text)
        self.assertTrue(os.path.isdir(os.path.join(here, "my logs")), "missing directories are created")
        self.assertNotIn("User=", text)

        status, output = self.run_here(["-i", "qrl-test", "-cfg", "etc/my host.cfg"])
        self.assertEqual(status, 1)
        self.assertIn("CreateService failed (1073)\nService Name already exists\n", output)

        status, output = self.run_here(["-u", "qrl-test"])
        self.assertEqual(status, 0)
        self.assertIn("Uninstalling", output)
        self.assertIn("Service deleted successfully\n", output)
        self.assertFalse(os.path.exists(os.path.join(self.units.name, "qrl-test.service")))
        status, output = self.run_here(["-u", "qrl-test"])
        self.assertEqual(status, 1)
        self.assertIn("OpenService failed (1060)\n", output)

    def test_every_failure_exits_with_status_1(self):
        missing = os.path.join(self.units.name, "missing")
        cases = [
            (["-i", "qrl-test", "-cfg", "etc/my host.cfg"], missing, "OpenSCManager failed (2)"),
            (["-u", "qrl-test"], missing, "OpenSCManager failed (2)"),
            (["-i", "bad/name", "-cfg", "etc/my host.cfg"], None, "CreateService failed (123)"),
            (["-u", "bad/name"], None, "OpenService failed (1060)"),
            (["-i", "qrl-test", "-cfg", "etc/none.cfg"], None, "The configuration etc/none.cfg cannot be read."),
            (["-i", "qrl-test", "-cfg", "etc/my host.cfg", "-x"], None, "Invalid Argument -x"),
            (["-i", "qrl-test", "-cfg", "etc/my host.cfg", "-user", "no-such-user-here"], None,
             "There is no user no-such-user-here."),
            (["-i", "qrl-test", "-cfg", 'etc/my"host.cfg'], None, "A unit file cannot carry the word"),
            (["-i", "qrl-test", "-user"], None, "You must specify a User Name"),
            (["-i"], None, "You must specify a Service Name"),
            (["-u", "-cfg"], None, "You must specify a Service Name"),
        ]
        for args, units, message in cases:
            with self.subTest(args=args):
                status, output = self.run_here(args, units=units)
                self.assertEqual(status, 1, output)
                self.assertIn(message, output)
                self.assertEqual(os.listdir(self.units.name), [])

    @unittest.skipUnless(shutil.which("systemd-analyze"), "systemd's tools are not installed")
    def test_units_pass_systemd_analyze(self):
        # One host working below /tmp as root, one elsewhere (beside the program) as a user.
        elsewhere = tempfile.mkdtemp(prefix="qrl-unit-", dir=os.path.dirname(os.path.abspath(BINARY)))
        self.addCleanup(shutil.rmtree, elsewhere, True)
        os.makedirs(os.path.join(elsewhere, "etc"))
        self.write_config("q.cfg", "log_publish_directory = logs\n", directory=elsewhere)
        user, group = existing_user()
        installs = [("qrl-tmp", ["-cfg", "etc/my host.cfg"], self.work.name, None),
                    ("qrl-user", ["-cfg", "etc/q.cfg"] + (["-user", user] if user else []), elsewhere, user)]
        for name, args, cwd, user_name in installs:
            with self.subTest(name=name):
                status, output = self.run_here(["-i", name] + args, cwd=cwd)
                self.assertEqual(status, 0, output)
                text = self.unit_text(name)
                below_tmp = any(os.path.realpath(p).startswith(("/tmp/", "/var/tmp/"))
                                for p in (cwd, os.path.abspath(BINARY)))
                self.assertEqual("PrivateTmp=yes\n" in text, not below_tmp, text)
                for line in ("ProtectSystem=strict", "ProtectHome=read-only", "NoNewPrivileges=yes", "UMask=0077",
                             "Restart=on-failure"):
                    self.assertIn("\n%s\n" % line, text)
                self.assertRegex(text, r"\nDocumentation=file:///\S+/README\.md\n")
                if user_name:
                    self.assertIn("User=%s\nGroup=%s\n" % (user_name, group), text)
                path = os.path.join(self.units.name, name + ".service")
                self.assertEqual(analyzer_output("verify", path), (0, ""))
                status, output = analyzer_output("security", "--offline=true", path)
                score = re.search(r"Overall exposure level for %s\.service: (\d+\.\d)" % name, output)
                self.assertTrue(score, output)
                self.assertLessEqual(float(score.group(1)), 5.0, output)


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

    def test_generated_password_goes_to_a_private_file_not_to_the_output(self):
        config = ('scripts.log_publish_directory = "logs"\nscripts.log_publish_level = "DEBUG"\n'
                  'scripts.script_resource_authenticate = "true"\nscripts.script_resource_userid = "admin"\n')
        with Host(config, config_name="config.lua", args=["-service"]) as host:
            password_file = host.path("etc/config.lua.password")
            logged = host.wait_log(r"A password was generated for the REST user admin; it is in (\S+), readable")
            self.assertTrue(logged, host.log_text())
            self.assertEqual(logged.group(1), password_file)
            self.assertEqual(stat.S_IMODE(os.stat(password_file).st_mode), 0o600)
            with open(password_file) as secret:
                password = re.fullmatch(r"User: +admin\nPassword: +([A-Za-z0-9]{24})\n", secret.read()).group(1)
            self.assertTrue(host.wait_log(r"http server bound to port=%d\." % host.port))
            token = base64.b64encode(("admin:" + password).encode()).decode()
            for authorization, expected in ((None, 401), ("Basic " + token, 200)):
                connection = http.client.HTTPConnection("localhost", host.port, timeout=10)
                connection.request("GET", "/help", headers={"Authorization": authorization} if authorization else {})
                self.assertEqual(connection.getresponse().status, expected)
                connection.close()
            self.assertEqual(host.terminate(), 0)
            self.assertNotIn(password, host.output() + host.log_text() + host.read("etc/config.lua"))


if __name__ == "__main__":
    unittest.main()
