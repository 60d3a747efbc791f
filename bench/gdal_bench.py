"""GDAL and SQLite clients over a private nginx whose access log counts what
reached the server: GDAL's programs on /vsivorn/ (the plugin gdal_vorn.so)
beside /vsicurl/ in the same run, with GDAL's defaults (gdalinfo on a
Cloud-Optimized GeoTIFF, a 512 x 512 window, 20 points, ogrinfo on a
GeoPackage and on a zip of shapefiles through /vsizip/, an overview read
with GDAL_NUM_THREADS=4), and an SQLite
count(*) that scans an index through the vorn VFS with its defaults, beside
the bytes SQLite itself read (its trace=) and GDAL's SQLite driver over
/vsicurl/. Prints JSON in the benchmark executables' shape (medians of REPS
runs; requests and bytes are those of the last run) for bench/table.py.

Usage: gdal_bench.py BUILD_DIR   (BUILD_DIR/gdalplugins/gdal_vorn.so and
BUILD_DIR/libvorn_sqlite.so built; gdal-bin, sqlite3 and nginx installed)
"""
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from index_database import make_database
from private_nginx import Nginx

REPS = 3
def counted(server, argv, env):
    """Runs argv REPS times; the median time, and the requests and body
    bytes nginx logged for the last run."""
    times = []
    for _ in range(REPS):
        before = len(server.lines())
        start = time.perf_counter()
        r = subprocess.run(argv, env=env, capture_output=True)
        times.append(time.perf_counter() - start)
        if r.returncode != 0:
            raise RuntimeError(f"{' '.join(argv)}: {r.stderr.decode()[:400]}")
        time.sleep(0.05)  # nginx writes its log line after the answer
        mine = server.lines()[before:]
    return statistics.median(times), len(mine), sum(int(l.split()[2]) for l in mine), r.stdout


def make_gdal_data(www, scratch):
    n = 2048
    grid = os.path.join(scratch, "grid.asc")
    with open(grid, "w") as f:
        f.write(f"ncols {n}\nnrows {n}\nxllcorner 500000\nyllcorner 4000000\ncellsize 10\n")
        for r in range(n):
            f.write(" ".join(str((r * 7 + c * 13 + (r * c) % 97) % 251) for c in range(n)))
            f.write("\n")
    rnd = random.Random(7)
    points = os.path.join(scratch, "points.csv")
    with open(points, "w") as f:
        f.write("id,name,value,WKT\n")
        for i in range(20000):
            f.write(f'{i},pt{i},{rnd.random() * 100:.3f},"POINT ({500000 + rnd.random() * 20000:.2f} '
                    f'{4000000 + rnd.random() * 20000:.2f})"\n')
    for argv in (["gdal_translate", "-q", "-of", "COG", "-a_srs", "EPSG:32633", "-ot", "Byte",
                  "-co", "COMPRESS=DEFLATE", "-co", "BLOCKSIZE=256", grid,
                  os.path.join(www, "cog.tif")],
                 ["ogr2ogr", "-q", "-f", "GPKG", "-a_srs", "EPSG:32633", "-nln", "points",
                  os.path.join(www, "points.gpkg"), points],
                 ["ogr2ogr", "-q", "-f", "ESRI Shapefile", "-a_srs", "EPSG:32633", "-nln",
                  "points", os.path.join(www, "points.shp.zip"), points]):
        subprocess.run(argv, check=True)
    rnd = random.Random(3)
    with open(os.path.join(scratch, "points.txt"), "w") as f:
        for _ in range(20):
            f.write(f"{rnd.randrange(n)} {rnd.randrange(n)}\n")


def main():
    build = os.path.abspath(sys.argv[1])
    www = tempfile.mkdtemp(prefix="vorn_gdal_bench_www.")
    server = Nginx(www, [f"127.0.0.1:{port}" for port in range(18600, 18700)])
    scratch = tempfile.mkdtemp(prefix="vorn_gdal_bench_data.")
    rows = []
    try:
        make_gdal_data(server.www, scratch)
        env = dict(os.environ, GDAL_DRIVER_PATH=os.path.join(build, "gdalplugins"))
        env.pop("GDAL_DISABLE_READDIR_ON_OPEN", None)
        pts = os.path.join(scratch, "points.txt")
        cases = [
            ("Info", ["gdalinfo", "@/cog.tif"]),
            ("Window", ["gdal_translate", "-q", "-srcwin", "700", "700", "512", "512",
                        "@/cog.tif", os.path.join(scratch, "out.tif")]),
            ("Points20", ["sh", "-c", f"gdallocationinfo -valonly @/cog.tif < {pts}"]),
            ("GeoPackage", ["ogrinfo", "-ro", "-al", "-so", "@/points.gpkg"]),
            ("Zip", ["ogrinfo", "-ro", "-al", "-so", "/vsizip/@/points.shp.zip"]),
            # A whole overview level with four decoding threads: its tiles come
            # through read_multi_range.
            ("Window4Threads", ["gdal_translate", "-q", "-outsize", "50%", "50%",
                                "@/cog.tif", os.path.join(scratch, "out4.tif")]),
        ]
        for name, line in cases:
            run_env = dict(env, GDAL_NUM_THREADS="4") if name == "Window4Threads" else env
            for fs in ("vsicurl", "vsivorn"):
                argv = [a.replace("@", f"/{fs}/{server.base}") for a in line]
                t, req, body, _ = counted(server, argv, run_env)
                rows.append({"name": f"GDAL_{name}/{fs}", "real_time": t * 1e3,
                             "time_unit": "ms", "requests": req, "bytes_fetched": body})

        db = os.path.join(server.www, "index.db")
        make_database(db, 200000, spread_index=False)  # about 58 MB, its indexes in order
        trace = os.path.join(scratch, "sqlite.trace")
        sql = "SELECT count(*) FROM items"
        vfs = ["sqlite3", ":memory:", "-cmd", f".load {build}/libvorn_sqlite", "-cmd",
               f".open file:{server.base}/index.db?vfs=vorn&immutable=1&trace={trace}", sql]
        t, req, body, out = counted(server, vfs, env)
        asked = 0
        with open(trace) as f:
            for line in f:
                if line.startswith("read_at "):
                    asked += int(line.split()[2])
        gdal = ["ogrinfo", "-ro", "-q", f"/vsicurl/{server.base}/index.db", "-sql", sql]
        gt, greq, gbody, _ = counted(server, gdal, env)
        rows.append({"name": "SQLITE_IndexCount/vorn", "real_time": t * 1e3, "time_unit": "ms",
                     "requests": req, "bytes_fetched": body, "sqlite_bytes": asked,
                     "database_bytes": os.path.getsize(db)})
        rows.append({"name": "SQLITE_IndexCount/gdal_vsicurl", "real_time": gt * 1e3,
                     "time_unit": "ms", "requests": greq, "bytes_fetched": gbody})
    finally:
        server.stop()
        shutil.rmtree(www, ignore_errors=True)
        shutil.rmtree(scratch, ignore_errors=True)
    json.dump({"benchmarks": rows}, sys.stdout)


if __name__ == "__main__":
    main()
