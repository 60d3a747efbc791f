"""Sessions and the package's manners: files of one session share its
connections and cache layer, cat_ranges and prefetch from many threads,
credentials hidden wherever a URL shows, header lines checked before any
request, open-time failures, argument checks, and raw files shared between
threads while one closes them."""
import os
import re
import socket
import threading
import time
import unittest

import vorn

import support

DATA = support.payload(1 << 20, 28)


def setUpModule():
    global URL
    URL = support.server().put("session.bin", DATA)


def tearDownModule():
    support.stop_server()


def refused_port():
    """A port bound but not listening: connections to it are refused."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    return s


class SessionTest(unittest.TestCase):
    def test_files_of_a_session_share_connections_and_blocks(self):
        with vorn.Session() as s:
            for _ in range(20):
                with s.open(URL, strategy="block") as f:
                    f.seek(500000)
                    self.assertEqual(f.read(1000), DATA[500000:501000])
            wire, layer = s.stats()["wire"], s.stats()["layer"]
        self.assertLessEqual(wire["connections"], 2)
        # The first file's blocks answer the other nineteen.
        self.assertGreaterEqual(layer["hits"] + layer["probe_hits"], 19)
        self.assertLessEqual(wire["requests"], 4)
        self.assertEqual(set(layer), set(vorn._native.CACHE_COUNTS))
        self.assertIn("windows", layer)
        self.assertIn("window_drops", layer)

    def test_cat_ranges_from_threads(self):
        ranges = [(i * 37000, i * 37000 + 5000 + i) for i in range(24)] + [
            (len(DATA) - 10, None), (-100, -50), (len(DATA) - 5, len(DATA) + 100), (7, 7)]
        want = [DATA[a:b] for a, b in ranges]
        errors = []
        with vorn.Session() as s:
            def work():
                try:
                    for _ in range(5):
                        if s.cat_ranges(URL, ranges) != want:
                            errors.append("wrong bytes")
                except Exception as e:  # pragma: no cover - shown below
                    errors.append(repr(e))

            threads = [threading.Thread(target=work) for _ in range(8)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            stats = s.stats()
        self.assertEqual(errors, [])
        # 40 reads of each block, fetched about once: the prefetches shared.
        self.assertLess(stats["layer"]["inner_bytes"], 3 * len(DATA))

    def test_closing_a_session_under_running_calls(self):
        ranges = [(i * 50000, i * 50000 + 20000) for i in range(20)]
        want = [DATA[a:b] for a, b in ranges]
        for i in range(20):
            s = vorn.Session(strategy="block")
            started = threading.Barrier(5)
            failures = []

            def work():
                started.wait()
                try:
                    while True:
                        if s.cat_ranges(URL, ranges) != want:
                            failures.append("wrong bytes")
                        s.stats()
                        with s.open(URL, buffering=0) as f:
                            f.seek(1000)
                            f.read(5000)
                except ValueError:
                    return   # the session or a file of it closed under the call
                except Exception as e:  # pragma: no cover - shown below
                    failures.append(repr(e))

            threads = [threading.Thread(target=work) for _ in range(4)]
            for t in threads:
                t.start()
            started.wait()
            time.sleep(0.002 * (i % 5))   # close at various points of the calls
            s.close()
            for t in threads:
                t.join()
            self.assertEqual(failures, [])
            self.assertTrue(s.closed)

    def test_prefetch_brings_ranges_in_for_later_reads(self):
        with vorn.Session() as s:
            s.prefetch(URL, [(0, 4096), (600000, 700000)])
            before = s.stats()["wire"]["requests"]
            self.assertGreater(s.cache_stats()["prefetched_bytes"], 100000)
            with s.open(URL, strategy="block", lazy=True) as f:
                f.seek(600000)
                self.assertEqual(f.read(50000), DATA[600000:650000])
            self.assertEqual(s.stats()["wire"]["requests"], before)
            with self.assertRaises(ValueError):
                s.prefetch(URL, [(10, 5)])

    def test_mem_sessions_and_closing(self):
        s = vorn.Session(data=b"0123456789")
        f = s.open("mem:a")
        self.assertEqual(s.cat_ranges("mem:b", [(2, 4), (8, None)]), [b"23", b"89"])
        self.assertIsNone(s.cache_stats())
        s.close()
        self.assertTrue(f.closed)   # closed with its session
        with self.assertRaises(ValueError):
            s.open("mem:a")
        s.close()

    def test_vorn_open_uses_the_default_session(self):
        with vorn.open(URL) as a, vorn.open(URL) as b:
            self.assertIs(a.raw._session, b.raw._session)
            self.assertIs(a.raw._session, vorn.default_session())
        with vorn.open(URL, retries=1) as c:
            self.assertIsNot(c.raw._session, vorn.default_session())


class MaskingTest(unittest.TestCase):
    SECRETS = ("hunter2", "tok3n", "s1gnature", "k3y")

    def query(self):
        return (f"?token={self.SECRETS[1]}&X-Amz-Signature={self.SECRETS[2]}"
                f"&api_key={self.SECRETS[3]}")

    def assert_clean(self, *texts):
        for text in texts:
            for secret in self.SECRETS:
                self.assertNotIn(secret, str(text))

    def test_the_librarys_masking(self):
        long_tail = "a" * 5000
        cases = [
            ("http://u:pw@h/x?token=t&a=1", "http://u:xxxxx@h/x?token=xxxxx&a=1"),
            ("see https://h/f?X-Amz-Signature=abc and http://a:b@c/",
             "see https://h/f?X-Amz-Signature=xxxxx and http://a:xxxxx@c/"),
            ("", ""), ("no secret, Grüße", "no secret, Grüße"),
            # Longer than any fixed buffer: masked whole, not cut.
            (f"http://h/{long_tail}?sig=s3cret", f"http://h/{long_tail}?sig=xxxxx"),
        ]
        for text, want in cases:
            with self.subTest(text=text[:40]):
                self.assertEqual(vorn._native.mask_text(text), want)

    def test_no_credential_in_errors_or_files(self):
        server = support.server()
        port = server.base.rsplit(":", 1)[1]
        s = refused_port()
        try:
            urls = [
                f"http://user:{self.SECRETS[0]}@127.0.0.1:{port}/none.bin{self.query()}",
                f"http://user:{self.SECRETS[0]}@127.0.0.1:{s.getsockname()[1]}/x{self.query()}",
            ]
            for url in urls:
                with self.subTest(url=url.split("@")[1][:30]):
                    with self.assertRaises(vorn.Error) as cm:
                        vorn.open(url, retries=0)
                    e = cm.exception
                    self.assert_clean(str(e), repr(e), e.filename, e.message, e.args, e.strerror)
                    self.assertIn("xxxxx", e.filename)
            good = f"http://user:{self.SECRETS[0]}@127.0.0.1:{port}/session.bin{self.query()}"
            for buffering in (0, -1):
                with vorn.open(good, buffering=buffering) as f:
                    self.assert_clean(repr(f), f.name, f.report())
                    self.assertEqual(f.read(10), DATA[:10])
            with self.assertRaises(ValueError) as cm:
                vorn.open(f"ftp://u:{self.SECRETS[0]}@h/x{self.query()}")
            self.assert_clean(str(cm.exception))
        finally:
            s.close()


class HeadersTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = support.LyingServer()
        cls.server.put("h", b"header check")

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def test_dict_and_line_forms_are_sent(self):
        url = self.server.url("honest", "h")
        for headers in ({"X-One": "1", "X-Two": "two words"}, ["X-One: 1", "X-Two: two words"],
                        ("X-One: 1", "X-Two: two words")):
            with self.subTest(headers=type(headers).__name__):
                del self.server.requests[:]
                with vorn.Session(headers=headers) as s, s.open(url) as f:
                    self.assertEqual(f.read(), b"header check")
                for seen in self.server.requests:
                    self.assertEqual((seen.get("X-One"), seen.get("X-Two")), ("1", "two words"))
        # A file's own lines come beside its session's.
        del self.server.requests[:]
        with vorn.Session(headers={"X-One": "1"}) as s:
            self.assertEqual(s.cat_ranges(url, [(0, 6)], headers=["X-Three: 3"]), [b"header"])
        self.assertEqual({r.get("X-Three") for r in self.server.requests}, {"3"})
        self.assertEqual({r.get("X-One") for r in self.server.requests}, {"1"})

    def test_refused_forms_make_no_request(self):
        url = self.server.url("honest", "h")
        cases = [
            (TypeError, "A: b"), (TypeError, b"A: b"), (TypeError, 7), (TypeError, [b"A: b"]),
            (TypeError, {"A": 1}), (TypeError, {1: "a"}), (ValueError, ["X-Bad"]),
            (ValueError, [": no name"]), (ValueError, ["Bad Name: v"]),
            (ValueError, ["A: b\r\nB: c"]), (ValueError, {"A": "b\nB: c"}),
            (ValueError, ["A: b\0"]),
        ]
        del self.server.requests[:]
        for error, headers in cases:
            with self.subTest(headers=headers):
                with self.assertRaises(error) as cm:
                    vorn.open(url, headers=headers)
                self.assertIn("headers", str(cm.exception))
                with self.assertRaises(error):
                    vorn.Session(headers=headers)
        self.assertEqual(self.server.requests, [])


class OpenFailuresTest(unittest.TestCase):
    def test_open_fails_at_open_unless_lazy(self):
        server = support.server()
        port = server.base.rsplit(":", 1)[1]
        s = refused_port()
        try:
            cases = [
                (vorn.NotFoundError, server.url("none.bin")),
                (vorn.RefusedError, f"http://127.0.0.1:{s.getsockname()[1]}/x"),
                # TLS to a server speaking plain HTTP: the handshake fails.
                (vorn.Error, f"https://127.0.0.1:{port}/session.bin"),
            ]
            for error, url in cases:
                for strategy in ("stream", "block"):
                    with self.subTest(url=url, strategy=strategy):
                        with self.assertRaises(error) as cm:
                            vorn.open(url, strategy=strategy, retries=0)
                        self.assertNotIsInstance(cm.exception, ValueError)
                        with vorn.open(url, strategy=strategy, retries=0, lazy=True) as f:
                            with self.assertRaises(error):
                                f.read(1)
            with self.assertRaises(FileNotFoundError):
                vorn.open(server.url("none.bin"))
        finally:
            s.close()


class ArgumentsTest(unittest.TestCase):
    def test_refused_arguments_name_themselves(self):
        cases = [
            (ValueError, "url", lambda: vorn.open("mem:a\0b", data=b"x")),
            (ValueError, "url", lambda: vorn.open(URL + "\0.evil")),
            (TypeError, "url", lambda: vorn.open(None)),
            (TypeError, "url", lambda: vorn.open(URL.encode())),
            (TypeError, "url", lambda: vorn.Session().open(42)),
            (ValueError, "cache_size", lambda: vorn.open(URL, cache_size=2 ** 70)),
            (ValueError, "cache_size", lambda: vorn.open(URL, cache_size=-1)),
            (ValueError, "retries", lambda: vorn.open(URL, retries=10 ** 12)),
            (ValueError, "retries", lambda: vorn.open(URL, retries=-1)),
            (ValueError, "seek_threshold", lambda: vorn.open(URL, seek_threshold=2 ** 63)),
            (ValueError, "cache_budget", lambda: vorn.open(URL, cache_budget=2 ** 64)),
            (ValueError, "total_timeout_ms", lambda: vorn.open(URL, total_timeout_ms=2 ** 31)),
            (TypeError, "connect_timeout_ms", lambda: vorn.open(URL, connect_timeout_ms="5")),
            (TypeError, "connect_timeout_ms", lambda: vorn.open(URL, connect_timeout_ms=1.5)),
            (ValueError, "ca_file", lambda: vorn.open(URL, ca_file="/etc/ssl\0x")),
            (TypeError, "proxy", lambda: vorn.open(URL, proxy=b"http://p")),
            (ValueError, "http_version", lambda: vorn.open(URL, http_version="3")),
            (ValueError, "strategy", lambda: vorn.open(URL, strategy="fast")),
            (TypeError, "colour", lambda: vorn.Session(colour="blue")),
            (ValueError, "fault_flags", lambda: vorn.open("mem:x", data=b"x",
                                                          fault_flags=2 ** 40)),
        ]
        for error, name, call in cases:
            with self.subTest(name, error=error.__name__):
                with self.assertRaises(error) as cm:
                    call()
                self.assertIn(name, str(cm.exception))

    def test_mode_name_and_version(self):
        with vorn.open(URL) as f, vorn.open(URL, buffering=0) as raw:
            self.assertEqual((f.mode, raw.mode), ("rb", "rb"))
            self.assertEqual((f.name, raw.name), (URL, URL))
            self.assertIn(URL, repr(f))
            self.assertIn(URL, repr(raw))
        here = os.path.dirname(os.path.abspath(__file__))
        with open(os.path.join(here, os.pardir, os.pardir, "include", "vorn.h")) as h:
            version = re.search(r'#define VORN_VERSION_STRING "([^"]+)"', h.read()).group(1)
        self.assertEqual(vorn.__version__, version)


class RawFileThreadsTest(unittest.TestCase):
    ITERATIONS = 150

    def check_piece(self, piece):
        # Pieces of more than a few bytes of this payload appear once: a
        # piece found nowhere is bytes the resource does not hold.
        self.assertGreaterEqual(DATA.find(piece), 0, f"{len(piece)} bytes not in the resource")

    def test_threads_reading_while_another_closes(self):
        for strategy in ("block", "stream"):
            with self.subTest(strategy=strategy), vorn.Session(data=DATA) as s:
                for i in range(self.ITERATIONS):
                    f = s.open("mem:r", buffering=0, strategy=strategy, lazy=True)
                    pieces, failures = [], []
                    started = threading.Barrier(5)

                    def read():
                        started.wait()
                        try:
                            while True:
                                piece = f.read(7000)
                                if not piece:
                                    return
                                pieces.append(piece)
                        except ValueError:
                            return   # closed under it
                        except Exception as e:  # pragma: no cover - shown below
                            failures.append(repr(e))

                    threads = [threading.Thread(target=read) for _ in range(4)]
                    for t in threads:
                        t.start()
                    started.wait()
                    if i % 2:
                        f.close()
                    for t in threads:
                        t.join()
                    f.close()
                    self.assertEqual(failures, [])
                    for piece in pieces:
                        self.check_piece(piece)
                    if not i % 2:
                        # Nobody closed it: the pieces are the whole resource.
                        self.assertEqual(sum(map(len, pieces)), len(DATA))
                    for call in (lambda: f.read(1), lambda: f.seek(0), f.tell, f.report,
                                 f.cache_stats, lambda: f.readinto(bytearray(4))):
                        with self.assertRaises(ValueError):
                            call()


if __name__ == "__main__":
    unittest.main()
