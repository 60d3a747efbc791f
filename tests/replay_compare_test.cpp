// vorn replay --compare, run as a process: its table must show, for each of
// the six settings, what the library's own counters say when the same trace
// runs on the same payload, with the fewest requests and bytes marked; and
// its second table the same settings over a fresh cache layer, with what the
// layer asked of the transport.
#include "script_transport.h"
#include "tool_process.h"
#include "vorn.h"
#include "vorn_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace {

using vt::join;
using vt::Outcome;

class ReplayCompareTest : public vt::ToolProcess {};

// The settings the tool compares, in the order of its rows.
struct Setting {
    const char *label;
    int strategy;
    int64_t cache_size;      // -1: untouched
    int64_t seek_threshold;  // -1: untouched
};

const Setting kSettings[] = {
    {"stream, seek threshold 64 KiB", 1, -1, 64 << 10},
    {"stream, seek threshold 1 MiB", 1, -1, 1 << 20},
    {"stream, seek threshold 16 MiB", 1, -1, 16 << 20},
    {"block, cache 8 KiB", 0, 8 << 10, -1},
    {"block, cache 64 KiB", 0, 64 << 10, -1},
    {"block, cache 1 MiB", 0, 1 << 20, -1},
};
constexpr size_t kNumSettings = sizeof kSettings / sizeof kSettings[0];

struct TraceOp {
    enum Kind { kRead, kReadAt, kSeek } kind;
    int64_t a;  // read: LEN; read_at, seek: OFFSET
    int64_t b;  // read_at: LEN; seek: WHENCE
};

std::string trace_text(const std::vector<TraceOp> &ops) {
    std::string s = "# generated\n";
    for (const TraceOp &op : ops) {
        if (op.kind == TraceOp::kRead)
            s += "read " + std::to_string(op.a) + "\n";
        else if (op.kind == TraceOp::kReadAt)
            s += "read_at " + std::to_string(op.a) + " " + std::to_string(op.b) + "\n";
        else
            s += "seek " + std::to_string(op.a) + " " + std::to_string(op.b) + "\n";
    }
    return s;
}

// What the library says for one setting: the trace run directly on a fresh
// handle over the simulated transport (or over a fresh cache layer on it,
// whose requests and bytes of the transport then count), stopping at the
// first failing call.
struct Expected {
    bool completed = true;
    int fail_line = 0;  // trace line of the failing call (the header is line 1)
    std::string fail_name;
    uint64_t requests = 0, fetched = 0, discarded = 0, delivered = 0;
};

Expected run_library(const std::string &payload, int flags, int64_t bypass, const Setting &s,
                     const std::vector<TraceOp> &ops, bool layered) {
    Expected e;
    vorn_backend b = vorn_backend_fake_mode(payload.data(), payload.size(), flags);
    vorn_backend layer{};
    if (layered) layer = vorn_backend_cache(&b, nullptr);
    vorn_handle *h = vorn_open(layered ? &layer : &b, "mem:compare");
    EXPECT_NE(h, nullptr);
    // The tool's order: strategy, cache size, bypass, seek threshold.
    EXPECT_EQ(vorn_set_strategy(h, s.strategy), VORN_OK);
    if (s.cache_size >= 0) {
        EXPECT_EQ(vorn_set_cache_size(h, size_t(s.cache_size)), VORN_OK);
    }
    if (bypass >= 0) {
        EXPECT_EQ(vorn_set_large_read_bypass(h, size_t(bypass)), VORN_OK);
    }
    if (s.seek_threshold >= 0) {
        EXPECT_EQ(vorn_set_seek_threshold(h, s.seek_threshold), VORN_OK);
    }
    std::vector<unsigned char> buf;
    for (size_t i = 0; i < ops.size(); ++i) {
        const TraceOp &op = ops[i];
        size_t n = 0;
        int rc;
        if (op.kind == TraceOp::kSeek) {
            rc = vorn_seek(h, op.a, int(op.b));
        } else {
            buf.resize(size_t(op.kind == TraceOp::kRead ? op.a : op.b));
            rc = op.kind == TraceOp::kRead ? vorn_read(h, buf.data(), buf.size(), &n)
                                           : vorn_read_at(h, op.a, buf.data(), buf.size(), &n);
        }
        if (rc != VORN_OK) {
            e.completed = false;
            e.fail_line = int(i) + 2;
            e.fail_name = vorn_strerror(rc);
            break;
        }
    }
    e.requests = vorn_stat_requests(h);
    e.fetched = vorn_stat_bytes_fetched(h);
    e.discarded = vorn_stat_bytes_discarded(h);
    e.delivered = vorn_stat_bytes_delivered(h);
    vorn_close(h);
    vorn_cache_counts c{};
    if (layered) {
        EXPECT_EQ(vorn_cache_stats(&layer, &c), VORN_OK);
        e.requests = c.inner_requests;
        e.fetched = c.inner_bytes;
        vorn_backend_cache_free(&layer);
    }
    vorn_backend_fake_free(&b);
    return e;
}

