"""Secrets in the configuration, the key store and -encrypt, checked with an independent peer:
libsodium called through ctypes for the ciphers and Python's hmac for the key derivation."""

import base64
import ctypes
import hashlib
import hmac
import os
import re
import shutil
import stat
import subprocess
import tempfile
import unittest

from harness import BINARY, Host, wait_until

STORE_KEY = "5f" * 32
ENV = {"QUORLANE_KEYSTORE_KEY": STORE_KEY}
STARTED = r"Quorlane \S+ running"
LOGGING = 'scripts.log_publish_directory = "logs"\nscripts.log_publish_level = "TRACE"\n'

sodium = ctypes.CDLL("libsodium.so.23")
assert sodium.sodium_init() >= 0


def master_key(store_path):
    with open(store_path, "rb") as source:
        store = source.read()
    assert len(store) == 73
    state = ctypes.create_string_buffer(sodium.crypto_secretstream_xchacha20poly1305_statebytes())
    assert sodium.crypto_secretstream_xchacha20poly1305_init_pull(state, store[:24], bytes.fromhex(STORE_KEY)) == 0
    key = ctypes.create_string_buffer(32)
    length = ctypes.c_ulonglong()
    tag = ctypes.c_ubyte()
    assert sodium.crypto_secretstream_xchacha20poly1305_pull(
        state, key, ctypes.byref(length), ctypes.byref(tag), store[24:], ctypes.c_ulonglong(49), None,
        ctypes.c_ulonglong(0)) == 0
    assert length.value == 32 and tag.value == 3  # FINAL
    return key.raw


def decrypt(value, store_path):
    """The plaintext of a DP value."""
    assert value.startswith("DP:")
    text = value[3:]
    blob = base64.b64decode(text + "=" * (-len(text) % 4))
    assert blob[:4] == b"\x01\x00\x01\x00"
    nonce, ciphertext = blob[4:28], blob[28:]
    pseudo_random_key = hmac.new(nonce, master_key(store_path), hashlib.sha256).digest()
    value_key = hmac.new(pseudo_random_key, b"\x01", hashlib.sha256).digest()
    plain = ctypes.create_string_buffer(len(ciphertext))
    length = ctypes.c_ulonglong()
    assert sodium.crypto_aead_xchacha20poly1305_ietf_decrypt(
        plain, ctypes.byref(length), None, ciphertext, ctypes.c_ulonglong(len(ciphertext)), None,
        ctypes.c_ulonglong(0), nonce, value_key) == 0
    return plain.raw[:length.value].decode()


def run(args, cwd):
    done = subprocess.run([os.path.abspath(BINARY)] + args, cwd=cwd, env=dict(os.environ, **ENV), input=b"q\n",
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=20)
    return done.returncode, done.stdout.decode(errors="replace")


