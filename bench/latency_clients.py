"""Programs over the simulated link of bench/latency: a zip of 2,000 members
listed by examples/archive_cat and by examples/zip_list (their defaults, and
each in its other mode: archive_cat in stream mode, zip_list in block mode)
beside GDAL's /vsizip//vsicurl/ opening a member (which reads the whole
central directory), and an SQLite count(*) over an index of an ~80 MB
database through the vorn VFS (its defaults) beside GDAL's SQLite driver over
/vsicurl/, and a full scan of the same database (a sum over a column
no index holds) through the VFS beside curl fetching the whole file in one
request. nginx runs in the server namespace, every program in the client
namespace; requests, connections and body bytes come from nginx's log.

Prints one JSON object: {"rtt_ms": R, "clients": [rows]}, one row per
workload, program and repetition, for bench/latency_table.py.

Usage: latency_clients.py BUILD DATA_DIR SERVER_NS CLIENT_NS ADDRESS RTT REPS
(root; the namespaces are bench/wan_link.sh's)
"""
import json
import os
import random
import sqlite3
import subprocess
import sys
import time
import zipfile

from index_database import make_database
from private_nginx import Nginx

PORT = 8090
MEMBERS = 2000
MEMBER_SIZE = 32 * 1024
DB_ROWS = 280000
RUN_LIMIT_S = 240  # each program run
COUNT_SQL = "SELECT count(*) FROM items"
SCAN_SQL = "SELECT sum(length(body)) FROM items"


def make_zip(path):
    rnd = random.Random(11)
    with zipfile.ZipFile(path + ".part", "w") as z:
        for i in range(MEMBERS):
            z.writestr(f"dir{i % 20}/member-{i:04d}.bin", rnd.randbytes(MEMBER_SIZE))
        # A tiny raster last, for GDAL to open through /vsizip/.
        z.writestr("grid.asc", "ncols 2\nnrows 2\nxllcorner 0\nyllcorner 0\ncellsize 1\n"
                   "1 2\n3 4\n")
    os.rename(path + ".part", path)


def make_db(path):
    make_database(path + ".part", DB_ROWS)
    os.rename(path + ".part", path)


class Runner:
    def __init__(self, server, client_ns, rtt, env):
        self.server, self.client_ns, self.rtt, self.env = server, client_ns, rtt, env
        self.rows = []

    def run(self, workload, program, rep, argv, check):
        """Runs argv in the client namespace; a row with its time and what
        nginx logged for it. check(stdout) returns an error text or None."""
        before = len(self.server.lines())
        row = {"workload": workload, "program": program, "rep": rep}
        start = time.perf_counter()
        try:
            r = subprocess.run(["ip", "netns", "exec", self.client_ns] + argv, env=self.env,
                               capture_output=True, timeout=RUN_LIMIT_S)
            row["seconds"] = time.perf_counter() - start
            if r.returncode != 0:
                row["error"] = f"exit {r.returncode}: {r.stderr.decode(errors='replace')[-300:]}"
            else:
                err = check(r.stdout)
                if err:
                    row["error"] = err
        except subprocess.TimeoutExpired:
            row["seconds"] = time.perf_counter() - start
            row["error"] = f"stopped after {RUN_LIMIT_S} s"
        # nginx logs a request once its answer is out; a dropped transfer when
        # it notices, which a few round trips leave time for.
        time.sleep(0.2 + 3 * self.rtt / 1e3)
        mine = [line.split() for line in self.server.lines()[before:]]
        row["requests"] = len(mine)
        row["connections"] = len({m[0] for m in mine})
        row["body_bytes"] = sum(int(m[2]) for m in mine)
        self.rows.append(row)
        sys.stderr.write(f"latency_clients: {rtt_text(self.rtt)} {workload} {program}: "
                         f"{row['seconds']:.2f} s, {row['requests']} requests"
                         f"{' (' + row['error'] + ')' if 'error' in row else ''}\n")


def rtt_text(rtt):
    return f"{rtt:g} ms"


def main():
    build, data, server_ns, client_ns, address = sys.argv[1:6]
    rtt, reps = float(sys.argv[6]), int(sys.argv[7])
    build = os.path.abspath(build)
    www = os.path.join(data, "clients")
    os.makedirs(www, exist_ok=True)
    zip_path, db_path = os.path.join(www, "many.zip"), os.path.join(www, "index.db")
    if not os.path.exists(zip_path):
        make_zip(zip_path)
    if not os.path.exists(db_path):
        make_db(db_path)
    with sqlite3.connect(db_path) as db:
        want_count = db.execute(COUNT_SQL).fetchone()[0]
        want_sum = db.execute(SCAN_SQL).fetchone()[0]

    env = dict(os.environ, GDAL_DISABLE_READDIR_ON_OPEN="EMPTY_DIR")
    server = Nginx(www, [f"{address}:{PORT}"], ["ip", "netns", "exec", server_ns])
    try:
        runner = Runner(server, client_ns, rtt, env)
        url = f"{server.base}/many.zip"

        def listed(out):
            n = out.count(b"\n")
            return None if n == MEMBERS + 1 else f"listed {n} members"

        def gdal_opened(out):
            return None if b"Size is 2, 2" in out else "gdalinfo did not read the member"

        def answered(want):
            def check(out):
                got = out.split()[-1:] if out.split() else []
                return None if got == [str(want).encode()] else f"answer {out[:40]!r}"
            return check

        counted = answered(want_count)

        def vorn_sqlite(sql):
            return ["sqlite3", ":memory:", "-cmd", f".load {build}/libvorn_sqlite", "-cmd",
                    f".open file:{server.base}/index.db?vfs=vorn&immutable=1", sql]

        archive_cat = os.path.join(build, "examples", "archive_cat")
        zip_list = os.path.join(build, "examples", "zip_list")
        for rep in range(reps):
            runner.run("zip_listing", "archive_cat", rep, [archive_cat, url], listed)
            runner.run("zip_listing", "zip_list", rep, [zip_list, url], listed)
            # Each in its other mode: stream mode over the layer should cost
            # no more than block mode.
            runner.run("zip_listing", "archive_cat_stream", rep,
                       [archive_cat, "--strategy", "stream", url], listed)
            runner.run("zip_listing", "zip_list_block", rep,
                       [zip_list, "--strategy", "block", url], listed)
            runner.run("zip_listing", "gdal", rep,
                       ["gdalinfo", f"/vsizip//vsicurl/{url}/grid.asc"], gdal_opened)
            runner.run("sqlite_index_count", "vorn", rep, vorn_sqlite(COUNT_SQL), counted)
            runner.run("sqlite_index_count", "gdal", rep,
                       ["ogrinfo", "-ro", "-q", f"/vsicurl/{server.base}/index.db", "-sql",
                        COUNT_SQL], counted)
            runner.run("sqlite_full_scan", "vorn", rep, vorn_sqlite(SCAN_SQL), answered(want_sum))
            runner.run("sqlite_full_scan", "curl", rep,
                       ["curl", "-sS", "-o", "/dev/null", f"{server.base}/index.db"],
                       lambda out: None)
    finally:
        server.stop()
    json.dump({"rtt_ms": rtt, "database_bytes": os.path.getsize(db_path),
               "zip_bytes": os.path.getsize(zip_path), "clients": runner.rows}, sys.stdout)


if __name__ == "__main__":
    main()
