"""A script decodes a device's register dump with cv_convert; Python works out the same values on its own."""

import calendar
import struct
import unittest

from harness import Host

CONFIG = """\
scripts.log_publish_directory = "logs"
scripts.log_publish_level = "INFO"
scripts.script_directory = "scripts"
scripts.registers = { file = "registers.lua" }
"""

# The script walks a register map in one pass: conversion, registers taken,
# extra arguments. Each value is logged with the byte count cv_convert gave.
DECODER = """\
local dump = "%s"
local map = {
  { "toUint16", 1, 0.1, -40 },
  { "toInt16", 1 },
  { "toUint32", 2 },
  { "toInt32", 2, 0.01, 5 },
  { "toFloat", 2 },
  { "toMaskedBitmap16", 1, 5, 4 },
  { "toMaskedBitmap32", 2, 12, 20 },
  { "toTimestamp", 6 },
  { "toString", 4, 8 },
}
local decoded, at = {}, 1
for _, entry in ipairs(map) do
  local value, count = cv_convert[entry[1]](dump:sub(at), unpack(entry, 3))
  if type(value) == "number" then value = string.format("%%.17g", value) end
  decoded[#decoded + 1] = tostring(value) .. "/" .. tostring(count)
  at = at + entry[2] * 2
end
log.info("registers", "decoded %%s", table.concat(decoded, "|"))
"""


def lua_bytes(data):
    return "".join("\\%d" % byte for byte in data)


class RegisterDump(unittest.TestCase):
    def test_script_decodes_mixed_registers_in_one_pass(self):
        status16 = 0b1010_0111_1010_0011
        status32 = 0xDEADBEEF
        moment = (2024, 6, 30, 17, 8, 45, 250)
        registers = b"".join([
            struct.pack(">H", 2345),
            struct.pack(">h", -1234),
            struct.pack(">I", 3000000000),
            struct.pack(">i", -123456789),
            struct.pack(">f", 3.14159),
            struct.pack(">H", status16),
            struct.pack(">I", status32),
            struct.pack(">6H", moment[1], moment[2], moment[0], moment[3], moment[4], moment[5] * 1000 + moment[6]),
            b"PUMP-7\0\0",
        ])
        expected = [
            (2345 * 0.1 - 40, 2),
            (-1234, 2),
            (3000000000, 4),
            (-123456789 * 0.01 + 5, 4),
            (struct.unpack(">f", struct.pack(">f", 3.14159))[0], 4),
            ((status16 >> 5) & 0xF, 2),
            ((status32 >> 12) & 0xFFFFF, 4),
            (calendar.timegm(moment[:6]), 10),
            ("PUMP-7", 8),
        ]
        files = {"scripts/registers.lua": DECODER % lua_bytes(registers)}
        with Host(CONFIG, config_name="config.lua", files=files) as host:
            line = host.wait_log(r"registers: decoded (.*)\n")
            self.assertTrue(line, host.log_text() + host.output())
            self.assertEqual(host.quit(), 0)
        decoded = [item.rsplit("/", 1) for item in line.group(1).split("|")]
        self.assertEqual(len(decoded), len(expected), line.group(1))
        for (value, count), (want, want_count) in zip(decoded, expected):
            self.assertEqual(int(count), want_count, line.group(1))
            if isinstance(want, str):
                self.assertEqual(value, want)
            else:
                self.assertEqual(float(value), float(want), line.group(1))


if __name__ == "__main__":
    unittest.main()
