"""Benchmarks of programs on top of vorn, against a private nginx: the zip
listing of an archive of 2,000 members by examples/archive_cat, a
sequential read through the Python package, and a zarr array of 16 chunks
and a pandas.read_csv through vorn.fsspec beside fsspec's own
HTTPFileSystem on the same server in the same run. Prints JSON in the
benchmark executables' shape (medians of REPS runs) for bench/table.py,
with the request and byte counts from vorn's counters, and for the fsspec
rows the requests and connections of nginx's access log.

Usage: clients_bench.py BUILD_DIR   (vorn importable, VORN_LIBRARY_DIR set)
"""
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import zipfile

import vorn

REPS = 3
MEMBERS = 2000
MEMBER_SIZE = 32 * 1024
READ_SIZE = 64 * 1024 * 1024
READ_CALL = 64 * 1024      # shutil.copyfileobj's read size on Linux


class Server:
    """vorn_nginx_serve over a temporary directory, with an access log;
    stops when stdin closes."""

    def __init__(self, exe):
        self.prefix = tempfile.mkdtemp(prefix="vorn_clients_bench.")
        os.mkdir(os.path.join(self.prefix, "www"))
        self.log = os.path.join(self.prefix, "access.log")
        self.proc = subprocess.Popen([exe, self.prefix, self.log], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE)
        self.base = self.proc.stdout.readline().decode().strip()
        if not self.base.startswith("http://"):
            raise RuntimeError("vorn_nginx_serve did not start")

    def path(self, name):
        return os.path.join(self.prefix, "www", name)

    def log_lines(self):
        """The access log's lines so far: (connection, status, bytes, uri)."""
        with open(self.log) as f:
            return [line.split(" ", 4) for line in f.read().splitlines()]

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait()
        shutil.rmtree(self.prefix, ignore_errors=True)


def zip_listing(server, archive_cat):
    with zipfile.ZipFile(server.path("many.zip"), "w") as z:
        for i in range(MEMBERS):
            z.writestr(f"dir{i % 20}/member-{i:04d}.bin", os.urandom(MEMBER_SIZE))
    size = os.path.getsize(server.path("many.zip"))
    stats = re.compile(rb"fetched (\d+) of (\d+) bytes in (\d+) requests")
    times, counts = [], None
    for _ in range(REPS):
        start = time.perf_counter()
        r = subprocess.run([archive_cat, f"{server.base}/many.zip"], capture_output=True,
                           check=True)
        times.append(time.perf_counter() - start)
        if r.stdout.count(b"\n") != MEMBERS:
            raise RuntimeError("archive_cat listed a different number of members")
        counts = stats.search(r.stderr).groups()
    return {"name": "CL_ZipList2000", "real_time": statistics.median(times) * 1e3,
            "time_unit": "ms", "requests": int(counts[2]), "bytes_fetched": int(counts[0]),
            "archive_bytes": size}


def python_read(server):
    with open(server.path("seq.bin"), "wb") as f:
        f.write(os.urandom(READ_SIZE))
    url = f"{server.base}/seq.bin"
    times, report = [], None
    for _ in range(REPS):
        start = time.perf_counter()
        with vorn.open(url) as f:
            total = 0
            while True:
                n = len(f.read(READ_CALL))
                if n == 0:
                    break
                total += n
            report = f.report()
        times.append(time.perf_counter() - start)
        if total != READ_SIZE:
            raise RuntimeError("the Python read came out short")
    t = statistics.median(times)
    return {"name": "PY_SequentialRead64MiB", "real_time": t * 1e3, "time_unit": "ms",
            "bytes_per_second": READ_SIZE / t, "requests": report["requests"],
            "bytes_fetched": report["bytes_fetched"]}


def counted(server, run):
    """Runs run() REPS times: the median time, and the requests and
    connections of the last run from nginx's log."""
    times = []
    for _ in range(REPS):
        before = len(server.log_lines())
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
        lines = server.log_lines()[before:]
    return {"real_time": statistics.median(times) * 1e3, "time_unit": "ms",
            "requests": len(lines), "connections": len({line[0] for line in lines}),
            "bytes_sent": sum(int(line[3]) for line in lines)}


def fsspec_rows(server):
    """The same zarr array (16 chunks) and CSV read through vorn.fsspec and
    through fsspec's HTTPFileSystem, a new filesystem each run."""
    import fsspec
    import numpy
    import pandas
    import zarr

    import vorn.fsspec

    array = zarr.open(server.path("a.zarr"), mode="w", shape=(2048, 2048), chunks=(512, 512),
                      dtype="f8", compressor=None)
    array[:] = numpy.random.default_rng(1).random((2048, 2048))
    want_sum = float(array[:].sum())
    lines = [f"{i},{i % 97},{i * 0.125},name {i}" for i in range(400000)]
    with open(server.path("t.csv"), "w") as f:
        f.write("id,group,value,name\n" + "\n".join(lines) + "\n")
    csv_rows = len(lines)

    filesystems = {
        "vorn": lambda: vorn.fsspec.VornFileSystem(skip_instance_cache=True),
        "fsspecHTTP": lambda: fsspec.filesystem("http", skip_instance_cache=True),
    }
    rows = []
    for label, make in filesystems.items():
        def read_zarr():
            fs = make()
            got = zarr.open(fs.get_mapper(f"{server.base}/a.zarr"), mode="r")[:]
            if float(got.sum()) != want_sum:
                raise RuntimeError(f"{label}: the zarr array came out different")

        def read_csv():
            with make().open(f"{server.base}/t.csv", "rb") as f:
                if len(pandas.read_csv(f)) != csv_rows:
                    raise RuntimeError(f"{label}: the CSV came out different")

        rows.append(dict(name=f"PY_Zarr16Chunks_{label}", **counted(server, read_zarr)))
        rows.append(dict(name=f"PY_ReadCsv_{label}", **counted(server, read_csv)))
    return rows


def main():
    build = sys.argv[1]
    server = Server(os.path.join(build, "bench", "vorn_nginx_serve"))
    try:
        rows = [zip_listing(server, os.path.join(build, "examples", "archive_cat")),
                python_read(server)] + fsspec_rows(server)
    finally:
        server.stop()
    json.dump({"benchmarks": rows}, sys.stdout)


if __name__ == "__main__":
    main()
