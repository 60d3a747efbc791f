"""Failures reach Python as vorn.Error (an OSError) with vorn's code and
message, never as wrong bytes: every fault flag of the simulated transport
under a sequential read and under zipfile, failures over nginx, and bad
arguments."""
import errno
import io
import socket
import unittest
import zipfile

import vorn

import support

DATA = support.payload(600000, 5)


def tearDownModule():
    support.stop_server()


def zip_bytes():
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as z:
        for i in range(5):
            z.writestr(f"m{i}.bin", support.payload(90000, 50 + i), zipfile.ZIP_STORED)
    return out.getvalue()


SUCCEEDS, FAILS, EITHER, SHORTER = "succeeds", "fails", "either", "shorter"
# Flags that leave the bytes intact must succeed; flags that make every
# request fail must fail, with the error class given. A server that says
# the resource ends early is believed: reads may then end early, but every
# byte delivered is the one at its position.
FAULTS = [
    ("trickle", vorn.FAKE_TRICKLE, SUCCEEDS, None),
    ("no_accept_ranges", vorn.FAKE_NO_ACCEPT_RANGES, SUCCEEDS, None),
    ("truncate", vorn.FAKE_TRUNCATE, EITHER, None),
    ("short_entity_length", vorn.FAKE_SHORT_ENTITY_LENGTH, SHORTER, None),
    ("wrong_entity_length", vorn.FAKE_WRONG_ENTITY_LENGTH, EITHER, None),
    ("unknown_length", vorn.FAKE_UNKNOWN_LENGTH, EITHER, None),
    ("ignore_range", vorn.FAKE_IGNORE_RANGE, EITHER, None),
    ("ignore_range_advertised", vorn.FAKE_IGNORE_RANGE_ADVERTISED, EITHER, None),
    ("always_416", vorn.FAKE_ALWAYS_416, FAILS, vorn.Error),
    ("not_found", vorn.FAKE_NOT_FOUND, FAILS, vorn.NotFoundError),
    ("timeout", vorn.FAKE_TIMEOUT, FAILS, vorn.TimedOutError),
    ("dns_fail", vorn.FAKE_DNS_FAIL, FAILS, vorn.HostNotFoundError),
    ("refused", vorn.FAKE_REFUSED, FAILS, vorn.RefusedError),
]

# Read patterns, each giving (offset, bytes read there) pieces.


def read_all(f):
    return [(0, f.read())]


def read_in_pieces(f):
    """Reads of 70000 bytes to the end (a raw read may return fewer)."""
    pieces = []
    while not pieces or pieces[-1][1]:
        pieces.append((f.tell(), f.read(70000)))
    return pieces


def read_backwards(f):
    """The last quarter first, then the rest: a backward seek on the way."""
    quarter = len(DATA) * 3 // 4
    return [(f.seek(quarter), f.read()), (f.seek(0), f.read(quarter))]


class FaultsTest(unittest.TestCase):
    def check_error(self, label, expect, error_class, e):
        self.assertNotEqual(expect, SUCCEEDS, f"{label}: {e!r}")
        self.assertIsInstance(e, OSError)
        self.assertIsInstance(e, error_class or vorn.Error)
        self.assertIn(e.code, range(1, 15))
        self.assertTrue(e.message and e.name, label)
        self.assertEqual(e.strerror, f"{e.name}: {e.message}")

    def test_reads_fail_or_give_the_right_bytes(self):
        for name, flags, expect, error_class in FAULTS:
            for strategy in ("stream", "block"):
                for buffering in (0, -1):
                    for how in (read_all, read_in_pieces, read_backwards):
                        label = f"{name}, {strategy}, buffering {buffering}, {how.__name__}"
                        with self.subTest(label):
                            try:
                                with vorn.open("mem:d", data=DATA, fault_flags=flags,
                                               strategy=strategy, buffering=buffering) as f:
                                    pieces = how(f)
                            except vorn.Error as e:
                                self.check_error(label, expect, error_class, e)
                                continue
                            self.assertNotEqual(expect, FAILS, f"{label}: no error")
                            for offset, piece in pieces:
                                self.assertTrue(piece == DATA[offset:offset + len(piece)],
                                                f"{label}: wrong bytes at {offset}")
                            if expect != SHORTER:
                                self.assertEqual(b"".join(p for _, p in sorted(pieces)), DATA,
                                                 f"{label}: bytes missing without an error")

    def test_zipfile_fails_or_gives_the_right_members(self):
        data = zip_bytes()
        local = zipfile.ZipFile(io.BytesIO(data))
        want = {n: local.read(n) for n in local.namelist()}
        for name, flags, expect, error_class in FAULTS:
            for strategy in ("stream", "block"):
                label = f"{name}, {strategy}"
                with self.subTest(label):
                    try:
                        with vorn.open("mem:z.zip", data=data, fault_flags=flags,
                                       strategy=strategy) as f:
                            z = zipfile.ZipFile(f)
                            got = {n: z.read(n) for n in z.namelist()}
                    except vorn.Error as e:
                        self.check_error(label, expect, error_class, e)
                        continue
                    except zipfile.BadZipFile as e:
                        # zipfile turns an OSError of its first seeks into
                        # "not a zip file", and a wrong length makes the end
                        # record unfindable: a failure all the same.
                        self.assertNotEqual(expect, SUCCEEDS, f"{label}: {e!r}")
                        continue
                    self.assertNotEqual(expect, FAILS, f"{label}: no error")
                    self.assertTrue(got == want, f"{label}: wrong members without an error")

    def test_not_found_is_a_file_not_found_error(self):
        with self.assertRaises(FileNotFoundError) as cm:
            with vorn.open("mem:gone", data=DATA, fault_flags=vorn.FAKE_NOT_FOUND) as f:
                f.read(1)
        e = cm.exception
        self.assertEqual((e.code, e.name, e.errno, e.filename), (4, "not_found", errno.ENOENT,
                                                                  "mem:gone"))
        self.assertIn("404", e.message)


