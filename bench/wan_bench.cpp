// The workloads of the bench table over a slow link: run by bench/latency
// inside the client namespace of a simulated wide-area link, against an nginx
// it starts in the server namespace. Each workload runs three ways:
//   curl   libcurl's easy interface, one request per read on one kept-alive
//          connection (the reference);
//   plain  vorn over libvorn_curl with default settings;
//   layer  the same over the shared cache layer (libvorn_cache);
//   layer_noprefetch  the footer workload over the layer without its
//          prefetch call, reading the chunks one after the other;
//   layer_block  the footer workload once more in block mode, where each
//          chunk is one bounded request the prefetched blocks answer;
//   layer_h2  the footer workload once more over HTTP/2 with TLS (nginx
//          serves a second port over TLS with a certificate made for the
//          run, which the client trusts through libvorn_curl's CA file),
//          with curl_h2 as its reference: libcurl the same way over it;
//          layer_h2_block the same in block mode;
//   h2     libvorn_curl over HTTP/2 with TLS, without the layer.
// The parallel_ranges workload fetches 51 ranges by 8 threads at once
// through one transport, over HTTP/1.1 (plain) and HTTP/2 with TLS (h2);
// one_request is its reference, curl asking for as many bytes at once.
// Each variant starts from a fresh transport (and layer), so no run profits
// from another's connections or cached blocks. Every byte read is checked
// against the payload. Requests, new connections and body bytes are counted
// by nginx itself, from its access log.
//
// With the SQLite VFS built, two more workloads query the benchmarks' sample
// database through it (its default settings, with and without the layer).
//
// Prints one JSON object: the round trip given on the command line and a row
// per workload, variant and repetition; bench/latency_table.py makes the
// table. With --memory MIB it instead reads the workloads through one layer
// of that budget and prints the peak resident memory they added.
#include "access_log.h"
#include "curl_reference.h"
#include "nginx_server.h"
#include "payload.h"
#include "vorn.h"
#include "vorn_cache.h"
#include "vorn_curl.h"
#include "vorn_stack.h"
#if VORN_BENCH_SQLITE
#include "sample_db.h"
#include "vorn_sqlite.h"
#endif

#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr size_t kKiB = 1024, kMiB = 1024 * kKiB;
constexpr size_t kFileBytes = 64 * kMiB;
constexpr size_t kStreamChunk = 64 * kKiB;
constexpr int kRandomReads = 200;
constexpr size_t kRandomReadBytes = 4 * kKiB;
constexpr size_t kFooterBytes = 64 * kKiB;
constexpr int kColumnChunks = 50;
constexpr size_t kColumnChunkBytes = 256 * kKiB;
constexpr int kParallelRanges = 51;
constexpr int kParallelThreads = 8;
constexpr int kServerPort = 8080;

double now_s() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

enum class Variant {
    kCurl,
    kPlain,
    kLayer,
    kLayerNoPrefetch,
    kLayerBlock,
    kLayerHttp2,
    kLayerHttp2Block,
    kCurlHttp2,
    kHttp2
};

bool over_http2(Variant v) {
    return v == Variant::kLayerHttp2 || v == Variant::kLayerHttp2Block ||
           v == Variant::kCurlHttp2 || v == Variant::kHttp2;
}

const char *variant_name(Variant v) {
    switch (v) {
    case Variant::kCurl: return "curl";
    case Variant::kPlain: return "plain";
    case Variant::kLayer: return "layer";
    case Variant::kLayerNoPrefetch: return "layer_noprefetch";
    case Variant::kLayerBlock: return "layer_block";
    case Variant::kLayerHttp2: return "layer_h2";
    case Variant::kLayerHttp2Block: return "layer_h2_block";
    case Variant::kCurlHttp2: return "curl_h2";
    case Variant::kHttp2: return "h2";
    }
    return "?";
}

struct Row {
    std::string workload;
    Variant variant = Variant::kCurl;
    int rep = 0;
    double seconds = 0;
    uint64_t asked = 0;  // bytes the workload asked for
    bench::WireCounts wire;
    bool counted = false;  // wire holds nginx's counts
    uint64_t handle_requests = 0;
    bool has_layer = false;
    vorn_cache_counts layer{};
    std::string error;
};

// What every workload shares: the URL, the payload to check bytes against,
// nginx's log, and the round trip to wait out before counting.
struct Context {
    std::string base;  // http://ADDRESS:PORT
    std::string url;
    std::string url_h2;    // the same file over HTTP/2 with TLS, when there is one
    std::string ca_file;   // the certificate it is served with
    std::string db_url;    // the SQLite database, when there is one
    std::string db_local;  // the same file, read locally for the rows to expect
    std::vector<unsigned char> payload;
    bench::AccessLog *log = nullptr;
    double rtt_ms = 0;
    int markers = 0;
};

