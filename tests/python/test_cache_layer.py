"""The cache layer under a session: on by default for http:// and https://,
off with cache_layer=False, sized by cache_budget; its counts through
cache_stats() say what it asked of the server. Each test has a session of
its own, so the counts are its own."""
import unittest

import vorn

import support

SIZE = 2 * 1024 * 1024
DATA = support.payload(SIZE, 9)


def tearDownModule():
    support.stop_server()


def read_at(f, offset, n):
    f.seek(offset)
    return f.read(n)


class CacheLayerTest(unittest.TestCase):
    # Block mode without the handle's own cache: every read is a request of
    # the handle, so only the layer can answer the repeated ones from memory.
    # Each read lies in one aligned 4 KiB block.
    TRACE = [(0, 4096), (1048576, 4096), (0, 4096), (1048576, 100)]

    def run_trace(self, url, **options):
        with vorn.Session(**options) as s, \
                s.open(url, buffering=0, strategy="block", cache_size=0, lazy=True) as f:
            for offset, n in self.TRACE:
                self.assertEqual(read_at(f, offset, n), DATA[offset:offset + n])
            self.assertEqual(f.cache_stats(), s.cache_stats())
            return f.report(), f.cache_stats()

    def test_network_reads_go_through_the_layer_by_default(self):
        url = support.server().put("layered.bin", DATA)
        report, stats = self.run_trace(url)
        self.assertEqual(report["requests"], len(self.TRACE))
        self.assertIsNotNone(stats)
        # The two repeated reads are answered from the blocks of the first two.
        self.assertEqual(stats["inner_requests"], 2)
        self.assertEqual(stats["hits"], 2)
        self.assertGreaterEqual(stats["inner_bytes"], 2 * 4096)
        self.assertEqual(stats["bytes_served"], report["bytes_fetched"])

    def test_cache_layer_false_reads_straight_from_the_transport(self):
        url = support.server().put("unlayered.bin", DATA)
        report, stats = self.run_trace(url, cache_layer=False)
        self.assertIsNone(stats)
        self.assertEqual(report["requests"], len(self.TRACE))

    def test_cache_budget(self):
        url = support.server().put("budget.bin", DATA)
        # Room for one block: the second read evicts the first one's.
        report, stats = self.run_trace(url, cache_budget=4096)
        self.assertEqual(stats["inner_requests"], len(self.TRACE))
        self.assertGreaterEqual(stats["evictions"], 1)
        with self.assertRaisesRegex(ValueError, "below one block"):
            vorn.open(url, cache_budget=100)

    def test_mem_urls_have_no_layer(self):
        with vorn.open("mem:x", data=DATA) as f:
            self.assertEqual(f.read(10), DATA[:10])
            self.assertIsNone(f.cache_stats())
        with self.assertRaisesRegex(ValueError, "cache_budget apply to http"):
            vorn.open("mem:x", data=DATA, cache_budget=1 << 20)


if __name__ == "__main__":
    unittest.main()