class Secrets(unittest.TestCase):
    def test_plain_secret_is_encrypted_at_the_first_start_only(self):
        config = LOGGING + 'scripts.rap_password = "hunter2" -- the RAP password\n'
        with Host(config, config_name="config.lua", env=ENV) as host:
            # "q" once the start has rewritten the file: a stop during the start would end it before.
            self.assertTrue(wait_until(lambda: "DP:" in host.read("etc/config.lua")), host.output())
            self.assertEqual(host.quit(), 0)
            first = host.read("etc/config.lua")
            match = re.search(r'scripts\.rap_password="(DP:[A-Za-z0-9+/]+)" -- the RAP password\n', first)
            self.assertTrue(match, first)
            store = host.path("etc/dp.dat")
            self.assertEqual(decrypt(match.group(1), store), "hunter2")
            self.assertEqual(stat.S_IMODE(os.stat(store).st_mode), 0o600)
            self.assertRegex(first, r'scripts\.data_security_key_hash="[A-Za-z0-9+/]{43}"\n')

            status, output = run(["-cfg", "etc/config.lua"], host.dir)
            self.assertEqual(status, 0, output)
            self.assertEqual(host.read("etc/config.lua"), first)
            self.assertNotIn("hunter2", host.log_text() + host.output() + output)

    def test_secrets_that_are_no_single_line_literal_are_left_as_written(self):
        forms = {
            "long string over two lines": ("[[pw-line1\npw-line2]]", "pw-line1\npw-line2"),
            "concatenation over two lines": ('"pw" ..\n  "Tail"', "pwTail"),
            "operator on the next line": ('"pw"\n  .. "Tail" -- more', "pwTail"),
        }
        for name, (value, password) in forms.items():
            with self.subTest(name):
                config = (LOGGING + 'scripts.script_resource_authenticate = "true"\n'
                          'scripts.script_resource_userid = "admin"\n'
                          "scripts.script_resource_password = %s\nscripts.after = 1\n" % value)
                with Host(config, config_name="config.lua", env=ENV) as host:
                    self.assertTrue(host.wait_log(r"http server bound"), host.output())
                    self.assertTrue(host.wait_output(r"\[WARN \] .* scripts\.script_resource_password in .*"
                                                  r"config\.lua is not a single-line string literal"))
                    self.assertIn("scripts.script_resource_password = %s\nscripts.after = 1\n" % value,
                                  host.read("etc/config.lua"))
                    credentials = base64.b64encode(("admin:" + password).encode()).decode()
                    answer = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-H",
                                             "Authorization: Basic " + credentials,
                                             "http://localhost:%d/help" % host.port], stdout=subprocess.PIPE,
                                            timeout=20).stdout
                    self.assertEqual(answer, b"200", "the secret as written is in force")
                    self.assertEqual(host.quit(), 0)
                    status, output = run(["-cfg", "etc/config.lua"], host.dir)
                    self.assertEqual(status, 0, "the file still loads:\n" + output)

    def test_encrypt_option_prints_fresh_values_for_the_configurations_key_store(self):
        with tempfile.TemporaryDirectory() as cwd:
            outputs = [run(["-encrypt", "open sesame"], cwd) for _ in range(2)]
            values = []
            for status, output in outputs:
                self.assertEqual(status, 0)
                match = re.search(r"############\nEncrypted String\n(DP:\S+)\n############\n", output)
                self.assertTrue(match, output)
                values.append(match.group(1))
            self.assertNotEqual(values[0], values[1])
            for value in values:
                self.assertEqual(decrypt(value, os.path.join(cwd, "etc", "dp.dat")), "open sesame")

            status, output = run(["-cfg", "site/config.lua", "-encrypt", "elsewhere"], cwd)
            self.assertEqual(status, 0)
            value = re.search(r"(DP:\S+)", output).group(1)
            self.assertEqual(decrypt(value, os.path.join(cwd, "site", "dp.dat")), "elsewhere")

            status, output = run(["-encrypt"], cwd)
            self.assertEqual((status, output.strip()), (0, "Error encrypting string - Invalid Argument(s)"))

    def test_secret_of_another_key_store_stops_the_start(self):
        with tempfile.TemporaryDirectory() as other:
            _, output = run(["-encrypt", "x"], other)
            foreign = re.search(r"(DP:\S+)", output).group(1)
        config = 'scripts.rap_password = "%s"\n' % foreign
        with Host(config, config_name="config.lua", env=ENV) as host:
            self.assertEqual(host.process.wait(20), 1)
            self.assertIn("Unable to encrypt configuration file.  Exiting...", host.output())
            self.assertEqual(host.read("etc/config.lua"), config, "a failed start leaves the file as it was")

    def test_a_key_store_open_to_others_is_reported(self):
        for mode, reported in ((0o644, True), (0o640, True), (0o600, False)):
            with self.subTest(mode=oct(mode)), Host(LOGGING, config_name="config.lua", env=ENV) as host:
                self.assertTrue(host.wait_log(STARTED), host.output())  # the key store is made
                self.assertEqual(host.quit(), 0)
                os.chmod(host.path("etc/dp.dat"), mode)
                shutil.rmtree(host.path("logs"))
                second = subprocess.Popen([os.path.abspath(BINARY), "-cfg", "etc/config.lua"], cwd=host.dir,
                                          env=dict(os.environ, **ENV), stdin=subprocess.PIPE,
                                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
                # "q" once the start is over: a stop during the start would end it before the key store opens.
                self.assertTrue(host.wait_log(STARTED))
                output = second.communicate(b"q\n", timeout=20)[0].decode(errors="replace")
                self.assertEqual(second.returncode, 0, output)
                warning = re.search(r"\[WARN \] .* Key store .*etc/dp\.dat is open to group or others "
                                    r"\(mode %03o\)" % mode, output)
                self.assertEqual(bool(warning), reported, output)

    def test_scripts_get_no_secret_settings_but_the_rap_password(self):
        config = LOGGING + """\
scripts.script_resource_password = "rest-secret"
scripts.script_resource_passphrase = "key-secret"
scripts.Backup_Password = "backup-secret"
scripts.rap_password = "rap-secret"
scripts.script_directory = "scripts"
scripts.probe = { file = "probe.lua" }
"""
        probe = """\
local seen = {}
for _, key in ipairs({"script_resource_password", "script_resource_passphrase", "Backup_Password",
                      "rap_password", "rap_host"}) do
  seen[#seen + 1] = key .. "=" .. type(p_data[key])
end
log.warn("probe", table.concat(seen, " "))
"""
        with Host(config, config_name="config.lua", env=ENV, files={"scripts/probe.lua": probe}) as host:
            self.assertTrue(host.wait_output(r"probe: (.*)\n"), host.output())
            self.assertIn("probe: script_resource_password=nil script_resource_passphrase=nil "
                          "Backup_Password=nil rap_password=string rap_host=string\n", host.output())
            self.assertEqual(host.quit(), 0)


if __name__ == "__main__":
    unittest.main()
