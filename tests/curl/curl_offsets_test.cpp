// The libcurl transport never hands over body bytes from another offset
// than the one asked for, nor past what the answer's headers promised,
// whatever the server does: answers from the fault server, through the core
// in block mode (strategy 0) and stream mode (strategy 1), and through the
// transport record alone.
#include "fault_fixture.h"
#include "vorn.h"
#include "vorn_curl.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using vn::fault_server;
using vn::FaultServer;

const int64_t kSize = 100000;  // the fault server's default resource size
const char kIgnored[] = "server ignored the range";
const char kBadRange[] = "bad Content-Range";
const char kEncoded[] = "unexpected Content-Encoding";
const char kTwoLengths[] = "conflicting Content-Length";
const char kFullEntity[] = "ranged GET returned 200 with full entity";
const unsigned char kPoison = 0xa5;

// Offset of the first byte of got[0..n) that is not the resource's byte at
// at + i, or -1 when all are.
int64_t first_wrong(const unsigned char *got, size_t n, int64_t at) {
    for (size_t i = 0; i < n; ++i)
        if (got[i] != FaultServer::byte_at(at + int64_t(i))) return int64_t(i);
    return -1;
}

class CurlOffsets : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        ASSERT_TRUE(fault_server().running()) << "the fault server is not running";
        backend_ = vorn_backend_curl(nullptr);
        ASSERT_NE(backend_.ctx, nullptr);
    }
    void TearDown() override { vorn_backend_curl_free(&backend_); }
    int strategy() const { return GetParam(); }

    vorn_backend backend_{};
};

// What reading [off, off + len) through the core must give, per strategy.
struct CoreRow {
    const char *what;
    const char *path;
    int64_t off;
    size_t len;
    int code[2];           // block, stream
    const char *msg[2];    // the recorded message on failure
    int64_t delivered[2];  // bytes on success
};

TEST_P(CurlOffsets, CoreNeverGetsBytesFromAnotherOffset) {
    const int s = strategy() == 0 ? 0 : 1;
    // Block mode asks for 8192-byte blocks (cache refills) or, for reads
    // over 8192 bytes, for exactly the read; stream mode asks open-ended.
    const int64_t kTail = kSize - 1000;
    const CoreRow rows[] = {
        {"honest server", "/ok/100000", 1000, 5000, {0, 0}, {}, {5000, 5000}},
        {"ignored, chunked",
         "/ignore-range-chunked/100000",
         1000,
         5000,
         {1, 1},
         {kIgnored, kIgnored},
         {}},
        {"ignored, close-delimited",
         "/ignore-range-close/100000",
         1000,
         5000,
         {1, 1},
         {kIgnored, kIgnored},
         {}},
        // Small enough to arrive whole within the open: its length is then
        // known, and the core sees the whole resource for what it is.
        {"ignored, chunked, small",
         "/ignore-range-chunked/1000",
         100,
         50,
         {5, 5},
         {kFullEntity, kFullEntity},
         {}},
        {"ignored, close-delimited, small",
         "/ignore-range-close/1000",
         100,
         50,
         {5, 5},
         {kFullEntity, kFullEntity},
         {}},
        // From byte 0 the body starts where it should.
        {"ignored, chunked, from 0",
         "/ignore-range-chunked/100000",
         0,
         5000,
         {0, 0},
         {},
         {5000, 5000}},
        {"206 from another start",
         "/bad-content-range/wrong-start",
         1000,
         5000,
         {1, 1},
         {kBadRange, kBadRange},
         {}},
        {"206 without Content-Range",
         "/bad-content-range/missing",
         1000,
         5000,
         {1, 1},
         {kBadRange, kBadRange},
         {}},
        {"206 with a garbled Content-Range",
         "/bad-content-range/garbage",
         1000,
         5000,
         {1, 1},
         {kBadRange, kBadRange},
         {}},
        {"206 with a total only",
         "/bad-content-range/only-total",
         1000,
         5000,
         {1, 1},
         {kBadRange, kBadRange},
         {}},
        // Only a bounded request has an end to run past.
        {"206 past the requested end",
         "/bad-content-range/past-end",
         1000,
         5000,
         {1, 0},
         {kBadRange, nullptr},
         {0, 5000}},
        {"multipart answer", "/multipart/plain", 1000, 5000, {1, 1}, {kBadRange, kBadRange}, {}},
        {"multipart answer with a range",
         "/multipart/with-range",
         1000,
         5000,
         {1, 1},
         {kBadRange, kBadRange},
         {}},
        // Bodies longer than their headers say: read to the end, and past
        // it; only the promised bytes arrive.
        {"206 longer than its length",
         "/long-body/206-length",
         1000,
         200000,
         {0, 0},
         {},
         {kTail, kTail}},
        {"206 chunked, longer than its range",
         "/long-body/206-chunked",
         1000,
         200000,
         {0, 0},
         {},
         {kTail, kTail}},
        {"206 close-delimited, longer than its range",
         "/long-body/206-close",
         1000,
         200000,
         {0, 0},
         {},
         {kTail, kTail}},
    };
    for (const CoreRow &row : rows) {
        SCOPED_TRACE(row.what);
        vorn_handle *h = vorn_open(&backend_, fault_server().url(row.path).c_str());
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(vorn_set_strategy(h, strategy()), 0);
        std::vector<unsigned char> buf(row.len + 100, kPoison);
        // Positional reads from where the last one stopped, until the end
        // or a failure.
        size_t total = 0;
        int rc = 0;
        for (;;) {
            size_t n = 0;
            rc = vorn_read_at(h, row.off + int64_t(total), buf.data() + total, row.len - total, &n);
            total += n;
            if (rc != 0 || n == 0 || total >= row.len) break;
        }
        EXPECT_EQ(first_wrong(buf.data(), total, row.off), -1) << "a byte from another offset";
        EXPECT_EQ(rc, row.code[s]) << vorn_last_error_msg(h);
        if (row.code[s] != 0) {
            EXPECT_EQ(total, 0u);
            EXPECT_EQ(vorn_last_error(h), row.code[s]);
            EXPECT_STREQ(vorn_last_error_msg(h), row.msg[s]);
        } else {
            EXPECT_EQ(int64_t(total), row.delivered[s]);
        }
        for (size_t i = total; i < buf.size(); ++i)
            if (buf[i] != kPoison) {
                ADD_FAILURE() << "byte " << i << " written past the " << total << " delivered";
                break;
            }
        vorn_close(h);
    }
}

