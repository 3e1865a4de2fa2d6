"""Black-box harness: runs build/quorlane in a temporary directory.

Each Host gets a fresh working directory with its own etc/ (the configuration
and any extra files a test supplies), a pipe to standard input and a reader
that collects everything the program prints. Tests look at the output, the
log files, the exit status and (once the host serves HTTP) its answers.
"""

import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

BINARY = os.environ.get(
    "QUORLANE_BINARY",
    os.path.join(os.path.dirname(__file__), "..", "..", "build", "quorlane"))

DEFAULT_TIMEOUT = 20


def run_once(args, cwd=None, timeout=DEFAULT_TIMEOUT, stdin_text=""):
    """Runs the program to its end; returns (exit status, combined output)."""
    done = subprocess.run([os.path.abspath(BINARY)] + list(args), cwd=cwd, input=stdin_text.encode(),
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=timeout)
    return done.returncode, done.stdout.decode(errors="replace")


def free_port():
    """A TCP port of the loopback interface that was free a moment ago."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def server_settings(port, lua=False):
    """What the host needs to start its HTTP server: plain HTTP on localhost:port without authentication."""
    prefix = "scripts." if lua else ""
    settings = {"script_resource_host": "localhost", "script_resource_port": port, "script_resource_ssl": "false",
                "script_resource_authenticate": "false"}
    quote = '"' if lua else ""
    return "".join(f"{prefix}{key} = {quote}{value}{quote}\n" for key, value in settings.items())


def wait_until(condition, timeout=DEFAULT_TIMEOUT, interval=0.02):
    """Polls condition() until it returns something true; returns that or None."""
    deadline = time.monotonic() + timeout
    while True:
        result = condition()
        if result or time.monotonic() >= deadline:
            return result
        time.sleep(interval)


class Host:
    """One running host. Use as a context manager so it is always stopped.

    config: the configuration file's text, written to etc/<config_name>.
    files: {relative path: text} written below the working directory first.
    args: further command-line words (after "-cfg etc/<config_name>").
    The HTTP server settings of server_settings() on a free port (self.port) come first: in front of a flat
    configuration, in etc/.setup.lua for a Lua one; the configuration's own settings win.
    """

    def __init__(self, config, config_name="quorlane.cfg", files=None, args=(), env=None):
        self.dir = tempfile.mkdtemp(prefix="qrl-e2e-")
        self.config_path = os.path.join(self.dir, "etc", config_name)
        self.port = free_port()
        files = dict(files or {})
        if config_name.endswith(".lua"):
            setup = os.path.join("etc", ".setup.lua")
            files[setup] = server_settings(self.port, lua=True) + files.get(setup, "")
        else:
            config = server_settings(self.port) + config
        for relative, text in files.items():
            self.write(relative, text)
        self.write(os.path.join("etc", config_name), config)
        self.args = ["-cfg", os.path.join("etc", config_name)] + list(args)
        self.env = dict(os.environ, **(env or {}))
        self.process = None
        self._output = []
        self._lock = threading.Lock()

    # -- files ---------------------------------------------------------------
    def path(self, relative):
        return os.path.join(self.dir, relative)

    def write(self, relative, text):
        full = self.path(relative)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w", encoding="utf-8") as out:
            out.write(text)

    def read(self, relative):
        try:
            with open(self.path(relative), encoding="utf-8", errors="replace") as source:
                return source.read()
        except FileNotFoundError:
            return ""

    def log_text(self, directory="logs"):
        """Both log files' text, older file first."""
        names = ["Quorlane_log1.log", "Quorlane_log2.log"]
        paths = [self.path(os.path.join(directory, n)) for n in names]
        existing = sorted((p for p in paths if os.path.exists(p)), key=os.path.getmtime)
        text = ""
        for p in existing:
            with open(p, encoding="utf-8", errors="replace") as source:
                text += source.read()
        return text

    # -- process -------------------------------------------------------------
    def start(self):
        self.process = subprocess.Popen([os.path.abspath(BINARY)] + self.args, cwd=self.dir, env=self.env,
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        threading.Thread(target=self._collect, daemon=True).start()
        return self

    def _collect(self):
        for line in iter(self.process.stdout.readline, b""):
            with self._lock:
                self._output.append(line.decode(errors="replace"))

    def output(self):
        with self._lock:
            return "".join(self._output)

    def wait_output(self, pattern, timeout=DEFAULT_TIMEOUT):
        """Waits until the output matches the regular expression; returns the match or None."""
        return wait_until(lambda: re.search(pattern, self.output()), timeout)

    def wait_log(self, pattern, timeout=DEFAULT_TIMEOUT, directory="logs"):
        return wait_until(lambda: re.search(pattern, self.log_text(directory)), timeout)

    def send(self, text):
        self.process.stdin.write(text.encode())
        self.process.stdin.flush()

    def close_stdin(self):
        self.process.stdin.close()

    def quit(self, timeout=DEFAULT_TIMEOUT):
        """Types q, waits for the end and returns the exit status."""
        self.send("q\n")
        return self.process.wait(timeout)

    def terminate(self, sig=signal.SIGTERM, timeout=DEFAULT_TIMEOUT):
        self.process.send_signal(sig)
        return self.process.wait(timeout)

    def running(self):
        return self.process is not None and self.process.poll() is None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        if self.process is not None:
            if self.running():
                self.process.kill()
                self.process.wait()
            for stream in (self.process.stdin, self.process.stdout):
                try:
                    stream.close()
                except OSError:
                    pass
        shutil.rmtree(self.dir, ignore_errors=True)
        return False
