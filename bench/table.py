"""Prints the benchmark results as one table, with ratios and targets.

Arguments: the JSON outputs of the benchmark executables (vorn_bench, and
vorn_net_bench when built); the medians of all of them go in one table.
"""
import json
import sys

rows = {}
for path in sys.argv[1:]:
    with open(path) as f:
        text = f.read()
    # A filter that matches none of an executable's benchmarks leaves its
    # output empty: it simply has no rows.
    if not text.strip():
        continue
    for b in json.loads(text)["benchmarks"]:
        if b.get("aggregate_name", "median") != "median":
            continue
        name = b["run_name"] if "run_name" in b else b["name"]
        # Benchmarks timed on the wall clock carry a "/real_time" suffix.
        name = name.replace("/real_time", "").replace("/iterations:1", "")
        rows[name] = b


def rate(name):
    b = rows.get(name)
    return b and b.get("bytes_per_second")


def ns(name):
    b = rows.get(name)
    if not b:
        return None
    scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[b.get("time_unit", "ns")]
    return b["real_time"] * scale


lines = [("measurement", "value", "baseline", "ratio", "target", "met")]


def add_ratio(label, name, base, target):
    a, b = rate(name), rate(base)
    if a and b:
        r = a / b
        lines.append((label, f"{a / 2**20:.0f} MiB/s", f"{b / 2**20:.0f} MiB/s", f"{r:.3f}",
                      f">= {target}" if target else "-", ("yes" if r >= target else "NO") if target else "-"))


def add_time(label, name, target_ns):
    t = ns(name)
    if t is not None:
        lines.append((label, f"{t:.1f} ns", "-", "-", f"< {target_ns} ns" if target_ns else "-",
                      ("yes" if t < target_ns else "NO") if target_ns else "-"))


add_ratio("stream read 256 MiB / 64 KiB vs raw transport", "BM_StreamSequential", "BM_StreamRawTransport", 0.97)
add_ratio("stream read 256 MiB / 64 KiB through the cache layer vs the direct path",
          "BM_StreamThroughLayer", "BM_StreamSequential", 0.5)
add_time("block cache hit, 16 bytes", "BM_BlockCacheHit/16", 50)
add_time("block cache hit, 512 bytes", "BM_BlockCacheHit/512", None)
add_ratio("block sequential 512-byte reads vs raw transport", "BM_BlockSequential512", "BM_StreamRawTransport", None)
add_ratio("forward skip 1 MiB vs memcpy in 64 KiB passes", "BM_ForwardSkip1MiB", "BM_Memcpy1MiB", None)
add_time("vorn_result_json", "BM_ResultJson", None)


def add_counter(label, name, counter, fmt):
    b = rows.get(name)
    if b and counter in b:
        lines.append((label, fmt.format(b[counter]), "-", "-", "-", "-"))


def add_time_us(label, name):
    t = ns(name)
    if t is not None:
        lines.append((label, f"{t / 1e3:.1f} us", "-", "-", "-", "-"))


add_ratio("net stream read 256 MiB, libcurl transport vs curl tool", "BM_NetStreamSequential",
          "BM_NetCurlTool", 0.9)
random4k = "BM_NetBlockRandom4K/iterations:2000"
add_time_us("net block mode, 2000 random 4 KiB read_at: time per read", random4k)
add_counter("net block mode, 2000 random 4 KiB read_at: requests per read", random4k,
            "requests_per_read", "{:.3f}")
add_counter("net block mode, 2000 random 4 KiB read_at: bytes fetched per read", random4k,
            "fetched_per_read", "{:.0f}")

add_counter("net block mode, 2000 random 4 KiB read_at: wire bytes per read", random4k,
            "wire_bytes_per_read", "{:.0f}")
add_counter("net block mode, 2000 random 4 KiB read_at: wire requests per read", random4k,
            "wire_requests_per_read", "{:.3f}")