class NetworkFailuresTest(unittest.TestCase):
    def test_missing_refused_and_cut_resources(self):
        server = support.server()
        with self.assertRaises(vorn.NotFoundError):
            with vorn.open(server.url("none.bin")) as f:
                f.read(1)
        with self.assertRaises(vorn.NotFoundError):
            with vorn.open(server.url("none.bin"), strategy="block") as f:
                f.seek(0, io.SEEK_END)
        # A port bound but not listening refuses connections.
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        try:
            url = f"http://127.0.0.1:{s.getsockname()[1]}/x"
            with self.assertRaises(vorn.RefusedError) as cm:
                with vorn.open(url, retries=0) as f:
                    f.read(1)
            self.assertIsInstance(cm.exception, ConnectionRefusedError)
            self.assertEqual(cm.exception.errno, errno.ECONNREFUSED)
        finally:
            s.close()


class ArgumentsTest(unittest.TestCase):
    def test_bad_arguments(self):
        cases = [
            (ValueError, lambda: vorn.open("mem:x", "r", data=b"x")),
            (ValueError, lambda: vorn.open("mem:x", "wb", data=b"x")),
            (ValueError, lambda: vorn.open("mem:x", data=b"x", strategy="fast")),
            (ValueError, lambda: vorn.open("mem:x")),
            (ValueError, lambda: vorn.open("mem:x", data=b"x", proxy="http://p")),
            (ValueError, lambda: vorn.open("http://127.0.0.1:1/x", data=b"x")),
            (ValueError, lambda: vorn.open("ftp://127.0.0.1/x")),
            (TypeError, lambda: vorn.open("mem:x", data=b"x", headers="A: b")),
            (TypeError, lambda: vorn.open("mem:x", data=b"x", colour="blue")),
            (vorn.Error, lambda: vorn.open("mem:x", data=b"x", cache_size=1 << 40)),
        ]
        for i, (error, call) in enumerate(cases):
            with self.subTest(i):
                with self.assertRaises(error):
                    call()
        with vorn.open("mem:x", data=b"abc", buffering=0) as f:
            with self.assertRaises(ValueError):
                f.seek(0, 3)
            with self.assertRaises(vorn.Error) as cm:
                f.seek(-1)
            self.assertEqual((cm.exception.code, cm.exception.errno), (9, errno.EINVAL))
            self.assertEqual(f.read(), b"abc")   # the handle is still usable

    def test_settings_reach_the_handle(self):
        with vorn.open("mem:x", data=DATA, strategy="block", cache_size=16384,
                       buffering=0, lazy=True) as f:
            f.read(10)
            r = f.report()
        self.assertEqual(r["strategy"], 0)
        self.assertEqual(r["bytes_fetched"], 16384)
        with vorn.open("mem:x", data=DATA, seek_threshold=0, buffering=0, lazy=True) as f:
            f.read(10)
            f.seek(20)   # with no threshold, even a short skip reopens
            f.read(10)
            self.assertEqual(f.report()["requests"], 2)
        # Header lines stay alive as long as the handle that sends them.
        with vorn.open(support.server().put("h.bin", DATA), headers=["X-Test: python"],
                       strategy="block") as f:
            self.assertEqual(f.read(), DATA)


if __name__ == "__main__":
    unittest.main()