// A transport for one variant: libvorn_curl (offering HTTP/2 over TLS and
// trusting ca_file when one is given), with the layer over it when asked
// for. Frees both on destruction.
// The transports a client gets: one vorn_stack, with or without the cache
// layer, whose handles come with the stack's own settings, as the tool's,
// the Python package's and the plug-ins' do.
class Stack {
public:
    explicit Stack(bool layer, int64_t budget = 0, const std::string &ca_file = "") {
        vorn_stack_options o{};
        if (!ca_file.empty()) {
            o.network.http_version = VORN_CURL_HTTP_2_TLS;
            o.network.ca_file = ca_file.c_str();
        }
        o.layer = layer ? VORN_STACK_LAYER_ON : VORN_STACK_LAYER_OFF;
        o.cache.budget = budget;
        char err[256] = "";
        s_ = vorn_stack_new(&o, err, sizeof err);
        if (s_ == nullptr) std::fprintf(stderr, "wan_bench: vorn_stack_new: %s\n", err);
        with_layer_ = layer;
    }
    ~Stack() { vorn_stack_free(s_); }
    Stack(const Stack &) = delete;
    Stack &operator=(const Stack &) = delete;

    // A handle on url with the stack's settings; NULL (said on stderr)
    // when the stack cannot open one.
    vorn_handle *open(const std::string &url) const {
        vorn_handle *h = nullptr;
        char err[256] = "";
        if (s_ == nullptr || vorn_stack_open(s_, url.c_str(), nullptr, 0, &h, err, sizeof err))
            std::fprintf(stderr, "wan_bench: vorn_stack_open: %s\n", err);
        return h;
    }
    // The record handles on url use: the layer, when there is one.
    const vorn_backend *top(const std::string &url) const {
        char err[256] = "";
        const vorn_backend *b = s_ ? vorn_stack_backend(s_, url.c_str(), err, sizeof err) : nullptr;
        if (b == nullptr) std::fprintf(stderr, "wan_bench: vorn_stack_backend: %s\n", err);
        return b;
    }
    bool layered() const { return with_layer_; }
    vorn_cache_counts counts() const {
        vorn_stack_counts c{};
        if (s_ != nullptr) vorn_stack_stats(s_, &c);
        return c.layer;
    }

private:
    vorn_stack *s_ = nullptr;
    bool with_layer_ = false;
};

vorn_cache_counts minus(const vorn_cache_counts &a, const vorn_cache_counts &b) {
    vorn_cache_counts d;
    d.hits = a.hits - b.hits;
    d.misses = a.misses - b.misses;
    d.inner_requests = a.inner_requests - b.inner_requests;
    d.inner_bytes = a.inner_bytes - b.inner_bytes;
    d.bytes_served = a.bytes_served - b.bytes_served;
    d.evictions = a.evictions - b.evictions;
    d.prefetched_bytes = a.prefetched_bytes - b.prefetched_bytes;
    return d;
}

// Times one phase of a workload: the clock runs from construction until
// stop(h) has taken the handle's counts and closed it (what a close costs,
// such as the layer draining a window, counts too); then it takes the
// layer's counts. count_wire() adds nginx's counts afterwards.
class Phase {
public:
    Phase(Context *ctx, Row *row, const Stack *stack) : row_(row), stack_(stack) {
        if (stack_ != nullptr) before_ = stack_->counts();
        ctx->log->mark();
        start_ = now_s();
    }
    void stop(vorn_handle *h) {
        if (h != nullptr) row_->handle_requests = vorn_stat_requests(h);
        vorn_close(h);
        row_->seconds = now_s() - start_;
        if (stack_ != nullptr && stack_->layered()) {
            row_->has_layer = true;
            row_->layer = minus(stack_->counts(), before_);
        }
    }

private:
    Row *row_;
    const Stack *stack_;
    vorn_cache_counts before_{};
    double start_ = 0;
};

// What nginx served since the phase began. Call it once the phase's handles
// are closed (and its transport freed, where the phase ends with it), so each
// of its transfers has ended or been dropped; nginx then logs a dropped one
// when it notices, which two round trips leave time for before a marker
// request closes the count.
void count_wire(Context *ctx, Row *row) {
    poll(nullptr, 0, int(2 * ctx->rtt_ms) + 100);
    const std::string marker = "/marker-" + std::to_string(++ctx->markers);
    bench::CurlReference probe;
    probe.get(ctx->base + marker, "", nullptr, 0);  // a 404, logged like any request
    row->counted = ctx->log->count_until(marker, 5000, &row->wire);
    if (!row->counted && row->error.empty()) row->error = "no access log line for " + marker;
}

Row start_row(const char *workload, Variant v, int rep) {
    Row r;
    r.workload = workload;
    r.variant = v;
    r.rep = rep;
    return r;
}