# Over TLS: HTTP/2 beside HTTP/1.1.
add_ratio("net TLS stream read 256 MiB, HTTP/2 vs HTTP/1.1", "BM_NetTlsStreamSequential/2",
          "BM_NetTlsStreamSequential/1", 0.95)
for version, label in (("1", "HTTP/1.1"), ("2", "HTTP/2")):
    name = "BM_NetTlsStreamRandom4K/" + version
    what = f"net TLS stream mode {label}, 200 random 4 KiB read_at: "
    add_counter(what + "connections", name, "connections_per_200", "{:.0f}")
    add_counter(what + "time per read", name, "us_per_read", "{:.0f} us")
    add_counter(what + "wire requests per read", name, "wire_requests_per_read", "{:.3f}")
    add_counter(what + "wire bytes per read", name, "wire_bytes_per_read", "{:.0f}")
    add_counter(what + "bytes fetched per read", name, "fetched_per_read", "{:.0f}")

# The transport's engine: 1 GiB in stream mode without the layer beside curl,
# throughput and CPU time (the process's, engine thread included); 51
# ranges by 8 threads (connections from nginx's log); the soak.
# In 64 KiB reads, and in vorn cat's 2 MiB ones.
for version, label in (("1", "HTTP/1.1"), ("2", "HTTP/2 over TLS")):
    for size, reads in ((65536, "64 KiB"), (2097152, "2 MiB")):
        vorn = f"BM_NetGiBVorn/{version}/{size}/iterations:2"
        curl = f"BM_NetGiBCurl/{version}/iterations:2"
        what = f"net 1 GiB sequential {label}, {reads} reads"
        add_ratio(f"{what}, libcurl transport vs curl", vorn, curl, 0.97)
        a, b = rows.get(vorn), rows.get(curl)
        if a and b and b.get("cpu_s"):
            r = a["cpu_s"] / b["cpu_s"]
            lines.append((f"{what}: CPU time vs curl", f"{a['cpu_s']:.2f} s",
                          f"{b['cpu_s']:.2f} s", f"{r:.2f}", "<= 1.1", "yes" if r <= 1.1 else "NO"))
# The tool with its defaults (stream mode over the cache layer) beside curl:
# throughput, CPU time, and the peak resident memory of the one-pass copy.
cat, curl = rows.get("BM_NetGiBCat/0/iterations:2"), rows.get("BM_NetGiBCurl/1/iterations:2")
bare = rows.get("BM_NetGiBCat/1/iterations:2")
add_ratio("net 1 GiB sequential HTTP/1.1, vorn cat (cache layer) vs curl",
          "BM_NetGiBCat/0/iterations:2", "BM_NetGiBCurl/1/iterations:2", 0.9)
add_ratio("net 1 GiB sequential HTTP/1.1, vorn cat, cache layer vs --no-cache-layer",
          "BM_NetGiBCat/0/iterations:2", "BM_NetGiBCat/1/iterations:2", None)
if cat and curl and curl.get("cpu_s"):
    r = cat["cpu_s"] / curl["cpu_s"]
    lines.append(("net 1 GiB sequential HTTP/1.1, vorn cat: CPU time vs curl", f"{cat['cpu_s']:.2f} s",
                  f"{curl['cpu_s']:.2f} s", f"{r:.2f}", "<= 1.3", "yes" if r <= 1.3 else "NO"))
if cat:
    lines.append(("net 1 GiB one-pass copy, vorn cat: peak resident (VmHWM) vs --no-cache-layer",
                  f"{cat['peak_rss_mib']:.1f} MiB",
                  f"{bare['peak_rss_mib']:.1f} MiB" if bare else "-", "-", "<= 32 MiB",
                  "yes" if cat["peak_rss_mib"] <= 32 else "NO"))
