// Answers to several ranges in one request that nginx never gives, from the
// fault server: multipart bodies that keep to what was asked read back as
// its bytes; those that do not fail a read without handing over a byte of
// anything but the asked ranges; answers that do not bring them all keep
// their own status and lengths, and close unread without waiting.
#include "fault_fixture.h"
#include "vorn.h"
#include "vorn_curl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

namespace {

using vn::fault_server;
using vn::FaultServer;

const int64_t kSize = 100000;
const vorn_range kRanges[] = {{100, 50}, {1000, 200}, {5000, 10}, {9000, 300}};
const int kN = 4;
const int64_t kAsked = 50 + 200 + 10 + 300;
const unsigned char kPoison = 0xa5;

std::vector<unsigned char> asked_bytes() {
    std::vector<unsigned char> out;
    for (const vorn_range &r : kRanges)
        for (int64_t i = 0; i < r.length; ++i) out.push_back(FaultServer::byte_at(r.offset + i));
    return out;
}

class CurlLyingRanges : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fault_server().running()) << "the fault server is not running";
        vorn_curl_options o{};
        o.max_retries = -1;
        b_ = vorn_backend_curl(&o);
        ASSERT_NE(b_.ctx, nullptr);
    }
    void TearDown() override { vorn_backend_curl_free(&b_); }

    int open(const std::string &path, vorn_response **resp) {
        url_ = fault_server().url(path);
        vorn_request req{};
        req.url = url_.c_str();
        return vorn_curl_open_ranges(b_.ctx, &req, kRanges, kN, resp);
    }

    vorn_backend b_{};
    std::string url_;
};

// Every multipart answer, read in small reads into a poisoned buffer: what
// the reads give is always a prefix of the asked bytes (never a byte of
// another offset, of the framing, or past what a read returned); the good
// ones give all of it, the lying ones fail with a text saying why.
TEST_F(CurlLyingRanges, MultipartAnswersGiveTheAskedBytesOrFail) {
    struct Row {
        const char *kind;
        const char *fails;  // NULL: reads the asked bytes; else in the read's err_msg
    };
    const Row rows[] = {
        {"honest", nullptr},
        {"quoted", nullptr},
        {"lf", nullptr},
        {"coalesce", nullptr},
        {"single", nullptr},
        {"single-wide", nullptr},
        {"extra-before", "bytes that were not asked for"},
        {"extra-after", "bytes that were not asked for"},
        {"missing", "an asked range is missing"},
        {"out-of-order", "an asked range is missing"},
        {"short-part", "shorter than its Content-Range"},
        {"long-part", "does not end where it says"},
        {"total-changes", "totals differ"},
        {"cut", "cut short"},
        {"junk", "bytes after its last boundary"},
        {"no-close", "cut short"},
        {"split", "split between parts"},
        {"long-header", "header line too long"},
        {"no-range", "without Content-Range"},
        {"extra-part", "a part that was not asked for"},
        {"no-boundary", "without a usable boundary"},
    };
    const std::vector<unsigned char> want = asked_bytes();
    for (const Row &row : rows) {
        SCOPED_TRACE(row.kind);
        vorn_response *resp = nullptr;
        ASSERT_EQ(open("/byteranges/" + std::string(row.kind) + "/" + std::to_string(kSize), &resp),
                  0);
        ASSERT_NE(resp, nullptr);
        // The open shows the answer asked for: the lie shows in the body.
        EXPECT_EQ(b_.http_status(resp), 206);
        EXPECT_EQ(b_.content_length(resp), kAsked);
        EXPECT_EQ(b_.range_start(resp), kRanges[0].offset);
        EXPECT_EQ(b_.range_end(resp), kRanges[kN - 1].offset + kRanges[kN - 1].length - 1);
        std::vector<unsigned char> got;
        int rc = 0;
        for (int reads = 0; reads < 10000; ++reads) {
            unsigned char buf[97];
            memset(buf, kPoison, sizeof buf);
            size_t n = 0;
            rc = b_.read(resp, buf, sizeof buf, &n);
            if (rc != 0 || n == 0) break;
            ASSERT_LE(n, sizeof buf);
            got.insert(got.end(), buf, buf + n);
        }
        ASSERT_LE(got.size(), want.size());
        EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin()))
            << "a byte outside the asked ranges was handed over";
        if (!row.fails) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(got.size(), want.size());
            EXPECT_EQ(b_.entity_length(resp), kSize);
        } else {
            EXPECT_NE(rc, 0);
            const char *msg = b_.err_msg(resp);
            ASSERT_NE(msg, nullptr);
            EXPECT_NE(strstr(msg, row.fails), nullptr) << msg;
            size_t n = 0;
            unsigned char buf[16];
            EXPECT_NE(b_.read(resp, buf, sizeof buf, &n), 0) << "a failed read keeps failing";
        }
        b_.close(resp);
    }
}