std::string vorn_failure(vorn_handle *h, const char *what) {
    return std::string(what) + ": " + vorn_strerror(vorn_last_error(h)) + ": " +
           vorn_last_error_msg(h);
}

bool check_bytes(const Context &ctx, int64_t offset, const unsigned char *got, size_t n, Row *row) {
    if (offset < 0 || size_t(offset) + n > ctx.payload.size() ||
        std::memcmp(ctx.payload.data() + offset, got, n) != 0) {
        row->error = "wrong bytes in the " + std::to_string(n) + " at " + std::to_string(offset);
        return false;
    }
    return true;
}

// n bytes at the position through vorn_read (which may return fewer).
bool read_full(vorn_handle *h, unsigned char *buf, size_t n, Row *row) {
    size_t got = 0;
    while (got < n) {
        size_t k = 0;
        if (vorn_read(h, buf + got, n - got, &k) != VORN_OK) {
            row->error = vorn_failure(h, "vorn_read");
            return false;
        }
        if (k == 0) break;
        got += k;
    }
    if (got != n) row->error = "short read: " + std::to_string(got) + " of " + std::to_string(n);
    return got == n;
}

// n bytes at offset through vorn_read_at.
bool read_at_full(vorn_handle *h, int64_t offset, unsigned char *buf, size_t n, Row *row) {
    size_t got = 0;
    while (got < n) {
        size_t k = 0;
        if (vorn_read_at(h, offset + int64_t(got), buf + got, n - got, &k) != VORN_OK) {
            row->error = vorn_failure(h, "vorn_read_at");
            return false;
        }
        if (k == 0) break;
        got += k;
    }
    if (got != n) row->error = "short read: " + std::to_string(got) + " of " + std::to_string(n);
    return got == n;
}

std::string range_text(int64_t offset, size_t n) {
    return std::to_string(offset) + "-" + std::to_string(offset + int64_t(n) - 1);
}

// ---------------------------------------------------------------------------
// The workloads. Each fills its row; a failure leaves its text in row.error.

// The whole file in stream mode, 64 KiB per vorn_read; the reference is one
// GET for the whole file.
void sequential(Context *ctx, Variant v, Row *row) {
    row->asked = kFileBytes;
    std::vector<unsigned char> buf(v == Variant::kCurl ? kFileBytes : kStreamChunk);
    if (v == Variant::kCurl) {
        bench::CurlReference c;
        Phase p(ctx, row, nullptr);
        const int64_t n = c.get(ctx->url, "", buf.data(), buf.size());
        p.stop(nullptr);
        if (n != int64_t(kFileBytes))
            row->error = "curl GET failed";
        else
            check_bytes(*ctx, 0, buf.data(), buf.size(), row);
    } else {
        Stack s(v == Variant::kLayer);
        vorn_handle *h = s.open(ctx->url);
        Phase p(ctx, row, &s);
        int64_t pos = 0;
        for (;;) {
            size_t n = 0;
            if (vorn_read(h, buf.data(), buf.size(), &n) != VORN_OK) {
                row->error = vorn_failure(h, "vorn_read");
                break;
            }
            if (n == 0 || !check_bytes(*ctx, pos, buf.data(), n, row)) break;
            pos += int64_t(n);
        }
        p.stop(h);
        if (row->error.empty() && pos != int64_t(kFileBytes))
            row->error = "stream ended at " + std::to_string(pos);
    }
    count_wire(ctx, row);
}

std::vector<int64_t> random_offsets() {
    std::mt19937_64 rng(20240611);
    std::vector<int64_t> offsets(kRandomReads);
    for (int64_t &off : offsets) off = int64_t(rng() % (kFileBytes - kRandomReadBytes + 1));
    return offsets;
}

// One vorn_seek and 4 KiB of vorn_read per offset, on handle h.
void random_reads_on(Context *ctx, vorn_handle *h, Row *row) {
    std::vector<unsigned char> buf(kRandomReadBytes);
    for (int64_t off : random_offsets()) {
        if (vorn_seek(h, off, 0) != VORN_OK) {
            row->error = vorn_failure(h, "vorn_seek");
            return;
        }
        if (!read_full(h, buf.data(), buf.size(), row) ||
            !check_bytes(*ctx, off, buf.data(), buf.size(), row))
            return;
    }
}

