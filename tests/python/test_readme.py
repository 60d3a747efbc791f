"""The README's Python examples run as written, against the private nginx
serving the files they name, and name no interpreter version."""
import io
import os
import re
import subprocess
import sys
import unittest
import zipfile

import numpy
import zarr

import support

HERE = os.path.dirname(os.path.abspath(__file__))
README = os.path.join(HERE, os.pardir, os.pardir, "README.md")


def python_section():
    with open(README, encoding="utf-8") as f:
        text = f.read()
    start = text.index("\n## Python\n")
    end = text.index("\n## ", start + 1)
    return text[start:end]


def tearDownModule():
    support.stop_server()


class ReadmeTest(unittest.TestCase):
    def test_no_interpreter_version(self):
        self.assertIsNone(re.search(r"python3\.\d", python_section()))

    def test_examples_run(self):
        server = support.server()
        www = os.path.join(server.prefix, "www")
        os.makedirs(os.path.join(www, "data"), exist_ok=True)
        with open(os.path.join(www, "data", "table.csv"), "w") as f:
            f.write("a,b\n" + "".join(f"{i},{i * 2}\n" for i in range(5000)))
        out = io.BytesIO()
        with zipfile.ZipFile(out, "w") as z:
            z.writestr("one.txt", "one")
        with open(os.path.join(www, "data", "archive.zip"), "wb") as f:
            f.write(out.getvalue())
        array = zarr.open(os.path.join(www, "data", "array.zarr"), mode="w", shape=(20, 20),
                          chunks=(10, 10), dtype="i4")
        array[:] = numpy.arange(400).reshape(20, 20)
        examples = re.findall(r"```python\n(.*?)```", python_section(), re.S)
        self.assertEqual(len(examples), 3)
        for i, code in enumerate(examples):
            with self.subTest(example=i):
                # The examples name https://example.org; nginx serves plain HTTP.
                code = code.replace("vorn+https://example.org", "vorn+" + server.base)
                code = code.replace("https://example.org", server.base)
                code = code.replace("LocalCluster(", "LocalCluster(dashboard_address=None, "
                                    "host='127.0.0.1', ")
                # The package's registration, as the entry point makes it
                # when installed; here it runs from the source tree.
                code = "import vorn.fsspec\n" + code
                r = subprocess.run([sys.executable, "-c", code], capture_output=True,
                                   timeout=240, cwd=HERE)
                self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace")[-3000:])
                self.assertTrue(r.stdout.strip(), "the example printed nothing")


if __name__ == "__main__":
    unittest.main()
