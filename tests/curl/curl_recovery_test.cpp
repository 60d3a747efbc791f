// The libcurl transport against servers that fail on the way: answers that
// are retried inside one open, bodies that break off and are resumed inside
// one read, resources replaced between requests, probes whose HEAD does not
// give the length. Every case checks the bytes, the error vorn records, the
// transport's wire counts and what the fault server saw.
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
using vn::SeenRequest;

const int64_t kSize = 100000;
const char kChanged[] = "resource changed";
const char kReadFailed[] = "stream read failed";
const unsigned char kPoison = 0xa5;

// Back-off waits of a millisecond or two, so the retries cost nothing.
vorn_curl_options quick() {
    vorn_curl_options o{};
    o.retry_delay_ms = 1;
    return o;
}

// Offset of the first byte of got[0..n) that is not version v's byte at
// at + i, or -1 when all are.
int64_t first_wrong(const unsigned char *got, size_t n, int64_t at, int v = 0) {
    for (size_t i = 0; i < n; ++i)
        if (got[i] != FaultServer::byte_at(at + int64_t(i), v)) return int64_t(i);
    return -1;
}

// A transport and one handle on a /res resource of the fault server, its
// requests tagged so the server's log of them can be read back.
class Session {
public:
    Session(const std::string &query, const vorn_curl_options &o, int strategy,
            const std::string &path = "/res/100000")
        : tag_(FaultServer::tag("recovery")), header_("X-Test: " + tag_) {
        backend_ = vorn_backend_curl(&o);
        url_ = fault_server().url(path + (query.empty() ? "" : "?" + query));
        const char *hdr = header_.c_str();
        h_ = vorn_open_with_headers(&backend_, url_.c_str(), &hdr, 1);
        if (h_) vorn_set_strategy(h_, strategy);
    }
    ~Session() {
        vorn_close(h_);
        vorn_backend_curl_free(&backend_);
    }
    vorn_handle *h() const { return h_; }
    const std::string &tag() const { return tag_; }
    std::vector<SeenRequest> seen() const { return fault_server().seen(tag_); }
    vorn_curl_counts wire() const {
        vorn_curl_counts c;
        memset(&c, 0xff, sizeof c);
        EXPECT_EQ(vorn_backend_curl_stats(&backend_, &c), 0);
        return c;
    }

    // Positional reads of [off, off + len) into buf until it is full, a
    // read fails or the body ends; the code of the last read, and the bytes
    // in *n.
    int read(int64_t off, size_t len, std::vector<unsigned char> *buf, size_t *n) {
        buf->assign(len + 64, kPoison);
        *n = 0;
        for (;;) {
            size_t got = 0;
            int rc = vorn_read_at(h_, off + int64_t(*n), buf->data() + *n, len - *n, &got);
            *n += got;
            if (rc != 0 || got == 0 || *n >= len) return rc;
        }
    }

private:
    std::string tag_, header_, url_;
    vorn_backend backend_{};
    vorn_handle *h_ = nullptr;
};

// Nothing past the n delivered bytes was written.
void expect_untouched_after(const std::vector<unsigned char> &buf, size_t n) {
    for (size_t i = n; i < buf.size(); ++i)
        if (buf[i] != kPoison) {
            ADD_FAILURE() << "byte " << i << " written past the " << n << " delivered";
            return;
        }
}

class Recovery : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        ASSERT_TRUE(fault_server().running()) << "the fault server is not running";
    }
    int strategy() const { return GetParam(); }
};

// --- retries inside open --------------------------------------------------