// 200 random 4 KiB reads with default settings. With the layer, a second
// handle on the same layer then repeats the finished trace (second_row).
void random_reads(Context *ctx, Variant v, Row *row, Row *second_row) {
    row->asked = uint64_t(kRandomReads) * kRandomReadBytes;
    if (v == Variant::kCurl) {
        {
            bench::CurlReference c;
            std::vector<unsigned char> buf(kRandomReadBytes);
            Phase p(ctx, row, nullptr);
            for (int64_t off : random_offsets()) {
                if (c.get(ctx->url, range_text(off, buf.size()), buf.data(), buf.size()) !=
                    int64_t(buf.size())) {
                    row->error = "curl GET failed";
                    break;
                }
                if (!check_bytes(*ctx, off, buf.data(), buf.size(), row)) break;
            }
            p.stop(nullptr);
        }
        count_wire(ctx, row);
        return;
    }
    auto s = std::make_unique<Stack>(v == Variant::kLayer);
    {
        vorn_handle *h = s->open(ctx->url);
        Phase p(ctx, row, s.get());
        random_reads_on(ctx, h, row);
        p.stop(h);
    }
    if (second_row == nullptr || !row->error.empty()) {
        s.reset();
        count_wire(ctx, row);
        return;
    }
    // Counted with the layer still there: whatever it still sends for the
    // first handle is counted against the second.
    count_wire(ctx, row);
    second_row->asked = row->asked;
    {
        vorn_handle *h = s->open(ctx->url);
        Phase p(ctx, second_row, s.get());
        random_reads_on(ctx, h, second_row);
        p.stop(h);
    }
    s.reset();
    count_wire(ctx, second_row);
}

// Where the 50 column chunks lie: one in each fiftieth of the file before
// the footer, at a fixed pseudo-random place inside it, in file order.
std::vector<vorn_cache_range> column_chunks() {
    std::mt19937_64 rng(7);
    const int64_t slot = int64_t(kFileBytes - kFooterBytes) / kColumnChunks;
    std::vector<vorn_cache_range> chunks(kColumnChunks);
    for (int i = 0; i < kColumnChunks; ++i) {
        chunks[i].offset = slot * i + int64_t(rng() % uint64_t(slot - kColumnChunkBytes + 1));
        chunks[i].length = int64_t(kColumnChunkBytes);
    }
    return chunks;
}

int prefetch(const vorn_backend *layer, const std::string &url,
             const std::vector<vorn_cache_range> &ranges) {
    return vorn_cache_prefetch(layer, url.c_str(), nullptr, 0, ranges.data(), ranges.size());
}

// A columnar reader: the length, the last 64 KiB (the footer), then 50
// chunks of 256 KiB at the places the footer names. With the layer (but for
// layer_noprefetch), one vorn_cache_prefetch call for the 50 chunks comes
// before reading them.
void footer_and_chunks(Context *ctx, Variant v, Row *row) {
    const std::vector<vorn_cache_range> chunks = column_chunks();
    row->asked = kFooterBytes + uint64_t(kColumnChunks) * kColumnChunkBytes;
    std::vector<unsigned char> buf(kColumnChunkBytes);
    const bool h2 = over_http2(v);
    const std::string &url = h2 ? ctx->url_h2 : ctx->url;
    if (v == Variant::kCurl || v == Variant::kCurlHttp2) {
        bench::CurlReference c(h2, h2 ? ctx->ca_file : "");
        Phase p(ctx, row, nullptr);
        const int64_t footer_at = int64_t(kFileBytes - kFooterBytes);
        bool ok = c.get(url, "-" + std::to_string(kFooterBytes), buf.data(), kFooterBytes) ==
                      int64_t(kFooterBytes) &&
                  check_bytes(*ctx, footer_at, buf.data(), kFooterBytes, row);
        for (size_t i = 0; ok && i < chunks.size(); ++i) {
            ok = c.get(url, range_text(chunks[i].offset, kColumnChunkBytes), buf.data(),
                       buf.size()) == int64_t(kColumnChunkBytes) &&
                 check_bytes(*ctx, chunks[i].offset, buf.data(), buf.size(), row);
        }
        p.stop(nullptr);
        if (!ok && row->error.empty()) row->error = "curl GET failed";
    } else {
        Stack s(v != Variant::kPlain, 0, h2 ? ctx->ca_file : "");
        vorn_handle *h = s.open(url);
        if (v == Variant::kLayerBlock || v == Variant::kLayerHttp2Block)
            vorn_set_strategy(h, VORN_STRATEGY_BLOCK);
        Phase p(ctx, row, &s);
        int64_t len = -1;
        bool ok = vorn_length(h, &len) == VORN_OK;
        if (!ok) row->error = vorn_failure(h, "vorn_length");
        const int64_t footer_at = len - int64_t(kFooterBytes);
        ok = ok && read_at_full(h, footer_at, buf.data(), kFooterBytes, row) &&
             check_bytes(*ctx, footer_at, buf.data(), kFooterBytes, row);
        if (ok && s.layered() && v != Variant::kLayerNoPrefetch) {
            const int rc = prefetch(s.top(url), url, chunks);
            if (rc != 0) {
                row->error = "vorn_cache_prefetch returned " + std::to_string(rc);
                ok = false;
            }
        }
        for (size_t i = 0; ok && i < chunks.size(); ++i) {
            ok = read_at_full(h, chunks[i].offset, buf.data(), buf.size(), row) &&
                 check_bytes(*ctx, chunks[i].offset, buf.data(), buf.size(), row);
        }
        p.stop(h);
    }
    count_wire(ctx, row);
}

