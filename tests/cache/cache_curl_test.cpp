// The layer over libvorn_curl against the test nginx: handles on many
// threads sharing one layer read, read at offsets and seek in both
// strategies, every byte checked against the file; nginx's access log
// shows what reached the server: a second handle repeating a finished
// trace sends nothing, a scan becomes few requests, and a 404 comes back
// as vorn would see it without the layer; a prefetch shares the
// transport's connections.
#include "nginx_fixture.h"
#include "vorn.h"
#include "vorn_cache.h"
#include "vorn_curl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using vn::server;

// Half of the threads start in each strategy, since mix() picks it from the index's parity.
constexpr int kThreads = 8;

// Members are initialised in the order declared, so curl is ready when the layer is built over it.
// The destructor goes the other way and frees the layer while its transport still exists.
struct Stack {
    vorn_backend curl, layer;
    explicit Stack(const vorn_cache_options *o = nullptr)
        : curl(vorn_backend_curl(nullptr)), layer(vorn_backend_cache(&curl, o)) {}
    ~Stack() {
        vorn_backend_cache_free(&layer);
        vorn_backend_curl_free(&curl);
    }
};

// Each thread of the mix writes to its own Findings and the test reads them only after the joins,
// so no lock is needed.
struct Findings {
    int bad = 0;
    std::string first;
    void note(const std::string &what) {
        // The old count is tested, so only the first text is kept while bad goes on counting.
        if (bad++ == 0) first = what;
    }
};

// Makes two messages that differ only in their numbers compare equal: "after 12 ms" and "after 3
// ms" both become "after  ms".
std::string without_digits(const char *s) {
    std::string out;
    for (; *s; s++)
        if (*s < '0' || *s > '9') out += *s;
    return out;
}

// The X-Test line does two jobs: log_for() finds a test's requests by it, and as header lines are
// part of the layer's key, handles with the same tag share cached blocks while a new tag starts
// with none. The line is built in the caller's string, so its text outlives this call.
vorn_handle *open_tagged(const vorn_backend &b, const std::string &path, const std::string &tag,
                         std::string *header) {
    *header = "X-Test: " + tag;
    const char *hdr = header->c_str();
    return vorn_open_with_headers(&b, server().url(path).c_str(), &hdr, 1);
}

// Runs 60 random operations on one handle and keeps its own model of the handle's position and
// strategy, from which it works out what each read must return. It reports through Findings, and
// the test's own thread does the asserting.
void mix(const vorn_backend *b, const std::string &tag, int index, Findings *f,
         std::atomic<int> *ready) {
    const std::vector<unsigned char> &data = server().data();
    const int64_t N = (int64_t)data.size();
    std::string header;
    vorn_handle *h = open_tagged(*b, "/ranged/data.bin", tag, &header);
    // Counts down before h is checked: a thread whose open failed must still be counted, or the
    // others would spin here forever. Nobody goes on until all have opened, so the reads overlap.
    ready->fetch_sub(1);
    while (ready->load() > 0) std::this_thread::yield();
    if (!h) {
        f->note("open failed");
        return;
    }
    int strategy = index % 2;
    vorn_set_strategy(h, strategy);
    // A fixed seed for each thread repeats its sequence of operations from run to run; only the
    // interleaving varies.
    std::mt19937_64 rng(900 + (uint64_t)index);
    auto uniform = [&](int64_t lo, int64_t hi) {
        return std::uniform_int_distribution<int64_t>(lo, hi)(rng);
    };
    std::vector<unsigned char> buf(70000);
    int64_t pos = 0;
    // Stops at the first finding, because after a wrong read pos may no longer match the handle
    // and later mismatches would say nothing.
    for (int i = 0; i < 60 && f->bad == 0; i++) {
        // Of ten kinds, 0 to 3 read at the position, 4 to 7 read at an offset, 8 seeks and 9
        // switches strategy.
        int kind = (int)uniform(0, 9);
        size_t len = uniform(0, 2) == 0 ? 4096 : (size_t)uniform(1, (int64_t)buf.size());
        size_t n = 0;
        const std::string at = "thread " + std::to_string(index) + " op " + std::to_string(i);
        if (kind <= 3) {
            int rc = vorn_read(h, buf.data(), len, &n);
            // A read is cut at the end of the file: with 1000 bytes left, a request for 4096 must
            // give 1000. At the very end want is 0, and the read must still succeed.
            size_t want = (size_t)std::min<int64_t>((int64_t)len, N - pos);
            if (rc != 0 || n != want || memcmp(buf.data(), data.data() + pos, n) != 0)
                f->note(at + ": read rc " + std::to_string(rc) + " n " + std::to_string(n));
            pos += (int64_t)n;
        } else if (kind <= 7) {
            int64_t off = uniform(0, N - 1);
            int rc = vorn_read_at(h, off, buf.data(), len, &n);
            size_t want = (size_t)std::min<int64_t>((int64_t)len, N - off);
            if (rc != 0 || n != want || memcmp(buf.data(), data.data() + off, n) != 0)
                f->note(at + ": read_at rc " + std::to_string(rc) + " n " + std::to_string(n));
            // A positional read moves the handle's position in stream strategy (1) but leaves it
            // alone in block strategy (0), so the model moves only in the first case.
            if (strategy != 0) pos = off + (int64_t)n;
        } else if (kind == 8) {
            int64_t target = uniform(0, N - 1);
            if (vorn_seek(h, target, 0) != 0) f->note(at + ": seek");
            pos = target;
        } else {
            // Switching keeps the position: pos is left as it is, and the next sequential read
            // must go on from there.
            strategy = 1 - strategy;
            vorn_set_strategy(h, strategy);
        }
    }
    vorn_close(h);
}