// One row of the printed table.
struct Row {
    std::string label;
    bool completed = false;
    std::string rest;  // everything after the label
    uint64_t requests = 0, fetched = 0, discarded = 0, delivered = 0;
    bool least_requests = false, least_fetched = false;
};

// "123*" or "123": the number and whether it is marked.
bool parse_figure(const std::string &tok, uint64_t *v, bool *marked) {
    std::string digits = tok;
    *marked = !digits.empty() && digits.back() == '*';
    if (*marked) digits.pop_back();
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return false;
    *v = std::stoull(digits);
    return true;
}

// The title line of the table of runs over the cache layer.
const char kLayerTitle[] =
    "\nover a fresh cache layer each: requests and fetched are what "
    "the layer asked of the transport\n";

// The rows after the first "setting" header line from `from` on, up to the
// first line that does not start with a setting's label.
std::vector<Row> parse_table(const std::string &out, size_t from = 0) {
    std::istringstream in(out.substr(from));
    std::vector<Row> rows;
    bool in_table = false;
    for (std::string line; std::getline(in, line);) {
        if (!in_table) {
            in_table = line.rfind("setting ", 0) == 0;
            continue;
        }
        const Setting *s = nullptr;
        for (const Setting &c : kSettings)
            if (line.rfind(std::string(c.label) + " ", 0) == 0) s = &c;
        if (s == nullptr) break;
        Row r;
        r.label = s->label;
        r.rest = line.substr(r.label.size());
        r.rest.erase(0, r.rest.find_first_not_of(' '));
        std::istringstream f(r.rest);
        std::string req, fet, dis, del, time, unit;
        bool m = false;
        r.completed = bool(f >> req >> fet >> dis >> del >> time >> unit) && unit == "ms" &&
                      parse_figure(req, &r.requests, &r.least_requests) &&
                      parse_figure(fet, &r.fetched, &r.least_fetched) &&
                      parse_figure(dis, &r.discarded, &m) && !m &&
                      parse_figure(del, &r.delivered, &m) && !m;
        rows.push_back(r);
    }
    return rows;
}

std::string option_value(const std::vector<std::string> &options, const char *name) {
    auto it = std::find(options.begin(), options.end(), name);
    return it != options.end() && it + 1 != options.end() ? *(it + 1) : std::string();
}

struct Case {
    const char *name;
    size_t payload_size;
    std::vector<std::string> options;  // shared options given to the tool
    int flags;                         // the same faults, for the library
    std::vector<TraceOp> ops;
    const char *verdict;  // expected in the "delivered:" line; null: none
};

// Checks one table's rows against the library's figures and its markers
// against the least of them; true when any setting completed.
// exact_counts: requests and bytes fetched as the library's run gave them;
// over the layer they depend on how far its background reads got, so only
// the bytes delivered and discarded are compared there.
bool check_table(const std::vector<Row> &rows, const std::vector<Expected> &want,
                 const std::string &out, bool exact_counts = true) {
    uint64_t least_requests = UINT64_MAX, least_fetched = UINT64_MAX;
    bool any = false;
    for (const Expected &e : want)
        if (e.completed) {
            any = true;
            least_requests = std::min(least_requests, e.requests);
            least_fetched = std::min(least_fetched, e.fetched);
        }
    EXPECT_EQ(rows.size(), kNumSettings) << out;
    for (size_t i = 0; i < kNumSettings && i < rows.size(); ++i) {
        const Row &row = rows[i];
        const Expected &e = want[i];
        SCOPED_TRACE(row.label);
        EXPECT_EQ(row.label, kSettings[i].label);
        EXPECT_EQ(row.completed, e.completed) << row.rest;
        if (row.completed != e.completed) continue;
        if (!e.completed) {
            EXPECT_NE(row.rest.find("line " + std::to_string(e.fail_line) + ":"), std::string::npos)
                << row.rest;
            EXPECT_NE(row.rest.find(e.fail_name), std::string::npos) << row.rest;
            continue;
        }
        EXPECT_EQ(row.discarded, e.discarded);
        EXPECT_EQ(row.delivered, e.delivered);
        if (!exact_counts) continue;
        EXPECT_EQ(row.requests, e.requests);
        EXPECT_EQ(row.fetched, e.fetched);
        EXPECT_EQ(row.least_requests, e.requests == least_requests);
        EXPECT_EQ(row.least_fetched, e.fetched == least_fetched);
    }
    return any;
}