// 51 ranges of 256 KiB at increasing offsets, fetched by 8 threads at once
// through one transport record (no handles, no layer): each thread opens
// the next range left, reads it through and closes it. One small request
// first sets the transport's connection up, as a reader's first read would
// have, so the time is that of the 51 requests alone.
void parallel_ranges(Context *ctx, Variant v, Row *row) {
    const bool h2 = over_http2(v);
    const std::string &url = h2 ? ctx->url_h2 : ctx->url;
    const int64_t slot = int64_t(kFileBytes) / kParallelRanges;
    row->asked = uint64_t(kParallelRanges) * kColumnChunkBytes;
    Stack s(false, 0, h2 ? ctx->ca_file : "");
    const vorn_backend *b = s.top(url);
    // One exchange for start-end into buf; "" or what went wrong.
    auto fetch = [&](int64_t start, int64_t end, unsigned char *buf) -> std::string {
        const vorn_request req{url.c_str(), 0, start, end, nullptr, 0};
        vorn_response *resp = nullptr;
        if (b->open(b->ctx, &req, &resp) != 0) {
            const char *why = resp != nullptr && b->err_msg ? b->err_msg(resp) : nullptr;
            const std::string err = std::string("open failed: ") + (why ? why : "?");
            if (resp != nullptr) b->close(resp);
            return err;
        }
        std::string err = b->http_status(resp) == 206 ? "" : "not a 206";
        size_t got = 0;
        const size_t want = size_t(end - start + 1);
        while (err.empty() && got < want) {
            size_t n = 0;
            if (b->read(resp, buf + got, want - got, &n) != 0 || n == 0)
                err = "read failed after " + std::to_string(got);
            got += n;
        }
        b->close(resp);
        return err;
    };
    std::vector<unsigned char> warm(1);
    const std::string warm_err = fetch(0, 0, warm.data());
    if (!warm_err.empty()) {
        row->error = "first request: " + warm_err;
        return;
    }
    std::atomic<int> next{0};
    std::vector<std::string> errors(kParallelThreads);
    std::vector<Row> checks(kParallelThreads);
    {
        Phase p(ctx, row, nullptr);
        std::vector<std::thread> threads;
        for (int t = 0; t < kParallelThreads; ++t)
            threads.emplace_back([&, t] {
                std::vector<unsigned char> buf(kColumnChunkBytes);
                for (int i; errors[t].empty() && (i = next.fetch_add(1)) < kParallelRanges;) {
                    const int64_t at = slot * i;
                    errors[t] = fetch(at, at + int64_t(kColumnChunkBytes) - 1, buf.data());
                    if (errors[t].empty() &&
                        !check_bytes(*ctx, at, buf.data(), buf.size(), &checks[t]))
                        errors[t] = checks[t].error;
                }
            });
        for (std::thread &t : threads) t.join();
        p.stop(nullptr);
    }
    for (const std::string &e : errors)
        if (!e.empty() && row->error.empty()) row->error = e;
    count_wire(ctx, row);
}

// The reference of parallel_ranges: libcurl fetching as many bytes in one
// request, after a small one has set its connection up, so the time is one
// round trip and the transfer on a connection as new as the workload's.
void one_request(Context *ctx, Variant v, Row *row) {
    const bool h2 = over_http2(v);
    const std::string &url = h2 ? ctx->url_h2 : ctx->url;
    row->asked = uint64_t(kParallelRanges) * kColumnChunkBytes;
    std::vector<unsigned char> buf(row->asked);
    bench::CurlReference c(h2, h2 ? ctx->ca_file : "");
    if (c.get(url, "0-0", buf.data(), 1) != 1) {
        row->error = "curl GET failed";
        return;
    }
    {
        Phase p(ctx, row, nullptr);
        const bool ok =
            c.get(url, range_text(0, buf.size()), buf.data(), buf.size()) == int64_t(buf.size());
        p.stop(nullptr);
        if (!ok)
            row->error = "curl GET failed";
        else
            check_bytes(*ctx, 0, buf.data(), buf.size(), row);
    }
    count_wire(ctx, row);
}

#if VORN_BENCH_SQLITE
// ---------------------------------------------------------------------------
// SQLite through the vorn VFS: each query on a fresh connection (SQLite's
// page cache cold), so a layer is the file's own and starts empty too.

