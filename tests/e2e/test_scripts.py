"""Scripts listed in the configuration: start, logging, sleeping, stop and persisted properties."""

import re
import unittest

from harness import Host

CONFIG = """\
scripts.log_publish_directory = "logs"
scripts.log_publish_level = "INFO"
scripts.script_directory = "scripts"
scripts.beat = { file = "beat.lua", count = 0, greeting = "hello" }
scripts.broken = { file = "broken.lua" }
"""

BEAT = """\
log.info("beat", "started with %s and %s", p_data.greeting, p_data.count)
local n = tonumber(p_data.count)
while p_data.run do
  n = n + 1
  p_data.count = n
  logger.info("beat", "beat " .. n)
  cv_utils.psleep(30)
end
log.warn("beat", "stopping after %d", n)
"""

SANDBOXED = """\
scripts.log_publish_directory = "logs"
scripts.script_directory = "scripts"
scripts.probe = { file = "probe.lua" }
"""

PROBE = 'log.warn("probe", "os.execute is %s, io.open is %s", type(os.execute), type(io.open))\n'


class ConfiguredScripts(unittest.TestCase):
    def test_scripts_run_log_sleep_and_keep_their_persisted_properties(self):
        files = {"scripts/beat.lua": BEAT, "scripts/broken.lua": "this is not Lua\n"}
        with Host(CONFIG, config_name="config.lua", files=files) as host:
            self.assertTrue(host.wait_log(r"beat: started with hello and 0"), host.output())
            self.assertTrue(host.wait_log(r"beat: beat 3\n"))
            self.assertEqual(host.quit(), 0)
            stopped = re.search(r"beat: stopping after (\d+)", host.log_text())
            self.assertTrue(stopped, host.log_text())
            self.assertRegex(host.log_text(), r"Error while loading file .*broken\.lua")
            self.assertIn("count=%s" % stopped.group(1), host.read("etc/config.lua.p_data"))

            host.start()
            self.assertTrue(host.wait_log(r"beat: started with hello and %s\n" % stopped.group(1)),
                            host.log_text())
            self.assertEqual(host.quit(), 0)

    def test_sandbox_removes_process_and_file_access(self):
        files = {"scripts/probe.lua": PROBE}
        for args, expected in (((), "function"), (("-sandbox",), "nil")):
            with self.subTest(args=args):
                with Host(SANDBOXED, config_name="config.lua", files=files, args=args) as host:
                    self.assertTrue(host.wait_output(r"probe: os.execute is %s, io.open is %s" % (expected, expected)),
                                    host.output())
                    self.assertEqual(host.quit(), 0)


if __name__ == "__main__":
    unittest.main()