for version, label, most in (("1", "HTTP/1.1", 7), ("2", "HTTP/2 over TLS", 51)):
    b = rows.get(f"BM_NetRanges51/{version}/iterations:5")
    if b:
        want = 8 if version == "1" else 1
        lines.append((f"net 51 x 256 KiB by 8 threads, {label}: connections (nginx)",
                      f"{b['connections']:.1f}", "-", "-", f"<= {want}",
                      "yes" if b["connections"] <= want else "NO"))
        lines.append((f"net 51 x 256 KiB by 8 threads, {label}: most requests on one connection",
                      f"{b['most_requests_per_connection']:.0f}", "-", "-", f"<= {most}",
                      "yes" if b["most_requests_per_connection"] <= most else "NO"))
        add_time_us(f"net 51 x 256 KiB by 8 threads, {label}: time", f"BM_NetRanges51/{version}/iterations:5")
soak = rows.get("BM_NetSoak")
if soak:
    ok = soak["errors"] == 0 and soak["wrong_reads"] == 0
    lines.append(("net soak, 256 handles on 16 threads over the layer: errors, wrong reads",
                  f"{soak['errors']:.0f}, {soak['wrong_reads']:.0f}", f"{soak['reads']:.0f} reads",
                  "-", "0, 0", "yes" if ok else "NO"))
    lines.append(("net soak: resident MiB, 10 s then end", f"{soak['rss_mib_end']:.1f}",
                  f"{soak['rss_mib_10s']:.1f}", f"{soak['rss_mib_end'] / soak['rss_mib_10s']:.3f}",
                  "<= 1.05", "yes" if soak["rss_mib_end"] <= 1.05 * soak["rss_mib_10s"] else "NO"))
    lines.append(("net soak: open descriptors, 10 s then end", f"{soak['fds_end']:.0f}",
                  f"{soak['fds_10s']:.0f}", "-", f"<= {soak['fds_10s'] + 8:.0f}",
                  "yes" if soak["fds_end"] <= soak["fds_10s"] + 8 else "NO"))
    lines.append(("net soak: connections opened", f"{soak['connections']:.0f}", "-", "-", "-", "-"))

# SQLite queries over vorn (vorn_sqlite_bench), a fresh connection each: the
# requests and bytes fetched per query, and the time beside the same query
# on the local file.
for name in [n for n in rows if n.startswith("BM_Sqlite/") and not n.endswith("/local")]:
    b = rows[name]
    _, query, setting = name.split("/")
    t, local = ns(name), ns(f"BM_Sqlite/{query}/local")
    lines.append((f"sqlite {query}, {setting}: requests, bytes per query",
                  f"{b.get('requests_per_query', 0):.0f} req, {b.get('fetched_per_query', 0) / 1024:.0f} KiB",
                  f"{t / 1e6:.1f} ms vs {local / 1e6:.1f} ms local" if local else f"{t / 1e6:.1f} ms",
                  f"{t / local:.1f}" if local else "-", "-", "-"))

# Programs on top of vorn (bench/clients_bench.py).
ziplist = rows.get("CL_ZipList2000")
if ziplist:
    lines.append(("zip listing, 2000 members, archive_cat over nginx: time",
                  f"{ns('CL_ZipList2000') / 1e6:.1f} ms", "-", "-", "-", "-"))
    lines.append(("zip listing, 2000 members: requests", str(ziplist["requests"]),
                  "-", "-", "-", "-"))
    lines.append(("zip listing, 2000 members: bytes fetched of the archive",
                  f"{ziplist['bytes_fetched']}", f"{ziplist['archive_bytes']}",
                  f"{ziplist['bytes_fetched'] / ziplist['archive_bytes']:.3f}", "-", "-"))
add_ratio("python sequential read 64 MiB / 64 KiB vs C stream read", "PY_SequentialRead64MiB",
          "BM_NetStreamSequential", None)
add_counter("python sequential read 64 MiB: requests", "PY_SequentialRead64MiB", "requests",
            "{:d}")
