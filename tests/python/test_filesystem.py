"""vorn.fsspec: pandas, zipfile and zarr through vorn+http equal the local
files; info, open (binary and text), cat_file and cat_ranges; servers that
ignore ranges give errors, never wrong bytes; storage options; the
filesystem pickled into another process; and the entry point of an
installed package."""
import io
import os
import pickle
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile

import fsspec
import numpy
import pandas
import zarr

import vorn
import vorn.fsspec

import support

DATA = support.payload(300000, 31)


def tearDownModule():
    support.stop_server()


def make_csv():
    rows = [f"{i},name {i},{i * 0.5},{'yes' if i % 3 else 'no'}" for i in range(30000)]
    return ("id,name,value,flag\n" + "\n".join(rows) + "\n").encode()


def vorn_url(url):
    return "vorn+" + url


class RoundTripsTest(unittest.TestCase):
    def test_pandas_zipfile_and_text_equal_the_local_files(self):
        server = support.server()
        csv = make_csv()
        url = server.put("table.csv", csv)
        want = pandas.read_csv(io.BytesIO(csv))
        for options in ({}, {"strategy": "block"}, {"cache_layer": False}):
            with self.subTest(options=options):
                got = pandas.read_csv(vorn_url(url), storage_options=options)
                pandas.testing.assert_frame_equal(got, want)
        with fsspec.open(vorn_url(url), "rt", encoding="utf-8", newline="") as f:
            self.assertEqual(f.read(), csv.decode())
        out = io.BytesIO()
        with zipfile.ZipFile(out, "w") as z:
            for i in range(30):
                z.writestr(f"m/{i}.bin", support.payload(20000, i), zipfile.ZIP_DEFLATED)
        zurl = server.put("a.zip", out.getvalue())
        local = zipfile.ZipFile(io.BytesIO(out.getvalue()))
        with fsspec.open(vorn_url(zurl), "rb", strategy="block") as f, zipfile.ZipFile(f) as z:
            self.assertEqual(z.namelist(), local.namelist())
            for name in local.namelist():
                self.assertEqual(z.read(name), local.read(name))

    def test_zarr_array_equals_the_local_one(self):
        server = support.server()
        local = zarr.open(os.path.join(server.prefix, "www", "a.zarr"), mode="w",
                          shape=(400, 300), chunks=(100, 75), dtype="f8")
        local[:] = numpy.random.default_rng(4).random((400, 300))
        fs = vorn.fsspec.VornFileSystem(strategy="block")
        remote = zarr.open(fs.get_mapper(server.url("a.zarr")), mode="r")
        numpy.testing.assert_array_equal(remote[:], local[:])
        numpy.testing.assert_array_equal(remote[150:160, 10:200], local[150:160, 10:200])
        remote = zarr.open(vorn_url(server.url("a.zarr")), mode="r")
        self.assertEqual(remote.shape, (400, 300))
        # 16 chunks and the metadata share the session's pool, not one connection
        # each; how many connections the pool opens depends on how many chunk
        # reads overlap, which a loaded machine changes.
        self.assertLessEqual(fs.session.stats()["wire"]["connections"], 8)


class FileSystemTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.url = support.server().put("fs.bin", DATA)
        cls.fs = vorn.fsspec.VornFileSystem()

    def test_protocols_and_paths(self):
        for protocol in ("vorn+http", "vorn+https"):
            self.assertIs(fsspec.get_filesystem_class(protocol), vorn.fsspec.VornFileSystem)
        fs, path = fsspec.core.url_to_fs(vorn_url(self.url))
        self.assertIsInstance(fs, vorn.fsspec.VornFileSystem)
        self.assertEqual(path, self.url)
        self.assertEqual(fs.unstrip_protocol(path), vorn_url(self.url))

    def test_info_size_and_missing_files(self):
        fs = self.fs
        self.assertEqual(fs.info(vorn_url(self.url)),
                         {"name": self.url, "size": len(DATA), "type": "file"})
        self.assertEqual(fs.size(self.url), len(DATA))
        self.assertTrue(fs.exists(self.url))
        missing = support.server().url("none.bin")
        self.assertFalse(fs.exists(missing))
        for call in (fs.info, fs.cat_file, fs.open, lambda p: fs.cat_ranges([p], [0], [5])):
            with self.subTest(call=getattr(call, "__name__", "cat_ranges")):
                with self.assertRaises(FileNotFoundError):
                    call(missing)

    def test_cat_file_cat_ranges_and_cat(self):
        fs = self.fs
        cases = [(None, None), (0, 10), (1000, 99999), (-500, None), (-500, -100),
                 (len(DATA) - 3, len(DATA) + 50), (5, 5)]
        for start, end in cases:
            with self.subTest(start=start, end=end):
                self.assertEqual(fs.cat_file(self.url, start, end), DATA[start:end])
        other = support.server().put("fs2.bin", DATA[::-1])
        paths = [self.url, other] * 10
        starts = [i * 13000 for i in range(20)]
        ends = [s + 7000 for s in starts]
        want = [(DATA if p == self.url else DATA[::-1])[s:e] for p, s, e in zip(paths, starts,
                                                                                 ends)]
        self.assertEqual(fs.cat_ranges(paths, starts, ends), want)
        self.assertEqual(fs.cat([self.url, other]), {self.url: DATA, other: DATA[::-1]})
        got = fs.cat([self.url, support.server().url("none.bin")], on_error="omit")
        self.assertEqual(list(got), [self.url])
        with self.assertRaises(ValueError):
            fs.cat_ranges([self.url], [0, 1], [2])

    def test_storage_options_reach_the_session(self):
        settings = {"headers": {"X-A": "1"}, "connect_timeout_ms": 5000,
                    "stall_timeout_s": 10, "total_timeout_ms": 60000, "retries": 2,
                    "retry_delay_ms": 10, "http_version": "1.1", "ca_file": "/nonexistent",
                    "insecure": True, "cache_budget": 1 << 22, "strategy": "block",
                    "cache_size": 8192, "user_agent": "test", "max_redirects": 2,
                    "no_resume": True, "max_host_connections": 2, "lazy": True}
        fs = vorn.fsspec.VornFileSystem(**settings)
        with fs.open(self.url, buffering=0) as f:
            self.assertEqual(f.read(10), DATA[:10])
            self.assertEqual(f.raw.report()["strategy"] if hasattr(f, "raw")
                             else f.report()["strategy"], 0)
        for bad, error in (({"colour": "blue"}, TypeError), ({"retries": "2"}, TypeError),
                           ({"cache_size": 2 ** 70}, ValueError),
                           ({"headers": ["bad"]}, ValueError)):
            with self.subTest(bad=bad):
                with self.assertRaises(error):
                    vorn.fsspec.VornFileSystem(**bad)

    def test_pickled_filesystem_rebuilds_its_session_in_another_process(self):
        fs = vorn.fsspec.VornFileSystem(strategy="block", headers={"X-A": "1"})
        blob = pickle.dumps(fs)
        code = ("import pickle, sys; fs = pickle.loads(sys.stdin.buffer.read()); "
                "sys.stdout.buffer.write(fs.cat_file(sys.argv[1], 100, 200))")
        r = subprocess.run([sys.executable, "-c", code, self.url], input=blob,
                           capture_output=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
        self.assertEqual(r.stdout, DATA[100:200])

    def test_errors_hide_credentials(self):
        base = support.server().base
        url = base.replace("http://", "http://user:hunter2@") + "/none.bin?token=tok3n"
        for call in (self.fs.info, self.fs.cat_file, lambda p: pandas.read_csv("vorn+" + p)):
            with self.subTest(call=getattr(call, "__name__", "read_csv")):
                with self.assertRaises(FileNotFoundError) as cm:
                    call(url)
                e = cm.exception
                for text in (str(e), repr(e), e.filename):
                    self.assertNotIn("hunter2", text)
                    self.assertNotIn("tok3n", text)


class IgnoredRangesTest(unittest.TestCase):
    """Servers answering a range request with the whole resource."""

    @classmethod
    def setUpClass(cls):
        cls.server = support.LyingServer()
        cls.server.put("d", DATA)
        cls.fs = vorn.fsspec.VornFileSystem(retries=0)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def test_every_path_fails_rather_than_give_wrong_bytes(self):
        def file_read(url, **options):
            with vorn.open(url, **options) as f:
                f.seek(100000)
                return f.read(1000)

        def fsspec_read(url):
            with fsspec.open(vorn_url(url), "rb") as f:
                f.seek(100000)
                return f.read(1000)

        paths = {
            "open stream": lambda u: file_read(u, strategy="stream"),
            "open block": lambda u: file_read(u, strategy="block"),
            "open no layer": lambda u: file_read(u, strategy="block", cache_layer=False),
            "fsspec.open": fsspec_read,
            "cat_file": lambda u: self.fs.cat_file(u, 100000, 101000),
            "cat_ranges": lambda u: self.fs.cat_ranges([u, u], [100000, 5], [101000, 10])[0],
            "session": lambda u: vorn.Session().cat_ranges(u, [(100000, 101000)])[0],
        }
        for mode in support.LyingServer.MODES:
            for label, read in paths.items():
                with self.subTest(mode=mode, path=label):
                    with self.assertRaises(vorn.Error):
                        got = read(self.server.url(mode, "d"))
                        self.assertEqual(got, DATA[100000:101000], "wrong bytes")
        # The honest answer to the same reads.
        for label, read in paths.items():
            with self.subTest(mode="honest", path=label):
                self.assertEqual(read(self.server.url("honest", "d")), DATA[100000:101000])


class InstalledPackageTest(unittest.TestCase):
    def test_pip_install_registers_the_protocols(self):
        url = support.server().put("installed.bin", DATA)
        here = os.path.dirname(os.path.abspath(__file__))
        source = os.path.join(here, os.pardir, os.pardir, "python")
        with tempfile.TemporaryDirectory(prefix="vorn_venv.") as tmp:
            # A copy: the build leaves its files beside the sources.
            shutil.copytree(source, os.path.join(tmp, "src"),
                            ignore=shutil.ignore_patterns("build", "*.egg-info", "__pycache__"))
            venv = os.path.join(tmp, "venv")
            subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", venv],
                           check=True, timeout=120)
            python = os.path.join(venv, "bin", "python")
            r = subprocess.run([python, "-m", "pip", "install", "-q", "--no-index",
                                "--no-build-isolation", os.path.join(tmp, "src")],
                               capture_output=True, timeout=300, cwd=tmp)
            self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
            env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
            code = ("import sys, fsspec\n"
                    "with fsspec.open('vorn+' + sys.argv[1]) as f:\n"
                    "    f.seek(1000); sys.stdout.buffer.write(f.read(50))\n"
                    "import vorn; print(vorn.__file__, file=sys.stderr)\n")
            r = subprocess.run([python, "-c", code, url], capture_output=True, timeout=120,
                               env=env, cwd=tmp)
            self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
            self.assertEqual(r.stdout, DATA[1000:1050])
            self.assertTrue(r.stderr.decode().startswith(venv), r.stderr)


if __name__ == "__main__":
    unittest.main()