TEST_P(Recovery, RetryableAnswersAreAskedAgainWithinOneOpen) {
    vorn_curl_options two = quick();
    two.max_retries = 2;
    vorn_curl_options off = quick();
    off.max_retries = -1;
    struct Row {
        const char *what;
        const char *query;
        const vorn_curl_options *opts;
        int code;          // of the read
        const char *msg;   // recorded on failure (nullptr: libcurl's text)
        uint64_t retries;  // = requests on the wire - 1
    };
    const vorn_curl_options q = quick();
    const Row rows[] = {
        {"503 twice, then the range", "fail=503&times=2", &q, 0, nullptr, 2},
        {"408", "fail=408", &q, 0, nullptr, 1},
        {"429", "fail=429", &q, 0, nullptr, 1},
        {"500", "fail=500", &q, 0, nullptr, 1},
        {"502", "fail=502", &q, 0, nullptr, 1},
        {"504", "fail=504", &q, 0, nullptr, 1},
        {"connection closed without an answer", "fail=drop", &q, 0, nullptr, 1},
        // A 206 whose header block breaks off is a broken connection too.
        {"connection closed inside the headers", "fail=headcut", &q, 0, nullptr, 1},
        {"headers cut more often than the retries", "fail=headcut&times=9", &two, VORN_E_TRANSPORT,
         "connection closed inside the answer's headers", 2},
        // The last answer of all comes back, and the core judges it.
        {"503 more often than the retries", "fail=503&times=9", &two, VORN_E_HTTP, "HTTP 503", 2},
        {"404 is the resource's answer", "fail=404", &q, VORN_E_NOT_FOUND, "HTTP 404", 0},
        {"400 is the resource's answer", "fail=400", &q, VORN_E_HTTP, "HTTP 400", 0},
        // Not a condition of ours: just a status.
        {"412 to no condition of ours", "fail=412", &q, VORN_E_HTTP, "HTTP 412", 0},
        {"retries off", "fail=503", &off, VORN_E_HTTP, "HTTP 503", 0},
        {"retries off, connection closed", "fail=drop", &off, VORN_E_TRANSPORT, nullptr, 0},
        {"retries off, headers cut", "fail=headcut", &off, VORN_E_TRANSPORT,
         "connection closed inside the answer's headers", 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        Session s(row.query, *row.opts, strategy());
        ASSERT_NE(s.h(), nullptr);
        std::vector<unsigned char> buf;
        size_t n = 0;
        const int rc = s.read(1000, 5000, &buf, &n);
        EXPECT_EQ(rc, row.code) << vorn_last_error_msg(s.h());
        if (row.code == 0) {
            EXPECT_EQ(n, 5000u);
            EXPECT_EQ(first_wrong(buf.data(), n, 1000), -1);
        } else {
            EXPECT_EQ(n, 0u);
            EXPECT_EQ(vorn_last_error(s.h()), row.code);
            if (row.msg) {
                EXPECT_STREQ(vorn_last_error_msg(s.h()), row.msg);
            }
        }
        expect_untouched_after(buf, n);
        EXPECT_EQ(vorn_stat_requests(s.h()), 1u) << "the core made one request";
        const vorn_curl_counts w = s.wire();
        EXPECT_EQ(w.retries, row.retries);
        EXPECT_EQ(w.requests, row.retries + 1);
        EXPECT_EQ(w.resumes + w.fallbacks + w.changes, 0u);
        const std::vector<SeenRequest> seen = s.seen();
        ASSERT_EQ(seen.size(), row.retries + 1) << "the server saw each request";
        for (const SeenRequest &r : seen) {
            EXPECT_EQ(r.method, "GET");
            EXPECT_EQ(r.range, seen[0].range) << "a retry asks the same range";
            EXPECT_EQ(r.if_match, "-") << "nothing was known of the resource yet";
        }
    }
}

TEST(RecoveryRetryAfter, IsWaitedUpToTheCap) {
    ASSERT_TRUE(fault_server().running());
    // gap: the server answers 400 to a retry sooner than that after the 503,
    // so a success shows the wait was kept, with a back-off of 1 ms.
    vorn_curl_options capped = quick();
    capped.retry_max_delay_ms = 20;
    struct Row {
        const char *what;
        const char *query;
        vorn_curl_options opts;
    } rows[] = {
        {"delay in seconds", "fail=503&ra=1&gap=0.9", quick()},
        {"HTTP date", "fail=503&ra=date:2&gap=0.9", quick()},
        // An hour asked, 20 ms given: the retry comes at the cap.
        {"more than the cap", "fail=429&ra=3600", capped},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        Session s(row.query, row.opts, 0);
        ASSERT_NE(s.h(), nullptr);
        std::vector<unsigned char> buf;
        size_t n = 0;
        EXPECT_EQ(s.read(0, 100, &buf, &n), 0) << vorn_last_error_msg(s.h());
        EXPECT_EQ(n, 100u);
        EXPECT_EQ(first_wrong(buf.data(), n, 0), -1);
        EXPECT_EQ(s.wire().retries, 1u);
        const std::vector<SeenRequest> seen = s.seen();
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_NE(seen[0].status, "206");
        EXPECT_EQ(seen[1].status, "206") << "the retry came too early";
    }
}

// --- resumed bodies -------------------------------------------------------

TEST_P(Recovery, BrokenBodiesAreResumedWithinOneRead) {
    const bool block = strategy() == 0;
    // Reads of [1000, 61000): block mode asks exactly that range, stream
    // mode asks from 1000 to the end.
    const int64_t off = 1000;
    const size_t len = 60000;
    const int64_t end = block ? off + int64_t(len) - 1 : kSize - 1;
    vorn_curl_options two = quick();
    two.max_retries = 2;
    // A read that stalls fails at its limit, total or stall: a limit is not
    // worked around by resuming.
    vorn_curl_options total = quick();
    total.total_timeout_ms = 1000;
    vorn_curl_options stall = quick();
    stall.stall_timeout_s = 1;
    vorn_curl_options no_resume = quick();
    no_resume.no_resume = 1;
    vorn_curl_options off_all = quick();
    off_all.max_retries = -1;
    const vorn_curl_options q = quick();
    struct Row {
        const char *what;
        const char *query;
        const vorn_curl_options *opts;
        bool stream_only;
        size_t delivered;
        uint64_t resumes, changes;
        const char *if_range;  // on every resumed request
        // Resumed request i (from 1) asks from off + at + (i - 1) * step;
        // at -1: from wherever the break left it (a reset may drop bytes
        // that were on their way).
        int64_t at = 30000, step = 0;
    };
    const char *v0 = "\"v0-100000\"";
    const char *lm0 = "Sun, 13 Sep 2020 12:26:40 GMT";
    const Row rows[] = {
        {"connection closed", "cut=30000", &q, false, len, 1, 0, v0},
        {"connection reset", "cut=30000&cutmode=reset", &q, false, len, 1, 0, v0, -1},
        // A stalled body times out after a second: asked in one mode only.
        {"stalled until the total time-out", "cut=30000&cutmode=stall", &total, true, 30000, 0, 0,
         v0},
        {"stalled until the stall time-out", "cut=30000&cutmode=stall", &stall, true, 30000, 0, 0,
         v0},
        {"Last-Modified only", "validator=lm&cut=30000", &q, false, len, 1, 0, lm0},
        {"no validator", "validator=none&cut=30000", &q, false, len, 1, 0, "-"},
        // Every piece brings bytes, so the budget of 2 is never used up.
        {"broken again and again", "cut=20000&cutlater=20000", &two, false, len, 2, 0, v0, 20000,
         20000},
        // Resumed answers that bring nothing, or too little, use it up.
        {"resumes bring nothing", "cut=30000&cutlater=0", &two, false, 30000, 2, 0, v0},
        {"resumes bring a trickle", "cut=30000&cutlater=100", &two, false, 30200, 2, 0, v0, 30000,
         100},
        {"resuming off", "cut=30000", &no_resume, false, 30000, 0, 0, v0},
        {"retries off", "cut=30000", &off_all, false, 30000, 0, 0, v0},
        // Replaced as the body broke: the rest belongs to another version.
        {"replaced, If-Range honoured", "cut=30000&bump_on_cut=1", &q, false, 30000, 1, 1, v0},
        {"replaced, If-Range ignored", "cut=30000&bump_on_cut=1&conditionals=0", &q, false, 30000,
         1, 1, v0},
        {"replaced, Last-Modified, ignored", "validator=lm&cut=30000&bump_on_cut=1&conditionals=0",
         &q, false, 30000, 1, 1, lm0},
        {"replaced, weak ETag", "validator=weak&cut=30000&bump_on_cut=1", &q, false, 30000, 1, 1,
         "-"},
        // Bytes it already gave, or would skip: never delivered.
        {"resumed from an earlier byte", "cut=30000&shift=100", &q, false, 30000, 1, 1, v0},
        {"replaced, no validator, longer", "validator=none&grow=10&cut=30000&bump_on_cut=1", &q,
         false, 30000, 1, 1, "-"},
    };
    for (const Row &row : rows) {
        if (row.stream_only && block) continue;
        SCOPED_TRACE(row.what);
        Session s(row.query, *row.opts, strategy());
        ASSERT_NE(s.h(), nullptr);
        std::vector<unsigned char> buf;
        size_t n = 0;
        const int rc = s.read(off, len, &buf, &n);
        EXPECT_EQ(n, row.delivered);
        EXPECT_EQ(first_wrong(buf.data(), n, off), -1) << "a byte of another offset or version";
        expect_untouched_after(buf, n);
        if (row.delivered == len) {
            EXPECT_EQ(rc, 0) << vorn_last_error_msg(s.h());
        } else if (row.opts == &total || row.opts == &stall) {
            // A limit that fired is a time-out, in the transport's words.
            EXPECT_EQ(rc, VORN_E_TIMEOUT);
            EXPECT_EQ(vorn_last_error(s.h()), VORN_E_TIMEOUT);
            const std::string msg = vorn_last_error_msg(s.h());
            EXPECT_NE(msg.find(row.opts == &total ? "timed out" : "too slow"), std::string::npos)
                << msg;
        } else {
            EXPECT_EQ(rc, VORN_E_TRANSPORT);
            EXPECT_EQ(vorn_last_error(s.h()), VORN_E_TRANSPORT);
            EXPECT_STREQ(vorn_last_error_msg(s.h()), kReadFailed);
        }
        const vorn_curl_counts w = s.wire();
        EXPECT_EQ(w.resumes, row.resumes);
        EXPECT_EQ(w.changes, row.changes);
        EXPECT_EQ(w.retries + w.fallbacks, 0u);
        EXPECT_EQ(vorn_stat_requests(s.h()), 1u) << "the core made one request";
        const std::vector<SeenRequest> seen = s.seen();
        ASSERT_EQ(seen.size(), 1 + row.resumes);
        EXPECT_EQ(w.requests, seen.size());
        // Each resumed request asks from the first byte not yet delivered
        // to the end the body was read to.
        const std::string tail = "-" + std::to_string(end);
        for (size_t i = 1; i < seen.size(); ++i) {
            SCOPED_TRACE("resumed request " + std::to_string(i));
            const std::string &r = seen[i].range;
            ASSERT_GT(r.size(), tail.size());
            EXPECT_EQ(r.substr(r.size() - tail.size()), tail);
            const int64_t from = std::stoll(r.substr(6));
            if (row.at >= 0)
                EXPECT_EQ(from, off + row.at + int64_t(i - 1) * row.step);
            else
                EXPECT_TRUE(from > off && from <= off + 30000) << r;
            EXPECT_EQ(seen[i].if_range, row.if_range);
            EXPECT_EQ(seen[i].if_match, "-");
        }
        if (rc != 0 && !block) {
            // The failed stream is dropped: the next read asks again, from
            // the first byte not delivered.
            unsigned char more[16];
            size_t m = 99;
            vorn_read(s.h(), more, sizeof more, &m);
            EXPECT_EQ(vorn_stat_requests(s.h()), 2u);
            const std::vector<SeenRequest> again = s.seen();
            ASSERT_GT(again.size(), seen.size());
            EXPECT_EQ(std::stoll(again[seen.size()].range.substr(6)), off + static_cast<int64_t>(n))
                << again[seen.size()].range;
        }
    }
}

// --- change detection -----------------------------------------------------

TEST_P(Recovery, AResourceReplacedBetweenReadsFailsTheNextOpen) {
    vorn_curl_options ignore = quick();
    ignore.no_change_detection = 1;
    const vorn_curl_options q = quick();
    struct Row {
        const char *what;
        const char *query;
        const vorn_curl_options *opts;
        const char *if_match;       // sent with the second request
        const char *if_unmodified;  // sent with the second request
        const char *status;         // the server's answer to it
    };
    const Row rows[] = {
        {"If-Match refused", "", &q, "\"v0-100000\"", "-", "412"},
        {"If-Match ignored, another ETag", "conditionals=0", &q, "\"v0-100000\"", "-", "206"},
        {"If-Unmodified-Since refused", "validator=lm", &q, "-", "Sun, 13 Sep 2020 12:26:40 GMT",
         "412"},
        {"If-Unmodified-Since ignored, another date", "validator=lm&conditionals=0", &q, "-",
         "Sun, 13 Sep 2020 12:26:40 GMT", "206"},
        {"another weak ETag", "validator=weak", &q, "-", "-", "206"},
        {"no validator, another length", "validator=none&grow=10", &q, "-", "-", "206"},
        // Turned off: the new version's bytes are what the caller asked for.
        {"change detection off", "", &ignore, "-", "-", "206"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const bool detect = row.opts->no_change_detection == 0;
        Session s(row.query, *row.opts, strategy());
        ASSERT_NE(s.h(), nullptr);
        std::vector<unsigned char> buf;
        size_t n = 0;
        // A later read behind the first: stream mode reopens for it too.
        ASSERT_EQ(s.read(50000, 1000, &buf, &n), 0) << vorn_last_error_msg(s.h());
        ASSERT_EQ(first_wrong(buf.data(), n, 50000), -1);
        ASSERT_TRUE(fault_server().bump(s.tag()));
        const int rc = s.read(0, 1000, &buf, &n);
        if (detect) {
            EXPECT_EQ(rc, VORN_E_TRANSPORT);
            EXPECT_EQ(n, 0u);
            EXPECT_STREQ(vorn_last_error_msg(s.h()), kChanged);
            expect_untouched_after(buf, 0);
            // And so it stays for this URL on this transport.
            EXPECT_EQ(s.read(20000, 10, &buf, &n), VORN_E_TRANSPORT);
            EXPECT_STREQ(vorn_last_error_msg(s.h()), kChanged);
        } else {
            EXPECT_EQ(rc, 0) << vorn_last_error_msg(s.h());
            EXPECT_EQ(first_wrong(buf.data(), n, 0, 1), -1) << "the new version's bytes";
        }
        const vorn_curl_counts w = s.wire();
        EXPECT_EQ(w.changes, detect ? 2u : 0u);
        EXPECT_EQ(w.retries + w.resumes + w.fallbacks, 0u);
        const std::vector<SeenRequest> seen = s.seen();
        ASSERT_EQ(seen.size(), detect ? 3u : 2u);
        EXPECT_EQ(w.requests, seen.size());
        EXPECT_EQ(vorn_stat_requests(s.h()), seen.size());
        EXPECT_EQ(seen[0].if_match, "-");
        EXPECT_EQ(seen[1].if_match, row.if_match);
        EXPECT_EQ(seen[1].if_unmodified_since, row.if_unmodified);
        EXPECT_EQ(seen[1].status, row.status);
    }
}

// --- HEAD fallback --------------------------------------------------------

TEST_P(Recovery, ProbesWithoutALengthAskForOneByte) {
    vorn_curl_options no_fallback = quick();
    no_fallback.no_head_fallback = 1;
    const vorn_curl_options q = quick();
    struct Row {
        const char *what;
        const char *query;
        const vorn_curl_options *opts;
        int code;  // of vorn_length
        const char *msg;
        uint64_t fallbacks;
    };
    const Row rows[] = {
        {"HEAD works", "", &q, 0, nullptr, 0},
        {"HEAD 405", "head=405", &q, 0, nullptr, 1},
        {"HEAD 403", "head=403", &q, 0, nullptr, 1},
        {"HEAD 501", "head=501", &q, 0, nullptr, 1},
        {"HEAD without a length", "head=nolength", &q, 0, nullptr, 1},
        {"HEAD 405, fallback off", "head=405", &no_fallback, VORN_E_HTTP, "HTTP 405", 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        Session s(row.query, *row.opts, strategy());
        ASSERT_NE(s.h(), nullptr);
        int64_t length = -7;
        EXPECT_EQ(vorn_length(s.h(), &length), row.code) << vorn_last_error_msg(s.h());
        EXPECT_EQ(length, row.code ? -7 : kSize);
        if (row.code) {
            EXPECT_STREQ(vorn_last_error_msg(s.h()), row.msg);
        } else {
            EXPECT_EQ(vorn_supports_ranges(s.h()), 1);
            EXPECT_EQ(vorn_last_http_code(s.h()), 200);
        }
        EXPECT_EQ(vorn_stat_requests(s.h()), 1u);
        const vorn_curl_counts w = s.wire();
        EXPECT_EQ(w.fallbacks, row.fallbacks);
        EXPECT_EQ(w.requests, 1 + row.fallbacks);
        EXPECT_EQ(w.retries + w.resumes + w.changes, 0u);
        std::vector<SeenRequest> seen = s.seen();
        ASSERT_EQ(seen.size(), 1 + row.fallbacks);
        EXPECT_EQ(seen[0].method, "HEAD");
        if (row.fallbacks) {
            EXPECT_EQ(seen[1].method, "GET");
            EXPECT_EQ(seen[1].range, "bytes=0-0");
        }
        if (row.code) continue;
        // The reads that follow get their bytes, held to the version the
        // probe saw.
        std::vector<unsigned char> buf;
        size_t n = 0;
        EXPECT_EQ(s.read(kSize - 500, 1000, &buf, &n), 0) << vorn_last_error_msg(s.h());
        EXPECT_EQ(n, 500u);
        EXPECT_EQ(first_wrong(buf.data(), n, kSize - 500), -1);
        seen = s.seen();
        ASSERT_EQ(seen.size(), 2 + row.fallbacks);
        EXPECT_EQ(seen.back().if_match, "\"v0-100000\"");
    }
}

INSTANTIATE_TEST_SUITE_P(Strategies, Recovery, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int> &p) {
                             return p.param == 0 ? std::string("Block") : std::string("Stream");
                         });

// --- the record alone -----------------------------------------------------

struct Opened {
    int rc = -1;
    vorn_response *resp = nullptr;
};

Opened open_req(const vorn_backend &b, const std::string &url, int head, int64_t start, int64_t end,
                const char *header) {
    vorn_request req{};
    req.url = url.c_str();
    req.head = head;
    req.start = start;
    req.end = end;
    req.headers = &header;
    req.nheaders = 1;
    Opened o;
    o.rc = b.open(b.ctx, &req, &o.resp);
    return o;
}

Opened open_lines(const vorn_backend &b, const std::string &url, std::vector<const char *> lines) {
    vorn_request req{};
    req.url = url.c_str();
    req.head = 1;
    req.start = req.end = -1;
    req.headers = lines.data();
    req.nheaders = int32_t(lines.size());
    Opened o;
    o.rc = b.open(b.ctx, &req, &o.resp);
    return o;
}

// A resource is its URL and the caller's header lines; the validators of
// the 1024 used last are kept, and of every resource a response is open on
// whatever came since.
TEST(RecoveryRecord, ValidatorsAreKeptPerResourceWhileUsedOrOpen) {
    ASSERT_TRUE(fault_server().running());
    const std::string tag = FaultServer::tag("validators");
    const std::string hdr = "X-Test: " + tag;
    const char *const line = hdr.c_str();
    vorn_backend b = vorn_backend_curl(nullptr);
    ASSERT_NE(b.ctx, nullptr);
    auto url = [](const std::string &name) { return fault_server().url("/res/1000?n=" + name); };
    auto probe = [&](const std::string &name, std::vector<const char *> lines) {
        Opened o = open_lines(b, url(name), lines);
        EXPECT_EQ(o.rc, 0);
        if (o.resp) {
            EXPECT_EQ(b.http_status(o.resp), 200);
            EXPECT_EQ(b.entity_length(o.resp), 1000);
            b.close(o.resp);
        }
    };
    Opened held = open_lines(b, url("held"), {line});
    ASSERT_EQ(held.rc, 0);
    EXPECT_STREQ(vorn_curl_response_validator(held.resp), "\"v0-1000\"");
    const int kKept = 1024;
    for (int i = 0; i <= kKept; ++i) probe(std::to_string(i), {line});
    probe("0", {line});
    probe(std::to_string(kKept), {line});
    probe("held", {line});
    b.close(held.resp);
    // The same URL with another Authorization is another resource.
    probe(std::to_string(kKept), {line, "Authorization: Bearer other"});
    probe(std::to_string(kKept), {line, "Authorization: Bearer other"});

    const std::vector<SeenRequest> seen = fault_server().seen(tag);
    ASSERT_EQ(seen.size(), size_t(kKept) + 7);
    for (int i = 0; i <= kKept + 1; ++i) EXPECT_EQ(seen[size_t(i)].if_match, "-") << i;
    EXPECT_EQ(seen[kKept + 2].if_match, "-") << "the least recently used URL is forgotten";
    EXPECT_EQ(seen[kKept + 3].if_match, "\"v0-1000\"") << "the last one is kept";
    EXPECT_EQ(seen[kKept + 4].if_match, "\"v0-1000\"") << "kept while a response is open";
    EXPECT_EQ(seen[kKept + 5].if_match, "-") << "other lines, another resource";
    EXPECT_EQ(seen[kKept + 6].if_match, "\"v0-1000\"");
    vorn_backend_curl_free(&b);
}

// The validator each answer carried, for a layer that keeps bytes per
// answer: the ETag, else Last-Modified, else none.
TEST(RecoveryRecord, ResponsesTellTheirValidator) {
    ASSERT_TRUE(fault_server().running());
    const std::string hdr = "X-Test: " + FaultServer::tag("validator");
    vorn_backend b = vorn_backend_curl(nullptr);
    ASSERT_NE(b.ctx, nullptr);
    struct Row {
        const char *query;
        const char *want;  // nullptr: none
    } rows[] = {
        {"validator=etag", "\"v0-1000\""},
        {"validator=weak", "W/\"v0-1000\""},
        {"validator=lm", "Sun, 13 Sep 2020 12:26:40 GMT"},
        {"validator=none", nullptr},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.query);
        Opened o = open_req(b, fault_server().url(std::string("/res/1000?") + row.query), 0, 10, 19,
                            hdr.c_str());
        ASSERT_EQ(o.rc, 0);
        unsigned char buf[64];
        size_t n = 0;
        EXPECT_EQ(b.read(o.resp, buf, sizeof buf, &n), 0);
        if (row.want)
            EXPECT_STREQ(vorn_curl_response_validator(o.resp), row.want);
        else
            EXPECT_EQ(vorn_curl_response_validator(o.resp), nullptr);
        b.close(o.resp);
    }
    EXPECT_EQ(vorn_curl_response_validator(nullptr), nullptr);
    vorn_backend_curl_free(&b);
}

TEST(RecoveryRecord, CountsNeedATransport) {
    vorn_curl_counts c;
    memset(&c, 0xff, sizeof c);
    vorn_backend none{};
    EXPECT_EQ(vorn_backend_curl_stats(nullptr, &c), -1);
    EXPECT_EQ(vorn_backend_curl_stats(&none, &c), -1);
    EXPECT_EQ(c.requests, ~uint64_t(0)) << "untouched";
    vorn_backend b = vorn_backend_curl(nullptr);
    ASSERT_NE(b.ctx, nullptr);
    EXPECT_EQ(vorn_backend_curl_stats(&b, nullptr), -1);
    ASSERT_EQ(vorn_backend_curl_stats(&b, &c), 0);
    EXPECT_EQ(c.requests + c.retries + c.resumes + c.fallbacks + c.changes, 0u);
    vorn_backend_curl_free(&b);
}

}  // namespace
