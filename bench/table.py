"""Prints the benchmark results as one table, with ratios and targets."""
import json
import sys

rows = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("aggregate_name", "median") != "median":
        continue
    name = b["run_name"] if "run_name" in b else b["name"]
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
add_time("block cache hit, 16 bytes", "BM_BlockCacheHit/16", 50)
add_time("block cache hit, 512 bytes", "BM_BlockCacheHit/512", None)
add_ratio("block sequential 512-byte reads vs raw transport", "BM_BlockSequential512", "BM_StreamRawTransport", None)
add_ratio("forward skip 1 MiB vs memcpy in 64 KiB passes", "BM_ForwardSkip1MiB", "BM_Memcpy1MiB", None)
add_time("vorn_result_json", "BM_ResultJson", None)
for name in sorted(rows):
    if name.startswith("BM_Net"):
        b = rows[name]
        lines.append((name, f"{b['real_time']:.1f} {b.get('time_unit', '')}", "-", "-", "-", "-"))

widths = [max(len(str(row[i])) for row in lines) for i in range(len(lines[0]))]
for i, row in enumerate(lines):
    print("  ".join(str(c).ljust(w) for c, w in zip(row, widths)))
    if i == 0:
        print("  ".join("-" * w for w in widths))
