// The time limits bound what a caller waits for: an open or a read ends by
// its limit plus a second, every retry, resume and back-off inside it
// included, against servers that drip, stall after their headers or keep
// failing. Timed with a clock; no test waits longer than its limit.
#include "fault_fixture.h"
#include "vorn.h"
#include "vorn_curl.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using vn::fault_server;
using vn::FaultServer;

int64_t since_ms(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 t0)
        .count();
}

// GET of the whole resource at url, from byte 0, with the given lines.
vorn_request from_start(const std::string &url, const char *const *lines, int32_t nlines) {
    vorn_request req{};
    req.url = url.c_str();
    req.start = 0;
    req.end = -1;
    req.headers = lines;
    req.nheaders = nlines;
    return req;
}

vorn_curl_options with(int stall_s, int total_ms, int retries, int delay_ms) {
    vorn_curl_options o{};
    o.stall_timeout_s = stall_s;
    o.total_timeout_ms = total_ms;
    o.max_retries = retries;
    o.retry_delay_ms = delay_ms;
    o.retry_max_delay_ms = delay_ms > 0 ? delay_ms : 0;
    return o;
}

TEST(CurlLimits, EachOpenAndReadEndsByItsLimit) {
    ASSERT_TRUE(fault_server().running());
    struct Row {
        const char *what;
        std::string path;
        vorn_curl_options opts;
        int64_t limit_ms;
        bool in_open;            // the open is what waits (else the read that does)
        const char *text;        // part of the failure's text; nullptr: the open
                                 // ends with the last answer instead
        bool backs_off = false;  // may end early: a back-off would not fit
        bool whole = false;      // timed from the open to the failure, every read in it
    };
    const std::string res = "/res/100000?";
    vorn_curl_options rate = with(1, 0, 0, 0);
    rate.low_speed_limit = 1000;
    const Row rows[] = {
        // Slower than 1 byte/s: before, each byte was worth a resumed request.
        {"a byte every 1.5 s, stall 1 s", "/drip/1000?every=1500", with(1, 0, 0, 0), 1000, false,
         "too slow"},
        {"a byte every 3 s, stall 2 s", "/drip/1000?every=3000", with(2, 0, 0, 0), 2000, false,
         "too slow"},
        {"headers, then nothing; stall 1 s, no retries", res + "cut=0&cutmode=stall",
         with(1, 0, -1, 0), 1000, true, "too slow"},
        {"headers, then nothing; total 1 s, retries on", res + "cut=0&cutmode=stall",
         with(-1, 1000, 5, 1), 1000, true, "timed out"},
        // A resumed request that stalls: the read's deadline still holds.
        {"resumed request stalls; total 1.5 s", res + "cut=30000&cutlater=0&cutmode=stall",
         with(-1, 1500, 5, 1), 1500, false, "timed out"},
        // Resumes that bring nothing, with back-offs that would run past
        // the deadline.
        {"resumes bring nothing; total 1 s", res + "cut=30000&cutlater=0", with(-1, 1000, 50, 400),
         1000, false, "timed out", true},
        // Retryable answers with back-offs: the open gives the last answer
        // rather than wait past its deadline.
        {"503 again and again; total 1 s", res + "fail=503&times=1000", with(-1, 1000, 50, 300),
         1000, true, nullptr, true},
        // Under the rate, though every read gets bytes at once: the rule
        // holds over the reads of one response, not per read.
        {"10 bytes/s in reads of a byte each, 1000 bytes/s for 1 s", "/drip/100000?every=100", rate,
         1000, false, "too slow", false, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const std::string tag = FaultServer::tag("limits");
        const std::string header = "X-Test: " + tag;
        const char *lines[] = {header.c_str()};
        vorn_backend b = vorn_backend_curl(&row.opts);
        ASSERT_NE(b.ctx, nullptr);
        const std::string url = fault_server().url(row.path);
        const vorn_request req = from_start(url, lines, 1);
        vorn_response *r = nullptr;
        const auto start = std::chrono::steady_clock::now();
        auto t0 = start;
        const int rc = b.open(b.ctx, &req, &r);
        int64_t waited = since_ms(t0);
        ASSERT_NE(r, nullptr);
        std::string text;
        size_t got = 0;
        if (row.in_open) {
            if (row.text) {
                EXPECT_NE(rc, 0);
                EXPECT_EQ(b.xport(r), VORN_XPORT_TIMEOUT);
            } else {
                EXPECT_EQ(rc, 0);
                EXPECT_EQ(b.http_status(r), 503);
            }
        } else {
            ASSERT_EQ(rc, 0) << b.err_msg(r);
            // Reads until one fails; the one that fails is the one timed.
            unsigned char buf[65536];
            for (;;) {
                size_t n = 0;
                t0 = std::chrono::steady_clock::now();
                const int rr = b.read(r, buf, sizeof buf, &n);
                waited = since_ms(t0);
                for (size_t i = 0; i < n; ++i)
                    if (buf[i] != FaultServer::byte_at(int64_t(got + i))) {
                        ADD_FAILURE() << "byte " << got + i << " is not the resource's";
                        break;
                    }
                got += n;
                if (rr != 0) break;
                ASSERT_GT(n, 0u) << "the body ended instead of failing";
                if (row.whole && since_ms(start) > row.limit_ms + 5000) {
                    ADD_FAILURE() << "still reading after " << got << " bytes";
                    break;
                }
            }
            EXPECT_EQ(b.xport(r), VORN_XPORT_TIMEOUT);
            if (row.whole) waited = since_ms(start);
        }
        const char *m = b.err_msg(r);
        text = m ? m : "";
        if (row.text) {
            EXPECT_NE(text.find(row.text), std::string::npos) << text;
        }
        EXPECT_LE(waited, row.limit_ms + 1000);
        if (!row.backs_off) {
            EXPECT_GE(waited, row.limit_ms - 100);
        }
        b.close(r);
        vorn_backend_curl_free(&b);
    }
}

// A read with room for far more than comes returns the bytes that came once
// no more follow for a moment: it never waits for its buffer to fill, nor
// for a limit, while the body trickles.
TEST(CurlLimits, AReadReturnsWhatCameWithoutWaitingForItsBufferToFill) {
    ASSERT_TRUE(fault_server().running());
    const int64_t kEveryMs = 300;
    // A read that waited for more would end by this limit, past the bound.
    vorn_curl_options o = with(-1, 3000, -1, 0);
    vorn_backend b = vorn_backend_curl(&o);
    ASSERT_NE(b.ctx, nullptr);
    const std::string url = fault_server().url("/drip/1000?every=" + std::to_string(kEveryMs));
    const vorn_request req = from_start(url, nullptr, 0);
    vorn_response *r = nullptr;
    ASSERT_EQ(b.open(b.ctx, &req, &r), 0);
    std::vector<unsigned char> buf(65536);
    size_t got = 0;
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE("read " + std::to_string(i));
        size_t n = 0;
        const auto t0 = std::chrono::steady_clock::now();
        ASSERT_EQ(b.read(r, buf.data(), buf.size(), &n), 0) << b.err_msg(r);
        EXPECT_LE(since_ms(t0), kEveryMs + 1000);
        ASSERT_GT(n, 0u);
        for (size_t j = 0; j < n; ++j)
            ASSERT_EQ(buf[j], FaultServer::byte_at(int64_t(got + j))) << "byte " << got + j;
        got += n;
    }
    b.close(r);
    vorn_backend_curl_free(&b);
}

