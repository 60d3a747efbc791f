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


class LyingServer:
    """An HTTP server on 127.0.0.1 (a thread of the test process) whose GETs
    answer as servers that ignore Range do, one path prefix each, for bytes
    given by put(name, data). HEAD answers honestly. The header lines of
    every request are kept, in order, in requests.

      /ignore/NAME      200, the whole resource with its length
      /advertise/NAME   the same, with "Accept-Ranges: bytes"
      /nolength/NAME    200, the whole resource, no length (ends at close)
      /honest/NAME      206 for a Range, as HTTP says
    """

    MODES = ("ignore", "advertise", "nolength")

    def __init__(self):
        import http.server
        import threading

        files = self.files = {}
        requests = self.requests = []

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_HEAD(self):
                self.answer(head=True)

            def do_GET(self):
                self.answer(head=False)

            def answer(self, head):
                requests.append(dict(self.headers.items()))
                _, mode, name = (self.path.split("/", 2) + ["", ""])[:3]
                data = files.get(name)
                if data is None:
                    self.send_response(404)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                start, end = 0, len(data) - 1
                ranged = mode == "honest" and "Range" in self.headers and not head
                if ranged:
                    first, _, last = self.headers["Range"][6:].partition("-")
                    start = int(first)
                    end = min(int(last), end) if last else end
                self.send_response(206 if ranged else 200)
                if ranged:
                    self.send_header("Content-Range", f"bytes {start}-{end}/{len(data)}")
                if mode in ("advertise", "honest"):
                    self.send_header("Accept-Ranges", "bytes")
                if mode == "nolength" and not head:
                    self.send_header("Connection", "close")
                    self.close_connection = True
                else:
                    self.send_header("Content-Length", str(end - start + 1))
                self.end_headers()
                if not head:
                    self.wfile.write(data[start:end + 1])

        class Server(http.server.ThreadingHTTPServer):
            def handle_error(self, request, client_address):
                pass   # clients hang up on bodies they refused: no news

        self._server = Server(("127.0.0.1", 0), Handler)
        self._server.daemon_threads = True
        self.base = f"http://127.0.0.1:{self._server.server_address[1]}"
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()

    def put(self, name, data):
        self.files[name] = data

    def url(self, mode, name):
        return f"{self.base}/{mode}/{name}"

    def stop(self):
        self._server.shutdown()
        self._server.server_close()
