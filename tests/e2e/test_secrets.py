"""Secrets in the configuration, the key store and -encrypt, checked with an independent peer:
libsodium called through ctypes for the ciphers and Python's hmac for the key derivation."""

import base64
import ctypes
import hashlib
import hmac
import os
import re
import stat
import subprocess
import tempfile
import unittest

from harness import BINARY, Host, wait_until

STORE_KEY = "5f" * 32
ENV = {"QUORLANE_KEYSTORE_KEY": STORE_KEY}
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
            self.assertIn(foreign, host.read("etc/config.lua"))


if __name__ == "__main__":
    unittest.main()
