"""The package's ctypes structures match the C records they mirror, field
for field: sizes and offsets as the compiler lays them out (printed by
vorn_python_layouts, built from the installed headers)."""
import ctypes
import json
import os
import subprocess
import unittest

from vorn import _native

MIRRORS = {
    "vorn_curl_options": _native.CurlOptions,
    "vorn_cache_options": _native.CacheOptions,
    "vorn_cache_counts": _native.CacheCounts,
    "vorn_cache_range": _native.CacheRange,
    "vorn_curl_counts": _native.CurlCounts,
    "vorn_stack_options": _native.StackOptions,
    "vorn_stack_counts": _native.StackCounts,
    "vorn_curl_sigv4": _native.CurlSigv4,
}


class LayoutsTest(unittest.TestCase):
    def test_mirrors_match_the_c_records(self):
        out = subprocess.run([os.environ["VORN_PYTHON_LAYOUTS"]], capture_output=True,
                             check=True, timeout=60).stdout
        layouts = json.loads(out)
        self.assertEqual(set(layouts), set(MIRRORS))
        for name, mirror in MIRRORS.items():
            with self.subTest(name):
                c = layouts[name]
                fields = {f[0]: getattr(mirror, f[0]).offset for f in mirror._fields_}
                self.assertEqual(fields, c["fields"])
                self.assertEqual(ctypes.sizeof(mirror), c["size"])


if __name__ == "__main__":
    unittest.main()
