// vorn handles on the libcurl transport against the test nginx, in block
// mode (strategy 0) and stream mode (strategy 1): the bytes, the length, the
// errors, and that nginx saw exactly the requests vorn counted.
#include "nginx_fixture.h"
#include "vorn.h"
#include "vorn_curl.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using vn::LogLine;
using vn::server;

class CurlCore : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override { ASSERT_TRUE(server().running()) << "the test nginx is not running"; }

    int strategy() const { return GetParam(); }
    std::string id(const char *what) const {
        return vn::unique_tag(std::string(what) + "-s" + std::to_string(strategy()));
    }

    // A handle on url through a fresh transport, sending "X-Test: <tag>".
    vorn_handle *open(const std::string &url, const std::string &tag,
                      const vorn_curl_options *opts = nullptr) {
        backend_ = vorn_backend_curl(opts);
        header_ = "X-Test: " + tag;
        hdr_ = header_.c_str();
        vorn_handle *h = vorn_open_with_headers(&backend_, url.c_str(), &hdr_, 1);
        if (h) {
            EXPECT_EQ(vorn_set_strategy(h, strategy()), 0);
        }
        return h;
    }
    // Closes the handle and the transport's connections, so that nginx ends
    // and logs every request before they are counted.
    void finish(vorn_handle *h) {
        vorn_close(h);
        vorn_backend_curl_free(&backend_);
    }
    void TearDown() override { vorn_backend_curl_free(&backend_); }

    vorn_backend backend_{};
    std::string header_;
    const char *hdr_ = nullptr;
};

// Reads len bytes at off, looping over short reads; stops at a count of 0.
int read_fully_at(vorn_handle *h, int64_t off, size_t len, std::vector<unsigned char> *out) {
    out->assign(len, 0);
    size_t got = 0;
    while (got < len) {
        size_t n = 0;
        int rc = vorn_read_at(h, off + int64_t(got), out->data() + got, len - got, &n);
        got += n;
        if (rc != 0) {
            out->resize(got);
            return rc;
        }
        if (n == 0) break;
    }
    out->resize(got);
    return 0;
}

TEST_P(CurlCore, RandomReadsReturnTheFileAndEveryRequestIsSeen) {
    const std::vector<unsigned char> &data = server().data();
    const int64_t N = int64_t(data.size());
    const std::string tag = id("random");
    vorn_handle *h = open(server().url("/ranged/data.bin"), tag);
    ASSERT_NE(h, nullptr);

    int64_t len = -1;
    ASSERT_EQ(vorn_length(h, &len), 0) << vorn_last_error_msg(h);
    EXPECT_EQ(len, N);
    EXPECT_EQ(vorn_supports_ranges(h), 1);

    std::mt19937_64 rng(20240607);
    std::vector<unsigned char> got;
    for (int i = 0; i < 150; ++i) {
        int64_t off = int64_t(rng() % uint64_t(N + 100));  // a few past the end
        size_t n = 1 + rng() % (i % 10 == 0 ? 300000 : 20000);
        ASSERT_EQ(read_fully_at(h, off, n, &got), 0)
            << "read " << i << ": " << vorn_last_error_msg(h);
        int64_t want = off >= N ? 0 : std::min<int64_t>(int64_t(n), N - off);
        ASSERT_EQ(int64_t(got.size()), want) << "read " << i << " at " << off;
        ASSERT_TRUE(std::equal(got.begin(), got.end(), data.begin() + (off >= N ? 0 : off)))
            << "read " << i << " at " << off << " gave other bytes";
    }
    // One read of the whole file from the start, past its end.
    std::vector<unsigned char> all;
    ASSERT_EQ(read_fully_at(h, 0, size_t(N) + 10, &all), 0);
    EXPECT_TRUE(all == data);

    if (strategy() != 0) {
        // The offsets made both backward reopens and forward skips.
        EXPECT_GT(vorn_stat_reopens(h), 20u);
        EXPECT_GT(vorn_stat_bytes_discarded(h), 0u);
    }
    const uint64_t requests = vorn_stat_requests(h);
    RecordProperty("requests", std::to_string(requests));
    // A server that behaves costs nothing beyond the core's own requests.
    vorn_curl_counts wire{};
    ASSERT_EQ(vorn_backend_curl_stats(&backend_, &wire), 0);
    EXPECT_EQ(wire.requests, requests);
    EXPECT_EQ(wire.retries + wire.resumes + wire.fallbacks + wire.changes, 0u);
    finish(h);
    std::vector<LogLine> log = server().log_for(tag, requests);
    EXPECT_EQ(log.size(), requests) << "nginx saw another number of requests than vorn counted";
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0].method, "HEAD");
    EXPECT_EQ(log[0].range, "-");
    // The probe's ETag holds every later request to the same version.
    ASSERT_NE(log[0].etag, "-");
    EXPECT_EQ(log[0].if_match, "-");
    for (size_t i = 1; i < log.size(); ++i) {
        SCOPED_TRACE("request " + std::to_string(i) + " " + log[i].range);
        EXPECT_EQ(log[i].method, "GET");
        EXPECT_EQ(log[i].if_match, log[0].etag);
        EXPECT_EQ(log[i].accept_encoding, "-");
        const std::string &r = log[i].range;
        ASSERT_EQ(r.rfind("bytes=", 0), 0u);
        // Block mode asks for bounded ranges, stream mode for open-ended ones.
        EXPECT_EQ(r.back() == '-', strategy() != 0);
    }
}

