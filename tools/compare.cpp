// vorn replay --compare: a settings advisor. Runs one trace under each
// setting worth trying, each on a fresh handle over the same transport, and
// prints what each cost, so that a recorded trace can be tuned offline
// against a mem: payload before any server is involved.
//
//   setting                           requests      fetched    discarded    delivered         time
//   stream, seek threshold 64 KiB            5      2138112            0      2138112     5.478 ms
//   stream, seek threshold 16 MiB            3*     4759552      2621440      2138112     6.043 ms
//   block, cache 8 KiB                     259      2121728*           0      2138112     5.298 ms
//   ...
//   * fewest requests / fewest bytes fetched among the settings that completed
//   delivered: the same 2138112 bytes under every completed setting
//
// Over http and https each setting runs on a transport of its own, and the
// table also shows what went over the network: requests on the wire
// (retries, resumes and redirects included), body bytes that arrived (also
// those thrown away when a body was abandoned) and connections opened. The
// marks then rank on those, the cost a server and a network really see.
//
// Then the same settings again, each over a fresh cache layer on the same
// transport (unless --no-cache-layer), in a table of their own whose
// requests and fetched bytes are what the layer asked of the transport; a
// line under it says whether each setting delivered the same bytes with the
// layer as without it.
//
// A run that fails shows its error in its row; the exit status is 0 when at
// least one setting completed the trace.
#include "commands.h"
#include "session.h"
#include "trace.h"
#include "vorn_cache.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace tool {
namespace {

struct Setting {
    const char *label;
    int strategy;            // 0 block, 1 stream
    int64_t cache_size;      // -1: the library's default
    int64_t seek_threshold;  // -1: the library's default
};

constexpr int64_t kKiB = 1024, kMiB = 1024 * 1024;

constexpr Setting kSettings[] = {
    {"stream, seek threshold 64 KiB", 1, -1, 64 * kKiB},
    {"stream, seek threshold 1 MiB", 1, -1, 1 * kMiB},
    {"stream, seek threshold 16 MiB", 1, -1, 16 * kMiB},
    {"block, cache 8 KiB", 0, 8 * kKiB, -1},
    {"block, cache 64 KiB", 0, 64 * kKiB, -1},
    {"block, cache 1 MiB", 0, 1 * kMiB, -1},
};

// What one setting's run of the trace cost.
struct Run {
    bool completed = false;
    std::string failure;  // why not, when !completed
    uint64_t requests = 0, fetched = 0, discarded = 0, delivered = 0;
    uint64_t digest = 0;         // of the delivered bytes, concatenated
    std::vector<size_t> counts;  // bytes each line delivered (0 for a seek)
    double ms = 0;
    std::string report;
    bool wire = false;  // the transport counts what it sent
    WireCounts on_wire;
};

// FNV-1a, 64 bits: enough to tell two runs' deliveries apart without
// keeping every byte of them.
constexpr uint64_t kFnvOffset = 14695981039346656037ULL, kFnvPrime = 1099511628211ULL;

uint64_t fnv1a(uint64_t h, const unsigned char *p, size_t n) {
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * kFnvPrime;
    return h;
}

// Runs the trace under one setting on a fresh handle on the stack t, whose
// record is a fresh cache layer when layered (its counts of the transport
// then stand for requests and fetched bytes).
Run run_setting(const Options &shared, const Setting &set, const Transport &t,
                const std::vector<Op> &ops, bool layered) {
    Options opt = shared;
    opt.strategy = set.strategy;
    opt.cache_size = set.cache_size;
    opt.seek_threshold = set.seek_threshold;

    Run r;
    auto t0 = std::chrono::steady_clock::now();
    Session s("replay", opt);
    if (s.open_on_stack(t.stack, opt.args[1]) != kExitOk) {
        r.failure = "failed to set up the handle (see above)";
        return r;
    }
    vorn_handle *h = s.handle();
    uint64_t digest = kFnvOffset;
    std::vector<unsigned char> buf;
    r.completed = true;
    for (const Op &op : ops) {
        size_t n = 0;
        const char *call = "";
        int rc = perform_op(h, op, &buf, &n, &call);
        digest = fnv1a(digest, buf.data(), n);
        r.counts.push_back(n);
        if (rc != 0) {
            r.completed = false;
            r.failure = "failed at line " + std::to_string(op.line) + ": " + call + ": " +
                        describe_error(h, rc);
            break;
        }
    }
    r.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    r.requests = vorn_stat_requests(h);
    r.fetched = vorn_stat_bytes_fetched(h);
    r.discarded = vorn_stat_bytes_discarded(h);
    r.delivered = vorn_stat_bytes_delivered(h);
    r.digest = digest;
    r.report = vorn_result_json(h);
    // The layer is read once the handle is closed: what it does on a close
    // (the rest of a window drained) is part of the run's cost.
    s.close();
    vorn_cache_counts c{};
    if (layered && vorn_cache_stats(&t.backend, &c) == 0) {
        r.requests = c.inner_requests;
        r.fetched = c.inner_bytes;
    }
    return r;
}

// Whether a plain read or a relative seek follows a read_at with no absolute
// seek between: read_at leaves the position after the bytes read in stream
// mode and puts it back in block mode, so such a trace rightly delivers
// different bytes in the two modes.
bool reads_on_after_read_at(const std::vector<Op> &ops) {
    bool after_read_at = false;
    for (const Op &op : ops) {
        if (op.kind == OpKind::kReadAt)
            after_read_at = true;
        else if (op.kind == OpKind::kSeek && op.whence != 1)
            after_read_at = false;
        else if (after_read_at)
            return true;
    }
    return false;
}

bool same_delivery(const Run &a, const Run &b) {
    return a.delivered == b.delivered && a.digest == b.digest;
}

// Why two completed runs may rightly have delivered different bytes, or ""
// when neither the trace nor the server explains it. An honest server gets
// the same bytes delivered under every setting as long as every call sees
// the same position; what can move a later call elsewhere is a short read
// (not an error: a program loops on it, a trace does not), or read_at's
// position rule. A simulated fault such as truncate cuts each setting's
// bodies differently.
std::string explain_difference(const Run &a, const Setting &sa, const Run &b, const Setting &sb,
                               const std::vector<Op> &ops, bool faults) {
    if (faults) return "the simulated faults of --fake-flags may explain it";
    for (size_t k = 0; k < ops.size() && k < a.counts.size() && k < b.counts.size(); ++k)
        if (a.counts[k] != b.counts[k])
            return "line " + std::to_string(ops[k].line) + " returned " +
                   std::to_string(a.counts[k]) + " and " + std::to_string(b.counts[k]) +
                   " bytes; a short read is not an error, but the trace does not loop on it, "
                   "so the lines after it read elsewhere";
    if (sa.strategy != sb.strategy && reads_on_after_read_at(ops))
        return "read_at leaves the position after the bytes read in stream mode only, and "
               "this trace reads on after one";
    return "";
}

// The line under the table saying whether every completed run delivered
// the same bytes, and if not, why, or that it is a library bug.
void print_delivery_verdict(const std::vector<Run> &runs, const std::vector<Op> &ops, bool faults) {
    size_t first = runs.size(), pair[2] = {0, 0};
    std::string why;
    bool differ = false;
    for (size_t i = 0; i < runs.size(); ++i) {
        if (!runs[i].completed) continue;
        if (first == runs.size()) first = i;
        for (size_t j = first; j < i; ++j) {
            if (!runs[j].completed || same_delivery(runs[i], runs[j])) continue;
            std::string w =
                explain_difference(runs[j], kSettings[j], runs[i], kSettings[i], ops, faults);
            if (w.empty()) {
                std::printf(
                    "delivered: '%s' and '%s' delivered different bytes, and nothing "
                    "in the trace explains it: this is a library bug\n",
                    kSettings[j].label, kSettings[i].label);
                return;
            }
            if (!differ) {
                differ = true;
                pair[0] = j;
                pair[1] = i;
                why = w;
            }
        }
    }
    if (first == runs.size()) return;
    if (!differ)
        std::printf("delivered: the same %llu bytes under every completed setting\n",
                    (unsigned long long)runs[first].delivered);
    else
        std::printf("delivered: '%s' and '%s' delivered different bytes; %s\n",
                    kSettings[pair[0]].label, kSettings[pair[1]].label, why.c_str());
}

// The line under the layer's table: whether each setting delivered the same
// bytes over the layer as without it. The layer must never change a byte, so
// a difference that neither the trace nor the faults explain is a bug.
void print_layer_verdict(const std::vector<Run> &plain, const std::vector<Run> &layered,
                         const std::vector<Op> &ops, bool faults) {
    bool any = false;
    for (size_t i = 0; i < plain.size() && i < layered.size(); ++i) {
        if (!plain[i].completed || !layered[i].completed) continue;
        any = true;
        if (same_delivery(plain[i], layered[i])) continue;
        std::string why =
            explain_difference(plain[i], kSettings[i], layered[i], kSettings[i], ops, faults);
        if (why.empty())
            std::printf(
                "delivered: '%s' delivered other bytes over the layer than without it, "
                "and nothing in the trace explains it: this is a library bug\n",
                kSettings[i].label);
        else
            std::printf(
                "delivered: '%s' delivered other bytes over the layer than without it; "
                "%s\n",
                kSettings[i].label, why.c_str());
        return;
    }
    if (any)
        std::printf(
            "delivered: the same bytes over the layer as without it under every "
            "setting completed both ways\n");
}

// The two figures a row is ranked on: the wire's when the transport counts
// them, else the library's requests and bytes fetched.
uint64_t rank_requests(const Run &r) { return r.wire ? r.on_wire.requests : r.requests; }
uint64_t rank_bytes(const Run &r) { return r.wire ? r.on_wire.bytes : r.fetched; }

void print_table(const std::vector<Run> &runs) {
    uint64_t min_requests = UINT64_MAX, min_bytes = UINT64_MAX;
    bool wire = false;
    for (const Run &r : runs) {
        wire = wire || r.wire;
        if (!r.completed) continue;
        if (rank_requests(r) < min_requests) min_requests = rank_requests(r);
        if (rank_bytes(r) < min_bytes) min_bytes = rank_bytes(r);
    }
    const char lib_mark = wire ? ' ' : '*';
    std::printf("%-30s %11s  %11s  %11s  %11s  %11s", "setting", "requests", "fetched", "discarded",
                "delivered", "time");
    if (wire) std::printf("  %11s  %11s  %6s", "wire req", "wire bytes", "conns");
    std::printf("\n");
    for (size_t i = 0; i < runs.size(); ++i) {
        const Run &r = runs[i];
        std::printf("%-30s ", kSettings[i].label);
        if (!r.completed) {
            std::printf("%s\n", r.failure.c_str());
            continue;
        }
        std::printf("%11llu%c %11llu%c %11llu  %11llu  %8.3f ms", (unsigned long long)r.requests,
                    r.requests == min_requests ? lib_mark : ' ', (unsigned long long)r.fetched,
                    r.fetched == min_bytes ? lib_mark : ' ', (unsigned long long)r.discarded,
                    (unsigned long long)r.delivered, r.ms);
        if (r.wire)
            std::printf("  %11llu%c %11llu%c %6llu", (unsigned long long)r.on_wire.requests,
                        r.on_wire.requests == min_requests ? '*' : ' ',
                        (unsigned long long)r.on_wire.bytes,
                        r.on_wire.bytes == min_bytes ? '*' : ' ',
                        (unsigned long long)r.on_wire.connections);
        std::printf("\n");
    }
    if (min_requests == UINT64_MAX) return;
    if (wire)
        std::printf(
            "* fewest wire requests / fewest wire bytes among the settings that "
            "completed\n");
    else
        std::printf(
            "* fewest requests / fewest bytes fetched among the settings that "
            "completed\n");
}

}  // namespace

