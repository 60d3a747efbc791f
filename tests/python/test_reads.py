"""Reads, seeks and tells on a vorn file equal those on the local bytes
(io.BytesIO), raw and buffered, in both modes, over the simulated transport
and over nginx."""
import io
import random
import unittest

import vorn

import support

SIZE = 3 * 1024 * 1024 + 777   # crosses the 1 MiB seek threshold both ways
DATA = support.payload(SIZE, 1)


def tearDownModule():
    support.stop_server()


_served = []


def sources():
    """(label, url, open keyword arguments) of the same bytes. The file is
    written once: written again it would be another version to the shared
    session's transport, which refuses to mix versions."""
    if not _served:
        _served.append(support.server().put("data.bin", DATA))
    yield "mem", "mem:data.bin", {"data": DATA}
    yield "nginx", _served[0], {}


def settings():
    for strategy in ("stream", "block"):
        for buffering in (0, -1, 65536):
            yield {"strategy": strategy, "buffering": buffering}


def random_walk(seed, steps):
    """Operations as (name, argument...) tuples: reads of all sizes, seeks
    in the three bases (backward, short and long forward, past the end),
    tells, readinto, and a read to the end."""
    rng = random.Random(seed)
    ops = []
    for _ in range(steps):
        kind = rng.choice(["read", "read", "readinto", "seek", "seek_cur", "seek_end", "tell"])
        if kind in ("read", "readinto"):
            ops.append((kind, rng.choice([0, 1, 7, 4096, 8192, 65536, 300000])))
        elif kind == "seek":
            ops.append((kind, rng.randrange(0, SIZE + 5000)))
        elif kind == "seek_cur":
            ops.append((kind, rng.randrange(-200000, 2000000)))
        elif kind == "seek_end":
            ops.append((kind, -rng.randrange(0, SIZE)))
        else:
            ops.append((kind,))
    ops.append(("seek", SIZE - 100000))
    ops.append(("read", -1))
    ops.append(("read", 10))
    return ops


def perform(f, op):
    kind = op[0]
    if kind == "read":
        return f.read(op[1])
    if kind == "readinto":
        buf = bytearray(op[1])
        n = f.readinto(memoryview(buf))
        return bytes(buf[:n])
    if kind == "seek":
        return f.seek(op[1])
    if kind == "seek_cur":
        target = f.tell() + op[1]
        return f.seek(op[1], io.SEEK_CUR) if target >= 0 else f.tell()
    if kind == "seek_end":
        return f.seek(op[1], io.SEEK_END)
    return f.tell()


class ReadsTest(unittest.TestCase):
    def test_random_walks_equal_the_local_bytes(self):
        ops = random_walk(7, 120)
        for label, url, extra in sources():
            for s in settings():
                with self.subTest(source=label, **s):
                    local = io.BytesIO(DATA)
                    with vorn.open(url, **extra, **s) as f:
                        for i, op in enumerate(ops):
                            want = perform(local, op)
                            got = perform(f, op)
                            if got != want:
                                self.fail(f"step {i} {op}: "
                                          f"{len(got) if isinstance(got, bytes) else got} vs "
                                          f"{len(want) if isinstance(want, bytes) else want}")

    def test_whole_reads_and_the_file_interface(self):
        for label, url, extra in sources():
            with self.subTest(source=label):
                with vorn.open(url, **extra) as f:
                    self.assertIsInstance(f, io.BufferedReader)
                    self.assertTrue(f.readable() and f.seekable())
                    self.assertFalse(f.writable())
                    self.assertEqual(f.read(), DATA)
                    self.assertEqual(f.read(), b"")
                    self.assertEqual(f.tell(), SIZE)
                    self.assertEqual(f.seek(0, io.SEEK_END), SIZE)
                    self.assertEqual(f.seek(-5, io.SEEK_END), SIZE - 5)
                    self.assertEqual(f.read(), DATA[-5:])
                    self.assertEqual(f.seek(SIZE + 10), SIZE + 10)
                    self.assertEqual(f.read(10), b"")
                self.assertTrue(f.closed)
                with self.assertRaises(ValueError):
                    f.read(1)
                raw = vorn.open(url, buffering=0, **extra)
                self.assertIsInstance(raw, io.RawIOBase)
                self.assertIsInstance(raw, vorn.RawFile)
                self.assertEqual(raw.readall(), DATA)
                raw.close()
                raw.close()   # twice is harmless
                with self.assertRaises(ValueError):
                    raw.seek(0)

    def test_report_counts_the_traffic(self):
        for label, url, extra in sources():
            with self.subTest(source=label):
                # lazy: no length probe at open, so every request is a read's.
                with vorn.open(url, buffering=0, lazy=True, **extra) as f:
                    self.assertEqual(f.read(1000000), DATA[:1000000])
                    r = f.report()
                self.assertEqual(r["url"], url)
                self.assertEqual(r["requests"], 1)
                self.assertEqual(r["bytes_delivered"], 1000000)
                self.assertEqual(r["length"], SIZE)
                self.assertEqual(r["last_error_name"], "ok")
                with vorn.open(url, strategy="block", cache_size=4096, lazy=True, **extra) as f:
                    f.seek(100000)
                    self.assertEqual(f.read(10), DATA[100000:100010])
                    r = f.report()
                self.assertEqual(r["strategy"], 0)
                self.assertEqual(r["requests"], 1)
                self.assertLessEqual(r["bytes_fetched"], 8192)
                # Without lazy, open makes the one request of the length probe.
                with vorn.open(url, buffering=0, **extra) as f:
                    self.assertEqual(f.report()["requests"], 1)
                    self.assertEqual(f.report()["length"], SIZE)


if __name__ == "__main__":
    unittest.main()