INSTANTIATE_TEST_SUITE_P(Strategies, CurlOffsets, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int> &p) {
                             return p.param == 0 ? std::string("Block") : std::string("Stream");
                         });

// The record alone: the answer each request gets, and exactly which body
// bytes its reads give.
TEST(CurlOffsetsRecord, BodiesEndWhereTheirHeadersSay) {
    ASSERT_TRUE(fault_server().running()) << "the fault server is not running";
    struct Row {
        const char *what;
        const char *path;
        int64_t start, end;
        const char *fail;  // the open's text when it must fail
        int status;
        int64_t cl, el;           // -2: not checked
        int64_t body_at, body_n;  // the body: the resource's bytes from body_at
        int head = 0;
    };
    const Row rows[] = {
        {"bounded from 0, 200 chunked", "/ignore-range-chunked/100000", 0, 99, nullptr, 200, -1, -1,
         0, 100},
        {"bounded from 0, 200 close-delimited", "/ignore-range-close/100000", 0, 99, nullptr, 200,
         -1, -1, 0, 100},
        {"open-ended from 0, 200 chunked", "/ignore-range-chunked/100000", 0, -1, nullptr, 200, -1,
         -1, 0, kSize},
        // A 200 without a length promised nothing: ending before END is its end.
        {"bounded from 0 past the end, 200 chunked", "/ignore-range-chunked/100000", 0, 2 * kSize,
         nullptr, 200, -1, -1, 0, kSize},
        {"bounded from 0 past the end, 200 close-delimited", "/ignore-range-close/100000", 0,
         2 * kSize, nullptr, 200, -1, -1, 0, kSize},
        // Nothing asked for a coding: coded bytes are not the resource's.
        {"gzip-coded 206", "/encoded/gzip/100000", 1000, 1999, kEncoded},
        {"gzip-coded 200", "/encoded/gzip/100000", -1, -1, kEncoded},
        {"coded after identity", "/encoded/identity,br/100000", 0, 99, kEncoded},
        {"gzip-coded HEAD", "/encoded/gzip/100000", -1, -1, kEncoded, 0, 0, 0, 0, 0, 1},
        {"identity", "/encoded/identity/100000", 1000, 1999, nullptr, 206, 1000, kSize, 1000, 1000},
        // The whole resource of a 200 at an offset, measured: cl = el.
        {"at an offset, 200 chunked, small", "/ignore-range-chunked/1000", 100, -1, nullptr, 200,
         1000, 1000, 0, 1000},
        {"bounded at an offset, 200 close-delimited, small", "/ignore-range-close/1000", 100, 199,
         nullptr, 200, 1000, 1000, 0, 1000},
        {"at an offset, 200 chunked", "/ignore-range-chunked/100000", 100, -1, kIgnored},
        {"206 with Content-Length, longer", "/long-body/206-length", 1000, 1999, nullptr, 206, 1000,
         kSize, 1000, 1000},
        {"206 chunked, longer", "/long-body/206-chunked", 1000, 1999, nullptr, 206, -1, kSize, 1000,
         1000},
        {"206 close-delimited, longer", "/long-body/206-close", 1000, -1, nullptr, 206, -1, kSize,
         1000, kSize - 1000},
        {"200 with Content-Length, longer", "/long-body/200-length", 0, -1, nullptr, 200, kSize,
         kSize, 0, kSize},
        {"206 past the requested end", "/bad-content-range/past-end", 1000, 1999, kBadRange},
        {"206 from another start", "/bad-content-range/wrong-start", 1, 10, kBadRange},
        {"multipart with a range", "/multipart/with-range", 1000, 1999, kBadRange},
        // Two Content-Length values leave the body's end undecidable.
        {"206 with two Content-Lengths", "/lengths/conflict", 1000, 1999, kTwoLengths},
        {"200 with two Content-Lengths", "/lengths/conflict", -1, -1, kTwoLengths},
        {"HEAD with two Content-Lengths", "/lengths/conflict", -1, -1, kTwoLengths, 0, 0, 0, 0, 0,
         1},
        {"206 with one Content-Length twice", "/lengths/same", 1000, 1999, nullptr, 206, 1000,
         kSize, 1000, 1000},
    };
    vorn_backend b = vorn_backend_curl(nullptr);
    ASSERT_NE(b.ctx, nullptr);
    std::vector<unsigned char> buf(kSize + 1000);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const std::string url = fault_server().url(row.path);
        vorn_request req{};
        req.url = url.c_str();
        req.start = row.start;
        req.end = row.end;
        req.head = row.head;
        vorn_response *r = nullptr;
        int rc = b.open(b.ctx, &req, &r);
        ASSERT_NE(r, nullptr);
        if (row.fail) {
            EXPECT_NE(rc, 0);
            EXPECT_EQ(b.xport(r), 0);
            EXPECT_STREQ(b.err_msg(r), row.fail);
            b.close(r);
        } else {
            ASSERT_EQ(rc, 0) << b.err_msg(r);
            EXPECT_EQ(b.http_status(r), row.status);
            EXPECT_EQ(b.content_length(r), row.cl);
            EXPECT_EQ(b.entity_length(r), row.el);
            size_t got = 0;
            for (;;) {
                size_t n = 0;
                ASSERT_EQ(b.read(r, buf.data() + got, buf.size() - got, &n), 0);
                if (n == 0) break;
                got += n;
            }
            EXPECT_EQ(int64_t(got), row.body_n);
            EXPECT_EQ(first_wrong(buf.data(), got, row.body_at), -1);
            EXPECT_EQ(b.bytes_from_wire(r), int64_t(got));
            b.close(r);
        }
        // The context goes on: an honest request right after gets its bytes.
        const std::string ok = fault_server().url("/ok/100000");
        vorn_request again{};
        again.url = ok.c_str();
        again.start = 500;
        again.end = 599;
        vorn_response *a = nullptr;
        ASSERT_EQ(b.open(b.ctx, &again, &a), 0);
        size_t got = 0, n = 1;
        while (n > 0 && b.read(a, buf.data() + got, buf.size() - got, &n) == 0) got += n;
        EXPECT_EQ(got, 100u);
        EXPECT_EQ(first_wrong(buf.data(), got, 500), -1);
        b.close(a);
    }
    vorn_backend_curl_free(&b);
}

}  // namespace