// Answers that do not bring every range keep what they said, so that the
// caller turns them away.
TEST_F(CurlLyingRanges, OtherAnswersKeepTheirOwnStatusAndLengths) {
    struct Row {
        const char *kind;
        int status;
        int64_t content_length, range_start, range_end;
    };
    const Row rows[] = {
        {"whole", 200, kSize, -1, -1},
        {"single-first", 206, 50, 100, 149},
        {"unsatisfiable", 416, 0, -1, -1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.kind);
        vorn_response *resp = nullptr;
        ASSERT_EQ(open("/byteranges/" + std::string(row.kind) + "/" + std::to_string(kSize), &resp),
                  0);
        EXPECT_EQ(b_.http_status(resp), row.status);
        EXPECT_EQ(b_.content_length(resp), row.content_length);
        EXPECT_EQ(b_.range_start(resp), row.range_start);
        EXPECT_EQ(b_.range_end(resp), row.range_end);
        b_.close(resp);
    }
}

// The one GET goes through the record's open: a retryable status is asked
// again and a redirect followed, each with the same ranges, and the answer
// reads back as the asked bytes.
TEST(CurlRangesOpen, RetriesAndRedirectsCarryTheRanges) {
    ASSERT_TRUE(fault_server().running());
    const std::string honest = "/byteranges/honest/" + std::to_string(kSize);
    struct Row {
        const char *what;
        std::string path;
        uint64_t requests, retries;
    };
    const Row rows[] = {
        {"a 503 first", "/byteranges/busy-once/" + std::to_string(kSize), 2, 1},
        {"a redirect", "/hop?to=" + honest, 2, 0},
    };
    const std::vector<unsigned char> want = asked_bytes();
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        vorn_curl_options o{};
        o.retry_delay_ms = 1;
        vorn_backend b = vorn_backend_curl(&o);
        ASSERT_NE(b.ctx, nullptr);
        const std::string url = fault_server().url(row.path);
        const std::string line = "X-Test: " + FaultServer::tag("ranges-open");
        const char *lines[] = {line.c_str()};
        vorn_request req{};
        req.url = url.c_str();
        req.headers = lines;
        req.nheaders = 1;
        vorn_response *resp = nullptr;
        ASSERT_EQ(vorn_curl_open_ranges(b.ctx, &req, kRanges, kN, &resp), 0);
        EXPECT_EQ(b.http_status(resp), 206);
        std::vector<unsigned char> got(want.size() + 1);
        size_t have = 0, n = 0;
        while (b.read(resp, got.data() + have, got.size() - have, &n) == 0 && n > 0) have += n;
        got.resize(have);
        EXPECT_TRUE(got == want);
        b.close(resp);
        vorn_curl_counts c{};
        ASSERT_EQ(vorn_backend_curl_stats(&b, &c), 0);
        EXPECT_EQ(c.requests, row.requests);
        EXPECT_EQ(c.retries, row.retries);
        vorn_backend_curl_free(&b);
    }
}

// The parts' total is the resource's length: one other than a probe of the
// same resource saw fails the open as a change.
TEST_F(CurlLyingRanges, PartsOfAnotherLengthAreAChange) {
    const std::string url = fault_server().url("/byteranges/other-total/" + std::to_string(kSize));
    vorn_request probe{};
    probe.url = url.c_str();
    probe.head = 1;
    vorn_response *resp = nullptr;
    ASSERT_EQ(b_.open(b_.ctx, &probe, &resp), 0);
    EXPECT_EQ(b_.entity_length(resp), kSize);
    b_.close(resp);
    resp = nullptr;
    EXPECT_NE(open("/byteranges/other-total/" + std::to_string(kSize), &resp), 0);
    ASSERT_NE(resp, nullptr);
    const char *msg = b_.err_msg(resp);
    ASSERT_NE(msg, nullptr);
    EXPECT_STREQ(msg, "resource changed");
    b_.close(resp);
}

// A 200 for the whole resource that trickles in: the open returns with its
// status, and closing it unread does not wait for its body (which would
// take a day).
TEST_F(CurlLyingRanges, AWholeAnswerClosesUnreadAtOnce) {
    vorn_response *resp = nullptr;
    ASSERT_EQ(open("/drip/100000?every=1000&range=0", &resp), 0);
    EXPECT_EQ(b_.http_status(resp), 200);
    EXPECT_EQ(b_.content_length(resp), kSize);
    const auto t0 = std::chrono::steady_clock::now();
    b_.close(resp);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

}  // namespace
