// HTTP/2 against the private nginx (a TLS listener offering h2 by ALPN, and
// a cleartext one speaking h2 by prior knowledge): the bytes are the file's,
// a stream-mode reseek resets its stream and keeps the connection, handles
// on several threads share the connections, and where HTTP/2 is not offered
// or not asked for, HTTP/1.1 is spoken.
#include "nginx_fixture.h"
#include "vorn.h"
#include "vorn_curl.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using vn::LogLine;
using vn::server;

struct Protocols {
    std::set<std::string> protocols, connections;
    size_t lines = 0;
};

Protocols seen(const std::string &tag, size_t expect) {
    Protocols p;
    for (const LogLine &l : server().log_for(tag, expect)) {
        p.protocols.insert(l.protocol);
        p.connections.insert(l.connection);
        ++p.lines;
    }
    return p;
}

// A transport speaking HTTP/2 over TLS to the test nginx; o's other
// settings as given.
vorn_backend h2_backend(vorn_curl_options o = {}) {
    o.http_version = VORN_CURL_HTTP_2_TLS;
    const std::string ca = server().cert_file();
    o.ca_file = ca.c_str();
    return vorn_backend_curl(&o);
}

// A GET for start..end (end -1: to the end) with one header line; url and
// line must outlive it.
vorn_request ranged(const std::string *url, const char *const *line, int64_t start, int64_t end) {
    vorn_request req{};
    req.url = url->c_str();
    req.start = start;
    req.end = end;
    req.headers = line;
    req.nheaders = 1;
    return req;
}

// n random 4 KiB reads in stream mode on one handle, each a reseek; the
// number of reads whose bytes were wrong.
int random_reads(const vorn_backend &b, const std::string &url, const std::string &tag, int n,
                 unsigned seed) {
    const std::string hdr = "X-Test: " + tag;
    const char *lines[] = {hdr.c_str()};
    vorn_handle *h = vorn_open_with_headers(&b, url.c_str(), lines, 1);
    if (!h) return n;
    vorn_set_strategy(h, VORN_STRATEGY_STREAM);
    vorn_set_seek_threshold(h, 0);
    const std::vector<unsigned char> &data = server().data();
    std::mt19937 rng(seed);
    unsigned char buf[4096];
    int wrong = 0;
    for (int i = 0; i < n; ++i) {
        const int64_t at = int64_t(rng() % (data.size() - sizeof buf));
        size_t got = 0;
        if (vorn_read_at(h, at, buf, sizeof buf, &got) != 0 || got != sizeof buf ||
            memcmp(buf, data.data() + at, got) != 0)
            ++wrong;
    }
    vorn_close(h);
    return wrong;
}

