"""dask on a distributed.LocalCluster of two worker processes reads a CSV
and a zarr array from the private nginx through vorn+http: each worker
unpickles the filesystem and builds its own session; the results equal the
local files."""
import io
import os
import unittest

import dask.array
import dask.dataframe
import distributed
import numpy
import pandas
import zarr

import vorn.fsspec  # noqa: F401  (the protocols, for this process's fsspec)

import support


def tearDownModule():
    support.stop_server()


def worker_requests():
    """The requests made by the vorn filesystems of this process."""
    total = 0
    for fs in list(vorn.fsspec.VornFileSystem._cache.values()):
        wire = fs.session.stats()["wire"]
        total += wire["requests"] if wire else 0
    return total


class DaskTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=2, processes=True,
                                               host="127.0.0.1", dashboard_address=None)
        cls.client = distributed.Client(cls.cluster)

    @classmethod
    def tearDownClass(cls):
        cls.client.close()
        cls.cluster.close()

    def test_csv_and_zarr_equal_the_local_files(self):
        server = support.server()
        lines = [f"{i},{i % 17},{i * 0.25}" for i in range(200000)]
        csv = ("id,group,value\n" + "\n".join(lines) + "\n").encode()
        url = server.put("big.csv", csv)
        want = pandas.read_csv(io.BytesIO(csv))
        frame = dask.dataframe.read_csv("vorn+" + url, blocksize=1 << 20,
                                        storage_options={"strategy": "block"})
        self.assertGreater(frame.npartitions, 2)
        got = frame.compute().reset_index(drop=True)
        pandas.testing.assert_frame_equal(got, want)
        self.assertEqual(frame.group.sum().compute(), want.group.sum())

        local = zarr.open(os.path.join(server.prefix, "www", "d.zarr"), mode="w",
                          shape=(800, 600), chunks=(200, 150), dtype="i8")
        local[:] = numpy.arange(800 * 600).reshape(800, 600)
        array = dask.array.from_zarr("vorn+" + server.url("d.zarr"))
        numpy.testing.assert_array_equal(array.compute(), local[:])
        self.assertEqual(int(array.sum().compute()), int(local[:].sum()))
        # The reads were the workers', through sessions they built.
        requests = self.client.run(worker_requests)
        self.assertEqual(len(requests), 2)
        self.assertGreater(sum(requests.values()), 0, requests)


if __name__ == "__main__":
    unittest.main()