add_counter("python sequential read 64 MiB: bytes fetched", "PY_SequentialRead64MiB",
            "bytes_fetched", "{:d}")
for what, stem in (("zarr 16 chunks", "PY_Zarr16Chunks"), ("read_csv of 400,000 rows (12 MB)", "PY_ReadCsv")):
    mine, theirs = rows.get(stem + "_vorn"), rows.get(stem + "_fsspecHTTP")
    if mine and theirs:
        lines.append((f"python {what}, vorn.fsspec vs fsspec HTTP: time",
                      f"{ns(stem + '_vorn') / 1e6:.1f} ms",
                      f"{ns(stem + '_fsspecHTTP') / 1e6:.1f} ms",
                      f"{ns(stem + '_vorn') / ns(stem + '_fsspecHTTP'):.3f}", "-", "-"))
        lines.append((f"python {what}, vorn.fsspec vs fsspec HTTP: requests, connections",
                      f"{mine['requests']} req, {mine['connections']} conn",
                      f"{theirs['requests']} req, {theirs['connections']} conn", "-", "-", "-"))

# GDAL's programs on /vsivorn/ beside /vsicurl/ with GDAL's defaults, and
# an SQLite index scan through the vorn VFS (bench/gdal_bench.py): requests
# and bytes at the server, and time.
for what, label in (("Info", "gdalinfo of a COG"), ("Window", "COG window 512x512"),
                    ("Points20", "COG 20 points"), ("GeoPackage", "ogrinfo GeoPackage"),
                    ("Zip", "ogrinfo /vsizip/ shapefile"),
                    ("Window4Threads", "COG overview, GDAL_NUM_THREADS=4")):
    vorn, curl = rows.get(f"GDAL_{what}/vsivorn"), rows.get(f"GDAL_{what}/vsicurl")
    if vorn and curl:
        lines.append((f"gdal {label}: requests, KiB, time (/vsivorn/ vs /vsicurl/)",
                      f"{vorn['requests']} req, {vorn['bytes_fetched'] / 1024:.0f} KiB, "
                      f"{vorn['real_time']:.0f} ms",
                      f"{curl['requests']} req, {curl['bytes_fetched'] / 1024:.0f} KiB, "
                      f"{curl['real_time']:.0f} ms",
                      f"{vorn['requests'] / curl['requests']:.2f}",
                      # Pieces read at once cost a request or two more.
                      "-" if what == "Window4Threads" else "<= 1",
                      "-" if what == "Window4Threads" else
                      "yes" if vorn["requests"] <= curl["requests"] else "NO"))
scan, gdal_scan = rows.get("SQLITE_IndexCount/vorn"), rows.get("SQLITE_IndexCount/gdal_vsicurl")
if scan and gdal_scan:
    lines.append(("sqlite count(*) over an index: requests (vorn VFS vs GDAL's SQLite on /vsicurl/)",
                  str(scan["requests"]), str(gdal_scan["requests"]),
                  f"{scan['requests'] / gdal_scan['requests']:.2f}", "<= 1",
                  "yes" if scan["requests"] <= gdal_scan["requests"] else "NO"))
    ratio = scan["bytes_fetched"] / scan["sqlite_bytes"]
    lines.append((f"sqlite count(*) over an index: bytes fetched vs read by SQLite "
                  f"({scan['database_bytes'] / 2**20:.0f} MiB database)",
                  f"{scan['bytes_fetched'] / 2**20:.2f} MiB",
                  f"{scan['sqlite_bytes'] / 2**20:.2f} MiB", f"{ratio:.2f}", "<= 2",
                  "yes" if ratio <= 2 else "NO"))

widths = [max(len(str(row[i])) for row in lines) for i in range(len(lines[0]))]
for i, row in enumerate(lines):
    print("  ".join(str(c).ljust(w) for c, w in zip(row, widths)))
    if i == 0:
        print("  ".join("-" * w for w in widths))
