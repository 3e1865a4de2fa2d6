"""The sample script etc/custom/scripts/archiver.lua in the real host: files dropped into the
watched directory end up in archives that Python's zipfile reads back."""

import os
import time
import unittest
import zipfile

from harness import Host, wait_until

HERE = os.path.dirname(os.path.abspath(__file__))
SAMPLE = os.path.join(HERE, "..", "..", "etc", "custom", "scripts", "archiver.lua")

CONFIG = """\
scripts.log_publish_directory = "logs"
scripts.script_directory = "scripts"
scripts.archiver = { file = "archiver.lua", watch_dir = "incoming", archive_dir = "archive", interval = 0.2 }
"""


class Archiver(unittest.TestCase):
    def test_new_and_changed_files_are_archived_once_they_settle(self):
        with open(SAMPLE, encoding="utf-8") as source:
            files = {"scripts/archiver.lua": source.read(), "incoming/old.txt": "there before the start\n"}
        with Host(CONFIG, config_name="config.lua", files=files) as host:
            host.wait_log("watching")
            archives = host.path("archive")

            def archived(name):
                # Only complete archives: one being written has a temporary name.
                names = os.listdir(archives) if os.path.isdir(archives) else []
                found = [a for a in names if a.startswith(name + "-") and a.endswith(".zip")]
                return found[-1] if found else None

            first = wait_until(lambda: archived("old.txt"))
            self.assertTrue(first, host.log_text())
            data = bytes(range(256)) * 4000
            with open(host.path("incoming/report.bin"), "wb") as out:
                out.write(data)
            report = wait_until(lambda: archived("report.bin"))
            self.assertTrue(report, host.log_text())
            with zipfile.ZipFile(os.path.join(archives, report)) as archive:
                self.assertEqual(archive.namelist(), ["report.bin"])
                self.assertEqual(archive.read("report.bin"), data)
                self.assertIsNone(archive.testzip())
            with zipfile.ZipFile(os.path.join(archives, first)) as archive:
                self.assertEqual(archive.read("old.txt"), b"there before the start\n")
            # Nothing is archived twice while it stays as it is.
            time.sleep(1.5)
            self.assertEqual([a for a in os.listdir(archives) if a.startswith("report.bin-")], [report])
            self.assertIn("archived report.bin", host.log_text())


if __name__ == "__main__":
    unittest.main()