TEST(CurlHttp2, ReseeksResetTheirStreamAndKeepTheConnection) {
    ASSERT_TRUE(server().running());
    struct Row {
        const char *what;
        std::string url;
        int32_t version;
        const char *protocol;  // as nginx logs it
        bool one_connection;
    };
    // libcurl before 8.0 cannot reuse a cleartext prior-knowledge
    // connection; the transport then opens one per request, correctly.
    const bool h2c_reused = curl_version_info(CURLVERSION_NOW)->version_num >= 0x080000;
    std::vector<Row> rows = {
        {"cleartext, prior knowledge", server().h2c_url("/ranged/data.bin"), VORN_CURL_HTTP_2_PRIOR,
         "HTTP/2.0", h2c_reused},
        // Asked over TLS only: cleartext stays HTTP/1.1.
        {"cleartext, HTTP/2 over TLS asked", server().url("/ranged/data.bin"), VORN_CURL_HTTP_2_TLS,
         "HTTP/1.1", false},
    };
    if (server().has_tls()) {
        rows.push_back({"TLS, offered by ALPN", server().https_url("/ranged/data.bin"),
                        VORN_CURL_HTTP_2_TLS, "HTTP/2.0", true});
        rows.push_back({"TLS, prior knowledge asked", server().https_url("/ranged/data.bin"),
                        VORN_CURL_HTTP_2_PRIOR, "HTTP/2.0", true});
        rows.push_back({"TLS, HTTP/1.1 asked", server().https_url("/ranged/data.bin"),
                        VORN_CURL_HTTP_1_1, "HTTP/1.1", false});
    }
    const std::string ca = server().cert_file();
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        vorn_curl_options o{};
        o.http_version = row.version;
        o.ca_file = ca.c_str();
        vorn_backend b = vorn_backend_curl(&o);
        ASSERT_NE(b.ctx, nullptr);
        const std::string tag = vn::unique_tag("h2-reseek");
        const int n = 40;
        EXPECT_EQ(random_reads(b, row.url, tag, n, 3), 0) << "reads with wrong bytes";
        vorn_curl_counts c{};
        ASSERT_EQ(vorn_backend_curl_stats(&b, &c), 0);
        vorn_backend_curl_free(&b);
        const Protocols p = seen(tag, size_t(c.requests));
        EXPECT_EQ(p.lines, c.requests);
        EXPECT_EQ(p.protocols, std::set<std::string>{row.protocol});
        EXPECT_EQ(c.connections, p.connections.size());
        if (row.one_connection)
            EXPECT_EQ(c.connections, 1u);
        else  // a body still arriving at its reseek costs its HTTP/1.1 connection
            EXPECT_LE(c.connections, c.requests);
    }
}

// An open-ended GET over HTTP/2 is asked in pieces of 64 KiB, 256 KiB,
// 1 MiB, 4 MiB, ... on one connection, and read through as one body by the
// core.
TEST(CurlHttp2, LongBodiesComeInGrowingPieces) {
    ASSERT_TRUE(server().running());
    if (!server().has_tls()) GTEST_SKIP() << "openssl not available: no TLS listener";
    vorn_backend b = h2_backend();
    ASSERT_NE(b.ctx, nullptr);
    const std::string tag = vn::unique_tag("h2-pieces"), hdr = "X-Test: " + tag;
    const char *lines[] = {hdr.c_str()};
    vorn_handle *h =
        vorn_open_with_headers(&b, server().https_url("/ranged/data.bin").c_str(), lines, 1);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(vorn_set_strategy(h, VORN_STRATEGY_STREAM), VORN_OK);
    const std::vector<unsigned char> &data = server().data();
    const int64_t from = 1000;
    ASSERT_EQ(vorn_seek(h, from, 0), 0);
    std::vector<unsigned char> got;
    unsigned char buf[65536];
    size_t n = 0;
    while (vorn_read(h, buf, sizeof buf, &n) == 0 && n > 0) got.insert(got.end(), buf, buf + n);
    EXPECT_EQ(vorn_stat_requests(h), 1u) << "the core saw one answer";
    vorn_close(h);
    ASSERT_EQ(got.size(), data.size() - size_t(from));
    EXPECT_TRUE(memcmp(got.data(), data.data() + from, got.size()) == 0);
    vorn_curl_counts c{};
    ASSERT_EQ(vorn_backend_curl_stats(&b, &c), 0);
    vorn_backend_curl_free(&b);
    std::vector<LogLine> log = server().log_for(tag, 4);
    ASSERT_EQ(log.size(), 4u);
    const int64_t last = int64_t(data.size()) - 1;
    const std::string want[] = {"bytes=1000-66535", "bytes=66536-328679", "bytes=328680-1377255",
                                "bytes=1377256-" + std::to_string(last)};
    std::set<std::string> conns;
    for (size_t i = 0; i < log.size(); ++i) {
        EXPECT_EQ(log[i].range, want[i]);
        EXPECT_EQ(log[i].protocol, "HTTP/2.0");
        conns.insert(log[i].connection);
    }
    EXPECT_EQ(conns.size(), 1u);
    EXPECT_EQ(c.requests, 4u);
    EXPECT_EQ(c.resumes, 0u);
    EXPECT_EQ(c.wire_bytes, got.size());
}