TEST(CacheCurl, ThreadsShareOneLayerAndEveryByteIsTheFiles) {
    // The second budget is 196608 bytes, far less than the 2 MiB file, so the layer cannot keep
    // everything the threads read and has to fetch some of it again.
    for (int64_t budget : {int64_t(0), int64_t(48 * 4096)}) {
        vorn_cache_options o{};
        o.budget = budget;
        Stack s(&o);
        ASSERT_NE(s.layer.open, nullptr);
        const std::string tag = vn::unique_tag("cache-mix");
        // Sized before any thread starts, so the addresses handed out as &found[i] stay valid.
        std::vector<Findings> found(kThreads);
        std::vector<std::thread> threads;
        std::atomic<int> ready(kThreads);
        for (int i = 0; i < kThreads; i++)
            threads.emplace_back(mix, &s.layer, tag, i, &found[i], &ready);
        for (std::thread &t : threads) t.join();
        for (int i = 0; i < kThreads; i++)
            EXPECT_EQ(found[i].bad, 0)
                << "budget " << budget << " thread " << i << ": " << found[i].first;
        vorn_cache_counts c{};
        ASSERT_EQ(vorn_cache_stats(&s.layer, &c), 0);
        EXPECT_GT(c.hits, 0u);
        // Every inner request reached nginx, and nothing else did.
        EXPECT_EQ(server().log_for(tag, (size_t)c.inner_requests).size(), (size_t)c.inner_requests);
    }
}

TEST(CacheCurl, ASecondHandleRepeatingATraceSendsNothing) {
    Stack s;
    const std::string tag = vn::unique_tag("cache-trace");
    const std::vector<unsigned char> &data = server().data();
    // Asking for the length costs the probe, and the four offsets lie too far apart for one fetch
    // to cover two of them, which makes five requests on an empty cache. Once a step fails, ok
    // skips the rest.
    auto trace = [&](vorn_handle *h) {
        std::vector<unsigned char> buf(5000);
        size_t n = 0;
        bool ok = vorn_set_strategy(h, VORN_STRATEGY_BLOCK) == 0;
        int64_t len = 0;
        ok = ok && vorn_length(h, &len) == 0 && len == (int64_t)data.size();
        for (int64_t off : {int64_t(0), int64_t(1000000), int64_t(2000000), int64_t(500000)})
            ok = ok && vorn_read_at(h, off, buf.data(), buf.size(), &n) == 0 && n == buf.size() &&
                 memcmp(buf.data(), data.data() + off, n) == 0;
        return ok;
    };
    std::string header;
    vorn_handle *a = open_tagged(s.layer, "/ranged/data.bin", tag, &header);
    EXPECT_TRUE(trace(a));
    vorn_close(a);
    size_t sent = server().log_for(tag, 5).size();
    EXPECT_EQ(sent, 5u);  // the probe and four reads
    // The same tag is needed here: another header line would name another resource and miss the
    // cache.
    vorn_handle *b = open_tagged(s.layer, "/ranged/data.bin", tag, &header);
    EXPECT_TRUE(trace(b));
    vorn_close(b);
    // The log holds both handles' requests under this tag, so an unchanged total means that the
    // second sent none.
    EXPECT_EQ(server().log_for(tag, sent).size(), sent);
}