// Runs c through the tool and through the library, and checks both tables'
// rows against the library's figures, the markers against the least of
// them, and the exit status. Returns the library's figures without the
// layer, in row order.
std::vector<Expected> check_against_library(const Case &c, const std::string &payload,
                                            const Outcome &r) {
    std::string bypass_text = option_value(c.options, "--bypass");
    int64_t bypass = bypass_text.empty() ? -1 : int64_t(std::stoll(bypass_text));
    std::vector<Expected> want, want_layered;
    for (const Setting &s : kSettings) {
        want.push_back(run_library(payload, c.flags, bypass, s, c.ops, false));
        want_layered.push_back(run_library(payload, c.flags, bypass, s, c.ops, true));
    }
    bool any = false;
    {
        SCOPED_TRACE("without the layer");
        any = check_table(parse_table(r.out), want, r.out);
    }
    const size_t layer_at = r.out.find(kLayerTitle);
    EXPECT_NE(layer_at, std::string::npos) << r.out;
    bool any_layered = false;
    if (layer_at != std::string::npos) {
        SCOPED_TRACE("over the layer");
        any_layered = check_table(parse_table(r.out, layer_at), want_layered, r.out, false);
    }
    EXPECT_EQ(r.status, any || any_layered ? 0 : 1) << r.err;
    EXPECT_EQ(r.out.find("\n* fewest requests / fewest bytes fetched") != std::string::npos,
              any || any_layered)
        << r.out;
    // The layer never changes a byte: without faults, every setting
    // delivers over it what it delivers without it.
    if (c.flags == 0 && any) {
        EXPECT_NE(r.out.find("\ndelivered: the same bytes over the layer as without it"),
                  std::string::npos)
            << r.out;
    }
    EXPECT_EQ(r.out.find("library bug"), std::string::npos) << r.out;
    if (c.verdict != nullptr) {
        size_t at = r.out.find("\ndelivered: ");
        std::string line = at == std::string::npos
                               ? std::string()
                               : r.out.substr(at + 1, r.out.find('\n', at + 1) - at - 1);
        EXPECT_NE(line.find(c.verdict), std::string::npos) << r.out;
    }
    return want;
}

std::vector<TraceOp> repeat(TraceOp op, int times) {
    return std::vector<TraceOp>(size_t(times), op);
}

