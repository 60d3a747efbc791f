"""What the Python package's tests share: payloads, and a private nginx.

The server is vorn_nginx_serve (named by VORN_NGINX_SERVE, which ctest
sets), serving a temporary directory on 127.0.0.1; it stops when its
standard input closes, so a test process that dies takes it along.
"""
import os
import random
import shutil
import subprocess
import tempfile


def payload(size, seed):
    """size bytes that do not repeat, the same for the same seed."""
    return random.Random(seed).randbytes(size)


class Nginx:
    def __init__(self):
        exe = os.environ.get("VORN_NGINX_SERVE")
        if not exe:
            raise RuntimeError("VORN_NGINX_SERVE is not set (ctest sets it)")
        self.prefix = tempfile.mkdtemp(prefix="vorn_py_nginx.")
        os.mkdir(os.path.join(self.prefix, "www"))
        self._proc = subprocess.Popen([exe, self.prefix], stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.base = self._proc.stdout.readline().decode().strip()
        if not self.base.startswith("http://"):
            err = self._proc.communicate(timeout=30)[1].decode(errors="replace")
            shutil.rmtree(self.prefix, ignore_errors=True)
            raise RuntimeError(f"vorn_nginx_serve did not start: {err}")

    def put(self, name, data):
        """Serves data as /name and returns its URL."""
        with open(os.path.join(self.prefix, "www", name), "wb") as f:
            f.write(data)
        return f"{self.base}/{name}"

    def url(self, name):
        return f"{self.base}/{name}"

    def stop(self):
        self._proc.stdin.close()
        self._proc.wait(timeout=30)
        self._proc.stdout.close()
        self._proc.stderr.close()
        shutil.rmtree(self.prefix, ignore_errors=True)


_server = None


def server():
    """The test process's one server, started on first use."""
    global _server
    if _server is None:
        _server = Nginx()
    return _server


def stop_server():
    global _server
    if _server is not None:
        _server.stop()
        _server = None