// The query's rows as text, one line per row; false with the error in *out.
bool query_rows(const std::string &name, const char *vfs, const char *sql, std::string *out) {
    sqlite3 *db = nullptr;
    int rc = sqlite3_open_v2(name.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, vfs);
    sqlite3_stmt *st = nullptr;
    if (rc == SQLITE_OK) rc = sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
    out->clear();
    while (rc == SQLITE_OK && (rc = sqlite3_step(st)) == SQLITE_ROW) {
        for (int i = 0; i < sqlite3_column_count(st); ++i) {
            const unsigned char *t = sqlite3_column_text(st, i);
            *out += (i ? "|" : "") + std::string(t ? reinterpret_cast<const char *>(t) : "");
        }
        *out += "\n";
        rc = SQLITE_OK;
    }
    const bool ok = rc == SQLITE_DONE;
    if (!ok) *out = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_finalize(st);
    sqlite3_close(db);
    return ok;
}

// The queries of one workload, each on a fresh connection, with the VFS's
// default settings; plain turns its cache layer off.
void sqlite_queries(Context *ctx, Variant v, const std::vector<const char *> &sqls, Row *row) {
    const std::string name =
        "file:" + ctx->db_url + "?immutable=1" + (v == Variant::kPlain ? "&cache_layer=0" : "");
    {
        Phase p(ctx, row, nullptr);
        std::string got, want;
        for (const char *sql : sqls) {
            if (!query_rows(name, "vorn", sql, &got)) {
                row->error = "query failed: " + got;
                break;
            }
            if (!query_rows(ctx->db_local, "unix", sql, &want) || got != want) {
                row->error = std::string("rows differ from the local file's for ") + sql;
                break;
            }
        }
        p.stop(nullptr);
    }
    count_wire(ctx, row);
}

const std::vector<const char *> &count_queries() {
    static const std::vector<const char *> q = {"SELECT count(*) FROM items"};
    return q;
}

// The sample queries' point lookups, by rowid and through both indexes.
const std::vector<const char *> &lookup_queries() {
    static const std::vector<const char *> q = [] {
        std::vector<const char *> out;
        for (const sample_db::Query &s : sample_db::kQueries)
            if (std::strstr(s.name, "lookup") != nullptr) out.push_back(s.sql);
        return out;
    }();
    return q;
}
#endif

// ---------------------------------------------------------------------------
// Output

void print_row(const Row &r, bool first) {
    std::printf(
        "%s\n    {\"workload\": \"%s\", \"variant\": \"%s\", \"rep\": %d, "
        "\"seconds\": %.6f, \"asked\": %" PRIu64 ", \"handle_requests\": %" PRIu64,
        first ? "" : ",", r.workload.c_str(), variant_name(r.variant), r.rep, r.seconds, r.asked,
        r.handle_requests);
    if (r.counted)
        std::printf(", \"requests\": %" PRIu64 ", \"connections\": %" PRIu64
                    ", \"body_bytes\": %" PRIu64 ", \"most_on_one\": %" PRIu64,
                    r.wire.requests, r.wire.connections, r.wire.body_bytes, r.wire.most_on_one);
    if (r.has_layer)
        std::printf(", \"layer\": {\"hits\": %" PRIu64 ", \"misses\": %" PRIu64
                    ", \"inner_requests\": %" PRIu64 ", \"inner_bytes\": %" PRIu64
                    ", \"bytes_served\": %" PRIu64 ", \"evictions\": %" PRIu64
                    ", \"prefetched_bytes\": %" PRIu64 "}",
                    r.layer.hits, r.layer.misses, r.layer.inner_requests, r.layer.inner_bytes,
                    r.layer.bytes_served, r.layer.evictions, r.layer.prefetched_bytes);
    if (!r.error.empty()) {
        std::string e;
        for (char ch : r.error) {
            if (ch == '"' || ch == '\\') e += '\\';
            if (static_cast<unsigned char>(ch) >= 0x20) e += ch;
        }
        std::printf(", \"error\": \"%s\"", e.c_str());
    }
    std::printf("}");
}

// ---------------------------------------------------------------------------
// Peak memory: the three workloads through one layer of the given budget,
// after a first request has set up libcurl and its connection. The peak
// resident size is reset there (clear_refs), so the figure is what the layer
// and the reads added.

long status_kib(const char *field) {
    FILE *f = std::fopen("/proc/self/status", "r");
    if (f == nullptr) return -1;
    char line[256];
    long v = -1;
    const size_t n = std::strlen(field);
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (std::strncmp(line, field, n) == 0 && line[n] == ':') {
            v = std::strtol(line + n + 1, nullptr, 10);
            break;
        }
    }
    std::fclose(f);
    return v;
}

bool reset_peak() {
    FILE *f = std::fopen("/proc/self/clear_refs", "w");
    if (f == nullptr) return false;
    const bool ok = std::fputs("5", f) >= 0;
    return std::fclose(f) == 0 && ok;
}