// Through the core, as the tool runs it: a stream-mode read of a drip.
TEST(CurlLimits, AStreamReadOfADripFailsAtTheStallLimit) {
    ASSERT_TRUE(fault_server().running());
    for (int strategy : {0, 1}) {
        SCOPED_TRACE(strategy);
        vorn_curl_options o = with(1, 0, 0, 0);
        vorn_backend b = vorn_backend_curl(&o);
        ASSERT_NE(b.ctx, nullptr);
        const std::string url = fault_server().url("/drip/100?every=1500");
        vorn_handle *h = vorn_open(&b, url.c_str());
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(vorn_set_strategy(h, strategy), 0);
        unsigned char buf[100];
        size_t n = 0;
        const auto t0 = std::chrono::steady_clock::now();
        int rc = 0;
        while (rc == 0) {
            rc = vorn_read(h, buf, sizeof buf, &n);
            if (rc == 0 && n == 0) break;
        }
        EXPECT_NE(rc, 0);
        EXPECT_LE(since_ms(t0), 1000 + 1000);
        vorn_curl_counts c{};
        vorn_backend_curl_stats(&b, &c);
        EXPECT_EQ(c.resumes, 0u);
        vorn_close(h);
        vorn_backend_curl_free(&b);
    }
}

}  // namespace