// The next piece is asked while the reader is still inside the current
// one, from half of it on: by the time the current piece ends its
// successor is on its way. A reader that reseeks early asks no more.
TEST(CurlHttp2, TheNextPieceIsInFlightBeforeTheCurrentEnds) {
    ASSERT_TRUE(server().running());
    if (!server().has_tls()) GTEST_SKIP() << "openssl not available: no TLS listener";
    vorn_backend b = h2_backend();
    ASSERT_NE(b.ctx, nullptr);
    const std::string tag = vn::unique_tag("h2-ahead"), hdr = "X-Test: " + tag;
    const char *line = hdr.c_str();
    const std::string url = server().https_url("/ranged/data.bin");
    const std::vector<unsigned char> &data = server().data();
    const vorn_request req = ranged(&url, &line, 0, -1);
    auto read_upto = [&](vorn_response *r, std::string *got, size_t upto) {
        std::vector<char> buf(8192);
        size_t n = 0;
        while (got->size() < upto &&
               b.read(r, buf.data(), std::min(buf.size(), upto - got->size()), &n) == 0 && n > 0)
            got->append(buf.data(), n);
    };
    // An early reseek: a few small reads, then close.
    vorn_response *early = nullptr;
    ASSERT_EQ(b.open(b.ctx, &req, &early), 0);
    std::string got;
    read_upto(early, &got, 20000);
    b.close(early);
    vorn_curl_counts c{};
    ASSERT_EQ(vorn_backend_curl_stats(&b, &c), 0);
    EXPECT_EQ(c.requests, 1u) << "under half of the first piece read: nothing asked ahead";

    vorn_response *r = nullptr;
    ASSERT_EQ(b.open(b.ctx, &req, &r), 0);
    got.clear();
    read_upto(r, &got, 50000); /* past half of the first 64 KiB piece */
    ASSERT_EQ(vorn_backend_curl_stats(&b, &c), 0);
    EXPECT_EQ(c.requests, 3u) << "the second piece is asked before the first ends";
    std::vector<LogLine> log = server().log_for(tag, 3);
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[2].range, "bytes=65536-327679");
    read_upto(r, &got, data.size() + 1);
    b.close(r);
    ASSERT_EQ(got.size(), data.size());
    EXPECT_TRUE(memcmp(got.data(), data.data(), got.size()) == 0);
    ASSERT_EQ(vorn_backend_curl_stats(&b, &c), 0);
    vorn_backend_curl_free(&b);
    EXPECT_EQ(c.requests, 5u) << "four pieces in all";
    EXPECT_EQ(c.resumes, 0u);
    EXPECT_EQ(c.connections, 1u);
}

TEST(CurlHttp2, HandlesOnSeveralThreadsShareConnections) {
    ASSERT_TRUE(server().running());
    if (!server().has_tls()) GTEST_SKIP() << "openssl not available: no TLS listener";
    vorn_backend b = h2_backend();
    ASSERT_NE(b.ctx, nullptr);
    const std::string tag = vn::unique_tag("h2-threads");
    const int kThreads = 4, kReads = 30;
    std::vector<int> wrong(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            wrong[size_t(t)] = random_reads(b, server().https_url("/ranged/data.bin"), tag, kReads,
                                            unsigned(100 + t));
        });
    for (std::thread &t : threads) t.join();
    for (int w : wrong) EXPECT_EQ(w, 0);
    vorn_curl_counts c{};
    ASSERT_EQ(vorn_backend_curl_stats(&b, &c), 0);
    vorn_backend_curl_free(&b);
    const Protocols p = seen(tag, size_t(c.requests));
    EXPECT_EQ(p.protocols, std::set<std::string>{"HTTP/2.0"});
    // Every thread's requests are streams of one connection.
    EXPECT_EQ(c.connections, 1u);
    EXPECT_EQ(c.connections, p.connections.size());
}