// In block mode the read-ahead doubles; in stream mode the windows grow
// four times each: a 2 MiB file in 4 KiB reads is a few requests either way.
TEST(CacheCurl, AScanIsAFewRequests) {
    for (int strategy : {0, 1}) {
        SCOPED_TRACE(strategy);
        // A new layer for each strategy, so the second pass cannot be served from what the first
        // one cached.
        Stack s;
        const std::string tag = vn::unique_tag("cache-scan");
        std::string header;
        vorn_handle *h = open_tagged(s.layer, "/ranged/data.bin", tag, &header);
        ASSERT_EQ(vorn_set_strategy(h, strategy), 0);
        const std::vector<unsigned char> &data = server().data();
        std::vector<unsigned char> got;
        std::vector<unsigned char> buf(4096);
        size_t n = 0;
        // A failed read ends the loop just as the end of the file does; the comparison below then
        // fails on the missing bytes.
        while (vorn_read(h, buf.data(), buf.size(), &n) == 0 && n > 0)
            got.insert(got.end(), buf.begin(), buf.begin() + (long)n);
        EXPECT_TRUE(got == data);
        // Read before the close, which ends the handle's life.
        uint64_t asked = vorn_stat_requests(h);
        vorn_close(h);
        size_t sent = server().log_for(tag, 1).size();
        EXPECT_LE(sent, 12u) << "of " << asked << " asked by the core";
        if (strategy == 0) {
            // Shows that the saving is the layer's: the core itself asks in small pieces, and 8
            // KiB at a time would make 256 requests of 2 MiB.
            EXPECT_GT(asked, 200u);
        }
        vorn_cache_counts c{};
        ASSERT_EQ(vorn_cache_stats(&s.layer, &c), 0);
        EXPECT_EQ(sent, (size_t)c.inner_requests);
        // Only stream mode uses windows, and there each inner request is one.
        EXPECT_EQ(c.windows, strategy == 0 ? 0u : c.inner_requests);
    }
}

// Scattered positional reads in stream mode: each a small window whose
// rest is drained, so one connection serves them all.
TEST(CacheCurl, DrainedWindowsKeepTheirConnection) {
    Stack s;
    const std::string tag = vn::unique_tag("cache-drain");
    std::string header;
    vorn_handle *h = open_tagged(s.layer, "/ranged/data.bin", tag, &header);
    ASSERT_EQ(vorn_set_strategy(h, VORN_STRATEGY_STREAM), VORN_OK);
    ASSERT_EQ(vorn_set_seek_threshold(h, 0), 0);  // every read reopens
    const std::vector<unsigned char> &data = server().data();
    std::vector<unsigned char> buf(3000);
    for (int i = 0; i < 20; i++) {
        // As 7 and 20 have no common factor, i * 7 % 20 takes each value from 0 to 19 once, out of
        // order: i = 1, 2, 3 give 700123, 1400246 and 100369. No two reads overlap, and the last
        // byte needed lies below 2 MiB.
        int64_t off = (int64_t)((i * 7 % 20) * 100000 + 123 * i);
        size_t n = 0;
        ASSERT_EQ(vorn_read_at(h, off, buf.data(), buf.size(), &n), 0);
        ASSERT_EQ(n, buf.size());
        EXPECT_EQ(memcmp(buf.data(), data.data() + off, n), 0);
    }
    vorn_close(h);
    vorn_cache_counts c{};
    ASSERT_EQ(vorn_cache_stats(&s.layer, &c), 0);
    // Over HTTP/1.1 a response abandoned midway costs its connection, so a single drop would also
    // break the connection count below.
    EXPECT_EQ(c.window_drops, 0u);
    std::vector<vn::LogLine> lines = server().log_for(tag, (size_t)c.inner_requests);
    ASSERT_EQ(lines.size(), (size_t)c.inner_requests);
    std::set<std::string> connections;
    for (const vn::LogLine &l : lines) connections.insert(l.connection);
    EXPECT_EQ(connections.size(), 1u);
}

TEST(CacheCurl, FailuresAreTheTransportsOwn) {
    Stack s;
    std::string header;
    vorn_handle *h =
        open_tagged(s.layer, "/missing/data.bin", vn::unique_tag("cache-404"), &header);
    ASSERT_EQ(vorn_set_strategy(h, VORN_STRATEGY_BLOCK), VORN_OK);
    char buf[100];
    size_t n = 0;
    EXPECT_EQ(vorn_read(h, buf, sizeof buf, &n), VORN_E_NOT_FOUND);
    EXPECT_STREQ(vorn_last_error_msg(h), "HTTP 404");
    vorn_close(h);
    // A copy of the transport's table, used without the layer, gives the answer that the layered
    // handle has to match.
    const vorn_backend direct = s.curl;
    vorn_handle *r = vorn_open(&s.layer, server().refused_url().c_str());
    vorn_handle *d = vorn_open(&direct, server().refused_url().c_str());
    EXPECT_EQ(vorn_read(r, buf, sizeof buf, &n), vorn_read(d, buf, sizeof buf, &n));
    EXPECT_EQ(vorn_last_error(r), VORN_E_REFUSED);
    // libcurl's own text, which names the time the attempt took.
    EXPECT_EQ(without_digits(vorn_last_error_msg(r)), without_digits(vorn_last_error_msg(d)));
    vorn_close(r);
    vorn_close(d);
    // The server ignoring ranges: the layer passes its answers on, as vorn sees them.
    vorn_handle *x =
        open_tagged(s.layer, "/norange/data.bin", vn::unique_tag("cache-norange"), &header);
    vorn_set_strategy(x, VORN_STRATEGY_BLOCK);
    // The offset is not 0 on purpose: an answer that starts at the file's first byte cannot serve
    // it.
    EXPECT_EQ(vorn_read_at(x, 1000, buf, sizeof buf, &n), VORN_E_NO_RANGES);
    vorn_close(x);
}

