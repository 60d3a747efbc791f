"""Benchmarks of programs on top of vorn, against a private nginx: the zip
listing of an archive of 2,000 members by examples/archive_cat, and a
sequential read through the Python package. Prints JSON in the benchmark
executables' shape (medians of REPS runs) for bench/table.py, with the
request and byte counts from vorn's counters.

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
    """vorn_nginx_serve over a temporary directory; stops when stdin closes."""

    def __init__(self, exe):
        self.prefix = tempfile.mkdtemp(prefix="vorn_clients_bench.")
        os.mkdir(os.path.join(self.prefix, "www"))
        self.proc = subprocess.Popen([exe, self.prefix], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE)
        self.base = self.proc.stdout.readline().decode().strip()
        if not self.base.startswith("http://"):
            raise RuntimeError("vorn_nginx_serve did not start")

    def path(self, name):
        return os.path.join(self.prefix, "www", name)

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


def main():
    build = sys.argv[1]
    server = Server(os.path.join(build, "bench", "vorn_nginx_serve"))
    try:
        rows = [zip_listing(server, os.path.join(build, "examples", "archive_cat")),
                python_read(server)]
    finally:
        server.stop()
    json.dump({"benchmarks": rows}, sys.stdout)


if __name__ == "__main__":
    main()