// The record alone: the body of [start, start + len) read through, checked
// against the served file; empty when it is not those bytes.
std::string fetch(const vorn_backend &b, const std::string &url, const char *line, int64_t start,
                  int64_t len, size_t chunk = 65536) {
    const vorn_request req = ranged(&url, &line, start, start + len - 1);
    vorn_response *r = nullptr;
    std::string got;
    if (b.open(b.ctx, &req, &r) == 0) {
        std::vector<char> buf(chunk);
        size_t n = 0;
        while (b.read(r, buf.data(), buf.size(), &n) == 0 && n > 0) got.append(buf.data(), n);
    }
    if (r) b.close(r);
    const std::vector<unsigned char> &data = server().data();
    if (int64_t(got.size()) != len || memcmp(got.data(), data.data() + start, got.size()) != 0)
        return std::string();
    return got;
}

// 51 ranges of 256 KiB fetched by 8 threads at once: over HTTP/2 one
// connection carries them all; over HTTP/1.1 they queue for a pool of at
// most max_host_connections, each serving its share in turn.
TEST(CurlHttp2, ConcurrentRangesShareThePerOriginConnections) {
    ASSERT_TRUE(server().running());
    struct Row {
        const char *what;
        std::string url;
        int32_t version;
        int32_t pool;  // max_host_connections; 0 = the default, 8
        uint64_t max_connections;
    };
    std::vector<Row> rows = {
        {"HTTP/1.1, the default pool", server().url("/ranged/data.bin"), VORN_CURL_HTTP_1_1, 0, 8},
        {"HTTP/1.1, a pool of 3", server().url("/ranged/data.bin"), VORN_CURL_HTTP_1_1, 3, 3}};
    const int kThreads = 8, kRanges = 51;
    // libcurl before 8.0 cannot reuse a cleartext prior-knowledge
    // connection, nor share one between requests: one each, none failing.
    const bool h2c_shared = curl_version_info(CURLVERSION_NOW)->version_num >= 0x080000;
    rows.push_back({"cleartext, prior knowledge", server().h2c_url("/ranged/data.bin"),
                    VORN_CURL_HTTP_2_PRIOR, 0, h2c_shared ? 1u : uint64_t(kRanges)});
    if (server().has_tls())
        rows.push_back({"HTTP/2 over TLS", server().https_url("/ranged/data.bin"),
                        VORN_CURL_HTTP_2_TLS, 0, 1});
    const std::string ca = server().cert_file();
    const int64_t kLen = 256 * 1024;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        vorn_curl_options o{};
        o.http_version = row.version;
        o.max_host_connections = row.pool;
        o.ca_file = ca.c_str();
        vorn_backend b = vorn_backend_curl(&o);
        ASSERT_NE(b.ctx, nullptr);
        const std::string tag = vn::unique_tag("h2-ranges"), hdr = "X-Test: " + tag;
        const int64_t span = int64_t(server().data().size()) - kLen;
        std::vector<int> bad(kThreads, 0);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                for (int i = t; i < kRanges; i += kThreads)
                    if (fetch(b, row.url, hdr.c_str(), (int64_t(i) * 40961) % span, kLen).empty())
                        bad[size_t(t)]++;
            });
        for (std::thread &t : threads) t.join();
        for (int n : bad) EXPECT_EQ(n, 0);
        vorn_curl_counts c{};
        ASSERT_EQ(vorn_backend_curl_stats(&b, &c), 0);
        vorn_backend_curl_free(&b);
        EXPECT_EQ(c.requests, uint64_t(kRanges)) << "no request was made twice";
        std::map<std::string, int> per_connection;
        for (const LogLine &l : server().log_for(tag, kRanges)) per_connection[l.connection]++;
        EXPECT_LE(per_connection.size(), row.max_connections);
        EXPECT_EQ(c.connections, per_connection.size());
    }
}

