// Several ranges in one request against the private nginx, over HTTP/1.1,
// HTTP/2 over TLS and cleartext HTTP/2: the multipart answer reads back as
// the file's bytes of the ranges asked, one exchange on the wire whose raw
// body the counts show; and the arguments refused before any request.
#include "nginx_fixture.h"
#include "vorn.h"
#include "vorn_curl.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace {

using vn::server;

// The transport's function is of the shape the layers take.
[[maybe_unused]] const vorn_open_ranges_fn kShape = vorn_curl_open_ranges;

enum class Proto { h1, h2_tls, h2c };

vorn_backend backend_for(Proto p) {
    vorn_curl_options o{};
    const std::string ca = server().cert_file();
    if (p == Proto::h2_tls) {
        o.http_version = VORN_CURL_HTTP_2_TLS;
        o.ca_file = ca.c_str();
    } else if (p == Proto::h2c) {
        o.http_version = VORN_CURL_HTTP_2_PRIOR;
    }
    return vorn_backend_curl(&o);
}

std::string url_for(Proto p, const std::string &path) {
    return p == Proto::h2_tls ? server().https_url(path)
           : p == Proto::h2c  ? server().h2c_url(path)
                              : server().url(path);
}

// The asked bytes of data, one range after the other.
std::vector<unsigned char> expected(const std::vector<unsigned char> &data,
                                    const std::vector<vorn_range> &ranges) {
    std::vector<unsigned char> out;
    for (const vorn_range &r : ranges)
        out.insert(out.end(), data.begin() + r.offset, data.begin() + r.offset + r.length);
    return out;
}

// Reads resp to its end in reads of at most cap; false when a read fails.
bool read_all(const vorn_backend &b, vorn_response *resp, size_t cap,
              std::vector<unsigned char> *out) {
    std::vector<unsigned char> buf(cap);
    for (;;) {
        size_t got = 0;
        if (b.read(resp, buf.data(), cap, &got) != 0) return false;
        if (got == 0) return true;
        out->insert(out->end(), buf.begin(), buf.begin() + got);
    }
}

struct ReadCase {
    const char *what;
    std::vector<vorn_range> ranges;
};

std::vector<ReadCase> read_cases(int64_t size) {
    std::vector<ReadCase> cases;
    cases.push_back({"one range", {{1000, 5000}}});
    cases.push_back({"two ranges", {{0, 10}, {100000, 70000}}});
    std::vector<vorn_range> many;
    for (int64_t i = 0; i < 200; ++i) many.push_back({7 + i * 10 * 1024, 100 + i});
    cases.push_back({"200 ranges 10 KiB apart", many});
    cases.push_back({"near the end", {{size - 5000, 1000}, {size - 100, 100}}});
    std::vector<vorn_range> bytes;
    for (int64_t i = 0; i < 256; ++i) bytes.push_back({i * 8191, 1});
    cases.push_back({"256 ranges of one byte each", bytes});
    return cases;
}

class CurlRanges : public ::testing::TestWithParam<Proto> {
protected:
    void SetUp() override {
        ASSERT_TRUE(server().running()) << "nginx is not running";
        if (GetParam() == Proto::h2_tls && !server().has_tls()) GTEST_SKIP() << "no openssl";
        backend_ = backend_for(GetParam());
        ASSERT_NE(backend_.ctx, nullptr);
    }
    void TearDown() override { vorn_backend_curl_free(&backend_); }

    vorn_backend backend_{};
};

TEST_P(CurlRanges, ManyRangesReadBackAsTheFilesBytes) {
    const std::vector<unsigned char> &data = server().data();
    const std::string url = url_for(GetParam(), "/ranged/data.bin");
    for (const ReadCase &c : read_cases(int64_t(data.size()))) {
        SCOPED_TRACE(c.what);
        vorn_request req{};
        req.url = url.c_str();
        vorn_response *resp = nullptr;
        ASSERT_EQ(
            vorn_curl_open_ranges(backend_.ctx, &req, c.ranges.data(), int(c.ranges.size()), &resp),
            0);
        ASSERT_NE(resp, nullptr);
        const std::vector<unsigned char> want = expected(data, c.ranges);
        EXPECT_EQ(backend_.http_status(resp), 206);
        EXPECT_EQ(backend_.content_length(resp), int64_t(want.size()));
        EXPECT_EQ(backend_.range_start(resp), c.ranges.front().offset);
        EXPECT_EQ(backend_.range_end(resp), c.ranges.back().offset + c.ranges.back().length - 1);
        EXPECT_EQ(backend_.entity_length(resp), int64_t(data.size()));
        std::vector<unsigned char> got;
        EXPECT_TRUE(read_all(backend_, resp, 3000, &got));
        EXPECT_TRUE(got == want) << "got " << got.size() << " bytes, want " << want.size();
        backend_.close(resp);
    }
}

INSTANTIATE_TEST_SUITE_P(Protocols, CurlRanges,
                         ::testing::Values(Proto::h1, Proto::h2_tls, Proto::h2c),
                         [](const ::testing::TestParamInfo<Proto> &i) {
                             return std::string(i.param == Proto::h1       ? "http1"
                                                : i.param == Proto::h2_tls ? "h2_tls"
                                                                           : "h2c");
                         });