int run_compare(const Options &opt) {
    Session s("replay", opt);
    std::vector<Op> ops;
    std::string err;
    if (!load_trace(opt.args[0], &ops, &err)) return s.complain(err, kExitUsage);

    // Each run gets a transport and a handle of its own, so that no run
    // reuses another's connections and the wire counts are its own; in the
    // second table also a fresh cache layer over that transport.
    std::vector<Run> runs, layered;
    for (bool layer : {false, true}) {
        if (layer && opt.no_cache_layer) break;
        std::vector<Run> &into = layer ? layered : runs;
        for (const Setting &set : kSettings) {
            Transport t;
            int st = select_compare_transport(opt.args[1], opt, layer, &t, &err);
            if (st != kExitOk) return s.complain(err, st);
            into.push_back(run_setting(opt, set, t, ops, layer));
            into.back().wire = wire_counts(t, &into.back().on_wire);
            release_transport(&t);
        }
    }

    const bool faults = !opt.fake_flags.empty();
    std::printf("%s: %zu operations, each setting on a fresh handle\n", opt.args[0].c_str(),
                ops.size());
    print_table(runs);
    print_delivery_verdict(runs, ops, faults);
    if (!layered.empty()) {
        std::printf(
            "\nover a fresh cache layer each: requests and fetched are what the "
            "layer asked of the transport\n");
        print_table(layered);
        print_layer_verdict(runs, layered, ops, faults);
    }
    if (opt.report)
        for (const std::vector<Run> *set : {&runs, &layered})
            for (const Run &r : *set)
                if (!r.report.empty()) std::printf("%s\n", r.report.c_str());

    for (const std::vector<Run> *set : {&runs, &layered})
        for (const Run &r : *set)
            if (r.completed) return kExitOk;
    return s.complain("no setting completed the trace", kExitFailed);
}

}  // namespace tool