// A prefetch over libvorn_curl asks every span once, all at once, and the
// transport shares its connections among them: over HTTP/2 with TLS one
// connection carries them all, over HTTP/1.1 its pool (at most 8). The
// blocks then answer a handle's reads without a further request.
TEST(CacheCurl, APrefetchSharesTheTransportsConnections) {
    struct Row {
        const char *name;
        bool h2;
        size_t most_connections;
    } rows[] = {{"HTTP/1.1", false, 8}, {"HTTP/2 over TLS", true, 1}};
    const std::vector<unsigned char> &data = server().data();
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        if (row.h2 && !server().has_tls()) continue;  // no openssl: no TLS listener
        vorn_curl_options co{};
        // Declared outside the if because co.ca_file points into this string, which must live
        // until the backend has been made.
        const std::string ca = server().cert_file();
        if (row.h2) {
            co.http_version = VORN_CURL_HTTP_2_TLS;
            co.ca_file = ca.c_str();
        }
        vorn_backend curl = vorn_backend_curl(&co);
        vorn_backend layer = vorn_backend_cache(&curl, nullptr);
        const std::string url =
            row.h2 ? server().https_url("/ranged/data.bin") : server().url("/ranged/data.bin");
        const std::string header = "X-Test: " + vn::unique_tag("cache-prefetch");
        const char *hdr = header.c_str();
        std::vector<vorn_cache_range> ranges;
        // Each span covers whole blocks of its own: the second, 100007 to 108006, lies in blocks
        // 24 to 26, and the next starts at 200007. Nothing can be merged, hence exactly 20
        // requests. The last span ends at 1908006, inside the file.
        for (int i = 0; i < 20; i++) ranges.push_back({i * 100000 + 7, 8000});
        ASSERT_EQ(vorn_cache_prefetch(&layer, url.c_str(), &hdr, 1, ranges.data(), ranges.size()),
                  0);
        vorn_cache_counts c{};
        ASSERT_EQ(vorn_cache_stats(&layer, &c), 0);
        EXPECT_EQ(c.inner_requests, 20u);
        // Skips the 8 characters of "X-Test: " to leave the bare tag.
        std::vector<vn::LogLine> lines = server().log_for(header.substr(8), 20);
        EXPECT_EQ(lines.size(), 20u);
        std::set<std::string> connections;
        for (const vn::LogLine &l : lines) {
            EXPECT_EQ(l.status, 206);
            connections.insert(l.connection);
        }
        EXPECT_LE(connections.size(), row.most_connections);
        // Uses the prefetch's URL and header line, since together they name the resource whose
        // blocks were brought.
        vorn_handle *h = vorn_open_with_headers(&layer, url.c_str(), &hdr, 1);
        ASSERT_EQ(vorn_set_strategy(h, VORN_STRATEGY_BLOCK), VORN_OK);
        vorn_set_cache_size(h, 0);
        std::vector<unsigned char> buf(8000);
        for (const vorn_cache_range &r : ranges) {
            size_t n = 0;
            EXPECT_EQ(vorn_read_at(h, r.offset, buf.data(), buf.size(), &n), 0);
            EXPECT_EQ(n, buf.size());
            EXPECT_EQ(memcmp(buf.data(), data.data() + r.offset, n), 0) << r.offset;
        }
        vorn_close(h);
        ASSERT_EQ(vorn_cache_stats(&layer, &c), 0);
        // The counts run from the layer's creation, so still 20 means that the reads added none.
        EXPECT_EQ(c.inner_requests, 20u);
        // The layer goes before the transport it was built over, as in Stack.
        vorn_backend_cache_free(&layer);
        vorn_backend_curl_free(&curl);
    }
}

}  // namespace