// One request goes out for all the ranges, with the Range line asked, and
// bytes_from_wire and the context's wire bytes count the raw multipart body
// nginx sent, boundaries and part headers included.
TEST(CurlRangesWire, OneExchangeCountedWithItsRawBody) {
    ASSERT_TRUE(server().running());
    vorn_backend b = vorn_backend_curl(nullptr);
    ASSERT_NE(b.ctx, nullptr);
    const std::string tag = vn::unique_tag("ranges-wire");
    const std::string line = "X-Test: " + tag;
    const char *lines[] = {line.c_str()};
    const std::string url = server().url("/ranged/data.bin");
    vorn_request req{};
    req.url = url.c_str();
    req.headers = lines;
    req.nheaders = 1;
    const vorn_range ranges[] = {{10, 90}, {5000, 1000}, {300000, 4096}};
    vorn_response *resp = nullptr;
    ASSERT_EQ(vorn_curl_open_ranges(b.ctx, &req, ranges, 3, &resp), 0);
    ASSERT_EQ(b.http_status(resp), 206);
    EXPECT_NE(vorn_curl_response_validator(resp), nullptr);  // nginx's ETag
    std::vector<unsigned char> got;
    EXPECT_TRUE(read_all(b, resp, 65536, &got));
    EXPECT_EQ(got.size(), size_t(90 + 1000 + 4096));
    const int64_t raw = b.bytes_from_wire(resp);
    b.close(resp);

    const std::vector<vn::LogLine> log = server().log_for(tag, 1);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].range, "bytes=10-99,5000-5999,300000-304095");
    EXPECT_EQ(log[0].status, 206);
    EXPECT_EQ(uint64_t(raw), log[0].body_bytes_sent);
    EXPECT_GT(raw, int64_t(got.size()));  // the framing came too
    vorn_curl_counts n{};
    ASSERT_EQ(vorn_backend_curl_stats(&b, &n), 0);
    EXPECT_EQ(n.requests, 1u);
    EXPECT_EQ(n.retries + n.resumes + n.fallbacks, 0u);
    EXPECT_EQ(n.wire_bytes, uint64_t(raw));
    vorn_backend_curl_free(&b);
}

// Ranges the function will not ask: refused before any request, with no
// response.
TEST(CurlRangesArgs, RefusedBeforeAnyRequest) {
    vorn_backend b = vorn_backend_curl(nullptr);
    ASSERT_NE(b.ctx, nullptr);
    std::vector<vorn_range> too_many;
    for (int64_t i = 0; i < 257; ++i) too_many.push_back({i * 10, 1});
    std::vector<vorn_range> too_long;  // 256 ranges, a Range line over 8,000 bytes
    for (int64_t i = 0; i < 256; ++i) too_long.push_back({1000000000000000 + i * 1000, 100});
    const int kAll = INT_MIN;
    struct Row {
        const char *what;
        std::vector<vorn_range> ranges;
        int n;  // kAll: the vector's size
        int head;
    };
    const Row rows[] = {
        {"no range", {{0, 10}}, 0, 0},
        {"a negative count", {{0, 10}}, -3, 0},
        {"unsorted", {{100, 10}, {0, 10}}, kAll, 0},
        {"overlapping", {{0, 10}, {5, 10}}, kAll, 0},
        {"touching", {{0, 10}, {10, 10}}, kAll, 0},
        {"zero length", {{0, 10}, {100, 0}}, kAll, 0},
        {"negative length", {{0, -1}}, kAll, 0},
        {"negative offset", {{-5, 10}}, kAll, 0},
        {"past the largest offset", {{INT64_MAX - 5, 10}}, kAll, 0},
        {"257 ranges", too_many, kAll, 0},
        {"a Range line over 8,000 bytes", too_long, kAll, 0},
        {"a probe", {{0, 10}}, kAll, 1},
    };
    const std::string url = server().url("/ranged/data.bin");
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        vorn_request req{};
        req.url = url.c_str();
        req.head = row.head;
        vorn_response *resp = reinterpret_cast<vorn_response *>(&b);  // must become NULL
        EXPECT_EQ(vorn_curl_open_ranges(b.ctx, &req, row.ranges.data(),
                                        row.n != kAll ? row.n : int(row.ranges.size()), &resp),
                  VORN_E_INVALID_ARG);
        EXPECT_EQ(resp, nullptr);
    }
    vorn_request req{};
    req.url = url.c_str();
    vorn_response *resp = nullptr;
    const vorn_range one = {0, 1};
    EXPECT_EQ(vorn_curl_open_ranges(b.ctx, &req, nullptr, 1, &resp), VORN_E_INVALID_ARG);
    EXPECT_EQ(vorn_curl_open_ranges(nullptr, &req, &one, 1, &resp), VORN_E_INVALID_ARG);
    EXPECT_EQ(vorn_curl_open_ranges(b.ctx, nullptr, &one, 1, &resp), VORN_E_INVALID_ARG);
    EXPECT_EQ(resp, nullptr);
    vorn_curl_counts n{};
    ASSERT_EQ(vorn_backend_curl_stats(&b, &n), 0);
    EXPECT_EQ(n.requests, 0u);
    vorn_backend_curl_free(&b);
}

}  // namespace
