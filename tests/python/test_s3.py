"""s3:// URLs from Python: a Session with the s3_* settings and fsspec's
vorn+s3:// read objects of the S3-compatible test store (tests/s3/s3_server.py,
which checks every signature with botocore), a refused key raises an OSError
naming the store's code, and no secret shows in any exception."""
import os
import subprocess
import sys
import tempfile
import unittest

import fsspec

import vorn
import vorn.fsspec  # noqa: F401  registers vorn+s3 without the entry point

from support import payload

SERVER = os.path.join(os.path.dirname(__file__), "..", "s3", "s3_server.py")
KEY_ID, SECRET = "AKIDPYTHON00000001", "py-secret/K+9z"
TEMP_ID, TEMP_SECRET, TOKEN = "ASIAPYTHON00000001", "py-temp/7Q", "FwoGZXIvYXdzEJr-py-token"
SECRETS = (SECRET, TEMP_SECRET, TOKEN, KEY_ID, TEMP_ID, "py-wrong/0")


class S3Test(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory(prefix="vorn_py_s3.")
        cls.data = payload(200000, 31)
        path = os.path.join(cls.dir.name, "obj.bin")
        with open(path, "wb") as f:
            f.write(cls.data)
        cls.server = subprocess.Popen(
            [sys.executable, SERVER, "--key", f"{KEY_ID}:{SECRET}",
             "--key", f"{TEMP_ID}:{TEMP_SECRET}:{TOKEN}", "--object", f"bkt/dir/obj.bin={path}"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        line = cls.server.stdout.readline().decode()
        if not line.startswith("PORTS "):
            raise RuntimeError("the store did not start: " +
                               cls.server.communicate(timeout=30)[1].decode(errors="replace"))
        cls.endpoint = "http://127.0.0.1:" + line.split()[1]

    @classmethod
    def tearDownClass(cls):
        cls.server.stdin.close()
        cls.server.wait(timeout=30)
        cls.dir.cleanup()

    def keys(self, **more):
        settings = {"s3_key_id": KEY_ID, "s3_secret": SECRET, "s3_endpoint": self.endpoint,
                    "s3_path_style": True}
        settings.update(more)
        return settings

    def test_sessions_and_fsspec_read_the_object(self):
        rows = [
            ("session, stream", lambda: vorn.Session(**self.keys()), {"strategy": "stream"}),
            ("session, block, no layer",
             lambda: vorn.Session(cache_layer=False, **self.keys()), {"strategy": "block"}),
            ("session token",
             lambda: vorn.Session(**self.keys(s3_key_id=TEMP_ID, s3_secret=TEMP_SECRET,
                                              s3_token=TOKEN)), {}),
        ]
        for name, make, handle in rows:
            with self.subTest(name), make() as s:
                with s.open("s3://bkt/dir/obj.bin", **handle) as f:
                    self.assertEqual(f.read(), self.data)
                    f.seek(123456)
                    self.assertEqual(f.read(100), self.data[123456:123556])
        with fsspec.open("vorn+s3://bkt/dir/obj.bin", "rb", **self.keys()) as f:
            self.assertEqual(f.read(), self.data)
        fs = fsspec.filesystem("vorn+s3", **self.keys())
        self.assertEqual(fs.info("vorn+s3://bkt/dir/obj.bin")["size"], len(self.data))
        self.assertEqual(fs.cat_file("vorn+s3://bkt/dir/obj.bin", 10, 20), self.data[10:20])

    def test_refusals_raise_named_errors_without_secrets(self):
        rows = [
            ("wrong secret", self.keys(s3_secret="py-wrong/0"), "s3://bkt/dir/obj.bin",
             OSError, "SignatureDoesNotMatch"),
            ("token missing", self.keys(s3_key_id=TEMP_ID, s3_secret=TEMP_SECRET),
             "s3://bkt/dir/obj.bin", OSError, "InvalidToken"),
            ("no keys", {"s3_endpoint": self.endpoint}, "s3://bkt/dir/obj.bin", OSError,
             "need an access key id"),
            ("missing key", self.keys(), "s3://bkt/no/such.bin", FileNotFoundError, "404"),
        ]
        for name, settings, url, kind, says in rows:
            with self.subTest(name), vorn.Session(**settings) as s:
                with self.assertRaises(kind) as caught:
                    with s.open(url) as f:
                        f.read()
                text = str(caught.exception) + repr(caught.exception)
                self.assertIn(says, text)
                for secret in SECRETS:
                    self.assertNotIn(secret, text)

    def test_settings_are_checked(self):
        with self.assertRaises(TypeError):
            vorn.Session(s3_secret=42)
        with self.assertRaises(ValueError):
            vorn.Session(s3_secret="a\0b")


if __name__ == "__main__":
    unittest.main()