std::vector<TraceOp> operator+(std::vector<TraceOp> a, const std::vector<TraceOp> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A trace where each side wins one column: a long sequential run in small
// reads (one request in stream mode, one per block in block mode), two
// forward gaps that only the 16 MiB threshold skips without reopening, and
// the last 8 KiB read twice more, which only a cache serves without
// fetching again. The sequential run ends 8 KiB past a 1 MiB boundary, so
// bigger blocks fetch more than they deliver.
std::vector<TraceOp> designed_trace() {
    const TraceOp read4k{TraceOp::kRead, 4096, 0};
    const TraceOp back8k{TraceOp::kSeek, -8192, 1};
    return repeat(read4k, (2 * 1024 * 1024 + 8192) / 4096) +
           std::vector<TraceOp>{{TraceOp::kSeek, 512 * 1024, 1}} + repeat(read4k, 2) +
           std::vector<TraceOp>{{TraceOp::kSeek, 2 * 1024 * 1024, 1}} + repeat(read4k, 2) +
           std::vector<TraceOp>{back8k, read4k, read4k, back8k, read4k, read4k};
}

std::vector<TraceOp> edge_trace() {
    std::vector<TraceOp> ops = {{TraceOp::kRead, 1, 0}};
    for (int64_t threshold : {int64_t(64) << 10, int64_t(1) << 20, int64_t(16) << 20})
        for (int64_t gap : {threshold, threshold + 1})
            ops = ops + std::vector<TraceOp>{{TraceOp::kSeek, gap, 1}, {TraceOp::kRead, 2, 0}};
    return ops;
}

size_t row_of(const char *label) {
    for (size_t i = 0; i < kNumSettings; ++i)
        if (std::string(kSettings[i].label) == label) return i;
    return kNumSettings;
}

TEST_F(ReplayCompareTest, TableShowsTheLibrarysCountersForEachSetting) {
    const Case cases[] = {
        {"designed", size_t(8) << 20, {}, 0, designed_trace(), "the same 2138112 bytes"},
        {"read_at then reading on",
         300000,
         {},
         0,
         {{TraceOp::kReadAt, 100, 10},
          {TraceOp::kRead, 5, 0},
          {TraceOp::kReadAt, 5000, 20},
          {TraceOp::kSeek, 10, 1},
          {TraceOp::kRead, 7, 0}},
         "read_at leaves the position after the bytes read in stream mode only"},
        // Forward gaps of exactly each threshold, and one byte more: each
        // stream row discards the first and reopens for the second.
        {"thresholds at their edges", size_t(40) << 20, {}, 0, edge_trace(), "the same 13 bytes"},
        // A shared option reaches every run: with --bypass 0 big block reads
        // go through the cache instead of around it, and come back short
        // from a small one.
        {"bypass 0",
         300000,
         {"--bypass", "0"},
         0,
         {{TraceOp::kRead, 20000, 0},
          {TraceOp::kRead, 20000, 0},
          {TraceOp::kSeek, 100, 0},
          {TraceOp::kRead, 30000, 0},
          {TraceOp::kSeek, -50, 2},
          {TraceOp::kRead, 100, 0}},
         "'block, cache 8 KiB' delivered different bytes; line 2 returned 20000 and 8192 "
         "bytes; a short read is not an error"},
        // Cut bodies are followed by requests for the rest: the stream
        // settings read on through the cuts; a block refill whose last
        // request brings nothing fails with truncated.
        {"truncating server",
         10000,
         {"--fake-flags", "truncate"},
         VORN_FAKE_TRUNCATE,
         repeat({TraceOp::kRead, 3000, 0}, 3),
         "the same 9000 bytes under every completed setting"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string payload = vt::pattern(c.payload_size, 11);
        const std::string payload_file = write("payload.bin", payload);
        const std::string trace_file = write("trace.txt", trace_text(c.ops));
        std::vector<std::string> args = {"replay", "--compare", "--fake-file", payload_file};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.insert(args.end(), {trace_file, "mem:compare"});
        SCOPED_TRACE(join(args));
        Outcome r = run(args);
        EXPECT_EQ(r.err, "");
        std::vector<Expected> want = check_against_library(c, payload, r);

        if (std::string(c.name) == "designed") {
            // What the design aims at, as the library's figures show it: the
            // 8 KiB cache alone fetches least, the 16 MiB threshold alone
            // needs fewest requests.
            for (size_t i = 0; i < kNumSettings; ++i) {
                SCOPED_TRACE(kSettings[i].label);
                if (i != row_of("block, cache 8 KiB")) {
                    EXPECT_GT(want[i].fetched, want[row_of("block, cache 8 KiB")].fetched);
                }
                if (i != row_of("stream, seek threshold 16 MiB")) {
                    EXPECT_GT(want[i].requests,
                              want[row_of("stream, seek threshold 16 MiB")].requests);
                }
            }
        }
    }
}

TEST_F(ReplayCompareTest, AFailedRunShowsItsErrorInItsRow) {
    const std::vector<TraceOp> past_end = {
        {TraceOp::kRead, 10, 0}, {TraceOp::kSeek, 2000000, 1}, {TraceOp::kRead, 10, 0}};
    const Case cases[] = {
        // Every request gets a 404: six error rows, nothing marked, exit 1.
        {"not found",
         100000,
         {"--fake-flags", "not_found"},
         VORN_FAKE_NOT_FOUND,
         {{TraceOp::kRead, 10, 0}, {TraceOp::kRead, 10, 0}},
         nullptr},
        // A seek past the end of a 1 MiB resource succeeds in every mode
        // (the live stream is dropped), and the read there gives nothing.
        {"seek past the end", size_t(1) << 20, {}, 0, past_end, "the same 10 bytes"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string payload = vt::pattern(c.payload_size, 4);
        const std::string payload_file = write("payload.bin", payload);
        const std::string trace_file = write("trace.txt", trace_text(c.ops));
        std::vector<std::string> args = {"replay", "--compare", "--fake-file", payload_file};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.insert(args.end(), {trace_file, "mem:compare"});
        Outcome r = run(args);
        std::vector<Expected> want = check_against_library(c, payload, r);
        size_t failed = size_t(std::count_if(want.begin(), want.end(),
                                             [](const Expected &e) { return !e.completed; }));
        if (c.flags == VORN_FAKE_NOT_FOUND) {
            EXPECT_EQ(failed, kNumSettings);
            EXPECT_EQ(r.out.find('*'), std::string::npos) << r.out;
            EXPECT_EQ(r.out.find("\ndelivered:"), std::string::npos) << r.out;
            EXPECT_NE(r.out.find("not_found (HTTP 404)"), std::string::npos) << r.out;
            EXPECT_NE(r.err.find("no setting completed"), std::string::npos) << r.err;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        } else {
            EXPECT_EQ(failed, 0u);
            EXPECT_EQ(r.err, "");
        }
    }
}

TEST_F(ReplayCompareTest, OptionsAlongsideCompare) {
    const std::string trace = write("t.txt", "read 100\nseek 5000 cur\nread 100\n");
    const std::string out_file = path("never.out");
    // Options the compared settings choose themselves are refused, before
    // or after --compare.
    const std::vector<std::vector<std::string>> clashes = {
        {"--strategy", "block"},
        {"--cache-size", "4096"},
        {"--seek-threshold", "10"},
        {"--out", out_file},
    };
    for (const auto &clash : clashes) {
        for (bool before : {true, false}) {
            std::vector<std::string> args = {"replay"};
            if (before) args.insert(args.end(), clash.begin(), clash.end());
            args.push_back("--compare");
            if (!before) args.insert(args.end(), clash.begin(), clash.end());
            args.insert(args.end(), {trace, "mem:x"});
            SCOPED_TRACE(join(args));
            Outcome r = run(args);
            EXPECT_EQ(r.status, 2);
            EXPECT_NE(r.err.find(clash[0] + " conflicts with --compare"), std::string::npos)
                << r.err;
            EXPECT_EQ(r.out, "");
            EXPECT_FALSE(std::filesystem::exists(out_file));
        }
    }

    struct Refusal {
        std::vector<std::string> args;
        const char *in_stderr;
    };
    const Refusal refusals[] = {
        {{"cat", "--compare", "mem:x"}, "--compare does not apply to cat"},
        {{"replay", "--compare=yes", trace, "mem:x"}, "takes no value"},
        {{"replay", "--compare", "mem:x"}, "TRACE URL"},
        {{"replay", "--compare", path("missing.txt"), "mem:x"}, "missing.txt"},
        {{"replay", "--compare", trace, "ftp://u:pw@example.com/"}, "'ftp:'"},
    };
    for (const Refusal &c : refusals) {
        SCOPED_TRACE(join(c.args));
        Outcome r = run(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.in_stderr), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("pw@"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }

    // Shared options reach every run: each run's report follows the table
    // with --report, and a header's value is never printed.
    const std::string secret = "s3cr3t-t0ken";
    Outcome r = run({"replay", "--compare", "--report", "--header", "Authorization: " + secret,
                     trace, "mem:x"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find(secret), std::string::npos);
    std::istringstream lines(r.out);
    std::vector<std::string> reports;
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("{", 0) == 0) reports.push_back(line);
    // The six runs without the layer, then the six over it.
    ASSERT_EQ(reports.size(), 2 * kNumSettings) << r.out;
    for (size_t i = 0; i < reports.size(); ++i) {
        const Setting &s = kSettings[i % kNumSettings];
        SCOPED_TRACE(s.label);
        EXPECT_TRUE(vt::is_json_object_line(reports[i])) << reports[i];
        EXPECT_NE(reports[i].find("\"strategy\":" + std::to_string(s.strategy) + ","),
                  std::string::npos)
            << reports[i];
        EXPECT_NE(reports[i].find("\"bytes_delivered\":200,"), std::string::npos) << reports[i];
    }
    EXPECT_EQ(vt::last_line(r.out), reports.back());
}

}  // namespace
