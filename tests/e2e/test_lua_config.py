"""The host on a Lua configuration: settings, companion files and persisted data."""

import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from harness import BINARY, Host, wait_until

ROOT = os.path.join(os.path.dirname(__file__), "..", "..")

LOGGING = """\
scripts.log_publish_directory = "logs"
scripts.log_publish_level = "TRACE"
"""


class LuaConfiguration(unittest.TestCase):
    def test_settings_come_from_the_scripts_table_and_companion_files(self):
        files = {
            "etc/.setup.lua": "scripts.log_flush_chunk_size = 111\n",
            "etc/.customizations.lua": "scripts.log_buffer_size = 64\n",
        }
        config = LOGGING + "scripts.log_max_file_storage = 300000\nlog_buffer_size = 'a global, ignored'\n"
        with Host(config, config_name="config.lua", files=files) as host:
            self.assertTrue(host.wait_log(r"Set log_buffer_size: 128"))
            self.assertEqual(host.quit(), 0)
            log = host.log_text()
            self.assertIn("Set log_max_file_storage: 300000.", log)
            self.assertIn("Set log_flush_chunk_size: 111", log)

    def test_persisted_settings_are_read_at_start(self):
        files = {"etc/config.lua.p_data": "-- kept\nscripts={ log_max_file_storage=\"400000\", }\n"}
        config = LOGGING + "scripts.log_max_file_storage = 3000\n"
        with Host(config, config_name="config.lua", files=files) as host:
            self.assertTrue(host.wait_log(r"Set log_max_file_storage: 400000\."))
            self.assertEqual(host.quit(), 0)

    def test_temporary_files_of_interrupted_writes_are_removed_at_start(self):
        stale = ["etc/config.lua.p_data.tmp-AbC123", "etc/config.lua.tmp-x1Y2z3"]
        kept = ["etc/config.lua.p_data.backup", "etc/config.lua.p_data.tmp-notes.txt", "etc/other.lua.tmp-AbC123"]
        files = {name: "half a file" for name in stale + kept}
        with Host(LOGGING, config_name="config.lua", files=files) as host:
            self.assertTrue(host.wait_output(r"\[WARN \] .* Removed \S*config\.lua\.p_data\.tmp-AbC123, left by an "
                                             r"interrupted write"))
            self.assertEqual(host.quit(), 0)
            for name in stale:
                self.assertFalse(os.path.exists(host.path(name)), name)
            for name in kept:
                self.assertTrue(os.path.exists(host.path(name)), name)

    def test_broken_configuration_stops_the_start_with_the_lua_error(self):
        cases = [
            ("config.lua", "scripts.x = = 1\n", r"Error while loading file .*config\.lua\. msg: .*config\.lua:1:"),
            ("config.lua", "error('no good')\n", r"Error executing config file .*config\.lua, Error = .*no good"),
            (".setup.lua", "error('bad setup')\n", r"Error executing setup file .*\.setup\.lua, Error = 2"),
        ]
        for name, text, message in cases:
            with self.subTest(name=name, text=text):
                files = {} if name == "config.lua" else {"etc/" + name: text}
                config = text if name == "config.lua" else ""
                with Host(config, config_name="config.lua", files=files) as host:
                    self.assertTrue(host.wait_output(message), host.output())
                    host.process.wait(10)
                    self.assertNotIn("Shutdown signal received", host.output())

    def test_a_stop_ends_a_configuration_that_never_returns(self):
        cases = [
            ("config.lua", "while true do end\n", "q"),
            ("config.lua", "while true do pcall(function() while true do end end) end\n", signal.SIGTERM),
            (".setup.lua", "while true do end\n", signal.SIGINT),
        ]
        for name, text, how in cases:
            with self.subTest(name=name, text=text, stop=str(how)):
                # The Host puts its server settings into .setup.lua: the loop goes after them.
                files = {} if name == "config.lua" else {"etc/.setup.lua": text}
                config = text if name == "config.lua" else ""
                with Host(config, config_name="config.lua", files=files) as host:
                    self.assertTrue(host.wait_output(r"Starting up"))
                    time.sleep(0.3)
                    if how == "q":
                        host.send("q\n")
                    else:
                        host.process.send_signal(how)
                    self.assertEqual(host.process.wait(5), 0, host.output())
                    self.assertRegex(host.output(), r"\[ERROR\] .* Quorlane:main: Stopped while the configuration "
                                                    r"etc/config\.lua was being loaded")
                    self.assertIn("stop requested while the configuration was being evaluated", host.output())

    def test_shipped_configuration_starts_without_cfg(self):
        with tempfile.TemporaryDirectory() as cwd:
            shutil.copytree(os.path.join(ROOT, "etc"), os.path.join(cwd, "etc"),
                            ignore=shutil.ignore_patterns("*.p_data", "dp.dat"))
            log_path = os.path.join(cwd, "logs", "Quorlane_log1.log")

            def log_text():
                try:
                    with open(log_path, encoding="utf-8") as source:
                        return source.read()
                except FileNotFoundError:
                    return ""

            # "q" once the start is over: a stop requested while the configuration runs would end it there.
            process = subprocess.Popen([os.path.abspath(BINARY)], cwd=cwd, stdin=subprocess.PIPE,
                                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            started = wait_until(lambda: "heartbeat: started" in log_text())
            output = process.communicate(b"q\n", timeout=20)[0].decode(errors="replace")
            self.assertTrue(started, output)
            self.assertEqual(process.returncode, 0, output)
            log = log_text()
            self.assertIn("Shutdown signal received", log)
            self.assertIn("heartbeat: started, 0 beats so far", log)
            self.assertIn("heartbeat: stopped after 0 beats", log)


if __name__ == "__main__":
    unittest.main()
