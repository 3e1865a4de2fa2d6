"""The host on a Lua configuration: settings, companion files and persisted data."""

import os
import shutil
import tempfile
import unittest

from harness import Host, run_once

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

    def test_shipped_configuration_starts_without_cfg(self):
        with tempfile.TemporaryDirectory() as cwd:
            shutil.copytree(os.path.join(ROOT, "etc"), os.path.join(cwd, "etc"),
                            ignore=shutil.ignore_patterns("*.p_data", "dp.dat"))
            status, output = run_once([], cwd=cwd, stdin_text="q\n")
            self.assertEqual(status, 0, output)
            with open(os.path.join(cwd, "logs", "Quorlane_log1.log"), encoding="utf-8") as source:
                log = source.read()
            self.assertIn("Shutdown signal received", log)
            self.assertIn("heartbeat: started, 0 beats so far", log)
            self.assertIn("heartbeat: stopped after 0 beats", log)


if __name__ == "__main__":
    unittest.main()