int memory_run(Context *ctx, int64_t budget) {
    Stack s(true, budget);
    Row row;
    vorn_handle *h = s.open(ctx->url);
    int64_t len = -1;
    if (vorn_length(h, &len) != VORN_OK) {
        std::fprintf(stderr, "wan_bench: %s\n", vorn_failure(h, "vorn_length").c_str());
        vorn_close(h);
        return 1;
    }
    vorn_close(h);
    const long base = status_kib("VmRSS");
    if (!reset_peak()) {
        std::fprintf(stderr, "wan_bench: cannot reset the peak resident size\n");
        return 1;
    }
    std::vector<unsigned char> buf(kColumnChunkBytes);
    h = s.open(ctx->url);
    int64_t pos = 0;
    size_t n = 0;
    while (vorn_read(h, buf.data(), kStreamChunk, &n) == VORN_OK && n > 0 &&
           check_bytes(*ctx, pos, buf.data(), n, &row))
        pos += int64_t(n);
    if (pos != int64_t(kFileBytes) && row.error.empty()) row.error = "stream read stopped early";
    vorn_close(h);
    if (row.error.empty()) {
        h = s.open(ctx->url);
        random_reads_on(ctx, h, &row);
        vorn_close(h);
    }
    const std::vector<vorn_cache_range> chunks = column_chunks();
    if (row.error.empty() && prefetch(s.top(ctx->url), ctx->url, chunks) != 0)
        row.error = "vorn_cache_prefetch failed";
    h = s.open(ctx->url);
    for (size_t i = 0; row.error.empty() && i < chunks.size(); ++i) {
        if (read_at_full(h, chunks[i].offset, buf.data(), buf.size(), &row))
            check_bytes(*ctx, chunks[i].offset, buf.data(), buf.size(), &row);
    }
    vorn_close(h);
    const long peak = status_kib("VmHWM");
    const vorn_cache_counts c = s.counts();
    std::printf("{\"rtt_ms\": %g, \"memory\": {\"budget\": %" PRId64
                ", \"baseline_kib\": %ld, "
                "\"peak_kib\": %ld, \"evictions\": %" PRIu64 ", \"inner_bytes\": %" PRIu64,
                ctx->rtt_ms, budget, base, peak, c.evictions, c.inner_bytes);
    if (!row.error.empty()) std::printf(", \"error\": \"%s\"", row.error.c_str());
    std::printf("}}\n");
    return row.error.empty() ? 0 : 1;
}

// ---------------------------------------------------------------------------

void usage() {
    std::fprintf(stderr,
                 "usage: vorn_wan_bench --data DIR --address A [--netns NAME] [--rtt MS]\n"
                 "                      [--ping MS] [--reps N] [--memory MIB]\n");
}

// VORN_LATENCY_ONLY, when set, names the workloads to run (a comma-separated
// list of workload names, e.g. "random4k,footer_chunks"); unset runs them all.
bool wanted(const char *workload) {
    const char *only = std::getenv("VORN_LATENCY_ONLY");
    if (only == nullptr || *only == '\0') return true;
    const std::string list = std::string(",") + only + ",";
    return list.find(std::string(",") + workload + ",") != std::string::npos;
}

bool file_has_size(const std::string &path, size_t size) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && size_t(st.st_size) == size;
}

}  // namespace

int main(int argc, char **argv) {
    std::string data, address, netns;
    double rtt = 0, ping = -1;
    int reps = 1;
    int64_t memory_budget = -1;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc) {
            usage();
            return 2;
        }
        const char *v = argv[++i];
        if (a == "--data")
            data = v;
        else if (a == "--address")
            address = v;
        else if (a == "--netns")
            netns = v;
        else if (a == "--rtt")
            rtt = std::atof(v);
        else if (a == "--ping")
            ping = std::atof(v);
        else if (a == "--reps")
            reps = std::atoi(v);
        else if (a == "--memory")
            memory_budget = int64_t(std::atoll(v)) * int64_t(kMiB);
        else {
            usage();
            return 2;
        }
    }
    if (data.empty() || address.empty() || reps < 1 || reps > 10) {
        usage();
        return 2;
    }
    const std::string www = data + "/www";
    mkdir(www.c_str(), 0755);
    if (!file_has_size(www + "/big.bin", kFileBytes) &&
        !bench::write_payload(www + "/big.bin", kFileBytes)) {
        std::fprintf(stderr, "wan_bench: cannot write %s/big.bin\n", www.c_str());
        return 1;
    }
#if VORN_BENCH_SQLITE
    // Built once per data directory, under another name until it is whole.
    const std::string db = www + "/bench.db";
    struct stat st;
    if (stat(db.c_str(), &st) != 0) {
        const std::string err = sample_db::build(db + ".part", sample_db::kBenchRows);
        if (!err.empty() || rename((db + ".part").c_str(), db.c_str()) != 0) {
            std::fprintf(stderr, "wan_bench: cannot build the SQLite database: %s\n", err.c_str());
            return 1;
        }
    }
    if (vorn_sqlite_register(0) != SQLITE_OK) {
        std::fprintf(stderr, "wan_bench: cannot register the vorn VFS\n");
        return 1;
    }