TEST_P(CurlCore, FailuresMapToTheirCodes) {
    // Refusals are retried inside the transport's open: the core still
    // makes one request, and sees the last attempt's failure. The total
    // time-out bounds the whole open, so a time-out leaves no time to retry.
    vorn_curl_options quick{};
    quick.total_timeout_ms = 300;
    quick.max_retries = 1;
    quick.retry_delay_ms = 1;
    vorn_curl_options fast{};
    fast.retry_delay_ms = 1;
    vorn_curl_options few{};
    few.max_redirects = 2;
    struct Row {
        const char *what;
        std::string url;
        const vorn_curl_options *opts;
        int code;
        int supports_ranges;  // after the failure; -2 = not checked
        bool counted;         // nginx logs exactly one line per request
        uint64_t retries;     // made by the transport
        uint64_t wire;        // requests the transport sent, redirects included
    };
    const Row rows[] = {
        {"noranges", server().url("/norange/data.bin"), nullptr, VORN_E_NO_RANGES, 0, true, 0, 1},
        {"notfound", server().url("/missing/none.bin"), nullptr, VORN_E_NOT_FOUND, -2, true, 0, 1},
        {"timeout", server().url("/slow/data.bin"), &quick, VORN_E_TIMEOUT, -1, true, 0, 1},
        {"refused", server().refused_url(), &fast, VORN_E_REFUSED, -1, false, 3, 4},
        {"loop", server().url("/loop"), &few, VORN_E_TRANSPORT, -1, false, 0, 3},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const std::string tag = id(row.what);
        vorn_handle *h = open(row.url, tag, row.opts);
        ASSERT_NE(h, nullptr);
        // From byte 0 a server without ranges is read as a whole: ask further in.
        ASSERT_EQ(vorn_seek(h, 1, 0), 0);
        unsigned char buf[64];
        size_t n = 99;
        EXPECT_EQ(vorn_read(h, buf, sizeof buf, &n), row.code) << vorn_last_error_msg(h);
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(vorn_last_error(h), row.code);
        if (row.supports_ranges != -2) {
            EXPECT_EQ(vorn_supports_ranges(h), row.supports_ranges);
        }
        const uint64_t requests = vorn_stat_requests(h);
        EXPECT_EQ(requests, 1u);
        if (row.code == VORN_E_TIMEOUT || row.code == VORN_E_TRANSPORT) {
            EXPECT_STRNE(vorn_last_error_msg(h), vorn_strerror(row.code))
                << "libcurl's own text is kept";
        }
        vorn_curl_counts wire;
        memset(&wire, 0xff, sizeof wire);
        ASSERT_EQ(vorn_backend_curl_stats(&backend_, &wire), 0);
        EXPECT_EQ(wire.retries, row.retries);
        EXPECT_EQ(wire.requests, row.wire);
        EXPECT_EQ(wire.resumes + wire.fallbacks + wire.changes, 0u);
        finish(h);
        // nginx saw every request the transport sent, retries included.
        if (row.counted) {
            EXPECT_EQ(server().log_for(tag, wire.requests).size(), wire.requests);
        }
    }
}

TEST_P(CurlCore, LengthOfEachLocation) {
    const int64_t N = int64_t(server().data().size());
    struct Row {
        const char *what;
        const char *path;
        int code;
        int64_t length;
    } rows[] = {{"ranged", "/ranged/data.bin", 0, N},
                {"norange", "/norange/data.bin", 0, N},
                {"redirect", "/redirect", 0, N},
                {"missing", "/missing/none.bin", VORN_E_NOT_FOUND, -1}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        vorn_handle *h = open(server().url(row.path), id("length"));
        ASSERT_NE(h, nullptr);
        int64_t len = -7;
        EXPECT_EQ(vorn_length(h, &len), row.code);
        EXPECT_EQ(len, row.code ? -7 : row.length);
        finish(h);
    }
}

TEST_P(CurlCore, RedirectIsFollowed) {
    const std::vector<unsigned char> &data = server().data();
    const std::string tag = id("redirect");
    vorn_handle *h = open(server().url("/redirect"), tag);
    ASSERT_NE(h, nullptr);
    std::vector<unsigned char> got;
    ASSERT_EQ(read_fully_at(h, 12345, 70000, &got), 0) << vorn_last_error_msg(h);
    ASSERT_EQ(got.size(), 70000u);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin() + 12345));
    EXPECT_EQ(vorn_last_http_code(h), 206);
    EXPECT_EQ(vorn_supports_ranges(h), 1);
    const uint64_t requests = vorn_stat_requests(h);
    finish(h);
    // Each request is one redirect and one final answer.
    std::vector<LogLine> log = server().log_for(tag, 2 * requests);
    ASSERT_EQ(log.size(), 2 * requests);
    for (size_t i = 0; i < log.size(); ++i)
        EXPECT_EQ(log[i].status, i % 2 == 0 ? 302 : 206) << log[i].uri;
}

INSTANTIATE_TEST_SUITE_P(Strategies, CurlCore, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int> &p) {
                             return p.param == 0 ? std::string("Block") : std::string("Stream");
                         });

}  // namespace
