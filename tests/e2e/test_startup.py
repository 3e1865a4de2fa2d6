"""The program's start-up, command line, log files and end of run."""

import os
import re
import signal
import tempfile
import time
import unittest

from harness import Host, run_once, wait_until

LOGGING = """\
log_publish_directory = logs
log_publish_level = TRACE   -- everything to the file
"""


class CommandLine(unittest.TestCase):
    def test_version_and_help(self):
        for word in ("-version", "--version"):
            with self.subTest(word=word):
                status, output = run_once([word])
                self.assertEqual(status, 0)
                self.assertRegex(output, r"^Version 5\.4\.9\.1154\nPlatform: Linux .+\n$")
        for word in ("-h", "--help"):
            with self.subTest(word=word):
                status, output = run_once(["-cfg", "etc/missing.cfg", word])
                self.assertEqual(status, 0)
                self.assertIn("Quorlane <arguments>", output)
                self.assertNotIn("Invalid Argument", output)

    def test_usage_errors(self):
        with tempfile.TemporaryDirectory() as cwd:
            cases = [
                (["-x"], r"Invalid Argument -x"),
                (["-cfg", ""], r"You must specify a configuration file"),
                (["-cfg", "etc/missing.cfg"], r"Error opening file etc/missing.cfg"),
            ]
            for args, message in cases:
                with self.subTest(args=args):
                    status, output = run_once(args, cwd=cwd)
                    self.assertEqual(status, 1)
                    self.assertRegex(output, message)
                    if args[0] != "-cfg" or not args[1]:
                        self.assertIn("Quorlane <arguments>", output)


class LogFiles(unittest.TestCase):
    def test_lines_are_formatted_and_files_alternate(self):
        config = LOGGING + "log_max_file_storage = 3000\nlog_flush_chunk_size = 100\n"
        with Host(config) as host:
            self.assertEqual(host.quit(), 0)
            first = host.read("logs/Quorlane_log1.log")
            second = host.read("logs/Quorlane_log2.log")
            self.assertTrue(second, "no rotation to the second file")
            self.assertLessEqual(max(len(first), len(second)), 1500, "each file keeps to half the storage")
            for line in (first + second).splitlines():
                if line:
                    self.assertRegex(line, r"^\[(TRACE|DEBUG|INFO |WARN |ERROR|AUDIT|FORCE)\] "
                                           r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} \S.*: ")
            self.assertIn("Shutdown signal received.  Shutting down ....", host.log_text())

    def test_each_run_starts_with_a_banner_and_ends_with_a_stopped_line(self):
        with Host("log_publish_directory = logs\nlog_publish_level = ERROR\n") as host:
            self.assertEqual(host.quit(), 0)
            host.start()
            self.assertTrue(wait_until(lambda: host.output().count("Quorlane 5.4.9.1154 running") == 2))
            self.assertEqual(host.terminate(), 0)
            lines = [line for line in host.log_text().splitlines() if "] " in line]
            banner = (r"^\[FORCE\] \S+ \S+ Quorlane:main: Quorlane 5\.4\.9\.1154 running: configuration "
                      r"/\S+/etc/quorlane\.cfg, REST interface at http://localhost:%d$" % host.port)
            stopped = r"^\[FORCE\] \S+ \S+ Quorlane:main: Quorlane stopped$"
            marks = ["banner" if re.match(banner, line) else "stopped" for line in lines
                     if re.match(banner, line) or re.match(stopped, line)]
            self.assertEqual(marks, ["banner", "stopped", "banner", "stopped"], lines)
            self.assertRegex(lines[-1], stopped)

    def test_secrets_are_masked_and_bad_numbers_reported(self):
        config = LOGGING + "rap_password = hunter2\nlog_buffer_size = 12a\nlog_flush_chunk_size = 0\n"
        with Host(config) as host:
            self.assertTrue(host.wait_log(r"Failed to set item: log_buffer_size\."))
            self.assertEqual(host.quit(), 0)
            log = host.log_text()
            self.assertIn("log_buffer_size value 12a could not be converted to uint32_t.", log)
            self.assertIn("Ignoring log_flush_chunk_size; it cannot be zero.", log)
            self.assertNotIn("hunter2", log + host.output())

    def test_unusable_log_directory_is_reported(self):
        with Host("log_publish_directory = blocker/logs\n", files={"blocker": "a file"}) as host:
            self.assertTrue(host.wait_output(r"#### ERROR: logger::setLogPublishDirectory Error: "))
            self.assertEqual(host.quit(), 0)


class Transport(unittest.TestCase):
    def test_fips_mode_ends_the_start_up(self):
        with tempfile.TemporaryDirectory() as cwd:
            os.makedirs(os.path.join(cwd, "etc"))
            with open(os.path.join(cwd, "etc", "quorlane.cfg"), "w") as config:
                config.write("fips_enabled = true\n")
            status, output = run_once(["-cfg", "etc/quorlane.cfg"], cwd=cwd)
            self.assertEqual(status, 1)
            self.assertIn("Quorlane:main: FIPS mode is not supported. Error: 1012.", output)


class EndOfRun(unittest.TestCase):
    def test_q_and_signals_end_the_run_cleanly(self):
        for stop in ("q", signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(stop=str(stop)), Host(LOGGING) as host:
                self.assertTrue(host.wait_output(r"Starting up \.\.\.\."))
                status = host.quit() if stop == "q" else host.terminate(stop)
                self.assertEqual(status, 0)
                self.assertTrue(host.wait_log(r"\[FORCE\] .* Main: Shutdown signal received"))

    def test_end_of_input_keeps_the_host_running(self):
        with Host(LOGGING) as host:
            self.assertTrue(host.wait_output(r"Starting up"))
            host.send("x")
            host.close_stdin()
            time.sleep(0.3)
            self.assertTrue(host.running())
            self.assertEqual(host.terminate(), 0)


if __name__ == "__main__":
    unittest.main()
