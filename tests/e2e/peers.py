"""Real peers for the HTTP client tests: Debian's nginx on loopback (plain and TLS, with a certificate made by the
openssl command line) and a scripted raw-socket server for the answers nginx will not give."""

import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time

from harness import free_port, wait_until

NGINX_CONF = """\
worker_processes 1;
daemon off;
error_log {dir}/error.log;
pid {dir}/nginx.pid;
events {{ worker_connections 512; }}
http {{
  access_log off;
  client_body_temp_path {dir}/tmp/body;
  proxy_temp_path {dir}/tmp/proxy;
  fastcgi_temp_path {dir}/tmp/fastcgi;
  uwsgi_temp_path {dir}/tmp/uwsgi;
  scgi_temp_path {dir}/tmp/scgi;
  absolute_redirect off;
  default_type text/plain;
  server {{
    listen 127.0.0.1:{plain};
    listen 127.0.0.1:{tls} ssl;
    ssl_certificate {dir}/cert.pem;
    ssl_certificate_key {dir}/key.pem;
    root {dir}/www;
    location = /echo {{
      return 200 "$request_method $request_uri type=$http_content_type length=$content_length x=$http_x_test auth=$http_authorization";
    }}
    location = /relative {{ return 301 small.txt; }}
    location = /found {{ return 302 /echo; }}
    location = /keep {{ return 307 /echo; }}
    location = /to-tls {{ return 302 https://127.0.0.1:{tls}/small.txt; }}
    location /private/ {{
      auth_basic "private";
      auth_basic_user_file {dir}/htpasswd;
    }}
  }}
}}
"""


def openssl(*args):
    subprocess.run(["openssl"] + list(args), check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class Nginx:
    """nginx serving www/ (small.txt, private/secret.txt) on a plain and a TLS port of 127.0.0.1."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="qrl-nginx-")
        os.chmod(self.dir, 0o755)  # nginx's workers may run as another user
        self.plain, self.tls = free_port(), free_port()
        os.makedirs(os.path.join(self.dir, "tmp"))
        os.makedirs(os.path.join(self.dir, "www", "private"))
        self.write("www/small.txt", "small file\n")
        self.write("www/private/secret.txt", "behind basic\n")
        self.cert = os.path.join(self.dir, "cert.pem")
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=localhost",
                "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost",
                "-keyout", os.path.join(self.dir, "key.pem"), "-out", self.cert)
        hashed = subprocess.run(["openssl", "passwd", "-apr1", "s3cret"], check=True, capture_output=True,
                                text=True).stdout.strip()
        self.write("htpasswd", "alice:" + hashed + "\n")
        self.write("nginx.conf", NGINX_CONF.format(dir=self.dir, plain=self.plain, tls=self.tls))
        self.process = subprocess.Popen(["nginx", "-p", self.dir, "-c", os.path.join(self.dir, "nginx.conf")],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_until(lambda: self._listening(self.plain) and self._listening(self.tls), timeout=30):
            self.stop()
            raise RuntimeError("nginx did not start")

    def write(self, relative, text):
        with open(os.path.join(self.dir, relative), "w") as out:
            out.write(text)

    @staticmethod
    def _listening(port):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return True
        except OSError:
            return False

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


class RawServer:
    """Answers each connection by the first word of its request path: handlers[name](request bytes, socket)."""

    def __init__(self, handlers):
        self.handlers = handlers
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(64)
        self.port = self.listener.getsockname()[1]
        self.stopping = threading.Event()
        self.requests = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self.stopping.is_set():
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(connection,), daemon=True).start()

    def _serve(self, connection):
        with connection:
            request = b""
            connection.settimeout(10)
            try:
                while b"\r\n\r\n" not in request:
                    chunk = connection.recv(65536)
                    if not chunk:
                        return
                    request += chunk
                head, _, body = request.partition(b"\r\n\r\n")
                length = 0
                for line in head.split(b"\r\n")[1:]:
                    name, _, value = line.partition(b":")
                    if name.strip().lower() == b"content-length":
                        length = int(value)
                while len(body) < length:
                    body += connection.recv(65536)
                self.requests.append(head + b"\r\n\r\n" + body)
                path = head.split(b" ")[1].decode()
                name = path.strip("/").split("/")[0].split("?")[0]
                self.handlers[name](head + b"\r\n\r\n" + body, connection)
            except OSError:
                pass

    def hang(self, connection):
        """Keeps the connection open until the server stops."""
        self.stopping.wait()

    def stop(self):
        self.stopping.set()
        self.listener.close()


def response(status, headers, body):
    text = "HTTP/1.1 %d X\r\n" % status + "".join("%s: %s\r\n" % item for item in headers.items())
    return text.encode() + b"Content-Length: %d\r\n\r\n" % len(body) + body
