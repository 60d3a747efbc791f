"""Prints the latency benchmarks as tables: one per round trip, the workloads
with each variant's figures, then each target as a ratio from the same run.

Arguments: the JSON outputs of vorn_wan_bench (a run of the workloads, or a
--memory run) and of bench/latency_clients.py (the programs), any number of
round trips. Times are medians over the
repetitions; counts are those of the median-time repetition.
"""
import json
import re
import statistics
import sys

MIB = 2**20
# Round trips of the parallel workloads: ceil(51 / 8) + 2 over HTTP/1.1's
# pool of 8 connections.
H1_PREFETCH_ROUND_TRIPS = -(-51 // 8) + 2

VARIANTS = [("curl", "curl, one request per read"),
            ("plain", "vorn, default settings"),
            ("layer", "vorn over the cache layer"),
            ("layer_noprefetch", "vorn over the cache layer, no prefetch"),
            ("layer_block", "vorn over the cache layer, block mode"),
            ("layer_h2", "vorn over the cache layer, HTTP/2+TLS"),
            ("layer_h2_block", "vorn over the cache layer, HTTP/2+TLS, block mode"),
            ("curl_h2", "curl, one request per read, HTTP/2+TLS"),
            ("h2", "vorn, HTTP/2+TLS")]
ROUND_TRIP_ROWS = ("footer_chunks", "parallel_ranges", "one_request")
WORKLOADS = [("sequential", "sequential 64 MiB, stream mode"),
             ("random4k", "200 random 4 KiB reads"),
             ("second_handle", "second handle, same 200 reads"),
             ("footer_chunks", "footer + 50 x 256 KiB (prefetch)"),
             ("parallel_ranges", "51 x 256 KiB, 8 threads, one transport"),
             ("one_request", "the same bytes in one request"),
             ("sqlite_count", "SQLite count(*), 96 MB database"),
             ("sqlite_lookups", "SQLite 3 point lookups, same")]

runs = {}      # rtt -> run
memory = {}    # rtt -> memory figures
clients = {}   # rtt -> the programs' run
def load(path):
    """A run's JSON; a run cut short (killed at its time limit) lacks the end
    of its row list, and keeps the rows it finished."""
    text = open(path).read()
    for tail in ("", "\n]}\n"):
        try:
            return json.loads(text + tail)
        except ValueError:
            pass
    print(f"{path}: no results (the run failed before its first row)\n")
    return None


for path in sys.argv[1:]:
    doc = load(path)
    if doc is None:
        continue
    if "memory" in doc:
        memory[doc["rtt_ms"]] = doc["memory"]
    elif "clients" in doc:
        clients[doc["rtt_ms"]] = doc
    else:
        runs[doc["rtt_ms"]] = doc


def median_row(rows):
    """The row of median time (the lower middle one for an even count)."""
    rows = sorted(rows, key=lambda r: r["seconds"])
    return rows[(len(rows) - 1) // 2]


def table(lines):
    widths = [max(len(str(row[i])) for row in lines) for i in range(len(lines[0]))]
    for i, row in enumerate(lines):
        print("  ".join(str(c).ljust(w) for c, w in zip(row, widths)).rstrip())
        if i == 0:
            print("  ".join("-" * w for w in widths))
    print()


def ratio_to(value, limit):
    """The measured value over its limit, '-' when either is missing."""
    if value is None or not limit:
        return "-"
    return f"{value / limit:.2f}"


def with_ratio(name, measured, limit, met):
    """A target row given as measured and limit texts ("0.98", "<= 1.05",
    "20.1 MiB", "<= 21 MiB") with their ratio put in."""
    def number(text):
        m = re.match(r"\s*(?:[<>]=\s*)?(-?[0-9.]+)", text)
        return float(m.group(1)) if m else None
    v = number(measured) if not limit.startswith("(") else None
    return (name, measured, limit, ratio_to(v, number(limit)), met)


def verdict(value, limit, at_most=True):
    """'yes', or 'NO' with how far the value is from the limit."""
    if value is None or limit is None:
        return "-"
    ok = value <= limit if at_most else value >= limit
    if ok:
        return "yes"
    if limit == 0:
        return f"NO (by {value:g})"
    miss = (value / limit - 1) if at_most else (1 - value / limit)
    return f"NO (by {miss * 100:.0f}%)"


def fmt(v, pattern):
    return "-" if v is None else format(v, pattern)


CLIENT_WORKLOADS = [("zip_listing", "list a zip of 2,000 members"),
                    ("sqlite_index_count", "SQLite count(*) over an index"),
                    ("sqlite_full_scan", "SQLite sum over a column no index holds")]
CLIENT_PROGRAMS = {"zip_listing": [("archive_cat", "archive_cat (libarchive), defaults"),
                                   ("archive_cat_stream", "archive_cat, stream mode"),
                                   ("zip_list", "zip_list, defaults"),
                                   ("zip_list_block", "zip_list, block mode"),
                                   ("gdal", "GDAL gdalinfo /vsizip//vsicurl/ on a member")],
                   "sqlite_index_count": [("vorn", "vorn SQLite extension, defaults"),
                                          ("gdal", "GDAL ogrinfo, SQLite driver on /vsicurl/")],
                   "sqlite_full_scan": [("vorn", "vorn SQLite extension, defaults"),
                                        ("curl", "curl, the whole file in one request")]}


def client_medians(rtt):
    """(workload, program) -> the median-time row of the programs' run."""
    doc = clients.get(rtt)
    by = {}
    for r in doc["clients"] if doc else []:
        by.setdefault((r["workload"], r["program"]), []).append(r)
    return {key: median_row(rows) for key, rows in by.items()}


def client_table(rtt):
    doc = clients.get(rtt)
    if doc is None:
        return
    m = client_medians(rtt)
    print(f"programs at {rtt:g} ms: zip {doc['zip_bytes'] / MIB:.1f} MiB, "
          f"database {doc['database_bytes'] / MIB:.1f} MiB")
    lines = [("workload", "program", "time", "requests", "new conns", "wire MiB", "error")]
    for wkey, wname in CLIENT_WORKLOADS:
        for pkey, pname in CLIENT_PROGRAMS[wkey]:
            r = m.get((wkey, pkey))
            if r is not None:
                lines.append((wname, pname, f"{r['seconds']:.3f} s", r["requests"],
                              r["connections"], f"{r['body_bytes'] / MIB:.2f}",
                              r.get("error", "")))
    table(lines)


def client_targets(rtt):
    """The programs' targets as rows of the target table."""
    if rtt not in clients:
        return [("programs (archive listing, SQLite index scan)", "not measured", "-", "-")]
    m = client_medians(rtt)

    def get(w, p, key):
        r = m.get((w, p))
        return None if r is None or "error" in r else r[key]

    def div(a, b):
        return a / b if a is not None and b else None

    out = []
    t = div(get("zip_listing", "archive_cat", "seconds"), get("zip_listing", "gdal", "seconds"))
    limit = 1.2 if rtt >= 20 else None
    out.append(("zip listing, archive_cat time / GDAL /vsizip/'s", fmt(t, ".2f"),
                "<= 1.2" if limit else "(at 20, 80 ms)", verdict(t, limit)))
    n = get("zip_listing", "zip_list", "requests")
    out.append(("zip listing, zip_list requests", fmt(n, "d"), "<= 3", verdict(n, 3)))
    # Stream mode over the layer costs no more than block mode (archive_cat's
    # default; zip_list's other mode), within the run's noise.
    t = div(get("zip_listing", "archive_cat_stream", "seconds"),
            get("zip_listing", "archive_cat", "seconds"))
    out.append(("zip listing, archive_cat stream / block mode time", fmt(t, ".2f"), "<= 1.1",
                verdict(t, 1.1)))
    n, b = get("zip_listing", "zip_list", "requests"), get("zip_listing", "zip_list_block", "requests")
    out.append(("zip listing, zip_list stream mode requests", fmt(n, "d"),
                "<= block's " + fmt(b, "d"), verdict(n, b)))
    t = div(get("sqlite_index_count", "vorn", "requests"),
            get("sqlite_index_count", "gdal", "requests"))
    out.append(("SQLite index count(*), requests / GDAL's", fmt(t, ".3f"), "<= 0.125",
                verdict(t, 0.125)))
    t = div(get("sqlite_index_count", "vorn", "body_bytes"),
            get("sqlite_index_count", "gdal", "body_bytes"))
    out.append(("SQLite index count(*), wire bytes / GDAL's", fmt(t, ".2f"), "<= 1.5",
                verdict(t, 1.5)))
    t = div(get("sqlite_index_count", "vorn", "seconds"),
            get("sqlite_index_count", "gdal", "seconds"))
    out.append(("SQLite index count(*), time / GDAL's", fmt(t, ".2f"), "-", "-"))
    t = div(get("sqlite_full_scan", "vorn", "seconds"), get("sqlite_full_scan", "curl", "seconds"))
    out.append(("SQLite full scan, time / curl's whole file", fmt(t, ".2f"), "<= 1.2",
                verdict(t, 1.2)))
    return out


for rtt in sorted(runs):
    run = runs[rtt]
    ping = run.get("ping_ms", rtt)
    by = {}
    for r in run["rows"]:
        by.setdefault((r["workload"], r["variant"]), []).append(r)
    m = {key: median_row(rows) for key, rows in by.items()}
    reps = max(r["rep"] for r in run["rows"]) + 1 if run["rows"] else 0
    print(f"round trip {rtt:g} ms (ping {ping:.1f} ms), {reps} repetition(s)")

    seq_curl = m.get(("sequential", "curl"))
    wire_rate = seq_curl and seq_curl["asked"] / seq_curl["seconds"]

    def round_trips(r):
        """Time beyond the transfer at curl's sequential rate, in round trips."""
        if not wire_rate or rtt <= 0:
            return None
        return (r["seconds"] - r.get("body_bytes", 0) / wire_rate) / (ping / 1e3)

    lines = [("workload", "variant", "time", "MiB/s", "requests", "new conns", "wire MiB",
              "round trips", "layer: inner req", "hits", "misses", "error")]
    for wkey, wname in WORKLOADS:
        for vkey, vname in VARIANTS:
            r = m.get((wkey, vkey))
            if r is None:
                continue
            lay = r.get("layer", {})
            lines.append((wname, vname, f"{r['seconds']:.3f} s",
                          f"{r['asked'] / MIB / r['seconds']:.1f}" if r["seconds"] > 0 and r["asked"] else "-",
                          r.get("requests", "?"), r.get("connections", "?"),
                          f"{r['body_bytes'] / MIB:.2f}" if "body_bytes" in r else "?",
                          fmt(round_trips(r), ".1f") if wkey in ROUND_TRIP_ROWS else "-",
                          lay.get("inner_requests", "-"), lay.get("hits", "-"),
                          lay.get("misses", "-"), r.get("error", "")))
    table(lines)
    client_table(rtt)

    targets = [("target", "measured", "limit", "ratio", "met")]

    def ratio(a, b):
        return a / b if a is not None and b else None

    def time_of(w, v):
        r = m.get((w, v))
        return r and r["seconds"]

    t = ratio(time_of("sequential", "curl"), time_of("sequential", "layer"))
    targets.append(("sequential, layer throughput / curl's", fmt(t, ".3f"), ">= 0.95",
                    verdict(t, 0.95, at_most=False)))
    t = ratio(time_of("random4k", "layer"), time_of("random4k", "curl"))
    targets.append(("random 4 KiB, layer time / one request per read", fmt(t, ".3f"), "<= 1.05",
                    verdict(t, 1.05)))
    r = m.get(("random4k", "layer"))
    n = r and r.get("connections")
    targets.append(("random 4 KiB, layer connections", fmt(n, "d"), "<= 2", verdict(n, 2)))
    r = m.get(("random4k", "layer"))
    w = r and "body_bytes" in r and r["body_bytes"] / r["asked"]
    targets.append(("random 4 KiB, layer wire bytes / bytes asked", fmt(w or None, ".2f"),
                    "<= 2", verdict(w or None, 2)))
    t = ratio(time_of("footer_chunks", "layer_noprefetch"), time_of("footer_chunks", "curl"))
    targets.append(("footer + chunks, no prefetch, layer time / one request per range",
                    fmt(t, ".3f"), "<= 1.1", verdict(t, 1.1)))
    # Round trips beyond the transfer: the row's time less its body bytes at
    # curl's sequential rate of the same run, in measured round trips; the
    # row's own set-up (connections, TLS, the length, the footer) counts.
    # Targets are judged by it. A new connection's slow start cannot reach
    # that rate for 12 MiB, so the HTTP/2 rows (one connection) also show
    # their time beyond curl's one request for as many bytes on a connection
    # as new (one_request, its own round trip taken out). It is left out
    # over HTTP/1.1, where 8 connections ramp up side by side against one.
    def beyond_one(r, proto):
        one = m.get(("one_request", "curl_h2"))
        if proto != "h2" or r is None or one is None or not has_rtt:
            return None
        return (r["seconds"] - one["seconds"]) / (ping / 1e3) + 1

    def round_trip_target(name, r, proto, limit, unjudged="(over a link)"):
        rt, one = round_trips(r), beyond_one(r, proto)
        shown = fmt(rt, ".1f") + ("" if one is None else
                                  f" ({one:.1f} beyond one request for the bytes)")
        targets.append((name, shown, f"<= {limit}" if limit else unjudged,
                        ratio_to(rt, limit), verdict(rt, limit)))

    has_rtt = rtt > 0
    for vkey, what, proto, limit in (
            ("layer", "HTTP/1.1", "h1", H1_PREFETCH_ROUND_TRIPS),
            ("layer_block", "HTTP/1.1, block mode", "h1", H1_PREFETCH_ROUND_TRIPS),
            ("layer_h2", "HTTP/2+TLS", "h2", 3),
            ("layer_h2_block", "HTTP/2+TLS, block mode", "h2", 3)):
        r = m.get(("footer_chunks", vkey))
        if r is None:
            if vkey == "layer_h2":
                targets.append(("footer + chunks over HTTP/2+TLS", "not measured", f"<= {limit}",
                                "-", "- (no TLS listener: openssl missing?)"))
            continue
        round_trip_target(f"footer + chunks, prefetch, round trips beyond the transfer ({what})",
                          r, proto, limit if has_rtt else None)
    r = m.get(("parallel_ranges", "h2"))
    if r is not None:
        round_trip_target("51 ranges by 8 threads, HTTP/2+TLS, round trips beyond the transfer",
                          r, "h2", 2 if rtt >= 80 else None, "(at 80 ms)")
        n = r.get("connections")
        targets.append(("51 ranges by 8 threads, HTTP/2+TLS, connections", fmt(n, "d"), "1",
                        ratio_to(n, 1), verdict(n, 1)))
    r = m.get(("parallel_ranges", "plain"))
    if r is not None:
        n = r.get("connections")
        targets.append(("51 ranges by 8 threads, HTTP/1.1, connections", fmt(n, "d"), "<= 8",
                        ratio_to(n, 8), verdict(n, 8)))
        n = r.get("most_on_one")
        targets.append(("51 ranges by 8 threads, HTTP/1.1, most requests on one connection",
                        fmt(n, "d"), "<= 7", ratio_to(n, 7), verdict(n, 7)))
    r = m.get(("sqlite_count", "layer"))
    if r is None:
        targets.append(("SQLite count(*) and indexed lookups", "not measured", "<= 20 requests",
                        "- (not run: left out by VORN_LATENCY_ONLY, or built without the SQLite VFS)"))
    else:
        n = r.get("requests")
        targets.append(("SQLite count(*), layer requests", fmt(n, "d"), "<= 20", verdict(n, 20)))
        a, b = m.get(("sqlite_lookups", "layer")), m.get(("sqlite_lookups", "plain"))
        t = a and b and "requests" in a and "requests" in b and ratio(a["requests"],
                                                                        b["requests"])
        targets.append(("SQLite lookups, layer requests / without the layer", fmt(t or None,
                        ".2f"), "<= 1", verdict(t or None, 1)))
    r = m.get(("second_handle", "layer"))
    n = r and r.get("requests")
    targets.append(("second handle repeating the trace, requests", fmt(n, "d"), "0",
                    verdict(n, 0)))
    mem = memory.get(rtt)
    if mem is not None:
        growth = (mem["peak_kib"] - mem["baseline_kib"]) / 1024
        limit_mib = mem["budget"] / MIB + 4
        targets.append((f"peak resident memory added, budget {mem['budget'] / MIB:g} MiB",
                        f"{growth:.1f} MiB", f"<= {limit_mib:g} MiB",
                        verdict(growth, limit_mib) + (f" ({mem['error']})" if "error" in mem
                                                      else "")))
    targets += client_targets(rtt)
    table([t if len(t) == 5 else with_ratio(*t) for t in targets])