#endif
    std::string prefix = data + "/nginx.XXXXXX";
    if (mkdtemp(&prefix[0]) == nullptr) {
        std::fprintf(stderr, "wan_bench: mkdtemp: %s\n", std::strerror(errno));
        return 1;
    }
    bench::NginxOptions o;
    o.address = address;
    o.port = kServerPort;
    o.netns = netns;
    o.access_log = prefix + "/access.log";
    o.root = www;
    o.tls_port = kServerPort + 1;
    bench::NginxServer server;
    std::string err;
    if (!server.start(prefix, o, &err)) {
        std::fprintf(stderr, "wan_bench: cannot start nginx: %s\n", err.c_str());
        return 1;
    }
    bench::AccessLog log(o.access_log);
    Context ctx;
    ctx.base = server.url("");
    ctx.url = server.url("/big.bin");
    ctx.url_h2 = server.https_url("/big.bin");  // "" without openssl: no HTTP/2 rows
    ctx.ca_file = server.cert_file();
#if VORN_BENCH_SQLITE
    ctx.db_url = server.url("/bench.db");
    ctx.db_local = db;
#endif
    ctx.payload = bench::payload_bytes(kFileBytes);
    ctx.log = &log;
    ctx.rtt_ms = rtt;
    if (memory_budget >= 0) return memory_run(&ctx, memory_budget);

    std::printf("{\"rtt_ms\": %g, \"ping_ms\": %g, \"file_bytes\": %zu, \"rows\": [", rtt,
                ping < 0 ? rtt : ping, kFileBytes);
    bool first = true;
    int failures = 0;
    auto emit = [&first, &failures](const Row &r) {
        print_row(r, first);
        first = false;
        failures += !r.error.empty();
        std::fflush(stdout);
    };
    const Variant variants[] = {Variant::kCurl, Variant::kPlain, Variant::kLayer};
    // curl's sequential rate prices the transfer in the rows' round trips:
    // its row is there whenever a row that needs it is.
    const bool rate_needed = wanted("footer_chunks") || wanted("parallel_ranges");
    for (int rep = 0; rep < reps; ++rep) {
        for (Variant v : variants) {
            if (!wanted("sequential") && !(v == Variant::kCurl && rate_needed)) break;
            Row r = start_row("sequential", v, rep);
            sequential(&ctx, v, &r);
            emit(r);
        }
        for (Variant v : variants) {
            if (!wanted("random4k")) break;
            Row r = start_row("random4k", v, rep);
            Row second = start_row("second_handle", v, rep);
            random_reads(&ctx, v, &r, v == Variant::kLayer ? &second : nullptr);
            emit(r);
            if (v == Variant::kLayer) emit(second);
        }
        for (Variant v : variants) {
            if (!wanted("footer_chunks")) break;
            Row r = start_row("footer_chunks", v, rep);
            footer_and_chunks(&ctx, v, &r);
            emit(r);
        }
        for (Variant v : {Variant::kLayerNoPrefetch, Variant::kLayerBlock}) {
            if (!wanted("footer_chunks")) break;
            Row r = start_row("footer_chunks", v, rep);
            footer_and_chunks(&ctx, v, &r);
            emit(r);
        }
        for (Variant v : {Variant::kCurlHttp2, Variant::kLayerHttp2, Variant::kLayerHttp2Block}) {
            if (ctx.url_h2.empty() || !wanted("footer_chunks")) break;
            Row r = start_row("footer_chunks", v, rep);
            footer_and_chunks(&ctx, v, &r);
            emit(r);
        }
        // one_request prices the transfer of both workloads (latency_table.py).
        for (Variant v : {Variant::kCurl, Variant::kPlain, Variant::kCurlHttp2, Variant::kHttp2}) {
            if (!rate_needed) break;
            if (over_http2(v) && ctx.url_h2.empty()) continue;
            const bool curl = v == Variant::kCurl || v == Variant::kCurlHttp2;
            if (!curl && !wanted("parallel_ranges")) continue;
            Row r = start_row(curl ? "one_request" : "parallel_ranges", v, rep);
            if (curl)
                one_request(&ctx, v, &r);
            else
                parallel_ranges(&ctx, v, &r);
            emit(r);
        }
#if VORN_BENCH_SQLITE
        // The local file is the reference here: there is no curl row.
        for (Variant v : {Variant::kPlain, Variant::kLayer}) {
            if (!wanted("sqlite")) break;
            Row r = start_row("sqlite_count", v, rep);
            sqlite_queries(&ctx, v, count_queries(), &r);
            emit(r);
            r = start_row("sqlite_lookups", v, rep);
            sqlite_queries(&ctx, v, lookup_queries(), &r);
            emit(r);
        }
#endif
    }
    std::printf("\n]}\n");
    return failures == 0 ? 0 : 1;
}
