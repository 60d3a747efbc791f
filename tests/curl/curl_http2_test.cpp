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

#include <cstring>
#include <random>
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

// n random 4 KiB reads in stream mode on one handle, each a reseek; the
// number of reads whose bytes were wrong.
int random_reads(const vorn_backend &b, const std::string &url, const std::string &tag, int n,
                 unsigned seed) {
    const std::string hdr = "X-Test: " + tag;
    const char *lines[] = {hdr.c_str()};
    vorn_handle *h = vorn_open_with_headers(&b, url.c_str(), lines, 1);
    if (!h) return n;
    vorn_set_strategy(h, 1);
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

// An open-ended GET over HTTP/2 is asked in pieces of 256 KiB, 1 MiB,
// 4 MiB, ... on one connection, and read through as one body by the core.
TEST(CurlHttp2, LongBodiesComeInGrowingPieces) {
    ASSERT_TRUE(server().running());
    if (!server().has_tls()) GTEST_SKIP() << "openssl not available: no TLS listener";
    vorn_curl_options o{};
    o.http_version = VORN_CURL_HTTP_2_TLS;
    const std::string ca = server().cert_file();
    o.ca_file = ca.c_str();
    vorn_backend b = vorn_backend_curl(&o);
    ASSERT_NE(b.ctx, nullptr);
    const std::string tag = vn::unique_tag("h2-pieces"), hdr = "X-Test: " + tag;
    const char *lines[] = {hdr.c_str()};
    vorn_handle *h =
        vorn_open_with_headers(&b, server().https_url("/ranged/data.bin").c_str(), lines, 1);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(vorn_set_strategy(h, 1), 0);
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
    std::vector<LogLine> log = server().log_for(tag, 3);
    ASSERT_EQ(log.size(), 3u);
    const int64_t last = int64_t(data.size()) - 1;
    const std::string want[] = {"bytes=1000-263143", "bytes=263144-1311719",
                                "bytes=1311720-" + std::to_string(last)};
    std::set<std::string> conns;
    for (size_t i = 0; i < log.size(); ++i) {
        EXPECT_EQ(log[i].range, want[i]);
        EXPECT_EQ(log[i].protocol, "HTTP/2.0");
        conns.insert(log[i].connection);
    }
    EXPECT_EQ(conns.size(), 1u);
    EXPECT_EQ(c.requests, 3u);
    EXPECT_EQ(c.resumes, 0u);
    EXPECT_EQ(c.wire_bytes, got.size());
}

TEST(CurlHttp2, HandlesOnSeveralThreadsShareConnections) {
    ASSERT_TRUE(server().running());
    if (!server().has_tls()) GTEST_SKIP() << "openssl not available: no TLS listener";
    vorn_curl_options o{};
    o.http_version = VORN_CURL_HTTP_2_TLS;
    const std::string ca = server().cert_file();
    o.ca_file = ca.c_str();
    vorn_backend b = vorn_backend_curl(&o);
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
    // A connection serves one request at a time: at most one per thread
    // running at once, for all of the threads' reseeks.
    EXPECT_LE(c.connections, uint64_t(kThreads));
    EXPECT_EQ(c.connections, p.connections.size());
}

}  // namespace