// The HTTP/1.1 pool bounds the requests being fetched, never a body held
// open by a reader that stopped reading: with a pool of one, a stream left
// open and a range whose reader paused it leave the next request free to go.
TEST(CurlHttp2, HeldBodiesDoNotHoldThePool) {
    ASSERT_TRUE(server().running());
    vorn_curl_options o{};
    o.max_host_connections = 1;
    o.total_timeout_ms = 10000; /* a request kept waiting fails instead of hanging */
    vorn_backend b = vorn_backend_curl(&o);
    ASSERT_NE(b.ctx, nullptr);
    const std::string tag = vn::unique_tag("pool-held"), hdr = "X-Test: " + tag;
    const char *line = hdr.c_str();
    const std::string url = server().url("/ranged/data.bin");
    const int64_t size = int64_t(server().data().size());
    struct Held {
        const char *what;
        int64_t start, end;
    } held[] = {{"an open-ended body", 0, -1}, {"a range paused for its reader", 0, size - 1}};
    std::vector<vorn_response *> open;
    for (const Held &h : held) {
        SCOPED_TRACE(h.what);
        const vorn_request req = ranged(&url, &line, h.start, h.end);
        vorn_response *r = nullptr;
        ASSERT_EQ(b.open(b.ctx, &req, &r), 0);
        char first[10];
        size_t n = 0;
        ASSERT_EQ(b.read(r, first, sizeof first, &n), 0);
        open.push_back(r);
        EXPECT_FALSE(fetch(b, url, line, 1000, 5000).empty()) << "the next request went through";
    }
    for (vorn_response *r : open) b.close(r);
    vorn_backend_curl_free(&b);
}

// A response nobody reads does not hold up another on the same HTTP/2
// connection: its stream is never paused (that would stall the whole
// connection), its bytes wait in its own buffer.
TEST(CurlHttp2, ASlowReaderDoesNotDelayAnotherStream) {
    ASSERT_TRUE(server().running());
    if (!server().has_tls()) GTEST_SKIP() << "openssl not available: no TLS listener";
    vorn_curl_options o{};
    o.total_timeout_ms = 20000; /* a stalled stream fails instead of hanging */
    vorn_backend b = h2_backend(o);
    ASSERT_NE(b.ctx, nullptr);
    const std::string tag = vn::unique_tag("h2-slow"), hdr = "X-Test: " + tag;
    const std::string url = server().https_url("/ranged/data.bin");
    const std::vector<unsigned char> &data = server().data();
    const int64_t size = int64_t(data.size());
    const char *line = hdr.c_str();
    const vorn_request req = ranged(&url, &line, 0, size - 1);
    vorn_response *slow = nullptr;
    ASSERT_EQ(b.open(b.ctx, &req, &slow), 0);
    char first[10];
    size_t n = 0;
    ASSERT_EQ(b.read(slow, first, sizeof first, &n), 0);
    // While the first response sits unread, others on the connection run
    // to their end.
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(fetch(b, url, line, 0, size).empty()) << i;
    std::string rest = fetch(b, url, line, 0, 1); /* one more, after */
    EXPECT_FALSE(rest.empty());
    std::string got(first, n);
    std::vector<char> buf(1 << 16);
    while (b.read(slow, buf.data(), buf.size(), &n) == 0 && n > 0) got.append(buf.data(), n);
    b.close(slow);
    ASSERT_EQ(int64_t(got.size()), size);
    EXPECT_TRUE(memcmp(got.data(), data.data(), got.size()) == 0);
    vorn_curl_counts c{};
    ASSERT_EQ(vorn_backend_curl_stats(&b, &c), 0);
    vorn_backend_curl_free(&b);
    EXPECT_EQ(c.connections, 1u);
    EXPECT_EQ(seen(tag, 5).connections.size(), 1u);
}

}  // namespace
